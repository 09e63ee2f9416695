#pragma once
// Helpers for the contour tests: rings compared cyclically in either direction, and a guard
// that switches the polygon library off for one test.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "common/geometry.h"
#include "utils/gcode_generator/core/core_module.h"

namespace contour_test {

inline Contour square(double x0, double y0, double side, bool close = false) {
  Contour c{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
  if (close) c.push_back(c.front());
  return c;
}

inline std::string show(const Contour& c) {
  std::ostringstream s;
  for (const Point& p : c) s << "(" << p.x << "," << p.y << ")";
  return s.str();
}

// Same ring up to start vertex and direction; a repeated closing point is ignored.
inline ::testing::AssertionResult same_ring(const Contour& expected, const Contour& actual,
                                            double tol = 1e-9) {
  auto open = [](Contour c) {
    if (c.size() > 1 && c.front() == c.back()) c.pop_back();
    return c;
  };
  const Contour e = open(expected);
  const Contour a = open(actual);
  auto near = [&](const Point& p, const Point& q) {
    return std::fabs(p.x - q.x) <= tol && std::fabs(p.y - q.y) <= tol;
  };
  if (e.size() == a.size() && !e.empty()) {
    const std::size_t n = e.size();
    for (std::size_t shift = 0; shift < n; ++shift) {
      for (int dir : {1, -1}) {
        bool ok = true;
        for (std::size_t k = 0; k < n && ok; ++k) {
          const std::size_t j = dir == 1 ? (shift + k) % n : (shift + n - k % n) % n;
          ok = near(e[k], a[j]);
        }
        if (ok) return ::testing::AssertionSuccess();
      }
    }
  }
  return ::testing::AssertionFailure() << "expected ring " << show(expected) << "\n  got "
                                       << show(actual);
}

// Runs a test body with the polygon library switched off, restoring it afterwards.
struct NoPolygonLibrary {
  NoPolygonLibrary() { gcode_generator::set_shapely_for_tests(false); }
  ~NoPolygonLibrary() { gcode_generator::set_shapely_for_tests(true); }
};

}  // namespace contour_test
