/*
 * Measures closed polylines by distance along the path. A contour is closed first, its cumulative
 * lengths are tabulated once, and points, directions and tabs are then looked up by arc length.
 * pts and cum must belong together, cum[i] being the length up to pts[i], because the lookups
 * index both with the same i. Tab positions start as fractions of the length, become merged
 * intervals of arc length, and finally set the height of a stretch from its midpoint. The
 * functions keep no state; the only memory between lookups is the cursor a caller passes in.
 */
#include "utils/gcode_generator/router/router_path.h"

#include <algorithm>
#include <cmath>

#include "common/pyvalue.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/contour/contour_tabs.h"

namespace gcode_generator::router {

std::vector<Point> _closed_polyline(const std::vector<Point>& c) {
  std::vector<Point> out = c;
  if (c.size() < 2) return out;
  const Point& a = c.front();
  const Point& b = c.back();
  if (std::hypot(b.x - a.x, b.y - a.y) > 1e-6) out.push_back(a);
  return out;
}

std::pair<std::vector<double>, double> _poly_lengths(const std::vector<Point>& pts) {
  // The leading 0.0 is there even for an empty path, so back() is valid and the total is 0. Points
  // (0,0), (3,0), (3,4) give {0, 3, 7} and 7.
  std::vector<double> cum{0.0};
  cum.reserve(pts.size() > 0 ? pts.size() : 1);
  for (size_t i = 0; i + 1 < pts.size(); ++i)
    cum.push_back(cum[i] + std::hypot(pts[i + 1].x - pts[i].x, pts[i + 1].y - pts[i].y));
  double total = cum.back();
  return {std::move(cum), total};
}

Point _point_at_len(const std::vector<Point>& pts, const std::vector<double>& cum, double total,
                    double s, LenCursor* cursor) {
  if (pts.empty()) return {0.0, 0.0};
  // Must come before the fmod below, which gives NaN for a zero length.
  if (total <= 1e-9) return pts.front();
  // fmod keeps the sign of s, hence the correction after it: with a total of 10, -2 becomes 8. An
  // s equal to the total becomes 0 and so yields the first point, not the last.
  s = std::fmod(s, total);
  if (s < 0) s += total;
  const size_t n = cum.size();
  if (n < 2) return pts.back();
  // Segments before the cursor end short of its length, so also short of s >= it.
  size_t i = cursor && s >= cursor->s ? std::min(cursor->i, n - 2) : 0;
  // Stops at segment n - 2 at the latest, so i + 1 stays valid in both arrays. A length exactly on
  // a vertex belongs to the segment that ends there.
  for (; i + 2 < n; ++i)
    if (s <= cum[i + 1]) break;
  // Stores the wrapped length, so a walk that passes the end of the path compares as smaller next
  // time and searches from segment 0 again.
  if (cursor) *cursor = {s, i};
  const double a = cum[i];
  const double b = cum[i + 1];
  // Repeated points make a segment of length 0; the floor keeps the division finite.
  const double seg = std::max(1e-12, b - a);
  const double t = std::max(0.0, std::min(1.0, (s - a) / seg));
  const Point& p0 = pts[i];
  const Point& p1 = pts[i + 1];
  return {p0.x + (p1.x - p0.x) * t, p0.y + (p1.y - p0.y) * t};
}

std::vector<double> _dedupe_sorted(const std::vector<double>& values, double tol) {
  std::vector<double> out;
  if (values.empty()) return out;
  out.push_back(values.front());
  for (size_t i = 1; i < values.size(); ++i)
    if (std::fabs(values[i] - out.back()) > tol) out.push_back(values[i]);
  return out;
}

std::vector<TabInterval> _merge_intervals(std::vector<TabInterval> intervals) {
  std::vector<TabInterval> merged;
  if (intervals.empty()) return merged;
  // With starts ascending, a new interval can only touch the last merged one, so one pass is
  // enough: (0,2), (5,6), (1,3) become (0,3), (5,6).
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const TabInterval& l, const TabInterval& r) { return l.first < r.first; });
  merged.push_back(intervals.front());
  for (size_t i = 1; i < intervals.size(); ++i) {
    auto [a, b] = intervals[i];
    auto& last = merged.back();
    if (a <= last.second + 1e-6) {
      // The max matters when the new interval lies inside the last one: (0,10) followed by (2,3)
      // must stay (0,10).
      last.second = std::max(last.second, b);
    } else {
      merged.emplace_back(a, b);
    }
  }
  return merged;
}

std::vector<TabInterval> _tab_intervals(double total_len, const std::vector<double>& t_values,
                                        double width_mm) {
  if (total_len <= 1e-6 || width_mm <= 1e-6 || t_values.empty()) return {};
  const double half = width_mm * 0.5;
  std::vector<TabInterval> intervals;
  for (double t : t_values) {
    double t_norm = std::max(0.0, std::min(1.0, t));
    double c = t_norm * total_len;
    double a = c - half;
    double b = c + half;
    // A tab that runs over the path's start is split in two, since intervals do not wrap. With
    // length 100, width 6 and t 0.01 the centre is 1, the span -2 to 4, and the pieces are (0,4)
    // and (98,100).
    if (a < 0.0) {
      intervals.emplace_back(0.0, b);
      intervals.emplace_back(total_len + a, total_len);
    } else if (b > total_len) {
      intervals.emplace_back(a, total_len);
      intervals.emplace_back(0.0, b - total_len);
    } else {
      intervals.emplace_back(a, b);
    }
  }
  std::vector<TabInterval> kept;
  for (auto [a, b] : intervals) {
    if (!(b > a)) continue;
    // A tab wider than the path has ends outside it. With length 10, width 30 and t 0.5 the pieces
    // (0,20) and (0,10) both clamp to (0,10) and merge into one.
    kept.emplace_back(std::max(0.0, std::min(total_len, a)), std::max(0.0, std::min(total_len, b)));
  }
  return _merge_intervals(std::move(kept));
}

