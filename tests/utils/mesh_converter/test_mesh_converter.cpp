// Meshes to DXF: the candidate choice, frames, projections, layers and errors; every DXF
// audited with ezdxf.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/json.h"
#include "platform/geos/geos.h"
#include "utils/mesh_converter/mesh_converter.h"
#include "mesh_converter/mesh_fixtures.h"

namespace fs = std::filesystem;
using namespace mesh_fixtures;
using mesh_converter::convert_mesh_to_dxf;

namespace {

class Mesh : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-mesh-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  // Converts and audits: {"errors", "layers" (of the entities), "count", "bbox"}.
  Json convert(const std::string& input) {
    std::string out = (dir_ / "out.dxf").string();
    convert_mesh_to_dxf(input, out);
    return audit(out);
  }
  Json audit(const std::string& dxf) {
    std::string script = (dir_ / "audit.py").string();
    std::ofstream(script) << R"(import sys, json, ezdxf
from ezdxf import bbox
doc = ezdxf.readfile(sys.argv[1])
auditor = doc.audit()
msp = doc.modelspace()
ext = bbox.extents(msp)
print(json.dumps({"errors": len(auditor.errors), "layers": sorted({e.dxf.layer for e in msp}),
  "table": doc.layers.has_entry(next(iter(msp)).dxf.layer), "count": len(msp),
  "bbox": [round(v, 6) for v in (ext.extmin.x, ext.extmin.y, ext.extmax.x, ext.extmax.y)]}))
)";
    std::string cmd = "/usr/bin/python3 " + script + " " + dxf + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
    try {
      return Json::parse(text);
    } catch (...) {
      ADD_FAILURE() << text;
      return Json::object();
    }
  }
  std::string error_of(const std::string& input) {
    try {
      convert_mesh_to_dxf(input, (dir_ / "out.dxf").string());
    } catch (const mesh_converter::MeshConversionError& e) {
      return e.what();
    }
    return "";
  }
  fs::path dir_;
};

Json bbox(double w, double h) { return Json::array({0.0, 0.0, w, h}); }

}  // namespace

TEST_F(Mesh, CandidatesAndFramesAcrossFormats) {
  struct Case {
    const char* name;
    Soup soup;
    Json bbox;
    size_t count;
  } cases[] = {
      {"cube", box({0, 0, 0}, {10, 10, 10}), bbox(10, 10), 1},          // Z wins the tie
      {"flat box", box({5, 5, 0}, {105, 55, 2}), bbox(100, 50), 1},     // Z: 5000
      {"tall box", box({0, 0, 0}, {2, 50, 100}), bbox(50, 100), 1},     // X frame is (y, z)
      {"deep box", box({0, 0, 0}, {50, 2, 100}), bbox(50, 100), 1},     // Y frame is (x, z)
      {"tube", tube(20, 15, 5, 32), bbox(40, 40), 2},                   // outer ring and hole
      {"plate", plate(30, 20), bbox(30, 20), 1},                        // only the projection
  };
  for (const auto& c : cases) {
    for (int fmt = 0; fmt < 4; ++fmt) {
      std::string in;
      if (fmt == 0) in = put("m.stl", ascii_stl(c.soup));
      if (fmt == 1) in = put("m.stl", binary_stl(c.soup));
      if (fmt == 2) in = put("m.stl", binary_stl(c.soup, "solid but binary"));
      if (fmt == 3) {
        three_mf({c.soup}, (dir_ / "m.3mf").string());
        in = (dir_ / "m.3mf").string();
      }
      Json a = convert(in);
      EXPECT_EQ(a["errors"], 0) << c.name << " " << fmt;
      EXPECT_EQ(a["bbox"], c.bbox) << c.name << " " << fmt;
      EXPECT_EQ(a["count"], c.count) << c.name << " " << fmt;
      EXPECT_EQ(a["layers"], Json::array({"CONTOUR"}));
    }
  }
}

TEST_F(Mesh, SectionsAndNesting) {
  auto m = mesh_converter::read_stl(binary_stl(tube(20, 15, 5, 64)));
  auto z = mesh_converter::section(m, 2, 2.5);
  EXPECT_EQ(z.rings.size(), 2u);
  double want = 0.5 * 64 * std::sin(2 * M_PI / 64) * (20 * 20 - 15 * 15);
  EXPECT_NEAR(z.area, want, 1e-3);  // float vertices
  auto cube = mesh_converter::read_stl(ascii_stl(box({0, 0, 0}, {10, 10, 10})));
  for (int axis : {0, 1, 2}) EXPECT_DOUBLE_EQ(mesh_converter::section(cube, axis, 5).area, 100) << axis;
  // A plane through the bottom face: its vertices count as above, so nothing is crossed.
  EXPECT_TRUE(mesh_converter::section(cube, 2, 0).rings.empty());
  EXPECT_TRUE(mesh_converter::section(cube, 2, 10.5).rings.empty());
}

