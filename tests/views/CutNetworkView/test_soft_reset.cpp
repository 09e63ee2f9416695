// After a soft reset on a network link: the controller fakes drop what arrives until their
// banner (some seconds late, as a board that boots), so a line written too early is lost. Stop (as job control sends it: "!", 0x18,
// "M5") followed at once by a new job must give a job that runs whole, or one that ends
// with a reason, and the job after it must run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fluidnc/fake_fluidnc.h"
#include "grblhal_env.h"
#include "views/CutNetworkView/fluidnc_driver.h"

using namespace grblhal_test;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

std::string program(const std::string& word, int n) {
  std::string g;
  for (int i = 1; i <= n; ++i) g += word + std::to_string(i) + "\n";
  return g;
}

// `resets` counts the stops whose 0x18 has gone out.
async::Awaitable<void> stop_as_job_control(cnv::NetworkDriver& d, int* resets = nullptr) {
  co_await d.send_command("!");
  co_await d.send_command("\x18");
  if (resets) ++*resets;
  co_await d.send_command("M5");
}

// Two Stops 1 ms apart, as a double click sends them; returns once both 0x18 went out (the
// page sees the job's end only after that).
async::Awaitable<std::pair<async::Task, async::Task>> double_stop(cnv::NetworkDriver& d, int& resets) {
  auto first = async::spawn(stop_as_job_control(d, &resets));
  co_await async::sleep_for(1ms);
  auto second = async::spawn(stop_as_job_control(d, &resets));
  while (resets < 2) co_await async::sleep_for(1ms);
  co_return std::pair{first, second};
}

std::vector<std::string> lines_from(const std::vector<std::string>& all, const std::string& first) {
  auto it = std::find(all.begin(), all.end(), first);
  return {it, all.end()};
}

// ---- grblHAL over telnet -------------------------------------------------------------------

struct ResetCase {
  const char* what;
  int reset_ms;
  bool banner;
  bool in_wait;  // the banner (or the answer to a "?") comes within the last-resort wait
};

TEST(NetworkReset, GrblHALStopThenANewJobAtOnce) {
  const ResetCase cases[] = {
      {"banner after 40 ms", 40, true, true},
      {"no banner: the answer to a \"?\" ends the wait", 40, false, true},
      // a board still starting up (a bootloader) greets seconds later: the job waits for it
      {"banner after 1.1 s", 1100, true, true},
      {"banner after 1.5 s", 1500, true, true},
      {"banner after 3 s", 3000, true, true},
      // the job's lines wait on past it; the stop's "M5" written at its end goes again
      {"banner later than the wait", 1500, true, false},
  };
  for (const auto& c : cases) {
    Env env;  // the last-resort wait as shipped, but for the controller slower than it
    if (!c.in_wait) cnv::timings().reset_banner_wait = 500ms;
    auto events = std::make_shared<std::vector<std::string>>();
    env.driver->_push_to_global_sse = [events](const std::string& l) { events->push_back(l); };
    env.fake.set_ack_delay(2ms);
    env.fake.set_reset(std::chrono::milliseconds(c.reset_ms), c.banner);
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      EXPECT_TRUE(co_await d.stream_direct(program("G0 Y", 100)));
      co_await collect(d, [](auto& l) { return l == "[LINE:5/100]"; });
      co_await stop_as_job_control(d);
      EXPECT_TRUE(co_await d.stream_direct(program("G1 X", 100)));
      auto got = co_await collect(d, [](auto& l) { return l == "[JOB:done]" || l.rfind("error: controller", 0) == 0; }, 8s);
      EXPECT_EQ(got.back(), "[JOB:done]") << c.what;
      // The answer to "M5" counted for no line: the last line's answer came before the end.
      co_await async::sleep_for(50ms);
      EXPECT_TRUE(d._ack_queue.empty()) << c.what;
    });
    // "M5" first after the reset, then the whole new job; the reset dropped no job line.
    const auto after = lines_from(env.fake.lines(), "M5");
    ASSERT_EQ(after.size(), 101u) << c.what;
    EXPECT_EQ(after[1], "G1 X1") << c.what;
    EXPECT_EQ(after.back(), "G1 X100") << c.what;
    EXPECT_EQ(env.fake.dropped().find("G1"), std::string::npos) << c.what;
    if (c.in_wait) {
      EXPECT_EQ(env.fake.dropped().find('\n'), std::string::npos) << c.what;  // only the "?" asked meanwhile
      EXPECT_THAT(*events, ::testing::Not(Contains(cnv::kNoAnswerSinceReset))) << c.what;
    } else {
      // The "M5" written at the wait's end was dropped; the late banner brought it again.
      EXPECT_THAT(*events, Contains(cnv::kNoAnswerSinceReset)) << c.what;
      EXPECT_THAT(env.fake.dropped(), ::testing::HasSubstr("M5\n")) << c.what;
    }
    EXPECT_THAT(*events, Contains(cnv::kWaitingForStart)) << c.what;  // the held lines are told
  }
}

