// Big drawings against the running program: the import page of a project of seven drawings
// of 500,000 points each, and the answer to a drawing of 999,990 short lines whose preview
// no reply can hold. Counters: the page's bytes, the status of each reply.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "platform/dxf/dxf_fixtures.h"
#include "support/e2e.h"
#include "support/multipart.h"

namespace {

using namespace dxf_fixture;

e2e::Server& server() {
  static std::unique_ptr<e2e::Server> s = std::make_unique<e2e::Server>();
  return *s;
}

e2e::Reply upload(const std::string& name, const std::string& bytes) {
  return server().request("POST", "/api/upload", multipart::body({{"files", name, bytes}}),
                          {{"Content-Type", multipart::content_type()}});
}

// A closed outline of `n` points on a wavy circle of radius 100 (a traced shape's density).
std::string dense_outline(int n, double phase) {
  std::vector<std::array<double, 3>> vs;
  vs.reserve(n);
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    const double r = 100 + 3 * std::sin(40 * a + phase);
    vs.push_back({150 + r * std::cos(a), 150 + r * std::sin(a), 0});
  }
  return drawing({lwpolyline(vs, true)});
}

void BM_ImportPageSevenDrawingsOf500000Points(benchmark::State& state) {
  static long uploaded = [] {
    long worst = 200;
    for (int i = 0; i < 7; ++i) {
      e2e::Reply r = upload("dense" + std::to_string(i) + ".dxf", dense_outline(500000, i));
      if (r.status != 200) worst = r.status;
    }
    return worst;
  }();
  if (uploaded != 200) state.SkipWithError("an upload failed");
  double bytes = 0, status = 0;
  for (auto _ : state) {
    e2e::Reply r = server().get("/");
    bytes = double(r.body.size());
    status = double(r.status);
  }
  state.counters["page_bytes"] = bytes;
  state.counters["status"] = status;
}
BENCHMARK(BM_ImportPageSevenDrawingsOf500000Points)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UploadOf999990ShortLines(benchmark::State& state) {
  static const std::string text = [] {
    std::vector<Pairs> entities;
    entities.reserve(999990);
    for (int i = 0; i < 999990; ++i) {
      const double x = (i % 1000) * 1.0, y = (i / 1000) * 1.0;
      entities.push_back(line(x, y, x + 0.3, y + 0.2));
    }
    return drawing(entities);
  }();
  double status = 0;
  for (auto _ : state) status = double(upload("lines.dxf", text).status);
  state.counters["status"] = status;
}
BENCHMARK(BM_UploadOf999990ShortLines)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
