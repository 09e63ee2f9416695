// The sizes a big real-shaped project reaches, which its JSON texts' caps must stay far
// above, and the cost of opening archives of many entries.
// - Part list: shop parts (plates with holes, 1025-vertex circles, gears, finger-jointed
//   panels) uploaded to the running program; the bytes per record, scaled to 6,000 parts.
// - Opening: archives of 10,000 to 100,000 empty entries and one of a real project's shape (6,000
//   part files of 20 KiB, its part list and nesting result), CPU seconds of the unpacking.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/dxf/dxf_fixtures.h"
#include "support/e2e.h"
#include "support/multipart.h"
#include "utils/project_store/project_store.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace dxf_fixture;

double cpu_seconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // User and system time of all threads of this process, as seconds plus microseconds; a child
  // process such as the server is not included.
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::vector<std::array<double, 3>> ring(double cx, double cy, double r, int n, double tooth = 0) {
  std::vector<std::array<double, 3>> v;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    // With a tooth height, runs of 8 vertices alternate between the two radii: 480 vertices make
    // 60 runs, so 30 teeth. Vertices 0 to 7 lie at r and 8 to 15 at r + tooth.
    const double rr = tooth > 0 && (i / 8) % 2 ? r + tooth : r;
    v.push_back({cx + rr * std::cos(a), cy + rr * std::sin(a), 0});
  }
  return v;
}

std::string shop_part(int i) {
  // The four shapes take turns; the first two also vary in size with i, the gear and the panel do
  // not.
  switch (i % 4) {
    case 0:
      return drawing({rect(0, 0, 40 + i % 7, 20, "CUT"), circle(10, 10, 4, "CUT"), circle(30, 10, 4, "CUT")});
    case 1:
      return drawing({lwpolyline(ring(50, 50, 40 + i % 5, 1025), true, "CUT")});
    case 2:
      return drawing({lwpolyline(ring(60, 60, 50, 480, 6), true, "CUT"), circle(60, 60, 8, "CUT")});
    default: {
      std::vector<std::array<double, 3>> v;
      // Each step adds 10 mm of a square wave along the lower edge: k = 1 gives (10, 0), (15, 0),
      // (15, 3), (20, 3). Twenty steps and the two upper corners make 82 vertices.
      for (int k = 0; k < 20; ++k) {
        v.push_back({k * 10.0, 0, 0});
        v.push_back({k * 10.0 + 5, 0, 0});
        v.push_back({k * 10.0 + 5, 3, 0});
        v.push_back({k * 10.0 + 10, 3, 0});
      }
      v.push_back({200, 120, 0});
      v.push_back({0, 120, 0});
      return drawing({lwpolyline(v, true, "CUT")});
    }
  }
}

void BM_PartListOfA6000PartProject(benchmark::State& state) {
  e2e::Server server;
  constexpr int kUploaded = 80;
  for (int i = 0; i < kUploaded; ++i) {
    std::vector<multipart::Part> parts = {{"files", "part" + std::to_string(i) + ".dxf", shop_part(i)}};
    e2e::Reply r = server.request("POST", "/api/upload", multipart::body(parts), {{"Content-Type", multipart::content_type()}});
    if (r.status != 200) state.SkipWithError(("upload answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200)).c_str());
  }
  const fs::path list = server.storage() / "active" / "parts.json";
  if (std::getenv("SHOW_RECORD")) {
    std::ifstream in(list);
    std::fprintf(stderr, "%.1200s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  }
  double per_record = 0;
  // The uploads are done by now, so the loop times only a file size query; the counters are the
  // result. A list of 160,000 bytes would mean 2,000 per part and about 11.4 MiB for 6,000 parts.
  for (auto _ : state) per_record = static_cast<double>(fs::file_size(list)) / kUploaded;
  state.counters["bytes_per_part"] = per_record;
  state.counters["mib_6000_parts"] = per_record * 6000 / (1 << 20);
  state.counters["cap_mib"] = static_cast<double>(project_store::kPartsListCap >> 20);
}

void add(zip_t* za, const std::string& name, const std::string& body) {
  // libzip reads the data only at zip_close, when body may be gone, so it gets a copy. The final 1
  // hands over ownership and libzip calls free, hence malloc. The extra byte keeps the request
  // above zero for empty entries.
  char* copy = static_cast<char*>(malloc(body.size() + 1));
  memcpy(copy, body.data(), body.size());
  zip_file_add(za, name.c_str(), zip_source_buffer(za, copy, body.size(), 1), ZIP_FL_ENC_UTF_8);
}

void open_archive(benchmark::State& state, const std::function<void(zip_t*)>& fill) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tv-bench-texts-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  // Overwrites the value left by an earlier call, whose folder has been deleted.
  setenv("STORAGE_PATH", root.c_str(), 1);
  const fs::path z = root / "p.tvl";
  int err = 0;
  zip_t* za = zip_open(z.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  fill(za);
  // The entries are compressed and written here, so this must come before the loop opens the file.
  zip_close(za);
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    project_store::StagedProject staged = project_store::stage_zip_for_active(z);
    // Replaced on each round, so the counter shows the last unpacking, not a sum or a mean.
    cpu = cpu_seconds() - t0;
    // Deleting the unpacked tree is kept out of the timing, and doing it each round stops the
    // copies from piling up on disk.
    state.PauseTiming();
    project_store::remove_tree_quietly(staged.staging);
    state.ResumeTiming();
  }
  state.counters["unpack_cpu_s"] = cpu;
  fs::remove_all(root);
}

// Empty entries, as many as the argument: the cost per entry should stay flat.
void BM_OpenEmptyEntries(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  open_archive(state, [n](zip_t* za) {
    for (int i = 0; i < n; ++i) add(za, "parts/p" + std::to_string(i) + ".svg", "");
  });
  // Needs the counter that open_archive has just set: 0.5 s for 10,000 entries gives 50 us each.
  state.counters["us_per_entry"] = state.counters["unpack_cpu_s"] * 1e6 / n;
}

void BM_OpenA6000PartProject(benchmark::State& state) {
  open_archive(state, [](zip_t* za) {
    Json list = Json::array();
    for (int i = 0; i < 6000; ++i) {
      add(za, "parts/part" + std::to_string(i) + ".dxf", shop_part(i));
      list.push_back({{"id", std::to_string(i)}, {"filename", "part" + std::to_string(i) + ".dxf"}});
    }
    add(za, "parts.json", list.dump(2));
    // Forty sheets of 200,000 equal characters unpack to 8 MB but take little room in the archive.
    for (int s = 0; s < 40; ++s) add(za, "nesting/result_sheets/sheet_" + std::to_string(s) + ".svg", std::string(200000, 'M'));
  });
}

}  // namespace

BENCHMARK(BM_PartListOfA6000PartProject)->Iterations(1)->Unit(benchmark::kMillisecond);
// From the first size to the last the count grows tenfold; a quadratic cost would raise
// us_per_entry about as much.
BENCHMARK(BM_OpenEmptyEntries)->Arg(10000)->Arg(30000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenA6000PartProject)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
