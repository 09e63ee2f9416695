#pragma once
// Contour analysis and ordering: measures and predicates, containment, cut and engrave
// order, kerf and inward offsets, wide and fill expansion, origin anchor and the projection
// from sheet coordinates (mm, origin top left, y down) to machine coordinates.
//
// Everything here is a pure function of its arguments. Polygon work goes through GEOS when
// SHAPELY() is on; with it off the specified fallbacks apply (ray casting, contours left
// unchanged).
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"
#include "utils/gcode_generator/svg/svg_types.h"

namespace tvgeos {
class View;
}

namespace gcode_generator {

// (min x, min y, max x, max y).
using BBox = std::array<double, 4>;

// ---- measures and predicates ----

// Shoelace sum / 2: positive when clockwise as drawn in the y-down sheet frame.
double _poly_signed_area(const std::vector<Point>& pts);
// `inner` inside `outer`, the inner box allowed to stick out by `tol` on every side.
bool _bbox_contains_bbox(const BBox& outer, const BBox& inner, double tol = 1e-06);
// At least 3 points and first and last within `tol` (inclusive).
bool _is_closed_contour(const Contour& contour, double tol = 0.01);
// Even-odd crossing test with a ray towards +x; fewer than 3 points contain nothing.
bool _point_in_polygon(const Point& pt, const Contour& poly);
// How many entries j != i of `polys` (null = no polygon) contain `p`.
int _containing_polygon_count(const std::vector<const tvgeos::View*>& polys, std::size_t i,
                              const tvgeos::View& p);
// (min x, max y) of a non-empty point list.
Point _bottom_left_corner(const std::vector<Point>& pts);
// Bounding box; an empty contour gives (0, 0, 0, 0).
BBox _contour_bbox(const Contour& pts);
// Middle of the bounding box; an empty contour gives (0, 0).
Point _contour_center(const Contour& pts);

// ---- containment ----

// Per contour, how many other contours of the list enclose it.
std::vector<int> _containment_depths(const std::vector<Contour>& contours);
// Per contour, whether it is a hole: odd containment depth.
std::vector<bool> _classify_hole_flags(const std::vector<Contour>& contours);

// ---- ordering ----

// Deeper contours first, then bottom to top (larger centre y first), then left to right.
std::vector<Contour> _order_cut_contours(const std::vector<Contour>& contours);

// Pieces of the greedy engrave order, exposed for tests.
namespace engrave_entry {
constexpr double closed_tol = 0.01;
double _dist2(const Point& a, const Point& b);
bool _is_closed(const Contour& c);
// `c` rotated to start at its vertex nearest `cur` (closed), or reversed when its last point
// is strictly nearer (open).
Contour _best_entry(const Contour& c, const Point& cur);
}  // namespace engrave_entry

// Nearest-next order from `start_point`; contours with fewer than 2 points are dropped.
std::vector<Contour> _order_engrave_contours(const std::vector<Contour>& contours,
                                             const Point& start_point);

// ---- offsets and fills ----

// Rings moved `distance` into the material (outer contours shrink, holes grow), mitre joins.
// {contour} when no offset can be made; {} when the offset uses the shape up.
std::vector<Contour> _offset_contour_inward(const Contour& contour, double distance, bool is_hole);

// Even-odd horizontal strokes over the region, alternating direction line by line.
// `dpi` absent or 0 means 254; clamped to 25..1000. More than 1,000,000 scan lines is a
// ValueError.
std::vector<Contour> _build_fill_scanline_contours(const std::vector<Contour>& contours,
                                                   std::optional<double> dpi = std::nullopt);

// Outlines grow and holes shrink by kerf / 2 (mitre joins); contours without a usable
// polygon pass through. Without GEOS the input comes back unchanged. `sources`, when given,
// gets for each contour returned the index of the contour it was made from: an index missing
// there is a contour the offset used up.
std::vector<Contour> _apply_kerf(const std::vector<Contour>& contours, double kerf,
                                 std::vector<std::size_t>* sources = nullptr);

struct EngraveExpansion {
  std::vector<Contour> vector_contours;  // engrave line pass, in engrave order
  std::vector<Contour> fill_contours;    // scan-line strokes of the fill pass
};

// Wide groups become repeated inward offsets, fill groups their outlines plus scan-line
// strokes. Settings of 0 take the defaults (width 0.6, spacing 0.2, dpi 254) and are bounded
// (width >= 0.05, spacing >= 0.02, dpi 25..1000). More than 10,000 passes of one wide
// group is a ValueError.
EngraveExpansion _expand_engrave_vector_modes(const std::vector<Contour>& engrave_line_contours,
                                              const std::vector<VectorModeGroup>& wide_groups,
                                              const std::vector<VectorModeGroup>& fill_groups,
                                              const Point& start_point);

// ---- origin and machine axes ----

// Point of segment a-b nearest p (a itself for a segment of at most 1e-6 mm).
Point _closest_point_on_segment(const Point& a, const Point& b, const Point& p);
// Bottom-left corner of all points moved onto the nearest contour edge; the viewBox
// (x, y, width, height) bottom-left corner when there are no points.
Point _compute_origin_anchor(const std::vector<Contour>& contours, const std::array<double, 4>& vb);

// Sheet point -> machine point. `_legacy`: X right of the origin, Y above it. `_project`:
// the offset from the origin projected onto the bed's unit axes.
class MachineProjector {
 public:
  enum class Mode { _legacy, _project };

  explicit MachineProjector(Point origin) : origin_(origin) {}
  MachineProjector(Point origin, Point xu, Point yu)
      : mode_(Mode::_project), origin_(origin), xu_(xu), yu_(yu) {}

  Point operator()(double x, double y) const {
    if (mode_ == Mode::_legacy) return {x - origin_.x, origin_.y - y};
    const double vx = x - origin_.x;
    const double vy = y - origin_.y;
    return {vx * xu_.x + vy * xu_.y, vx * yu_.x + vy * yu_.y};
  }
  Point operator()(const Point& p) const { return (*this)(p.x, p.y); }

  Mode mode() const { return mode_; }
  Point origin() const { return origin_; }
  Point x_unit() const { return xu_; }
  Point y_unit() const { return yu_; }

 private:
  Mode mode_ = Mode::_legacy;
  Point origin_;
  Point xu_{1.0, 0.0};
  Point yu_{0.0, -1.0};
};

// `axis_basis`: null (absent) or a map with x_unit / x_axis_unit and y_unit / y_axis_unit;
// anything unusable gives the legacy mapping, never an error.
MachineProjector _build_machine_projector(const Point& origin_anchor,
                                          const Json& axis_basis = Json());

}  // namespace gcode_generator
