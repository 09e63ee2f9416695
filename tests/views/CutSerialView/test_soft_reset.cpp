// A soft reset empties the controller's receive buffer: the link's bookings go with it, a
// running job ends cancelled and the lines after it are counted afresh. A controller that
// resets by itself says so with its start-up banner.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <thread>

#include "views/CutSerialView/internal.h"
#include "views/CutSerialView/serial_fixture.h"

using namespace serial_test;

namespace {

class SoftReset : public SerialFixture {
 protected:
  // 70 characters: the receive buffer takes one such line beside another, never two.
  static std::string long_line(int i) {
    std::string l = fmt::format("G1 X{:06d}.0000 Y000001.0000 Z000000.0000 F001500.0000 S000800.0000", i);
    l.resize(70, '0');
    return l;
  }
  static Json program(int from, int n) {
    Json lines = Json::array();
    for (int i = from; i < from + n; ++i) lines.push_back(long_line(i));
    return lines;
  }
  static std::deque<int64_t> bookings(csv::SerialLink& L) {
    std::lock_guard<std::mutex> g(L._lock);
    EXPECT_EQ(L._rx_buffer_current, std::accumulate(L._tx_queue.begin(), L._tx_queue.end(), int64_t(0)));
    return L._tx_queue;
  }
  // Waits until the reader has handled `line` (it queues each line after its accounting).
  static async::Awaitable<bool> handled(std::string line) {
    co_return co_await eventually([&] {
      for (const auto& l : drain_events())
        if (l == line) return true;
      return false;
    });
  }
};

TEST_F(SoftReset, CtrlXDuringAJobEndsItAndTheNextLinesAreCountedAfresh) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet driver" : "single connection");
    if (fleet) use_fleet();
    fake_grbl::FakeGrbl fake({.reply_delay = 20ms});
    run([&]() -> async::Awaitable<void> {
      co_await connect(fake);
      CO_ASSERT(co_await eventually([&] { return fake.resets() == 1; }));
      csv::SerialLink& L = link(fleet);
      Reply r = co_await post("/api/serial/run-file", J({{"lines", program(0, 300)}}));
      CO_ASSERT_EQ(r.status, 200);
      CO_ASSERT(co_await eventually([&] { return fake.line_count() > 3; }));
      drain_events();

      r = co_await post("/api/serial/send-raw", J({{"raw", "\x18"}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}}));
      EXPECT_TRUE(bookings(L).empty());  // the controller holds nothing any more
      auto events = co_await collect_until_job_end(10s);
      CO_ASSERT(!events.empty());
      EXPECT_EQ(events.back(), "[JOB:cancelled]");
      EXPECT_FALSE(L._job_running);
      CO_ASSERT(co_await eventually([&] { return fake.resets() == 2; }));
      const size_t before = fake.line_count();

      // A line after the reset finds the whole buffer, and its "ok" frees its own room.
      r = co_await post("/api/serial/send", J({{"line", long_line(1000)}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}}));
      EXPECT_TRUE(co_await eventually([&] { return bookings(L).empty(); }));
      const Json second = program(2000, 40);
      r = co_await post("/api/serial/run-file", J({{"lines", second}}));
      EXPECT_EQ(r.status, 200);
      events = co_await collect_until_job_end(10s);
      CO_ASSERT(!events.empty());
      EXPECT_EQ(events.back(), "[JOB:done]");
      CO_ASSERT(co_await eventually([&] { return fake.line_count() == before + 41; }));
      const auto got = fake.lines();
      EXPECT_EQ(got[before], long_line(1000));
      for (size_t i = 0; i < second.size(); ++i) EXPECT_EQ(got[before + 1 + i], second[i].get<std::string>()) << i;
      EXPECT_FALSE(fake.overflowed());
      EXPECT_TRUE(co_await eventually([&] { return bookings(L).empty(); }));
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// The test speaks for the controller: a line asked for after a reset waits for the banner
// (the controller drops what reaches it before), an "ok" still on its way was for a line
// the reset dropped and frees nothing, and the line goes once the banner came.
TEST_F(SoftReset, LinesAfterAResetWaitForItsBanner) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect_then_silence(fake);
    CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
    csv::SerialLink& L = csv::single();
    co_await post("/api/serial/send", J({{"line", "G1 X1"}}));
    EXPECT_EQ(bookings(L), std::deque<int64_t>{6});
    CO_ASSERT(fake.wait_for([](const fake_grbl::FakeGrbl& f) { return f.line_count() == 1; }));
    co_await post("/api/serial/send-raw", J({{"raw", "!\x18"}}));
    EXPECT_TRUE(bookings(L).empty());
    const size_t before = 1;
    Reply sent;
    auto send = [&]() -> async::Awaitable<void> { sent = co_await post("/api/serial/send", J({{"line", "M5"}})); };
    async::Task task = async::spawn(send());
    fake.send_line("ok");
    CO_ASSERT(co_await handled("ok"));
    EXPECT_TRUE(bookings(L).empty());
    EXPECT_EQ(fake.line_count(), before);  // nothing written before the banner
    EXPECT_EQ(sent.status, 0);
    fake.send_line("Grbl 1.1h ['$' for help]");
    co_await task.wait();
    EXPECT_EQ(sent.body, (Json{{"ok", true}}));
    EXPECT_EQ(bookings(L), std::deque<int64_t>{3});
    CO_ASSERT(fake.wait_for([&](const fake_grbl::FakeGrbl& f) { return f.line_count() == before + 1; }));
    EXPECT_EQ(fake.lines().back(), "M5");
    fake.send_line("ok");
    CO_ASSERT(co_await handled("ok"));
    EXPECT_TRUE(bookings(L).empty());
  });
}

