// Small geometric tests and measures shared by the contour stages and the writers.
#include <algorithm>
#include <cmath>

#include "platform/geos/geos.h"
#include "utils/gcode_generator/contour/contour_analysis.h"

namespace gcode_generator {

// Shoelace sum, positive when the points run counter-clockwise with y pointing up. The index
// wraps, so the ring may be open or closed: a repeated last point adds zero.
double _poly_signed_area(const std::vector<Point>& pts) {
  const std::size_t n = pts.size();
  double a = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point& p = pts[i];
    const Point& q = pts[(i + 1) % n];
    a += p.x * q.y - q.x * p.y;
  }
  return a / 2.0;
}

// Each side may overshoot by `tol`, so equal boxes contain each other.
bool _bbox_contains_bbox(const BBox& outer, const BBox& inner, double tol) {
  return outer[0] <= inner[0] + tol && outer[1] <= inner[1] + tol && outer[2] >= inner[2] - tol &&
         outer[3] >= inner[3] - tol;
}

bool _is_closed_contour(const Contour& contour, double tol) {
  if (contour.size() < 3) return false;
  const Point& a = contour.front();
  const Point& b = contour.back();
  return std::hypot(a.x - b.x, a.y - b.y) <= tol;
}

// Counts the edges crossed by a ray towards +x; an odd number means inside. Boundary points are
// not treated alike: on a square from 0 to 10, a point on the left side is inside and one on the
// right side is outside.
bool _point_in_polygon(const Point& pt, const Contour& poly) {
  const std::size_t n = poly.size();
  if (n < 3) return false;
  const double x = pt.x;
  const double y = pt.y;
  bool inside = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Point& p1 = poly[i];
    const Point& p2 = poly[(i + 1) % n];
    if ((p1.y > y) == (p2.y > y)) continue;
    const double denom = p2.y - p1.y;
    if (std::fabs(denom) < 1e-12) continue;
    const double xinters = (p2.x - p1.x) * (y - p1.y) / denom + p1.x;
    if (x < xinters) inside = !inside;
  }
  return inside;
}

// Only slot `i` is left out, so an equal polygon in another slot still counts as a container.
int _containing_polygon_count(const std::vector<const tvgeos::View*>& polys, std::size_t i,
                              const tvgeos::View& p) {
  int count = 0;
  for (std::size_t j = 0; j < polys.size(); ++j) {
    if (j == i || polys[j] == nullptr) continue;
    if (polys[j]->contains(p)) ++count;
  }
  return count;
}

// Takes the largest y as the bottom, and the corner need not be one of the points. An empty list
// throws through `at`.
Point _bottom_left_corner(const std::vector<Point>& pts) {
  double min_x = pts.at(0).x;
  for (const Point& p : pts) min_x = std::min(min_x, p.x);
  double max_y = pts.at(0).y;
  for (const Point& p : pts) max_y = std::max(max_y, p.y);
  return {min_x, max_y};
}

// The order is min x, min y, max x, max y. An empty contour yields a zero box at the origin, not
// an error.
BBox _contour_bbox(const Contour& pts) {
  if (pts.empty()) return {0.0, 0.0, 0.0, 0.0};
  BBox b{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
  for (const Point& p : pts) {
    b[0] = std::min(b[0], p.x);
    b[1] = std::min(b[1], p.y);
    b[2] = std::max(b[2], p.x);
    b[3] = std::max(b[3], p.y);
  }
  return b;
}

// This is the middle of the box, not the centroid, so in an L shape it can fall outside the
// outline.
Point _contour_center(const Contour& pts) {
  if (pts.empty()) return {0.0, 0.0};
  const BBox b = _contour_bbox(pts);
  return {(b[0] + b[2]) * 0.5, (b[1] + b[3]) * 0.5};
}

}  // namespace gcode_generator
