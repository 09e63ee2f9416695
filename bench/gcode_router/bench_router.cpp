// Router program of a nested sheet: N round parts of 64 points, each with a hole, three
// depth passes, automatic tabs; the program grows linearly with the contours. And the tool
// paths and program of N stars nested tip to tip a little more than the tool apart, every
// entry and corner checked against the parts (some corners rounded, some entries moved).
#include <benchmark/benchmark.h>

#include <cmath>

#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/router/router_gcode.h"
#include "utils/gcode_generator/router/router_test_support.h"

namespace {

Contour circle(double cx, double cy, double r, int n = 64) {
  Contour c;
  for (int i = 0; i < n; ++i) {
    double a = 2 * M_PI * i / n;
    c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return c;
}

gcode_generator::RouterJob sheet(int parts, const char* entry) {
  gcode_generator::RouterJob j = router_test::base_job();
  int side = static_cast<int>(std::ceil(std::sqrt(parts)));
  for (int i = 0; i < parts; ++i) {
    double cx = 30.0 * (i % side), cy = 30.0 * (i / side);
    j.contours.push_back(circle(cx, cy, 4));
    j.contours.push_back(circle(cx, cy, 12));
  }
  j.entry_strategy = entry;
  j.tabs_mode = "auto";
  j.tabs_auto_spacing = 30.0;
  j.tabs_width = 4.0;
  return j;
}

void BM_RouterSheet(benchmark::State& state, const char* entry) {
  const auto job = sheet(static_cast<int>(state.range(0)), entry);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string program = gcode_generator::_build_router_gcode(job);
    bytes = program.size();
    benchmark::DoNotOptimize(program);
  }
  state.counters["program_bytes"] = static_cast<double>(bytes);
  state.SetComplexityN(state.range(0));
}

std::vector<Contour> stars(int parts) {
  std::vector<Contour> cut;
  const int side = static_cast<int>(std::ceil(std::sqrt(parts)));
  for (int i = 0; i < parts; ++i) {
    Contour c;
    const double cx = 27.5 * (i % side), cy = 27.5 * (i / side);
    for (int k = 0; k < 10; ++k) {
      const double a = M_PI * k / 5, r = k % 2 ? 5.0 : 12.0;
      c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    cut.push_back(std::move(c));
  }
  return cut;
}

void BM_RouterCheckedSheet(benchmark::State& state, bool checked) {
  const std::vector<Contour> cut = stars(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    gcode_generator::RouterToolPaths tool = gcode_generator::_router_tool_paths(cut, 3.175, 0.0);
    gcode_generator::RouterJob job = router_test::base_job(gcode_generator::_order_cut_contours(tool.paths));
    if (checked) job.material = tool.material;
    std::string program = gcode_generator::_build_router_gcode(job);
    benchmark::DoNotOptimize(program);
  }
  state.SetComplexityN(state.range(0));
}

// The same sheet's plain mitred offset and order, as before any check.
void BM_RouterStarsOffsetOnly(benchmark::State& state) {
  const std::vector<Contour> cut = stars(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto paths = gcode_generator::_order_cut_contours(gcode_generator::_apply_kerf(cut, 3.175));
    benchmark::DoNotOptimize(paths);
  }
}

// Fine traced outlines (N points each) side by side, 5 mm apart: every path is checked.
void BM_RouterFineOutlines(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Contour> cut;
  for (int k = 0; k < 6; ++k) cut.push_back(circle(65.0 * k, 0.0, 30.0, n));
  for (auto _ : state) {
    gcode_generator::RouterToolPaths tool = gcode_generator::_router_tool_paths(cut, 3.175, 0.0);
    gcode_generator::RouterJob job = router_test::base_job(gcode_generator::_order_cut_contours(tool.paths));
    job.material = tool.material;
    std::string program = gcode_generator::_build_router_gcode(job);
    benchmark::DoNotOptimize(program);
  }
}

}  // namespace

BENCHMARK(BM_RouterFineOutlines)->Arg(500)->Arg(5000);
BENCHMARK(BM_RouterStarsOffsetOnly)->Arg(800);
BENCHMARK_CAPTURE(BM_RouterCheckedSheet, checked, true)->RangeMultiplier(4)->Range(50, 800)->Complexity();
BENCHMARK_CAPTURE(BM_RouterCheckedSheet, entries_unchecked, false)->Arg(800);
BENCHMARK_CAPTURE(BM_RouterSheet, straight, "straight")->RangeMultiplier(4)->Range(50, 800)->Complexity();
BENCHMARK_CAPTURE(BM_RouterSheet, helix, "helix")->Arg(200);
BENCHMARK_CAPTURE(BM_RouterSheet, ramp, "ramp")->Arg(200);

BENCHMARK_MAIN();
