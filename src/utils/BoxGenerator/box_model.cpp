// Box records and the validation of the box dimensions.
#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "utils/BoxGenerator/BoxGenerator.h"

namespace box_generator {

// Holds the checks on box dimensions and small helpers for the panel records;
// OpenBoxPanelFactory::create runs validate first, so panels are built only from finite positive
// sizes and finger counts from 1 to 1000.
std::string_view edge_kind_text(EdgeKind kind) {
  switch (kind) {
    case EdgeKind::FLAT: return "flat";
    case EdgeKind::TABS: return "tabs";
    case EdgeKind::SLOTS: return "slots";
  }
  return "";
}

namespace {
// Infinite and not-a-number values are refused with the message of their rule.
bool positive(double v) { return std::isfinite(v) && v > 0; }
}  // namespace

void BoxSpec::validate() const {
  if (!positive(x) || !positive(y) || !positive(h)) throw ValueError("x, y, h must be > 0");
  if (!positive(t)) throw ValueError("t (material thickness) must be > 0");
  // Negated so that NaN, which fails every ordered comparison, is refused too; `n < 1` would let
  // it through.
  for (double n : {xn, yn, hn})
    if (!(n >= 1)) throw ValueError("xn, yn, hn must be >= 1");
  // Also stops infinity, which passes the lower bound.
  for (double n : {xn, yn, hn})
    if (n > kMaxFingers) throw ValueError("xn, yn, hn must be <= 1000");
}

BBox PanelOutline::bbox() const {
  if (points.empty()) throw ValueError("Outline '" + name + "' has no points");
  BBox b{points[0].x, points[0].y, points[0].x, points[0].y};
  for (const Point& p : points) {
    b.min_x = std::min(b.min_x, p.x);
    b.min_y = std::min(b.min_y, p.y);
    b.max_x = std::max(b.max_x, p.x);
    b.max_y = std::max(b.max_y, p.y);
  }
  return b;
}

}  // namespace box_generator
