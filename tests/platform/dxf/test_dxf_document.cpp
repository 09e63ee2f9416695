#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <optional>
#include <random>

#include "platform/dxf/document.h"
#include "platform/dxf/geom.h"
#include "platform/dxf/dxf_fixtures.h"
#include "support/fifo_call.h"
#include "support/wait.h"

using namespace dxf;
using namespace dxf_fixture;

namespace {

Document one(const Pairs& e) { return Document::read_text(drawing({e})); }

void expect_box(const Box2& b, double x0, double y0, double x1, double y1, double tol = 1e-9) {
  ASSERT_TRUE(b.has_data);
  EXPECT_NEAR(b.min_x, x0, tol);
  EXPECT_NEAR(b.min_y, y0, tol);
  EXPECT_NEAR(b.max_x, x1, tol);
  EXPECT_NEAR(b.max_y, y1, tol);
}

// Every flattened point lies within `tol` of the circle.
void expect_on_circle(const Path& p, double cx, double cy, double r, double tol) {
  for (const auto& v : p.flattening(0.001)) EXPECT_NEAR(std::hypot(v.x - cx, v.y - cy), r, tol);
}

}  // namespace

TEST(DxfTokenizer, PairsAndErrors) {
  Tags t = tokenize("  0\r\nSECTION\r\n  2\r\nENTITIES\r\n0\nENDSEC\n0\nEOF\n");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].code, 0);
  EXPECT_EQ(t[0].value, "SECTION");
  EXPECT_EQ(t[1].value, "ENTITIES");
  EXPECT_THROW(tokenize("x\nSECTION\n"), DXFError);
  EXPECT_THROW(tokenize("0\n"), DXFError);
  EXPECT_THROW(tokenize("AutoCAD Binary DXF\r\n\x1a"), DXFError);
  EXPECT_THROW(Document::read_text("hello world\nthis is text\n"), DXFError);
  EXPECT_THROW(Document::readfile("/nonexistent.dxf"), DXFError);
  // a named pipe is no drawing: refused at once instead of waiting for a writer
  testkit::TempDir dir;
  testkit::make_fifo(dir / "pipe.dxf");
  EXPECT_TRUE(testkit::call_past_fifo(dir / "pipe.dxf", [&] {
    try {
      Document::readfile((dir / "pipe.dxf").string());
    } catch (const DXFError&) {
      return true;
    }
    return false;
  }));
}

TEST(DxfEntities, LinesCirclesArcs) {
  auto d = one(line(0, 0, 10, 5, "CUT"));
  const Entity& l = *d.modelspace()[0];
  EXPECT_EQ(l.dxftype(), "LINE");
  EXPECT_EQ(l.layer().value(), "CUT");
  expect_box(entity_bbox(l), 0, 0, 10, 5);
  EXPECT_EQ(make_path(l).size(), 1u);

  auto c = one(circle(5, 5, 2));
  Path cp = make_path(*c.modelspace()[0]);
  EXPECT_TRUE(cp.is_closed());
  EXPECT_EQ(cp.size(), 4u);
  expect_on_circle(cp, 5, 5, 2, 2 * 3e-4);
  expect_box(entity_bbox(*c.modelspace()[0]), 3, 3, 7, 7);

  auto a = one(arc(0, 0, 10, 45, 135));
  const double s = 10 * std::sqrt(0.5);
  expect_box(entity_bbox(*a.modelspace()[0]), -s, s, s, 10);
  Path ap = make_path(*a.modelspace()[0]);
  EXPECT_NEAR(ap.start().x, s, 1e-9);
  EXPECT_NEAR(ap.end().x, -s, 1e-9);
  // an arc across 0 degrees
  expect_box(entity_bbox(*one(arc(0, 0, 1, 270, 90)).modelspace()[0]), 0, -1, 1, 1);
}

