// Polygon offsets through GEOS: kerf compensation of cut contours and the inward rings of
// wide engrave lines.
#include <optional>

#include "platform/geos/geos.h"
#include "utils/gcode_generator/contour/contour_box_index.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"

namespace gcode_generator {
namespace {

constexpr double kMinInwardArea = 1e-9;
constexpr double kMinKerfArea = 1e-6;

// Exterior rings (closed, at least 3 coordinates) of every part of a buffer result.
void append_exterior_rings(const tvgeos::View& buff, std::vector<Contour>& out) {
  for (const tvgeos::View& part : buff.parts()) {
    Contour ring = part.exterior_ring();
    if (ring.size() >= 3) out.push_back(std::move(ring));
  }
}

}  // namespace

// Moves a closed ring into the material: a 10 mm square at distance 2 becomes 6 mm wide, or 14 mm
// when it is a hole. Input that cannot be offset comes back unchanged, whereas an empty result
// means that the offset consumed the shape.
std::vector<Contour> _offset_contour_inward(const Contour& contour, double distance, bool is_hole) {
  if (distance <= 1e-9 || !SHAPELY() || !_is_closed_contour(contour)) return {contour};
  try {
    tvgeos::Context ctx;
    const auto poly = tvgeos::Geometry::polygon(ctx, contour);
    if (!poly.is_valid() || poly.area() <= kMinInwardArea) return {contour};
    const double signed_distance = is_hole ? distance : -distance;
    const auto buff = poly.buffer(signed_distance, tvgeos::kJoinMitre, tvgeos::kDefaultMitreLimit);
    if (buff.is_empty()) return {};
    std::vector<Contour> out;
    append_exterior_rings(buff, out);
    return out;
  } catch (const std::exception&) {
    // A GEOS failure also ends here and looks like an unchanged contour, so a caller that can be
    // stopped has to check for the stop itself after the call.
    return {contour};
  }
}

// Offsets each usable polygon by half the kerf. When `sources` is given, it stays parallel to the
// result: entry k is the index of the input contour that ring k came from.
std::vector<Contour> _apply_kerf(const std::vector<Contour>& contours, double kerf,
                                 std::vector<std::size_t>* sources) {
  if (sources) sources->clear();
  if (!SHAPELY() || contours.empty()) {
    if (sources)
      for (std::size_t i = 0; i < contours.size(); ++i) sources->push_back(i);
    return contours;
  }
  tvgeos::Context ctx;
  const std::size_t n = contours.size();
  std::vector<std::optional<tvgeos::Geometry>> polys(n);
  // These pointers refer into `polys`, which is sized once and must not be resized while they are
  // in use. A null marks a contour without a usable polygon.
  std::vector<const tvgeos::View*> views(n, nullptr);
  cancel::Checker stop(_current_stop(), 256);
  for (std::size_t i = 0; i < n; ++i) {
    stop.tick();
    try {
      auto poly = tvgeos::Geometry::polygon(ctx, contours[i]);
      if (poly.is_valid() && poly.area() > kMinKerfArea) {
        polys[i] = std::move(poly);
        views[i] = &*polys[i];
      }
    } catch (const std::exception&) {
    }
  }

  // A hole is what an odd number of the other polygons contain.
  const std::vector<int> containers =
      detail::container_counts(ctx, contours, [&](std::size_t i) { return views[i]; }, false);

  std::vector<Contour> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    _raise_if_stopped();  // also after a buffer that the stop cut short
    if (!polys[i]) {
      out.push_back(contours[i]);
      if (sources) sources->push_back(i);
      continue;
    }
    const bool is_hole = containers[i] % 2 == 1;
    // With a kerf of 0.2, a 10 mm outline is cut along a 10.2 mm path and a 10 mm hole along a 9.8
    // mm one, so both end up 10 mm after the beam takes 0.1 on each side.
    const double offset = (kerf / 2.0) * (is_hole ? -1.0 : 1.0);
    try {
      const auto buff = polys[i]->buffer(offset, tvgeos::kJoinMitre, tvgeos::kDefaultMitreLimit);
      // A hole too small for the kerf vanishes: it yields neither a ring nor a source entry.
      if (buff.is_empty()) continue;
      append_exterior_rings(buff, out);
      // One buffer may split into several rings; the resize gives each new one the index `i`.
      if (sources) sources->resize(out.size(), i);
    } catch (const std::exception&) {
      out.push_back(contours[i]);
      if (sources) sources->resize(out.size(), i);
    }
  }
  return out;
}

}  // namespace gcode_generator
