// SVG part files as text: validation, extents, preview restyling, viewBox edits.
#include <gtest/gtest.h>

#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/part_files.h"
#include "support/fifo_call.h"

using dxf_processor::DXFProcessor;
using dxf_processor::Extents;
using part_files::TempDir;

namespace {

// The element's opening tag followed at once by its first selector, so a match also proves that
// nothing was put between the id and the rules. Several tests look for this text straight after a
// defs tag.
const std::string kStyleStart = "<style id=\"tavolin-preview-strokes\">.tavolin-preview-scope path,";

// The search resumes one character after each hit rather than after its end, so overlapping hits
// count: "aa" in "aaa" gives 2.
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// ------------------------------------------------------------------ validation

TEST(ValidateSvg, GeometryByTagText) {
  // All cases reuse the name a.svg, so each write must replace the text of the case before it.
  TempDir t;
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"<svg><path d='M0 0'", true},                      // not well-formed, still a path tag
      {"<svg><PATH d='M0 0 L1 1'/></svg>", true},         // case ignored
      {"<svg><svg:path d='M0 0'/></svg>", false},         // prefixed tags are not found
      {"<svg><!-- <rect/> --></svg>", true},              // raw text, comments included
      {"<svg><linearGradient/><text>x</text></svg>", false},
      {"<svg><polyline points='0,0 1,1'/></svg>", true},
      {"", false},
  };
  // The table shows that tag text decides and not parsed XML: an unclosed path passes and so does
  // a rect inside a comment, while svg:path fails. Swapping in a real XML parser would change
  // these results.
  for (const auto& c : cases) {
    auto r = DXFProcessor::validate_svg(t.write("a.svg", c.text));
    EXPECT_EQ(r.success, c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(r.issues.empty());
    } else {
      // ASSERT rather than EXPECT: a different count ends the test here. The dump below then pins
      // the wording and the key order of the report. An empty file gives the same no_geometry
      // issue as a drawing without shapes, not a read error.
      ASSERT_EQ(r.issues.size(), 1u);
      EXPECT_EQ(r.to_json().dump(),
                R"({"success":false,"issues":[{"type":"no_geometry","severity":"error","message":"The SVG file contains no valid geometry for nesting."}]})");
    }
  }
}

// Three paths that cannot be read as a file: one that does not exist, a directory and a named
// pipe. Each must come back as a result holding a single issue, not as an exception.
TEST(ValidateSvg, UnreadableFileIsOneInternalError) {
  TempDir t;
  const std::string pipe = t.path("pipe.svg");
  testkit::make_fifo(pipe);
  for (const std::string& p : {t.path("missing.svg"), t.dir.string(), pipe}) {
    // Opening a pipe for reading normally blocks until something opens it for writing, so the call
    // goes through the helper, which is told the pipe's path. The other two paths take the same
    // route to keep the loop uniform.
    auto r = testkit::call_past_fifo(pipe, [&] { return DXFProcessor::validate_svg(p); });
    EXPECT_FALSE(r.success);
    ASSERT_EQ(r.issues.size(), 1u);
    EXPECT_EQ(r.issues[0].type, "error");
    EXPECT_EQ(r.issues[0].severity, "error");
    // rfind with position 0 can match only at the start, which makes it a prefix test. The errno
    // number is left out of the prefix because the three paths need not fail for the same reason.
    EXPECT_EQ(r.issues[0].message.rfind("Internal error during SVG validation: [Errno ", 0), 0u) << r.issues[0].message;
    EXPECT_NE(r.issues[0].message.find(p), std::string::npos);
  }
}

// ------------------------------------------------------------------ extents

