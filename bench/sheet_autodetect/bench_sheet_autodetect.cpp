// The sheet autodetection preview on a 1600 x 1200 bed photo: without markers (DPI scale) and
// with a size50 card (rectified 3300 x 3300 top view), in process; then through the server,
// the /health latency while previews run (they run on the worker pool, not the loop).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/image/image.h"
#include "support/e2e.h"
#include "utils/remnants/marker_fixtures.h"
#include "views/NestApiView/sheet_autodetect/sheet_autodetect.h"

namespace fs = std::filesystem;

namespace {

// Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB. It is the high-water mark of the
// whole process and never falls: when both previews run, the second one's figure is at least the
// first one's.
double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

std::string to_url(const cv::Mat& img) {
  std::vector<unsigned char> buf;
  cv::imencode(".png", img, buf);
  return "data:image/png;base64," +
         image::base64_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

// Takes bed millimetres and paints into p.image in place. The corners go round the perimeter,
// because fillConvexPoly needs a convex outline and a crossed order would not be one.
void paint_mm(fixtures::BedPhoto& p, double x0, double y0, double x1, double y1) {
  std::vector<cv::Point> poly;
  for (auto q : {cv::Point2d(x0, y0), cv::Point2d(x1, y0), cv::Point2d(x1, y1), cv::Point2d(x0, y1)}) {
    const auto r = fixtures::apply_h(p.mm_to_px, q);
    poly.emplace_back(int(std::lround(r.x)), int(std::lround(r.y)));
  }
  cv::fillConvexPoly(p.image, poly, cv::Scalar(55, 75, 115));
}

Json request(bool card) {
  fixtures::PhotoOptions o;
  o.width_px = 1600;
  o.height_px = 1200;
  o.background = cv::Scalar(226, 228, 230);
  const cv::Mat h = fixtures::top_view(600, 450, o);
  std::vector<fixtures::PlacedMarker> markers;
  if (card) markers = fixtures::board(275, 200, {51, 52, 53, 54}, 50, 17, 3);
  fixtures::BedPhoto p = fixtures::render(600, 450, markers, h, o);
  paint_mm(p, 150, 120, 260, 190);
  paint_mm(p, 340, 210, 460, 300);
  // (200, 150) mm lies inside the first painted rectangle. The selection is a 60 px square centred
  // on its pixel position, given as fractions of the photo: a centre at x = 530 gives x = 500 /
  // 1600 = 0.3125 and w = 0.0375. The divisors must match width_px and height_px above.
  const auto c = fixtures::apply_h(p.mm_to_px, {200, 150});
  return Json{{"data_url", to_url(p.image)},
              {"rect", {{"x", (c.x - 30) / 1600}, {"y", (c.y - 30) / 1200}, {"w", 60.0 / 1600}, {"h", 60.0 / 1200}}}};
}

fs::path storage() {
  // The initializer runs once, at the first call, so the directory and STORAGE_PATH are set up a
  // single time and later calls return the same path. The process id keeps concurrent runs apart.
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("tv_bench_autodetect_" + std::to_string(::getpid()));
    fs::create_directories(p);
    ::setenv("STORAGE_PATH", p.c_str(), 1);
    return p;
  }();
  return d;
}

void run_preview(benchmark::State& state, bool card) {
  const Json body = request(card);
  const auto svc = sheet_autodetect::default_services(storage());
  for (auto _ : state) {
    const auto r = sheet_autodetect::sheet_autodetect_preview(body, svc);
    // The flag must equal `card`, so a card that goes undetected is reported as an error instead
    // of being timed as a rectified preview.
    if (r.status != 200 || r.body["rectification_applied"] != card) state.SkipWithError("preview failed");
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_PreviewUnrectified(benchmark::State& state) { run_preview(state, false); }
void BM_PreviewRectified(benchmark::State& state) { run_preview(state, true); }
BENCHMARK(BM_PreviewUnrectified)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PreviewRectified)->Unit(benchmark::kMillisecond)->Iterations(3);

// /health answered while a rectified preview runs on the server's worker pool.
void BM_HealthDuringPreview(benchmark::State& state) {
  e2e::Server server;
  const std::string body = request(true).dump();
  std::vector<double> ms;
  for (auto _ : state) {
    // Atomic because the posting thread sets it while this one polls it. It turns true only after
    // the preview's reply is in.
    std::atomic<bool> done{false};
    std::thread t([&] {
      server.post_json("/api/sheet-autodetect-preview", body);
      done = true;
    });
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      server.get("/health");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The thread holds references to `done` and `body`, so it must end before they go out of
    // scope.
    t.join();
  }
  std::sort(ms.begin(), ms.end());
  // Samples of all iterations are pooled. With an even count this is the upper middle one: of 4,
  // the third smallest.
  state.counters["health_median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["health_max_ms"] = ms.empty() ? 0 : ms.back();
  state.counters["health_samples"] = double(ms.size());
}
BENCHMARK(BM_HealthDuringPreview)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  fs::remove_all(storage());
  return 0;
}
