/*
 * Maps a design rectangle from its part frame to the machine and back to bitmap pixels, and builds
 * the preview's transform and corner text. A RasterPlacement made from the instance's translation,
 * rotation and parent matrix supplies the forward mapping. For the machine side, corners go
 * through the full chain: their bounds give the box to scan, and three of them fix the
 * machine-to-pixel map. The preview side stops at the sheet frame, before the machine projector.
 * Unreadable numbers throw, while degenerate geometry returns no value.
 */
#include "utils/gcode_generator/raster/raster_placement.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "common/regex.h"

namespace gcode_generator {

namespace {

// A decimal as placement values are written: optional minus, digits with at most one point, an
// optional exponent. Anything else the pattern lets through ("-", "1.2.3", "e") fails.
double read_decimal(const std::string& run) {
  static const re::Regex decimal(R"(-?(?:\d+\.?\d*|\.\d+)(?:[eE]-?\d+)?)");
  if (!decimal.fullmatch(run)) throw ValueError("could not convert string to float: '" + run + "'");
  double v = pyvalue::parse_float(run);
  if (!std::isfinite(v)) throw ValueError("Raster placement translation is not finite: '" + run + "'");
  return v;
}

}  // namespace

// "translate(10,20)" gives no value, since the pattern wants white space between the numbers,
// while "translate(1.2.3 4)" matches and then throws in read_decimal. Text after the closing
// bracket is ignored.
std::optional<std::pair<double, double>> _read_instance_translation(std::string_view transform_str) {
  static const re::Regex pattern(R"(translate\(\s*([-\d.eE]+)\s+([-\d.eE]+)\s*\))");
  auto m = pattern.match(transform_str);
  if (!m) return std::nullopt;
  return std::pair{read_decimal(m->group(1)), read_decimal(m->group(2))};
}

RasterPlacement::RasterPlacement(double tx, double ty, double rotation_deg,
                                 const AffineMat& parent_mat, const Point& origin_anchor,
                                 const Json& axis_basis)
    : tx_(tx),
      ty_(ty),
      rotation_deg_(rotation_deg),
      p_(parent_mat),
      to_machine_(_build_machine_projector(origin_anchor, axis_basis)) {
  // NaN and infinity are refused before cos and sin could spread NaN into the mapped points.
  if (!std::isfinite(rotation_deg)) throw ValueError("math domain error");
  double R = rotation_deg * M_PI / 180.0;
  cR_ = std::cos(R);
  sR_ = std::sin(R);
}

std::optional<Affine6> _solve_affine(const std::pair<Point, Point>& p1,
                                     const std::pair<Point, Point>& p2,
                                     const std::pair<Point, Point>& p3) {
  const double x1 = p1.first.x, y1 = p1.first.y, x2 = p2.first.x, y2 = p2.first.y;
  const double x3 = p3.first.x, y3 = p3.first.y;
  // Twice the signed area of the source triangle: (0,0), (50,0), (0,20) give 1000. Collinear or
  // coincident points bring it to about zero, where the divisions below would blow up.
  const double det = x1 * (y2 - y3) + x2 * (y3 - y1) + x3 * (y1 - y2);
  if (std::fabs(det) < 1e-9) return std::nullopt;
  // Takes one image coordinate of the three points and returns its x factor, y factor and
  // constant, so one call serves x and another y.
  auto solve = [&](double m1, double m2, double m3) {
    return std::array<double, 3>{
        (m1 * (y2 - y3) + m2 * (y3 - y1) + m3 * (y1 - y2)) / det,
        (x1 * (m2 - m3) + x2 * (m3 - m1) + x3 * (m1 - m2)) / det,
        (x1 * (y2 * m3 - y3 * m2) + x2 * (y3 * m1 - y1 * m3) + x3 * (y1 * m2 - y2 * m1)) / det};
  };
  auto X = solve(p1.second.x, p2.second.x, p3.second.x);
  auto Y = solve(p1.second.y, p2.second.y, p3.second.y);
  return Affine6{X[0], X[1], X[2], Y[0], Y[1], Y[2]};
}

// The box is square to the machine axes, so it outgrows a rotated design: 10 x 10 mm turned by 45
// degrees needs about 14.14 x 14.14.
MachineGeometry _machine_geometry(const RasterPlacement& pl, const DesignRect& r) {
  MachineGeometry g{};
  g.all_mc = {pl._get_machine_coords(r.offset_x, r.offset_y),
              pl._get_machine_coords(r.offset_x + r.width_mm, r.offset_y),
              pl._get_machine_coords(r.offset_x + r.width_mm, r.offset_y + r.height_mm),
              pl._get_machine_coords(r.offset_x, r.offset_y + r.height_mm)};
  // min()/max() over the list keep the first value on ties.
  g.m_min_x = g.m_max_x = g.all_mc[0].x;
  g.m_min_y = g.m_max_y = g.all_mc[0].y;
  for (const Point& p : g.all_mc) {
    if (p.x < g.m_min_x) g.m_min_x = p.x;
    if (p.x > g.m_max_x) g.m_max_x = p.x;
    if (p.y < g.m_min_y) g.m_min_y = p.y;
    if (p.y > g.m_max_y) g.m_max_y = p.y;
  }
  g.machine_corners = {Point{g.m_min_x, g.m_min_y}, Point{g.m_max_x, g.m_min_y},
                       Point{g.m_max_x, g.m_max_y}, Point{g.m_min_x, g.m_max_y}};
  return g;
}

std::optional<Affine6> _machine_to_pixel_map(const RasterPlacement& pl, const DesignRect& r,
                                             int iw, int ih) {
  // Forward map from millimetres inside the rectangle, measured from its offset corner, to the
  // machine. A zero width or height returns here, so the divisions by them further down never meet
  // zero.
  auto m_mat = _solve_affine(
      {Point{0.0, 0.0}, pl._get_machine_coords(r.offset_x, r.offset_y)},
      {Point{r.width_mm, 0.0}, pl._get_machine_coords(r.offset_x + r.width_mm, r.offset_y)},
      {Point{0.0, r.height_mm}, pl._get_machine_coords(r.offset_x, r.offset_y + r.height_mm)});
  if (!m_mat) return std::nullopt;
  const auto [A, B, C, D, E, F] = *m_mat;
  const double det = A * E - B * D;
  if (std::fabs(det) < 1e-9) return std::nullopt;
  // The forward map inverted, then scaled from millimetres to pixels: 500 columns over 50 mm make
  // sx 10.
  const double iA = E / det, iB = -B / det, iC = (B * F - E * C) / det;
  const double iD = -D / det, iE = A / det, iF = (D * C - A * F) / det;
  const double sx = iw / r.width_mm, sy = ih / r.height_mm;
  return Affine6{iA * sx, iB * sx, iC * sx, iD * sy, iE * sy, iF * sy};
}

std::array<Point, 4> _overlay_corners(const RasterPlacement& pl, const DesignRect& r) {
  auto g = [&](double bx, double by) {
    Point s = pl._to_sheet(bx, by);
    return pl._elem_to_global(s.x, s.y);
  };
  return {g(r.offset_x, r.offset_y), g(r.offset_x + r.width_mm, r.offset_y),
          g(r.offset_x + r.width_mm, r.offset_y + r.height_mm), g(r.offset_x, r.offset_y + r.height_mm)};
}

std::string _overlay_img_tf(const RasterPlacement& pl, const DesignRect& r) {
  using pyvalue::format_fixed;
  const AffineMat& p = pl.parent_mat();
  std::string s = "matrix(";
  // SVG applies the list from right to left: offset, rotation, translation, parent matrix, the
  // same order as _to_sheet followed by _elem_to_global.
  for (double v : {p.a, p.b, p.c, p.d, p.e}) s += format_fixed(v, 6) + " ";
  s += format_fixed(p.f, 6) + ") translate(" + format_fixed(pl.tx(), 3) + " " +
       format_fixed(pl.ty(), 3) + ") rotate(" + pyvalue::repr_float(pl.rotation_deg()) +
       ") translate(" + format_fixed(r.offset_x, 3) + " " + format_fixed(r.offset_y, 3) + ")";
  return s;
}

std::string _pts_str(const std::array<Point, 4>& corners) {
  std::string s;
  for (const Point& c : corners) {
    if (!s.empty()) s += ' ';
    s += pyvalue::format_fixed(c.x, 3) + "," + pyvalue::format_fixed(c.y, 3);
  }
  return s;
}

}  // namespace gcode_generator
