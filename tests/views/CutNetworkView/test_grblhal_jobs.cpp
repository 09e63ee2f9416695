// grblHAL jobs against the controller fake: the SD upload (bytes, every way it ends), the
// direct stream (thinned markers, rejections, time-outs), one job at a time, the Ortur
// run start and the Ortur FTP upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "grblhal_env.h"

using namespace grblhal_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Line i reads "G1 Xi", so a test can pick the line that fails by its text: a scripted reply to
// "G1 X2" acts on the second line of program(3).
std::string program(int n) {
  std::string g;
  for (int i = 1; i <= n; ++i) g += "G1 X" + std::to_string(i) + "\n";
  return g;
}

// Cleaning drops the lines that hold only a comment and turns CR LF into LF, but a comment behind
// a command stays. Four input lines thus become two, which is the total in the markers.
TEST(GrblHALUpload, ExactBytesAndMarkers) {
  Env env;
  std::size_t from = 0;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    from = env.fake.received().size();
    co_await drain(d);
    d._ack_queue.push("ok");  // a stale acknowledgement: emptied before the upload
    EXPECT_TRUE(co_await d.upload_and_run("G21\r\n; head\n(c)\nG1 X1 ; move\n", "$SD/L", "upload.nc", true));
    auto got = co_await collect(d, job_end);
    EXPECT_THAT(markers(got), ElementsAre("[LINE:1/2]", "[LINE:2/2]", "[JOB:sd_run]", "[JOB:done]"));
    EXPECT_EQ(d._job_line_current, 2);
    EXPECT_EQ(d._job_line_total, 2);
    EXPECT_DOUBLE_EQ(d._job_progress_pct, 100.0);
    // The job task is released a little after its end marker has been queued, so the test allows
    // it up to 50 x 5 ms before checking that it is gone.
    for (int i = 0; i < 50 && d.job_running(); ++i) co_await async::sleep_for(5ms);
    EXPECT_FALSE(d._job_task.valid());
    EXPECT_GT(d._job_started_ts_ms, 0);
  });
  // The 51 bytes are 16 for the write command, 4 and 13 for the two lines, 2 for the closing 1A
  // with its line feed and 16 for the run command. Anything after them is not compared.
  EXPECT_EQ(env.received_after(from).substr(0, 51),
            "$SD/W=upload.nc\nG21\nG1 X1 ; move\n\x1A\n$SD/R=upload.nc\n");
  // The 1A only closes the transfer and must not end up in the stored file.
  EXPECT_EQ(env.fake.sd_files().at("upload.nc"), "G21\nG1 X1 ; move\n");
}

