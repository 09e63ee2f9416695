// The grblHAL driver against the controller fake: identification, command bytes, framing,
// link loss and disconnect, SD listing, deletion and download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "platform/logging/logging.h"
#include "views/CutSerialView/CutSerialView.h"

#include "grblhal_env.h"
#include "platform/async/timeout.h"

using namespace grblhal_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The scripted "$F" reply is set before run, because run opens the connection and the driver
// probes the SD card while connecting. On an Ortur both a file list and a bare "ok" count as a
// card, while an error or silence leaves the SD and upload flags off. On grblHAL and on a silent
// controller the flags stay off here and the id falls back to "grblhal".
TEST(GrblHALConnect, IdentificationAndSdProbe) {
  struct Case {
    const char* what;
    bool ortur;
    bool silent;
    // nullopt leaves the fake's own answer in place; an empty vector makes it stay silent after
    // "$F". The two are different cases.
    std::optional<std::vector<std::string>> f_reply;  // reply to "$F"
    const char* id;
    bool sd;
  };
  const Case cases[] = {
      {"silent controller", false, true, std::nullopt, "grblhal", false},
      {"grblHAL", false, false, std::nullopt, "grblhal", false},
      {"Ortur with files", true, false, std::vector<std::string>{"[FILE:/a.nc:5]", "ok"}, "ortur", true},
      {"Ortur, bare ok", true, false, std::vector<std::string>{"ok"}, "ortur", true},
      {"Ortur, error", true, false, std::vector<std::string>{"error:60"}, "ortur", false},
      {"Ortur, no answer to $F", true, false, std::vector<std::string>{}, "ortur", false},
  };
  for (const auto& c : cases) {
    fake_grblhal::Options o;
    o.ortur = c.ortur;
    o.silent = c.silent;
    Env env(o);
    if (c.f_reply) env.fake.set_reply("$F", *c.f_reply);
    // The clock starts before run so that it covers the connection. Connecting must last at least
    // the whole identify window, even when the controller answers at once.
    auto start = async::Clock::now();
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      EXPECT_TRUE(d.connected) << c.what;
      EXPECT_EQ(d._driver_id, c.id) << c.what;
      EXPECT_EQ(d._driver_name, std::string(c.ortur ? "Ortur" : "grblHAL")) << c.what;
      EXPECT_EQ(d._sd_supported, c.sd) << c.what;
      EXPECT_EQ(d._upload_supported, c.sd) << c.what;
      co_return;
    });
    EXPECT_GE(async::Clock::now() - start, cnv::grblhal_timings().identify_window) << c.what;
    // "$I" has to be the first line the controller sees, and it is sent even in the silent case.
    EXPECT_EQ(env.fake.lines().front(), "$I") << c.what;
  }
}

// Two ways a connection fails: nobody listens at the address, where any exception will do and
// connected must stay false, and a configuration without "ip", which must give InvalidInput.
TEST(GrblHALConnect, RefusedConnectionFailsAndLeavesNothingOpen) {
  Env env;
  env.fake.stop();
  EXPECT_ANY_THROW(env.run([](cnv::GrblHALDriver&) -> async::Awaitable<void> { co_return; }));
  EXPECT_FALSE(env.driver->connected);
  auto no_ip = std::make_shared<cnv::GrblHALDriver>(Json::object());
  // The lambda has a name because its coroutine reads no_ip through the closure object. That
  // object must outlive run_main; captures are not copied into the coroutine frame.
  auto body = [&]() -> async::Awaitable<void> { co_await no_ip->connect(); };
  EXPECT_THROW(async::run_main(body()), cnv::InvalidInput);
}

