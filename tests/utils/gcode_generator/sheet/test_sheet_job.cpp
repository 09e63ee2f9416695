// The sheet job as a whole: golden programs and previews of laser, rotary, router and raster
// sheets, the progress sequence, origin modes, offsets, failures and the mended settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/image/image.h"
#include "support/gcode_checker.h"
#include "support/raster_checker.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/sheet/sheet_job.h"

using namespace gcode_generator;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

using Reports = std::vector<std::pair<double, std::string>>;

// The banner carries today's date.
std::string undated(const std::string& program) {
  // The pattern is a function-local static, so it is built once for all runs. "Generated
  // 2031-05-09" becomes "Generated DATE", which lets one golden text match on any day.
  static const re::Regex date(R"(Generated \d{4}-\d{2}-\d{2})");
  return date.sub(program, "Generated DATE");
}

// Every program a test makes must be one the controller accepts.
SheetProgram run(const std::string& svg, const Json& settings, int64_t sheet_index = 0,
                 const Json& raster_map = Json(), Reports* reports = nullptr) {
  // Without a reports vector the callback stays empty, so these runs also cover a job that has no
  // listener.
  ProgressCB cb;
  // The callback appends straight to the caller's vector, so the reports made before a throw stay
  // readable although run() itself never returns.
  if (reports) cb = [reports](double pct, const std::string& msg) { reports->emplace_back(pct, msg); };
  SheetProgram out = GCodeGenerator::generate_sheet(svg, settings, sheet_index, raster_map, cb);
  // The check sees the program as generated, before the date is masked. EXPECT rather than ASSERT
  // lets the golden comparison still run, so a failing test shows both the refusal and the
  // differing text.
  EXPECT_THAT(gcode_check::check_program(out.gcode), IsEmpty());
  out.gcode = undated(out.gcode);
  // SHEET_DUMP_DIR=<folder> writes every result there, to review and refresh the goldens.
  if (const char* dir = std::getenv("SHEET_DUMP_DIR")) {
    // The counter spans the whole process, so file numbers follow the order of run() calls and
    // change when a test filter is used. The folder must already exist, because ofstream creates
    // no directories and its failure is not reported here. The date is already masked by now, so a
    // dumped program can serve as a golden as it is.
    static int n = 0;
    const std::string base = std::string(dir) + "/" + std::to_string(++n);
    std::ofstream(base + ".gcode") << out.gcode;
    std::ofstream(base + ".svg") << out.toolpath_svg;
  }
  return out;
}

// Keeps the stage messages and drops the ones that depend on the sheet, such as "Cut contour 1/2".
// Percentages go through repr_float, so 2 reads "2.0" and any rounding residue of the double would
// show up in the comparison.
std::vector<std::string> fixed_reports(const Reports& r) {
  std::vector<std::string> out;
  for (const auto& [pct, msg] : r) {
    // A stage whose message is reworded in the job silently falls out of this filter, and the
    // tests then fail on a missing entry.
    if (msg == "Parsing settings" || msg == "Parsing SVG geometry" || msg == "Preparing contour order" ||
        msg == "Raster pass" || msg == "Vector pass" || msg == "Building preview" || msg == "Sheet done") {
      out.push_back(pyvalue::repr_float(pct) + " " + msg);
    }
  }
  return out;
}

// A 30 x 20 mm plate with a 10 x 6 mm slot, and one engrave line, on a 100 x 60 sheet.
const char* kLaserSheet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 60\" width=\"100mm\" height=\"60mm\">\n"
    "<g data-part-id=\"plate\" transform=\"translate(10 30)\">\n"
    "<path d=\"M0 0 H30 V20 H0 Z\"/>\n"
    "<path d=\"M10 7 H20 V13 H10 Z\"/>\n"
    "<path class=\"engrave\" d=\"M3 3 L27 3\"/>\n"
    "</g>\n"
    "</svg>";

// 4 x 2 pixels: row 0 black, black, white, black; row 1 white, black, black, white.
Json raster_design() {
  // The image starts all white and the listed indexes are painted black. Pixels lie row by row,
  // index = row * 4 + column, so 5 and 6 are columns 1 and 2 of row 1.
  image::Gray g(4, 2, 255);
  for (int i : {0, 1, 3, 5, 6}) g.px[size_t(i)] = 0;
  // Offsets are in the part's own coordinates. With the plate moved by (10, 30) the 4 x 2 mm
  // picture covers x 15 to 19 and y 38 to 40 on the sheet. A spacing of 1 mm gives one scan row
  // for each pixel row.
  return {{"data_url", "data:image/png;base64," + image::base64_encode(image::encode_png(g))},
          {"width_mm", 4}, {"height_mm", 2}, {"offset_x", 5}, {"offset_y", 8}, {"line_spacing", 1},
          {"dithering", "threshold"}};
}

// Percentages become S values out of 1000, so 75 gives S750 and 20 gives S200. Half the 0.2 mm
// kerf goes to each side: the plate grows to -0.1..30.1 while the slot shrinks to 10.1..19.9. No
// engrave_laser_mode is given, and the golden shows M4 for engraving beside M3 for cutting.
const Json kLaserSettings = {{"cut_speed", 600},     {"laser_power", 75},  {"passes", 2},
                             {"kerf", 0.2},          {"air_assist", true}, {"laser_mode", "m3"},
                             {"engrave_power", 20},  {"engrave_vector_speed", 2500}};

// The diameter of 40 mm gives a circumference of 125.664 mm. No steps are set, so the goldens also
// hold the defaults, 3200 steps per turn at 80 steps per mm, which make one turn 40 mm of axis
// travel.
const Json kRotarySettings = {{"machine_type", "rotary"}, {"rotary_object_diameter", 40},
                              {"rotary_laser_power", 60},  {"rotary_laser_feed", 900},
                              {"engrave_air_assist", "yes"}, {"engrave_laser_mode", "m3"}};

// A thickness of 3 at 1.5 for each pass gives two passes, at Z-1.5 and Z-3. The tool's radius of 1
// mm offsets the contours: the slot narrows to 11..19 and the plate widens to -1..31.
const Json kRouterSettings = {{"machine_type", "router"}, {"material_thickness", 3},  {"pass_depth", 1.5},
                              {"router_tool_diameter", 2}, {"feed_rate_xy", 900},     {"plunge_rate_z", 150},
                              {"spindle_rpm", 16000},      {"router_coolant", "on"},  {"safe_z", 5}};

