// Validation, merged outlines, the preview and an import's measurement of a generated part
// drawing with 20,000 entities: a grid of squares drawn as four separate lines, with a
// circle in every tenth cell; the number forms those paths print; and an SVG path past the
// segment cap.
#include <benchmark/benchmark.h>
#include <locale.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/pyvalue.h"
#include "platform/geos/geos.h"
#include "platform/geos/linemerge.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/preview_cache.h"

namespace {

std::string num(double v) { return std::to_string(v); }

void tag(std::string& out, int code, const std::string& value) {
  out += std::to_string(code) + "\n" + value + "\n";
}

void line(std::string& out, double x0, double y0, double x1, double y1, const char* layer) {
  tag(out, 0, "LINE");
  tag(out, 8, layer);
  tag(out, 10, num(x0));
  tag(out, 20, num(y0));
  tag(out, 11, num(x1));
  tag(out, 21, num(y1));
}

const std::string& drawing_path() {
  static const std::string path = [] {
    std::string out;
    tag(out, 0, "SECTION");
    tag(out, 2, "ENTITIES");
    int count = 0;
    for (int cell = 0; count < 20000; ++cell) {
      double x = (cell % 100) * 20.0, y = (cell / 100) * 20.0;
      const char* layer = cell % 2 ? "CUT" : "OUTLINE";
      line(out, x, y, x + 10, y, layer);
      line(out, x + 10, y, x + 10, y + 10, layer);
      line(out, x + 10, y + 10, x, y + 10, layer);
      line(out, x, y + 10, x, y, layer);
      count += 4;
      if (cell % 10 == 0) {
        tag(out, 0, "CIRCLE");
        tag(out, 8, "ENGRAVE");
        tag(out, 10, num(x + 5));
        tag(out, 20, num(y + 5));
        tag(out, 40, "2.5");
        ++count;
      }
    }
    tag(out, 0, "ENDSEC");
    tag(out, 0, "EOF");
    auto p = std::filesystem::temp_directory_path() / "bench_dxf_20000.dxf";
    std::ofstream(p, std::ios::binary) << out;
    return p.string();
  }();
  return path;
}

const Json kSettings = Json::object();

void BM_ValidateDxf(benchmark::State& state) {
  const std::string& path = drawing_path();
  for (auto _ : state) {
    auto r = dxf_processor::DXFProcessor::validate_dxf(path, kSettings);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateDxf)->Unit(benchmark::kMillisecond);

void BM_MergedOutlines(benchmark::State& state) {
  dxf::Document doc = dxf::Document::readfile(drawing_path());
  for (auto _ : state) {
    auto paths = dxf_processor::DXFProcessor::_extract_merged_paths(doc, kSettings, true);
    benchmark::DoNotOptimize(paths);
  }
}
BENCHMARK(BM_MergedOutlines)->Unit(benchmark::kMillisecond);

// One closed LWPOLYLINE of n points that crosses itself everywhere (a star of long chords),
// and a comb of n points that does not: the ring check of the merged outline.
std::string one_outline_drawing(int n, bool crossing) {
  std::string out;
  tag(out, 0, "SECTION");
  tag(out, 2, "ENTITIES");
  tag(out, 0, "LWPOLYLINE");
  tag(out, 8, "CUT");
  tag(out, 90, std::to_string(n));
  tag(out, 70, "1");
  for (int i = 0; i < n; ++i) {
    double x, y;
    if (crossing) {
      const double a = 2 * 3.141592653589793 * double((long long)i * (n / 2 - 1) % n) / n;
      x = 1000 * std::cos(a);
      y = 1000 * std::sin(a);
    } else if (i < n - 2) {
      x = i * 0.5;
      y = i % 2 ? 100 : 0;
    } else {
      x = i == n - 2 ? (n - 3) * 0.5 : 0;
      y = -10;
    }
    tag(out, 10, num(x));
    tag(out, 20, num(y));
  }
  tag(out, 0, "ENDSEC");
  tag(out, 0, "EOF");
  return out;
}

void merge_one_outline(benchmark::State& state, bool crossing) {
  const int n = static_cast<int>(state.range(0));
  auto p = std::filesystem::temp_directory_path() /
           ("bench_dxf_outline_" + std::to_string(n) + (crossing ? "x" : "c") + ".dxf");
  std::ofstream(p, std::ios::binary) << one_outline_drawing(n, crossing);
  dxf::Document doc = dxf::Document::readfile(p.string());
  for (auto _ : state) {
    auto paths = dxf_processor::DXFProcessor::_extract_merged_paths(doc, kSettings, true);
    benchmark::DoNotOptimize(paths);
  }
  std::filesystem::remove(p);
}
void BM_MergedCrossingOutline(benchmark::State& state) { merge_one_outline(state, true); }
void BM_MergedCombOutline(benchmark::State& state) { merge_one_outline(state, false); }
BENCHMARK(BM_MergedCrossingOutline)->Arg(25'000)->Arg(100'000)->Arg(400'000)->Arg(4'000'000)
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MergedCombOutline)->Arg(200'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The ring check alone on the star's points: the sweep and GEOS's own test.
std::vector<Point> star_ring(int n) {
  std::vector<Point> pts;
  for (int i = 0; i <= n; ++i) {
    const double a = 2 * 3.141592653589793 * double((long long)(i % n) * (n / 2 - 1) % n) / n;
    pts.push_back({pyvalue::round_to(1000 * std::cos(a), 4), pyvalue::round_to(1000 * std::sin(a), 4)});
  }
  return pts;
}
void BM_RingCheckSweep(benchmark::State& state) {
  const auto pts = star_ring(static_cast<int>(state.range(0)));
  tvgeos::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(tvgeos::ring_is_simple(ctx, pts));
}
void BM_RingCheckGeos(benchmark::State& state) {
  const auto pts = star_ring(static_cast<int>(state.range(0)));
  tvgeos::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(tvgeos::ring_is_simple_pairwise(ctx, pts));
}
BENCHMARK(BM_RingCheckSweep)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingCheckGeos)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The preview of a part file: drawn from the file each time ("cold", the store emptied
// before every call, as every page load did before previews were kept) and found in the
// store ("warm").
void BM_PreviewSvgCold(benchmark::State& state) {
  const std::string& path = drawing_path();
  for (auto _ : state) {
    dxf_processor::preview_cache::clear();
    auto svg = dxf_processor::DXFProcessor::generate_preview_svg(path, kSettings);
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_PreviewSvgCold)->Unit(benchmark::kMillisecond);

void BM_PreviewSvgWarm(benchmark::State& state) {
  const std::string& path = drawing_path();
  dxf_processor::DXFProcessor::generate_preview_svg(path, kSettings);
  for (auto _ : state) {
    auto svg = dxf_processor::DXFProcessor::generate_preview_svg(path, kSettings);
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_PreviewSvgWarm)->Unit(benchmark::kMillisecond);

// An upload's sizes and preview: one merge now, where the two calls merged twice.
void BM_ImportMeasureTwoCalls(benchmark::State& state) {
  const std::string& path = drawing_path();
  for (auto _ : state) {
    dxf_processor::preview_cache::clear();
    dxf::Document doc = dxf::Document::readfile(path);
    auto sub = dxf_processor::DXFProcessor::get_largest_subpart_size_from_dxf(doc, kSettings);
    dxf_processor::preview_cache::clear();
    auto svg = dxf_processor::DXFProcessor::generate_preview_svg(path, kSettings);
    benchmark::DoNotOptimize(sub);
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_ImportMeasureTwoCalls)->Unit(benchmark::kMillisecond);

void BM_ImportMeasureOnce(benchmark::State& state) {
  const std::string& path = drawing_path();
  for (auto _ : state) {
    dxf_processor::preview_cache::clear();
    auto m = dxf_processor::DXFProcessor::measure_dxf_part(path, kSettings);
    benchmark::DoNotOptimize(m.subparts);
  }
}
BENCHMARK(BM_ImportMeasureOnce)->Unit(benchmark::kMillisecond);

// Number forms of the preview and the outline merge: the printf and parse round trip they
// replaced against pyvalue's integer arithmetic, on drawing-like coordinates.
const std::vector<double>& coordinates() {
  static const std::vector<double> v = [] {
    std::vector<double> out;
    std::mt19937_64 rng(46);
    std::uniform_real_distribution<double> d(-2000.0, 2000.0);
    for (int i = 0; i < 4096; ++i) out.push_back(d(rng));
    return out;
  }();
  return v;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

void BM_RoundToPrintfParse(benchmark::State& state) {
  for (auto _ : state)
    for (double x : coordinates()) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.*f", 4, x);
      benchmark::DoNotOptimize(strtod_l(buf, nullptr, c_locale()));
    }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(coordinates().size()));
}
BENCHMARK(BM_RoundToPrintfParse);

void BM_RoundToExact(benchmark::State& state) {
  for (auto _ : state)
    for (double x : coordinates()) benchmark::DoNotOptimize(pyvalue::round_to(x, 4));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(coordinates().size()));
}
BENCHMARK(BM_RoundToExact);

void BM_FixedPrintf(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    for (double x : coordinates()) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.*f", 4, x);
      out += buf;
      out += ' ';
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(coordinates().size()));
}
BENCHMARK(BM_FixedPrintf);

void BM_FixedExact(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    for (double x : coordinates()) {
      pyvalue::append_fixed(out, x, 4);
      out += ' ';
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(coordinates().size()));
}
BENCHMARK(BM_FixedExact);

}  // namespace

// An SVG part of one path of Arg implicit line-to pairs: its sub-part count reads it until
// the segment cap refuses it, whatever the rest of the path holds.
void BM_SvgLongPathRefused(benchmark::State& state) {
  std::string d = "M0 0 L";
  for (int64_t i = 0; i < state.range(0); ++i) d += i % 2 ? " 1 2" : " 3 4";
  const auto file = std::filesystem::temp_directory_path() / ("tv-bench-long-path-" + std::to_string(::getpid()) + ".svg");
  std::ofstream(file, std::ios::binary) << "<svg xmlns='http://www.w3.org/2000/svg'><path d='" << d << "'/></svg>";
  state.counters["file_MB"] = static_cast<double>(d.size()) / 1048576.0;
  std::string().swap(d);
  for (auto _ : state) {
    try {
      dxf_processor::DXFProcessor::get_largest_subpart_size_from_svg(file.string());
      state.SkipWithError("the path was read whole");
    } catch (const dxf::TooManyPoints&) {
    }
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_SvgLongPathRefused)->Arg(10'000'000)->Arg(20'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