// A controller that never greets but answers "?" once it is up: the answer to a "?" asked
// after the reset makes the link ready; the answer to one asked just before it (read after
// the 0x18 went) does not. One that answers nothing is waited for until the last resort,
// which the event stream tells.
TEST(NetworkReset, ReadyWhenAStatusAskedAfterTheResetIsAnswered) {
  for (bool answers : {true, false}) {
    Env env;
    auto events = std::make_shared<std::vector<std::string>>();
    env.driver->_push_to_global_sse = [events](const std::string& l) { events->push_back(l); };
    cnv::timings().reset_banner_wait = 2500ms;
    cnv::timings().reset_poll = 100ms;
    env.fake.set_reset(answers ? 300ms : 4000ms, false);
    async::Duration waited{};
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      co_await d.send_command("?");
      co_await d.send_command("\x18");
      const auto t0 = async::Clock::now();
      co_await d.send_command("G0 X7");
      waited = async::Clock::now() - t0;
    });
    if (answers) {
      EXPECT_GE(waited, 300ms);
      EXPECT_LT(waited, 1500ms);
      EXPECT_TRUE(env.fake.wait_for([](auto& f) {
        auto l = f.lines();
        return std::find(l.begin(), l.end(), "G0 X7") != l.end();
      }));
      EXPECT_THAT(*events, ::testing::Not(Contains(cnv::kNoAnswerSinceReset)));
    } else {
      EXPECT_GE(waited, 2500ms);
      EXPECT_THAT(*events, Contains(cnv::kNoAnswerSinceReset));
    }
    EXPECT_THAT(*events, Contains(cnv::kWaitingForStart));
    EXPECT_EQ(std::count(events->begin(), events->end(), cnv::kWaitingForStart), 1);
  }
}

// Stop, then the console's 0x18, with a controller that greets 1.5 s after each reset (one
// banner for both, or one each): the stop's "M5" goes after the last banner owed and is not
// lost.
TEST(NetworkReset, StopThenConsoleResetWithSlowGreetings) {
  for (bool two_banners : {false, true}) {
    Env env;
    env.fake.set_reset(1500ms, true, two_banners);
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      auto stop = async::spawn(stop_as_job_control(d));
      co_await async::sleep_for(50ms);
      co_await d.send_command("\x18");
      co_await stop.wait();
    });
    EXPECT_TRUE(env.fake.wait_for([](auto& f) {
      auto l = f.lines();
      return std::find(l.begin(), l.end(), "M5") != l.end();
    }, 8s)) << two_banners;
    EXPECT_EQ(env.fake.banners(), two_banners ? 2u : 1u);
    EXPECT_EQ(env.fake.dropped().find('\n'), std::string::npos) << two_banners << ": " << env.fake.dropped();
  }
}