// Each case breaks the upload at one step: opening, a line, closing, the run command or the run
// itself. A [LINE:n/3] marker follows the acknowledgement of its line, so a failure at "G1 X2"
// leaves only [LINE:1/3]. Every failure gives one error line and then [JOB:cancelled].
TEST(GrblHALUpload, WaysItEnds) {
  struct Case {
    const char* what;
    // An empty string means that no reply is scripted; the fake then answers each line in its own
    // way and only the run script shapes the case.
    std::string line;                // the fake's reply to this line is scripted
    std::vector<std::string> reply;  // empty: never answered
    bool run;
    std::vector<std::string> want;
    fake_grblhal::RunScript script = {};
  };
  fake_grblhal::RunScript never;
  never.never_starts = true;
  fake_grblhal::RunScript alarm;
  alarm.alarm = true;
  // Without stream messages the state reports are the only sign of the run, so this case shows
  // that they are enough to see both its start and its alarm.
  alarm.stream_messages = false;
  const std::string timeout = "error: stream timeout - machine unresponsive";
  const Case cases[] = {
      {"no run", "", {}, false, {"[LINE:1/3]", "[LINE:2/3]", "[LINE:3/3]", "[JOB:done]"}},
      {"init rejected", "$SD/W=upload.nc", {"error:9"}, true, {"error: upload init rejected (error:9)", "[JOB:cancelled]"}},
      {"init silent", "$SD/W=upload.nc", {}, true, {timeout, "[JOB:cancelled]"}},
      {"line rejected", "G1 X2", {"error:20"}, true,
       {"[LINE:1/3]", "error: upload aborted by controller (error:20)", "[JOB:cancelled]"}},
      {"line silent", "G1 X2", {}, true, {"[LINE:1/3]", timeout, "[JOB:cancelled]"}},
      {"finalize rejected", "\x1A", {"error:7"}, true,
       {"[LINE:1/3]", "[LINE:2/3]", "[LINE:3/3]", "error: upload finalize rejected (error:7)", "[JOB:cancelled]"}},
      {"finalize silent", "\x1A", {}, true, {"[LINE:1/3]", "[LINE:2/3]", "[LINE:3/3]", timeout, "[JOB:cancelled]"}},
      {"run refused", "$SD/R=upload.nc", {"error:60"}, true,
       {"[LINE:1/3]", "[LINE:2/3]", "[LINE:3/3]", "[JOB:sd_run]", "error: SD run did not start (error:60)", "[JOB:cancelled]"}},
      {"run never starts", "", {}, true,
       {"[LINE:1/3]", "[LINE:2/3]", "[LINE:3/3]", "[JOB:sd_run]",
        "error: SD run did not start (no active state/stream connect)", "[JOB:cancelled]"},
       never},
      {"run ends in alarm", "", {}, true, {"[LINE:1/3]", "[LINE:2/3]", "[LINE:3/3]", "[JOB:sd_run]", "error: SD run ended in Alarm", "[JOB:cancelled]"},
       alarm},
  };
  for (const auto& c : cases) {
    Env env;
    cnv::grblhal_timings().line_ack_scale = 0.005;  // 60 s limits become 0.3 s
    env.fake.set_run_script(c.script);
    if (!c.line.empty()) env.fake.set_reply(c.line, c.reply);
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      // The reports come from a thread of their own, because the coroutine below is busy waiting
      // for the job while they are needed.
      if (c.script.alarm) {
        // the driver only learns the state from reports: poll as the page does
        std::thread poll([&] {
          for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(20ms);
            env.fake.send_line(env.fake.state() == "Alarm" ? "<Alarm|MPos:0,0,0>" : "<" + env.fake.state() + ">");
          }
        });
        poll.detach();
      }
      bool r = co_await d.upload_and_run(program(3), "$SD/L", "upload.nc", c.run);
      // With run set, the call returns true while the job is still going on, so even a rejected
      // opening gives true and the failure shows only in the markers. Without run the result is
      // that of the finished upload.
      EXPECT_EQ(r, c.run || c.want.back() == "[JOB:done]") << c.what;
      auto got = co_await collect(d, job_end);
      EXPECT_EQ(markers(got), c.want) << c.what;
      for (int i = 0; i < 100 && d.job_running(); ++i) co_await async::sleep_for(5ms);
      EXPECT_FALSE(d.streaming()) << c.what;
    });
    // The detached thread uses env by reference and sleeps 40 x 20 ms = 800 ms in all, so the
    // alarm case keeps env for another 900 ms. For the other cases the factor 0 removes the wait.
    std::this_thread::sleep_for(900ms * (c.script.alarm ? 1 : 0));
  }
}

TEST(GrblHALUpload, SoftResetCancelsAndOneJobAtATime) {
  Env env;
  // The 60 s limit becomes 3 s here, which leaves time for the refused calls and the reset before
  // the unanswered line could time out.
  cnv::grblhal_timings().line_ack_scale = 0.05;
  env.fake.set_reply("G1 X2", {});  // line 2 waits for its acknowledgement
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    EXPECT_TRUE(co_await d.upload_and_run(program(3)));
    co_await collect(d, [](auto& l) { return l == "[LINE:1/3]"; });
    // A second job is refused; the first goes on untouched.
    EXPECT_THROW(co_await d.stream_direct("G0\n"), cnv::JobAlreadyRunning);
    EXPECT_THROW(co_await d.upload_and_run("G0\n"), cnv::JobAlreadyRunning);
    EXPECT_THROW(co_await d.run_file("a.nc"), cnv::JobAlreadyRunning);
    EXPECT_TRUE(d.job_running());
    co_await d.send_command("\x18");
    auto got = co_await collect(d, job_end);
    // A soft reset through send_command ends the job with the cancelled marker alone: no error
    // line, and no marker for the line still waiting.
    EXPECT_THAT(markers(got), ElementsAre("[JOB:cancelled]"));
    co_await async::sleep_for(10ms);
    EXPECT_FALSE(d._job_task.valid());
    EXPECT_FALSE(d.streaming());
    // The refused calls and the cancelled job must leave nothing behind that blocks the next one.
    EXPECT_TRUE(co_await d.stream_direct("G0\n"));  // free again
    got = co_await collect(d, job_end);
    EXPECT_EQ(got.back(), "[JOB:done]");
  });
}

