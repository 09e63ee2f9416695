// Work the running server spends on G-code nobody waits for, and what queued G-code jobs
// hold, measured on the built program over loopback:
//   abandoned  40 POST /api/gcode of a 200,000-vertex sheet, each closed by its client after
//              0.1 s: server CPU spent after the last client left, and peak memory;
//              for scale, the CPU of one generation that runs to its end.
//   queued     20 POST /api/gcode-job/start with 50 MB bodies (three such sheets and a
//              raster design as a data URL), one after another and then at once: replies
//              by status, peak memory.
// Usage: bench_gcode_stop [abandoned|queued]   (both by default; each on a fresh server)
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/net.h"

namespace {

using e2e::cpu_seconds;
using e2e::cpu_when_idle;

using Clock = std::chrono::steady_clock;

// One part: a 32-vertex outline with an 8-vertex hole.
std::string ring(double cx, double cy, double r, int n) {
  std::string d;
  char buf[64];
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    std::snprintf(buf, sizeof buf, "%s%.3f %.3f", i ? " L" : "M", cx + r * std::cos(a), cy + r * std::sin(a));
    d += buf;
  }
  return d + " Z";
}

// 5,000 parts of 40 vertices: 200,000 vertices.
std::string big_sheet() {
  const int parts = 5000, side = 71;
  // Single quotes: the text goes into a JSON string as it is.
  std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 " + std::to_string(side * 30) + " " +
                    std::to_string(side * 30) + "'>";
  for (int i = 0; i < parts; ++i) {
    const double x = 30.0 * (i % side) + 12, y = 30.0 * (i / side) + 12;
    svg += "<path d='" + ring(x, y, 11, 32) + "'/><path d='" + ring(x, y, 3, 8) + "'/>";
  }
  return svg + "</svg>";
}

double peak_rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::string post_head(int port, const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

void abandoned() {
  e2e::Server server;
  const std::string body = "{\"sheets\": [\"" + big_sheet() + "\"]}";
  const std::string request = post_head(server.port(), "/api/gcode", body.size()) + body;
  std::printf("abandoned: body %.1f MB, 40 clients each gone after 0.1 s\n", body.size() / 1048576.0);
  const double cpu0 = cpu_when_idle(server.pid());
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&] {
      int fd = testkit::connect_loopback(server.port());
      if (fd < 0) return;
      testkit::send_all(fd, request);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  const double cpu_left = cpu_seconds(server.pid());
  const double cpu_idle = cpu_when_idle(server.pid());
  std::printf("  server CPU while the clients were there: %.2f s\n", cpu_left - cpu0);
  std::printf("  server CPU after the last client left:   %.2f s\n", cpu_idle - cpu_left);
  std::printf("  peak memory of the server:                %.0f MB\n", peak_rss_mb(server.pid()));
  const double before = cpu_seconds(server.pid());
  e2e::Reply full = server.post_json("/api/gcode", body);
  std::printf("  for scale, one generation to its end:     %.2f s CPU (status %ld, %.1f MB reply)\n",
              cpu_when_idle(server.pid()) - before, full.status, full.body.size() / 1048576.0);
}

void queued() {
  // Three 200,000-vertex sheets (seconds of generation, so later starts wait) and a raster
  // design as a data URL making up the rest of the 50 MB.
  const std::string sheet = big_sheet();
  const std::string head = "{\"sheets\": [\"" + sheet + "\", \"" + sheet + "\", \"" + sheet +
                           "\"], \"raster_map\": {\"p1\": {\"data_url\": \"data:image/png;base64,";
  const std::string tail = "\"}}}";
  const std::string body = head + std::string((50u << 20) - head.size() - tail.size(), 'A') + tail;
  for (bool at_once : {false, true}) {
    e2e::Server server;
    std::map<long, int> replies;
    if (!at_once) {
      for (int i = 0; i < 20; ++i) ++replies[server.post_json("/api/gcode-job/start", body).status];
    } else {
      std::vector<long> status(20);
      std::vector<std::thread> clients;
      for (int i = 0; i < 20; ++i)
        clients.emplace_back([&, i] { status[i] = server.post_json("/api/gcode-job/start", body).status; });
      for (auto& t : clients) t.join();
      for (long s : status) ++replies[s];
    }
    std::printf("queued (%s): 20 starts of %.1f MB:", at_once ? "at once" : "one after another",
                body.size() / 1048576.0);
    for (auto [s, n] : replies) std::printf(" %d x %ld", n, s);
    std::printf("; peak memory %.0f MB\n", peak_rss_mb(server.pid()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which.empty() || which == "abandoned") abandoned();
  if (which.empty() || which == "queued") queued();
}
