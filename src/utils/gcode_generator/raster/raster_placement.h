#pragma once
// Where a raster design lies: part frame (the design rectangle at offset_x, offset_y) ->
// parent frame (the instance's translate and data-rotation) -> sheet frame (the ancestors'
// matrix) -> machine frame (the sheet's projector); and back from machine to bitmap pixels.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/geometry.h"
#include "common/json.h"
#include "utils/gcode_generator/contour/contour_analysis.h"

namespace gcode_generator {

// (A, B, C, D, E, F): x' = A·x + B·y + C, y' = D·x + E·y + F.
using Affine6 = std::array<double, 6>;

// The leading "translate(tx ty)" of an instance's transform text; no value when the text
// does not start with one. A number that does not read as a finite decimal is a ValueError.
std::optional<std::pair<double, double>> _read_instance_translation(std::string_view transform_str);

struct DesignRect {
  double width_mm = 50.0;
  double height_mm = 50.0;
  double offset_x = 0.0;
  double offset_y = 0.0;
};

class RasterPlacement {
 public:
  RasterPlacement(double tx, double ty, double rotation_deg, const AffineMat& parent_mat,
                  const Point& origin_anchor, const Json& axis_basis);

  Point _to_sheet(double bx, double by) const {
    return {(tx_ + bx * cR_) - by * sR_, (ty_ + bx * sR_) + by * cR_};
  }
  Point _elem_to_global(double ex, double ey) const {
    return {(p_.a * ex + p_.c * ey) + p_.e, (p_.b * ex + p_.d * ey) + p_.f};
  }
  Point _get_machine_coords(double bx, double by) const {
    Point s = _to_sheet(bx, by);
    Point g = _elem_to_global(s.x, s.y);
    return to_machine_(g.x, g.y);
  }

  double tx() const { return tx_; }
  double ty() const { return ty_; }
  double rotation_deg() const { return rotation_deg_; }
  const AffineMat& parent_mat() const { return p_; }

 private:
  double tx_, ty_, rotation_deg_, cR_, sR_;
  AffineMat p_;
  MachineProjector to_machine_;
};

// Cramer's rule through three point pairs (source, image); no value when |det| < 1e-9.
std::optional<Affine6> _solve_affine(const std::pair<Point, Point>& p1,
                                     const std::pair<Point, Point>& p2,
                                     const std::pair<Point, Point>& p3);

struct MachineGeometry {
  std::array<Point, 4> all_mc;           // c00, c10, c11, c01
  double m_min_x, m_max_x, m_min_y, m_max_y;
  std::array<Point, 4> machine_corners;  // (min, min), (max, min), (max, max), (min, max)
};
MachineGeometry _machine_geometry(const RasterPlacement& pl, const DesignRect& r);

// Machine -> pixel map (pA..pF) of an iw x ih bitmap stretched over the design; no value when
// the design or its placement is degenerate.
std::optional<Affine6> _machine_to_pixel_map(const RasterPlacement& pl, const DesignRect& r,
                                             int iw, int ih);

// Preview overlay geometry in the sheet frame.
std::array<Point, 4> _overlay_corners(const RasterPlacement& pl, const DesignRect& r);
std::string _overlay_img_tf(const RasterPlacement& pl, const DesignRect& r);
std::string _pts_str(const std::array<Point, 4>& corners);

}  // namespace gcode_generator