// One midpoint decides for a whole stretch, so the answer holds for all of it only if no interval
// begins or ends inside that stretch.
double _z_for_mid(double mid_s, double pass_z_val, double tab_z_val,
                  const std::vector<TabInterval>& intervals) {
  for (auto [a, b] : intervals)
    if (a - 1e-9 <= mid_s && mid_s <= b + 1e-9) return tab_z_val;
  return pass_z_val;
}

std::pair<double, double> _entry_tangent_unit(const std::vector<Point>& pts,
                                              const std::vector<double>& cum, double total,
                                              double start_s) {
  if (total <= 1e-9) return {1.0, 0.0};
  // The chord spans 5% of the path, held between 0.5 and 3: a path of 20 uses 1, one of 100 uses
  // 3.
  const double ds = std::max(0.5, std::min(total * 0.05, 3.0));
  const Point p0 = _point_at_len(pts, cum, total, start_s);
  const Point p1 = _point_at_len(pts, cum, total, start_s + ds);
  const double tx = p1.x - p0.x;
  const double ty = p1.y - p0.y;
  const double td = std::hypot(tx, ty);
  if (td <= 1e-9) return {1.0, 0.0};
  return {tx / td, ty / td};
}

std::pair<double, double> _entry_outward_normal_unit(const std::vector<Point>& pts,
                                                     const std::vector<double>& cum,
                                                     double total, double start_s) {
  auto [tx, ty] = _entry_tangent_unit(pts, cum, total, start_s);
  return _normal_away(tx, ty, _path_signed_area(pts));
}

double _path_signed_area(const std::vector<Point>& pts) {
  std::vector<Point> poly = pts;
  if (pts.size() > 2 && std::hypot(pts.back().x - pts.front().x, pts.back().y - pts.front().y) <= 1e-6)
    poly.pop_back();
  return _poly_signed_area(poly);
}

std::pair<double, double> _normal_away(double tx, double ty, double area) {
  // A counter-clockwise path has its inside on the left, so the right-hand normal points out:
  // along the bottom edge of such a square, (1,0) gives (0,-1). Zero area counts as
  // counter-clockwise.
  if (area >= 0.0) return {ty, -tx};
  return {-ty, tx};
}

std::pair<double, double> _segment_tangent_unit(const std::vector<Point>& pts,
                                                const std::vector<double>& cum, double total,
                                                double s) {
  if (total <= 1e-9 || cum.size() < 2) return {1.0, 0.0};
  s = pyvalue::floor_mod(s, total);
  // Skips segments that end at or before s and those without length. With cum {0, 3, 7}, s = 3
  // picks segment 1 here, while _point_at_len stays on segment 0.
  size_t i = 0;
  while (i + 2 < cum.size() && (cum[i + 1] <= s + 1e-9 || cum[i + 1] - cum[i] <= 1e-9)) ++i;
  const double tx = pts[i + 1].x - pts[i].x, ty = pts[i + 1].y - pts[i].y;
  const double td = std::hypot(tx, ty);
  if (td <= 1e-9) return {1.0, 0.0};
  return {tx / td, ty / td};
}

std::vector<double> _router_tab_positions(const Json& tabs_by_contour, size_t idx,
                                          const std::string& tabs_mode, double tabs_auto_spacing,
                                          double tabs_width, double total_len) {
  std::vector<double> manual;
  if (tabs_by_contour.is_object()) {
    // The object is keyed by the contour's zero-based index written as a decimal string.
    auto it = tabs_by_contour.find(std::to_string(idx));
    if (it != tabs_by_contour.end() && it->is_array()) {
      for (const Json& v : *it) {
        auto tt = pyvalue::try_to_float(v);
        // Entries that do not convert or fall outside 0..1 are dropped silently; NaN fails both
        // comparisons.
        if (tt && *tt >= 0.0 && *tt <= 1.0) manual.push_back(*tt);
      }
    }
  }
  std::vector<double> t_values;
  if (tabs_mode == "manual") {
    _check_manual_tabs(manual, tabs_width, total_len, idx);
    t_values = std::move(manual);
  } else if (tabs_mode == "auto" && tabs_auto_spacing > 1e-6) {
    // The quotient stays a double until it is capped, because casting one beyond the int64 range
    // is undefined.
    double q = std::trunc(total_len / tabs_auto_spacing);
    // more tabs than this would be narrower than the path arithmetic's own tolerance
    int64_t auto_count = q > 0 ? static_cast<int64_t>(std::min(q, 1e6)) : 0;
    if (auto_count > 0 && tabs_width > 1e-6)
      auto_count = _fitting_tab_count(tabs_auto_spacing, tabs_width, total_len, auto_count);
    if (auto_count > 0) {
      // n tabs share n + 1 equal steps, so none sits on the start point. Length 100 and spacing 30
      // give 3 tabs; if the width check keeps them all, the step is 25 and the fractions are 0.25,
      // 0.5 and 0.75.
      double step_len = total_len / static_cast<double>(auto_count + 1);
      for (int64_t i = 0; i < auto_count; ++i)
        t_values.push_back((static_cast<double>(i + 1) * step_len) / total_len);
    }
  }
  std::sort(t_values.begin(), t_values.end());
  return _dedupe_sorted(t_values);
}

}  // namespace gcode_generator::router
