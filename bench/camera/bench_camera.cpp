// 20 clients streaming one fake MJPEG camera through the running server: parts per second
// per client, capture threads in the server, and /health latency meanwhile.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fakes/mjpeg_camera/mjpeg_camera.h"
#include "support/e2e.h"

namespace {

int count_parts(int port, double seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  std::string req = "GET /api/camera-overview/stream/single-active HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string tail;
  int parts = 0;
  // The clock starts once the request is sent, so the wait for the first part is inside the window
  // and lowers the rate.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waiting at most 50 ms lets the loop look at the deadline again even when the stream is
    // silent; a plain read could block far past it.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A closed or failed connection ends the count early, and the parts seen so far are still
    // returned.
    if (n <= 0) break;
    tail.append(buf, static_cast<size_t>(n));
    for (size_t at = tail.find("--frame\r\n"); at != std::string::npos; at = tail.find("--frame\r\n", at + 1)) ++parts;
    tail = tail.size() > 16 ? tail.substr(tail.size() - 16) : tail;
  }
  ::close(fd);
  return parts;
}

// Linux keeps one directory per thread under /proc/<pid>/task, the main thread included.
int thread_count(pid_t pid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) (void)e, ++n;
  return n;
}

}  // namespace

static void BM_TwentyClientsOneCamera(benchmark::State& state) {
  // Declared before the server, so it is destroyed after it and the camera stays up as long as the
  // server runs.
  fakes::MjpegCamera cam(fakes::MjpegCameraOptions{});
  e2e::Server server;
  std::ofstream(server.storage() / "settings.json")
      << R"({"camera_settings": {"cameras": [{"id": "c1", "kind": "mjpeg", "url": ")" + cam.url("/video") + R"("}]}})";
  server.post_json("/api/camera-overview/session", R"({"session_id": "bench"})");
  const double seconds = 3.0;
  for (auto _ : state) {
    int before = thread_count(server.pid());
    // Sized before the threads start, so the elements do not move; each client writes its own one,
    // and they are read after the joins.
    std::vector<int> parts(20);
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) clients.emplace_back([&, i] { parts[i] = count_parts(server.port(), seconds); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Taken half a second in, while the clients are streaming. The counter is the difference from
    // before, so it includes any thread the server gained since then, whatever its task.
    int during = thread_count(server.pid());
    double worst = 0, sum = 0;
    int n = 0;
    // Ten probes with 150 ms pauses take 1.5 s plus the latencies. After the first 0.5 s they stay
    // inside the clients' 3 s only while a probe averages under about 100 ms.
    for (; n < 10; ++n) {
      auto t0 = std::chrono::steady_clock::now();
      server.get("/health");
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      worst = std::max(worst, ms);
      sum += ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    for (auto& t : clients) t.join();
    double total = 0;
    for (int p : parts) total += p;
    // For example, 900 parts over 20 clients and 3 s give 15 parts per second for each.
    state.counters["parts_per_s_per_client"] = total / 20 / seconds;
    state.counters["capture_threads"] = during - before;
    state.counters["health_ms_mean"] = sum / n;
    state.counters["health_ms_worst"] = worst;
  }
}
BENCHMARK(BM_TwentyClientsOneCamera)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