// Goldens, reviewed by hand; SHEET_DUMP_DIR refreshes them.
const char* kLaserGcode = R"G(; Tavolin - GRBL G-code
; Sheet 1 | Generated DATE
; Cut: 600.0 mm/min
; Power: 750/1000 Passes: 2
; Laser mode: M3 Air assist: ON
; Engrave: 2500.0 mm/min  Power: 200/1000  Passes: 1  Mode: M4
;
G90   ; Absolute positioning
G21   ; Units: mm
G0 Z0 ; Ensure Z is at 0 (motorized Z)
M5    ; Laser off

; --- ENGRAVE PASS ---
M4 S0   ; Laser mode ON for engrave pass (power off)

; --- Engrave Contour 1/1 ---
G0 S0 X3 Y17
G1 F2500 S200
G1 F2500 X27 Y17

; --- CUT PASS ---

; --- Contour 1/2 ---
; Pass 1/2
S0
M9   ; Air assist off
G0 S0 X10.1 Y12.9
M3 S750   ; Laser on
M8   ; Air assist on
G1 F600 X10.1 Y7.1
G1 X19.9 Y7.1
G1 X19.9 Y12.9
G1 X10.1 Y12.9
; Pass 2/2
G1 X10.1 Y7.1
G1 X19.9 Y7.1
G1 X19.9 Y12.9
G1 X10.1 Y12.9

; --- Contour 2/2 ---
; Pass 1/2
M5
M9   ; Air assist off
G0 X-.1 Y20.1
M3 S750   ; Laser on
M8   ; Air assist on
G1 X-.1 Y-.1
G1 X30.1 Y-.1
G1 X30.1 Y20.1
G1 X-.1 Y20.1
; Pass 2/2
G1 X-.1 Y-.1
G1 X30.1 Y-.1
G1 X30.1 Y20.1
G1 X-.1 Y20.1

M5    ; Laser off
M9    ; Air assist off
G0 X0 Y0  ; Return to origin
; Program end (M30 intentionally omitted to avoid controller reset))G";

// The preview uses sheet coordinates with Y pointing down, while the program counts from the
// origin with Y pointing up. With the origin at (10, 50), the engrave start X3 Y17 in the program
// is drawn at (13, 33) here.
const char* kLaserPreview = R"G(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0.0 0.0 100.0 60.0" width="100%" height="100%" style="background:#111827">
<g opacity="0.7" style="pointer-events:none">


<g data-part-id="plate" transform="translate(10 30)">
<path d="M0 0 H30 V20 H0 Z"/>
<path d="M10 7 H20 V13 H10 Z"/>
<path class="engrave" d="M3 3 L27 3"/>
</g>

</g>
<g id="travel-moves">
<path d="M10.000,50.000 L13.000,33.000" fill="none" stroke="#f97316" stroke-width="0.6" stroke-dasharray="4,3" opacity="0.75"/>
<path d="M37.000,33.000 L20.100,37.100" fill="none" stroke="#f97316" stroke-width="0.6" stroke-dasharray="4,3" opacity="0.75"/>
<path d="M20.100,37.100 L9.900,29.900" fill="none" stroke="#f97316" stroke-width="0.6" stroke-dasharray="4,3" opacity="0.75"/>
</g>
<g id="engrave-moves">
<path d="M13.000,33.000 L37.000,33.000" fill="none" stroke="#a78bfa" stroke-width="0.7" opacity="0.95"/>
</g>
<g id="cut-moves">
<path d="M20.100,37.100 L20.100,42.900 L29.900,42.900 L29.900,37.100 L20.100,37.100" fill="none" stroke="#22d3ee" stroke-width="0.9" opacity="0.95"/>
<path d="M9.900,29.900 L9.900,50.100 L40.100,50.100 L40.100,29.900 L9.900,29.900" fill="none" stroke="#22d3ee" stroke-width="0.9" opacity="0.95"/>
</g>
<g id="start-points">
<circle cx="13.000" cy="33.000" r="2.5" fill="#a78bfa" opacity="0.9"/>
<circle cx="20.100" cy="37.100" r="2.5" fill="#00ff88" opacity="0.9"/>
<circle cx="9.900" cy="29.900" r="2.5" fill="#00ff88" opacity="0.9"/>
</g>
<g id="origin-marker">
<circle cx="10.000" cy="50.000" r="3" fill="#ff4444" opacity="0.95"/>
<text x="16.000" y="48.000" font-size="6" fill="#ffaaaa">Origin</text>
</g>
</svg>)G";

// Y is scaled from surface distance to axis travel: 17 mm * 40 / 125.664 = 5.411. X is left as it
// is. Only the engrave line is burned, out and back, and neither the plate nor the slot appears.
const char* kRotaryGcode = R"G(; Tavolin - GRBL Rotary G-code
; Sheet 2 | Generated DATE
; Rotary axis: Y | Diameter: 40.000 mm | Circumference: 125.664 mm
; Steps/rev: 3200.000 | Linear steps/mm: 80.000 | Mm/rev: 40.000
G90   ; Absolute positioning
G21   ; Units: mm
G0 Z0 ; Ensure Z is at 0 (motorized Z)
; Rotary laser: feed=900.000 mm/min power=600 mode=M3 passes=1
M5    ; Laser off
M8    ; Air assist on

; --- Rotary Contour 1/1 ---
G0 X3 Y5.411
M3 S600
G1 F900 X27 Y5.411
G1 X3 Y5.411
M5
M5    ; Laser off
M9    ; Air assist off
G0 X0 Y0  ; Return to origin
; Program end (M30 intentionally omitted to avoid controller reset))G";

// The drawing keeps the flat sheet position, y = 33, and not the scaled axis value 5.411. The
// burned line stands in the cut-moves group, and there is no engrave-moves group.
const char* kRotaryPreview = R"G(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0.0 0.0 100.0 60.0" width="100%" height="100%" style="background:#111827">
<g opacity="0.7" style="pointer-events:none">


<g data-part-id="plate" transform="translate(10 30)">
<path d="M0 0 H30 V20 H0 Z"/>
<path d="M10 7 H20 V13 H10 Z"/>
<path class="engrave" d="M3 3 L27 3"/>
</g>

