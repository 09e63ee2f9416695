// Containment depth and hole flags over one list of contours.
#include <optional>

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

std::vector<int> _containment_depths(const std::vector<Contour>& contours) {
  const std::size_t n = contours.size();
  if (n == 0) return {};
  if (!SHAPELY()) return depths_by_ray_casting(contours);

  tvgeos::Context ctx;
  std::vector<BBox> boxes(n);
  std::vector<double> box_areas(n);
  for (std::size_t i = 0; i < n; ++i) {
    boxes[i] = _contour_bbox(contours[i]);
    const double a = (boxes[i][2] - boxes[i][0]) * (boxes[i][3] - boxes[i][1]);
    box_areas[i] = a > 0.0 ? a : 0.0;
  }
  std::vector<std::optional<tvgeos::Geometry>> polys;
  polys.reserve(n);
  cancel::Checker stop(_current_stop(), 256);
  for (const Contour& c : contours) {
    stop.tick();
    polys.push_back(usable_polygon(ctx, c));
  }

  // Contours without a polygon count as containers by their boxes alone.
  auto box_contains = [&](std::size_t j, std::size_t i) {
    return _bbox_contains_bbox(boxes[j], boxes[i], kBoxTol) &&
           box_areas[j] > kBoxAreaRatio * box_areas[i];
  };

  // Every count below needs j's box to hold i's box centre (within the box tolerance), so
  // only the boxes around that centre are tested.
  detail::BoxIndex index(boxes, kBoxTol);
  std::vector<int> depths(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    _raise_if_stopped();
    const Point centre = _contour_center(contours[i]);
    const auto& candidates = index.candidates(centre);
    if (polys[i]) {
      for (const std::size_t j : candidates) {
        if (j == i) continue;
        if (polys[j] ? polys[j]->contains(*polys[i]) : box_contains(j, i)) ++depths[i];
      }
      continue;
    }
    const auto pt = tvgeos::Geometry::point(ctx, centre.x, centre.y);
    for (const std::size_t j : candidates) {
      if (j == i) continue;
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
      if (inside) ++depths[i];
    }
  }
  return depths;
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
