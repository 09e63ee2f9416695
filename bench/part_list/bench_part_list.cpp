// Part list file work through the route group: POST /api/split-part of a DXF with 1,000
// outlines (each with a round hole), and POST /api/rotate-part of a 20,000-entity DXF (the
// quarter turn, the preview and the list update).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/async/async.h"
#include "platform/dxf/dxf_fixtures.h"
#include "platform/http/http.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"

namespace fs = std::filesystem;
using namespace dxf_fixture;

namespace {

// A temporary storage folder and an in-process server over it, shared by both benchmarks. The
// constructor's order matters: the folder and STORAGE_PATH are set before the storage is reset and
// the parts folder is asked for.
struct Project {
  fs::path dir = fs::temp_directory_path() / ("bench_part_list_" + std::to_string(::getpid()));
  fs::path parts;
  std::unique_ptr<http::Server> server;
  Project() {
    // The process id keeps concurrent runs apart, but ids are reused, so leftovers under the same
    // name are removed first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("STORAGE_PATH", dir.c_str(), 1);
    LocalStorage::reset_storage_for_tests();
    parts = project_store::parts_dir();
    http::ServerOptions o;
    o.check_host = false;
    server = std::make_unique<http::Server>(o);
    server->add_group(views::NestApiView::make_nest_api_bp());
  }
  ~Project() { fs::remove_all(dir); }
  // Blocks until the route's coroutine has finished and returns only the status, so a timed call
  // covers the whole request, including the dump of its small JSON body.
  int post(const std::string& route, const Json& body) {
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = "/api/" + route;
    req.headers.set("Host", "127.0.0.1");
    req.headers.set("Content-Type", "application/json");
    req.body = body.dump();
    return async::run_main_value(server->dispatch(req)).status;
  }
};

Project& project() {
  static Project p;
  return p;
}

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

void BM_SplitDxf1000Outlines(benchmark::State& state) {
  Project& p = project();
  std::vector<Pairs> entities;
  // Squares of 20 on a pitch of 30, 40 to a row, each with a hole of radius 4 at its centre. The
  // last, i = 999, is in column 39 and row 24 at 1170, 720, so the drawing ends at 1190, 740: the
  // width and height given in `source`.
  for (int i = 0; i < 1000; ++i) {
    double x = (i % 40) * 30.0, y = (i / 40) * 30.0;
    entities.push_back(rect(x, y, 20, 20));
    entities.push_back(circle(x + 10, y + 10, 4));
  }
  write(p.parts / "grid.dxf", drawing(entities, 4));
  const Json source = {{"id", "grid"},   {"name", "grid.dxf"}, {"filename", "grid.dxf"}, {"width", 1190},
                       {"height", 740}, {"subpart_count", 1000}, {"quantity", 1}};
  size_t parts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration must split the same single part, so the files of the last split are deleted
    // and the list is set back to the one source entry, outside the timing.
    for (const auto& e : fs::directory_iterator(p.parts))
      if (e.path().filename() != "grid.dxf") fs::remove(e.path());
    part_persistence::save_parts(std::nullopt, Json::array({source}));
    state.ResumeTiming();
    if (p.post("split-part", {{"id", "grid"}}) != 200) state.SkipWithError("split failed");
    // Reading the list back is only for the counter and stays out of the timing.
    state.PauseTiming();
    parts = part_persistence::load_parts().size();
    state.ResumeTiming();
  }
  state.counters["new_parts"] = double(parts);
}
BENCHMARK(BM_SplitDxf1000Outlines)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RotateDxf20000Entities(benchmark::State& state) {
  Project& p = project();
  std::vector<Pairs> entities;
  // Integer division gives 100 rows of 200 short lines. Each spans 0.8 by 0.5 within its own unit
  // cell, so none touches another; the last ends at 199.8, 99.5. The rectangle added next, from
  // -1, -1 to 204, 104, encloses them and sets the 205 by 105 size in the list.
  for (int i = 0; i < 20000; ++i) entities.push_back(line(i % 200, i / 200, i % 200 + 0.8, i / 200 + 0.5));
  entities.push_back(rect(-1, -1, 205, 105));
  write(p.parts / "big.dxf", drawing(entities, 4));
  part_persistence::save_parts(std::nullopt, Json::array({{{"id", "big"}, {"name", "big.dxf"}, {"filename", "big.dxf"},
                                                          {"width", 205}, {"height", 105}, {"quantity", 1}}}));
  // Nothing is reset between iterations, so each request starts from what the one before left.
  for (auto _ : state)
    if (p.post("rotate-part", {{"id", "big"}}) != 200) state.SkipWithError("rotate failed");
}
BENCHMARK(BM_RotateDxf20000Entities)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