// Single real-time characters and the two-byte C2 85 go out bare, while everything else gets a
// line feed. "~~" is already an ordinary line, and "G1 X1\n" gets a second line feed although it
// ends in one.
TEST(GrblHALCommands, BytesOnTheWire) {
  Env env;
  std::size_t from = 0;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    from = env.fake.received().size();
    for (const char* c : {"?", "!", "~", "\x18", "\xC2\x85", "~~", "$I", "M5", "G1 X1\n"})
      co_await d.send_command(c);
    co_return;
  });
  // The fake receives on its own side, so the bytes may arrive after the commands return. The 22
  // are 6 bare bytes, 3 for "~~\n", 3 for "$I\n", 3 for "M5\n" and 7 for "G1 X1\n\n". ASSERT stops
  // the test here if they never come.
  ASSERT_TRUE(env.fake.wait_for([&](auto& f) { return f.received().size() >= from + 22; }));
  EXPECT_EQ(env.received_after(from), std::string("?!~\x18\xC2\x85~~\n$I\nM5\nG1 X1\n\n"));
}

// In debug mode every line on the wire is logged with the driver's class and address;
// without it nothing is.
TEST(GrblHALCommands, WireLogNamesTheDriverAndItsAddress) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The pattern prints the bare message, without time or level, so that the searches below can
  // match a whole record from label to line end.
  sink->set_pattern("%v");
  applog::get()->sinks().push_back(sink);
  for (bool debug : {true, false}) {
    views::CutSerialView::set_debug_source([debug] { return debug; });
    {
      Env env;
      env.fake.set_reply("$X", {"ok"});
      env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
        co_await d.send_command("$X");
        co_await d.send_command("?");
        // The loop waits until the fake has really received the command, for at most ten seconds,
        // so that a lost command fails the checks instead of hanging the test.
        const auto end = async::Clock::now() + 10s;
        while (async::Clock::now() < end && env.fake.received().find("$X\n") == std::string::npos)
          co_await async::sleep_for(5ms);
        co_await async::sleep_for(50ms);  // the answer reaches the reader
      });
    }  // disconnected: nothing more is logged
    applog::get()->flush();
    const std::string text = out.str();
    const std::string label = "[WIRE][network][GrblHALDriver:127.0.0.1]";
    if (debug) {
      // The log shows the line feed of a sent line as a backslash and an n, and the real line end
      // after it closes the record. "?" goes out bare, so its record has no such mark.
      EXPECT_NE(text.find(label + "[TX] $X\\n\n"), std::string::npos) << text;
      EXPECT_NE(text.find(label + "[TX] ?\n"), std::string::npos) << text;
      EXPECT_NE(text.find(label + "[RX] ok\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("[WIRE]"), std::string::npos) << text;
    }
    // Emptied between the passes; otherwise the [WIRE] records of the debug pass would still be
    // found in the pass that expects none.
    out.str("");
  }
  views::CutSerialView::set_debug_source({});
  // The logger outlives this test and the sink writes into the local stream, so the sink must be
  // taken out before the stream is destroyed.
  auto& sinks = applog::get()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

// An address is configured but connect() is not called, so there is no link to write to. The
// command must return quietly instead of throwing.
TEST(GrblHALCommands, NeverConnectedSendsNothing) {
  auto d = std::make_shared<cnv::GrblHALDriver>(Json{{"ip", "127.0.0.1"}});
  auto body = [&]() -> async::Awaitable<void> { co_await d->send_command("$I"); };
  EXPECT_NO_THROW(async::run_main(body()));
}

TEST(GrblHALReader, FramingStateAndAcks) {
  Env env;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    // Lines left from connecting are taken out first, and the acknowledgement queue is cleared, so
    // that the exact lists and counts below hold only what this test sends.
    co_await drain(d);
    d._ack_queue.clear();
    const uint64_t answers = d._answers_seen;
    // Of these two lines only "ok" counts as an answer. The status report sets the machine state
    // and takes 12.5 from its SD field as the job progress.
    env.fake.send_raw("ok\r\n<Idle|MPos:0,0,0|SD:12.5,a.nc>\r\n");
    auto got = co_await collect(d, [](auto& l) { return l.rfind("<", 0) == 0; });
    EXPECT_THAT(got, ElementsAre("ok", "<Idle|MPos:0,0,0|SD:12.5,a.nc>"));
    EXPECT_EQ(d._machine_state, "Idle");
    EXPECT_DOUBLE_EQ(d._job_progress_pct, 12.5);
    EXPECT_EQ(d._answers_seen, answers + 1);

    // A report split over two reads, lone CR, blank lines, capitals and an error line.
    env.fake.set_split_at(7);
    // The first seven bytes are "<Hold:0", so a cut there falls inside the report, and the reader
    // has to join the two pieces before parsing.
    env.fake.send_raw("<Hold:0|SD:150,a.nc>\n");
    env.fake.set_split_at(0);
    // A lone CR ends a line just as LF and CR LF do, and empty lines are dropped, so this text
    // gives exactly three lines. "OK" keeps its capitals in the queue.
    env.fake.send_raw("OK\r\r\n\nerror:9\r<Run|SD:1.2.3,a>\n");
    got = co_await collect(d, [](auto& l) { return l.rfind("<Run", 0) == 0; });
    EXPECT_THAT(got, ElementsAre("<Hold:0|SD:150,a.nc>", "OK", "error:9", "<Run|SD:1.2.3,a>"));
    EXPECT_EQ(d._machine_state, "Run");
    EXPECT_DOUBLE_EQ(d._job_progress_pct, 100.0);  // 150 capped; "1.2.3" leaves it
    EXPECT_EQ(d._answers_seen, answers + 2);  // "error:9" answers too, "OK" does not
    EXPECT_TRUE(d._ack_queue.empty());  // answers owed to no line are not kept

    // A UTF-8 character split between two reads stays whole.
    env.fake.send_raw("[MSG:caf\xC3");
    // The pause lets the reader take the first half on its own. Without it both halves could
    // arrive in one read and the split character would go untested.
    std::this_thread::sleep_for(30ms);
    env.fake.send_raw("\xA9]\n");
    got = co_await collect(d, [](auto&) { return true; });
    EXPECT_THAT(got, ElementsAre("[MSG:caf\xC3\xA9]"));

    // SD signals are recorded without a run; the error fields only after a request.
    env.fake.send_line("[MSG:SDCARD STREAM CONNECTED]");
    env.fake.send_line("error:20");
    // Lines are handled in order, so once "error:20" has come out, the stream message before it
    // has been processed too.
    co_await collect(d, [](auto& l) { return l == "error:20"; });
    EXPECT_GT(d._sd_stream_connected_ts, 0.0);
    EXPECT_EQ(d._sd_run_error_ts, 0.0);
    EXPECT_GT(d._last_rx_ts, 0.0);
  });
}