// Two Stops close together (a double click on Stop): the controller answers the two resets
// with one banner or, when it takes the second 0x18 as a reset of its own, with two. Either
// way both "M5" and the next job wait for the last answer and nothing of them is lost.
TEST(NetworkReset, GrblHALTwoStopsThenANewJob) {
  for (bool two_banners : {false, true}) {
    Env env;
    cnv::timings().reset_banner_wait = 500ms;
    env.fake.set_ack_delay(1ms);
    env.fake.set_reset(120ms, true, two_banners);  // far longer than the 1 ms between the stops
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      EXPECT_TRUE(co_await d.stream_direct(program("G0 Y", 100)));
      co_await collect(d, [](auto& l) { return l == "[LINE:5/100]"; });
      int resets = 0;
      auto [first, second] = co_await double_stop(d, resets);
      co_await collect(d, job_end);
      EXPECT_TRUE(co_await d.stream_direct(program("G1 X", 100)));
      auto got = co_await collect(d, [](auto& l) { return l == "[JOB:done]" || l.rfind("error: ", 0) == 0; }, 8s);
      EXPECT_EQ(got.back(), "[JOB:done]") << two_banners;
      co_await first.wait();
      co_await second.wait();
    });
    EXPECT_EQ(env.fake.banners(), two_banners ? 2u : 1u);
    const auto after = lines_from(env.fake.lines(), "M5");
    ASSERT_EQ(after.size(), 102u) << two_banners;
    EXPECT_EQ(after[1], "M5") << two_banners;
    EXPECT_EQ(after[2], "G1 X1") << two_banners;
    EXPECT_EQ(env.fake.dropped().find('\n'), std::string::npos) << two_banners;  // no line lost
  }
}

// The card road: Stop, then an upload to the card and its run at once: the file is whole.
TEST(NetworkReset, GrblHALCardUploadRightAfterAStop) {
  Env env;
  env.fake.set_reset(40ms, true);
  env.fake.set_ack_delay(1ms);
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    EXPECT_TRUE(co_await d.stream_direct(program("G0 Y", 200)));
    co_await collect(d, [](auto& l) { return l == "[LINE:2/200]"; });
    co_await stop_as_job_control(d);
    co_await collect(d, job_end);
    EXPECT_TRUE(co_await d.upload_and_run(program("G1 X", 30), "$SD/L", "next.nc", true));
    auto got = co_await collect(d, job_end, 8s);
    EXPECT_EQ(got.back(), "[JOB:done]");
  });
  EXPECT_EQ(env.fake.sd_files()["next.nc"], program("G1 X", 30));
  EXPECT_EQ(env.fake.dropped(), "");
}

TEST(NetworkReset, RealtimeBytesGoAtOnceLinesWaitForTheBanner) {
  Env env;
  cnv::timings().reset_banner_wait = 3s;
  env.fake.set_reset(1000ms, true);
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    EXPECT_EQ(d.reset_state(), cnv::ResetState::Ready);
    co_await d.send_command("\x18");
    EXPECT_EQ(d.reset_state(), cnv::ResetState::Waiting);
    EXPECT_TRUE(env.fake.wait_for([](auto& f) { return f.received().back() == '\x18'; }));
    const std::size_t mark = env.fake.received().size();
    auto held = async::spawn([](cnv::GrblHALDriver& dr) -> async::Awaitable<void> {
      co_await dr.send_command("G0 X7");
    }(d));
    co_await d.send_command("!");
    co_await d.send_command("?");
    co_await async::sleep_for(50ms);
    EXPECT_FALSE(held.done());
    EXPECT_TRUE(env.fake.wait_for([&](auto& f) { return f.received().size() >= mark + 2; }));
    EXPECT_EQ(env.received_after(mark), "!?");
    co_await held.wait();  // the banner lets it go
    EXPECT_EQ(d.reset_state(), cnv::ResetState::Ready);
    EXPECT_EQ(env.fake.banners(), 1u);
  });
  EXPECT_TRUE(env.fake.wait_for([](auto& f) {
    auto l = f.lines();
    return std::find(l.begin(), l.end(), "G0 X7") != l.end();
  }));
  // What the reset dropped: the two real-time bytes, then only the driver's own "?" asked
  // while it waited.
  const std::string dropped = env.fake.dropped();
  EXPECT_EQ(dropped.substr(0, 2), "!?");
  EXPECT_EQ(dropped.find_first_not_of('?', 2), std::string::npos) << dropped;
}

TEST(NetworkReset, ABannerUnaskedEndsTheRunningJob) {
  Env env;
  env.fake.set_reply("G1 X3", {});  // the controller resets while it holds this line
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    EXPECT_TRUE(co_await d.stream_direct(program("G1 X", 10)));
    co_await collect(d, [](auto& l) { return l == "[LINE:2/10]"; });
    env.fake.send_line("GrblHAL 1.1f ['$' or '$HELP' for help]");
    auto got = co_await collect(d, job_end, 3s);
    EXPECT_THAT(markers(got), ElementsAre("error: controller reset - job stopped", "[JOB:cancelled]"));
  });
}

