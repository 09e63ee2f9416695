// Reading a generated nested sheet of 10,000 mixed elements: contours per second and the
// peak memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>
#include <string>

#include "utils/gcode_generator/svg/svg_reader.h"

namespace {

using namespace gcode_generator;

// Parts laid out on a grid, each a group with its own transform holding a cut outline (line,
// cubic or arc path, polygon or circle) and, every third part, an engrave detail.
std::string make_sheet(int parts) {
  // The fixed seed gives the same sheet on each run with a given standard library, so timings and
  // sizes can be compared between runs.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(0.0, 4.0);
  std::string s =
      "<svg xmlns='http://www.w3.org/2000/svg' width='3000mm' height='1500mm' "
      "viewBox='0 0 3000 1500'>\n<g class='sheet-outline'><rect width='3000' height='1500'/></g>\n";
  for (int i = 0; i < parts; ++i) {
    // 100 columns 30 apart and rows 15 apart: the last of 10,000 parts, i = 9999, has its origin
    // at x = 99 * 30 = 2970, y = 99 * 15 = 1485, still inside the 3000 x 1500 view box.
    double x = (i % 100) * 30.0, y = (i / 100) * 15.0;
    s += "<g transform='translate(" + std::to_string(x) + "," + std::to_string(y) + ") rotate(" +
         std::to_string(i % 360) + ", 10, 6)'>";
    // Drawn for each part, also for the arc path that doesn't use it, so a part's jitter depends
    // on its index alone and not on the shapes before it.
    double j = jitter(rng);
    switch (i % 5) {
      case 0:
        s += "<path d='M0 0 L20 0 L20 " + std::to_string(10 + j) + " L0 10 Z'/>";
        break;
      case 1:
        s += "<path d='M0 5 C0 -2 " + std::to_string(20 + j) + " -2 20 5 S 0 12 0 5 Z'/>";
        break;
      case 2:
        s += "<path d='M2 0 h16 a2 2 0 0 1 2 2 v6 a2 2 0 0 1 -2 2 h-16 a2 2 0 0 1 -2 -2 v-6 "
             "a2 2 0 0 1 2 -2 z'/>";
        break;
      case 3:
        s += "<polygon points='0,0 20,0 " + std::to_string(18 + j) + ",10 2,10'/>";
        break;
      default:
        s += "<circle cx='10' cy='6' r='" + std::to_string(4 + j) + "'/>";
    }
    // The parity of i picks the mode: parts 0, 6, 12 get "fill" and parts 3, 9, 15 get "wide". The
    // group sits inside the part's group and so takes its transform too.
    if (i % 3 == 0)
      s += "<g class='engrave' data-vector-mode='" + std::string(i % 2 ? "wide" : "fill") +
           "'><path d='M4 4 Q10 0 16 4'/><line x1='4' y1='8' x2='16' y2='8'/></g>";
    s += "</g>\n";
  }
  return s + "</svg>\n";
}

void BM_ReadSheetWithModes(benchmark::State& state) {
  const std::string sheet = make_sheet(10'000);
  size_t contours = 0;
  for (auto _ : state) {
    auto r = _parse_svg_paths_tagged_with_modes(sheet, 0.5);
    // Assigned, not added up, so after the loop the count is that of one reading; the rate below
    // multiplies it by the iterations.
    contours = r.cut_contours.size() + r.engrave_line_contours.size();
    for (const auto& g : r.wide_groups) contours += g.contours.size();
    for (const auto& g : r.fill_groups) contours += g.contours.size();
    benchmark::DoNotOptimize(r);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["contours"] = static_cast<double>(contours);
  state.counters["contours_per_s"] =
      benchmark::Counter(static_cast<double>(contours) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  // The peak covers the whole process so far, the sheet text included, and never falls again.
  // Linux gives it in KiB.
  state.counters["max_rss_kib"] = static_cast<double>(ru.ru_maxrss);
  state.counters["sheet_bytes"] = static_cast<double>(sheet.size());
}
BENCHMARK(BM_ReadSheetWithModes)->Unit(benchmark::kMillisecond);

void BM_ParsePathData(benchmark::State& state) {
  const std::string d =
      "M0 5 C0 -2 20 -2 20 5 S 0 12 0 5 Z M2 0 h16 a2 2 0 0 1 2 2 v6 a2 2 0 0 1 -2 2 h-16 "
      "a2 2 0 0 1 -2 -2 v-6 a2 2 0 0 1 2 -2 z";
  for (auto _ : state) benchmark::DoNotOptimize(_parse_path_d(d, 0.5));
}
BENCHMARK(BM_ParsePathData);

}  // namespace

BENCHMARK_MAIN();
