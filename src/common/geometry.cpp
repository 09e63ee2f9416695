/*
 * Compares a contour's two end points per axis, so their distance may exceed tol.
 */
#include "common/geometry.h"

#include <cmath>

bool is_closed(const Contour& c, double tol) {
  if (c.size() < 2) return false;
  const Point& a = c.front();
  const Point& b = c.back();
  return std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol;
}
