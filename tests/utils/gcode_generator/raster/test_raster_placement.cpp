// Raster placement: translation reading, frame chain, machine bounds, pixel map, overlay texts.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "utils/gcode_generator/raster/raster_placement.h"

using namespace gcode_generator;

namespace {
// Origin (0, 300) makes machine y = 300 - sheet y in the tests below.
RasterPlacement plain(double tx, double ty, double rot, AffineMat parent = {}) {
  return RasterPlacement(tx, ty, rot, parent, Point{0, 300}, Json());
}
}  // namespace

// Three outcomes matter to callers: a pair, nothing when the text does not have the expected form,
// and ValueError when the form fits but a piece is not a finite number.
TEST(RasterPlacement, TranslationReading) {
  auto t = _read_instance_translation("translate(-5.5 2E1)");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, std::pair(-5.5, 20.0));
  EXPECT_EQ(*_read_instance_translation("translate( 3  4 )"), std::pair(3.0, 4.0));
  EXPECT_EQ(*_read_instance_translation("translate(10 20) rotate(45)"), std::pair(10.0, 20.0));
  EXPECT_EQ(*_read_instance_translation("translate(1\t2)"), std::pair(1.0, 2.0));
  // The text must begin with translate and hold two numbers parted by whitespace. A comma, a plus
  // sign, a leading blank or another transform in front means no match.
  for (const char* none : {"translate(10,20)", "translate(1e+3 5)", " translate(1 2)",
                           "translate(10)", "matrix(1 0 0 1 5 5)", "rotate(90) translate(1 2)", ""})
    EXPECT_FALSE(_read_instance_translation(none)) << none;
  // These consist of characters a number may contain, but the pieces do not convert: a lone minus,
  // two dots, a stray sign, a bare e, or a value beyond the range of a double.
  for (const char* bad : {"translate(- 2)", "translate(1.2.3 0)", "translate(5- 1)", "translate(e 1)",
                          "translate(1e999 0)"})
    EXPECT_THROW(_read_instance_translation(bad), ValueError) << bad;
}

TEST(RasterPlacement, FrameChainToMachine) {
  // A 90 degree turn takes (10, 20) to (-20, 10). The translation makes it (80, 60), and the flip
  // gives y = 300 - 60 = 240.
  auto pl = plain(100, 50, 90);
  Point s = pl._to_sheet(10, 20);
  EXPECT_NEAR(s.x, 80, 1e-9);
  EXPECT_NEAR(s.y, 60, 1e-9);
  Point m = pl._get_machine_coords(10, 20);
  EXPECT_NEAR(m.x, 80, 1e-9);
  EXPECT_NEAR(m.y, 240, 1e-9);
  // An ancestor's matrix applies after the instance's own placement.
  auto nested = plain(0, 0, 0, AffineMat{2, 0, 0, 2, 5, 7});
  // 2 * 1 + 5 = 7 and 2 * 1 + 7 = 9, then 300 - 9 = 291.
  EXPECT_EQ(nested._get_machine_coords(1, 1), (Point{7, 291}));
  EXPECT_THROW(plain(0, 0, INFINITY), ValueError);
}