// Text without a line end is held back until the stream closes, then delivered as a last line. The
// "ok" must therefore come before the alarm and still count as an answer.
TEST(GrblHALReader, StreamEndingWithoutLineEndAndLinkLoss) {
  Env env;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    const uint64_t answers = d._answers_seen;
    env.fake.send_raw("ok");
    std::this_thread::sleep_for(30ms);
    env.fake.hang_up();
    auto got = co_await collect(d, [](auto& l) { return l.rfind("ALARM", 0) == 0; });
    EXPECT_THAT(got, ElementsAre("ok", "ALARM: Network connection lost"));
    EXPECT_FALSE(d.connected);
    EXPECT_EQ(d._answers_seen, answers + 1);
    // disconnect() after a lost link must not add a single byte, so the byte count is taken just
    // before it.
    std::size_t before = env.fake.received().size();
    co_await d.disconnect();  // link already lost: no stop sequence
    EXPECT_EQ(env.fake.received().size(), before);
  });
}

// A deliberate disconnect sends the reset byte, waits out the pause and then sends "M5\n", four
// bytes in all. The pause is measured as a lower limit on the whole call.
TEST(GrblHALConnect, DisconnectSendsResetPauseAndM5) {
  Env env;
  std::size_t from = 0;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    from = env.fake.received().size();
    auto t0 = async::Clock::now();
    co_await d.disconnect();
    EXPECT_GE(async::Clock::now() - t0, cnv::timings().disconnect_pause);
    EXPECT_FALSE(d.connected);
    // The reader reports the lost connection after a deliberate disconnect as well. The empty
    // check below is needed because back() on an empty vector is undefined.
    auto got = co_await collect(d, [](auto& l) { return l.rfind("ALARM", 0) == 0; }, 1s);
    EXPECT_EQ(got.empty() ? "" : got.back(), "ALARM: Network connection lost");
  });
  EXPECT_TRUE(env.fake.wait_for([&](auto& f) { return f.received().size() >= from + 4; }));
  EXPECT_EQ(env.received_after(from), "\x18M5\n");
}

