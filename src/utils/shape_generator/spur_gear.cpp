// External involute spur gear with an optional centre hole.
#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/shape_generator/shape_internal.h"

namespace shape_generator {

namespace {

// Computes a gear outline as one closed polygon and writes it as an SVG path. The entry point
// checks the parameters, then the outline is made in two passes: the first works out both flanks
// of each tooth, the second walks round the gear and joins them with tip and root arcs. Two passes
// are needed because a root arc ends at the next tooth's flank. Everything is centred at (ra, ra),
// which the hole and the reported size rely on.
constexpr double kPi = std::numbers::pi;
constexpr double kDegToRad = kPi / 180.0;
constexpr int kFlankSteps = 14;
constexpr int kTipSteps = 5;
constexpr int kRootSteps = 4;

// Both flanks are stored from the inner radius out to the tip, with angles in radians about the
// gear centre. Left is the side with the smaller angle.
struct ToothRecord {
  std::vector<std::pair<double, double>> left, right;  // (radius, angle)
  double left_root_a = 0, right_root_a = 0, left_tip_a = 0, right_tip_a = 0;
};

}  // namespace

// t is the unrolled angle in radians: t = 0 gives (rb, 0) on the base circle, and the distance
// from the centre is rb * sqrt(1 + t * t).
Point _involute_point(double rb, double t) {
  return {rb * (std::cos(t) + t * std::sin(t)), rb * (std::sin(t) - t * std::cos(t))};
}

// Solves that distance for t, then takes the polar angle of the point. For r / rb = 1.25, t is
// 0.75 and the result about 0.107. No involute exists inside the base circle, so the angle there
// is 0.
double _involute_angle_at_radius(double r, double rb) {
  if (r <= rb) return 0.0;
  const double t = std::sqrt(std::max(0.0, std::pow(r / rb, 2.0) - 1.0));
  const Point p = _involute_point(rb, t);
  return std::atan2(p.y, p.x);
}

// Samples from a0 towards growing angles and returns steps + 1 points, both ends included. An a1
// at or below a0 is moved up by whole turns: 6.2 to 0.1 becomes 6.2 to 6.383, a short arc
// forwards. Equal angles give a full circle.
std::vector<Point> _arc_points(double cx, double cy, double radius, double a0, double a1,
                               int64_t steps) {
  if (steps < 1) steps = 1;
  double end = a1;
  // Whole turns are added one at a time. Far-apart or infinite angles (never produced by the
  // gear itself) jump most of the way at once and stop where a turn no longer changes the
  // value, so the loop always ends.
  if (std::isfinite(a0) && std::isfinite(end)) {
    if (a0 - end > 64 * 2 * kPi) end += std::floor((a0 - end) / (2 * kPi)) * (2 * kPi);
    while (end <= a0) {
      const double next = end + 2 * kPi;
      if (next == end) break;
      end = next;
    }
  }
  std::vector<Point> pts;
  pts.reserve(static_cast<size_t>(steps) + 1);
  for (int64_t i = 0; i <= steps; ++i) {
    const double t = a0 + (end - a0) * (static_cast<double>(i) / static_cast<double>(steps));
    pts.push_back({cx + radius * std::cos(t), cy + radius * std::sin(t)});
  }
  return pts;
}

GearOutline _spur_gear_points(double module, int64_t teeth, double pressure_angle_deg,
                              double backlash) {
  const double m = module;
  const double z = static_cast<double>(teeth);
  const double pitch_d = m * z;
  const double rp = pitch_d / 2.0;
  const double addendum = m;
  const double dedendum = 1.25 * m;
  const double ra = rp + addendum;
  // The floor keeps the root radius positive for tiny tooth counts: with 2 teeth, rp - dedendum is
  // -0.25 * m. From 6 teeth up it is at least 1.75 * m and the floor has no effect.
  const double rf = std::max(0.2 * m, rp - dedendum);
  const double alpha = pressure_angle_deg * kDegToRad;
  const double rb = rp * std::cos(alpha);
  const double circular_pitch = kPi * m;
  // Tooth and gap share the circular pitch equally, then backlash thins the tooth. Module 2 gives
  // 3.14 before backlash, so a backlash of 3.2 is refused.
  const double tooth_thickness = circular_pitch / 2.0 - backlash;
  if (tooth_thickness <= 0) throw ValueError("Backlash is too large for selected module");
  const double half_tooth_angle = tooth_thickness / (2.0 * rp);
  // The involute can only start at the base circle. With module 1 and 20 degrees, 20 teeth have rb
  // = 9.40 above rf = 8.75 and need a straight foot; 50 teeth have rb = 23.49 below rf = 23.75 and
  // need none.
  const double r_start = std::max(rb, rf);
  const double theta_p = rb > 0 ? _involute_angle_at_radius(rp, rb) : 0.0;

  std::vector<ToothRecord> teeth_data(static_cast<size_t>(teeth));
  for (int64_t k = 0; k < teeth; ++k) {
    ToothRecord& rec = teeth_data[static_cast<size_t>(k)];
    const double c = (2.0 * kPi * static_cast<double>(k)) / z;
    // Taking off theta_p makes the flanks lie exactly half_tooth_angle either side of c at the
    // pitch radius. Further out theta grows and the flanks draw together.
    const double left_rot = (c - half_tooth_angle) - theta_p;
    const double right_rot = (c + half_tooth_angle) + theta_p;
    for (int i = 0; i <= kFlankSteps; ++i) {
      const double rr = r_start + (ra - r_start) * (static_cast<double>(i) / kFlankSteps);
      const double theta = _involute_angle_at_radius(rr, rb);
      rec.left.emplace_back(rr, theta + left_rot);
      rec.right.emplace_back(rr, -theta + right_rot);
    }
    rec.left_root_a = rec.left.front().second;
    rec.right_root_a = rec.right.front().second;
    rec.left_tip_a = rec.left.back().second;
    rec.right_tip_a = rec.right.back().second;
    // Flanks that cross before the tip circle would make the tip arc wrap round the gear.
    if (rec.right_tip_a <= rec.left_tip_a)
      throw ValueError(
          "Gear teeth would come to a point: use a smaller pressure_angle or backlash, or more "
          "teeth");
  }

  const double cx = ra;
  const double cy = ra;
  std::vector<Point> out_pts;
  // Neighbouring pieces share their end points, so a point that matches the previous one is
  // dropped. The first point of the outline is not compared with the last.
  auto add_pt = [&out_pts](double x, double y) {
    if (!out_pts.empty() && std::fabs(x - out_pts.back().x) < 1e-06 &&
        std::fabs(y - out_pts.back().y) < 1e-06)
      return;
    out_pts.push_back({x, y});
  };
  auto add_polar = [&](double r, double a) { add_pt(cx + r * std::cos(a), cy + r * std::sin(a)); };
  const bool feet = rf < r_start;
  for (size_t k = 0; k < teeth_data.size(); ++k) {
    const ToothRecord& rec = teeth_data[k];
    // The last tooth wraps to the first, whose angle is smaller; _arc_points adds the missing
    // turn.
    const ToothRecord& next = teeth_data[(k + 1) % teeth_data.size()];
    if (feet) add_polar(rf, rec.left_root_a);
    for (const auto& [r, a] : rec.left) add_polar(r, a);
    const auto tip = _arc_points(cx, cy, ra, rec.left_tip_a, rec.right_tip_a, kTipSteps);
    for (size_t i = 1; i < tip.size(); ++i) add_pt(tip[i].x, tip[i].y);
    // Stored from the inside out, so it is read backwards to come down from the tip.
    for (auto it = rec.right.rbegin(); it != rec.right.rend(); ++it) add_polar(it->first, it->second);
    if (feet) add_polar(rf, rec.right_root_a);
    const auto root = _arc_points(cx, cy, rf, rec.right_root_a, next.left_root_a, kRootSteps);
    for (size_t i = 1; i < root.size(); ++i) add_pt(root[i].x, root[i].y);
  }
  return {std::move(out_pts), ra, rf, rp};
}

namespace detail {

namespace {

// Optional parameter: empty-like values read 0.0, anything else must convert.
double optional_zero(const ShapeParams& p, std::string_view key) {
  const Json* v = lookup(p, key);
  if (!v || !pyvalue::truthy(*v)) return 0.0;
  return to_number(*v);
}

}  // namespace

ShapeResult spur_gear(const ShapeParams& p) {
  const double pressure_angle = number_param(p, "pressure_angle", 20.0);
  const double module = positive_param(p, "module");
  const int64_t teeth =
      require_int_le(_require_int_ge(int_param(p, "teeth"), "teeth", 6), "teeth", kMaxGearTeeth);
  const double backlash = optional_zero(p, "backlash");
  const double hole_diameter = optional_zero(p, "hole_diameter");
  // NaN would pass both range comparisons, hence the separate test for finite values.
  if (!std::isfinite(pressure_angle) || pressure_angle <= 0 || pressure_angle >= 45)
    throw ValueError("Parameter 'pressure_angle' must be in range (0, 45)");
  if (!std::isfinite(backlash) || backlash < 0)
    throw ValueError("Parameter 'backlash' must be >= 0");
  if (!std::isfinite(hole_diameter) || hole_diameter < 0)
    throw ValueError("Parameter 'hole_diameter' must be >= 0");

  const GearOutline gear = _spur_gear_points(module, teeth, pressure_angle, backlash);
  std::string outer_path = "M ";
  for (size_t i = 0; i < gear.points.size(); ++i) {
    if (i) outer_path += " L ";
    outer_path += point_text(gear.points[i].x, gear.points[i].y);
  }
  outer_path += " Z";
  const double size = 2.0 * gear.ra;
  const std::string label = "Spur Gear Z" + std::to_string(teeth);
  if (hole_diameter > 0) {
    const double hole_r = hole_diameter / 2.0;
    // Compared with the root radius, so the hole cannot break into the gaps between teeth. Module
    // 2 with 20 teeth has rf = 17.5, so a diameter of 35 is refused.
    if (hole_r >= gear.rf)
      throw ValueError("Parameter 'hole_diameter' must be smaller than root diameter");
    const double c = gear.ra;
    const std::string r = _fmt(hole_r);
    // Two half circles, top to bottom and back, because a single arc that ends where it starts is
    // not drawn.
    const std::string hole_path = "M " + point_text(c, c - hole_r) + " A " + r + "," + r +
                                  " 0 1 0 " + point_text(c, c + hole_r) + " A " + r + "," + r +
                                  " 0 1 0 " + point_text(c, c - hole_r) + " Z";
    return {holes_body(outer_path + " " + hole_path), size, size, label};
  }
  return {path_body(outer_path), size, size, label};
}

}  // namespace detail

}  // namespace shape_generator
