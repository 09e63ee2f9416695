// The link's own timer on every network driver, with nobody asking for the state: a
// controller that falls quiet (still reading, or frozen with its connection open) is
// dropped once its probes go unanswered, a running job ending with the reason; one that
// answers late, or homes in silence, keeps its link; a job held for the controller's start
// fails, said and answered, when the link drops meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "fakes/fluidnc/fake_fluidnc.h"
#include "fakes/grblhal/fake_grblhal.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutNetworkView/grblhal_driver.h"

using namespace std::chrono_literals;
namespace cnv = views::CutNetworkView;
using async::Awaitable;

namespace {

// A controller of one kind behind its fake, able to fall quiet in two ways.
struct Controller {
  std::string protocol;
  std::string ip;
  std::function<void()> mute;      // reads on, answers nothing
  std::function<void()> freeze;    // reads nothing, answers nothing
  std::function<bool()> got_stop;  // the 0x18 and then "M5" reached it (only where it reads)
  std::function<void(std::chrono::milliseconds)> latency;
  std::function<std::size_t()> asks;  // "?" it received
};

bool stop_in(const std::string& bytes) {
  auto reset = bytes.rfind('\x18');
  return reset != std::string::npos && bytes.find("M5", reset) != std::string::npos;
}

// One fake of each kind; `make(i)` builds controller i afresh (0: FluidNC over WebSocket,
// 1: FluidNC over telnet, 2: grblHAL).
struct Fakes {
  std::unique_ptr<fakes::FakeFluidNC> fluid;
  std::unique_ptr<fake_grblhal::FakeGrblHal> grbl;
  Controller make(int kind, fake_grblhal::Options go = {}) {
    fluid.reset();
    grbl.reset();
    if (kind < 2) {
      fluid = std::make_unique<fakes::FakeFluidNC>();
      auto* f = fluid.get();
      cnv::ports().telnet = uint16_t(f->telnet_port());
      const bool ws = kind == 0;
      return {ws ? "fluidnc" : "fluidnc-tcp", f->ip(), [f] { f->set_responding(false); },
              [f] { f->set_frozen(true); },
              [f, ws] {
                std::string all;
                for (const auto& m : f->ws_messages()) all += m;
                return stop_in(ws ? all : f->tcp_bytes());
              },
              [f](std::chrono::milliseconds ms) { f->set_latency(ms); },
              [f] {
                auto l = f->console_lines();
                return static_cast<std::size_t>(std::count(l.begin(), l.end(), "?"));
              }};
    }
    grbl = std::make_unique<fake_grblhal::FakeGrblHal>(go);
    auto* g = grbl.get();
    cnv::ports().telnet = uint16_t(g->port());
    return {"grblhal", "127.0.0.1", [g] { g->set_silent(true); },
            [g] {
              g->set_silent(true);
              g->set_reading(false);
            },
            [g] { return stop_in(g->received()); }, [g](std::chrono::milliseconds ms) { g->set_latency(ms); },
            [g] {
              auto r = g->realtime();
              return static_cast<std::size_t>(std::count(r.begin(), r.end(), '?'));
            }};
  }
};

class Liveness : public ::testing::Test {
 public:
  std::unique_ptr<http::Server> server;
  static constexpr double kStale = 0.3;
  static constexpr double kProbe = 0.1;
  void SetUp() override {
    shrunk_reset();
    http::ServerOptions o;
    o.check_host = false;
    server = std::make_unique<http::Server>(o);
    server->add_group(cnv::make_cut_network_bp());
  }
  // Between cases too: the reset puts every timing back.
  void shrunk_reset(double probe_s = kProbe) {
    async::run_main(cnv::reset_for_tests());
    cnv::grblhal_timings().identify_window = 100ms;
    auto& t = cnv::timings();
    t.liveness_tick = 20ms;
    t.liveness_stale_s = kStale;
    t.liveness_probe_timeout_s = probe_s;
    t.probe_step = 10ms;
    t.disconnect_pause = 10ms;
    t.reset_poll = 20ms;
    t.reset_banner_wait = 20s;  // far beyond the test: the drop must not wait for a banner
    t.monitor_tick = 20ms;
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
  Awaitable<void> connect(const Controller& c) {
    const std::string body = Json{{"ip", c.ip}, {"protocol", c.protocol}}.dump();
    auto r = co_await call("POST", "/api/network/connect", body);
    EXPECT_EQ(r.second["status"], std::string("connected")) << c.protocol << r.second.dump();
  }
  // Every line the responses route hands out until `until` holds for one (or the limit).
  Awaitable<std::vector<std::string>> responses(std::function<bool(const std::string&)> until, double limit_s = 20) {
    std::vector<std::string> got;
    const double end = cnv::monotonic_s() + limit_s;
    while (cnv::monotonic_s() < end) {
      auto r = co_await call("GET", "/api/network/responses");
      bool seen = false;
      for (const auto& l : r.second["responses"]) {
        got.push_back(l.get<std::string>());
        seen = seen || until(got.back());
      }
      if (seen) co_return got;
      co_await async::sleep_for(10ms);
    }
    co_return got;
  }
  // Waits (generously) for the event; the time it took.
  static Awaitable<double> until(std::function<bool()> cond, double limit_s = 20) {
    const double start = cnv::monotonic_s();
    while (!cond() && cnv::monotonic_s() - start < limit_s) co_await async::sleep_for(10ms);
    co_return cnv::monotonic_s() - start;
  }
};

bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool has_prefix(const std::vector<std::string>& lines, const std::string& p) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return starts(l, p); });
}