// Names lose their leading slash and directories are listed with the files. The first lower-case
// "ok" or an error ends the listing: what came before is kept and later lines are left out. Status
// reports, "OK" and "Error" do not end it, and silence gives an empty list.
TEST(GrblHALFiles, ListingInBothDialects) {
  struct Case {
    const char* what;
    bool ortur;
    std::vector<std::string> reply;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"grblHAL", false, {"[FILE:/job.nc|SIZE:1234]", "[DIR:/sub]", "<Idle>", "ok", "[FILE:late.nc]"}, {"job.nc", "sub"}},
      {"grblHAL error", false, {"[FILE:a.nc|SIZE:1]", "error:60", "[FILE:b.nc]"}, {"a.nc"}},
      {"Ortur", true, {"[FILE:/a.nc:77]", "OK", "Error", "[FILE:b.nc|size: 8]", "ok"}, {"a.nc", "b.nc"}},
      {"no reply", false, {}, {}},
  };
  for (const auto& c : cases) {
    fake_grblhal::Options o;
    o.ortur = c.ortur;
    Env env(o);
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      // Set only after connecting, so that on an Ortur the SD probe, which also sends "$F", still
      // gets the fake's own answer.
      env.fake.set_reply(c.ortur ? "$F" : "$SD/L", c.reply.empty() ? std::vector<std::string>{} : c.reply);
      d.response_queue.push("[FILE:/stale.nc|SIZE:1]");  // left from before: discarded
      auto files = co_await d.list_files(std::nullopt);
      std::vector<std::string> names;
      for (const auto& f : files) names.push_back(f.name);
      EXPECT_EQ(names, c.names) << c.what;
    });
  }
}

TEST(GrblHALFiles, OrturEarlyOkRule) {
  // An Ortur "ok" within 250 ms of the command and before any file line does not end the
  // listing; on grblHAL it does; after 250 ms it does on Ortur too.
  struct Case {
    bool ortur;
    std::chrono::milliseconds first_ok_after;
    std::size_t want;
  };
  // With the first "ok" at 100 ms the file line follows at about 160 ms: an Ortur listing is still
  // open and returns 1 file, a grblHAL one has ended with 0. With "ok" at 350 ms the Ortur listing
  // ends there too, and the file comes too late.
  const Case cases[] = {{true, 100ms, 1}, {false, 100ms, 0}, {true, 350ms, 0}};
  for (const auto& c : cases) {
    fake_grblhal::Options o;
    o.ortur = c.ortur;
    Env env(o);
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      const std::string cmd = c.ortur ? "$F" : "$SD/L";
      // The empty reply keeps the fake from answering by itself, so the thread below alone decides
      // when each line arrives.
      env.fake.set_reply(cmd, {});
      // Counted before the command goes out, so the thread wakes on the listing command and not on
      // a line from connecting.
      std::size_t seen = env.fake.lines().size();
      std::thread script([&] {
        env.fake.wait_for([&](auto& f) { return f.lines().size() > seen; });
        std::this_thread::sleep_for(c.first_ok_after);
        env.fake.send_line("ok");
        std::this_thread::sleep_for(60ms);
        env.fake.send_line("[FILE:a.nc:5]");
        env.fake.send_line("ok");
      });
      auto files = co_await d.list_files(std::nullopt);
      // Joined inside the body, because the thread refers to seen, a local of this coroutine.
      script.join();
      EXPECT_EQ(files.size(), c.want) << c.ortur << " " << c.first_ok_after.count();
    });
  }
}

