// /health while the job queue's file is large. The built program's storage holds a queue
// file as an older version could write it: one job with a 60 MB note. Four requests that read
// the queue run at once while a probe asks /health in a loop; `health_longest_ms` is the
// longest one /health took (target: a few ms, whatever the queue holds), `request_ms` the
// slowest of the four, `busy` the replies refused for the reply budget. BM_PostLongNote posts a job with a 60 MB note: it is refused (413)
// before anything is written (`queue_bytes` after).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNoteBytes = 60u * 1000u * 1000u;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Rig {
  e2e::Server server;
  Rig() {
    std::ofstream(server.storage() / "settings.json")
        << R"({"general_settings": {"job_queue_enabled": true}, "machines_settings": {"machines": [{"id": "m1", "name": "Laser"}]}})";
    Json job{{"id", "j-0000000001"}, {"name", "Old"}, {"note", std::string(kNoteBytes, 'n')}, {"priority", 3},
             {"sheet_count", 1}, {"sheet_files", {"sheet_1.json"}}, {"created_at", 1}, {"status", "queued"},
             {"assigned_machine_id", "m1"}};
    std::ofstream(server.storage() / "job_queue.json") << Json{{"jobs", {job}}}.dump(2);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void four_at_once(benchmark::State& state, const std::string& path) {
  Rig& r = rig();
  double health_longest = 0, slowest = 0;
  std::atomic<int> busy{0};
  for (auto _ : state) {
    std::atomic<int> left{4};
    std::vector<std::thread> readers;
    std::vector<double> took(4);
    for (int k = 0; k < 4; ++k)
      readers.emplace_back([&, k] {
        const auto t = Clock::now();
        e2e::Reply reply = e2e::http("GET", r.server.url(path), {}, {}, 120);
        took[k] = ms_since(t);
        // four 60 MB replies at once pass the reply budget: some are answered 503 "busy"
        if (reply.status == 503) ++busy;
        else if (reply.status != 200) state.SkipWithError(fmt::format("{} answered {}", path, reply.status).c_str());
        --left;
      });
    while (left > 0) {
      const auto t = Clock::now();
      if (r.server.get("/health").status != 200) state.SkipWithError("/health failed");
      health_longest = std::max(health_longest, ms_since(t));
    }
    for (auto& th : readers) th.join();
    slowest = std::max(slowest, *std::max_element(took.begin(), took.end()));
  }
  state.counters["health_longest_ms"] = health_longest;
  state.counters["request_ms"] = slowest;
  state.counters["busy"] = busy.load();
}

void BM_GetQueueJobs(benchmark::State& state) { four_at_once(state, "/api/queue/jobs"); }
BENCHMARK(BM_GetQueueJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GetFleetStatus(benchmark::State& state) { four_at_once(state, "/api/fleet/status"); }
BENCHMARK(BM_GetFleetStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GetJobStatus(benchmark::State& state) { four_at_once(state, "/api/queue/jobs/j-0000000001/status"); }
BENCHMARK(BM_GetJobStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PostLongNote(benchmark::State& state) {
  Rig& r = rig();
  const std::string body =
      Json{{"name", "Long"}, {"note", std::string(kNoteBytes, 'x')}, {"sheets", {{{"gcode", "G0 X1"}}}}}.dump();
  long status = 0;
  for (auto _ : state) status = r.server.post_json("/api/queue/jobs", body).status;
  state.counters["status"] = static_cast<double>(status);
  state.counters["queue_bytes"] = static_cast<double>(fs::file_size(r.server.storage() / "job_queue.json"));
}
BENCHMARK(BM_PostLongNote)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
