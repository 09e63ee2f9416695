// Override of a one-million-line program in mode "both" (S and F words): lines per second.
#include <benchmark/benchmark.h>

#include "views/FleetView/overrides.h"

// Builds the program text and the machine settings once, outside the timed loop, so the three
// timed iterations measure the override call alone, on the same sheets.
static void BM_OverrideBoth(benchmark::State& state) {
  const int lines = 1000000;
  std::string g;
  // The longest line, "G1 X499.25 Y299 S999 F3000" with its newline, takes 27 bytes, so 32 a line
  // keeps the string from reallocating.
  g.reserve(static_cast<std::size_t>(lines) * 32);
  for (int i = 0; i < lines; ++i)
    g += "G1 X" + std::to_string(i % 500) + ".25 Y" + std::to_string(i % 300) + " S" + std::to_string(i % 1000) +
         " F3000\n";
  Json sheets = Json::array({{{"name", "s"}, {"gcode", g}}});
  Json machine = {{"override_pct", 120}, {"override_mode", "both"}, {"max_power_s", 1000}};
  for (auto _ : state) {
    Json out = views::FleetView::_apply_machine_override_to_sheets(sheets, machine);
    benchmark::DoNotOptimize(out);
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OverrideBoth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
