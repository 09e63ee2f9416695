// Parallel mesh imports: `threads` binary STLs of about 40 MB each (closed spheres of
// 798,848 triangles) converted at once, one thread each, as parallel uploads do on the
// worker pool. Prints the wall time and the process's peak resident memory; the files are
// written by a child process so that their making does not count.
//   bench_mesh_parallel [threads=12] [triangles=798848] [budget MB, default the built-in]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh_converter/mesh_fixtures.h"
#include "utils/mesh_converter/mesh_converter.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 12;
  const long triangles = argc > 2 ? std::atol(argv[2]) : 798'848;
  if (argc > 3) {
    mesh_converter::Limits l;
    l.memory_budget_bytes = std::strtoull(argv[3], nullptr, 10) << 20;
    mesh_converter::set_limits_for_tests(l);
  }
  const fs::path dir = fs::temp_directory_path() / ("tv-bench-mesh-parallel-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
  pid_t child = ::fork();
  if (child == 0) {
    const int sides = static_cast<int>(std::lround(std::sqrt(triangles / 2.0)));
    const std::string bytes = mesh_fixtures::binary_stl(mesh_fixtures::sphere(50, sides + 1, sides));
    for (int i = 0; i < threads; ++i) std::ofstream(dir / ("m" + std::to_string(i) + ".stl"), std::ios::binary) << bytes;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const double file_mb = static_cast<double>(fs::file_size(dir / "m0.stl")) / 1048576.0;
  std::vector<std::thread> pool;
  std::vector<std::string> errors(threads);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      try {
        mesh_converter::convert_mesh_to_dxf((dir / ("m" + std::to_string(i) + ".stl")).string(),
                                            (dir / ("m" + std::to_string(i) + ".dxf")).string());
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("parallel mesh imports: %d x %.1f MB binary STL: %.2f s wall, peak RSS %.0f MB, budget %.0f MB\n",
              threads, file_mb, secs, static_cast<double>(ru.ru_maxrss) / 1024.0,
              static_cast<double>(mesh_converter::limits().memory_budget_bytes) / 1048576.0);
  for (int i = 0; i < threads; ++i)
    if (!errors[i].empty()) std::printf("  import %d failed: %s\n", i, errors[i].c_str());
  fs::remove_all(dir);
  return 0;
}
