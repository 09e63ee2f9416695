// A controller that floods "ok" lines while the loop is busy (a slow request, page streams):
// how much the server's memory grows over the flood and how many lines its reader took. The
// loop is kept busy 50 ms of every 51; the readers' lines wait in bounded queues, so the
// growth stays near nothing however long the flood lasts.
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "fakes/grbl/fake_grbl.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CutSerialView/CutSerialView.h"

namespace csv = views::CutSerialView;

namespace {

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_FloodOnABusyLoop(benchmark::State& state) {
  const auto flood = std::chrono::milliseconds(state.range(0));
  double growth = 0, lines = 0;
  for (auto _ : state) {
    csv::reset_for_tests();
    fake_grbl::FakeGrbl fake;
    http::ServerOptions o;
    o.check_host = false;
    http::Server server(o);
    server.add_group(csv::make_cut_serial_bp());
    auto body = [&]() -> async::Awaitable<void> {
      http::Request req;
      req.method = "POST";
      req.path = req.raw_path = "/api/serial/connect";
      req.body = Json{{"port", fake.device()}}.dump();
      req.headers.set("Content-Type", "application/json");
      co_await server.dispatch(req);
      csv::ensure_response_queue();
      co_await async::sleep_for(std::chrono::milliseconds(100));
      const double before = rss_mb();
      fake.set_flood(true);
      const auto end = std::chrono::steady_clock::now() + flood;
      while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop is busy
        co_await async::sleep_for(std::chrono::milliseconds(1));
      }
      fake.set_flood(false);
      growth = rss_mb() - before;
      lines = static_cast<double>(fake.flooded());
    };
    async::run_main(body());
    csv::reset_for_tests();
  }
  state.counters["rss_growth_mb"] = growth;
  state.counters["lines_read"] = lines;
}
BENCHMARK(BM_FloodOnABusyLoop)->ArgNames({"flood_ms"})->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
