/*
 * Treats a cut contour as a line measured by arc length. Closing the contour comes first, since
 * the closing side counts in the length only once the first point is repeated at the end. The
 * cumulative lengths taken from those points then let a point be found at a given length. Tab
 * positions become intervals on the same scale, split where they cross the start and merged into
 * sorted, separate ones.
 */
#include "utils/gcode_generator/laser/laser_tabs.h"

#include <algorithm>
#include <cmath>

#include "common/pyvalue.h"

namespace gcode_generator {

Contour _closed_polyline(const Contour& c) {
  Contour pts = c;
  if (pts.size() < 2) return pts;
  const Point first = pts.front();
  const Point last = pts.back();
  if (std::hypot(last.x - first.x, last.y - first.y) > 1e-6) pts.push_back(first);
  return pts;
}

std::pair<std::vector<double>, double> _poly_lengths(const Contour& pts) {
  std::vector<double> cum;
  cum.reserve(std::max<size_t>(1, pts.size()));
  cum.push_back(0.0);
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    cum.push_back(cum.back() + std::hypot(pts[i + 1].x - pts[i].x, pts[i + 1].y - pts[i].y));
  }
  return {cum, cum.back()};
}

Point _point_at_len(const Contour& pts, const std::vector<double>& cum, double total, double s,
                    LenCursor* cursor) {
  if (pts.empty()) return {0.0, 0.0};
  if (total <= 1e-9) return pts.front();
  // A length equal to total wraps to 0 and gives the first point; with total 40, -5 becomes 35.
  s = pyvalue::floor_mod(s, total);
  if (cum.size() < 2) return pts.back();
  // First segment whose end reaches s, so a length on a vertex belongs to the segment ending there.
  // Every segment before the cursor's ends short of its length, so also short of s >= it.
  size_t i = cum.size() - 2;
  // Resuming is valid only for a length that has not shrunk; after a wrap the search restarts at
  // segment 0. The min keeps a stored index inside this table.
  const size_t from = cursor && s >= cursor->s ? std::min(cursor->seg, i) : 0;
  for (size_t k = from; k + 1 < cum.size(); ++k) {
    if (s <= cum[k + 1]) {
      i = k;
      break;
    }
  }
  if (cursor) *cursor = {s, i};
  const double a = cum[i];
  const double b = cum[i + 1];
  // Repeated points give a segment of length zero; the floor keeps the division defined.
  const double seg = std::max(1e-12, b - a);
  const double t = std::max(0.0, std::min(1.0, (s - a) / seg));
  const Point p0 = pts[i];
  const Point p1 = pts[i + 1];
  return {p0.x + (p1.x - p0.x) * t, p0.y + (p1.y - p0.y) * t};
}

std::vector<double> _dedupe_sorted(const std::vector<double>& values, double tol) {
  std::vector<double> out;
  for (double v : values) {
    if (out.empty() || std::abs(v - out.back()) > tol) out.push_back(v);
  }
  return out;
}

std::vector<Interval> _merge_intervals(std::vector<Interval> intervals) {
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const Interval& l, const Interval& r) { return l.first < r.first; });
  std::vector<Interval> merged;
  for (const auto& [a, b] : intervals) {
    if (!merged.empty() && a <= merged.back().second + 1e-6) {
      // The max matters when one interval lies inside the other: (0, 10) and (2, 5) stay (0, 10).
      merged.back().second = std::max(merged.back().second, b);
    } else {
      merged.emplace_back(a, b);
    }
  }
  return merged;
}

std::vector<Interval> _tab_intervals(double total_len, const std::vector<double>& t_values, double width_mm) {
  if (total_len <= 1e-6 || width_mm <= 1e-6 || t_values.empty()) return {};
  const double half = width_mm * 0.5;
  std::vector<Interval> raw;
  for (double t : t_values) {
    const double t_norm = std::max(0.0, std::min(1.0, t));
    const double c = t_norm * total_len;
    const double a = c - half;
    const double b = c + half;
    // With length 100 and width 6, a tab at 0.01 spans -2 to 4 and is split into 0..4 and 98..100.
    if (a < 0) {
      raw.emplace_back(0.0, b);
      raw.emplace_back(total_len + a, total_len);
    } else if (b > total_len) {
      raw.emplace_back(a, total_len);
      raw.emplace_back(0.0, b - total_len);
    } else {
      raw.emplace_back(a, b);
    }
  }
  std::vector<Interval> kept;
  // A tab wider than the loop reaches past both ends; clipped, width 120 on length 100 at 0.5
  // merges into 0..100.
  auto clip = [&](double v) { return std::max(0.0, std::min(total_len, v)); };
  for (const auto& [a, b] : raw) {
    if (b > a) kept.emplace_back(clip(a), clip(b));
  }
  return _merge_intervals(std::move(kept));
}

}  // namespace gcode_generator
