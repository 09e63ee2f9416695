// The machine's line stream while big stored files of the open project are read and written.
//
// The built program streams a long job to the fake GRBL controller on a pseudo-terminal
// through its own serial job feeder (POST /api/serial/run-file); the controller answers each
// line after 2 ms. Meanwhile each request below runs a few times against big stored files:
// a 64 MB G-code result (read, and posted back), a 56 MB nesting result (read, and posted
// back), a 50 MB value in the workspace session state (a small change posted, the record
// read) and a 200 MB part file uploaded into the open project. The figure of each is `longest_gap_ms`: the longest time during its requests in
// which the controller received no line (target: under 100 ms). BM_Idle gives the same
// figure with no request running, the stream's own pace.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/grbl/fake_grbl.h"
#include "platform/dxf/dxf_fixtures.h"
#include "support/e2e.h"
#include "support/multipart.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMB = 1000 * 1000;
constexpr int kJobLines = 150000;  // 5 minutes at 2 ms a line: longer than every run below

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A raster job's G-code: short moves with power changes, `bytes` long.
std::string raster_gcode(std::size_t bytes) {
  std::string g;
  g.reserve(bytes + 64);
  for (int i = 0; g.size() < bytes; ++i) g += fmt::format("G1 X{}.{:03d} S{}\n", i % 400, (i * 7) % 1000, i % 1000);
  return g;
}

std::string sheet_svg(std::size_t bytes) {
  std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" width="600mm" height="400mm" viewBox="0 0 600 400"><path d="M0 0)";
  s.reserve(bytes + 64);
  for (int i = 0; s.size() < bytes; ++i) s += fmt::format(" L{}.{} {}.{}", i % 600, i % 10, (i * 3) % 400, (i * 7) % 10);
  return s + R"(" class="cut"/></svg>)";
}

