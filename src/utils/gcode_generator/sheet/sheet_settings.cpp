/*
 * Turns the loosely typed settings of one sheet job into a SheetSettings value and, in a separate
 * second step, refuses values the machine cannot run. The reader works in a fixed order because
 * some defaults come from values read before them: the capped cut speed supplies the router feeds,
 * and safe_z supplies retract_z. It clamps some values and lets conversion errors leave, while
 * range errors that depend on the machine type wait for _check_machine_values, which therefore
 * needs a filled SheetSettings. Two lookup helpers treat empty values differently, and the choice
 * between them decides whether a 0 in the input is kept or replaced by the default.
 */
#include "utils/gcode_generator/sheet/sheet_settings.h"

#include <cmath>
#include <numbers>
#include <string>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/gcode_generator/core/core_module.h"

namespace gcode_generator {
namespace {

using pyvalue::to_float;
using pyvalue::to_int;
using pyvalue::truthy;

// A key that is absent gives the default; null and empty values are converted as they are.
Json plain(const Json& s, const char* key, const Json& dflt) {
  // Used where an explicit 0 must survive: cut_speed 0 stays 0 here and is refused later by the
  // feed check, instead of quietly running at 1000.
  const auto it = s.find(key);
  return it == s.end() ? dflt : *it;
}

// The default also replaces an empty value (null, false, 0, "", [], {}).
Json value_or(const Json& s, const char* key, const Json& dflt) {
  // An explicit 0 is replaced as well, so safe_z 0 reads as 10 and spindle_rpm 0 as 12000.
  // Changing a key from this helper to plain() changes the meaning of existing settings.
  const auto it = s.find(key);
  return it == s.end() || !truthy(*it) ? dflt : *it;
}

// True for a key that holds null too, so a current key set to null still shuts out its legacy key.
bool has(const Json& s, const char* key) { return s.contains(key); }

// The bound stays unless the value is strictly inside it, so NaN ends at the bound.
double at_most(double bound, double v) { return v < bound ? v : bound; }
// Nested as at_least(0, at_most(100, v)) the two form the percentage clamp: 120 gives 100 and -5
// gives 0.
double at_least(double bound, double v) { return v > bound ? v : bound; }

// Trimming and lower case let " Router " match the lower-case words the callers compare with.
std::string mode_text(const Json& v) { return pyvalue::lower(pyvalue::strip(pyvalue::str(v))); }

// The sheet's entry of a per-sheet map, or `empty` when it is missing or of another type.
Json sheet_entry(const Json& s, const char* key, int64_t sheet_index, const Json& empty) {
  // The maps are keyed by the sheet index written as decimal text, so sheet 2 is looked up under
  // "2".
  const auto it = s.find(key);
  if (it == s.end() || !it->is_object()) return empty;
  const auto e = it->find(std::to_string(sheet_index));
  // `empty` also fixes the wanted type: an object for tabs and entry points, an array for the
  // contour order. Later readers can rely on that kind whatever the settings held.
  if (e == it->end() || e->type() != empty.type()) return empty;
  return *e;
}

}  // namespace

bool _flag(const Json& v) {
  if (v.is_string()) {
    const std::string t = pyvalue::lower(pyvalue::strip(v.get_ref<const std::string&>()));
    // Text needs this word list because a plain truth test would take the non-empty text "false"
    // as true. Words outside the list, such as "yes" or "1", count as true.
    return !(t.empty() || t == "false" || t == "0" || t == "off" || t == "no");
  }
  return truthy(v);
}

std::string _laser_mode_word(const Json& v) {
  const std::string m = pyvalue::upper(pyvalue::strip(pyvalue::str(v)));
  // An unknown or empty word falls back instead of failing, so no other word can reach the program
  // from these settings.
  return m == "M3" || m == "M4" ? m : std::string("M4");
}

// 80 percent of 1000 gives 800, and a tie goes to the even neighbour: 50 percent of 5 is 2.5 and
// gives 2. Nothing is clamped here; the percentages in SheetSettings already lie in 0..100.
int64_t _s_value_of(double pct, double max_s) { return pyvalue::round_half_even(pct / 100.0 * max_s); }

int64_t _rotary_laser_s_value(double p, double max_s) {
  // Worked in doubles so a huge p is capped before any integer is made.
  double r;
  // The meaning of p changes just above 100. With max_s 1000, p 30 gives 300 and p 100 gives 1000,
  // but p 150 is the absolute value 150 and p 1500 is capped to 1000.
  if (p <= 100.0) {
    r = std::nearbyint(at_least(0.0, p) / 100.0 * max_s);
  } else {
    // NaN fails the comparison above, lands in this branch and becomes 0, so infinity is the only
    // value left to refuse.
    r = at_least(0.0, p);
    if (std::isinf(r)) throw ValueError("cannot convert float infinity to integer");
    r = std::nearbyint(r);
  }
  // Tested whatever p is, so a max_s that is not finite is an error even when p is 0.
  if (!std::isfinite(max_s)) {
    throw ValueError(std::isnan(max_s) ? "cannot convert float NaN to integer"
                                       : "cannot convert float infinity to integer");
  }
  const double m = std::nearbyint(max_s);
  // The cap is applied first and the floor last, so a negative max_s gives 0 and not a negative S.
  const double capped = at_least(0.0, at_most(m, r));
  return pyvalue::round_half_even(capped);
}

std::optional<Point> _explicit_origin_anchor(const Json& raw) {
  try {
    if (raw.is_object()) {
      // A missing coordinate reads as 0, so an object with only x = 12 gives the point (12, 0).
      const double x = to_float(value_or(raw, "x", 0.0));
      const double y = to_float(value_or(raw, "y", 0.0));
      return Point{x, y};
    }
    // List items get no default, and items after the second are ignored. A list of one number
    // falls through to no anchor.
    if (raw.is_array() && raw.size() >= 2) return Point{to_float(raw[0]), to_float(raw[1])};
  } catch (const std::exception&) {
    // an anchor that does not convert is no anchor
  }
  return std::nullopt;
}

Json _axis_basis_of(const Json& settings) {
  const auto it = settings.find("axis_basis");
  return it != settings.end() && it->is_object() ? *it : Json();
}

SheetSettings _read_sheet_settings(const Json& s, int64_t sheet_index) {
  if (!s.is_object()) {
    throw TypeError(std::string("settings must be a mapping, not '") + s.type_name() + "'");
  }
  SheetSettings r;

  // machine and laser cut
  {
    const std::string t = mode_text(value_or(s, "machine_type", "laser"));
    // An empty, misspelt or unknown word means a laser job; it is not an error.
    r.machine_type = t == "router" || t == "rotary" ? t : "laser";
  }
  // Read before the feeds because it caps them: a cut_speed of 12000 under the default maximum
  // becomes 8000.
  r.max_feed = to_float(plain(s, "machine_max_feed_mm_min", 8000));
  r.max_s = to_float(plain(s, "machine_max_laser_power_s", 1000));
  r.cut_speed = at_most(r.max_feed, to_float(plain(s, "cut_speed", 1000)));
  r.power_pct = at_least(0.0, at_most(100.0, to_float(plain(s, "laser_power", 80))));
  // A count of 0 or less becomes one pass. No upper limit is applied here; that is left to
  // _check_machine_values.
  r.passes = std::max<int64_t>(1, to_int(plain(s, "passes", 1)));
  r.pass_drop_z = to_float(plain(s, "pass_drop_z", 0.0));
  r.pass_slowdown = to_float(plain(s, "pass_slowdown", 0.0));
  r.kerf = to_float(plain(s, "kerf", 0.0));
  r.air_assist = _flag(plain(s, "air_assist", false));
  r.laser_mode = _laser_mode_word(plain(s, "laser_mode", "M4"));

  // engrave
  r.legacy_engrave_speed_val = to_float(plain(s, "engrave_speed", 3000));
  // The older engrave_speed stands in for whichever of the two specific speeds is absent. With
  // engrave_speed 2000 and engrave_vector_speed 1200, raster runs at 2000 and vector at 1200. The
  // legacy value is stored uncapped, so the cap is applied to each result.
  r.engrave_raster_speed_val =
      at_most(r.max_feed, to_float(plain(s, "engrave_raster_speed", r.legacy_engrave_speed_val)));
  r.engrave_vector_speed_val =
      at_most(r.max_feed, to_float(plain(s, "engrave_vector_speed", r.legacy_engrave_speed_val)));
  r.engrave_overscan_val = to_float(plain(s, "engrave_overscan", 5.0));
  r.engrave_skip_distance_val = to_float(plain(s, "engrave_skip_distance", 15.0));
  r.engrave_angle_val = at_least(0.0, at_most(90.0, to_float(value_or(s, "engrave_angle", 0.0))));
  r.engrave_cross_hatch_val = _flag(plain(s, "engrave_cross_hatch", false));
  r.engrave_power_pct = at_least(0.0, at_most(100.0, to_float(plain(s, "engrave_power", 30))));
  r.engrave_passes_val = std::max<int64_t>(1, to_int(plain(s, "engrave_passes", 1)));
  r.engrave_mode_val = _laser_mode_word(plain(s, "engrave_laser_mode", "M4"));

  // rotary
  r.rotary_axis_val =
      pyvalue::upper(pyvalue::strip(pyvalue::str(value_or(s, "rotary_axis", "Y")))) == "X" ? "X" : "Y";
  r.rotary_object_diameter_val = to_float(value_or(s, "rotary_object_diameter", 50.0));
  r.rotary_steps_per_rev_val = to_float(value_or(s, "rotary_steps_per_rev", 3200.0));
  r.rotary_linear_steps_mm_val = to_float(value_or(s, "rotary_linear_steps_mm", 80.0));
  r.rotary_dir_invert_val = _flag(plain(s, "rotary_dir_invert", false));
  r.rotary_mode_val =
      pyvalue::lower(pyvalue::strip(pyvalue::str(value_or(s, "rotary_mode", "chuck")))) == "roller" ? "roller"
                                                                                                  : "chuck";
  // In chuck mode the key is not converted at all, so a bad value left there cannot fail the job
  // and the field keeps its 20.0.
  if (r.rotary_mode_val == "roller")
    r.rotary_roller_diameter_val = to_float(value_or(s, "rotary_roller_diameter_mm", 20.0));
  {
    // The rotary key wins whenever it is present, even as 0, which is a valid power. A value that
    // does not convert falls back to the engrave percentage clamped above, so that one must be
    // read first.
    const Json raw = has(s, "rotary_laser_power") ? s.at("rotary_laser_power") : plain(s, "engrave_power", 30);
    const double num = pyvalue::try_to_float(raw).value_or(r.engrave_power_pct);
    r.rotary_laser_power_val = _rotary_laser_s_value(num, r.max_s);
  }
  {
    // Unlike the power, an empty feed counts as not given: 0 or null moves on to
    // engrave_vector_speed and then to 1500. The older engrave_speed plays no part here.
    const Json v = has(s, "rotary_laser_feed") && truthy(s.at("rotary_laser_feed"))
                       ? s.at("rotary_laser_feed")
                       : plain(s, "engrave_vector_speed", 1500);
    r.rotary_laser_feed_val = at_most(r.max_feed, to_float(v));
  }
  {
    // The same chain as for the feed, ending at one pass.
    const Json v = has(s, "rotary_laser_passes") && truthy(s.at("rotary_laser_passes"))
                       ? s.at("rotary_laser_passes")
                       : plain(s, "engrave_passes", 1);
    r.rotary_laser_passes_val = std::max<int64_t>(1, to_int(v));
  }

  // router depth, feed, tool and stock
  r.material_thickness = to_float(value_or(s, "material_thickness", 0.0));
  r.z_origin_val = mode_text(value_or(s, "z_origin", "top"));
  r.safe_z_val = to_float(value_or(s, "safe_z", 10.0));
  // With only safe_z 15 given, both heights become 15, so safe_z has to be read first.
  r.retract_z_val = to_float(value_or(s, "retract_z", r.safe_z_val));
  r.feed_rate_xy_val = at_most(r.max_feed, to_float(value_or(s, "feed_rate_xy", r.cut_speed)));
  {
    // The default plunge rate is a fifth of the capped cut speed but at least 50: a cut speed of
    // 1000 gives 200, and 100 gives 50 instead of 20.
    const double q = r.cut_speed / 5.0;
    r.plunge_rate_z_val = to_float(value_or(s, "plunge_rate_z", q > 50.0 ? q : 50.0));
  }
  // Taken through a double first, so the integer conversion gets a number whatever form the
  // setting had.
  r.spindle_rpm_val = to_int(Json(to_float(value_or(s, "spindle_rpm", 12000))));
  r.pass_depth_val = to_float(value_or(s, "pass_depth", 1.0));
  // The floor keeps the diameter above zero: -1 becomes 0.01. A plain 0 never gets that far, since
  // it already reads as 3.175.
  r.router_tool_diameter_val = at_least(0.01, to_float(value_or(s, "router_tool_diameter", 3.175)));
  r.axial_stock_val = to_float(value_or(s, "axial_stock_to_leave", 0.0));
  r.final_pass_val = _flag(plain(s, "final_pass", false));
  r.final_pass_axial_stock_val = to_float(value_or(s, "final_pass_axial_stock_to_leave", 0.0));

  // router entry, order, direction and tabs
  r.router_coolant_val = _flag(plain(s, "router_coolant", false));
  r.radial_stock_val = to_float(value_or(s, "radial_stock_to_leave", 0.0));
  r.router_entry_strategy_val = mode_text(value_or(s, "router_entry_strategy", "straight"));
  r.router_ramp_angle_val = to_float(value_or(s, "router_ramp_angle", 5.0));
  r.router_helix_radius_val = to_float(value_or(s, "router_helix_radius", 1.0));
  r.router_helix_angle_val = to_float(value_or(s, "router_helix_angle", 5.0));
  r.router_entry_mode_val = mode_text(value_or(s, "router_entry_mode", "auto"));
  r.router_order_mode_val = mode_text(value_or(s, "router_order_mode", "auto"));
  r.router_cut_direction_val = mode_text(value_or(s, "router_cut_direction", "climb"));
  r.router_tabs_mode_val = mode_text(value_or(s, "router_tabs_mode", "off"));
  r.router_tabs_auto_spacing_val = to_float(value_or(s, "router_tabs_auto_spacing", 50.0));
  r.router_tab_width_val = to_float(value_or(s, "router_tab_width", 8.0));
  r.router_tab_height_val = to_float(value_or(s, "router_tab_height", 1.0));
  r.laser_tabs_mode_val = mode_text(value_or(s, "laser_tabs_mode", "off"));
  r.laser_tabs_auto_spacing_val = to_float(value_or(s, "laser_tabs_auto_spacing", 50.0));
  r.laser_tab_width_val = to_float(value_or(s, "laser_tab_width", 8.0));

  // tab power and passes
  {
    // Read with plain() so that an explicit 0 stays a power of 0. Null and values that do not
    // convert become 30, and 140 is clamped to 100.
    Json raw = plain(s, "laser_tab_power", 30.0);
    if (raw.is_null()) raw = 30.0;
    const double num = pyvalue::try_to_float(raw).value_or(30.0);
    r.laser_tab_power_val = at_least(0.0, at_most(100.0, num));
  }
  // 0 counts as empty and gives 3, while -2 is a real value and is raised to 1.
  r.laser_tabs_on_passes_val = std::max<int64_t>(1, to_int(value_or(s, "laser_tabs_on_passes", 3)));

  // legacy keys, consulted only when their current key is absent
  if (!has(s, "router_helix_angle") && has(s, "router_helix_pitch") && r.router_helix_radius_val > 1e-06) {
    // The old setting gave the descent per turn, the current one gives an angle, so the pitch is
    // set against the circumference: radius 1 and pitch 1 give atan(1 / 6.283), about 9.04
    // degrees. A negative pitch counts as 0. The radius test above keeps the division away from
    // zero, and a pitch that does not convert leaves the angle as read.
    const auto old_pitch = pyvalue::try_to_float(value_or(s, "router_helix_pitch", 0.0));
    if (old_pitch) {
      const double p = *old_pitch > 0.0 ? *old_pitch : 0.0;
      r.router_helix_angle_val =
          std::atan(p / ((2.0 * std::numbers::pi) * r.router_helix_radius_val)) * 180.0 / std::numbers::pi;
    }
  }
  if (!has(s, "router_tabs_mode") && _flag(plain(s, "router_tabs_enabled", false))) {
    r.router_tabs_mode_val = "auto";
  }

  // per-sheet entries
  r.router_tabs_for_sheet = sheet_entry(s, "tabs_map", sheet_index, Json::object());
  // Router and laser tabs come from the same map entry. This is a copy, so changing one later
  // leaves the other alone.
  r.laser_tabs_for_sheet = r.router_tabs_for_sheet;
  // Outside manual mode, entry points and contour order left in the settings are ignored, so both
  // modes must be known before this step.
  r.router_entry_for_sheet = r.router_entry_mode_val == "manual"
                                 ? sheet_entry(s, "entry_points_map", sheet_index, Json::object())
                                 : Json::object();
  r.router_order_for_sheet = r.router_order_mode_val == "manual"
                                 ? sheet_entry(s, "contour_order_map", sheet_index, Json::array())
                                 : Json::array();

  if (!has(s, "laser_tabs_mode") && _flag(plain(s, "laser_tabs_enabled", false))) {
    r.laser_tabs_mode_val = "auto";
  }

  // origin
  {
    const std::string t = mode_text(value_or(s, "origin_mode", "auto"));
    r.origin_mode_val = t == "viewbox" || t == "part" ? t : "auto";
  }
  // Kept unconverted so that a malformed anchor cannot fail the read; _explicit_origin_anchor
  // makes a point of it or none.
  r.raw_origin_anchor = plain(s, "origin_anchor", Json());
  return r;
}

namespace {

void require_feed(const char* key, double v) { _require_feed(key, v); }

// Words such as "Z-inf" or "Ynan" stop the controller as surely as a zero feed.
void require_finite(const char* key, double v) {
  if (!std::isfinite(v)) {
    throw ValueError(std::string(key) + " must be a finite number, got " + pyvalue::repr_float(v));
  }
}

// Only the upper end is tested, because the reader has already raised smaller counts to 1. Exactly
// 1000 passes are accepted, 1001 are not.
void require_pass_count(const char* key, int64_t n) {
  if (n > kMaxSheetPasses) {
    throw ValueError(std::string(key) + " must be at most " + std::to_string(kMaxSheetPasses) + ", got " +
                     std::to_string(n));
  }
}

}  // namespace

void _check_machine_values(const SheetSettings& s, const FeedUse& use) {
  // An infinite maximum caps nothing but is no feed itself; the feeds below are checked.
  if (!(s.max_feed > 0.0)) {
    throw ValueError("machine_max_feed_mm_min must be greater than 0 mm/min, got " +
                     pyvalue::repr_float(s.max_feed));
  }
  if (s.machine_type == "router") {
    require_feed("feed_rate_xy", s.feed_rate_xy_val);
    require_feed("plunge_rate_z", s.plunge_rate_z_val);
    if (s.spindle_rpm_val < 0) {
      throw ValueError("spindle_rpm must not be negative, got " + std::to_string(s.spindle_rpm_val));
    }
    // Leaving here keeps laser values from stopping a router job that does not use them, such as a
    // negative full-scale S or a zero engrave speed.
    return;
  }
  if (s.max_s < 0.0) {
    throw ValueError("machine_max_laser_power_s must not be negative, got " + pyvalue::repr_float(s.max_s));
  }
  // Placed before the rotary branch because flat and rotary laser jobs can both burn rasters.
  if (use.engrave_raster) require_feed("engrave_raster_speed", s.engrave_raster_speed_val);
  if (s.machine_type == "rotary") {
    require_feed("rotary_laser_feed", s.rotary_laser_feed_val);
    require_pass_count("rotary_laser_passes", s.rotary_laser_passes_val);
    require_finite("rotary_object_diameter", s.rotary_object_diameter_val);
    if (s.rotary_mode_val == "roller") require_finite("rotary_roller_diameter_mm", s.rotary_roller_diameter_val);
    // NaN and minus infinity are raised to 1e-09 like any step count below it.
    if (std::isinf(s.rotary_steps_per_rev_val) && s.rotary_steps_per_rev_val > 0.0) {
      require_finite("rotary_steps_per_rev", s.rotary_steps_per_rev_val);
    }
    // A rotary job burns its vectors at rotary_laser_feed, so cut_speed and engrave_vector_speed
    // are not looked at.
    return;
  }
  if (use.cut) require_feed("cut_speed", s.cut_speed);
  if (use.engrave_vector) require_feed("engrave_vector_speed", s.engrave_vector_speed_val);
  // Only the feeds depend on `use`; both pass counts are checked even on a sheet that only cuts.
  require_pass_count("passes", s.passes);
  require_pass_count("engrave_passes", s.engrave_passes_val);
  require_finite("pass_drop_z", s.pass_drop_z);
}

}  // namespace gcode_generator