TEST(DxfEntities, MirroredExtrusion) {
  Pairs a = arc(5, 0, 10, 0, 90);
  a.push_back({210, "0"});
  a.push_back({220, "0"});
  a.push_back({230, "-1"});
  auto d = one(a);
  expect_box(entity_bbox(*d.modelspace()[0]), -15, 0, -5, 10);
  Path p = make_path(*d.modelspace()[0]);
  EXPECT_NEAR(p.start().x, -15, 1e-9);
  EXPECT_NEAR(p.end().y, 10, 1e-9);
  expect_on_circle(p, -5, 0, 10, 10 * 3e-4);

  Pairs lw = lwpolyline({{0, 0, 0}, {10, 0, 0}, {10, 5, 0}}, false);
  lw.push_back({210, "0"});
  lw.push_back({220, "0"});
  lw.push_back({230, "-1"});
  auto dl = one(lw);
  expect_box(entity_bbox(*dl.modelspace()[0]), -10, 0, 0, 5);
}

TEST(DxfEntities, EllipsesAndBulges) {
  Pairs e = {{0, "ELLIPSE"}, {8, "0"}, {10, "0"}, {20, "0"}, {30, "0"}, {11, "10"}, {21, "0"}, {31, "0"},
             {40, "0.5"}, {41, "0"}, {42, v(2 * M_PI)}};
  auto d = one(e);
  expect_box(entity_bbox(*d.modelspace()[0]), -10, -5, 10, 5);
  EXPECT_TRUE(make_path(*d.modelspace()[0]).is_closed());
  e[10].second = v(M_PI);
  expect_box(entity_bbox(*one(e).modelspace()[0]), -10, 0, 10, 5);
  e[9].second = "100";  // a full turn from a large start parameter
  e[10].second = v(100 + 2 * M_PI);
  expect_box(entity_bbox(*one(e).modelspace()[0]), -10, -5, 10, 5);

  // bulge 1: half circle counter-clockwise from (0, 0) to (10, 0), below the chord
  auto b = one(lwpolyline({{0, 0, 1}, {10, 0, 0}}, false));
  expect_box(entity_bbox(*b.modelspace()[0]), 0, -5, 10, 0);
  Path bp = make_path(*b.modelspace()[0]);
  expect_on_circle(bp, 5, 0, 5, 5 * 3e-4);
  EXPECT_EQ(bp.end(), (Vec3{10, 0, 0}));  // exactly the next vertex
  // closed with a bulge on the closing segment
  auto c = one(lwpolyline({{0, 0, 0}, {10, 0, 0}, {10, 10, -1}}, true));
  Path cp = make_path(*c.modelspace()[0]);
  EXPECT_TRUE(cp.is_closed());
  // the clockwise half circle from (10, 10) to (0, 0) bulges to the lower right
  expect_box(entity_bbox(*c.modelspace()[0]), 0, 5 - 5 * std::sqrt(2.0), 5 + 5 * std::sqrt(2.0), 10, 1e-9);
}

TEST(DxfEntities, PolylinesAndMeshes) {
  Pairs p2 = {{0, "POLYLINE"}, {8, "P"}, {66, "1"}, {10, "0"}, {20, "0"}, {30, "0"}, {70, "1"},
              {0, "VERTEX"}, {8, "P"}, {10, "0"}, {20, "0"}, {42, "0"},
              {0, "VERTEX"}, {8, "P"}, {10, "10"}, {20, "0"},
              {0, "VERTEX"}, {8, "P"}, {10, "10"}, {20, "10"},
              {0, "SEQEND"}, {8, "P"}};
  auto d = Document::read_text(drawing({p2, line(0, 0, 1, 1)}));
  ASSERT_EQ(d.modelspace().size(), 2u);
  Path p = make_path(*d.modelspace()[0]);
  EXPECT_TRUE(p.is_closed());
  EXPECT_EQ(p.size(), 3u);
  Pairs p3 = p2;
  p3[6].second = "8";
  p3.insert(p3.begin() + 11, {30, "7"});
  EXPECT_NEAR(make_path(*one(p3).modelspace()[0]).start().z, 7, 1e-12);
  Pairs mesh = p2;
  mesh[6].second = "16";
  EXPECT_THROW(make_path(*one(mesh).modelspace()[0]), DXFTypeError);
  mesh[6].second = "64";
  EXPECT_THROW(make_path(*one(mesh).modelspace()[0]), DXFTypeError);
  EXPECT_THROW(make_path(*one({{0, "TEXT"}, {8, "0"}, {10, "1"}, {20, "2"}}).modelspace()[0]), DXFTypeError);
}