// The stream's end leaves no stale busy word: the driver asks until the controller says Idle.
TEST(NetworkReset, GrblHALStateFollowsTheStreamsEnd) {
  Env env;
  env.fake.set_status("<Run|MPos:0.000,0.000,0.000|FS:500,0>");
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    co_await d.send_command("?");
    co_await collect(d, [](auto& l) { return l.rfind("<Run", 0) == 0; });
    EXPECT_TRUE(co_await d.stream_direct(program("G1 X", 5)));
    co_await collect(d, job_end);
    EXPECT_EQ(d._machine_state, "Run");
    env.fake.set_status("<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    const auto deadline = async::Clock::now() + 3s;
    while (d._machine_state != "Idle" && async::Clock::now() < deadline) co_await async::sleep_for(10ms);
    EXPECT_EQ(d._machine_state, "Idle");
  });
}

// A reset that lasts a while, asked "?" all through it: those asks are never answered, and
// once the controller greets they are forgotten, so the reports after it are taken as the
// answers they are and every later job is done soon after the controller is.
TEST(NetworkReset, GrblHALAsksDroppedByALongResetAreForgotten) {
  Env env;
  cnv::timings().reset_poll = 20ms;  // many asks during the reset
  env.fake.set_ack_delay(2ms);
  env.fake.set_reset(1000ms);
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    co_await drain(d);
    co_await stop_as_job_control(d);
    for (int job = 0; job < 2; ++job) {
      EXPECT_TRUE(co_await d.stream_direct(program("G1 X", 5)));
      co_await collect(d, [](auto& l) { return l == "[LINE:5/5]"; }, 8s);
      const auto answered = async::Clock::now();
      auto got = co_await collect(d, job_end, 8s);
      EXPECT_EQ(got.back(), "[JOB:done]") << job;
      // two reports a status poll (100 ms) apart, with room for a loaded machine
      EXPECT_LT(async::Clock::now() - answered, 700ms) << job;
    }
  });
}

// A controller that has not greeted (nor answered a "?") long past the last-resort wait:
// the job writes nothing into its reset and ends saying why, with no run said to start.
TEST(NetworkReset, AJobForAControllerThatNeverStartsEndsWritingNothing) {
  const std::string not_started = "error: the controller has not started (no banner, no status report)";
  for (bool card : {false, true}) {
    Env env;
    cnv::timings().reset_banner_wait = 300ms;
    cnv::timings().job_start_wait = 400ms;
    env.fake.set_reset(2000ms);
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await stop_as_job_control(d);
      co_await drain(d);
      std::vector<std::string> got;
      if (card) {
        bool refused = false;
        try {
          co_await d.run_file("job.nc");
        } catch (const cnv::ControllerNotStarted&) {
          refused = true;
        }
        EXPECT_TRUE(refused);
        while (auto l = d.response_queue.try_pop()) got.push_back(*l);
      } else {
        EXPECT_TRUE(co_await d.stream_direct(program("G1 X", 5)));
        got = co_await collect(d, job_end, 3s);
        EXPECT_EQ(got.back(), "[JOB:cancelled]");
      }
      EXPECT_EQ(std::count(got.begin(), got.end(), not_started), 1) << card;
      EXPECT_THAT(got, ::testing::Not(Contains("[JOB:sd_run]"))) << card;
    });
    const std::string all = env.fake.received();
    EXPECT_EQ(all.find("G1"), std::string::npos) << card;
    EXPECT_EQ(all.find("$SD/R"), std::string::npos) << card;
  }
  fakes::FakeFluidNC fake;
  for (const char* protocol : {"fluidnc", "fluidnc-tcp"}) {
    shrink_timings();
    cnv::ports().telnet = uint16_t(fake.telnet_port());
    cnv::timings().reset_banner_wait = 300ms;
    cnv::timings().job_start_wait = 400ms;
    fake.set_reset(2000);
    async::run_main([&]() -> async::Awaitable<void> {
      auto d = std::make_shared<cnv::FluidNCDriver>(Json{{"ip", fake.ip()}, {"protocol", protocol}});
      co_await d->connect();
      co_await stop_as_job_control(*d);
      bool refused = false;
      try {
        co_await d->run_file("next.nc");
      } catch (const cnv::ControllerNotStarted&) {
        refused = true;
      }
      EXPECT_TRUE(refused) << protocol;
      std::vector<std::string> got;
      while (auto l = d->response_queue.try_pop()) got.push_back(*l);
      EXPECT_THAT(got, Contains(not_started)) << protocol;
      EXPECT_THAT(got, ::testing::Not(Contains("[JOB:sd_run]"))) << protocol;
      co_await d->close_link();
    }());
    EXPECT_THAT(fake.console_lines(), ::testing::Not(Contains("[ESP220]next.nc"))) << protocol;
    EXPECT_THAT(fake.dropped(), ::testing::Not(Contains("[ESP220]next.nc"))) << protocol;
    while (fake.resetting()) std::this_thread::sleep_for(5ms);
  }
}

