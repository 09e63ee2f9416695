// The nesting input: element collection, layer rule, layout, group attributes, DXF roles.
#include <gtest/gtest.h>

#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/dxf/dxf_fixtures.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/part_files.h"
#include "utils/dxf_processor/svg_part_fixtures.h"
#include "utils/gcode_generator/svg/svg_reader.h"

using namespace dxf_fixture;
using dxf_processor::DrawableShape;
using dxf_processor::DXFProcessor;
using part_files::TempDir;

namespace {

// With no layer mapping in the settings, these tests rely on the built-in layer roles, under which
// ENGRAVE is engraved.
const Json kSettings = Json::object();

// The parsed tree is released on return while the tests go on reading the shapes, so each shape
// must own its tag, attributes and matrix rather than point into the tree.
std::vector<DrawableShape> collect(const std::string& svg) {
  auto root = xml::parse(svg);
  std::vector<DrawableShape> out;
  DXFProcessor::_collect(*root, out);
  return out;
}

// The nest folder does not exist beforehand, so the generator has to create it. If it wrote
// nothing, read() would return an empty string and not raise, and the comparison in the test would
// then fail.
std::string combined(const TempDir& t, const Json& parts, double sheet_width = 2000) {
  std::string out = t.path("nest/input.svg");
  DXFProcessor::generate_combined_svg(parts, out, sheet_width, 1000, 0, kSettings);
  return part_files::read(out);
}

// The object form of a part. Quantity and scale are Json so that tests can pass text as well as
// numbers. A null part_id falls back to the file name, and a null raster writes no data-raster
// attribute.
Json entry(const std::string& path, Json qty = 1, Json scale = 1.0) {
  return Json{{"path", path}, {"qty", qty}, {"scale", scale}, {"grain_locked", false}, {"part_id", nullptr},
              {"raster", nullptr}};
}

// A part file whose extents are w x h at (x, y).
std::string box_svg(const TempDir& t, const std::string& name, double x, double y, double w, double h) {
  // The viewBox and the rect are given the same numbers, so the extents are the same whichever of
  // the two they are taken from.
  auto n = [](double v) { return pyvalue::repr_float(v); };
  return t.write(name, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" + n(x) + " " + n(y) + " " + n(w) + " " +
                           n(h) + "\"><rect x=\"" + n(x) + "\" y=\"" + n(y) + "\" width=\"" + n(w) + "\" height=\"" +
                           n(h) + "\"/></svg>");
}

// The transform attribute of each part group, "" when it has none.
std::vector<std::string> group_transforms(const std::string& doc) {
  // The transform is matched just before the closing bracket, which works because it is the last
  // attribute of the group. The lazy part must stay lazy, or it would swallow the transform and
  // leave the group unmatched.
  static const re::Regex g_re(R"re(<g class="part-group"[^>]*?(?: transform="([^"]*)")?>)re");
  std::vector<std::string> out;
  // An optional group that took no part in the match is reported as an empty string, so the result
  // has one entry per part group and keeps their order.
  for (const auto& m : g_re.finditer(doc)) out.push_back(m.matched(1) ? m.group(1) : "");
  return out;
}

// The text before the first part group. It is compared byte for byte, so the line breaks and
// indentation inside the stylesheet count as well. A document with no placed parts is this text
// followed by the closing svg tag.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<svg baseProfile=\"full\" height=\"100%\" version=\"1.1\" "
    "width=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" xmlns:ev=\"http://www.w3.org/2001/xml-events\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs><style type=\"text/css\"><![CDATA[\n"
    "            .op-outer { stroke: #60a5fa; fill: #60a5fa; fill-opacity: 0.1; stroke-width: 0.5; }\n"
    "            .op-hole { stroke: #34d399; fill: #34d399; fill-opacity: 0.1; stroke-width: 0.5; }\n"
    "            .part-group:hover .op-outer { stroke-width: 1.0; fill-opacity: 0.2; }\n"
    "            .engrave-layer { stroke: #a78bfa; fill: none; stroke-width: 0.5; }\n"
    "        ]]></style></defs>";

}  // namespace

// ------------------------------------------------------------------ element collection

TEST(LayerRule, FirstNamingAttributeWins) {
  using A = std::vector<std::pair<std::string, std::string>>;
  // data-layer beats label even when label is listed first, values are trimmed, and blank ones are
  // passed over. Names are case-sensitive, so "Label" is ignored, but a longer name ending in
  // label, such as "xlabel", counts. With nothing found the parent's layer applies, and an empty
  // parent becomes "0".
  struct Case {
    A attrs;
    const char* parent;
    const char* want;
  } cases[] = {
      {{}, "0", "0"},
      {{}, "", "0"},
      {{{"data-layer", " Cut "}}, "0", "Cut"},
      {{{"data-layer", "  "}}, "A", "A"},
      {{{"label", "Engrave"}, {"data-layer", "Cut"}}, "0", "Cut"},
      {{{"layer", ""}, {"aria-label", "Decor"}}, "0", "Decor"},
      {{{"Label", "Big"}}, "P", "P"},
      {{{"Data-Layer", "X"}}, "P", "P"},
      {{{"data-label", " "}, {"xlabel", "Y"}}, "P", "Y"},
      {{{"layer", "L"}, {"label", "M"}}, "0", "L"},
  };
  for (const auto& c : cases) EXPECT_EQ(DXFProcessor::_get_layer_name(c.attrs, c.parent), c.want);
}

TEST(Collect, OrderLayersAndMatrices) {
  // Seven of the elements here look like shapes inside containers or odd tags, and the case
  // matters: <Rect> is not a shape itself, yet its child ellipse is still visited. The
  // __tavolin_layer attribute in the input must be overwritten by the computed layer.
  auto shapes = collect(
      "<svg xmlns='http://www.w3.org/2000/svg' xmlns:inkscape='http://www.inkscape.org/namespaces/inkscape'>"
      "<g data-layer='Cut' transform='translate(10,0)'>"
      "  <rect transform='scale(2)' width='1' height='1' __tavolin_layer='bogus'/>"
      "  <g label='Holes' transform=''><circle r='1'/></g>"
      "  <line x2='1'/>"
      "</g>"
      "<defs><rect/></defs><clipPath><polygon/></clipPath>"
      "<Rect><ellipse/></Rect>"
      "<path d='M0 0' label='a' inkscape:label='Engrave'><title>t</title></path>"
      "</svg>");
  ASSERT_EQ(shapes.size(), 5u);
  std::vector<std::string> tags;
  for (const auto& s : shapes) tags.push_back(s.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"rect", "circle", "line", "ellipse", "path"}));
  EXPECT_EQ(shapes[0].attrs.at("__tavolin_layer"), "Cut");
  EXPECT_EQ(shapes[0].attrs.at("transform"), "scale(2)");
  ASSERT_TRUE(shapes[0].matrix);
  // The parent's matrix is applied outside the element's own: translate(10,0) times scale(2) keeps
  // the offset at 10. In the reverse order the offset would be 20.
  EXPECT_EQ(*shapes[0].matrix, (AffineMat{2, 0, 0, 2, 10, 0}));
  EXPECT_EQ(shapes[1].attrs.at("__tavolin_layer"), "Holes");
  EXPECT_EQ(*shapes[1].matrix, (AffineMat{1, 0, 0, 1, 10, 0}));  // the empty transform keeps the parent's
  EXPECT_EQ(shapes[2].attrs.at("__tavolin_layer"), "Cut");
  // Without a transform on the element or above it the matrix stays unset rather than becoming an
  // identity, so code that uses it must check first.
  EXPECT_FALSE(shapes[3].matrix);
  EXPECT_EQ(shapes[3].attrs.at("__tavolin_layer"), "0");
  // label and inkscape:label share the local name: the later value stays
  EXPECT_EQ(shapes[4].attrs.at("label"), "Engrave");
  EXPECT_EQ(shapes[4].attrs.at("__tavolin_layer"), "Engrave");

  // A transform on the root svg element counts too, and passes through a group that has none.
  auto rooted = collect("<svg transform='translate(1,2)'><g><path d='M0 0 L1 1'/></g></svg>");
  ASSERT_EQ(rooted.size(), 1u);
  EXPECT_EQ(*rooted[0].matrix, (AffineMat{1, 0, 0, 1, 1, 2}));
}