TEST(SvgExtents, RootTagTable) {
  TempDir t;
  struct Case {
    // Attributes are spliced in as written, so quotes, commas, letter case and spaces around the
    // equals sign are all part of the case. With spaces, as in width = '30', the size is not found
    // and the default 100 by 100 comes back.
    std::string root;  // the root start tag's attributes
    // Two corners, not a corner and a size: viewBox 10 20 100 50 gives 10, 20, 110, 70. A negative
    // viewBox width is kept, so -10 puts the maximum x below the minimum, whereas a negative width
    // attribute leads to the default.
    Extents want;
  } cases[] = {
      {"viewBox='10 20 100 50'", {10, 20, 110, 70}},
      {"viewBox=\"0,0,210,297\"", {0, 0, 210, 297}},
      {"VIEWBOX='0 0 -10 5'", {0, 0, -10, 5}},
      {"viewBox='1 2 3 4 99'", {1, 2, 4, 6}},
      {"viewBox='0 0 100' width='80mm' height='40mm'", {0, 0, 80, 40}},
      {"viewBox='0 0 auto 50' width='80mm' height='40mm'", {0, 0, 100, 100}},
      {"width='210mm' height='297mm'", {0, 0, 210, 297}},
      {"width='4in' height='2 mm'", {0, 0, 4, 2}},  // units are dropped, not converted
      {"width='50%' height='1e2'", {0, 0, 50, 100}},
      {"width='mm' height='10'", {0, 0, 100, 100}},
      {"width='auto' height='10'", {0, 0, 100, 100}},
      {"width='-5' height='10'", {0, 0, 100, 100}},
      {"width = '30' height = '10'", {0, 0, 100, 100}},
      {"width='' height='10'", {0, 0, 100, 100}},
      // whole attribute names: a stroke width or a data viewBox frames nothing
      {"width='100mm' height='50mm' stroke-width='2'", {0, 0, 100, 50}},
      {"data-viewBox='0 0 5 5' width='30' height='20'", {0, 0, 30, 20}},
      {"inkscape:width='7' width='30' height='20'", {0, 0, 30, 20}},
  };
  // A viewBox with three values is passed over and width and height are used. One with four values
  // of which one is not a number goes straight to the default 0, 0, 100, 100, even though a usable
  // width and height stand beside it.
  for (const auto& c : cases) {
    // The inner rect carries its own 9 by 9 size as a decoy: a search that ran past the root tag
    // would report 9 in the cases that lack a usable root size. The XML declaration checks that
    // the root need not open the file.
    auto p = t.write("e.svg", "<?xml version='1.0'?>\n<svg " + c.root + "><rect width='9' height='9'/></svg>");
    EXPECT_EQ(DXFProcessor::get_svg_extents(p), c.want) << c.root;
  }
}

TEST(SvgExtents, OnlyTheRootFramesThePart) {
  TempDir t;
  // The extents returned when the root gives no usable frame. A missing file yields the same
  // value, so a caller cannot tell the two apart from the result.
  const Extents fallback{0, 0, 100, 100};
  // A nested svg's viewBox or size never frames the part.
  EXPECT_EQ(DXFProcessor::get_svg_extents(t.write("n.svg", "<svg><svg viewBox='0 0 5 5'/></svg>")), fallback);
  EXPECT_EQ(DXFProcessor::get_svg_extents(
                t.write("m.svg", "<svg width='30' height='20'><svg viewBox='0 0 5 5'/></svg>")),
            (Extents{0, 0, 30, 20}));
  // The tag name must match as a whole, so svgx is no root and its viewBox is ignored. The next
  // check shows that letter case does not matter.
  EXPECT_EQ(DXFProcessor::get_svg_extents(t.write("x.svg", "<svgx viewBox='0 0 5 5'/>")), fallback);
  EXPECT_EQ(DXFProcessor::get_svg_extents(t.write("c.svg", "<SVG viewBox='0 0 5 6'/>")), (Extents{0, 0, 5, 6}));
  EXPECT_EQ(DXFProcessor::get_svg_extents(t.write("none.svg", "<g/>")), fallback);
  EXPECT_EQ(DXFProcessor::get_svg_extents(t.write("empty.svg", "")), fallback);
  EXPECT_EQ(DXFProcessor::get_svg_extents(t.path("missing.svg")), fallback);
}

// ------------------------------------------------------------------ preview restyling

TEST(SvgPreview, SizedRootGolden) {
  // With no viewBox in the text, one is built from width and height with units dropped and one
  // unit of margin on each side: 100 by 50 becomes -1 -1 102 52. The class is added before the new
  // viewBox, and the expected head depends on that order.
  TempDir t;
  auto p = t.write("p.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100mm\" height=\"50mm\">\r\n"
                            "<path d=\"M0 0 L10 0\"/>\r\n</svg>\n");
  std::string out = DXFProcessor::generate_preview_svg_from_svg(p);
  std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100mm\" height=\"50mm\" class=\"tavolin-preview-scope\" "
      "viewBox=\"-1.0000 -1.0000 102.0000 52.0000\"><defs>" + kStyleStart;
  EXPECT_EQ(out.substr(0, head.size()), head);
  std::string tail =
      ".tavolin-preview-scope [label=\"engrave\"] ellipse {stroke:#a78bfa !important;fill:none !important;}"
      "</style></defs>\n<path d=\"M0 0 L10 0\"/>\n</svg>\n";
  // Stops the test when the output is shorter than the expected tail. Without it the unsigned
  // subtraction below would wrap and substr would throw instead of reporting a mismatch.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);  // CR LF read as LF
  // Pins how many selectors carry each spelling of the engrave layer, so one added or dropped
  // shows up here. The raw string in the next check keeps the backslash, which CSS needs before a
  // colon in an attribute name.
  EXPECT_EQ(count_of(out, "[data-layer=\"ENGRAVE\"]"), 7u);
  EXPECT_EQ(count_of(out, R"([inkscape\:label="engrave"])"), 7u);
}

