/*
 * Turns a router job's loosely typed JSON options into clamped, finite numbers and known keywords,
 * then derives cutting heights and contour order from them. _normalise_router_job must run first,
 * because _router_z_levels and _router_tab_limit_z rely on its results: a positive thickness, a
 * pass depth that is not zero and one of two Z origins. Bad numbers in the job options throw,
 * while unknown keywords and unusable contour order or entry point values fall back to a default
 * or are skipped. The functions keep no state between calls.
 */
#include "utils/gcode_generator/router/router_params.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "common/errors.h"
#include "common/pyvalue.h"

namespace gcode_generator {
namespace {

// max(floor, v) / min(ceil, v) keeping the bound unless v is strictly beyond it, so a NaN
// takes the bound.
double at_least(double floor, double v) { return v > floor ? v : floor; }
double at_most(double ceil, double v) { return v < ceil ? v : ceil; }

// Applied after at_least, this can only trip on positive infinity, since the floor has already
// replaced NaN and negative infinity. Values passed without a floor are refused for all three.
double finite(const char* name, double v) {
  if (!std::isfinite(v)) throw ValueError(std::string("Router ") + name + " must be a finite number");
  return v;
}

double real_arg(const char* name, const Json& v) {
  if (v.is_null()) throw TypeError(std::string("Router ") + name + " is required");
  return pyvalue::to_float(v);
}

}  // namespace

// Null and other falsy values take dflt before any trimming. An unrecognised word also gives dflt,
// exactly as passed, so callers must supply it already lower-cased.
std::string _router_text_option(const Json& v, const std::string& dflt,
                                const std::vector<std::string>& allowed) {
  std::string text = pyvalue::truthy(v) ? pyvalue::str(v) : dflt;
  text = pyvalue::lower(pyvalue::strip(text));
  for (const auto& a : allowed)
    if (text == a) return text;
  return dflt;
}

std::string _router_cut_direction(const Json& v) {
  return _router_text_option(v, "climb", {"climb", "conventional"});
}

RouterParams _normalise_router_job(const RouterJob& job) {
  RouterParams p;
  const Json& mt = job.material_thickness;
  if (!(mt.is_number() || mt.is_boolean())) throw TypeError("Router material_thickness must be a number");
  // A boolean counts as a number here: true is a thickness of 1, and false becomes 0 and is
  // refused below. NaN passes the <= 0 test and is stopped by finite().
  double thickness = mt.is_boolean() ? (mt.get<bool>() ? 1.0 : 0.0) : mt.get<double>();
  if (thickness <= 0) throw ValueError("Router mode requires material_thickness > 0");
  p.material_thickness = mt;
  p.thickness = finite("material_thickness", thickness);

  std::string zo = _router_text_option(job.z_origin, "top", {"top", "spoilboard"});
  p.z_origin_norm = zo;
  p.safe_z = finite("safe_z", at_least(0.1, real_arg("safe_z", job.safe_z)));
  p.retract_z = finite("retract_z", at_least(0.1, real_arg("retract_z", job.retract_z)));
  p.tool_diameter = finite("tool_diameter", at_least(0.01, real_arg("tool_diameter", job.tool_diameter)));
  p.tool_radius = p.tool_diameter * 0.5;
  p.feed_rate_xy = finite("feed_rate_xy", at_least(1.0, real_arg("feed_rate_xy", job.feed_rate_xy)));
  p.plunge_rate_z = finite("plunge_rate_z", at_least(1.0, real_arg("plunge_rate_z", job.plunge_rate_z)));
  // The floor also keeps the division by pass_depth in _router_z_levels away from zero.
  p.pass_depth = finite("pass_depth", at_least(0.01, real_arg("pass_depth", job.pass_depth)));
  if (job.spindle_rpm.is_null()) throw TypeError("Router spindle_rpm is required");
  p.spindle_rpm = std::max<int64_t>(0, pyvalue::to_int(job.spindle_rpm));
  // Neither stock value has a floor, so a negative one is kept and cuts past the underside:
  // thickness 18 with -0.2 gives a target of -18.2 from the top.
  p.axial_stock_to_leave = finite("axial_stock_to_leave", real_arg("axial_stock_to_leave", job.axial_stock_to_leave));
  p.final_pass_axial_stock_to_leave =
      finite("final_pass_axial_stock_to_leave",
             real_arg("final_pass_axial_stock_to_leave", job.final_pass_axial_stock_to_leave));
  p.entry_strategy = _router_text_option(job.entry_strategy, "straight", {"straight", "ramp", "helix"});
  // The angles need no finite() call because both ends are bounded: infinity and NaN both become
  // 89.
  p.ramp_angle_deg = at_least(0.1, at_most(89.0, real_arg("ramp_angle_deg", job.ramp_angle_deg)));
  p.helix_radius = finite("helix_radius", at_least(0.0, real_arg("helix_radius", job.helix_radius)));
  p.helix_angle_deg = at_least(0.1, at_most(89.0, real_arg("helix_angle_deg", job.helix_angle_deg)));

  std::string tm = pyvalue::truthy(job.tabs_mode) ? pyvalue::str(job.tabs_mode) : std::string("off");
  tm = pyvalue::lower(pyvalue::strip(tm));
  // "mixed" is an accepted alias of "manual", which is why this option does not go through
  // _router_text_option.
  if (tm == "mixed") tm = "manual";
  p.tabs_mode = (tm == "off" || tm == "auto" || tm == "manual") ? tm : "off";
  p.tabs_auto_spacing =
      finite("tabs_auto_spacing", at_least(0.0, real_arg("tabs_auto_spacing", job.tabs_auto_spacing)));
  p.tabs_width = finite("tabs_width", at_least(0.0, real_arg("tabs_width", job.tabs_width)));
  p.tabs_height = finite("tabs_height", at_least(0.0, real_arg("tabs_height", job.tabs_height)));
  p.tabs_by_contour = job.tabs_by_contour.is_object() ? job.tabs_by_contour : Json::object();
  p.entry_points_by_contour =
      job.entry_points_by_contour.is_object() ? job.entry_points_by_contour : Json::object();
  p.contour_order = job.contour_order.is_array() ? job.contour_order : Json::array();
  p.cut_direction = _router_cut_direction(job.cut_direction);
  p.final_pass = pyvalue::truthy(job.final_pass);
  p.coolant_on = pyvalue::truthy(job.coolant_on);
  return p;
}

// Both origins describe the same cut, shifted by the thickness. With thickness 18 and stock 0.5,
// "top" runs from 0 to -17.5 and "spoilboard" from 18 to 0.5, so depth_total is 17.5 either way.
RouterZLevels _router_z_levels(const RouterParams& p) {
  RouterZLevels z;
  if (p.z_origin_norm == "top") {
    z.z_top = 0.0;
    z.target_z = -(p.thickness - p.axial_stock_to_leave);
    z.final_target_z = -(p.thickness - p.final_pass_axial_stock_to_leave);
    z.safe_abs = p.safe_z;
    z.retract_abs = p.retract_z;
  } else {
    z.z_top = p.thickness;
    z.target_z = p.axial_stock_to_leave;
    z.final_target_z = p.final_pass_axial_stock_to_leave;
    z.safe_abs = p.thickness + p.safe_z;
    z.retract_abs = p.thickness + p.retract_z;
  }
  z.depth_total = z.z_top - z.target_z;
  double quotient = std::ceil(z.depth_total / p.pass_depth);
  // Both checks must come before the cast to int64_t, which is undefined for a double out of
  // range. A huge thickness over a small pass_depth can overflow to infinity.
  if (!std::isfinite(quotient)) throw ValueError("Router depth passes cannot be computed");
  if (quotient > static_cast<double>(kRouterMaxPasses))
    throw ValueError("Router job needs more than " + std::to_string(kRouterMaxPasses) +
                     " depth passes; increase pass_depth");
  // At least one pass is always made, even when the stock left equals or exceeds the thickness, so
  // pass_depths.back() below is valid.
  const int64_t pass_count = quotient < 1.0 ? 1 : static_cast<int64_t>(quotient);
  z.pass_depths.reserve(static_cast<size_t>(pass_count) + 1);
  for (int64_t i = 1; i <= pass_count; ++i) {
    // The last pass is cut short to land on the target: 17.5 deep at 5 per pass gives 5, 10, 15
    // and 17.5, not 20.
    double depth = std::min(z.depth_total, static_cast<double>(i) * p.pass_depth);
    z.pass_depths.push_back(z.z_top - depth);
  }
  // A final pass at the height already reached is not repeated; with equal stock values nothing is
  // added.
  if (p.final_pass && std::fabs(z.pass_depths.back() - z.final_target_z) > 1e-6)
    z.pass_depths.push_back(z.final_target_z);
  return z;
}

// For thickness 18 and tabs 3 high this gives -15 from the top or 3 from the spoilboard, the same
// plane. In the "top" case, tabs taller than the sheet give 0.
double _router_tab_limit_z(const RouterParams& p) {
  if (p.z_origin_norm == "top") return -at_least(0.0, p.thickness - p.tabs_height);
  return at_least(0.0, p.tabs_height);
}

namespace {

std::optional<int64_t> order_entry(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // 9e18 lies just under the int64_t maximum, so the cast is defined. Truncation goes toward
      // zero: 2.9 becomes 2, and -0.5 becomes 0, a valid index.
      if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
      return static_cast<int64_t>(std::trunc(d));
    }
    case Json::value_t::string: return pyvalue::try_parse_int(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

}  // namespace

// The result holds each index below n exactly once, whatever the input. For n = 4, the order [2,
// 2, 9, 0] gives 2, 0, 1, 3: the repeat and the out-of-range entry are dropped, and the contours
// not named follow in natural order.
std::vector<size_t> _router_process_indices(const Json& contour_order, size_t n) {
  std::vector<size_t> natural(n);
  for (size_t i = 0; i < n; ++i) natural[i] = i;
  if (!contour_order.is_array() || contour_order.empty()) return natural;
  std::vector<size_t> picked;
  std::vector<bool> seen(n, false);
  for (const Json& v : contour_order) {
    auto idx = order_entry(v);
    if (!idx || *idx < 0 || static_cast<uint64_t>(*idx) >= n) continue;
    size_t i = static_cast<size_t>(*idx);
    if (seen[i]) continue;
    seen[i] = true;
    picked.push_back(i);
  }
  if (picked.empty()) return natural;
  for (size_t i = 0; i < n; ++i)
    if (!seen[i]) picked.push_back(i);
  return picked;
}

double _router_entry_fraction(const Json& entry_points_by_contour, size_t idx) {
  if (!entry_points_by_contour.is_object()) return 0.0;
  // The map is keyed by the contour index as decimal text, such as "3".
  auto it = entry_points_by_contour.find(std::to_string(idx));
  if (it == entry_points_by_contour.end()) return 0.0;
  auto v = pyvalue::try_to_float(*it);
  if (!v) return 0.0;
  // A NaN fraction ends up as 1, not 0, because at_most keeps its bound; only a missing or
  // unconvertible entry gives 0.
  return at_least(0.0, at_most(1.0, *v));
}

}  // namespace gcode_generator
