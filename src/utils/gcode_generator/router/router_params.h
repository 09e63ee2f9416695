#pragma once
// Normalised router job values and the Z levels derived from them.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/gcode_generator/router/router_gcode.h"

namespace gcode_generator {

// Bounds of the work one job may ask for.
constexpr int64_t kRouterMaxPasses = 1000;
constexpr int64_t kRouterMaxHelixLines = 100000;  // per helix entry

struct RouterParams {
  Json material_thickness;  // as given (printed as given)
  double thickness = 0.0;   // the same as a real
  std::string z_origin_norm;
  double safe_z = 0.0;
  double retract_z = 0.0;
  double tool_diameter = 0.0;
  double tool_radius = 0.0;
  double feed_rate_xy = 0.0;
  double plunge_rate_z = 0.0;
  double pass_depth = 0.0;
  int64_t spindle_rpm = 0;
  double axial_stock_to_leave = 0.0;
  double final_pass_axial_stock_to_leave = 0.0;
  bool final_pass = false;
  bool coolant_on = false;
  std::string entry_strategy;
  double ramp_angle_deg = 0.0;
  double helix_radius = 0.0;
  double helix_angle_deg = 0.0;
  std::string tabs_mode;
  double tabs_auto_spacing = 0.0;
  double tabs_width = 0.0;
  double tabs_height = 0.0;
  Json tabs_by_contour;          // always an object
  Json entry_points_by_contour;  // always an object
  Json contour_order;            // always an array
  std::string cut_direction;
};

// Checks and normalises the job's options. Throws ValueError("Router mode requires
// material_thickness > 0") first of all; conversion errors of the options as they come;
// ValueError for a value that is not finite once normalised.
RouterParams _normalise_router_job(const RouterJob& job);

// Text option: value or default, stripped, lower-cased; kept only when in `allowed`.
std::string _router_text_option(const Json& v, const std::string& dflt,
                                const std::vector<std::string>& allowed);
std::string _router_cut_direction(const Json& v);

struct RouterZLevels {
  double z_top = 0.0;
  double target_z = 0.0;
  double final_target_z = 0.0;
  double safe_abs = 0.0;
  double retract_abs = 0.0;
  double depth_total = 0.0;
  std::vector<double> pass_depths;  // regular passes, then the final pass if any
};

// Throws ValueError when more than kRouterMaxPasses regular passes would be needed.
RouterZLevels _router_z_levels(const RouterParams& p);

// The Z of the top of the holding tabs, for contours that have tab positions.
double _router_tab_limit_z(const RouterParams& p);

// Entry conversions shared by the writer and the preview: the contour order as indices
// (processing order of n contours) and an entry fraction from a per-contour map.
std::vector<size_t> _router_process_indices(const Json& contour_order, size_t n);
double _router_entry_fraction(const Json& entry_points_by_contour, size_t idx);

}  // namespace gcode_generator
