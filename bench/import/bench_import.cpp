// The import page with 200 parts against the running program, and the latency of GET /health
// while a 20,000-entity DXF upload or a bitmap trace runs (both on worker threads).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>

#include "platform/dxf/dxf_fixtures.h"
#include "support/e2e.h"
#include "support/multipart.h"

namespace {

using namespace dxf_fixture;
namespace fs = std::filesystem;

// Built on first use and kept until the process exits, so the benchmarks here share one server and
// whatever earlier ones stored in it.
e2e::Server& server() {
  static std::unique_ptr<e2e::Server> s = std::make_unique<e2e::Server>();
  return *s;
}

// Callers that send the same file over and over pass transient, which adds a form field of that
// name with the value "1"; the 200 page parts go without it.
e2e::Reply upload(const std::string& name, const std::string& bytes, bool transient = false) {
  std::vector<multipart::Part> parts = {{"files", name, bytes}};
  if (transient) parts.push_back({"transient", "", "1"});
  return server().request("POST", "/api/upload", multipart::body(parts), {{"Content-Type", multipart::content_type()}});
}

void BM_ImportPage200Parts(benchmark::State& state) {
  // The library may call this function more than once, for example with repetitions; the flag
  // keeps a second call from uploading another 200 parts.
  static bool ready = false;
  if (!ready) {
    const std::string part = drawing({rect(0, 0, 40, 20), circle(10, 10, 4), circle(30, 10, 4)});
    for (int i = 0; i < 200; ++i) upload("part" + std::to_string(i) + ".dxf", part);
    ready = true;
  }
  for (auto _ : state) {
    e2e::Reply r = server().get("/");
    if (r.status != 200) state.SkipWithError("GET / failed");
    benchmark::DoNotOptimize(r.body.size());
  }
}
BENCHMARK(BM_ImportPage200Parts)->Unit(benchmark::kMillisecond)->Iterations(10);

const std::string& big_dxf() {
  static const std::string text = [] {
    std::vector<Pairs> entities;
    // Integer division lays the lines out on a grid of 200 columns and 100 rows: i = 450 runs from
    // (50, 2) to (50.8, 2.5). Neighbours never touch, and the rectangle added afterwards encloses
    // them all.
    for (int i = 0; i < 20000; ++i) entities.push_back(line(i % 200, i / 200, i % 200 + 0.8, i / 200 + 0.5));
    entities.push_back(rect(-1, -1, 205, 105));
    return drawing(entities);
  }();
  return text;
}

const std::string& big_png() {
  static const std::string bytes = [] {
    cv::Mat img(1500, 2000, CV_8UC1, cv::Scalar(255));
    // Black squares on alternate cells of 40 pixels. The first 6 pixels of a cell stay white in
    // both directions, so diagonal neighbours do not meet at a corner: (46, 46) is black, (45, 46)
    // is white.
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.cols; ++x)
        if (((x / 40) + (y / 40)) % 2 == 0 && (x % 40) > 5 && (y % 40) > 5) img.at<uchar>(y, x) = 0;
    std::vector<uchar> buf;
    cv::imencode(".png", img, buf);
    return std::string(buf.begin(), buf.end());
  }();
  return bytes;
}

// Each iteration is one GET /health while another client keeps uploading.
void health_while(benchmark::State& state, const std::string& name, const std::string& bytes) {
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop) upload(name, bytes, true);
  });
  // Lets the first upload get under way before latency is sampled.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double worst = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    e2e::Reply r = server().get("/health");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, ms);
    // Manual time counts the GET alone, leaving out the 5 ms pause below.
    state.SetIterationTime(ms / 1000.0);
    if (r.status != 200) state.SkipWithError("GET /health failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Must come before the join, or the load thread would loop forever. The join still waits for the
  // upload in flight, which uses this function's references.
  stop = true;
  load.join();
  state.counters["worst_ms"] = worst;
}

// The drawing is built as an argument, before the load thread starts.
void BM_HealthDuringDxfUpload(benchmark::State& state) { health_while(state, "big.dxf", big_dxf()); }
BENCHMARK(BM_HealthDuringDxfUpload)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();

void BM_HealthDuringTrace(benchmark::State& state) { health_while(state, "big.png", big_png()); }
BENCHMARK(BM_HealthDuringTrace)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();

void BM_DxfUpload20000Entities(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Reply r = upload("big.dxf", big_dxf(), true);
    if (r.status != 200) state.SkipWithError("upload failed");
  }
}
BENCHMARK(BM_DxfUpload20000Entities)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