const char* const kKinds[] = {"fluidnc", "fluidnc-tcp", "grblhal"};

TEST_F(Liveness, AControllerThatFallsQuietIsDroppedWithNobodyAsking) {
  const int misses = cnv::timings().liveness_misses_idle;
  for (bool frozen : {false, true}) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::string label = std::string(kKinds[kind]) + (frozen ? " frozen" : " mute");
      Fakes fakes;
      Controller c = fakes.make(kind);
      async::run_main([&]() -> Awaitable<void> {
        co_await connect(c);
        auto d = cnv::_active_driver();
        (frozen ? c.freeze : c.mute)();
        const double quiet = cnv::monotonic_s();
        co_await until([&] { return !d->connected; });
        EXPECT_FALSE(d->connected) << label;
        // Not before every probe had its full time after the stale limit.
        EXPECT_GE(cnv::monotonic_s() - std::min(quiet, d->_last_rx_ts), kStale + misses * kProbe) << label;
        // Still bound, so the responses carry what it said at its end.
        EXPECT_EQ(cnv::_active_driver(), d) << label;
        auto st = co_await call("GET", "/api/network/state");
        EXPECT_EQ(st.second["connected"], false) << label;
        EXPECT_EQ(st.second["machine_state"], "Unknown") << label;
        auto lines = co_await responses([](const std::string& l) { return l == "ALARM: Network connection lost"; });
        EXPECT_TRUE(has_prefix(lines, "The controller stopped answering (nothing received for ")) << label;
        EXPECT_EQ(lines.empty() ? "" : lines.back(), "ALARM: Network connection lost") << label;
        // The stop sequence went without waiting for a banner; the fake takes it in on its own
        // thread.
        if (!frozen) {
          co_await until(c.got_stop);
          EXPECT_TRUE(c.got_stop()) << label;
        }
      }());
      shrunk_reset();
    }
  }
}

// A job under way: a FluidNC run from its card (telnet) and a grblHAL direct stream. The
// busy limit applies, and the job ends with the reason.
TEST_F(Liveness, ARunningJobEndsWithTheReasonWhenItsControllerFallsQuiet) {
  const int misses = cnv::timings().liveness_misses_busy;
  for (int kind : {1, 2}) {
    const std::string label = kKinds[kind];
    fake_grblhal::Options go;
    go.ack_delay = 5ms;
    Fakes fakes;
    Controller c = fakes.make(kind, go);
    if (fakes.fluid) fakes.fluid->set_run(600000);
    async::run_main([&]() -> Awaitable<void> {
      co_await connect(c);
      auto d = cnv::_active_driver();
      std::string gcode;
      for (int i = 0; i < 5000; ++i) gcode += "G1 X" + std::to_string(i) + "\n";
      const std::string body = Json{{"gcode", kind == 1 ? std::string("G1 X1\n") : gcode}}.dump();
      auto r = co_await call("POST", kind == 1 ? "/api/network/upload-run" : "/api/network/stream-run", body);
      EXPECT_EQ(r.second["status"], "success") << label << r.second.dump();
      auto started = co_await responses([&](const std::string& l) {
        return kind == 1 ? l == "[JOB:sd_run]" : starts(l, "[LINE:");
      });
      if (kind == 1) co_await until([&] { return d->_machine_state == "Run"; });
      c.mute();
      const double quiet = cnv::monotonic_s();
      auto lines = co_await responses([](const std::string& l) { return l == "[JOB:cancelled]"; });
      EXPECT_GE(cnv::monotonic_s() - std::min(quiet, d->_last_rx_ts), kStale + misses * kProbe) << label;
      EXPECT_EQ(lines.empty() ? "" : lines.back(), "[JOB:cancelled]") << label;
      if (!lines.empty()) lines.pop_back();
      EXPECT_TRUE(!lines.empty() && starts(lines.back(), "Job cancelled: the controller stopped answering (nothing received for "))
          << label << ": " << (lines.empty() ? "" : lines.back());
      co_await until([&] { return !d->connected; });
      auto st = co_await call("GET", "/api/network/state");
      EXPECT_EQ(st.second["connected"], false) << label;
      EXPECT_EQ(st.second["job_running"], false) << label;
    }());
    shrunk_reset();
  }
}

