// Settings of a sheet job: defaults, reads, conversions, bounds, legacy keys, per-sheet
// entries, origin keys, and the machine values refused before anything is generated.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/errors.h"
#include "utils/gcode_generator/sheet/sheet_settings.h"

using namespace gcode_generator;

namespace {

// Most cases concern a single sheet, so the index defaults to 0. It selects the entry in the
// per-sheet maps.
SheetSettings read(const Json& settings, int64_t sheet_index = 0) { return _read_sheet_settings(settings, sheet_index); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(SheetSettings, EmptySettingsGiveTheDefaults) {
  // Several of these values are derived and not fixed, so changing one default can move others.
  // The checks further down show which keys they follow.
  const SheetSettings s = read(Json::object());
  EXPECT_EQ(s.machine_type, "laser");
  EXPECT_EQ(s.max_feed, 8000.0);
  EXPECT_EQ(s.max_s, 1000.0);
  EXPECT_EQ(s.cut_speed, 1000.0);
  EXPECT_EQ(s.power_pct, 80.0);
  EXPECT_EQ(s.passes, 1);
  EXPECT_EQ(s.kerf, 0.0);
  EXPECT_FALSE(s.air_assist);
  EXPECT_EQ(s.laser_mode, "M4");
  EXPECT_EQ(s.engrave_raster_speed_val, 3000.0);
  EXPECT_EQ(s.engrave_vector_speed_val, 3000.0);
  EXPECT_EQ(s.engrave_overscan_val, 5.0);
  EXPECT_EQ(s.engrave_skip_distance_val, 15.0);
  EXPECT_EQ(s.engrave_power_pct, 30.0);
  EXPECT_EQ(s.engrave_mode_val, "M4");
  EXPECT_EQ(s.rotary_axis_val, "Y");
  EXPECT_EQ(s.rotary_object_diameter_val, 50.0);
  // This is an S value and not a percentage: the default engraving power of 30 percent on a
  // maximum of 1000 gives 300.
  EXPECT_EQ(s.rotary_laser_power_val, 300);
  // The rotary feed has a fallback of its own when no vector speed is given, so it is 1500 here
  // although the vector speed defaults to 3000.
  EXPECT_EQ(s.rotary_laser_feed_val, 1500.0);
  EXPECT_EQ(s.rotary_laser_passes_val, 1);
  EXPECT_EQ(s.material_thickness, 0.0);
  // Without a retract height of its own the setting takes the value of safe_z, which defaults to
  // 10.
  EXPECT_EQ(s.retract_z_val, 10.0);
  EXPECT_EQ(s.feed_rate_xy_val, 1000.0);
  // The plunge rate defaults to a fifth of the cut speed, so 1000 gives 200.
  EXPECT_EQ(s.plunge_rate_z_val, 200.0);
  EXPECT_EQ(s.spindle_rpm_val, 12000);
  EXPECT_EQ(s.router_tool_diameter_val, 3.175);
  EXPECT_EQ(s.router_helix_angle_val, 5.0);
  EXPECT_EQ(s.router_tabs_mode_val, "off");
  EXPECT_EQ(s.laser_tab_power_val, 30.0);
  EXPECT_EQ(s.laser_tabs_on_passes_val, 3);
  EXPECT_EQ(s.router_tabs_for_sheet, Json::object());
  EXPECT_EQ(s.router_order_for_sheet, Json::array());
  EXPECT_EQ(s.origin_mode_val, "auto");
  EXPECT_TRUE(s.raw_origin_anchor.is_null());
}

TEST(SheetSettings, NotAnObjectFails) {
  // A null is refused like an array; only an empty object stands for "all defaults".
  EXPECT_THROW(read(Json()), TypeError);
  EXPECT_THROW(read(Json::array({1, 2})), TypeError);
}

// One key, one value, what one normalised number becomes.
struct NumberCase {
  const char* what;
  Json settings;
  // Returning double lets integer and floating fields share one table. The integers here are small
  // enough to convert exactly.
  std::function<double(const SheetSettings&)> get;
  double expected;
};

class SheetNumbers : public testing::TestWithParam<NumberCase> {};

TEST_P(SheetNumbers, Normalise) {
  const auto& c = GetParam();
  // The whole settings object is read for each case, so an exception raised for an unrelated key
  // fails the case too.
  const double got = c.get(read(c.settings));
  // NaN compares unequal even to itself, so an expected NaN needs its own test.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got)) << c.what;
  } else {
    EXPECT_DOUBLE_EQ(got, c.expected) << c.what;
  }
}

// Makes a getter for one field. The lambda captures nothing, and the cast covers the integer
// fields such as passes.
#define GET(field) [](const SheetSettings& s) { return static_cast<double>(s.field); }

// The rows mark the edges of each rule. For some keys, such as safe_z, the number 0 takes the
// default but the text "0" is kept. A rotary power up to 100 is a percentage and a larger one an
// absolute S value, so 100 gives 1000 but 100.5 gives 100. Halves round to the even number: 25
// percent of 10 is 2.5 and gives 2. NaN ends at the upper bound for cut speed and laser power, yet
// at 0 for rotary power. The default plunge rate comes from the capped cut speed: 10000 is cut to
// 8000 and gives 1600.
INSTANTIATE_TEST_SUITE_P(
    Keys, SheetNumbers,
    testing::Values(
        NumberCase{"cut speed capped", {{"cut_speed", 12000}}, GET(cut_speed), 8000.0},
        NumberCase{"negative cut speed kept", {{"cut_speed", -5}}, GET(cut_speed), -5.0},
        NumberCase{"NaN cut speed ends at max", {{"cut_speed", "nan"}}, GET(cut_speed), 8000.0},
        NumberCase{"power above 100", {{"laser_power", 150}}, GET(power_pct), 100.0},
        NumberCase{"power below 0", {{"laser_power", -10}}, GET(power_pct), 0.0},
        NumberCase{"power as text", {{"laser_power", " 55 "}}, GET(power_pct), 55.0},
        NumberCase{"power NaN", {{"laser_power", "nan"}}, GET(power_pct), 100.0},
        NumberCase{"passes 0", {{"passes", 0}}, GET(passes), 1},
        NumberCase{"passes float truncated", {{"passes", 2.9}}, GET(passes), 2},
        NumberCase{"passes text", {{"passes", "3"}}, GET(passes), 3},
        NumberCase{"engrave speed feeds both", {{"engrave_speed", 5000}}, GET(engrave_raster_speed_val), 5000.0},
        NumberCase{"specific vector speed wins", {{"engrave_speed", 5000}, {"engrave_vector_speed", 1200}},
                   GET(engrave_vector_speed_val), 1200.0},
        NumberCase{"raster speed 0 is no fallback", {{"engrave_raster_speed", 0}}, GET(engrave_raster_speed_val), 0.0},
        NumberCase{"engrave speed capped", {{"engrave_speed", 12000}}, GET(engrave_vector_speed_val), 8000.0},
        NumberCase{"angle empty", {{"engrave_angle", ""}}, GET(engrave_angle_val), 0.0},
        NumberCase{"angle text", {{"engrave_angle", "45"}}, GET(engrave_angle_val), 45.0},
        NumberCase{"angle above 90", {{"engrave_angle", 120}}, GET(engrave_angle_val), 90.0},
        NumberCase{"angle below 0", {{"engrave_angle", -15}}, GET(engrave_angle_val), 0.0},
        NumberCase{"engrave passes true", {{"engrave_passes", true}}, GET(engrave_passes_val), 1},
        NumberCase{"diameter 0 takes default", {{"rotary_object_diameter", 0}}, GET(rotary_object_diameter_val), 50.0},
        NumberCase{"diameter text 0", {{"rotary_object_diameter", "0"}}, GET(rotary_object_diameter_val), 0.0},
        NumberCase{"rotary power percent", {{"rotary_laser_power", 50}}, GET(rotary_laser_power_val), 500},
        NumberCase{"rotary power 100 is percent", {{"rotary_laser_power", 100}}, GET(rotary_laser_power_val), 1000},
        NumberCase{"rotary power absolute half even", {{"rotary_laser_power", 100.5}}, GET(rotary_laser_power_val), 100},
        NumberCase{"rotary power capped", {{"rotary_laser_power", 2000}}, GET(rotary_laser_power_val), 1000},
        NumberCase{"rotary power huge", {{"rotary_laser_power", 1e300}}, GET(rotary_laser_power_val), 1000},
        NumberCase{"rotary power negative", {{"rotary_laser_power", -20}}, GET(rotary_laser_power_val), 0},
        NumberCase{"rotary power 0.05", {{"rotary_laser_power", 0.05}}, GET(rotary_laser_power_val), 0},
        NumberCase{"rotary power NaN", {{"rotary_laser_power", "nan"}}, GET(rotary_laser_power_val), 0},
        NumberCase{"rotary power 25 of 10", {{"rotary_laser_power", 25}, {"machine_max_laser_power_s", 10}},
                   GET(rotary_laser_power_val), 2},
        NumberCase{"rotary power bad text", {{"rotary_laser_power", "abc"}, {"engrave_power", 40}},
                   GET(rotary_laser_power_val), 400},
        NumberCase{"rotary power from raw engrave power", {{"engrave_power", 150}}, GET(rotary_laser_power_val), 150},
        NumberCase{"rotary power null uses bounded", {{"rotary_laser_power", nullptr}, {"engrave_power", 150}},
                   GET(rotary_laser_power_val), 1000},
        NumberCase{"rotary feed empty", {{"rotary_laser_feed", ""}, {"engrave_vector_speed", 2000}},
                   GET(rotary_laser_feed_val), 2000.0},
        NumberCase{"rotary feed capped", {{"rotary_laser_feed", 9000}}, GET(rotary_laser_feed_val), 8000.0},
        NumberCase{"rotary feed ignores legacy", {{"engrave_speed", 2500}}, GET(rotary_laser_feed_val), 1500.0},
        NumberCase{"rotary feed from vector 0", {{"engrave_vector_speed", 0}}, GET(rotary_laser_feed_val), 0.0},
        NumberCase{"rotary passes from engrave", {{"engrave_passes", 4}}, GET(rotary_laser_passes_val), 4},
        NumberCase{"safe z 0 default", {{"safe_z", 0}}, GET(safe_z_val), 10.0},
        NumberCase{"safe z text 0", {{"safe_z", "0"}}, GET(safe_z_val), 0.0},
        NumberCase{"retract follows safe z", {{"safe_z", 25}}, GET(retract_z_val), 25.0},
        NumberCase{"xy feed default follows capped cut", {{"cut_speed", 10000}}, GET(feed_rate_xy_val), 8000.0},
        NumberCase{"plunge default follows capped cut", {{"cut_speed", 10000}}, GET(plunge_rate_z_val), 1600.0},
        NumberCase{"plunge default floor", {{"cut_speed", 250}}, GET(plunge_rate_z_val), 50.0},
        NumberCase{"plunge default 251", {{"cut_speed", 251}}, GET(plunge_rate_z_val), 50.2},
        NumberCase{"plunge not capped", {{"plunge_rate_z", 9000}}, GET(plunge_rate_z_val), 9000.0},
        NumberCase{"spindle text", {{"spindle_rpm", "18000"}}, GET(spindle_rpm_val), 18000},
        NumberCase{"spindle truncated", {{"spindle_rpm", 12000.9}}, GET(spindle_rpm_val), 12000},
        NumberCase{"pass depth text", {{"pass_depth", " 0.5 "}}, GET(pass_depth_val), 0.5},
        NumberCase{"tool diameter floor", {{"router_tool_diameter", -3}}, GET(router_tool_diameter_val), 0.01},
        NumberCase{"tab width text 0", {{"router_tab_width", "0"}}, GET(router_tab_width_val), 0.0},
        NumberCase{"tab spacing true", {{"router_tabs_auto_spacing", true}}, GET(router_tabs_auto_spacing_val), 1.0},
        NumberCase{"tab power 0", {{"laser_tab_power", 0}}, GET(laser_tab_power_val), 0.0},
        NumberCase{"tab power null", {{"laser_tab_power", nullptr}}, GET(laser_tab_power_val), 30.0},
        NumberCase{"tab power bad text", {{"laser_tab_power", ""}}, GET(laser_tab_power_val), 30.0},
        NumberCase{"tab power 150", {{"laser_tab_power", 150}}, GET(laser_tab_power_val), 100.0},
        NumberCase{"tab power NaN", {{"laser_tab_power", "nan"}}, GET(laser_tab_power_val), 100.0},
        NumberCase{"tab power -inf", {{"laser_tab_power", "-inf"}}, GET(laser_tab_power_val), 0.0},
        NumberCase{"tabs on passes text 0", {{"laser_tabs_on_passes", "0"}}, GET(laser_tabs_on_passes_val), 1},
        NumberCase{"tabs on passes 0", {{"laser_tabs_on_passes", 0}}, GET(laser_tabs_on_passes_val), 3},
        NumberCase{"tabs on passes 2.9", {{"laser_tabs_on_passes", 2.9}}, GET(laser_tabs_on_passes_val), 2},
        NumberCase{"helix pitch", {{"router_helix_pitch", 2}}, GET(router_helix_angle_val),
                   std::atan(2.0 / (2.0 * M_PI)) * 180.0 / M_PI},
        NumberCase{"helix pitch negative", {{"router_helix_pitch", -3}}, GET(router_helix_angle_val), 0.0},
        NumberCase{"helix pitch bad text", {{"router_helix_pitch", "x"}}, GET(router_helix_angle_val), 5.0},
        NumberCase{"helix pitch small radius", {{"router_helix_pitch", 2}, {"router_helix_radius", -1}},
                   GET(router_helix_angle_val), 5.0},
        NumberCase{"helix angle present wins", {{"router_helix_pitch", 2}, {"router_helix_angle", nullptr}},
                   GET(router_helix_angle_val), 5.0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SheetSettings, HelixPitchOfTwoOnRadiusOne) {
  // The angle is atan(pitch / (2 * pi * radius)): 2 / 6.283 is 0.318, which is about 17.657
  // degrees. The table above repeats the formula, so this literal guards against the same mistake
  // in both.
  EXPECT_NEAR(read({{"router_helix_pitch", 2}}).router_helix_angle_val, 17.657, 0.001);
}

TEST(SheetSettings, ModeTextsAndWords) {
  // Mode words are trimmed and compared without regard to case before the choice is made.
  EXPECT_EQ(read({{"machine_type", " Router "}}).machine_type, "router");
  EXPECT_EQ(read({{"machine_type", "Rotary"}}).machine_type, "rotary");
  // Unknown words, blanks and values that are not text all fall back to laser instead of failing,
  // so a misspelt machine type selects the laser checks.
  for (const Json& v : {Json("cnc"), Json(), Json(""), Json(false), Json(1)}) {
    EXPECT_EQ(read({{"machine_type", v}}).machine_type, "laser") << v.dump();
  }
  // The axis is normalised to upper case, unlike the other modes. Anything that is not X becomes
  // Y.
  EXPECT_EQ(read({{"rotary_axis", " x "}}).rotary_axis_val, "X");
  for (const Json& v : {Json("y"), Json("Z"), Json(""), Json(), Json(0)}) {
    EXPECT_EQ(read({{"rotary_axis", v}}).rotary_axis_val, "Y") << v.dump();
  }
  EXPECT_EQ(read({{"z_origin", " Spoilboard "}}).z_origin_val, "spoilboard");
  EXPECT_EQ(read({{"z_origin", "bottom"}}).z_origin_val, "bottom");
  EXPECT_EQ(read({{"router_entry_strategy", " Helix "}}).router_entry_strategy_val, "helix");
  // The strategy is only trimmed and lowered, not matched against a list, so a blank text stays
  // empty and does not turn into the default.
  EXPECT_EQ(read({{"router_entry_strategy", "   "}}).router_entry_strategy_val, "");
  EXPECT_EQ(read({{"router_cut_direction", "CONVENTIONAL"}}).router_cut_direction_val, "conventional");
  // A number is turned into text and kept, which shows that the tab modes are not checked against
  // known words here. Code that uses them has to cope with values such as "1" or "mixed".
  EXPECT_EQ(read({{"router_tabs_mode", 1}}).router_tabs_mode_val, "1");
  EXPECT_EQ(read({{"laser_tabs_mode", "mixed"}}).laser_tabs_mode_val, "mixed");
  EXPECT_EQ(read({{"origin_mode", " ViewBox "}}).origin_mode_val, "viewbox");
  EXPECT_EQ(read({{"origin_mode", "Part"}}).origin_mode_val, "part");
  // The origin mode is checked against known words, and whatever is not among them becomes "auto".
  for (const Json& v : {Json("corner"), Json(""), Json()}) {
    EXPECT_EQ(read({{"origin_mode", v}}).origin_mode_val, "auto") << v.dump();
  }
}

// Only the two laser-on words ever reach a program.
TEST(SheetSettings, LaserModesAreOnlyM3OrM4) {
  struct Case {
    Json value;
    const char* expected;
  };
  // The whole trimmed text must equal one of the two words. A text that merely starts with M3,
  // such as the one with a second line, gives M4, so no extra command can be carried into the
  // program. The number 3 is not read as M3 either.
  for (const Case& c : {Case{"m3", "M3"}, Case{" m3", "M3"}, Case{" M3\t", "M3"}, Case{"m4", "M4"},
                        Case{"M5", "M4"}, Case{"G1", "M4"}, Case{"M3\nG0 X999", "M4"}, Case{3, "M4"},
                        Case{nullptr, "M4"}, Case{"", "M4"}}) {
    EXPECT_EQ(read({{"laser_mode", c.value}}).laser_mode, c.expected) << c.value.dump();
    // The engraving key follows the same rule as the cutting key, so each value is tried on both.
    EXPECT_EQ(read({{"engrave_laser_mode", c.value}}).engrave_mode_val, c.expected) << c.value.dump();
  }
}

// Texts that say no are false for every flag; other non-empty texts are true.
TEST(SheetSettings, FlagsGivenAsText) {
  // Besides the words for no, in whatever case or spacing, the list holds the values that count as
  // empty: false, 0, null, the empty text and an empty array.
  for (const Json& v : {Json("false"), Json("0"), Json("off"), Json("no"), Json(""), Json(" False "),
                        Json("NO"), Json(false), Json(0), Json(), Json::array()}) {
    // One value is given to seven flags at once. The last two are the legacy tab switches, which
    // have no flag of their own in the result and show up as the tab modes "off" or "auto".
    const SheetSettings s = read({{"air_assist", v},
                                  {"engrave_cross_hatch", v},
                                  {"rotary_dir_invert", v},
                                  {"final_pass", v},
                                  {"router_coolant", v},
                                  {"router_tabs_enabled", v},
                                  {"laser_tabs_enabled", v}});
    EXPECT_FALSE(s.air_assist) << v.dump();
    EXPECT_FALSE(s.engrave_cross_hatch_val) << v.dump();
    EXPECT_FALSE(s.rotary_dir_invert_val) << v.dump();
    EXPECT_FALSE(s.final_pass_val) << v.dump();
    EXPECT_FALSE(s.router_coolant_val) << v.dump();
    EXPECT_EQ(s.router_tabs_mode_val, "off") << v.dump();
    EXPECT_EQ(s.laser_tabs_mode_val, "off") << v.dump();
  }
  // The number 2 is included to show that a non-zero number counts as true, not just 1.
  for (const Json& v : {Json("true"), Json("yes"), Json("on"), Json("1"), Json(true), Json(2)}) {
    const SheetSettings s = read({{"air_assist", v}, {"final_pass", v}, {"router_tabs_enabled", v}});
    EXPECT_TRUE(s.air_assist) << v.dump();
    EXPECT_TRUE(s.final_pass_val) << v.dump();
    EXPECT_EQ(s.router_tabs_mode_val, "auto") << v.dump();
  }
}

TEST(SheetSettings, LegacyTabKeysOnlyWhenTheCurrentKeyIsAbsent) {
  EXPECT_EQ(read({{"router_tabs_enabled", true}}).router_tabs_mode_val, "auto");
  // Presence of the current key decides, not its value. A null or empty mode still hides the
  // legacy switch, so the result is "off" although the switch is true.
  EXPECT_EQ(read({{"router_tabs_enabled", true}, {"router_tabs_mode", nullptr}}).router_tabs_mode_val, "off");
  EXPECT_EQ(read({{"laser_tabs_enabled", true}}).laser_tabs_mode_val, "auto");
  EXPECT_EQ(read({{"laser_tabs_enabled", true}, {"laser_tabs_mode", ""}}).laser_tabs_mode_val, "off");
}

TEST(SheetSettings, PerSheetEntries) {
  // The outer key is the sheet index written as text and the inner one the contour. The two sheets
  // hold different entries, so reading sheet 1 would show a mix-up with sheet 0.
  const Json tabs = {{"1", {{"0", {0.25}}}}, {"0", {{"2", {0.5}}}}};
  SheetSettings s = read({{"tabs_map", tabs}}, 1);
  EXPECT_EQ(s.router_tabs_for_sheet, tabs["1"]);
  // Router and laser tabs are read from the same map, so one entry serves whichever machine the
  // job is for.
  EXPECT_EQ(s.laser_tabs_for_sheet, tabs["1"]);
  // A null entry, like a map of the wrong type below it, gives an empty object, so later code can
  // look up contours without testing for null.
  EXPECT_EQ(read({{"tabs_map", {{"0", nullptr}}}}).laser_tabs_for_sheet, Json::object());
  EXPECT_EQ(read({{"tabs_map", Json::array({1})}}).laser_tabs_for_sheet, Json::object());

  const Json entries = {{"0", {{"0", 0.5}}}};
  // The mode word is trimmed and lowered here too. Without the manual mode the same map is
  // ignored, as the next check shows, so stored entries have no effect until manual mode is
  // chosen.
  EXPECT_EQ(read({{"entry_points_map", entries}, {"router_entry_mode", " Manual "}}).router_entry_for_sheet,
            entries["0"]);
  EXPECT_EQ(read({{"entry_points_map", entries}}).router_entry_for_sheet, Json::object());
  // The order is a list of contour indices and also needs its mode set to manual. An object in its
  // place, as below, is dropped in favour of an empty list.
  EXPECT_EQ(read({{"contour_order_map", {{"0", {2, 0, 1}}}}, {"router_order_mode", "manual"}}).router_order_for_sheet,
            Json::array({2, 0, 1}));
  EXPECT_EQ(read({{"contour_order_map", {{"0", {{"a", 1}}}}}, {"router_order_mode", "manual"}}).router_order_for_sheet,
            Json::array());
}

TEST(SheetSettings, ConversionErrorsEndTheJobWhateverTheMachineType) {
  // Every bad value is tried with every machine type, because reading converts all keys before it
  // matters which machine uses them. This differs from _check_machine_values, which looks only at
  // what the job needs.
  for (const char* type : {"laser", "router", "rotary"}) {
    // A text must be a whole number where an integer is wanted: "2.5" fails for passes, although
    // the number 2.9 is truncated to 2. A null or empty cut speed fails as well; the default
    // applies only when the key is absent.
    for (const Json& bad : {Json{{"cut_speed", nullptr}}, Json{{"cut_speed", ""}}, Json{{"passes", "2.5"}},
                            Json{{"engrave_speed", "fast"}}, Json{{"engrave_power", ""}},
                            Json{{"engrave_angle", "abc"}}, Json{{"rotary_object_diameter", "abc"}},
                            Json{{"rotary_laser_power", "inf"}}, Json{{"rotary_laser_passes", "2.5"}},
                            Json{{"pass_depth", "deep"}}, Json{{"router_tab_width", "wide"}},
                            Json{{"laser_tab_width", "wide"}}, Json{{"laser_tabs_on_passes", "2.5"}},
                            Json{{"spindle_rpm", "inf"}}, Json{{"machine_max_laser_power_s", "nan"}}}) {
      // A copy is needed because the list element is const and the machine type is added to it.
      Json settings = bad;
      settings["machine_type"] = type;
      // The kind of exception is left open, since the bad values fail in different ways.
      EXPECT_ANY_THROW(read(settings)) << settings.dump();
    }
  }
}

TEST(SheetSettings, SValues) {
  // The value is the percentage of the maximum, rounded to a whole number.
  EXPECT_EQ(_s_value_of(80, 1000), 800);
  // Halves go to the even neighbour: 1.25 percent of 1000 is 12.5 and gives 12, 0.15 percent is
  // 1.5 and gives 2, and 50 percent of 255 is 127.5 and gives 128.
  EXPECT_EQ(_s_value_of(1.25, 1000), 12);
  EXPECT_EQ(_s_value_of(0.15, 1000), 2);
  EXPECT_EQ(_s_value_of(50, 255), 128);
  EXPECT_EQ(_s_value_of(0.05, 1000), 0);
  // An infinite maximum leaves no whole number to write, so it throws instead of producing some S
  // value.
  EXPECT_THROW(_s_value_of(50, kInf), ValueError);
  // The maximum itself is fractional here. The result may not be rounded up past it, so 1001 would
  // be wrong.
  EXPECT_LE(_rotary_laser_s_value(1e9, 1000.5), 1000);
  // A NaN power gives 0, which means the beam stays off, while a NaN maximum in the next line is
  // an error.
  EXPECT_EQ(_rotary_laser_s_value(kNaN, 1000), 0);
  EXPECT_THROW(_rotary_laser_s_value(50, kNaN), ValueError);
}

TEST(SheetSettings, ExplicitOriginAnchor) {
  struct Case {
    Json raw;
    // No value means that the anchor could not be used, which is different from an anchor at 0,0.
    std::optional<Point> expected;
  };
  // Objects and arrays follow different rules. In an object a missing or null coordinate counts as
  // 0 and a numeric text is converted, but a text like "left" rejects the whole anchor. An array
  // needs at least two entries, ignores those after the second, and is rejected if one of the two
  // is null. A plain text such as "3,4" is not split.
  for (const Case& c : {Case{{{"x", 10}, {"y", 20}}, Point{10, 20}}, Case{{{"x", nullptr}, {"y", "5"}}, Point{0, 5}},
                        Case{{{"y", 7}}, Point{0, 7}}, Case{{{"x", "left"}, {"y", 1}}, std::nullopt},
                        Case{Json::array({3, 4, 9}), Point{3, 4}}, Case{Json::array({3}), std::nullopt},
                        Case{Json::array({nullptr, 4}), std::nullopt}, Case{"3,4", std::nullopt},
                        Case{Json(), std::nullopt}}) {
    EXPECT_EQ(_explicit_origin_anchor(c.raw), c.expected) << c.raw.dump();
  }
}

TEST(SheetSettings, AxisBasisOnlyAsAnObject) {
  // A basis of the wrong type reads as null, the same as having none, and raises no error.
  EXPECT_TRUE(_axis_basis_of({{"axis_basis", Json::array({1, 0})}}).is_null());
  const Json basis = {{"x_unit", {1, 0}}, {"y_unit", {0, 1}}};
  // An object is handed on unchanged; its vectors are not checked or normalised at this point.
  EXPECT_EQ(_axis_basis_of({{"axis_basis", basis}}), basis);
}

// Values a controller stops on halfway through a program fail the sheet up front.
TEST(SheetSettings, MachineValuesRefused) {
  struct Case {
    Json settings;
    const char* names;  // the key the message names; empty when accepted
  };
  // A row names the key the message must begin with, which is not always the key that was set: a
  // vector speed of 0 on a rotary job is reported as rotary_laser_feed, because the feed is
  // derived from it, and engrave_speed 0 appears as engrave_raster_speed. The pass limit is
  // inclusive, so 1000 is accepted and 1001 refused. The rows with an empty name pair a bad value
  // with a job that does not use it, such as a cut speed of 0 on a rotary machine.
  const Case cases[] = {
      {{{"machine_max_feed_mm_min", 0}}, "machine_max_feed_mm_min"},
      {{{"machine_max_feed_mm_min", -100}, {"machine_type", "router"}}, "machine_max_feed_mm_min"},
      {{{"cut_speed", 0}}, "cut_speed"},
      {{{"cut_speed", -5}}, "cut_speed"},
      {{{"engrave_vector_speed", 0}}, "engrave_vector_speed"},
      {{{"engrave_raster_speed", -1}}, "engrave_raster_speed"},
      {{{"engrave_speed", 0}, {"machine_type", "rotary"}, {"rotary_laser_feed", 100}}, "engrave_raster_speed"},
      {{{"machine_type", "rotary"}, {"engrave_vector_speed", 0}}, "rotary_laser_feed"},
      {{{"machine_max_laser_power_s", -1}}, "machine_max_laser_power_s"},
      {{{"machine_max_laser_power_s", -1}, {"machine_type", "rotary"}}, "machine_max_laser_power_s"},
      {{{"machine_type", "router"}, {"spindle_rpm", "-5"}}, "spindle_rpm"},
      {{{"machine_type", "router"}, {"feed_rate_xy", -10}}, "feed_rate_xy"},
      {{{"machine_type", "router"}, {"plunge_rate_z", -10}}, "plunge_rate_z"},
      {{{"cut_speed", "-inf"}}, "cut_speed"},
      {{{"cut_speed", "inf"}, {"machine_max_feed_mm_min", "inf"}}, "cut_speed"},
      {{{"passes", 1001}}, "passes"},
      {{{"engrave_passes", "5000"}}, "engrave_passes"},
      {{{"machine_type", "rotary"}, {"rotary_laser_passes", 1e6}}, "rotary_laser_passes"},
      {{{"passes", 1000}}, ""},
      // numbers that are not finite would write "Z-inf" or "Ynan" words
      {{{"pass_drop_z", "inf"}, {"passes", 2}}, "pass_drop_z"},
      {{{"pass_drop_z", "nan"}}, "pass_drop_z"},
      {{{"machine_type", "rotary"}, {"rotary_object_diameter", "nan"}}, "rotary_object_diameter"},
      {{{"machine_type", "rotary"}, {"rotary_object_diameter", "inf"}}, "rotary_object_diameter"},
      {{{"machine_type", "rotary"}, {"rotary_steps_per_rev", "inf"}}, "rotary_steps_per_rev"},
      {{{"machine_type", "rotary"}, {"rotary_linear_steps_mm", "nan"}}, ""},  // raised to 1e-09 by the writer
      {{{"machine_type", "rotary"}, {"rotary_steps_per_rev", "-inf"}}, ""},
      {{{"machine_type", "router"}, {"material_thickness", 3}, {"pass_drop_z", "inf"}}, ""},
      {{{"machine_type", "rotary"}, {"rotary_object_diameter", -10}}, ""},
      // what a job does not use does not stop it
      {{{"machine_type", "router"}, {"cut_speed", 100}, {"engrave_speed", 0}, {"machine_max_laser_power_s", -1}}, ""},
      {{{"spindle_rpm", "-5"}}, ""},
      {{{"machine_type", "rotary"}, {"cut_speed", 0}}, ""},
      {{{"machine_max_feed_mm_min", "inf"}}, ""},
      {{{"machine_max_laser_power_s", 0}}, ""},
  };
  for (const Case& c : cases) {
    // Reading stays outside the try block: these settings must all convert, so a refusal can come
    // only from the check that follows.
    const SheetSettings s = read(c.settings);
    if (*c.names == 0) {
      EXPECT_NO_THROW(_check_machine_values(s)) << c.settings.dump();
      continue;
    }
    try {
      _check_machine_values(s);
      // Reached only when nothing was thrown. It records a failure without throwing, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted " << c.settings.dump();
    } catch (const ValueError& e) {
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means the message begins with the key. An exception of another type is not caught here and
      // fails the test.
      EXPECT_EQ(std::string(e.what()).rfind(c.names, 0), 0u) << e.what();
    }
  }
}

}  // namespace