TEST(DxfEntities, Splines) {
  Pairs cubic = {{0, "SPLINE"}, {8, "0"}, {70, "8"}, {71, "3"}, {72, "8"}, {73, "4"}};
  for (int i = 0; i < 8; ++i) cubic.push_back({40, i < 4 ? "0" : "1"});
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {0, 10}, {10, 10}, {10, 0}}) {
    cubic.push_back({10, std::to_string(x)});
    cubic.push_back({20, std::to_string(y)});
    cubic.push_back({30, "0"});
  }
  auto d = one(cubic);
  Path p = make_path(*d.modelspace()[0]);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.segments()[0].kind, SegKind::Curve4);
  expect_box(entity_bbox(*d.modelspace()[0]), 0, 0, 10, 7.5);

  // two spans of a uniform clamped cubic: control points (0,0) (1,2) (2,0) (3,2) (4,0)
  Pairs two = {{0, "SPLINE"}, {8, "0"}, {71, "3"}};
  for (double k : {0, 0, 0, 0, 1, 2, 2, 2, 2}) two.push_back({40, v(k)});
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {1, 2}, {2, 0}, {3, 2}, {4, 0}}) {
    two.push_back({10, std::to_string(x)});
    two.push_back({20, std::to_string(y)});
  }
  Path tp = make_path(*one(two).modelspace()[0]);
  ASSERT_EQ(tp.size(), 2u);
  EXPECT_NEAR(tp.end().x, 4, 1e-12);
  EXPECT_NEAR(tp.segments()[0].end.x, 2, 1e-12);  // the curve at t = 1 by symmetry
  EXPECT_NEAR(tp.segments()[0].end.y, 1, 1e-12);

  // fit points only: a polyline through them
  Pairs fit = {{0, "SPLINE"}, {8, "0"}, {71, "3"}, {11, "0"}, {21, "0"}, {11, "5"}, {21, "5"}, {11, "10"}, {21, "0"}};
  EXPECT_EQ(make_path(*one(fit).modelspace()[0]).size(), 2u);
}

TEST(DxfDocument, HeaderAndPaperSpace) {
  Pairs paper = line(0, 0, 1, 1);
  paper.insert(paper.begin() + 1, {67, "1"});
  auto d = Document::read_text(drawing({line(0, 0, 5, 5), paper}, 4));
  EXPECT_EQ(d.header_int("$INSUNITS", 0), 4);
  EXPECT_EQ(d.header_int("$MISSING", 6), 6);
  EXPECT_EQ(d.modelspace().size(), 1u);
}

TEST(DxfDocument, UnknownContentSavesUnchanged) {
  std::string text = tags({{0, "SECTION"}, {2, "HEADER"}, {9, "$ACADVER"}, {1, "AC1009"}, {9, "$CUSTOM"}, {40, "1.25"},
                           {0, "ENDSEC"}, {0, "SECTION"}, {2, "THUMBNAILIMAGE"}, {90, "3"}, {310, "ABCDEF"},
                           {0, "ENDSEC"}, {0, "SECTION"}, {2, "ENTITIES"}, {0, "WIPEOUT"}, {8, "X"}, {1001, "APP"},
                           {1000, " spaced "}, {999, "a comment"}});
  text += tags(line(0, 0, 1, 1)) + tags({{0, "ENDSEC"}, {0, "EOF"}});
  auto d = Document::read_text("999\nwritten by hand\n" + text);
  Tags a = tokenize(text), b = tokenize(d.to_text());
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].code, b[i].code);
    EXPECT_EQ(a[i].value, b[i].value);
  }
}

