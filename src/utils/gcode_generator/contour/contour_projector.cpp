// Projection from sheet coordinates onto the machine axes.
#include <cmath>
#include <exception>

#include "common/pyvalue.h"
#include "utils/gcode_generator/contour/contour_analysis.h"

namespace gcode_generator {
namespace {

// The basis vector under `key`, falling back to `alt_key` only when `key` holds no truthy value.
const Json* raw_vector(const Json& basis, const char* key, const char* alt_key) {
  auto it = basis.find(key);
  if (it != basis.end() && pyvalue::truthy(*it)) return &*it;
  auto alt = basis.find(alt_key);
  return alt != basis.end() ? &*alt : nullptr;
}

// Elements past the second are ignored. A failed number conversion may throw, which the caller
// turns into its fallback.
std::optional<Point> as_vector(const Json* v) {
  if (v == nullptr || !v->is_array() || v->size() < 2) return std::nullopt;
  return Point{pyvalue::to_float((*v)[0]), pyvalue::to_float((*v)[1])};
}

}  // namespace

// Builds an orthonormal basis, keeping the x direction and correcting y to be square to it. Any
// unusable input gives the projector made from the anchor alone.
MachineProjector _build_machine_projector(const Point& origin_anchor, const Json& axis_basis) {
  const MachineProjector legacy(origin_anchor);
  if (!axis_basis.is_object()) return legacy;
  try {
    const auto xv = as_vector(raw_vector(axis_basis, "x_unit", "x_axis_unit"));
    const auto yv = as_vector(raw_vector(axis_basis, "y_unit", "y_axis_unit"));
    if (!xv || !yv) return legacy;
    Point xu = *xv;
    Point yu = *yv;
    const double xu_len = std::hypot(xu.x, xu.y);
    // The negated test also catches a NaN length.
    if (!(xu_len > 1e-9)) return legacy;
    xu = {xu.x / xu_len, xu.y / xu_len};
    const double dot = yu.x * xu.x + yu.y * xu.y;
    // Removes the part of y that lies along x: with x = (1, 0), y = (0.1, 1) becomes (0, 1). A y
    // pointing the other way keeps its side, so mirrored axes survive; a y parallel to x shrinks
    // to nothing and falls back below.
    yu = {yu.x - dot * xu.x, yu.y - dot * xu.y};
    const double yu_len = std::hypot(yu.x, yu.y);
    if (!(yu_len > 1e-9)) return legacy;
    yu = {yu.x / yu_len, yu.y / yu_len};
    return MachineProjector(origin_anchor, xu, yu);
  } catch (const std::exception&) {
    return legacy;
  }
}

}  // namespace gcode_generator
