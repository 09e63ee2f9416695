// Measures, predicates and the machine projector.
#include <gtest/gtest.h>

#include "platform/geos/geos.h"
#include "utils/gcode_generator/contour/contour_analysis.h"

using namespace gcode_generator;

namespace {
// Left unclosed on purpose: tests append the first point or reverse the order where closing or
// winding matters.
const Contour kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
Contour reversed(Contour c) { return Contour(c.rbegin(), c.rend()); }
}  // namespace

// The cross products of the square's edges are 0, 100, 100 and 0, and half their sum is 100.
// Reversing the points flips the sign, and a repeated first point adds an edge worth zero. Lists
// of fewer than three points give 0: for (3,4) and (5,9) the terms 7 and -7 cancel.
TEST(PolySignedArea, ShoelaceSignAndDegenerateLists) {
  EXPECT_EQ(_poly_signed_area(kSquare), 100.0);
  EXPECT_EQ(_poly_signed_area(reversed(kSquare)), -100.0);
  Contour closed = kSquare;
  closed.push_back({0, 0});
  EXPECT_EQ(_poly_signed_area(closed), 100.0);
  EXPECT_EQ(_poly_signed_area({}), 0.0);
  EXPECT_EQ(_poly_signed_area({{3, 4}}), 0.0);
  EXPECT_EQ(_poly_signed_area({{3, 4}, {5, 9}}), 0.0);
}

// The default slack applies to each side and lies between 9e-7, which passes, and 2e-6, which does
// not. A fourth argument of 1.0 lets a box stick out by 0.5.
TEST(BboxContainsBbox, ToleranceOnEverySideAndNaN) {
  const BBox box{0, 0, 10, 10};
  EXPECT_TRUE(_bbox_contains_bbox(box, box));
  EXPECT_TRUE(_bbox_contains_bbox(box, {-5e-7, 0, 10, 10}));
  EXPECT_TRUE(_bbox_contains_bbox(box, {0, 0, 10, 10 + 9e-7}));
  EXPECT_FALSE(_bbox_contains_bbox(box, {-2e-6, 0, 10, 10}));
  EXPECT_FALSE(_bbox_contains_bbox(box, {0, 0, 10.01, 10}));
  EXPECT_TRUE(_bbox_contains_bbox(box, {-0.5, 0, 10, 10}, 1.0));
  // A comparison with NaN is false, so a box with an unknown side neither fits into another nor
  // contains one.
  EXPECT_FALSE(_bbox_contains_bbox(box, {0, NAN, 5, 5}));
  EXPECT_FALSE(_bbox_contains_bbox({NAN, 0, 10, 10}, {1, 1, 2, 2}));
}

TEST(IsClosedContour, PointCountAndInclusiveTolerance) {
  // Coinciding ends are not enough: two points make no ring, whatever their distance.
  EXPECT_FALSE(_is_closed_contour({{1, 1}, {1, 1}}));
  EXPECT_TRUE(_is_closed_contour({{0, 0}, {5, 5}, {0.01, 0}}));
  // The limit itself still counts as closed: a gap of 0.01 passes above and 0.0101 fails.
  EXPECT_FALSE(_is_closed_contour({{0, 0}, {5, 5}, {0.0101, 0}}));
  EXPECT_TRUE(_is_closed_contour({{0, 0}, {5, 5}, {0.5, 0}}, 0.5));
  EXPECT_FALSE(_is_closed_contour({}));
}

// Points on the border follow a half-open rule: the sides at x = 0 and y = 0 belong to the square,
// those at x = 10 and y = 10 do not. Of the corners only (0,0) is inside. Squares laid side by
// side therefore never both claim a point on their common edge.
TEST(PointInPolygon, HalfOpenEdgesEitherOrientation) {
  struct Case {
    Point p;
    bool inside;
  };
  const Case cases[] = {
      {{5, 5}, true},    {{15, 5}, false},  {{10, 5}, false}, {{5, 10}, false},
      {{10, 0}, false},  {{10, 10}, false}, {{0, 10}, false}, {{0, 5}, true},
      {{5, 0}, true},    {{0, 0}, true},    {{-1, 5}, false}, {{5, -1}, false},
  };
  Contour closed = kSquare;
  closed.push_back({0, 0});
  // Winding and a repeated closing point must not change the answer, so every point is tried
  // against three forms of the same ring.
  for (const auto& c : cases) {
    EXPECT_EQ(_point_in_polygon(c.p, kSquare), c.inside) << c.p.x << "," << c.p.y;
    EXPECT_EQ(_point_in_polygon(c.p, reversed(kSquare)), c.inside) << c.p.x << "," << c.p.y;
    EXPECT_EQ(_point_in_polygon(c.p, closed), c.inside) << c.p.x << "," << c.p.y;
  }
  EXPECT_FALSE(_point_in_polygon({0.5, 0.1}, {{0, 0}, {1, 0}}));
}