TEST_F(Mesh, TwoObjectsAreJoinedFirst) {
  three_mf({box({0, 0, 0}, {10, 10, 10}), box({20, 0, 0}, {30, 10, 10})}, (dir_ / "two.3mf").string());
  Json a = convert((dir_ / "two.3mf").string());
  EXPECT_EQ(a["bbox"], bbox(30, 10));  // centre x = 15 misses both; Z holds both squares
  EXPECT_EQ(a["count"], 2);
}

TEST_F(Mesh, Layers) {
  std::string in = put("c.stl", ascii_stl(box({0, 0, 0}, {10, 10, 10})));
  struct Case {
    const char* settings;
    const char* layer;
  } cases[] = {
      {nullptr, "CONTOUR"},
      {R"({"general_settings": {"layer_mapping_cut": "CONTOUR, OUTLINE, CUT, 0"}})", "CONTOUR"},
      {R"({"general_settings": {"layer_mapping_cut": ""}})", "CONTOUR"},
      {R"({"general_settings": {"layer_mapping_cut": ",CUT"}})", "CONTOUR"},
      {R"({"general_settings": {"layer_mapping_cut": "  outer cut , CUT"}})", "outer cut"},
      {R"({"general_settings": {}})", "CONTOUR"},
      {"not json", "CONTOUR"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "settings.json");
    if (c.settings) put("settings.json", c.settings);
    Json a = convert(in);
    EXPECT_EQ(a["layers"], Json::array({c.layer})) << (c.settings ? c.settings : "none");
    EXPECT_EQ(a["table"], true);
  }
  put("settings.json", R"({"general_settings": {"layer_mapping_cut": 5}})");
  EXPECT_EQ(error_of(in).rfind("Mesh conversion failed: ", 0), 0u);
  put("settings.json", R"({"general_settings": []})");
  EXPECT_EQ(error_of(in).rfind("Mesh conversion failed: ", 0), 0u);
}

TEST_F(Mesh, Errors) {
  std::string missing = (dir_ / "nothing.stl").string();
  EXPECT_EQ(error_of(missing), "Input file not found: " + missing);
  EXPECT_FALSE(fs::exists(dir_ / "out.dxf"));
  three_mf({}, (dir_ / "empty.3mf").string());
  EXPECT_EQ(error_of((dir_ / "empty.3mf").string()), "File contains no geometry.");
  EXPECT_EQ(error_of(put("bad.stl", "this is not a mesh")).rfind("Mesh conversion failed: ", 0), 0u);
  EXPECT_EQ(error_of(put("bad.3mf", "PK not really")).rfind("Mesh conversion failed: ", 0), 0u);
  // A single triangle: every section is an open chain and the projection is the triangle.
  Soup tri{{{0, 0, 0}, {4, 0, 0}, {0, 3, 0}}};
  EXPECT_EQ(convert(put("t.stl", ascii_stl(tri)))["bbox"], bbox(4, 3));
  // A line of zero area everywhere.
  Soup sliver{{{0, 0, 0}, {4, 0, 0}, {8, 0, 0}}};
  EXPECT_EQ(error_of(put("s.stl", ascii_stl(sliver))),
            "Could not extract a valid 2D profile from the 3D mesh (tried both slicing and projection).");
  // An area of exactly 1e-06 is not enough.
  Soup tiny;
  quad(tiny, {0, 0, 0}, {0.5, 0, 0}, {0.5, 2e-06, 0}, {0, 2e-06, 0});
  EXPECT_NE(error_of(put("tiny.stl", ascii_stl(tiny))), "");
}

// A model part that unpacks to more than 100 times its packed size is refused before it is
// inflated, and one whose package understates its size is refused as soon as it says more;
// the first MiB is always allowed. The reading estimate counts only what is read.
TEST_F(Mesh, ModelPartsThatUnpackFarBeyondTheirPackageAreRefused) {
  const Soup cube = box({0, 0, 0}, {10, 10, 10});
  const std::string small = (dir_ / "small.3mf").string(), padded = (dir_ / "padded.3mf").string();
  const std::string small_bytes = three_mf({cube}, small, 900 << 10);  // far past 100:1, but under a MiB
  EXPECT_EQ(convert(small)["bbox"], bbox(10, 10));
  const std::string padded_bytes = three_mf({cube}, padded, 64 << 20);
  const std::string err = error_of(padded);
  EXPECT_EQ(err.rfind("Mesh conversion failed: the 3MF model unpacks to more than 100 times its packed size (", 0), 0u)
      << err;
  EXPECT_EQ(mesh_converter::reading_estimate(padded), 1u << 20);
  EXPECT_EQ(mesh_converter::reading_estimate(padded_bytes, ".3mf"), 1u << 20);
  EXPECT_GT(mesh_converter::reading_estimate(small_bytes, ".3mf"), 2u * (900 << 10));
  EXPECT_EQ(mesh_converter::reading_estimate(small_bytes, ".3mf"), mesh_converter::reading_estimate(small));

  // The same package claiming an unpacked size of 4 KiB in both of its headers.
  std::string lying = padded_bytes;
  const std::string name = "3D/3dmodel.model";
  for (size_t at = lying.find(name); at != std::string::npos; at = lying.find(name, at + 1)) {
    const bool central = lying.compare(at - 46, 4, "PK\x01\x02") == 0;
    const bool local = lying.compare(at - 30, 4, "PK\x03\x04") == 0;
    if (!central && !local) continue;
    const uint32_t claimed = 4096;
    std::memcpy(lying.data() + at - (central ? 46 - 24 : 30 - 22), &claimed, 4);
  }
  const std::string lie = put("lying.3mf", lying);
  EXPECT_EQ(mesh_converter::reading_estimate(lie), (1u << 20) + 2 * 4096);
  EXPECT_EQ(error_of(lie).rfind("Mesh conversion failed: ", 0), 0u);
}

