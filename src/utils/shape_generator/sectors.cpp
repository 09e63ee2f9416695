// Sector of a disc and segment of a ring, opening counterclockwise on screen from angle 0.
#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "utils/shape_generator/shape_internal.h"

namespace shape_generator {

namespace {

// Turns a diameter and an opening angle into SVG path text plus the size of its tight box. The
// entry points check the parameters and halve the diameters. The bbox variants then measure the
// swept arcs about the origin and shift the centre so that the box starts at (0, 0). The plain
// path variants skip the measuring and use a fixed centre. The limit below 360 degrees is checked
// in the entry points alone.
constexpr double kDegToRad = std::numbers::pi / 180.0;

struct Box {
  double min_x, min_y, max_x, max_y;
};

// Point at angle (radians) on a circle about (cx, cy); y down, so angles turn upwards.
std::string on_circle(double cx, double cy, double r, double a) {
  // With centre (10, 10) and r = 10, an angle of 90 degrees gives (10, 0), the top of the circle.
  return detail::point_text(cx + r * std::cos(a), cy - r * std::sin(a));
}

std::string sector_data(double cx, double cy, double r, double angle_deg) {
  const double theta = angle_deg * kDegToRad;
  const std::string R = _fmt(r);
  // The large-arc flag picks the longer of two possible arcs. At exactly 180 both are half
  // circles, so 0 is right there too.
  const char* flag = angle_deg > 180 ? "1" : "0";
  return "M " + detail::point_text(cx, cy) + " L " + detail::point_text(cx + r, cy) + " A " + R +
         "," + R + " 0 " + flag + " 0 " + on_circle(cx, cy, r, theta) + " Z";
}

// The outer arc runs counterclockwise (sweep flag 0), the inner one back clockwise (1), and Z
// draws the edge at angle 0. Both arcs span the same angle, so they share the large-arc flag.
std::string ring_data(double cx, double cy, double ro, double ri, double angle_deg) {
  const double theta = angle_deg * kDegToRad;
  const std::string RO = _fmt(ro);
  const std::string RI = _fmt(ri);
  const char* flag = angle_deg > 180 ? "1" : "0";
  return "M " + detail::point_text(cx + ro, cy) + " A " + RO + "," + RO + " 0 " + flag + " 0 " +
         on_circle(cx, cy, ro, theta) + " L " + on_circle(cx, cy, ri, theta) + " A " + RI + "," +
         RI + " 0 " + flag + " 1 " + detail::point_text(cx + ri, cy) + " Z";
}

}  // namespace

// An arc about the origin reaches its extremes at its ends or where it crosses an axis. Radius 10
// and 120 degrees tests 0, 120 and 90, giving x from -5 to 10 and y from -10 to 0.
ArcBox _swept_arc_bbox(double radius, double angle_deg) {
  const double sweep = angle_deg;
  std::vector<double> angles = {0.0, sweep};
  for (double a : {90.0, 180.0, 270.0})
    if (a > 0 && a < sweep) angles.push_back(a);
  ArcBox box{0, 0, 0, 0};
  bool first = true;
  for (double a : angles) {
    const double x = radius * std::cos(a * kDegToRad);
    const double y = -radius * std::sin(a * kDegToRad);
    // Seeding from the first point keeps the origin out of the box: radius 10 and 45 degrees must
    // give min_x 7.07, not 0.
    if (first) {
      box = {x, y, x, y};
      first = false;
      continue;
    }
    box.min_x = std::min(box.min_x, x);
    box.min_y = std::min(box.min_y, y);
    box.max_x = std::max(box.max_x, x);
    box.max_y = std::max(box.max_y, y);
  }
  return box;
}

std::string _sector_path(double r, double angle_deg) { return sector_data(r, r, r, angle_deg); }

std::tuple<std::string, double, double> _sector_path_bbox(double r, double angle_deg) {
  const ArcBox arc = _swept_arc_bbox(r, angle_deg);
  // The centre is a corner of the sector, so the box is widened to hold the origin.
  const double min_x = std::min(0.0, arc.min_x);
  const double min_y = std::min(0.0, arc.min_y);
  const double max_x = std::max(0.0, arc.max_x);
  const double max_y = std::max(0.0, arc.max_y);
  // 0.0 - v keeps a zero centre coordinate positive, so it prints as 0, not -0.
  return {sector_data(0.0 - min_x, 0.0 - min_y, r, angle_deg), max_x - min_x, max_y - min_y};
}

std::string _ring_segment_path(double ro, double ri, double angle_deg) {
  return ring_data(ro, ro, ro, ri, angle_deg);
}

std::tuple<std::string, double, double> _ring_segment_path_bbox(double ro, double ri,
                                                                double angle_deg) {
  const ArcBox a = _swept_arc_bbox(ro, angle_deg);
  const ArcBox b = _swept_arc_bbox(ri, angle_deg);
  // The centre is no part of a ring segment. With ro = 10, ri = 5 and 60 degrees, x runs from 2.5
  // to 10, so the width is 7.5.
  const double min_x = std::min(a.min_x, b.min_x);
  const double min_y = std::min(a.min_y, b.min_y);
  const double max_x = std::max(a.max_x, b.max_x);
  const double max_y = std::max(a.max_y, b.max_y);
  return {ring_data(0.0 - min_x, 0.0 - min_y, ro, ri, angle_deg), max_x - min_x, max_y - min_y};
}

namespace detail {

namespace {

void require_below_full_turn(double angle) {
  // At a full turn the arc would start and end at the same point, and SVG leaves out such an arc.
  if (angle >= 360) throw ValueError("Parameter 'angle' must be smaller than 360");
}

}  // namespace

ShapeResult sector(const ShapeParams& p) {
  const double d = positive_param(p, "D");
  const double angle = positive_param(p, "angle");
  require_below_full_turn(angle);
  auto [path, w, h] = _sector_path_bbox(d / 2, angle);
  return {path_body(path), w, h, "Sector"};
}

ShapeResult arc_ring_segment(const ShapeParams& p) {
  const double di = positive_param(p, "di");
  const double d_o = positive_param(p, "do");
  const double angle = positive_param(p, "angle");
  if (di >= d_o) throw ValueError("Parameter 'do' must be larger than 'di'");
  require_below_full_turn(angle);
  auto [path, w, h] = _ring_segment_path_bbox(d_o / 2, di / 2, angle);
  return {path_body(path), w, h, "Arc Ring Segment"};
}

}  // namespace detail

}  // namespace shape_generator
