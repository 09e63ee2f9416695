// Entries of holes stay in the hole's waste, and no move cuts below the top of a holding tab
// inside the tab's stretch of the contour.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/errors.h"
#include "router_test_support.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/router/router_params.h"
#include "utils/gcode_generator/router/router_path.h"

using namespace gcode_generator;
using router_test::base_job;
using router_test::program_lines;
using router_test::simulate;
using router_test::square;

namespace {

// Legacy projection with the origin at (0, 0): sheet y is minus machine Y.
Point to_sheet(const std::array<double, 3>& m) { return {m[0], -m[1]}; }

double dist_to_path(const Point& p, const std::vector<Point>& pts, double* s_at = nullptr) {
  double best = 1e300, s = 0, best_s = 0;
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    const Point& a = pts[i];
    const Point& b = pts[i + 1];
    double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
    double t = len > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (len * len), 0.0, 1.0) : 0.0;
    double d = std::hypot(a.x + dx * t - p.x, a.y + dy * t - p.y);
    if (d < best) { best = d; best_s = s + t * len; }
    s += len;
  }
  if (s_at) *s_at = best_s;
  return best;
}

// Every position of the contour's section below `top` that lies outside the hole.
std::vector<std::string> outside_hole(const std::vector<std::string>& lines, const std::string& section,
                                      const Contour& hole, double top) {
  std::vector<std::string> bad;
  auto pts = router::_closed_polyline(hole);
  for (const auto& m : simulate(lines)) {
    if (m.section != section) continue;
    for (const auto& q : m.path) {
      if (q[2] >= top - 1e-9) continue;
      Point p = to_sheet(q);
      if (!_point_in_polygon(p, hole) && dist_to_path(p, pts) > 2e-3) {
        bad.push_back(lines[m.line]);
        break;
      }
    }
  }
  return bad;
}

// Every move of the section that goes below the tab top inside a tab stretch.
std::vector<std::string> through_tabs(const std::vector<std::string>& lines, const std::string& section,
                                      const std::vector<Point>& pts, const std::vector<router::TabInterval>& tabs,
                                      double tab_top) {
  std::vector<std::string> bad;
  for (const auto& m : simulate(lines)) {
    if (m.section != section) continue;
    for (const auto& q : m.path) {
      if (q[2] >= tab_top - 1e-6) continue;
      double s = 0;
      if (dist_to_path(to_sheet(q), pts, &s) > 1e-3) continue;
      bool inside = false;
      for (auto [a, b] : tabs) inside |= (s > a + 1e-3 && s < b - 1e-3);
      if (inside) {
        bad.push_back(lines[m.line]);
        break;
      }
    }
  }
  return bad;
}

const std::string kFirst = "; ==== Contour 1/1 (src 1) ====";

// The last pass of every contour as it walks the path: the lengths run in turn, each with its
// Z (the lead-in arc and the Z moves left out).
using Walk = std::vector<std::pair<double, double>>;  // (length, Z)
std::vector<Walk> last_pass_walks(const std::vector<std::string>& lines) {
  std::vector<Walk> walks;
  double x = 0, y = 0, z = 0;
  bool last = false;
  for (const std::string& l : lines) {
    if (l.rfind("; -- Pass ", 0) == 0) {
      const size_t slash = l.find('/');
      last = std::atoi(l.c_str() + 10) == std::atoi(l.c_str() + slash + 1);
      if (last) walks.emplace_back();
    }
    if (l.empty() || l[0] != 'G') continue;
    const std::string code = l.substr(0, l.find(';'));
    const auto wx = router_test::word(code, 'X'), wy = router_test::word(code, 'Y'), wz = router_test::word(code, 'Z');
    const double nx = wx.value_or(x), ny = wy.value_or(y);
    if (last && code.rfind("G1 ", 0) == 0 && (wx || wy) && !wz) walks.back().emplace_back(std::hypot(nx - x, ny - y), z);
    x = nx;
    y = ny;
    z = wz.value_or(z);
  }
  return walks;
}

