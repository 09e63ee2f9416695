// A soft reset empties the controller's receive buffer: the link's bookings go with it, a
// running job ends cancelled and the lines after it are counted afresh. A controller that
// resets by itself says so with its start-up banner.
#include <fmt/format.h>

#include <numeric>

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

// The test speaks for the controller: an "ok" still on its way when the reset went out was
// for a line the reset dropped, and the banner that answers the reset drops nothing sent
// after it.
TEST_F(SoftReset, OnlyAcknowledgementsAfterTheResetsBannerFreeLaterLines) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
    fake.set_silent(true);
    csv::SerialLink& L = csv::single();
    co_await post("/api/serial/send", J({{"line", "G1 X1"}}));
    EXPECT_EQ(bookings(L), std::deque<int64_t>{6});
    co_await post("/api/serial/send-raw", J({{"raw", "!\x18"}}));
    EXPECT_TRUE(bookings(L).empty());
    co_await post("/api/serial/send", J({{"line", "M5"}}));
    for (const char* line : {"ok", "Grbl 1.1h ['$' for help]"}) {
      fake.send_line(line);
      CO_ASSERT(co_await handled(line));
      EXPECT_EQ(bookings(L), std::deque<int64_t>{3}) << line;
    }
    fake.send_line("ok");
    CO_ASSERT(co_await handled("ok"));
    EXPECT_TRUE(bookings(L).empty());
  });
}

// A reset whose banner never comes is awaited no longer than `reset_banner_wait`: then every
// "ok" frees again, and a banner is one nobody asked for.
TEST_F(SoftReset, AResetIsAwaitedOnlyForItsWait) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
    fake.set_silent(true);
    csv::timings().reset_banner_wait = 50ms;
    csv::SerialLink& L = csv::single();
    co_await post("/api/serial/send", J({{"line", "G1 X1"}}));
    co_await post("/api/serial/send-raw", J({{"raw", "\x18"}}));
    co_await post("/api/serial/send", J({{"line", "M5"}}));
    co_await async::sleep_for(100ms);
    fake.send_line("ok");
    CO_ASSERT(co_await handled("ok"));
    EXPECT_TRUE(bookings(L).empty());
    co_await post("/api/serial/send", J({{"line", "G1 X2"}}));
    fake.send_line("Grbl 1.1h ['$' for help]");
    CO_ASSERT(co_await handled("Grbl 1.1h ['$' for help]"));
    EXPECT_TRUE(bookings(L).empty());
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

}  // namespace