TEST(SvgPreview, ViewBoxPadding) {
  TempDir t;
  // An existing viewBox is rewritten in place, with its quotes and spelling kept, so the class
  // follows it. A newly built viewBox is appended after the class instead.
  const std::string scope = " class=\"tavolin-preview-scope\"";
  struct Case {
    // Origins move by -1 and sizes grow by 2: 10,20,30,40 becomes 9 19 32 42. The result has four
    // decimals, so 0.99999 - 1 prints as -0.0000 with its sign. A viewBox with too few values, or
    // with a word among them, stays as it is and gains no replacement.
    std::string in, want;  // root start tags
  } cases[] = {
      {"<svg viewBox=\"0 0 100 50\">", "<svg viewBox=\"-1.0000 -1.0000 102.0000 52.0000\"" + scope + ">"},
      {"<svg viewBox='10,20,30,40'>", "<svg viewBox='9.0000 19.0000 32.0000 42.0000'" + scope + ">"},
      {"<svg viewbox=\"0.99999 0 10 10\">", "<svg viewbox=\"-0.0000 -1.0000 12.0000 12.0000\"" + scope + ">"},
      {"<svg viewBox=\"0 0 10 10 99\">", "<svg viewBox=\"-1.0000 -1.0000 12.0000 12.0000\"" + scope + ">"},
      {"<svg viewBox=\"0 0 100\">", "<svg viewBox=\"0 0 100\"" + scope + ">"},
      {"<svg viewBox=\"0 0 auto 50\">", "<svg viewBox=\"0 0 auto 50\"" + scope + ">"},
      {"<svg viewBox = \"0 0 4 4\">", "<svg viewBox = \"-1.0000 -1.0000 6.0000 6.0000\"" + scope + ">"},
      // no viewBox: the first whole width and height anywhere in the text
      {"<svg width=\"100%\" height=\"20\"><rect width=\"30\" stroke-width=\"2\"/>",
       "<svg width=\"100%\" height=\"20\"" + scope + " viewBox=\"-1.0000 -1.0000 32.0000 22.0000\">"},
      {"<svg width=\"100%\" height=\"20\"><rect stroke-width=\"2\"/>",
       "<svg width=\"100%\" height=\"20\"" + scope + ">"},
      {"<svg data-viewBox=\"0 0 1 1\" width=\"5px\" height=\"6 mm\">",
       "<svg data-viewBox=\"0 0 1 1\" width=\"5px\" height=\"6 mm\"" + scope +
           " viewBox=\"-1.0000 -1.0000 7.0000 8.0000\">"},
  };
  for (const auto& c : cases) {
    // The appended markup closes the document but has no sizes, so it cannot affect the search for
    // width and height. In the first 100% case the percentage is skipped and the width 30 comes
    // from the rect inside c.in, giving 32 by 22.
    std::string out = DXFProcessor::generate_preview_svg_from_svg(t.write("v.svg", c.in + "<rect/></svg>"));
    // Cuts at the first closing bracket, so just the root start tag is compared, even where c.in
    // carries a rect as well.
    EXPECT_EQ(out.substr(0, out.find('>') + 1), c.want) << c.in;
  }
  // A viewBox only on a nested element is the one padded; the root gets none.
  std::string nested = DXFProcessor::generate_preview_svg_from_svg(
      t.write("s.svg", "<svg><symbol viewBox=\"0 0 10 10\"><rect/></symbol></svg>"));
  // This result is unlike the extents, where a nested viewBox counts for nothing: here the first
  // one in the text is padded wherever it stands.
  EXPECT_NE(nested.find("<symbol viewBox=\"-1.0000 -1.0000 12.0000 12.0000\">"), std::string::npos);
  EXPECT_EQ(nested.rfind("<svg class=\"tavolin-preview-scope\"><defs>", 0), 0u) << nested.substr(0, 80);
}

