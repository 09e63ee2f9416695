// Robust marker detection on bed photos with 20 markers, at the preview size and at a large
// photo size (the last size that still gets the enlarged variants) and at 24 MP.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "utils/remnants/marker_detection.h"
#include "utils/remnants/marker_fixtures.h"

namespace {

cv::Mat bed_photo(int w, int h) {
  std::vector<fixtures::PlacedMarker> markers;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c) markers.push_back({10 + r * 5 + c, 30 + c * 115.0, 30 + r * 95.0, 18});
  fixtures::PhotoOptions o;
  o.width_px = w;
  o.height_px = h;
  o.px_per_mm_flat = 6;
  o.jpeg_quality = 90;
  const double sx = w / 1500.0, sy = h / 1000.0;
  const cv::Mat mm_to_px = fixtures::bed_to_photo(
      600, 400, {cv::Point2d(160 * sx, 90 * sy), cv::Point2d(1390 * sx, 140 * sy),
                 cv::Point2d(1450 * sx, 930 * sy), cv::Point2d(60 * sx, 880 * sy)});
  return fixtures::render(600, 400, markers, mm_to_px, o).image;
}

void BM_detect_aruco_markers_safe(benchmark::State& state) {
  const cv::Mat photo = bed_photo(int(state.range(0)), int(state.range(1)));
  size_t found = 0;
  for (auto _ : state) {
    auto d = remnants::detect_aruco_markers_safe(photo, "DICT_4X4_250");
    found = d.ids.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["markers"] = double(found);
  // The process's peak so far (run one size alone for its own figure).
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mb"] = double(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_detect_aruco_markers_safe)->Args({1500, 1000})->Args({2800, 2000})
    ->Args({6000, 4000})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
