// The server's peak memory (VmHWM of the child process) while 40 clients ask for a 25 MB
// nesting result and never read it, then while 40 clients ask for the project export
// (holding the same sheets) and never read it. Each step reports the peak so far and how
// many replies began with 200 and 503; the last line says whether the peak stayed under 1 GB.
#include <sys/socket.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/net.h"

namespace {

e2e::Server& server() {
  static e2e::Server s;
  return s;
}

double status_mb(const char* key) {
  std::ifstream f("/proc/" + std::to_string(server().pid()) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  return -1;
}

// The nesting result: 25 sheets of 1 MB of SVG each.
void store_sheets() {
  static bool done = false;
  if (done) return;
  std::string sheets = "{\"sheets\": [";
  // Letters that do not compress away, so the export archive is as large as the sheets.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 25; ++i) {
    std::string path(1000000, 'L');
    for (char& c : path) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>('A' + (seed >> 24) % 26);
    }
    if (i) sheets += ", ";
    sheets += "\"<svg xmlns=\\\"http://www.w3.org/2000/svg\\\"><path d=\\\"M0 0" + path + "\\\"/></svg>\"";
  }
  sheets += "]}";
  e2e::Reply r = server().post_json("/api/nesting-sheets", sheets);
  if (r.status != 200) std::fprintf(stderr, "storing the sheets: %ld %s\n", r.status, r.body.substr(0, 200).c_str());
  done = true;
}

std::string peek_status(int fd) {
  char buf[12];
  for (int i = 0; i < 6000; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) return "closed";
    if (n == static_cast<ssize_t>(sizeof buf)) return std::string(buf + 9, 3);
    usleep(10000);
  }
  return "none";
}

// `clients` requests whose replies are never read, held for a few seconds, then closed.
void never_read(benchmark::State& state, const std::string& head, const std::string& body, int clients) {
  store_sheets();
  const std::string host = "127.0.0.1:" + std::to_string(server().port());
  std::map<std::string, int> statuses;
  double health_ms = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      int fd = testkit::connect_loopback(server().port(), 60);
      testkit::send_all(fd, head + "Host: " + host + "\r\n\r\n" + body);
      fds.push_back(fd);
    }
    for (int fd : fds) ++statuses[peek_status(fd)];
    auto t0 = std::chrono::steady_clock::now();
    long health = server().get("/health").status;
    health_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (health != 200) ++statuses["health " + std::to_string(health)];
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int fd : fds) ::close(fd);
  }
  state.counters["server_peak_mb"] = status_mb("VmHWM:");
  state.counters["server_rss_mb"] = status_mb("VmRSS:");
  state.counters["health_ms"] = health_ms;
  std::string label;
  for (const auto& [k, n] : statuses) label += k + " x" + std::to_string(n) + " ";
  state.SetLabel(label);
}

void BM_baseline_one_full_read(benchmark::State& state) {
  store_sheets();
  long st = 0;
  for (auto _ : state) st = server().get("/api/nesting-sheets").status;
  state.counters["server_peak_mb"] = status_mb("VmHWM:");
  state.SetLabel("status " + std::to_string(st));
}

void BM_40_clients_never_read_nesting_sheets(benchmark::State& state) {
  never_read(state, "GET /api/nesting-sheets HTTP/1.1\r\n", "", 40);
}

void BM_40_clients_never_read_project_export(benchmark::State& state) {
  never_read(state,
             "POST /api/project/export HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
             "Origin: http://127.0.0.1:" + std::to_string(server().port()) + "\r\n",
             "{}", 40);
}

BENCHMARK(BM_baseline_one_full_read)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_40_clients_never_read_nesting_sheets)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_40_clients_never_read_project_export)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double peak = status_mb("VmHWM:");
  std::printf("server peak memory %.0f MB: %s 1 GB\n", peak, peak < 1024 ? "under" : "OVER");
  benchmark::Shutdown();
  return 0;
}
