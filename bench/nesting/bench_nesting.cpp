// POST /api/gcode with 20 sheets against the running program, and the latency of GET /health
// while such generations run (generation is on worker threads, so it stays in milliseconds).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/e2e.h"

namespace {

// The program is started by the first call and kept until exit. Both benchmarks call this before
// their timed loops, so its start is not in their figures.
e2e::Server& server() {
  static std::unique_ptr<e2e::Server> s = std::make_unique<e2e::Server>();
  return *s;
}

// The body is built by the first caller and then shared. The load thread can be that caller, which
// is fine because a function static is initialised once even with several threads.
const std::string& twenty_sheets() {
  static const std::string body = [] {
    std::string sheet = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 600 400\">"
                        "<rect class=\"sheet-outline\" width=\"600\" height=\"400\" fill=\"none\" stroke=\"#000\"/>";
    // Twelve columns 45 apart and five rows 70 apart, so circles of diameter 30 never touch. The
    // last, i = 59, has its centre at 515, 310 and ends at y = 325, above the engraved line at
    // 380.
    for (int i = 0; i < 60; ++i)
      sheet += "<circle cx=\"" + std::to_string(20 + (i % 12) * 45) + "\" cy=\"" + std::to_string(30 + (i / 12) * 70) +
               "\" r=\"15\" fill=\"none\" stroke=\"#000\"/>";
    sheet += "<path class=\"engrave\" d=\"M10 380 L590 380\" fill=\"none\" stroke=\"#f00\"/></svg>";
    nlohmann::ordered_json body = {{"sheets", nlohmann::ordered_json::array()}};
    for (int i = 0; i < 20; ++i) body["sheets"].push_back(sheet);
    return body.dump();
  }();
  return body;
}

void BM_Gcode20Sheets(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    e2e::Reply r = s.post_json("/api/gcode", twenty_sheets());
    if (r.status != 200) state.SkipWithError("POST /api/gcode failed");
    benchmark::DoNotOptimize(r.body.size());
  }
}
BENCHMARK(BM_Gcode20Sheets)->Unit(benchmark::kMillisecond);

// Each iteration is one GET /health while another client keeps POST /api/gcode busy.
void BM_HealthWhileGenerating(benchmark::State& state) {
  auto& s = server();
  std::atomic<bool> stop{false};
  // The thread holds references to `stop` and `s`, so it has to be joined before this function
  // returns. Its replies are ignored: it only makes load.
  std::thread load([&] {
    while (!stop) s.post_json("/api/gcode", twenty_sheets());
  });
  // Gives the first POST time to reach the server, so that the early samples are not taken from an
  // idle program.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double worst = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    e2e::Reply r = s.get("/health");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, ms);
    if (r.status != 200) state.SkipWithError("GET /health failed");
  }
  // The flag is read only between requests, so the join also waits for the POST then under way.
  stop = true;
  load.join();
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_HealthWhileGenerating)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