TEST(GrblHALStream, ThinnedMarkers) {
  Env env;
  for (int total : {150, 250, 1001}) {
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      EXPECT_TRUE(co_await d.stream_direct(program(total)));
      auto got = markers(co_await collect(d, job_end, 30s));
      std::vector<std::string> want;
      // 150 lines give a step of 1, so each line has its marker; 250 give 2 and 1001 give 10. The
      // lower limit of 1 keeps programs under 100 lines from dividing by zero in the remainder
      // below. The first and the last line are reported whatever the step.
      const int every = std::max(1, total / 100);
      for (int n = 1; n <= total; ++n)
        if (n == 1 || n % every == 0 || n == total)
          want.push_back("[LINE:" + std::to_string(n) + "/" + std::to_string(total) + "]");
      want.push_back("[JOB:done]");
      EXPECT_EQ(got, want) << total;
      EXPECT_EQ(d._job_line_current, total);
      EXPECT_DOUBLE_EQ(d._job_progress_pct, 100.0);
    }, total == 150);
  }
  // 126 markers for 250 lines, 102 for 1001
}

TEST(GrblHALStream, RejectionTimeoutAndEmpty) {
  Env env;
  cnv::grblhal_timings().line_ack_scale = 0.005;
  // The comment is part of what goes on the wire, since it follows a command. The scripted silence
  // below therefore has to be set for the full 200 characters.
  const std::string long_line = "G1 X1 ;" + std::string(193, 'c');  // 200 characters
  env.fake.set_reply("G1 X3", {"error:22"});
  env.fake.set_reply(long_line, {});
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    d._ack_queue.push("ok");  // stale: discarded before the job
    co_await d.stream_direct(program(10));
    auto got = markers(co_await collect(d, job_end));
    EXPECT_THAT(got, ElementsAre("[LINE:1/10]", "[LINE:2/10]", "error: stream aborted by controller (error:22)",
                                 "[JOB:cancelled]"));
    // The counter stays at the last acknowledged line; the rejected third one is not counted.
    EXPECT_EQ(d._job_line_current, 2);

    std::string g;
    for (int i = 1; i <= 6; ++i) g += "G0 Y" + std::to_string(i) + "\n";
    g += long_line + "\n";
    for (int i = 8; i <= 20; ++i) g += "G0 Y" + std::to_string(i) + "\n";
    co_await d.stream_direct(g);
    got = markers(co_await collect(d, job_end));
    EXPECT_EQ(got.size(), 8u);
    // If fewer lines came, the check above has already failed; resizing keeps the two index
    // accesses below within the vector.
    got.resize(8);
    // The message shows at most 180 characters of the line: the first 177 and three dots.
    EXPECT_EQ(got[6], "error: stream timeout - no ack at line 7/20: " + long_line.substr(0, 177) + "...");
    EXPECT_EQ(got[7], "[JOB:cancelled]");

    co_await drain(d);
    // Nothing is left after cleaning, so the job is done at once. Progress still has to be 100
    // with a total of 0, without a division by that total.
    co_await d.stream_direct("; only comments\n(x)\n");
    got = markers(co_await collect(d, job_end));
    EXPECT_THAT(got, ElementsAre("[JOB:done]"));
    EXPECT_EQ(d._job_line_total, 0);
    EXPECT_DOUBLE_EQ(d._job_progress_pct, 100.0);
  });
}

TEST(GrblHALStream, LinkLossEndsTheJob) {
  Env env;
  // The silent second line keeps the job waiting for an acknowledgement at the moment the link
  // drops.
  env.fake.set_reply("G1 X2", {});
  cnv::grblhal_timings().line_ack_scale = 0.01;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    co_await d.stream_direct(program(3));
    co_await collect(d, [](auto& l) { return l == "[LINE:1/3]"; });
    env.fake.hang_up();
    auto got = co_await collect(d, job_end);
    EXPECT_EQ(got.back(), "[JOB:cancelled]");
  });
}

