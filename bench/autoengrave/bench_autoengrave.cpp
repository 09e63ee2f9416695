// POST /api/autoengrave/generate for 200 detected objects (raster and vector jobs) and
// POST /api/autoengrave/detect-objects on a 1600 x 1200 bed photo through the running program,
// and the /health latency while they are in flight. Peak memory is the server's, read from
// /proc after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/autoengrave/bed_photo.h"
#include "support/e2e.h"
#include "support/multipart.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Started on the first call and shared by the generate runs and the health run beside them. That
// first call comes from the benchmark's own thread, before a load thread exists, so the plain flag
// is enough.
e2e::Server& server() {
  static e2e::Server s;
  static bool seeded = false;
  if (!seeded) {
    seeded = true;
    s.get("/api/autoengrave/session");
    fs::path dir;
    // The session request has to come first, since this looks for the directory in the storage
    // that belongs to it. The last entry listed wins, which is unambiguous while there is one
    // session.
    for (const auto& e : fs::directory_iterator(s.storage() / "tmp" / "autoengrave")) dir = e.path();
    Json instances = Json::array();
    for (int i = 0; i < 200; ++i) {
      // Twenty columns by ten rows, 30 mm apart: object 0 sits at (20, 20), object 199 at (590,
      // 290). The contours are 20 wide, so neighbours keep a gap of 10.
      const double x = 20 + (i % 20) * 30, y = 20 + (i / 20) * 30;
      instances.push_back(Json{{"index", i},
                               {"centroid_mm", {x, y}},
                               {"angle_deg", (i * 7) % 90},
                               {"contour_px", {{x - 10, y - 10}, {x + 10, y - 10}, {x + 10, y + 10}, {x - 10, y + 10}}},
                               {"accepted", true}});
    }
    // The identity matrix makes one image pixel one millimetre, so contour_px and centroid_mm can
    // use the same numbers.
    Json session = {{"h_img_to_mm", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {"instances", instances}};
    std::ofstream(dir / "session.json") << session.dump();
  }
  return s;
}

// A 20 x 20 mm design: a ring of 64 points and a cross.
std::string vector_body() {
  std::string d = "M20 10";
  // Turns about (10, 10) with radius 10: i = 16 gives (10, 20), and i = 64 comes back to the
  // starting point (20, 10).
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

// A second program with a 400 x 300 mm bed photo (1600 x 1200 px, 12 blocks) uploaded and its
// markers detected.
double peak_mb(const e2e::Server& s);
double markers_peak_mb = 0;

e2e::Server& photo_server() {
  static e2e::Server s;
  static bool ready = false;
  if (!ready) {
    ready = true;
    std::vector<ae_photo::Block> blocks;
    for (int i = 0; i < 12; ++i) {
      // Blocks 0 to 7 form two rows at y = 30 and y = 270, with x = 40, 140, 240 and 340. Blocks 8
      // to 11 fall on y = 200, where the two middle ones are dropped, so ten are drawn.
      const double x = 40 + (i % 4) * 100, y = i < 8 ? 30 + (i / 4) * 240 : 200;
      if (i >= 8 && (i % 4 == 1 || i % 4 == 2)) continue;  // the plates' column
      blocks.push_back({x, y, double((i * 23) % 90)});
    }
    const std::string png = fixtures::encode(ae_photo::render(400, 300, blocks), ".png");
    s.request("POST", "/api/autoengrave/upload-photo", multipart::body({{"file", "bed.png", png}}),
              {{"Content-Type", multipart::content_type()}});
    const e2e::Reply r = s.post_json("/api/autoengrave/detect-markers", "{}");
    if (r.status != 200) std::fprintf(stderr, "detect-markers: %s\n", r.body.substr(0, 200).c_str());
    // The kernel's peak value does not fall again, so it has to be read here, before the first
    // object detection, to tell the two steps apart.
    markers_peak_mb = peak_mb(s);
  }
  return s;
}

// The rectangle around the first block (40, 30) mm.
const char* kDetectBody = R"({"rect": {"x": 0.035, "y": 0.013, "w": 0.13, "h": 0.174}})";

// The value is in kB: stod skips the blanks after the key and stops at the unit, so 204800 kB
// becomes 200. The result is 0 when the file cannot be opened or has no such line.
double peak_mb(const e2e::Server& s) {
  std::ifstream in("/proc/" + std::to_string(s.pid()) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double server_peak_mb() { return peak_mb(server()); }

// The server is fetched before the loop, so start-up and seeding stay out of the measured time.
// The peak covers the whole life of the process, so the raster figure includes what earlier vector
// runs reached.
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

// /health latency while another client keeps posting `body` to `route`.
void health_during(benchmark::State& state, e2e::Server& s, const char* route, const std::string& body) {
  std::atomic<bool> stop{false};
  // The thread uses this function's locals and arguments by reference, so it must be joined before
  // the return. The flag is looked at only between requests, so the join waits for the last
  // answer.
  std::thread load([&] {
    while (!stop) s.post_json(route, body);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> lat;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    s.get("/health");
    lat.push_back(ms_since(t));
    // This pause counts in the benchmark's own time per iteration; the latency without it is in
    // the counters.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  load.join();
  std::sort(lat.begin(), lat.end());
  state.counters["health_median_ms"] = lat[lat.size() / 2];
  state.counters["health_max_ms"] = lat.back();
}

void BM_health_during_generation(benchmark::State& state) {
  health_during(state, server(), "/api/autoengrave/generate", vector_body());
}
BENCHMARK(BM_health_during_generation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_detect_objects_1600x1200(benchmark::State& state) {
  auto& s = photo_server();
  size_t found = 0;
  for (auto _ : state) {
    // Taken of 400 x 300 mm, the fractions in the body span 14 to 66 mm across and 3.9 to 56.1 mm
    // down.
    const e2e::Reply r = s.post_json("/api/autoengrave/detect-objects", kDetectBody);
    if (r.status != 200) state.SkipWithError(r.body.substr(0, 200).c_str());
    found = Json::parse(r.body).value("instances", Json::array()).size();
  }
  state.counters["objects"] = double(found);
  // Both peaks come from one process, so their difference is what object detection added; equal
  // values mean it stayed within the earlier peak.
  state.counters["server_peak_mb"] = peak_mb(s);
  state.counters["peak_after_markers_mb"] = markers_peak_mb;
}
BENCHMARK(BM_detect_objects_1600x1200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_health_during_detect_objects(benchmark::State& state) {
  health_during(state, photo_server(), "/api/autoengrave/detect-objects", kDetectBody);
}
BENCHMARK(BM_health_during_detect_objects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
