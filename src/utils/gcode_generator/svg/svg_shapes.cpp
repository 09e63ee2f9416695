// Basic shapes: rect, line, circle and ellipse outlines, and the polygon closing rule.
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <string>

#include "common/errors.h"
#include "utils/gcode_generator/svg/svg_internal.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace gcode_generator {

namespace {

constexpr double kPi = std::numbers::pi;

// max/min keep the first argument unless the second is strictly beyond it.
double pmax(double a, double b) { return b > a ? b : a; }
double pmin(double a, double b) { return b < a ? b : a; }

// An absent or empty attribute reads 0; text that is not a number fails the reading.
std::optional<double> num_attr(const SvgNode& elem, std::string_view name) {
  const std::string& v = svg_detail::attr(elem, name);
  if (v.empty()) return 0.0;
  return svg_detail::attr_float(v);
}

// Infinite or NaN geometry is refused outright: it would only turn into broken G-code.
void require_finite(std::initializer_list<double> vals, const SvgNode& elem) {
  for (double v : vals)
    if (!std::isfinite(v))
      throw ValueError("Number out of range in <" + std::string(elem.local_name()) + "> element");
}

// The cap is checked on the double, before the cast, so that the count fits the integer. With a
// floor of 4, a raw value of 3.2 gives 4 and 157.08 gives 158.
int64_t segment_count(double raw, int64_t floor) {
  double steps = std::ceil(raw);
  svg_detail::check_cap(steps, kMaxShapeSegments, "Segments of one shape");
  return steps > static_cast<double>(floor) ? static_cast<int64_t>(steps) : floor;
}

}  // namespace

// Appends a copy of the first point when the ends lie more than tol apart. Fewer than three points
// stay open, and ends already within tol are left as they are, not snapped together.
Contour _close_contour_if_needed(const Contour& pts, double tol) {
  if (pts.size() >= 3 &&
      std::hypot(pts.front().x - pts.back().x, pts.front().y - pts.back().y) > tol) {
    Contour out = pts;
    out.push_back(pts.front());
    return out;
  }
  return pts;
}

