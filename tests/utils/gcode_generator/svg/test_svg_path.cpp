#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "common/errors.h"
#include "utils/gcode_generator/svg/svg_reader.h"

using namespace gcode_generator;

namespace {

std::vector<Contour> C(std::initializer_list<Contour> cs) { return cs; }

struct PathCase {
  const char* d;
  std::vector<Contour> want;
};

TEST(SvgPathData, CommandTable) {
  const PathCase cases[] = {
      {"", {}},
      {" , ;", {}},
      {"M 10 20", C({{{10, 20}}})},
      {"M1 1 M2 2", C({{{1, 1}}, {{2, 2}}})},
      {"M0 0 L10 0 L10 10 Z", C({{{0, 0}, {10, 0}, {10, 10}, {0, 0}}})},
      {"M0,0 10,0 10,10z", C({{{0, 0}, {10, 0}, {10, 10}, {0, 0}}})},
      {"M0 0 L10 0 L0 0 Z", C({{{0, 0}, {10, 0}, {0, 0}, {0, 0}}})},
      {"M5 5 Z", C({{{5, 5}, {5, 5}}})},
      {"m 1 1 2 2", C({{{1, 1}, {3, 3}}})},
      {"M0 0 H10 V10 h-10 z", C({{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}})},
      {"M0 0 H1 2 3", C({{{0, 0}, {1, 0}, {2, 0}, {3, 0}}})},
      {"M0 0 L10 0 z m 5 5 l 1 0", C({{{0, 0}, {10, 0}, {0, 0}}, {{5, 5}, {6, 5}}})},
      {"M0 0 L10 0 L10 10 Z L 20 20", C({{{0, 0}, {10, 0}, {10, 10}, {0, 0}}, {{0, 0}, {20, 20}}})},
      {"M0 0 L1 0 Z L 2 2 Z", C({{{0, 0}, {1, 0}, {0, 0}}, {{0, 0}, {2, 2}, {0, 0}}})},
      {"M1.5.5", C({{{1.5, 0.5}}})},
      {"M-.5-1e1", C({{{-0.5, -10}}})},
      {"M 1 1 X 2 2", C({{{1, 1}, {2, 2}}})},
      {"M10+-5", C({{{10, -5}}})},
      {"M1e 2", C({{{1, 2}}})},
      {"M011 3.", C({{{11, 3}}})},
      // Data that does not start with a command: a moveto, then relative linetos.
      {"5 5 1 1", C({{{5, 5}, {6, 6}}})},
      // Numbers after a close belong to no command and are skipped.
      {"M0 0 L1 0 Z 7 8 L 3 3", C({{{0, 0}, {1, 0}, {0, 0}}, {{0, 0}, {3, 3}}})},
      // Unicode digits count with their decimal value.
      {"M \u0661\u0662 3", C({{{12, 3}}})},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_path_d(c.d), c.want) << c.d;
}

TEST(SvgPathData, CurvesStartOnceAndReflectControls) {
  auto cs = _parse_path_d("M0 0 C0 10 10 10 10 0");
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0], _cubic_pts({0, 0}, {0, 10}, {10, 10}, {10, 0}));

  // S reflects the previous cubic's second control through the current point.
  auto s = _parse_path_d("M0 0 C0 10 10 10 10 0 S 20 -10 20 0");
  auto first = _cubic_pts({0, 0}, {0, 10}, {10, 10}, {10, 0});
  auto second = _cubic_pts({10, 0}, {10, -10}, {20, -10}, {20, 0});
  Contour want = first;
  want.insert(want.end(), second.begin() + 1, second.end());
  EXPECT_EQ(s[0], want);

  // After a lineto the S control is the current point.
  auto l = _parse_path_d("M0 0 L10 0 S 20 10 20 0");
  Contour lw{{0, 0}, {10, 0}};
  auto seg = _cubic_pts({10, 0}, {10, 0}, {20, 10}, {20, 0});
  lw.insert(lw.end(), seg.begin() + 1, seg.end());
  EXPECT_EQ(l[0], lw);

  // T reflects the quadratic control (5, 10) through (10, 0): (15, -10).
  auto t = _parse_path_d("M0 0 Q5 10 10 0 T 20 0");
  auto q1 = _quad_to_cubic({0, 0}, {5, 10}, {10, 0});
  auto q2 = _quad_to_cubic({10, 0}, {15, -10}, {20, 0});
  Contour tw{{0, 0}};
  for (auto* q : {&q1, &q2}) {
    auto pts = _cubic_pts((*q)[0], (*q)[1], (*q)[2], (*q)[3]);
    tw.insert(tw.end(), pts.begin() + 1, pts.end());
  }
  EXPECT_EQ(t[0], tw);

  // Relative arc: only the end point is offset.
  auto a = _parse_path_d("M10 10 a 5 5 0 0 1 10 0");
  auto arc = _arc_pts(10, 10, 5, 5, 0, 0, 1, 20, 10);
  Contour aw{{10, 10}};
  aw.insert(aw.end(), arc.begin() + 1, arc.end());
  EXPECT_EQ(a[0], aw);
}

