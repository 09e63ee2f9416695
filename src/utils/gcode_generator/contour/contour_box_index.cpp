/*
 * Narrows a point lookup to the boxes that could contain the point, by laying a uniform grid over
 * all finite boxes. The constructor files each box under the cells it touches; boxes that do not
 * suit the grid go to a separate list that is part of every answer. A lookup merges one cell with
 * that list, so the result is a superset in ascending order and the caller still has to test each
 * box. Merged answers share one buffer, so the next lookup may overwrite an earlier result.
 */
#include "utils/gcode_generator/contour/contour_box_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace gcode_generator::detail {
namespace {
// Bounds the memory one large box can take: 8 by 8 cells are still filed, 9 by 8 are not.
constexpr std::size_t kMaxCellsPerBox = 64;
bool finite_box(const BBox& b) {
  return std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]);
}
}  // namespace

BoxIndex::BoxIndex(const std::vector<BBox>& boxes, double slack) : n_(boxes.size()) {
  all_.resize(n_);
  std::iota(all_.begin(), all_.end(), 0u);
  bool any = false;
  double x1 = 0, y1 = 0;
  for (const BBox& b : boxes) {
    if (!finite_box(b)) continue;
    if (!any) {
      x0_ = b[0];
      y0_ = b[1];
      x1 = b[2];
      y1 = b[3];
      any = true;
    }
    x0_ = std::min(x0_, b[0]);
    y0_ = std::min(y0_, b[1]);
    x1 = std::max(x1, b[2]);
    y1 = std::max(y1, b[3]);
  }
  if (!any) {
    everywhere_ = all_;
    return;
  }
  // Widen the frame so that the slack and rounding never push a point off its cell.
  const double pad = slack + 1e-9 * (1.0 + std::max({std::fabs(x0_), std::fabs(y0_),
                                                     std::fabs(x1), std::fabs(y1)}));
  x0_ -= pad;
  y0_ -= pad;
  x1 += pad;
  y1 += pad;
  // About one cell per box: 10 boxes give a 4 by 4 grid.
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n_))));
  gx_ = gy_ = std::max<std::size_t>(1, side);
  cw_ = (x1 - x0_) / static_cast<double>(gx_);
  ch_ = (y1 - y0_) / static_cast<double>(gy_);
  // The negated comparisons also catch NaN. A zero grid size tells candidates to return the full
  // list.
  if (!(cw_ > 0.0) || !(ch_ > 0.0) || !std::isfinite(cw_) || !std::isfinite(ch_)) {
    gx_ = gy_ = 0;
    everywhere_ = all_;
    return;
  }
  cells_.resize(gx_ * gy_);
  auto cell_x = [&](double x) {
    const double f = std::floor((x - x0_) / cw_);
    // A box on the frame's far edge computes to index gx_, one too many; the clamp puts it in the
    // last cell.
    return static_cast<std::size_t>(std::clamp(f, 0.0, static_cast<double>(gx_ - 1)));
  };
  auto cell_y = [&](double y) {
    const double f = std::floor((y - y0_) / ch_);
    return static_cast<std::size_t>(std::clamp(f, 0.0, static_cast<double>(gy_ - 1)));
  };
  // Ascending j leaves every list sorted, as the merge in candidates requires.
  for (std::uint32_t j = 0; j < n_; ++j) {
    const BBox& b = boxes[j];
    if (!finite_box(b)) {
      everywhere_.push_back(j);
      continue;
    }
    const std::size_t cx0 = cell_x(b[0] - pad), cx1 = cell_x(b[2] + pad);
    const std::size_t cy0 = cell_y(b[1] - pad), cy1 = cell_y(b[3] + pad);
    if ((cx1 - cx0 + 1) * (cy1 - cy0 + 1) > kMaxCellsPerBox) {
      everywhere_.push_back(j);
      continue;
    }
    for (std::size_t cy = cy0; cy <= cy1; ++cy) {
      for (std::size_t cx = cx0; cx <= cx1; ++cx) cells_[cy * gx_ + cx].push_back(j);
    }
  }
}

const std::vector<std::uint32_t>& BoxIndex::candidates(const Point& p) {
  if (gx_ == 0 || !std::isfinite(p.x) || !std::isfinite(p.y)) return gx_ == 0 ? everywhere_ : all_;
  const double fx = std::floor((p.x - x0_) / cw_);
  const double fy = std::floor((p.y - y0_) / ch_);
  // Outside the padded frame no filed box can match, which leaves only the unfiled ones.
  if (fx < 0 || fy < 0 || fx >= static_cast<double>(gx_) || fy >= static_cast<double>(gy_)) {
    return everywhere_;
  }
  const auto& cell = cells_[static_cast<std::size_t>(fy) * gx_ + static_cast<std::size_t>(fx)];
  result_.clear();
  result_.reserve(cell.size() + everywhere_.size());
  std::merge(cell.begin(), cell.end(), everywhere_.begin(), everywhere_.end(),
             std::back_inserter(result_));
  return result_;
}

}  // namespace gcode_generator::detail
