// Cut order (inner before outer, bottom to top, left to right) and the greedy engrave order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"

namespace gcode_generator {

std::vector<Contour> _order_cut_contours(const std::vector<Contour>& contours) {
  if (contours.empty()) return contours;
  const std::vector<int> depths = _containment_depths(contours);
  using Key = std::tuple<int, double, double>;
  std::vector<std::pair<Key, std::size_t>> keyed;
  keyed.reserve(contours.size());
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const Point c = _contour_center(contours[i]);
    keyed.push_back({Key{-depths[i], -c.y, c.x}, i});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Contour> out;
  out.reserve(contours.size());
  for (const auto& k : keyed) out.push_back(contours[k.second]);
  return out;
}

namespace engrave_entry {

double _dist2(const Point& a, const Point& b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return dx * dx + dy * dy;
}

bool _is_closed(const Contour& c) {
  return c.size() >= 3 &&
         std::hypot(c.front().x - c.back().x, c.front().y - c.back().y) <= closed_tol;
}

namespace {
// Index of the ring vertex (closing point left out) nearest `cur`; the first on ties.
std::size_t nearest_ring_vertex(const Contour& c, const Point& cur, double* best_d) {
  std::size_t best_idx = 0;
  double best = _dist2(c[0], cur);
  for (std::size_t k = 1; k + 1 < c.size(); ++k) {
    const double d = _dist2(c[k], cur);
    if (d < best) {
      best = d;
      best_idx = k;
    }
  }
  if (best_d) *best_d = best;
  return best_idx;
}

Contour rotated_ring(const Contour& c, std::size_t start) {
  const std::size_t ring = c.size() - 1;
  Contour out;
  out.reserve(c.size());
  for (std::size_t k = 0; k < ring; ++k) out.push_back(c[(start + k) % ring]);
  out.push_back(out.front());
  return out;
}
}  // namespace

Contour _best_entry(const Contour& c, const Point& cur) {
  if (c.size() < 2) return c;
  if (_is_closed(c)) return rotated_ring(c, nearest_ring_vertex(c, cur, nullptr));
  if (_dist2(c.back(), cur) < _dist2(c.front(), cur)) return Contour(c.rbegin(), c.rend());
  return c;
}

}  // namespace engrave_entry

std::vector<Contour> _order_engrave_contours(const std::vector<Contour>& contours,
                                             const Point& start_point) {
  using namespace engrave_entry;
  if (contours.empty()) return contours;
  std::vector<const Contour*> remaining;
  for (const Contour& c : contours) {
    if (c.size() >= 2) remaining.push_back(&c);
  }
  std::vector<Contour> ordered;
  ordered.reserve(remaining.size());
  Point cur = start_point;
  // Distance of the entry form's first point, found without building the entry form itself.
  auto entry_distance = [&](const Contour& c) {
    if (_is_closed(c)) {
      double d = 0.0;
      nearest_ring_vertex(c, cur, &d);
      return d;
    }
    return std::min(_dist2(c.front(), cur), _dist2(c.back(), cur));
  };
  while (!remaining.empty()) {
    _raise_if_stopped();  // each pick scans every contour left
    std::size_t best = 0;
    double best_d = entry_distance(*remaining[0]);
    for (std::size_t k = 1; k < remaining.size(); ++k) {
      const double d = entry_distance(*remaining[k]);
      if (d < best_d) {
        best_d = d;
        best = k;
      }
    }
    ordered.push_back(_best_entry(*remaining[best], cur));
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
    // The pass writes every contour from first to last point: the head ends on the last.
    cur = ordered.back().back();
  }
  return ordered;
}

}  // namespace gcode_generator
