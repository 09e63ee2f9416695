// Robust marker detection on bed photos with 20 markers, at the preview size, at a large
// photo size (the last size that still gets the enlarged variants) and at 24 MP: the scheduled
// search (the current path) against the earlier path, the variants one after another with
// large buffers mapped afresh for every pass, in the same run, each beside what the camera
// route holds of the picture budget. Both must find the same markers; the ratio is printed
// per size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/image/budget.h"
#include "utils/remnants/markers/marker_detection.h"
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

const cv::Mat& photo(int w, int h) {
  static std::map<std::pair<int, int>, cv::Mat> cache;
  auto& m = cache[{w, h}];
  if (m.empty()) m = bed_photo(w, h);
  return m;
}

// Median seconds per call and the detections, by size and path, for the lines at the end.
std::map<std::pair<int, int>, std::map<bool, double>> medians;
std::map<std::pair<int, int>, std::map<bool, remnants::MarkerDetections>> found;

void run(benchmark::State& state, bool earlier) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const cv::Mat& img = photo(w, h);
  // The earlier path mapped every block of 256 KB and more afresh; the current one lets the
  // allocator reuse freed passes' buffers (32 MB threshold) and trims after the search.
  mallopt(M_MMAP_THRESHOLD, earlier ? 256 * 1024 : 32 * 1024 * 1024);
  // What the camera route holds of the picture budget around the search (the photo, and the
  // search one after another or the overlay copy), so the search sees the room it has there.
  const int64_t px = int64_t(w) * h;
  const image::Lease held = image::Budget::process().reserve(
      3 * px + std::max(3 * px, remnants::robust_detection_bytes(w, h)), "photo");
  remnants::MarkerDetections d;
  std::vector<double> secs;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    d = earlier ? remnants::_detect_aruco_markers_one_by_one(img, "DICT_4X4_250")
                : remnants::detect_aruco_markers_safe(img, "DICT_4X4_250");
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    benchmark::DoNotOptimize(d);
  }
  std::sort(secs.begin(), secs.end());
  medians[{w, h}][earlier] = secs[secs.size() / 2];
  found[{w, h}][earlier] = d;
  state.counters["markers"] = double(d.ids.size());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mb"] = double(ru.ru_maxrss) / 1024.0;
}

void BM_markers_earlier_one_by_one(benchmark::State& state) { run(state, true); }
void BM_markers_side_by_side(benchmark::State& state) { run(state, false); }

#define SIZES ->Args({1500, 1000})->Args({2800, 2000})->Args({6000, 4000})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_markers_earlier_one_by_one) SIZES->Iterations(3);
BENCHMARK(BM_markers_side_by_side) SIZES->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [size, m] : medians) {
    if (m.size() != 2) continue;
    const auto& a = found[size][true];
    const auto& b = found[size][false];
    const bool same = a.ids == b.ids && a.corners == b.corners;
    std::printf("%dx%d: earlier %.0f ms, now %.0f ms, %.2fx faster; %zu detections, %s\n", size.first,
                size.second, m.at(true) * 1e3, m.at(false) * 1e3, m.at(true) / m.at(false), b.ids.size(),
                same ? "the same on both paths" : "DIFFERENT from the earlier path");
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  benchmark::Shutdown();
  return 0;
}