TEST_F(Mesh, TriangleCap) {
  mesh_converter::Limits l;
  l.max_triangles = 10;
  mesh_converter::set_limits_for_tests(l);
  std::string err = error_of(put("c.stl", binary_stl(tube(20, 15, 5, 8))));
  mesh_converter::set_limits_for_tests({});
  EXPECT_EQ(err, "Mesh conversion failed: the mesh has more than 10 triangles");
}

// Piles that used to cost the square of their size: copies of faces, many faces on one
// edge, many separate bodies. The outline is what the mesh without the pile gives.
TEST_F(Mesh, DuplicatedFacesAndSharedEdges) {
  Soup cube = box({0, 0, 0}, {10, 10, 10});
  Soup piled = cube;
  for (int i = 0; i < 100000; ++i) piled.push_back(cube[4 + i % 8]);  // the side faces
  auto m = mesh_converter::read_stl(binary_stl(piled));
  EXPECT_EQ(m.faces.size(), cube.size());  // copies dropped, whatever their corner order
  for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(mesh_converter::section(m, axis, 5).area, 100, 1e-9) << axis;
  EXPECT_EQ(convert(put("piled.3mf", three_mf({piled}, (dir_ / "piled.3mf").string())))["bbox"], bbox(10, 10));

  // 100,000 distinct faces hinged on one edge that crosses the plane: its cut point has
  // that many segments, each walked once.
  mesh_converter::Mesh book;
  book.vertices = {{0, 0, 0}, {0, 0, 10}};
  for (uint32_t i = 0; i < 100000; ++i) {
    double a = 2 * M_PI * i / 100000;
    book.vertices.push_back({std::cos(a), std::sin(a), 5 + 4 * std::sin(3 * a)});
    book.faces.push_back({0, 1, i + 2});
  }
  auto o = mesh_converter::section(book, 2, 5);
  size_t points = 0;
  for (const auto& c : o.chains) points += c.size();
  for (const auto& r : o.rings) points += r.size();
  EXPECT_GE(points, 100000u);

  // 10,000 separate cubes side by side: 10,000 rings nested in nothing.
  Soup field;
  for (int i = 0; i < 10000; ++i) {
    Soup c = box({3.0 * (i % 100), 3.0 * (i / 100), 0}, {3.0 * (i % 100) + 2, 3.0 * (i / 100) + 2, 2});
    field.insert(field.end(), c.begin(), c.end());
  }
  auto cubes = mesh_converter::read_stl(binary_stl(field));
  EXPECT_NEAR(mesh_converter::section(cubes, 2, 1).area, 40000, 1e-6);
}

