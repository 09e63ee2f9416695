#pragma once
// CNC router programs of one sheet: depth passes, straight / ramp / helix entries with
// lead-in arcs, holding tabs, spindle and coolant; and the preview order of the cuts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"

namespace gcode_generator {

// A cut contour of the sheet that no tool path follows: the offset for the tool used it up.
struct RouterSkip {
  std::size_t contour = 0;      // its position among the sheet's cut contours, from 0
  std::array<double, 4> box{};  // its (min x, min y, max x, max y) in sheet millimetres
  std::string reason;           // why, for the operator
};

class RouterMaterial;

// Two parts that lie too close together for the tool: the path around one of them reaches
// into the other (or into both), so the program cuts into a part there.
struct RouterCrowding {
  std::array<std::size_t, 2> contours{};     // their outlines' positions among the cut contours
  std::array<std::array<double, 4>, 2> boxes{};  // their boxes in sheet millimetres
  std::string message;                       // for the operator
};

struct RouterToolPaths {
  std::vector<Contour> paths;  // what the router cuts
  std::vector<RouterSkip> skipped;
  std::vector<RouterCrowding> crowded;
  // The parts' material, for the program's entry checks; null when nothing can be checked.
  std::shared_ptr<const RouterMaterial> material;
};

// The sheet's cut contours moved off the part by the tool radius (outlines grow, holes
// shrink), then by the radial stock to leave when it is not 0; a contour the tool does not
// fit in (a slot narrower than the tool) gives no path and is named in `skipped`. A mitred
// corner whose point would cut into a part (another, or its own across a hole) is rounded;
// parts that lie so close that even the paths reach into them are named in `crowded`.
RouterToolPaths _router_tool_paths(const std::vector<Contour>& cut, double tool_diameter, double radial_stock);

// The router job as the sheet job hands it over, in argument order. Loosely typed values
// are JSON values so numbers given as text convert as the settings do; a null number is an
// absent argument and fails the call. The last six members have their defaults.
struct RouterJob {
  std::vector<Contour> contours;
  int64_t sheet_index = 0;
  Json material_thickness;  // a number, compared with 0 as given and printed as given
  Json tool_diameter;
  Json z_origin;  // "top" or "spoilboard"
  Json safe_z;
  Json retract_z;
  Json feed_rate_xy;
  Json plunge_rate_z;
  Json spindle_rpm;
  Json pass_depth;
  Json axial_stock_to_leave;
  Json final_pass;  // read by its truth value
  Json final_pass_axial_stock_to_leave;
  Json coolant_on;      // read by its truth value
  Json entry_strategy;  // "straight", "ramp" or "helix"
  Json ramp_angle_deg;
  Json helix_radius;
  Json helix_angle_deg;
  Json tabs_mode;  // "off", "auto", "manual" ("mixed" reads as "manual")
  Json tabs_auto_spacing;
  Json tabs_width;
  Json tabs_height;
  Json tabs_by_contour;          // {"<contour index>": [t, ...]}
  Json entry_points_by_contour;  // {"<contour index>": t}
  Json contour_order;            // [index, ...]
  Json cut_direction;            // "climb" or "conventional"
  Point origin_anchor{0.0, 0.0};
  Json axis_basis;  // null when absent
  // The sheet's parts (from _router_tool_paths): entries that would cut into them are made
  // elsewhere. Null: the entries are made as asked, unchecked.
  std::shared_ptr<const RouterMaterial> material;
  ProgressCB progress_cb;
  double progress_base = 0.0;
  double progress_span = 100.0;
};

// The whole router program of the sheet ("\n" between lines, none after the last).
// Throws ValueError / TypeError for a job it refuses (among them tabs that would leave
// nothing cut between them: an auto spacing not above the width, manual tabs that touch or
// cover a contour); then nothing is produced.
// `moved_starts`, when given, receives the entry fraction of every contour (by its index)
// whose start the program moved to where its entry keeps off the parts.
std::string _build_router_gcode(const RouterJob& job, std::map<std::size_t, double>* moved_starts = nullptr);

// The contours in the router's processing order and cut direction, each restarted at its
// entry point, for the toolpath preview.
std::vector<Contour> _build_router_preview_contours(const std::vector<Contour>& contours,
                                                    const Json& entry_points_by_contour,
                                                    const Json& contour_order,
                                                    const Json& cut_direction);

}  // namespace gcode_generator