// A controller that starts only after the link opened (a board behind a serial bridge that
// restarts it): a job started at once writes nothing until the controller greets.
TEST(NetworkReset, AJobRightAfterConnectWaitsForTheControllerToGreet) {
  {
    Env env;
    env.fake.set_silent(true);  // still starting: it reads, and drops, what comes
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      EXPECT_TRUE(co_await d.stream_direct(program("G1 X", 3)));
      co_await async::sleep_for(400ms);
      EXPECT_EQ(env.fake.received().find("G1"), std::string::npos);
      env.fake.set_silent(false);
      env.fake.send_line("GrblHAL 1.1f ['$' or '$HELP' for help]");
      auto got = co_await collect(d, job_end, 5s);
      EXPECT_THAT(got, Contains(cnv::kWaitingForStart));
      EXPECT_EQ(got.back(), "[JOB:done]");
    });
    const auto after = lines_from(env.fake.lines(), "G1 X1");
    EXPECT_EQ(after.size(), 3u);
  }
  fakes::FakeFluidNC fake;
  for (const char* protocol : {"fluidnc", "fluidnc-tcp"}) {
    shrink_timings();
    cnv::ports().telnet = uint16_t(fake.telnet_port());
    fake.set_run(100, "Idle");
    fake.clear_records();
    fake.set_responding(false);
    async::run_main([&]() -> async::Awaitable<void> {
      auto d = std::make_shared<cnv::FluidNCDriver>(Json{{"ip", fake.ip()}, {"protocol", protocol}});
      co_await d->connect();
      auto run = async::spawn([](std::shared_ptr<cnv::FluidNCDriver> d) -> async::Awaitable<void> {
        EXPECT_TRUE(co_await d->run_file("a.nc"));
      }(d));
      co_await async::sleep_for(400ms);
      EXPECT_THAT(fake.console_lines(), ::testing::Not(Contains("[ESP220]a.nc"))) << protocol;
      fake.set_responding(true);
      fake.push_text("Grbl 3.7.8 [FluidNC v3.7.8 (wifi) '$' for help]\r\n");
      co_await run.wait();
      auto got = co_await collect(*d, job_end, 5s);
      EXPECT_EQ(got.back(), "[JOB:done]") << protocol;
      co_await d->disconnect();
    }());
    EXPECT_THAT(fake.console_lines(), Contains("[ESP220]a.nc")) << protocol;
    while (fake.resetting()) std::this_thread::sleep_for(5ms);
  }
}

// ---- FluidNC over telnet and WebSocket ----------------------------------------------------

struct FluidReset : ::testing::Test {
  fakes::FakeFluidNC fake;
  void SetUp() override {
    cnv::reset_timings_and_ports();
    cnv::ports().telnet = uint16_t(fake.telnet_port());
    auto& t = cnv::timings();
    t.disconnect_pause = 20ms;
    t.monitor_tick = 20ms;
    t.monitor_status_poll = 50ms;
    t.monitor_run_timeout_s = 4.0;  // longer than the late banner's reset
    t.monitor_idle_timeout_s = 5.0;
    t.reset_banner_wait = 500ms;  // far shorter than a late banner's reset
    fake.set_run(150, "Idle");
  }
  void TearDown() override { cnv::reset_timings_and_ports(); }
  // Before the next round connects: the disconnect's reset has ended, and the controller
  // has read all the closed link brought (its last "M5" is not dropped by the next reset).
  void settle() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((fake.resetting() || fake.console_clients() > 0) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
  }
};