</g>
<g id="travel-moves">
<path d="M10.000,50.000 L13.000,33.000" fill="none" stroke="#f97316" stroke-width="0.6" stroke-dasharray="4,3" opacity="0.75"/>
</g>
<g id="cut-moves">
<path d="M13.000,33.000 L37.000,33.000 L13.000,33.000" fill="none" stroke="#22d3ee" stroke-width="0.9" opacity="0.95"/>
</g>
<g id="start-points">
<circle cx="13.000" cy="33.000" r="2.5" fill="#00ff88" opacity="0.9"/>
</g>
<g id="origin-marker">
<circle cx="10.000" cy="50.000" r="3" fill="#ff4444" opacity="0.95"/>
<text x="16.000" y="48.000" font-size="6" fill="#ffaaaa">Origin</text>
</g>
</svg>)G";

// The slot's second pass plunges where the first one ended, so it needs no XY travel. The plate
// starts each pass outside its contour at (-2, 22) and enters by an arc of radius 1 about (-2,
// 21), so it must travel back before pass 2. The Z plunge line ends in a space that belongs to the
// golden, and an editor that trims line ends would break the comparison.
const char* kRouterGcode = R"G(; Tavolin - GRBL Router G-code
; Sheet 1  |  Generated DATE
; XY feed: 900.0 mm/min  Z plunge: 150.0 mm/min 
; Material thickness: 3.0 mm  Tool diameter: 2.0 mm  Z origin: top
; Pass depth: 1.5 mm  Passes: 2  Spindle: 16000 RPM
;
G90   ; Absolute positioning
G21   ; Units: mm
G0 Z0 ; Ensure Z is at 0 (motorized Z)
M5    ; Spindle off
G0 Z5
M3 S16000   ; Spindle on
M8    ; Coolant on
; Entry strategy: straight

; ==== Contour 1/2 (src 1) ====
; -- Pass 1/2 @ Z-1.500 --
G0 X11 Y12
G1 F150 Z-1.5
G1 F900 X11 Y8
G1 X19 Y8
G1 X19 Y12
G1 X11 Y12
G0 Z5
; -- Pass 2/2 @ Z-3.000 --
G1 F150 Z-3
G1 F900 X11 Y8
G1 X19 Y8
G1 X19 Y12
G1 X11 Y12
G0 Z5

; ==== Contour 2/2 (src 2) ====
; -- Pass 1/2 @ Z-1.500 --
G0 X-2 Y22
G1 F150 Z-1.5
G2 F900 X-1 Y21 I0 J-1
G1 X-1 Y-1
G1 X31 Y-1
G1 X31 Y21
G1 X-1 Y21
G0 Z5
; -- Pass 2/2 @ Z-3.000 --
G0 X-2 Y22
G1 F150 Z-3
G2 F900 X-1 Y21 I0 J-1
G1 X-1 Y-1
G1 X31 Y-1
G1 X31 Y21
G1 X-1 Y21
G0 Z5

M9    ; Coolant off
M5    ; Spindle off
G0 Z5
G0 X0 Y0  ; Return to origin
; Program end (M30 intentionally omitted to avoid controller reset))G";

// Contours are drawn without their entry arcs: the plate's travel ends at (9, 29), which is the
// contour point X-1 Y21, and not at the arc's start X-2 Y22. Both passes share one drawn path.
const char* kRouterPreview = R"G(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0.0 0.0 100.0 60.0" width="100%" height="100%" style="background:#111827">
<g opacity="0.7" style="pointer-events:none">


<g data-part-id="plate" transform="translate(10 30)">
<path d="M0 0 H30 V20 H0 Z"/>
<path d="M10 7 H20 V13 H10 Z"/>
<path class="engrave" d="M3 3 L27 3"/>
</g>

</g>
<g id="travel-moves">
<path d="M10.000,50.000 L21.000,38.000" fill="none" stroke="#f97316" stroke-width="0.6" stroke-dasharray="4,3" opacity="0.75"/>
<path d="M21.000,38.000 L9.000,29.000" fill="none" stroke="#f97316" stroke-width="0.6" stroke-dasharray="4,3" opacity="0.75"/>
</g>
<g id="cut-moves">
<path d="M21.000,38.000 L21.000,42.000 L29.000,42.000 L29.000,38.000 L21.000,38.000" fill="none" stroke="#22d3ee" stroke-width="0.9" opacity="0.95"/>
<path d="M9.000,29.000 L9.000,51.000 L41.000,51.000 L41.000,29.000 L9.000,29.000" fill="none" stroke="#22d3ee" stroke-width="0.9" opacity="0.95"/>
</g>
<g id="start-points">
<circle cx="21.000" cy="38.000" r="2.5" fill="#00ff88" opacity="0.9"/>
<circle cx="9.000" cy="29.000" r="2.5" fill="#00ff88" opacity="0.9"/>
</g>
<g id="origin-marker">
<circle cx="10.000" cy="50.000" r="3" fill="#ff4444" opacity="0.95"/>
<text x="16.000" y="48.000" font-size="6" fill="#ffaaaa">Origin</text>
</g>
</svg>)G";

// Rows are scanned in alternate directions, beginning with the picture's lower row. Y11 runs from
// X9 to X5 as white, black, black, white. Y12 runs from X5 to X9 as black, black, white, black.
// White pixels are crossed at S0 without leaving G1. After the raster block the program equals
// kLaserGcode.
const char* kRasterGcode = R"G(; Tavolin - GRBL G-code
; Sheet 1 | Generated DATE
; Cut: 600.0 mm/min
; Power: 750/1000 Passes: 2
; Laser mode: M3 Air assist: ON
; Engrave: 2500.0 mm/min  Power: 200/1000  Passes: 1  Mode: M4
;
G90   ; Absolute positioning
G21   ; Units: mm
G0 Z0 ; Ensure Z is at 0 (motorized Z)
M5    ; Laser off

; --- RASTER PASS ---
G4 P0.2
; Raster: plate  4.0x2.0 mm  machine_bounds=(5.0,10.0) to (9.0,12.0)
; Raster feed=3000 mm/min  angle=0.0deg  cross_hatch=OFF
; Raster pass 1/1: angle=0.0deg rows=2
M4 S0
G0X9Y11
G1F3000X8S0
X6S200
X5S0
G0X5Y12
G1X7S200
X8S0
X9S200
M5


; --- ENGRAVE PASS ---
M4 S0   ; Laser mode ON for engrave pass (power off)

; --- Engrave Contour 1/1 ---
G0 S0 X3 Y17
G1 F2500 S200
G1 F2500 X27 Y17

; --- CUT PASS ---

; --- Contour 1/2 ---
; Pass 1/2
S0
M9   ; Air assist off
G0 S0 X10.1 Y12.9
M3 S750   ; Laser on
M8   ; Air assist on
G1 F600 X10.1 Y7.1
G1 X19.9 Y7.1
G1 X19.9 Y12.9
G1 X10.1 Y12.9
; Pass 2/2
G1 X10.1 Y7.1
G1 X19.9 Y7.1
G1 X19.9 Y12.9
G1 X10.1 Y12.9