TEST(RasterPlacement, WorkedMapBoundsAndOverlay) {
  auto pl = plain(100, 50, 0);
  DesignRect r{40, 30, 10, 20};
  MachineGeometry g = _machine_geometry(pl, r);
  // all_mc starts at the design's own origin and follows its corners, so it begins at the high y
  // of 230; machine_corners starts at the smallest x and y.
  EXPECT_EQ(g.all_mc, (std::array<Point, 4>{Point{110, 230}, {150, 230}, {150, 200}, {110, 200}}));
  EXPECT_EQ(g.machine_corners, (std::array<Point, 4>{Point{110, 200}, {150, 200}, {150, 230}, {110, 230}}));
  auto p = _machine_to_pixel_map(pl, r, 400, 300);
  ASSERT_TRUE(p);
  // 400 pixels over 40 mm is 10 per mm. Column 10 * x - 1100 is 0 at x 110; row 2300 - 10 * y is 0
  // at y 230 and 300 at y 200.
  EXPECT_EQ(*p, (Affine6{10, 0, -1100, 0, -10, 2300}));
  EXPECT_EQ(_overlay_img_tf(pl, r),
            "matrix(1.000000 0.000000 0.000000 1.000000 0.000000 0.000000) translate(100.000 50.000) "
            "rotate(0.0) translate(10.000 20.000)");
  EXPECT_EQ(_pts_str(_overlay_corners(pl, r)),
            "110.000,70.000 150.000,70.000 150.000,100.000 110.000,100.000");
}

TEST(RasterPlacement, TurnedDesignHasWiderBoundsButFollowsTheTurn) {
  auto pl = plain(100, 50, 45);
  DesignRect r{40, 30, 0, 0};
  MachineGeometry g = _machine_geometry(pl, r);
  // At 45 degrees both extents become (40 + 30) / 1.414, about 49.5.
  EXPECT_GT(g.m_max_x - g.m_min_x, 40);
  EXPECT_GT(g.m_max_y - g.m_min_y, 30);
  auto p = _machine_to_pixel_map(pl, r, 400, 300);
  ASSERT_TRUE(p);
  auto pixel = [&](Point m) {
    return Point{(*p)[0] * m.x + (*p)[1] * m.y + (*p)[2], (*p)[3] * m.x + (*p)[4] * m.y + (*p)[5]};
  };
  // Corners 1 and 3 are the far ends of the design's width and height. They must hit pixels (400,
  // 0) and (0, 300) exactly; a map built from the wider bounds would miss them.
  Point c10 = pixel(g.all_mc[1]), c01 = pixel(g.all_mc[3]);
  EXPECT_NEAR(c10.x, 400, 1e-9);
  EXPECT_NEAR(c10.y, 0, 1e-9);
  EXPECT_NEAR(c01.x, 0, 1e-9);
  EXPECT_NEAR(c01.y, 300, 1e-9);
}

TEST(RasterPlacement, DegenerateMapsHaveNoPixelMap) {
  auto pl = plain(0, 0, 0);
  EXPECT_FALSE(_machine_to_pixel_map(pl, DesignRect{0, 30, 0, 0}, 1, 300));
  EXPECT_FALSE(_machine_to_pixel_map(pl, DesignRect{30, 0, 0, 0}, 300, 1));
  auto flat = plain(0, 0, 0, AffineMat{1, 0, 0, 0, 0, 0});  // collapses y
  EXPECT_FALSE(_machine_to_pixel_map(flat, DesignRect{10, 10, 0, 0}, 100, 100));
  // Three source points on one line do not fix an affine map, so there is no solution to return.
  EXPECT_FALSE(_solve_affine({Point{0, 0}, Point{}}, {Point{1, 1}, Point{}}, {Point{2, 2}, Point{}}));
}

// The overlay is compared as text: whole angles keep ".0", small ones switch to exponent form, and
// a negative zero keeps its sign, also when -0.0001 is rounded to three decimals.
TEST(RasterPlacement, RotationWrittenInShortestForm) {
  DesignRect r{1, 1, 0, 0};
  const std::pair<double, const char*> cases[] = {{90, "rotate(90.0)"}, {12.5, "rotate(12.5)"},
                                                  {0.00001, "rotate(1e-05)"}, {-0.0, "rotate(-0.0)"}};
  for (auto [rot, text] : cases)
    EXPECT_NE(_overlay_img_tf(plain(0, 0, rot), r).find(text), std::string::npos) << text;
  EXPECT_NE(_overlay_img_tf(plain(-0.0001, 2, 0), r).find("translate(-0.000 2.000)"), std::string::npos);
}
