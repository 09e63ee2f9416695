// What a grblHAL stream makes of a program's lines and of the controller's answers: lines cut
// at CR, LF and CR LF on every road, a line the controller cannot hold refused before
// anything goes, a line lost on the wire told within seconds, and answers nobody asked for
// never kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grblhal_env.h"

using namespace grblhal_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

bool starts(const std::string& l, const char* p) { return l.rfind(p, 0) == 0; }

// Program lines ending in a lone CR.
std::string cr_program(int n) {
  std::string g;
  for (int i = 1; i <= n; ++i) g += "G1 X" + std::to_string(i) + "\r";
  return g;
}

struct FtpEnv : Env {
  FtpEnv() : Env([] {
    fake_grblhal::Options o;
    o.ortur = true;
    return o;
  }()) {
    cnv::ports().ftp = ftp.port();
  }
  fake_ftp::FakeFtp ftp;
};

// Waits (on the loop) until the driver has read `n` answers more than `from`.
async::Awaitable<bool> answers_read(cnv::GrblHALDriver& d, uint64_t from, uint64_t n) {
  for (int i = 0; i < 2000 && d._answers_seen < from + n; ++i) co_await async::sleep_for(5ms);
  co_return d._answers_seen >= from + n;
}

}  // namespace

// 1,000 lines ending in CR are 1,000 lines on the direct stream and on the SD upload, each
// answered on its own; the Ortur card gets them one a line too.
TEST(StreamLines, ALoneCrEndsALineOnEveryRoad) {
  {
    Env env;
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      const std::size_t seen = env.fake.lines().size();
      EXPECT_TRUE(co_await d.stream_direct(cr_program(1000)));
      auto got = markers(co_await collect(d, job_end, 30s));
      EXPECT_EQ(got.size(), 102u);  // 1, 10, 20, ..., 1000, then the end
      EXPECT_EQ(got.empty() ? "" : got.front(), "[LINE:1/1000]");
      EXPECT_EQ(got.empty() ? "" : got.back(), "[JOB:done]");
      EXPECT_EQ(d._job_line_total, 1000);
      EXPECT_EQ(env.fake.lines().size() - seen, 1000u);
    });
  }
  {
    Env env;
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      EXPECT_TRUE(co_await d.upload_and_run("G21\rG1 X1\r\nG1 X2\r\r; c\rG1 X3\r", "$SD/L", "cr.nc", false));
      auto got = markers(co_await collect(d, job_end));
      EXPECT_THAT(got, ElementsAre("[LINE:1/4]", "[LINE:2/4]", "[LINE:3/4]", "[LINE:4/4]", "[JOB:done]"));
    });
    EXPECT_EQ(env.fake.sd_files().at("cr.nc"), "G21\nG1 X1\nG1 X2\nG1 X3\n");
  }
  {
    FtpEnv env;
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      EXPECT_TRUE(co_await d.upload_and_run("G21\rG1 X1\r\nG1 X2\r", "$F", "cr.nc", false));
    });
    EXPECT_EQ(env.ftp.file("cr.nc"), "G21\nG1 X1\nG1 X2\n");
  }
}