TEST_F(FluidReset, UploadAndRunRightAfterAStop) {
  for (const char* protocol : {"fluidnc", "fluidnc-tcp"}) {
    for (const ResetCase& c : {ResetCase{"banner after 40 ms", 40, true, true},
                               ResetCase{"no banner: the answer to a \"?\" ends the wait", 40, false, true},
                               ResetCase{"banner after 1.5 s", 1500, true, true},
                               ResetCase{"banner later than the wait", 1500, true, false}}) {
      const std::string what = std::string(protocol) + ": " + c.what;
      // the last-resort wait as shipped, but for the controller slower than it
      cnv::timings().reset_banner_wait = c.in_wait ? cnv::Timings{}.reset_banner_wait : 500ms;
      fake.set_reset(c.reset_ms, c.banner);
      fake.clear_records();
      async::run_main([&]() -> async::Awaitable<void> {
        auto d = std::make_shared<cnv::FluidNCDriver>(Json{{"ip", fake.ip()}, {"protocol", protocol}});
        co_await d->connect();
        EXPECT_TRUE(co_await d->upload_and_run("G0 X1\n", "fluidnc", "first.nc", true));
        co_await collect(*d, [](auto& l) { return l == "[JOB:sd_run]"; });
        co_await stop_as_job_control(*d);
        co_await collect(*d, job_end);  // the first job's end
        EXPECT_TRUE(co_await d->upload_and_run("G0 X2\n", "fluidnc", "next.nc", true));
        // Past the wait too, the run command waits for the controller: never into its reset.
        auto got = co_await collect(*d, job_end, 8s);
        EXPECT_EQ(got.back(), "[JOB:done]") << what;
        co_await d->disconnect();
      }());
      // "M5" first after the reset (again after a late banner, as the one written at the
      // wait's end was dropped), then the run command; the reset dropped nothing else but the
      // driver's "?" asked while it waits.
      std::vector<std::string> after;
      for (const auto& l : lines_from(fake.console_lines(), "\x18"))
        if (l != "?") after.push_back(l);
      ASSERT_GE(after.size(), 3u) << what;
      EXPECT_EQ(after[1], "M5") << what;
      EXPECT_EQ(after[2], "[ESP220]next.nc") << what;
      for (const auto& l : fake.dropped()) EXPECT_TRUE(l == "?" || (!c.in_wait && l == "M5")) << what << ": " << l;
      settle();
    }
  }
}

TEST_F(FluidReset, TwoStopsThenUploadAndRun) {
  for (const char* protocol : {"fluidnc", "fluidnc-tcp"}) {
    for (bool two_banners : {false, true}) {
      const std::string what = std::string(protocol) + (two_banners ? ": two banners" : ": one banner");
      fake.set_reset(120, true, two_banners);  // far longer than the 1 ms between the stops
      fake.clear_records();
      int banners = fake.banners();
      async::run_main([&]() -> async::Awaitable<void> {
        auto d = std::make_shared<cnv::FluidNCDriver>(Json{{"ip", fake.ip()}, {"protocol", protocol}});
        co_await d->connect();
        EXPECT_TRUE(co_await d->upload_and_run("G0 X1\n", "fluidnc", "first.nc", true));
        co_await collect(*d, [](auto& l) { return l == "[JOB:sd_run]"; });
        int resets = 0;
        auto [first, second] = co_await double_stop(*d, resets);
        co_await collect(*d, job_end);
        EXPECT_TRUE(co_await d->upload_and_run("G0 X2\n", "fluidnc", "next.nc", true));
        auto got = co_await collect(*d, job_end, 8s);
        EXPECT_EQ(got.back(), "[JOB:done]") << what;
        co_await first.wait();
        co_await second.wait();
        banners = fake.banners() - banners;
        co_await d->disconnect();
      }());
      EXPECT_EQ(banners, two_banners ? 2 : 1) << what;
      // Both "M5" after the resets, then the run command; the resets dropped none of them.
      std::vector<std::string> lines;
      for (const auto& l : lines_from(fake.console_lines(), "\x18"))
        if (l != "\x18" && l != "!" && l != "?") lines.push_back(l);
      ASSERT_GE(lines.size(), 3u) << what;
      EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3), ElementsAre("M5", "M5", "[ESP220]next.nc")) << what;
      for (const auto& l : fake.dropped()) EXPECT_TRUE(l == "\x18" || l == "!" || l == "?") << what << ": " << l;
      settle();
    }
  }
}

}  // namespace
