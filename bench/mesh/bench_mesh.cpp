// A 1,000,000-triangle binary STL (a tube of 125,000 sides) converted to DXF: time per
// conversion and the process's peak resident memory against the file size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mesh_converter/mesh_fixtures.h"
#include "utils/mesh_converter/mesh_converter.h"

namespace fs = std::filesystem;

static void BM_BinaryStlMillionTriangles(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("tv-bench-mesh-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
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

BENCHMARK_MAIN();
