#pragma once
// Internal to the contour stage: a uniform grid over bounding boxes that answers "which boxes
// may hold this point", so the pairwise containment tests skip pairs whose boxes are apart.
// It only narrows the candidates; every candidate is still tested exactly.
#include <cstdint>
#include <functional>
#include <vector>

#include "utils/gcode_generator/contour/contour_analysis.h"

namespace tvgeos {
class Context;
}

namespace gcode_generator::detail {

class BoxIndex {
 public:
  // `slack`: how far outside its box a point may lie and still be a candidate.
  BoxIndex(const std::vector<BBox>& boxes, double slack);

  // Indices (ascending) of the boxes that may hold `p` within the slack.
  const std::vector<std::uint32_t>& candidates(const Point& p);

 private:
  std::size_t n_ = 0;
  double x0_ = 0, y0_ = 0, cw_ = 1, ch_ = 1;
  std::size_t gx_ = 0, gy_ = 0;
  std::vector<std::vector<std::uint32_t>> cells_;
  std::vector<std::uint32_t> everywhere_;  // boxes too large for the grid or not finite
  std::vector<std::uint32_t> result_;
  std::vector<std::uint32_t> all_;
};

// Per contour, how many other contours of the list contain it, as testing every pair would
// count: a polygon (`polygon_of`, asked once for each distinct contour; null for none) by
// GEOS `contains`; with `by_boxes`, contours without a polygon also count as containers by
// their boxes, and are counted for by their box centres, else they neither count nor are
// counted for (0).
std::vector<int> container_counts(const tvgeos::Context& ctx, const std::vector<Contour>& contours,
                                  const std::function<const tvgeos::View*(std::size_t)>& polygon_of,
                                  bool by_boxes);

}  // namespace gcode_generator::detail
