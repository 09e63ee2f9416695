// Raster pass of one 100 x 100 mm design (a 1000 x 1000 pixel grey gradient photo stand-in,
// Floyd-Steinberg dithered, clipped to a square part) at 0.1 mm and 0.05 mm line spacing,
// with and without cross-hatch, preview overlay included. Reports G-code lines and the
// process's peak memory (run one size per process to read each size's own peak).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "utils/gcode_generator/raster/raster_pass.h"

namespace {

const std::string& design_url() {
  static const std::string url = [] {
    image::Gray g(1000, 1000);
    for (int y = 0; y < 1000; ++y)
      for (int x = 0; x < 1000; ++x) {
        double r = std::hypot(x - 500.0, y - 500.0) / 707.0;
        g.at(x, y) = static_cast<uint8_t>(255.0 * std::fmod(r * 3.0 + x / 2000.0, 1.0));
      }
    return "data:image/png;base64," + image::base64_encode(image::encode_png(g));
  }();
  return url;
}

const std::string kSheet =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 600 400\">"
    "<g data-part-id=\"p\" transform=\"translate(50 40)\" data-rotation=\"0\">"
    "<path d=\"M0 0 H110 V110 H0 Z\"/></g></svg>";

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_RasterPass(benchmark::State& state) {
  const double line_sp = state.range(0) / 1000.0;
  const bool cross_hatch = state.range(1) != 0;
  Json raster_map = {{"p", {{"data_url", design_url()}, {"width_mm", 100}, {"height_mm", 100},
                            {"offset_x", 5}, {"offset_y", 5}, {"line_spacing", line_sp}}}};
  size_t lines = 0;
  for (auto _ : state) {
    std::vector<std::string> out, overlays;
    gcode_generator::_raster_pass_gcode(raster_map, kSheet, 6000, 5.0, 15.0, 0.0, cross_hatch, 300,
                                        "M4", Point{0, 400}, out, &overlays);
    lines = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["gcode_lines"] = double(lines);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

}  // namespace

// line spacing in micrometres, cross-hatch
BENCHMARK(BM_RasterPass)->Args({100, 0})->Args({100, 1})->Args({50, 0})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
