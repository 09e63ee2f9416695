/*
 * Drives the rotary laser functions from settings or G-code text to finished lines and compares
 * the result word for word. Whole programs built from contours pass through a shared checker first
 * and are then split into lines, so several tests address a header or motion line by its index.
 * The unit conversion, the remapping of linear G-code and the insertion of extra motion are tested
 * alone. The last test chains them: remapped raster lines are placed inside a built program, ahead
 * of its closing laser-off line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "support/gcode_checker.h"
#include "utils/gcode_generator/laser/laser_gcode.h"

using namespace gcode_generator;
using Lines = std::vector<std::string>;

namespace {

// Programs never end with a line feed, so splitting at "\n" keeps every line, empty ones too.
Lines split(const std::string& text) { return pyvalue::splitlines(text); }

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value. A program that fails here is still returned, so the caller's own comparison
// reports too.
std::string checked(const std::string& program) {
  EXPECT_THAT(gcode_check::check_program(program), testing::IsEmpty());
  EXPECT_NE(program.back(), '\n');
  return program;
}

Lines generate(const RotaryGcodeParams& p) { return split(checked(_build_rotary_gcode(p))); }

// One revolution equals 3200 / 80 = 40 axis units and covers pi * 50 = 157.080 mm of surface. Y is
// measured downward from the anchor: contour y 90 gives 100 - 90 = 10 mm, which becomes 10 /
// 157.080 * 40 = 2.546, and y 80 gives 5.093.
RotaryGcodeParams example_params() {
  RotaryGcodeParams p;
  p.contours = {{{10, 90}, {30, 90}, {30, 80}, {10, 80}, {10, 90}}};
  p.rotary_axis = "Y";
  p.object_diameter = 50;
  p.rotary_steps_per_rev = 3200;
  p.rotary_linear_steps_mm = 80;
  p.rotary_laser_power = 800;
  p.rotary_laser_feed = 1000;
  p.rotary_laser_mode = "M4";
  p.rotary_laser_passes = 2;
  p.air_assist = true;
  p.origin_anchor = {0, 100};
  p.generated_date = "2025-03-14";
  return p;
}

const Lines kTrailer = {"M5    ; Laser off", "M9    ; Air assist off", "G0 X0 Y0  ; Return to origin",
                        "; Program end (M30 intentionally omitted to avoid controller reset)"};

}  // namespace

// The G0 approach and the F word appear in the first pass only. The second pass can start cutting
// at once because the closed contour ends where it began, and the feed stays in force. The laser
// is still switched off and on again between passes.
TEST(RotaryProgram, SquareOnYAxisInTwoPasses) {
  std::vector<std::pair<double, std::string>> reports;
  RotaryGcodeParams p = example_params();
  p.progress_base = 66;
  p.progress_span = 26;
  p.progress_cb = [&](double pct, const std::string& m) { reports.emplace_back(pct, m); };
  const Lines want = {"; Tavolin - GRBL Rotary G-code",
                      "; Sheet 1 | Generated 2025-03-14",
                      "; Rotary axis: Y | Diameter: 50.000 mm | Circumference: 157.080 mm",
                      "; Steps/rev: 3200.000 | Linear steps/mm: 80.000 | Mm/rev: 40.000",
                      "G90   ; Absolute positioning",
                      "G21   ; Units: mm",
                      "G0 Z0 ; Ensure Z is at 0 (motorized Z)",
                      "; Rotary laser: feed=1000.000 mm/min power=800 mode=M4 passes=2",
                      "M5    ; Laser off",
                      "M8    ; Air assist on",
                      "",
                      "; --- Rotary Contour 1/1 ---",
                      "; Pass 1/2",
                      "G0 X10 Y2.546",
                      "M4 S800",
                      "G1 F1000 X30 Y2.546",
                      "G1 X30 Y5.093",
                      "G1 X10 Y5.093",
                      "G1 X10 Y2.546",
                      "M5",
                      "; Pass 2/2",
                      "M4 S800",
                      "G1 X30 Y2.546",
                      "G1 X30 Y5.093",
                      "G1 X10 Y5.093",
                      "G1 X10 Y2.546",
                      "M5",
                      "M5    ; Laser off",
                      "M9    ; Air assist off",
                      "G0 X0 Y0  ; Return to origin",
                      "; Program end (M30 intentionally omitted to avoid controller reset)"};
  EXPECT_EQ(generate(p), want);
  ASSERT_EQ(reports.size(), 1u);
  // One contour of one is finished, so the report is 66 + 26 * 1/1 = 92.
  EXPECT_DOUBLE_EQ(reports[0].first, 92.0);
  EXPECT_EQ(reports[0].second, "Rotary contour 1/1");
}

TEST(RotaryProgram, AxisXInvertedLimitsAndOpenPaths) {
  RotaryGcodeParams p = example_params();
  p.rotary_axis = "x";
  p.rotary_dir_invert = true;
  p.air_assist = false;
  // With no passes requested the contour is still cut once, without a "; Pass" comment, while the
  // header repeats the 0. Power 799.9 is cut down to 799, and a feed of 0.4 is raised to F1 in the
  // motion but shown unchanged in the header.
  p.rotary_laser_passes = 0;
  p.rotary_laser_power = 799.9;
  p.rotary_laser_feed = 0.4;
  p.rotary_laser_mode = "m3";
  // an open path, a single point (not counted) and a path ending 0.005 from its start
  p.contours = {{{0, 100}, {20, 90}}, {{5, 5}}, {{10, 100}, {10, 99.995}}};
  p.origin_anchor = {0, 100};
  const Lines got = generate(p);
  // Here X is the converted axis and inversion flips its sign: 20 mm becomes -5.093 and 0 prints
  // as "-0". Y stays in plain millimetres. The first path gets a closing move back to its start;
  // the second gets none, as its ends are only 0.005 apart.
  const Lines want = {"; Tavolin - GRBL Rotary G-code",
                      "; Sheet 1 | Generated 2025-03-14",
                      "; Rotary axis: X | Diameter: 50.000 mm | Circumference: 157.080 mm",
                      "; Steps/rev: 3200.000 | Linear steps/mm: 80.000 | Mm/rev: 40.000",
                      "G90   ; Absolute positioning",
                      "G21   ; Units: mm",
                      "G0 Z0 ; Ensure Z is at 0 (motorized Z)",
                      "; Rotary laser: feed=0.400 mm/min power=799 mode=m3 passes=0",
                      "M5    ; Laser off",
                      "",
                      "; --- Rotary Contour 1/2 ---",
                      "G0 X-0 Y0",
                      "M3 S799",
                      "G1 F1 X-5.093 Y10",
                      "G1 X-0 Y0",
                      "M5",
                      "",
                      "; --- Rotary Contour 2/2 ---",
                      "G0 X-2.546 Y0",
                      "M3 S799",
                      "G1 X-2.546 Y.005",
                      "M5",
                      "M5    ; Laser off",
                      "G0 X0 Y0  ; Return to origin",
                      "; Program end (M30 intentionally omitted to avoid controller reset)"};
  EXPECT_EQ(got, want);

  // Negative power appears as given in the header but becomes S0 in the motion, and a mode that is
  // not a laser mode falls back to M4.
  p.rotary_laser_power = -5;
  p.rotary_laser_mode = "G1";
  const Lines limited = generate(p);
  EXPECT_EQ(limited[7], "; Rotary laser: feed=0.400 mm/min power=-5 mode=G1 passes=0");
  EXPECT_EQ(limited[12], "M4 S0");
}

TEST(RotaryProgram, AxisSelectionAndModeNormalisation) {
  struct Case {
    Json axis;
    const char* letter;
  };
  // Only x or X selects the X axis. All other values, null included, fall back to Y, and " x"
  // shows that blanks are not trimmed.
  const std::vector<Case> cases = {{"x", "X"}, {"X", "X"}, {"Y", "Y"},     {"y", "Y"},
                                   {"Z", "Y"}, {"", "Y"},  {nullptr, "Y"}, {" x", "Y"}};
  for (const auto& c : cases) {
    RotaryGcodeParams p = example_params();
    p.rotary_axis = c.axis;
    p.contours.clear();
    EXPECT_EQ(generate(p)[2].substr(0, 16), std::string("; Rotary axis: ") + c.letter) << c.axis.dump();
  }
  for (const Json& mode : {Json(""), Json(nullptr), Json("G1")}) {
    RotaryGcodeParams p = example_params();
    p.rotary_laser_mode = mode;
    // Index 14 is the first laser-on line: ten header lines, a blank line, the contour title, the
    // pass comment and the G0 come before it.
    EXPECT_EQ(generate(p)[14], "M4 S800") << mode.dump();
  }
}

TEST(RotaryProgram, EmptyContoursWrapWarningAndPassComments) {
  RotaryGcodeParams p = example_params();
  p.contours = {{{1, 1}}};
  p.rotary_steps_per_rev = 0;  // no point converted, so no unit error
  std::vector<double> reports;
  p.progress_cb = [&](double pct, const std::string&) { reports.push_back(pct); };
  Lines got = generate(p);
  // Skips the eight lines of header text and setup. With no usable contour, the start and end
  // sequences follow each other directly and no progress is reported.
  EXPECT_EQ(Lines(got.begin() + 8, got.end()),
            (Lines{"M5    ; Laser off", "M8    ; Air assist on", "M5    ; Laser off",
                   "M9    ; Air assist off", "G0 X0 Y0  ; Return to origin",
                   "; Program end (M30 intentionally omitted to avoid controller reset)"}));
  EXPECT_TRUE(reports.empty());

  p = example_params();
  const double circumference = 3.141592653589793 * 50;
  // The span is 0.000001 mm longer than the circumference and still draws no warning, so the
  // comparison has a small tolerance. Without a warning, G90 keeps index 4.
  p.contours = {{{0, 100}, {0, 100 - (circumference + 1e-06)}}};
  EXPECT_EQ(generate(p)[4], "G90   ; Absolute positioning");
  // The second path spans 200 mm against a circumference of 157.080 mm, so the warning takes index
  // 4 and moves the later lines down by one.
  p.contours = {{{0, 100}, {0, 50}}, {{0, 100}, {0, -100}}};
  p.rotary_laser_passes = 3;
  got = generate(p);
  EXPECT_EQ(got[4], "; WARNING: Design span exceeds one circumference and will wrap more than once.");
  EXPECT_EQ(std::count(got.begin(), got.end(), "; Pass 3/3"), 2);
  // Two contours in three passes each share a single F word, since the feed is modal and does not
  // change.
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) { return l.find(" F") != std::string::npos; }),
            1);
}

TEST(RotaryProgram, Errors) {
  // a diameter that is not a number is no diameter above 0 either (it would write "Ynan")
  for (const Json& d : {Json(0), Json(-3), Json("0"), Json("nan")}) {
    RotaryGcodeParams p = example_params();
    p.object_diameter = d;
    try {
      _build_rotary_gcode(p);
      ADD_FAILURE() << d.dump();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Rotary mode requires object diameter > 0");
    }
  }
  RotaryGcodeParams p = example_params();
  p.object_diameter = "50";
  EXPECT_EQ(generate(p)[14], "M4 S800");
  // A negative step count is not reported as such: what fails is the distance per revolution
  // derived from it.
  p.rotary_steps_per_rev = -1;
  EXPECT_THROW(
      {
        try {
          _build_rotary_gcode(p);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "Rotary mm per revolution must be greater than 0");
          // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its text
          // has been compared.
          throw;
        }
      },
      ValueError);
  p = example_params();
  // Above 0, yet too small to convert, so a positive diameter alone is not enough.
  p.object_diameter = 1e-10;
  EXPECT_THROW(_build_rotary_gcode(p), ValueError);
  p = example_params();
  p.rotary_laser_feed = "fast";
  EXPECT_THROW(_build_rotary_gcode(p), ValueError);
}

TEST(RotaryProgram, ModeEchoCannotBreakTheCommentLine) {
  RotaryGcodeParams p = example_params();
  // If the line feed survived in the header comment, "G0 X900" would become a line of its own and
  // the machine would run it as a move.
  p.rotary_laser_mode = "m4\nG0 X900";
  const Lines got = generate(p);
  EXPECT_EQ(got[7], "; Rotary laser: feed=1000.000 mm/min power=800 mode=m4G0 X900 passes=2");
  EXPECT_EQ(got[14], "M4 S800");
}

TEST(RotaryUnits, ConversionAndErrors) {
  EXPECT_DOUBLE_EQ(_rotary_axis_units(10, 50, 40), 10 / (3.141592653589793 * 50) * 40);
  EXPECT_EQ(_rotary_axis_units(0, 50, 40), 0.0);
  EXPECT_LT(_rotary_axis_units(-5, 50, 40), 0.0);
  try {
    // Both arguments are invalid; the message shows that the diameter is tested first.
    _rotary_axis_units(1, 0, 0);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Rotary object diameter must be greater than 0");
  }
  try {
    _rotary_axis_units(1, 50, 1e-9);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Rotary mm per revolution must be greater than 0");
  }
}

// A blank between letter and number is dropped when the word is rewritten, while words of the
// other axis keep their exact spelling. A lower-case y10 stays as it is even when the axis is
// given as "y". Text after a semicolon or in parentheses is left alone, also when the parenthesis
// is never closed.
TEST(RotaryRemap, RewritesOnlyWordsOfTheRotaryAxis) {
  struct Case {
    const char* axis;
    bool invert;
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"Y", false, "G1 X12.5 Y10 S300", "G1 X12.5 Y2.546 S300"},
      {"Y", false, "G0 X30 Y 0.5", "G0 X30 Y.127"},
      {"Y", false, "G1 Y-20", "G1 Y-5.093"},
      {"Y", true, "G1 X12.5 Y10 S300", "G1 X12.5 Y-2.546 S300"},
      {"Y", true, "G1 Y-20", "G1 Y5.093"},
      {"Y", true, "G0 Y0", "G0 Y-0"},
      {"X", false, "G1 X12.5 Y10 S300", "G1 X3.183 Y10 S300"},
      {"Y", false, "G1 X 5 Y1e1", "G1 X 5 Y2.546"},
      {"Y", false, "G1 X5Y100.25", "G1 X5Y25.528"},
      {"y", false, "G1 y10 F3000", "G1 y10 F3000"},
      {"Y", false, "G1 Y+10", "G1 Y2.546"},
      {"Y", false, "", ""},
      {"Y", false, "   ; Y 10 stays", "   ; Y 10 stays"},
      {"Y", false, "M3 S500", "M3 S500"},
      // comments keep their text, on code lines too
      {"Y", false, "M3 S500 ; Y 5", "M3 S500 ; Y 5"},
      {"Y", false, "G1 (to Y10) Y10 (Y20", "G1 (to Y10) Y2.546 (Y20"},
      {"Y", false, "G1 X1(a)Y10;Y10", "G1 X1(a)Y2.546;Y10"},
  };
  for (const auto& c : cases) {
    const auto got = _remap_linear_gcode_to_rotary({c.in}, c.axis, 50, c.invert, 3200, 80);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.out) << c.in;
  }
}

TEST(RotaryRemap, DiameterAndStepSettings) {
  const Lines in = {"G1 Y10", "G0 X1"};
  // A diameter of 0 or less turns remapping off instead of raising an error, and unreadable step
  // values do not matter then.
  EXPECT_EQ(_remap_linear_gcode_to_rotary(in, "Y", 0, false, 3200, 80), in);
  EXPECT_EQ(_remap_linear_gcode_to_rotary(in, "Y", -1, false, "bad", "bad"), in);
  EXPECT_TRUE(_remap_linear_gcode_to_rotary({}, "Y", 50, false, 3200, 80).empty());
  // both step values clamped to 1e-09: one unit per revolution, no error
  EXPECT_EQ(_remap_linear_gcode_to_rotary(in, "Y", 50, false, 0, -2)[0], "G1 Y.064");
  EXPECT_THROW(_remap_linear_gcode_to_rotary(in, "Y", 50, false, 0, 80), ValueError);
  // The same settings throw for a line with a Y word; without one nothing is converted, so the
  // error does not arise.
  EXPECT_NO_THROW(_remap_linear_gcode_to_rotary({"G0 X1"}, "Y", 50, false, 0, 80));
  EXPECT_THROW(_remap_linear_gcode_to_rotary(in, "Y", "wide", false, 3200, 80), ValueError);
}

// The last matching line is the target because a built program has the same laser-off line in its
// header, where motion would run before the setup is done. Leading blanks and an S word do not
// prevent a match, but a bare M5 or lower-case text does. Without a match the lines go to the end.
// A blank line always precedes them.
TEST(RotaryTrailer, InjectsBeforeTheLastLaserOffLine) {
  const Lines extra = {"G1 Y2.5 S300", "G0 Y3"};
  struct Case {
    std::string base;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"A\nM5    ; Laser off\nB\nM5\nM5    ; Laser off\nG0 X0 Y0  ; Return to origin\nEND",
       "A\nM5    ; Laser off\nB\nM5\n\nG1 Y2.5 S300\nG0 Y3\nM5    ; Laser off\nG0 X0 Y0  ; Return to "
       "origin\nEND"},
      {"A\r\nB\r\n", "A\nB\n\nG1 Y2.5 S300\nG0 Y3"},
      {"M5 ; Laser off\nB", "\nG1 Y2.5 S300\nG0 Y3\nM5 ; Laser off\nB"},
      {"", "\nG1 Y2.5 S300\nG0 Y3"},
      {"A\n  M5 S0 ; Laser off\nB", "A\n\nG1 Y2.5 S300\nG0 Y3\n  M5 S0 ; Laser off\nB"},
      {"A\nm5 ; laser off", "A\nm5 ; laser off\n\nG1 Y2.5 S300\nG0 Y3"},
  };
  for (const auto& c : cases) EXPECT_EQ(_inject_motion_before_rotary_trailer(c.base, extra), c.out) << c.base;
  // With nothing to insert the text comes back unchanged, CRLF line ends and final line break
  // included; an insertion normalises both.
  EXPECT_EQ(_inject_motion_before_rotary_trailer("A\r\nB\r\n", {}), "A\r\nB\r\n");
}

TEST(RotaryTrailer, RasterLinesRunInsideTheRotaryProgram) {
  RotaryGcodeParams p = example_params();
  const Lines raster =
      _remap_linear_gcode_to_rotary({"G0 X1 Y10", "G1 X5 Y10 S300 ; row 1"}, "Y", 50, false, 3200, 80);
  const Lines got = split(checked(_inject_motion_before_rotary_trailer(_build_rotary_gcode(p), raster)));
  const Lines want_tail = {"M5",
                           "",
                           "G0 X1 Y2.546",
                           "G1 X5 Y2.546 S300 ; row 1",
                           "M5    ; Laser off",
                           "M9    ; Air assist off",
                           "G0 X0 Y0  ; Return to origin",
                           "; Program end (M30 intentionally omitted to avoid controller reset)"};
  EXPECT_EQ(Lines(got.end() - static_cast<long>(want_tail.size()), got.end()), want_tail);
  // One from the header and one from the trailer: the insertion adds no laser-off line and removes
  // none.
  EXPECT_EQ(std::count(got.begin(), got.end(), "M5    ; Laser off"), 2);
}
