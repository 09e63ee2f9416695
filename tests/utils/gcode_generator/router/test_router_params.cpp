/*
 * Checks how loosely typed router job fields turn into usable numbers and options, and how these
 * give cutting heights, depth passes, contour order and entry positions. Most tests take a fresh
 * base job, change a few fields and pass it through the normaliser, whose result then feeds the Z
 * level and tab height functions. The order and entry fraction functions are called directly with
 * JSON. Refusals are mostly tested by building a whole program, so a bad value counts as refused
 * at whichever stage throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "router_test_support.h"
#include "utils/gcode_generator/router/router_params.h"

using namespace gcode_generator;
using router_test::base_job;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns the exception text of a full build, or an empty string when the build succeeds, so
// callers read empty as "accepted". The G-code checker runs on successful builds alone; a problem
// it finds fails the test but still returns an empty string.
std::string error_of(const RouterJob& j) {
  try {
    EXPECT_TRUE(gcode_check::check_program(_build_router_gcode(j)).empty());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(RouterParams, ThicknessIsCheckedFirst) {
  // Integer zero, a negative and floating zero are all refused, so the bound itself is excluded,
  // while 0.001 further down passes.
  for (Json t : {Json(0), Json(-1.0), Json(0.0)}) {
    RouterJob j = base_job();
    j.material_thickness = t;
    j.safe_z = "not a number";  // would fail later, but the thickness decides
    EXPECT_THROW(_normalise_router_job(j), ValueError);
    EXPECT_EQ(error_of(j), "Router mode requires material_thickness > 0");
  }
  RouterJob j = base_job();
  j.material_thickness = 0.001;
  EXPECT_NO_THROW(_normalise_router_job(j));
}

// Options are trimmed and lower-cased, then compared as whole words: " Helix" is accepted, but
// "rampage" does not count as "ramp". Unknown words, blanks, null and numbers give the default
// instead of an exception, and "mixed" is another spelling of "manual".
TEST(RouterParams, TextOptionsFallBackToTheirDefaults) {
  struct Case { Json in; std::string want; };
  auto zo = [](Json v) { RouterJob j = base_job(); j.z_origin = v; return _normalise_router_job(j).z_origin_norm; };
  for (const Case& c : {Case{" Spoilboard ", "spoilboard"}, Case{"bottom", "top"}, Case{"", "top"}, Case{nullptr, "top"}})
    EXPECT_EQ(zo(c.in), c.want) << c.in.dump();
  auto tm = [](Json v) { RouterJob j = base_job(); j.tabs_mode = v; return _normalise_router_job(j).tabs_mode; };
  for (const Case& c : {Case{"Mixed", "manual"}, Case{" mixed ", "manual"}, Case{"AUTO ", "auto"}, Case{"on", "off"}, Case{1, "off"}})
    EXPECT_EQ(tm(c.in), c.want) << c.in.dump();
  auto es = [](Json v) { RouterJob j = base_job(); j.entry_strategy = v; return _normalise_router_job(j).entry_strategy; };
  for (const Case& c : {Case{" Helix", "helix"}, Case{"ramp", "ramp"}, Case{"rampage", "straight"}, Case{"   ", "straight"}})
    EXPECT_EQ(es(c.in), c.want) << c.in.dump();
  auto cd = [](Json v) { RouterJob j = base_job(); j.cut_direction = v; return _normalise_router_job(j).cut_direction; };
  for (const Case& c : {Case{"Conventional", "conventional"}, Case{"ccw", "climb"}, Case{nullptr, "climb"}})
    EXPECT_EQ(cd(c.in), c.want) << c.in.dump();
}

TEST(RouterParams, NumbersAreConvertedAndClamped) {
  RouterJob j = base_job();
  j.safe_z = 0;
  j.retract_z = -5;
  j.tool_diameter = 0;
  j.feed_rate_xy = 0.5;
  j.plunge_rate_z = 0;
  j.pass_depth = 0;
  // A fractional number loses its fraction rather than being rounded, so 12000.9 becomes 12000.
  j.spindle_rpm = 12000.9;
  // Stock may be negative, which cuts deeper than the material, so this value must come through
  // without a lower bound.
  j.axial_stock_to_leave = -0.2;
  j.ramp_angle_deg = 0;
  j.helix_angle_deg = 90;
  j.helix_radius = -1;
  j.tabs_auto_spacing = -3;
  // Text is converted before the bound applies: "-1" becomes -1 and then 0. On the next line true
  // converts to 1.
  j.tabs_width = "-1";
  j.tabs_height = true;
  RouterParams p = _normalise_router_job(j);
  EXPECT_EQ(p.safe_z, 0.1);
  EXPECT_EQ(p.retract_z, 0.1);
  EXPECT_EQ(p.tool_diameter, 0.01);
  // The radius comes from the clamped diameter: 0 is raised to 0.01, and half of that is 0.005.
  EXPECT_EQ(p.tool_radius, 0.005);
  EXPECT_EQ(p.feed_rate_xy, 1.0);
  EXPECT_EQ(p.plunge_rate_z, 1.0);
  EXPECT_EQ(p.pass_depth, 0.01);
  EXPECT_EQ(p.spindle_rpm, 12000);
  EXPECT_EQ(p.axial_stock_to_leave, -0.2);
  EXPECT_EQ(p.ramp_angle_deg, 0.1);
  EXPECT_EQ(p.helix_angle_deg, 89.0);
  EXPECT_EQ(p.helix_radius, 0.0);
  EXPECT_EQ(p.tabs_auto_spacing, 0.0);
  EXPECT_EQ(p.tabs_width, 0.0);
  EXPECT_EQ(p.tabs_height, 1.0);

  j = base_job();
  j.safe_z = "12.5";
  j.spindle_rpm = "12000";
  j.tool_diameter = 6.0;
  j.ramp_angle_deg = kNaN;  // the bound wins against NaN
  j.safe_z = kNaN;
  p = _normalise_router_job(j);
  EXPECT_EQ(p.safe_z, 0.1);
  EXPECT_EQ(p.spindle_rpm, 12000);
  EXPECT_EQ(p.tool_radius, 3.0);
  // NaN ends on the lower bound 0.1 for safe_z but on the upper bound 89 for the angle.
  EXPECT_EQ(p.ramp_angle_deg, 89.0);
  j.spindle_rpm = -300;
  EXPECT_EQ(_normalise_router_job(j).spindle_rpm, 0);
}

// Containers of the wrong kind are replaced by empty ones instead of refused, so later code can
// count on an object or an array.
TEST(RouterParams, MapsAndListOfTheWrongKindBecomeEmpty) {
  RouterJob j = base_job();
  j.tabs_by_contour = Json::array({1});
  j.entry_points_by_contour = nullptr;
  j.contour_order = Json::object({{"a", 1}});
  RouterParams p = _normalise_router_job(j);
  EXPECT_TRUE(p.tabs_by_contour.is_object() && p.tabs_by_contour.empty());
  EXPECT_TRUE(p.entry_points_by_contour.is_object() && p.entry_points_by_contour.empty());
  EXPECT_TRUE(p.contour_order.is_array() && p.contour_order.empty());
}

TEST(RouterParams, UnconvertibleAndNonFiniteValuesAreRefused) {
  auto fails = [](auto&& set) {
    // The job needs a real contour here, because one case below overwrites a corner of it.
    RouterJob j = base_job({router_test::square(0, 0, 10)});
    set(j);
    return !error_of(j).empty();
  };
  // Whole-number text such as "12000" is accepted for the spindle speed, but text with a fraction
  // is refused, although the number 12000.9 is merely truncated.
  EXPECT_TRUE(fails([](RouterJob& j) { j.spindle_rpm = "12000.5"; }));
  EXPECT_TRUE(fails([](RouterJob& j) { j.spindle_rpm = kInf; }));
  EXPECT_TRUE(fails([](RouterJob& j) { j.pass_depth = "deep"; }));
  EXPECT_TRUE(fails([](RouterJob& j) { j.feed_rate_xy = nullptr; }));
  // Thickness must be a real number: text is refused here even when it reads as a valid one,
  // unlike in several other fields.
  EXPECT_TRUE(fails([](RouterJob& j) { j.material_thickness = "6"; }));
  // values that would stay non-finite in the program
  EXPECT_TRUE(fails([](RouterJob& j) { j.material_thickness = kNaN; }));
  EXPECT_TRUE(fails([](RouterJob& j) { j.material_thickness = kInf; }));
  // A lower bound catches NaN but lets infinity through, so infinity needs a refusal of its own.
  EXPECT_TRUE(fails([](RouterJob& j) { j.safe_z = kInf; }));
  EXPECT_TRUE(fails([](RouterJob& j) { j.feed_rate_xy = "inf"; }));
  EXPECT_TRUE(fails([](RouterJob& j) { j.axial_stock_to_leave = kNaN; }));
  EXPECT_TRUE(fails([](RouterJob& j) { j.helix_radius = kInf; }));
  EXPECT_TRUE(fails([](RouterJob& j) { j.contours[0][2].x = kNaN; }));
  EXPECT_TRUE(fails([](RouterJob& j) { j.origin_anchor = {kInf, 0.0}; }));
  EXPECT_EQ(error_of([] { RouterJob j = base_job(); j.safe_z = kInf; return j; }()),
            "Router safe_z must be a finite number");
}

TEST(RouterZLevels, PassDepthsTable) {
  struct Case {
    std::string origin;
    double thickness, pass_depth, stock;
    bool final_pass;
    double final_stock;
    std::vector<double> want;
  };
  // Passes step down by pass_depth and the last stops at thickness less stock: 6 mm with 0.5 stock
  // gives -2, -4, -5.5. The final pass is added at its own stock height, here -6, unless the cut
  // already ends there; it may even lie higher, as -5 after -5.5. A spoilboard origin adds the
  // thickness to each level. Three steps of 0.7 fall just short of 2.1 in floating point, so a
  // fourth pass follows.
  const std::vector<Case> cases = {
      {"top", 6, 2, 0, false, 0, {-2, -4, -6}},
      {"top", 6, 2, 0, true, 0, {-2, -4, -6}},
      {"top", 6, 2, 0.5, false, 0, {-2, -4, -5.5}},
      {"top", 6, 2, 0.5, true, 0, {-2, -4, -5.5, -6}},
      {"top", 6, 2, 0.5, true, 0.2, {-2, -4, -5.5, -5.8}},
      {"top", 6, 2, 0.5, true, 1.0, {-2, -4, -5.5, -5}},
      {"spoilboard", 6, 2, 0, false, 0, {4, 2, 0}},
      {"spoilboard", 6, 2, 0.5, true, 0, {4, 2, 0.5, 0}},
      {"top", 6, 2.5, 0, false, 0, {-2.5, -5, -6}},
      {"top", 6, 10, 0, false, 0, {-6}},
      {"top", 2.1, 0.7, 0, false, 0, {-0.7, -1.4, -2.0999999999999996, -2.1}},
      {"spoilboard", 18, 6, 0.2, true, 0.2, {12, 6, 18 - 17.8}},
      {"top", 6, 2, 6, false, 0, {0.0}},
      {"top", 6, 2, 7, true, 0, {1.0, -6.0}},
      {"top", 6, 2, -0.5, false, 0, {-2, -4, -6, -6.5}},
      {"top", 0.3, 1.0, 0, false, 0, {-0.3}},
      {"top", 6, 2, 1e300, false, 0, {1e300}},  // a pass count far below one is still one pass
  };
  for (const Case& c : cases) {
    RouterJob j = base_job();
    j.z_origin = c.origin;
    j.material_thickness = c.thickness;
    j.pass_depth = c.pass_depth;
    j.axial_stock_to_leave = c.stock;
    j.final_pass = c.final_pass;
    j.final_pass_axial_stock_to_leave = c.final_stock;
    RouterZLevels z = _router_z_levels(_normalise_router_job(j));
    // The vectors are compared exactly, which is why rounded results such as 18 - 17.8 appear in
    // the table as computed.
    EXPECT_EQ(z.pass_depths, c.want) << c.origin << " t=" << c.thickness << " d=" << c.pass_depth
                                     << " stock=" << c.stock;
  }
}

TEST(RouterZLevels, SafeAndRetractHeightsAndTabTops) {
  RouterJob j = base_job();
  j.safe_z = 10;
  j.retract_z = 5;
  RouterParams p = _normalise_router_job(j);
  RouterZLevels z = _router_z_levels(p);
  EXPECT_EQ(z.safe_abs, 10);
  EXPECT_EQ(z.retract_abs, 5);
  EXPECT_EQ(_router_tab_limit_z(p), -5);
  j.z_origin = "spoilboard";
  p = _normalise_router_job(j);
  z = _router_z_levels(p);
  // Heights are given above the top face, so a spoilboard origin adds the 6 mm thickness: 10
  // becomes 16 and 5 becomes 11. Tab tops count from the bottom face: -6 + 1 = -5 before, 0 + 1 =
  // 1 now.
  EXPECT_EQ(z.safe_abs, 16);
  EXPECT_EQ(z.retract_abs, 11);
  EXPECT_EQ(z.z_top, 6);
  EXPECT_EQ(_router_tab_limit_z(p), 1);
  j.tabs_height = 7;
  // A 7 mm tab in 6 mm material stays at 7 with this origin, whereas with the top origin below it
  // stops at the top face.
  EXPECT_EQ(_router_tab_limit_z(_normalise_router_job(j)), 7);
  j.z_origin = "top";
  double top = _router_tab_limit_z(_normalise_router_job(j));
  EXPECT_EQ(top, 0.0);
  // Negative zero equals zero in the comparison above, so the sign has to be tested separately.
  EXPECT_TRUE(std::signbit(top));  // negative zero: tabs crossed at the top face
}

TEST(RouterZLevels, PassCountHasACap) {
  RouterJob j = base_job();
  j.material_thickness = 100;
  j.pass_depth = 0.1;  // 1000 passes: allowed
  // The cap is inclusive: 100 / 0.1 is exactly 1000 passes.
  EXPECT_EQ(_router_z_levels(_normalise_router_job(j)).pass_depths.size(), 1000u);
  j.pass_depth = 0.01;  // ten thousand: refused
  try {
    _router_z_levels(_normalise_router_job(j));
    // Without this line the test would pass if nothing were thrown.
    FAIL() << "expected a refusal";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Router job needs more than 1000 depth passes; increase pass_depth");
  }
}

TEST(RouterOrder, ProcessIndicesAndEntryFractions) {
  Json order = Json::parse(R"([3, 3, "1", 7, -2, 2.9, null])");
  // Entries are converted to whole indices; repeats, out-of-range values and null are dropped, and
  // contours not listed follow in ascending order. Here 3, "1" and 2.9 give 3, 1, 2, and the
  // missing 0 comes last.
  EXPECT_EQ(_router_process_indices(order, 4), (std::vector<size_t>{3, 1, 2, 0}));
  EXPECT_EQ(_router_process_indices(Json::parse(R"(["2", 0, 2, 7, "x", -1, 1.9])"), 4),
            (std::vector<size_t>{2, 0, 1, 3}));
  // Text with a decimal point is not an index, so "2.0" is dropped, while true counts as 1 and
  // goes first.
  EXPECT_EQ(_router_process_indices(Json::parse(R"(["x", 9, "2.0", true])"), 4), (std::vector<size_t>{1, 0, 2, 3}));
  EXPECT_EQ(_router_process_indices(Json::parse(R"(["x", 9, -0.5])"), 3), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(_router_process_indices(Json("0,1"), 2), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(_router_process_indices(Json::array(), 0), (std::vector<size_t>{}));

  struct Case { Json map; double want; };
  const std::vector<Case> cases = {
      {Json::parse(R"({"3": 0.25})"), 0.25}, {Json::parse(R"({"3": "x"})"), 0.0},
      {Json::parse(R"({"3": " 0.5 "})"), 0.5}, {Json::parse(R"({"3": 1.7})"), 1.0},
      {Json::parse(R"({"3": -0.2})"), 0.0},  {Json::parse(R"({"3": "abc"})"), 0.0},
      {Json::parse(R"({"3": "NaN"})"), 1.0}, {Json::parse(R"({"3": "-inf"})"), 0.0},
      {Json::parse(R"({"03": 0.5})"), 0.0},  {Json::parse(R"({"3": null})"), 0.0},
      {Json::parse(R"({"3": true})"), 1.0},  {Json::parse(R"({"3": [0.5]})"), 0.0}};
  // The key must be the index written plainly, so "03" does not match contour 3 and gives 0.
  // Values are held between 0 and 1, with NaN ending at 1; null, lists and unreadable text give 0.
  for (const Case& c : cases) EXPECT_EQ(_router_entry_fraction(c.map, 3), c.want) << c.map.dump();
}
