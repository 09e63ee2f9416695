#pragma once
// The sheet along the rows of a raster scan: the stretches of one row line that lie on the
// sheet, so that a row's zero-power overscan ends where the sheet does instead of driving
// the head past its edge.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/geometry.h"

namespace gcode_generator {

class SheetRows {
 public:
  using Span = std::pair<double, double>;  // (lo, hi) along the row

  // `rings` in machine coordinates. A ring inside an odd number of the others is a hole; the
  // rest are material, so sheets that overlap (a laser bed's) are all on it. Rings of fewer
  // than 3 points are left out; without any, nothing is bounded.
  explicit SheetRows(const std::vector<Contour>& rings);

  // Rows of one scan: u along (du_x, du_y), v along (dv_x, dv_y), as the scan projects its
  // corners. Rows are asked for by growing v; a smaller v starts the sweep over.
  void start(double du_x, double du_y, double dv_x, double dv_y);

  // The stretch of the row at v that holds u; (u, u) when u is off the sheet, and
  // (-inf, +inf) when nothing is bounded.
  Span stretch(double v, double u);

 private:
  struct Edge {
    double ua, va, ub, vb;
    std::uint32_t ring;
  };
  void sweep_to(double v);

  std::vector<Contour> rings_;
  std::vector<int> weight_;  // +1 material, -1 hole
  std::vector<Edge> edges_;  // of the current scan, by their lower v
  std::vector<std::size_t> active_;
  std::size_t next_ = 0;
  bool have_row_ = false;
  double row_v_ = 0.0;
  std::vector<Span> spans_;  // of the row at row_v_, in order
  std::vector<std::pair<double, std::uint32_t>> crossings_;
  std::vector<std::uint8_t> parity_;
};

}  // namespace gcode_generator
