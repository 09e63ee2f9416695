// Cut order and kerf offset over a nested sheet: parts in a grid, each an outline with a
// round hole, and every third hole holding a small island. Run with 500, 2,000 and 8,000
// contours to see how the pairwise containment tests grow.
#include <benchmark/benchmark.h>

#include <cmath>

#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"

using namespace gcode_generator;

namespace {

Contour polygon_ring(double cx, double cy, double rx, double ry, int n, double phase = 0.0) {
  Contour c;
  c.reserve(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i < n; ++i) {
    const double a = phase + 2 * M_PI * i / n;
    c.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  c.push_back(c.front());
  return c;
}

// `count` contours: each part an outline and a hole, every third hole with an island.
std::vector<Contour> nested_sheet(std::size_t count) {
  std::vector<Contour> out;
  out.reserve(count);
  const auto per_row = static_cast<std::size_t>(std::ceil(std::sqrt(count / 2.0)));
  for (std::size_t k = 0; out.size() < count; ++k) {
    const double cx = 30.0 * static_cast<double>(k % per_row) + 15.0;
    const double cy = 30.0 * static_cast<double>(k / per_row) + 15.0;
    // an octagon-ish outline with 24 vertices, a 16-gon hole
    out.push_back(polygon_ring(cx, cy, 13.0, 12.0, 24, 0.1));
    if (out.size() < count) out.push_back(polygon_ring(cx, cy, 6.0, 6.0, 16));
    if (k % 3 == 0 && out.size() < count) out.push_back(polygon_ring(cx, cy, 2.0, 2.0, 12));
  }
  return out;
}

void BM_OrderCutContours(benchmark::State& state) {
  const auto contours = nested_sheet(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(_order_cut_contours(contours));
  state.SetComplexityN(state.range(0));
  state.counters["contours"] = static_cast<double>(contours.size());
}

void BM_ApplyKerf(benchmark::State& state) {
  const auto contours = nested_sheet(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(_apply_kerf(contours, 0.2));
  state.SetComplexityN(state.range(0));
}

void BM_ContainmentDepthsRayCasting(benchmark::State& state) {
  const auto contours = nested_sheet(static_cast<std::size_t>(state.range(0)));
  set_shapely_for_tests(false);
  for (auto _ : state) benchmark::DoNotOptimize(_containment_depths(contours));
  set_shapely_for_tests(true);
  state.SetComplexityN(state.range(0));
}

// Containment depths over n squares: concentric (each inside all larger ones), identical,
// and apart in a grid.
std::vector<Contour> squares(std::size_t n, int kind) {
  std::vector<Contour> out;
  for (std::size_t k = 0; k < n; ++k) {
    const double i = static_cast<double>(k);
    double x = 0, y = 0, s = 10;
    if (kind == 0) x = y = -(s = 1 + i) / 2;
    if (kind == 2) x = 12 * static_cast<double>(k % 100), y = 12 * static_cast<double>(k / 100);
    out.push_back({{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}, {x, y}});
  }
  return out;
}
void containment(benchmark::State& state, int kind) {
  const auto contours = squares(static_cast<std::size_t>(state.range(0)), kind);
  for (auto _ : state) benchmark::DoNotOptimize(_containment_depths(contours));
  state.SetComplexityN(state.range(0));
}
void BM_ContainmentConcentric(benchmark::State& state) { containment(state, 0); }
void BM_ContainmentIdentical(benchmark::State& state) { containment(state, 1); }
void BM_ContainmentApart(benchmark::State& state) { containment(state, 2); }

}  // namespace

BENCHMARK(BM_OrderCutContours)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ApplyKerf)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ContainmentDepthsRayCasting)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK(BM_ContainmentConcentric)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainmentIdentical)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainmentApart)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
