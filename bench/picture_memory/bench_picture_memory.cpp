// The server's peak memory (VmHWM of the child process) under the picture bombs: calibration
// with 30 PNG photos of 64 MP, four parallel bed-reference previews of a 64 MP photo and of a
// TIFF, and checkerboard bitmaps of 3000 x 3000 and 5000 x 5000 uploaded as parts. Each step
// reports the peak so far and the replies' statuses; the last line says whether the peak
// stayed under 1 GB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "platform/image/image.h"
#include "support/e2e.h"
#include "support/multipart.h"

namespace {

e2e::Server& server() {
  // Started by the first caller and shared by the benchmarks of one run, so the memory peak
  // carries over from one to the next.
  static e2e::Server s;
  return s;
}

// VmHWM of the server process, in MB.
double server_peak_mb() {
  std::ifstream f("/proc/" + std::to_string(server().pid()) + "/status");
  std::string line;
  // The value is in KiB; stod skips the blanks before the number and stops at the unit, so 524288
  // kB gives 512. With no such line, as when the process has gone, the result is -1.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

std::string encode(const cv::Mat& m, const char* ext) {
  std::vector<uchar> buf;
  cv::imencode(ext, m, buf);
  return std::string(buf.begin(), buf.end());
}

const std::string& photo_64mp() {
  // One flat colour makes a small PNG, yet it decodes to 8000 x 8000 x 3 bytes, 192 MB. Encoding
  // happens once, in this process, so it does not count towards the server's peak.
  static const std::string png = encode(cv::Mat(8000, 8000, CV_8UC3, cv::Scalar(235, 235, 235)), ".png");
  return png;
}

std::string checkerboard(int n) {
  cv::Mat m(n, n, CV_8UC1);
  // Neighbours along a row or column always differ, so no two pixels of one colour share a side; n
  // = 5000 gives 25 million such pixels.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) m.at<uint8_t>(y, x) = (x + y) % 2 ? 255 : 0;
  return encode(m, ".png");
}

void report(benchmark::State& state, const std::vector<long>& statuses) {
  // The kernel's mark never falls, so a figure here covers the earlier benchmarks as well, not
  // this step alone.
  state.counters["server_peak_mb"] = server_peak_mb();
  std::string s;
  for (long st : statuses) s += std::to_string(st) + " ";
  state.SetLabel("statuses " + s);
}

std::string camera_id() {
  static const std::string id = [] {
    const e2e::Reply r = server().post_json("/api/cameras", R"({"name": "Bomb"})");
    // The search text is 7 characters long and expects one space after the colon. In {"id":
    // "ab12"} it is found at 1, the id starts at 8 and the closing quote is at 12, so the length
    // is 12 - 1 - 7 = 4.
    const auto p = r.body.find("\"id\": \"");
    return r.body.substr(p + 7, r.body.find('"', p + 7) - p - 7);
  }();
  return id;
}

void BM_calibration_30_photos_of_64mp(benchmark::State& state) {
  std::vector<multipart::Part> parts{{"camera_id", "", camera_id()}};
  // Thirty copies of one photo under different names; held decoded all at once they would take
  // 5.76 GB.
  for (int i = 0; i < 30; ++i) parts.push_back({"files", "p" + std::to_string(i) + ".png", photo_64mp()});
  const std::string body = multipart::body(parts);
  std::vector<long> st;
  for (auto _ : state)
    st.push_back(e2e::http("POST", server().url("/api/camera-calibration/calibrate"), body,
                           {{"Content-Type", multipart::content_type()}}, 600)
                     .status);
  report(state, st);
}

void parallel_previews(benchmark::State& state, const std::string& bytes, const char* mime) {
  const std::string body = std::string(R"({"data_url": "data:)") + mime + ";base64," + image::base64_encode(bytes) + "\"}";
  // One slot per thread, sized beforehand, lets the threads store their statuses without a lock.
  // Each captures i by value because the loop goes on changing it.
  std::vector<long> st(4);
  for (auto _ : state) {
    std::vector<std::thread> t;
    for (int i = 0; i < 4; ++i)
      t.emplace_back([&, i] {
        st[size_t(i)] = e2e::http("POST", server().url("/api/bed-reference-preview"), body,
                                  {{"Content-Type", "application/json"}}, 600)
                            .status;
      });
    // All four must end before report reads the statuses and before body and st, which they use by
    // reference, go out of scope.
    for (auto& th : t) th.join();
  }
  report(state, st);
}

void BM_four_previews_of_64mp(benchmark::State& state) { parallel_previews(state, photo_64mp(), "image/png"); }

void BM_four_previews_of_a_tiff(benchmark::State& state) {
  // The same pixels as the PNG photo, so the two preview benchmarks differ only in format.
  static const std::string tiff = encode(cv::Mat(8000, 8000, CV_8UC3, cv::Scalar(235, 235, 235)), ".tiff");
  parallel_previews(state, tiff, "image/tiff");
}

void upload_bitmap(benchmark::State& state, int n) {
  const std::string png = checkerboard(n);
  const std::string body = multipart::body({{"files", "board" + std::to_string(n) + ".png", png}});
  std::vector<long> st;
  std::string message;
  for (auto _ : state) {
    const e2e::Reply r =
        e2e::http("POST", server().url("/api/upload"), body, {{"Content-Type", multipart::content_type()}}, 600);
    st.push_back(r.status);
    message = r.body.substr(0, 200);
  }
  report(state, st);
  std::printf("%d x %d checkerboard (%zu bytes of PNG): %s\n", n, n, png.size(), message.c_str());
}

void BM_checkerboard_3000(benchmark::State& state) { upload_bitmap(state, 3000); }
void BM_checkerboard_5000(benchmark::State& state) { upload_bitmap(state, 5000); }

// The work happens in another process, so wall time is measured, not this one's CPU time.
BENCHMARK(BM_calibration_30_photos_of_64mp)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_four_previews_of_64mp)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_four_previews_of_a_tiff)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_checkerboard_3000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_checkerboard_5000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Read while the server still lives: it is a static object that ends only after main returns,
  // and its /proc entry goes with it.
  const double peak = server_peak_mb();
  std::printf("server peak memory %.0f MB: %s 1 GB\n", peak, peak < 1024 ? "under" : "OVER");
  benchmark::Shutdown();
  return 0;
}
