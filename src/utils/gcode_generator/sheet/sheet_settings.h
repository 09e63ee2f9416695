#pragma once
// The settings of one sheet job: the loosely typed settings object turned into the values
// the job runs with, every key read with its own default in a fixed order, whatever the
// machine type. Conversion errors leave as ValueError / TypeError with the conversion's text.
#include <cstdint>
#include <optional>
#include <string>

#include "common/geometry.h"
#include "common/json.h"

namespace gcode_generator {

struct SheetSettings {
  // machine and laser cut
  std::string machine_type = "laser";  // "laser", "router" or "rotary"
  double max_feed = 8000.0;
  double max_s = 1000.0;
  double cut_speed = 1000.0;
  double power_pct = 80.0;
  int64_t passes = 1;
  double pass_drop_z = 0.0;
  double pass_slowdown = 0.0;
  double kerf = 0.0;
  bool air_assist = false;
  std::string laser_mode = "M4";  // "M3" or "M4"

  // engrave
  double legacy_engrave_speed_val = 3000.0;
  double engrave_raster_speed_val = 3000.0;
  double engrave_vector_speed_val = 3000.0;
  double engrave_overscan_val = 5.0;
  double engrave_skip_distance_val = 15.0;
  double engrave_angle_val = 0.0;
  bool engrave_cross_hatch_val = false;
  double engrave_power_pct = 30.0;
  int64_t engrave_passes_val = 1;
  std::string engrave_mode_val = "M4";  // "M3" or "M4"

  // rotary
  std::string rotary_axis_val = "Y";
  double rotary_object_diameter_val = 50.0;
  double rotary_steps_per_rev_val = 3200.0;
  double rotary_linear_steps_mm_val = 80.0;
  bool rotary_dir_invert_val = false;
  std::string rotary_mode_val = "chuck";   // "chuck" or "roller"
  double rotary_roller_diameter_val = 20.0;  // mm, read in roller mode only
  int64_t rotary_laser_power_val = 300;
  double rotary_laser_feed_val = 1500.0;
  int64_t rotary_laser_passes_val = 1;

  // router depth, feed, tool and stock
  double material_thickness = 0.0;
  std::string z_origin_val = "top";
  double safe_z_val = 10.0;
  double retract_z_val = 10.0;
  double feed_rate_xy_val = 1000.0;
  double plunge_rate_z_val = 200.0;
  int64_t spindle_rpm_val = 12000;
  double pass_depth_val = 1.0;
  double router_tool_diameter_val = 3.175;
  double axial_stock_val = 0.0;
  bool final_pass_val = false;
  double final_pass_axial_stock_val = 0.0;

  // router entry, order, direction and tabs
  bool router_coolant_val = false;
  double radial_stock_val = 0.0;
  std::string router_entry_strategy_val = "straight";
  double router_ramp_angle_val = 5.0;
  double router_helix_radius_val = 1.0;
  double router_helix_angle_val = 5.0;
  std::string router_entry_mode_val = "auto";
  std::string router_order_mode_val = "auto";
  std::string router_cut_direction_val = "climb";
  std::string router_tabs_mode_val = "off";
  double router_tabs_auto_spacing_val = 50.0;
  double router_tab_width_val = 8.0;
  double router_tab_height_val = 1.0;

  // laser tabs
  std::string laser_tabs_mode_val = "off";
  double laser_tabs_auto_spacing_val = 50.0;
  double laser_tab_width_val = 8.0;
  double laser_tab_power_val = 30.0;
  int64_t laser_tabs_on_passes_val = 3;

  // per-sheet entries
  Json router_tabs_for_sheet = Json::object();
  Json laser_tabs_for_sheet = Json::object();
  Json router_entry_for_sheet = Json::object();
  Json router_order_for_sheet = Json::array();

  // origin
  std::string origin_mode_val = "auto";  // "auto", "viewbox" or "part"
  Json raw_origin_anchor;                // the key's value as given, null when absent
};

// Reads every key in order. Throws TypeError when `settings` is not an object.
SheetSettings _read_sheet_settings(const Json& settings, int64_t sheet_index);

// Most passes one sheet may ask for, so a setting cannot make a program without end.
inline constexpr int64_t kMaxSheetPasses = 1000;

// Refuses values that would give a program the controller stops on halfway: a maximum feed
// or a feed the machine type uses of 0 or less (or not finite), a negative full-scale S of a
// laser or rotary job, a negative spindle speed of a router job, more than kMaxSheetPasses
// passes, a Z drop, rotary diameter or rotary steps per revolution that is not finite.
// ValueError names the key.
//
// A laser job is checked only for the feeds it burns with (`FeedUse`): a cut-only sheet needs
// no engrave feed. The raster feed of placed raster designs is checked by the raster pass.
struct FeedUse {
  bool cut = true;             // cut contours (cut_speed)
  bool engrave_vector = true;  // engrave lines (engrave_vector_speed)
  bool engrave_raster = true;  // engrave fills and raster scans (engrave_raster_speed)
};
void _check_machine_values(const SheetSettings& s, const FeedUse& use = {});

// Flag conversion: the empty values are false, and so are the texts "false", "0", "off" and
// "no" (trimmed, any case).
bool _flag(const Json& v);

// A laser-on word from a setting: "M3" or "M4" (trimmed, any case), anything else "M4".
std::string _laser_mode_word(const Json& v);

// The rotary S value: p up to 100 is a percentage of max_s, above 100 an absolute S value;
// the result lies in 0..round(max_s). ValueError when an integer cannot be made.
int64_t _rotary_laser_s_value(double p, double max_s);

// pct / 100 × max_s rounded half to even.
int64_t _s_value_of(double pct, double max_s);

// The `origin_anchor` setting as a point: {"x", "y"} (empty values read as 0) or a list of at
// least two numbers; none for anything else or a value that does not convert.
std::optional<Point> _explicit_origin_anchor(const Json& raw_origin_anchor);

// The `axis_basis` setting when it is an object, else null.
Json _axis_basis_of(const Json& settings);

}  // namespace gcode_generator
