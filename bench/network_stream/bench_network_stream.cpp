// Direct streaming throughput: a 20,000-line program streamed stop-and-wait to the grblHAL
// fake on loopback, answering at once and after 1 ms per line. Reports lines per second;
// at 1 ms the fake itself allows at most 1,000 lines/s.
// The "ok" flood: a controller sending "ok" lines nobody asked for, as fast as the driver
// reads them, for 4 s; reports the lines read, the memory grown (RSS) and what the
// acknowledgement and response queues hold at the end.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "fakes/grblhal/fake_grblhal.h"
#include "platform/async/async.h"
#include "views/CutNetworkView/grblhal_driver.h"

namespace cnv = views::CutNetworkView;
using namespace std::chrono_literals;

static void BM_DirectStream(benchmark::State& state) {
  const int lines = 20000;
  fake_grblhal::Options o;
  o.ack_delay = std::chrono::microseconds(state.range(0));
  fake_grblhal::FakeGrblHal fake(o);
  cnv::reset_timings_and_ports();
  cnv::ports().telnet = static_cast<uint16_t>(fake.port());
  cnv::grblhal_timings().identify_window = 50ms;
  std::string gcode;
  for (int i = 0; i < lines; ++i) gcode += "G1 X" + std::to_string(i % 300) + " Y" + std::to_string(i % 200) + " F3000\n";

  auto driver = std::make_shared<cnv::GrblHALDriver>(Json{{"ip", "127.0.0.1"}});
  auto& d = *driver;
  auto up = [&]() -> async::Awaitable<void> { co_await d.connect(); };
  async::run_main(up());
  for (auto _ : state) {
    auto job = [&]() -> async::Awaitable<void> {
      while (d.response_queue.try_pop()) {
      }
      co_await d.stream_direct(gcode);
      for (;;) {
        auto l = co_await d.response_queue.pop();
        if (l == "[JOB:done]" || l == "[JOB:cancelled]") break;
      }
    };
    async::run_main(job());
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
  auto down = [&]() -> async::Awaitable<void> { co_await d.disconnect(); };
  async::run_main(down());
}
BENCHMARK(BM_DirectStream)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {
double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}
}  // namespace

static void BM_OkFlood(benchmark::State& state) {
  fake_grblhal::FakeGrblHal fake;
  cnv::reset_timings_and_ports();
  cnv::ports().telnet = static_cast<uint16_t>(fake.port());
  cnv::grblhal_timings().identify_window = 50ms;
  auto driver = std::make_shared<cnv::GrblHALDriver>(Json{{"ip", "127.0.0.1"}});
  auto& d = *driver;
  auto up = [&]() -> async::Awaitable<void> { co_await d.connect(); };
  async::run_main(up());
  const double rss0 = rss_mb();
  double rss_peak = rss0;
  for (auto _ : state) {
    fake.set_ok_flood(true);
    auto flood = [&]() -> async::Awaitable<void> {
      for (int i = 0; i < 40; ++i) {
        co_await async::sleep_for(100ms);
        rss_peak = std::max(rss_peak, rss_mb());
      }
    };
    async::run_main(flood());
    fake.set_ok_flood(false);
  }
  state.counters["lines_read"] = static_cast<double>(d._answers_seen);
  state.counters["rss_growth_mb"] = rss_peak - rss0;
  state.counters["ack_queue"] = static_cast<double>(d._ack_queue.size());
  state.counters["response_queue"] = static_cast<double>(d.response_queue.size());
  auto down = [&]() -> async::Awaitable<void> { co_await d.disconnect(); };
  async::run_main(down());
}
BENCHMARK(BM_OkFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