TEST(SvgPathData, ErrorsWhenNumbersRunOut) {
  for (const char* d : {"M10 20 L", "M 10 L 20 30", "M0 0 A 5 5 0 011 10 0", "L"}) {
    try {
      _parse_path_d(d);
      ADD_FAILURE() << d;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Expected number in path") << d;
    }
  }
}

TEST(SvgPathData, NumbersBeyondDoubleRangeAreRefused) {
  EXPECT_THROW(_parse_path_d("M0 0 L 1e999 0"), ValueError);
  EXPECT_THROW(_parse_path_d("M0 0 A 5 5 0 1e999 1 10 0"), ValueError);
  // Finite numbers whose sum overflows.
  EXPECT_THROW(_parse_path_d("M1e308 0 l1e308 0"), ValueError);
  // Underflow is an ordinary zero.
  EXPECT_EQ(_parse_path_d("M1e-999 2"), C({{{0, 2}}}));
}

TEST(SvgCurves, LerpAndQuadratic) {
  EXPECT_EQ(_lerp({0, 0}, {10, 20}, 0.5), (Point{5.0, 10.0}));
  EXPECT_EQ(_quad_to_cubic({0, 0}, {3, 3}, {6, 0}),
            (std::vector<Point>{{0, 0}, {2.0, 2.0}, {4.0, 2.0}, {6, 0}}));
}

TEST(SvgCurves, CubicSubdivision) {
  EXPECT_EQ(_cubic_pts({0, 0}, {1, 0}, {2, 0}, {3, 0}), (std::vector<Point>{{0, 0}, {3, 0}}));
  std::vector<Point> want{{0, 0},     {0.4296875, 3.28125}, {1.5625, 5.625}, {3.1640625, 7.03125},
                          {5.0, 7.5}, {6.8359375, 7.03125}, {8.4375, 5.625}, {9.5703125, 3.28125},
                          {10, 0}};
  EXPECT_EQ(_cubic_pts({0, 0}, {0, 10}, {10, 10}, {10, 0}, 0.5), want);
}

TEST(SvgCurves, CubicLoopIsSplitNotCollapsed) {
  // A piece that returns to its start point is measured from that point.
  auto pts = _cubic_pts({0, 0}, {10, 10}, {-10, 10}, {0, 0}, 0.5);
  EXPECT_GT(pts.size(), 4u);
  EXPECT_EQ(pts.front(), (Point{0, 0}));
  EXPECT_EQ(pts.back(), (Point{0, 0}));
  double ymax = 0;
  for (auto& p : pts) ymax = std::max(ymax, p.y);
  EXPECT_NEAR(ymax, 7.5, 0.5);
  // A degenerate piece whose controls sit on its ends stays two points.
  EXPECT_EQ(_cubic_pts({1, 1}, {1, 1}, {1, 1}, {1, 1}).size(), 2u);
}

TEST(SvgCurves, ArcSampling) {
  auto a = _arc_pts(0, 0, 10, 10, 0, 0, 1, 20, 0, 0.5);
  ASSERT_EQ(a.size(), 63u);
  EXPECT_NEAR(a[0].x, 0, 1e-9);
  EXPECT_NEAR(a[31].x, 10, 1e-9);
  EXPECT_NEAR(a[31].y, -10, 1e-9);
  EXPECT_NEAR(a[62].x, 20, 1e-9);
  EXPECT_NEAR(a[62].y, 0, 1e-9);
  auto b = _arc_pts(0, 0, 10, 10, 0, 0, 0, 20, 0, 0.5);
  ASSERT_EQ(b.size(), 63u);
  EXPECT_NEAR(b[31].y, 10, 1e-9);
  EXPECT_EQ(_arc_pts(0, 0, 10, 10, 0, 0, 1, 20, 0, 1.0).size(), 32u);

  // Radii too small for the chord are scaled up (lam = 25).
  auto c = _arc_pts(0, 0, 1, 1, 0, 0, 1, 10, 0);
  ASSERT_EQ(c.size(), 32u);
  EXPECT_NEAR(c[0].x, 0, 1e-9);
  EXPECT_NEAR(c[31].x, 10, 1e-9);
  EXPECT_EQ(_arc_pts(0, 0, 0.1, 0.1, 0, 0, 1, 0.2, 0).size(), 5u);

  // Large-arc and sweep choose the centre: 3π/2 → 94 steps, π/2 → 31 steps.
  auto on_circle = [](const std::vector<Point>& pts, double cx, double cy) {
    for (const auto& p : pts)
      if (std::fabs(std::hypot(p.x - cx, p.y - cy) - 10) > 1e-9) return false;
    return true;
  };
  auto big = _arc_pts(0, 0, 10, 10, 0, 1, 1, 10, 10);
  EXPECT_EQ(big.size(), 95u);
  EXPECT_TRUE(on_circle(big, 10, 0));
  auto small = _arc_pts(0, 0, 10, 10, 0, 0, 1, 10, 10);
  EXPECT_EQ(small.size(), 32u);
  EXPECT_TRUE(on_circle(small, 0, 10));

  EXPECT_EQ(_arc_pts(0, 0, 5, 10, 0, 0, 1, 10, 0).size(), 63u);  // larger radius counts
  EXPECT_EQ(_arc_pts(0, 0, -10, 10, 0, 0, 1, 20, 0), a);
  EXPECT_EQ(_arc_pts(1, 1, 0, 0, 0, 0, 1, 1 + 1e-10, 1), (std::vector<Point>{{1 + 1e-10, 1}}));
  EXPECT_EQ(_arc_pts(0, 0, 0, 10, 0, 0, 1, 5, 5), (std::vector<Point>{{0, 0}, {5, 5}}));
}