TEST_F(Mesh, PointsThatAreNotFiniteAreRefused) {
  for (const char* v : {"inf", "nan", "-inf"}) {
    std::string stl = ascii_stl(box({0, 0, 0}, {1, 1, 1}));
    stl.replace(stl.find("vertex ") + 7, 1, v);
    EXPECT_EQ(error_of(put("n.stl", stl)),
              "Mesh conversion failed: the mesh has a point whose coordinates are not all finite numbers")
        << v;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.dxf"));
}

TEST_F(Mesh, StopRequestEndsTheConversionWithoutOutput) {
  const std::string in = put("tube.stl", binary_stl(tube(100, 90, 20, 2000)));
  cancel::Source gone;
  gone.request_stop();
  EXPECT_THROW(convert_mesh_to_dxf(in, (dir_ / "out.dxf").string(), gone.token()), cancel::Stopped);
  EXPECT_FALSE(fs::exists(dir_ / "out.dxf"));
  cancel::Source stays;
  EXPECT_TRUE(convert_mesh_to_dxf(in, (dir_ / "out.dxf").string(), stays.token()));
}

namespace {

// The covered region the plain way: every face projected onto the grid of 2^-40 of the
// largest coordinate's magnitude, merged by one GEOS union.
tvgeos::Geometry exact_projection(const tvgeos::Context& ctx, const mesh_converter::Mesh& m, int axis) {
  const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
  double largest = 0;
  for (const auto& f : m.faces)
    for (uint32_t i : f) largest = std::max({largest, std::fabs(m.vertices[i][u]), std::fabs(m.vertices[i][v])});
  int exponent = 0;
  std::frexp(largest, &exponent);
  const double grid = std::ldexp(1.0, exponent - 40);
  std::vector<GEOSGeometry*> tris;
  for (const auto& f : m.faces) {
    Point p[3];
    for (int k = 0; k < 3; ++k)
      p[k] = {std::round(m.vertices[f[k]][u] / grid) * grid, std::round(m.vertices[f[k]][v] / grid) * grid};
    if ((p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y) == 0) continue;
    tris.push_back(tvgeos::Geometry::polygon(ctx, std::span<const Point>(p, 3)).release());
  }
  tvgeos::Geometry coll(ctx, GEOSGeom_createCollection_r(ctx.handle(), GEOS_GEOMETRYCOLLECTION, tris.data(),
                                                         static_cast<unsigned>(tris.size())));
  return tvgeos::Geometry(ctx, GEOSUnaryUnion_r(ctx.handle(), coll.get()));
}

// The region an outline's rings enclose, even-odd.
tvgeos::Geometry region_of(const tvgeos::Context& ctx, const mesh_converter::Outline& o) {
  tvgeos::Geometry acc(ctx, GEOSGeom_createEmptyPolygon_r(ctx.handle()));
  for (const auto& r : o.rings) {
    std::vector<Point> pts;
    for (const auto& p : r) pts.push_back({p[0], p[1]});
    tvgeos::Geometry ring = tvgeos::Geometry::polygon(ctx, pts);
    acc = tvgeos::Geometry(ctx, GEOSSymDifference_r(ctx.handle(), acc.get(), ring.get()));
  }
  return acc;
}

// A flat ramp winding twice round the axis, widening as it goes: seen from above, its
// faces share edges and lie side by side, yet the second turn lies over the first.
Soup winding_ramp(int steps) {
  Soup s;
  auto pt = [&](double rad, int i) {
    double a = 4 * M_PI * i / steps;
    return V{rad * std::cos(a), rad * std::sin(a), 0.1 * i};
  };
  for (int i = 0; i < steps; ++i) {
    double r0 = 10 + 6.0 * i / steps, r1 = 10 + 6.0 * (i + 1) / steps;
    quad(s, pt(r0, i), pt(r0 + 5, i), pt(r1 + 5, i + 1), pt(r1, i + 1));
  }
  return s;
}

}  // namespace

// The projection merges patches of faces and leaves out faces buried under others; what
// it covers must be what the plain union of all faces covers.
TEST_F(Mesh, ProjectionCoversWhatThePlainUnionCovers) {
  Soup tjoint = box({0, 0, 0}, {10, 10, 10});
  // A face split in two along one edge of the box: a vertex in the middle of the other face's edge.
  tjoint.push_back({{0, 0, 20}, {10, 0, 20}, {5, 10, 20}});
  tjoint.push_back({{10, 0, 20}, {20, 0, 20}, {10, 10, 20}});
  tjoint.push_back({{0, 0, 20}, {5, 10, 20}, {0, 10, 21}});
  Soup grid;  // a flat patch whose outline has points in line
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) quad(grid, {i + 0.0, j + 0.0, 0}, {i + 1.0, j + 0.0, 0}, {i + 1.0, j + 1.0, 0}, {i + 0.0, j + 1.0, 0});
  struct Case {
    const char* name;
    Soup soup;
  } cases[] = {
      {"sphere", sphere(10, 21, 20)},
      {"tube", tube(20, 15, 5, 48)},
      {"random triangles", random_triangles(3000, 100)},
      {"few random triangles", random_triangles(40, 10, 7)},
      {"winding ramp", winding_ramp(400)},
      {"t-junction", tjoint},
      {"grid", grid},
  };
  tvgeos::Context ctx;
  for (const auto& c : cases) {
    auto m = mesh_converter::read_stl(binary_stl(c.soup));
    for (int axis : {2, 0, 1}) {
      auto o = mesh_converter::projection(m, axis);
      tvgeos::Geometry want = exact_projection(ctx, m, axis);
      if (want.is_empty()) {  // seen edge-on
        EXPECT_TRUE(o.rings.empty()) << c.name << " " << axis;
        continue;
      }
      tvgeos::Geometry got = region_of(ctx, o);
      tvgeos::Geometry diff(ctx, GEOSSymDifference_r(ctx.handle(), want.get(), got.get()));
      const double area = want.area();
      EXPECT_NEAR(o.area, area, 1e-9 * area) << c.name << " " << axis;
      EXPECT_LE(diff.area(), 1e-9 * area) << c.name << " " << axis;
      EXPECT_NEAR(got.envelope().x0, want.envelope().x0, 1e-9) << c.name << " " << axis;
      EXPECT_NEAR(got.envelope().y1, want.envelope().y1, 1e-9) << c.name << " " << axis;
      EXPECT_EQ(GEOSGetNumGeometries_r(ctx.handle(), got.get()), GEOSGetNumGeometries_r(ctx.handle(), want.get()))
          << c.name << " " << axis;
    }
  }
}