// Answers that come 2.25 probe times late (as 4.5 s over bad Wi-Fi against probes of 2 s),
// and a homing cycle without a word: the link stays, over many probe times, while a page
// polls the state.
TEST_F(Liveness, ALateOrHomingControllerKeepsItsLink) {
  const double probe = 0.4;
  const auto late = std::chrono::milliseconds(900);
  const double watch_s = kStale + 7 * probe;
  for (int kind = 0; kind < 3; ++kind) {
    for (bool homing : {false, true}) {
      if (homing && kind == 0) continue;  // one transport of each driver is enough
      const std::string label = std::string(kKinds[kind]) + (homing ? " homing" : " late");
      shrunk_reset(probe);
      cnv::timings().reset_banner_wait = 200ms;  // the closing "M5" to a mute controller
      Fakes fakes;
      Controller c = fakes.make(kind);
      async::run_main([&]() -> Awaitable<void> {
        co_await connect(c);
        auto d = cnv::_active_driver();
        if (homing) {
          if (fakes.fluid) fakes.fluid->set_state("Home");
          if (fakes.grbl) fakes.grbl->set_status("<Home|MPos:0.000,0.000,0.000|FS:0,0>");
          co_await d->send_command("?");
          co_await until([&] { return d->_machine_state == "Home"; });
          c.mute();
        } else {
          c.latency(late);
        }
        const std::size_t asked = c.asks();
        const double start = cnv::monotonic_s();
        // A page polls the state all along: its requests probe nothing of their own.
        bool watching = true;
        auto page = async::spawn([](Liveness* self, bool* on) -> Awaitable<void> {
          while (*on) {
            co_await self->call("GET", "/api/network/state");
            co_await async::sleep_for(30ms);
          }
        }(this, &watching));
        co_await until([&] { return !d->connected; }, watch_s);
        watching = false;
        co_await page.wait();
        EXPECT_TRUE(d->connected) << label << " dropped after " << cnv::monotonic_s() - start << " s";
        if (!homing) {
          EXPECT_GT(c.asks(), asked + 2) << label;  // it was probed, and answered late each time
        } else {
          EXPECT_EQ(c.asks(), asked) << label;  // a homing controller is not probed
        }
        co_await call("POST", "/api/network/disconnect");
      }());
    }
  }
}

// A FluidNC controller held in a long reset: the next job waits for it to start; the link is
// dropped meanwhile. The request fails with the reason, said on the responses too; no run
// command goes.
TEST_F(Liveness, AJobHeldForTheControllersStartFailsWhenTheLinkDrops) {
  cnv::timings().reset_banner_wait = 100ms;
  Fakes fakes;
  Controller c = fakes.make(1);
  fakes.fluid->set_reset(35000);
  async::run_main([&]() -> Awaitable<void> {
    co_await connect(c);
    auto d = cnv::_active_driver();
    const std::string reset = Json{{"command", "\x18"}}.dump(), job = Json{{"gcode", "G1 X1\n"}}.dump();
    co_await call("POST", "/api/network/send", reset);
    auto r = co_await call("POST", "/api/network/upload-run", job);
    EXPECT_FALSE(d->connected);
    EXPECT_EQ(r.first, 500);
    EXPECT_EQ(r.second, (Json{{"error", cnv::kLostBeforeStart}}));
    auto lines = co_await responses([](const std::string& l) { return l == "ALARM: Network connection lost"; });
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("error: ") + cnv::kLostBeforeStart), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "[JOB:sd_run]"), lines.end());
  }());
  for (const auto& l : fakes.fluid->console_lines()) EXPECT_EQ(l.find("[ESP220]"), std::string::npos) << l;
  for (const auto& l : fakes.fluid->dropped()) EXPECT_EQ(l.find("[ESP220]"), std::string::npos) << l;
}

}  // namespace