// A reset whose controller stays silent: a line asked for during the banner wait waits for
// the controller to start; past the wait the link says once that nothing goes until the
// controller answers, a line asked for is refused at once and nothing is written, and an "ok"
// still on its way frees nothing. A banner, however late, makes the link ready.
TEST_F(SoftReset, PastTheBannerWaitNothingIsSentUntilTheControllerAnswers) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
    fake.set_silent(true);
    csv::timings().reset_banner_wait = 50ms;
    csv::SerialLink& L = csv::single();
    co_await post("/api/serial/send", J({{"line", "G1 X1"}}));
    drain_events();
    co_await post("/api/serial/send-raw", J({{"raw", "\x18"}}));
    const auto start = async::Clock::now();
    Reply r = co_await post("/api/serial/send", J({{"line", "M5"}}));
    EXPECT_GE(async::Clock::now() - start, 50ms);  // it waited for the controller first
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "The controller has not answered since its reset"}}));
    std::vector<std::string> events;
    std::function<bool()> said = [&] {
      for (const auto& l : drain_events()) events.push_back(l);
      return events.size() >= 2;
    };
    EXPECT_TRUE(co_await eventually(said, 2000ms));
    EXPECT_EQ(events, (std::vector<std::string>{"Waiting for the controller to start",
                                                "The controller has not answered since its reset; nothing is sent until it does"}));
    r = co_await post("/api/serial/send-batch", J({{"lines", {"G1 X2", "G1 X3"}}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "The controller has not answered since its reset"}, {"sent", 0}}));
    fake.send_line("ok");
    CO_ASSERT(co_await handled("ok"));
    EXPECT_TRUE(bookings(L).empty());
    co_await async::sleep_for(100ms);
    EXPECT_EQ(fake.lines(), std::vector<std::string>{"G1 X1"});  // nothing went into the reset
    EXPECT_TRUE(L._reset_awaiting_banner);
    fake.send_line("Grbl 1.1h ['$' for help]");
    CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
    EXPECT_FALSE(L._reset_awaiting_banner);
    r = co_await post("/api/serial/send", J({{"line", "G1 X4"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    EXPECT_TRUE(fake.wait_for([](const fake_grbl::FakeGrbl& f) { return f.line_count() == 2; }));
    EXPECT_EQ(fake.lines().back(), "G1 X4");
  });
}

// Raised while the job is still being prepared, the reset ends it before its first line.
TEST_F(SoftReset, ACtrlXWhileAJobIsPreparedEndsItBeforeItSends) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await eventually([&] { return fake.resets() == 1; }));
    Json lines = Json::array();
    for (int i = 0; i < 200000; ++i) lines.push_back(fmt::format("G1 X{}", i));
    Reply started;
    auto start = [&]() -> async::Awaitable<void> { started = co_await post("/api/serial/run-file", J({{"lines", lines}})); };
    async::Task task = async::spawn(start());
    CO_ASSERT(co_await eventually([&] { return csv::single()._job_running; }));
    Reply r = co_await post("/api/serial/send-raw", J({{"raw", "\x18"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    co_await task.wait();
    EXPECT_EQ(started.status, 200);
    auto events = co_await collect_until_job_end(10s);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
    EXPECT_EQ(fake.line_count(), 0u);
  });
}

TEST_F(SoftReset, ABannerWhileLinesAreBookedEndsTheJob) {
  fake_grbl::FakeGrbl fake({.reply_delay = 20ms});
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
    csv::SerialLink& L = csv::single();
    Reply r = co_await post("/api/serial/run-file", J({{"lines", program(0, 300)}}));
    CO_ASSERT_EQ(r.status, 200);
    CO_ASSERT(co_await eventually([&] { return fake.line_count() > 3; }));
    fake.reset();  // the reset button: the buffered lines are gone unanswered
    auto events = co_await collect_until_job_end(10s);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
    EXPECT_TRUE(bookings(L).empty());
    r = co_await post("/api/serial/send", J({{"line", long_line(1000)}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    EXPECT_TRUE(co_await eventually([&] { return bookings(L).empty(); }));
    EXPECT_FALSE(fake.overflowed());
  });
}

// ---- the road after a stop ------------------------------------------------------------------

class AfterStop : public SoftReset {
 protected:
  // Runs `lines` through the route and collects its events up to its end marker.
  async::Awaitable<std::vector<std::string>> run_job(Json lines) {
    Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
    EXPECT_EQ(r.status, 200);
    co_return co_await collect_until_job_end(20s);
  }
  // The lines the fake took since its last reset began.
  static std::vector<std::string> since(const fake_grbl::FakeGrbl& f, size_t from) {
    auto all = f.lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  static std::vector<std::string> texts(const Json& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.get<std::string>());
    return out;
  }
  // A line written before the stop's reset may reach the fake's reader only after `before`
  // was taken: what counts is what came after the last reset.
  static size_t after_last_reset(const fake_grbl::FakeGrbl& f, size_t before) {
    const auto marks = f.reset_marks();
    return marks.empty() ? before : std::max(before, marks.back());
  }
  inline static const std::vector<std::string> kM5{"M5"};
  // Once the link is ready, starts a long job and stops it when the controller has its first
  // lines: the job ends cancelled, and the stop's "M5" is owed to the controller.
  async::Awaitable<bool> stop_a_running_job(csv::SerialLink& L, const fake_grbl::FakeGrbl& fake) {
    if (!co_await eventually([&] { return !L._reset_awaiting_banner; })) co_return false;
    Reply r = co_await post("/api/serial/run-file", J({{"lines", program(0, 300)}}));
    if (r.status != 200) co_return false;
    if (!co_await eventually([&] { return fake.line_count() > 5; })) co_return false;
    csv::stop_machine(L);
    auto events = co_await collect_until_job_end(10s);
    co_return !events.empty() && events.back() == "[JOB:cancelled]";
  }
  // Runs `next` at once: it ends done, and the controller takes `want` (the stop's "M5"), then
  // every line of it, in order.
  async::Awaitable<void> expect_runs_whole(const fake_grbl::FakeGrbl& fake, Json next,
                                           std::vector<std::string> want) {
    size_t before = fake.line_count();
    const auto events = co_await run_job(next);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:done]") << (events.size() > 1 ? events[events.size() - 2] : "");
    for (const auto& l : texts(next)) want.push_back(l);
    expect_took(fake, before, want);
  }
  // The controller took `want`, in order, counted from its last reset after `before`.
  static void expect_took(const fake_grbl::FakeGrbl& fake, size_t before, const std::vector<std::string>& want) {
    const size_t from = after_last_reset(fake, before);
    EXPECT_TRUE(fake.wait_for([&](const fake_grbl::FakeGrbl& f) { return f.line_count() >= from + want.size(); }));
    EXPECT_EQ(since(fake, from), want);
  }
  // A controller that starts late: connects, stops a running job first when `after_stop`,
  // then runs a 100-line job to its end marker. Its events, and what the controller must
  // take from `before` on: the stop's "M5", then every line of the job.
  struct LateStart {
    std::vector<std::string> events;
    std::vector<std::string> want;
    size_t before = 0;
  };
  async::Awaitable<std::optional<LateStart>> run_after_late_start(fake_grbl::FakeGrbl& fake, bool fleet,
                                                                  bool after_stop) {
    co_await connect(fake);
    LateStart s;
    if (after_stop) {
      if (!co_await stop_a_running_job(link(fleet), fake)) co_return std::nullopt;
      s.want = kM5;
    }
    drain_events();
    s.before = fake.line_count();
    const Json next = program(1000, 100);
    Reply r = co_await post("/api/serial/run-file", J({{"lines", next}}));
    if (r.status != 200) co_return std::nullopt;
    s.events = co_await collect_until_job_end(20s);
    if (s.events.empty()) co_return std::nullopt;
    for (const auto& l : texts(next)) s.want.push_back(l);
    co_return s;
  }
};

// A controller that drops what reaches it before its banner: after a stop, nothing but
// realtime bytes goes until the banner (or, when none comes, an answer to a "?"), then "M5",
// then the next job, whole.
TEST_F(AfterStop, TheNextJobRunsWholeOnAControllerThatDropsBytesBeforeItsBanner) {
  struct Case {
    const char* name;
    bool fleet;
    bool banner;
  };
  const Case cases[] = {{"banner", false, true}, {"no banner", false, false}, {"fleet, banner", true, true},
                        {"fleet, no banner", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.fleet);
    csv::timings().reset_banner_wait = 150ms;
    fake_grbl::FakeGrbl fake({.reply_delay = 2ms, .reset_delay = 40ms, .reset_banner = c.banner});
    run([&]() -> async::Awaitable<void> {
      co_await connect(fake);
      csv::SerialLink& L = link(c.fleet);
      Reply r = co_await post("/api/serial/run-file", J({{"lines", program(0, 300)}}));
      CO_ASSERT_EQ(r.status, 200);
      CO_ASSERT(co_await eventually([&] { return fake.line_count() > 5; }));
      // The page follows the job's state: the last report says Run, which the reset ends, so
      // the next job is not refused as still running.
      Reply st = co_await get("/api/serial/state");
      for (int i = 0; i < 200 && st.body["machine_state"] != "Run"; ++i) {
        co_await async::sleep_for(10ms);
        st = co_await get("/api/serial/state");
      }
      EXPECT_EQ(st.body["machine_state"], "Run");
      csv::stop_machine(L);  // job control's stop
      auto events = co_await collect_until_job_end(10s);
      CO_ASSERT(!events.empty());
      EXPECT_EQ(events.back(), "[JOB:cancelled]");
      // at once, while the controller still re-initialises
      co_await expect_runs_whole(fake, program(1000, 60), kM5);
      EXPECT_NE(fake.realtime().find("!\x18"), std::string::npos);
      EXPECT_FALSE(fake.overflowed());
      EXPECT_TRUE(co_await eventually([&] { return bookings(L).empty(); }));
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// A controller that greets later than the banner wait, after Connect (an Arduino's slow
// bootloader) or after Stop: nothing of the job started at once is written before it greets
// or answers a "?"; past the wait the link says so and the job waits on, then runs whole
// after the stop's "M5", on the single connection and on a fleet driver.
TEST_F(AfterStop, AControllerGreetingAfterTheWaitGetsNothingBeforeIt) {
  struct Case {
    const char* name;
    bool fleet;
    bool after_stop;  // else right after Connect
    bool banner;      // else it only answers "?" once it has started
  };
  const Case cases[] = {{"connect", false, false, true},
                        {"stop", false, true, true},
                        {"fleet: stop", true, true, true},
                        {"stop, no banner", false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.fleet);
    csv::timings().reset_banner_wait = 150ms;
    fake_grbl::Options o{.reply_delay = 2ms, .reset_banner = c.banner};
    (c.after_stop ? o.reset_delay : o.boot_delay) = 600ms;
    fake_grbl::FakeGrbl fake(o);
    run([&]() -> async::Awaitable<void> {
      csv::ensure_response_queue();
      const std::optional<LateStart> run = co_await run_after_late_start(fake, c.fleet, c.after_stop);
      CO_ASSERT(run);
      const auto& events = run->events;
      EXPECT_EQ(events.back(), "[JOB:done]") << (events.size() > 1 ? events[events.size() - 2] : "");
      const auto first_line = std::find_if(events.begin(), events.end(), [](const auto& l) { return l.rfind("[LINE:", 0) == 0; });
      const auto overdue = std::find_if(events.begin(), events.end(), [](const auto& l) {
        return l.rfind("The controller has not answered since its reset", 0) == 0;
      });
      EXPECT_LT(std::find(events.begin(), events.end(), "Waiting for the controller to start"), overdue);
      EXPECT_LT(overdue, first_line);
      expect_took(fake, run->before, run->want);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// A dwell: GRBL runs "G4 P<s>" after the moves before it, reports Idle while it dwells, and
// answers it only when the dwell ends; the lines after it wait in its receive buffer. The job
// waits for them, with the state polled as the run page does, with and without the buffer
// field in the reports, and never overfills the buffer.
TEST_F(AfterStop, AJobWithADwellRunsWholeWhileTheControllerReportsIdle) {
  csv::timings().report_stale = 50ms;
  for (bool buffer_field : {false, true}) {
    SCOPED_TRACE(buffer_field ? "Bf: in the reports" : "plain reports");
    fake_grbl::FakeGrbl fake({.reply_delay = 2ms, .buffer_field = buffer_field});
    run([&]() -> async::Awaitable<void> {
      co_await connect(fake);
      CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
      csv::SerialLink& L = csv::single();
      Json lines = Json::array({"M3 S1000", "G4 P3.5"});
      for (int i = 0; i < 150; ++i) lines.push_back(fmt::format("G1 X{}.5 Y{} F1500", i, i % 40));
      Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
      CO_ASSERT_EQ(r.status, 200);
      bool ended = false;
      auto poll = [&]() -> async::Awaitable<void> {
        while (!ended) {
          co_await get("/api/serial/state");
          co_await async::sleep_for(200ms);
        }
      };
      async::Task poller = async::spawn(poll());
      auto events = co_await collect_until_job_end(20s);
      ended = true;
      co_await poller.wait();
      CO_ASSERT(!events.empty());
      EXPECT_EQ(events.back(), "[JOB:done]");
      for (const auto& e : events) EXPECT_EQ(e.rfind("Job ", 0), std::string::npos) << e;
      EXPECT_TRUE(fake.wait_for([&](const fake_grbl::FakeGrbl& f) { return f.line_count() == lines.size(); }));
      EXPECT_EQ(fake.lines(), texts(lines));
      EXPECT_FALSE(fake.overflowed());
      EXPECT_TRUE(co_await eventually([&] { return bookings(L).empty(); }));
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// Lines lost for good on the wire, every line booked among them, so nothing is answered.
// Without proof the job keeps waiting and, within a few seconds of the controller idling,
// says that the lines may have been lost; reports whose buffer field shows the receive buffer
// empty twice while lines are booked prove the loss: the job fails saying so, its bookings are
// freed and the next job runs, also on a slow controller whose every line outlasts the silence
// allowed.
TEST_F(AfterStop, LostLinesFailTheJobOnlyOnProof) {
  auto& t = csv::timings();
  t.report_stale = 50ms;
  t.answer_silence = 300ms;
  t.lost_suspect = 200ms;
  for (bool buffer_field : {false, true}) {
    SCOPED_TRACE(buffer_field ? "Bf: in the reports" : "plain reports");
    fake_grbl::FakeGrbl fake({.reply_delay = 2ms, .buffer_field = buffer_field});
    for (size_t n = 1; n <= 3; ++n) fake.lose_line(n);  // the three lines the buffer takes at first
    run([&]() -> async::Awaitable<void> {
      co_await connect(fake);
      csv::SerialLink& L = csv::single();
      CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
      Json lost = Json::array();
      for (int i = 0; i < 100; ++i) lost.push_back(fmt::format("G1 X{:07d} Y0000001 Z0000000 F1500 S800", i));  // 40 bytes
      Reply r = co_await post("/api/serial/run-file", J({{"lines", lost}}));
      CO_ASSERT_EQ(r.status, 200);
      std::vector<std::string> events;
      if (!buffer_field) {
        auto note = [&]() -> async::Awaitable<std::string> {
          auto q = csv::ensure_response_queue();
          for (int i = 0; i < 100; ++i) {
            auto l = co_await q->pop_for(100ms);
            if (l && l->rfind("[JOB:", 0) == 0) co_return std::string();
            if (l && l->rfind("Waiting for the controller: ", 0) == 0) co_return *l;
          }
          co_return std::string();
        };
        const std::string said = co_await note();
        EXPECT_EQ(said.rfind("Waiting for the controller: it is idle but has not answered 3 lines sent for ", 0), 0u) << said;
        EXPECT_NE(said.find("; they may have been lost on the wire (from line 1 \"G1 X0000000 Y0000001 Z0000000 F1500 S800\" on)"),
                  std::string::npos)
            << said;
        EXPECT_TRUE(L._job_running);  // it still waits
        co_await post("/api/serial/cancel-job", J(Json::object()));
        events = co_await collect_until_job_end(10s);
        CO_ASSERT(!events.empty());
        EXPECT_EQ(events.back(), "[JOB:cancelled]");
        co_await post("/api/serial/send-raw", J({{"raw", "\x18"}}));  // the operator's way out
        CO_ASSERT(co_await eventually([&] { return fake.resets() == 2 && !L._reset_awaiting_banner; }));
      } else {
        events = co_await collect_until_job_end(10s);
        CO_ASSERT(events.size() >= 2);
        EXPECT_EQ(events.back(), "[JOB:cancelled]");
        EXPECT_EQ(events[events.size() - 2],
                  "Job failed: the controller's receive buffer is empty but 3 sent lines never got an answer; they were lost");
        EXPECT_TRUE(bookings(L).empty());
      }
      fake.set_reply_delay(400ms);
      co_await expect_runs_whole(fake, program(1000, 4), {});
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// Two stops close together, or a stop and the console's Ctrl-X, are one reset: the link is
// ready only once each 0x18 has its banner, or the controller answers a "?" asked after the
// last banner (it answers a 0x18 that comes while it resets with a banner of its own or with
// none), so a job started at once runs whole, after "M5", on the single connection and on a
// fleet driver.
TEST_F(AfterStop, TwoStopsCloseTogetherAreOneReset) {
  struct Case {
    const char* name;
    bool fleet;
    bool ctrl_x;         // the second reset is the console's raw 0x18
    bool reset_repeats;  // the controller greets each 0x18
  };
  const Case cases[] = {{"two stops, one banner", false, false, false},
                        {"two stops, two banners", false, false, true},
                        {"stop then Ctrl-X, one banner", false, true, false},
                        {"stop then Ctrl-X, two banners", false, true, true},
                        {"fleet: two stops, one banner", true, false, false},
                        {"fleet: stop then Ctrl-X, two banners", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.fleet);
    csv::timings().reset_banner_wait = 150ms;
    fake_grbl::FakeGrbl fake({.reply_delay = 2ms, .reset_delay = 40ms, .reset_repeats = c.reset_repeats});
    run([&]() -> async::Awaitable<void> {
      csv::ensure_response_queue();  // a fleet driver's lines go nowhere without it
      co_await connect(fake);
      csv::SerialLink& L = link(c.fleet);
      Reply r = co_await post("/api/serial/run-file", J({{"lines", program(0, 300)}}));
      CO_ASSERT_EQ(r.status, 200);
      CO_ASSERT(co_await eventually([&] { return fake.line_count() > 5; }));
      csv::stop_machine(L);
      co_await async::sleep_for(c.ctrl_x ? 2ms : 1ms);
      if (c.ctrl_x) {
        r = co_await post("/api/serial/send-raw", J({{"raw", "\x18"}}));
        EXPECT_EQ(r.body, (Json{{"ok", true}}));
      } else {
        csv::stop_machine(L);
      }
      auto events = co_await collect_until_job_end(10s);
      CO_ASSERT(!events.empty());
      EXPECT_EQ(events.back(), "[JOB:cancelled]");
      CO_ASSERT(co_await eventually([&] { return fake.resets() >= 2; }));
      // at once, while the controller still resets
      co_await expect_runs_whole(fake, program(1000, 100), kM5);
      EXPECT_EQ(fake.resets(), c.reset_repeats ? 3u : 2u);
      EXPECT_FALSE(fake.overflowed());
      EXPECT_TRUE(co_await eventually([&] { return bookings(L).empty(); }));
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// A send-batch is a program like any other: a soft reset on its link ends it before its next
// line, with an error that says so and the lines written before the reset.
TEST_F(AfterStop, AResetEndsASendBatch) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet driver" : "single connection");
    if (fleet) use_fleet();
    fake_grbl::FakeGrbl fake({.reply_delay = 2ms});
    run([&]() -> async::Awaitable<void> {
      co_await connect(fake);
      CO_ASSERT(co_await eventually([&] { return fake.resets() == 1; }));
      Reply batch;
      auto send = [&]() -> async::Awaitable<void> { batch = co_await post("/api/serial/send-batch", J({{"lines", program(0, 400)}})); };
      async::Task task = async::spawn(send());
      CO_ASSERT(co_await eventually([&] { return fake.line_count() > 20; }));
      Reply r = co_await post("/api/serial/send-raw", J({{"raw", "!\x18"}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}}));
      co_await task.wait();
      EXPECT_EQ(batch.status, 409);
      EXPECT_EQ(batch.body["error"], "Stopped by a soft reset");
      CO_ASSERT(batch.body["sent"].is_number());
      const auto sent = batch.body["sent"].get<size_t>();
      co_await async::sleep_for(50ms);  // anything still on its way arrives
      EXPECT_EQ(fake.line_count(), sent);  // every line written went before the reset
      EXPECT_LT(sent, 400u);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// A controller that resets by itself between a line's booking and its write: the write and
// the booking are one step, and the reader's reset stops the job before its next line, so no
// line of the cancelled job follows the one already on its way.
TEST_F(AfterStop, AControllersOwnResetStopsTheJobBeforeItsNextLine) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet driver" : "single connection");
    if (fleet) use_fleet();
    fake_grbl::FakeGrbl fake({.planner_blocks = 0});  // nothing is answered: only the banner comes
    run([&]() -> async::Awaitable<void> {
      csv::ensure_response_queue();
      co_await connect(fake);
      csv::SerialLink& L = link(fleet);
      CO_ASSERT(co_await eventually([&] { return fake.resets() == 1; }));
      CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
      Json lines = Json::array();
      for (int i = 0; i < 40; ++i) lines.push_back(fmt::format("G1 X{:07d} Y0000001 Z0000000 F1500 S800", i));  // 40 bytes
      const auto loop = std::this_thread::get_id();
      size_t at_reset = 0;
      bool injected = false;
      // The wire log asks for the debug switch right before each write (and a fleet driver's
      // marker after it): the reset lands there once two job lines went, before the third (the
      // last one the buffer takes) goes, and the reader has read the banner. The fourth must
      // wait for room, so the reader's clear comes before it.
      csv::set_debug_source([&] {
        // The reader logs too: only the loop's calls look at the test's state.
        if (std::this_thread::get_id() != loop || injected || !L._job_running || L._job_line_current != 2) return false;
        injected = true;
        for (int i = 0; i < 2000 && fake.line_count() < 2; ++i) std::this_thread::sleep_for(1ms);
        const double before = L._last_rx_ts.load();
        fake.reset();
        at_reset = fake.line_count();
        for (int i = 0; i < 2000 && L._last_rx_ts.load() <= before; ++i) std::this_thread::sleep_for(1ms);
        return false;
      });
      Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
      CO_ASSERT_EQ(r.status, 200);
      auto events = co_await collect_until_job_end(10s);
      csv::set_debug_source({});
      CO_ASSERT(injected);
      CO_ASSERT(events.size() >= 2);
      EXPECT_EQ(events.back(), "[JOB:cancelled]");
      co_await async::sleep_for(50ms);  // anything still on its way arrives
      EXPECT_LE(fake.line_count(), at_reset + 1);  // at most the line on its way
      EXPECT_FALSE(fake.overflowed());
      EXPECT_TRUE(bookings(L).empty());
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// Fleet: a stop on one machine leaves the other machine's job untouched.
TEST_F(AfterStop, AStopOnOneFleetMachineLeavesTheOthersJobAlone) {
  use_fleet();
  csv::timings().reset_banner_wait = 150ms;
  fake_grbl::FakeGrbl fake({.reply_delay = 2ms, .reset_delay = 40ms});
  fake_grbl::FakeGrbl other({.reply_delay = 1ms});
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    auto m2 = csv::_fleet_get_driver("m2");
    co_await m2->connect(other.device(), 115200);
    CO_ASSERT(co_await eventually([&] { return other.resets() == 1; }));
    const Json theirs = program(5000, 400);
    async::Task their_job = async::spawn(m2->_feed_loop(theirs, "theirs"));
    Reply r = co_await post("/api/serial/run-file", J({{"lines", program(0, 300)}}));
    CO_ASSERT_EQ(r.status, 200);
    CO_ASSERT(co_await eventually([&] { return fake.line_count() > 5 && other.line_count() > 5; }));
    csv::stop_machine(link(true));
    auto events = co_await collect_until_job_end(10s);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
    const size_t before = fake.line_count();
    const Json next = program(1000, 40);
    events = co_await run_job(next);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:done]");
    co_await their_job.wait();
    EXPECT_FALSE(m2->_job_cancel);
    EXPECT_EQ(other.resets(), 1u);
    EXPECT_TRUE(other.wait_for([&](const fake_grbl::FakeGrbl& f) { return f.line_count() == 400; }));
    EXPECT_EQ(other.lines(), texts(theirs));
    std::vector<std::string> want = {"M5"};
    for (const auto& l : texts(next)) want.push_back(l);
    const size_t from = after_last_reset(fake, before);
    EXPECT_TRUE(fake.wait_for([&](const fake_grbl::FakeGrbl& f) { return f.line_count() == from + want.size(); }));
    EXPECT_EQ(since(fake, from), want);
    co_await m2->disconnect();
  });
}

// A controller that starts slowly: an Arduino greets seconds after its port opens (its
// bootloader drops what reaches it first) and after a reset, or never greets and only answers
// "?" once it runs. A job started at once after Connect, or after Stop, waits for the
// controller, saying so, and then runs whole, with the product's own wait.
TEST_F(AfterStop, AControllerThatStartsSlowlyKeepsTheJobSentAtOnce) {
  struct Case {
    const char* name;
    bool fleet;
    bool after_stop;  // else right after Connect
    bool banner;
  };
  const Case cases[] = {{"connect, banner", false, false, true},
                        {"connect, no banner", false, false, false},
                        {"fleet: connect, banner", true, false, true},
                        {"stop, banner", false, true, true},
                        {"fleet: stop, no banner", true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.fleet);
    csv::timings().reset_banner_wait = csv::Timings{}.reset_banner_wait;
    fake_grbl::Options o{.reply_delay = 2ms, .reset_banner = c.banner};
    (c.after_stop ? o.reset_delay : o.boot_delay) = 1500ms;
    fake_grbl::FakeGrbl fake(o);
    run([&]() -> async::Awaitable<void> {
      csv::ensure_response_queue();
      const std::optional<LateStart> run = co_await run_after_late_start(fake, c.fleet, c.after_stop);
      CO_ASSERT(run);
      const auto& events = run->events;
      const auto waiting = std::find(events.begin(), events.end(), "Waiting for the controller to start");
      EXPECT_LT(waiting, std::find_if(events.begin(), events.end(), [](const auto& l) { return l.rfind("[LINE:", 0) == 0; }));
      EXPECT_EQ(events.back(), "[JOB:done]") << (events.size() > 1 ? events[events.size() - 2] : "");
      expect_took(fake, run->before, run->want);
      EXPECT_EQ(fake.boots(), c.after_stop ? 0u : 1u);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// The test speaks for the controller: a report to a "?" written before a reset, and read
// after it, tells nothing of the controller now; one to a "?" the link wrote after the reset
// shows it started, and the line that waited goes.
TEST_F(SoftReset, OnlyAReportAskedForAfterTheResetShowsTheControllerStarted) {
  fake_grbl::FakeGrbl fake;
  csv::timings().status_poll = 100ms;
  run([&]() -> async::Awaitable<void> {
    co_await connect_then_silence(fake);
    csv::SerialLink& L = csv::single();
    namespace d = views::CutSerialView::detail;
    CO_ASSERT(d::write_status_request(L));
    co_await post("/api/serial/send-raw", J({{"raw", "\x18"}}));
    Reply sent;
    auto send = [&]() -> async::Awaitable<void> { sent = co_await post("/api/serial/send", J({{"line", "G1 X1"}})); };
    async::Task task = async::spawn(send());
    fake.send_line("<Idle|MPos:0.000,0.000,0.000|FS:0,0>");  // the answer to the "?" before the reset
    CO_ASSERT(co_await handled("<Idle|MPos:0.000,0.000,0.000|FS:0,0>"));
    co_await async::sleep_for(50ms);
    EXPECT_TRUE(L._reset_awaiting_banner);
    EXPECT_EQ(fake.line_count(), 0u);
    // The link asks again; this answer is to a "?" written after the reset.
    CO_ASSERT(fake.wait_for([](const fake_grbl::FakeGrbl& f) {
      const auto rt = f.realtime();
      return rt.find('?', rt.rfind('\x18')) != std::string::npos;
    }));
    fake.send_line("<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    co_await task.wait();
    EXPECT_EQ(sent.body, (Json{{"ok", true}}));
    EXPECT_FALSE(L._reset_awaiting_banner);
    EXPECT_TRUE(fake.wait_for([](const fake_grbl::FakeGrbl& f) { return f.line_count() == 1; }));
  });
}

// Three 0x18 in one console write are three resets: a controller that greets each one keeps
// the next job, on the single connection and on a fleet driver.
TEST_F(AfterStop, EachCtrlXOfOneWriteIsAReset) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet driver" : "single connection");
    start_case(fleet);
    fake_grbl::FakeGrbl fake({.reply_delay = 2ms, .reset_delay = 40ms, .reset_repeats = true});
    run([&]() -> async::Awaitable<void> {
      csv::ensure_response_queue();
      co_await connect(fake);
      CO_ASSERT(co_await eventually([&] { return !link(fleet)._reset_awaiting_banner; }));
      Reply r = co_await post("/api/serial/send-raw", J({{"raw", "\x18\x18\x18"}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}}));
      co_await expect_runs_whole(fake, program(0, 100), {});
      EXPECT_EQ(fake.resets(), 4u);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

}  // namespace
