// Toolpath preview: document layout, number forms, travel and closing rules, and the
// underlay made safe to show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/pyvalue.h"
#include "utils/gcode_generator/sheet/sheet_preview.h"

using namespace gcode_generator;
using testing::HasSubstr;
using testing::Not;

namespace {

// The order is min x, min y, width, height. The doubles reach the root tag in shortest form, so
// 600.0 prints as "600.0" there, while path coordinates use three fixed decimals.
const std::array<double, 4> kVb{0.0, 0.0, 600.0, 400.0};
// Both style texts begin with the quote that closes the d attribute. Appended to the last expected
// coordinate, they also prove that no further segment follows it.
const char* kTravelStyle =
    "\" fill=\"none\" stroke=\"#f97316\" stroke-width=\"0.6\" stroke-dasharray=\"4,3\" opacity=\"0.75\"/>";
const char* kCutStyle = "\" fill=\"none\" stroke=\"#22d3ee\" stroke-width=\"0.9\" opacity=\"0.95\"/>";

// Splits at each newline and keeps empty lines. The piece after the last newline is pushed too, so
// the result has at least one element even for an empty document, and indexing [0] is valid.
std::vector<std::string> lines(const std::string& doc) {
  std::vector<std::string> out;
  size_t start = 0;
  // The step expression moves start past the newline only after the body has used the old start,
  // so the pushed piece never contains the newline itself.
  for (size_t nl; (nl = doc.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(doc.substr(start, nl - start));
  }
  out.push_back(doc.substr(start));
  return out;
}

TEST(ToolpathPreview, EmptySheet) {
  // The whole document is pinned byte for byte. The blank line in the first group is the empty
  // underlay between its two newlines. The travel, cut and start groups are written even when
  // empty, whereas no engraving or raster group appears.
  const std::string doc = _build_toolpath_svg("<svg viewBox=\"0 0 600 400\"></svg>", {}, kVb, Point{0, 0});
  const std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0.0 0.0 600.0 400.0\" width=\"100%\" height=\"100%\" "
      "style=\"background:#111827\">\n"
      "<g opacity=\"0.7\" style=\"pointer-events:none\">\n"
      "\n"
      "</g>\n"
      "<g id=\"travel-moves\">\n"
      "</g>\n"
      "<g id=\"cut-moves\">\n"
      "</g>\n"
      "<g id=\"start-points\">\n"
      "</g>\n"
      "<g id=\"origin-marker\">\n"
      "<circle cx=\"0.000\" cy=\"0.000\" r=\"3\" fill=\"#ff4444\" opacity=\"0.95\"/>\n"
      "<text x=\"6.000\" y=\"-2.000\" font-size=\"6\" fill=\"#ffaaaa\">Origin</text>\n"
      "</g>\n"
      "</svg>";
  EXPECT_EQ(doc, expected);
}

TEST(ToolpathPreview, ViewBoxInShortestForm) {
  // The four values cover the ways a shortest form can look: a negative exponent padded to two
  // digits, a plain fraction, 1e16 switching to exponent form, and 12.25 kept without padding.
  const std::string doc = _build_toolpath_svg("", {}, {-1e-05, 0.5, 1e16, 12.25}, Point{0, 0});
  EXPECT_THAT(lines(doc)[0], HasSubstr("viewBox=\"-1e-05 0.5 1e+16 12.25\""));
}

TEST(ToolpathPreview, PathNumbersAndClosingSegment) {
  // The coordinates are chosen for rounding: 10.0004 drops to 10.000, 12.3456 rises to 12.346, and
  // -0.0004 becomes -0.000 with its sign kept. The last point is far from the first, so a cut path
  // needs a closing segment.
  const Contour c{{0, 0}, {10.0004, 5}, {12.3456, -0.0004}};
  const std::string doc = _build_toolpath_svg("", {c}, kVb, Point{0, 0}, {}, {});
  EXPECT_THAT(doc, HasSubstr("<path d=\"M0.000,0.000 L10.000,5.000 L12.346,-0.000 L0.000,0.000" +
                             std::string(kCutStyle)));
  // starts at the origin: no travel line
  EXPECT_THAT(doc, HasSubstr("<g id=\"travel-moves\">\n</g>"));

  // The same contour passed as engraving stays open: the quote right after the third point shows
  // that no segment back to 0.000,0.000 was added.
  const std::string engraved = _build_toolpath_svg("", {}, kVb, Point{0, 0}, {c});
  EXPECT_THAT(engraved, HasSubstr("<g id=\"engrave-moves\">\n<path d=\"M0.000,0.000 L10.000,5.000 L12.346,-0.000\" "
                                  "fill=\"none\" stroke=\"#a78bfa\" stroke-width=\"0.7\" opacity=\"0.95\"/>\n</g>"));
}

TEST(ToolpathPreview, TravelLinesAndPen) {
  // The origin is off zero so that travel starts can be told apart from default coordinates. Seen
  // from here the near contour is 0.005 away and the engraving 0.011, one on each side of the 0.01
  // limit.
  const Point origin{0, 100};
  const Contour near{{0.005, 100}, {5, 100}};                         // within 0.01 of the origin
  const Contour gap{{10, 10}, {20, 10}, {20, 20}, {15, 20}};          // 5 mm short of closing
  // A single point has no segment to cut. It sits between two real contours so that the test also
  // shows the pen does not pass through it.
  const Contour tiny{{50, 50}};                                        // skipped
  const Contour after{{30, 30}, {31, 30}, {31, 31}, {30, 30}};         // closed
  const Contour eng1{{0.011, 100}, {1, 90}};
  const std::string doc = _build_toolpath_svg("", {near, gap, tiny, after}, kVb, origin, {eng1});
  const auto ls = lines(doc);
  // The search is for the whole line, and the checks below index onward from it. The assertion has
  // to stop the test on a miss, because indexing from the end iterator would be undefined.
  const auto at = std::find(ls.begin(), ls.end(), "<g id=\"travel-moves\">");
  ASSERT_NE(at, ls.end());
  // engrave travel first (0.011 away), then the cut travel from the engrave end: the first cut
  // contour is 10.05 mm away from (1, 90); then from (5, 100) to (10, 10); then from the gap
  // contour's last point, not its first.
  EXPECT_EQ(at[1], "<path d=\"M0.000,100.000 L0.011,100.000" + std::string(kTravelStyle));
  // The near contour is within 0.01 of the origin, yet it gets a line here, because the distance
  // is measured from where the pen is, at the engraving's end, and not from the origin.
  EXPECT_EQ(at[2], "<path d=\"M1.000,90.000 L0.005,100.000" + std::string(kTravelStyle));
  EXPECT_EQ(at[3], "<path d=\"M5.000,100.000 L10.000,10.000" + std::string(kTravelStyle));
  // This travel runs straight from the gap contour to the one after the single point. Although the
  // gap contour is drawn closed, the pen is taken to be at its last listed point, 15,20.
  EXPECT_EQ(at[4], "<path d=\"M15.000,20.000 L30.000,30.000" + std::string(kTravelStyle));
  // The group ends after exactly four lines, one for the engraving and three for the cuts, so the
  // single point added none.
  EXPECT_EQ(at[5], "</g>");
  EXPECT_THAT(doc, HasSubstr("M10.000,10.000 L20.000,10.000 L20.000,20.000 L15.000,20.000 L10.000,10.000\""));
  // This contour already ends on its first point, so nothing is appended. The quote in the
  // expected text would fail to match if a second 30.000,30.000 followed.
  EXPECT_THAT(doc, HasSubstr("M30.000,30.000 L31.000,30.000 L31.000,31.000 L30.000,30.000\""));
  EXPECT_THAT(doc, Not(HasSubstr("50.000,50.000")));
  // start dots: engrave first, then cut, in order
  const auto dots = std::find(ls.begin(), ls.end(), "<g id=\"start-points\">");
  // Each drawn contour gets a dot at its first point, including the one close to the origin. One
  // engraving and three cuts make four dots, which puts the closing tag at index 5.
  EXPECT_EQ(dots[1], "<circle cx=\"0.011\" cy=\"100.000\" r=\"2.5\" fill=\"#a78bfa\" opacity=\"0.9\"/>");
  EXPECT_EQ(dots[2], "<circle cx=\"0.005\" cy=\"100.000\" r=\"2.5\" fill=\"#00ff88\" opacity=\"0.9\"/>");
  EXPECT_EQ(dots[5], "</g>");

  // Without engraving, a contour this near the origin gets no travel line.
  const std::string alone = _build_toolpath_svg("", {near}, kVb, origin);
  // With no engraving before it the pen is still at the origin, 0.005 away, so the travel group
  // stays empty.
  EXPECT_THAT(alone, HasSubstr("<g id=\"travel-moves\">\n</g>"));
}

TEST(ToolpathPreview, RasterOverlaysInOrder) {
  // An empty overlay list leaves the whole group out, unlike the travel and cut groups, which are
  // written regardless.
  EXPECT_THAT(_build_toolpath_svg("", {}, kVb, Point{}, {}, {}), Not(HasSubstr("raster-overlays")));
  const std::string doc = _build_toolpath_svg("", {}, kVb, Point{}, {}, {"<image a/>", "<image b/>", "<image c/>"});
  // The expected text starts with the underlay's closing tag and ends with the travel group, which
  // fixes the drawing order: overlays lie over the underlay and under the tool moves.
  EXPECT_THAT(doc, HasSubstr("</g>\n<g id=\"raster-overlays\">\n<image a/>\n<image b/>\n<image c/>\n</g>\n"
                             "<g id=\"travel-moves\">"));
}

TEST(ToolpathUnderlay, ClearSheetMarkupPassesUnchanged) {
  // Everything here must survive byte for byte, including indentation and the &amp; entity. The
  // references are local fragments or an embedded PNG, which is what separates them from the
  // removed ones in the table below.
  const std::string body =
      "\n  <defs><clipPath id=\"c\"><rect x=\"0\" y=\"0\" width=\"5\" height=\"5\"/></clipPath></defs>\n"
      "  <g class=\"part\" transform=\"translate(10 20)\" data-part-id=\"p1\">\n"
      "    <path d=\"M0 0 L10 0\" style=\"fill:none;stroke:#000\" clip-path=\"url(#c)\"/>\n"
      "    <use href=\"#c\" xlink:href=\"#c\"/>\n"
      "    <image href=\"data:image/png;base64,AAAA\" width=\"4\" height=\"4\"/>\n"
      "    <text x=\"1\" y=\"2\">A &amp; B<tspan> c</tspan></text>\n"
      "  </g>\n"
      "  <style>.part { fill: url(#c) }</style>\n";
  // The upper-case XML declaration and the end tag with a different case and a space check that
  // the prolog and the root are recognised regardless of such spelling.
  const std::string svg = "<?XML version=\"1.0\"?><?xml-stylesheet href=\"a.css\"?>"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\" width=\"10mm\">" +
                          body + "</SVG >";
  EXPECT_EQ(_toolpath_underlay(svg), body);
  // Markup without a root is accepted as well, and since this body is also the function's own
  // output, a second pass changes nothing.
  EXPECT_EQ(_toolpath_underlay(body), body);
}

TEST(ToolpathUnderlay, OnlyTheRootEndTagGoes) {
  // The first end tag belongs to the inner svg and must stay with it. Dropping the first one
  // found, or cutting the text there, would lose the trailing element.
  EXPECT_EQ(_toolpath_underlay("<svg><svg x=\"1\"><rect/></svg><g/></svg>"), "<svg x=\"1\"><rect/></svg><g/>");
}

// Each case: markup inside the root, and what is left of it.
struct Unsafe {
  // Shown only in the failure message. The generated test name holds just the index, so inserting
  // a row renames the cases after it.
  const char* what;
  const char* in;
  const char* out;
};

class ToolpathUnderlayUnsafe : public testing::TestWithParam<Unsafe> {};

TEST_P(ToolpathUnderlayUnsafe, IsRemoved) {
  const auto& c = GetParam();
  // The root is added around each input, so an unterminated comment or tag also swallows the
  // root's end tag, and the result must still come out complete.
  EXPECT_EQ(_toolpath_underlay(std::string("<svg>") + c.in + "</svg>"), c.out) << c.what;
}

// Rows compare the exact output. A disallowed element goes with its content, but a disallowed
// attribute goes alone and its element stays. Values are judged after decoding: &#117; and the CSS
// escape \75 both stand for "u", so either spelling of url( is recognised. Removing a comment can
// join text, as in u<!---->rl, so style text has to be judged after that step. Broken nesting is
// repaired by closing what is open, innermost first, and a lone less-than sign is escaped.
INSTANTIATE_TEST_SUITE_P(
    Markup, ToolpathUnderlayUnsafe,
    testing::Values(
        Unsafe{"script", "<g/><script>alert(1)</script><g/>", "<g/><g/>"},
        Unsafe{"script with markup", "<script type=\"x\"><![CDATA[ if (a<b) x(); ]]></script><rect/>", "<rect/>"},
        Unsafe{"mixed-case script", "<SCRIPT>alert(1)</SCRIPT><rect/>", "<rect/>"},
        Unsafe{"namespaced script", "<h:script xmlns:h=\"http://www.w3.org/1999/xhtml\">a()</h:script>", ""},
        Unsafe{"foreign object", "<foreignObject><div><img src=\"x\"/></div></foreignObject><g/>", "<g/>"},
        Unsafe{"html element", "<p><rect/></p><iframe src=\"https://x\"></iframe>", ""},
        Unsafe{"event attributes", "<rect onclick=\"a()\" x=\"1\" ONLOAD='b()'/>", "<rect x=\"1\"/>"},
        Unsafe{"animation of a link", "<a href=\"#a\"><set attributeName=\"href\" to=\"javascript:a()\"/>x</a>",
               "<a href=\"#a\">x</a>"},
        Unsafe{"script link", "<a href=\"javascript:alert(1)\"><rect/></a>", "<a><rect/></a>"},
        Unsafe{"external link", "<a xlink:href=\" https://example.com\">t</a>", "<a>t</a>"},
        Unsafe{"external use", "<use href=\"other.svg#x\"/>", "<use/>"},
        Unsafe{"external image", "<image href=\"http://x/a.png\" width=\"1\"/>", "<image width=\"1\"/>"},
        Unsafe{"svg data image", "<image href=\"data:image/svg+xml;base64,AA\"/>", "<image/>"},
        Unsafe{"external paint", "<rect fill=\"url(http://x/#g)\" stroke=\"red\"/>", "<rect stroke=\"red\"/>"},
        Unsafe{"encoded external paint", "<rect fill=\"&#117;rl(//x/#g)\"/>", "<rect/>"},
        Unsafe{"style attribute import", "<rect style=\"@import 'x.css'\"/>", "<rect/>"},
        Unsafe{"style attribute escape", "<rect style=\"fill:\\75 rl(//x)\"/>", "<rect/>"},
        Unsafe{"style element url", "<style>rect { fill: url( 'http://x/a' ) }</style>", "<style></style>"},
        Unsafe{"style element split by a comment", "<style>a{b:u<!---->rl(//x)}</style>", "<style></style>"},
        Unsafe{"style element markup", "<style><img src=\"x\" onerror=\"a()\"/>g{}</style>", "<style>g{}</style>"},
        Unsafe{"title markup", "<title><title><rect fill=\"</title><img>\"/></title>t</title>", "<title>t</title>"},
        Unsafe{"cdata in text", "<text><![CDATA[<img onerror=a()>]]></text>", "<text>&lt;img onerror=a()&gt;</text>"},
        Unsafe{"comments", "<!--><img onerror=a()>--><g/>", "<g/>"},
        Unsafe{"doctype and entities", "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><g/>", "<g/>"},
        Unsafe{"processing instruction", "<?xml-stylesheet href=\"http://x/a.css\"?><g/>", "<g/>"},
        Unsafe{"base", "<g xml:base=\"http://x/\"><use href=\"#a\"/></g>", "<g><use href=\"#a\"/></g>"},
        Unsafe{"namespace rebinding", "<g xmlns=\"http://www.w3.org/1999/xhtml\"/><g xmlns=\"http://www.w3.org/2000/svg\"/>",
               "<g/><g xmlns=\"http://www.w3.org/2000/svg\"/>"},
        Unsafe{"stray end tags", "</g></g><rect/>", "<rect/>"},
        Unsafe{"unclosed elements", "<g><g><rect/>", "<g><g><rect/></g></g>"},
        Unsafe{"misnested end tag", "<g><text>a</g>", "<g><text>a</text></g>"},
        Unsafe{"unterminated comment", "<g/><!-- <g>", "<g/>"},
        Unsafe{"unterminated tag", "<g/><rect x=\"1", "<g/>"},
        Unsafe{"unquoted attribute", "<rect x=1 onload=a()/><g/>", "<g/>"},
        Unsafe{"lone less-than", "<text>a < b</text>", "<text>a &lt; b</text>"},
        Unsafe{"less-than in a value", "<rect data-x=\"a<b\"/>", "<rect data-x=\"a&lt;b\"/>"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ToolpathUnderlay, SanitisedInsideThePreview) {
  const std::string doc = _build_toolpath_svg("<svg><script>x()</script><rect onload=\"y()\"/></svg>", {}, kVb,
                                              Point{0, 0});
  // The preview builder cleans the underlay itself, so callers hand it raw markup. Only the
  // element survives here, without its event attribute.
  EXPECT_THAT(doc, HasSubstr("<g opacity=\"0.7\" style=\"pointer-events:none\">\n<rect/>\n</g>"));
}

}  // namespace
