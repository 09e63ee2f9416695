/*
 * Finds, for a scan row, the stretches of u that lie on the sheet. Construction sorts rings into
 * solid and hole, start projects their edges onto the axes of one angle, and stretch sweeps those
 * edges to the row asked for. The sweep keeps its active edges and spans between calls, so
 * ascending rows are cheap and repeated ones cost nothing more.
 */
#include "utils/gcode_generator/raster/raster_sheet_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/gcode_generator/contour/contour_analysis.h"

namespace gcode_generator {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kOnTol = 1e-9;
}  // namespace

SheetRows::SheetRows(const std::vector<Contour>& rings) {
  for (const Contour& r : rings)
    if (r.size() >= 3) rings_.push_back(r);
  // a ring that an odd number of the others hold whole is a hole
  auto holds = [](const Contour& outer, const Contour& inner) {
    return std::all_of(inner.begin(), inner.end(), [&](const Point& p) { return _point_in_polygon(p, outer); });
  };
  // Solid rings weigh 1 and holes -1: an outline, its hole and an island within have 0, 1 and 2
  // rings around them, giving 1, -1, 1.
  weight_.assign(rings_.size(), 1);
  for (size_t i = 0; i < rings_.size(); ++i) {
    int around = 0;
    for (size_t j = 0; j < rings_.size(); ++j)
      if (j != i && holds(rings_[j], rings_[i])) ++around;
    if (around % 2 == 1) weight_[i] = -1;
  }
  parity_.assign(rings_.size(), 0);
}

void SheetRows::start(double du_x, double du_y, double dv_x, double dv_y) {
  edges_.clear();
  for (size_t r = 0; r < rings_.size(); ++r) {
    const Contour& ring = rings_[r];
    for (size_t k = 0; k < ring.size(); ++k) {
      const Point& a = ring[k];
      const Point& b = ring[(k + 1) % ring.size()];
      edges_.push_back({a.x * du_x + a.y * du_y, a.x * dv_x + a.y * dv_y, b.x * du_x + b.y * du_y,
                        b.x * dv_x + b.y * dv_y, static_cast<std::uint32_t>(r)});
    }
  }
  // Ordered by lower end, so the sweep can admit edges from the front.
  std::sort(edges_.begin(), edges_.end(),
            [](const Edge& l, const Edge& r) { return std::min(l.va, l.vb) < std::min(r.va, r.vb); });
  active_.clear();
  next_ = 0;
  have_row_ = false;
}

void SheetRows::sweep_to(double v) {
  if (have_row_ && v == row_v_) return;
  // Going back to a lower row restarts the sweep, since dropped edges may be needed again.
  if (have_row_ && v < row_v_) {
    active_.clear();
    next_ = 0;
  }
  have_row_ = true;
  row_v_ = v;
  while (next_ < edges_.size() && std::min(edges_[next_].va, edges_[next_].vb) <= v) active_.push_back(next_++);
  std::erase_if(active_, [&](size_t k) { return std::max(edges_[k].va, edges_[k].vb) < v; });

  crossings_.clear();
  for (size_t k : active_) {
    const Edge& e = edges_[k];
    // A vertex on the row counts once: at v = 5, edge 0 to 5 is skipped and 5 to 9 is taken. Level
    // edges drop out too, so the division never meets zero.
    if ((e.va <= v) == (e.vb <= v)) continue;
    crossings_.emplace_back(e.ua + (v - e.va) / (e.vb - e.va) * (e.ub - e.ua), e.ring);
  }
  std::sort(crossings_.begin(), crossings_.end());
  spans_.clear();
  std::fill(parity_.begin(), parity_.end(), 0);
  int cover = 0;
  double from = 0.0;
  for (const auto& [u, ring] : crossings_) {
    const bool was_on = cover > 0;
    parity_[ring] ^= 1;
    // Overlapping solids add up and stay one span. An outline from 0 to 100 with a hole from 40 to
    // 60 yields 0 to 40 and 60 to 100.
    cover += parity_[ring] ? weight_[ring] : -weight_[ring];
    if (!was_on && cover > 0) from = u;
    if (was_on && cover <= 0) spans_.emplace_back(from, u);
  }
}

SheetRows::Span SheetRows::stretch(double v, double u) {
  if (rings_.empty()) return {-kInf, kInf};
  sweep_to(v);
  for (const Span& s : spans_)
    if (s.first - kOnTol <= u && u <= s.second + kOnTol) return s;
  // Off the sheet the stretch has no length, which leaves no room for overscan.
  return {u, u};
}

}  // namespace gcode_generator