TEST(DxfWriter, NewDrawingReadsBackAndPassesAudit) {
  Document d = Document::new_r2010();
  d.set_header_int("$INSUNITS", 70, 4);
  d.add_layer("CUT");
  EXPECT_TRUE(d.has_layer("cut"));
  EXPECT_THROW(d.add_layer("Cut"), DXFError);
  EXPECT_THROW(d.add_layer("A<B"), DXFError);
  EXPECT_THROW(d.add_lwpolyline({{0, 0, 0}, {1, 1, 0}}, "bad:name"), DXFError);
  Path sq({0, 0, 0});
  sq.line_to({10, 0, 0});
  sq.line_to({10, 10, 0});
  sq.close();
  Path curve({0, 0, 0});
  curve.curve4_to({10, 0, 0}, {0, 5, 0}, {10, 5, 0});
  d.render_lwpolylines({sq, curve, Path({3, 3, 0})}, 0.1, "CUT");
  d.add_lwpolyline({{0.1, 1e-7, 0}, {1e20, -2.5, 0}}, "0");

  TempDxf f(d.to_text());
  Document back = Document::readfile(f.str());
  EXPECT_EQ(back.header_int("$INSUNITS", 0), 4);
  ASSERT_EQ(back.modelspace().size(), 3u);
  const Entity& e0 = *back.modelspace()[0];
  EXPECT_EQ(e0.dxftype(), "LWPOLYLINE");
  EXPECT_EQ(e0.layer().value(), "CUT");
  EXPECT_EQ(make_path(e0).size(), 3u);
  EXPECT_FALSE(make_path(e0).size() == 0);
  EXPECT_GE(make_path(*back.modelspace()[1]).size(), 4u);
  // Numbers keep their exact form; read back as tags, since 1e20 is beyond the size the
  // reader turns into paths.
  std::vector<double> xs, ys;
  for (const auto& t : back.modelspace()[2]->tags()) {
    if (t.code == 10) xs.push_back(std::stod(std::string(t.value)));
    if (t.code == 20) ys.push_back(std::stod(std::string(t.value)));
  }
  ASSERT_EQ(xs.size(), 2u);
  EXPECT_EQ(ys.front(), 1e-7);
  EXPECT_EQ(xs.back(), 1e20);
  EXPECT_THROW(make_path(*back.modelspace()[2]), DXFError);
  EXPECT_EQ(ezdxf_audit(f.str()), "");
}

TEST(DxfGeom, FlatteningAndMatrices) {
  Path curve({0, 0, 0});
  curve.curve4_to({10, 0, 0}, {0, 10, 0}, {10, 10, 0});
  EXPECT_GE(curve.flattening(100, 4).size(), 5u);
  EXPECT_GE(curve.flattening(100).size(), 17u);
  auto fine = curve.flattening(0.001, 4);
  EXPECT_GT(fine.size(), 30u);
  Path lines({1, 1, 0});
  lines.line_to({2, 2, 0});
  EXPECT_EQ(lines.flattening(0.01).size(), 2u);
  Matrix44 m = Matrix44::translate(1, 2, 0) * Matrix44::scale(2, 2, 1);  // translate first
  Vec3 p = m.transform({1, 1, 0});
  EXPECT_EQ(p.x, 4);
  EXPECT_EQ(p.y, 6);
  Path c = unit_circle(64);
  EXPECT_EQ(c.size(), 64u);
  EXPECT_NEAR(c.segments()[15].end.y, 1, 1e-12);
  for (const auto& v : c.flattening(1e-4)) EXPECT_NEAR(std::hypot(v.x, v.y), 1, 1e-9);
}

TEST(DxfGeom, GroupsOutlinesWithHoles) {
  auto sq = [](double x, double y, double s) {
    Path p({x, y, 0});
    p.line_to({x + s, y, 0});
    p.line_to({x + s, y + s, 0});
    p.line_to({x, y + s, 0});
    p.close();
    return p;
  };
  // outer, a hole, an island inside the hole, and a separate part
  auto groups = group_paths({sq(2, 2, 6), sq(0, 0, 10), sq(4, 4, 2), sq(20, 0, 5)});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 2u);  // outer first, then its hole
  EXPECT_EQ(groups[0][0].start().x, 0);
  EXPECT_EQ(groups[1][0].start().x, 4);
  EXPECT_EQ(groups[2][0].start().x, 20);
}

