// Corner lists: regular polygon, star, cross, trapezoid, L and U shapes, heart.
#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "utils/shape_generator/shape_internal.h"

namespace shape_generator {

namespace {
constexpr double kPi = std::numbers::pi;
}

// Corners lie at equal angles on a circle of radius r around (cx, cy), and the first is not
// repeated at the end because an SVG polygon closes itself. With n=4, r=10, centre 0,0 and start
// angle 0 they are about (10,0), (0,10), (-10,0), (0,-10). An n of zero or less gives an empty
// list.
std::vector<Point> _polygon_vertices(int64_t n, double r, double cx, double cy,
                                     double start_angle) {
  std::vector<Point> pts;
  for (int64_t i = 0; i < n; ++i) {
    const double a =
        start_angle + (2 * kPi * static_cast<double>(i)) / static_cast<double>(n);
    pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return pts;
}

std::string _polygon_points(int64_t n, double r, double cx, double cy, double start_angle) {
  return detail::points_text(_polygon_vertices(n, r, cx, cy, start_angle));
}

std::vector<Point> _star_vertices(int64_t n, double r_outer, double r_inner, double cx,
                                  double cy) {
  std::vector<Point> pts;
  for (int64_t i = 0; i < 2 * n; ++i) {
    // Starting at -pi/2 puts the first tip at the top, since y grows downwards. The step is pi / n
    // because tips and notches alternate: n=5 gives ten points 36 degrees apart.
    const double a = (-kPi / 2) + (kPi * static_cast<double>(i)) / static_cast<double>(n);
    const double radius = i % 2 == 0 ? r_outer : r_inner;
    pts.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
  }
  return pts;
}

std::string _star_points(int64_t n, double r_outer, double r_inner, double cx, double cy) {
  return detail::points_text(_star_vertices(n, r_outer, r_inner, cx, cy));
}

// Moves the points so that their bounding box starts at 0,0 and returns the point text, width and
// height. Points spanning x from -5 to 5 become 0 to 10 with width 10. An empty list must be
// refused before points[0] is read.
std::tuple<std::string, double, double> _normalize_points(const std::vector<Point>& points) {
  if (points.empty()) throw ValueError("No points to normalize");
  double min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const Point& p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  std::vector<Point> moved;
  moved.reserve(points.size());
  for (const Point& p : points) moved.push_back({p.x - min_x, p.y - min_y});
  return {detail::points_text(moved), max_x - min_x, max_y - min_y};
}

// Samples a fixed parametric curve, measures its extent, then scales it to the requested box. Both
// passes over the points are needed, because the scale is known only once every sample has been
// measured.
std::string _heart_points(double width, double height, int64_t samples) {
  if (samples < 1) return "";  // nothing to sample
  // Dividing by samples - 1 makes the last sample land on 2 pi, the same place as the first, so
  // the outline closes. The lower bound of 1 avoids a division by zero for a single sample.
  const int64_t d = std::max<int64_t>(1, samples - 1);
  std::vector<Point> raw;
  raw.reserve(static_cast<size_t>(samples));
  for (int64_t i = 0; i < samples; ++i) {
    const double u = ((2.0 * kPi) * static_cast<double>(i)) / static_cast<double>(d);
    const double x = 16.0 * std::pow(std::sin(u), 3.0);
    const double y = 13.0 * std::cos(u) - 5.0 * std::cos(2.0 * u) - 2.0 * std::cos(3.0 * u) -
                     std::cos(4.0 * u);
    raw.push_back({x, y});
  }
  double min_x = raw[0].x, max_x = raw[0].x, min_y = raw[0].y, max_y = raw[0].y;
  for (const Point& p : raw) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  // The two axes scale independently, so the heart fills the box even when its proportions change.
  // The small floor prevents division by zero when the extent is zero, as with a single sample.
  const double sx = width / std::max(1e-09, max_x - min_x);
  const double sy = height / std::max(1e-09, max_y - min_y);
  std::vector<Point> pts;
  pts.reserve(raw.size());
  // The curve has y pointing up and SVG has it pointing down, so y is measured from max_y; without
  // this the heart would be upside down. x only needs its minimum moved to 0.
  for (const Point& p : raw) pts.push_back({(p.x - min_x) * sx, (max_y - p.y) * sy});
  return detail::points_text(pts);
}

// The narrower edge is centred over the wider one, whichever of the two that is. top_w=20 and
// bottom_w=40 give width 40, top_x 10 and bottom_x 0, so the top edge runs from 10 to 30 and the
// bottom from 0 to 40.
std::pair<std::string, double> _trapezoid_points(double top_w, double bottom_w, double h) {
  const double width = std::max(top_w, bottom_w);
  const double top_x = (width - top_w) / 2.0;
  const double bottom_x = (width - bottom_w) / 2.0;
  return {detail::points_text(
              {{top_x, 0}, {top_x + top_w, 0}, {bottom_x + bottom_w, h}, {bottom_x, h}}),
          width};
}

namespace detail {

ShapeResult regular_polygon(const ShapeParams& p) {
  // Both limits are checked before any vertex is built, so n also bounds the memory and time spent
  // on the corner list.
  const int64_t n =
      require_int_le(_require_int_ge(int_param(p, "n"), "n", 3), "n", kMaxPolygonCorners);
  const Json* d = supplied(p, "d");
  const Json* D = supplied(p, "D");
  double r = 0;
  // D takes precedence when both are supplied, and d is then not even converted. D is the diameter
  // through the corners.
  if (D) {
    r = _require_positive(to_number(*D), "D") / 2;
  } else if (d) {
    const double apothem = _require_positive(to_number(*d), "d") / 2;
    // d is measured across the inscribed circle, so the corner radius is the apothem divided by
    // cos(pi / n): n=6 and d=20 give 10 / 0.866, about 11.55. With n at least 3 the cosine is 0.5
    // or more, so the floor does not change the result.
    r = apothem / std::max(1e-09, std::cos(kPi / static_cast<double>(n)));
  } else {
    throw ValueError("Provide 'd' or 'D' for regular_polygon");
  }
  auto [pts, w, h] = _normalize_points(_polygon_vertices(n, r, 0, 0));
  return {polygon_body(pts), w, h, "Polygon_" + std::to_string(n)};
}

ShapeResult star(const ShapeParams& p) {
  const int64_t n =
      require_int_le(_require_int_ge(int_param(p, "n"), "n", 5), "n", kMaxPolygonCorners);
  const double d = positive_param(p, "d");
  const double D = positive_param(p, "D");
  if (d >= D) throw ValueError("Parameter 'D' must be larger than 'd'");
  // The reported size is the real extent of the points, not D: n=5, D=20, d=8 measures about 19.02
  // by 18.09, because no two tips of a five-pointed star lie opposite each other.
  auto [pts, w, h] = _normalize_points(_star_vertices(n, D / 2, d / 2, 0, 0));
  return {polygon_body(pts), w, h, "Star_" + std::to_string(n)};
}

ShapeResult cross(const ShapeParams& p) {
  const double s = positive_param(p, "s");
  const Json* tv = supplied(p, "t");
  // Without t the arm is a third of the span, so s=30 gives t=10. The default passes through the
  // same check as a supplied value.
  const double t = _require_positive(tv ? to_number(*tv) : s / 3.0, "t");
  if (t >= s) throw ValueError("Parameter 't' must be smaller than 's'");
  const double h = s / 2.0;
  // The corners run round the outline in order, two for each arm end and one for each inner
  // corner, and must stay in that order or the edges would cross. With s=30 and t=10, h is 15 and
  // t2 is 5, so the first corner (-5,-15) ends up at (10,0).
  const double t2 = t / 2.0;
  // Laid out around the centre, then shifted by h.
  const std::vector<Point> centred = {{-t2, -h}, {t2, -h}, {t2, -t2}, {h, -t2},
                                      {h, t2},   {t2, t2}, {t2, h},   {-t2, h},
                                      {-t2, t2}, {-h, t2}, {-h, -t2}, {-t2, -t2}};
  std::vector<Point> pts;
  for (const Point& c : centred) pts.push_back({c.x + h, c.y + h});
  return {polygon_body(points_text(pts)), s, s, "Cross"};
}

ShapeResult trapezoid(const ShapeParams& p) {
  const double top = positive_param(p, "top");
  const double bottom = positive_param(p, "bottom");
  const double h = positive_param(p, "h");
  // The width comes back from the helper because it is the larger of top and bottom, which the
  // document needs to hold the whole shape.
  auto [pts, width] = _trapezoid_points(top, bottom, h);
  return {polygon_body(pts), width, h, "Trapezoid"};
}

ShapeResult l_shape(const ShapeParams& p) {
  const double a = positive_param(p, "a");
  const double b = positive_param(p, "b");
  const double t = positive_param(p, "t");
  // At t equal to the shorter side one arm would vanish and leave a plain rectangle, so equality
  // is rejected. The arms run along the top and left edges, both t thick.
  if (t >= std::min(a, b))
    throw ValueError("Parameter 't' must be smaller than both 'a' and 'b'");
  return {polygon_body(points_text({{0, 0}, {a, 0}, {a, t}, {t, t}, {t, b}, {0, b}})), a, b,
          "L Shape"};
}

ShapeResult u_shape(const ShapeParams& p) {
  const double a = positive_param(p, "a");
  const double b = positive_param(p, "b");
  const double t = positive_param(p, "t");
  // Equality is refused because the two legs would then touch: a=40 with t=20 leaves no gap, while
  // t=10 leaves 20. The bar lies along the top and the legs reach down to y = b, so the opening
  // faces downwards.
  if (t * 2.0 >= a) throw ValueError("Parameter 't' must be smaller than half of 'a'");
  if (t >= b) throw ValueError("Parameter 't' must be smaller than 'b'");
  return {polygon_body(points_text(
              {{0, 0}, {a, 0}, {a, b}, {a - t, b}, {a - t, t}, {t, t}, {t, b}, {0, b}})),
          a, b, "U Shape"};
}

ShapeResult heart(const ShapeParams& p) {
  const double a = positive_param(p, "a");
  const double b = positive_param(p, "b");
  // a and b can be reported as the size without measuring, because the heart points are already
  // scaled to that box.
  return {polygon_body(_heart_points(a, b)), a, b, "Heart"};
}

}  // namespace detail

}  // namespace shape_generator
