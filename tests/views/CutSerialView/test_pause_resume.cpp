// Pause and resume of a streaming job: the state word follows the controller, and the status
// requests that renew it stay outside the line stream and its byte count.
#include <fmt/format.h>

#include "views/CutSerialView/serial_fixture.h"

using namespace serial_test;

namespace {

class PauseResume : public SerialFixture {
 protected:
  // Short lines, about ten of them in the controller's buffer: with a line every 20 ms the
  // job outlasts the test, and the controller is never starved into "Idle".
  static Json program(int n) {
    Json lines = Json::array();
    for (int i = 0; i < n; ++i) lines.push_back(fmt::format("G1 X{} F900", i));
    return lines;
  }
  async::Awaitable<Json> state() {
    Reply r = co_await get("/api/serial/state");
    co_return r.body;
  }
  // The state route asked until `pred` holds (a generous bound); the last reply.
  async::Awaitable<Json> state_until(std::function<bool(const Json&)> pred) {
    const auto end = async::Clock::now() + 10s;
    Json s = co_await state();
    while (!pred(s) && async::Clock::now() < end) {
      co_await async::sleep_for(20ms);
      s = co_await state();
    }
    co_return s;
  }
  static size_t count(const std::string& s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }
};

TEST_F(PauseResume, TheStateFollowsAPauseAndAResumeWhileTheJobStreams) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet driver" : "single connection");
    if (fleet) use_fleet();
    fake_grbl::FakeGrbl fake({.reply_delay = 20ms});
    run([&]() -> async::Awaitable<void> {
      co_await connect(fake);
      CO_ASSERT(co_await eventually([&] { return fake.resets() == 1; }));
      csv::SerialLink& L = link(fleet);
      const Json lines = program(300);
      Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
      CO_ASSERT_EQ(r.status, 200);
      CO_ASSERT(co_await eventually([&] { return fake.line_count() > 10; }));

      r = co_await post("/api/serial/send-raw", J({{"raw", "!"}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}}));
      Json s = co_await state_until([](const Json& j) { return j["machine_state"] == "Hold"; });
      EXPECT_EQ(s["machine_state"], "Hold");
      EXPECT_EQ(s["job_paused"], true);
      EXPECT_EQ(s["job_running"], true);
      // Held, the controller acknowledges nothing: the buffer stays full and no line follows.
      co_await async::sleep_for(200ms);
      const size_t held_lines = fake.line_count();
      co_await async::sleep_for(300ms);
      EXPECT_EQ(fake.line_count(), held_lines);
      s = co_await state();
      EXPECT_EQ(s["machine_state"], "Hold");

      r = co_await post("/api/serial/send-raw", J({{"raw", "~"}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}}));
      s = co_await state_until([](const Json& j) { return j["machine_state"] == "Run"; });
      EXPECT_EQ(s["machine_state"], "Run");
      EXPECT_EQ(s["job_paused"], false);
      const int64_t at_resume = s["job_line_current"].get<int64_t>();
      s = co_await state_until([&](const Json& j) { return j["job_line_current"].get<int64_t>() > at_resume + 5; });
      EXPECT_GT(s["job_line_current"].get<int64_t>(), at_resume + 5);
      EXPECT_EQ(s["machine_state"], "Run");
      EXPECT_EQ(s["job_paused"], false);

      co_await post("/api/serial/cancel-job", J(Json::object()));
      CO_ASSERT(co_await eventually([&] { return !L._job_running; }));
      // Every booked line is acknowledged in the end, and the lines arrived whole and in order.
      EXPECT_TRUE(co_await eventually([&] {
        std::lock_guard<std::mutex> g(L._lock);
        return L._rx_buffer_current == 0 && L._tx_queue.empty();
      }));
      const auto got = fake.lines();
      CO_ASSERT(got.size() > 15u);
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], lines[i].get<std::string>()) << i;
      EXPECT_FALSE(fake.overflowed());
      EXPECT_GE(count(fake.realtime(), '?'), 2u);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

TEST_F(PauseResume, AStaleWordIsRenewedInTheReplyOnlyWhileAJobRuns) {
  fake_grbl::FakeGrbl fake({.reply_delay = 20ms});
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await eventually([&] { return fake.resets() == 1; }));
    csv::SerialLink& L = csv::single();
    csv::timings().report_wait = 60s;  // the reply comes as soon as the report does
    // No job: the word of an old report stands while the link is fresh.
    L._machine_state.set("Hold");
    Json s = co_await state();
    EXPECT_EQ(s["machine_state"], "Hold");
    EXPECT_EQ(count(fake.realtime(), '?'), 0u);

    Reply r = co_await post("/api/serial/run-file", J({{"lines", program(300)}}));
    CO_ASSERT_EQ(r.status, 200);
    CO_ASSERT(co_await eventually([&] { return fake.line_count() > 5; }));
    // The controller runs, but the last report is old and said "Hold".
    L._machine_state.set("Hold");
    L._last_report_ts = 0.0;
    auto ask = [&]() -> async::Awaitable<void> { s = co_await state(); };
    EXPECT_TRUE(co_await ends_within(ask(), 10s));
    EXPECT_EQ(s["machine_state"], "Run");
    EXPECT_EQ(s["job_paused"], false);
    EXPECT_EQ(count(fake.realtime(), '?'), 1u);
    s = co_await state();  // a fresh report is not asked for again
    EXPECT_EQ(s["machine_state"], "Run");
    EXPECT_EQ(count(fake.realtime(), '?'), 1u);
    co_await post("/api/serial/cancel-job", J(Json::object()));
    CO_ASSERT(co_await eventually([&] { return !L._job_running; }));
  });
}

}  // namespace
