// POST /api/bed-reference-preview of a 1500 x 1000 bed photo through the running program, and
// the /health latency while four previews are in flight (the loop must keep answering).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/image/image.h"
#include "support/e2e.h"
#include "utils/remnants/marker_fixtures.h"

namespace {

e2e::Server& server() {
  static e2e::Server s;
  return s;
}

const std::string& preview_body() {
  static const std::string body = [] {
    // A plain scale of 5 pixels per millimetre without perspective: the 300 x 200 bed becomes 1500
    // x 1000 pixels, and the point (125, 75) lands at (625, 375).
    const cv::Mat h = (cv::Mat_<double>(3, 3) << 5, 0, 0, 0, 5, 0, 0, 0, 1);
    fixtures::PhotoOptions o;
    o.jpeg_quality = 90;
    const cv::Mat photo =
        fixtures::render(300, 200, fixtures::bed_layout(300, 200, cv::Point2d(125, 75)), h, o).image;
    // The JSON can be joined by hand because base64 text holds no character that needs escaping.
    return R"({"data_url": "data:image/jpeg;base64,)" + image::base64_encode(fixtures::encode(photo, ".jpg", 90)) + "\"}";
  }();
  return body;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_bed_reference_preview(benchmark::State& state) {
  auto& s = server();
  // Fetched ahead of the loop so that rendering and encoding the photo are not timed.
  const std::string& body = preview_body();
  for (auto _ : state) {
    const e2e::Reply r = s.post_json("/api/bed-reference-preview", body);
    if (r.status != 200) state.SkipWithError("preview failed");
  }
}
BENCHMARK(BM_bed_reference_preview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_health_during_four_previews(benchmark::State& state) {
  auto& s = server();
  const std::string& body = preview_body();
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  // Each thread posts again as soon as its reply arrives, which keeps about four previews in
  // flight until stop is set.
  for (int i = 0; i < 4; ++i)
    load.emplace_back([&] {
      while (!stop) s.post_json("/api/bed-reference-preview", body);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> lat;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    s.get("/health");
    lat.push_back(ms_since(t));
    // This pause counts in the benchmark's own real time, so the latency is to be read from the
    // two counters, not from the time column.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  // The threads hold references to locals of this function, so they must end before it returns.
  for (auto& t : load) t.join();
  std::sort(lat.begin(), lat.end());
  // With 100 samples this is index 50 of the sorted list, the upper of the two middle values. Both
  // counters need at least one sample, which the fixed iteration count provides.
  state.counters["health_median_ms"] = lat[lat.size() / 2];
  state.counters["health_max_ms"] = lat.back();
}
BENCHMARK(BM_health_during_four_previews)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