; --- Contour 2/2 ---
; Pass 1/2
M5
M9   ; Air assist off
G0 X-.1 Y20.1
M3 S750   ; Laser on
M8   ; Air assist on
G1 X-.1 Y-.1
G1 X30.1 Y-.1
G1 X30.1 Y20.1
G1 X-.1 Y20.1
; Pass 2/2
G1 X-.1 Y-.1
G1 X30.1 Y-.1
G1 X30.1 Y20.1
G1 X-.1 Y20.1

M5    ; Laser off
M9    ; Air assist off
G0 X0 Y0  ; Return to origin
; Program end (M30 intentionally omitted to avoid controller reset))G";

// The picture and its dashed outline sit at x 15 to 19, y 38 to 40, the place given by
// raster_design(). The raster's own travels are not drawn, so the travel-moves group equals the
// one in kLaserPreview. The embedded PNG is compared as text, so a change in how it is encoded
// also fails this golden.
const char* kRasterPreview = R"G(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0.0 0.0 100.0 60.0" width="100%" height="100%" style="background:#111827">
<g opacity="0.7" style="pointer-events:none">


<g data-part-id="plate" transform="translate(10 30)">
<path d="M0 0 H30 V20 H0 Z"/>
<path d="M10 7 H20 V13 H10 Z"/>
<path class="engrave" d="M3 3 L27 3"/>
</g>

</g>
<g id="raster-overlays">
<image href="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAACAQAAAABX00DOAAAADElEQVQI12NQYJgAAAD0ALEgMVM6AAAAAElFTkSuQmCC" x="0" y="0" width="4.000" height="2.000" transform="matrix(1.000000 0.000000 0.000000 1.000000 0.000000 0.000000) translate(10.000 30.000) rotate(0.0) translate(5.000 8.000)" preserveAspectRatio="none" opacity="0.85" style="image-rendering:pixelated"/>
<polygon points="15.000,38.000 19.000,38.000 19.000,40.000 15.000,40.000" fill="none" stroke="#c084fc" stroke-width="0.8" stroke-dasharray="3,2" opacity="0.9"/>
</g>
<g id="travel-moves">
<path d="M10.000,50.000 L13.000,33.000" fill="none" stroke="#f97316" stroke-width="0.6" stroke-dasharray="4,3" opacity="0.75"/>
<path d="M37.000,33.000 L20.100,37.100" fill="none" stroke="#f97316" stroke-width="0.6" stroke-dasharray="4,3" opacity="0.75"/>
<path d="M20.100,37.100 L9.900,29.900" fill="none" stroke="#f97316" stroke-width="0.6" stroke-dasharray="4,3" opacity="0.75"/>
</g>
<g id="engrave-moves">
<path d="M13.000,33.000 L37.000,33.000" fill="none" stroke="#a78bfa" stroke-width="0.7" opacity="0.95"/>
</g>
<g id="cut-moves">
<path d="M20.100,37.100 L20.100,42.900 L29.900,42.900 L29.900,37.100 L20.100,37.100" fill="none" stroke="#22d3ee" stroke-width="0.9" opacity="0.95"/>
<path d="M9.900,29.900 L9.900,50.100 L40.100,50.100 L40.100,29.900 L9.900,29.900" fill="none" stroke="#22d3ee" stroke-width="0.9" opacity="0.95"/>
</g>
<g id="start-points">
<circle cx="13.000" cy="33.000" r="2.5" fill="#a78bfa" opacity="0.9"/>
<circle cx="20.100" cy="37.100" r="2.5" fill="#00ff88" opacity="0.9"/>
<circle cx="9.900" cy="29.900" r="2.5" fill="#00ff88" opacity="0.9"/>
</g>
<g id="origin-marker">
<circle cx="10.000" cy="50.000" r="3" fill="#ff4444" opacity="0.95"/>
<text x="16.000" y="48.000" font-size="6" fill="#ffaaaa">Origin</text>
</g>
</svg>)G";

// The raster pass fills 24 to 66 percent. Setup stands at 2% of that span (24 + 0.02 * 42 = 24.84)
// and the scan rows use its last 45%, from 47.1 on. Engraving and cutting share 66 to 92. The long
// tail of 56.550000000000004 is the double's exact repr, so reordering the job's arithmetic can
// change this text. A laser sheet with a raster pass reports no "Vector pass".
const std::vector<std::string> kRasterReports = {
    "2.0 Parsing settings",
    "8.0 Parsing SVG geometry",
    "18.0 Preparing contour order",
    "24.0 Raster pass",
    "24.84 Raster object 1/1: setup",
    "27.36 Raster object 1/1: loading image",
    "31.56 Raster object 1/1: preprocessing",
    "38.7 Raster object 1/1: dithering",
    "47.1 Raster object 1/1: scanlines p1/1",
    "47.1 Raster object 1/1: lines p1/1 1/3",
    "56.550000000000004 Raster object 1/1: lines p1/1 2/3",
    "66.0 Raster object 1/1: lines p1/1 3/3",
    "66.0 Raster object 1/1: done",
    "69.9 Engrave contour 1/1",
    "80.95 Cut contour 1/2",
    "92.0 Cut contour 2/2",
    "94.0 Building preview",
    "100.0 Sheet done",
};

// The golden fixes the order of work: engraving, then the slot, then the plate's outline. Cutting
// the outline first could let the plate shift before its slot is cut. Without a raster design,
// progress jumps from 18 to 66.
TEST(SheetJob, LaserSheetWithEngraveAndCut) {
  Reports reports;
  const SheetProgram out = run(kLaserSheet, kLaserSettings, 0, Json(), &reports);
  EXPECT_EQ(out.gcode, kLaserGcode);
  EXPECT_EQ(out.toolpath_svg, kLaserPreview);
  EXPECT_THAT(fixed_reports(reports), ElementsAre("2.0 Parsing settings", "8.0 Parsing SVG geometry",
                                                  "18.0 Preparing contour order", "66.0 Vector pass",
                                                  "94.0 Building preview", "100.0 Sheet done"));
}

TEST(SheetJob, RotarySheet) {
  // The sheet index counts from zero, so 1 prints "Sheet 2" in the banner.
  const SheetProgram out = run(kLaserSheet, kRotarySettings, 1);
  EXPECT_EQ(out.gcode, kRotaryGcode);
  EXPECT_EQ(out.toolpath_svg, kRotaryPreview);
}

