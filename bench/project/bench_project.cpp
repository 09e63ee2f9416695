// Export and import of a 100,000-entry project (the entry cap) against the running program while a serial
// job streams to the fake controller (export only: import refuses while a job runs): how long
// each takes, the longest GET /health and the pause reply during it, and the lines per second
// the job got meanwhile against the rate before the export.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fakes/grbl/fake_grbl.h"
#include "support/e2e.h"
#include "support/multipart.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stand {
  std::unique_ptr<e2e::Server> server = std::make_unique<e2e::Server>();
  fake_grbl::FakeGrbl fake;
  Stand() {
    const fs::path parts = server->storage() / "active" / "parts";
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(parts / ("d" + std::to_string(d)));
      // 99,999 part files and project.json: an archive of 100,000 entries, the entry cap
      for (int i = d == 0 ? 1 : 0; i < 1000; ++i)
        std::ofstream(parts / ("d" + std::to_string(d)) / ("p" + std::to_string(i) + ".svg")) << "<svg/>" << i;
    }
    fake.set_reply_delay(std::chrono::microseconds(200));
    server->post_json("/api/serial/connect", Json({{"port", fake.device()}}).dump());
  }
  void start_job() {
    Json lines = Json::array();
    for (int i = 0; i < 400000; ++i) lines.push_back("G1 X" + std::to_string(i % 300) + " F3000");
    server->post_json("/api/serial/run-file", Json({{"lines", lines}}).dump());
  }
  void stop_job() { server->post_json("/api/project/job-control", R"({"action": "stop"})"); }
};

Stand& stand() {
  static Stand s;
  return s;
}

// Runs `work` in a thread and, until it returns, polls /health (and, with a job streaming,
// sends one pause and resume); reports the figures as counters. Import refuses to run while
// a job runs, so it is measured without one.
void measure(benchmark::State& state, const std::function<long()>& work, bool with_job) {
  Stand& s = stand();
  if (with_job) s.start_job();
  auto t0 = Clock::now();
  size_t l0 = s.fake.line_count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_rate = (s.fake.line_count() - l0) / (ms_since(t0) / 1000.0);

  std::atomic<bool> done{false};
  long status = 0;
  double took = 0;
  size_t lines_before = s.fake.line_count();
  auto start = Clock::now();
  std::thread worker([&] {
    status = work();
    took = ms_since(start);
    done = true;
  });
  double health_max = 0, pause_ms = -1;
  int polls = 0;
  while (!done) {
    auto t = Clock::now();
    s.server->get("/health");
    health_max = std::max(health_max, ms_since(t));
    if (with_job && ++polls == 20) {
      t = Clock::now();
      s.server->post_json("/api/project/job-control", R"({"action": "pause"})");
      pause_ms = ms_since(t);
      s.server->post_json("/api/project/job-control", R"({"action": "resume"})");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.join();
  const double busy_rate = (s.fake.line_count() - lines_before) / (took / 1000.0);
  if (status != 200) state.SkipWithError("the request failed");
  state.counters["work_ms"] = took;
  state.counters["health_max_ms"] = health_max;
  if (!with_job) return;
  s.stop_job();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  state.counters["pause_ms"] = pause_ms;
  state.counters["lines_per_s_before"] = idle_rate;
  state.counters["lines_per_s_during"] = busy_rate;
}

std::string g_archive;

void BM_Export100k(benchmark::State& state) {
  for (auto _ : state)
    measure(state, [] {
      e2e::Reply r = stand().server->post_json("/api/project/export", "{}");
      g_archive = r.body;
      return r.status;
    }, true);
  state.counters["archive_mb"] = g_archive.size() / 1e6;
}
BENCHMARK(BM_Export100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Import100k(benchmark::State& state) {
  for (auto _ : state)
    measure(state, [] {
      e2e::Reply r = e2e::http("POST", stand().server->url("/api/project/import"),
                               multipart::body({{"files", "big.tvl", g_archive}}),
                               {{"Content-Type", multipart::content_type()}}, 600);
      if (r.status != 200) std::fprintf(stderr, "import: %ld %s\n", r.status, r.body.substr(0, 200).c_str());
      return r.status;
    }, false);
}
BENCHMARK(BM_Import100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
