// Fleet status latency: 50 configured machines, 20 of them network machines monitored on
// grblHAL fakes at 127.0.0.2 ... 127.0.0.21 (one port for all, as the telnet port is one).
// The status never waits on a controller, so it should take a few milliseconds at most.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fakes/grblhal/fake_grblhal.h"
#include "views/CutNetworkView/grblhal_driver.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/fleet_routes.h"

namespace fv = views::FleetView;
namespace cnv = views::CutNetworkView;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts 20 fake controllers, writes settings that name them into a temporary storage directory,
// and polls the status until the monitors are connected, so that connecting stays out of the
// timing. Each timed iteration then drives one status call through the event loop and counts the
// connected machines in its reply.
static void BM_FleetStatus(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("tv-bench-fleet-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
  std::vector<std::unique_ptr<fake_grblhal::FakeGrblHal>> fakes;
  fakes.push_back(std::make_unique<fake_grblhal::FakeGrblHal>(fake_grblhal::Options{"127.0.0.2"}));
  // The other 19 fakes and the driver reuse the port the first one reports; separate loopback
  // addresses let them share the number.
  const int port = fakes[0]->port();
  for (int i = 3; i <= 21; ++i) {
    fake_grblhal::Options o;
    o.host = "127.0.0." + std::to_string(i);
    o.port = port;
    fakes.push_back(std::make_unique<fake_grblhal::FakeGrblHal>(o));
  }
  cnv::reset_timings_and_ports();
  cnv::ports().telnet = static_cast<uint16_t>(port);
  cnv::grblhal_timings().identify_window = 50ms;
  Json machines = Json::array();
  for (int i = 0; i < 50; ++i) {
    Json m = {{"id", "m" + std::to_string(i)}, {"name", "Machine " + std::to_string(i)}, {"auto_connect", true}};
    if (i < 20)
      m["connection"] = {{"type", "network"}, {"ip", "127.0.0." + std::to_string(i + 2)}, {"protocol", "grblhal"}};
    else
      m["connection"] = {{"type", "serial"}, {"port", "/dev/ttyFAKE" + std::to_string(i)}};
    machines.push_back(m);
  }
  // The unnamed stream closes when this statement ends, so the settings are on disk before the
  // services are installed.
  std::ofstream(dir / "settings.json")
      << Json{{"general_settings", {{"fleet_mode_enabled", true}, {"startup_auto_connect", true}}},
              {"machines_settings", {{"machines", machines}, {"active_machine_id", "m0"}}}}
             .dump();
  fv::install_fleet_services();
  // Start the monitors and let every one of them connect.
  auto warm = [&]() -> async::Awaitable<void> {
    co_await fv::fleet_status();
    // Gives up after 500 polls, about 5 seconds of pauses, and goes on to the timing with whatever
    // is connected.
    for (int i = 0; i < 500; ++i) {
      Json st = co_await fv::fleet_status();
      int up = 0;
      for (const auto& m : st["machines"]) up += m["connected"].get<bool>();
      if (up == 20) break;
      co_await async::sleep_for(10ms);
    }
  };
  async::run_main(warm());
  int connected = 0;
  for (auto _ : state) {
    auto once = [&]() -> async::Awaitable<void> {
      Json st = co_await fv::fleet_status();
      connected = 0;
      for (const auto& m : st["machines"]) connected += m["connected"].get<bool>();
    };
    async::run_main(once());
  }
  state.counters["connected"] = connected;
  // The benchmark library may call this function again with more iterations to reach MinTime, so
  // the fleet is reset each time, while the fakes are still alive.
  auto done = []() -> async::Awaitable<void> { co_await fv::reset_fleet_for_tests(); };
  async::run_main(done());
  fs::remove_all(dir);
}
BENCHMARK(BM_FleetStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
