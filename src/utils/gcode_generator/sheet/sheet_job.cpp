/*
 * Takes one sheet's SVG text and settings through to a G-code program, a toolpath drawing and
 * lists of what was skipped, crowded or burned off the sheet. run_sheet drives the stages in a
 * fixed order: settings, geometry, origin, offsets, contour order, raster, writer, check, preview.
 * The machine type picks one of three passes, and that pass also fills a PreviewInput, so the
 * drawing follows what the writer was given. One origin and one axis basis serve the raster pass,
 * the writer and the burn check, which keeps all of them in the same machine coordinates. The
 * public entry only installs the stop token and turns failures after a stop request into
 * cancel::Stopped.
 */
#include "utils/gcode_generator/sheet/sheet_job.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/geos/geos.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/laser/laser_gcode.h"
#include "utils/gcode_generator/raster/raster_pass.h"
#include "utils/gcode_generator/router/router_gcode.h"
#include "utils/gcode_generator/router/router_params.h"
#include "utils/gcode_generator/sheet/sheet_bounds.h"
#include "utils/gcode_generator/sheet/sheet_preview.h"
#include "utils/gcode_generator/sheet/sheet_settings.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace gcode_generator {
namespace {

// Both SVG readers get this value, and off_sheet_burns adds it to the slack, so changing it also
// changes how far a move may overrun the outline unreported.
constexpr double kTol = 0.5;  // flattening tolerance of the sheet readers, mm
// The writer's progress runs from 66 to 66 + 26 = 92. It starts where the raster stage ends and
// stays below the 94 of the preview stage.
constexpr double kWriterBase = 66.0;
constexpr double kWriterSpan = 26.0;

// What the writer stage hands to the preview.
struct PreviewInput {
  // On a rotary sheet this holds the engraving contours, because that pass leaves engrave empty.
  std::vector<Contour> cut;
  std::vector<Contour> engrave;
  std::vector<std::string> raster_overlays;
};

// Picks the point of the sheet that becomes the program's origin. Outside viewbox mode the
// explicit anchor is not used and the geometry decides.
Point origin_for(const SheetSettings& s, const std::optional<Point>& explicit_anchor,
                 const std::vector<Contour>& outlines, const std::array<double, 4>& vb, const TaggedModeContours& g) {
  // SVG's y grows downwards, so y + height is the bottom edge: a viewBox of 0 0 300 200 without an
  // explicit anchor gives (0, 200), the lower left corner.
  if (s.origin_mode_val == "viewbox") return explicit_anchor.value_or(Point{vb[0], vb[1] + vb[3]});
  // The first list with contours wins: drawn outlines, then cuts, then line engraving. With none
  // of them an empty list goes on, together with the viewBox.
  const std::vector<Contour>& geometry = !outlines.empty()         ? outlines
                                         : !g.cut_contours.empty() ? g.cut_contours
                                                                   : g.engrave_line_contours;
  return _compute_origin_anchor(geometry, vb);
}

// Copies the settings into a RouterJob, writes the program, then prepares the two things later
// stages need from it: the material's top for the burn check (z_top) and the contours as the
// program starts them for the preview.
std::string router_pass(const SheetSettings& s, const std::vector<Contour>& cut,
                        std::shared_ptr<const RouterMaterial> material, int64_t sheet_index, const Point& origin,
                        const Json& axis_basis, const ProgressCB& cb, PreviewInput& preview, double& z_top) {
  // Checked here and not with the other settings, so a laser or rotary sheet may leave the
  // thickness at zero.
  if (s.material_thickness <= 0.0) throw ValueError("Router mode requires material_thickness > 0");
  RouterJob j;
  j.contours = cut;
  j.sheet_index = sheet_index;
  j.material_thickness = s.material_thickness;
  j.tool_diameter = s.router_tool_diameter_val;
  j.z_origin = s.z_origin_val;
  j.safe_z = s.safe_z_val;
  j.retract_z = s.retract_z_val;
  j.feed_rate_xy = s.feed_rate_xy_val;
  j.plunge_rate_z = s.plunge_rate_z_val;
  j.spindle_rpm = s.spindle_rpm_val;
  j.pass_depth = s.pass_depth_val;
  j.axial_stock_to_leave = s.axial_stock_val;
  j.final_pass = s.final_pass_val;
  j.final_pass_axial_stock_to_leave = s.final_pass_axial_stock_val;
  j.coolant_on = s.router_coolant_val;
  j.entry_strategy = s.router_entry_strategy_val;
  j.ramp_angle_deg = s.router_ramp_angle_val;
  j.helix_radius = s.router_helix_radius_val;
  j.helix_angle_deg = s.router_helix_angle_val;
  j.tabs_mode = s.router_tabs_mode_val;
  j.tabs_auto_spacing = s.router_tabs_auto_spacing_val;
  j.tabs_width = s.router_tab_width_val;
  j.tabs_height = s.router_tab_height_val;
  j.tabs_by_contour = s.router_tabs_for_sheet;
  j.entry_points_by_contour = s.router_entry_for_sheet;
  j.contour_order = s.router_order_for_sheet;
  j.cut_direction = s.router_cut_direction_val;
  j.origin_anchor = origin;
  j.axis_basis = axis_basis;
  j.material = std::move(material);
  j.progress_cb = cb;
  j.progress_base = kWriterBase;
  j.progress_span = kWriterSpan;
  // The writer reports here the entry points it used in place of the requested ones, by contour
  // index.
  std::map<std::size_t, double> moved;
  std::string gcode = _build_router_gcode(j, &moved);
  // The level comes from the same job the writer got, normalised again; off_sheet_burns uses it to
  // tell cutting feed moves from those above the material.
  z_top = _router_z_levels(_normalise_router_job(j)).z_top;
  // the preview starts each contour where the program does
  Json entries = s.router_entry_for_sheet.is_object() ? s.router_entry_for_sheet : Json::object();
  // Entry keys are contour indexes as text, so index 3 becomes "3". A moved entry overwrites the
  // operator's, but only in this copy; the settings stay as they were.
  for (const auto& [idx, t] : moved) entries[std::to_string(idx)] = t;
  preview.cut = _build_router_preview_contours(cut, entries, s.router_order_for_sheet,
                                               Json(s.router_cut_direction_val));
  return gcode;
}

// The diameter whose circumference one turn of the axis rolls off: the roller's on a roller
// (the object's surface moves with it), the object's own in a chuck.
double rotary_turn_diameter(const SheetSettings& s) {
  // Any mode other than "roller" counts as a chuck. The raster remap and the burn check both call
  // this, and they must agree or the check would measure the raster moves at another scale.
  return s.rotary_mode_val == "roller" ? s.rotary_roller_diameter_val : s.rotary_object_diameter_val;
}

// Line engraving and fills are merged into one list, ordered from the origin and written with one
// power, feed and pass count. Cut contours are not passed in, so a rotary program only engraves.
std::string rotary_pass(const SheetSettings& s, const Json& settings, const EngraveExpansion& engrave,
                        std::vector<std::string>& raster_lines, std::vector<std::string>& overlays,
                        int64_t sheet_index, const Point& origin, const Json& axis_basis,
                        const ProgressCB& cb, PreviewInput& preview) {
  std::vector<Contour> burn = engrave.vector_contours;
  burn.insert(burn.end(), engrave.fill_contours.begin(), engrave.fill_contours.end());
  std::vector<Contour> rotary_contours = _order_engrave_contours(burn, origin);
  // Written as a negated comparison so that a NaN diameter is refused as well.
  if (!(s.rotary_object_diameter_val > 0.0)) throw ValueError("Rotary mode requires object diameter > 0");
  RotaryGcodeParams p;
  p.contours = rotary_contours;
  p.sheet_index = sheet_index;
  p.rotary_axis = s.rotary_axis_val;
  p.object_diameter = s.rotary_object_diameter_val;
  // In a chuck the field keeps its default, and the writer has only the object's diameter to go
  // by.
  if (s.rotary_mode_val == "roller") p.roller_diameter = s.rotary_roller_diameter_val;
  p.rotary_dir_invert = s.rotary_dir_invert_val;
  p.rotary_steps_per_rev = s.rotary_steps_per_rev_val;
  p.rotary_linear_steps_mm = s.rotary_linear_steps_mm_val;
  p.rotary_laser_power = s.rotary_laser_power_val;
  p.rotary_laser_feed = s.rotary_laser_feed_val;
  p.rotary_laser_passes = s.rotary_laser_passes_val;
  p.rotary_laser_mode = s.engrave_mode_val;
  // Read from the raw settings object; a missing key means off.
  const auto it = settings.find("engrave_air_assist");
  p.air_assist = it != settings.end() && _flag(*it);
  p.origin_anchor = origin;
  p.axis_basis = axis_basis;
  p.progress_cb = cb;
  p.progress_base = kWriterBase;
  p.progress_span = kWriterSpan;
  std::string gcode = _build_rotary_gcode(p);
  // The raster pass wrote these lines for flat axes, so they are converted to the turning axis
  // first. They then go in ahead of the trailer, since motion placed after the program's ending
  // would come too late.
  if (!raster_lines.empty()) {
    const std::vector<std::string> remapped = _remap_linear_gcode_to_rotary(
        raster_lines, Json(s.rotary_axis_val), Json(rotary_turn_diameter(s)), s.rotary_dir_invert_val,
        Json(s.rotary_steps_per_rev_val), Json(s.rotary_linear_steps_mm_val));
    gcode = _inject_motion_before_rotary_trailer(gcode, remapped);
  }
  preview.cut = std::move(rotary_contours);
  preview.raster_overlays = std::move(overlays);
  return gcode;
}

// Hands vector cuts, both kinds of engraving and the finished raster lines to one writer.
// raster_lines and overlays are moved from, so the caller must not read them afterwards.
std::string laser_pass(const SheetSettings& s, const std::vector<Contour>& cut, const EngraveExpansion& engrave,
                       std::vector<std::string>& raster_lines, std::vector<std::string>& overlays,
                       int64_t sheet_index, const Point& origin, const Json& axis_basis,
                       const ProgressCB& cb, PreviewInput& preview) {
  LaserGcodeParams p;
  p.contours = cut;
  p.cut_speed = s.cut_speed;
  p.s_value = _s_value_of(s.power_pct, s.max_s);
  p.max_s = s.max_s;
  p.passes = s.passes;
  p.air_assist = s.air_assist;
  p.laser_mode = s.laser_mode;
  p.sheet_index = sheet_index;
  p.engrave_contours = engrave.vector_contours;
  p.engrave_fill_contours = engrave.fill_contours;
  p.engrave_speed = s.engrave_vector_speed_val;
  p.engrave_s = _s_value_of(s.engrave_power_pct, s.max_s);
  // Fills run at the raster speed and line engraving at the vector speed, while the power and the
  // pass count set here are common to both.
  p.engrave_fill_speed = s.engrave_raster_speed_val;
  p.engrave_passes = s.engrave_passes_val;
  p.engrave_laser_mode = s.engrave_mode_val;
  p.raster_lines = std::move(raster_lines);
  p.tabs_mode = s.laser_tabs_mode_val;
  p.tabs_auto_spacing = s.laser_tabs_auto_spacing_val;
  p.tabs_width = s.laser_tab_width_val;
  p.tabs_power = s.laser_tab_power_val;
  p.tabs_on_passes = s.laser_tabs_on_passes_val;
  p.tabs_by_contour = s.laser_tabs_for_sheet;
  p.pass_drop_z = s.pass_drop_z;
  p.pass_slowdown = s.pass_slowdown;
  p.origin_anchor = origin;
  p.axis_basis = axis_basis;
  p.progress_cb = cb;
  p.progress_base = kWriterBase;
  p.progress_span = kWriterSpan;
  std::string gcode = _build_gcode(p);
  preview.cut = cut;
  preview.engrave = engrave.vector_contours;
  // Fills follow the line engraving in one list, so the preview draws its travel moves in that
  // order too.
  preview.engrave.insert(preview.engrave.end(), engrave.fill_contours.begin(), engrave.fill_contours.end());
  preview.raster_overlays = std::move(overlays);
  return gcode;
}

// The sheet: its outline rings, else its viewBox when it draws none.
std::vector<Contour> sheet_area(const std::vector<Contour>& outlines, const std::array<double, 4>& vb) {
  // One ring of three points or more is enough to use the drawn outline, and shorter rings then
  // come along unfiltered. Otherwise the viewBox becomes a rectangle: 0 0 300 200 gives (0,0),
  // (300,0), (300,200), (0,200).
  if (std::any_of(outlines.begin(), outlines.end(), [](const Contour& c) { return c.size() >= 3; })) return outlines;
  return {{{vb[0], vb[1]}, {vb[0] + vb[2], vb[1]}, {vb[0] + vb[2], vb[1] + vb[3]}, {vb[0], vb[1] + vb[3]}}};
}

// The sheet's drawn outline in machine coordinates, where the raster overscan must stay; a
// sheet that draws none (auto-engrave's objects lie on the open bed) leaves it free. A rotary
// object's turning axis has no edge: there only the extent along the linear axis counts.
std::vector<Contour> overscan_area(const SheetSettings& s, const std::vector<Contour>& outlines,
                                   const MachineProjector& to_machine) {
  std::vector<Contour> rings;
  for (const Contour& c : outlines) {
    // Fewer than three points enclose no area.
    if (c.size() < 3) continue;
    Contour& ring = rings.emplace_back();
    for (const Point& p : c) ring.push_back(to_machine(p));
  }
  if (s.machine_type != "rotary") return rings;
  const bool turning_x = s.rotary_axis_val == "X";
  // The inverted start values make the first point set both ends. With no rings they stay
  // inverted, and the test below returns an empty area, which leaves the overscan free.
  double lo = INFINITY, hi = -INFINITY;
  for (const Contour& c : rings)
    for (const Point& p : c) {
      lo = std::min(lo, turning_x ? p.y : p.x);
      hi = std::max(hi, turning_x ? p.y : p.x);
    }
  if (!(lo <= hi)) return {};
  constexpr double kAround = 1e9;  // the turning axis: no end
  // With X turning and rings between y = 0 and y = 200, the result is a strip from 0 to 200 in y
  // and practically endless in x.
  if (turning_x) return {{{-kAround, lo}, {kAround, lo}, {kAround, hi}, {-kAround, hi}}};
  return {{{lo, -kAround}, {hi, -kAround}, {hi, kAround}, {lo, kAround}}};
}

// The program read once more as the machine runs it, its burning moves tested against the
// sheet; nothing of the program is copied.
OffSheetBurns off_sheet_burns(const SheetSettings& s, const std::vector<Contour>& area, const Point& origin,
                              const Json& axis_basis, double router_z_top, std::string_view gcode) {
  BurnCheckOptions opt;
  // an outline drawn with curves is read as chords up to kTol inside it
  opt.slack = kTol;
  if (s.machine_type == "router") {
    opt.tool = BurnCheckOptions::Tool::router;
    opt.router_z_top = router_z_top;
    // The tool's centre runs outside the part by its radius plus the stock left on the side. A 6
    // mm tool with 0.2 mm of stock gives 0.5 + 3 + 0.2 = 3.7 mm; negative stock does not shrink
    // the slack.
    opt.slack += s.router_tool_diameter_val / 2.0 + std::max(0.0, s.radial_stock_val);
  } else if (s.machine_type == "rotary") {
    opt.rotary_axis = s.rotary_axis_val == "X" ? 0 : 1;
    // Steps per turn over steps per millimetre is what the program writes for one full turn: 6400
    // / 80 = 80 units. The tiny floors keep the divisions away from zero.
    const double mm_per_rev =
        std::max(1e-09, s.rotary_steps_per_rev_val) / std::max(1e-09, s.rotary_linear_steps_mm_val);
    // Surface travel per written unit: a 50 mm diameter rolls off about 157.08 mm a turn, so at 80
    // units a turn each unit is about 1.963 mm. An inverted direction makes the factor negative.
    opt.rotary_mm_per_unit =
        std::numbers::pi * rotary_turn_diameter(s) / mm_per_rev * (s.rotary_dir_invert_val ? -1.0 : 1.0);
  } else {
    // Only laser cuts are offset for kerf, so only they get this allowance. The sign of the kerf
    // does not matter here: 0.2 and -0.2 both give 0.6 mm.
    opt.slack += std::fabs(s.kerf) / 2.0;
  }
  // The area is in sheet coordinates and the program in machine coordinates, so this projector
  // must be built from the same origin and axis basis the writers received.
  BurnCheck check(area, _build_machine_projector(origin, axis_basis), opt);
  check.program(gcode);
  return check.result();
}

SheetProgram run_sheet(std::string_view svg_content, const Json& settings, int64_t sheet_index,
                       const Json& raster_map, const ProgressCB& progress_cb) {
  _raise_if_stopped();
  _emit_progress(progress_cb, 2.0, "Parsing settings");
  const SheetSettings s = _read_sheet_settings(settings, sheet_index);
  // The feeds are checked once the geometry shows which of them the sheet burns with.
  _check_machine_values(s, FeedUse{false, false, false});

  const Json axis_basis = _axis_basis_of(settings);
  const std::optional<Point> explicit_anchor = _explicit_origin_anchor(s.raw_origin_anchor);
  // Made here so a full-scale S that cannot be rounded fails before any geometry is read.
  _s_value_of(s.power_pct, s.max_s);
  _s_value_of(s.engrave_power_pct, s.max_s);

  _raise_if_stopped();
  _emit_progress(progress_cb, 8.0, "Parsing SVG geometry");
  const ViewBox frame = _parse_viewbox(svg_content);
  const std::array<double, 4> vb{frame.x, frame.y, frame.w, frame.h};
  TaggedModeContours geometry = _parse_svg_paths_tagged_with_modes(svg_content, kTol);
  _raise_if_stopped();
  // read once: it places the origin and bounds the burning moves
  const std::vector<Contour> outlines = _parse_sheet_outline_paths(svg_content, kTol);
  // Has to run before the cut contours are moved out of geometry below, since it may read them. It
  // also sees them before any kerf or tool offset, so those do not shift the origin.
  const Point origin = origin_for(s, explicit_anchor, outlines, vb, geometry);
  const std::vector<Contour> area = sheet_area(outlines, vb);

  _emit_progress(progress_cb, 18.0, "Preparing contour order");
  std::vector<Contour> cut = std::move(geometry.cut_contours);
  std::vector<RouterSkip> router_skips;
  std::vector<RouterCrowding> router_crowded;
  std::shared_ptr<const RouterMaterial> router_material;
  // Offsets come before ordering, so the order is worked out on the paths the tool really follows.
  if (s.machine_type == "laser" && s.kerf != 0.0) cut = _apply_kerf(cut, s.kerf);
  if (s.machine_type == "router") {
    RouterToolPaths tool = _router_tool_paths(cut, s.router_tool_diameter_val, s.radial_stock_val);
    cut = std::move(tool.paths);
    router_skips = std::move(tool.skipped);
    router_crowded = std::move(tool.crowded);
    router_material = std::move(tool.material);
  }
  _raise_if_stopped();
  cut = _order_cut_contours(cut);
  _raise_if_stopped();
  const EngraveExpansion engrave = _expand_engrave_vector_modes(
      geometry.engrave_line_contours, geometry.wide_groups, geometry.fill_groups, origin);
  if (s.machine_type == "laser") {
    // Only feeds with geometry behind them are checked: a sheet that only engraves is not refused
    // for its cut speed.
    _check_machine_values(s, FeedUse{!cut.empty(), !engrave.vector_contours.empty(), !engrave.fill_contours.empty()});
  } else {
    _check_machine_values(s, FeedUse{true, true, false});  // raster scans: checked by the raster pass
  }

  std::vector<std::string> raster_lines;
  std::vector<std::string> raster_overlays;
  std::vector<RasterSkip> raster_skips;
  RasterSheetBounds raster_bounds;
  // A router sheet ignores the raster designs. A null or empty raster_map is falsy and skips the
  // pass as well.
  if (s.machine_type != "router" && pyvalue::truthy(raster_map)) {
    _emit_progress(progress_cb, 24.0, "Raster pass");
    raster_bounds.rings = overscan_area(s, outlines, _build_machine_projector(origin, axis_basis));
    // Progress starts at 24 and spans 42, ending at the 66 where the writer takes over; the other
    // branch jumps straight there.
    _raster_pass_gcode(raster_map, svg_content, s.engrave_raster_speed_val, s.engrave_overscan_val,
                       s.engrave_skip_distance_val, s.engrave_angle_val, s.engrave_cross_hatch_val,
                       _s_value_of(s.engrave_power_pct, s.max_s), s.engrave_mode_val, origin, raster_lines,
                       &raster_overlays, axis_basis, progress_cb, 24.0, 42.0, &raster_skips, &raster_bounds);
  } else {
    _emit_progress(progress_cb, 66.0, "Vector pass");
  }

  _raise_if_stopped();
  PreviewInput preview;
  std::string gcode;
  double router_z_top = 0.0;
  if (s.machine_type == "router") {
    gcode = router_pass(s, cut, std::move(router_material), sheet_index, origin, axis_basis, progress_cb, preview,
                        router_z_top);
  } else if (s.machine_type == "rotary") {
    gcode = rotary_pass(s, settings, engrave, raster_lines, raster_overlays, sheet_index, origin, axis_basis,
                        progress_cb, preview);
  } else {
    gcode = laser_pass(s, cut, engrave, raster_lines, raster_overlays, sheet_index, origin, axis_basis,
                       progress_cb, preview);
  }

  _raise_if_stopped();
  // Reads the finished text, so raster and vector moves are tested alike. It must come after the
  // writer, which sets router_z_top, and before gcode is moved into the result.
  const OffSheetBurns off_sheet = off_sheet_burns(s, area, origin, axis_basis, router_z_top, gcode);

  _raise_if_stopped();
  _emit_progress(progress_cb, 94.0, "Building preview");
  std::string toolpath_svg =
      _build_toolpath_svg(svg_content, preview.cut, vb, origin, preview.engrave, preview.raster_overlays);
  _raise_if_stopped();
  _emit_progress(progress_cb, 100.0, "Sheet done");
  // Filled by position, so the order must match the members of SheetProgram.
  return {std::move(gcode),        std::move(toolpath_svg), std::move(raster_skips),
          std::move(router_skips), off_sheet,               raster_bounds.rows_shortened,
          std::move(router_crowded)};
}

}  // namespace

// The two stop objects stand outside the try block, so they cover the whole run and are released
// on every way out.
SheetProgram GCodeGenerator::generate_sheet(std::string_view svg_content, const Json& settings,
                                            int64_t sheet_index, const Json& raster_map,
                                            const ProgressCB& progress_cb, const cancel::Token& stop) {
  // Every stage checks `stop` in its long loops; GEOS operations end early on it too.
  const StopScope stop_scope(stop);
  const tvgeos::Interruptible interruptible(stop);
  try {
    return run_sheet(svg_content, settings, sheet_index, raster_map, progress_cb);
  } catch (...) {
    // An operation cut short by the stop fails in its own way (GEOS reports an error):
    // after a stop request any failure is the stop.
    if (stop.stop_requested()) throw cancel::Stopped();
    // Without a stop request the same exception goes on with its type unchanged, for example the
    // ValueError of a pass.
    throw;
  }
}

}  // namespace gcode_generator