TEST(SvgPreview, ScopeClassAndStyleElement) {
  TempDir t;
  struct Case {
    // The scope name goes last in an existing class list, whose outer blanks are trimmed while the
    // double space inside "a  b" stays. A list that already has the name is left alone, and
    // data-class does not count as a class.
    std::string root, want_root;
  } cases[] = {
      {"<svg class=\"part main\">", "<svg class=\"part main tavolin-preview-scope\">"},
      {"<svg class=''>", "<svg class='tavolin-preview-scope'>"},
      {"<svg class=\" a  b \">", "<svg class=\"a  b tavolin-preview-scope\">"},
      {"<svg class=\"x tavolin-preview-scope y\">", "<svg class=\"x tavolin-preview-scope y\">"},
      {"<svg data-class=\"k\">", "<svg data-class=\"k\" class=\"tavolin-preview-scope\">"},
  };
  for (const auto& c : cases) {
    std::string out = DXFProcessor::generate_preview_svg_from_svg(t.write("c.svg", c.root + "<g/></svg>"));
    EXPECT_EQ(out.substr(0, c.want_root.size()), c.want_root) << c.root;
    // The 6 is the length of the defs tag. None of these roots has a size or a viewBox, so the new
    // defs must follow the root tag directly.
    EXPECT_EQ(out.substr(c.want_root.size(), 6 + kStyleStart.size()), "<defs>" + kStyleStart) << c.root;
  }
  // An existing defs gets the style element as its first child; a self-closing defs after the tag.
  std::string in_defs = DXFProcessor::generate_preview_svg_from_svg(
      t.write("d.svg", "<svg><g/><defs id=\"k\"><linearGradient id=\"q\"/></defs></svg>"));
  // The style goes into the defs that exists, although a g element stands before it; no second
  // defs is expected at the front.
  EXPECT_NE(in_defs.find("<defs id=\"k\">" + kStyleStart), std::string::npos);
  std::string closed_defs =
      DXFProcessor::generate_preview_svg_from_svg(t.write("e.svg", "<svg><defs/><g/></svg>"));
  EXPECT_NE(closed_defs.find("<defs/>" + kStyleStart), std::string::npos);
  // A root that closes itself stays well-formed.
  std::string self_closed = DXFProcessor::generate_preview_svg_from_svg(t.write("f.svg", "<svg width='4' height='2'/>"));
  // The slash of the self-closing root has to go, since the style needs a place inside the
  // element. The closing svg tag is then added at the end.
  const std::string self_head =
      "<svg width='4' height='2' class=\"tavolin-preview-scope\" viewBox=\"-1.0000 -1.0000 6.0000 4.0000\"><defs>";
  EXPECT_EQ(self_closed.substr(0, self_head.size()), self_head);
  // 21 is the length of the three closing tags together: 8, 7 and 6 characters.
  EXPECT_EQ(self_closed.substr(self_closed.size() - 21), "</style></defs></svg>");
}

TEST(SvgPreview, RunOnItsOwnOutputKeepsOneStyleAndOneClass) {
  TempDir t;
  std::string once = DXFProcessor::generate_preview_svg_from_svg(t.write("a.svg", "<svg viewBox=\"0 0 10 10\"><rect/></svg>"));
  // The first output becomes the input of a second run, so the style element and the class are
  // already there and must be recognised, not added again.
  std::string twice = DXFProcessor::generate_preview_svg_from_svg(t.write("b.svg", once));
  EXPECT_EQ(count_of(twice, "id=\"tavolin-preview-strokes\""), 1u);
  // The search text ends in a quote, so it finds the class attribute and skips the many CSS
  // selectors that use the same name.
  EXPECT_EQ(count_of(twice, "tavolin-preview-scope\""), 1u);
  // Padding is not idempotent: the second run widens the already padded box again, from -1 and 12
  // to -2 and 14.
  EXPECT_NE(twice.find("viewBox=\"-2.0000 -2.0000 14.0000 14.0000\""), std::string::npos);
}