TEST(DxfLimits, HugeCoordinatesAndCurveBombsAreRefused) {
  // A circle of radius 1e20 would flatten to millions of points; NaN is no coordinate.
  for (const Pairs& e : {circle(0, 0, 1e20), line(0, 0, 2e8, 0), Pairs{{0, "LINE"}, {10, "nan"}, {20, "0"}, {11, "1"}, {21, "1"}}}) {
    auto d = one(e);
    EXPECT_THROW(make_path(*d.modelspace()[0]), DXFError);
  }
  EXPECT_NO_THROW(make_path(*one(circle(0, 0, 1e7)).modelspace()[0]));
  // Boxes hold the same limit: a circle of radius 1e308 or a line from -1e308 to 1e308 would
  // measure as infinitely wide.
  for (const Pairs& e : {circle(0, 0, 1e308), line(-1e308, 0, 1e308, 0), Pairs{{0, "POINT"}, {10, "nan"}, {20, "0"}}})
    EXPECT_THROW(entity_bbox(*one(e).modelspace()[0]), DXFError);
  EXPECT_EQ(entity_bbox(*one(circle(0, 0, 1e7)).modelspace()[0]).max_x, 1e7);
  // One flattening call stops at its cap; a budget caps every call on the thread together.
  Path big = make_path(*one(circle(0, 0, 1e7)).modelspace()[0]);
  EXPECT_THROW(big.flattening(1e-9), TooManyPoints);
  Path small = make_path(*one(circle(0, 0, 10)).modelspace()[0]);
  {
    FlattenBudget budget(1000);
    size_t n = small.flattening(0.1).size();
    EXPECT_EQ(budget.used(), n);
    EXPECT_THROW(
        for (int i = 0; i < 1000; ++i) small.flattening(0.1), TooManyPoints);
  }
  EXPECT_NO_THROW(for (int i = 0; i < 1000; ++i) small.flattening(0.1));  // the scope has ended
  // A rational spline's points cost the square of its degree each: 3000 control points of
  // degree 25 would cost what 30 million points of a cubic cost.
  auto rational = [](int degree, int n) {
    Pairs e{{0, "SPLINE"}, {71, std::to_string(degree)}};
    for (int i = 0; i < n; ++i) e.push_back({41, i % 2 ? "1" : "2"});
    for (int i = 0; i < n; ++i) e.insert(e.end(), {{10, v(i)}, {20, v(i % 3)}});
    return e;
  };
  EXPECT_THROW(make_path(*one(rational(25, 3000)).modelspace()[0]), TooManyPoints);
  EXPECT_THROW(entity_bbox(*one(rational(25, 3000)).modelspace()[0]), TooManyPoints);
  EXPECT_NO_THROW(make_path(*one(rational(25, 2000)).modelspace()[0]));
  EXPECT_NO_THROW(make_path(*one(rational(3, 3000)).modelspace()[0]));
  // An entity of more vertices than one flattening may give is refused before its path is
  // made (it would hold 80 bytes a vertex first).
  for (std::size_t n : {kMaxFlattenPoints, kMaxFlattenPoints + 1}) {
    std::string text = "0\nSECTION\n2\nENTITIES\n0\nLWPOLYLINE\n";
    text.reserve(text.size() + n * 10);
    for (std::size_t i = 0; i < n; ++i) text += "10\n1\n20\n2\n";
    Document d = Document::read_text(text + "0\nENDSEC\n0\nEOF\n");
    if (n == kMaxFlattenPoints) {
      EXPECT_EQ(make_path(*d.modelspace()[0]).size(), n - 1);
    } else {
      EXPECT_THROW(make_path(*d.modelspace()[0]), TooManyPoints);
      EXPECT_THROW(entity_bbox(*d.modelspace()[0]), TooManyPoints);
    }
  }
}