TEST(ContainingPolygonCount, SkipsSelfAndAbsentEntries) {
  // The context is declared first and so destroyed last, after the geometries made with it.
  tvgeos::Context ctx;
  auto big = tvgeos::Geometry::polygon(ctx, Contour{{0, 0}, {100, 0}, {100, 100}, {0, 100}});
  auto small = tvgeos::Geometry::polygon(ctx, Contour{{10, 10}, {20, 10}, {20, 20}, {10, 20}});
  // The list holds plain pointers and owns nothing; a null entry keeps the position of a contour
  // that has no polygon, so indexes still match.
  std::vector<const tvgeos::View*> polys{&big, &small, nullptr};
  // Index 1 is the small square's own place and is skipped, the null entry is ignored, and the big
  // square is the one container found.
  EXPECT_EQ(_containing_polygon_count(polys, 1, small), 1);
  EXPECT_EQ(_containing_polygon_count(polys, 0, big), 0);
}

TEST(BottomLeftCorner, MinXMaxY) {
  // The x comes from the third point and the y from the second, so the corner need not be a point
  // of the contour.
  EXPECT_EQ(_bottom_left_corner({{1, 2}, {3, 7}, {0, 5}}), (Point{0, 7}));
}

TEST(ContourMeasures, BoxAndCentre) {
  // An empty contour gives zeros instead of an error, so callers have to recognise it themselves.
  EXPECT_EQ(_contour_bbox({}), (BBox{0, 0, 0, 0}));
  EXPECT_EQ(_contour_center({}), (Point{0, 0}));
  EXPECT_EQ(_contour_bbox({{3, 4}}), (BBox{3, 4, 3, 4}));
  EXPECT_EQ(_contour_center({{3, 4}}), (Point{3, 4}));
  Contour closed = kSquare;
  closed.push_back({0, 0});
  EXPECT_EQ(_contour_bbox(closed), _contour_bbox(kSquare));
  // densely sampled top side does not pull the centre
  Contour dense{{0, 0}};
  // With 21 of 23 points at y = 0, the mean of the points would put y near 0.35; the middle of the
  // box gives 2.
  for (int i = 1; i <= 20; ++i) dense.push_back({i * 0.5, 0});
  dense.push_back({10, 4});
  dense.push_back({0, 4});
  EXPECT_EQ(_contour_center(dense), (Point{5, 2}));
  // L shape: centre of the box, outside the shape
  const Contour ell{{0, 0}, {10, 0}, {10, 2}, {2, 2}, {2, 10}, {0, 10}};
  EXPECT_EQ(_contour_center(ell), (Point{5, 5}));
}

TEST(MachineProjector, TableOfBases) {
  struct Case {
    const char* name;
    Json basis;
    Point expected;
    MachineProjector::Mode mode;
  };
  using M = MachineProjector::Mode;
  // The anchor (10,30) and the point (15,20) give the difference (5,-10), which is projected on
  // unit axes. For the swapped axes that is x = -10 and y = 5. In the mirrored row the y axis
  // (1,1) first loses its part along x and becomes (0,1), giving y = -10. An empty x_unit lets
  // x_axis_unit take over, but one that is merely too short does not. Unusable axes fall back to x
  // - 10 and 30 - y.
  const Case cases[] = {
      {"absent", Json(), {5, 10}, M::_legacy},
      {"scaled legacy axes", Json{{"x_unit", {2, 0}}, {"y_unit", {0, -3}}}, {5, 10}, M::_project},
      {"swapped", Json{{"x_unit", {0, 1}}, {"y_unit", {1, 0}}}, {-10, 5}, M::_project},
      {"mirrored", Json{{"x_unit", {1, 0}}, {"y_unit", {1, 1}}}, {5, -10}, M::_project},
      {"alt key when empty",
       Json{{"x_unit", Json::array()}, {"x_axis_unit", {1, 0}}, {"y_axis_unit", {0, -1}}},
       {5, 10},
       M::_project},
      {"too short, no fallback",
       Json{{"x_unit", {1}}, {"x_axis_unit", {1, 0}}, {"y_unit", {0, -1}}},
       {5, 10},
       M::_legacy},
      {"x too short", Json{{"x_unit", {1e-10, 0}}, {"y_unit", {0, 1}}}, {5, 10}, M::_legacy},
      {"parallel", Json{{"x_unit", {2, 0}}, {"y_unit", {-5, 0}}}, {5, 10}, M::_legacy},
      {"text element", Json{{"x_unit", {"abc", 0}}, {"y_unit", {0, 1}}}, {5, 10}, M::_legacy},
      {"numeric text and bool", Json{{"x_unit", {"1", false}}, {"y_unit", {0, true}}}, {5, -10},
       M::_project},
      {"list instead of map", Json::array({Json{1, 0}, Json{0, 1}}), {5, 10}, M::_legacy},
      {"y missing", Json{{"x_unit", {1, 0}}}, {5, 10}, M::_legacy},
  };
  for (const auto& c : cases) {
    const auto proj = _build_machine_projector({10, 30}, c.basis);
    const Point got = proj(15, 20);
    EXPECT_NEAR(got.x, c.expected.x, 1e-12) << c.name;
    EXPECT_NEAR(got.y, c.expected.y, 1e-12) << c.name;
    // The mode needs its own check: the scaled legacy axes and the fallback both give (5,10), so
    // the point alone cannot show which path ran.
    EXPECT_EQ(proj.mode(), c.mode) << c.name;
  }
}

