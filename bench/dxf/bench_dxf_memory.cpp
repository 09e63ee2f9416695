// Memory and time of a large drawing: N LINE entities read into a document, and the whole
// measurement an upload makes of it (sizes, outlines, preview, validation). Every allocation
// of the program is counted, so the counters are the heap bytes a drawing costs per entity:
// `held` what the read document keeps, `peak` the most in use at once during the step. And
// the time of turning one polyline of many vertices.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>

#include "platform/dxf/document.h"
#include "platform/dxf/transform.h"
#include "utils/dxf_processor/preview_cache.h"
#include "views/NestApiView/part_import/part_import.h"

namespace {

std::atomic<long long> g_live{0}, g_peak{0};

void count(long long n) {
  long long now = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count(static_cast<long long>(malloc_usable_size(p)));
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  count(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// A drawing as CAD programs write it: each line with its handle, owner and subclass markers
// on a layer of its own row, short segments of a grid (about 150 bytes a line).
std::string many_lines(long n) {
  std::string out = "0\nSECTION\n2\nHEADER\n9\n$INSUNITS\n70\n4\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
  out.reserve(static_cast<std::size_t>(n) * 160 + 64);
  char buf[256];
  for (long i = 0; i < n; ++i) {
    double x = static_cast<double>(i % 1000) * 2.5, y = static_cast<double>(i / 1000) * 2.5;
    std::snprintf(buf, sizeof buf,
                  "0\nLINE\n5\n%lX\n330\n1F\n100\nAcDbEntity\n8\nCUT%ld\n100\nAcDbLine\n"
                  "10\n%.4f\n20\n%.4f\n30\n0.0\n11\n%.4f\n21\n%.4f\n31\n0.0\n",
                  i + 0x100, i / 50000, x, y, x + 2.0, y + 1.0);
    out += buf;
  }
  out += "0\nENDSEC\n0\nEOF\n";
  return out;
}

const std::string& drawing_file(long n) {
  static std::string path;
  static long made = -1;
  if (made != n) {
    path = (std::filesystem::temp_directory_path() / ("bench_dxf_lines_" + std::to_string(n) + ".dxf")).string();
    std::ofstream(path, std::ios::binary) << many_lines(n);
    made = n;
  }
  return path;
}

void report(benchmark::State& state, long long before, std::optional<long long> held) {
  const double n = static_cast<double>(state.range(0));
  if (held) state.counters["held_B_per_entity"] = static_cast<double>(*held) / n;
  state.counters["peak_B_per_entity"] = static_cast<double>(g_peak.load() - before) / n;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadManyLines(benchmark::State& state) {
  const std::string text = many_lines(state.range(0));
  long long before = 0, held = 0;
  for (auto _ : state) {
    before = g_live.load();
    g_peak.store(before);
    dxf::Document doc = dxf::Document::read_text(text);
    held = g_live.load() - before;
    benchmark::DoNotOptimize(doc);
  }
  report(state, before, held);
}
BENCHMARK(BM_ReadManyLines)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(2);

// What an upload does with the drawing once stored: its sizes, outlines, preview and validation.
void BM_MeasureManyLines(benchmark::State& state) {
  const std::string& path = drawing_file(state.range(0));
  const Json settings = Json::object();
  long long before = 0;
  for (auto _ : state) {
    dxf_processor::preview_cache::clear();
    before = g_live.load();
    g_peak.store(before);
    try {
      auto m = part_import::measure_dxf(path, settings);
      benchmark::DoNotOptimize(m);
    } catch (const std::exception& e) {
      state.SetLabel(e.what());
    }
  }
  report(state, before, std::nullopt);
}
BENCHMARK(BM_MeasureManyLines)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A turn of a polyline whose vertices have no y (read as 0): each y is added as the
// vertices are rewritten, in one pass over the tags.
void BM_TurnPolylineWithoutY(benchmark::State& state) {
  std::string text = "0\nSECTION\n2\nENTITIES\n0\nLWPOLYLINE\n8\nCUT\n";
  for (long i = 0; i < state.range(0); ++i) text += "10\n" + std::to_string(i) + "\n";
  text += "0\nENDSEC\n0\nEOF\n";
  const dxf::Document doc = dxf::Document::read_text(text);
  for (auto _ : state) {
    dxf::Entity e = *doc.modelspace()[0];
    dxf::transform_entity(e, dxf::Matrix44::z_rotate(M_PI / 2));
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TurnPolylineWithoutY)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
