/*
 * Exercises the DXF and SVG part measurement of DXFProcessor: layer roles, validation, extents,
 * outline merging, sub-part sizes, path text, and the point and memory limits. Most tests build
 * entities in memory, turn them into drawing text and parse that, so the real reader runs ahead of
 * the code under test; tests of calls that take a path write a temporary file first. Settings
 * travel as Json, and an empty object selects the built-in layer lists. The later tests share a
 * point budget or a stop token with the measurement and check how much was spent before it ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "platform/dxf/dxf_fixtures.h"
#include "platform/geos/linemerge.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/svg_part_fixtures.h"

using namespace dxf_fixture;
using dxf_processor::DXFProcessor;
using dxf_processor::Extents;
using dxf_processor::PartPath;
using dxf_processor::SubpartSize;

namespace {

// Has no general_settings key, so the layer tests fall back to their built-in lists. That differs
// from a key that is present but empty, which matches no layer.
const Json kDefaults = Json::object();

Json cut_list(const std::string& list) {
  Json s = Json::object();
  // Sets the cut list alone; the other roles keep their defaults, because their keys stay absent.
  s["general_settings"]["layer_mapping_cut"] = list;
  return s;
}

dxf::Document doc_of(const std::vector<Pairs>& ents) { return dxf::Document::read_text(drawing(ents)); }

std::vector<dxf::Vec3> pts(const PartPath& p) {
  // A path of n segments gives n + 1 points. For a curved segment just its end is taken, so
  // control points are lost and this suits straight outlines best.
  std::vector<dxf::Vec3> out{p.start()};
  for (const auto& s : p.segments()) out.push_back(s.end);
  return out;
}

std::vector<Pairs> square_lines(double x, double y, double s, const std::string& layer, double gap_end = 0) {
  // Only the first line is lengthened by gap_end, while the second still starts at x + s. A
  // non-zero value therefore parts the two at the lower right corner and leaves the other three
  // corners exact.
  return {line(x, y, x + s + gap_end, y, layer), line(x + s, y, x + s, y + s, layer),
          line(x + s, y + s, x, y + s, layer), line(x, y + s, x, y, layer)};
}

}  // namespace

// ------------------------------------------------------------------ layer roles

TEST(LayerRoles, MatchingTable) {
  // An entry matches when it occurs anywhere in the layer name, ignoring case and outer blanks:
  // "0" is found in "Layer10" and "CUT" in "CUTOUT". The reverse does not hold, so the layer "CUT"
  // fails against "CUTTING". An empty layer name matches this list but not "ENGRAVE", and an empty
  // list matches nothing.
  const std::string cut = "CONTOUR, OUTLINE, CUT, 0";
  struct Case {
    const char* name;
    std::string list;
    bool want;
  } cases[] = {
      {"Cut", cut, true},          {"CUTOUT", cut, true},          {"Layer10", cut, true},
      {"", cut, true},             {"", "ENGRAVE", false},         {"ENGRAVE", cut, false},
      {"engrave text", "ENGRAVE", true}, {"Drill holes", "POCKET, DRILL", true},
      {"CUT", "CUTTING", false},   {" cut ", "CUT", true},         {"CUT", ", ,cut, ,", true},
      {"CUT", "", false},          {"Outline_2", cut, true},
  };
  for (const auto& c : cases) EXPECT_EQ(DXFProcessor::_is_layer_type(c.name, c.list), c.want) << c.name << " / " << c.list;
  // Null, false and 0 count as no list and match nothing, while a non-zero number such as 5 throws
  // instead of being read as text.
  EXPECT_FALSE(DXFProcessor::_is_layer_type("CUT", Json()));
  EXPECT_FALSE(DXFProcessor::_is_layer_type("CUT", Json(false)));
  EXPECT_FALSE(DXFProcessor::_is_layer_type("CUT", Json(0)));
  EXPECT_THROW(DXFProcessor::_is_layer_type("CUT", Json(5)), std::exception);
}

TEST(LayerRoles, UnicodeUpperCase) {
  // Upper-casing must handle whole characters, not bytes, and may change the length: "ß" becomes
  // "SS". Accents are kept, which is why "ÿ" below does not match a plain "Y".
  EXPECT_TRUE(DXFProcessor::_is_layer_type("straße", "STRASSE"));
  EXPECT_TRUE(DXFProcessor::_is_layer_type("découpe", "DÉCOUPE"));
  EXPECT_TRUE(DXFProcessor::_is_layer_type("контур", "КОНТУР"));
  EXPECT_TRUE(DXFProcessor::_is_layer_type("περίγραμμα", "ΠΕΡΊΓΡΑΜΜΑ"));
  EXPECT_TRUE(DXFProcessor::_is_layer_type("łódź", "ŁÓDŹ"));
  EXPECT_FALSE(DXFProcessor::_is_layer_type("ÿ", "Y"));
}

TEST(LayerRoles, SettingsAndDefaults) {
  EXPECT_TRUE(DXFProcessor::_is_boundary_layer("CUT", kDefaults));
  EXPECT_TRUE(DXFProcessor::_is_engrave_layer("engrave", kDefaults));
  EXPECT_TRUE(DXFProcessor::_is_other_layer("pocket", kDefaults));
  EXPECT_FALSE(DXFProcessor::_is_other_layer("CUT", kDefaults));
  EXPECT_TRUE(DXFProcessor::_is_boundary_layer("PARTS", cut_list("PARTS")));
  EXPECT_FALSE(DXFProcessor::_is_boundary_layer("CUT", cut_list("")));  // present but empty
  Json no_general = Json::object();
  no_general["other"] = 1;
  // An object without general_settings uses the defaults, where "0" is a cut layer. A top level
  // that is not an object, or a general_settings that is null, throws instead; validation and
  // outline extraction each have to cope with that exception.
  EXPECT_TRUE(DXFProcessor::_is_boundary_layer("0", no_general));
  EXPECT_THROW(DXFProcessor::_is_boundary_layer("0", Json::array()), std::exception);
  Json bad = Json::object();
  bad["general_settings"] = nullptr;
  EXPECT_THROW(DXFProcessor::_is_boundary_layer("0", bad), std::exception);
}

// ------------------------------------------------------------------ validation and extents

TEST(DxfValidation, Cases) {
  Pairs text = {{0, "TEXT"}, {8, "CUT"}, {10, "0"}, {20, "0"}, {1, "hi"}};
  Pairs hatch = {{0, "HATCH"}, {8, "CUT"}};
  Pairs point = {{0, "POINT"}, {8, "CUT"}, {10, "1"}, {20, "1"}};
  Pairs insert = {{0, "INSERT"}, {8, "CUT"}, {2, "B"}, {10, "1"}, {20, "1"}};
  struct Case {
    std::vector<Pairs> ents;
    Json settings;
    bool ok;
  } cases[] = {
      {{line(0, 0, 1, 1, "0")}, kDefaults, true},
      {{circle(0, 0, 1, "ENGRAVE"), text}, kDefaults, false},
      {{rect(0, 0, 1, 1, "PARTS")}, kDefaults, false},
      {{rect(0, 0, 1, 1, "PARTS")}, cut_list("PARTS"), true},
      {{rect(0, 0, 1, 1, "SHEET10")}, kDefaults, true},
      {{hatch, point, insert}, kDefaults, false},
      {{}, kDefaults, false},
  };
  // A drawing passes when at least one usable entity lies on a cut layer. In the second case the
  // circle is on the wrong layer and the text, though on CUT, is no outline, so together they
  // still fail. "SHEET10" passes through the default entry "0".
  for (const auto& c : cases) {
    TempDxf f(drawing(c.ents));
    auto r = DXFProcessor::validate_dxf(f.str(), c.settings);
    EXPECT_EQ(r.success, c.ok);
    if (!c.ok) {
      ASSERT_EQ(r.issues.size(), 1u);
      // The dumped text is compared whole, so the key order and the exact wording of the message
      // are part of what is checked.
      EXPECT_EQ(r.issues[0].to_json().dump(),
                R"({"type":"no_geometry","severity":"error","message":"The file contains no valid geometry for nesting (checking standard drawing layers)."})");
    } else {
      EXPECT_EQ(r.to_json().dump(), R"({"success":true,"issues":[]})");
    }
  }
}

TEST(DxfValidation, FailuresBecomeInternalErrors) {
  TempDxf notdxf("this is not a drawing\n", ".txt");
  // One path cannot be opened and the other opens but is no drawing. Both must come back as a
  // result with a single issue rather than as an exception.
  for (const std::string& path : {std::string("/nonexistent/part.dxf"), notdxf.str()}) {
    auto r = DXFProcessor::validate_dxf(path, kDefaults);
    EXPECT_FALSE(r.success);
    ASSERT_EQ(r.issues.size(), 1u);
    EXPECT_EQ(r.issues[0].type, "error");
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail
    // after the colon is left free.
    EXPECT_EQ(r.issues[0].message.rfind("Internal error during DXF validation: ", 0), 0u) << r.issues[0].message;
  }
  TempDxf f(drawing({line(0, 0, 1, 1)}));
  // The drawing itself is valid here. The failure comes from the layer test throwing on an array,
  // which validation turns into an unsuccessful result.
  EXPECT_FALSE(DXFProcessor::validate_dxf(f.str(), Json::array()).success);
}

TEST(DxfExtents, AllEntitiesCount) {
  EXPECT_EQ(DXFProcessor::get_extents(doc_of({})), (Extents{0, 0, 0, 0}));
  // No layer is filtered out. The circle spans x 15 to 25 and gives max_x 25; the arc counts for
  // its swept quarter alone, since the full circle would pull both minima to -10.
  auto d = doc_of({line(0, 0, 10, 0, "ENGRAVE"), circle(20, 5, 5, "X"), arc(0, 0, 10, 0, 90, "Y")});
  Extents e = DXFProcessor::get_extents(d);
  EXPECT_NEAR(e.min_x, 0, 1e-12);
  EXPECT_NEAR(e.min_y, 0, 1e-12);
  EXPECT_NEAR(e.max_x, 25, 1e-12);
  EXPECT_NEAR(e.max_y, 10, 1e-12);
}

// ------------------------------------------------------------------ merged outlines

TEST(MergedPaths, JoinsOpenPiecesPerLayer) {
  auto paths = DXFProcessor::_extract_merged_paths(doc_of(square_lines(0, 0, 10, "CUT")), kDefaults);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].is_closed());
  // Four sides give five points, because a closed path repeats its start as its last point.
  EXPECT_EQ(pts(paths[0]).size(), 5u);
  EXPECT_EQ(paths[0].layer.value(), "CUT");

  // Ends 0.00004 apart are joined and ends 0.00006 apart are not, so these two cases bracket the
  // joining tolerance. Changing the tolerance or the rounding of coordinates can flip either one.
  auto near = DXFProcessor::_extract_merged_paths(doc_of(square_lines(0, 0, 10, "CUT", 0.00004)), kDefaults);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_TRUE(near[0].is_closed());
  auto gap = DXFProcessor::_extract_merged_paths(doc_of(square_lines(0, 0, 10, "CUT", 0.00006)), kDefaults);
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_FALSE(gap[0].is_closed());
  // The three exact corners still merge, so the result is one open path of five points: it starts
  // and ends at the parted corner, whose two ends count separately.
  EXPECT_EQ(pts(gap[0]).size(), 5u);
}

TEST(MergedPaths, LayerSelection) {
  // With a single layer in the drawing, its outlines are taken even though "PARTS" is not a cut
  // layer. Adding a second layer below ends that exception and nothing is selected, unless the
  // last argument asks for all layers.
  EXPECT_EQ(DXFProcessor::_extract_merged_paths(doc_of(square_lines(0, 0, 10, "PARTS")), kDefaults).size(), 1u);
  auto two = square_lines(0, 0, 10, "PARTS");
  two.push_back(circle(5, 5, 1, "ENGRAVE"));
  EXPECT_TRUE(DXFProcessor::_extract_merged_paths(doc_of(two), kDefaults).empty());
  auto all = DXFProcessor::_extract_merged_paths(doc_of(two), kDefaults, true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].layer.value(), "PARTS");
  EXPECT_EQ(all[1].layer.value(), "ENGRAVE");
  EXPECT_TRUE(all[1].is_closed());

  auto cases = DXFProcessor::_extract_merged_paths(
      doc_of({line(0, 0, 1, 0, "Cut"), line(1, 0, 2, 0, "CUT")}), kDefaults);
  // Both names match the cut role, but merging groups by the exact layer name. The lines touch at
  // (1, 0) and still stay two paths.
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(cases[0].layer.value(), "Cut");
  EXPECT_EQ(cases[1].layer.value(), "CUT");

  auto tee = DXFProcessor::_extract_merged_paths(
      doc_of({line(0, 0, 5, 0, "CUT"), line(5, 0, 10, 0, "CUT"), line(5, 0, 5, 5, "CUT")}), kDefaults);
  // Three lines meet at (5, 0). Merging stops at such a junction, so even the two collinear pieces
  // are not joined.
  EXPECT_EQ(tee.size(), 3u);

  auto single = DXFProcessor::_extract_merged_paths(
      doc_of({lwpolyline({{1, 1, 0}}, false, "CUT"), line(0, 0, 1, 0, "CUT")}), kDefaults);
  // A polyline with one vertex yields no path and must not disturb the line beside it.
  EXPECT_EQ(single.size(), 1u);
  EXPECT_TRUE(DXFProcessor::_extract_merged_paths(doc_of({}), kDefaults).empty());
}

TEST(MergedPaths, FallbackOnAnEntityWithoutPath) {
  Pairs mesh = {{0, "POLYLINE"}, {8, "CUT"}, {70, "16"}, {0, "VERTEX"}, {8, "CUT"}, {10, "0"}, {20, "0"},
                {0, "SEQEND"}};
  // The mesh gives no path, which sends the whole drawing to the fallback. There the "ENGRAVE"
  // line is dropped but "Engrave 2" is kept, so the fallback does not use the substring match of
  // the normal layer test. Asking for all layers gives three paths: the circle and both lines.
  auto d = doc_of({circle(0, 0, 5, "CUT"), mesh, line(0, 0, 1, 0, "ENGRAVE"), line(0, 0, 1, 0, "Engrave 2")});
  auto paths = DXFProcessor::_extract_merged_paths(d, kDefaults);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths[0].has_curves());  // not flattened
  EXPECT_EQ(paths[1].layer.value(), "Engrave 2");
  EXPECT_EQ(DXFProcessor::_extract_merged_paths(d, kDefaults, true).size(), 3u);
  // a settings structure that breaks the role test takes the fallback as well
  auto two = square_lines(0, 0, 10, "A");
  two.push_back(line(0, 0, 1, 0, "B"));
  // The fallback does not merge: the square's four lines and the extra line stay separate, 4 + 1 =
  // 5.
  EXPECT_EQ(DXFProcessor::_extract_merged_paths(doc_of(two), Json::array()).size(), 5u);
}

// ------------------------------------------------------------------ sub-parts

TEST(Subparts, DxfSizes) {
  auto three = doc_of({rect(0, 0, 10, 20), rect(50, 0, 30, 5), rect(100, 0, 15, 15)});
  // Width and height are maxima taken independently, so they may come from different parts: 30
  // from the 30 x 5 rectangle and 20 from the 10 x 20 one.
  EXPECT_EQ(DXFProcessor::get_largest_subpart_size_from_dxf(three, kDefaults), (SubpartSize{30, 20, 3}));
  auto holes = doc_of({rect(0, 0, 100, 50), rect(10, 10, 5, 5), circle(50, 25, 5)});
  // Outlines inside another one are holes, not parts, so the count stays at 1.
  EXPECT_EQ(DXFProcessor::get_largest_subpart_size_from_dxf(holes, kDefaults), (SubpartSize{100, 50, 1}));
  auto open = doc_of({line(0, 0, 40, 0), line(40, 0, 40, 10)});
  // Without a closed outline the bounds of all the lines are used as one part. The empty drawing
  // below gives a zero size, yet its count is still 1.
  EXPECT_EQ(DXFProcessor::get_largest_subpart_size_from_dxf(open, kDefaults), (SubpartSize{40, 10, 1}));
  EXPECT_EQ(DXFProcessor::get_largest_subpart_size_from_dxf(doc_of({}), kDefaults), (SubpartSize{0, 0, 1}));
}

TEST(Subparts, SvgSizesAndFallbacks) {
  // The path encloses no area, so the size comes from the width and height attributes. The next
  // file has only a viewBox, whose negative width of -10 is reported as 10, and a file that cannot
  // be read gives 100 x 100.
  TempDxf flat("<svg width='80mm' height='40mm'><path d='M0 0 L10 0 Z'/></svg>", ".svg");
  EXPECT_EQ(DXFProcessor::get_largest_subpart_size_from_svg(flat.str()), (SubpartSize{80, 40, 1}));
  TempDxf none("<svg viewBox='0 0 -10 5'><path d='M0 0 L10 0'/></svg>", ".svg");
  EXPECT_EQ(DXFProcessor::get_largest_subpart_size_from_svg(none.str()), (SubpartSize{10, 5, 1}));
  EXPECT_EQ(DXFProcessor::get_largest_subpart_size_from_svg("/nonexistent.svg"), (SubpartSize{100, 100, 1}));
  // The second subpath lies inside the 30 x 5 outline and is a hole, which leaves two parts. The
  // maxima again mix them: width 30 from the path, height 20 from the polygon.
  TempDxf parts("<svg><polygon points='0,0 10,0 10,20 0,20'/><path d='M20 0 h30 v5 h-30 Z M22 1 h2 v2 h-2 Z'/></svg>", ".svg");
  EXPECT_EQ(DXFProcessor::get_largest_subpart_size_from_svg(parts.str()), (SubpartSize{30, 20, 2}));
}

TEST(Subparts, SvgShapesCountAsTheNestReadsThem) {
  // A plate with a round hole, a disc drawn in a scaled group, a polygon with its own
  // transform and a path: four outlines, the plate the largest.
  TempDxf shapes(
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 300 60'>"
      "<rect width='60' height='40'/><circle cx='30' cy='20' r='10'/>"
      "<g transform='translate(100,0) scale(1.5)'><circle cx='10' cy='10' r='10'/></g>"
      "<polygon transform='translate(150,0)' points='0,0 40,0 40,20 0,20'/>"
      "<path d='M200 0 h25 v27.5 h-25 Z'/><line x1='0' y1='50' x2='300' y2='50'/></svg>",
      ".svg");
  const SubpartSize s = DXFProcessor::get_largest_subpart_size_from_svg(shapes.str());
  // The round hole lies within the plate and the single line encloses nothing, so neither adds to
  // the count. The scaled disc measures 30 across, 2 x 10 x 1.5, and stays below the plate in both
  // directions.
  EXPECT_EQ(s.subpart_count, 4);
  EXPECT_NEAR(s.largest_width, 60, 1e-9);
  EXPECT_NEAR(s.largest_height, 40, 1e-9);
  // Not XML: the nest places nothing, so the file's own size with a count of 1.
  TempDxf broken("<svg viewBox='0 0 70 30'><polygon points='0,0 10,0 10,10'/><polygon points='20,0 30,0 30,10'/>", ".svg");
  EXPECT_EQ(DXFProcessor::get_largest_subpart_size_from_svg(broken.str()), (SubpartSize{70, 30, 1}));
  // Shapes are bounded by the segments they make, not by the file's size.
  std::string many = "<svg>";
  // The loop runs kMaxPartSegments / 64 + 1 times, so at 64 segments a circle the total passes the
  // cap, whatever the remainder of the division.
  for (std::size_t i = 0; i <= dxf_processor::kMaxPartSegments / 64; ++i) many += "<circle r='1'/>";
  TempDxf pile(many + "</svg>", ".svg");
  EXPECT_THROW(DXFProcessor::get_largest_subpart_size_from_svg(pile.str()), dxf::TooManyPoints);
}

// One path past the cap is refused as it is read, within a memory that holding its tokens
// or its segments all would pass; a read that ran out of memory never counts as read.
TEST(SubpartsDeathTest, ALongPathIsRefusedAsItIsRead) {
  // Each point adds four characters, so ten million of them make about 40 MB of path text. The
  // reserve avoids repeated growth and copying.
  std::string d = "M0 0 L";
  d.reserve(45'000'000);
  for (int i = 0; i < 10'000'000; ++i) d += i % 2 ? " 1 2" : " 3 4";
  TempDxf long_path("<svg xmlns='http://www.w3.org/2000/svg'><path d='" + d + "'/></svg>", ".svg");
  // Swapping with an empty temporary releases the buffer, which clear() would not have to do.
  // Otherwise the text would still occupy memory when the limit is worked out.
  std::string().swap(d);
  auto read_in_a_gigabyte = [&] {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The first field of statm is the process's total size in pages. The limit is that size plus 1
    // GiB, so the read gets the same room however large the test process already is.
    const rlim_t room = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
    const rlimit cap{room, room};
    ::setrlimit(RLIMIT_AS, &cap);
    try {
      DXFProcessor::get_largest_subpart_size_from_svg(long_path.str());
    } catch (const dxf::TooManyPoints&) {
      // Each outcome has its own exit code: 0 for the expected refusal, 2 for any other exception,
      // including running out of memory, and 1 for a normal return. _Exit ends the process without
      // running destructors or exit handlers.
      std::_Exit(0);
    } catch (...) {
      std::_Exit(2);
    }
    std::_Exit(1);  // read as if it were whole
  };
  // The statement runs in a child process, so the lowered address space limit never reaches the
  // tests that follow.
  EXPECT_EXIT(read_in_a_gigabyte(),
      ::testing::ExitedWithCode(0), "");
}

TEST(Subparts, SvgEngravedAndHiddenShapesAreNotCounted) {
  // Engraved and hidden shapes must affect neither the count nor the size. In the "engrave-logo"
  // case the 100 x 40 rectangle would win if it were counted; the expected 20 x 20 shows that just
  // the plain square was measured.
  const struct {
    const char* svg;
    SubpartSize want;
  } cases[] = {
      {svg_part_fixture::kEngravedPlate, {100, 50, 1}},
      {svg_part_fixture::kClippedSquare, {40, 40, 1}},
      // engraved by an id or a label that holds the word, as the G-code reader engraves them
      {"<svg viewBox='0 0 150 50'><rect width='20' height='20'/>"
       "<g id='engrave-logo'><rect x='30' width='100' height='40'/></g></svg>",
       {20, 20, 1}},
      {"<svg xmlns:i='http://www.inkscape.org/namespaces/inkscape' viewBox='0 0 150 50'><rect width='20' height='20'/>"
       "<rect x='30' width='100' height='40' i:label='Engrave frame'/></svg>",
       {20, 20, 1}},
      // nothing to cut: the file's own size, as for a file without outlines
      {"<svg viewBox='0 0 70 30'><rect width='9' height='9' data-layer='engrave'/>"
       "<rect width='20' height='20' display='none'/></svg>",
       {70, 30, 1}},
  };
  for (const auto& c : cases) {
    TempDxf f(c.svg, ".svg");
    const SubpartSize got = DXFProcessor::get_largest_subpart_size_from_svg(f.str());
    EXPECT_EQ(got.subpart_count, c.want.subpart_count) << c.svg;
    EXPECT_NEAR(got.largest_width, c.want.largest_width, 1e-9) << c.svg;
    EXPECT_NEAR(got.largest_height, c.want.largest_height, 1e-9) << c.svg;
  }
}

TEST(Subparts, PathBounds) {
  // A lone start point still has bounds; a caller cannot take a missing value as the sign of a
  // path without segments.
  EXPECT_TRUE(DXFProcessor::_path_bounds(PartPath({1, 1, 0})).has_value());  // one point
  PartPath c = dxf::unit_circle(4);
  auto b = DXFProcessor::_path_bounds(c);
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->max_x, 1, 1e-3);
  EXPECT_LE(b->max_y, 1.0003);
}

// ------------------------------------------------------------------ path data text

TEST(PathData, Text) {
  EXPECT_EQ(DXFProcessor::_path_to_svg_d(nullptr), "");
  // A null path and a path with a start but no segments both give empty text, not a bare move
  // command.
  EXPECT_EQ(DXFProcessor::_path_to_svg_d(PartPath({1, 2, 0})), "");
  PartPath r({0, 0, 0});
  r.line_to({10, 0, 0});
  r.line_to({10, 5, 0});
  r.line_to({0, 5, 0});
  r.line_to({0, 0, 0});
  // Z is added because the path returns to its start, and the last line back to that point is
  // still written before it.
  EXPECT_EQ(DXFProcessor::_path_to_svg_d(r),
            "M 0.0000 0.0000 L 10.0000 0.0000 L 10.0000 5.0000 L 0.0000 5.0000 L 0.0000 0.0000 Z");
  // Numbers carry four decimals and are never written with an exponent, as 1e20 shows. A negative
  // zero keeps its sign, also when it comes from rounding -0.00001. The exact tie 0.03125 goes to
  // the even digit, 0.0312. The path calls take the end point first, while the text puts control
  // points before it. The path does not return to its start, so no Z follows.
  PartPath c({-0.0, -0.00001, 0});
  c.curve3_to({123456.78905, 1e20, 0}, {0.03125, 2.00005, 0});
  c.curve4_to({3, -2.5, 0}, {0.00005, 1, 0}, {2, 3, 0});
  EXPECT_EQ(DXFProcessor::_path_to_svg_d(c),
            "M -0.0000 -0.0000 Q 0.0312 2.0000 123456.7891 100000000000000000000.0000 "
            "C 0.0001 1.0000 2.0000 3.0000 3.0000 -2.5000");
}

// ------------------------------------------------------------------ cost of a measurement

namespace {

// `n` ellipses of a major axis of `major` units and ratio 0.001, swept 25.1 radians.
std::string ellipses(int n, double major) {
  std::vector<Pairs> ents;
  // The centres are one unit apart in y. The sweep of 25.1 radians is just under four full turns,
  // which raises the number of points each ellipse needs.
  for (int i = 0; i < n; ++i)
    ents.push_back({{0, "ELLIPSE"}, {8, "CUT"}, {10, "0"}, {20, v(i)}, {11, v(major)}, {21, "0"}, {40, "0.001"},
                    {41, "0"}, {42, "25.1"}});
  return drawing(ents);
}

}  // namespace

// The points of a drawing are counted from its entities and taken from the budget before
// any is built: a tiny file of huge ellipses is refused at once with a clear message, and a
// budget shared by two drawings refuses the second when the first took its room.
TEST(DxfPartMeasure, PointsAreCountedAndRefusedBeforeAnyIsBuilt) {
  dxf::FlattenBudget watch(SIZE_MAX);  // every point built on this thread is charged here too
  TempDxf huge(ellipses(30, 4e7));
  dxf_processor::PointBudget budget;
  dxf_processor::MeasureLimits limits{{}, &budget, {}};
  try {
    DXFProcessor::measure_dxf_part(huge.str(), kDefaults, limits);
    ADD_FAILURE() << "measured";
  } catch (const dxf::TooManyPoints& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Drawing too complex: its outlines need up to ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("4,000,000 this upload has left"), std::string::npos) << e.what();
  }
  EXPECT_EQ(watch.used(), 0u);
  // A refused drawing takes nothing from the budget, so the same budget object can serve the next
  // measurement.
  EXPECT_EQ(budget.left, dxf_processor::kMaxUploadPoints);

  TempDxf part(drawing({rect(0, 0, 40, 20, "CUT"), circle(10, 10, 4, "CUT"), arc(30, 10, 5, 0, 180, "CUT")}));
  const std::size_t need = DXFProcessor::outline_points_bound(dxf::Document::readfile(part.str()));
  // The room covers one measurement but not two. With a need of 100, the budget is 150, the first
  // run leaves 50, and the second is refused.
  budget.left = need + need / 2;
  const auto first = DXFProcessor::measure_dxf_part(part.str(), kDefaults, limits);
  EXPECT_EQ(first.subparts.subpart_count, 1);
  EXPECT_EQ(budget.left, need / 2);
  EXPECT_LE(watch.used(), 3 * need);  // outlines, grouping and bounds: each point a few times
  const std::size_t built = watch.used();
  EXPECT_THROW(DXFProcessor::measure_dxf_part(part.str(), kDefaults, limits), dxf::TooManyPoints);
  // The second refusal also comes before any point is built, so the thread's count stays where the
  // first run left it.
  EXPECT_EQ(watch.used(), built);
}

// A stop asked for once the drawing is read ends the measurement in its outline work, as a
// cancellation: neither the fallback of the outline extraction nor an error preview.
TEST(DxfPartMeasure, AStopEndsTheOutlineWork) {
  dxf::FlattenBudget watch(SIZE_MAX);
  TempDxf part(drawing({rect(0, 0, 40, 20, "CUT"), circle(10, 10, 4, "CUT")}));
  cancel::Source client;
  // The callback receives the parsed document and its extents, so a stop requested there falls
  // after the reading and before the outline work. The zero count below shows that no point was
  // built after it.
  dxf_processor::MeasureLimits limits{client.token(), nullptr, [&](const dxf::Document&, const Extents&) {
                                        client.request_stop();
                                      }};
  EXPECT_THROW(DXFProcessor::measure_dxf_part(part.str(), kDefaults, limits), cancel::Stopped);
  EXPECT_EQ(watch.used(), 0u);
}

// Merging in batches of connected segments gives the lines one merge of the whole layer
// gives (seeded grid walks with junctions, rings and repeated segments; more segments than
// one batch holds).
TEST(DxfPartMeasure, BatchedMergeMatchesOneMerge) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> cell(0, 90), step(0, 3);
  std::vector<Pairs> ents;
  std::vector<std::vector<Point>> segments;
  for (int i = 0; i < 12000; ++i) {
    const int x = cell(rng), y = cell(rng), s = step(rng);
    // The comparisons act as 0 or 1, so each segment is one unit long: step 0 goes right, 1 left,
    // 2 up and 3 down. Coordinates stay whole numbers, which lets the results be compared exactly.
    const int x1 = x + (s == 0) - (s == 1), y1 = y + (s == 2) - (s == 3);
    // Both inputs are filled in the same order and with the same direction, so a difference in the
    // result comes from the batching or the reading and not from the data.
    ents.push_back(line(x, y, x1, y1, "CUT"));
    segments.push_back({{double(x), double(y)}, {double(x1), double(y1)}});
  }
  auto key = [](bool closed, std::vector<std::pair<double, double>> c) { return std::make_pair(closed, c); };
  std::vector<std::pair<bool, std::vector<std::pair<double, double>>>> want, got;
  for (const auto& m : tvgeos::line_merge(segments)) {
    std::vector<std::pair<double, double>> c;
    for (const auto& p : m.coords) c.push_back({p.x, p.y});
    want.push_back(key(c.size() > 1 && c.front() == c.back(), c));  // as a path's closed test reads it
  }
  for (const auto& p : DXFProcessor::_extract_merged_paths(doc_of(ents), kDefaults, true)) {
    std::vector<std::pair<double, double>> c;
    for (const auto& v : pts(p)) c.push_back({v.x, v.y});
    got.push_back(key(p.is_closed(), c));
  }
  // The order in which the lines come out may differ, so both lists are sorted. The points within
  // a line are not normalised: its direction and starting point must agree as well.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  // Guards against a hollow pass, since two empty lists would also compare equal.
  EXPECT_GT(want.size(), 100u);
  EXPECT_EQ(got, want);
}