TEST(MachineProjector, ExtraElementsIgnoredAndNormalised) {
  // The vector (3,4) has length 5 and becomes (0.6, 0.8); the third element takes no part in the
  // length.
  const auto proj = _build_machine_projector({0, 0}, Json{{"x_unit", {3, 4, 99}}, {"y_unit", {-4, 3}}});
  EXPECT_DOUBLE_EQ(proj.x_unit().x, 0.6);
  EXPECT_DOUBLE_EQ(proj.x_unit().y, 0.8);
  // legacy mapping is exact
  const auto legacy = _build_machine_projector({10, 30});
  // Compared exactly, not within a tolerance: the fallback is plain subtraction, 15 - 10 and 30 -
  // 20.
  EXPECT_EQ(legacy(15, 20), (Point{5, 10}));
}

TEST(GeosWrapper, RingsPartsAndErrors) {
  tvgeos::Context ctx;
  // two distinct points and the repeated first: no ring
  try {
    (void)tvgeos::Geometry::polygon(ctx, Contour{{0, 0}, {1, 1}, {0, 0}});
    // Reached only when no error was thrown; three coordinates are one short of the smallest
    // closed ring.
    FAIL() << "expected an error";
  } catch (const tvgeos::Error& e) {
    EXPECT_NE(std::string(e.what()).find("at least 4 coordinates"), std::string::npos) << e.what();
  }
  // A contour without points is no error, unlike one with too few: it makes an empty polygon.
  EXPECT_TRUE(tvgeos::Geometry::polygon(ctx, Contour{}).is_empty());

  auto sq = tvgeos::Geometry::polygon(ctx, kSquare);  // closed by the wrapper
  EXPECT_TRUE(sq.is_valid());
  EXPECT_EQ(sq.area(), 100.0);
  const auto ring = sq.exterior_ring();
  ASSERT_EQ(ring.size(), 5u);
  EXPECT_EQ(ring.front(), ring.back());
  // Only the range is checked, because the library promises some point within the shape, not its
  // centre.
  const Point inside = sq.point_on_surface();
  EXPECT_TRUE(inside.x > 0 && inside.x < 10 && inside.y > 0 && inside.y < 10);

  // contains needs the interior, covers takes the boundary too
  auto edge = tvgeos::Geometry::point(ctx, 10, 5);
  EXPECT_FALSE(sq.contains(edge));
  EXPECT_TRUE(sq.covers(edge));

  // a shrink that cuts the neck of a dumbbell gives a two-part result
  const Contour dumbbell{{0, 0}, {10, 0}, {10, 4.5}, {14, 4.5}, {14, 0}, {24, 0},
                         {24, 10}, {14, 10}, {14, 5.5}, {10, 5.5}, {10, 10}, {0, 10}};
  auto shrunk = tvgeos::Geometry::polygon(ctx, dumbbell).buffer(-1.0);
  EXPECT_EQ(shrunk.type_id(), GEOS_MULTIPOLYGON);
  EXPECT_EQ(shrunk.parts().size(), 2u);
  // A single polygon lists itself as its one part, so callers can loop over parts() without asking
  // for the type first.
  EXPECT_EQ(sq.parts().size(), 1u);

  // ownership moves with the handle
  tvgeos::Geometry moved = std::move(sq);
  // After the move the old handle is empty and may only be tested or assigned; the area has to be
  // read from the new owner.
  EXPECT_FALSE(static_cast<bool>(sq));
  EXPECT_EQ(moved.area(), 100.0);
}
