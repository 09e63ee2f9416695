// The whole sheet job on a nested sheet: N parts, each a 24-sided outline with a round hole
// and two engrave lines, cut with kerf in two passes. Reports the program and preview sizes
// and the process's peak memory (run one size per process to read each size's own peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <string>
#include <vector>

#include "utils/gcode_generator/sheet/sheet_job.h"

namespace {

std::string ring(double cx, double cy, double r, int n) {
  std::string d;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    d += (i ? " L" : "M") + std::to_string(cx + r * std::cos(a)) + " " + std::to_string(cy + r * std::sin(a));
  }
  return d + " Z";
}

std::string nested_sheet(int parts) {
  const int side = static_cast<int>(std::ceil(std::sqrt(parts)));
  std::string svg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(side * 30) + " " + std::to_string(side * 30) + "\">\n";
  for (int i = 0; i < parts; ++i) {
    svg += "<g data-part-id=\"part" + std::to_string(i % 7) + "\" transform=\"translate(" +
           std::to_string(30 * (i % side)) + " " + std::to_string(30 * (i / side)) + ") rotate(" +
           std::to_string((i * 37) % 360) + " 12 12)\">\n";
    svg += "<path d=\"" + ring(12, 12, 11, 24) + "\"/>\n";
    svg += "<path d=\"" + ring(12, 12, 3, 16) + "\"/>\n";
    svg += "<path class=\"engrave\" d=\"M6 8 L18 8\"/><path class=\"engrave\" d=\"M6 16 Q12 20 18 16\"/>\n</g>\n";
  }
  return svg + "</svg>";
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_GenerateSheet(benchmark::State& state) {
  const std::string svg = nested_sheet(static_cast<int>(state.range(0)));
  const Json settings = {{"cut_speed", 800}, {"laser_power", 80}, {"passes", 2}, {"kerf", 0.15},
                         {"engrave_power", 25}, {"engrave_vector_speed", 3000}, {"air_assist", true}};
  size_t gcode = 0, preview = 0;
  for (auto _ : state) {
    auto out = gcode_generator::GCodeGenerator::generate_sheet(svg, settings, 0);
    gcode = out.gcode.size();
    preview = out.toolpath_svg.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["gcode_bytes"] = static_cast<double>(gcode);
  state.counters["preview_bytes"] = static_cast<double>(preview);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.SetComplexityN(state.range(0));
}

std::string program_of_1000_parts() {
  const Json settings = {{"cut_speed", 800}, {"laser_power", 80}, {"passes", 2}, {"kerf", 0.15},
                         {"engrave_power", 25}, {"engrave_vector_speed", 3000}, {"origin_mode", "viewbox"}};
  return gcode_generator::GCodeGenerator::generate_sheet(nested_sheet(1000), settings, 0).gcode;
}

Contour circle(double cx, double cy, double r, int n, double wobble = 0.0) {
  Contour c;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n, k = 1.0 - wobble + wobble * std::sin(37 * a);
    c.push_back({cx + k * r * std::cos(a), cy + k * r * std::sin(a)});
  }
  return c;
}

void burn_check(benchmark::State& state, const std::vector<Contour>& sheet, const std::string& gcode, double w) {
  size_t off = 0;
  for (auto _ : state) {
    gcode_generator::BurnCheck check(sheet, gcode_generator::MachineProjector(Point{0, w}), {});
    check.program(gcode);
    off = check.result().moves;
    benchmark::DoNotOptimize(off);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gcode.size()));
  state.counters["gcode_bytes"] = static_cast<double>(gcode.size());
  state.counters["off_sheet_moves"] = static_cast<double>(off);
}

// The check of burning moves against the sheet alone, over the program of 1000 parts: a
// rectangular sheet, or an offcut outline of range(0) vertices. Its share of the sheet job is
// its time against BM_GenerateSheet/1000; it keeps no copy of the program (bytes_per_second
// is the program text read).
void BM_BurnCheck(benchmark::State& state) {
  const std::string gcode = program_of_1000_parts();
  const double w = 32 * 30.0;
  const int n = static_cast<int>(state.range(0));
  const Contour outline = n == 4 ? Contour{{0, 0}, {w, 0}, {w, w}, {0, w}} : circle(w / 2, w / 2, w * 0.75, n, 0.02);
  burn_check(state, {outline}, gcode, w);
}

// A remnant under the same program: its wavy edge (2000 vertices) runs through the nest and
// range(0) round holes lie under parts, so many stretches lie off the sheet near its outline.
void BM_BurnCheckRemnant(benchmark::State& state) {
  const std::string gcode = program_of_1000_parts();
  const double w = 32 * 30.0;
  std::vector<Contour> sheet = {circle(w / 2, w / 2, w * 0.6, 2000, 0.02)};
  for (int k = 0; k < state.range(0); ++k)
    sheet.push_back(circle(w / 2 + 90 * (k % 8 - 3.5), w / 2 + 90 * (k / 8 % 5 - 2), 20, 48));
  burn_check(state, sheet, gcode, w);
}

}  // namespace

// A sheet of n concentric squares (every one inside all larger ones), cut with kerf: the
// containment of the cut order and the hole flags on the deepest nesting a sheet can have.
void BM_GenerateConcentricSheet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(n + 2) + " " +
                    std::to_string(n + 2) + "\">\n";
  for (int k = 1; k <= n; ++k) {
    const double o = (n + 2 - k) / 2.0;
    svg += "<path d=\"M" + std::to_string(o) + " " + std::to_string(o) + " h" + std::to_string(k) + " v" +
           std::to_string(k) + " h-" + std::to_string(k) + " Z\"/>\n";
  }
  svg += "</svg>";
  const Json settings = {{"cut_speed", 800}, {"laser_power", 80}, {"kerf", 0.15}};
  std::size_t gcode = 0;
  for (auto _ : state) gcode = gcode_generator::GCodeGenerator::generate_sheet(svg, settings, 0).gcode.size();
  state.counters["svg_bytes"] = static_cast<double>(svg.size());
  state.counters["gcode_bytes"] = static_cast<double>(gcode);
}
BENCHMARK(BM_GenerateConcentricSheet)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_BurnCheck)->Arg(4)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurnCheckRemnant)->Arg(0)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSheet)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSheet)->Arg(125)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