TEST(SheetJob, RouterSheet) {
  Reports reports;
  // The design is passed on purpose: the program and preview must be the same as if the router had
  // received no picture.
  const SheetProgram out = run(kLaserSheet, kRouterSettings, 0, {{"plate", raster_design()}}, &reports);
  EXPECT_EQ(out.gcode, kRouterGcode);
  EXPECT_EQ(out.toolpath_svg, kRouterPreview);
  // no raster pass and no engraving for a router
  EXPECT_THAT(fixed_reports(reports), ElementsAre("2.0 Parsing settings", "8.0 Parsing SVG geometry",
                                                  "18.0 Preparing contour order", "66.0 Vector pass",
                                                  "94.0 Building preview", "100.0 Sheet done"));
}

TEST(SheetJob, RasterSheetAndItsProgress) {
  Reports reports;
  const SheetProgram out = run(kLaserSheet, kLaserSettings, 0, {{"plate", raster_design()}}, &reports);
  EXPECT_EQ(out.gcode, kRasterGcode);
  EXPECT_EQ(out.toolpath_svg, kRasterPreview);
  std::vector<std::string> seen;
  // Every report is compared here, not just the stage names, so the order and percentage of each
  // raster step and contour are held too.
  for (const auto& [pct, msg] : reports) seen.push_back(pyvalue::repr_float(pct) + " " + msg);
  if (const char* dir = std::getenv("SHEET_DUMP_DIR")) {
    std::ofstream f(std::string(dir) + "/reports.txt");
    for (const auto& line : seen) f << line << "\n";
  }
  EXPECT_EQ(seen, kRasterReports);
}

TEST(SheetJob, RotaryRasterLinesStandBeforeTheTrailer) {
  const SheetProgram out = run(kLaserSheet, kRotarySettings, 0, {{"plate", raster_design()}});
  const size_t raster = out.gcode.find("RASTER");
  const size_t last_contour = out.gcode.rfind("Rotary Contour");
  // The same M5 text also stands in the program's header, so only the last match marks the
  // trailer.
  const size_t off = out.gcode.rfind("M5    ; Laser off");
  // Without this check a missing raster block would give npos, the largest size_t, and the
  // comparison with the last contour would pass.
  ASSERT_NE(raster, std::string::npos);
  EXPECT_LT(last_contour, raster);
  // Raster moves placed after the trailer would run once the laser is off and the head has been
  // sent back to the origin.
  EXPECT_LT(raster, off);
  EXPECT_THAT(out.gcode.substr(off), HasSubstr("G0 X0 Y0  ; Return to origin"));
  EXPECT_THAT(out.toolpath_svg, HasSubstr("<g id=\"raster-overlays\">"));
}

namespace {
// The program's command lines, comments dropped.
std::vector<std::string> motion_lines(const std::string& gcode) {
  // The banners of two rotary programs differ in diameter and mode even when their moves are
  // equal, so comments must go before they are compared. Blank lines are dropped as well. A space
  // before a trailing comment stays, on both sides alike.
  std::vector<std::string> out;
  for (const auto& line : pyvalue::splitlines(gcode))
    if (!line.empty() && line[0] != ';') out.push_back(line.substr(0, line.find(';')));
  return out;
}
}  // namespace

// On a roller the object's surface moves with the roller's, so the axis turns by the roller's
// circumference whatever the object's diameter; a chuck program stays as it was.
TEST(SheetJob, RollerTurnsByTheRollersCircumference) {
  // In chuck mode a roller diameter that is also set must have no effect, so the program still
  // equals the rotary golden.
  Json chuck = kRotarySettings;
  chuck["rotary_mode"] = "chuck";
  chuck["rotary_roller_diameter_mm"] = 20;
  EXPECT_EQ(run(kLaserSheet, chuck, 1).gcode, kRotaryGcode);

  Json roller = kRotarySettings;  // a 40 mm object on a 20 mm roller
  // The spaces and the capital letter check that the mode is recognised whatever its padding and
  // case.
  roller["rotary_mode"] = " Roller ";
  roller["rotary_roller_diameter_mm"] = 20;
  // A 20 mm object in a chuck has the same circumference as the 20 mm roller, 62.832 mm, so both
  // programs must move alike: Y17 becomes 17 * 40 / 62.832 = 10.823.
  Json chuck20 = kRotarySettings;
  chuck20["rotary_object_diameter"] = 20;
  const Json design = {{"plate", raster_design()}};
  const SheetProgram on_roller = run(kLaserSheet, roller, 1, design);
  const SheetProgram in_chuck20 = run(kLaserSheet, chuck20, 1, design);
  ASSERT_THAT(on_roller.gcode, HasSubstr("RASTER"));
  EXPECT_EQ(motion_lines(on_roller.gcode), motion_lines(in_chuck20.gcode));
  // The program for the 40 mm object in a chuck must differ, or the equality above would also hold
  // if the diameters were ignored.
  EXPECT_NE(motion_lines(on_roller.gcode), motion_lines(run(kLaserSheet, kRotarySettings, 1, design).gcode));
  // The banner still states the object's own diameter and circumference, and the roller gets a
  // line of its own.
  EXPECT_THAT(on_roller.gcode, HasSubstr("| Diameter: 40.000 mm | Circumference: 125.664 mm\n"
                                         "; Rotary mode: roller | Roller diameter: 20.000 mm\n"));

  roller["rotary_roller_diameter_mm"] = -5;
  try {
    run(kLaserSheet, roller);
    // Without this failure the test would pass quietly if no exception came, since the message is
    // checked only in the catch block.
    ADD_FAILURE() << "roller without diameter";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Rotary roller mode requires roller diameter > 0");
  }
  // The infinity arrives as text, so the refusal must also cover values given as strings.
  roller["rotary_roller_diameter_mm"] = "inf";
  EXPECT_THROW(run(kLaserSheet, roller), ValueError);
}