TEST(SvgCurves, WorkIsBounded) {
  // A huge radius at the default tolerance would need millions of segments.
  EXPECT_THROW(_arc_pts(0, 0, 1e6, 1e6, 0, 0, 1, 2e6, 0), ValueError);
  EXPECT_THROW(_parse_path_d("M0 0 A 1e6 1e6 0 0 1 2e6 0"), ValueError);
  // Coordinates whose squares overflow.
  EXPECT_THROW(_arc_pts(0, 0, 1e-300, 1e-300, 0, 0, 1, 1e10, 0), ValueError);
  // A tolerance that can never be met ends with an error instead of running forever.
  EXPECT_THROW(_cubic_pts({0, 0}, {0, 10}, {10, 10}, {10, 0}, 0.0), ValueError);
  EXPECT_THROW(_cubic_pts({0, 0}, {0, 1e300}, {1e300, 1e300}, {1e300, 0}, 0.5), ValueError);
  // A zero tolerance on an arc is a step count beyond any limit.
  EXPECT_THROW(_arc_pts(0, 0, 10, 10, 0, 0, 1, 20, 0, 0.0), ValueError);
  // A negative tolerance takes the minimum of 4 steps.
  EXPECT_EQ(_arc_pts(0, 0, 10, 10, 0, 0, 1, 20, 0, -1.0).size(), 5u);
}

TEST(SvgCurves, FlatEllipseFromANearZeroRadiusIsFlattenedByChordTolerance) {
  // A 0.001 mm arc whose radii scale up to 0.0005 x 25,000: by the larger radius alone it
  // would take 157,000 steps; the shape needs a few dozen chords.
  auto pts = _arc_pts(0, 0, 1e-9, 0.05, 0, 0, 1, 0.001, 0, 0.5);
  EXPECT_LT(pts.size(), 400u);
  EXPECT_GT(pts.size(), 4u);
  EXPECT_NEAR(pts.back().x, 0.001, 1e-12);
  EXPECT_NEAR(pts.back().y, 0.0, 1e-9);
  double far = 0;
  for (const auto& p : pts) far = std::max(far, std::fabs(p.y));
  EXPECT_NEAR(far, 25000, 1);  // the arc keeps its true extent
  // Every chord stays within the tolerance of the ellipse x = 0.0005 cos t, y = 25000 sin t
  // around the centre (0.0005, 0): its midpoint lies near the curve.
  for (size_t i = 1; i < pts.size(); ++i) {
    double mx = (pts[i - 1].x + pts[i].x) / 2 - 0.0005, my = (pts[i - 1].y + pts[i].y) / 2;
    double r = std::hypot(mx / 0.0005, my / 25000);
    EXPECT_LE(r, 1.0 + 1e-9) << i;  // inside the convex ellipse
  }
  // A round arc keeps its uniform steps.
  EXPECT_EQ(_arc_pts(0, 0, 10, 10, 0, 0, 1, 20, 0, 1.0).size(), 32u);
}

TEST(SvgPathData, TokenPattern) {
  std::vector<std::string> toks;
  for (const auto& m : _CMD_RE().finditer("M10,20L-5.5.5e2")) toks.push_back(m.group(0));
  EXPECT_THAT(toks, ::testing::ElementsAre("M", "10", "20", "L", "-5.5", ".5e2"));
  toks.clear();
  for (const auto& m : _CMD_RE().finditer("m1e 3.")) toks.push_back(m.group(0));
  EXPECT_THAT(toks, ::testing::ElementsAre("m", "1", "3."));
}

}  // namespace