namespace {

// Polls a condition another thread brings about; fails after a generous time.
template <typename F>
bool eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

// Long thin faces lying across each other: the union counts the crossings of each merge
// before it and stops once they pass the cap, and the whole conversion ends there. Meshes
// that cross little project under the same small cap to what the plain union covers.
TEST_F(Mesh, CrossingThinFacesStopAtTheCrossingCap) {
  mesh_converter::Limits l;
  l.max_projection_crossings = 2000;
  mesh_converter::set_limits_for_tests(l);
  const std::string slivers = put("slivers.stl", binary_stl(crossing_slivers(3000, 100, 0.5)));
  EXPECT_EQ(error_of(slivers), "Mesh conversion failed: the projected faces cross each other more than 2000 times");
  EXPECT_FALSE(fs::exists(dir_ / "out.dxf"));
  auto m = mesh_converter::read_stl(binary_stl(crossing_slivers(3000, 100, 0.5)));
  for (int axis : {2, 0, 1}) EXPECT_THROW(mesh_converter::projection(m, axis), mesh_converter::WorkLimit) << axis;

  tvgeos::Context ctx;
  for (const Soup& soup : {sphere(10, 21, 20), tube(20, 15, 5, 48), winding_ramp(400), random_triangles(40, 10, 7)}) {
    auto mesh = mesh_converter::read_stl(binary_stl(soup));
    for (int axis : {2, 0, 1}) {
      auto o = mesh_converter::projection(mesh, axis);
      tvgeos::Geometry want = exact_projection(ctx, mesh, axis);
      if (want.is_empty()) continue;
      tvgeos::Geometry got = region_of(ctx, o);
      tvgeos::Geometry diff(ctx, GEOSSymDifference_r(ctx.handle(), want.get(), got.get()));
      EXPECT_LE(diff.area(), 1e-9 * want.area()) << soup.size() << " " << axis;
    }
  }
  EXPECT_EQ(convert(put("tube.stl", binary_stl(tube(20, 15, 5, 48))))["bbox"], bbox(40, 40));

  // A wavy wall standing up, open: seen from above or from the side it folds over itself
  // many times, seen from the front it is a square. The projection with the largest box
  // goes first; the others, whose boxes hold less than its area, are not merged.
  Soup wall;
  auto pt = [](int i, int j) {
    const double x = 2.0 * i, z = 2.0 * j;
    return V{x, 5 * std::sin(x / 3) * std::cos(z / 4), z};
  };
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 50; ++j) quad(wall, pt(i, j), pt(i + 1, j), pt(i + 1, j + 1), pt(i, j + 1));
  auto walled = mesh_converter::read_stl(binary_stl(wall));
  EXPECT_THROW(mesh_converter::projection(walled, 2), mesh_converter::WorkLimit);
  EXPECT_EQ(convert(put("wall.stl", binary_stl(wall)))["bbox"], bbox(100, 100));
  mesh_converter::set_limits_for_tests({});
}

