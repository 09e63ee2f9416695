#pragma once
// Laser programs of one sheet: the flat-bed vector program (engrave passes, cut pass with
// passes, Z steps, slowdown, air assist and tabs) and the rotary-axis program, plus the
// remapping of finished linear lines onto the rotary axis and their placement before the
// rotary trailer. Pure functions: no files, no state between calls.
//
// Values that a header line prints keep their JSON type, so an integer prints "800" and a
// float "1000.0", as the programs have always shown them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"

namespace gcode_generator {

struct LaserGcodeParams {
  std::vector<Contour> contours;  // cut contours, in cutting order
  Json cut_speed;                 // mm/min, a number
  Json s_value;                   // cut power S, a number
  double max_s = 0.0;             // full-scale S; tab power is a share of it
  Json passes;                    // an integer
  bool air_assist = false;
  std::string laser_mode;         // "M3" or "M4"
  int64_t sheet_index = 0;        // counted from 0
  std::vector<Contour> engrave_contours;
  std::vector<Contour> engrave_fill_contours;
  Json engrave_speed = 3000;
  Json engrave_s = 300;
  Json engrave_fill_speed = 3000;
  Json engrave_passes = 1;        // an integer
  std::string engrave_laser_mode = "M4";
  std::vector<std::string> raster_lines;  // copied in unchanged
  Json tabs_mode = "off";         // "off", "auto", "manual" ("mixed" reads as "manual")
  Json tabs_auto_spacing = 50.0;  // mm
  Json tabs_width = 8.0;          // mm
  Json tabs_power = 30.0;         // percent of max_s
  Json tabs_on_passes = 3;        // last passes that leave tabs
  Json tabs_by_contour;           // {"<contour index>": [fractions of the loop]}
  double pass_drop_z = 0.0;       // Z step per pass, mm
  double pass_slowdown = 0.0;     // feed reduction per pass, percent of cut_speed
  Point origin_anchor{0.0, 0.0};
  Json axis_basis;                // {"x_unit": [..], "y_unit": [..]} or null
  ProgressCB progress_cb;
  double progress_base = 0.0;
  double progress_span = 100.0;
  // Banner date "YYYY-MM-DD"; empty means today's local date.
  std::string generated_date;
};

// The whole flat laser program, lines joined with "\n", no line feed at the end.
// Throws ValueError when a laser mode is not "M3" or "M4", when tabs would leave nothing cut
// between them (an auto spacing not above the width, manual tabs that touch or cover a
// loop), and the conversion errors of values that are not numbers.
std::string _build_gcode(const LaserGcodeParams& p);

struct RotaryGcodeParams {
  std::vector<Contour> contours;  // paths to burn, in order
  int64_t sheet_index = 0;
  Json rotary_axis;               // "X" (any case) selects X, anything else Y
  Json object_diameter;           // mm, > 0
  // On a roller the object turns with the roller's surface, so the roller's diameter (mm,
  // > 0) sets how far the axis turns; none (null) for a chuck, which turns the object itself.
  Json roller_diameter;
  bool rotary_dir_invert = false;
  Json rotary_steps_per_rev;
  Json rotary_linear_steps_mm;
  Json rotary_laser_power;
  Json rotary_laser_feed;
  Json rotary_laser_passes;
  Json rotary_laser_mode;
  bool air_assist = false;
  Point origin_anchor{0.0, 0.0};
  Json axis_basis;
  ProgressCB progress_cb;
  double progress_base = 0.0;
  double progress_span = 100.0;
  std::string generated_date;     // as for LaserGcodeParams
};

// The rotary program. Throws ValueError "Rotary mode requires object diameter > 0" (or
// "Rotary roller mode requires roller diameter > 0") and the errors of _rotary_axis_units.
std::string _build_rotary_gcode(const RotaryGcodeParams& p);

// Surface distance to rotary units: p_mm / (π·diameter_mm) × mm_per_rev.
// Throws ValueError "Rotary object diameter must be greater than 0" or
// "Rotary mm per revolution must be greater than 0".
double _rotary_axis_units(double p_mm, double diameter_mm, double mm_per_rev);

// Rewrites every X or Y word of the rotary axis in rotary units; comments are left alone.
// A diameter of 0 or less returns the lines unchanged.
std::vector<std::string> _remap_linear_gcode_to_rotary(const std::vector<std::string>& lines_in,
                                                       const Json& rotary_axis,
                                                       const Json& object_diameter,
                                                       bool rotary_dir_invert,
                                                       const Json& rotary_steps_per_rev,
                                                       const Json& rotary_linear_steps_mm);

// Puts extra_lines (after one empty line) before the last "M5 ... Laser off" line.
std::string _inject_motion_before_rotary_trailer(const std::string& base_gcode,
                                                 const std::vector<std::string>& extra_lines);

}  // namespace gcode_generator