// Checks that the contour's last pass (depth Z-6, tab top Z-5) runs each tab at the tab top
// for the tab's width and is cut through between them; returns the number of tabs.
size_t expect_tabs_of_width(const RouterJob& j, double width, const std::string& what) {
  const auto walks = last_pass_walks(program_lines(j));
  EXPECT_EQ(walks.size(), 1u) << what;
  if (walks.size() != 1) return 0;
  auto on_tab = [](double z) { return z > -5.5; };
  Walk runs;  // tab runs and cut runs in turn, joined across the start
  for (const auto& [len, z] : walks[0]) {
    if (!runs.empty() && on_tab(runs.back().second) == on_tab(z)) runs.back().first += len;
    else runs.emplace_back(len, z);
  }
  if (runs.size() > 1 && on_tab(runs.front().second) == on_tab(runs.back().second)) {
    runs.front().first += runs.back().first;
    runs.pop_back();
  }
  double cut = 0;
  size_t tabs = 0;
  for (const auto& [len, z] : runs) {
    if (!on_tab(z)) {
      cut += len;
      continue;
    }
    EXPECT_NEAR(len, width, 0.01) << what;
    ++tabs;
  }
  EXPECT_GT(cut, 0.0) << what;
  return tabs;
}

std::string refusal(const RouterJob& j) {
  try {
    _build_router_gcode(j);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(RouterHoles, EntriesStayInsideTheHole) {
  const Contour hole = square(15, 10, 10);
  const Contour outline{{0, 0}, {40, 0}, {40, 30}, {0, 30}};
  struct Case { std::string entry; double helix_radius; double start_t; };
  const std::vector<Case> cases = {
      {"straight", 0, 0.125}, {"straight", 0, 0.0},  // corner start: no room for the lead-in
      {"helix", 2.0, 0.125},  {"helix", 6.0, 0.125},  // a helix too wide for the hole
      {"helix", 2.0, 0.0},    {"ramp", 0, 0.3}};
  // the hole lies at the outline's centre: the outline must not be taken for a hole
  for (const Case& c : cases) {
    RouterJob j = base_job({hole, outline});
    j.material_thickness = 3;
    j.pass_depth = 1.5;
    j.entry_strategy = c.entry;
    j.helix_radius = c.helix_radius;
    j.entry_points_by_contour = {{"0", c.start_t}};
    auto lines = program_lines(j);
    auto bad = outside_hole(lines, "; ==== Contour 1/2 (src 1) ====", hole, 0.0);
    EXPECT_TRUE(bad.empty()) << c.entry << " r=" << c.helix_radius << " t=" << c.start_t << ": " << bad.front();
    // the outline keeps its lead-in outside, in the sheet's waste
    bool outside_seen = false;
    for (const auto& m : simulate(lines))
      if (m.section == "; ==== Contour 2/2 (src 2) ====" && m.rapid)
        outside_seen |= !_point_in_polygon(to_sheet(m.path.back()), outline);
    EXPECT_TRUE(outside_seen || c.entry == "ramp") << c.entry;
  }
}

TEST(RouterHoles, FallbacksWhenTheLeadInDoesNotFit) {
  const Contour hole = square(15, 10, 10);
  RouterJob j = base_job({hole, {{0, 0}, {40, 0}, {40, 30}, {0, 30}}});
  j.material_thickness = 1.5;
  j.pass_depth = 1.5;
  auto lines = program_lines(j);  // start at the corner (15, 10): plunge on the contour
  size_t p = std::find(lines.begin(), lines.end(), "; -- Pass 1/1 @ Z-1.500 --") - lines.begin();
  ASSERT_LT(p + 3, lines.size());
  EXPECT_EQ(lines[p + 1], "G0 X15 Y-10");
  EXPECT_EQ(lines[p + 2], "G1 F300 Z-1.5");
  EXPECT_EQ(lines[p + 3], "G1 F1200 X25 Y-10");
  j.entry_strategy = "helix";
  j.helix_radius = 6.0;  // no room for the helix: ramp along the contour
  j.entry_points_by_contour = {{"0", 0.125}};
  lines = program_lines(j);
  EXPECT_EQ(lines[p + 1], "G0 X20 Y-10");
  EXPECT_EQ(lines[p + 2], "G1 F300 Z0");
  EXPECT_EQ(lines[p + 3].rfind("G1 F1200 X25 Y-10 Z-", 0), 0u);
}

TEST(RouterTabs, StartPointIsMovedOffATab) {
  RouterJob j = base_job({square(0, 0, 10)});
  j.tabs_mode = "manual";
  j.tabs_width = 4;
  j.tabs_by_contour = Json::parse(R"({"0": [0.0]})");  // tab across the seam: (38, 40) and (0, 2)
  auto lines = program_lines(j);
  // the cut starts 1.5875 (the lead-in radius) past the tab's far edge
  size_t p3 = std::find(lines.begin(), lines.end(), "; -- Pass 3/3 @ Z-6.000 --") - lines.begin();
  ASSERT_LT(p3 + 13, lines.size());
  EXPECT_EQ(lines[p3 + 1], "G0 X2 Y1.587");  // safe and retract heights are equal: no Z move
  EXPECT_EQ(lines[p3 + 2], "G1 F300 Z-6");
  EXPECT_EQ(lines[p3 + 3], "G3 F1200 X3.588 Y0 I1.587 J0");
  auto pts = router::_closed_polyline(square(0, 0, 10));
  auto tabs = router::_tab_intervals(40, {0.0}, 4);
  EXPECT_TRUE(through_tabs(lines, kFirst, pts, tabs, -5.0).empty());
  // and the pass ends on the contour at the pass depth, without a plunge on the tab
  EXPECT_EQ(lines[p3 + 11], "G1 F300 Z-6");
  EXPECT_EQ(lines[p3 + 12], "G1 F1200 X3.587 Y0");
  EXPECT_EQ(lines[p3 + 13], "G0 Z5");
}

TEST(RouterTabs, EntriesNeverCutThroughATab) {
  struct Case { std::string entry; Json tabs; double width; double start_t; double height; };
  const std::vector<Case> cases = {
      {"ramp", Json::parse("[0.75]"), 4, 0.0, 3},       // the ramp runs across the tab
      {"ramp", Json::parse("[0.1, 0.6]"), 6, 0.1, 3},   // starts on a tab, ramps over another
      {"ramp", Json::parse("[0.125]"), 4, 0.125, 1},
      {"straight", Json::parse("[0.5]"), 6, 0.5, 2},    // entry point in the tab
      {"helix", Json::parse("[0.25]"), 4, 0.24, 2}};  // a tab around the whole contour is refused
  for (const Case& c : cases) {
    RouterJob j = base_job({square(0, 0, 10)});
    j.material_thickness = 6;
    j.pass_depth = 6;
    j.ramp_angle_deg = 10;
    j.entry_strategy = c.entry;
    j.tabs_mode = "manual";
    j.tabs_width = c.width;
    j.tabs_height = c.height;
    j.tabs_by_contour = {{"0", c.tabs}};
    j.entry_points_by_contour = {{"0", c.start_t}};
    auto lines = program_lines(j);
    std::vector<double> t_values;
    for (const auto& t : c.tabs) t_values.push_back(t.get<double>());
    std::sort(t_values.begin(), t_values.end());
    auto bad = through_tabs(lines, kFirst, router::_closed_polyline(square(0, 0, 10)),
                            router::_tab_intervals(40, t_values, c.width), -(6 - c.height));
    EXPECT_TRUE(bad.empty()) << c.entry << " tabs=" << c.tabs.dump() << " width=" << c.width << ": "
                             << bad.front();
  }
}

TEST(RouterTabs, RampOverATabRisesToTheTabTop) {
  RouterJob j = base_job({square(0, 0, 10)});
  j.material_thickness = 6;
  j.pass_depth = 6;
  j.ramp_angle_deg = 10;  // ramp of 34.03 mm down to Z-6
  j.entry_strategy = "ramp";
  j.tabs_mode = "manual";
  j.tabs_width = 4;
  j.tabs_height = 3;
  j.tabs_by_contour = Json::parse(R"({"0": [0.75]})");  // tab from 28 to 32 mm, top at Z-3
  auto lines = program_lines(j);
  const std::vector<std::string> want = {
      "G0 X0 Y0",          "G1 F300 Z0",         "G1 F1200 X10 Y0 Z-1.763", "G1 X10 Y-10 Z-3.527",
      "G1 X2 Y-10 Z-4.937", "G1 F300 Z-3",        "G1 F1200 X0 Y-10 Z-3",   "G1 X0 Y-8 Z-3",
      "G1 F300 Z-5.642",   "G1 F1200 X0 Y-5.972 Z-6"};
  size_t p = std::find(lines.begin(), lines.end(), "; -- Pass 1/1 @ Z-6.000 --") - lines.begin();
  ASSERT_LT(p + want.size(), lines.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + p + 1, lines.begin() + p + 1 + want.size()), want);
}

TEST(RouterHoles, APartInsideAHoleEntersFromTheHolesWaste) {
  const Contour island = square(25, 15, 10);
  const Contour hole{{10, 5}, {50, 5}, {50, 35}, {10, 35}};
  RouterJob j = base_job({island, hole, {{0, 0}, {60, 0}, {60, 40}, {0, 40}}});
  j.material_thickness = 2;
  j.entry_points_by_contour = Json::parse(R"({"0": 0.125, "1": 0.125})");
  auto lines = program_lines(j);
  // the island's entry lies outside the island, inside the hole
  auto in_hole = outside_hole(lines, "; ==== Contour 1/3 (src 1) ====", hole, 0.0);
  EXPECT_TRUE(in_hole.empty()) << in_hole.front();
  bool outside_island = false;
  for (const auto& m : simulate(lines))
    if (m.section == "; ==== Contour 1/3 (src 1) ====" && m.rapid)
      outside_island |= !_point_in_polygon(to_sheet(m.path.back()), island);
  EXPECT_TRUE(outside_island);
  auto bad = outside_hole(lines, "; ==== Contour 2/3 (src 2) ====", hole, 0.0);
  EXPECT_TRUE(bad.empty()) << bad.front();
}

// Tabs never join or cover a contour: on its last pass every contour runs each tab at the tab
// top for the tab's width and is cut through between them, on seeded random loops with
// spacings a little or well above the width.
TEST(RouterTabs, EveryContourIsCutThroughBetweenItsTabs) {
  std::mt19937 rng(80);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    const int corners = 3 + static_cast<int>(unit(rng) * 10);
    const double radius = 1 + 29 * unit(rng);
    Contour loop;
    for (int k = 0; k < corners; ++k) {
      const double a = 2 * M_PI * (k + 0.8 * unit(rng)) / corners, r = radius * (0.4 + 0.6 * unit(rng));
      loop.push_back({100 + r * std::cos(a), 100 + r * std::sin(a)});
    }
    RouterJob j = base_job({loop});
    j.tabs_mode = "auto";
    const double width = 1 + 9 * unit(rng);
    j.tabs_width = width;
    j.tabs_auto_spacing = width * (1.001 + 2 * unit(rng) * unit(rng));
    expect_tabs_of_width(j, width, "trial " + std::to_string(trial));
  }
}

