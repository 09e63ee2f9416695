/*
 * Feeds small SVG documents to the reader and compares the resulting contours, groups or frame
 * with exact expected values. Fragments are usually wrapped in a root element by a helper, then
 * passed to the plain walk, the cut and engrave walk, the vector-mode walk or the sheet outline
 * walk. The walks apply different rules to the same markup, such as which shapes count and how
 * many points a contour needs, so similar cases recur with different results. The tests share only
 * constant inputs and can run in any order. Error texts and numeric limits are matched literally,
 * so rewording a message or moving a limit breaks them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "utils/gcode_generator/svg/svg_reader.h"

using namespace gcode_generator;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The fixed viewBox does not scale or clip the contours: expected values are in the fragment's own
// coordinates, even where they reach 10000.
std::string svg(const std::string& body) {
  return "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100'>" + body + "</svg>";
}

// The closed form of kTriPath: Z appends the start point, so three corners give four points.
const Contour kTri{{0, 0}, {10, 0}, {10, 10}, {0, 0}};
const char* kTriPath = "<path d='M0 0 L10 0 L10 10 Z'/>";

// Returns an empty string when nothing is thrown, so a missing error fails the caller's message
// check. Only ValueError is caught; another exception type escapes and fails the test. The
// returned string is a copy, so it outlives the exception.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// ---- loading ----

TEST(SvgDocument, RetriesWithoutNamespaceDeclarations) {
  // Repeating an attribute makes the XML malformed, so a strict parse of this text fails. The
  // contours must still match those of the same path in a well-formed document.
  std::string twice =
      "<svg xmlns='http://www.w3.org/2000/svg' xmlns='http://www.w3.org/2000/svg'>" +
      std::string(kTriPath) + "</svg>";
  EXPECT_EQ(_parse_svg_paths(twice), _parse_svg_paths(svg(kTriPath)));
  EXPECT_EQ(_parse_svg_paths(twice), std::vector<Contour>{kTri});
}

TEST(SvgDocument, ReadsUtf8WhateverTheDeclarationSays) {
  std::string doc = "<?xml version='1.0' encoding='bogus-8'?>" + svg(kTriPath);
  EXPECT_EQ(_parse_svg_paths(doc), std::vector<Contour>{kTri});
}

TEST(SvgDocument, UnparseableTextIsAnErrorNotACutFallback) {
  // The old last resort would cut the outline and the engrave path here.
  std::string broken =
      "<svg><path data-sheet-outline='1' d='M0 0 L50 0 L50 50 Z'/>"
      "<path class='engrave' d='M1 1 L2 1 L2 2 Z'/><g>";
  // Three ways to be unparseable: elements left open, no text at all, and text without markup.
  for (const std::string& text : {broken, std::string(), std::string("not xml")}) {
    EXPECT_THAT(error_of([&] { _parse_svg_paths(text); }), StartsWith("Invalid SVG: "));
    EXPECT_THAT(error_of([&] { _parse_svg_paths_tagged(text); }), StartsWith("Invalid SVG: "));
    EXPECT_THAT(error_of([&] { _parse_svg_paths_tagged_with_modes(text); }),
                StartsWith("Invalid SVG: "));
    // The outline walk differs from the other three: unparseable text gives it an empty list, not
    // an error, even though the broken text holds a marked outline.
    EXPECT_TRUE(_parse_sheet_outline_paths(text).empty());
  }
  // The column is a zero-based offset to the end of the text: the two literals are 59 and 47
  // characters long, and 59 + 47 = 106.
  EXPECT_EQ(error_of([&] { _parse_svg_paths(broken); }),
            "Invalid SVG: no element found: line 1, column 106");
}

// ---- plain walk ----

TEST(SvgPlainWalk, ShapesAndMinimumPoints) {
  struct Case {
    const char* body;
    std::vector<Contour> want;
  };
  // This walk skips rect and line and drops contours with fewer than three points. A polygon is
  // closed unless its last point already repeats the first, and an odd trailing coordinate is
  // ignored. Inner transforms apply first: (1,1) scaled by 2 is (2,2), then moved by 10 is (12,2).
  // An outline mark drops the path that carries it but is not inherited from a group.
  const Case cases[] = {
      {"<g><rect width='10' height='10'/><line x2='5' y2='5'/></g>", {}},
      {"<polyline points='0,0 5,5'/>", {}},
      {"<polyline points='0,0 5,5 9,0'/>", {{{0, 0}, {5, 5}, {9, 0}}}},
      {"<polygon points='0,0 10,0 10,10'/>", {kTri}},
      {"<polygon points='0,0 10,0 10,10 0,0'/>", {kTri}},
      {"<polygon points='0,0 10,0'/>", {}},
      {"<polyline points='0 0 10 0 10 10 5'/>", {{{0, 0}, {10, 0}, {10, 10}}}},
      {"<path d='M0 0 L5 0 M0 0 L10 0 L10 10 Z'/>", {kTri}},
      {"<g transform='translate(10,0)'><path transform='scale(2)' d='M1 1 L2 1 L2 2'/></g>",
       {{{12, 2}, {14, 2}, {14, 4}}}},
      {"<path data-sheet-outline='1' d='M0 0 L10 0 L10 10 Z'/>", {}},
      {"<g class='sheet-outline'><path d='M0 0 L10 0 L10 10 Z'/></g>", {kTri}},
      {"<PATH d='M0 0 L10 0 L10 10 Z'/>", {kTri}},
      {"<defs><path d='M0 0 L10 0 L10 10 Z'/></defs>", {kTri}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_svg_paths(svg(c.body)), c.want) << c.body;
  // Elements are matched by local name, so a namespace prefix on the tags makes no difference.
  std::string prefixed =
      "<s:svg xmlns:s='http://www.w3.org/2000/svg'><s:path d='M0 0 L10 0 L10 10 Z'/></s:svg>";
  EXPECT_EQ(_parse_svg_paths(prefixed), std::vector<Contour>{kTri});
}

TEST(SvgPlainWalk, PreOrderDocumentOrder) {
  // A path nested inside another path is visited too, right after its parent and before the
  // parent's next sibling.
  auto cs =
      _parse_svg_paths(svg("<path d='M1 0 L2 0 L2 2 Z'><path d='M3 0 L4 0 L4 4 Z'/></path>"
                           "<g><circle r='1'/></g><polygon points='5,0 6,0 6,6'/>"));
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0][0], (Point{1, 0}));
  EXPECT_EQ(cs[1][0], (Point{3, 0}));
  EXPECT_EQ(cs[2][0], (Point{1, 0}));  // circle of radius 1 starts at (cx + r, cy)
  EXPECT_EQ(cs[2].size(), 25u);
  EXPECT_EQ(cs[3][0], (Point{5, 0}));
}

TEST(SvgPlainWalk, BadPathDataFailsTheSheet) {
  // The valid triangle before the bad path does not rescue the call: the error propagates and no
  // partial result comes back.
  EXPECT_EQ(error_of([] { _parse_svg_paths(svg(std::string(kTriPath) + "<path d='M0 0 L'/>")); }),
            "Expected number in path");
}

TEST(SvgPlainWalk, DeepNestingDoesNotExhaustTheStack) {
  std::string open, close;
  // Each level adds 0.5 to x, so 20000 levels give 10000. Since 0.5 is exact in binary, the sum
  // carries no rounding error and can be compared with ==.
  for (int i = 0; i < 20000; ++i) {
    open += "<g transform='translate(0.5)'>";
    close += "</g>";
  }
  auto cs = _parse_svg_paths(svg(open + kTriPath + close));
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0][0], (Point{10000, 0}));

  // Far deeper than any call stack allows for a recursive walk or tree teardown.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<g>";
  deep += kTriPath;
  for (int i = 0; i < 200000; ++i) deep += "</g>";
  auto r = _parse_svg_paths_tagged_with_modes(svg(deep));
  EXPECT_EQ(r.cut_contours, std::vector<Contour>{kTri});
}

TEST(SvgPlainWalk, NonFiniteGeometryIsAnError) {
  // The last body holds only finite numbers; the overflow appears when the transform multiplies
  // 1e300 by 1e300. Checking the parsed numbers alone would miss it.
  for (const char* body : {"<polygon points='0,0 1e999,0 5,5'/>", "<circle r='inf'/>",
                           "<g transform='scale(1e300)'><path d='M0 0 L1e300 0 L1 1'/></g>"})
    EXPECT_THROW(_parse_svg_paths(svg(body)), ValueError) << body;
}

// ---- cut and engrave walk ----

struct TaggedCase {
  const char* body;
  std::vector<Contour> cut, engrave;
};

TEST(SvgTaggedWalk, EngraveInheritanceAndShapes) {
  // Engrave marks pass down to descendants, and engrave contours need only two points, where cut
  // needs three. Rect and line yield contours only when engraved. A group marked both outline and
  // engrave does not start engraving, so its path is cut, but an outline group inside an engrave
  // layer does not end the inherited state. An outline mark on the path itself drops it from both
  // lists.
  const TaggedCase cases[] = {
      {"<g class='engrave-layer'><path d='M0 0 L10 0 L10 10 Z'/></g>", {}, {kTri}},
      {"<g data-layer='ENGRAVE'><g><g><path d='M0 0 L10 0 L10 10 Z'/></g></g></g>", {}, {kTri}},
      {"<g class='engrave'><polyline points='0,0 5,5'/></g>", {}, {{{0, 0}, {5, 5}}}},
      {"<polyline points='0,0 5,5'/>", {}, {}},
      {"<g class='engrave'><polygon points='0,0 5,5'/></g>", {}, {{{0, 0}, {5, 5}}}},
      {"<polygon points='0,0 10,0 10,10'/>", {kTri}, {}},
      {"<g class='engrave'><path d='M0 0 L5 0 M0 0 L10 0 L10 10 Z'/></g>",
       {},
       {{{0, 0}, {5, 0}}, kTri}},
      {"<path d='M0 0 L5 0 M0 0 L10 0 L10 10 Z'/>", {kTri}, {}},
      {"<rect width='10' height='5'/><line x2='5'/>", {}, {}},
      {"<rect data-layer='ENGRAVE' width='10' height='5'/>",
       {},
       {{{0, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}}},
      {"<g id='engrave'><line x1='1' x2='5'/></g>", {}, {{{1, 0}, {5, 0}}}},
      {"<path data-sheet-outline='1' class='engrave' d='M0 0 L10 0 L10 10 Z'/>", {}, {}},
      {"<g class='sheet-outline engrave-layer'><path d='M0 0 L10 0 L10 10 Z'/></g>", {kTri}, {}},
      {"<g class='engrave-layer'><g class='sheet-outline'><path d='M0 0 L10 0 L10 10 Z'/></g></g>",
       {},
       {kTri}},
      {"<defs><path class='engrave' d='M0 0 L10 0 L10 10 Z'/></defs>", {}, {kTri}},
      {"<g class='engrave' transform='translate(10,0)'><path transform='scale(2)' d='M1 1 L2 "
       "2'/></g>",
       {},
       {{{12, 2}, {14, 4}}}},
  };
  for (const auto& c : cases) {
    auto r = _parse_svg_paths_tagged(svg(c.body));
    EXPECT_EQ(r.cut_contours, c.cut) << c.body;
    EXPECT_EQ(r.engrave_contours, c.engrave) << c.body;
  }
  EXPECT_EQ(error_of([] { _parse_svg_paths_tagged(svg("<path class='engrave' d='M 1 L'/>")); }),
            "Expected number in path");
}

TEST(SvgTaggedWalk, CallableOnATreeParsedElsewhere) {
  auto root = _load_sheet_document(
      svg("<g class='engrave'><path d='M0 0 L3 4'/></g>" + std::string(kTriPath)));
  std::vector<Contour> cut, engrave;
  // The walk appends to the caller's two vectors. The default matrix leaves points unchanged, and
  // starting with false sends the unmarked triangle to cut.
  _traverse_tagged(*root, AffineMat{}, cut, engrave, false, 0.5);
  EXPECT_EQ(cut, std::vector<Contour>{kTri});
  EXPECT_EQ(engrave, (std::vector<Contour>{{{0, 0}, {3, 4}}}));
}

// ---- vector-mode walk ----

TEST(SvgModesWalk, FilesEngraveContoursBySettings) {
  // Mode settings are inherited and the nearest valid one wins: line inside wide gives a line. An
  // unknown mode is ignored, so hatch keeps the parent's wide, while bogus has no parent mode and
  // ends as a line. A mode alone does not engrave, so the triangle in the fill group is still cut.
  auto r = _parse_svg_paths_tagged_with_modes(svg(
      "<g data-vector-mode='fill' data-vector-fill-dpi='300'>"
      "  <path class='engrave' d='M0 0 L1 0'/><path d='M0 0 L10 0 L10 10 Z'/></g>"
      "<g data-vector-mode='wide'><path class='engrave' data-vector-mode='line' d='M0 0 L2 0'/></g>"
      "<g class='engrave' data-vector-mode='wide'><path data-vector-mode='hatch' d='M0 0 L3 "
      "0'/></g>"
      "<path class='engrave' data-vector-mode='bogus' d='M0 0 L4 0'/>"
      "<rect class='engrave' width='1' height='1'/>"));
  EXPECT_EQ(r.cut_contours, std::vector<Contour>{kTri});
  EXPECT_EQ(r.engrave_line_contours,
            (std::vector<Contour>{
                {{0, 0}, {2, 0}}, {{0, 0}, {4, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}));
  ASSERT_EQ(r.fill_groups.size(), 1u);
  EXPECT_EQ(r.fill_groups[0].dpi, 300);
  EXPECT_EQ(r.fill_groups[0].contours, (std::vector<Contour>{{{0, 0}, {1, 0}}}));
  ASSERT_EQ(r.wide_groups.size(), 1u);
  // No width or spacing is given in the markup, so these two are the defaults.
  EXPECT_EQ(r.wide_groups[0].width_mm, 0.6);
  EXPECT_EQ(r.wide_groups[0].spacing_mm, 0.2);
  EXPECT_EQ(r.wide_groups[0].contours, (std::vector<Contour>{{{0, 0}, {3, 0}}}));
}

TEST(SvgModesWalk, GroupKeysAndOrder) {
  // The width is passed as text because std::to_string keeps six decimals and would turn 0.6000001
  // into 0.600000. The end coordinate x tells the contours apart.
  auto wide = [](const char* w, int x) {
    return "<path class='engrave' data-vector-mode='wide' data-vector-wide-width-mm='" +
           std::string(w) + "' d='M0 0 L" + std::to_string(x) + " 0'/>";
  };
  auto fill = [](int dpi, int x) {
    return "<path class='engrave' data-vector-mode='fill' data-vector-fill-dpi='" +
           std::to_string(dpi) + "' d='M0 0 L" + std::to_string(x) + " 0'/>";
  };
  // Widths 0.6 and 0.6000001 share one group, which keeps the first width. Equal settings merge
  // even when not adjacent: the 300 dpi paths ending at 4 and 6 join around the 254 one.
  auto r = _parse_svg_paths_tagged_with_modes(svg(wide("0.7", 1) + wide("0.6", 2) +
                                                  wide("0.6000001", 3) + fill(300, 4) +
                                                  fill(254, 5) + fill(300, 6)));
  ASSERT_EQ(r.wide_groups.size(), 2u);
  EXPECT_EQ(r.wide_groups[0].width_mm, 0.7);
  EXPECT_EQ(r.wide_groups[1].width_mm, 0.6);
  EXPECT_EQ(r.wide_groups[1].contours.size(), 2u);
  ASSERT_EQ(r.fill_groups.size(), 2u);
  EXPECT_EQ(r.fill_groups[0].dpi, 300);
  EXPECT_EQ(r.fill_groups[0].contours, (std::vector<Contour>{{{0, 0}, {4, 0}}, {{0, 0}, {6, 0}}}));
  EXPECT_EQ(r.fill_groups[1].dpi, 254);
}

TEST(SvgModesWalk, OutlinesAndMinimumPoints) {
  // The odd trailing value is dropped, leaving two points in each polyline: too few under the
  // outline group, where contours are cut, but enough under the engrave group.
  auto r = _parse_svg_paths_tagged_with_modes(
      svg("<g class='sheet-outline engrave' transform='translate(1,0)'>"
          "  <path d='M0 0 L10 0 L10 10 Z'/><polyline points='0 0 10 0 10'/></g>"
          "<g class='engrave'><polyline points='0 0 10 0 10'/></g>"
          "<path d='M0 0 L5 0'/>"));
  EXPECT_EQ(r.cut_contours, (std::vector<Contour>{{{1, 0}, {11, 0}, {11, 10}, {1, 0}}}));
  EXPECT_EQ(r.engrave_line_contours, (std::vector<Contour>{{{0, 0}, {10, 0}}}));
  auto empty = _parse_svg_paths_tagged_with_modes(svg(""));
  EXPECT_TRUE(empty.cut_contours.empty() && empty.engrave_line_contours.empty() &&
              empty.wide_groups.empty() && empty.fill_groups.empty());
}

// ---- sheet outline walk ----

TEST(SvgOutlineWalk, MarkedElementsOnly) {
  struct Case {
    const char* body;
    std::vector<Contour> want;
  };
  // The mark must sit on the element itself, though transforms still come from its ancestors.
  // Marked rect and line elements are ignored, and an open path stays open. Unmarked path data is
  // never parsed, so the malformed path in the last case raises nothing. The circle's expected
  // points come from the converter itself, so that case checks selection, not shape.
  const Case cases[] = {
      {"<path d='M0 0 L10 0 L10 10 Z'/>", {}},
      {"<polygon data-sheet-outline='1' points='0,0 100,0 100,50'/>",
       {{{0, 0}, {100, 0}, {100, 50}, {0, 0}}}},
      {"<g transform='translate(5,5)'><path class='sheet-outline' d='M0 0 L10 0 L10 10'/></g>",
       {{{5, 5}, {15, 5}, {15, 15}}}},
      {"<rect class='sheet-outline' width='5' height='5'/><line class='sheet-outline' x2='4'/>",
       {}},
      {"<g class='sheet-outline'><path d='M0 0 L10 0 L10 10 Z'/></g>", {}},
      {"<path class='sheet-outline' d='M1 0 L2 0 L2 2'><path class='sheet-outline' d='M3 0 L4 0 L4 "
       "4'/></path>",
       {{{1, 0}, {2, 0}, {2, 2}}, {{3, 0}, {4, 0}, {4, 4}}}},
      {"<path d='M0 0 L'/><circle class='sheet-outline' r='1'/>",
       {*_circle_to_contour(*xml::parse("<circle r='1'/>"))}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_sheet_outline_paths(svg(c.body)), c.want) << c.body;
  EXPECT_EQ(
      error_of([] { _parse_sheet_outline_paths(svg("<path class='sheet-outline' d='M0 0 L'/>")); }),
      "Expected number in path");
}

// ---- frame ----

// Only the root's own attributes count, read by the SVG grammar; a value that does not read
// counts as absent.
TEST(SvgViewBox, FrameFromTheRootElement) {
  struct Case {
    const char* text;
    ViewBox want;
  };
  // Width and height fall back to 200 independently, and a rejected viewBox also loses its origin.
  // Units convert to mm, as in 72pt = 25.4 and 4Q = 1, but px counts one to one. Overflow is
  // checked after conversion: 1e308 is finite, yet 1e308in is not once multiplied by 25.4.
  // Unparseable text gives the full default frame instead of an error.
  const Case cases[] = {
      {"<svg viewBox='0 0 600 400'/>", {0, 0, 600, 400}},
      {"<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 5 6'><g/></svg>", {0, 0, 5, 6}},
      {"<svg viewBox=' -10 -20 100 50 '/>", {-10, -20, 100, 50}},
      {"<svg viewBox='10,20,600,400'/>", {10, 20, 600, 400}},
      {"<svg viewBox='10 ,20, 600\n400'/>", {10, 20, 600, 400}},
      {"<svg viewBox='-5-5 100 100'/>", {-5, -5, 100, 100}},
      {"<svg viewBox='0 0 2e2 1E+2'/>", {0, 0, 200, 100}},
      {"<svg viewBox='.5.5 1. 2'/>", {0.5, 0.5, 1, 2}},
      // not four finite numbers with a positive size: the width and height stand
      {"<svg viewBox='1 2 3 4 5' width='30'/>", {0, 0, 30, 200}},
      {"<svg viewBox='0 0 210' width='210mm' height='297mm'/>", {0, 0, 210, 297}},
      {"<svg viewBox='0 0 0 100' height='9'/>", {0, 0, 200, 9}},
      {"<svg viewBox='0 0 -5 5'/>", {0, 0, 200, 200}},
      {"<svg viewBox='0 0 inf 5'/>", {0, 0, 200, 200}},
      {"<svg viewBox='0 0 nan 5'/>", {0, 0, 200, 200}},
      {"<svg viewBox='0 0 1e999 5'/>", {0, 0, 200, 200}},
      {"<svg viewBox='0,,0 1 1'/>", {0, 0, 200, 200}},
      {"<svg viewBox='0 0 1 1,'/>", {0, 0, 200, 200}},
      {"<svg viewBox='0 0 1 1px'/>", {0, 0, 200, 200}},
      // what is not the root's own viewBox, width or height
      {"<svg viewbox='0 0 9 9' width='300mm'/>", {0, 0, 300, 200}},
      {"<svg data-viewBox='0 0 9 9' stroke-width='7' width='300mm'/>", {0, 0, 300, 200}},
      {"<!-- viewBox='0 0 9 9' width='1' --><svg height='40'/>", {0, 0, 200, 40}},
      {"<svg width='50'><symbol viewBox='0 0 9 9' width='3'/><rect width='4'/></svg>", {0, 0, 50, 200}},
      // lengths in mm
      {"<svg width='10in' height='2cm'/>", {0, 0, 254, 20}},
      {"<svg width='72pt' height='6PC'/>", {0, 0, 25.4, 25.4}},
      {"<svg width='4Q' height=' 96px '/>", {0, 0, 1, 96}},
      {"<svg width='2e2mm' height='1.5e-1'/>", {0, 0, 200, 0.15}},
      {"<svg width='+7.' height='.5mm'/>", {0, 0, 7, 0.5}},
      {"<svg width='50%' height='3em'/>", {0, 0, 200, 200}},
      {"<svg width='2em' height='5 mm'/>", {0, 0, 200, 200}},
      {"<svg width='1.2.3mm' height='.'/>", {0, 0, 200, 200}},
      {"<svg width='-5' height='0'/>", {0, 0, 200, 200}},
      {"<svg width='1e999' height='1e400mm'/>", {0, 0, 200, 200}},
      {"<svg width='1e308in'/>", {0, 0, 200, 200}},
      {"", {0, 0, 200, 200}},
      {"<svg viewBox='0 0 5 5'", {0, 0, 200, 200}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_viewbox(c.text), c.want) << c.text;
  // A 1 followed by 400 zeros exceeds the range of double, so the viewBox is discarded while the
  // height of 7 is still read.
  std::string huge = "<svg viewBox='0 0 1" + std::string(400, '0') + " 5' height='7'/>";
  EXPECT_EQ(_parse_viewbox(huge), (ViewBox{0, 0, 200, 7}));
}

// ---- bounds ----

TEST(SvgBounds, OnePathCannotProduceUnboundedPoints) {
  std::string d = "M0 0";
  // The arcs run back and forth between x = 0 and x = 60000, each a half circle of about π * 30000
  // / 0.5 = 188,495 steps. No single arc nears the limit, but 28 of them total about 5.28 million,
  // so the count must accumulate over the path.
  for (int i = 0; i < 28; ++i)
    d += " A 30000 30000 0 0 1 " + std::to_string(i % 2 ? 0 : 60000) + " 0";
  EXPECT_THAT(error_of([&] { _parse_path_d(d); }), HasSubstr("exceeds the limit of 5000000"));
}

TEST(SvgBounds, OneSheetCannotProduceUnboundedPoints) {
  // 51 circles just under the per-shape limit together pass the per-sheet limit.
  std::string body;
  // To pass 10,000,000 in total, 51 circles must average more than 196,078 points each. A smaller
  // radius would need more circles.
  for (int i = 0; i < 51; ++i) body += "<circle r='15900'/>";
  EXPECT_THAT(error_of([&] { _parse_svg_paths_tagged_with_modes(svg(body)); }),
              HasSubstr("exceeds the limit of 10000000"));
}

}  // namespace