TEST(SheetJob, FailuresAfterTheirStages) {
  Reports reports;
  Json router = kRouterSettings;
  // The thickness is checked only when the router's vector pass begins, so all the earlier stages
  // have reported, up to "66.0 Vector pass".
  router["material_thickness"] = 0;
  try {
    run(kLaserSheet, router, 0, Json(), &reports);
    ADD_FAILURE() << "router without thickness";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Router mode requires material_thickness > 0");
  }
  EXPECT_THAT(fixed_reports(reports), ElementsAre("2.0 Parsing settings", "8.0 Parsing SVG geometry",
                                                  "18.0 Preparing contour order", "66.0 Vector pass"));

  reports.clear();
  Json rotary = kRotarySettings;
  // On a rotary sheet the raster pass comes before the diameter check. The error therefore arrives
  // after raster steps beyond 24 percent have been reported, but before any "Vector pass".
  rotary["rotary_object_diameter"] = -10;
  try {
    run(kLaserSheet, rotary, 0, {{"plate", raster_design()}}, &reports);
    ADD_FAILURE() << "rotary without diameter";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Rotary mode requires object diameter > 0");
  }
  EXPECT_EQ(fixed_reports(reports).back(), "24.0 Raster pass");
  EXPECT_GT(reports.back().first, 24.0);  // the raster pass ran

  reports.clear();
  // A null Json is not an object of settings. It fails with TypeError in the first stage, before
  // the SVG is read.
  EXPECT_THROW(run(kLaserSheet, Json(), 0, Json(), &reports), TypeError);
  EXPECT_THAT(fixed_reports(reports), ElementsAre("2.0 Parsing settings"));
}

TEST(SheetJob, MachineValuesFailBeforeAnythingIsGenerated) {
  // These values are refused while the settings are parsed, so a single report is made. Each
  // router entry carries a valid thickness, which leaves the spindle speed or plunge rate as the
  // one bad value. A "nan" diameter stops here, whereas the -10 in the test above gets as far as
  // the raster pass.
  for (const Json& bad : {Json{{"machine_max_feed_mm_min", 0}},
                          Json{{"machine_max_laser_power_s", -1000}},
                          Json{{"machine_type", "router"}, {"material_thickness", 3}, {"spindle_rpm", "-1"}},
                          Json{{"machine_type", "router"}, {"material_thickness", 3}, {"plunge_rate_z", -5}},
                          Json{{"passes", 2}, {"pass_drop_z", "inf"}},
                          Json{{"machine_type", "rotary"}, {"rotary_object_diameter", "nan"}},
                          Json{{"machine_type", "rotary"}, {"rotary_steps_per_rev", "inf"}}}) {
    Reports reports;
    EXPECT_THROW(run(kLaserSheet, bad, 0, Json(), &reports), ValueError) << bad.dump();
    EXPECT_THAT(fixed_reports(reports), ElementsAre("2.0 Parsing settings")) << bad.dump();
  }
}

