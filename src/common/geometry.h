#pragma once
// Records shared by every geometry module.
#include <functional>
#include <string>
#include <vector>

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

// An ordered list of points; closed when the last point equals the first within 0.01 mm.
using Contour = std::vector<Point>;

constexpr double kClosedTolerance = 0.01;
bool is_closed(const Contour& c, double tol = kClosedTolerance);

// Six numbers in SVG matrix order: (x, y) -> (a·x + c·y + e, b·x + d·y + f).
struct AffineMat {
  double a = 1.0, b = 0.0, c = 0.0, d = 1.0, e = 0.0, f = 0.0;
  friend bool operator==(const AffineMat&, const AffineMat&) = default;
};

// Optional progress report: percentage 0..100 and a message. Callers accept an empty one.
using ProgressCB = std::function<void(double percent, const std::string& message)>;

inline void report(const ProgressCB& cb, double percent, const std::string& message) {
  if (cb) cb(percent, message);
}
