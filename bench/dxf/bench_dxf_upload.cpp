// POST /api/upload of large or costly drawings against the running program: each case on a
// fresh server, reporting the server's peak memory above its idle size (VmHWM - VmRSS before
// the upload) in MB and per entity, its CPU seconds for the upload (until it is idle again),
// the reply's status and size and what the first entry says, and whether the part list
// agrees with the reply. The sizes are those of the costly inputs: tiny files of huge
// ellipses, hundreds of thousands of arcs and lines, and a client that leaves half a second
// after it sent its upload; and uploads of many circles sent at once. DXF_UPLOAD_SCALE (default 1) divides every entity count, for a
// quick run on a busy machine.
#include <sys/socket.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.h"
#include "support/multipart.h"
#include "support/net.h"

namespace {

long scaled(long n) {
  const char* s = std::getenv("DXF_UPLOAD_SCALE");
  const long k = s ? std::max(1L, std::atol(s)) : 1;
  return std::max(1L, n / k);
}

double status_kb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size()));
  return -1;
}

std::string head(const char* type) { return std::string("0\n") + type + "\n5\n"; }

// `n` entities of `make(i)`, in a drawing in millimetres.
template <class F>
std::string drawing(long n, F make) {
  std::string out = "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n70\n4\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
  for (long i = 0; i < n; ++i) out += make(i);
  out += "0\nENDSEC\n0\nEOF\n";
  return out;
}

// An ellipse of a major axis of 9e7 units, ratio 0.001, a sweep of 25.1 radians.
std::string huge_ellipse(long i) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%s%lX\n8\nCUT\n10\n0.0\n20\n%ld.0\n30\n0.0\n11\n90000000.0\n21\n0.0\n31\n0.0\n40\n0.001\n41\n0.0\n"
                "42\n25.1\n",
                head("ELLIPSE").c_str(), i + 0x100, i);
  return buf;
}

// The same with a major axis of 4e7 units: within the size a drawing may have.
std::string large_ellipse(long i) {
  std::string e = huge_ellipse(i);
  e.replace(e.find("90000000.0"), 10, "40000000.0");
  return e;
}

// Arcs of radius 1 to 50 on a grid, sweeps of 30 to 330 degrees.
std::string arc(long i) {
  char buf[256];
  const double r = 1 + static_cast<double>((i * 7919) % 4900) / 100.0;
  const double a0 = static_cast<double>((i * 37) % 360), a1 = a0 + 30 + static_cast<double>((i * 53) % 300);
  std::snprintf(buf, sizeof buf, "%s%lX\n8\nCUT\n10\n%.4f\n20\n%.4f\n30\n0.0\n40\n%.4f\n50\n%.4f\n51\n%.4f\n",
                head("ARC").c_str(), i + 0x100, static_cast<double>(i % 1000) * 110.0,
                static_cast<double>(i / 1000) * 110.0, r, a0, std::fmod(a1, 360.0));
  return buf;
}

// Short lines of a grid, as CAD programs write them (handle, owner, subclass markers).
std::string grid_line(long i) {
  char buf[256];
  const double x = static_cast<double>(i % 1000) * 2.5, y = static_cast<double>(i / 1000) * 2.5;
  std::snprintf(buf, sizeof buf,
                "0\nLINE\n5\n%lX\n330\n1F\n100\nAcDbEntity\n8\nCUT\n100\nAcDbLine\n10\n%.4f\n20\n%.4f\n30\n0.0\n"
                "11\n%.4f\n21\n%.4f\n31\n0.0\n",
                i + 0x100, x, y, x + 2.0, y + 1.0);
  return buf;
}

struct Outcome {
  double peak_mb = 0, cpu_s = 0;
  long status = 0;
  size_t reply_bytes = 0;
  std::string first;
  size_t listed = 0;
};

std::string body_of(const std::string& name, const std::string& text) {
  return multipart::body({{"files", name, text}});
}

// One upload on a fresh server; `leave_after_ms` > 0: the client closes its connection then.
Outcome run(const std::string& text, int leave_after_ms = 0) {
  e2e::Server server;
  const pid_t pid = server.pid();
  const double idle_cpu = e2e::cpu_when_idle(pid);
  const double rss0 = status_kb(pid, "VmRSS:");
  Outcome o;
  const std::string body = body_of("part.dxf", text);
  if (leave_after_ms > 0) {
    int fd = testkit::connect_loopback(server.port(), 60);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    testkit::send_all(fd, "POST /api/upload HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " +
                              multipart::content_type() + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
    std::this_thread::sleep_for(std::chrono::milliseconds(leave_after_ms));
    ::close(fd);
    o.first = "client left";
  } else {
    e2e::Reply r;
    try {
      r = e2e::http("POST", server.url("/api/upload"), body,
                    {{"Content-Type", multipart::content_type()}},
                    600);
    } catch (const std::exception& e) {
      r.body = e.what();
    }
    o.status = r.status;
    o.reply_bytes = r.body.size();
    try {
      auto j = nlohmann::json::parse(r.body);
      const auto& e = j.contains("parts") ? j["parts"][0] : j;
      o.first = e.value("status", "") + ": " + e.value("message", e.value("error", ""));
    } catch (const std::exception&) {
      o.first = r.body.substr(0, 80);
    }
  }
  o.cpu_s = e2e::cpu_when_idle(pid) - idle_cpu;
  o.peak_mb = (status_kb(pid, "VmHWM:") - rss0) / 1024.0;
  // The part list as stored: a part is listed only when its reply said so.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server.storage())) {
    if (entry.path().filename() != "parts.json") continue;
    try {
      std::ifstream in(entry.path());
      o.listed += nlohmann::json::parse(in).size();
    } catch (const std::exception&) {
    }
  }
  return o;
}

