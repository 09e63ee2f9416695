// Containment depth and hole flags over one list of contours.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "platform/geos/geos.h"
#include "utils/gcode_generator/contour/contour_box_index.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"

namespace gcode_generator {
namespace {

constexpr double kMinPolygonArea = 1e-9;
constexpr double kBoxTol = 1e-6;
constexpr double kBoxAreaRatio = 1.1;

// The contour's polygon when GEOS builds it, finds it valid and it has area; none otherwise.
std::optional<tvgeos::Geometry> usable_polygon(const tvgeos::Context& ctx, const Contour& c) {
  try {
    auto poly = tvgeos::Geometry::polygon(ctx, c);
    if (poly.is_valid() && poly.area() > kMinPolygonArea) return poly;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::vector<int> depths_by_ray_casting(const std::vector<Contour>& contours) {
  const std::size_t n = contours.size();
  std::vector<Point> centres;
  std::vector<BBox> boxes;
  centres.reserve(n);
  boxes.reserve(n);
  for (const Contour& c : contours) {
    centres.push_back(_contour_center(c));
    boxes.push_back(_contour_bbox(c));
  }
  std::vector<int> depths(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    _raise_if_stopped();
    const Point& p = centres[i];
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      // No edge of j straddles a ray below or above j's box, so the test would be false.
      if (!(p.y >= boxes[j][1] && p.y < boxes[j][3])) continue;
      if (_point_in_polygon(p, contours[j])) ++depths[i];
    }
  }
  return depths;
}

}  // namespace

namespace detail {

std::vector<int> container_counts(const tvgeos::Context& ctx, const std::vector<Contour>& contours,
                                  const std::function<const tvgeos::View*(std::size_t)>& polygon_of,
                                  bool by_boxes) {
  const std::size_t n = contours.size();
  if (n == 0) return {};
  cancel::Checker stop(_current_stop(), 256);

  // Contours with the same points give the same answers: each distinct one is tested once and
  // counts as many times as it occurs.
  std::vector<std::size_t> first_of(n);
  std::vector<std::size_t> uniq;
  std::vector<long> weight(n, 0);
  {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> seen;
    for (std::size_t i = 0; i < n; ++i) {
      stop.tick();
      std::uint64_t h = contours[i].size();
      for (const Point& p : contours[i]) {
        h = (h ^ std::hash<double>{}(p.x)) * 0x100000001b3ULL;
        h = (h ^ std::hash<double>{}(p.y)) * 0x100000001b3ULL;
      }
      auto& bucket = seen[h];
      std::size_t found = i;
      for (std::size_t k : bucket)
        if (contours[k] == contours[i]) found = k;
      if (found == i) {
        bucket.push_back(i);
        uniq.push_back(i);
      }
      first_of[i] = found;
      ++weight[found];
    }
  }

  std::vector<BBox> boxes(n);
  std::vector<double> box_areas(n, 0.0);
  std::vector<const tvgeos::View*> polys(n, nullptr);
  for (const std::size_t i : uniq) {
    stop.tick();
    boxes[i] = _contour_bbox(contours[i]);
    const double a = (boxes[i][2] - boxes[i][0]) * (boxes[i][3] - boxes[i][1]);
    box_areas[i] = a > 0.0 ? a : 0.0;
    polys[i] = polygon_of(i);
  }

  // Contours without a polygon count as containers by their boxes alone.
  auto box_contains = [&](std::size_t j, std::size_t i) {
    return _bbox_contains_bbox(boxes[j], boxes[i], kBoxTol) &&
           box_areas[j] > kBoxAreaRatio * box_areas[i];
  };

  // Larger boxes first: a polygon's containers come before it. Each polygon keeps the first
  // container found for it (its parent); whatever holds the parent holds the polygon too, so
  // the chain of parents answers without a test, and only the other candidates are tested.
  std::vector<std::size_t> order = uniq;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return box_areas[a] > box_areas[b]; });
  const std::size_t m = order.size();
  std::vector<BBox> ranked_boxes(m);
  for (std::size_t r = 0; r < m; ++r) ranked_boxes[r] = boxes[order[r]];
  // Every count below needs j's box to hold i's box centre (within the box tolerance), so
  // only the boxes around that centre are tested.
  detail::BoxIndex index(ranked_boxes, kBoxTol);
  std::vector<std::size_t> tie_end(m);  // last rank whose box area equals this rank's
  for (std::size_t r = m; r-- > 0;)
    tie_end[r] = r + 1 < m && box_areas[order[r + 1]] == box_areas[order[r]] ? tie_end[r + 1] : r;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(m, kNone);
  std::vector<std::size_t> marked(m, kNone);  // rank of the polygon whose chain holds it

