/*
 * Compares whole router programs, or chosen lines of them, with expected text. The jobs start from
 * base_job, directly or through the two job builders below, and each test changes the fields it is
 * about before program_lines turns the job into lines. Machine Y is the negated sheet Y, so a
 * square from y 0 to 10 is cut between Y0 and Y-10. The long texts must match character by
 * character, including spaces, number format and the places where a feed is written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "router_test_support.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/router/router_path.h"

using namespace gcode_generator;
using router_test::base_job;
using router_test::program_lines;
using router_test::square;

namespace {

// The lead-in is a quarter circle with half the tool diameter, 1.5875, as its radius. It starts at
// (-1.5875, 1.5875), turns around (0, 1.5875) and meets the contour at the origin already heading
// along the first side. F appears only when the feed changes, so the cuts after the arc carry
// none.
const char* const kGolden_straight = R"GC(; Tavolin - GRBL Router G-code
; Sheet 1  |  Generated DATE
; XY feed: 1200.0 mm/min  Z plunge: 300.0 mm/min 
; Material thickness: 1 mm  Tool diameter: 3.175 mm  Z origin: top
; Pass depth: 1.0 mm  Passes: 1  Spindle: 18000 RPM
;
G90   ; Absolute positioning
G21   ; Units: mm
G0 Z0 ; Ensure Z is at 0 (motorized Z)
M5    ; Spindle off
G0 Z5
M3 S18000   ; Spindle on
; Entry strategy: straight

; ==== Contour 1/1 (src 1) ====
; -- Pass 1/1 @ Z-1.000 --
G0 X-1.587 Y1.587
G1 F300 Z-1
G3 F1200 X0 Y0 I1.587 J0
G1 X10 Y0
G1 X10 Y-10
G1 X0 Y-10
G1 X0 Y0
G0 Z5

M5    ; Spindle off
G0 Z5
G0 X0 Y0  ; Return to origin
; Program end (M30 intentionally omitted to avoid controller reset))GC";

// The ramp needs 1 / tan(5 degrees) = 11.43 mm to go down 1 mm. At the corner after 10 mm it is at
// 10 / 11.43 = 0.875, and it reaches full depth 1.43 mm down the next side. The walk then goes
// once round from there back to X10 Y-1.43, which cuts the sloped stretch again at full depth.
const char* const kGolden_ramp = R"GC(; Tavolin - GRBL Router G-code
; Sheet 1  |  Generated DATE
; XY feed: 1200.0 mm/min  Z plunge: 300.0 mm/min 
; Material thickness: 1 mm  Tool diameter: 3.175 mm  Z origin: top
; Pass depth: 1.0 mm  Passes: 1  Spindle: 18000 RPM
;
G90   ; Absolute positioning
G21   ; Units: mm
G0 Z0 ; Ensure Z is at 0 (motorized Z)
M5    ; Spindle off
G0 Z5
M3 S18000   ; Spindle on
; Entry strategy: ramp

; ==== Contour 1/1 (src 1) ====
; -- Pass 1/1 @ Z-1.000 --
G0 X0 Y0
G1 F300 Z0
G1 F1200 X10 Y0 Z-.875
G1 X10 Y-1.43 Z-1
G1 X10 Y-10
G1 X0 Y-10
G1 X0 Y0
G1 X10 Y0
G1 X10 Y-1.43
G0 Z5

M5    ; Spindle off
G0 Z5
G0 X0 Y0  ; Return to origin
; Program end (M30 intentionally omitted to avoid controller reset))GC";

// One turn of radius 2 around (-1.5875, 3.5875) is written as 20 straight moves, each 0.05 lower.
// It ends where it began, at the start of the lead-in arc, which needs no F because the feed is
// already 1200. Values such as 1.5875 lie on a rounding edge and print as 1.587 or 1.588 depending
// on the last bits, so a reordered calculation can change these lines.
const char* const kGolden_helix = R"GC(; Tavolin - GRBL Router G-code
; Sheet 1  |  Generated DATE
; XY feed: 1200.0 mm/min  Z plunge: 300.0 mm/min 
; Material thickness: 1 mm  Tool diameter: 3.175 mm  Z origin: top
; Pass depth: 1.0 mm  Passes: 1  Spindle: 18000 RPM
;
G90   ; Absolute positioning
G21   ; Units: mm
G0 Z0 ; Ensure Z is at 0 (motorized Z)
M5    ; Spindle off
G0 Z5
M3 S18000   ; Spindle on
; Entry strategy: helix

; ==== Contour 1/1 (src 1) ====
; -- Pass 1/1 @ Z-1.000 --
G0 X-1.587 Y1.587
G1 F300 Z0
G1 F1200 X-2.206 Y1.685 Z-.05
G1 X-2.763 Y1.969 Z-.1
G1 X-3.206 Y2.412 Z-.15
G1 X-3.49 Y2.969 Z-.2
G1 X-3.587 Y3.587 Z-.25
G1 X-3.49 Y4.206 Z-.3
G1 X-3.206 Y4.763 Z-.35
G1 X-2.763 Y5.206 Z-.4
G1 X-2.206 Y5.49 Z-.45
G1 X-1.588 Y5.588 Z-.5
G1 X-.969 Y5.49 Z-.55
G1 X-.412 Y5.206 Z-.6
G1 X.031 Y4.763 Z-.65
G1 X.315 Y4.206 Z-.7
G1 X.413 Y3.588 Z-.75
G1 X.315 Y2.969 Z-.8
G1 X.031 Y2.412 Z-.85
G1 X-.412 Y1.969 Z-.9
G1 X-.969 Y1.685 Z-.95
G1 X-1.587 Y1.587 Z-1
G3 X0 Y0 I1.587 J0
G1 X10 Y0
G1 X10 Y-10
G1 X0 Y-10
G1 X0 Y0
G0 Z5

M5    ; Spindle off
G0 Z5
G0 X0 Y0  ; Return to origin
; Program end (M30 intentionally omitted to avoid controller reset))GC";

const char* const kGolden_holes = R"GC(; Tavolin - GRBL Router G-code
; Sheet 3  |  Generated DATE
; XY feed: 1200.0 mm/min  Z plunge: 300.0 mm/min 
; Material thickness: 3 mm  Tool diameter: 3.175 mm  Z origin: top
; Pass depth: 1.5 mm  Passes: 2  Spindle: 18000 RPM
;
G90   ; Absolute positioning
G21   ; Units: mm
G0 Z0 ; Ensure Z is at 0 (motorized Z)
M5    ; Spindle off
G0 Z5
M3 S18000   ; Spindle on
M8    ; Coolant on
; Entry strategy: straight
; Tabs: mode=auto auto_spacing=50.0 width=4.0 height=1.0

; ==== Contour 1/2 (src 1) ====
; -- Pass 1/2 @ Z-1.500 --
G0 X18.413 Y-11.588
G1 F300 Z-1.5
G2 F1200 X20 Y-10 I1.587 J0
G1 X25 Y-10
G1 X25 Y-20
G1 X15 Y-20
G1 X15 Y-10
G1 X20 Y-10
G0 Z2
; -- Pass 2/2 @ Z-3.000 --
G0 Z5
G0 X18.413 Y-11.588
G1 F300 Z-3
G2 F1200 X20 Y-10 I1.587 J0
G1 X25 Y-10
G1 X25 Y-20
G1 X15 Y-20
G1 X15 Y-10
G1 X20 Y-10
G0 Z2

; ==== Contour 2/2 (src 2) ====
; -- Pass 1/2 @ Z-1.500 --
G0 Z5
G0 X-1.587 Y1.587
G1 F300 Z-1.5
G3 F1200 X0 Y0 I1.587 J0
G1 X40 Y0
G1 X40 Y-4.667
G1 X40 Y-8.667
G1 X40 Y-30
G1 X18.667 Y-30
G1 X14.667 Y-30
G1 X0 Y-30
G1 X0 Y0
G0 Z2
; -- Pass 2/2 @ Z-3.000 --
G0 Z5
G0 X-1.587 Y1.587
G1 F300 Z-3
G3 F1200 X0 Y0 I1.587 J0
G1 X40 Y0
G1 X40 Y-4.667
G1 F300 Z-2
G1 F1200 X40 Y-8.667
G1 F300 Z-3
G1 F1200 X40 Y-30
G1 X18.667 Y-30
G1 F300 Z-2
G1 F1200 X14.667 Y-30
G1 F300 Z-3
G1 F1200 X0 Y-30
G1 X0 Y0
G0 Z2

M9    ; Coolant off
M5    ; Spindle off
G0 Z5
G0 X0 Y0  ; Return to origin
; Program end (M30 intentionally omitted to avoid controller reset))GC";

// Puts line feeds between the lines only, as the expected texts have none at the end.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

// The square of the worked examples, one pass at Z-1, helix radius 2.
RouterJob square_job(const std::string& entry) {
  RouterJob j = base_job({square(0, 0, 10)});
  // The integer matters: the header prints it as "1 mm", while the pass depth given as 1.0 prints
  // as "1.0 mm".
  j.material_thickness = 1;
  j.pass_depth = 1.0;
  j.entry_strategy = entry;
  j.helix_radius = 2.0;
  j.tabs_width = 4.0;
  return j;
}

// An outline with a hole, cut hole first, with automatic tabs, sheet 3.
RouterJob part_with_hole_job(const std::string& entry) {
  RouterJob j = base_job({square(15, 10, 10), {{0, 0}, {40, 0}, {40, 30}, {0, 30}}});
  // The index counts from zero, so the header says sheet 3.
  j.sheet_index = 2;
  j.material_thickness = 3;
  j.retract_z = 2.0;
  j.pass_depth = 1.5;
  j.coolant_on = true;
  j.entry_strategy = entry;
  j.helix_radius = 2.0;
  j.tabs_mode = "auto";
  j.tabs_width = 4.0;
  // Only the hole, contour 0, gets an entry value: 0.125 * 40 = 5 mm along, the middle of its
  // first side. The outline starts at its first point.
  j.entry_points_by_contour = Json::parse(R"({"0": 0.125})");
  return j;
}

// Returns lines.size() when the line is not found, so tests assert a smaller value before using
// the index and expect exactly that size for a line that must be absent. The search start must not
// lie past the end.
size_t index_of(const std::vector<std::string>& lines, const std::string& l, size_t from = 0) {
  auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), l);
  return static_cast<size_t>(it - lines.begin());
}

}  // namespace

TEST(RouterProgram, WorkedExamplesOfTheThreeEntries) {
  EXPECT_EQ(joined(program_lines(square_job("straight"))), kGolden_straight);
  EXPECT_EQ(joined(program_lines(square_job("ramp"))), kGolden_ramp);
  EXPECT_EQ(joined(program_lines(square_job("helix"))), kGolden_helix);
  // helix with no radius enters straight, the comment still names the helix
  RouterJob j = square_job("helix");
  // With radius 0 the moves must equal those of the straight entry, so the expected text is that
  // program with one comment exchanged; 26 is the length of the comment being replaced.
  j.helix_radius = 0.0;
  std::string want = kGolden_straight;
  want.replace(want.find("; Entry strategy: straight"), 26, "; Entry strategy: helix");
  EXPECT_EQ(joined(program_lines(j)), want);
}

TEST(RouterProgram, PartWithHoleAndTabs) {
  EXPECT_EQ(joined(program_lines(part_with_hole_job("straight"))), kGolden_holes);
}

TEST(RouterProgram, NoContoursGivesFrameOnly) {
  RouterJob j = base_job();
  j.coolant_on = 1;
  j.tabs_mode = "auto";
  int reports = 0;
  // Progress is reported per contour, so a job without contours must never call this.
  j.progress_cb = [&](double, const std::string&) { ++reports; };
  const std::vector<std::string> want = {
      "; Tavolin - GRBL Router G-code",
      "; Sheet 1  |  Generated DATE",
      "; XY feed: 1200.0 mm/min  Z plunge: 300.0 mm/min ",
      "; Material thickness: 6.0 mm  Tool diameter: 3.175 mm  Z origin: top",
      "; Pass depth: 2.0 mm  Passes: 3  Spindle: 18000 RPM",
      ";",
      "G90   ; Absolute positioning",
      "G21   ; Units: mm",
      "G0 Z0 ; Ensure Z is at 0 (motorized Z)",
      "M5    ; Spindle off",
      "G0 Z5",
      "M3 S18000   ; Spindle on",
      "M8    ; Coolant on",
      "; Entry strategy: straight",
      "; Tabs: mode=auto auto_spacing=50.0 width=8.0 height=1.0",
      "",
      "M9    ; Coolant off",
      "M5    ; Spindle off",
      "G0 Z5",
      "G0 X0 Y0  ; Return to origin",
      "; Program end (M30 intentionally omitted to avoid controller reset)"};
  EXPECT_EQ(program_lines(j), want);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(_build_router_gcode(j).back(), ')');  // no line feed after the last line
}

TEST(RouterProgram, SpoilboardOriginNeverRapidsToZeroAndSpindleZeroIsWritten) {
  RouterJob j = base_job({square(0, 0, 10)});
  // The leading space and the capital letter must not matter.
  j.z_origin = " Spoilboard";
  j.spindle_rpm = 0;
  j.safe_z = 10;
  j.retract_z = 5;
  auto lines = program_lines(j);
  EXPECT_EQ(index_of(lines, "G0 Z0 ; Ensure Z is at 0 (motorized Z)"), lines.size());
  EXPECT_EQ(lines[8], "M5    ; Spindle off");
  // Z0 is now the underside of the 6 mm material, so heights count from its top at Z6: the safe
  // height is 6 + 10 = 16 and the retract height 6 + 5 = 11. The passes of 2 mm lie at 4, 2 and 0.
  EXPECT_EQ(lines[9], "G0 Z16");
  EXPECT_EQ(lines[10], "M3 S0   ; Spindle on");
  size_t p2 = index_of(lines, "; -- Pass 2/3 @ Z2.000 --");
  ASSERT_LT(p2, lines.size());
  // Between passes the tool goes to the retract height before the comment and to the safe height
  // after it.
  EXPECT_EQ(lines[p2 - 1], "G0 Z11");
  EXPECT_EQ(lines[p2 + 1], "G0 Z16");
  EXPECT_LT(index_of(lines, "; -- Pass 3/3 @ Z0.000 --"), lines.size());
  // the first entry is the first move below the safe height
  size_t first_low = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("G1", 0) == 0) { first_low = i; break; }
  EXPECT_EQ(lines[first_low], "G1 F300 Z4");
}

TEST(RouterProgram, SafeAndRetractBetweenPasses) {
  RouterJob j = base_job({square(0, 0, 10)});
  j.safe_z = 10;
  j.retract_z = 5;
  auto lines = program_lines(j);
  size_t p2 = index_of(lines, "; -- Pass 2/3 @ Z-4.000 --");
  ASSERT_LT(p2, lines.size());
  EXPECT_EQ(lines[p2 - 1], "G0 Z5");
  EXPECT_EQ(lines[p2 + 1], "G0 Z10");
  j.retract_z = 10;  // equal heights: only the retract is written
  lines = program_lines(j);
  p2 = index_of(lines, "; -- Pass 2/3 @ Z-4.000 --");
  EXPECT_EQ(lines[p2 - 1], "G0 Z10");
  // With no second lift, the move to the entry follows the pass comment directly.
  EXPECT_EQ(lines[p2 + 1].rfind("G0 X", 0), 0u);
}

TEST(RouterProgram, PassCommentsCarryThreeDecimals) {
  RouterJob j = base_job({square(0, 0, 10)});
  // In doubles 2.1 / 0.7 comes out just above 3, so rounding up gives four passes. The depth is
  // limited to the thickness, and the fourth pass repeats Z-2.100.
  j.material_thickness = 2.1;
  j.pass_depth = 0.7;
  auto lines = program_lines(j);
  std::vector<std::string> comments;
  for (const auto& l : lines)
    if (l.rfind("; -- Pass", 0) == 0) comments.push_back(l);
  EXPECT_EQ(comments, (std::vector<std::string>{"; -- Pass 1/4 @ Z-0.700 --", "; -- Pass 2/4 @ Z-1.400 --",
                                                "; -- Pass 3/4 @ Z-2.100 --", "; -- Pass 4/4 @ Z-2.100 --"}));
  EXPECT_EQ(lines[4], "; Pass depth: 0.7 mm  Passes: 4  Spindle: 18000 RPM");
}

TEST(RouterProgram, ProcessingOrderHeadersAndSkippedContours) {
  RouterJob j = base_job({square(0, 0, 10), square(20, 0, 10), square(40, 0, 10), square(60, 0, 10)});
  j.material_thickness = 2;
  // The entries are indices from zero, while the headers count from one. 3, "1" and 2.9 select
  // contours 3, 1 and 2; the repeated 3, 7, -2 and null are skipped, and the unlisted contour 0
  // comes last.
  j.contour_order = Json::parse(R"([3, 3, "1", 7, -2, 2.9, null])");
  std::vector<std::string> headers;
  for (const auto& l : program_lines(j))
    if (l.rfind("; ==== Contour", 0) == 0) headers.push_back(l);
  EXPECT_EQ(headers, (std::vector<std::string>{
                         "; ==== Contour 1/4 (src 4) ====", "; ==== Contour 2/4 (src 2) ====",
                         "; ==== Contour 3/4 (src 3) ====", "; ==== Contour 4/4 (src 1) ===="}));

  // a one-point contour uses up its number; a contour without length keeps only its header
  j = base_job({square(0, 0, 10), {{5, 5}}, {{3, 3}, {3, 3}, {3, 3}}, square(20, 0, 10)});
  j.material_thickness = 2;
  std::vector<double> pcts;
  std::vector<std::string> msgs;
  j.progress_cb = [&](double p, const std::string& m) { pcts.push_back(p); msgs.push_back(m); };
  // Each contour moves the value on by 26 / 4 = 6.5 from 66, ending at 92. The one-point contour
  // is counted too, although it writes nothing, so four reports arrive.
  j.progress_base = 66.0;
  j.progress_span = 26.0;
  auto lines = program_lines(j);
  size_t h3 = index_of(lines, "; ==== Contour 3/4 (src 3) ====");
  ASSERT_LT(h3, lines.size());
  EXPECT_EQ(lines[h3 - 1], "");
  EXPECT_EQ(lines[h3 - 2], "G0 Z5");  // the first contour's last pass end; nothing for contour 2
  EXPECT_EQ(lines[h3 + 1], "");
  EXPECT_EQ(lines[h3 + 2], "; ==== Contour 4/4 (src 4) ====");
  EXPECT_EQ(index_of(lines, "; ==== Contour 2/4 (src 2) ===="), lines.size());
  EXPECT_EQ(pcts, (std::vector<double>{72.5, 79.0, 85.5, 92.0}));
  EXPECT_EQ(msgs.back(), "Router contour 4/4");
}

TEST(RouterProgram, ProgressFailuresDoNotStopTheJob) {
  RouterJob j = base_job({square(0, 0, 10)});
  // Whatever the callback throws must stay inside the builder; the program matters more than its
  // progress display.
  j.progress_cb = [](double, const std::string&) { throw std::runtime_error("boom"); };
  EXPECT_NO_THROW(program_lines(j));
}

TEST(RouterProgram, ConventionalStartsAtTheLastGivenPoint) {
  RouterJob j = base_job({square(0, 0, 10)});
  j.material_thickness = 2;
  j.cut_direction = "Conventional";
  auto lines = program_lines(j);
  size_t p1 = index_of(lines, "; -- Pass 1/1 @ Z-2.000 --");
  ASSERT_LT(p1, lines.size());
  // start (0,10), normal (0,1): centre (0, 11.5875), arc start (-1.5875, 11.5875); cw false -> G2
  EXPECT_EQ(lines[p1 + 1], "G0 X-1.587 Y-11.588");
  EXPECT_EQ(lines[p1 + 3], "G2 F1200 X0 Y-10 I1.587 J0");
  // The reversed square runs from (0, 10) to (10, 10) first, which is Y-10 on the machine.
  EXPECT_EQ(lines[p1 + 4], "G1 X10 Y-10");
}

TEST(RouterProgram, HelixLinesHaveACap) {
  RouterJob j = base_job({square(0, 0, 10)});
  j.material_thickness = 10;
  j.pass_depth = 10;
  j.entry_strategy = "helix";
  j.helix_radius = 0.5;
  j.helix_angle_deg = 0.1;  // 1824 turns: allowed
  // One turn goes down 2 * pi * 0.5 * tan(0.1 degrees) = 0.00548 mm, so 10 mm take 1824 turns of
  // 20 lines. The other 29 lines are the frame, the headers, the positioning, the lead-in and the
  // cut.
  EXPECT_EQ(program_lines(j).size(), 36480u + 29u);
  // A radius 50 times smaller needs about 50 times the turns, some 1.8 million lines, far over the
  // limit.
  j.helix_radius = 0.01;
  try {
    _build_router_gcode(j);
    FAIL() << "expected a refusal";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Router helix entry needs more than 100000 lines; increase helix_radius or helix_angle_deg");
  }
}

TEST(RouterProgram, RampAndWalkWorkedExamples) {
  // Returns up to count lines after the first comment of a pass 1. The job must produce such a
  // comment, because the copy starts one line after it.
  auto pass_lines = [](RouterJob j, size_t count) {
    auto lines = program_lines(j);
    size_t p = 0;
    while (p < lines.size() && lines[p].rfind("; -- Pass 1/", 0) != 0) ++p;
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(p + 1),
                                    lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), p + 1 + count)));
  };
  // ramp limited to 95 % of a 12 mm triangle
  RouterJob j = base_job({{{0, 0}, {4, 0}, {4, 3}}});
  j.material_thickness = 3;
  j.pass_depth = 3;
  j.entry_strategy = "ramp";
  // At 5 degrees, 3 mm of depth would need 34.3 mm, so the ramp is cut to 0.95 * 12 = 11.4 mm and
  // becomes steeper: after 4 mm it is at 3 * 4 / 11.4 = 1.053. It ends 0.6 mm before the start
  // point, at X.48 Y-.36.
  EXPECT_EQ(pass_lines(j, 6), (std::vector<std::string>{"G0 X0 Y0", "G1 F300 Z0", "G1 F1200 X4 Y0 Z-1.053",
                                                        "G1 X4 Y-3 Z-1.842", "G1 X.48 Y-.36 Z-3", "G1 X0 Y0"}));
  // ramp past the end of the path: start at 0.9, 2 degrees
  j = square_job("ramp");
  j.ramp_angle_deg = 2.0;
  j.entry_points_by_contour = Json::parse(R"({"0": 0.9})");
  // The start is 36 mm along, at Y-4, and the ramp is 1 / tan(2 degrees) = 28.64 mm long. It
  // passes the seam after 4 mm without a break in Z, and ends 4.64 mm along the far side, at
  // X5.364.
  EXPECT_EQ(pass_lines(j, 11),
            (std::vector<std::string>{"G0 X0 Y-4", "G1 F300 Z0", "G1 F1200 X0 Y0 Z-.14", "G1 X10 Y0 Z-.489",
                                      "G1 X10 Y-10 Z-.838", "G1 X5.364 Y-10 Z-1", "G1 X0 Y-10", "G1 X0 Y0",
                                      "G1 X10 Y0", "G1 X10 Y-10", "G1 X5.364 Y-10"}));
  // a walk from 12 mm goes round back to its start point
  j = square_job("straight");
  j.entry_points_by_contour = Json::parse(R"({"0": "0.3"})");
  auto lines = pass_lines(j, 9);
  // The first three lines are the positioning, the plunge and the lead-in arc; the walk itself
  // starts after them.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"G1 X10 Y-10", "G1 X0 Y-10", "G1 X0 Y0", "G1 X10 Y0", "G1 X10 Y-2", "G0 Z5"}));
}