void report(benchmark::State& state, long entities, const std::string& text, int leave_after_ms = 0) {
  Outcome o;
  for (auto _ : state) o = run(text, leave_after_ms);
  state.counters["entities"] = static_cast<double>(entities);
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB"] = o.peak_mb;
  state.counters["peak_B_per_entity"] = o.peak_mb * 1024 * 1024 / static_cast<double>(entities);
  state.counters["cpu_s"] = o.cpu_s;
  state.counters["status"] = static_cast<double>(o.status);
  state.counters["reply_MB"] = static_cast<double>(o.reply_bytes) / 1e6;
  state.counters["listed"] = static_cast<double>(o.listed);
  state.SetLabel(o.first.substr(0, 120));
}

void BM_HugeEllipses(benchmark::State& state) {
  const long n = scaled(state.range(0));
  report(state, n, drawing(n, huge_ellipse));
}
BENCHMARK(BM_HugeEllipses)->Arg(30)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HugeEllipsesClientLeaves(benchmark::State& state) {
  const long n = scaled(state.range(0));
  report(state, n, drawing(n, huge_ellipse), 500);
}
BENCHMARK(BM_HugeEllipsesClientLeaves)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LargeEllipses(benchmark::State& state) {
  const long n = scaled(state.range(0));
  report(state, n, drawing(n, large_ellipse));
}
BENCHMARK(BM_LargeEllipses)->Arg(30)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LargeEllipsesClientLeaves(benchmark::State& state) {
  const long n = scaled(state.range(0));
  report(state, n, drawing(n, large_ellipse), 500);
}
BENCHMARK(BM_LargeEllipsesClientLeaves)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Arcs(benchmark::State& state) {
  const long n = scaled(state.range(0));
  report(state, n, drawing(n, arc));
}
BENCHMARK(BM_Arcs)->Arg(500000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Lines(benchmark::State& state) {
  const long n = scaled(state.range(0));
  report(state, n, drawing(n, grid_line));
}
BENCHMARK(BM_Lines)->Arg(500000)->Arg(990000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LinesClientLeaves(benchmark::State& state) {
  const long n = scaled(state.range(0));
  report(state, n, drawing(n, grid_line), 500);
}
BENCHMARK(BM_LinesClientLeaves)->Arg(990000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A circle of radius 100 on a grid.
std::string circle(long i) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s%lX\n8\nCUT\n10\n%.1f\n20\n%.1f\n30\n0.0\n40\n100.0\n", head("CIRCLE").c_str(),
                i + 0x100, static_cast<double>(i % 50) * 210.0, static_cast<double>(i / 50) * 210.0);
  return buf;
}

// Arg requests at once, each of 8 drawings of 1,900 circles (each request just under its
// points): the server's peak memory and CPU for them all, how many were answered 200 and
// how many 503, and the parts listed.
void BM_CircleUploadsTogether(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  const long n = scaled(1900);
  const std::string text = drawing(n, circle);
  std::vector<multipart::Part> files;
  for (int i = 0; i < 8; ++i) files.push_back({"files", "c" + std::to_string(i) + ".dxf", text});
  const std::string body = multipart::body(files);
  double peak = 0, cpu = 0;
  int ok = 0, busy = 0;
  size_t listed = 0;
  for (auto _ : state) {
    e2e::Server server;
    const pid_t pid = server.pid();
    const double idle_cpu = e2e::cpu_when_idle(pid);
    const double rss0 = status_kb(pid, "VmRSS:");
    std::vector<long> statuses(requests, 0);
    std::vector<std::thread> threads;
    for (int r = 0; r < requests; ++r)
      threads.emplace_back([&, r] {
        try {
          statuses[r] = e2e::http("POST", server.url("/api/upload"), body, {{"Content-Type", multipart::content_type()}},
                                  600)
                            .status;
        } catch (const std::exception&) {
        }
      });
    for (auto& t : threads) t.join();
    cpu = e2e::cpu_when_idle(pid) - idle_cpu;
    peak = (status_kb(pid, "VmHWM:") - rss0) / 1024.0;
    ok = static_cast<int>(std::count(statuses.begin(), statuses.end(), 200));
    busy = static_cast<int>(std::count(statuses.begin(), statuses.end(), 503));
    std::ifstream in(server.storage() / "active" / "parts.json");
    listed = in ? nlohmann::json::parse(in).size() : 0;
  }
  state.counters["requests"] = requests;
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["peak_MB"] = peak;
  state.counters["cpu_s"] = cpu;
  state.counters["ok"] = ok;
  state.counters["busy"] = busy;
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_CircleUploadsTogether)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
