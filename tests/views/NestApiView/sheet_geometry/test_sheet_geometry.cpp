// Sheet viewBox, local-coordinate test, visibility, walkers and bounds.
#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"
#include "platform/xml/xml.h"
#include "utils/gcode_generator/svg/svg_reader.h"
#include "views/NestApiView/sheet_geometry/sheet_geometry.h"

using namespace views::NestApiView;

namespace {

// The returned pointer owns the tree. Calls such as *parse(...) below pass a temporary, which
// lives until the end of the full expression and so covers the call under test.
std::unique_ptr<xml::Element> parse(const std::string& s) { return xml::parse(s); }

// The G-code job's reading of a sheet, with 1000 standing in for a missing size.
TEST(ParseViewbox, ReadsAsTheGcodeJobDoes) {
  // The expected quad is x, y, width, height. Three viewBox numbers are not enough, so "5 5 600"
  // falls back to the size attributes at origin 0,0. 10in becomes 10 * 25.4 = 254, while 1e999,
  // 1.2.3mm and a lone dot count as missing.
  struct Case {
    std::string svg;
    ViewBoxQuad want;
  } cases[] = {
      {"", {0, 0, 1000, 1000}},
      {"<svg/>", {0, 0, 1000, 1000}},
      {"<svg viewBox=\"10,20,600,400\"/>", {10, 20, 600, 400}},
      {"<svg viewBox=\"5 5 600\" width=\"600mm\" height=\"400mm\"/>", {0, 0, 600, 400}},
      {"<svg stroke-width=\"7\" width=\"300mm\"/>", {0, 0, 300, 1000}},
      {"<svg width=\"10in\"/>", {0, 0, 254, 1000}},
      {"<svg width=\"1e999\" height=\"1.2.3mm\"/>", {0, 0, 1000, 1000}},
      {"<svg width=\".\"/>", {0, 0, 1000, 1000}},
      {"<svg><path stroke-width=\"0.5\"/><rect width=\"9\"/></svg>", {0, 0, 1000, 1000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_parse_viewbox(c.svg), c.want) << c.svg;
    const auto job = gcode_generator::_parse_viewbox(c.svg);
    const auto size = gcode_generator::_read_sheet_size(c.svg);
    // The job's own width counts just when the text held a viewBox or a width; otherwise the 1000
    // default applies. With width 300mm alone, width is compared with the job's 300 and height
    // with 1000.
    EXPECT_EQ(c.want[2], size.viewbox || size.width ? job.w : 1000.0) << c.svg;
    EXPECT_EQ(c.want[3], size.viewbox || size.height ? job.h : 1000.0) << c.svg;
  }
}

TEST(CoordNumbers, AttributesInDocumentOrder) {
  auto root = parse(
      "<svg xmlns:a=\"urn:a\" x=\"1\" width=\"50\"><path d=\"M10-20L30,40\"/><polygon points=\"1,2 3,4\"/>"
      "<circle CX=\"1.5.5\" a:x=\"7\" transform=\"translate(9)\" stroke-width=\"3\"/></svg>");
  std::vector<double> want = {1, 10, -20, 30, 40, 1, 2, 3, 4, 1.5, 0.5, 7};
  EXPECT_EQ(_extract_coord_numbers(*root), want);
}

// Builds one polygon with total numbers, the first local of them equal to local_v and the rest to
// far_v. The count and the share of near values can then be set apart from each other.
std::string numbers_doc(int total, int local, double local_v = 100, double far_v = 5000) {
  std::string pts;
  for (int i = 0; i < total; ++i) pts += std::to_string(i < local ? local_v : far_v) + " ";
  return "<svg><polygon points=\"" + pts + "\"/></svg>";
}

TEST(LocalCoords, ThresholdsAndShortcut) {
  // An offset this close to zero answers false at once, although all 20 numbers would fit the
  // sheet.
  EXPECT_FALSE(_looks_like_local_coords(*parse(numbers_doc(20, 20)), 0.0000005, -0.000001, 600, 400));
  EXPECT_TRUE(_looks_like_local_coords(*parse(numbers_doc(20, 20)), 500, 0, 600, 400));
  // Fifteen numbers are too few even when all fit; sixteen are enough, and 12 of 16 is a share of
  // 0.75.
  EXPECT_FALSE(_looks_like_local_coords(*parse(numbers_doc(15, 15)), 500, 0, 600, 400));
  EXPECT_TRUE(_looks_like_local_coords(*parse(numbers_doc(16, 12)), 500, 0, 600, 400));
  // The share needed lies above 13/20 = 0.65 and is met at 14/20 = 0.70.
  EXPECT_TRUE(_looks_like_local_coords(*parse(numbers_doc(20, 14)), 500, 0, 600, 400));
  EXPECT_FALSE(_looks_like_local_coords(*parse(numbers_doc(20, 13)), 500, 0, 600, 400));
  // Negative values count as near too. For a 600 by 400 sheet 755 is still inside the limit and
  // 755.001 is outside.
  EXPECT_TRUE(_looks_like_local_coords(*parse(numbers_doc(20, 20, -755)), 500, 0, 600, 400));
  EXPECT_FALSE(_looks_like_local_coords(*parse(numbers_doc(20, 20, 755.001)), 500, 0, 600, 400));
  // On a 2 by 2 sheet the limit is still at least 10, far more than the sheet's own size, so 10
  // passes and 10.5 fails.
  EXPECT_FALSE(_looks_like_local_coords(*parse(numbers_doc(20, 20, 10.5)), 500, 0, 2, 2));
  EXPECT_TRUE(_looks_like_local_coords(*parse(numbers_doc(20, 20, 10)), 500, 0, 2, 2));
}

// Paint hides an element just when fill and stroke are both off, and a missing stroke does not
// count as off. A non-blank attribute beats the style entry, and the last duplicate inside a style
// wins. Opacity hides at zero or below; text that is no plain finite number leaves the element
// visible.
TEST(Visibility, Table) {
  struct Case {
    std::string attrs;
    bool visible;
  } cases[] = {
      {"", true},
      {"fill=\"none\"", true},
      {"fill=\"none\" stroke=\"none\"", false},
      {"fill=\"transparent\" stroke=\"transparent\"", false},
      {"style=\"fill:none;stroke:none\"", false},
      {"style=\"FILL : None ; Stroke:NONE;;\"", false},
      {"fill=\"red\" style=\"fill:none;stroke:none\"", true},
      {"fill=\"  \" style=\"fill:none;stroke:none\"", false},
      {"style=\"fill:none;stroke:none;fill:red\"", true},
      {"style=\"fill:\"", true},
      {"display=\"none\"", false},
      {"style=\"display:none\"", false},
      {"display=\"inline\" style=\"display:none\"", true},
      {"style=\"display: none !important\"", true},
      {"visibility=\"Hidden\"", false},
      {"visibility=\"collapse\"", false},
      {"visibility=\"visible\"", true},
      {"opacity=\"0\"", false},
      {"opacity=\"0.0\"", false},
      {"opacity=\"-0.5\"", false},
      {"opacity=\"0.01\"", true},
      {"opacity=\"50%\"", true},
      {"opacity=\"abc\"", true},
      {"opacity=\"nan\"", true},
      {"opacity=\"inf\"", true},
      {"fill-opacity=\"0\"", true},
      {"fill-opacity=\"0\" stroke=\"none\"", false},
      {"fill=\"none\" stroke-opacity=\"0\"", false},
      {"Fill=\"none\" stroke=\"none\"", true},
      {"style=\"fill:url(#a:b);stroke:none\"", true},
  };
  for (const auto& c : cases) {
    // The rect has no size, so the answer depends on the attributes alone.
    auto e = parse("<rect " + c.attrs + "/>");
    EXPECT_EQ(_geom_elem_is_visible(e.get()), c.visible) << c.attrs;
  }
  EXPECT_FALSE(_geom_elem_is_visible(nullptr));
}

TEST(Walkers, OutlineAgainstAllGeometry) {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\">"
      "<path class=\"sheet-outline\" d=\"M0 0 L100 0 L100 50 Z\"/>"
      "<rect x=\"1\" y=\"1\" width=\"2\" height=\"2\"/>"
      "<g class=\"sheet-outline\"><rect x=\"5\" y=\"5\" width=\"1\" height=\"1\"/></g>"
      "<path data-sheet-outline=\"yes\" display=\"none\" d=\"M0 0 L1 0 L1 1 Z\"/>"
      "<g style=\"display:none\"><circle r=\"5\"/></g>"
      "<line x1=\"0\" y1=\"0\" x2=\"9\" y2=\"9\"/>"
      "</svg>";
  auto outline = _extract_sheet_outline_shapes(svg);
  // A mark on a group does not pass to its children, and a path with display none gives no
  // outline.
  ASSERT_EQ(outline.size(), 1u);
  EXPECT_EQ(outline[0].size(), 4u);  // closed subpath ends on its start point
  EXPECT_EQ(outline[0].back(), (Point{0, 0}));
  auto all = _extract_all_svg_geometry_shapes(svg);
  // Visibility is judged on the element itself, which is why the circle in the hidden group is
  // kept while the path with its own display none is dropped. The line adds no shape.
  ASSERT_EQ(all.size(), 4u);  // outline path, two rects, circle inside the hidden group
  // A circle becomes 72 points, 5 degrees apart. Index 0 lies at (5, 0) and index 18, a quarter
  // turn on, at (0, 5).
  EXPECT_EQ(all[3].size(), 72u);
  EXPECT_NEAR(all[3][0].x, 5, 1e-12);
  EXPECT_NEAR(all[3][18].y, 5, 1e-12);
  // Empty or malformed text yields an empty list instead of an exception.
  EXPECT_TRUE(_extract_sheet_outline_shapes("").empty());
  EXPECT_TRUE(_extract_all_svg_geometry_shapes("<svg><rect").empty());
}

TEST(Walkers, ShapeBranches) {
  auto shapes = _extract_all_svg_geometry_shapes(
      "<svg>"
      "<polygon points=\"0,0 10,0 10,10 5\"/>"
      "<polyline points=\"0,0 1,1\"/>"
      "<rect width=\"10mm\" height=\"2\"/><rect width=\"0\" height=\"2\"/>"
      "<rect rx=\"3\" width=\"1\" height=\"1\"/>"
      "<ellipse rx=\"3\"/>"
      "<path d=\"M0 0 L5\"/><path d=\"M0 0 L5 5\"/>"
      "<g transform=\"translate(10,0)\"><rect width=\"1\" height=\"1\"/></g>"
      "<g transform=\"scale(2)\"><rect transform=\"translate(1,0)\" width=\"1\" height=\"1\"/></g>"
      "</svg>");
  // Four shapes survive: the two-point polyline and path, the 10mm and zero widths, the ellipse
  // without ry and the path with an incomplete pair are all dropped.
  ASSERT_EQ(shapes.size(), 4u);
  // The unpaired trailing 5 is discarded and the three full points stay.
  EXPECT_EQ(shapes[0], (Polygon{{0, 0}, {10, 0}, {10, 10}}));
  // The rx is ignored, so the rect keeps square corners.
  EXPECT_EQ(shapes[1], (Polygon{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
  EXPECT_EQ(shapes[2], (Polygon{{10, 0}, {11, 0}, {11, 1}, {10, 1}}));
  // The inner transform applies first: x 0 becomes (0 + 1) * 2 = 2 and x 1 becomes (1 + 1) * 2 =
  // 4.
  EXPECT_EQ(shapes[3], (Polygon{{2, 0}, {4, 0}, {4, 2}, {2, 2}}));
}

TEST(ShapeBounds, Cases) {
  EXPECT_FALSE(_shape_bounds(std::vector<Polygon>{}));
  EXPECT_FALSE(_shape_bounds(std::vector<Polygon>{{}, {}}));
  // Two points are refused even though they span an area, and so are three points on one line.
  EXPECT_FALSE(_shape_bounds(std::vector<Polygon>{{{0, 0}, {100, 100}}}));
  EXPECT_FALSE(_shape_bounds(std::vector<Polygon>{{{0, 0}, {5, 0}, {9, 0}}}));
  // Points are pooled over the polygons before they are counted, so three single-point polygons
  // make a 10 by 5 box.
  EXPECT_EQ(*_shape_bounds(std::vector<Polygon>{{{0, 0}}, {{10, 0}}, {{10, 5}}}), (ViewBoxQuad{0, 0, 10, 5}));
  EXPECT_EQ(*_shape_bounds(std::vector<Polygon>{{{-5, -2}, {5, 3}, {0, 0}}}), (ViewBoxQuad{-5, -2, 10, 5}));
  // Numeric strings count: the height of 5 comes from the pair "10","5" alone. The infinite x must
  // be skipped, or the width would not stay 10.
  Json loose = Json::parse(R"([[[0,0],[10,0],["10","5"],["inf",3],["abc",1],[4],{"x":1,"y":2},[1,2,3]]])");
  EXPECT_EQ(*_shape_bounds(loose), (ViewBoxQuad{0, 0, 10, 5}));
}

}  // namespace