// Records when the fake controller's line count changes, from a thread of its own.
class LineClock {
 public:
  explicit LineClock(const fake_grbl::FakeGrbl& fake) : fake_(fake) {
    stamps_.reserve(1 << 20);
    thread_ = std::thread([this] {
      std::size_t last = fake_.line_count();
      while (!stop_) {
        std::size_t n = fake_.line_count();
        if (n != last) {
          last = n;
          std::lock_guard l(mu_);
          stamps_.push_back(Clock::now());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  ~LineClock() {
    stop_ = true;
    thread_.join();
  }
  // The longest stretch of [from, to] without a new line.
  double longest_gap_ms(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard l(mu_);
    Clock::time_point prev = from;
    Clock::duration longest{};
    for (auto t : stamps_) {
      if (t <= from) continue;
      if (t >= to) break;
      longest = std::max(longest, t - prev);
      prev = t;
    }
    longest = std::max(longest, to - prev);
    return std::chrono::duration<double, std::milli>(longest).count();
  }

 private:
  const fake_grbl::FakeGrbl& fake_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> stamps_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Rig {
  e2e::Server server;
  fake_grbl::FakeGrbl fake{[] {
    fake_grbl::Options o;
    o.reply_delay = std::chrono::milliseconds(2);
    return o;
  }()};
  std::unique_ptr<LineClock> clock;
  std::string gcode_sheets;    // the stored G-code result's sheets, posted back unchanged
  std::string nesting_sheets;  // the stored nesting result's sheets, posted back unchanged

  Rig() {
    const fs::path active = server.storage() / "active";
    Json sheets = Json::array();
    for (int i = 0; i < 4; ++i)
      sheets.push_back({{"gcode", raster_gcode(16 * kMB)}, {"toolpath_svg", "<svg/>"}, {"name", fmt::format("Sheet {}", i + 1)}});
    gcode_sheets = Json{{"sheets", sheets}}.dump();
    write_file(active / "parts" / "gcode_result.json", sheets.dump());
    sheets = Json();

    Json meta = Json::array();
    Json posted = Json::array();
    for (int i = 0; i < 4; ++i) {
      const std::string file = fmt::format("sheet_{}.svg", i);
      std::string svg = sheet_svg(14 * kMB);
      write_file(active / "nesting" / "result_sheets" / file, svg);
      meta.push_back({{"name", fmt::format("Sheet {}", i + 1)}, {"file", file}});
      posted.push_back(std::move(svg));
    }
    write_file(active / "nesting" / "result_meta.json", meta.dump(2));
    nesting_sheets = Json{{"sheets", posted}, {"sheet_meta", meta}}.dump();

    // Page state of points: a million small values (about 50 MB written with indent 2).
    Json points = Json::array();
    for (int i = 0; i < 1000000; ++i) points.push_back({{"x", 12.25 + i}, {"y", 3.5}});
    write_file(active / "gcode_workspace.json", Json{{"points", points}, {"tab", "run"}}.dump(2));

    Json connect = {{"port", fake.device()}};
    e2e::Reply c = server.post_json("/api/serial/connect", connect.dump());
    if (c.status != 200) throw std::runtime_error("connect: " + c.body);
    Json lines = Json::array();
    for (int i = 0; i < kJobLines; ++i) lines.push_back(fmt::format("G1 X{}.{:03d} Y{}.{:03d} F1500", i % 600, i % 997, i % 400, i % 991));
    e2e::Reply r = server.post_json("/api/serial/run-file", Json{{"lines", lines}}.dump());
    if (r.status != 200) throw std::runtime_error("run-file: " + r.body);
    if (!fake.wait_for([](const fake_grbl::FakeGrbl& f) { return f.line_count() > 50; }))
      throw std::runtime_error("the job did not start streaming");
    clock = std::make_unique<LineClock>(fake);
  }
  ~Rig() {
    clock.reset();
    try {
      server.post_json("/api/serial/cancel-job", "{}");
      server.post_json("/api/serial/disconnect", "{}");
    } catch (const std::exception&) {
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Runs `request` once per iteration and reports the longest line gap over all of them.
template <class F>
void measure(benchmark::State& state, F request) {
  Rig& r = rig();
  double longest = 0, reply_mb = 0;
  for (auto _ : state) {
    const auto from = Clock::now();
    e2e::Reply reply = request(r);
    const auto to = Clock::now();
    if (reply.status != 200) {
      state.SkipWithError(fmt::format("status {}: {}", reply.status, reply.body.substr(0, 200)).c_str());
      return;
    }
    reply_mb = static_cast<double>(reply.body.size()) / kMB;
    longest = std::max(longest, r.clock->longest_gap_ms(from, to));
  }
  if (r.fake.line_count() >= static_cast<std::size_t>(kJobLines)) state.SkipWithError("the job ended before the requests did");
  state.counters["longest_gap_ms"] = longest;
  state.counters["reply_mb"] = reply_mb;
}

void BM_Idle(benchmark::State& state) {
  Rig& r = rig();
  double longest = 0;
  for (auto _ : state) {
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    longest = std::max(longest, r.clock->longest_gap_ms(from, Clock::now()));
  }
  state.counters["longest_gap_ms"] = longest;
}
BENCHMARK(BM_Idle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_GetGcodeResult(benchmark::State& state) {
  measure(state, [](Rig& r) { return r.server.get("/api/gcode-result"); });
}
BENCHMARK(BM_GetGcodeResult)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PostGcodeResult(benchmark::State& state) {
  measure(state, [](Rig& r) { return r.server.post_json("/api/gcode-result", r.gcode_sheets); });
}
BENCHMARK(BM_PostGcodeResult)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GetNestingSheets(benchmark::State& state) {
  measure(state, [](Rig& r) { return r.server.get("/api/nesting-sheets"); });
}
BENCHMARK(BM_GetNestingSheets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PostNestingSheets(benchmark::State& state) {
  measure(state, [](Rig& r) { return r.server.post_json("/api/nesting-sheets", r.nesting_sheets); });
}
BENCHMARK(BM_PostNestingSheets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PostSessionState(benchmark::State& state) {
  measure(state, [](Rig& r) { return r.server.post_json("/api/project/session-state", R"({"key": "tab", "value": "run"})"); });
}
BENCHMARK(BM_PostSessionState)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GetSessionState(benchmark::State& state) {
  measure(state, [](Rig& r) { return r.server.get("/api/project/session-state"); });
}
BENCHMARK(BM_GetSessionState)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A 200 MB drawing (one rectangle after 200 MB of comment lines) stored through the part
// upload and added to the part list. A child process sends it, so that copying it never
// stalls the controller's threads in this one.
void BM_PostUpload200MB(benchmark::State& state) {
  std::string dxf;
  dxf.reserve(200 * kMB + 4096);
  const std::string pad = "999\n" + std::string(96, 'x') + "\n";
  while (dxf.size() < 200 * kMB) dxf += pad;
  dxf += dxf_fixture::drawing({dxf_fixture::rect(0, 0, 40, 20)});
  const std::string body = multipart::body({{"files", "huge.dxf", dxf}});
  dxf = std::string();
  measure(state, [&body](Rig& r) {
    const std::string url = r.server.url("/api/upload");
    pid_t child = ::fork();
    if (child == 0) {
      e2e::Reply up = e2e::http("POST", url, body, {{"Content-Type", multipart::content_type()}}, 300);
      ::_exit(up.status == 200 && up.body.find("\"success\"") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The request's memory is freed once the reply is out: its gap counts too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    e2e::Reply reply;
    reply.status = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 200 : 500;
    return reply;
  });
}
BENCHMARK(BM_PostUpload200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
