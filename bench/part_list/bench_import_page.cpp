// GET / (the import page) against the running program with 50, 100, 200 and 400 DXF parts,
// one request at a time. "warm": the part files are unchanged between requests, so their
// previews come from the cache. "cold": every part file gets new content before each
// request (outside the timing), so every preview is drawn from its file again, as every
// request did before previews were kept. Prints p50 per count, the cold/warm ratio and the
// time per part, which should stay flat when the page scales linearly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/dxf/dxf_fixtures.h"
#include "support/e2e.h"

namespace {

using namespace dxf_fixture;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kMaxParts = 400;

e2e::Server& server() {
  static std::unique_ptr<e2e::Server> s = std::make_unique<e2e::Server>();
  return *s;
}

fs::path active() { return server().storage() / "active"; }

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A plate with two holes, a little different per part; `rev` only changes a comment.
std::string part_text(int i, int rev) {
  double w = 40 + i % 7, h = 20 + i % 5;
  return "999\nrev " + std::to_string(rev) + "\n" +
         drawing({rect(0, 0, w, h, "CUT"), circle(10, h / 2, 4, "CUT"), circle(w - 10, h / 2, 4, "CUT"),
                  line(5, 2, w - 5, 2, "ENGRAVE")});
}

void write_parts(int rev) {
  for (int i = 0; i < kMaxParts; ++i) write(active() / "parts" / ("part" + std::to_string(i) + ".dxf"), part_text(i, rev));
}

void use_parts(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"id", "p" + std::to_string(i)}, {"name", "part" + std::to_string(i) + ".dxf"},
                    {"filename", "part" + std::to_string(i) + ".dxf"}, {"width", 40 + i % 7},
                    {"height", 20 + i % 5}, {"quantity", 1}});
  write(active() / "parts.json", list.dump());
}

double get_page_ms() {
  auto t0 = std::chrono::steady_clock::now();
  e2e::Reply r = server().get("/");
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (r.status != 200) throw std::runtime_error("GET / answered " + std::to_string(r.status));
  return ms;
}

std::map<std::pair<int, bool>, double> g_p50;

void BM_ImportPage(benchmark::State& state) {
  static int rev = 0;
  const int n = static_cast<int>(state.range(0));
  const bool cold = state.range(1) != 0;
  if (rev == 0) {
    fs::create_directories(active() / "parts");
    write_parts(++rev);
  }
  use_parts(n);
  get_page_ms();  // fills the cache for the warm runs
  std::vector<double> times;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      write_parts(++rev);
      state.ResumeTiming();
    }
    double ms = get_page_ms();
    times.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  std::sort(times.begin(), times.end());
  double p50 = times[times.size() / 2];
  g_p50[{n, cold}] = p50;
  state.counters["p50_ms"] = p50;
  state.counters["us_per_part"] = p50 * 1000.0 / n;
}
BENCHMARK(BM_ImportPage)
    ->ArgsProduct({{50, 100, 200, 400}, {0, 1}})
    ->ArgNames({"parts", "cold"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(25);

void print_summary() {
  std::printf("\nGET / p50 (ms)   parts   warm     cold     cold/warm   warm us/part\n");
  for (int n : {50, 100, 200, 400}) {
    auto w = g_p50.find({n, false}), c = g_p50.find({n, true});
    if (w == g_p50.end() || c == g_p50.end()) continue;
    std::printf("                 %5d   %6.2f   %6.1f   %8.1fx   %8.1f\n", n, w->second, c->second, c->second / w->second,
                w->second * 1000.0 / n);
  }
  auto a = g_p50.find({50, false}), b = g_p50.find({400, false});
  if (a != g_p50.end() && b != g_p50.end())
    std::printf("warm scaling 50 -> 400 parts: %.2fx the time for 8x the parts\n", b->second / a->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  return 0;
}
