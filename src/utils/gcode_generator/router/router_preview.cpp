/*
 * Turns the contours picked by _router_process_indices into drawable paths, in that order, each
 * beginning at its entry point. A contour is reversed before its entry fraction is applied, so the
 * fraction runs along the direction of cut. Contours with fewer than two points, before or after
 * the rotation, add nothing to the result, so its indices need not match the input's.
 */
#include <algorithm>
#include <cmath>

#include "utils/gcode_generator/router/router_gcode.h"
#include "utils/gcode_generator/router/router_params.h"

namespace gcode_generator {
namespace {

double dist(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// One contour in cut order, restarted at its entry point; empty when nothing is drawn.
Contour preview_path(Contour pts, bool reverse, double t) {
  if (reverse) std::reverse(pts.begin(), pts.end());
  if (pts.size() > 2 && dist(pts.back(), pts.front()) <= 1e-6) pts.pop_back();
  // Unlike pts, cum has an entry for the closing segment back to pts[0], so a fraction can fall on
  // that segment too.
  std::vector<double> cum{0.0};
  cum.reserve(pts.size() + 1);
  for (size_t i = 0; i < pts.size(); ++i) {
    const Point& next = i + 1 < pts.size() ? pts[i + 1] : pts[0];
    cum.push_back(cum.back() + dist(pts[i], next));
  }
  const double total = cum.back();
  if (total <= 1e-9) return pts;
  const double s = t * total;
  size_t seg_i = 0;
  // Finds the segment holding s. On a square of side 10, t = 0.3 gives s = 12, so segment 1 with u
  // = 0.2 below.
  for (size_t i = 0; i + 1 < cum.size(); ++i) {
    if (s <= cum[i + 1] + 1e-12) {
      seg_i = i;
      break;
    }
  }
  const double a = cum[seg_i], b = cum[seg_i + 1];
  const double den = std::max(1e-12, b - a);
  const double u = std::max(0.0, std::min(1.0, (s - a) / den));
  const Point& p0 = pts[seg_i];
  const Point& p1 = seg_i + 1 < pts.size() ? pts[seg_i + 1] : pts[0];
  const Point start_pt{p0.x + (p1.x - p0.x) * u, p0.y + (p1.y - p0.y) * u};
  Contour rotated;
  rotated.reserve(pts.size() + 1);
  rotated.push_back(start_pt);
  // The points after the entry come first, then the earlier ones up to the start of its segment:
  // an entry on segment 1 of four points gives start, 2, 3, 0, 1.
  rotated.insert(rotated.end(), pts.begin() + static_cast<std::ptrdiff_t>(seg_i + 1), pts.end());
  rotated.insert(rotated.end(), pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(seg_i + 1));
  // An entry on a vertex puts that vertex next to its own copy, which this pass removes.
  Contour dedup;
  dedup.reserve(rotated.size());
  for (const Point& p : rotated)
    if (dedup.empty() || dist(p, dedup.back()) > 1e-9) dedup.push_back(p);
  if (dedup.size() < 2) return {};
  return dedup;
}

}  // namespace

std::vector<Contour> _build_router_preview_contours(const std::vector<Contour>& contours,
                                                    const Json& entry_points_by_contour,
                                                    const Json& contour_order,
                                                    const Json& cut_direction) {
  const bool reverse = _router_cut_direction(cut_direction) == "conventional";
  std::vector<Contour> out;
  for (size_t idx : _router_process_indices(contour_order, contours.size())) {
    const Contour& src = contours[idx];
    if (src.size() < 2) continue;
    Contour path = preview_path(src, reverse, _router_entry_fraction(entry_points_by_contour, idx));
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace gcode_generator