// A laser sheet is refused only for a feed it burns with, once its geometry is read.
TEST(SheetJob, OnlyTheFeedsASheetUsesAreChecked) {
  const std::string cut_only =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 60\">"
      "<path d=\"M10 10 H40 V30 H10 Z\"/></svg>";
  // The engrave feed is zero, but the sheet holds one cut path and neither an engrave line nor a
  // design, so no move would use it.
  Json no_engrave_feed = kLaserSettings;
  no_engrave_feed.erase("engrave_vector_speed");
  no_engrave_feed["engrave_speed"] = 0;
  EXPECT_THAT(run(cut_only, no_engrave_feed).gcode, HasSubstr("G1 F600"));
  // a raster design without image data scans nothing
  Json no_raster_feed = kLaserSettings;
  no_raster_feed["engrave_speed"] = 0;
  EXPECT_NO_THROW(run(kLaserSheet, no_raster_feed, 0, {{"plate", Json{{"width_mm", 4}}}}));

  struct Case {
    std::string svg;
    Json changes;
    Json raster_map;
    const char* error;
  };
  // Each case spoils one feed and gives the sheet work that burns with it: a cut, an engrave line
  // or a raster design. The third sets engrave_speed but the error names engrave_raster_speed, the
  // name that the raster feed goes by in the message.
  const Case cases[] = {
      {kLaserSheet, {{"cut_speed", 0}}, Json(), "cut_speed must be a feed greater than 0 mm/min, got 0.0"},
      {kLaserSheet, {{"engrave_vector_speed", 0}}, Json(), "engrave_vector_speed must be a feed greater"},
      {kLaserSheet, {{"engrave_speed", 0}}, {{"plate", raster_design()}}, "engrave_raster_speed must be a feed greater"},
  };
  for (const Case& c : cases) {
    Json settings = kLaserSettings;
    settings.update(c.changes);
    Reports reports;
    try {
      run(c.svg, settings, 0, c.raster_map, &reports);
      ADD_FAILURE() << "accepted " << c.changes.dump();
    } catch (const ValueError& e) {
      // rfind with position 0 can match only at the start, so this tests for a prefix and the
      // cases may leave out the end of the message.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    // The third stage must have been reported, which shows that the geometry was read before the
    // feed was refused. at() throws if there are fewer reports.
    EXPECT_EQ(fixed_reports(reports).at(2), "18.0 Preparing contour order") << c.changes.dump();
  }
}

TEST(SheetJob, LaserModeSettingsCannotWriteLines) {
  Json settings = kLaserSettings;
  // If this text were copied into the program, the part after the line break would become a move
  // of its own. The whole value is dropped instead and M4 takes its place.
  settings["laser_mode"] = "M3\nG0 X999";
  // M5 is a valid G-code word but switches the laser off, so it cannot serve as an engrave mode
  // and also gives way to M4.
  settings["engrave_laser_mode"] = "M5";
  const SheetProgram out = run(kLaserSheet, settings);
  EXPECT_THAT(out.gcode, Not(HasSubstr("X999")));
  EXPECT_THAT(out.gcode, HasSubstr("; Laser mode: M4 Air assist"));
  EXPECT_THAT(out.gcode, HasSubstr("M4 S0   ; Laser mode ON for engrave pass"));
  EXPECT_THAT(out.gcode, Not(HasSubstr("M5 S")));
}

TEST(SheetJob, FlagTextThatSaysNo) {
  Json settings = kLaserSettings;
  // A non-empty string counts as true in a plain truth test, so "false" and "off" have to be read
  // as words. M8 must then be absent from the whole program.
  settings["air_assist"] = "false";
  EXPECT_THAT(run(kLaserSheet, settings).gcode, Not(HasSubstr("M8")));
  Json rotary = kRotarySettings;
  rotary["engrave_air_assist"] = "off";
  EXPECT_THAT(run(kLaserSheet, rotary).gcode, Not(HasSubstr("M8")));
  rotary["engrave_air_assist"] = "true";
  EXPECT_THAT(run(kLaserSheet, rotary).gcode, HasSubstr("M8    ; Air assist on"));
}

std::string origin_marker(const std::string& preview) {
  // The marker text is 23 characters long including its line break, so at + 23 is the start of the
  // next line. The result is that one line, the circle with the origin's cx and cy. The preview
  // must contain the group.
  const size_t at = preview.find("<g id=\"origin-marker\">\n");
  return preview.substr(at + 23, preview.find('\n', at + 23) - at - 23);
}

TEST(SheetJob, OriginModes) {
  const char* empty = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 600 400\"></svg>";
  // With no settings the origin is the lower left corner of the viewBox, here (0, 400), since
  // SVG's Y axis points down.
  EXPECT_THAT(origin_marker(run(empty, Json::object()).toolpath_svg), HasSubstr("cx=\"0.000\" cy=\"400.000\""));
  // An SVG without a viewBox still gets an origin, at y = 200.
  EXPECT_THAT(origin_marker(run("<svg/>", {{"origin_mode", "viewbox"}}).toolpath_svg),
              HasSubstr("cx=\"0.000\" cy=\"200.000\""));

  // The anchor counts only in viewbox mode. The part mode below is given the same anchor and must
  // ignore it.
  const Json anchor = {{"x", 10}, {"y", 20}};
  EXPECT_THAT(origin_marker(run(kLaserSheet, {{"origin_mode", "viewbox"}, {"origin_anchor", anchor}}).toolpath_svg),
              HasSubstr("cx=\"10.000\" cy=\"20.000\""));
  // in the other modes the geometry decides, before the kerf offset
  for (const Json& kerf : {Json(0.0), Json(2.0)}) {
    EXPECT_THAT(origin_marker(run(kLaserSheet, {{"origin_mode", "part"}, {"origin_anchor", anchor}, {"kerf", kerf}})
                                  .toolpath_svg),
                HasSubstr("cx=\"10.000\" cy=\"50.000\""));
  }
  // a sheet outline wins over nearer cut contours
  const std::string outlined = std::string(kLaserSheet).replace(
      std::string(kLaserSheet).find("</svg>"), 6,
      "<path class=\"sheet-outline\" d=\"M2 4 H92 V54 H2 Z\"/></svg>");
  const SheetProgram out = run(outlined, Json::object());
  EXPECT_THAT(origin_marker(out.toolpath_svg), HasSubstr("cx=\"2.000\" cy=\"54.000\""));
  EXPECT_THAT(out.toolpath_svg, Not(HasSubstr("M2.000,4.000")));  // the outline is never cut
}

TEST(SheetJob, EngraveOrderStartsAtTheOrigin) {
  const char* svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">"
      "<path class=\"engrave\" d=\"M80 10 L90 10\"/><path class=\"engrave\" d=\"M5 95 L15 95\"/></svg>";
  // The origin is (0, 100). The line at (5, 95) is about 7 mm away and the one at (80, 10) about
  // 120 mm, so the nearer one must come first although the SVG lists it second.
  const std::string preview = run(svg, {{"origin_mode", "viewbox"}}).toolpath_svg;
  EXPECT_LT(preview.find("<path d=\"M5.000,95.000 L15.000,95.000\""), preview.find("<path d=\"M80.000,10.000"));
}

TEST(SheetJob, RotaryBurnsOnlyTheEngraving) {
  const char* cut_only = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 50 50\">"
                         "<path d=\"M5 5 H15 V15 H5 Z\"/></svg>";
  // The square has no engrave class, so the rotary job has nothing to burn: the cut-moves group
  // stays empty and the program holds no G1 move in X.
  const SheetProgram out = run(cut_only, kRotarySettings);
  EXPECT_THAT(out.toolpath_svg, HasSubstr("<g id=\"cut-moves\">\n</g>"));
  EXPECT_THAT(out.gcode, Not(HasSubstr("G1 X")));
}

TEST(SheetJob, ProgressCallbackCannotStopTheJob) {
  // The job is called directly because run() builds its own callback. An exception from the
  // listener is swallowed and the program is still finished; a wanted stop goes through the cancel
  // token instead.
  const ProgressCB throwing = [](double, const std::string&) { throw std::runtime_error("stop"); };
  const SheetProgram out = GCodeGenerator::generate_sheet(kLaserSheet, kLaserSettings, 0, Json(), throwing);
  EXPECT_THAT(out.gcode, HasSubstr("; --- CUT PASS ---"));
}

TEST(SheetJob, CallsOnSeparateThreadsAgree) {
  const SheetProgram expected = GCodeGenerator::generate_sheet(kLaserSheet, kLaserSettings);
  // The vector gets its full size before the threads start, so the references they hold stay valid
  // and each thread writes only its own element. The results are read after every join.
  std::vector<SheetProgram> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = GCodeGenerator::generate_sheet(kLaserSheet, kLaserSettings); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.gcode, expected.gcode);
    EXPECT_EQ(g.toolpath_svg, expected.toolpath_svg);
  }
}

}  // namespace

namespace {

// A stop requested while a stage reports (the client left at that moment) ends the job at
// that stage's next check: nothing is reported after it and nothing is produced.
TEST(SheetJob, StopEndsTheJobWithinTheStageThatRuns) {
  struct Case {
    // A reference is enough because the cases use the settings constants of this file, which
    // outlive the test.
    const Json& settings;
    Json raster_map;
    std::string stop_at;
  };
  // One stop point for each kind of work: the opening stages, raster rows, engrave, cut, rotary
  // and router contours, and the preview. The texts must equal the job's messages exactly, or no
  // stop is requested and the expected exception never comes.
  const std::vector<Case> cases = {
      {kLaserSettings, Json(), "Parsing settings"},
      {kLaserSettings, Json(), "Parsing SVG geometry"},
      {kLaserSettings, Json(), "Preparing contour order"},
      {kLaserSettings, {{"plate", raster_design()}}, "Raster object 1/1: lines p1/1 1/3"},
      {kLaserSettings, Json(), "Engrave contour 1/1"},
      {kLaserSettings, Json(), "Cut contour 1/2"},
      {kRotarySettings, Json(), "Rotary contour 1/1"},
      {kRouterSettings, Json(), "Router contour 1/2"},
      {kLaserSettings, Json(), "Building preview"},
  };
  for (const Case& c : cases) {
    // Each case has its own source, so a stop requested in one cannot reach the next.
    cancel::Source client;
    Reports reports;
    const ProgressCB cb = [&](double pct, const std::string& msg) {
      reports.emplace_back(pct, msg);
      if (msg == c.stop_at) client.request_stop();
    };
    // The job is called directly, since run() takes no token. Exceptions from a listener are
    // swallowed, but Stopped has to reach the caller.
    EXPECT_THROW(GCodeGenerator::generate_sheet(kLaserSheet, c.settings, 0, c.raster_map, cb, client.token()),
                 cancel::Stopped)
        << c.stop_at;
    ASSERT_FALSE(reports.empty());
    // The last message must be the one that asked for the stop. After "Cut contour 1/2", for
    // example, a report of contour 2/2 would fail here.
    EXPECT_EQ(reports.back().second, c.stop_at);
  }
  // The token is the job's own: the next job on the thread runs to its end.
  EXPECT_THAT(GCodeGenerator::generate_sheet(kLaserSheet, kLaserSettings).gcode, HasSubstr("; --- CUT PASS ---"));
}

}  // namespace