TEST(Collect, DeepNestingDoesNotExhaustTheStack) {
  // The depth covers parsing, collecting and releasing the tree, since all three happen inside
  // collect(). One call frame per level in any of them could exhaust the stack.
  const int depth = 100000;
  std::string svg = "<svg>";
  for (int i = 0; i < depth; ++i) svg += "<g>";
  svg += "<rect width='1' height='1'/>";
  for (int i = 0; i < depth; ++i) svg += "</g>";
  svg += "</svg>";
  EXPECT_EQ(collect(svg).size(), 1u);
}

// Hiding is inherited: a container such as defs, or display none on any ancestor, drops what lies
// below it. The value is compared without regard to case or surrounding blanks, and text that
// merely looks alike, in data-display or a class, hides nothing.
TEST(Collect, ShapesThatAreNeverDrawnAreLeftOut) {
  // each body holds one drawn rect (id "drawn") at most; the count says whether it was kept
  struct Case {
    const char* body;
    size_t kept;
  } cases[] = {
      {"<defs><rect id='clip' width='190' height='190'/></defs>", 0},
      {"<defs><g><g><circle r='5'/></g></g></defs>", 0},
      {"<clipPath><rect/></clipPath><mask><rect/></mask><symbol><path d='M0 0 L1 1'/></symbol>", 0},
      {"<marker><polygon points='0,0 1,0 1,1'/></marker><pattern><line x2='1'/></pattern>", 0},
      {"<rect display='none'/>", 0},
      {"<g display=' None '><g><rect/></g></g>", 0},
      {"<g style='fill:red; Display : NONE !important'><rect/></g>", 0},
      {"<rect display='inline' style='display:none'/>", 0},
      {"<rect style='display:none;display:inline'/>", 1},  // the last declaration counts
      {"<rect display='none' style='display: block'/>", 1},  // the style wins over the attribute
      {"<rect style='fill:none' display='inline'/>", 1},
      {"<g data-display='none' class='display:none'><rect/></g>", 1},
      {"<rect id='drawn'/><defs><rect/></defs><rect display='none'/>", 1},
  };
  for (const auto& c : cases) {
    const std::string svg = std::string("<svg xmlns='http://www.w3.org/2000/svg'>") + c.body + "</svg>";
    EXPECT_EQ(collect(svg).size(), c.kept) << c.body;
  }
}