TEST(DxfLimits, OutOfRangeNumbersAndHandlesHaveNoUndefinedConversions) {
  EXPECT_THROW(tokenize("99999999999\nX\n0\nEOF\n"), DXFError);
  // flags and header integers far beyond the int range, or NaN
  Pairs poly = {{0, "LWPOLYLINE"}, {70, "1e300"}, {10, "0"}, {20, "0"}, {10, "5"}, {20, "0"}, {10, "5"}, {20, "5"}};
  EXPECT_TRUE(make_path(*one(poly).modelspace()[0]).is_closed());  // INT_MAX has bit 1 set
  poly[1].second = "nan";
  EXPECT_FALSE(make_path(*one(poly).modelspace()[0]).is_closed());
  auto d = Document::read_text(drawing({line(0, 0, 1, 1)}, 4));
  d.set_header_int("$BIG", 70, 0);
  Document h = Document::read_text(
      tags({{0, "SECTION"}, {2, "HEADER"}, {9, "$BIG"}, {70, "-1e40"}, {0, "ENDSEC"}, {0, "EOF"}}));
  EXPECT_EQ(h.header_int("$BIG", 0), INT_MIN);
  // The last handle in use leaves no room for a new one: a clear error, not a wrap.
  for (std::string handle : {"7FFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFF"}) {
    Pairs l = line(0, 0, 1, 1);
    l.insert(l.begin() + 1, {5, handle});
    Document full = Document::read_text(drawing({l}));
    Path p(Vec3{0, 0, 0});
    p.line_to({1, 0, 0});
    EXPECT_THROW(full.render_lwpolylines({p}, 0.1, "0"), DXFError) << handle;
  }
}