// A console command whose write is cancelled while the controller reads nothing (its input
// full) reaches it as no line, or as a piece the next line completes: it owes no answer,
// and the job after it takes every answer for its own lines.
TEST(GrblHALStream, ACancelledConsoleWriteOwesNoAnswer) {
  Env env;
  // A swallowed answer shows as a time-out; 6 s, since the controller first reads the
  // megabytes of the cancelled write the sockets still hold.
  cnv::grblhal_timings().line_ack_scale = 0.1;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    env.fake.set_reading(false);
    // Larger than the socket buffers of both ends, so the write waits.
    auto console = async::spawn([](cnv::GrblHALDriver& dr) -> async::Awaitable<void> {
      co_await dr.send_command("$X" + std::string(16 << 20, ' '));
    }(d));
    co_await async::sleep_for(200ms);
    // Shows that the write is really stuck. Had the 16 MiB gone through, the cancellation below
    // would test nothing.
    EXPECT_FALSE(console.done());
    console.cancel();
    // The cancelled write must have ended before the job starts, since both use the same
    // connection.
    co_await console.wait();
    env.fake.set_reading(true);
    EXPECT_TRUE(co_await d.stream_direct(program(5)));
    auto got = co_await collect(d, job_end);
    EXPECT_THAT(markers(got), ElementsAre("[LINE:1/5]", "[LINE:2/5]", "[LINE:3/5]", "[LINE:4/5]", "[LINE:5/5]", "[JOB:done]"));
  });
}

// ---- Ortur --------------------------------------------------------------------------------

fake_grblhal::Options ortur() {
  fake_grblhal::Options o;
  o.ortur = true;
  return o;
}

// A start tries "$F=a.nc" first and "$F=/a.nc" only if that fails, with one [SDRUN:try] marker for
// each attempt. [JOB:sd_run] follows only an accepted start. For run_file a program that ends at
// once does not count as started, so the second form is tried and the result is false.
TEST(GrblHALOrtur, RunStartOfAStoredFile) {
  struct Case {
    const char* what;
    bool plain_starts, slash_starts;
    fake_grblhal::RunScript script;
    bool want;
    std::vector<std::string> markers;
  };
  fake_grblhal::RunScript stays;  // stream connected, nothing else within the windows
  stays.duration = 5s;
  stays.show_run_state = false;
  fake_grblhal::RunScript quick;  // connected, then program end at once
  quick.duration = 0ms;
  const Case cases[] = {
      {"first form, stream stays connected", true, true, stays, true, {"[SDRUN:try:$F=a.nc]", "[JOB:sd_run]"}},
      {"first form refused", false, true, stays, true,
       {"[SDRUN:try:$F=a.nc]", "[SDRUN:try:$F=/a.nc]", "[JOB:sd_run]"}},
      {"both refused", false, false, stays, false, {"[SDRUN:try:$F=a.nc]", "[SDRUN:try:$F=/a.nc]"}},
      {"program end at once", true, true, quick, false, {"[SDRUN:try:$F=a.nc]", "[SDRUN:try:$F=/a.nc]"}},
  };
  for (const auto& c : cases) {
    auto o = ortur();
    o.ortur_plain_run_starts = c.plain_starts;
    o.ortur_slash_run_starts = c.slash_starts;
    o.run = c.script;
    Env env(o);
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      EXPECT_EQ(co_await d.run_file("//a.nc"), c.want) << c.what;
      // The predicate never matches, so this collects whatever arrives in 50 ms. A refused start
      // has no end marker to wait for.
      auto got = co_await collect(d, [](auto&) { return false; }, 50ms);
      auto m = markers(got);
      // The end markers are taken out because a job may or may not end within those 50 ms; only
      // the start sequence is compared.
      m.erase(std::remove(m.begin(), m.end(), "[JOB:done]"), m.end());
      m.erase(std::remove(m.begin(), m.end(), "[JOB:cancelled]"), m.end());
      EXPECT_EQ(m, c.markers) << c.what;
      EXPECT_EQ(d.job_running() || !got.empty(), true);
      auto prep = env.fake.lines();
      // Both preparation commands must have been sent on this connection; their order is not
      // checked.
      EXPECT_NE(std::find(prep.begin(), prep.end(), "$FM"), prep.end());
      EXPECT_NE(std::find(prep.begin(), prep.end(), "$FR"), prep.end());
    });
  }
}

