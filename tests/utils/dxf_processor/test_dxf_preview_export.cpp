/*
 * Runs DXFProcessor in both directions: DXF files to SVG previews, and SVG text to DXF bytes. The
 * preview tests write a temporary DXF and compare the returned SVG with fixed text, or compare the
 * display preview with the whole one. The conversion tests read the produced DXF back through
 * polylines(), so they check vertices, layers and units instead of raw bytes. SVG y grows downward
 * and DXF y upward, so expected y values are flipped. The last tests feed invalid, very deep and
 * oversized input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "platform/dxf/dxf_fixtures.h"
#include "utils/dxf_processor/dxf_processor.h"

using namespace dxf_fixture;
using dxf_processor::DXFProcessor;

namespace {

// With no general_settings the default cut role applies: the tests below expect CUT, A_CUT and
// OUTLINE to cut and ENGRAVE not to.
const Json kDefaults = Json::object();

// The generator takes a path, so the temporary file has to stay alive until the call returns; f is
// destroyed after the result is built.
std::string preview_of(const std::vector<Pairs>& ents) {
  TempDxf f(drawing(ents));
  return DXFProcessor::generate_preview_svg(f.str(), kDefaults);
}

// Compared byte for byte, whitespace included. The viewBox of 110 by 60 is a 100 by 50 drawing
// plus a margin of 5 on each side, so this head fits drawings of that size alone.
const char* const kHead =
    "<svg baseProfile=\"full\" height=\"100%\" version=\"1.1\" viewBox=\"0,0,110.0,60.0\" width=\"100%\" "
    "xmlns=\"http://www.w3.org/2000/svg\" xmlns:ev=\"http://www.w3.org/2001/xml-events\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs><style type=\"text/css\"><![CDATA[\n"
    "                path { \n"
    "                    vector-effect: non-scaling-stroke; \n"
    "                    stroke-width: 1.5px; \n"
    "                }\n"
    "                .op-preview-outer { \n"
    "                    fill: #60a5fa; \n"
    "                    fill-opacity: 0.08; \n"
    "                    fill-rule: evenodd; \n"
    "                    stroke: #3b82f6;\n"
    "                }\n"
    "                .engrave-layer { fill: none; stroke: #a78bfa; }\n"
    "            ]]></style></defs>";

struct Poly {
  std::string layer;
  std::vector<std::pair<double, double>> v;
};

// Reads DXF text back into plain vertex lists. Flag 70 has to be 0, which means an open polyline,
// so a closed outline shows up as a repeated first vertex. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::vector<Poly> polylines(const std::string& text) {
  std::vector<Poly> out;
  dxf::Document d = dxf::Document::read_text(text);
  for (const dxf::Entity* e : d.modelspace()) {
    EXPECT_EQ(e->dxftype(), "LWPOLYLINE");
    EXPECT_EQ(e->get_int(70, 0), 0);
    Poly p{e->layer().value_or(""), {}};
    for (const auto& t : e->tags()) {
      // A 10 tag opens a vertex with y at 0 and the 20 tag after it fills in y, so this depends on
      // x being written before y.
      if (t.code == 10) p.v.push_back({std::stod(std::string(t.value)), 0});
      if (t.code == 20) p.v.back().second = std::stod(std::string(t.value));
    }
    out.push_back(p);
  }
  return out;
}

using V = std::vector<std::pair<double, double>>;

void expect_vertices(const V& got, const V& want) {
  // A size mismatch has to stop here, before the loop indexes both lists. It leaves this helper
  // only; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, want[i].first, 1e-12) << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-12) << i;
  }
}

}  // namespace

// ------------------------------------------------------------------ preview

TEST(DxfPreview, OutlineWithHoleAsText) {
  // extents (10, 20) to (110, 70): the drawing point (10, 70) lands at (5, 5)
  std::string svg = preview_of({rect(10, 20, 100, 50, "CUT"), rect(20, 30, 10, 10, "CUT")});
  // Both outlines share one path, so the evenodd rule leaves the inner one as a hole. The hole's
  // corner (20, 30) becomes x = 20 - 10 + 5 = 15 and y = 70 - 30 + 5 = 45.
  std::string want = std::string(kHead) +
                     "<path class=\"op-preview-outer\" d=\"M 5.0000 55.0000 L 105.0000 55.0000 L 105.0000 5.0000 "
                     "L 5.0000 5.0000 L 5.0000 55.0000 Z M 15.0000 45.0000 L 25.0000 45.0000 L 25.0000 35.0000 "
                     "L 15.0000 35.0000 L 15.0000 45.0000 Z\" data-layer=\"CUT\" fill-rule=\"evenodd\" "
                     "stroke=\"#3b82f6\" stroke-width=\"1.0\" /></svg>";
  EXPECT_EQ(svg, want);
}

TEST(DxfPreview, CutGroupsThenEngrave) {
  std::string svg = preview_of({line(10, 20, 60, 20, "CUT"), rect(10, 20, 100, 50, "A_CUT"),
                                rect(20, 30, 10, 10, "ENGRAVE"), rect(50, 30, 10, 10, "OUTLINE")});
  // A missing text gives npos, the largest value, which would pass as the right side of a
  // less-than check. The chain still catches it: a missing OUTLINE fails as the left side of the
  // next comparison, and a missing engrave path fails the searches after it. Searching for class=
  // also skips the rule of the same name in the style sheet.
  auto at = [&](const std::string& s) { return svg.find(s); };
  ASSERT_NE(at("data-layer=\"A_CUT\""), std::string::npos);
  EXPECT_LT(at("data-layer=\"A_CUT\""), at("data-layer=\"OUTLINE\""));
  EXPECT_LT(at("data-layer=\"OUTLINE\""), at("class=\"engrave-layer\""));
  // An open line encloses nothing, so it is drawn in the engrave style although its layer is a cut
  // layer, and data-layer still says CUT. Its start (10, 20) lands at (5, 55).
  EXPECT_NE(svg.find("<path class=\"engrave-layer\" d=\"M 5.0000 55.0000 L 55.0000 55.0000\" data-layer=\"CUT\" "
                     "fill=\"none\" stroke=\"#a78bfa\" stroke-width=\"0.5\" />"),
            std::string::npos);
  EXPECT_NE(svg.find("class=\"engrave-layer\" d=\"M 15.0000 45.0000"), std::string::npos);
}

TEST(DxfPreview, EmptyAndErrorDocuments) {
  const std::string empty = "<svg width=\"100\" height=\"100\" xmlns=\"http://www.w3.org/2000/svg\"><text y=\"20\">Empty DXF</text></svg>";
  EXPECT_EQ(preview_of({}), empty);
  // A vertical line has extents of zero width, and gets the same document as a drawing without
  // entities.
  EXPECT_EQ(preview_of({line(5, 0, 5, 10, "CUT")}), empty);
  // The path holds markup characters and the error text names the path, so they have to come out
  // escaped for the SVG to stay well formed.
  std::string err = DXFProcessor::generate_preview_svg("/nonexistent/<a>&b.dxf", kDefaults);
  EXPECT_EQ(err.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"><text y=\"20\">Preview error: ", 0), 0u);
  // The search starts past the first character, so the next raw angle bracket has to be the one
  // that opens the text element.
  EXPECT_EQ(err.find('<', 10), err.find("<text"));
  EXPECT_NE(err.find("&lt;a&gt;&amp;b.dxf"), std::string::npos);
  EXPECT_EQ(err.substr(err.size() - 13), "</text></svg>");
}

// The page's preview is the whole preview for drawings coarser than its resolution, empty
// and failed ones included.
TEST(DxfPreview, DisplayPreviewOfAnOrdinaryDrawingIsTheWholeOne) {
  // Covers an outline with a hole, mixed layers with curves, no entities, and extents of zero
  // width.
  const std::vector<std::vector<Pairs>> drawings = {
      {rect(10, 20, 100, 50, "CUT"), rect(20, 30, 10, 10, "CUT")},
      {line(10, 20, 60, 20, "CUT"), rect(10, 20, 100, 50, "A_CUT"), rect(20, 30, 10, 10, "ENGRAVE"),
       circle(70, 40, 8), arc(30, 40, 5, 0, 90)},
      {},
      {line(5, 0, 5, 10, "CUT")},
  };
  for (const auto& ents : drawings) {
    TempDxf f(drawing(ents));
    EXPECT_EQ(DXFProcessor::generate_display_preview_svg(f.str(), kDefaults),
              DXFProcessor::generate_preview_svg(f.str(), kDefaults));
  }
  // Both calls get the same path because the error text contains it.
  EXPECT_EQ(DXFProcessor::generate_display_preview_svg("/nonexistent/a.dxf", kDefaults),
            DXFProcessor::generate_preview_svg("/nonexistent/a.dxf", kDefaults));
}

// A dense outline (a seeded random wobble) is drawn with the points the page can show: every
// point of the drawing lies within the resolution of the last point drawn before it, the
// outline's ends are kept, and the whole preview keeps every point.
TEST(DxfPreview, DisplayPreviewDrawsADenseOutlineAtThePageResolution) {
  std::mt19937 rng(86);
  std::uniform_real_distribution<double> wobble(-0.01, 0.01);  // finer than a pixel
  // Neighbouring points lie about 2 * pi * 100 / 200000 = 0.003 apart, far below the resolution of
  // about 0.05, so most of them have to be dropped.
  const int n = 200000;
  std::vector<std::array<double, 3>> vs;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n, r = 100 + wobble(rng);
    // Rounded to four decimals, as many as the preview prints. The third value is the bulge; 0
    // keeps the segments straight, so flattening adds no points.
    vs.push_back({std::round((150 + r * std::cos(a)) * 1e4) / 1e4, std::round((150 + r * std::sin(a)) * 1e4) / 1e4, 0});
  }
  // Left open, so the whole preview has exactly n points with no closing repeat. The ENGRAVE layer
  // puts it in the path that the points lambda looks for.
  TempDxf f(drawing({lwpolyline(vs, false, "ENGRAVE")}));
  auto points = [](const std::string& svg) {
    std::vector<std::pair<double, double>> out;
    const std::string mark = "class=\"engrave-layer\" d=\"";
    // If the mark is missing, npos plus its 25 characters wraps round to 24, so the check on the
    // next line fails; a match further on in the text gives more than 25.
    const std::size_t d = svg.find(mark) + mark.size();
    EXPECT_GT(d, mark.size());
    std::istringstream in(svg.substr(d, svg.find('"', d) - d));
    // Reads the path data as triples of a command letter, x and y, and stops at the first token
    // group that does not fit.
    std::string op;
    double x, y;
    while (in >> op >> x >> y) out.push_back({x, y});
    return out;
  };
  const auto whole = points(DXFProcessor::generate_preview_svg(f.str(), kDefaults));
  const std::string shown_svg = DXFProcessor::generate_display_preview_svg(f.str(), kDefaults);
  const auto shown = points(shown_svg);
  ASSERT_EQ(whole.size(), std::size_t(n));
  // extents of about 200.1 across, 10 of margin: one point per 0.0525 at most
  const double resolution = 210.2 / DXFProcessor::kDisplayPreviewPixels;
  // The outline is about 628 long, and 628 / 0.0525 is about 12000 points. The upper bound shows
  // that points are dropped, the lower one that not too many are.
  EXPECT_LT(shown.size(), 13000u);
  EXPECT_GT(shown.size(), 10000u);
  // A point takes about 20 characters, so 12000 points need about 240000; the whole outline would
  // need some 4 million.
  EXPECT_LT(shown_svg.size(), 400000u);
  // front() and back() below need at least one point.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), whole.front());
  EXPECT_EQ(shown.back(), whole.back());
  // Index of the last drawn point that the walk over the whole outline has reached.
  std::size_t k = 0;
  for (const auto& p : whole) {
    // A point equal to the next drawn one moves k forward; any other was dropped and has to lie
    // near the point drawn last. The extra 1e-4 in that check allows for the rounding of printed
    // coordinates.
    if (k + 1 < shown.size() && p == shown[k + 1]) {
      ++k;
      continue;
    }
    ASSERT_LT(std::hypot(p.first - shown[k].first, p.second - shown[k].second), resolution + 1e-4);
  }
  EXPECT_EQ(k + 1, shown.size()) << "every point drawn is a point of the drawing, in order";
}

// ------------------------------------------------------------------ SVG to DXF

TEST(SvgToDxf, GroupTransformLayerAndUnits) {
  const char* svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:x=\"urn:x\"><g transform=\"translate(5,5)\" data-layer=\"cut\">"
      "<path d=\"M 0 0 L 10 0 L 10 10 Z\"/></g></svg>";
  std::string mm = DXFProcessor::svg_to_dxf_bytes(svg);
  auto p = polylines(mm);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].layer, "CUT");
  // The group's translation comes first, then the flip of y: (10, 10) becomes (15, 15) and then
  // (15, -15). Z repeats the first vertex at the end.
  expect_vertices(p[0].v, {{5, -5}, {15, -5}, {15, -15}, {5, -5}});
  dxf::Document d = dxf::Document::read_text(mm);
  // In DXF, $INSUNITS 4 means millimetres and 1 means inches.
  EXPECT_EQ(d.header_int("$INSUNITS", 0), 4);
  EXPECT_TRUE(d.has_layer("CUT"));
  TempDxf f(mm);
  EXPECT_EQ(ezdxf_audit(f.str()), "");

  // For inches the coordinates are divided by 25.4 as well, so the header and the numbers agree.
  std::string in = DXFProcessor::svg_to_dxf_bytes(svg, "in");
  EXPECT_EQ(dxf::Document::read_text(in).header_int("$INSUNITS", 0), 1);
  auto pi = polylines(in);
  expect_vertices(pi[0].v, {{5 / 25.4, -5 / 25.4}, {15 / 25.4, -5 / 25.4}, {15 / 25.4, -15 / 25.4}, {5 / 25.4, -5 / 25.4}});
  // Only the exact text "in" selects inches; other spellings and the empty text fall back to
  // millimetres.
  for (const char* unit : {"IN", "inch", "mm", ""})
    EXPECT_EQ(dxf::Document::read_text(DXFProcessor::svg_to_dxf_bytes(svg, unit)).header_int("$INSUNITS", 0), 4);
}

TEST(SvgToDxf, ElementKinds) {
  const char* svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\">"
      "<polygon points=\"0,0 10,0 10,10\"/><polyline points=\"0,0 10,0 10,10 7\"/>"
      "<polyline points=\"3,3\"/><polygon points=\"3,3\"/>"
      "<path d=\"M0 0 L1 0 M5 5 L6 5\"/><rect width=\"5\" height=\"5\"/><circle r=\"3\"/><line x2=\"4\"/>"
      "<PATH d=\"M0 0 L2 0\"/><path x:transform=\"scale(10)\" xmlns:x=\"urn:x\" d=\"M0 0 L3 0\"/>"
      "<path d=\"M0 0 C0 10 10 10 10 0\"/>"
      "</svg>";
  auto p = polylines(DXFProcessor::svg_to_dxf_bytes(svg));
  // One each from the first polygon, the first polyline and the single-point polygon, two from the
  // two-part path, and one from each of the last three paths. The rect, circle, line and
  // single-point polyline give nothing here.
  ASSERT_EQ(p.size(), 8u);
  expect_vertices(p[0].v, {{0, 0}, {10, 0}, {10, -10}, {0, 0}});
  // The odd 7 at the end has no partner and is dropped.
  expect_vertices(p[1].v, {{0, 0}, {10, 0}, {10, -10}});
  // Closing a single-point polygon repeats its point, which gives two equal vertices.
  expect_vertices(p[2].v, {{3, -3}, {3, -3}});
  expect_vertices(p[3].v, {{0, 0}, {1, 0}});
  expect_vertices(p[4].v, {{5, -5}, {6, -5}});
  expect_vertices(p[5].v, {{0, 0}, {2, 0}});
  // A transform attribute in another namespace is not the SVG one, so the length stays 3 and does
  // not become 30.
  expect_vertices(p[6].v, {{0, 0}, {3, 0}});
  // The curve is flattened; only a minimum is checked, so the exact number of points may change.
  EXPECT_GE(p[7].v.size(), 5u);
  for (const auto& q : p) EXPECT_EQ(q.layer, "0");
}

TEST(SvgToDxf, LayersOfTheWalk) {
  const char* svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><g data-layer=\"cut\"><g data-layer=\"engrave\">"
      "<path d=\"M0 0 L1 0\"/><g><path d=\"M0 0 L2 0\"/></g></g><path d=\"M0 0 L3 0\"/></g>"
      "<g data-layer=\"Holes\"/><g data-layer=\"a:b\"><path d=\"M0 0 L4 0\"/></g></svg>";
  std::string text = DXFProcessor::svg_to_dxf_bytes(svg);
  auto p = polylines(text);
  // Four paths go in and three come out: the one under a:b is left out, as a colon is not allowed
  // in a DXF layer name. The other paths take the layer of the nearest group that names one, and
  // CUT applies again once the inner group ends.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].layer, "ENGRAVE");
  EXPECT_EQ(p[1].layer, "ENGRAVE");
  EXPECT_EQ(p[2].layer, "CUT");
  dxf::Document d = dxf::Document::read_text(text);
  // The layer is declared although its group draws nothing.
  EXPECT_TRUE(d.has_layer("HOLES"));
  EXPECT_FALSE(d.has_layer("A:B"));
  TempDxf f(text);
  EXPECT_EQ(ezdxf_audit(f.str()), "");
  EXPECT_FALSE(dxf::Document::read_text(DXFProcessor::svg_to_dxf_bytes("<svg><path d='M0 0 L1 1'/></svg>")).has_layer("CUT"));
}

TEST(SvgToDxf, OverflowingTransformIsSkippedForThatElementOnly) {
  auto p = polylines(DXFProcessor::svg_to_dxf_bytes(
      "<svg><g transform='translate(1,0)'><path transform='scale(1e999)' d='M0 0 L1 0'/></g>"
      "<path transform='translate(0,-2)' d='M0 0 L1 0'/></svg>"));
  ASSERT_EQ(p.size(), 2u);
  // 1e999 overflows to infinity, so the path's own scale is dropped while the group's translation
  // still applies.
  expect_vertices(p[0].v, {{1, 0}, {2, 0}});
  expect_vertices(p[1].v, {{0, 2}, {1, 2}});
}

TEST(SvgToDxf, EmptyAndInvalidInput) {
  EXPECT_EQ(DXFProcessor::svg_to_dxf_bytes("not xml <"), "");
  EXPECT_EQ(DXFProcessor::svg_to_dxf_bytes(""), "");
  // Valid SVG with nothing to draw still gives a complete, empty document, while text that is not
  // XML gives an empty string.
  std::string none = DXFProcessor::svg_to_dxf_bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"><text>hi</text></svg>");
  dxf::Document d = dxf::Document::read_text(none);
  EXPECT_TRUE(d.modelspace().empty());
  EXPECT_EQ(d.header_int("$INSUNITS", 0), 4);
  TempDxf f(none);
  EXPECT_EQ(ezdxf_audit(f.str()), "");
}

TEST(SvgToDxf, DeepNestingIsWalkedWithoutRecursion) {
  std::string svg = "<svg>";
  // A walk that called itself for each group would need 100000 stack frames here. Every level also
  // has its own transform to combine.
  const int depth = 100000;
  for (int i = 0; i < depth; ++i) svg += "<g transform=\"translate(0.001 0)\">";
  svg += "<path d=\"M0 0 L1 1\"/>";
  for (int i = 0; i < depth; ++i) svg += "</g>";
  svg += "</svg>";
  auto p = polylines(DXFProcessor::svg_to_dxf_bytes(svg));
  ASSERT_EQ(p.size(), 1u);
}

TEST(SvgToDxf, CurveBombsAndHugeDrawingsStopWithAClearError) {
  // A few kilobytes of curves spanning 1e7 units would flatten to millions of points.
  std::string curves = "<svg>";
  for (int i = 0; i < 100; ++i) curves += "<path d=\"M0 0 C 1e7 1e7 -1e7 1e7 " + std::to_string(i) + " 0\"/>";
  curves += "</svg>";
  // Caught by hand because the message is checked too; ADD_FAILURE reports the case where nothing
  // is thrown.
  try {
    DXFProcessor::svg_to_dxf_bytes(curves);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Drawing too complex"), std::string::npos) << e.what();
  }
  // A single straight line is refused as well, so the limit is not just about curves. The next
  // check shows that size counts after transforms: a polygon 2 units wide is scaled to 2e9.
  EXPECT_THROW(DXFProcessor::svg_to_dxf_bytes("<svg><path d=\"M0 0 L1e12 0\"/></svg>"), ValueError);
  EXPECT_THROW(DXFProcessor::svg_to_dxf_bytes("<svg><g transform=\"scale(1e9)\"><polygon points=\"0 0 1 1 2 0\"/></g></svg>"),
               ValueError);
}
