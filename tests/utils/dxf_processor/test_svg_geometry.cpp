/*
 * Checks how DXFProcessor turns SVG text into geometry, from the smallest step to the largest.
 * Transform lists, arcs, path data and point lists are tested on their own first, then whole SVG
 * files and lists of shapes, which build on them. Most tests run a table of inputs and reduce the
 * resulting PartPath to its points with ends(). Input that cannot be used shows up in three ways:
 * an absent or empty result, a skipped element, or an exception from the path data reader.
 * Coordinates stay in SVG orientation here, with y not flipped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "utils/dxf_processor/dxf_processor.h"

using dxf::Vec3;
using dxf_processor::DXFProcessor;
using dxf_processor::DrawableShape;
using dxf_processor::PartPath;
using dxf_processor::Pt;

namespace {

Vec3 apply(const dxf::Matrix44& m, double x, double y) { return m.transform({x, y, 0}); }

// Compares x and y only; z is left out.
void expect_pt(const Vec3& p, double x, double y, double tol = 1e-9) {
  EXPECT_NEAR(p.x, x, tol);
  EXPECT_NEAR(p.y, y, tol);
}

// The points of a path: start and segment ends.
std::vector<Pt> ends(const PartPath& p) {
  // A path of n segments gives n + 1 points, and a path without segments gives its start alone.
  // Control points of curves are not included.
  std::vector<Pt> out{{p.start().x, p.start().y}};
  for (const auto& s : p.segments()) out.emplace_back(s.end.x, s.end.y);
  return out;
}

struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& text) {
    // The object's address makes the name unique among the TempFile objects alive in this process.
    path = std::filesystem::temp_directory_path() /
           ("svggeom_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".svg");
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // test reads it. Binary mode keeps the bytes unchanged, which the test with invalid bytes
    // relies on.
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

}  // namespace

// ------------------------------------------------------------------ transform lists

TEST(SvgTransform, AbsentResults) {
  // No text, blank text, an unknown name and too few numbers all give no value instead of an
  // identity matrix, so a caller can tell that nothing was applied.
  for (std::optional<std::string> s : {std::optional<std::string>(), std::optional<std::string>(""),
                                       std::optional<std::string>("   "),
                                       std::optional<std::string>("foo(1)"),
                                       std::optional<std::string>("matrix(1 2 3)"),
                                       std::optional<std::string>("skewX()")})
    EXPECT_FALSE(DXFProcessor::_parse_svg_transform(s).has_value()) << s.value_or("<none>");
}

TEST(SvgTransform, MapsPointsAsSvgDefines) {
  // The point (x, y) has to map to (wx, wy). Items apply from right to left: translate(10,20)
  // scale(2) takes (1, 1) to (2, 2) and then to (12, 22). A single scale factor serves both axes,
  // and a missing y offset is 0. rotate needs both centre numbers, so the 5 in rotate(45 5) has no
  // effect. 1.2.3 reads as 1.2 and .3, and units and unknown items are skipped.
  struct Case {
    const char* text;
    double x, y, wx, wy;
  } cases[] = {
      {"translate(10)", 1, 1, 11, 1},
      {"scale(2)", 1, 1, 2, 2},
      {"scale(2,3)", 1, 1, 2, 3},
      {"translate(10,20) scale(2)", 1, 1, 12, 22},
      {"rotate(90 10 10)", 10, 10, 10, 10},
      {"rotate(90 10 10)", 20, 10, 10, 20},
      {"rotate(90)", 1, 0, 0, 1},
      {"rotate(45 5)", 1, 0, std::cos(M_PI / 4), std::sin(M_PI / 4)},
      {"skewX(45)", 0, 1, 1, 1},
      {"skewY(45)", 1, 0, 1, 1},
      {"matrix(1 2 3 4 5 6)", 1, 1, 9, 12},
      {"translate(10px,5)", 0, 0, 10, 5},
      {"translate(5.)", 0, 0, 5, 0},
      {"translate(1.2.3)", 0, 0, 1.2, 0.3},
      {"bogus(3) translate(1,1)", 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    auto m = DXFProcessor::_parse_svg_transform(std::string(c.text));
    // Stops the test before an absent matrix is dereferenced.
    ASSERT_TRUE(m) << c.text;
    expect_pt(apply(*m, c.x, c.y), c.wx, c.wy, 1e-9);
  }
  // Pins the layout: points are row vectors, so the translation sits in row 3. For (1, 1), x is 1
  // + 3 + 5 = 9 and y is 2 + 4 + 6 = 12.
  auto m = DXFProcessor::_parse_svg_transform(std::string("matrix(1 2 3 4 5 6)"));
  EXPECT_EQ(m->get(0, 0), 1);
  EXPECT_EQ(m->get(0, 1), 2);
  EXPECT_EQ(m->get(1, 0), 3);
  EXPECT_EQ(m->get(1, 1), 4);
  EXPECT_EQ(m->get(3, 0), 5);
  EXPECT_EQ(m->get(3, 1), 6);
}

TEST(SvgTransform, NonFiniteValueSkipsTheTransform) {
  // Each factor of 1e200 is finite, but their product overflows, so the combined matrix has to be
  // checked as well as the numbers read.
  for (const char* s : {"translate(1e999)", "skewX(1e999)", "scale(1e200) scale(1e200)",
                        "matrix(1 0 0 1 -1e400 0)"})
    EXPECT_FALSE(DXFProcessor::_parse_svg_transform(std::string(s)).has_value()) << s;
}

// Numbers that no item uses cannot spoil the items that are applied.
TEST(SvgTransform, UnusedOverflowingNumbersAreIgnored) {
  // The overflowing number belongs to an unknown item, is one more than the item takes, is a
  // centre without its second number, or sits in a matrix with too few numbers. In each case the
  // rest still applies.
  struct Case {
    const char* text;
    double x, y, wx, wy;
  } cases[] = {
      {"foo(1e999) translate(10)", 0, 0, 10, 0},
      {"translate(10 20 1e999)", 0, 0, 10, 20},
      {"rotate(90 1e999)", 1, 0, 0, 1},
      {"matrix(1e999 0 0) translate(3,4)", 0, 0, 3, 4},
  };
  for (const auto& c : cases) {
    auto m = DXFProcessor::_parse_svg_transform(std::string(c.text));
    ASSERT_TRUE(m) << c.text;
    expect_pt(apply(*m, c.x, c.y), c.wx, c.wy, 1e-9);
  }
}

// ------------------------------------------------------------------ arcs

TEST(SvgArc, QuarterCircleVariants) {
  // The arguments are the start point, both radii, the rotation in degrees, the large-arc and
  // sweep flags, and the end point. A quarter circle gives 8 steps, so index 4 is at 45 degrees,
  // where both coordinates are 10 * cos(45) = 7.0711.
  auto a = DXFProcessor::_arc_pts(10, 0, 10, 10, 0, 0, 1, 0, 10);
  ASSERT_EQ(a.size(), 9u);
  EXPECT_NEAR(a[4].first, 7.0711, 1e-4);
  EXPECT_NEAR(a[4].second, 7.0711, 1e-4);
  EXPECT_NEAR(a.back().first, 0, 1e-12);
  EXPECT_NEAR(a.back().second, 10, 1e-12);
  // fa 0 fs 0: centre (10, 10), sweeping -90
  auto b = DXFProcessor::_arc_pts(10, 0, 10, 10, 0, 0, 0, 0, 10);
  ASSERT_EQ(b.size(), 9u);
  EXPECT_NEAR(std::hypot(b[4].first - 10, b[4].second - 10), 10, 1e-9);
  // With the large-arc flag set, the same two ends take the 270 degree way round, in 20 steps.
  // Sweep 1 puts the centre at (10, 10) and sweep 0 puts it at the origin.
  auto c = DXFProcessor::_arc_pts(10, 0, 10, 10, 0, 1, 1, 0, 10);
  EXPECT_EQ(c.size(), 21u);
  EXPECT_NEAR(std::hypot(c[10].first - 10, c[10].second - 10), 10, 1e-9);
  auto d = DXFProcessor::_arc_pts(10, 0, 10, 10, 0, 1, 0, 0, 10);
  EXPECT_EQ(d.size(), 21u);
  EXPECT_NEAR(std::hypot(d[10].first, d[10].second), 10, 1e-9);
}

TEST(SvgArc, RadiiGrowAndRotation) {
  // A radius of 1 cannot span a chord of 10, so the radii grow to 5. The arc is then exactly half
  // a circle, where the large-arc flag makes no difference, and its middle point is (5, -5).
  for (int fa : {0, 1}) {
    auto a = DXFProcessor::_arc_pts(0, 0, 1, 1, 0, fa, 1, 10, 0);
    ASSERT_EQ(a.size(), 15u);
    EXPECT_NEAR(a[7].first, 5, 1e-9);
    EXPECT_NEAR(a[7].second, -5, 1e-9);
  }
  // Turned by 90 degrees, the radius of 20 runs along y and the radius of 10 along x, so y is
  // divided by 20 and x by 10 below. Half the chord is 5 / 10 = 0.5, which puts the centre at 20 *
  // sqrt(0.75) = 17.3205.
  auto r = DXFProcessor::_arc_pts(0, 0, 20, 10, 90, 0, 1, 10, 0);
  ASSERT_EQ(r.size(), 7u);
  // centre about (5, 17.3205); every point lies on the rotated ellipse
  for (auto [x, y] : r) {
    double u = (y - 17.320508) / 20, v = (x - 5) / 10;
    EXPECT_NEAR(u * u + v * v, 1.0, 1e-6);
  }
}

TEST(SvgArc, DegenerateArcsGiveTheEndpoints) {
  // A zero radius gives a straight line. Ends 5e-10 apart count as the same point, so even the
  // large-arc flag does not produce a full circle.
  EXPECT_EQ(DXFProcessor::_arc_pts(0, 0, 0, 5, 0, 0, 1, 10, 0), (std::vector<Pt>{{0, 0}, {10, 0}}));
  EXPECT_EQ(DXFProcessor::_arc_pts(3, 3, 5, 5, 0, 1, 1, 3 + 5e-10, 3),
            (std::vector<Pt>{{3, 3}, {3 + 5e-10, 3}}));
}

TEST(SvgArc, TinyChordWithLargeRadiiStaysOnTheArc) {
  // Half the chord squared is 2.5e-17, which vanishes next to a squared radius of 100 in a double.
  // The points still have to stay within 1e-8 of the chord and end on its ends.
  auto a = DXFProcessor::_arc_pts(0, 0, 10, 10, 0, 0, 1, 1e-8, 0);
  ASSERT_GE(a.size(), 3u);
  for (auto [x, y] : a) {
    EXPECT_NEAR(x, 5e-9, 1e-8);
    EXPECT_NEAR(y, 0, 1e-8);
  }
  EXPECT_NEAR(a.front().first, 0, 1e-12);
  EXPECT_NEAR(a.back().first, 1e-8, 1e-12);
}

TEST(SvgArc, AngleSigns) {
  // The signed angle from the first vector to the second: opposite vectors give plus pi, and a
  // zero vector gives exactly 0 instead of NaN.
  EXPECT_NEAR(DXFProcessor::ang(1, 0, 0, 1), M_PI / 2, 1e-12);
  EXPECT_NEAR(DXFProcessor::ang(1, 0, 0, -1), -M_PI / 2, 1e-12);
  EXPECT_NEAR(DXFProcessor::ang(1, 0, -1, 0), M_PI, 1e-12);
  EXPECT_EQ(DXFProcessor::ang(0, 0, 1, 0), 0.0);
}

// ------------------------------------------------------------------ path data

TEST(SvgPathData, SubpathsAndPoints) {
  // A move that draws nothing leaves no path, so M 1 1 M 2 2 L 3 3 starts at (2, 2). Z adds a
  // closing segment unless the path is already back at its start, and a lone M with Z gives one
  // segment of zero length. Drawing after Z goes on in the same path from the start point.
  struct Case {
    const char* d;
    // Spare numbers are kept for the next command. In M0 0 L1 1 2 M5 5 L6 6 the 2 is left over, so
    // M takes (2, 5), L takes (5, 6), and the last 6 is dropped.
    std::vector<std::vector<Pt>> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"none", {}},
      {"M 5 5", {}},
      {"M 1 1 M 2 2 L 3 3", {{{2, 2}, {3, 3}}}},
      {"M 5 5 Z", {{{5, 5}, {5, 5}}}},
      {"Z", {{{0, 0}, {0, 0}}}},
      {"M0 0 L10 0 L0 0 Z", {{{0, 0}, {10, 0}, {0, 0}}}},
      {"M0 0 L10 0 M20 20 L30 20", {{{0, 0}, {10, 0}}, {{20, 20}, {30, 20}}}},
      {"M0 0 10 0 10 10", {{{0, 0}, {10, 0}, {10, 10}}}},
      {"m10 10 20 0", {{{10, 10}, {30, 10}}}},
      {"M10 10 L20 20 m5 5 l1 0", {{{10, 10}, {20, 20}}, {{25, 25}, {26, 25}}}},
      {"M0 0 H10 V10 h-5 v-5", {{{0, 0}, {10, 0}, {10, 10}, {5, 10}, {5, 5}}}},
      {"L10 10", {{{0, 0}, {10, 10}}}},
      {"M0 0 L10 0 L10 10 Z L20 20", {{{0, 0}, {10, 0}, {10, 10}, {0, 0}, {20, 20}}}},
      {"M0 0 A0 5 0 0 1 10 0", {{{0, 0}, {10, 0}}}},
      {"1 2 L3 4", {{{0, 0}, {1, 2}, {3, 4}}}},
      {"1 2 3 4 L5", {{{0, 0}, {1, 2}}}},
      {"M0 0 L1 1 2 M5 5 L6 6", {{{0, 0}, {1, 1}}, {{2, 5}, {5, 6}}}},
      {"M1e1 0 L2E1,0", {{{10, 0}, {20, 0}}}},
      {"M-.5.5 L1 1", {{{-0.5, 0.5}, {1, 1}}}},
  };
  for (const auto& c : cases) {
    auto paths = DXFProcessor::_parse_svg_path_d(c.d);
    ASSERT_EQ(paths.size(), c.want.size()) << c.d;
    // Exact comparison works because these coordinates are read or added without rounding.
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(ends(paths[i]), c.want[i]) << c.d;
  }
}

TEST(SvgPathData, ReflectedControlPoints) {
  // S mirrors the last control point about the current point: 2 * (3, 3) - (2, 2) = (4, 4).
  auto s = DXFProcessor::_parse_svg_path_d("M0,0 C1,1 2,2 3,3 S5,5 6,6")[0].segments()[1];
  EXPECT_EQ(s.kind, dxf::SegKind::Curve4);
  expect_pt(s.ctrl1, 4, 4);
  expect_pt(s.ctrl2, 5, 5);
  expect_pt(s.end, 6, 6);
  // T mirrors in the same way: 2 * (2, 0) - (1, 1) = (3, -1).
  auto t = DXFProcessor::_parse_svg_path_d("M0 0 Q1 1 2 0 T4 0")[0].segments()[1];
  EXPECT_EQ(t.kind, dxf::SegKind::Curve3);
  expect_pt(t.ctrl1, 3, -1);
  // Mirroring needs a curve of the same kind before it. After another kind of curve or a line, the
  // first control point is the current point.
  expect_pt(DXFProcessor::_parse_svg_path_d("M0 0 Q1 1 2 0 S3 3 4 0")[0].segments()[1].ctrl1, 2, 0);
  expect_pt(DXFProcessor::_parse_svg_path_d("M0 0 C1 1 2 2 3 3 T5 5")[0].segments()[1].ctrl1, 3, 3);
  expect_pt(DXFProcessor::_parse_svg_path_d("M0 0 L1 1 S2 2 3 3")[0].segments()[1].ctrl1, 1, 1);
  // All three relative points count from the start of the segment, not from one another.
  auto rel = DXFProcessor::_parse_svg_path_d("M10 10 c1 1 2 2 3 3")[0].segments()[0];
  expect_pt(rel.ctrl1, 11, 11);
  expect_pt(rel.ctrl2, 12, 12);
  expect_pt(rel.end, 13, 13);
}

TEST(SvgPathData, ArcsAreFlattened) {
  auto p = DXFProcessor::_parse_svg_path_d("M0 0 A5 5 0 0 1 10 0");
  ASSERT_EQ(p.size(), 1u);
  // Arcs become straight chords by default: 14 for this half circle, so the one at index 6 ends at
  // the middle, (5, -5).
  EXPECT_EQ(p[0].size(), 14u);
  EXPECT_NEAR(p[0].end().x, 10, 1e-9);
  EXPECT_NEAR(p[0].segments()[6].end.y, -5, 1e-9);
}

TEST(SvgPathData, CompactArcFlags) {
  // The arc flags are single digits that need no separator, so 0110 reads as flag 0, flag 1 and
  // the number 10.
  auto compact = DXFProcessor::_parse_svg_path_d("M0 0 a10 10 0 0110 10");
  auto spaced = DXFProcessor::_parse_svg_path_d("M0 0 a10 10 0 0 1 10 10");
  ASSERT_EQ(compact.size(), 1u);
  EXPECT_EQ(ends(compact[0]), ends(spaced[0]));
  EXPECT_NEAR(compact[0].end().x, 10, 1e-9);
  EXPECT_NEAR(compact[0].end().y, 10, 1e-9);
  // both flags run together with the end point, and a second arc follows
  auto two = DXFProcessor::_parse_svg_path_d("M0 0A5 5 0 1110 0 5 5 0 0010 10");
  // Here 1110 reads as 1, 1 and 10, and 0010 as 0, 0 and 10. The second arc has no letter of its
  // own and repeats the command.
  auto two_spaced = DXFProcessor::_parse_svg_path_d("M0 0A5 5 0 1 1 10 0 5 5 0 0 0 10 10");
  EXPECT_EQ(ends(two[0]), ends(two_spaced[0]));
  // flags written as numbers keep their old reading
  auto frac = DXFProcessor::_parse_svg_path_d("M0 0 A5 5 0 0.5 -1 10 0");
  auto plain = DXFProcessor::_parse_svg_path_d("M0 0 A5 5 0 0 1 10 0");
  // 0.5 counts as 0, and -1 counts as set.
  EXPECT_EQ(ends(frac[0]), ends(plain[0]));
}

TEST(SvgPathData, ArcsAsCubicsEndWhereTheyAreWritten) {
  using dxf_processor::ArcForm;
  // a half circle of radius 5: eight cubics on it, the last ending on the written point
  auto half = DXFProcessor::_parse_svg_path_d("M0 0 a5 5 0 0 1 10 0", ArcForm::Cubics);
  ASSERT_EQ(half.size(), 1u);
  ASSERT_EQ(half[0].size(), 8u);
  // The circle's centre is (5, 0), so the end of each cubic has to be 5 away from it.
  for (const auto& s : half[0].segments()) {
    EXPECT_EQ(s.kind, dxf::SegKind::Curve4);
    EXPECT_NEAR(std::hypot(s.end.x - 5, s.end.y), 5, 1e-12);
  }
  // Exact equality: the last cubic has to end on the written number, not on one computed from the
  // angle.
  EXPECT_EQ(half[0].end().x, 10.0);
  EXPECT_EQ(half[0].end().y, 0.0);
  EXPECT_NEAR(half[0].segments()[3].end.y, -5, 1e-12);  // sweep 1 turns through negative y
  // drawn as a line where the chords are: a zero radius, the same point at both ends
  for (const char* d : {"M0 0 A0 5 0 0 1 10 0", "M3 3 A5 5 0 1 1 3 3"}) {
    auto p = DXFProcessor::_parse_svg_path_d(d, ArcForm::Cubics);
    ASSERT_EQ(p.size(), 1u) << d;
    ASSERT_EQ(p[0].size(), 1u) << d;
    EXPECT_EQ(p[0].segments()[0].kind, dxf::SegKind::Line) << d;
  }
  EXPECT_THROW(DXFProcessor::_parse_svg_path_d("M0 0 A1 1 0 1e999 0 1 1", ArcForm::Cubics), ValueError);
}

TEST(SvgPathData, InfiniteArcFlagFails) {
  // An infinite flag raises an error from this reader. The callers tested below drop the affected
  // path and go on with the others.
  EXPECT_THROW(DXFProcessor::_parse_svg_path_d("M0 0 A1 1 0 1e999 0 1 1"), ValueError);
}

// The segments of all the paths are counted as they are read: past the cap the read ends
// there (the failing arc after it is never reached), at the cap it is whole.
TEST(SvgPathData, SegmentsAreCountedAsTheyAreRead) {
  using dxf_processor::ArcForm;
  // Reading this arc raises ValueError, so getting TooManyPoints instead shows that reading
  // stopped before it.
  const std::string bad_arc = " A1 1 0 1e999 0 1 1";
  EXPECT_THROW(DXFProcessor::_parse_svg_path_d("M0 0 L1 0 L2 0 L3 0" + bad_arc, ArcForm::Chords, 2), dxf::TooManyPoints);
  // The count runs over the whole text: one segment in each of two paths already exceeds a cap of
  // 1.
  EXPECT_THROW(DXFProcessor::_parse_svg_path_d("M0 0 L1 0 M5 5 L6 6" + bad_arc, ArcForm::Chords, 1), dxf::TooManyPoints);
  // The segment that Z adds counts too.
  EXPECT_THROW(DXFProcessor::_parse_svg_path_d("M0 0 L1 0 Z" + bad_arc, ArcForm::Cubics, 1), dxf::TooManyPoints);
  // L1 0, L6 6 and the pair 7 7 make three segments, exactly the cap, so both paths come back.
  EXPECT_EQ(DXFProcessor::_parse_svg_path_d("M0 0 L1 0 M5 5 L6 6 7 7", ArcForm::Chords, 3).size(), 2u);
  // Numbers before the command are taken from the front as they are needed.
  std::string lead = "M0 0";
  // Adds 20000 pairs from (0, 1) to (19999, 1); each becomes a segment, which again meets the cap
  // exactly.
  for (int i = 0; i < 20000; ++i) lead += " " + std::to_string(i) + " 1";
  const auto many = DXFProcessor::_parse_svg_path_d(lead + " L", ArcForm::Chords, 20000);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].size(), 20000u);
  EXPECT_EQ(many[0].end(), Vec3(19999, 1, 0));
}

// ------------------------------------------------------------------ point helpers

TEST(SvgPoints, PairsNumbers) {
  // A sign or a second decimal point starts a new number, so 10-20 is a pair. A number without a
  // partner is dropped, and 0x10 reads as 0 and 10, not as hexadecimal.
  struct Case {
    const char* s;
    std::vector<Pt> want;
  } cases[] = {
      {"10,20 30,40", {{10, 20}, {30, 40}}}, {"10 20,30 40", {{10, 20}, {30, 40}}},
      {"1 2 3", {{1, 2}}},                   {"", {}},
      {"abc", {}},                           {"1e3,-2.5E-1", {{1000, -0.25}}},
      {"10-20", {{10, -20}}},                {".5.5", {{0.5, 0.5}}},
      {"5.,6.", {{5, 6}}},                   {"0x10", {{0, 10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(DXFProcessor::_pts(c.s), c.want) << c.s;
}

TEST(SvgPoints, AppendPointDropsRepeatsOfTheLast) {
  std::vector<Pt> pts;
  DXFProcessor::_append_point(pts, 0, 0);
  // A difference of 1e-9 in each coordinate still counts as the same point; 2e-9 does not.
  DXFProcessor::_append_point(pts, 1e-09, -1e-09);
  EXPECT_EQ(pts.size(), 1u);
  DXFProcessor::_append_point(pts, 2e-09, 0);
  EXPECT_EQ(pts.size(), 2u);
  std::vector<Pt> b{{0, 0}, {5, 0}};
  // Only the last point is compared, so returning to the first one is kept and an outline can
  // close.
  DXFProcessor::_append_point(b, 0, 0);
  EXPECT_EQ(b.size(), 3u);
}

// ------------------------------------------------------------------ SVG files

TEST(SvgFilePaths, ElementsInKindOrder) {
  // The file is scanned as text, tag by tag. Tag names match in any case, but pathway, D= and d =
  // with a space do not match. An empty d is passed over for the next one, a path inside a comment
  // is read, and a quoted > ends its tag early. The infinite arc loses just its own path, and
  // point lists that are too short give nothing.
  TempFile f(
      "<svg xmlns='http://www.w3.org/2000/svg'>"
      "<polyline points='0,0 10,0 10,10'/>"
      "<polygon points='0,0 10,0 10,10' transform='translate(100,0)'/>"
      "<g transform='scale(5)'><path d='M0 0 L1 0 M2 2 L3 2 M4 4 L5 4' transform='translate(10,20)'/></g>"
      "<polygon points='0,0 10,0 10,10 0,0'/>"
      "<PATH d='M7 7 L8 8'/><Path d=\"M9 9 L9 10\"></Path><pathway d='M0 0 L1 1'/>"
      "<path D='M0 0 L1 1'/><path d ='M0 0 L1 1'/><path d='' d='M50 50 L60 60'/>"
      "<!-- <path d='M70 70 L80 80'/> -->"
      "<path x='>' d='M90 90 L91 91'/>"
      "<path d='M0 0 A1 1 0 1e999 0 1 1'/>"
      "<polyline points='5 5'/><polygon points='1'/>"
      "</svg>");
  // Paths come first, then polygons, then polylines, each in file order. The path's own translate
  // moves it to (10, 20), while the group's scale does not reach it. The polygon that already
  // repeats its first point is not closed a second time.
  auto paths = DXFProcessor::_extract_paths_from_svg_file(f.path.string());
  std::vector<std::vector<Pt>> want = {
      {{10, 20}, {11, 20}},           {{12, 22}, {13, 22}},         {{14, 24}, {15, 24}},
      {{7, 7}, {8, 8}},               {{9, 9}, {9, 10}},            {{50, 50}, {60, 60}},
      {{70, 70}, {80, 80}},           {{0, 0}, {10, 0}, {10, 10}, {0, 0}},
      {{0, 0}, {10, 0}, {10, 10}, {0, 0}},
      {{0, 0}, {10, 0}, {10, 10}},
  };
  ASSERT_EQ(paths.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ends(paths[i]), want[i]) << i;
}

TEST(SvgFilePaths, MissingFileAndInvalidBytes) {
  // A missing file and a directory both give an empty list instead of an error.
  EXPECT_TRUE(DXFProcessor::_extract_paths_from_svg_file("/nonexistent/x.svg").empty());
  EXPECT_TRUE(DXFProcessor::_extract_paths_from_svg_file("/tmp").empty());
  // The two bytes are not valid UTF-8; the path after them still has to be found.
  TempFile f("<svg>\xff\xfe<path d='M0 0 L1 1'/></svg>");
  EXPECT_EQ(DXFProcessor::_extract_paths_from_svg_file(f.path.string()).size(), 1u);
}

TEST(SvgFilePaths, OverflowingTransformIsSkippedForThatElementOnly) {
  TempFile f("<svg><path d='M0 0 L1 0' transform='scale(1e999)'/>"
             "<path d='M0 0 L1 0' transform='translate(5,0)'/></svg>");
  auto paths = DXFProcessor::_extract_paths_from_svg_file(f.path.string());
  ASSERT_EQ(paths.size(), 2u);
  // The overflowing scale is ignored and the path keeps its written coordinates.
  EXPECT_EQ(ends(paths[0]), (std::vector<Pt>{{0, 0}, {1, 0}}));
  EXPECT_EQ(ends(paths[1]), (std::vector<Pt>{{5, 0}, {6, 0}}));
}

// ------------------------------------------------------------------ shapes

namespace {
DrawableShape shape(std::string tag, std::map<std::string, std::string> attrs,
                    std::optional<AffineMat> m = std::nullopt) {
  return {std::move(tag), std::move(attrs), m};
}
}  // namespace

TEST(SvgShapes, RoundedRectangles) {
  auto one = [](std::map<std::string, std::string> a) {
    // r[0].first is the path and its second is the layer. An empty path is returned if nothing was
    // converted, so a failed check does not lead to indexing an empty list.
    auto r = DXFProcessor::_convert_shapes_to_paths({shape("rect", std::move(a))});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? PartPath() : r[0].first;
  };
  // ry is not given and takes the value of rx. The start point plus 9 points for each of four
  // corners makes 37, and the last one closes the outline at (10, 0).
  auto p = one({{"width", "100"}, {"height", "50"}, {"rx", "10"}});
  auto pts = ends(p);
  ASSERT_EQ(pts.size(), 37u);
  EXPECT_EQ(pts[0], (Pt{10, 0}));
  EXPECT_EQ(pts[1], (Pt{90, 0}));
  // One step of 11.25 degrees into the corner: x is 90 + 10 * sin(11.25) and y is 10 - 10 *
  // cos(11.25).
  EXPECT_NEAR(pts[2].first, 91.9509, 1e-4);
  EXPECT_NEAR(pts[2].second, 0.1921, 1e-4);
  EXPECT_NEAR(pts[9].first, 100, 1e-9);
  EXPECT_NEAR(pts[9].second, 10, 1e-9);
  EXPECT_EQ(pts[10], (Pt{100, 40}));
  EXPECT_TRUE(p.is_closed());
  EXPECT_EQ(ends(one({{"width", "100"}, {"height", "50"}, {"rx", "5"}})).size(), 29u);
  // With a radius of half the side, the straight edges vanish. Each corner then starts where the
  // one before ended, and four repeats are dropped: 37 - 4 = 33.
  EXPECT_EQ(ends(one({{"width", "20"}, {"height", "20"}, {"rx", "10"}})).size(), 33u);
  // 4 x 100 with rx 5: rx clamps to 2, ry stays 5, 6 points per corner, (2, 0) repeats
  auto thin = ends(one({{"width", "4"}, {"height", "100"}, {"rx", "5"}}));
  EXPECT_EQ(thin.size(), 27u);
  EXPECT_EQ(thin[0], (Pt{2, 0}));
  EXPECT_GT(thin[1].second, 0.0);  // the corner run follows the first point directly
  // a zero ry takes rx; a negative rx with ry 3 gives 3
  EXPECT_EQ(ends(one({{"width", "100"}, {"height", "50"}, {"rx", "5"}, {"ry", "0"}})).size(), 29u);
  // A negative or empty rx without ry counts as no rounding: four corners and the closing point.
  EXPECT_EQ(ends(one({{"width", "100"}, {"height", "50"}, {"rx", "-1"}})).size(), 5u);
  EXPECT_EQ(ends(one({{"width", "100"}, {"height", "50"}, {"rx", "-1"}, {"ry", "3"}}))[0], (Pt{3, 0}));
  EXPECT_EQ(ends(one({{"width", "100"}, {"height", "50"}, {"rx", ""}})).size(), 5u);
}

TEST(SvgShapes, EachKindAndFailures) {
  // Shapes without a usable size are dropped: a zero or empty measure, or a width with a unit such
  // as 10mm. So are a path without data, a path with a failing arc, a polygon without numbers, and
  // an unsupported tag. The results keep the order of the input, so the indexes below skip over
  // these.
  std::vector<DrawableShape> in = {
      shape("rect", {{"x", "1"}, {"y", "2"}, {"width", "10"}, {"height", "5"}, {"__tavolin_layer", "CUT"}}),
      shape("rect", {{"width", "0"}, {"height", "5"}}),
      shape("rect", {{"width", "10mm"}, {"height", "5"}}),
      shape("circle", {{"cx", "50"}, {"cy", "20"}, {"r", "10"}}),
      shape("circle", {{"r", "0"}}),
      shape("ellipse", {{"rx", "20"}, {"ry", "0"}}),
      shape("ellipse", {{"rx", ""}, {"ry", "3"}}),
      shape("polygon", {{"points", "0,0 10,0 10,10"}}),
      shape("polyline", {{"points", "0,0 10,0 10"}}),
      shape("polyline", {{"points", "5,5"}}),
      shape("polygon", {{"points", "5,5"}}),
      shape("polygon", {{"points", "none"}}),
      shape("line", {{"x1", "0"}, {"y1", "0"}, {"x2", "10"}, {"y2", "0"}}, AffineMat{1, 0, 0, 1, 5, 5}),
      shape("line", {{"x1", "3"}, {"y1", "3"}, {"x2", "3"}, {"y2", "3"}}),
      shape("path", {{"d", "M0 0 L1 0 M2 0 L3 0 M4 0 L5 0"}, {"__tavolin_layer", "E"}}),
      shape("path", {{"d", "M0 0 A1 1 0 1e999 0 1 1"}}),
      shape("path", {}),
      shape("text", {{"x", "1"}}),
      shape("circle", {{"r", "10"}}, AffineMat{2, 0, 0, 2, 0, 0}),
  };
  auto r = DXFProcessor::_convert_shapes_to_paths(in);
  // Twelve paths from nineteen shapes, because the path with three moves gives three entries.
  ASSERT_EQ(r.size(), 12u);
  EXPECT_EQ(ends(r[0].first), (std::vector<Pt>{{1, 2}, {11, 2}, {11, 7}, {1, 7}, {1, 2}}));
  EXPECT_EQ(r[0].second, "CUT");
  const PartPath& c = r[1].first;
  EXPECT_EQ(r[1].second, "0");
  // The circle has 64 segments, so a quarter ends after every 16, at indexes 15, 31, 47 and 63.
  ASSERT_EQ(c.size(), 64u);
  expect_pt(c.start(), 60, 20);
  expect_pt(c.segments()[15].end, 50, 30);
  expect_pt(c.segments()[31].end, 40, 20);
  expect_pt(c.segments()[47].end, 50, 10);
  expect_pt(c.end(), 60, 20);
  EXPECT_EQ(r[2].first.size(), 3u);
  EXPECT_EQ(ends(r[3].first), (std::vector<Pt>{{0, 0}, {10, 0}}));
  // A polyline with one point is kept as a path without segments, while a polygon or line on a
  // single point gets one segment of zero length.
  EXPECT_EQ(r[4].first.size(), 0u);
  EXPECT_EQ(r[5].first.size(), 1u);
  // The last two matrix values are the offset, so both ends move by (5, 5).
  EXPECT_EQ(ends(r[6].first), (std::vector<Pt>{{5, 5}, {15, 5}}));
  EXPECT_EQ(r[7].first.size(), 1u);
  // Every path cut from the same data carries the layer of its shape.
  for (int i = 8; i < 11; ++i) EXPECT_EQ(r[i].second, "E");
  EXPECT_EQ(ends(r[10].first), (std::vector<Pt>{{4, 0}, {5, 0}}));
  // The circle starts at (10, 0), which the scale of 2 moves to (20, 0).
  expect_pt(r[11].first.start(), 20, 0);
}
