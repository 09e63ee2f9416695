/*
 * Checks the parsing and composition of SVG transforms and the conversion of basic shapes into
 * point contours. Transform text becomes a six-number matrix, which is then applied to points; a
 * shape element becomes an optional contour, empty when the element draws nothing usable. Expected
 * point counts pin down how finely curves are divided, and the signed area pins down the winding.
 * Malformed or degenerate attributes give no contour, whereas non-finite geometry and excessive
 * sizes throw ValueError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/errors.h"
#include "platform/xml/xml.h"
#include "utils/gcode_generator/svg/svg_reader.h"

using namespace gcode_generator;

namespace {

std::unique_ptr<SvgNode> node(const std::string& xml) { return xml::parse(xml); }

// Twice the signed area. The sum does not wrap round, so the contour must repeat its first point
// at the end. The 10 by 5 rectangle gives 0 + 50 + 50 + 0 = 100; a positive result means the
// winding runs from +x towards +y.
double shoelace(const Contour& c) {
  double s = 0;
  for (size_t k = 0; k + 1 < c.size(); ++k) s += c[k].x * c[k + 1].y - c[k + 1].x * c[k].y;
  return s;
}

// ---- transforms ----

struct TransformCase {
  // The matrix is in SVG order a, b, c, d, e, f: x' = a*x + c*y + e and y' = b*x + d*y + f. An
  // empty initialiser is the identity.
  const char* text;
  AffineMat want;
};

TEST(SvgTransform, ParsesEntries) {
  // The cosine of pi/2 in double precision, which is not exactly zero.
  const double c90 = 6.123233995736766e-17;
  // Names are case-sensitive but may end a longer word, as in "myscale". Arguments run to the next
  // closing bracket, so "rotate(30 scale(2)" yields the numbers 30 and 2, and a rotation with two
  // numbers ignores the second. A sign can start a new number: "10-20" is 10 and -20.
  const TransformCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"nothing here", {}},
      {"translate(10)", {1, 0, 0, 1, 10, 0}},
      {"translate(10-20)", {1, 0, 0, 1, 10, -20}},
      {"translate(1e1, .5)", {1, 0, 0, 1, 10, 0.5}},
      {"scale(2)", {2, 0, 0, 2, 0, 0}},
      {"scale(2,3)", {2, 0, 0, 3, 0, 0}},
      {"scale( )", {}},
      {"scale()", {}},
      {"rotate(90)", {c90, 1, -1, c90, 0, 0}},
      {"rotate(90, 10, 10)", {c90, 1, -1, c90, 20, 0}},
      {"rotate(90 10)", {c90, 1, -1, c90, 0, 0}},
      {"matrix(1 2 3 4 5)", {}},
      {"matrix(1,0,0,1,5,6,7)", {1, 0, 0, 1, 5, 6}},
      {"Translate(5)", {}},
      {"myscale(2)", {2, 0, 0, 2, 0, 0}},
      {"rotate(30 scale(2)", _parse_transform_mat("rotate(30, 2)")},
      {"translate(10,20) scale(2)", {2, 0, 0, 2, 10, 20}},
      {"scale(2) translate(10,20)", {2, 0, 0, 2, 20, 40}},
      {"skewX(45)", {1, 0, std::tan(45 * (M_PI / 180.0)), 1, 0, 0}},
      {"skewY(45)", {1, std::tan(45 * (M_PI / 180.0)), 0, 1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_transform_mat(c.text), c.want) << c.text;
}

TEST(SvgTransform, ComposeAndMap) {
  // The rightmost entry acts first: (1, 1) is scaled to (2, 2), then moved to (12, 22). In the
  // reverse order it moves to (11, 21) and is scaled to (22, 42).
  auto m = _parse_transform_mat("translate(10,20) scale(2)");
  EXPECT_EQ(_apply_mat(m, {{1, 1}}), (Contour{{12, 22}}));
  EXPECT_EQ(_apply_mat(_parse_transform_mat("scale(2) translate(10,20)"), {{1, 1}}),
            (Contour{{22, 42}}));
  AffineMat a{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(_matmul(AffineMat{}, a), a);
  EXPECT_EQ(_matmul(a, AffineMat{}), a);
  EXPECT_TRUE(_apply_mat(a, {}).empty());
}

TEST(SvgTransform, NonFiniteGeometryIsAnError) {
  EXPECT_THROW(_parse_transform_mat("scale(1e999)"), ValueError);
  // Each factor is finite by itself; only their product, 1e400, overflows, so the composed matrix
  // has to be checked too.
  EXPECT_THROW(_parse_transform_mat("scale(1e200) scale(1e200)"), ValueError);
  EXPECT_THROW(_apply_mat({1e300, 0, 0, 1, 0, 0}, {{1e300, 0}}), ValueError);
  EXPECT_THROW(_apply_mat({}, {{NAN, 0}}), ValueError);
}

// ---- shapes ----

TEST(SvgShapes, ClosingRule) {
  EXPECT_EQ(_close_contour_if_needed({{0, 0}, {1, 0}, {1, 1}}),
            (Contour{{0, 0}, {1, 0}, {1, 1}, {0, 0}}));
  // An end within the tolerance counts as closed and is left as it is, not snapped to the start.
  Contour near{{0, 0}, {1, 0}, {1, 1}, {0, 5e-10}};
  EXPECT_EQ(_close_contour_if_needed(near), near);
  Contour two{{0, 0}, {5, 5}};
  EXPECT_EQ(_close_contour_if_needed(two), two);
  Contour far{{0, 0}, {5, 0}, {1, 1}};
  // The last point lies about 1.41 from the first, inside the tolerance of 2.
  EXPECT_EQ(_close_contour_if_needed(far, 2), far);
}

TEST(SvgShapes, PlainRect) {
  auto r = _rect_to_contour(*node("<rect width='10' height='5'/>"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Contour{{0, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}));
  EXPECT_GT(shoelace(*r), 0);
  for (const char* bad :
       {"<rect height='5'/>", "<rect width='0' height='5'/>", "<rect width='-3' height='5'/>",
        "<rect width='1e-10' height='5'/>", "<rect width='10mm' height='5'/>",
        "<rect x='5px' width='10' height='5'/>"})
    EXPECT_FALSE(_rect_to_contour(*node(bad))) << bad;
}

struct RoundRectCase {
  const char* xml;
  // Four arcs of steps + 1 points plus the starting point, hence 4 * steps + 5. The steps are the
  // quarter arc of the larger radius divided by the tolerance, rounded up: radius 3 at 0.5 gives
  // 4.71 / 0.5, so 10 steps and 45 points.
  size_t points;
  double rx, ry;  // radii seen in the outline: x distance of the first point, y of the corner
};

TEST(SvgShapes, RoundedRectRadii) {
  // A missing, unparsable or non-positive radius takes the other one's value, then each is limited
  // to half its side: rx='100' on 10 by 4 becomes 5 and 2.
  const RoundRectCase cases[] = {
      {"<rect width='20' height='10' rx='2mm'/>", 5, 0, 0},
      {"<rect width='20' height='10' rx='2mm' ry='3'/>", 4 * 10 + 5, 3, 3},
      {"<rect width='20' height='10' rx='-2' ry='3'/>", 45, 3, 3},
      {"<rect width='20' height='10' rx='0' ry='3'/>", 45, 3, 3},
      {"<rect width='20' height='10' rx='3'/>", 45, 3, 3},
      {"<rect width='10' height='4' rx='100'/>", 69, 5, 2},
      {"<rect width='10' height='10' rx='1'/>", 4 * 4 + 5, 1, 1},
  };
  for (const auto& c : cases) {
    auto r = _rect_to_contour(*node(c.xml), 0.5);
    ASSERT_TRUE(r) << c.xml;
    EXPECT_EQ(r->size(), c.points) << c.xml;
    // Zero marks the row with square corners, which has no arcs to measure.
    if (c.rx > 0) {
      EXPECT_DOUBLE_EQ((*r)[0].x, c.rx) << c.xml;
      EXPECT_EQ((*r)[0].y, 0) << c.xml;
      // The top-right corner arc ends ry below the top edge.
      size_t steps = (r->size() - 5) / 4;
      EXPECT_NEAR((*r)[1 + steps].y, c.ry, 1e-9) << c.xml;
      EXPECT_GT(shoelace(*r), 0) << c.xml;
      // The closing point is the computed end of the last arc, so it may differ from the start by
      // rounding.
      EXPECT_NEAR(r->back().x, r->front().x, 1e-9);
      EXPECT_NEAR(r->back().y, r->front().y, 1e-9);
    }
  }
  // Full radii: the four zero-length edges keep both ends.
  auto r = _rect_to_contour(*node("<rect width='10' height='10' rx='5' ry='5'/>"));
  ASSERT_EQ(r->size(), 69u);
  int coincident = 0;
  for (size_t k = 0; k + 1 < r->size(); ++k)
    if (std::hypot((*r)[k].x - (*r)[k + 1].x, (*r)[k].y - (*r)[k + 1].y) < 1e-9) ++coincident;
  EXPECT_EQ(coincident, 4);
}

TEST(SvgShapes, CircleAndEllipseSegments) {
  struct Case {
    const char* xml;
    double tol;
    size_t points;
  };
  // Segments are the circumference of the larger radius over the tolerance, rounded up, with at
  // least 24; one more point closes the ring. Radius 10 at 0.5 gives 126 segments and 127 points.
  // Tolerances below 0.1 act as 0.1.
  const Case cases[] = {
      {"<circle r='10'/>", 0.5, 127}, {"<circle r='10'/>", 0.1, 630},
      {"<circle r='10'/>", 0.0, 630}, {"<circle r='10'/>", -1.0, 630},
      {"<circle r='1'/>", 0.5, 25},   {"<ellipse rx='10' ry='4'/>", 0.5, 127},
  };
  for (const auto& c : cases) {
    auto e = std::string(c.xml).find("circle") != std::string::npos
                 ? _circle_to_contour(*node(c.xml), c.tol)
                 : _ellipse_to_contour(*node(c.xml), c.tol);
    ASSERT_TRUE(e) << c.xml;
    EXPECT_EQ(e->size(), c.points) << c.xml << " tol " << c.tol;
    EXPECT_EQ(e->front(), e->back());
    EXPECT_GT(shoelace(*e), 0);
  }
  auto e = _ellipse_to_contour(*node("<ellipse cx='3' cy='4' rx='5' ry='2'/>"));
  EXPECT_EQ((*e)[0], (Point{8, 4}));
  EXPECT_GT((*e)[1].y, 4);
  for (const char* bad : {"<circle/>", "<circle r='0'/>", "<circle r='-2'/>", "<circle r='  '/>",
                          "<circle r='5' cx='1px'/>"})
    EXPECT_FALSE(_circle_to_contour(*node(bad))) << bad;
  EXPECT_FALSE(_ellipse_to_contour(*node("<ellipse rx='5'/>")));
}

TEST(SvgShapes, Line) {
  EXPECT_FALSE(_line_to_contour(*node("<line/>")));
  EXPECT_FALSE(_line_to_contour(*node("<line x1='2' y1='2' x2='2' y2='2'/>")));
  EXPECT_FALSE(_line_to_contour(*node("<line x1='a' x2='2'/>")));
  EXPECT_EQ(*_line_to_contour(*node("<line x1='5' y1='1' x2='0' y2='3'/>")),
            (Contour{{5, 1}, {0, 3}}));
}

TEST(SvgShapes, NonFiniteAndOversizedShapesAreErrors) {
  for (const char* bad : {"<circle r='inf'/>", "<circle r='5' cx='nan'/>", "<circle r='1e999'/>"})
    EXPECT_THROW(_circle_to_contour(*node(bad)), ValueError) << bad;
  EXPECT_THROW(_rect_to_contour(*node("<rect width='inf' height='5'/>")), ValueError);
  EXPECT_THROW(_line_to_contour(*node("<line x2='nan'/>")), ValueError);
  // At steps of 0.5 this outline would need over a billion points, so it is refused.
  EXPECT_THROW(_ellipse_to_contour(*node("<ellipse rx='1e8' ry='1'/>")), ValueError);
  // An infinite corner radius is clamped by the side and harmless.
  EXPECT_TRUE(_rect_to_contour(*node("<rect width='10' height='10' rx='inf'/>")));
}

TEST(SvgShapes, AttributeNumbersFollowFloatRules) {
  // Numbers parse as in Python's float(): surrounding blanks, digit-separating underscores and
  // other Unicode decimal digits are accepted. The centre is (10, 2), so the outline starts at
  // (11, 2).
  auto c = _circle_to_contour(*node("<circle cx=' 1_0 ' cy='\u0662' r='1'/>"));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[0], (Point{11, 2}));
}

}  // namespace
