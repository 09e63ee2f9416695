// Router program of a nested sheet: N round parts of 64 points, each with a hole, three
// depth passes, automatic tabs; the program grows linearly with the contours.
#include <benchmark/benchmark.h>

#include <cmath>

#include "utils/gcode_generator/router_gcode.h"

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
  gcode_generator::RouterJob j;
  int side = static_cast<int>(std::ceil(std::sqrt(parts)));
  for (int i = 0; i < parts; ++i) {
    double cx = 30.0 * (i % side), cy = 30.0 * (i / side);
    j.contours.push_back(circle(cx, cy, 4));
    j.contours.push_back(circle(cx, cy, 12));
  }
  j.material_thickness = 6.0;
  j.tool_diameter = 3.175;
  j.z_origin = "top";
  j.safe_z = 5.0;
  j.retract_z = 5.0;
  j.feed_rate_xy = 1200.0;
  j.plunge_rate_z = 300.0;
  j.spindle_rpm = 18000;
  j.pass_depth = 2.0;
  j.axial_stock_to_leave = 0.0;
  j.final_pass = false;
  j.final_pass_axial_stock_to_leave = 0.0;
  j.coolant_on = false;
  j.entry_strategy = entry;
  j.ramp_angle_deg = 5.0;
  j.helix_radius = 1.0;
  j.helix_angle_deg = 5.0;
  j.tabs_mode = "auto";
  j.tabs_auto_spacing = 30.0;
  j.tabs_width = 4.0;
  j.tabs_height = 1.0;
  j.cut_direction = "climb";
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

}  // namespace

BENCHMARK_CAPTURE(BM_RouterSheet, straight, "straight")->RangeMultiplier(4)->Range(50, 800)->Complexity();
BENCHMARK_CAPTURE(BM_RouterSheet, helix, "helix")->Arg(200);
BENCHMARK_CAPTURE(BM_RouterSheet, ramp, "ramp")->Arg(200);

BENCHMARK_MAIN();
