/*
 * Checks the geometry used to place tabs along a contour, and the compact number form for
 * coordinates. A contour is closed, measured into cumulative lengths, and those lengths then
 * locate a point at a given distance. Tab positions, given as fractions of the total length,
 * become sorted intervals that do not overlap. Small tolerances decide when points, values or
 * intervals count as the same.
 */
#include <gtest/gtest.h>

#include <vector>

#include "utils/gcode_generator/laser/laser_number.h"
#include "utils/gcode_generator/laser/laser_tabs.h"

using namespace gcode_generator;

namespace {
// Left open on purpose: closing it adds the fourth side and makes the perimeter 400.
const Contour kOpenSquare{{0, 0}, {100, 0}, {100, 100}, {0, 100}};
}

// The start point is appended only if the ends are apart. A gap of 0.0000005 counts as closed and
// the end point is not snapped to the start. Repeated points are kept.
TEST(LaserTabs, ClosedPolyline) {
  struct Case {
    Contour in;
    Contour out;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{1, 2}}, {{1, 2}}},
      {{{3, 3}, {3, 3}}, {{3, 3}, {3, 3}}},
      {{{0, 0}, {5, 0}}, {{0, 0}, {5, 0}, {0, 0}}},
      {{{0, 0}, {5, 0}, {5, 5}, {0.0000005, 0}}, {{0, 0}, {5, 0}, {5, 5}, {0.0000005, 0}}},
      {{{0, 0}, {0, 0}, {5, 0}}, {{0, 0}, {0, 0}, {5, 0}, {0, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_closed_polyline(c.in), c.out);
}

TEST(LaserTabs, PolyLengths) {
  // Even an empty contour yields one entry, 0.0, so the list of lengths is never empty.
  EXPECT_EQ(_poly_lengths({}), std::make_pair(std::vector<double>{0.0}, 0.0));
  EXPECT_EQ(_poly_lengths({{4, 4}}), std::make_pair(std::vector<double>{0.0}, 0.0));
  const auto [cum, total] = _poly_lengths(_closed_polyline(kOpenSquare));
  EXPECT_EQ(cum, (std::vector<double>{0, 100, 200, 300, 400}));
  EXPECT_EQ(total, 400.0);
  EXPECT_EQ(_poly_lengths({{0, 0}, {0, 0}, {3, 4}}).first, (std::vector<double>{0, 0, 5}));
}

TEST(LaserTabs, PointAtLength) {
  const Contour pts = _closed_polyline(kOpenSquare);
  const auto [cum, total] = _poly_lengths(pts);
  struct Case {
    double s;
    Point want;
  };
  // Lengths wrap around the contour: -10 means 390, which is (0, 10), and 410 means 10.
  const std::vector<Case> cases = {
      {250, {50, 100}}, {100, {100, 0}}, {400, {0, 0}},   {-10, {0, 10}},
      {410, {10, 0}},   {98, {98, 0}},   {102, {100, 2}}, {0, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(_point_at_len(pts, cum, total, c.s), c.want) << c.s;

  EXPECT_EQ(_point_at_len({}, {0.0}, 0.0, 5), (Point{0, 0}));
  const Contour tiny{{7, 8}, {7, 8}};
  // A total of 0 leaves nothing to wrap by, so the first point is returned for whatever length is
  // asked.
  EXPECT_EQ(_point_at_len(tiny, {0.0, 0.0}, 0.0, 123), (Point{7, 8}));
  const Contour repeated{{1, 1}, {1, 1}, {5, 1}};
  const auto rl = _poly_lengths(repeated);
  EXPECT_EQ(_point_at_len(repeated, rl.first, rl.second, 0), (Point{1, 1}));
}

// A walk with a cursor finds the points of the plain lookup, lengths on vertices, repeated
// points, wrap-arounds and smaller lengths (which start over) included.
TEST(LaserTabs, PointAtLengthWithACursorIsThePlainLookup) {
  const Contour pts = _closed_polyline({{0, 0}, {3, 0}, {3, 0}, {3, 4}, {0, 4}, {1, 2}});
  const auto [cum, total] = _poly_lengths(pts);
  std::vector<double> lengths;
  // Each v + total wraps back to v, behind the v + 0.5 before it, which makes the cursor start
  // over.
  for (double v : cum) lengths.insert(lengths.end(), {v, v + 1e-9, v + 0.5, v + total});
  lengths.insert(lengths.end(), {2.0, 1.0, -3.0, 7.25, 7.25, total, 0.0});
  LenCursor along;
  for (double s : lengths) EXPECT_EQ(_point_at_len(pts, cum, total, s, &along), _point_at_len(pts, cum, total, s)) << s;
}

TEST(LaserTabs, DedupeSorted) {
  EXPECT_TRUE(_dedupe_sorted({}).empty());
  EXPECT_EQ(_dedupe_sorted({0.0, 0.000001}), (std::vector<double>{0.0}));
  // each value is compared with the last one kept, not with its neighbour
  EXPECT_EQ(_dedupe_sorted({0.25, 0.2500004, 0.2500012, 0.5}), (std::vector<double>{0.25, 0.2500012, 0.5}));
  // A gap equal to the tolerance is still a duplicate: 1.5 - 1 = 0.5 is dropped, while 2 - 1 = 1
  // is kept.
  EXPECT_EQ(_dedupe_sorted({1, 1.5, 2}, 0.5), (std::vector<double>{1, 2}));
}

// Input may be unsorted. Touching intervals and gaps of 0.0000005 are joined, a gap of 0.01 is
// not, and an enclosed interval must not shorten the outer one.
TEST(LaserTabs, MergeIntervals) {
  struct Case {
    std::vector<Interval> in;
    std::vector<Interval> out;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{5, 6}}, {{5, 6}}},
      {{{198, 202}, {200, 204}}, {{198, 204}}},
      {{{198, 202}, {202, 206}}, {{198, 206}}},
      {{{198, 202}, {202.0000005, 206}}, {{198, 206}}},
      {{{198, 202}, {202.01, 206}}, {{198, 202}, {202.01, 206}}},
      {{{202.01, 206}, {198, 202}}, {{198, 202}, {202.01, 206}}},
      {{{0, 10}, {2, 3}}, {{0, 10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_merge_intervals(c.in), c.out);
}

// Each tab is centred on t * total: 0.25 * 400 = 100 gives 98 to 102. One that crosses the start
// is split, so 0.004 gives 1.6, hence -0.4 to 3.6, stored as 0 to 3.6 and 399.6 to 400. A width of
// at least the total covers the whole contour.
TEST(LaserTabs, TabIntervals) {
  struct Case {
    double total;
    std::vector<double> t;
    double width;
    std::vector<Interval> out;
  };
  const std::vector<Case> cases = {
      {400, {0.25, 0.75}, 4, {{98, 102}, {298, 302}}},
      {400, {0.0, 0.5}, 4, {{0, 2}, {198, 202}, {398, 400}}},
      {400, {1.0}, 4, {{0, 2}, {398, 400}}},
      {400, {-3.0}, 4, {{0, 2}, {398, 400}}},
      {400, {7.0}, 4, {{0, 2}, {398, 400}}},
      {400, {0.5, 0.5}, 4, {{198, 202}}},
      {400, {0.005}, 4, {{0, 4}}},
      {400, {0.004}, 4, {{0, 3.6}, {399.6, 400}}},
      {400, {0.5}, 401, {{0, 400}}},
      {400, {0.5}, 1000, {{0, 400}}},
      {10, {0.5}, 12, {{0, 10}}},
      {400, {}, 4, {}},
      {0.000001, {0.5}, 4, {}},
      {400, {0.5}, 0.000001, {}},
  };
  for (const auto& c : cases) {
    const auto got = _tab_intervals(c.total, c.t, c.width);
    // Fatal on purpose, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(got.size(), c.out.size()) << c.total << " w " << c.width;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, c.out[i].first, 1e-9);
      EXPECT_NEAR(got[i].second, c.out[i].second, 1e-9);
    }
  }
}

// Values are rounded to three decimals, then trailing zeros and a leading 0 are dropped. 0.0625 is
// an exact tie and goes to the even digit, .062, while 0.0005 is stored slightly above the tie and
// gives .001. A negative value that rounds to zero keeps its sign.
TEST(LaserNumbers, CompactCoordinate) {
  struct Case {
    double v;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {10, "10"},
      {100.25, "100.25"},
      {0.5, ".5"},
      {-0.25, "-.25"},
      {1.23456, "1.235"},
      {-12.3456, "-12.346"},
      {0.0625, ".062"},
      {0.0005, ".001"},
      {2.0004, "2"},
      {0.0004, "0"},
      {-0.0004, "-0"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {2.5464790894703255, "2.546"},
      {-5.092958178940651, "-5.093"},
  };
  for (const auto& c : cases) EXPECT_EQ(_fmt_v(c.v), c.text) << c.v;
}
