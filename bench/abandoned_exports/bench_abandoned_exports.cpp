// 20 clients ask for the export of a project of 58 MB and never read it; they leave after
// 8 s. Reported: the server's CPU time while they waited and from the moment they left until
// it goes quiet, and how long a small session-state write sent right then waits for its
// answer. The last line says whether they stayed under 10 s of CPU and 2 s.
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/net.h"

namespace {

using Clock = std::chrono::steady_clock;

e2e::Server& server() {
  static e2e::Server s;
  return s;
}

double server_cpu_s() { return e2e::cpu_seconds(server().pid()); }

// 58 files of 1 MB of letters that do not compress away.
void fill_project() {
  const auto parts = server().storage() / "active" / "parts";
  std::filesystem::create_directories(parts);
  std::uint32_t seed = 12345;
  for (int i = 0; i < 58; ++i) {
    std::string bytes(1000000, 'L');
    for (char& c : bytes) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>('A' + (seed >> 24) % 26);
    }
    std::ofstream(parts / ("part_" + std::to_string(i) + ".svg"), std::ios::binary) << bytes;
  }
}

double cpu_after_left = 0, cpu_while_waiting = 0, write_ms = 0;

void BM_20_abandoned_exports(benchmark::State& state) {
  fill_project();
  const std::string port = std::to_string(server().port());
  const std::string request = "POST /api/project/export HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\nOrigin: http://127.0.0.1:" + port +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  long write_status = 0;
  for (auto _ : state) {
    const double start = server_cpu_s();
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
      int fd = testkit::connect_loopback(server().port(), 60, "127.0.0.1", 8 * 1024);
      testkit::send_all(fd, request);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    for (int fd : fds) ::close(fd);
    const double left = server_cpu_s();
    cpu_while_waiting = left - start;
    auto t0 = Clock::now();
    try {
      write_status = server().post_json("/api/project/session-state", R"({"key": "k", "value": 1})",
                                        {{"Origin", "http://127.0.0.1:" + port}}).status;
    } catch (const std::exception&) {
      write_status = 0;  // no answer within the client's time-out
    }
    write_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Until the server has been quiet for 3 s (at most 300 s).
    double last = server_cpu_s();
    auto quiet_since = Clock::now();
    for (auto start = Clock::now(); Clock::now() - start < std::chrono::seconds(300);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double now = server_cpu_s();
      if (now - last > 0.05) quiet_since = Clock::now();
      last = now;
      if (Clock::now() - quiet_since > std::chrono::seconds(3)) break;
    }
    cpu_after_left = last - left;
  }
  state.counters["cpu_while_clients_waited_s"] = cpu_while_waiting;
  state.counters["cpu_after_clients_left_s"] = cpu_after_left;
  state.counters["small_write_ms"] = write_ms;
  state.SetLabel("small write status " + std::to_string(write_status));
}

BENCHMARK(BM_20_abandoned_exports)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("server CPU after the clients left %.1f s: %s 10 s; small write answered in %.0f ms: %s 2 s\n",
              cpu_after_left, cpu_after_left < 10 ? "under" : "OVER", write_ms, write_ms < 2000 ? "under" : "OVER");
  benchmark::Shutdown();
  return 0;
}
