// Mesh to DXF when only the projections give an outline: time and peak resident memory of
// one conversion against the triangle count, for long thin triangles lying across each
// other (refused once the union's crossings pass the cap), the same triangles side by side
// (no crossings) and an open surface whose faces share edges; a fan of faces on one edge and
// the fuzzer's wildly scaled faces. Each conversion runs in a child process, so the peak
// is its own; `converted` is 1 for a DXF, 0 for a refusal.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "mesh_converter/mesh_fixtures.h"
#include "utils/mesh_converter/mesh_converter.h"

namespace fs = std::filesystem;
using namespace mesh_fixtures;

namespace {

// n slivers of 100 by 0.5 lying flat, each a little higher than the last, side by side:
// seen from above none crosses another, seen from the sides each is a line.
Soup side_by_side(int n) {
  Soup s;
  const double pitch = 100.0 / n;
  for (int i = 0; i < n; ++i) {
    const double y = i * pitch, z = i * 0.01;
    s.push_back({{0, y, z}, {100, y, z}, {100, y + pitch / 2, z}});
  }
  return s;
}

void convert_in_child(benchmark::State& state, const Soup& soup) {
  const fs::path dir = fs::temp_directory_path() / ("tv-bench-mesh-crossings-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
  std::ofstream(dir / "in.stl", std::ios::binary) << binary_stl(soup);
  double peak_mb = 0;
  int converted = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        mesh_converter::convert_mesh_to_dxf((dir / "in.stl").string(), (dir / "out.dxf").string());
        ::_exit(0);
      } catch (const mesh_converter::MeshConversionError&) {
        ::_exit(1);
      }
    }
    int status = 0;
    rusage ru{};
    ::wait4(child, &status, 0, &ru);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    converted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  state.counters["triangles"] = static_cast<double>(soup.size());
  state.counters["file_KB"] = static_cast<double>(fs::file_size(dir / "in.stl")) / 1024.0;
  state.counters["peak_RSS_MB"] = peak_mb;
  state.counters["converted"] = converted;
  fs::remove_all(dir);
}

void BM_CrossingSlivers(benchmark::State& state) {
  convert_in_child(state, crossing_slivers(static_cast<int>(state.range(0)), 100, 0.5));
}
BENCHMARK(BM_CrossingSlivers)->Arg(250)->Arg(500)->Arg(1'000)->Arg(10'000)->Arg(30'000)->Arg(100'000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SliversSideBySide(benchmark::State& state) {
  convert_in_child(state, side_by_side(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SliversSideBySide)->Arg(1'000)->Arg(10'000)->Arg(30'000)->Arg(100'000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// An open wavy surface of n triangles sharing their edges: its sections are open curves,
// so its projections decide, merged in patches.
void BM_Terrain(benchmark::State& state) {
  const int k = static_cast<int>(std::lround(std::sqrt(static_cast<double>(state.range(0)) / 2)));
  auto pt = [&](int i, int j) {
    const double x = 100.0 * i / k, y = 100.0 * j / k;
    return V{x, y, 5 * std::sin(x / 7) * std::cos(y / 9)};
  };
  Soup s;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) quad(s, pt(i, j), pt(i + 1, j), pt(i + 1, j + 1), pt(i, j + 1));
  convert_in_child(state, s);
}
BENCHMARK(BM_Terrain)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// n faces sharing one edge, their third corners round it like the pages of an open book:
// the projections that see the pages spread cover their box many times over. The CPU
// allowance of the whole conversion (5 s and 2 us a face) refuses the larger ones.
void BM_FanOnOneEdge(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Soup s;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    s.push_back({{0, 0, 0}, {0, 0, 10}, {10 * std::cos(a), 10 * std::sin(a), 5}});
  }
  convert_in_child(state, s);
}
BENCHMARK(BM_FanOnOneEdge)->Arg(25'000)->Arg(100'000)->Arg(200'000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The fuzzer's 400 faces whose coordinates run from 1e-32 to 1e37, converted 11 times in
// one process: time per conversion and the peak resident memory after 1 and after 11
// (what each conversion keeps shows as the growth).
void BM_WildCoordinatesRepeated(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tv-bench-mesh-wild-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
  const std::string in = TV_FUZZ_DIR "/mesh_stl/corpus/mixed_magnitudes.stl";
  auto peak_after = [&](int runs) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < runs; ++i) {
        try {
          mesh_converter::convert_mesh_to_dxf(in, (dir / "out.dxf").string());
        } catch (const mesh_converter::MeshConversionError&) {
        }
      }
      ::_exit(0);
    }
    int status = 0;
    rusage ru{};
    ::wait4(child, &status, 0, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
  };
  double one = 0, eleven = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    eleven = peak_after(11);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 11);
    one = peak_after(1);
  }
  state.counters["peak_RSS_MB_1"] = one;
  state.counters["peak_RSS_MB_11"] = eleven;
  fs::remove_all(dir);
}
BENCHMARK(BM_WildCoordinatesRepeated)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