// A marker on the element itself beats its own data-layer, while a marker on an ancestor gives way
// to a layer the child names itself. A layer name that already reads engrave keeps its spelling,
// and ENGRAVE2 is a different layer, not an engraving.
TEST(Collect, WhatTheGcodeReaderEngravesIsOnTheEngraveLayer) {
  struct Case {
    const char* body;
    const char* layer;
  } cases[] = {
      {"<rect class='engrave'/>", "ENGRAVE"},
      {"<rect class='part  Engrave-Layer'/>", "ENGRAVE"},
      {"<rect class='engraved'/>", "ENGRAVE"},  // a plain substring, as the G-code reader reads it
      {"<rect id='Engrave_12'/>", "ENGRAVE"},
      {"<g id='engrave-mark'><g><circle r='1'/></g></g>", "ENGRAVE"},
      {"<rect inkscape:label='Deep Engrave'/>", "ENGRAVE"},
      {"<rect Label='engrave'/>", "ENGRAVE"},
      {"<rect class='engrave' data-layer='CUT'/>", "ENGRAVE"},
      {"<g id='engrave'><path data-layer='CUT' d='M0 0 L1 1'/></g>", "CUT"},  // its own layer wins
      {"<rect data-layer='engrave'/>", "engrave"},  // a name that reads ENGRAVE keeps its letters
      {"<rect inkscape:label='Engrave'/>", "Engrave"},
      {"<rect aria-label='engrave'/>", "engrave"},  // engraved by its layer name alone
      {"<rect id='cut-1' class='plate'/>", "0"},
      {"<rect data-layer='ENGRAVE2'/>", "ENGRAVE2"},
  };
  for (const auto& c : cases) {
    const std::string svg =
        std::string("<svg xmlns:inkscape='http://www.inkscape.org/namespaces/inkscape'>") + c.body + "</svg>";
    auto shapes = collect(svg);
    ASSERT_EQ(shapes.size(), 1u) << c.body;
    EXPECT_EQ(shapes[0].attrs.at("__tavolin_layer"), c.layer) << c.body;
  }
}