  std::vector<int> depths(n, 0);
  std::vector<long> depth_of(n, 0);
  for (std::size_t r = 0; r < m; ++r) {
    _raise_if_stopped();
    const std::size_t i = order[r];
    const Point centre = _contour_center(contours[i]);
    const auto& candidates = index.candidates(centre);
    long d = 0;
    if (polys[i]) {
      if (weight[i] > 1 && polys[i]->contains(*polys[i])) d += weight[i] - 1;
      // A container's box holds this one's, so it is no smaller: boxes ranked after this
      // one's ties are passed over. Smallest boxes first, so the nearest container is found
      // before those around it.
      const auto past_ties = std::upper_bound(candidates.begin(), candidates.end(), tie_end[r]);
      for (auto it = std::make_reverse_iterator(past_ties); it != candidates.rend(); ++it) {
        const std::size_t c = *it;
        if (c == r) continue;
        const std::size_t j = order[c];
        if (marked[c] == r) {
          d += weight[j];
          continue;
        }
        if (!polys[j]) {
          if (by_boxes && box_contains(j, i)) d += weight[j];
          continue;
        }
        if (!polys[j]->contains(*polys[i])) continue;
        d += weight[j];
        if (c > r) continue;  // not placed yet: it has no chain
        if (parent[r] == kNone) parent[r] = c;
        for (std::size_t a = parent[c]; a != kNone && marked[a] != r; a = parent[a]) marked[a] = r;
      }
    } else if (by_boxes) {
      const auto pt = tvgeos::Geometry::point(ctx, centre.x, centre.y);
      for (const std::size_t c : candidates) {
        if (c == r) continue;
        const std::size_t j = order[c];
        bool inside = false;
        if (polys[j]) {
          try {
            inside = polys[j]->covers(pt);
          } catch (const std::exception&) {
            inside = _point_in_polygon(centre, contours[j]);
          }
        } else {
          inside = box_contains(j, i);
        }
        if (inside) d += weight[j];
      }
    }
    depth_of[i] = d;
  }
  for (std::size_t i = 0; i < n; ++i) depths[i] = static_cast<int>(depth_of[first_of[i]]);
  return depths;
}

}  // namespace detail

std::vector<int> _containment_depths(const std::vector<Contour>& contours) {
  if (contours.empty()) return {};
  if (!SHAPELY()) return depths_by_ray_casting(contours);
  tvgeos::Context ctx;
  std::vector<std::optional<tvgeos::Geometry>> polys(contours.size());
  return detail::container_counts(ctx, contours, [&](std::size_t i) -> const tvgeos::View* {
    polys[i] = usable_polygon(ctx, contours[i]);
    return polys[i] ? &*polys[i] : nullptr;
  }, true);
}

std::vector<bool> _classify_hole_flags(const std::vector<Contour>& contours) {
  // A hole is what an odd number of other contours wholly enclose: the same containment the
  // cut order uses, so an outline with a hole centred in it stays an outline.
  const std::vector<int> depths = _containment_depths(contours);
  std::vector<bool> flags(depths.size());
  for (std::size_t i = 0; i < depths.size(); ++i) flags[i] = depths[i] % 2 == 1;
  return flags;
}

}  // namespace gcode_generator