// Faces whose coordinates run from 1e-32 to 1e37 (a fuzzer's find of 400 faces) sent the
// union into retries without end; on the grid of their largest coordinate they merge at
// once. A projection ended early, at its CPU allowance or on a stop, gives back all it
// built: GEOS, which leaks part of an interrupted operation, is only stopped between calls.
TEST_F(Mesh, WildlyDifferentCoordinatesMergeAndAProjectionEndedEarlyFreesAll) {
  std::ifstream in(TV_FUZZ_DIR "/mesh_stl/corpus/mixed_magnitudes.stl", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  const auto mixed = mesh_converter::read_stl(bytes);
  for (int axis : {2, 0, 1}) {
    const mesh_converter::Work hang_guard({}, 60);
    EXPECT_GT(mesh_converter::projection(mixed, axis, hang_guard).area, 0) << axis;
  }

  const auto slivers = mesh_converter::read_stl(binary_stl(crossing_slivers(250, 100, 0.5)));
  auto in_use = [] { return ::mallinfo2().uordblks; };
  (void)mesh_converter::projection(slivers, 2);  // GEOS's allocations on first use stay
  const size_t before = in_use();
  int ended = 0;
  for (double seconds : {0.0, 1e-3, 1e-2, 5e-2, 0.2}) {
    try {
      (void)mesh_converter::projection(slivers, 2, mesh_converter::Work({}, seconds));
    } catch (const mesh_converter::WorkLimit& e) {
      ++ended;
      EXPECT_TRUE(std::string_view(e.what()).starts_with("the mesh takes more than ")) << e.what();
    }
  }
  for (int k : {1, 5, 10, 15}) {
    cancel::Source src;
    int calls = 0;
    EXPECT_THROW(mesh_converter::projection(slivers, 2, src.token(),
                                            [&](uint64_t) {
                                              if (++calls == k) src.request_stop();
                                            }),
                 cancel::Stopped)
        << k;
  }
  EXPECT_GE(ended, 3);
  EXPECT_LT(in_use() - before, 16u << 10);
}

// One CPU allowance covers the whole conversion, its sections too: past it the conversion
// ends, naming the allowance (a base and a share per face), and writes nothing.
TEST_F(Mesh, TheWholeConversionHasOneCpuAllowance) {
  const std::string cube = put("cube.stl", binary_stl(box({0, 0, 0}, {10, 10, 10})));  // 12 faces
  mesh_converter::Limits l;
  l.max_conversion_cpu_seconds = 0;
  l.conversion_cpu_seconds_per_face = 1e-9;
  mesh_converter::set_limits_for_tests(l);
  EXPECT_EQ(error_of(cube), "Mesh conversion failed: the mesh takes more than 1.2e-08 s of work to convert");
  EXPECT_FALSE(fs::exists(dir_ / "out.dxf"));
  l.max_conversion_cpu_seconds = 60;  // a hang guard: far more than they need
  mesh_converter::set_limits_for_tests(l);
  EXPECT_EQ(convert(cube)["bbox"], bbox(10, 10));
  mesh_converter::set_limits_for_tests({});
}

// A file cannot aim its points at one slot of the readers' tables: points built against a
// fixed hash of their bits read as fast as any, well within an allowance of a second, and
// the allowance is held as the reading goes, not only once it is done.
TEST_F(Mesh, CraftedPointsReadInLinearTimeWithinTheAllowance) {
  const Soup aimed = slot_aimed_triangles(40000);  // 120,000 points
  mesh_converter::Limits l;
  l.max_conversion_cpu_seconds = 1;
  mesh_converter::set_limits_for_tests(l);
  const std::string kNoProfile =
      "Could not extract a valid 2D profile from the 3D mesh (tried both slicing and projection).";
  EXPECT_EQ(error_of(put("aimed.stl", ascii_stl(aimed))), kNoProfile);
  three_mf({aimed}, (dir_ / "aimed.3mf").string());
  EXPECT_EQ(error_of((dir_ / "aimed.3mf").string()), kNoProfile);
  l.conversion_cpu_seconds_per_face = 0;
  mesh_converter::set_limits_for_tests(l);
  const mesh_converter::Work spent(cancel::Token{}, 0);
  EXPECT_THROW(mesh_converter::read_stl(binary_stl(sphere(50, 101, 100)), spent), mesh_converter::WorkLimit);
  mesh_converter::set_limits_for_tests({});
}

// Each pair that meets is counted once, whichever cells of the count it spans, up to the
// cap; pairs meeting only at an end they share are not counted.
TEST(MeshCrossings, EachMeetingPairOnceUpToTheCap) {
  using mesh_converter::Segment;
  uint64_t x = 12345;
  auto next = [&](double size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return size * static_cast<double>(x >> 11) / 9007199254740992.0;
  };
  // Generic segments: the plain test of every pair decides.
  auto plain = [](const std::vector<Segment>& s) {
    auto side = [](const mesh_converter::P2& a, const mesh_converter::P2& b, const mesh_converter::P2& c) {
      double o = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
      return (o > 0) - (o < 0);
    };
    uint64_t n = 0;
    for (size_t i = 0; i < s.size(); ++i)
      for (size_t j = i + 1; j < s.size(); ++j)
        n += side(s[i].a, s[i].b, s[j].a) * side(s[i].a, s[i].b, s[j].b) < 0 &&
             side(s[j].a, s[j].b, s[i].a) * side(s[j].a, s[j].b, s[i].b) < 0;
    return n;
  };
  std::vector<Segment> long_ones, short_ones, fan, grid, in_line;
  for (int i = 0; i < 400; ++i) long_ones.push_back({{next(100), next(100)}, {next(100), next(100)}});
  for (int i = 0; i < 3000; ++i) {
    double px = next(100), py = next(100);
    short_ones.push_back({{px, py}, {px + next(4) - 2, py + next(4) - 2}});
  }
  for (int i = 0; i < 500; ++i) fan.push_back({{50, 50}, {next(100), next(100)}});
  for (int i = 0; i < 10; ++i) {
    grid.push_back({{0, double(i)}, {9, double(i)}});
    grid.push_back({{double(i), 0}, {double(i), 9}});
  }
  in_line = {{{0, 0}, {2, 0}}, {{1, 0}, {3, 0}}, {{2, 0}, {4, 0}}, {{0, 0}, {2, 0}}, {{5, 0}, {6, 0}}};
  std::vector<Segment> on_one_line;  // each overlaps the next: a box of no height
  for (int i = 0; i < 100; ++i) on_one_line.push_back({{double(i), 0}, {i + 1.5, 0}});
  struct Case {
    const char* name;
    const std::vector<Segment>& segs;
    uint64_t want;
  } cases[] = {
      {"long", long_ones, plain(long_ones)},
      {"short", short_ones, plain(short_ones)},
      {"fan", fan, 0},
      {"grid", grid, 100 - 4},  // the corners are shared ends
      {"in line", in_line, 3},  // overlaps; copies and touching ends add nothing
      {"on one line", on_one_line, 99},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mesh_converter::count_crossings(c.segs, 1'000'000'000), c.want) << c.name;
    if (c.want > 1) {
      EXPECT_EQ(mesh_converter::count_crossings(c.segs, c.want / 2), c.want / 2 + 1) << c.name;
    }
  }
  EXPECT_GT(plain(long_ones), 10'000u);
  EXPECT_GT(plain(short_ones), 100u);
}

// What the union holds grows with the crossings, not the faces, and goes to the budget
// before each merge: a conversion whose union does not fit beside another holder waits
// for it, a stop ends the union between merges, and all of it is given back afterwards.
TEST_F(Mesh, TheUnionsMemoryIsReservedAsItGrows) {
  auto heard = [](const mesh_converter::Mesh& m) {
    uint64_t most = 0;
    mesh_converter::projection(m, 2, {}, [&](uint64_t b) { most = std::max(most, b); });
    return most;
  };
  const Soup slivers = crossing_slivers(250, 100, 0.5);
  const uint64_t crossing = heard(mesh_converter::read_stl(binary_stl(slivers)));
  const uint64_t closed = heard(mesh_converter::read_stl(binary_stl(sphere(50, 101, 100))));  // 20,000 faces
  EXPECT_GT(crossing, 4 * closed);
  EXPECT_GT(crossing, 10'000'000u);  // some 30,000 crossings
  Soup apart;  // 20,000 separate faces, no crossings: each a GEOS piece of its own, held at once
  for (int i = 0; i < 20000; ++i) {
    const double x = 3.0 * (i % 100), y = 3.0 * (i / 100);
    apart.push_back({{x, y, 0}, {x + 1, y, 0}, {x, y + 1, 0}});
  }
  EXPECT_GE(heard(mesh_converter::read_stl(binary_stl(apart))), 20000u * 4 * 100);

  cancel::Source src;
  EXPECT_THROW(mesh_converter::projection(mesh_converter::read_stl(binary_stl(slivers)), 2, src.token(),
                                          [&](uint64_t) { src.request_stop(); }),
               cancel::Stopped);

  mesh_converter::Limits l;
  l.memory_budget_bytes = 8 << 20;
  mesh_converter::set_limits_for_tests(l);
  const std::string in = put("slivers.stl", binary_stl(slivers));
  const std::string out = (dir_ / "out.dxf").string();
  auto& budget = mesh_converter::memory_budget();
  {
    auto other = budget.reserve(6 << 20, {});  // the reading and the faces still fit beside it
    std::thread t([&] { convert_mesh_to_dxf(in, out); });
    EXPECT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    EXPECT_FALSE(fs::exists(out));
    other = {};
    t.join();
  }
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(budget.in_use(), 0u);
  mesh_converter::set_limits_for_tests({});
}


// Conversions at once share one byte budget: one that does not fit waits until memory is
// given back, and a stop request ends the wait without output.
TEST_F(Mesh, ParallelConversionsWaitForTheMemoryBudget) {
  const std::string in = put("tube.stl", binary_stl(tube(20, 15, 5, 64)));
  const std::string out = (dir_ / "out.dxf").string();
  auto& budget = mesh_converter::memory_budget();
  {
    auto all = budget.reserve(mesh_converter::limits().memory_budget_bytes, {});
    std::thread t([&] { convert_mesh_to_dxf(in, out); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    EXPECT_FALSE(fs::exists(out));
    all = {};  // given back
    t.join();
    EXPECT_TRUE(fs::exists(out));
  }
  fs::remove(out);
  {
    auto all = budget.reserve(mesh_converter::limits().memory_budget_bytes, {});
    cancel::Source src;
    bool stopped = false;
    std::thread t([&] {
      try {
        convert_mesh_to_dxf(in, out, src.token());
      } catch (const cancel::Stopped&) {
        stopped = true;
      }
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    src.request_stop();
    t.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

// A ticket waits in the same line as the blocking reservations, with no thread: it is
// granted (its call-back run) by the release that made room, in order, and a ticket given
// up before its turn leaves nothing held.
TEST_F(Mesh, TicketsWaitInLineWithoutAThread) {
  mesh_converter::Limits l;
  l.memory_budget_bytes = 100;
  mesh_converter::set_limits_for_tests(l);
  mesh_converter::MemoryBudget budget;
  std::atomic<int> calls{0};
  {
    auto now = budget.request(40, [&] { ++calls; });  // fits: granted inside the call
    EXPECT_TRUE(now.granted());
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  auto all = budget.reserve(100, {});
  std::thread::id granted_on;
  auto first = budget.request(60, [&] { granted_on = std::this_thread::get_id(); });
  auto withdrawn = budget.request(10, [&] { ++calls; });
  std::atomic<bool> blocked_done{false};
  std::thread blocked([&] {
    auto r = budget.reserve(50, {});  // behind the tickets, though it would fit beside the first
    blocked_done = true;
  });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 3; }));
  EXPECT_FALSE(first.granted());
  withdrawn = {};
  EXPECT_EQ(budget.waiting(), 2u);
  std::thread releaser([&] { all = {}; });
  releaser.join();
  EXPECT_TRUE(first.granted());
  EXPECT_NE(granted_on, std::this_thread::get_id());  // on the thread that released
  EXPECT_EQ(calls, 1);                                // the withdrawn one never ran
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_FALSE(blocked_done);  // 60 + 50 do not fit
  {
    auto r = first.take();
    EXPECT_FALSE(first.granted());
    EXPECT_EQ(r.bytes(), 60u);
    r.grow(30, {});
    r.shrink_to(60);
    EXPECT_EQ(budget.in_use(), 60u);
  }
  blocked.join();
  EXPECT_TRUE(blocked_done);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
  mesh_converter::set_limits_for_tests({});
}

// The rule of growth: requests larger than the budget run alone; when every holder waits to
// grow, the first goes on rather than all waiting for each other.
TEST_F(Mesh, MemoryBudgetNeverHoldsEveryoneWaiting) {
  mesh_converter::Limits l;
  l.memory_budget_bytes = 100;
  mesh_converter::set_limits_for_tests(l);
  mesh_converter::MemoryBudget budget;
  {
    auto big = budget.reserve(250, {});  // nothing else held
    EXPECT_EQ(budget.in_use(), 250u);
  }
  auto a = budget.reserve(60, {});
  auto b = budget.reserve(30, {});
  std::atomic<bool> a_grew{false}, b_grew{false};
  std::thread ta([&] {
    a.grow(30, {});
    a_grew = true;
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));  // b waits behind it
    a = {};
  });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(a_grew);
  std::thread tb([&] {
    b.grow(30, {});
    b_grew = true;
  });
  ASSERT_TRUE(eventually([&] { return a_grew.load(); }));  // both waited: the first went on
  ta.join();
  tb.join();
  EXPECT_TRUE(b_grew);
  b = {};
  EXPECT_EQ(budget.in_use(), 0u);
  mesh_converter::set_limits_for_tests({});
}

// The section through the middle is the outline only of a part lying flat: where it differs
// from what the mesh shows seen along the same axis, in its box (a plate lying tilted) or
// only in its area (a tray cut through its walls), the conversion says so; a flat plate,
// a tube and a sphere say nothing.
TEST_F(Mesh, ASectionThatIsNotTheOutlineSeenAlongItsAxisIsSaid) {
  auto tilted = [](Soup s, double degrees) {
    const double a = degrees * M_PI / 180, c = std::cos(a), sn = std::sin(a);
    for (auto& t : s)
      for (V* v : {&t.a, &t.b, &t.c}) *v = V{(*v)[0], (*v)[1] * c - (*v)[2] * sn, (*v)[1] * sn + (*v)[2] * c};
    return s;
  };
  Soup tray = box({0, 0, 0}, {50, 40, 1});
  for (const Soup& wall : {box({0, 0, 1}, {2, 40, 6}), box({48, 0, 1}, {50, 40, 6}), box({2, 0, 1}, {48, 2, 6}),
                           box({2, 38, 1}, {48, 40, 6})})
    tray.insert(tray.end(), wall.begin(), wall.end());
  struct Case {
    const char* name;
    Soup mesh;
    const char* said;  // a piece of the word, or nullptr for none
  } cases[] = {
      {"flat plate", box({0, 0, 0}, {50, 40, 3}), nullptr},
      {"tube", tube(20, 15, 5, 32), nullptr},
      {"sphere", sphere(10, 24, 48), nullptr},
      {"plate turned 30 degrees", tilted(box({0, 0, 0}, {50, 40, 3}), 30), "50.0 x 6.0, not its outline seen along that axis, 50.0 x 36.1"},
      {"tray", tray, "of area 344.0, not its outline seen along that axis, of area 2000.0"},
  };
  for (const auto& c : cases) {
    std::string note = "stale";
    ASSERT_TRUE(convert_mesh_to_dxf(put("m.stl", binary_stl(c.mesh)), (dir_ / "out.dxf").string(), {}, nullptr, &note))
        << c.name;
    if (!c.said) {
      EXPECT_EQ(note, "") << c.name;
      continue;
    }
    EXPECT_NE(note.find(c.said), std::string::npos) << c.name << ": " << note;
    EXPECT_NE(note.find("across the Z axis"), std::string::npos) << note;
    EXPECT_NE(note.find("does not lie flat"), std::string::npos) << note;
  }
}