// An unreadable position or size drops the element, but an unreadable corner radius only reads as
// 0 and leaves square corners.
std::optional<Contour> _rect_to_contour(const SvgNode& elem, double tol) {
  auto x = num_attr(elem, "x"), y = num_attr(elem, "y");
  auto w = num_attr(elem, "width"), h = num_attr(elem, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  // Runs before the finite check: a rectangle without extent is dropped quietly even if its
  // position is infinite. NaN passes these comparisons and is then refused below.
  if (*w <= 1e-9 || *h <= 1e-9) return std::nullopt;
  require_finite({*x, *y, *w, *h}, elem);
  // pmax keeps its first argument against NaN, so a NaN radius becomes 0; an infinite one is cut
  // to half the side further down. That is why the radii need no finite check.
  double rx = pmax(0.0, num_attr(elem, "rx").value_or(0.0));
  double ry = pmax(0.0, num_attr(elem, "ry").value_or(0.0));
  // One usable radius serves for both axes. This must precede the clamping: for a 10 x 4 rectangle
  // with only rx = 8, ry first becomes 8, then the pair is cut to 5 and 2.
  if (rx <= 1e-9 && ry > 1e-9) rx = ry;
  if (ry <= 1e-9 && rx > 1e-9) ry = rx;
  rx = pmin(rx, *w * 0.5);
  ry = pmin(ry, *h * 0.5);
  double X = *x, Y = *y, W = *w, H = *h;
  if (rx <= 1e-9 || ry <= 1e-9)
    return Contour{{X, Y}, {X + W, Y}, {X + W, Y + H}, {X, Y + H}, {X, Y}};

  // Samples an elliptical arc from a0 to a1. The length is taken from the larger radius, so it
  // never comes out too short, and each step covers about max(0.1, tol). A quarter turn of radius
  // 10 at tol 0.1 is 15.708 long and gets 158 steps.
  auto arc = [tol](double cx, double cy, double arx, double ary, double a0, double a1) {
    double arc_len = pmax(arx, ary) * std::fabs(a1 - a0);
    int64_t steps = segment_count(arc_len / pmax(0.1, tol), 4);
    std::vector<Point> pts;
    pts.reserve(static_cast<size_t>(steps) + 1);
    // Both ends are included, giving steps + 1 points.
    for (int64_t i = 0; i <= steps; ++i) {
      double t = a0 + (a1 - a0) * (static_cast<double>(i) / static_cast<double>(steps));
      pts.push_back({cx + arx * std::cos(t), cy + ary * std::sin(t)});
    }
    return pts;
  };
  Contour pts;
  auto append_arc = [&pts](const std::vector<Point>& a) {
    // The first arc point is skipped because the straight edge before it already ended there.
    pts.insert(pts.end(), a.begin() + 1, a.end());
  };
  // The outline runs along increasing x first, then increasing y, and each arc must start where
  // the preceding edge stops. Reordering the pairs would make the contour cross itself.
  pts.push_back({X + rx, Y});
  pts.push_back({X + W - rx, Y});
  append_arc(arc(X + W - rx, Y + ry, rx, ry, (-kPi) / 2.0, 0.0));
  pts.push_back({X + W, Y + H - ry});
  append_arc(arc(X + W - rx, Y + H - ry, rx, ry, 0.0, kPi / 2));
  pts.push_back({X + rx, Y + H});
  append_arc(arc(X + rx, Y + H - ry, rx, ry, kPi / 2, kPi));
  pts.push_back({X, Y + ry});
  append_arc(arc(X + rx, Y + ry, rx, ry, kPi, (3.0 * kPi) / 2.0));
  // The last arc comes back to the starting point apart from rounding, so the first point is
  // repeated only if that gap exceeds the closing tolerance.
  return _close_contour_if_needed(pts);
}

// The result is an open contour of two points; a line shorter than 1e-9 gives none.
std::optional<Contour> _line_to_contour(const SvgNode& elem) {
  auto x1 = num_attr(elem, "x1"), y1 = num_attr(elem, "y1");
  auto x2 = num_attr(elem, "x2"), y2 = num_attr(elem, "y2");
  if (!x1 || !y1 || !x2 || !y2) return std::nullopt;
  require_finite({*x1, *y1, *x2, *y2}, elem);
  if (std::hypot(*x2 - *x1, *y2 - *y1) <= 1e-9) return std::nullopt;
  return Contour{{*x1, *y1}, {*x2, *y2}};
}

// Uses at least 24 segments, and more as the larger radius grows: radius 10 at tol 0.1 gives
// 628.3, rounded up to 629.
std::optional<Contour> _ellipse_like_to_contour(double cx, double cy, double rx, double ry,
                                                double tol) {
  if (rx <= 1e-9 || ry <= 1e-9) return std::nullopt;
  double r_max = pmax(rx, ry);
  int64_t steps = segment_count((2.0 * kPi) * r_max / pmax(0.1, tol), 24);
  Contour pts;
  pts.reserve(static_cast<size_t>(steps) + 1);
  // The full turn is left out, since the closing call appends the exact first point when the
  // remaining gap is wide enough. The reserve above counts that extra point.
  for (int64_t i = 0; i < steps; ++i) {
    double ang = (2.0 * kPi * static_cast<double>(i)) / static_cast<double>(steps);
    pts.push_back({cx + rx * std::cos(ang), cy + ry * std::sin(ang)});
  }
  return _close_contour_if_needed(pts);
}

std::optional<Contour> _circle_to_contour(const SvgNode& elem, double tol) {
  auto cx = num_attr(elem, "cx"), cy = num_attr(elem, "cy"), r = num_attr(elem, "r");
  if (!cx || !cy || !r) return std::nullopt;
  // Repeats the size test of the shared helper so that an empty circle is dropped before a
  // non-finite centre can raise an error.
  if (*r <= 1e-9) return std::nullopt;
  require_finite({*cx, *cy, *r}, elem);
  return _ellipse_like_to_contour(*cx, *cy, *r, *r, tol);
}

std::optional<Contour> _ellipse_to_contour(const SvgNode& elem, double tol) {
  auto cx = num_attr(elem, "cx"), cy = num_attr(elem, "cy");
  auto rx = num_attr(elem, "rx"), ry = num_attr(elem, "ry");
  if (!cx || !cy || !rx || !ry) return std::nullopt;
  // Same order as for the circle: no extent means no contour, and only then are non-finite values
  // refused.
  if (*rx <= 1e-9 || *ry <= 1e-9) return std::nullopt;
  require_finite({*cx, *cy, *rx, *ry}, elem);
  return _ellipse_like_to_contour(*cx, *cy, *rx, *ry, tol);
}

}  // namespace gcode_generator
