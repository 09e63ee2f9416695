// The liveness check of the state request on every network driver: a controller that stops
// answering (still reading, or frozen with its connection open) while two pages poll is
// dropped and unbound after two unanswered probes, its stop sequence waiting for no banner.
#include <gtest/gtest.h>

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

// A controller of one kind, able to fall quiet in one of two ways.
struct Controller {
  std::string protocol;
  std::function<void()> mute;    // reads on, answers nothing
  std::function<void()> freeze;  // reads nothing, answers nothing
  std::function<bool()> got_stop;  // the 0x18 and "M5" reached it (only where it reads)
};

class Liveness : public ::testing::Test {
 public:
  std::unique_ptr<http::Server> server;
  void SetUp() override {
    shrunk_reset();
    http::ServerOptions o;
    o.check_host = false;
    server = std::make_unique<http::Server>(o);
    server->add_group(cnv::make_cut_network_bp());
  }
  // Between cases too: the reset puts every timing back.
  void shrunk_reset() {
    async::run_main(cnv::reset_for_tests());
    cnv::grblhal_timings().identify_window = 100ms;
    auto& a = cnv::api_timings();
    a.liveness_stale_s = 0.3;
    a.probe_timeout_s = 0.1;
    auto& t = cnv::timings();
    t.probe_step = 10ms;
    t.disconnect_pause = 10ms;
    t.reset_poll = 20ms;
    t.reset_banner_wait = 20s;  // far beyond the test: the drop must not wait for a banner
  }
  void TearDown() override { async::run_main(cnv::reset_for_tests()); }
  Awaitable<Json> call(std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = method;
    req.path = req.raw_path = path;
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    http::Response r = co_await server->dispatch(req);
    co_return Json::parse(r.body);
  }
  // Two pages polling the state every 30 ms until it says disconnected: seconds taken.
  Awaitable<double> seconds_until_dropped(double limit_s) {
    const double start = cnv::monotonic_s();
    auto page = [](Liveness* self, double start, double limit_s) -> Awaitable<void> {
      while (cnv::monotonic_s() - start < limit_s) {
        Json s = co_await self->call("GET", "/api/network/state");
        if (s["connected"] == false) co_return;
        co_await async::sleep_for(30ms);
      }
    };
    auto other = async::spawn(page(this, start, limit_s));
    co_await async::sleep_for(15ms);
    co_await page(this, start, limit_s);
    co_await other.wait();
    co_return cnv::monotonic_s() - start;
  }
  void check_dropped(const Controller& c, bool frozen) {
    const std::string label = c.protocol + std::string(frozen ? " frozen" : " mute");
    async::run_main([&]() -> Awaitable<void> {
      const Json body{{"ip", ip}, {"protocol", c.protocol}};
      Json r = co_await call("POST", "/api/network/connect", body.dump());
      EXPECT_EQ(r["status"], "connected") << label << r.dump();
      auto d = cnv::_active_driver();
      (frozen ? c.freeze : c.mute)();
      // Silence from now: two probes of 0.1 s after 0.3 s of it, polled every 30 ms.
      double took = co_await seconds_until_dropped(3.0);
      EXPECT_LT(took, 1.5) << label;
      const bool unbound = !cnv::_active_driver(), closed = d && !d->connected;
      EXPECT_TRUE(unbound && closed) << label;
    }());
    if (!frozen) {
      EXPECT_TRUE(c.got_stop()) << label;
    }
  }
  std::string ip;
};

bool stop_in(const std::string& bytes) {
  auto reset = bytes.rfind('\x18');
  return reset != std::string::npos && bytes.find("M5", reset) != std::string::npos;
}

TEST_F(Liveness, AControllerThatStopsAnsweringIsDroppedWithinTwoProbes) {
  for (bool frozen : {false, true}) {
    for (const char* protocol : {"fluidnc", "fluidnc-tcp"}) {
      fakes::FakeFluidNC fake;
      cnv::ports().telnet = uint16_t(fake.telnet_port());
      ip = fake.ip();
      const bool ws = std::string(protocol) == "fluidnc";
      Controller c{protocol, [&] { fake.set_responding(false); }, [&] { fake.set_frozen(true); },
                   [&] {
                     std::string all;
                     for (const auto& m : fake.ws_messages()) all += m;
                     return stop_in(ws ? all : fake.tcp_bytes());
                   }};
      check_dropped(c, frozen);
      shrunk_reset();
    }
    fake_grblhal::FakeGrblHal fake;
    cnv::ports().telnet = uint16_t(fake.port());
    ip = "127.0.0.1";
    Controller c{"grblhal", [&] { fake.set_silent(true); },
                 [&] {
                   fake.set_silent(true);
                   fake.set_reading(false);
                 },
                 [&] { return stop_in(fake.received()); }};
    check_dropped(c, frozen);
    shrunk_reset();
  }
}

}  // namespace