// Every entity of a drawing finishes its path, box and flattening, whatever its numbers:
// parameters with no precision left, not finite, or past any size are measured or refused.
TEST(DxfLimits, AbsurdParametersFinish) {
  auto ellipse = [](const std::string& ratio, const std::string& p0, const std::string& p1) {
    Pairs e{{0, "ELLIPSE"}, {10, "0"}, {20, "0"}, {11, "10"}, {21, "0"}, {40, ratio}, {41, p0}};
    if (!p1.empty()) e.push_back({42, p1});
    return e;
  };
  auto bulged = [](const std::string& bulge) {
    return Pairs{{0, "LWPOLYLINE"}, {70, "1"}, {10, "0"}, {20, "0"}, {42, bulge}, {10, "10"}, {20, "0"}};
  };
  // control points on 0 <= x < n, 0 <= y <= 1
  auto spline = [](int degree, int n, const std::vector<std::string>& knots, const std::vector<std::string>& weights) {
    Pairs e{{0, "SPLINE"}, {71, std::to_string(degree)}};
    for (const auto& k : knots) e.push_back({40, k});
    for (const auto& w : weights) e.push_back({41, w});
    for (int i = 0; i < n; ++i) e.insert(e.end(), {{10, v(i)}, {20, v(i % 2)}, {30, "0"}});
    return e;
  };
  std::vector<std::string> swinging(26);
  for (std::size_t i = 0; i < swinging.size(); ++i) swinging[i] = i % 2 ? "1e-300" : "1e300";
  enum Outcome { Refused, Measured, Either };
  struct Case {
    const char* name;
    Pairs entity;
    Outcome outcome;
    std::array<double, 4> box;  // measured: the box; either: the box it stays within
  };
  const Case cases[] = {
      {"ratio and start near 4e32", ellipse("4e32", "4.0000000000000001e32", ""), Refused, {}},
      {"full turn from a start near 4e32", ellipse("0.5", "4e32", ""), Measured, {-10, -5, 10, 5}},
      {"equal ends near 4e32", ellipse("0.5", "4e32", "4e32"), Measured, {-10, -5, 10, 5}},
      {"ends of opposite huge signs", ellipse("0.5", "1e300", "-1e300"), Measured, {-10, -5, 10, 5}},
      {"start not a number", ellipse("0.5", "nan", "1"), Refused, {}},
      {"infinite ends", ellipse("0.5", "inf", "-inf"), Refused, {}},
      {"arc angle past the double range in radians", arc(0, 0, 1, 1e308, 90), Refused, {}},
      {"arc angle not a number", Pairs{{0, "ARC"}, {10, "0"}, {20, "0"}, {40, "1"}, {50, "nan"}, {51, "90"}}, Refused, {}},
      {"equal arc angles near 1e300", arc(0, 0, 1, 1e300, 1e300), Measured, {-1, -1, 1, 1}},
      {"bulge near 1e300", bulged("1e300"), Refused, {}},
      {"bulge not a number", bulged("nan"), Measured, {0, 0, 10, 0}},
      {"bulge near 1e-300", bulged("1e-300"), Measured, {0, 0, 10, 0}},
      {"spline knots huge and not a number", spline(3, 4, {"0", "0", "0", "0", "1e308", "nan", "-1e308", "1e308"}, {}),
       Either, {0, 0, 3, 1}},
      {"rational spline of degree 25, weights 1e300 and 1e-300", spline(25, 26, {}, swinging), Either, {0, 0, 25, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = one(c.entity);
    const Entity& e = *d.modelspace()[0];
    if (c.outcome == Refused) {
      EXPECT_THROW(make_path(e), DXFError);
      EXPECT_THROW(entity_bbox(e), DXFError);
      continue;
    }
    std::optional<Box2> b;
    try {
      make_path(e).flattening(0.01);
      b = entity_bbox(e);
    } catch (const DXFError&) {
      EXPECT_EQ(c.outcome, Either);
    }
    if (!b) continue;
    if (c.outcome == Measured) {
      expect_box(*b, c.box[0], c.box[1], c.box[2], c.box[3], 1e-6);
    } else {
      EXPECT_GE(b->min_x, c.box[0] - 1e-6);
      EXPECT_GE(b->min_y, c.box[1] - 1e-6);
      EXPECT_LE(b->max_x, c.box[2] + 1e-6);
      EXPECT_LE(b->max_y, c.box[3] + 1e-6);
    }
  }
}

// A drawing past the entity limit is refused while it is read, with the limit in the message;
// the vertices of a polyline count as entities.
TEST(DxfLimits, DrawingsPastTheEntityLimitAreRefused) {
  auto points = [](std::size_t n, bool as_vertices) {
    std::string out = "0\nSECTION\n2\nENTITIES\n";
    if (as_vertices) {
      out += "0\nPOLYLINE\n70\n8\n";
      --n;
    }
    out.reserve(out.size() + n * 16);
    for (std::size_t i = 0; i < n; ++i) out += as_vertices ? "0\nVERTEX\n10\n1\n" : "0\nPOINT\n10\n1\n";
    return out + "0\nENDSEC\n0\nEOF\n";
  };
  for (bool vertices : {false, true}) {
    SCOPED_TRACE(vertices ? "vertices" : "points");
    EXPECT_EQ(Document::read_text(points(kMaxEntities, vertices)).modelspace().size(), vertices ? 1u : kMaxEntities);
    try {
      Document::read_text(points(kMaxEntities + 1, vertices));
      ADD_FAILURE() << "read";
    } catch (const DXFError& e) {
      EXPECT_EQ(std::string(e.what()), "drawing has more than 1000000 entities");
    }
  }
}

// Values kept together: an edit of one value leaves every other tag as it was.
TEST(DxfDocument, TagListEditsKeepTheOtherTags) {
  TagList l(Tags{{0, "LAYER"}, {2, "A"}, {70, "0"}, {5, "1F"}});
  l.set_value(1, "a much longer layer name");
  l.set_value(2, "");
  l.replace(3, 3, {{62, "7"}, {6, "Continuous"}});
  l.replace(0, 1, {});
  Tags want{{2, "a much longer layer name"}, {70, ""}, {62, "7"}, {6, "Continuous"}, {5, "1F"}};
  Tags got = l.to_tags();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(l[i].value, want[i].value);
  }
}

// The count taken before a flattening is never short of it, for curves of every shape and
// size (seeded), and stays near it for the arcs of drawings, however large.
TEST(DxfLimits, FlatteningBoundsHoldEveryPoint) {
  std::mt19937_64 rng(20261229);
  auto coord = [&](double scale) { return std::uniform_real_distribution<double>(-scale, scale)(rng); };
  for (int round = 0; round < 200; ++round) {
    const double scale = std::pow(10.0, std::uniform_int_distribution<int>(-2, 6)(rng));
    auto pt = [&] { return Vec3{coord(scale), coord(scale), round % 5 == 0 ? coord(scale) : 0.0}; };
    Path p(pt());
    for (int k = 0; k < 4; ++k) {
      switch ((round + k) % 3) {
        case 0: p.line_to(pt()); break;
        case 1: p.curve3_to(pt(), pt()); break;
        default: p.curve4_to(pt(), pt(), pt()); break;
      }
    }
    for (double d : {0.01, 0.1, scale * 1e-4}) {
      const int segments = round % 2 ? 16 : 4;
      const std::size_t bound = p.flattening_bound(d, segments);
      FlattenBudget room(SIZE_MAX);
      try {
        EXPECT_GE(bound, p.flattening(d, segments).size()) << "round " << round << " distance " << d;
      } catch (const TooManyPoints&) {
        EXPECT_GT(bound, kMaxFlattenPoints);  // refused by the cap only past it
      }
    }
  }
  const std::vector<Pairs> entities = {
      line(0, 0, 10, 5),
      circle(3, 4, 1),
      circle(0, 0, 5e4),
      arc(1, 1, 50, 10, 350),
      {{0, "ELLIPSE"}, {10, "0"}, {20, "0"}, {11, "40000000"}, {21, "0"}, {40, "0.001"}, {41, "0"}, {42, "25.1"}},
      {{0, "ELLIPSE"}, {10, "5"}, {20, "5"}, {11, "3"}, {21, "4"}, {40, "0.5"}, {41, "1"}, {42, "2"}},
      lwpolyline({{0, 0, 0.5}, {10, 0, -1}, {10, 10, 0}, {0, 10, 0.2}}, true),
      {{0, "POLYLINE"}},  // no vertex: its path is its start alone
      {{0, "SPLINE"}, {71, "3"}, {10, "0"}, {20, "0"}, {10, "100"}, {20, "300"}, {10, "200"}, {20, "-300"}, {10, "300"}, {20, "0"}},
  };
  for (const auto& e : entities) {
    const Document doc = one(e);
    const Entity& ent = *doc.modelspace()[0];
    const std::size_t actual = make_path(ent).flattening(0.01).size(), bound = flattening_bound(ent, 0.01);
    EXPECT_GE(bound, actual) << e[0].second;
    EXPECT_LE(bound, 4 * actual) << e[0].second;
  }
  EXPECT_EQ(flattening_bound(*one(line(0, 0, 1, 1)).modelspace()[0], 0.01), 2u);
}

// A budget given a stop token ends the flattening and the grouping on its thread once the
// stop is asked for; a budget without one never stops them.
TEST(DxfLimits, AStopEndsFlatteningAndGrouping) {
  Path sq({0, 0, 0});
  for (const Vec3& v : {Vec3{1, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 0}}) sq.line_to(v);
  cancel::Source client;
  FlattenBudget budget(kMaxFlattenPoints, client.token());
  EXPECT_EQ(sq.flattening(0.01).size(), 5u);
  EXPECT_EQ(group_paths({sq}).size(), 1u);
  client.request_stop();
  EXPECT_THROW(sq.flattening(0.01), cancel::Stopped);
  EXPECT_THROW(group_paths({sq}), cancel::Stopped);
  {
    // an inner budget without a token still hears the outer one
    FlattenBudget inner(100);
    EXPECT_THROW(sq.flattening(0.01), cancel::Stopped);
  }
  // the reading of a drawing hears it too
  std::vector<Pairs> lines(10000, line(0, 0, 1, 1));
  const std::string text = drawing(lines);
  EXPECT_EQ(Document::read_text(text).modelspace().size(), 10000u);
  EXPECT_THROW(Document::read_text(text, client.token()), cancel::Stopped);
}
