// Small inputs that once cost the square of their size, each to finish in well under 2 s:
// mesh slicing with duplicated faces, outline grouping of many equal, separate or nested squares and
// the engraved marks of a split sent to their groups,
// an upload of many files of one name, a nest request of many parts beside a raster map of as
// many keys, one long contour through the laser program; and how soon a stop request ends a
// long mesh conversion.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/cancel.h"
#include "mesh_converter/mesh_fixtures.h"
#include "platform/async/async.h"
#include "platform/dxf/geom.h"
#include "platform/http/http.h"
#include "support/multipart.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/gcode_generator/laser/laser_gcode.h"
#include "utils/gcode_generator/sheet/sheet_job.h"
#include "utils/mesh_converter/mesh_converter.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/import/nest_helpers.h"
#include "views/NestApiView/part_import/part_svg_ops.h"
#include "views/NestApiView/part_split/routes_part_split.h"

namespace fs = std::filesystem;

namespace {

fs::path scratch(const std::string& what) {
  fs::path d = fs::temp_directory_path() / ("tv-bench-quadratic-" + std::to_string(::getpid()) + "-" + what);
  fs::remove_all(d);
  fs::create_directories(d);
  ::setenv("STORAGE_PATH", d.c_str(), 1);
  LocalStorage::reset_storage_for_tests();
  return d;
}

// A tetrahedron whose face (0, 1, 3) is written `copies` times; the model part compresses
// to a few kilobytes.
std::string duplicated_faces_3mf(const fs::path& path, long copies) {
  std::string model =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><model unit=\"millimeter\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources><object id=\"1\" "
      "type=\"model\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"10\" y=\"0\" z=\"0\"/><vertex "
      "x=\"0\" y=\"10\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"10\"/></vertices><triangles>";
  for (long i = 0; i < copies; ++i) model += "<triangle v1=\"0\" v2=\"1\" v3=\"3\"/>";
  model += "<triangle v1=\"1\" v2=\"2\" v3=\"3\"/><triangle v1=\"2\" v2=\"0\" v3=\"3\"/><triangle v1=\"0\" v2=\"2\" "
           "v3=\"1\"/></triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>";
  const std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Target=\"/3D/3dmodel.model\" "
      "Id=\"rel0\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  const std::pair<const char*, const std::string*> entries[] = {{"_rels/.rels", &rels}, {"3D/3dmodel.model", &model}};
  for (auto [name, text] : entries) {
    zip_source_t* src = zip_source_buffer(z, text->data(), text->size(), 0);
    zip_int64_t idx = zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
  }
  zip_close(z);
  return path.string();
}

void BM_MeshDuplicatedFaces(benchmark::State& state) {
  const fs::path dir = scratch("mesh");
  const std::string in = duplicated_faces_3mf(dir / "dup.3mf", state.range(0));
  for (auto _ : state) mesh_converter::convert_mesh_to_dxf(in, (dir / "dup.dxf").string());
  state.counters["file_KB"] = static_cast<double>(fs::file_size(in)) / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_MeshDuplicatedFaces)->Arg(100'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

dxf::Path square(double x, double y, double s) {
  dxf::Path p({x, y, 0});
  p.line_to({x + s, y, 0});
  p.line_to({x + s, y + s, 0});
  p.line_to({x, y + s, 0});
  p.close();
  return p;
}

// An L of arms 0.5 wide from the corner (c, c) to `end`: the next one's corner lies in its
// box but outside its arms.
dxf::Path ell(double c, double end) {
  dxf::Path p({c, c, 0});
  for (auto [x, y] : {std::pair{end, c}, {end, c + 0.5}, {c + 0.5, c + 0.5}, {c + 0.5, end}, {c, end}}) p.line_to({x, y, 0});
  p.close();
  return p;
}

// range(0): 0 = one pile of equal squares, 1 = a grid of separate ones, 2 = each inside
// the one before, 3 = L shapes each in the box of all before it, held by none.
std::vector<dxf::Path> squares(int64_t layout, int n) {
  std::vector<dxf::Path> out;
  for (int i = 0; i < n; ++i)
    out.push_back(layout == 0   ? square(0, 0, 10)
                  : layout == 1 ? square(i % 150 * 12, i / 150 * 12, 10)
                  : layout == 2 ? square(i, i, 2.0 * (n - i))
                                : ell(i, n + 1.0));
  return out;
}

// Args: layout, squares. `refused`: the grouping gave up at its work bound.
void BM_GroupPathsSquares(benchmark::State& state) {
  const auto paths = squares(state.range(0), static_cast<int>(state.range(1)));
  bool refused = false;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(dxf::group_paths(paths));
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  state.counters["refused"] = refused;
}
BENCHMARK(BM_GroupPathsSquares)
    ->Args({0, 20000})->Args({1, 20000})->Args({2, 20000})->Args({2, 40000})->Args({3, 2000})->Args({3, 4000})
    ->Unit(benchmark::kMillisecond);

void BM_SplitGroupingSquares(benchmark::State& state) {
  const auto paths = squares(state.range(0), 20000);
  for (auto _ : state) benchmark::DoNotOptimize(views::NestApiView::part_split::group_by_bbox(paths));
}
BENCHMARK(BM_SplitGroupingSquares)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Engraved marks of a split going to their groups: 200,000 marks between or far beside a
// grid of 20,000 squares, or on one pile of equal squares (every box holds the mark).
void BM_SplitEngravedMarksToGroups(benchmark::State& state) {
  const auto paths = squares(state.range(0), 20000);
  std::vector<dxf::Box2> boxes;
  for (const auto& p : paths) boxes.push_back(p.bbox());
  std::vector<std::pair<double, double>> marks;
  for (int i = 0; i < 200000; ++i)
    if (i % 3 == 0)
      marks.emplace_back(-500.0 - i % 977, i % 541);  // far beside the grid
    else
      marks.emplace_back(i % 150 * 12 + 11, i / 150 % 134 * 12 + 5);  // in the gaps
  for (auto _ : state) benchmark::DoNotOptimize(views::NestApiView::part_split::nearest_box(boxes, marks));
}
BENCHMARK(BM_SplitEngravedMarksToGroups)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The SVG part file of 20,000 equal squares measured as an import measures it, and split.
void BM_SvgPartOfEqualSquares(benchmark::State& state) {
  const fs::path dir = scratch("svg");
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">";
  for (int i = 0; i < 20000; ++i) svg += "<path d=\"M0 0 L10 0 L10 10 L0 10 Z\"/>";
  svg += "</svg>";
  std::ofstream(dir / "pile.svg") << svg;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dxf_processor::DXFProcessor::get_largest_subpart_size_from_svg((dir / "pile.svg").string()));
    auto out = views::NestApiView::part_split::split_source(dir / "pile.svg", "pile.svg", dir, Json::object());
    for (const auto& f : out.files) fs::remove(dir / f.filename);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SvgPartOfEqualSquares)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1,000 files (the most one upload may carry) all named x.svg, through POST /api/upload;
// the folder already holds the names of the earlier rounds.
void BM_UploadFilesOfOneName(benchmark::State& state) {
  const fs::path dir = scratch("upload");
  http::ServerOptions o;
  o.check_host = false;
  http::Server server(o);
  server.add_group(views::NestApiView::make_nest_api_bp());
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><path d=\"M0 0 L10 0 Z\"/></svg>";
  http::Request req;
  req.method = "POST";
  req.path = req.raw_path = "/api/upload";
  req.headers.set("Host", "127.0.0.1");
  req.headers.set("Content-Type", multipart::content_type());
  req.body = multipart::body(std::vector<multipart::Part>(1000, {"files", "x.svg", svg}));
  for (auto _ : state) {
    http::Request r = req;
    http::Response resp = async::run_main_value(server.dispatch(r));
    if (resp.status != 200) state.SkipWithError(resp.body.c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UploadFilesOfOneName)->Unit(benchmark::kMillisecond)->Iterations(5);

// A nest request of n parts, each with its own id, beside a stored raster map of n part ids;
// the combined input is not drawn (that is the nester's cost, not the request's).
void BM_NestRequestOfManyParts(benchmark::State& state) {
  const fs::path dir = scratch("nest");
  const long n = state.range(0);
  fs::create_directories(project_store::parts_dir());
  std::ofstream(project_store::parts_dir() / "a.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  Json rasters = Json::object(), parts = Json::array();
  for (long i = 0; i < n; ++i) {
    const std::string id = "p" + std::to_string(i);
    rasters[id] = Json::array({Json::object()});
    parts.push_back({{"id", id}, {"filename", "a.svg"}});
  }
  part_persistence::save_raster_map(std::nullopt, rasters);
  part_import::svg_ops::set_generate_combined_svg_for_tests(
      [](const Json&, const fs::path&, double, double, double) {});
  const Json payload = {{"parts", parts}, {"sheet_width", 100}, {"sheet_height", 100}};
  for (auto _ : state) {
    http::Request req;
    async::run_main_value(views::nest_helpers::prepare_nesting_input(req, payload));
  }
  part_import::svg_ops::set_generate_combined_svg_for_tests({});
  fs::remove_all(dir);
}
BENCHMARK(BM_NestRequestOfManyParts)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One saved sheet whose posted metadata holds n keys: each is copied into the list's entry.
void BM_SavedSheetMetaOfManyKeys(benchmark::State& state) {
  const fs::path dir = scratch("sheetmeta");
  Json meta = Json::object();
  for (long i = 0; i < state.range(0); ++i) meta["k" + std::to_string(i)] = i;
  const Json sheets = Json::array({{{"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}}});
  const Json sheet_meta = Json::array({meta});
  for (auto _ : state) part_persistence::save_nesting_result(sheets, sheet_meta);
  fs::remove_all(dir);
}
BENCHMARK(BM_SavedSheetMetaOfManyKeys)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LaserProgramOneLongContour(benchmark::State& state) {
  gcode_generator::LaserGcodeParams p;
  p.cut_speed = 1000.0;
  p.s_value = 800;
  p.max_s = 1000.0;
  p.passes = 1;
  p.laser_mode = "M4";
  p.generated_date = "2025-03-14";
  Contour ring;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i)
    ring.push_back({7000 + 6400 * std::cos(2 * M_PI * i / n), 7000 + 6400 * std::sin(2 * M_PI * i / n)});
  p.contours = {ring};
  for (auto _ : state) benchmark::DoNotOptimize(gcode_generator::_build_gcode(p));
}
BENCHMARK(BM_LaserProgramOneLongContour)->Arg(400'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same contour as a sheet drawing through the whole sheet job (reading, order, kerf,
// program and preview); range(0) is the kerf in thousandths of a millimetre.
void BM_SheetJobOneLongContour(benchmark::State& state) {
  const int n = 400'000;
  std::string d;
  d.reserve(static_cast<size_t>(n) * 24);
  char buf[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%s%.4f %.4f", i ? " L" : "M", 7000 + 6400 * std::cos(2 * M_PI * i / n),
                  7000 + 6400 * std::sin(2 * M_PI * i / n));
    d += buf;
  }
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 14000 14000\"><path d=\"" + d +
                          " Z\"/></svg>";
  const Json settings = {{"cut_speed", 800}, {"laser_power", 80}, {"passes", 1},
                         {"kerf", static_cast<double>(state.range(0)) / 1000.0}};
  for (auto _ : state) benchmark::DoNotOptimize(gcode_generator::GCodeGenerator::generate_sheet(svg, settings, 0));
}
BENCHMARK(BM_SheetJobOneLongContour)->Arg(0)->Arg(150)->Unit(benchmark::kMillisecond)->Iterations(1);

// A 3MF that unpacks to 20 M triangle elements: the conversion is stopped 300 ms in; the
// counter is the time from the request to the end of the call.
void BM_StopEndsALongConversion(benchmark::State& state) {
  const fs::path dir = scratch("stop");
  const std::string in = duplicated_faces_3mf(dir / "big.3mf", 20'000'000);
  for (auto _ : state) {
    cancel::Source source;
    auto run = std::async(std::launch::async, [&] {
      try {
        mesh_converter::convert_mesh_to_dxf(in, (dir / "big.dxf").string(), source.token());
      } catch (const cancel::Stopped&) {
      }
      return std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    source.request_stop();
    const auto ended = run.get();
    state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(ended - asked).count();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StopEndsALongConversion)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
