// The /api/network routes with a grblHAL or Ortur controller (the grblHAL fake): the
// profile after identification, direct streaming and its refusal while a job runs, the
// SD listing without a path, and the FluidNC routes refused.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/grblhal/fake_grblhal.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutNetworkView/grblhal_driver.h"

using namespace std::chrono_literals;
namespace cnv = views::CutNetworkView;
using async::Awaitable;

namespace {

class GrblRoutes : public ::testing::Test {
 public:
  std::unique_ptr<http::Server> server;
  void SetUp() override {
    async::run_main(cnv::reset_for_tests());
    cnv::grblhal_timings().identify_window = 150ms;
    cnv::grblhal_timings().sd_probe_window = 300ms;
    cnv::grblhal_timings().sd_probe_poll = 10ms;
    http::ServerOptions o;
    o.check_host = false;
    server = std::make_unique<http::Server>(o);
    server->add_group(cnv::make_cut_network_bp());
  }
  void TearDown() override { async::run_main(cnv::reset_for_tests()); }
  Awaitable<std::pair<int, Json>> call(std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = method;
    req.path = req.raw_path = path;
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    http::Response r = co_await server->dispatch(req);
    co_return std::pair<int, Json>(r.status, Json::parse(r.body));
  }
};

const std::vector<std::string> kFluidRoutes{"/api/network/fluidnc/config", "/api/network/fluidnc/flash-settings"};

}  // namespace

TEST_F(GrblRoutes, ProfileAfterIdentification) {
  for (bool ortur : {false, true}) {
    fake_grblhal::Options o;
    o.ortur = ortur;
    fake_grblhal::FakeGrblHal fake(o);
    cnv::ports().telnet = uint16_t(fake.port());
    async::run_main([&]() -> Awaitable<void> {
      auto r = co_await call("POST", "/api/network/connect", R"({"ip": "127.0.0.1", "protocol": "grblhal"})");
      EXPECT_EQ(r.first, 200) << r.second.dump();
      EXPECT_EQ(r.second["driver"]["id"], ortur ? "ortur" : "grblhal");
      EXPECT_EQ(r.second["driver"]["name"], ortur ? "Ortur" : "grblHAL");
      auto s = co_await call("GET", "/api/network/state");
      EXPECT_EQ(s.second["driver"], r.second["driver"]);
      for (const auto& p : kFluidRoutes) {
        auto f = co_await call("GET", p);
        EXPECT_EQ(f.first, 400);
        EXPECT_EQ(f.second, (Json{{"error", "Active connection is not FluidNC"}}));
      }
      co_await call("POST", "/api/network/disconnect");
    }());
  }
}

TEST_F(GrblRoutes, DirectStreamAndAJobAlreadyRunning) {
  fake_grblhal::Options o;
  o.ack_delay = std::chrono::microseconds(2000);
  fake_grblhal::FakeGrblHal fake(o);
  cnv::ports().telnet = uint16_t(fake.port());
  std::string gcode;
  for (int i = 0; i < 200; ++i) gcode += "G1 X" + std::to_string(i) + "\n";
  const std::string body = Json{{"gcode", gcode}, {"tab_name", "Sheet 1"}}.dump();
  // The machine's current job label is the running job's: a refused start leaves it.
  Json label;
  cnv::FleetServices s;
  s.set_runtime_machine_job_label = [&](const Json&, const Json& l) { label = l; };
  cnv::set_fleet_services(s);
  const std::vector<std::string> starts = {"/api/network/stream-run", "/api/network/upload-run"};
  const std::string other = Json{{"gcode", gcode}, {"tab_name", "Sheet 2"}}.dump();
  async::run_main([&]() -> Awaitable<void> {
    co_await call("POST", "/api/network/connect", R"({"ip": "127.0.0.1", "protocol": "grblhal"})");
    auto r = co_await call("POST", "/api/network/stream-run", body);
    EXPECT_EQ(r.second, (Json{{"status", "success"}}));
    EXPECT_EQ(label, "Sheet 1");
    for (const std::string& route : starts) {
      r = co_await call("POST", route, other);
      EXPECT_EQ(r.first, 400) << route;
      EXPECT_EQ(r.second, (Json{{"error", "Job already running"}})) << route;
      EXPECT_EQ(label, "Sheet 1") << route;
    }
    auto st = co_await call("GET", "/api/network/state");
    EXPECT_EQ(st.second["job_running"], true);
    EXPECT_EQ(st.second["job_line_total"], 200);
    bool done = false;
    for (int i = 0; i < 300 && !done; ++i) {
      auto resp = co_await call("GET", "/api/network/responses");
      for (const auto& l : resp.second["responses"]) done = done || l == "[JOB:done]";
      if (!done) co_await async::sleep_for(20ms);
    }
    EXPECT_TRUE(done);
    auto list = co_await call("GET", "/api/network/sd/list");
    EXPECT_EQ(list.first, 200);
    EXPECT_TRUE(list.second["files"].is_array());
    co_await call("POST", "/api/network/disconnect");
  }());
}

