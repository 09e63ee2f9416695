// A streamed grblHAL job against a controller that plans moves as GRBL does (a move is
// answered when planned, not when run): the job ends only when the controller is done, an
// Alarm after the last line fails it, a line lost on the way is found, a long move waits its
// turn, and a long silence is told on the event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grblhal_env.h"

using namespace grblhal_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

std::string moves(int n) {
  std::string g;
  for (int i = 1; i <= n; ++i) g += "G1 X" + std::to_string(i) + "\n";
  return g;
}

bool starts(const std::string& l, const char* p) { return l.rfind(p, 0) == 0; }

// A planner of 15 blocks, as GRBL's; the driver's status polls shrunk.
struct PlannerEnv : Env {
  explicit PlannerEnv(int blocks = 15, std::chrono::milliseconds move = 100ms, bool bf = true) {
    fake.set_planner(blocks, move, bf);
    auto& t = cnv::timings();
    t.answer_poll_after = 100ms;
    t.monitor_status_poll = 100ms;
    driver->_push_to_global_sse = [ev = events](const std::string& l) { ev->push_back(l); };
  }
  // What the machine event stream got (kept past the driver's last line at teardown).
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
};

}  // namespace

// 25 moves of 0.1 s: every line is answered after about 1 s, the machine runs until 2.5 s.
// Until it is done the job runs at 100 %, and a pause then holds it: Pause and Stop apply.
TEST(StreamEnd, DoneOnlyWhenTheControllerIsDone) {
  PlannerEnv env;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    const auto t0 = async::Clock::now();
    EXPECT_TRUE(co_await d.stream_direct(moves(25)));
    auto got = co_await collect(d, [](auto& l) { return l == "[LINE:25/25]" || job_end(l); });
    EXPECT_EQ(got.back(), "[LINE:25/25]");
    EXPECT_LT(env.fake.blocks_done(), 20u);  // most of the moves are still to run
    EXPECT_TRUE(d.job_running());
    EXPECT_DOUBLE_EQ(d._job_progress_pct, 100.0);
    co_await d.send_command("!");
    co_await async::sleep_for(600ms);
    EXPECT_TRUE(d.job_running());  // held: not done
    EXPECT_EQ(d._machine_state, "Hold");
    co_await d.send_command("~");
    got = co_await collect(d, job_end, 8s);
    EXPECT_EQ(got.back(), "[JOB:done]");
    EXPECT_EQ(env.fake.blocks_done(), 25u);
    // The moves ran 2.5 s and stood still about 0.6 s, less what the fake's reader took to
    // see the "!".
    EXPECT_GE(async::Clock::now() - t0, 2500ms + 500ms);
    EXPECT_EQ(d._machine_state, "Idle");
  });
}

// A dwell between moves reports Idle until it is answered; the job goes on whole.
TEST(StreamEnd, ADwellIsNoEnd) {
  PlannerEnv env(15, 50ms);
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    EXPECT_TRUE(co_await d.stream_direct("M3 S1000\nG1 X1\nN20 G4 P0.8\nG1 X2\nG4 P0.5\nM5\n"));
    auto got = co_await collect(d, job_end, 8s);
    EXPECT_EQ(got.back(), "[JOB:done]");
    EXPECT_THAT(got, Contains("[LINE:6/6]"));
  });
  EXPECT_EQ(env.fake.blocks_done(), 2u);
}

// An Alarm reported after the last answer fails the job, saying so.
TEST(StreamEnd, AnAlarmAfterTheLastLineFailsTheJob) {
  PlannerEnv env(15, 200ms);
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    EXPECT_TRUE(co_await d.stream_direct(moves(5)));
    co_await collect(d, [](auto& l) { return l == "[LINE:5/5]"; });
    env.fake.set_status("<Alarm|MPos:0.000,0.000,0.000|FS:0,0>");
    auto got = co_await collect(d, job_end, 5s);
    EXPECT_THAT(markers(got), ElementsAre("[JOB:cancelled]"));
    EXPECT_THAT(got, Contains("Job failed: the controller reported Alarm after the job's last line"));
  });
  EXPECT_THAT(*env.events, Contains("Job failed: the controller reported Alarm after the job's last line"));
}

// A line that vanished on the wire: never answered, never run. The reports say Idle with the
// receive buffer empty, so the job fails at once, saying which line was lost; without the
// buffer field nothing proves it, and the line waits (told after a long silence) until its
// limit.
TEST(StreamEnd, ALostLineIsFound) {
  for (bool bf : {true, false}) {
    PlannerEnv env(15, 20ms, bf);
    cnv::timings().answer_silence = 400ms;
    cnv::grblhal_timings().line_ack_scale = 0.02;  // 1.2 s for a move
    env.fake.set_reply("G1 X7", {});
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      co_await d.send_command("?");  // a report while nothing is owed: the buffer's empty figure
      co_await collect(d, [](auto& l) { return starts(l, "<"); });
      EXPECT_TRUE(co_await d.stream_direct(moves(20)));
      auto got = co_await collect(d, job_end, 6s);
      EXPECT_EQ(got.empty() ? "" : got.back(), "[JOB:cancelled]") << bf;
      EXPECT_EQ(d._job_line_current, 6) << bf;
      if (bf) {
        EXPECT_THAT(got, Contains(HasSubstr("Job failed: line 7/20 (\"G1 X7\") never got an answer"))) << bf;
      } else {
        EXPECT_THAT(got, Contains("error: stream timeout - no ack at line 7/20: G1 X7"));
        EXPECT_THAT(*env.events, Contains(HasSubstr("Waiting for the controller: \"G1 X7\" has had no answer for")));
      }
    });
    const auto seen = env.fake.lines();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "G1 X8"), 0) << bf;
  }
}

// A move held unanswered because the planner is full waits as long as the moves ahead take,
// far past the line's limit, while the reports say Run.
TEST(StreamEnd, ALongMoveWaitsItsTurn) {
  PlannerEnv env(2, 700ms);
  cnv::grblhal_timings().line_ack_scale = 0.005;  // 0.3 s for a move
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    EXPECT_TRUE(co_await d.stream_direct(moves(4)));
    auto got = co_await collect(d, job_end, 8s);
    EXPECT_THAT(markers(got), ElementsAre("[LINE:1/4]", "[LINE:2/4]", "[LINE:3/4]", "[LINE:4/4]", "[JOB:done]"));
  });
  EXPECT_EQ(env.fake.blocks_done(), 4u);
}

// Every way a job ends early is told on the event stream too; a soft reset names itself.
TEST(StreamEnd, ASoftResetTellsWhyTheJobEnded) {
  PlannerEnv env(15, 100ms);
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    EXPECT_TRUE(co_await d.stream_direct(moves(30)));
    co_await collect(d, [](auto& l) { return l == "[LINE:3/30]"; });
    co_await d.send_command("\x18");
    auto got = co_await collect(d, job_end);
    EXPECT_EQ(got.back(), "[JOB:cancelled]");
    EXPECT_THAT(got, Contains(HasSubstr("Job cancelled: a soft reset (Stop) ended it after ")));
  });
  EXPECT_THAT(*env.events, Contains(HasSubstr("Job cancelled: a soft reset (Stop) ended it after ")));
}