TEST(GrblHALFiles, DeletionWaitsForTheReply) {
  struct Case {
    bool ortur;
    const char* name;
    std::optional<std::vector<std::string>> reply;  // nullopt: the fake's own answer
    bool want;
    const char* sent;
  };
  const Case cases[] = {
      {false, "  /job.nc ", std::nullopt, true, "$SD/D=job.nc"},
      {true, "  /job.nc ", std::nullopt, true, "$FD=job.nc"},
      {false, "job.nc", std::vector<std::string>{"error:60"}, false, "$SD/D=job.nc"},
      {false, "job.nc", std::vector<std::string>{}, false, "$SD/D=job.nc"},
      {false, "//", std::nullopt, false, nullptr},
  };
  for (const auto& c : cases) {
    fake_grblhal::Options o;
    o.ortur = c.ortur;
    Env env(o);
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      // the fake answers "ok" for a file it holds
      co_await d.upload_and_run("G0", "$SD/L", "job.nc", false);
      if (c.reply) env.fake.set_reply(c.sent, *c.reply);
      // With run set to false the upload has finished by the time the call returns, so no job line
      // can slip in and lines[n] is the first line delete_file sends.
      std::size_t n = env.fake.lines().size();
      EXPECT_EQ(co_await d.delete_file(c.name), c.want) << c.name;
      auto lines = env.fake.lines();
      if (c.sent) {
        EXPECT_EQ(lines.size() > n ? lines[n] : "", c.sent);
      } else {
        EXPECT_EQ(lines.size(), n);
      }
    });
  }
}

TEST(GrblHALFiles, DownloadFallsBackToFtp) {
  fake_ftp::FakeFtp ftp;
  ftp.put_file("job.nc", "G1 X1\n");
  Env env;
  cnv::ports().ftp = ftp.port();
  cnv::ports().http = 1;  // nothing listens there: every HTTP address is refused
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    EXPECT_EQ(co_await d.download_file("/job.nc"), std::optional<std::string>("G1 X1\n"));
    EXPECT_EQ(co_await d.download_file("missing.nc"), std::nullopt);
    // A name that is blank, or empty once its slash is cut, gives nullopt, just as a file missing
    // from the server does.
    EXPECT_EQ(co_await d.download_file("  "), std::nullopt);
    EXPECT_EQ(co_await d.download_file("/"), std::nullopt);
  });
  auto cmds = ftp.commands();
  // The FTP request carries the name without its leading slash, although the caller passed
  // "/job.nc".
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RETR job.nc"), cmds.end());
}

}  // namespace

namespace {

TEST(GrblHALFiles, DownloadTriesTheHttpAddressesInOrder) {
  fake_ftp::FakeFtp ftp;
  ftp.put_file("job.nc", "from ftp");
  fake_grblhal::FakeHttpFiles http;
  Env env;
  cnv::ports().ftp = static_cast<uint16_t>(ftp.port());
  cnv::ports().http = static_cast<uint16_t>(http.port());
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    // every address 404: all five in order, then FTP
    EXPECT_EQ(co_await d.download_file("/job.nc"), std::optional<std::string>("from ftp"));
    // The slash of the path is percent-encoded in the first address and in both query forms, but
    // stays plain under /files/. The last two addresses look in the sd folder.
    EXPECT_THAT(http.targets(), ElementsAre("/SD%2Fjob.nc", "/files/job.nc", "/download?path=%2Fjob.nc",
                                            "/files/sd/job.nc", "/download?path=%2Fsd%2Fjob.nc"));
    http.set("/download?path=%2Fsd%2Fa.nc", 200, "fifth");
    EXPECT_EQ(co_await d.download_file("a.nc"), std::optional<std::string>("fifth"));
    // Any answer that succeeds ends the search, even 204 with no body: the result is an empty
    // string, not nullopt. The blank in the name is sent as %20.
    http.set("/SD%2Fmy%20job.nc", 204, "");
    EXPECT_EQ(co_await d.download_file("my job.nc"), std::optional<std::string>(""));
    http.set("/SD%2Fb.nc", 200, "first");
    auto before = http.targets().size();
    EXPECT_EQ(co_await d.download_file("b.nc"), std::optional<std::string>("first"));
    // One request more than before: after the first address has delivered, the other four are not
    // tried.
    EXPECT_EQ(http.targets().size(), before + 1);
  });
  auto cmds = ftp.commands();
  // FTP was asked once, for the file every HTTP address refused, and not at all for the one HTTP
  // delivered.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "RETR job.nc"), 1);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "RETR a.nc"), 0);
}

}  // namespace