TEST(RouterTabs, TabsThatCannotLeaveACutAreRefused) {
  RouterJob j = base_job({square(0, 0, 40)});
  j.tabs_mode = "auto";
  struct Row {
    double spacing, width;
    const char* message;
  } rows[] = {
      {5, 8, "Tab spacing (5.0 mm) must be larger than the tab width (8.0 mm): tabs that close together leave "
             "nothing cut between them"},
      {8, 8, "Tab spacing (8.0 mm) must be larger than the tab width (8.0 mm): tabs that close together leave "
             "nothing cut between them"},
      {8.5, 8, ""},
      {500, 800, ""},  // no contour is long enough for a tab
      {5, 0, ""},      // tabs of no width
  };
  for (const auto& row : rows) {
    j.tabs_auto_spacing = row.spacing;
    j.tabs_width = row.width;
    const std::string message = refusal(j);
    EXPECT_EQ(message, row.message) << row.spacing << " " << row.width;
    if (message.empty()) expect_tabs_of_width(j, row.width, "spacing " + std::to_string(row.spacing));
  }

  // 18 mm around, spacing 9, width 8: two tabs 6 mm apart would join; one is left
  j = base_job({{{0, 0}, {4.5, 0}, {4.5, 4.5}, {0, 4.5}}});
  j.tabs_mode = "auto";
  j.tabs_auto_spacing = 9;
  EXPECT_EQ(expect_tabs_of_width(j, 8, "18 mm around"), 1u);

  // manual tabs (the laser's tests hold the cases of the rule): refused when they touch or
  // cover the contour
  j = base_job({square(0, 0, 40), {{0, 0}, {2, 0}, {2, 1}, {0, 1}}});
  j.tabs_mode = "manual";
  j.tabs_by_contour = Json::parse(R"({"0": [0.99, 0.02]})");
  EXPECT_EQ(refusal(j), "Tabs of cut contour 1 at 99.0% and 2.0% of its length are closer than the tab width "
                        "(8.0 mm): nothing would be cut between them");
  j.tabs_by_contour = Json::parse(R"({"1": [0.5]})");
  EXPECT_EQ(refusal(j), "A tab 8.0 mm wide covers the whole of cut contour 2 (6.0 mm around): nothing of it "
                        "would be cut through");
  j.contours = {square(0, 0, 40)};
  j.tabs_by_contour = Json::parse(R"({"0": [0, 1, 0.5]})");  // 0 and 1 are one tab
  EXPECT_EQ(expect_tabs_of_width(j, 8, "manual"), 2u);
}