TEST(SvgPreview, UnsafeMarkupIsRemovedCleanMarkupKept) {
  TempDir t;
  const std::string clean =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\" "
      "viewBox=\"0 0 10 10\"><g inkscape:label=\"Cut\" transform=\"translate(1,2)\"><path d=\"M0 0 L1 1\" "
      "style=\"fill:none;stroke:#000\"/><use href=\"#a\"/></g></svg>";
  std::string out = DXFProcessor::generate_preview_svg_from_svg(t.write("clean.svg", clean));
  std::string want = clean;
  // 20 is the length of the searched text including its closing bracket, so the replacement also
  // supplies the bracket and the defs tag that follows it.
  want.replace(want.find("viewBox=\"0 0 10 10\">"), 20,
               "viewBox=\"-1.0000 -1.0000 12.0000 12.0000\" class=\"tavolin-preview-scope\"><defs>");
  // Compares up to and including the defs tag. The style text after it is skipped, and the next
  // check picks up again at its end, so namespaces, labels, transforms, inline styles and the
  // local href must all come through unchanged.
  EXPECT_EQ(out.substr(0, want.find("<defs>") + 6), want.substr(0, want.find("<defs>") + 6));
  EXPECT_NE(out.find("</style></defs><g inkscape:label=\"Cut\" transform=\"translate(1,2)\"><path d=\"M0 0 L1 1\" "
                     "style=\"fill:none;stroke:#000\"/><use href=\"#a\"/></g></svg>"),
            std::string::npos);

  const std::string hostile =
      "<svg viewBox=\"0 0 10 10\" onload=\"alert(1)\"><script>alert(2)</script>"
      "<foreignObject><div xmlns=\"http://www.w3.org/1999/xhtml\">x</div></foreignObject>"
      "<a href=\"javascript:alert(3)\"><rect onclick=\"alert(4)\" width=\"1\" height=\"1\"/></a>"
      "<image href=\"http://example.com/x.png\"/></svg>";
  out = DXFProcessor::generate_preview_svg_from_svg(t.write("bad.svg", hostile));
  // The whole output is searched, style element included, so these words may not occur in the
  // preview's own CSS either.
  for (const char* bad : {"alert", "script", "foreignObject", "javascript", "example.com", "onload", "onclick"})
    EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
  // The rect must survive with its size after losing its onclick attribute: removal works on the
  // attribute and does not take the shape with it.
  EXPECT_NE(out.find("<rect width=\"1\" height=\"1\"/>"), std::string::npos) << out;
}

TEST(SvgPreview, FailureGivesTheErrorDocument) {
  TempDir t;
  // The name holds the characters that XML reserves. They have to be escaped in the message, or
  // the error document would not parse.
  std::string p = t.path("no<such>&file.svg");
  EXPECT_EQ(DXFProcessor::generate_preview_svg_from_svg(p),
            "<svg xmlns=\"http://www.w3.org/2000/svg\"><text y=\"20\">Preview error: [Errno 2] No such file or "
            "directory: '" + t.dir.string() + "/no&lt;such&gt;&amp;file.svg'</text></svg>");
  // Undecodable bytes become U+FFFD instead of failing.
  std::string out = DXFProcessor::generate_preview_svg_from_svg(t.write("u.svg", "<svg><desc>\xff</desc></svg>"));
  EXPECT_NE(out.find("<desc>\xEF\xBF\xBD</desc>"), std::string::npos);
}

// ------------------------------------------------------------------ viewBox edits

