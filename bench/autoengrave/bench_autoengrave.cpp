// POST /api/autoengrave/generate for 200 detected objects (raster and vector jobs) through the
// running program, and the /health latency while generations are in flight. Peak memory is
// the server's, read from /proc after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/e2e.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

e2e::Server& server() {
  static e2e::Server s;
  static bool seeded = false;
  if (!seeded) {
    seeded = true;
    s.get("/api/autoengrave/session");
    fs::path dir;
    for (const auto& e : fs::directory_iterator(s.storage() / "tmp" / "autoengrave")) dir = e.path();
    Json instances = Json::array();
    for (int i = 0; i < 200; ++i) {
      const double x = 20 + (i % 20) * 30, y = 20 + (i / 20) * 30;
      instances.push_back(Json{{"index", i},
                               {"centroid_mm", {x, y}},
                               {"angle_deg", (i * 7) % 90},
                               {"contour_px", {{x - 10, y - 10}, {x + 10, y - 10}, {x + 10, y + 10}, {x - 10, y + 10}}},
                               {"accepted", true}});
    }
    Json session = {{"h_img_to_mm", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {"instances", instances}};
    std::ofstream(dir / "session.json") << session.dump();
  }
  return s;
}

// A 20 x 20 mm design: a ring of 64 points and a cross.
std::string vector_body() {
  std::string d = "M20 10";
  for (int i = 1; i <= 64; ++i) {
    const double a = i * 2 * M_PI / 64;
    d += " L" + std::to_string(10 + 10 * std::cos(a)) + " " + std::to_string(10 + 10 * std::sin(a));
  }
  const std::string svg = "<svg viewBox='0 0 20 20'><path d='" + d + " Z'/><path d='M5 10 L15 10 L15 11 Z'/></svg>";
  return Json{{"vector", {{"svg_content", svg}}}, {"template", {{"width_mm", 20}, {"height_mm", 20}}},
              {"design_layers", {"vector"}}}.dump();
}

// A 2 x 2 px PNG, 15 x 15 mm on each object.
std::string raster_body() {
  static const char* png =
      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAAC0lEQVR4nGNgAAEAAAYAAf6MZ8gAAAAASUVORK5CYII=";
  return Json{{"raster", {{"data_url", std::string("data:image/png;base64,") + png}, {"width_mm", 15}, {"height_mm", 15}}},
              {"design_layers", {"raster"}}}.dump();
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double server_peak_mb() {
  std::ifstream in("/proc/" + std::to_string(server().pid()) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void run_generate(benchmark::State& state, const std::string& body) {
  auto& s = server();
  for (auto _ : state) {
    const e2e::Reply r = s.post_json("/api/autoengrave/generate", body);
    if (r.status != 200) state.SkipWithError(r.body.substr(0, 200).c_str());
  }
  state.counters["server_peak_mb"] = server_peak_mb();
}

void BM_generate_vector_200(benchmark::State& state) { run_generate(state, vector_body()); }
BENCHMARK(BM_generate_vector_200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_generate_raster_200(benchmark::State& state) { run_generate(state, raster_body()); }
BENCHMARK(BM_generate_raster_200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_health_during_generation(benchmark::State& state) {
  auto& s = server();
  const std::string body = vector_body();
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop) s.post_json("/api/autoengrave/generate", body);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> lat;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    s.get("/health");
    lat.push_back(ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  load.join();
  std::sort(lat.begin(), lat.end());
  state.counters["health_median_ms"] = lat[lat.size() / 2];
  state.counters["health_max_ms"] = lat.back();
}
BENCHMARK(BM_health_during_generation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