// A line longer than the controller's line buffer is refused, naming it, before a byte goes:
// on the direct stream, the SD upload and the Ortur upload.
TEST(StreamLines, ALineTooLongIsRefusedBeforeAnythingIsSent) {
  const std::string huge = "G1 X1 Y" + std::string(4 << 20, '1');
  const std::string program = "G21\n; header\rG0 X0\r\n" + huge + "\nG0 X1\n";
  const std::string want =
      "Line 4 is too long for the controller: " + std::to_string(huge.size() - 2) +
      " characters without spaces and comments, at most 256 fit its line buffer";
  auto refused = [&](cnv::GrblHALDriver& d, const char* road) -> async::Awaitable<std::string> {
    std::string what;
    try {
      if (std::string(road) == "direct") {
        co_await d.stream_direct(program);
      } else {
        co_await d.upload_and_run(program, road, "long.nc", true);
      }
    } catch (const cnv::InvalidInput& e) {
      what = e.what();
    }
    EXPECT_FALSE(d.job_running()) << road;
    EXPECT_FALSE(d.streaming()) << road;
    co_return what;
  };
  for (const char* road : {"direct", "$SD/L"}) {
    Env env;
    std::size_t before = 0;
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await async::sleep_for(50ms);  // the identification's answers are in
      before = env.fake.received().size();
      EXPECT_EQ(co_await refused(d, road), want) << road;
      co_await async::sleep_for(50ms);
    });
    EXPECT_EQ(env.fake.received().size(), before) << road;
  }
  FtpEnv env;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    EXPECT_EQ(co_await refused(d, "$F"), want);
  });
  EXPECT_FALSE(env.ftp.has_file("long.nc"));
}

// A line that vanished on the wire while the controller reports Idle: after a short silence
// the job says so once, naming the line, and waits on until the line's limit. A dwell
// reports Idle until its answer, so a dwell line that waits is not told so.
TEST(StreamLines, ALostLineIsToldWithinSeconds) {
  const std::string suspect = "Waiting for the controller: it is idle but has not answered a line sent for ";
  for (const std::string lost : {"G1 X5", "G4 P1"}) {
    Env env;
    auto events = std::make_shared<std::vector<std::string>>();
    env.driver->_push_to_global_sse = [events](const std::string& l) { events->push_back(l); };
    auto& t = cnv::timings();
    t.answer_poll_after = 50ms;
    t.monitor_status_poll = 50ms;
    cnv::grblhal_timings().lost_suspect = 300ms;
    cnv::grblhal_timings().line_ack_scale = 0.04;  // 2.4 s for either line
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      env.fake.set_lose_line(2);
      EXPECT_TRUE(co_await d.stream_direct("G0 X1\n" + lost + "\nG0 X2\n"));
      auto got = co_await collect(d, job_end, 10s);
      EXPECT_THAT(got, Contains("error: stream timeout - no ack at line 2/3: " + lost)) << lost;
      const auto told = std::count_if(got.begin(), got.end(), [&](auto& l) { return starts(l, suspect.c_str()); });
      EXPECT_EQ(told, lost == "G1 X5" ? 1 : 0) << lost;
      if (lost == "G1 X5") {
        EXPECT_THAT(got, Contains(HasSubstr("; the line may have been lost on the wire (line 2 \"G1 X5\")")));
        EXPECT_THAT(*events, Contains(HasSubstr(suspect)));
      }
    });
    EXPECT_THAT(env.fake.lost_lines(), ElementsAre(lost));
  }
}

// A controller that floods "ok" lines nobody asked for: none is kept for the job's lines,
// and a job afterwards takes only its own answers.
TEST(StreamLines, AnswersNobodyAskedForAreNotKept) {
  Env env;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    const uint64_t from = d._answers_seen;
    env.fake.set_ok_flood(true);
    EXPECT_TRUE(co_await answers_read(d, from, 50000));
    env.fake.set_ok_flood(false);
    // Every line of the flood read, the rest of its last batch and what the sockets held.
    for (int i = 0; i < 100; ++i) {
      const std::size_t sent = env.fake.flood_lines();
      if (co_await answers_read(d, from, sent) && env.fake.flood_lines() == sent) break;
    }
    EXPECT_EQ(d._answers_seen - from, env.fake.flood_lines());
    EXPECT_EQ(d._ack_queue.size(), 0u);
    co_await drain(d);
    env.fake.set_reply("G1 X2", {"error:33"});
    EXPECT_TRUE(co_await d.stream_direct("G1 X1\nG1 X2\nG1 X3\n"));
    auto got = co_await collect(d, job_end);
    EXPECT_THAT(markers(got), ElementsAre("[LINE:1/3]", "error: stream aborted by controller (error:33)", "[JOB:cancelled]"));
  });
}