TEST(SetSvgViewbox, WritesPaddedBounds) {
  TempDir t;
  struct Case {
    std::string in;
    // The pad is added on each side: width 100 with pad 0.5 gives 101 and x 0 gives -0.5. A
    // negative pad acts as 0, so -3 writes the bare bounds.
    double x, y, w, h, pad;
    std::string want;
  } cases[] = {
      {"<svg viewBox=\"0 0 10 10\"><g/></svg>", 0, 0, 100, 50, 0.5,
       "<svg viewBox=\"-0.5000 -0.5000 101.0000 51.0000\"><g/></svg>"},
      {"<svg viewBox=\"0 0 10 10\"/>", 0, 0, 100, 50, 0, "<svg viewBox=\"0.0000 0.0000 100.0000 50.0000\"/>"},
      {"<svg viewBox=\"0 0 10 10\"/>", 0, 0, 100, 50, -3, "<svg viewBox=\"0.0000 0.0000 100.0000 50.0000\"/>"},
      {"<svg viewbox='1 1 1 1'/>", 2.25, -1, 10, 20, 0.25, "<svg viewbox='2.0000 -1.2500 10.5000 20.5000'/>"},
      {"<svg width=\"3\" height=\"4\"><g/></svg>", 0, 0, 10, 20, 0.5,
       "<svg width=\"3\" height=\"4\" viewBox=\"-0.5000 -0.5000 11.0000 21.0000\"><g/></svg>"},
      {"<svg width=\"3\"/>", 0, 0, 10, 20, 0.5, "<svg width=\"3\" viewBox=\"-0.5000 -0.5000 11.0000 21.0000\"/>"},
      {"<svg>\r\n<symbol viewBox=\"0 0 1 1\"/>\r\n</svg>", 0, 0, 1, 1, 0,
       "<svg>\n<symbol viewBox=\"0.0000 0.0000 1.0000 1.0000\"/>\n</svg>"},
  };
  for (const auto& c : cases) {
    auto p = t.write("s.svg", c.in);
    // True means that the file was changed. The repeated call must format to the very text already
    // there, and from that the function tells that there is nothing to write.
    EXPECT_TRUE(DXFProcessor::set_svg_viewbox(p, c.x, c.y, c.w, c.h, c.pad)) << c.in;
    EXPECT_EQ(part_files::read(p), c.want);
    // the same call again changes nothing and writes nothing
    EXPECT_FALSE(DXFProcessor::set_svg_viewbox(p, c.x, c.y, c.w, c.h, c.pad)) << c.in;
  }
  // All cases write s.svg, so one entry is the right total however many cases there are.
  EXPECT_EQ(t.count(), 1u);  // no temporary file left behind
}

TEST(SetSvgViewbox, RefusalsLeaveTheFileUntouched) {
  TempDir t;
  const std::string text = "<svg viewBox=\"0 0 10 10\"/>";
  auto p = t.write("r.svg", text);
  // These calls leave out the pad and use its default. Zero or negative sizes, NaN and infinity
  // are turned down before anything is written, which the read below confirms.
  EXPECT_FALSE(DXFProcessor::set_svg_viewbox(p, 0, 0, 0, 5));
  EXPECT_FALSE(DXFProcessor::set_svg_viewbox(p, 0, 0, 5, -5));
  EXPECT_FALSE(DXFProcessor::set_svg_viewbox(p, NAN, 0, 5, 5));
  EXPECT_FALSE(DXFProcessor::set_svg_viewbox(p, 0, 0, INFINITY, 5));
  EXPECT_EQ(part_files::read(p), text);
  // Valid bounds but no svg tag to carry them: the answer is false and no root is invented.
  auto q = t.write("q.svg", "<g/>");
  EXPECT_FALSE(DXFProcessor::set_svg_viewbox(q, 0, 0, 5, 5));
  EXPECT_EQ(part_files::read(q), "<g/>");
  // A missing file and a directory also give false here, whereas the rotate function throws for a
  // missing file.
  EXPECT_FALSE(DXFProcessor::set_svg_viewbox(t.path("missing.svg"), 0, 0, 5, 5));
  EXPECT_FALSE(DXFProcessor::set_svg_viewbox(t.dir.string(), 0, 0, 5, 5));
}

TEST(TightenSvgViewbox, FitsThePathBounds) {
  TempDir t;
  auto p = t.write("t.svg",
                   "<svg viewBox=\"0 0 500 500\"><path d=\"M10 20 L30 20 L30 60 Z\"/>"
                   "<polygon points=\"5,25 8,25 8,30\"/><path transform=\"translate(100,0)\" d=\"M0 0 h1\"/></svg>");
  // The bounds join three shapes: x 10 to 30 and y 20 to 60, the polygon's x 5 to 8, and the
  // translated path from x 100 to 101 at y 0. Together they span 5 to 101 by 0 to 60, and a pad of
  // 0.5 gives 4.5 -0.5 97 61. Ignoring the transform would end x at 30.
  EXPECT_TRUE(DXFProcessor::tighten_svg_viewbox_to_geometry(p));
  EXPECT_EQ(part_files::read(p).substr(0, 52), "<svg viewBox=\"4.5000 -0.5000 97.0000 61.0000\"><path ");
  EXPECT_FALSE(DXFProcessor::tighten_svg_viewbox_to_geometry(t.path("missing.svg")));
  auto empty = t.write("e.svg", "<svg viewBox=\"0 0 5 5\"><rect width=\"2\" height=\"2\"/></svg>");
  // A rect does not count as geometry for this function, although validation accepts one, so a
  // file that holds nothing else gives false.
  EXPECT_FALSE(DXFProcessor::tighten_svg_viewbox_to_geometry(empty));
}