// A stream to a controller that runs its planned moves and answers each line once planned:
// with nobody else asking for status, the state reply says Run while the lines still go.
TEST_F(GrblRoutes, TheStateWordFollowsTheControllerDuringAStream) {
  cnv::timings().liveness_tick = 20ms;
  cnv::timings().job_report_poll = 100ms;
  for (bool ortur : {false, true}) {
    fake_grblhal::Options o;
    o.ortur = ortur;
    o.planner_blocks = 4;
    o.move_ms = 10ms;
    fake_grblhal::FakeGrblHal fake(o);
    cnv::ports().telnet = uint16_t(fake.port());
    std::string gcode;
    for (int i = 0; i < 300; ++i) gcode += "G1 X" + std::to_string(i) + "\n";
    async::run_main([&]() -> Awaitable<void> {
      co_await call("POST", "/api/network/connect", R"({"ip": "127.0.0.1", "protocol": "grblhal"})");
      const std::string body = Json{{"gcode", gcode}}.dump();
      auto r = co_await call("POST", "/api/network/stream-run", body);
      EXPECT_EQ(r.second, (Json{{"status", "success"}}));
      Json seen;
      for (;;) {
        auto st = co_await call("GET", "/api/network/state");
        if (st.second["job_running"] != true) break;
        if (st.second["machine_state"] == "Run" && st.second["job_line_current"] < st.second["job_line_total"]) {
          seen = st.second;
          break;
        }
        co_await async::sleep_for(20ms);
      }
      const std::string kind = ortur ? "ortur" : "grblhal";
      EXPECT_FALSE(seen.is_null()) << kind << ": never Run while the lines went";
      co_await call("POST", "/api/network/disconnect");
    }());
  }
}

// The console's raw bytes reset like job control does: two 0x18 sent 1 ms apart, which the
// controller answers with two banners, hold the console's "M5" and the next job until both
// came; nothing of them is lost.
TEST_F(GrblRoutes, TwoConsoleResetsAreBothAwaited) {
  fake_grblhal::Options o;
  o.ack_delay = std::chrono::microseconds(500);
  o.reset_ms = 40ms;
  o.reset_repeats = true;
  fake_grblhal::FakeGrblHal fake(o);
  cnv::ports().telnet = uint16_t(fake.port());
  std::string gcode;
  for (int i = 1; i <= 50; ++i) gcode += "G1 X" + std::to_string(i) + "\n";
  const std::string reset = Json{{"command", "\x18"}}.dump();
  const std::string job = Json{{"gcode", gcode}}.dump();
  async::run_main([&]() -> Awaitable<void> {
    co_await call("POST", "/api/network/connect", R"({"ip": "127.0.0.1", "protocol": "grblhal"})");
    auto first = async::spawn([](GrblRoutes& t, std::string body) -> Awaitable<void> {
      co_await t.call("POST", "/api/network/send", body);
    }(*this, reset));
    co_await async::sleep_for(1ms);
    auto r = co_await call("POST", "/api/network/send", reset);
    EXPECT_EQ(r.first, 200) << r.second.dump();
    co_await first.wait();
    r = co_await call("POST", "/api/network/send", R"({"command": "M5"})");
    EXPECT_EQ(r.first, 200) << r.second.dump();
    r = co_await call("POST", "/api/network/stream-run", job);
    EXPECT_EQ(r.second, (Json{{"status", "success"}}));
    std::string end;
    for (int i = 0; i < 400 && end.empty(); ++i) {
      auto resp = co_await call("GET", "/api/network/responses");
      for (const auto& l : resp.second["responses"]) {
        const std::string line = l.get<std::string>();
        if (line == "[JOB:done]" || line == "[JOB:cancelled]") end = line;
      }
      if (end.empty()) co_await async::sleep_for(20ms);
    }
    EXPECT_EQ(end, "[JOB:done]");
    co_await call("POST", "/api/network/disconnect");
  }());
  EXPECT_EQ(fake.banners(), 3u);  // the two resets and the disconnect's
  EXPECT_EQ(fake.dropped().find('\n'), std::string::npos) << fake.dropped();
  auto lines = fake.lines();
  auto m5 = std::find(lines.begin(), lines.end(), "M5");
  ASSERT_NE(m5, lines.end());
  EXPECT_EQ(*(m5 + 1), "G1 X1");
}