// ------------------------------------------------------------------ the document

TEST(CombinedSvg, GoldenSvgPartAndDxfPartWithHoleAndEngraveCircle) {
  TempDir t;
  // The upper-case extension checks that the file type is recognised regardless of case, while the
  // name is written to the document unchanged.
  std::string svg = t.write("Plate.SVG",
                            "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 40 20'>"
                            "<rect width='40' height='20' data-layer='Cut'/>"
                            "<circle cx='10' cy='10' r='2' data-layer='engrave' transform='translate(0.5,0)'/></svg>");
  // The second argument is the drawing's unit code, and 4 is millimetres, so the coordinates keep
  // their size.
  std::string dxf = t.write("holed.dxf", drawing({rect(0, 0, 30, 10), rect(5, 2, 4, 4), circle(20, 5, 2, "ENGRAVE")}, 4));
  Json a = entry(svg, 2);
  a["part_id"] = "p1";
  a["grain_locked"] = true;
  a["raster"] = Json::array({Json{{"image", "é.png"}, {"x", 1.5}}});
  std::string doc = combined(t, Json::array({a, entry(dxf, "3")}));
  std::string want =
      kHead +
      "<g class=\"part-group\" data-grain-locked=\"true\" data-name=\"Plate.SVG\" data-part-id=\"p1\" "
      "data-quantity=\"2\" data-raster=\"[{&quot;image&quot;: &quot;\\u00e9.png&quot;, &quot;x&quot;: 1.5}]\" "
      "id=\"part_Plate.SVG\">"
      "<path class=\"op-outer\" d=\"M 0.0000 0.0000 L 40.0000 0.0000 L 40.0000 20.0000 L 0.0000 20.0000 L 0.0000 0.0000 Z\" "
      "data-layer=\"Cut\" fill-rule=\"evenodd\" />"
      "<path class=\"engrave-layer\" d=\"M 12.5000 10.0000 C ";
  // The expected text stops right after the first curve command, so the control points are left
  // open. The start is the circle's rightmost point, 10 + 2, moved by its own translate(0.5,0) to
  // 12.5.
  ASSERT_EQ(doc.substr(0, want.size()), want) << doc.substr(0, 1200);
  // the DXF part: y flipped into sheet millimetres, next in the row at x 50
  const std::string dxf_group =
      "<g class=\"part-group\" data-grain-locked=\"false\" data-name=\"holed.dxf\" data-part-id=\"holed.dxf\" "
      "data-quantity=\"3\" id=\"part_holed.dxf\">"
      "<path class=\"op-outer\" d=\"M 50.0000 10.0000 L 80.0000 10.0000 L 80.0000 0.0000 L 50.0000 0.0000 L 50.0000 10.0000 Z\" "
      "data-layer=\"0\" />"
      "<path class=\"op-hole\" d=\"M 55.0000 8.0000 L 59.0000 8.0000 L 59.0000 4.0000 L 55.0000 4.0000 L 55.0000 8.0000 Z\" "
      "data-layer=\"0\" />"
      "<path class=\"engrave-layer\" d=\"M 72.0000 5.0000 L ";
  // Being unlocked tells the second group from the first. Its x of 50 is the first part's width of
  // 40 plus a gap of 10. The hole's lower left corner (5, 2) becomes 50 + 5 = 55 and 10 - 2 = 8,
  // and the engraved circle starts at 50 + 20 + 2 = 72.
  size_t at = doc.find("<g class=\"part-group\" data-grain-locked=\"false\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(doc.substr(at, dxf_group.size()), dxf_group) << doc.substr(at, 900);
  // 33 is the exact length of the expected ending, so it has to change together with that text.
  EXPECT_EQ(doc.substr(doc.size() - 33), "data-layer=\"ENGRAVE\" /></g></svg>");
  // The SVG part sits at the origin and needs no transform. The DXF part has none because its
  // position is already worked into its path coordinates.
  EXPECT_EQ(group_transforms(doc), (std::vector<std::string>{"", ""}));
}

TEST(CombinedSvg, EmptyAndSkippedPartsStillWriteTheDocument) {
  TempDir t;
  EXPECT_EQ(combined(t, Json::array()), kHead + "</svg>");
  std::string zero = t.write("zero.svg", "<svg viewBox='0 0 0 10'><rect width='1' height='1'/></svg>");
  std::string broken = t.write("broken.svg", "<svg viewBox='0 0 10 10'><rect</svg>");
  std::string nothing = t.write("nothing.svg", "<svg viewBox='0 0 10 10'><text>x</text></svg>");
  std::string flat = t.write("flat.svg", "<svg viewBox='0 0 10 10'><rect width='0' height='1'/></svg>");
  std::string nan = t.write("nan.svg", "<svg viewBox='0 0 nan 10'><rect width='1' height='1'/></svg>");
  std::string not_dxf = t.write("notes.txt", "hello");
  std::string empty_dxf = t.write("empty.dxf", drawing({}));
  // Each of these is left out on its own without raising: a missing file, a zero or nan viewBox,
  // broken XML, no shapes, a shape of no width, an unknown extension, an empty drawing, and a path
  // that is a number.
  Json parts = Json::array({entry(t.path("missing.svg")), entry(zero), entry(broken), entry(nothing), entry(flat),
                            entry(nan), entry(not_dxf), entry(empty_dxf), Json::array({123, 1})});
  EXPECT_EQ(combined(t, parts), kHead + "</svg>");
}

TEST(CombinedSvg, EntriesThatCannotBeReadEndTheCallWithoutADocument) {
  TempDir t;
  std::string svg = box_svg(t, "a.svg", 0, 0, 10, 10);
  // Unlike an unusable file, a malformed entry ends the call: no path, a positional form that is
  // too short, a bare string, or a scale that is not a number. A good part stands before the bad
  // one to show that no partial document is left.
  for (const Json& bad : {Json{{"qty", 1}}, Json::array({svg}), Json("a.svg"), Json(entry(svg, 1, "wide"))}) {
    std::string out = t.path("out/x.svg");
    EXPECT_ANY_THROW(DXFProcessor::generate_combined_svg(Json::array({entry(svg), bad}), out, 2000, 1000, 0, kSettings))
        << bad.dump();
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST(CombinedSvg, RowLayout) {
  TempDir t;
  std::string wide = box_svg(t, "wide.svg", 0, 0, 995, 40);
  std::string tall = box_svg(t, "tall.svg", 0, 0, 995, 60);
  std::string small = box_svg(t, "small.svg", 0, 0, 5, 5);
  std::string huge = box_svg(t, "huge.svg", 0, 0, 2500, 30);
  // The second part starts at 995 + 10 = 1005 and ends at exactly 2000, which still fits. The
  // third would start at 2010, so it opens a new row below the taller part, at 60 + 10 = 70.
  EXPECT_EQ(group_transforms(combined(t, Json::array({entry(wide), entry(tall), entry(small)}))),
            (std::vector<std::string>{"", "translate(1005.0000,0.0000)", "translate(0.0000,70.0000)"}));
  // A part wider than the sheet wraps even from an empty row, whose height is 0, so it lands at y
  // 10. The next one follows at 10 + 30 + 10 = 50, and the last at 50 + 5 + 10 = 65.
  EXPECT_EQ(group_transforms(combined(t, Json::array({entry(huge), entry(small), entry(huge)}))),
            (std::vector<std::string>{"translate(0.0000,10.0000)", "translate(0.0000,50.0000)",
                                      "translate(0.0000,65.0000)"}));
  // the sheet height and border change nothing
  std::string a = t.path("h1.svg"), b = t.path("h2.svg");
  Json parts = Json::array({entry(wide), entry(tall)});
  DXFProcessor::generate_combined_svg(parts, a, 2000, 1000, 0, kSettings);
  DXFProcessor::generate_combined_svg(parts, b, 2000, 5, 300, kSettings);
  EXPECT_EQ(part_files::read(a), part_files::read(b));
}

TEST(CombinedSvg, TransformFormsScaleAndSidecar) {
  TempDir t;
  // Small offsets such as 0.05 and -0.08 are dropped while 0.2 is written, and a scale of
  // 1.0000005 counts as 1, as do zero and negative scales. Any other scale writes both halves of
  // the transform, with the offset scaled as well: an origin of 4, 2 at 0.5 gives -2, -1.
  struct Case {
    std::string file;
    Json scale;
    std::string want;
  } cases[] = {
      {box_svg(t, "o.svg", 0, 0, 10, 10), 1.0, ""},
      {box_svg(t, "near.svg", 0.05, -0.08, 10, 10), 1.0, ""},
      {box_svg(t, "off.svg", 0.2, 0, 10, 10), 1.0, "translate(-0.2000,0.0000)"},
      {box_svg(t, "tiny.svg", 0, 0, 10, 10), 1.0000005, ""},
      {box_svg(t, "half.svg", 4, 2, 10, 10), 0.5, "translate(-2.0000,-1.0000) scale(0.500000)"},
      {box_svg(t, "zero.svg", 0, 0, 10, 10), 0, ""},
      {box_svg(t, "neg.svg", 0, 0, 10, 10), -2, ""},
      {box_svg(t, "text.svg", 0, 0, 10, 10), "2", "translate(0.0000,0.0000) scale(2.000000)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(group_transforms(combined(t, Json::array({entry(c.file, 1, c.scale)}))), std::vector<std::string>{c.want})
        << c.file;

  std::string traced = box_svg(t, "logo.svg", 0, 0, 1000, 400);
  // Rewrites the same sidecar, named after the part file plus .meta.json, and lays the part out
  // again, so each check sees just the metadata it passes in.
  auto with_sidecar = [&](const std::string& meta) {
    t.write("logo.svg.meta.json", meta);
    return group_transforms(combined(t, Json::array({entry(traced)})));
  };
  // The scale is the width in millimetres over the width in pixels: 250 / 1000 = 0.25. Numbers
  // given as text give the same result.
  EXPECT_EQ(with_sidecar(R"({"px_w": 1000, "scale_mm_w": 250, "other": "x"})"),
            std::vector<std::string>{"translate(0.0000,0.0000) scale(0.250000)"});
  EXPECT_EQ(with_sidecar(R"({"px_w": 1000, "scale_mm_w": 250})"), with_sidecar(R"({"px_w": "1000", "scale_mm_w": 250.0})"));
  // A sidecar that is unreadable, incomplete or has a zero pixel width is ignored and the part is
  // still placed at its own size, so faulty metadata does not lose a part.
  for (const char* meta : {R"({"px_w": 0, "scale_mm_w": 250})", R"({"px_w": 1000})", "not json", "[1, 2]",
                           R"({"px_w": "wide", "scale_mm_w": 250})", R"({"px_w": null, "scale_mm_w": 250})"})
    EXPECT_EQ(with_sidecar(meta), std::vector<std::string>{""}) << meta;
}

TEST(CombinedSvg, GroupAttributes) {
  TempDir t;
  std::string svg = box_svg(t, "a.svg", 0, 0, 10, 10);
  Json e = entry(svg, 4);
  // An empty part id is treated like a missing one and replaced by the file name, and an empty
  // raster list writes no attribute.
  e["part_id"] = "";
  e["raster"] = Json::array();
  // The positional form is path, quantity, scale, grain lock, part id. The lock 1 is written as
  // true and the id 77 as text. The quantity 2.0 keeps its decimal, so it is copied rather than
  // converted to a whole number.
  std::string doc = combined(t, Json::array({e, Json::array({svg, 2.0, 1.0, 1, 77})}));
  EXPECT_NE(doc.find("<g class=\"part-group\" data-grain-locked=\"false\" data-name=\"a.svg\" data-part-id=\"a.svg\" "
                     "data-quantity=\"4\" id=\"part_a.svg\">"),
            std::string::npos);
  // the positional form, a float quantity written as text, and the same file twice
  EXPECT_NE(doc.find("<g class=\"part-group\" data-grain-locked=\"true\" data-name=\"a.svg\" data-part-id=\"77\" "
                     "data-quantity=\"2.0\" id=\"part_a.svg\" transform=\"translate(20.0000,0.0000)\">"),
            std::string::npos)
      << doc;
}

TEST(CombinedSvg, SvgLayersAsClasses) {
  TempDir t;
  std::string svg = t.write("l.svg",
                            "<svg viewBox='0 0 10 10'><g data-layer='Engrave'><rect width='1' height='1'/></g>"
                            "<rect width='2' height='2' data-layer='ENGRAVE_2'/><rect width='3' height='3' layer='CUT'/>"
                            "<polyline points='0,0 5,5'/></svg>");
  std::string doc = combined(t, Json::array({entry(svg)}));
  // The optional third group tells engraved paths, which carry fill none, from cut ones with the
  // even-odd rule. The layer Engrave comes out in capitals, while ENGRAVE_2 is cut like any
  // ordinary layer.
  static const re::Regex p_re(R"re(<path class="([^"]+)" d="[^"]*" data-layer="([^"]*)"( fill="none"| fill-rule="evenodd")? />)re");
  std::vector<std::string> got;
  for (const auto& m : p_re.finditer(doc)) got.push_back(m.group(1) + "/" + m.group(2) + "/" + m.group(3));
  EXPECT_EQ(got, (std::vector<std::string>{"engrave-layer/ENGRAVE/ fill=\"none\"",
                                           "op-outer/ENGRAVE_2/ fill-rule=\"evenodd\"",
                                           "op-outer/CUT/ fill-rule=\"evenodd\"", "op-outer/0/ fill-rule=\"evenodd\""}));
}

TEST(CombinedSvg, EngravedShapesAreEngravedAndHiddenOnesLeftOut) {
  TempDir t;
  std::string plate = t.write("plate.svg", svg_part_fixture::kEngravedPlate);
  std::string clipped = t.write("clipped.svg", svg_part_fixture::kClippedSquare);
  std::string hidden =
      t.write("hidden.svg", "<svg viewBox='0 0 10 10'><rect width='5' height='5' style='display:none'/></svg>");
  std::string doc = combined(t, Json::array({entry(plate), entry(clipped), entry(hidden)}));
  // Captures the first point as well, so that each path can be traced to its source shape. These
  // points are in the part's own coordinates: the 200 of the last one comes from the
  // translate(200,0) inside the file, not from its place in the row.
  static const re::Regex p_re(R"re(<path class="([^"]+)" d="M ([-0-9.]+ [-0-9.]+) [^"]*" data-layer="([^"]*)")re");
  std::vector<std::string> got;
  for (const auto& m : p_re.finditer(doc)) got.push_back(m.group(1) + "/" + m.group(3) + " at " + m.group(2));
  EXPECT_EQ(got, (std::vector<std::string>{"op-outer/0 at 0.0000 0.0000", "engrave-layer/ENGRAVE at 60.0000 25.0000",
                                           "engrave-layer/ENGRAVE at 110.0000 10.0000",
                                           "op-outer/0 at 200.0000 0.0000"}))
      << doc;
  // the part of hidden shapes alone places nothing
  EXPECT_EQ(doc.find("part_hidden.svg"), std::string::npos);
}

TEST(CombinedSvg, AMarkIsEngravedWhicheverNameItCarries) {
  for (const char* marker : svg_part_fixture::kEngraveMarkers) {
    SCOPED_TRACE(marker);
    TempDir t;
    // A quantity of 8 is recorded on the group and does not repeat the geometry, so four paths are
    // expected. The plate and its hole are subpaths of one element but come out as separate paths,
    // both marked op-outer.
    std::string doc = combined(t, Json::array({entry(t.write("plate.svg", svg_part_fixture::marked_plate(marker)), 8)}));
    static const re::Regex p_re(R"re(<path class="([^"]+)" d="[^"]*" data-layer="([^"]*)")re");
    std::vector<std::string> got;
    for (const auto& m : p_re.finditer(doc)) got.push_back(m.group(1) + "/" + m.group(2));
    EXPECT_EQ(got, (std::vector<std::string>{"op-outer/0", "op-outer/0", "engrave-layer/ENGRAVE",
                                             "engrave-layer/ENGRAVE"}));
    // and the G-code reader engraves the strokes as they are, cuts the plate and its hole
    const auto tagged = gcode_generator::_parse_svg_paths_tagged(doc);
    // The generated document is fed to the G-code reader unchanged, so both sides must agree on
    // what is engraved. The contour sizes 3 and 2 are the points of the two open strokes, which
    // shows that neither was closed.
    EXPECT_EQ(tagged.cut_contours.size(), 2u);
    std::vector<size_t> engraved;
    for (const auto& c : tagged.engrave_contours) engraved.push_back(c.size());
    EXPECT_EQ(engraved, (std::vector<size_t>{3, 2}));
  }
}

TEST(CombinedSvg, DxfUnitsPlacementAndRoles) {
  TempDir t;
  // 2 units wide: inches give 50.8 mm, so the next part starts at 60.8
  struct Case {
    int insunits;
    const char* next_x;
  } cases[] = {{1, "M 60.8000"}, {2, "M 619.6000"}, {5, "M 30.0000"}, {6, "M 2010.0000"}, {8, "M 12.0000"},
               {0, "M 12.0000"}, {-1, "M 12.0000"}};
  // The drawing starts at x 3, so the next position depends on its width, not on its largest x.
  // Feet give 2 * 304.8 + 10 = 619.6 and metres 2000 + 10. Codes 8, 0 and -1 leave the numbers
  // unscaled. The huge sheet width keeps the metre case from wrapping to a new row.
  for (const auto& c : cases) {
    std::string first = t.write("u.dxf", drawing({rect(3, 0, 2, 1)}, c.insunits));
    std::string second = t.write("v.dxf", drawing({rect(0, 0, 1, 1)}));
    std::string doc = combined(t, Json::array({entry(first), entry(second)}), 1e9);
    EXPECT_NE(doc.find(std::string("id=\"part_v.dxf\"><path class=\"op-outer\" d=\"") + c.next_x + " "),
              std::string::npos)
        << c.insunits << "\n" << doc;
  }
  // the top-left corner of the extents (min_x, max_y) lands on the cursor
  std::string corner = t.write("c.dxf", drawing({line(-5, 7, 15, 7), line(15, 7, 15, -3), line(15, -3, -5, 7)}));
  // The three separate lines are joined into one outline. The extents run from -5 to 15 and from
  // -3 to 7, so (-5, 7) maps to 0, 0 and (15, -3) to 20, 10.
  EXPECT_NE(combined(t, Json::array({entry(corner)})).find("M 0.0000 0.0000 L 20.0000 0.0000 L 20.0000 10.0000"),
            std::string::npos);

  // a layer with both the cut and the engrave role: its inner path is engraved, not a hole;
  // a closed engrave-layer path comes after the outline groups with the open ones
  Json both = Json::object();
  // The mapping is a comma-separated list whose names also match inside a longer layer name:
  // CUTMARK contains MARK and therefore gets the engrave role.
  both["general_settings"]["layer_mapping_engrave"] = "ENGRAVE, MARK";
  both["general_settings"]["layer_mapping_cut"] = "CUT, MARK";
  std::string roles = t.write("r.dxf", drawing({rect(0, 0, 50, 50, "CUT"), rect(10, 10, 5, 5, "CUTMARK"),
                                                 rect(20, 20, 5, 5, "CUT"), circle(40, 40, 2, "ENGRAVE"),
                                                 line(1, 1, 2, 2, "CUT")}));
  std::string out = t.path("roles.svg");
  DXFProcessor::generate_combined_svg(Json::array({entry(roles)}), out, 2000, 1000, 0, both);
  // Paths from a DXF part end right after data-layer, without the fill attributes that SVG parts
  // carry, so this pattern is stricter than the ones above.
  static const re::Regex p_re(R"re(<path class="([^"]+)" d="[^"]*" data-layer="([^"]*)" />)re");
  std::vector<std::string> got;
  std::string doc = part_files::read(out);
  for (const auto& m : p_re.finditer(doc)) got.push_back(m.group(1) + "/" + m.group(2));
  // The outline and its hole come first, although CUTMARK was drawn before the inner CUT square.
  // The open line on the CUT layer encloses nothing and is written with the engrave class while
  // keeping its layer name.
  EXPECT_EQ(got, (std::vector<std::string>{"op-outer/CUT", "op-hole/CUT", "engrave-layer/CUTMARK",
                                           "engrave-layer/CUT", "engrave-layer/ENGRAVE"}));
}
