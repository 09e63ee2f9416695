// Placement geometry shared by every design layer.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "utils/autoengrave_generator/autoengrave_generator.h"
#include "utils/autoengrave_generator/internal.h"

namespace autoengrave_generator {

namespace detail {

// Subscripts centroid_mm as Python would: an array yields its element, a text yields one byte as a
// one-character string ("57" at 1 gives "7"), and other kinds throw TypeError.
Json element_at(const Json& seq, size_t i) {
  if (seq.is_array()) {
    if (i >= seq.size()) throw ValueError("list index out of range");
    return seq[i];
  }
  if (seq.is_string()) {
    const auto& s = seq.get_ref<const std::string&>();
    if (i >= s.size()) throw ValueError("string index out of range");
    return std::string(1, s[i]);
  }
  throw TypeError("centroid_mm is not subscriptable");
}

}  // namespace detail

using detail::member;
using detail::num_else;

DesignTransform _design_transform(const Json& session) {
  const Json& tf = member(session, "design_transform");
  return {num_else(member(tf, "offset_x_mm"), 0.0), num_else(member(tf, "offset_y_mm"), 0.0),
          num_else(member(tf, "rotation_deg"), 0.0)};
}

DesignTransform _layer_transform(const Json& layer, const Json& session) {
  // The shared transform is the fallback field by field: a layer with just offset_x_mm 5 over a
  // shared (1, 2, 90) gives (5, 2, 90).
  const DesignTransform shared = _design_transform(session);
  if (!layer.is_object()) return shared;
  return {num_else(member(layer, "offset_x_mm"), shared.offset_x_mm),
          num_else(member(layer, "offset_y_mm"), shared.offset_y_mm),
          num_else(member(layer, "rotation_deg"), shared.rotation_deg)};
}

// The result points at records inside session, so session must outlive it and stay unchanged. The
// raster sheet numbers its part ids by this order.
std::vector<const Json*> _instances_sorted(const Json& session) {
  const Json& items = member(session, "instances");
  if (!items.is_array()) return {};
  struct Keyed {
    double y, x;
    const Json* rec;
  };
  std::vector<Keyed> accepted;
  for (const Json& rec : items) {
    if (!rec.is_object()) continue;
    auto it = rec.find("accepted");
    // A record without the key counts as accepted; a falsy value drops it.
    if (it != rec.end() && !pyvalue::truthy(*it)) continue;
    const Json& c0 = member(rec, "centroid_mm");
    // A falsy centroid, such as null or an empty array, stands for the origin. One with a single
    // item is not skipped: index 1 below throws and ends the call.
    const Json c = pyvalue::truthy(c0) ? c0 : Json::array({0.0, 0.0});
    const double y = pyvalue::to_float(detail::element_at(c, 1));
    const double x = pyvalue::to_float(detail::element_at(c, 0));
    accepted.push_back({y, x, &rec});
  }
  // Sorts by y, then x; being stable, it keeps input order for equal centroids.
  std::stable_sort(accepted.begin(), accepted.end(), [](const Keyed& a, const Keyed& b) {
    return a.y < b.y || (a.y == b.y && a.x < b.x);
  });
  std::vector<const Json*> out;
  out.reserve(accepted.size());
  for (const auto& k : accepted) out.push_back(k.rec);
  return out;
}

// The pivot (cx, cy) lands on (tx, ty), so these are a target position and not a distance. Turning
// (2, 1) by 90 degrees about (1, 1) with target (10, 10) gives (10, 11).
Contour _rotate_translate_points(const Contour& points, double angle_deg, double tx, double ty,
                                 double cx, double cy) {
  const double rad = angle_deg * std::numbers::pi / 180.0;
  const double c = std::cos(rad), s = std::sin(rad);
  Contour out;
  out.reserve(points.size());
  for (const Point& p : points) {
    const double lx = p.x - cx, ly = p.y - cy;
    out.push_back({tx + lx * c - ly * s, ty + lx * s + ly * c});
  }
  return out;
}

// The pivot stays where it is: with cx 1 and sx 2, x = 3 moves to 5.
Contour _scale_points(const Contour& points, double sx, double sy, double cx, double cy) {
  Contour out;
  out.reserve(points.size());
  for (const Point& p : points) out.push_back({cx + (p.x - cx) * sx, cy + (p.y - cy) * sy});
  return out;
}

}  // namespace autoengrave_generator
