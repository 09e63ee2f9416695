// Validation and merged outlines of a generated part drawing with 20,000 entities: a grid
// of squares drawn as four separate lines, with a circle in every tenth cell.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "utils/dxf_processor/dxf_processor.h"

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

}  // namespace

BENCHMARK_MAIN();
