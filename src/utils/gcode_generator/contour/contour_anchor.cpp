// Origin anchor: the bottom-left corner of the geometry moved onto the nearest contour edge.
#include <algorithm>
#include <limits>

#include "utils/gcode_generator/contour/contour_analysis.h"

namespace gcode_generator {

// Projects p onto the line and clamps to the ends. For a = (0, 0), b = (10, 0), p = (12, 5), t is
// 1.2, clamped to 1, giving (10, 0).
Point _closest_point_on_segment(const Point& a, const Point& b, const Point& p) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double denom = dx * dx + dy * dy;
  if (denom <= 1e-12) return a;
  double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / denom;
  t = std::max(0.0, std::min(1.0, t));
  return {a.x + t * dx, a.y + t * dy};
}

Point _compute_origin_anchor(const std::vector<Contour>& contours, const std::array<double, 4>& vb) {
  const Point frame_corner{vb[0], vb[1] + vb[3]};
  std::vector<Point> pts;
  for (const Contour& c : contours) pts.insert(pts.end(), c.begin(), c.end());
  if (pts.empty()) return frame_corner;
  // This corner may lie off the geometry: the triangle (0, 0), (10, 0), (10, 10) has it at (0,
  // 10), and the nearest edge point is (5, 5).
  const Point corner = _bottom_left_corner(pts);

  std::optional<Point> best_pt;
  double best_d2 = std::numeric_limits<double>::infinity();
  auto consider = [&](const Point& a, const Point& b) {
    const Point cp = _closest_point_on_segment(a, b, corner);
    const double d2 = (cp.x - corner.x) * (cp.x - corner.x) + (cp.y - corner.y) * (cp.y - corner.y);
    // Strictly nearer, so the first edge wins a tie.
    if (d2 < best_d2) {
      best_pt = cp;
      best_d2 = d2;
    }
  };
  for (const Contour& c : contours) {
    if (c.size() < 2) continue;
    for (std::size_t i = 0; i + 1 < c.size(); ++i) consider(c[i], c[i + 1]);
    // An open contour is also measured along its closing edge.
    if (!(c.front() == c.back())) consider(c.back(), c.front());
  }
  // With only single-point contours there is no edge, and the corner itself is used.
  return best_pt.value_or(corner);
}

}  // namespace gcode_generator
