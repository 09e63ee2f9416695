// Origin anchor and the closest point on a segment.
#include <gtest/gtest.h>

#include "utils/gcode_generator/contour/contour_analysis.h"

using namespace gcode_generator;

TEST(ClosestPointOnSegment, ProjectionClampAndShortSegment) {
  EXPECT_EQ(_closest_point_on_segment({0, 0}, {10, 0}, {4, 3}), (Point{4, 0}));
  EXPECT_EQ(_closest_point_on_segment({0, 0}, {10, 0}, {-4, 3}), (Point{0, 0}));
  EXPECT_EQ(_closest_point_on_segment({0, 0}, {10, 0}, {14, 3}), (Point{10, 0}));
  // at most 1e-6 mm long: its start point
  EXPECT_EQ(_closest_point_on_segment({1, 1}, {1 + 5e-7, 1}, {9, 9}), (Point{1, 1}));
}

TEST(OriginAnchor, Cases) {
  const std::array<double, 4> vb{10, 20, 300, 200};
  struct Case {
    const char* name;
    std::vector<Contour> contours;
    Point expected;
  };
  const Case cases[] = {
      {"no contours", {}, {10, 220}},
      {"only empty contours", {{}, {}}, {10, 220}},
      {"single points, not snapped", {{{3, 4}}, {{7, 1}}}, {3, 4}},
      {"vertex at the corner", {{{0, 0}, {100, 0}, {100, 50}, {0, 50}}}, {0, 50}},
      {"closing segment of an open polyline", {{{0, 0}, {10, 0}, {10, 10}}}, {5, 5}},
      {"exactly closed: no closing segment", {{{0, 0}, {10, 0}, {10, 10}, {0, 0}}}, {5, 5}},
      // the single point sets the corner (0, 10); both segments reach squared distance 9
      {"first contour wins a tie", {{{0, 10}}, {{3, 10}, {3, 5}}, {{0, 7}, {0, 5}}}, {3, 10}},
      {"first contour wins a tie, swapped", {{{0, 10}}, {{0, 7}, {0, 5}}, {{3, 10}, {3, 5}}}, {0, 7}},
      {"global search: the nearer contour's point", {{{0, 0}, {1, 0}}, {{5, 10}, {6, 10}}}, {5, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_compute_origin_anchor(c.contours, vb), c.expected) << c.name;
  }
  // ends 0.001 apart: the short closing segment is tried too
  const Contour nearly{{0, 10}, {10, 10}, {10, 0}, {0.001, 10}};
  EXPECT_EQ(_compute_origin_anchor({nearly}, vb), (Point{0, 10}));
}
