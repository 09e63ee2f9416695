// The server's peak memory (VmHWM of the child process) and time under JSON bodies that build
// many times their size, each case on a server of its own under an address-space limit of
// 3 GiB (the program and its threads take about 1 GiB of it): eight bodies at once of ten
// million empty objects less one ([{},{},...], 30 MB, within the reader's count of values)
// posted as application/json to the session state route (it takes 4 MiB), one and eight of
// them to the nesting sheets route (no cap of its own: the value is built as far as the
// request byte budget allows), a 60 MB object of five million keys posted to the session
// state route as text/plain, and a 53 MB object of 4.9 million keys posted to a path without
// a route. Each line says how the requests were answered, whether the server still answers
// /health after them, its peak and its memory afterwards.
#include <sys/socket.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/net.h"

namespace {

double status_mb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  return -1;
}

std::string empty_objects(std::size_t n) {
  std::string t;
  t.reserve(3 * n + 1);
  t += '[';
  for (std::size_t i = 0; i < n; ++i) t += i ? ",{}" : "{}";
  return t + "]";
}

std::string many_keys(std::size_t n) {
  std::string t = "{";
  for (std::size_t i = 0; i < n; ++i) (t += i ? ",\"k" : "\"k") += std::to_string(i) + "\":0";
  return t + "}";
}

// The status of the reply to one request on a connection of its own ("none" when the server
// closed without one).
std::string post(int port, const std::string& path, const std::string& type, const std::string& body) {
  int fd = testkit::connect_loopback(port, 120);
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  testkit::send_all(fd, head);
  testkit::send_all(fd, body);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.size() >= 12 ? reply.substr(9, 3) : "none";
}

void posted(benchmark::State& state, const std::string& path, const std::string& type, const std::string& body,
            int clients) {
  e2e::Options opt;
  opt.wrapper = {"/usr/bin/prlimit", "--as=3221225472", "--"};
  std::map<std::string, int> statuses;
  double seconds = 0, peak = 0, after = 0;
  bool alive = false;
  for (auto _ : state) {
    e2e::Server server(opt);
    const double start_mb = status_mb(server.pid(), "VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> got(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = post(server.port(), path, type, body); });
    for (auto& t : threads) t.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const auto& s : got) ++statuses[s];
    peak = status_mb(server.pid(), "VmHWM:");
    try {
      alive = e2e::http("GET", server.url("/health"), {}, {}, 10).status == 200;
    } catch (const std::exception&) {
      alive = false;  // the server is gone
    }
    after = status_mb(server.pid(), "VmRSS:");
    state.counters["start_mb"] = start_mb;
  }
  state.counters["seconds"] = seconds;
  state.counters["server_peak_mb"] = peak;
  state.counters["server_after_mb"] = after;
  std::string label;
  for (const auto& [k, n] : statuses) label += k + " x" + std::to_string(n) + " ";
  state.SetLabel(label + (alive ? "serves on" : "DOWN"));
}

const std::string& empties() {
  static const std::string t = empty_objects(9'999'999);
  return t;
}

void BM_session_state_eight_bodies_of_empty_objects_at_once(benchmark::State& state) {
  posted(state, "/api/project/session-state", "application/json", empties(), 8);
}
void BM_nesting_sheets_one_body_of_empty_objects(benchmark::State& state) {
  posted(state, "/api/nesting-sheets", "application/json", empties(), 1);
}
void BM_nesting_sheets_eight_bodies_of_empty_objects_at_once(benchmark::State& state) {
  posted(state, "/api/nesting-sheets", "application/json", empties(), 8);
}
void BM_text_plain_object_past_the_route_cap(benchmark::State& state) {
  posted(state, "/api/project/session-state", "text/plain", many_keys(4'999'999), 1);
}
void BM_object_for_a_path_without_a_route(benchmark::State& state) {
  posted(state, "/api/no-such-route", "application/json", many_keys(4'900'000), 1);
}

BENCHMARK(BM_session_state_eight_bodies_of_empty_objects_at_once)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_nesting_sheets_one_body_of_empty_objects)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_nesting_sheets_eight_bodies_of_empty_objects_at_once)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_text_plain_object_past_the_route_cap)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_object_for_a_path_without_a_route)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
