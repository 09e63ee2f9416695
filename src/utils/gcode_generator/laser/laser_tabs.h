#pragma once
// Arc-length view of a cut contour: closing it, measuring it, finding the point at a length,
// and turning tab positions (fractions of the loop) into intervals of arc length.
#include <utility>
#include <vector>

#include "common/geometry.h"

namespace gcode_generator {

using Interval = std::pair<double, double>;

// The contour with its first point appended when its ends are more than 1e-6 apart.
Contour _closed_polyline(const Contour& c);

// Cumulative lengths (one entry per point, starting at 0.0) and the total.
std::pair<std::vector<double>, double> _poly_lengths(const Contour& pts);

// Where the last lookup along one polyline ended. A walk that asks for growing lengths
// passes one cursor to every call and resumes from there (a smaller length starts over),
// so tracing a loop of n vertices costs n steps, not n squared; the points are the same.
struct LenCursor {
  double s = -1.0;
  size_t seg = 0;
};

// The point at arc length s (taken modulo total, floored) along pts.
Point _point_at_len(const Contour& pts, const std::vector<double>& cum, double total, double s,
                    LenCursor* cursor = nullptr);

// Drops each value within tol of the last value kept; values must be sorted already.
std::vector<double> _dedupe_sorted(const std::vector<double>& values, double tol = 1e-6);

// Sorted by start; intervals that overlap or are at most 1e-6 apart become one.
std::vector<Interval> _merge_intervals(std::vector<Interval> intervals);

// Tabs of width_mm centred at t_values × total_len, wrapping across the first point.
std::vector<Interval> _tab_intervals(double total_len, const std::vector<double>& t_values, double width_mm);

}  // namespace gcode_generator