TEST(GrblHALOrtur, RunStateAcceptsAtOnceAndEmptyNameIsRefused) {
  auto o = ortur();
  o.run.duration = 5s;
  Env env(o);
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    // A name of blanks is refused with a plain false.
    EXPECT_FALSE(co_await d.run_file("   "));
    co_await drain(d);
    d._machine_state = "Hold";  // an active word counts at the first test
    auto t0 = async::Clock::now();
    EXPECT_TRUE(co_await d.run_file("a.nc"));
    // An active state is accepted without waiting out the window in which a connected stream has
    // to prove stable. The second form is then not needed, which the count below confirms.
    EXPECT_LT(async::Clock::now() - t0, cnv::grblhal_timings().ortur_stable_window);
    auto lines = env.fake.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "$F=/a.nc"), 0);
  });
}

TEST(GrblHALOrtur, GrblHALRunFileSendsAndMonitors) {
  Env env;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    d._job_progress_pct = 100.0;  // an earlier run's end
    // Only the blank and the leading slash are cut; the slash inside the path stays, so the
    // command ends in "sub/a.nc".
    EXPECT_TRUE(co_await d.run_file(" /sub/a.nc"));
    // State and progress are reset at the start, so values from an earlier run cannot be taken for
    // this one's.
    EXPECT_EQ(d._machine_state, "Unknown");
    EXPECT_DOUBLE_EQ(d._job_progress_pct, 0.0);
    EXPECT_TRUE(d.job_running());
    auto got = co_await collect(d, job_end);
    EXPECT_EQ(got.front(), "[JOB:sd_run]");
    EXPECT_EQ(env.fake.lines().back(), "$SD/R=sub/a.nc");
  });
}

struct FtpEnv : Env {
  // The base and then the FTP fake are built before the body runs, so the port read here is that
  // of a server which already exists.
  explicit FtpEnv(fake_ftp::Options fo = {}) : Env(ortur()), ftp(fo) { cnv::ports().ftp = ftp.port(); }
  fake_ftp::FakeFtp ftp;
};

// The wanted figures fit blocks of 8192 bytes, rounded down: 8192 of 20000 gives 40, 16384 gives
// 81, and the end gives 100. After the first report a new one needs a gain of two points, but 100
// is always reported, as in 99 and 100 for 8193 bytes. An empty file goes straight to 100.
TEST(GrblHALOrtur, FtpUploadPercentages) {
  auto pct_lines = [](std::initializer_list<int> v) {
    std::vector<std::string> out;
    for (int p : v) out.push_back("[UPLOAD:" + std::to_string(p) + "]");
    out.push_back("[JOB:done]");
    return out;
  };
  // 819,200 bytes: 1 to 27 by twos, then 30 (0.29 x 100 lies just below 29), 32, ...
  std::vector<std::string> big_lines;
  // Each block is one percent here. Block 29 comes out as 28, only one above 27, so it is skipped
  // and block 30 is the next to be reported.
  for (int p = 1; p <= 27; p += 2) big_lines.push_back("[UPLOAD:" + std::to_string(p) + "]");
  big_lines.push_back("[UPLOAD:30]");
  big_lines.push_back("[UPLOAD:32]");
  struct Case {
    std::size_t bytes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {8193, pct_lines({99, 100})},
      {20000, pct_lines({40, 81, 100})},
      {819200, big_lines},
      {100, pct_lines({100})},
      {0, pct_lines({100})},
  };
  FtpEnv env;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    for (const auto& c : cases) {
      // c.bytes bytes in lines of 100 that the cleaning keeps as they are (and the rest)
      std::string g;
      while (g.size() + 100 <= c.bytes) g += std::string(99, 'G') + "\n";
      // Fills up to the exact size: 8193 bytes are 81 lines of 100 and a last one of 92 letters
      // and a line feed. For 0 bytes the program stays empty.
      if (g.size() < c.bytes) g += std::string(c.bytes - g.size() - 1, 'G') + "\n";
      co_await drain(d);
      std::size_t sent = env.fake.lines().size();
      EXPECT_TRUE(co_await d.upload_and_run(g, "$F", " job.nc ", false)) << c.bytes;
      auto got = co_await collect(d, job_end);
      auto m = markers(got);
      if (c.bytes == 819200) {
        EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + std::min<std::size_t>(16, m.size())), c.want);
        // 14 odd figures up to 27, 36 even ones from 30 to 100 and the end marker make 51; the
        // limit leaves room for one more.
        EXPECT_LE(m.size(), 52u);
        EXPECT_EQ(m.size() >= 2 ? m[m.size() - 2] : "", "[UPLOAD:100]");
      } else {
        EXPECT_EQ(m, c.want) << c.bytes;
      }
      EXPECT_EQ(env.ftp.file("job.nc").size(), c.bytes);
      EXPECT_EQ(env.fake.lines().size(), sent);  // nothing sent on the console
    }
  });
}

