/*
 * Builds whole G-code programs from LaserGcodeParams and compares them line by line with expected
 * text. Tests start from a small valid job, change a few fields and call generate, which also
 * passes the program through the controller checker before splitting it. Refused jobs go to
 * _build_gcode directly, since no program comes back. The tab tests do not compare text but read
 * the motion back and measure how much was burnt at which power. The writer's primitives and the
 * checker are tested on their own as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "support/gcode_checker.h"
#include "utils/gcode_generator/laser/laser_gcode.h"
#include "utils/gcode_generator/laser/laser_writer.h"

using namespace gcode_generator;
using Lines = std::vector<std::string>;

namespace {

// Programs never end with a line feed, so splitting at "\n" keeps every line, empty ones too.
Lines split(const std::string& text) { return pyvalue::splitlines(text); }

// Takes the blocks in order, so a test can mix shared constants with lines written in place.
Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every program a test makes must be one the controller accepts.
Lines generate(const LaserGcodeParams& p) {
  const std::string program = _build_gcode(p);
  // EXPECT lets the comparison in the test still run after a rejected program; ASSERT cannot be
  // used in a function that returns a value.
  EXPECT_THAT(gcode_check::check_program(program), testing::IsEmpty());
  EXPECT_NE(program.back(), '\n');
  return split(program);
}

// The fixed date keeps the banner reproducible. Number types matter: the speed is a floating value
// and prints as 1000.0 in the header, while the integer power prints as 800.
LaserGcodeParams base_params() {
  LaserGcodeParams p;
  p.cut_speed = 1000.0;
  p.s_value = 800;
  p.max_s = 1000.0;
  p.passes = 1;
  p.air_assist = true;
  p.laser_mode = "M4";
  p.sheet_index = 0;
  p.generated_date = "2025-03-14";
  return p;
}

// Five lines, like the header of a job without engraving. Tests that look at begin() + 10 rely on
// both counts.
const Lines kPreamble = {";", "G90   ; Absolute positioning", "G21   ; Units: mm",
                         "G0 Z0 ; Ensure Z is at 0 (motorized Z)", "M5    ; Laser off"};
// Begins with the empty line that separates it from the last section. With air assist off the M9
// line is absent, so those tests spell out their own ending.
const Lines kTrailerAir = {"", "M5    ; Laser off", "M9    ; Air assist off", "G0 X0 Y0  ; Return to origin",
                           "; Program end (M30 intentionally omitted to avoid controller reset)"};

Lines header(const std::string& passes = "1", const std::string& air = "ON") {
  return {"; Tavolin - GRBL G-code", "; Sheet 1 | Generated 2025-03-14", "; Cut: 1000.0 mm/min",
          "; Power: 800/1000 Passes: " + passes, "; Laser mode: M4 Air assist: " + air};
}

// The 40 mm square whose points project (origin (0, 100)) to (0,0) (40,0) (40,40) (0,40) (0,0).
const Contour kSquare40{{0, 100}, {40, 100}, {40, 60}, {0, 60}, {0, 100}};

// The loop is 160 mm long and a spacing of 50 gives three tabs, spread evenly at 40, 80 and 120
// mm, which are corners of the square. Tabs burn at 30 % of 1000, so S300. The second pass runs 10
// % slower and 0.5 lower, and a tab setting of 3 passes covers both.
LaserGcodeParams tabbed_square_params() {
  LaserGcodeParams p = base_params();
  p.contours = {kSquare40};
  p.passes = 2;
  p.pass_drop_z = 0.5;
  p.pass_slowdown = 10;
  p.tabs_mode = "auto";
  p.tabs_auto_spacing = 50;
  p.tabs_width = 8;
  p.tabs_power = 30;
  p.tabs_on_passes = 3;
  p.origin_anchor = {0, 100};
  return p;
}

// Starts after the move to X36 Y0, because that move carries the feed, which differs from pass to
// pass. Each 8 mm tab reaches 4 mm to either side of its corner and so needs two moves.
const Lines kTabbedLoop = {"S300", "G1 X40 Y0",  "G1 X40 Y4",  "S800", "G1 X40 Y36",
                           "S300", "G1 X40 Y40", "G1 X36 Y40", "S800", "G1 X4 Y40",
                           "S300", "G1 X0 Y40",  "G1 X0 Y36",  "S800", "G1 X0 Y0"};

}  // namespace

// One contour of 400,000 vertices: each vertex becomes one G1, in order.
TEST(LaserProgram, OneLongContourIsTracedVertexByVertex) {
  LaserGcodeParams p = base_params();
  Contour ring;
  const int n = 400000;
  // 0.1 mm apart, so every vertex prints a position of its own
  for (int i = 0; i < n; ++i) ring.push_back({7000 + 6400 * std::cos(2 * M_PI * i / n), 7000 + 6400 * std::sin(2 * M_PI * i / n)});
  p.contours = {ring};
  const std::string program = _build_gcode(p);
  size_t g1 = 0;
  // The leading line feed limits the count to lines that begin with G1, and searching on from at +
  // 1 keeps a match from being found twice.
  for (size_t at = program.find("\nG1 "); at != std::string::npos; at = program.find("\nG1 ", at + 1)) ++g1;
  EXPECT_EQ(g1, static_cast<size_t>(n));  // every vertex after the start, then back to it
}

// Without cut contours the heading of the cut pass still appears, directly followed by the
// trailer. The mode is switched on at S0 and the rapid carries S0, so nothing burns before the
// line that sets S300.
TEST(LaserProgram, EngraveSquareBeforeEmptyCutPass) {
  LaserGcodeParams p = base_params();
  p.engrave_contours = {{{10, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}}};
  // The y axis turns round at the anchor: the point (10,10) becomes X10 and 100 - 10 = Y90.
  p.origin_anchor = {0, 100};
  const Lines want =
      concat({header(),
              {"; Engrave: 3000 mm/min  Power: 300/1000  Passes: 1  Mode: M4"},
              kPreamble,
              {"", "; --- ENGRAVE PASS ---", "M4 S0   ; Laser mode ON for engrave pass (power off)", "",
               "; --- Engrave Contour 1/1 ---", "G0 S0 X10 Y90", "G1 F3000 S300", "G1 F3000 X20 Y90",
               "G1 X20 Y80", "G1 X10 Y80", "G1 X10 Y90", "", "; --- CUT PASS ---"},
              kTrailerAir});
  EXPECT_EQ(generate(p), want);
}

TEST(LaserProgram, CutPassWithAutoTabsZDropAndSlowdown) {
  std::vector<std::pair<double, std::string>> reports;
  LaserGcodeParams p = tabbed_square_params();
  p.progress_base = 66;
  p.progress_span = 26;
  p.progress_cb = [&](double pct, const std::string& m) { reports.emplace_back(pct, m); };
  // The first pass switches laser and air off before the rapid and on again once the head has
  // arrived.
  const Lines pass1 = concat({{"; Pass 1/2", "M5", "M9   ; Air assist off", "G0 X0 Y0",
                               "M4 S800   ; Laser on", "M8   ; Air assist on", "G1 F1000 X36 Y0"},
                              kTabbedLoop});
  // The loop ends where it began, so the second pass needs no travel, only the Z step and the
  // lower feed: 1000 less 10 % is 900.
  const Lines pass2 = concat({{"; Pass 2/2", "G0 Z-.5; Move Z for pass 2", "G1 F900 X36 Y0"}, kTabbedLoop});
  const Lines want = concat({header("2"),
                             kPreamble,
                             {"", "; --- Contour 1/1 ---"},
                             pass1,
                             pass2,
                             {"G0 Z0 ; Revert Z"},
                             kTrailerAir});
  EXPECT_EQ(generate(p), want);
  // This has to come before the M3 run below, which uses the same callback and would add a second
  // report.
  ASSERT_EQ(reports.size(), 1u);
  // With no engraving, cutting owns the whole span, and its only contour ends it: 66 + 26 = 92.
  EXPECT_DOUBLE_EQ(reports[0].first, 92.0);
  EXPECT_EQ(reports[0].second, "Cut contour 1/1");

  // M3 differs only in the laser-on word.
  p.laser_mode = "M3";
  Lines want_m3 = want;
  for (auto& l : want_m3) {
    if (l == "M4 S800   ; Laser on") l = "M3 S800   ; Laser on";
    if (l == "; Laser mode: M4 Air assist: ON") l = "; Laser mode: M3 Air assist: ON";
  }
  EXPECT_EQ(generate(p), want_m3);
}

TEST(LaserProgram, SecondContourRepositionsPerLaserMode) {
  LaserGcodeParams p = tabbed_square_params();
  // A second square 60 mm to the right, so the head has to travel between the contours.
  p.contours.push_back({{60, 100}, {100, 100}, {100, 60}, {60, 60}, {60, 100}});
  struct Case {
    const char* mode;
    Lines lines;
  };
  // M4 stays in force between contours, so the power is dropped to S0, repeated on the rapid, and
  // restored with a bare S800. M3 is ended by M5 and started again after the move. Both first
  // return from the lowered Z of the last pass.
  const std::vector<Case> cases = {
      {"M4",
       {"", "; --- Contour 2/2 ---", "G0 Z0; Revert Z", "; Pass 1/2", "S0", "M9   ; Air assist off",
        "G0 S0 X60 Y0", "S800", "M8   ; Air assist on"}},
      {"M3",
       {"", "; --- Contour 2/2 ---", "G0 Z0; Revert Z", "; Pass 1/2", "M5", "M9   ; Air assist off",
        "G0 X60 Y0", "M3 S800   ; Laser on", "M8   ; Air assist on"}},
  };
  for (const auto& c : cases) {
    p.laser_mode = c.mode;
    const Lines got = generate(p);
    const auto it = std::find(got.begin(), got.end(), "; --- Contour 2/2 ---");
    ASSERT_NE(it, got.end());
    // Starts one line before the heading to include the empty line; the ASSERT above keeps the
    // iterator from being used when the heading was not found.
    const Lines section(it - 1, it - 1 + static_cast<long>(c.lines.size()));
    EXPECT_EQ(section, c.lines) << c.mode;
  }
}

TEST(LaserProgram, NoEngraveNoRasterAndEmptyContours) {
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  const Lines trailer(kTrailerAir.begin(), kTrailerAir.end());
  // Without engraving or raster lines there is no section heading at all: the trailer follows the
  // preamble directly.
  Lines want = concat({header("1", "OFF"),
                       kPreamble,
                       {"", "M5    ; Laser off", "G0 X0 Y0  ; Return to origin",
                        "; Program end (M30 intentionally omitted to avoid controller reset)"}});
  EXPECT_EQ(generate(p), want);

  // Raster lines are copied verbatim and followed by exactly one empty line.
  p.raster_lines = {"; raster", "G0 X1 Y1", "G1 X2 Y1 S10"};
  // Of the two empty strings after the raster lines, the first closes the raster block and the
  // second opens the trailer.
  Lines with_raster = concat({header("1", "OFF"),
                              kPreamble,
                              p.raster_lines,
                              {"", "", "M5    ; Laser off", "G0 X0 Y0  ; Return to origin",
                               "; Program end (M30 intentionally omitted to avoid controller reset)"}});
  EXPECT_EQ(generate(p), with_raster);
}

TEST(LaserProgram, SingleOpenContourIsClosedAndFeedTruncated) {
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  // The feed word is cut off to F999, not rounded to 1000, while the header shows the value as
  // given.
  p.cut_speed = 999.9;
  // The ends do not meet, so a third move leads back to X0 Y0. With a single pass no pass heading
  // is written.
  p.contours = {{{0, 0}, {10, 0}, {10, -10}}};
  const Lines got = generate(p);
  const Lines want = {"",
                      "; --- Contour 1/1 ---",
                      "M5",
                      "G0 X0 Y0",
                      "M4 S800   ; Laser on",
                      "G1 F999 X10 Y0",
                      "G1 X10 Y10",
                      "G1 X0 Y0",
                      "",
                      "M5    ; Laser off"};
  EXPECT_EQ(Lines(got.begin() + 10, got.begin() + 20), want);
  EXPECT_EQ(got[2], "; Cut: 999.9 mm/min");
}

TEST(LaserProgram, PassesZeroAndDegenerateContours) {
  std::vector<std::string> messages;
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  p.progress_cb = [&](double, const std::string& m) { messages.push_back(m); };
  // A contour of one point gets no section but still counts: the other one stays number 2 of 2,
  // and progress is reported for both.
  p.contours = {{{1, 1}}, {{0, 0}, {5, 0}}};
  p.passes = 0;
  Lines got = generate(p);
  // Zero passes leave the heading without any motion; the empty line after it already belongs to
  // the trailer.
  EXPECT_EQ(Lines(got.begin() + 10, got.begin() + 13), (Lines{"", "; --- Contour 2/2 ---", ""}));
  EXPECT_EQ(messages, (std::vector<std::string>{"Cut contour 1/2", "Cut contour 2/2"}));

  // All points coincide: repositioning and laser on, but no G1.
  p.passes = 1;
  p.contours = {{{3, 3}, {3, 3}, {3, 3}}};
  got = generate(p);
  EXPECT_EQ(Lines(got.begin() + 10, got.begin() + 15),
            (Lines{"", "; --- Contour 1/1 ---", "M5", "G0 X3 Y-3", "M4 S800   ; Laser on"}));
  EXPECT_EQ(got[15], "");
}

TEST(LaserProgram, ManualTabsFromTextKeyWrapAcrossStart) {
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  // Surrounding spaces and upper case in the mode are accepted.
  p.tabs_mode = " Mixed ";
  p.tabs_width = 4;
  // Zero does not switch the tabs off: the only pass still gets them.
  p.tabs_on_passes = 0;
  // 100 mm open square: tabs at 0.25 (corner at 100) and 0 (wrapping), 2 and "x" dropped
  p.contours = {{{0, 0}, {100, 0}, {100, -100}, {0, -100}}};
  // Keys are contour indexes counted from zero, and positions are fractions of the 400 mm loop.
  // The tab at 0.25 covers 98 to 102 mm and bends round a corner. The one at 0 covers 398 to 402
  // mm and is written in two pieces, up to X2 at the start and from Y2 at the end. The text "0"
  // counts as a number.
  p.tabs_by_contour = Json::parse(R"({"0": [0.25, "0", 2, "x", null]})");
  const Lines got = generate(p);
  const Lines want = {"M4 S800   ; Laser on",
                      "S300",
                      "G1 F1000 X2 Y0",
                      "S800",
                      "G1 X98 Y0",
                      "S300",
                      "G1 X100 Y0",
                      "G1 X100 Y2",
                      "S800",
                      "G1 X100 Y100",
                      "G1 X0 Y100",
                      "G1 X0 Y2",
                      "S300",
                      "G1 X0 Y0",
                      "S800",
                      ""};
  // Ten fixed lines, an empty line, the heading, M5 and the rapid come first, so index 14 is the
  // laser-on line.
  EXPECT_EQ(Lines(got.begin() + 14, got.begin() + 14 + static_cast<long>(want.size())), want);
}

TEST(LaserProgram, TabsOnlyOnTheLastPassesAndTabPowerRounding) {
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  p.contours = {kSquare40};
  p.origin_anchor = {0, 100};
  p.tabs_mode = "AUTO";
  p.tabs_auto_spacing = 50;
  // One pass with tabs means the last one: passes 1 and 2 cut right through the tab positions.
  p.tabs_on_passes = 1;
  p.passes = 3;
  p.tabs_power = 0.05;  // 0.5 of 1000 rounds to the even 0
  const Lines got = generate(p);
  const auto pass3 = std::find(got.begin(), got.end(), "; Pass 3/3");
  ASSERT_NE(pass3, got.end());
  // The count compares whole lines, so an S0 within a rapid is not taken for a tab.
  EXPECT_EQ(std::count(got.begin(), pass3, "S0"), 0);
  // Three tabs: each lowers the power once and restores it once.
  EXPECT_EQ(std::count(pass3, got.end(), "S0"), 3);
  EXPECT_EQ(std::count(pass3, got.end(), "S800"), 3);

  // Tabs without width are left out altogether, with no power changes in their place.
  p.tabs_width = 0;
  const Lines untabbed = generate(p);
  EXPECT_EQ(std::count(untabbed.begin(), untabbed.end(), "S0"), 0);
}

TEST(LaserProgram, TinyAutoTabSpacingIsRefused) {
  LaserGcodeParams p = tabbed_square_params();
  // This spacing is also smaller than the 8 mm tab width. The limit on the number of tabs must
  // therefore be tested before the spacing rule, or the other message would appear.
  p.tabs_auto_spacing = 2e-6;  // 160 mm / 2e-6 mm: 80 million tabs
  try {
    generate(p);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Laser job needs more than 1000000 tabs on one contour; increase laser_tabs_auto_spacing");
  }
}

TEST(LaserProgram, SlowdownFloorsAtOneAndZStepsRevertBetweenContours) {
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  p.passes = 3;
  // Each further pass loses 60 % of the full speed: 1000, 400, then -200, which is raised to 1
  // because a feed must stay positive.
  p.pass_slowdown = 60;
  p.pass_drop_z = 0.5;
  p.contours = {{{0, 0}, {10, 0}, {0, 0}}, {{20, 0}, {30, 0}, {20, 0}}};
  const Lines got = generate(p);
  // The two lines that revert Z differ in the space before the semicolon: one stands between
  // contours, the other after the last contour.
  for (const char* l : {"G1 F1000 X10 Y0", "G0 Z-.5; Move Z for pass 2", "G1 F400 X10 Y0",
                        "G0 Z-1; Move Z for pass 3", "G1 F1 X10 Y0", "G0 Z0; Revert Z", "G0 Z0 ; Revert Z"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), l), got.end()) << l;
  }
}

TEST(LaserProgram, EngravePassesModesAndFill) {
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  // Engraving has a mode of its own; the cut mode in the header stays M4.
  p.engrave_laser_mode = "M3";
  p.engrave_passes = 2;
  p.engrave_speed = 2500.0;
  p.engrave_fill_speed = 4000;
  // The single point gets no section, yet the headings count three contours. The second contour
  // begins where the first ends, so only its second pass needs a rapid back to X5.
  p.engrave_contours = {{{0, 0}, {5, 0}}, {{5, 0}, {9, 0}}, {{7, 7}}};
  p.engrave_fill_contours = {{{0, -1}, {4, -1}}};
  // A feed word is written on a move only when the feed changes: the first move to X5 has F2500,
  // the later ones do not, and the fill brings F4000 once.
  const Lines got = generate(p);
  const Lines want =
      concat({{"; Tavolin - GRBL G-code", "; Sheet 1 | Generated 2025-03-14", "; Cut: 1000.0 mm/min",
               "; Power: 800/1000 Passes: 1", "; Laser mode: M4 Air assist: OFF",
               "; Engrave: 2500.0 mm/min  Power: 300/1000  Passes: 2  Mode: M3",
               "; Engrave fill: 4000 mm/min  segments: 1"},
              kPreamble,
              {"", "; --- ENGRAVE PASS ---", "M3 S0   ; Laser mode ON for engrave pass (power off)", "",
               "; --- Engrave Contour 1/3 ---", "; Pass 1/2", "G0 X0 Y0", "G1 F2500 S300", "G1 F2500 X5 Y0",
               "; Pass 2/2", "G0 X0 Y0", "G1 F2500 S300", "G1 X5 Y0",
               // starts where the first ended: no rapid in its first pass
               "", "; --- Engrave Contour 2/3 ---", "; Pass 1/2", "G1 F2500 S300", "G1 X9 Y0", "; Pass 2/2",
               "G0 X5 Y0", "G1 F2500 S300", "G1 X9 Y0", "", "; --- ENGRAVE FILL PASS ---", "; Fill pass 1/2",
               "G0 X0 Y1", "G1 F4000 S300", "G1 F4000 X4 Y1", "; Fill pass 2/2", "G0 X0 Y1", "G1 F4000 S300",
               "G1 X4 Y1", "", "; --- CUT PASS ---", "", "M5    ; Laser off", "G0 X0 Y0  ; Return to origin",
               "; Program end (M30 intentionally omitted to avoid controller reset)"}});
  EXPECT_EQ(got, want);
}

TEST(LaserProgram, EngraveProgressAndZeroPasses) {
  std::vector<std::pair<double, std::string>> reports;
  LaserGcodeParams p = base_params();
  p.progress_cb = [&](double pct, const std::string& m) { reports.emplace_back(pct, m); };
  p.progress_base = 66;
  p.progress_span = 26;
  // With zero passes the headings and progress reports remain, but no feed and power line is
  // written.
  p.engrave_passes = 0;
  p.engrave_contours = {{{0, 0}, {1, 0}}, {{2, 0}, {3, 0}}};
  p.engrave_fill_contours = {{{0, 1}, {1, 1}}};
  p.contours = {{{0, 0}, {1, 0}}};
  const Lines got = generate(p);
  EXPECT_EQ(std::count(got.begin(), got.end(), "G1 F3000 S300"), 0);
  EXPECT_NE(std::find(got.begin(), got.end(), "; --- Engrave Contour 2/2 ---"), got.end());
  ASSERT_EQ(reports.size(), 4u);
  // When cutting follows, engraving gets 15 % of the span, 3.9 of 26. The first of two contours
  // reports 67.95 and the second 69.9.
  EXPECT_DOUBLE_EQ(reports[0].first, 66 + 26 * 0.15 * 0.5);
  EXPECT_EQ(reports[0].second, "Engrave contour 1/2");
  EXPECT_DOUBLE_EQ(reports[1].first, 66 + 26 * 0.15);
  EXPECT_DOUBLE_EQ(reports[2].first, 66 + 26 * 0.15);  // the fill pass starts its share again
  EXPECT_EQ(reports[2].second, "Engrave fill segment 1/1");
  // Cutting takes the rest of the span, so its last contour ends at 66 + 26.
  EXPECT_DOUBLE_EQ(reports[3].first, 92.0);
}

TEST(LaserProgram, AxisBasisProjection) {
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  p.origin_anchor = {10, 10};
  // The x axis of the machine follows y of the sheet. The point (15,30) is (5,20) away from the
  // anchor and lands at X20 Y5.
  p.axis_basis = Json::parse(R"({"x_unit": [0, 1], "y_unit": [1, 0]})");
  p.contours = {{{10, 10}, {10, 30}, {15, 30}, {10, 10}}};
  const Lines got = generate(p);
  EXPECT_EQ(Lines(got.begin() + 13, got.begin() + 18),
            (Lines{"G0 X0 Y0", "M4 S800   ; Laser on", "G1 F1000 X20 Y0", "G1 X20 Y5", "G1 X0 Y0"}));
}

TEST(LaserProgram, RejectsUnsafeLaserModesAndBadNumbers) {
  LaserGcodeParams p = base_params();
  p.contours = {{{0, 0}, {1, 0}}};
  // A line feed in the mode would begin a program line of its own, here a rapid move. Only M3 and
  // M4 are accepted, apart from spaces and letter case.
  p.laser_mode = "M4\nG0 X500";
  EXPECT_THROW(_build_gcode(p), ValueError);
  // A word the controller knows, but it switches the laser off and so is no mode to cut in.
  p.laser_mode = "M5";
  EXPECT_THROW(_build_gcode(p), ValueError);
  p.laser_mode = " m3";
  EXPECT_NE(_build_gcode(p).find("\nM3 S800   ; Laser on\n"), std::string::npos);

  // Each bad field is put right before the next is tried; otherwise the earlier error would be
  // thrown again and the new check would prove nothing.
  p.laser_mode = "M4";
  p.engrave_contours = {{{0, 0}, {1, 0}}};
  p.engrave_laser_mode = "G1";
  EXPECT_THROW(_build_gcode(p), ValueError);
  p.engrave_laser_mode = "M4";
  // Passes must be an integer: 2.0 is refused for its type although its value is whole.
  p.passes = 2.0;
  EXPECT_THROW(_build_gcode(p), TypeError);
  p.passes = 1;
  p.tabs_width = "wide";
  EXPECT_THROW(_build_gcode(p), ValueError);
  p.tabs_width = 8.0;
  // Text is refused for the speed even when it spells a number.
  p.cut_speed = "1000";
  EXPECT_THROW(_build_gcode(p), TypeError);
  // header values are checked even when nothing is cut
  p.cut_speed = 1000.0;
  p.contours.clear();
  p.engrave_contours.clear();
  p.engrave_speed = "3000\nM3 S1000";
  EXPECT_THROW(_build_gcode(p), TypeError);
}

TEST(LaserProgram, BannerUsesTodayWhenNoDateGiven) {
  LaserGcodeParams p = base_params();
  p.generated_date.clear();
  const Lines got = generate(p);
  // The day of the run is unknown to the test, so only the shape of the date is matched.
  EXPECT_THAT(got[1], testing::MatchesRegex(R"(; Sheet 1 \| Generated [0-9]{4}-[0-9]{2}-[0-9]{2})"));
  // The index counts from zero and the banner from one, so 4 prints as sheet 5.
  p.sheet_index = 4;
  p.generated_date = "2030-01-02";
  EXPECT_EQ(generate(p)[1], "; Sheet 5 | Generated 2030-01-02");
}

TEST(GcodeChecker, FlagsLinesTheControllerRejects) {
  EXPECT_THAT(gcode_check::check_program("G0 S0 X-.5 Y10\nM4 S800   ; Laser on\n\n; note\nG1 F1 X1 Y2"),
              testing::IsEmpty());
  // Each line has a single fault and must give exactly one message: zero feed, negative power, a
  // repeated axis, a malformed number, an unknown letter, a letter without a number, NaN, and an
  // overlong comment.
  for (const std::string& bad : std::vector<std::string>{"G1 F0 X1", "S-5", "G1 X1 X2", "G1 X1.2.3", "Q5",
                                                        "G1 X", "G1 Xnan", "; " + std::string(130, 'x')}) {
    EXPECT_EQ(gcode_check::check_program(bad).size(), 1u) << bad;
  }
}

TEST(LaserWriterPrimitives, RepeatsWriteNothing) {
  // With the anchor at the origin x stays as it is and y changes sign, so (12.5, 3) prints as
  // X12.5 Y-3.
  LaserWriter w(_build_machine_projector({0, 0}));
  w.cur_laser_mode = "M4";
  w.g0({12.5, 3});
  // A rapid that really moves in M4 writes S0. Keeping 300 here shows that the repeated call
  // returned before touching the recorded power.
  w.cur_power_s = 300.0;
  w.g0({12.5, 3});  // already there: power state untouched
  EXPECT_EQ(w.cur_power_s, 300.0);
  w.cur_laser_mode = "M3";
  w.g0({1, 1});
  w.g1({2, 1}, 1500.2);
  // Had this call recorded 900, the next move would have to write F1500 again; the expected text
  // shows a bare G1 there.
  w.g1({2, 1}, 900.0);  // already there: feed untouched
  w.g1({3, 1}, 1500.2);
  // Both feeds print as F1500, but the unrounded values are compared, so the word is written once
  // more.
  w.g1({4, 1}, 1500.7);
  w.cur_power_s = 50.0;
  // Negative power becomes S0. The following -1 gives the same value and writes nothing, and 799.9
  // is cut off to S799.
  w.set_cut_power(-5);
  w.set_cut_power(-1);
  w.set_cut_power(799.9);
  EXPECT_EQ(w.join(), "G0 S0 X12.5 Y-3\nG0 X1 Y-1\nG1 F1500 X2 Y-1\nG1 X3 Y-1\nG1 F1500 X4 Y-1\nS0\nS799");
}

TEST(LaserProgram, CutAfterEngraveInM4AndContoursSharingAStart) {
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  // Engraving leaves M4 in force, which changes how the cut pass switches the laser off and on.
  p.engrave_contours = {{{50, 0}, {60, 0}}};
  // The second loop begins at the end of the first and runs at the same feed, so its moves follow
  // the heading without rapid, power line or F word.
  p.contours = {{{0, 0}, {10, 0}, {10, -10}, {0, 0}}, {{0, 0}, {5, -5}, {0, 0}}};
  const Lines got = generate(p);
  const auto cut = std::find(got.begin(), got.end(), "; --- CUT PASS ---");
  ASSERT_NE(cut, got.end());
  // M4 was already in force: laser-off is "S0", laser-on a bare S line
  const Lines want = {"; --- CUT PASS ---", "", "; --- Contour 1/2 ---", "S0", "G0 S0 X0 Y0", "S800",
                      "G1 F1000 X10 Y0", "G1 X10 Y10", "G1 X0 Y0",
                      // the second contour starts where the head is: no repositioning at all
                      "", "; --- Contour 2/2 ---", "G1 X5 Y5", "G1 X0 Y0", "", "M5    ; Laser off"};
  EXPECT_EQ(Lines(cut, cut + static_cast<long>(want.size())), want);
}

// The header shows the numbers as given, but motion lines never go below S0 or F1. The checker
// inside generate would reject S-5 or F0, so it guards this rule too.
TEST(LaserProgram, NoNegativePowerOrZeroFeedWords) {
  LaserGcodeParams p = base_params();
  p.air_assist = false;
  p.max_s = -1000.0;  // a negative machine maximum gives negative S values
  p.s_value = -800;
  p.engrave_s = -300;
  p.engrave_speed = 0;
  p.engrave_fill_speed = -5.0;
  p.engrave_contours = {{{0, 0}, {5, 0}}};
  p.engrave_fill_contours = {{{0, -1}, {4, -1}}};
  p.contours = {{{0, 0}, {10, 0}, {0, 0}}};
  // The tab makes the power switch in the middle of the loop, so the limit is tried on tab power
  // as well as on cut power.
  p.tabs_mode = "manual";
  p.tabs_by_contour = Json::parse(R"({"0": [0.5]})");
  const Lines got = generate(p);
  for (const char* l : {"; Power: -800/1000 Passes: 1", "; Engrave: 0 mm/min  Power: -300/1000  Passes: 1  Mode: M4",
                        "G1 F1 S0", "G1 F1 X5 Y0", "S0"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), l), got.end()) << l;
  }
  // Engraving has already set M4, so the cut must not repeat the word, even with the power held at
  // zero.
  EXPECT_EQ(std::count(got.begin(), got.end(), "M4 S0   ; Laser on"), 0);  // M4 in force: bare S lines only
}

namespace {

// The cut pass read back: for every pass of every contour, the lengths burnt in turn, each
// with the power it ran at.
using Stretches = std::vector<std::pair<double, double>>;  // (length, S)
// Follows the head as the controller would: position and power stay in force until a line changes
// them. Rapids only move the position; G1 lines add their length to the current pass.
std::vector<Stretches> cut_stretches(const Lines& lines) {
  std::vector<Stretches> passes;
  double x = 0, y = 0, s = 0;
  bool cutting = false;
  for (const std::string& l : lines) {
    // Programs without engraving have no cut pass heading, so the first contour heading also
    // starts the reading. Engraving headings have another prefix and do not match.
    if (l == "; --- CUT PASS ---" || l.rfind("; --- Contour", 0) == 0) cutting = true;
    if (!cutting) continue;
    if (l.rfind("; Pass", 0) == 0 || l.rfind("; --- Contour", 0) == 0) {
      // A contour heading followed by a pass heading opens one list, not two, because an empty
      // last list is used again.
      if (passes.empty() || !passes.back().empty()) passes.emplace_back();
      continue;
    }
    double nx = x, ny = y;
    // Reading stops at the semicolon, since letters in a comment are not words of the program.
    for (size_t i = 0; i < l.size() && l[i] != ';'; ++i) {
      const char w = l[i];
      if (w != 'X' && w != 'Y' && w != 'S') continue;
      // The conversion ends at the first character that is not part of the number, so the next
      // word does not disturb it.
      const double v = std::strtod(l.c_str() + i + 1, nullptr);
      if (w == 'X') nx = v;
      if (w == 'Y') ny = v;
      if (w == 'S') s = v;
    }
    if (l.rfind("G1", 0) == 0 && !passes.empty()) passes.back().emplace_back(std::hypot(nx - x, ny - y), s);
    x = nx;
    y = ny;
  }
  return passes;
}

// An empty result means the job was accepted. Exceptions other than ValueError pass through and
// fail the test.
std::string message_of(const LaserGcodeParams& p) {
  try {
    _build_gcode(p);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Tabs never join or cover a loop: every tab keeps its width with a cut on either side, on
// seeded random loops with spacings a little or well above the width.
TEST(LaserProgram, TabsLeaveACutBetweenThemOnEveryLoop) {
  // The fixed seed brings back the same jobs on each run, so a failing trial number can be
  // repeated.
  std::mt19937 rng(80);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 300; ++trial) {
    LaserGcodeParams p = base_params();
    p.air_assist = false;
    p.tabs_mode = "auto";
    p.tabs_power = 30;
    const double width = 1 + 9 * unit(rng);
    p.tabs_width = width;
    // The product of two random numbers leans towards zero, which gives many spacings just above
    // the width, where tabs come closest. The factor runs from 1.001 to about 3.
    p.tabs_auto_spacing = width * (1.001 + 2 * unit(rng) * unit(rng));
    // a star-shaped loop of 3 to 12 corners, 2 to 60 mm across
    const int corners = 3 + static_cast<int>(unit(rng) * 10);
    const double radius = 1 + 29 * unit(rng);
    Contour loop;
    for (int k = 0; k < corners; ++k) {
      // The angle shifts by less than 0.8 of a step, so the corners stay in order round the centre
      // and the loop does not cross itself.
      const double a = 2 * M_PI * (k + 0.8 * unit(rng)) / corners, r = radius * (0.4 + 0.6 * unit(rng));
      loop.push_back({100 + r * std::cos(a), 100 + r * std::sin(a)});
    }
    p.contours = {loop};
    const auto passes = cut_stretches(generate(p));
    ASSERT_EQ(passes.size(), 1u);
    // tab runs, joined across the first point
    Stretches runs;
    // A tab that bends round a corner is written as several moves, so neighbouring stretches of
    // the same kind are added up. S300 marks a tab: 30 % of 1000.
    for (const auto& [len, s] : passes[0]) {
      if (!runs.empty() && (runs.back().second == 300) == (s == 300)) runs.back().first += len;
      else runs.emplace_back(len, s);
    }
    // The loop may begin in the middle of a tab or a cut, so the last run is added to the first.
    // The size test keeps a single run from being added to itself.
    if (runs.size() > 1 && (runs.front().second == 300) == (runs.back().second == 300)) {
      runs.front().first += runs.back().first;
      runs.pop_back();
    }
    double cut = 0;
    for (const auto& [len, s] : runs) {
      // Two touching tabs would appear as one run of twice the width, so this check finds joined
      // tabs as well as shortened ones.
      if (s == 300) EXPECT_NEAR(len, width, 0.01) << "trial " << trial;
      else cut += len;
    }
    EXPECT_GT(cut, 0.0) << "trial " << trial;
  }
}

TEST(LaserProgram, TabsThatCannotLeaveACutAreRefused) {
  LaserGcodeParams p = tabbed_square_params();
  p.passes = 1;
  struct Row {
    double spacing, width;
    const char* message;
  } rows[] = {
      {5, 8, "Tab spacing (5.0 mm) must be larger than the tab width (8.0 mm): tabs that close together leave "
             "nothing cut between them"},
      {8, 8, "Tab spacing (8.0 mm) must be larger than the tab width (8.0 mm): tabs that close together leave "
             "nothing cut between them"},
      {8.5, 8, ""},
      {500, 800, ""},  // no loop is long enough for a tab
      {5, 0, ""},      // tabs of no width
  };
  // An equal spacing and width are refused too, since the tabs would touch. A spacing below the
  // width passes when no tab is placed, as with 500 mm on a loop of 160 mm.
  for (const auto& row : rows) {
    p.tabs_auto_spacing = row.spacing;
    p.tabs_width = row.width;
    EXPECT_EQ(message_of(p), row.message) << row.spacing << " " << row.width;
  }

  // 18 mm around, spacing 9, width 8: two tabs 6 mm apart would join; one is left
  p.tabs_auto_spacing = 9;
  p.tabs_width = 8;
  // The spacing of 9 passes the rule against the width, and 18 / 9 asks for two tabs. Spread
  // evenly they sit at 6 and 12 mm, so 8 mm wide tabs would overlap by 2.
  p.contours = {{{0, 100}, {4.5, 100}, {4.5, 95.5}, {0, 95.5}, {0, 100}}};
  const auto passes = cut_stretches(generate(p));
  ASSERT_EQ(passes.size(), 1u);
  double tab = 0;
  for (const auto& [len, s] : passes[0]) tab += s == 300 ? len : 0;
  // Eight millimetres in total means one whole tab was kept; the excess tab was dropped without an
  // error.
  EXPECT_NEAR(tab, 8, 1e-3);

  // manual tabs: as given, refused when they touch or cover the loop
  p.tabs_mode = "manual";
  // The loops are 160 and 6 mm long. On the first, 0.25 and 0.27 lie 3.2 mm apart, and 0.99 and
  // 0.02 only 4.8 mm apart across the start, both less than the 8 mm width. The keys count
  // contours from zero and the messages from one, so key "1" is reported as contour 2.
  p.contours = {kSquare40, {{0, 0}, {2, 0}, {2, 1}, {0, 1}, {0, 0}}};
  struct Manual {
    const char* tabs;
    const char* message;
  } manual[] = {
      {R"({"0": [0.25, 0.75]})", ""},
      {R"({"0": [0, 1, 0.5]})", ""},  // 0 and 1 are one tab
      {R"({"0": [0.25, 0.27]})",
       "Tabs of cut contour 1 at 25.0% and 27.0% of its length are closer than the tab width (8.0 mm): nothing "
       "would be cut between them"},
      {R"({"0": [0.99, 0.02]})",
       "Tabs of cut contour 1 at 99.0% and 2.0% of its length are closer than the tab width (8.0 mm): nothing "
       "would be cut between them"},
      {R"({"1": [0.5]})",
       "A tab 8.0 mm wide covers the whole of cut contour 2 (6.0 mm around): nothing of it would be cut through"},
  };
  for (const auto& row : manual) {
    // The whole map is replaced, so tabs of an earlier row do not carry over into the next.
    p.tabs_by_contour = Json::parse(row.tabs);
    EXPECT_EQ(message_of(p), row.message) << row.tabs;
  }
}