namespace {

// The moves of a program's raster section, in machine coordinates.
std::vector<Point> raster_moves(const std::string& gcode) {
  std::vector<std::string> section;
  bool in_raster = false;
  // On a laser sheet the section ends at the next "; --- " heading. On a rotary sheet the trailer
  // follows, so "M5 " with its space ends it as well. The bare "M5" that closes a raster pass has
  // no space and does not end the section.
  for (const std::string& l : pyvalue::splitlines(gcode)) {
    if (l == "; --- RASTER PASS ---") in_raster = true;
    else if (l.rfind("; --- ", 0) == 0 || l.rfind("M5 ", 0) == 0) in_raster = false;
    if (in_raster) section.push_back(l);
  }
  // Raster lines such as "X6S200" lean on the G word and the Y of earlier lines, so the section is
  // handed over whole and in order.
  return raster_check::move_targets(section);
}

}  // namespace

// Pictures that overhang a part near the sheet's edge: burns stay on the part, and no
// overscan or travel of the rows leaves the sheet, at any part angle and scan angle (a rotary
// object's turning axis has no edge: only its linear axis is bounded).
TEST(SheetJob, RasterOverscanStaysOnTheSheet) {
  // The seed is constant, so a failing trial can be repeated by its number. The standard leaves
  // the algorithm of uniform_real_distribution open, so another standard library may draw other
  // trials.
  std::mt19937 rng(2026);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The picture is later laid out as 48 x 36 mm centred on a 30 x 30 mm part, so it overhangs by 9
  // mm left and right and by 3 mm above and below.
  image::Gray picture(24, 18, 255);
  for (auto& px : picture.px) px = unit(rng) < 0.6 ? 0 : 255;
  const std::string url = "data:image/png;base64," + image::base64_encode(image::encode_png(picture));
  int shortened = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const double rot = 360 * unit(rng);
    // a 30 x 30 part turned about its centre, within 2 mm of one of the four edges of the
    // 200 x 100 sheet at the worst angle
    const int edge = trial % 4;
    // Half the part's diagonal is 21.213 mm, the farthest a corner gets from the centre at any
    // angle. The extra 0.2 mm leaves room for the kerf offset, which moves a corner out by about
    // 0.14 mm.
    const double reach = 15 * std::sqrt(2.0) + 0.2;
    // For edge 0 the centre lies between 21.41 and 23.41 mm, and for edge 1 as far from x = 200.
    // Otherwise x is drawn from 30 to 170, clear of both sides.
    const double tx = edge == 0 ? reach + 2 * unit(rng) : edge == 1 ? 200 - reach - 2 * unit(rng) : 30 + 140 * unit(rng);
    const double ty = edge == 2 ? reach + 2 * unit(rng) : edge == 3 ? 100 - reach - 2 * unit(rng) : 30 + 40 * unit(rng);
    const std::string r = pyvalue::repr_float(rot);
    // The outline covers the sheet and puts the origin at its lower left corner, so machine
    // coordinates run from 0 to 200 in X and 0 to 100 in Y. The angle is given twice, as
    // data-rotation and in the transform, and the two must agree.
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 100\">"
        "<path class=\"sheet-outline\" d=\"M0 0 H200 V100 H0 Z\"/>"
        "<g data-part-id=\"p\" data-rotation=\"" + r + "\" transform=\"translate(" + pyvalue::repr_float(tx) + " " +
        pyvalue::repr_float(ty) + ") rotate(" + r + ")\"><path d=\"M-15 -15 H15 V15 H-15 Z\"/></g></svg>";
    const Json design = {{"data_url", url},        {"width_mm", 48},  {"height_mm", 36}, {"offset_x", -24},
                         {"offset_y", -18},        {"line_spacing", 0.5}, {"dithering", "threshold"}};
    Json settings = kLaserSettings;
    // An overscan of 2 to 10 mm can be longer than the gap between the part and the edge, which is
    // what forces rows to be shortened.
    settings["engrave_overscan"] = 2 + 8 * unit(rng);
    settings["engrave_angle"] = 90 * unit(rng);
    settings["engrave_cross_hatch"] = unit(rng) < 0.3;
    // Every fifth trial is rotary. As 5 and 4 share no factor, trials 4, 9, 14 and 19 meet edges 0
    // to 3 in turn. The rotary settings are laid over the laser ones and leave overscan, angle and
    // hatching as drawn.
    const bool rotary = trial % 5 == 4;
    if (rotary) settings.update(kRotarySettings);
    const SheetProgram out = run(svg, settings, 0, {{"p", design}});
    EXPECT_EQ(out.off_sheet.moves, 0u) << "trial " << trial;
    const std::vector<Point> moves = raster_moves(out.gcode);
    // An empty raster section would make the bounds check below pass without testing anything.
    ASSERT_GT(moves.size(), 20u) << "trial " << trial;
    std::string off;
    for (const Point& m : moves) {
      // The tolerance of 0.001 mm matches coordinates written with three decimals.
      const bool on = m.x >= -1e-3 && m.x <= 200 + 1e-3 && (rotary || (m.y >= -1e-3 && m.y <= 100 + 1e-3));
      // Points off the sheet are gathered into one message, which stops growing once it has
      // reached 200 characters.
      if (!on && off.size() < 200) off += " (" + pyvalue::repr_float(m.x) + ", " + pyvalue::repr_float(m.y) + ")";
    }
    EXPECT_EQ(off, "") << "trial " << trial;
    // Counts moves that end exactly on the left or right edge. X is used because it is bounded in
    // the rotary trials too.
    for (const Point& m : moves) shortened += std::fabs(m.x) < 1e-3 || std::fabs(m.x - 200) < 1e-3;
  }
  EXPECT_GT(shortened, 0);  // some rows did reach the edge and stop there
}