TEST(GrblHALOrtur, FtpFailureAndUploadRunVariants) {
  fake_ftp::Options refuse;
  refuse.refuse_login = true;
  {
    FtpEnv env(refuse);
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      EXPECT_FALSE(co_await d.upload_and_run("G0\n", "$F", "a.nc", true));
      // A failed FTP upload queues its error line but no end marker, so the test listens for the
      // full 100 ms instead of waiting for one.
      auto got = co_await collect(d, [](auto&) { return false; }, 100ms);
      EXPECT_THAT(markers(got), ElementsAre("error: FTP upload failed"));
    });
  }
  {
    // Stream connected then program end in the start window: a rapid completion.
    FtpEnv env;
    env.fake.set_run_script([] {
      fake_grblhal::RunScript r;
      r.duration = 0ms;
      return r;
    }());
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      // A blank name falls back to "tavolin.nc". Unlike run_file, upload_and_run takes a program
      // that ends at once as completed: it stops at the first form and reports the job as done.
      EXPECT_TRUE(co_await d.upload_and_run("G0 ; x\n", "$F", "  ", true));
      auto got = co_await collect(d, job_end);
      EXPECT_THAT(markers(got), ElementsAre("[UPLOAD:100]", "[SDRUN:try:$F=tavolin.nc]", "[JOB:sd_run]", "[JOB:done]"));
      EXPECT_DOUBLE_EQ(d._job_progress_pct, 100.0);
      EXPECT_FALSE(d.job_running());
      // On the FTP road the comment behind a command is removed as well, together with the blank
      // before it; the upload to the card keeps it.
      EXPECT_EQ(env.ftp.file("tavolin.nc"), "G0\n");
    });
  }
  {
    // Neither form starts: the second form's error line is the detail.
    FtpEnv env;
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      // Two different error codes show which attempt the final message quotes.
      env.fake.set_reply("$F=a.nc", {"error:60"});
      env.fake.set_reply("$F=/a.nc", {"error:61"});
      co_await drain(d);
      d._job_progress_pct = 100.0;  // an earlier run's end says nothing of this one
      EXPECT_FALSE(co_await d.upload_and_run("G0\n", "$F", "a.nc", true));
      EXPECT_DOUBLE_EQ(d._job_progress_pct, 0.0);
      auto got = co_await collect(d, job_end);
      EXPECT_THAT(markers(got), ElementsAre("[UPLOAD:100]", "[SDRUN:try:$F=a.nc]", "[SDRUN:try:$F=/a.nc]",
                                            "error: SD run did not start (error:61)", "[JOB:cancelled]"));
    });
  }
  {
    // "$f" is not the Ortur road: it streams to the card.
    FtpEnv env;
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      EXPECT_TRUE(co_await d.upload_and_run("G0\n", "$f", "a.nc", false));
      EXPECT_FALSE(env.ftp.has_file("a.nc"));
      // The file is already on the card when the call returns, because without a run
      // upload_and_run waits for the transfer to end.
      EXPECT_EQ(env.fake.sd_files().count("a.nc"), 1u);
    });
  }
}

}  // namespace
