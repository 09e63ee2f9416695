/*
 * Checks the geometry helpers of the router on small shapes, mainly a square of side 10 whose
 * closed outline is 40 long, so length s lies at fraction s / 40. The cases follow one chain:
 * _closed_polyline returns to the start point, _poly_lengths gives the cumulative lengths and
 * their total, and the lookups for points, tangents and normals take all three. The lengths must
 * therefore come from the same closed list as the points. The tab helpers need only a total
 * length, and their positions are fractions of it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "utils/gcode_generator/router/router_path.h"

using namespace gcode_generator::router;

namespace {
const Contour kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}};

void expect_point(const Point& got, double x, double y, double tol = 1e-9) {
  EXPECT_NEAR(got.x, x, tol);
  EXPECT_NEAR(got.y, y, tol);
}
}  // namespace

TEST(RouterPath, ClosingAndMeasuring) {
  auto pts = _closed_polyline(kSquare);
  EXPECT_EQ(pts, (Contour{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}));
  auto [cum, total] = _poly_lengths(pts);
  EXPECT_EQ(cum, (std::vector<double>{0, 10, 20, 30, 40}));
  EXPECT_EQ(total, 40);
  // already closed, or closing within 1e-6: nothing appended
  EXPECT_EQ(_closed_polyline(pts).size(), 5u);
  // The last point is 5e-7 from the start, so the list comes back unchanged; the near point is not
  // snapped onto the start.
  Contour near{{0, 0}, {10, 0}, {10, 10}, {5e-7, 0}};
  EXPECT_EQ(_closed_polyline(near), near);
  EXPECT_EQ(_closed_polyline(Contour{{1, 1}}), (Contour{{1, 1}}));
  // Two points become a path out and back, which is why the length is 10 and not 5.
  auto two = _closed_polyline(Contour{{0, 0}, {5, 0}});
  EXPECT_EQ(two, (Contour{{0, 0}, {5, 0}, {0, 0}}));
  EXPECT_EQ(_poly_lengths(two).second, 10);
  EXPECT_EQ(_poly_lengths({}).first, (std::vector<double>{0.0}));
}

TEST(RouterPath, PointAtLengthWraps) {
  auto pts = _closed_polyline(kSquare);
  auto [cum, total] = _poly_lengths(pts);
  // A negative length counts back from the end: -1 becomes 39, one short of the start on the last
  // side.
  expect_point(_point_at_len(pts, cum, total, -1), 0, 1);
  expect_point(_point_at_len(pts, cum, total, 40), 0, 0);
  expect_point(_point_at_len(pts, cum, total, 10), 10, 0);
  // 85 is two full rounds of 40 plus 5.
  expect_point(_point_at_len(pts, cum, total, 85), 5, 0);
  expect_point(_point_at_len(pts, cum, 1e-10, 5), 0, 0);
  expect_point(_point_at_len({}, {}, 0, 5), 0, 0);
  auto two = _closed_polyline(Contour{{0, 0}, {5, 0}});
  auto [c2, t2] = _poly_lengths(two);
  expect_point(_point_at_len(two, c2, t2, 0.5 * t2), 5, 0);
}

TEST(RouterPath, DedupeKeepsTheFirstOfARun) {
  // Each value is compared with the last one kept, not with its neighbour: 1.0000012 is only 7e-7
  // above the dropped 1.0000005 but 1.2e-6 above 1.0, so it stays.
  EXPECT_EQ(_dedupe_sorted({1.0, 1.0000005, 1.0000012, 2.0}), (std::vector<double>{1.0, 1.0000012, 2.0}));
  EXPECT_TRUE(_dedupe_sorted({}).empty());
}

TEST(RouterTabs, IntervalsMergeAndWrapAtTheSeam) {
  using IV = std::vector<TabInterval>;
  EXPECT_EQ(_merge_intervals({{5, 6}, {1, 3}, {2.5, 4}}), (IV{{1, 4}, {5, 6}}));
  // The gap of 5e-7 is bridged, so rounding cannot split one tab into two.
  EXPECT_EQ(_merge_intervals({{2, 6}, {6.0000005, 10}}), (IV{{2, 10}}));
  EXPECT_TRUE(_merge_intervals({}).empty());
  // The centre is 0.125 * 40 = 5, with half the width on each side.
  EXPECT_EQ(_tab_intervals(40, {0.125}, 4), (IV{{3, 7}}));
  // The tab from -2 to 2 is cut at the seam into two intervals inside 0 to 40; fraction 1.0 names
  // the same place and gives the same pair.
  EXPECT_EQ(_tab_intervals(40, {0.0}, 4), (IV{{0, 2}, {38, 40}}));
  EXPECT_EQ(_tab_intervals(40, {1.0}, 4), (IV{{0, 2}, {38, 40}}));
  EXPECT_EQ(_tab_intervals(40, {0.5}, 50), (IV{{0, 40}}));
  EXPECT_EQ(_tab_intervals(40, {0.1, 0.15}, 4), (IV{{2, 8}}));
  EXPECT_TRUE(_tab_intervals(40, {0.5}, 1e-6).empty());
  EXPECT_TRUE(_tab_intervals(1e-6, {0.5}, 4).empty());
  // A midpoint 5e-10 past the end of the tab still gets the tab top -4.5, while one 2e-9 past it
  // gets the pass depth -6.
  EXPECT_EQ(_z_for_mid(7.0000000005, -6, -4.5, {{3, 7}}), -4.5);
  EXPECT_EQ(_z_for_mid(7.000000002, -6, -4.5, {{3, 7}}), -6);
}

TEST(RouterTabs, PositionsFromManualListsAndAutoSpacing) {
  Json map = Json::parse(R"({"0": [0.25, "0.75", "x", 1.5, -0.1, null, true], "1": [0.5, 0.5000005],
                            "3": "x", "4": [0.4]})");
  // The text "0.75" counts as a number, while "x", null and -0.1 leave nothing behind; -0.1 is not
  // clamped to 0.
  EXPECT_EQ(_router_tab_positions(map, 0, "manual", 50, 4, 40), (std::vector<double>{0.25, 0.75, 1.0}));
  EXPECT_EQ(_router_tab_positions(map, 1, "manual", 50, 4, 40), (std::vector<double>{0.5}));
  EXPECT_TRUE(_router_tab_positions(map, 3, "manual", 50, 4, 40).empty());  // not a list
  EXPECT_TRUE(_router_tab_positions(map, 2, "manual", 50, 4, 40).empty());
  EXPECT_TRUE(_router_tab_positions(map, 4, "off", 50, 4, 40).empty());
  // 40 / 15 leaves room for two tabs, placed at 1/3 and 2/3 of the length. One tab sits at 1/2,
  // and a spacing above the length gives none.
  auto autos = _router_tab_positions(map, 4, "auto", 15, 4, 40);  // manual list ignored
  ASSERT_EQ(autos.size(), 2u);
  EXPECT_NEAR(autos[0] * 40, 13.3333333, 1e-6);
  EXPECT_NEAR(autos[1] * 40, 26.6666667, 1e-6);
  EXPECT_EQ(_router_tab_positions(map, 4, "auto", 40, 4, 40), (std::vector<double>{0.5}));
  EXPECT_TRUE(_router_tab_positions(map, 4, "auto", 41, 4, 40).empty());
  EXPECT_TRUE(_router_tab_positions(map, 4, "auto", 0, 4, 40).empty());
}

TEST(RouterEntry, TangentAndOutwardNormal) {
  auto pts = _closed_polyline(kSquare);
  auto [cum, total] = _poly_lengths(pts);
  auto [tx, ty] = _entry_tangent_unit(pts, cum, total, 0);
  EXPECT_EQ(tx, 1.0);
  EXPECT_EQ(ty, 0.0);
  auto [nx, ny] = _entry_outward_normal_unit(pts, cum, total, 0);
  EXPECT_EQ(nx, 0.0);
  EXPECT_EQ(ny, -1.0);
  // near a corner the chord cuts across it
  auto [cx, cy] = _entry_tangent_unit(pts, cum, total, 9.5);
  // The chord runs from (9.5, 0) to (10, 1.5), which is 2 further along the path: (0.5, 1.5)
  // scaled to length 1.
  EXPECT_NEAR(cx, 0.31623, 1e-5);
  EXPECT_NEAR(cy, 0.94868, 1e-5);
  auto [cnx, cny] = _entry_outward_normal_unit(pts, cum, total, 9.5);
  // With positive area the normal is (ty, -tx).
  EXPECT_NEAR(cnx, 0.94868, 1e-5);
  EXPECT_NEAR(cny, -0.31623, 1e-5);
  // reversed square: negative area, the normal turns the other way
  Contour rev(kSquare.rbegin(), kSquare.rend());
  auto rpts = _closed_polyline(rev);
  auto [rcum, rtotal] = _poly_lengths(rpts);
  auto [rnx, rny] = _entry_outward_normal_unit(rpts, rcum, rtotal, 0);
  EXPECT_EQ(rnx, 0.0);
  EXPECT_EQ(rny, 1.0);
  // a path shorter than 0.5: the chord runs past the end
  auto tiny = _closed_polyline(Contour{{0, 0}, {0.1, 0}, {0.1, 0.05}});
  auto [tcum, ttotal] = _poly_lengths(tiny);
  auto [ttx, tty] = _entry_tangent_unit(tiny, tcum, ttotal, 0);
  EXPECT_NEAR(ttx, 0.89443, 1e-5);
  EXPECT_NEAR(tty, 0.44721, 1e-5);
  // With practically no length there is no direction to measure, so the tangent falls back to +X.
  EXPECT_EQ(_entry_tangent_unit(tiny, tcum, 1e-10, 0), (std::pair<double, double>{1.0, 0.0}));
}
