// Per-machine G-code overrides: the worked rows, settings reading, line breaks, the sheet
// list rules and preparation that never compounds.
#include <gtest/gtest.h>

#include "views/FleetView/overrides.h"

using namespace views::FleetView;

namespace {

// The settings are passed as Json so that tests can give numbers, strings or null, as a settings
// file might.
Json machine(const Json& pct, const Json& mode = "power", const Json& max_s = 1000) {
  return Json{{"id", "m"}, {"override_pct", pct}, {"override_mode", mode}, {"max_power_s", max_s}};
}

// Goes through the sheet function, so the percentage, mode and power limit are read from the
// machine as in real use.
std::string apply_line(const Json& m, const std::string& line) {
  Json out = _apply_machine_override_to_sheets(Json::array({{{"name", "s"}, {"gcode", line}}}), m);
  return out[0]["gcode"].get<std::string>();
}

TEST(Overrides, WorkedRows) {
  // max_s limits S words and not F words: S250 at 110 percent is 275 and stops at 255, yet F6000
  // at 300 percent becomes 18000 with a limit of 1000.
  struct Row {
    double pct;
    const char* mode;
    double max_s;
    const char* in;
    const char* out;
  };
  // Low ends differ too: S-5 gives S0, while F1 at 50 percent stays F1 rather than 0.5. In S1.5.5
  // the number ends at the second point, so 1.5 becomes 1.8 and the rest is kept. Lines starting
  // with $ pass through, except the jog command $J=, whose F is scaled.
  const Row rows[] = {
      {120, "power", 1000, "G1 X10 Y10 S500 F1000", "G1 X10 Y10 S600 F1000"},
      {120, "feed", 1000, "G1 X10 Y10 S500 F1000", "G1 X10 Y10 S500 F1200"},
      {120, "both", 1000, "G1 X10 Y10 S500 F1000", "G1 X10 Y10 S600 F1200"},
      {120, "power", 1000, "M3 S900", "M3 S1000"},
      {110, "power", 1000, "G1 X5 S333", "G1 X5 S366.3"},
      {101, "power", 1000, "S333", "S336.33"},
      {110, "power", 255, "G1 X5 S250", "G1 X5 S255"},
      {75, "feed", 1000, "G1 X20 F1500", "G1 X20 F1125"},
      {75, "feed", 1000, "G1 X20 F999", "G1 X20 F749.25"},
      {50, "feed", 1000, "G1 F1", "G1 F1"},
      {300, "feed", 1000, "G0 X0 F6000", "G0 X0 F18000"},
      {120, "power", 1000, "G1 X1 S500 ; S500 power", "G1 X1 S600 ; S500 power"},
      {120, "power", 1000, "  ; S500 comment", "  ; S500 comment"},
      {120, "power", 1000, "(S500) G1 S500", "(S500) G1 S600"},
      {120, "power", 1000, "G1X10S500", "G1X10S600"},
      {120, "power", 1000, "G1 s500", "G1 s600"},
      {120, "power", 1000, "S-5", "S0"},
      {120, "power", 1000, "S+100", "S120"},
      {120, "power", 1000, "S500.", "S600."},
      {120, "power", 1000, "S.5", "S0.6"},
      {120, "power", 1000, "S1e2", "S120"},
      {120, "power", 1000, "S500F1000", "S600F1000"},
      // words as the controller reads them: no separator, either case, blanks inside
      {40, "power", 1000, "G1X2S1000", "G1X2S400"},
      {40, "power", 1000, "M3S1000", "M3S400"},
      {40, "power", 1000, "s1000", "s400"},
      {40, "power", 1000, "S 1000", "S400"},
      {40, "power", 1000, "G1 X1 S1 000 F5", "G1 X1 S400 F5"},
      {40, "feed", 1000, "G1X2F1000", "G1X2F400"},
      {40, "feed", 1000, "f1000", "f400"},
      {40, "feed", 1000, "F 1000", "F400"},
      {40, "feed", 1000, "G1F1000X5", "G1F400X5"},
      {40, "feed", 1000, "$J=G91X10F1000", "$J=G91X10F400"},
      // comments and system commands are not read as words
      {40, "power", 1000, "G1 (S1000; x) S1000 ; S1000", "G1 (S1000; x) S400 ; S1000"},
      {40, "power", 1000, "$SLP", "$SLP"},
      {40, "feed", 1000, "$30=1000 F", "$30=1000 F"},
      {40, "power", 1000, "G1 S X1", "G1 S X1"},
      {120, "power", 1000, "S1.5.5", "S1.8.5"},
      {133, "power", 1000, "S300", "S399"},
  };
  // The input line is printed on a mismatch, as the rows share one expectation.
  for (const auto& r : rows) EXPECT_EQ(apply_line(machine(r.pct, r.mode, r.max_s), r.in), r.out) << r.in;
}

TEST(Overrides, SettingsReading) {
  // Percentages are held between 1 and 300.
  EXPECT_DOUBLE_EQ(_machine_override_pct(machine(500)), 300.0);
  // Zero depends on its type: the text "0" is read as a number and raised to 1, whereas the number
  // 0 counts as not set and gives 100.
  EXPECT_DOUBLE_EQ(_machine_override_pct(machine("0")), 1.0);
  EXPECT_DOUBLE_EQ(_machine_override_pct(machine(0)), 100.0);
  EXPECT_DOUBLE_EQ(_machine_override_pct(machine("abc")), 100.0);
  EXPECT_DOUBLE_EQ(_machine_override_pct(machine(" 1e2 ")), 100.0);
  // Text "nan" ends at the upper bound, unlike "abc", which gives the default.
  EXPECT_DOUBLE_EQ(_machine_override_pct(machine("nan")), 300.0);
  EXPECT_DOUBLE_EQ(_machine_override_pct(Json::object()), 100.0);
  // A negative limit is raised to 1; zero means the default of 1000.
  EXPECT_DOUBLE_EQ(_machine_max_power(machine(100, "power", -3)), 1.0);
  EXPECT_DOUBLE_EQ(_machine_max_power(machine(100, "power", 0)), 1000.0);
  // The mode is trimmed and lower-cased before it is compared, and an unknown one becomes power.
  EXPECT_EQ(_machine_override_mode(machine(100, " Both ")), "both");
  EXPECT_EQ(_machine_override_mode(machine(100, "speed")), "power");
}

TEST(Overrides, LineBreaksAndSheetLists) {
  // A CR LF pair is one break, breaks come out as a plain newline, and the final one is dropped.
  EXPECT_EQ(_apply_power_override_to_gcode("G1 S500\r\nG1 S600\n", 120, 1000), "G1 S600\nG1 S720");
  EXPECT_EQ(_apply_power_override_to_gcode(nullptr, 120, 1000), "");
  // A lone CR, U+2028, 0x1C and U+0085 also end a line. The no-break space U+00A0 doesn't, and S5
  // stays because it follows a semicolon.
  EXPECT_EQ(_apply_power_override_to_gcode("S1\rS2\xE2\x80\xA8S3\x1cS4\xC2\x85 \xC2\xA0; S5", 200, 1000),
            "S2\nS4\nS6\nS8\n \xC2\xA0; S5");
  // 100 %: the same list, untouched, non-objects kept
  Json sheets = Json::array({{{"name", "a"}, {"gcode", "S500\r\n"}}, 7});
  // A null percentage reads as 100, so even the CR LF survives.
  EXPECT_EQ(_apply_machine_override_to_sheets(sheets, machine(nullptr)), sheets);
  // an override: non-objects dropped, markers set, other keys kept
  Json out = _apply_machine_override_to_sheets(sheets, machine(120));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Json{{"name", "a"}, {"gcode", "S600"}, {"_fleet_override_pct", 120.0}, {"_fleet_override_mode", "power"}}));
  // The caller's list must not change, since the override works on a copy.
  EXPECT_EQ(sheets[0]["gcode"], "S500\r\n");
}

TEST(Overrides, PreparationNeverCompounds) {
  Json sheets = Json::array({{{"name", "a"}, {"gcode", "G1 S500"}}});
  Json once = _prepare_sheets_for_machine(sheets, machine(120));
  EXPECT_EQ(once[0]["gcode"], "G1 S600");
  // The input already carries the markers of a 120 percent override, so preparing it again has to
  // start from S500, not S600.
  Json twice = _prepare_sheets_for_machine(once, machine(120));
  EXPECT_EQ(twice[0]["gcode"], "G1 S600");  // not 720
  // Half of the first 500 is 250; half of the current 600 would give 300.
  Json other = _prepare_sheets_for_machine(twice, machine(50, "power"));
  EXPECT_EQ(other[0]["gcode"], "G1 S250");
  Json back = _prepare_sheets_for_machine(other, machine(100));
  EXPECT_EQ(back[0]["gcode"], "G1 S500");
  // Back at 100 percent the marker goes as well, or the sheet would still look overridden.
  EXPECT_FALSE(back[0].contains("_fleet_override_pct"));
  // a sheet without the key is handled exactly as the plain override
  EXPECT_EQ(_prepare_sheets_for_machine(sheets, machine(100)), sheets);
}

}  // namespace
