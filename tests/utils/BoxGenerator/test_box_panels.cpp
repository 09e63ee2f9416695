// Box records, validation, the finger path builder and the panel factory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "utils/BoxGenerator/BoxGenerator.h"

using namespace box_generator;

namespace {

// Returns the ValueError text, or a marker that differs from the messages compared here, so one
// table can hold good and bad specs. Other exception types are not caught and fail the test.
std::string validation_error(const BoxSpec& s) {
  try {
    s.validate();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<valid>";
}

std::string build_error(const PanelSpec& p, double thickness = 3) {
  try {
    FingerJointPathBuilder(thickness).build(p);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<built>";
}

// start defaults to false here, while EdgeJoint's own start_with_finger defaults to true; edges
// made by this helper begin with a gap unless told otherwise.
EdgeJoint fingers(EdgeKind kind, int64_t segments, bool start = false) {
  return EdgeJoint{kind, segments, start};
}

const EdgeJoint kFlat{EdgeKind::FLAT};

// The points an edge adds after the start point, for a top edge.
std::vector<Point> top_edge(double length, const EdgeJoint& j, double thickness) {
  // _append_edge continues from a point already in the list, so the origin is seeded first and
  // erased afterwards. The edge runs towards +x and y grows downwards, which makes (0, -1) the
  // outward direction.
  std::vector<Point> pts = {{0, 0}};
  FingerJointPathBuilder(thickness)._append_edge(pts, length, {1, 0}, {0, -1}, j);
  pts.erase(pts.begin());
  return pts;
}

}  // namespace

TEST(BoxSpec, ValidationRulesInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Several rows break two rules at once to pin the order of the checks: dimensions come first,
  // then thickness, then the counts. {0, 1, 1, 1, 1, 1, 0} must report the dimensions although its
  // thickness is 0 too.
  const std::pair<BoxSpec, const char*> cases[] = {
      {{0, 1, 1, 1, 1, 1, 1}, "x, y, h must be > 0"},
      {{1, -1, 1, 1, 1, 1, 1}, "x, y, h must be > 0"},
      {{1, 1, 0, 1, 1, 1, 1}, "x, y, h must be > 0"},
      {{0, 1, 1, 1, 1, 1, 0}, "x, y, h must be > 0"},
      {{1, 1, 1, 0, 1, 1, 0}, "t (material thickness) must be > 0"},
      {{1, 1, 1, 0, 1, 1, 1}, "xn, yn, hn must be >= 1"},
      {{1, 1, 1, 1, 1, 0.5, 1}, "xn, yn, hn must be >= 1"},
      // non-finite values are refused like other invalid ones
      {{nan, 1, 1, 1, 1, 1, 1}, "x, y, h must be > 0"},
      {{1, inf, 1, 1, 1, 1, 1}, "x, y, h must be > 0"},
      {{1, 1, 1, 1, 1, 1, inf}, "t (material thickness) must be > 0"},
      {{1, 1, 1, 1, nan, 1, 1}, "xn, yn, hn must be >= 1"},
      // bounded work
      {{1, 1, 1, 1001, 1, 1, 1}, "xn, yn, hn must be <= 1000"},
      {{1, 1, 1, 1, 1, inf, 1}, "xn, yn, hn must be <= 1000"},
      {{1, 1, 1, 1, 1, 1, 1}, "<valid>"},
      {{1, 1, 1, 1000, 1000, 1000, 1}, "<valid>"},
      {{1, 1, 1, 2.9, 1, 1, 5}, "<valid>"},  // thickness beyond the dimensions passes
  };
  for (const auto& [spec, msg] : cases) EXPECT_EQ(validation_error(spec), msg) << spec.x;
}

TEST(Records, DefaultsKindsAndEquality) {
  const EdgeJoint j{EdgeKind::TABS};
  EXPECT_EQ(j.finger_count, 0);
  EXPECT_TRUE(j.start_with_finger);
  EXPECT_FALSE(j.relieve_start_corner || j.relieve_end_corner);
  EXPECT_EQ(j.start_margin, 0.0);
  EXPECT_EQ(j.end_margin, 0.0);
  EXPECT_TRUE(EdgeKind::TABS == "tabs");
  EXPECT_FALSE(EdgeKind::FLAT == "tabs");
  EXPECT_EQ(j, (EdgeJoint{EdgeKind::TABS, 0}));
  EXPECT_NE(j, kFlat);
}

TEST(PathBuilder, WorkedPanel) {
  // Edges are given as top, right, bottom, left and walked in that order. Each 30 mm edge has
  // three 10 mm segments and the middle one is active: the tab rises to y -2 on top, the slot cuts
  // in from y 20 to 18 on the bottom.
  const PanelSpec p{"p", 30, 20, fingers(EdgeKind::TABS, 3), kFlat, fingers(EdgeKind::SLOTS, 3),
                    kFlat};
  const PanelOutline o = FingerJointPathBuilder(2).build(p);
  EXPECT_EQ(o.name, "p");
  const std::vector<Point> want = {{0, 0},   {10, 0},  {10, -2}, {20, -2}, {20, 0},
                                   {30, 0},  {30, 20}, {20, 20}, {20, 18}, {10, 18},
                                   {10, 20}, {0, 20},  {0, 0}};
  EXPECT_EQ(o.points, want);
}

TEST(PathBuilder, EdgeProfiles) {
  EXPECT_EQ(FingerJointPathBuilder(1).build({"f", 10, 5, kFlat, kFlat, kFlat, kFlat}).points,
            (std::vector<Point>{{0, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}));
  // 100 / 5 gives segments of 20. With a gap first, the second and fourth become fingers, at 20 to
  // 40 and 60 to 80.
  EXPECT_EQ(top_edge(100, fingers(EdgeKind::TABS, 5), 3),
            (std::vector<Point>{{20, 0}, {20, -3}, {40, -3}, {40, 0}, {60, 0}, {60, -3},
                                {80, -3}, {80, 0}, {100, 0}}));
  EdgeJoint relieved = fingers(EdgeKind::TABS, 3, true);
  // Fingers would stand on the first and third segments. Relieving the start corner flattens the
  // first, so the path stays on the base line until x 20.
  relieved.relieve_start_corner = true;
  EXPECT_EQ(top_edge(30, relieved, 3),
            (std::vector<Point>{{10, 0}, {20, 0}, {20, -3}, {30, -3}, {30, 0}}));
  EXPECT_EQ(top_edge(30, fingers(EdgeKind::TABS, 1, true), 3),
            (std::vector<Point>{{0, -3}, {30, -3}, {30, 0}}));
  EdgeJoint single = fingers(EdgeKind::TABS, 1, true);
  // One segment is both first and last, so relieving the end corner removes the sole finger and
  // leaves a straight edge.
  single.relieve_end_corner = true;
  EXPECT_EQ(top_edge(30, single, 3), (std::vector<Point>{{30, 0}}));
  // Zero thickness: the outward and return moves are dropped as duplicates.
  EXPECT_EQ(top_edge(30, fingers(EdgeKind::SLOTS, 3), 0),
            (std::vector<Point>{{10, 0}, {20, 0}, {30, 0}}));
  // Negative margins count as 0.
  EdgeJoint neg = fingers(EdgeKind::TABS, 3);
  neg.start_margin = -5;
  neg.end_margin = -5;
  EXPECT_EQ(top_edge(30, neg, 2), top_edge(30, fingers(EdgeKind::TABS, 3), 2));
}

TEST(PathBuilder, MarginsAndRoundingDrift) {
  EdgeJoint slots = fingers(EdgeKind::SLOTS, 3);
  // Margins are taken off before the edge is divided: (56 - 3 - 3) / 3 gives segments of 50/3. The
  // bottom edge runs right to left, so its first stop is 56 - 3 = 53.
  slots.start_margin = slots.end_margin = 3;
  const PanelOutline o = FingerJointPathBuilder(3).build({"s", 56, 20, kFlat, kFlat, slots, kFlat});
  ASSERT_GE(o.points.size(), 10u);
  EXPECT_EQ(o.points[3], (Point{53, 20}));
  EXPECT_NEAR(o.points[4].x, 53 - 50.0 / 3, 1e-12);
  EXPECT_EQ(o.points[4].y, 20);
  EXPECT_EQ(o.points[5].y, 17);
  EXPECT_NE(o.points[9].x, 0.0);  // a rounding error away from the corner
  EXPECT_NEAR(o.points[9].x, 0.0, 1e-13);
  EXPECT_EQ(o.points[9].y, 20);

  const EdgeJoint t3 = fingers(EdgeKind::TABS, 3);
  const PanelOutline sq = FingerJointPathBuilder(1).build({"sq", 10, 10, t3, t3, t3, t3});
  // One start point plus four edges of five points makes 21. The last edge ends a rounding error
  // away from the origin, so the exact closing point is not dropped as a duplicate and becomes the
  // 22nd. In WorkedPanel the edge lands exactly on the origin and no extra point appears.
  EXPECT_EQ(sq.points.size(), 22u);
  EXPECT_EQ(sq.points.back(), (Point{0, 0}));
  EXPECT_NE(sq.points[sq.points.size() - 2], (Point{0, 0}));
}

TEST(PathBuilder, Errors) {
  EdgeJoint margins = fingers(EdgeKind::TABS, 3);
  // 15 + 15 uses up the whole 30 mm edge. The limit is inclusive: a remaining length of 0 is
  // already refused.
  margins.start_margin = margins.end_margin = 15;
  EXPECT_EQ(build_error({"m", 30, 5, margins, kFlat, kFlat, kFlat}),
            "Edge margins exceed available edge length");
  // With both faults present the margin message wins, so margins are checked before the finger
  // count.
  EdgeJoint both = margins;
  both.finger_count = 0;
  EXPECT_EQ(build_error({"m", 30, 5, both, kFlat, kFlat, kFlat}),
            "Edge margins exceed available edge length");
  EXPECT_EQ(build_error({"c", 30, 5, kFlat, fingers(EdgeKind::SLOTS, 0), kFlat, kFlat}),
            "Finger edge requires finger_count >= 1");
  // A count of 0 is an error for tabs and slots, but a flat edge does not need one.
  EXPECT_EQ(build_error({"c", 30, 5, EdgeJoint{EdgeKind::FLAT, 0}, kFlat, kFlat, kFlat}), "<built>");
}

TEST(PathBuilder, LineToComparesExactly) {
  std::vector<Point> pts = {{1, 1}};
  FingerJointPathBuilder::_line_to(pts, {1, 1});
  EXPECT_EQ(pts.size(), 1u);
  // nextafter gives the closest larger double. Even that smallest step counts as a new point,
  // because no tolerance is applied; the closing point of an outline depends on this.
  FingerJointPathBuilder::_line_to(pts, {std::nextafter(1.0, 2.0), 1});
  EXPECT_EQ(pts.size(), 2u);
}

TEST(PanelFactory, OpenBoxPanels) {
  const auto panels = OpenBoxPanelFactory::create({100, 50, 40, 2, 1, 1, 3});
  ASSERT_EQ(panels.size(), 5u);
  const char* names[] = {"bottom", "side_x_1", "side_x_2", "side_y_1", "side_y_2"};
  // The side_y panels are 50 + 2 * 3 = 56 wide: they reach across the thickness of both side_x
  // panels.
  const double sizes[][2] = {{100, 50}, {100, 40}, {100, 40}, {56, 40}, {56, 40}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(panels[i].name, names[i]);
    EXPECT_EQ(panels[i].width, sizes[i][0]);
    EXPECT_EQ(panels[i].height, sizes[i][1]);
  }
  // An edge gets twice the requested count plus one segments, here 2 * 2 + 1 = 5. The odd number
  // makes an edge that starts with a gap also end with one.
  EXPECT_EQ(panels[0].top, (EdgeJoint{EdgeKind::TABS, 5, false}));
  EXPECT_EQ(panels[0].right, (EdgeJoint{EdgeKind::TABS, 3, false}));
  EXPECT_EQ(panels[1].top, kFlat);
  EXPECT_EQ(panels[1].right, (EdgeJoint{EdgeKind::TABS, 3, false}));
  EXPECT_EQ(panels[1].bottom, (EdgeJoint{EdgeKind::SLOTS, 5, false}));
  // The two margins of 3 take the extra thickness off again: (56 - 6) / 3 equals the 50 / 3
  // segments of the bottom panel's right edge, so slots and tabs line up.
  EXPECT_EQ(panels[3].bottom, (EdgeJoint{EdgeKind::SLOTS, 3, false, false, false, 3, 3}));
  EXPECT_EQ(panels[3].left, (EdgeJoint{EdgeKind::SLOTS, 3, false}));
  PanelSpec renamed = panels[2];
  renamed.name = panels[1].name;
  EXPECT_EQ(panels[1], renamed);

  // Drawn with thickness 3: point counts and extents.
  const FingerJointPathBuilder builder(3);
  // For the bottom panel: 1 start point, 9 and 5 points for each pair of edges, and the closing
  // point kept because of rounding, so 1 + 9 + 5 + 9 + 5 + 1 = 30.
  const size_t counts[] = {30, 22, 22, 20, 20};
  // Tabs push the box out by the thickness of 3 on their side, while slots cut inwards and leave
  // the extent alone. That is why the side_y panels, slotted on three edges, keep their nominal
  // size.
  const BBox boxes[] = {{-3, -3, 103, 53}, {-3, 0, 103, 40}, {-3, 0, 103, 40},
                        {0, 0, 56, 40},    {0, 0, 56, 40}};
  for (size_t i = 0; i < 5; ++i) {
    const PanelOutline o = builder.build(panels[i]);
    EXPECT_EQ(o.points.size(), counts[i]) << names[i];
    const BBox b = o.bbox();
    EXPECT_NEAR(b.min_x, boxes[i].min_x, 1e-9);
    EXPECT_NEAR(b.min_y, boxes[i].min_y, 1e-9);
    EXPECT_NEAR(b.max_x, boxes[i].max_x, 1e-9);
    EXPECT_NEAR(b.max_y, boxes[i].max_y, 1e-9);
  }
  const PanelOutline bottom = builder.build(panels[0]);
  EXPECT_EQ(bottom.points[1], (Point{20, 0}));
  EXPECT_EQ(bottom.points[2], (Point{20, -3}));
  EXPECT_EQ(bottom.points[3], (Point{40, -3}));
}

TEST(PanelFactory, FractionalCountsTruncateAndBadSpecsFail) {
  // 2.9 is cut to 2 before doubling: 2 * 2 + 1 = 5. Rounding first would give 7, and truncating
  // after the doubling 6.
  EXPECT_EQ(OpenBoxPanelFactory::create({10, 10, 10, 2.9, 1, 1, 1})[0].top.finger_count, 5);
  EXPECT_EQ(OpenBoxPanelFactory::create({10, 10, 10, 1, 1, 1, 1})[1].right.finger_count, 3);
  // The factory validates the spec itself, so callers get the ValueError without calling
  // validate() first.
  EXPECT_THROW(OpenBoxPanelFactory::create({0, 10, 10, 1, 1, 1, 1}), ValueError);
}
