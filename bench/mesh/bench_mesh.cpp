// Mesh to DXF: time per conversion of closed spheres and of a soup of overlapping random
// triangles (whose sections close nothing, so the projections decide), and a 1,000,000-
// triangle tube with the process's peak resident memory against the file size; reading
// points aimed at one hash slot against random ones.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mesh_converter/mesh_fixtures.h"
#include "utils/mesh_converter/mesh_converter.h"

namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  fs::path dir = fs::temp_directory_path() / ("tv-bench-mesh-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
  return dir;
}

void convert_file(benchmark::State& state, const mesh_fixtures::Soup& soup) {
  fs::path dir = scratch();
  std::ofstream(dir / "in.stl", std::ios::binary) << mesh_fixtures::binary_stl(soup);
  for (auto _ : state) mesh_converter::convert_mesh_to_dxf((dir / "in.stl").string(), (dir / "out.dxf").string());
  state.counters["triangles"] = static_cast<double>(soup.size());
  state.counters["file_KB"] = static_cast<double>(fs::file_size(dir / "in.stl")) / 1024.0;
  fs::remove_all(dir);
}

// Arg: triangles, 2 * sides * (rings - 1) with rings = sides + 1.
void BM_SphereStl(benchmark::State& state) {
  const int sides = static_cast<int>(std::lround(std::sqrt(static_cast<double>(state.range(0)) / 2)));
  convert_file(state, mesh_fixtures::sphere(50, sides + 1, sides));
}
BENCHMARK(BM_SphereStl)->Arg(20'000)->Arg(51'200)->Arg(125'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RandomTrianglesStl(benchmark::State& state) {
  convert_file(state, mesh_fixtures::random_triangles(static_cast<int>(state.range(0)), 100));
}
BENCHMARK(BM_RandomTrianglesStl)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The projection alone (the outline a section could not give), per axis-Z call.
void BM_ProjectionOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mesh_converter::Mesh m = mesh_converter::read_stl(
      mesh_fixtures::binary_stl(state.range(1) ? mesh_fixtures::random_triangles(n, 100)
                                               : mesh_fixtures::sphere(50, static_cast<int>(std::sqrt(n / 2.0)) + 1,
                                                                       static_cast<int>(std::sqrt(n / 2.0)))));
  for (auto _ : state) benchmark::DoNotOptimize(mesh_converter::projection(m, 2).area);
  state.counters["triangles"] = static_cast<double>(m.faces.size());
}
BENCHMARK(BM_ProjectionOnly)
    ->Args({20'000, 0})->Args({51'200, 0})->Args({125'000, 0})->Args({50'000, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// Reading ASCII STL of points aimed at one slot of a fixed hash of their bits against the
// same count of random points (Arg 1: aimed); both should cost the same per point.
void BM_ReadAsciiStlPoints(benchmark::State& state) {
  const int faces = static_cast<int>(state.range(0)) / 3;
  const std::string text = mesh_fixtures::ascii_stl(state.range(1) ? mesh_fixtures::slot_aimed_triangles(faces)
                                                                    : mesh_fixtures::random_triangles(faces, 100));
  for (auto _ : state) benchmark::DoNotOptimize(mesh_converter::read_stl(text).vertices.size());
  state.counters["points"] = static_cast<double>(3 * faces);
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1048576.0;
}
BENCHMARK(BM_ReadAsciiStlPoints)
    ->Args({120'000, 0})->Args({120'000, 1})->Args({240'000, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BinaryStlMillionTriangles(benchmark::State& state) {
  fs::path dir = scratch();
  std::string bytes = mesh_fixtures::binary_stl(mesh_fixtures::tube(100, 90, 20, 125000));
  std::ofstream(dir / "tube.stl", std::ios::binary) << bytes;
  const double file_mb = static_cast<double>(bytes.size()) / 1048576.0;
  bytes.clear();
  bytes.shrink_to_fit();
  for (auto _ : state) mesh_converter::convert_mesh_to_dxf((dir / "tube.stl").string(), (dir / "tube.dxf").string());
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["file_MB"] = file_mb;
  state.counters["peak_RSS_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["dxf_MB"] = static_cast<double>(fs::file_size(dir / "tube.dxf")) / 1048576.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_BinaryStlMillionTriangles)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
