#pragma once
// The curve of a SPLINE stored by its fit points alone.
#include <optional>
#include <vector>

#include "platform/dxf/geom.h"

namespace dxf {

// The cubic B-spline CAD programs draw through fit points: global interpolation with
// chord-length parameters and the knots at those parameters, so a C2 cubic through every
// point, one Bezier piece between two points. Its end derivatives point along the stored
// tangents (any length, as the parameter runs over the total chord length), or, where a
// tangent is missing, zero or not finite, along the five-point estimate.
// Consecutive equal points count once. Two points without a tangent give a line; a point
// not finite or beyond kMaxCoordinate gives the lines through the points as they are, which
// the drawing size check refuses. Work and memory are linear in the number of points.
Path interpolate_fit_points(const std::vector<Vec3>& fit, const std::optional<Vec3>& start_tangent,
                            const std::optional<Vec3>& end_tangent);

}  // namespace dxf
