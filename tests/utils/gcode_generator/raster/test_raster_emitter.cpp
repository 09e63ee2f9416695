// Raster emitter: number form, compact feed lines and the two laser modes.
#include <gtest/gtest.h>

#include "utils/gcode_generator/raster/raster_emitter.h"

using gcode_generator::_fmt;
using gcode_generator::RasterEmitter;
using Lines = std::vector<std::string>;

TEST(RasterFmt, CompactNumberForms) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},         {12.0, "12"},     {100, "100"},     {12.3456, "12.346"}, {10.1, "10.1"},
      {0.5, ".5"},      {-0.5, "-.5"},    {0.05, ".05"},    {-12.05, "-12.05"},  {0.9996, "1"},
      {0.0625, ".062"}, {0.1875, ".188"}, {0.0004, "0"},    {-0.0004, "-0"},     {-0.0, "-0"},
      {-1.5, "-1.5"},   {1000.0, "1000"}, {-100.25, "-100.25"}};
  for (auto [v, text] : cases) EXPECT_EQ(_fmt(v), text) << v;
}

namespace {

// The calls of the worked example, returning the lines each call appended.
std::vector<Lines> worked_example(const std::string& mode) {
  Lines out;
  RasterEmitter e(out, mode, 3000);
  std::vector<Lines> per_call;
  auto step = [&](auto&& call) {
    size_t before = out.size();
    call();
    per_call.emplace_back(out.begin() + long(before), out.end());
  };
  step([&] { e._emit_travel(10, 20.5); });
  step([&] { e._ensure_raster_mode(); });
  step([&] { e._emit_raster_g1(12, 20.5, 0, 3000); });
  step([&] { e._emit_raster_g1(17.25, 20.5, 255, 3000); });
  step([&] { e._emit_raster_g1(17.25, 20.5, 0, 3000); });
  step([&] { e._emit_travel(17.25, 20.6); });
  step([&] { e._ensure_raster_mode(); });
  step([&] { e._emit_raster_g1(12, 20.6, 255, 3000); });
  return per_call;
}

}  // namespace

TEST(RasterEmitter, DynamicModeKeepsLaserOnDuringTravels) {
  std::vector<Lines> want{{"M4 S0", "G0X10Y20.5"}, {},   {"G1F3000X12S0"}, {"X17.25S255"}, {},
                          {"G0S0X17.25Y20.6"},     {},   {"G1X12S255"}};
  EXPECT_EQ(worked_example("M4"), want);
}

TEST(RasterEmitter, ConstantModeSwitchesOffBeforeTravels) {
  std::vector<Lines> want{{"G0X10Y20.5"}, {"M3 S0"}, {"G1F3000X12S0"}, {"X17.25S255"}, {},
                          {"M5", "G0X17.25Y20.6"}, {"M3 S0"}, {"G1X12S255"}};
  EXPECT_EQ(worked_example("M3"), want);
}

TEST(RasterEmitter, ModalWordsAndStateRules) {
  Lines out;
  RasterEmitter e(out, "M4", 3000);
  e._emit_travel(0, 0);
  e._emit_travel(1, 0);  // travel after travel: no S0 word
  e._emit_raster_g1(1, 5, 255);  // vertical move: X written although unchanged
  e._emit_raster_g1(1, 5, 0);    // same target: nothing, power state kept
  EXPECT_EQ(e.cur_s_raster, 255.0);
  e._emit_raster_g1(2, 5, 0, 3000.7);
  e._emit_raster_g1(3, 5, 0, 3000.2);  // prints alike, stored values differ
  e._emit_travel(4, 5);                // last power 0: no S0 word
  EXPECT_EQ(out, (Lines{"M4 S0", "G0X0Y0", "G0X1Y0", "G1F3000X1Y5S255", "F3000X2S0", "F3000X3S0",
                        "G0X4Y5"}));
  EXPECT_FALSE(e.g1_active);
  EXPECT_EQ(e.cur_f, 3000.2);
}

TEST(RasterEmitter, TargetsCompareUnformatted) {
  Lines out;
  RasterEmitter e(out, "M4", 1000);
  e._emit_travel(0, 0);
  e._emit_raster_g1(1.0, 0, 10);
  e._emit_raster_g1(1.0000001, 0, 10);  // prints as 1 again, yet is a new target
  EXPECT_EQ(out.back(), "X1S10");
  EXPECT_EQ(out.size(), 4u);
}