namespace {
// Takes the responses until a job's end marker; the lines seen go to `seen`.
Awaitable<std::string> responses_until_end(GrblRoutes& t, std::vector<std::string>& seen) {
  for (int i = 0; i < 500; ++i) {
    auto resp = co_await t.call("GET", "/api/network/responses");
    for (const auto& l : resp.second["responses"]) {
      seen.push_back(l.get<std::string>());
      if (seen.back() == "[JOB:done]" || seen.back() == "[JOB:cancelled]") co_return seen.back();
    }
    co_await async::sleep_for(20ms);
  }
  co_return std::string();
}

// Stop as job control sends it.
Awaitable<void> stop(cnv::DriverPtr d) {
  co_await d->send_command("!");
  co_await d->send_command("\x18");
  co_await d->send_command("M5");
}
}  // namespace

// A job accepted by the stream route runs or says why. Stop double-clicked on a controller
// that greets 1.1 s after a reset, then a job at once: it waits for the greeting and runs
// whole. A job that a soft reset ends before its lines went says so on the responses and
// on the event stream.
TEST_F(GrblRoutes, AnAcceptedJobRunsOrSaysWhy) {
  fake_grblhal::Options o;
  o.ack_delay = std::chrono::microseconds(500);
  o.reset_ms = 1100ms;
  fake_grblhal::FakeGrblHal fake(o);
  cnv::ports().telnet = uint16_t(fake.port());
  std::string gcode;
  for (int i = 1; i <= 503; ++i) gcode += "G1 X" + std::to_string(i) + "\n";
  const std::string job = Json{{"gcode", gcode}, {"job_label", "Sheet 2"}}.dump();
  const std::string reset = Json{{"command", "\x18"}}.dump();
  auto events = std::make_shared<std::vector<std::string>>();
  async::run_main([&]() -> Awaitable<void> {
    co_await call("POST", "/api/network/connect", R"({"ip": "127.0.0.1", "protocol": "grblhal"})");
    cnv::_active_driver()->_push_to_global_sse = [events](const std::string& l) { events->push_back(l); };
    auto first = async::spawn(stop(cnv::_active_driver()));
    co_await async::sleep_for(1ms);
    auto second = async::spawn(stop(cnv::_active_driver()));
    co_await async::sleep_for(5ms);
    auto r = co_await call("POST", "/api/network/stream-run", job);
    EXPECT_EQ(r.second, (Json{{"status", "success"}}));
    auto running = co_await call("GET", "/api/network/state");  // waiting for the greeting: running
    EXPECT_EQ(running.second["job_running"], true);
    EXPECT_EQ(running.second["job_label"], "Sheet 2");
    std::vector<std::string> seen;
    std::string end = co_await responses_until_end(*this, seen);
    EXPECT_EQ(end, "[JOB:done]");
    auto st = co_await call("GET", "/api/network/state");
    EXPECT_EQ(st.second["job_line_current"], 503);
    co_await first.wait();
    co_await second.wait();

    // Accepted, then a console reset before its first answer: told why.
    r = co_await call("POST", "/api/network/stream-run", job);
    EXPECT_EQ(r.second, (Json{{"status", "success"}}));
    co_await call("POST", "/api/network/send", reset);
    seen.clear();
    end = co_await responses_until_end(*this, seen);
    EXPECT_EQ(end, "[JOB:cancelled]");
    const std::string why = seen.size() >= 2 ? seen[seen.size() - 2] : std::string();
    EXPECT_EQ(why.rfind("Job cancelled: a soft reset (Stop) ended it after ", 0), 0u) << why;
    EXPECT_NE(std::find(events->begin(), events->end(), why), events->end());
    co_await call("POST", "/api/network/disconnect");
  }());
  EXPECT_EQ(fake.dropped().find('\n'), std::string::npos) << fake.dropped();
}
