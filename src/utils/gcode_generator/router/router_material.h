#pragma once
// The material a router program must leave standing: the sheet's parts as drawn (each
// outline less its holes; a part placed in another's hole is a part again), and the
// distance the tool centre keeps from it (the tool radius plus the radial stock). It answers
// which parts a move of the tool centre would cut into, through an index of the parts' boxes
// and prepared geometries, so a big sheet stays quick to check.
// Not shared between threads: it holds its own GEOS context.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/geometry.h"
#include "utils/gcode_generator/contour/contour_analysis.h"

namespace gcode_generator {

class RouterMaterial {
 public:
  // How far a move may reach into material and still count as clear, in mm: below the
  // machine's own accuracy, above the rounding of the program's numbers.
  static constexpr double kGougeTol = 0.005;

  // `cut`: the sheet's cut contours as drawn; contours that do not form a polygon hold no
  // material. `clearance`: the distance the tool centre keeps from material.
  RouterMaterial(const std::vector<Contour>& cut, double clearance);
  ~RouterMaterial();
  RouterMaterial(const RouterMaterial&) = delete;
  RouterMaterial& operator=(const RouterMaterial&) = delete;

  double clearance() const { return clearance_; }

  // The parts (by the index of their outline among the cut contours, ascending) that the
  // tool cuts into when its centre follows the polyline `pts` (one point: a plunge).
  std::vector<std::size_t> reached(std::span<const Point> pts) const;
  // The part a cut contour bounds (its own outline's index; for a hole the outline around
  // it); none for a contour without a polygon.
  std::optional<std::size_t> part_of(std::size_t cut_index) const;
  // Whether a cut contour is a hole: an odd number of the others contain it.
  bool is_hole(std::size_t cut_index) const;
  BBox box(std::size_t part) const;

  // `path`, the mitred tool path of cut contour `cut_index`, with every corner whose mitre
  // reaches into material (another part, or its own across a hole) rounded instead (the tool centre on a circle about
  // the corner); none when no corner needs it or the geometry cannot be mended. It keeps the
  // path's direction and starts at its vertex nearest the path's first point.
  std::optional<Contour> rounded_corners(std::size_t cut_index, const Contour& path) const;

 private:
  std::optional<Contour> rounded_in_place(std::size_t cut_index, const Contour& path, bool& done) const;
  std::optional<Contour> rounded_by_overlay(std::size_t cut_index, const Contour& path) const;
  static Contour restarted(Contour ring, const Contour& path);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  double clearance_ = 0.0;
};

}  // namespace gcode_generator
