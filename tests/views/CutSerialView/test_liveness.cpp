// The server's own watch over its serial links: a controller that falls silent is dropped with
// no page asking, one that greets late gets its job whole however many pages ask, one that
// never starts is said never to have started, and healthy slow controllers stay connected.
#include <fmt/format.h>

#include "views/CutSerialView/serial_fixture.h"

using namespace serial_test;

namespace {

class SerialLiveness : public SerialFixture {
 protected:
  // The watch's waits at a tenth of what they are; the cases' slow controllers likewise.
  static void tenth() {
    auto& t = csv::timings();
    t.liveness_tick = 50ms;
    t.liveness_stale = 200ms;
    t.probe_timeout = 100ms;
    t.silence_idle = 1200ms;
    t.silence_busy = 1700ms;
    t.homing_silence = 12s;
    t.start_wait = 3s;
    t.reset_banner_wait = 500ms;
  }
  static size_t count(const std::string& s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static bool mentions(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  static Json job(const std::vector<std::string>& lines) {
    Json a = Json::array();
    for (const auto& l : lines) a.push_back(l);
    return a;
  }
};

// A controller that freezes, idle or in the middle of a job, with no page asking for the
// state: the server finds it by itself, after the silence allowed (longer while a job runs)
// and not before, and says what happened: the link is not connected, the state word Unknown,
// and a running job ends saying why.
TEST_F(SerialLiveness, AFrozenControllerIsDroppedWithNoPageAsking) {
  struct Case {
    const char* name;
    bool fleet;
    bool job;
  };
  const Case cases[] = {{"idle", false, false}, {"mid-job", false, true}, {"fleet: idle", true, false}, {"fleet: mid-job", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.fleet);
    auto& t = csv::timings();
    t.liveness_tick = 20ms;
    t.liveness_stale = 100ms;
    t.probe_timeout = 50ms;
    t.silence_idle = 600ms;
    t.silence_busy = 900ms;
    fake_grbl::FakeGrbl fake({.reply_delay = 200ms});
    run([&]() -> async::Awaitable<void> {
      csv::SerialLink& L = link(c.fleet);
      CO_ASSERT(co_await connect_ready(fake, L));
      if (c.job) {
        std::vector<std::string> lines;
        for (int i = 0; i < 40; ++i) lines.push_back(fmt::format("G1 X{} F600", i));
        Reply r = co_await post("/api/serial/run-file", J({{"lines", job(lines)}}));
        CO_ASSERT_EQ(r.status, 200);
        CO_ASSERT(co_await eventually([&] { return fake.line_count() >= 20; }));
      }
      fake.set_frozen(true);
      const auto frozen = async::Clock::now();
      CO_ASSERT(co_await eventually([&] { return !L.connected(); }, 10000ms));
      // Not before the silence allowed, counted from the last line read (an idle link is asked
      // only once it has been silent for a while, so that line may be older than the freeze).
      const auto limit = c.job ? t.silence_busy : t.silence_idle;
      EXPECT_GE(csv::monotonic_s() - L._last_rx_ts.load(), std::chrono::duration<double>(limit).count());
      EXPECT_GE(async::Clock::now() - frozen, limit - t.liveness_stale - t.probe_timeout - t.liveness_tick);
      Reply st = co_await get("/api/serial/state");
      EXPECT_EQ(st.body["connected"], false) << st.body.dump();
      EXPECT_EQ(st.body["machine_state"], "Unknown") << st.body.dump();
      EXPECT_EQ(st.body["job_running"], false) << st.body.dump();
      if (c.job) {
        auto events = co_await collect_until_job_end(5s);
        CO_ASSERT(events.size() >= 2);
        EXPECT_EQ(events.back(), "[JOB:cancelled]");
        EXPECT_EQ(events[events.size() - 2], "Job cancelled: the controller stopped answering and its port was closed");
      } else {
        EXPECT_TRUE(has(drain_events(), "The controller stopped answering and its port was closed"));
      }
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// Controllers that are slow but alive, at a tenth of their times against the watch's waits at
// a tenth: none is dropped, and each job runs to its end.
TEST_F(SerialLiveness, HealthySlowControllersStayConnected) {
  struct Case {
    const char* name;
    fake_grbl::Options fake;
    std::vector<std::string> lines;  // a job, else the link is watched idle
  };
  const Case cases[] = {
      {"answers \"?\" 300 ms late", {.status_delay = 300ms}, {}},
      {"reports only every 500 ms", {.report_interval = 500ms}, {}},
      {"a 3 s dwell, reports late", {.reply_delay = 2ms, .status_delay = 300ms}, {"G1 X1 F600", "G4 P3", "G1 X2"}},
      {"a 2 s homing cycle, silent meanwhile", {.reply_delay = 2ms, .homing_time = 2s}, {"$H", "G1 X5 F600"}},
      {"a 1.5 s probing cycle, reports late",
       {.reply_delay = 2ms, .status_delay = 300ms, .probe_time = 1500ms},
       {"G38.2 Z-10 F100", "G0 Z5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(false);
    tenth();
    fake_grbl::FakeGrbl fake(c.fake);
    run([&]() -> async::Awaitable<void> {
      csv::SerialLink& L = csv::single();
      CO_ASSERT(co_await connect_ready(fake, L));
      std::vector<std::string> events;
      if (c.lines.empty()) {
        // Some idle limits' worth of the watch's questions.
        std::function<bool()> asked = [&] { return count(fake.realtime(), '?') >= 20 || !L.connected(); };
        EXPECT_TRUE(co_await eventually(asked, 30000ms));
        events = drain_events();
      } else {
        Reply r = co_await post("/api/serial/run-file", J({{"lines", job(c.lines)}}));
        CO_ASSERT_EQ(r.status, 200);
        events = co_await collect_until_job_end(30s);
        CO_ASSERT(!events.empty());
        EXPECT_EQ(events.back(), "[JOB:done]");
        EXPECT_EQ(fake.lines(), c.lines);
      }
      EXPECT_TRUE(L.connected());
      EXPECT_FALSE(mentions(events, "stopped answering"));
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// A feed hold ("!") holds the job's lines unanswered until "~", for as long as the operator
// likes: the controller still reports Hold to "?", so the link stays, however long the hold
// outlasts the busy silence, and the job then ends whole.
TEST_F(SerialLiveness, AFeedHoldLongerThanTheSilenceLimitKeepsTheLink) {
  start_case(false);
  tenth();
  fake_grbl::FakeGrbl fake({.reply_delay = 2ms});
  run([&]() -> async::Awaitable<void> {
    csv::SerialLink& L = csv::single();
    CO_ASSERT(co_await connect_ready(fake, L));
    Reply r = co_await post("/api/serial/run-file", J({{"lines", job({"G4 P0.5", "G1 X1 F600", "G1 X2"})}}));
    CO_ASSERT_EQ(r.status, 200);
    CO_ASSERT(co_await eventually([&] { return fake.line_count() >= 1; }));
    co_await post("/api/serial/send-raw", J({{"raw", "!"}}));
    CO_ASSERT(co_await eventually([&] { return fake.held(); }));
    // Held past twice the busy silence limit: counted by the watch's questions, not a clock.
    const size_t asked = count(fake.realtime(), '?');
    std::function<bool()> long_held = [&] { return count(fake.realtime(), '?') >= asked + 40 || !L.connected(); };
    EXPECT_TRUE(co_await eventually(long_held, 60000ms));
    EXPECT_TRUE(L.connected());
    co_await post("/api/serial/send-raw", J({{"raw", "~"}}));
    auto events = co_await collect_until_job_end(30s);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:done]");
    EXPECT_FALSE(mentions(events, "stopped answering"));
    co_await post("/api/serial/disconnect", J(Json::object()));
  });
}

// A bootloader that greets seconds after the port opened, past the link's banner wait: a job
// started at once waits for the greeting and then runs whole, whether pages ask for the state
// meanwhile or not. Nothing of it reaches the controller before it has started.
TEST_F(SerialLiveness, ALateGreetingGetsTheJobWholeWithPagesOrNone) {
  struct Case {
    int pages;
    std::chrono::milliseconds boot;
  };
  for (const Case c : {Case{0, 800ms}, Case{2, 800ms}, Case{2, 1000ms}}) {
    SCOPED_TRACE(fmt::format("{} pages, greeting after {} ms", c.pages, c.boot.count()));
    start_case(false);
    tenth();
    fake_grbl::FakeGrbl fake({.reply_delay = 2ms, .boot_delay = c.boot});
    run([&]() -> async::Awaitable<void> {
      csv::ensure_response_queue();
      co_await connect(fake);
      csv::SerialLink& L = csv::single();
      std::vector<std::string> lines;
      for (int i = 0; i < 30; ++i) lines.push_back(fmt::format("G1 X{} F1500", i));
      Reply r = co_await post("/api/serial/run-file", J({{"lines", job(lines)}}));
      CO_ASSERT_EQ(r.status, 200);
      auto page = [&]() -> async::Awaitable<void> {
        while (L._job_running) {
          co_await get("/api/serial/state");
          co_await async::sleep_for(10ms);
        }
      };
      std::vector<async::Task> pages;
      for (int i = 0; i < c.pages; ++i) pages.push_back(async::spawn(page(), "page"));
      const auto events = co_await collect_until_job_end(20s);
      for (auto& p : pages) co_await p.wait();
      CO_ASSERT(!events.empty());
      EXPECT_EQ(events.back(), "[JOB:done]");
      EXPECT_TRUE(has(events, "The controller has not answered since its reset; nothing is sent until it does"));
      EXPECT_EQ(fake.lines(), lines);
      // Before its greeting the controller got only the connect's 0x18 and the link's "?".
      EXPECT_EQ(without_status_requests(fake.received().substr(0, fake.dropped())), "\x18");
      EXPECT_TRUE(L.connected());
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// A controller that never starts, after its port opened or after a stop's reset: a job started
// meanwhile writes nothing, and ends after the start wait saying that the controller never
// started (not that it stopped answering); the link is closed.
TEST_F(SerialLiveness, AControllerThatNeverStartsIsSaidNeverToHaveStarted) {
  struct Case {
    const char* name;
    bool after_stop;
    const char* reason;
  };
  const Case cases[] = {
      {"after its port opened", false,
       "Job cancelled: the controller never started: no start-up banner and no answer to a status request in 1.0 s after "
       "its port opened, and its port was closed"},
      {"after a stop", true,
       "Job cancelled: the controller did not start again after its reset: no start-up banner and no answer to a status "
       "request in 1.0 s, and its port was closed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(false);
    tenth();
    csv::timings().start_wait = 1s;
    fake_grbl::Options o;
    if (!c.after_stop) o.boot_delay = 600s;
    fake_grbl::FakeGrbl fake(o);
    run([&]() -> async::Awaitable<void> {
      csv::ensure_response_queue();
      co_await connect(fake);
      csv::SerialLink& L = csv::single();
      if (c.after_stop) {
        CO_ASSERT(co_await eventually([&] { return !L._reset_awaiting_banner; }));
        fake.set_reset_delay(600s);
        csv::stop_machine(L);
      }
      const size_t taken = fake.line_count();
      const auto start = async::Clock::now();
      Reply r = co_await post("/api/serial/run-file", J({{"lines", {"G1 X1 F600", "G1 X2"}}}));
      CO_ASSERT_EQ(r.status, 200);
      const auto events = co_await collect_until_job_end(10s);
      CO_ASSERT(events.size() >= 2);
      EXPECT_EQ(events.back(), "[JOB:cancelled]");
      EXPECT_EQ(events[events.size() - 2], c.reason);
      EXPECT_GE(async::Clock::now() - start, csv::timings().start_wait - 100ms);
      EXPECT_FALSE(mentions(events, "stopped answering"));
      EXPECT_EQ(fake.line_count(), taken);
      EXPECT_FALSE(L.connected());
    });
  }
}

}  // namespace
