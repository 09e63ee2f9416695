// A router sheet with room around every part: each entry and corner already keeps the
// tool off the parts, so its programs stay exactly the recorded ones, and none of their
// moves below the top face reaches into a part.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/pyvalue.h"
#include "common/regex.h"
#include "support/gcode_checker.h"
#include "support/router_clearance.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/router/router_path.h"
#include "utils/gcode_generator/sheet/sheet_job.h"

using namespace gcode_generator;

namespace {

// The corners run around the rectangle without repeating the first one, as in the other shapes
// here. The closing edge is implied and path_d writes it as Z.
Contour rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// The corners lie on the circle of radius r, so the flat sides come closer to the centre: six
// corners at r = 15 leave about 12.99 to a side. The phase is in radians.
Contour ngon(double cx, double cy, double r, int n, double phase = 0.0) {
  Contour c;
  for (int i = 0; i < n; ++i) {
    const double a = phase + 2 * M_PI * i / n;
    c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return c;
}

// Outer and inner corners alternate, so five points give ten corners 36 degrees apart. The first
// is an outer one at -90 degrees, which is upward on a sheet whose y grows downward.
Contour star(double cx, double cy, double r_out, double r_in, int points) {
  Contour c;
  for (int i = 0; i < 2 * points; ++i) {
    const double a = -M_PI / 2 + M_PI * i / points;
    const double r = i % 2 == 0 ? r_out : r_in;
    c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return c;
}

// Parts 25 mm or more apart on a 300 x 180 sheet.
std::vector<router_clearance::Part> parts() {
  // Each entry is an outline and its holes, seven parts and nine contours in all. The L and the
  // star bring inside corners, the star and the triangle sharp outside ones, and the two holes are
  // cut from within. Changing any shape changes the recorded programs, so they would have to be
  // recorded again.
  return {
      {rect(20, 20, 70, 55), {rect(30, 30, 45, 42)}},
      {{{100, 20}, {140, 20}, {140, 30}, {115, 30}, {115, 60}, {100, 60}}, {}},
      {star(200, 45, 18, 8, 5), {}},
      {ngon(260, 45, 12, 40), {}},
      {{{30, 100}, {80, 100}, {55, 140}}, {}},
      {rect(100, 100, 150, 150), {ngon(125, 125, 6, 32)}},
      {ngon(220, 125, 15, 6, 0.3), {}},
  };
}

// Numbers are written in a form that reads back to the same double, so the generator works on the
// same geometry that the clearance check is given.
std::string path_d(const Contour& c) {
  std::string d;
  for (size_t i = 0; i < c.size(); ++i)
    d += (i == 0 ? "M" : " L") + pyvalue::repr_float(c[i].x) + " " + pyvalue::repr_float(c[i].y);
  return d + " Z";
}

// The viewBox and the size in millimetres are both 300 by 180, so one drawing unit is one
// millimetre. Holes are written as further paths in the part's group, with nothing that marks them
// as holes.
std::string sheet_svg(const std::vector<router_clearance::Part>& ps) {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 300 180\" width=\"300mm\" height=\"180mm\">\n";
  for (size_t i = 0; i < ps.size(); ++i) {
    svg += "<g data-part-id=\"p" + std::to_string(i) + "\">\n<path d=\"" + path_d(ps[i].outline) + "\"/>\n";
    for (const Contour& h : ps[i].holes) svg += "<path d=\"" + path_d(h) + "\"/>\n";
    svg += "</g>\n";
  }
  return svg + "</svg>";
}

struct Variant {
  // This is also the base name of the recorded program, so renaming a variant means renaming its
  // file.
  const char* name;
  Json settings;  // over the common router settings
};

std::vector<Variant> variants() {
  // Each entry strategy runs in both cut directions, and tabs are tried with the ramp and the
  // helix. The last variant leaves stock and sets entries by hand: the outer key is the sheet, the
  // inner one the contour, and the value a fraction of the path's length. Other tests take the
  // first element, so the order matters.
  return {
      {"straight_climb", {{"router_entry_strategy", "straight"}}},
      {"straight_conventional", {{"router_entry_strategy", "straight"}, {"router_cut_direction", "conventional"}}},
      {"ramp_climb", {{"router_entry_strategy", "ramp"}}},
      {"ramp_conventional_tabs", {{"router_entry_strategy", "ramp"}, {"router_cut_direction", "conventional"},
                                  {"router_tabs_mode", "auto"}, {"router_tabs_auto_spacing", 40}}},
      {"helix_climb", {{"router_entry_strategy", "helix"}}},
      {"helix_conventional_tabs", {{"router_entry_strategy", "helix"}, {"router_cut_direction", "conventional"},
                                   {"router_tabs_mode", "auto"}, {"router_tabs_auto_spacing", 60}}},
      {"straight_stock_entries", {{"router_entry_strategy", "straight"}, {"radial_stock_to_leave", 0.3},
                                  {"router_entry_mode", "manual"},
                                  {"entry_points_map", {{"0", {{"0", 0.3}, {"2", 0.55}, {"5", 0.8}}}}}}},
  };
}

Json settings_of(const Variant& v) {
  // With the viewbox origin anchored at 0,0, program X equals sheet x and program Y is the negated
  // sheet y. The clearance checks below depend on that mapping.
  Json s = {{"machine_type", "router"}, {"material_thickness", 6}, {"pass_depth", 2},
            {"router_tool_diameter", 3}, {"feed_rate_xy", 1200},    {"plunge_rate_z", 300},
            {"spindle_rpm", 18000},      {"safe_z", 5},             {"origin_mode", "viewbox"},
            {"origin_anchor", {{"x", 0}, {"y", 0}}}};
  // A variant's key replaces the common one whole; nested objects are not merged.
  for (auto it = v.settings.begin(); it != v.settings.end(); ++it) s[it.key()] = it.value();
  return s;
}

std::string golden_path(const Variant& v) {
  return std::string(TV_SOURCE_DIR) + "/tests/utils/gcode_generator/sheet/router_clear/" + v.name + ".gcode";
}

TEST(SheetRouterClear, RoomyProgramsStayAsRecordedAndClear) {
  const auto ps = parts();
  const std::string svg = sheet_svg(ps);
  // The program carries the day it was generated, which would break the comparison on any other
  // day. The date is masked both in what is recorded and in what is compared.
  static const re::Regex date(R"(Generated \d{4}-\d{2}-\d{2})");
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    const SheetProgram out = GCodeGenerator::generate_sheet(svg, settings_of(v));
    EXPECT_TRUE(gcode_check::check_program(out.gcode).empty());
    const std::string got = date.sub(out.gcode, "Generated DATE");
    // ROUTER_CLEAR_RECORD=1 records the programs (only ever from a build that cuts them clear)
    if (std::getenv("ROUTER_CLEAR_RECORD")) std::ofstream(golden_path(v), std::ios::binary) << got;
    // Both files are opened in binary so that line ends count in the comparison. When recording,
    // the temporary output stream is closed at the end of its statement, so this read already sees
    // the new content.
    std::ifstream in(golden_path(v), std::ios::binary);
    // A missing recording ends the whole test, so the variants after it are not tried. A differing
    // program only counts as a failure and the loop goes on.
    ASSERT_TRUE(in.good()) << golden_path(v);
    std::stringstream want;
    want << in.rdbuf();
    // Comparing to a bool keeps a failure short: it prints the file's path and not two whole
    // programs.
    EXPECT_TRUE(got == want.str()) << "the program differs from " << golden_path(v);
    // Half of the 3 mm tool is 1.5. With 0.3 of stock to leave, the centre has to stay 1.8 from
    // the part. The 0.3 repeats the variant's own value, so the two must change together.
    const double radius = 1.5 + (v.settings.contains("radial_stock_to_leave") ? 0.3 : 0.0);
    // The callback turns program coordinates back into sheet coordinates by negating y, so that
    // moves and parts are compared in the same frame.
    const auto gouges = router_clearance::check(out.gcode, ps, radius, 0.01,
                                                [](double x, double y) { return Point{x, -y}; });
    for (const auto& g : gouges) ADD_FAILURE() << "line " << g.line << " " << g.text << " reaches " << g.depth
                                               << " mm into part " << g.part;
  }
}

// Parts closer together than the tool: the program is still made, and both the sheet's
// result (which the page lists) and the program's notes name them.
TEST(SheetRouterClear, PartsTooCloseForTheToolAreNamed) {
  // The gap runs from x = 60 to x = 62, so 2 mm are left for a 3 mm tool and no path between the
  // parts can clear both.
  const std::vector<router_clearance::Part> close = {{rect(20, 20, 60, 40), {}}, {rect(62, 20, 100, 40), {}}};
  const SheetProgram out = GCodeGenerator::generate_sheet(sheet_svg(close), settings_of(variants()[0]));
  ASSERT_EQ(out.router_crowded.size(), 1u);
  // The sizes and centres come straight from the rectangles: 20 to 60 is 40 wide around 40, and 62
  // to 100 is 38 wide around 81. This message gives Y as 30 in sheet coordinates, while the note
  // in the program gives Y-30.
  EXPECT_EQ(out.router_crowded[0].message,
            "The parts of contour 1 (40.0 x 20.0 mm at X 40.0, Y 30.0) and contour 2 (38.0 x 20.0 mm at X 81.0, "
            "Y 30.0) lie too close together for the 3.0 mm tool: its cut between them reaches into a part.");
  EXPECT_NE(out.gcode.find("; Note: parts too close together for the tool: this cut reaches into the part at X81 Y-30"),
            std::string::npos);
  EXPECT_TRUE(GCodeGenerator::generate_sheet(sheet_svg(parts()), settings_of(variants()[0])).router_crowded.empty());
}

// A helix that has no room where it was asked for starts elsewhere, and the preview's start
// point moves with it.
TEST(SheetRouterClear, TheSheetsPreviewStartsWhereTheProgramDoes) {
  // The gap is 5.1 mm. A path along the first part runs at x = 61.5 and leaves 2.1 mm between the
  // tool's edge and the second part: enough to cut straight, but not to place the helix at the
  // requested point.
  const std::vector<router_clearance::Part> two = {{rect(20, 20, 60, 40), {}}, {rect(65.1, 20, 100, 40), {}}};
  Json settings = settings_of({"helix", {{"router_entry_strategy", "helix"}}});
  settings["router_entry_mode"] = "manual";
  // the start asked for: the middle of the first path's side that faces the other part
  const auto paths = _order_cut_contours(_router_tool_paths({two[0].outline, two[1].outline}, 3.0, 0.0).paths);
  const auto pts = router::_closed_polyline(paths[0]);
  const auto [cum, total] = router::_poly_lengths(pts);
  double t = 0.0;
  // Looks for the segment with both ends at x = 61.5, which is the part's edge at 60 plus the tool
  // radius. Its middle, divided by the total length, is the fraction the entry map expects. If the
  // first path belonged to the other part, t would stay 0 and the assertion below would stop the
  // test.
  for (size_t i = 0; i + 1 < pts.size(); ++i)
    if (std::fabs(pts[i].x - 61.5) < 1e-6 && std::fabs(pts[i + 1].x - 61.5) < 1e-6) t = (cum[i] + cum[i + 1]) / 2 / total;
  ASSERT_GT(t, 0.0);
  settings["entry_points_map"] = {{"0", {{"0", t}}}};
  const SheetProgram out = GCodeGenerator::generate_sheet(sheet_svg(two), settings);
  const std::string program = out.gcode;
  // The moved start must itself be clear of both parts, so this would fail if the helix were still
  // placed where it was asked for.
  EXPECT_TRUE(router_clearance::check(program, two, 1.5, 0.01, [](double x, double y) { return Point{x, -y}; }).empty());
  // the end of the first contour's lead-in arc is its start
  const size_t arc = program.find("\nG2 ") != std::string::npos ? program.find("\nG2 ") : program.find("\nG3 ");
  ASSERT_NE(arc, std::string::npos);
  // The offset of one skips the newline that was part of the search text, which leaves just the
  // arc's own line.
  const std::string line = program.substr(arc + 1, program.find('\n', arc + 1) - arc - 1);
  const double x = std::strtod(line.c_str() + line.find(" X") + 2, nullptr);
  // The sign is flipped to get back to sheet coordinates, the frame in which the preview draws its
  // dots.
  const double y = -std::strtod(line.c_str() + line.find(" Y") + 2, nullptr);
  // The radius 2.5 picks out the start dots; the origin marker is a circle of radius 3 and does
  // not match.
  static const re::Regex dot(R"re(<circle cx="([-0-9.]+)" cy="([-0-9.]+)" r="2.5")re");
  bool found = false;
  // One matching dot is enough, since the second contour has its own. The 0.01 allows for the
  // rounding of the printed coordinates on both sides.
  for (const auto& m : dot.finditer(out.toolpath_svg))
    found |= std::hypot(std::stod(m.group(1)) - x, std::stod(m.group(2)) - y) < 0.01;
  EXPECT_TRUE(found) << line << "\n" << out.toolpath_svg;
}

}  // namespace
