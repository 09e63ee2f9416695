// Transform attributes and affine matrices.
#include <cmath>
#include <numbers>

#include "common/errors.h"
#include "utils/gcode_generator/svg/svg_internal.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace gcode_generator {

namespace {

// Group 1 is the function name, matched with exact case, and group 2 the raw argument text, which
// must not be empty. Text between matches is skipped without an error.
const re::Regex& transform_re() {
  static const re::Regex rx(R"((matrix|translate|scale|rotate|skewX|skewY)\s*\(([^)]+)\))");
  return rx;
}

double radians(double deg) { return deg * (std::numbers::pi / 180.0); }

// Missing arguments take neutral values, so they change nothing; a matrix with fewer than six
// numbers yields a default AffineMat. Surplus numbers are ignored.
AffineMat entry_matrix(const std::string& name, const std::vector<double>& v) {
  if (name == "matrix") {
    if (v.size() < 6) return {};
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
  }
  if (name == "translate") {
    double tx = v.empty() ? 0.0 : v[0];
    double ty = v.size() >= 2 ? v[1] : 0.0;
    return {1.0, 0.0, 0.0, 1.0, tx, ty};
  }
  if (name == "scale") {
    double sx = v.empty() ? 1.0 : v[0];
    double sy = v.size() >= 2 ? v[1] : sx;
    return {sx, 0.0, 0.0, sy, 0.0, 0.0};
  }
  if (name == "rotate") {
    double ang = v.empty() ? 0.0 : radians(v[0]);
    double ca = std::cos(ang), sa = std::sin(ang);
    if (v.size() >= 3) {
      double rx = v[1], ry = v[2];
      // Moves the centre to the origin, turns, and moves it back. For rotate(90, 10, 0) the
      // offsets are 10 and -10, so the point (10, 0) stays where it is.
      return {ca, sa, -sa, ca, -rx * ca + ry * sa + rx, -rx * sa - ry * ca + ry};
    }
    return {ca, sa, -sa, ca, 0.0, 0.0};
  }
  // skewX / skewY shear as SVG draws them.
  double t = v.empty() ? 0.0 : std::tan(radians(v[0]));
  if (name == "skewX") return {1.0, 0.0, t, 1.0, 0.0, 0.0};
  // Only skewY can arrive here, because the pattern admits no other names.
  return {1.0, t, 0.0, 1.0, 0.0, 0.0};
}

bool finite(const AffineMat& m) {
  return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) && std::isfinite(m.d) &&
         std::isfinite(m.e) && std::isfinite(m.f);
}

}  // namespace

AffineMat _parse_transform_mat(std::string_view t) {
  AffineMat mat;
  if (t.empty()) return mat;
  for (const auto& m : transform_re().finditer(t)) {
    auto vals = svg_detail::find_numbers(m.group(2));
    // Multiplying on the right makes the last listed function act first: "translate(10,0)
    // scale(2)" takes x = 3 to 6 and then to 16.
    mat = _matmul(mat, entry_matrix(m.group(1), vals));
  }
  // Testing the product also catches finite entries that overflow when multiplied.
  if (!finite(mat)) throw ValueError("Number out of range in transform: " + std::string(t));
  return mat;
}

// The product applies b to a point first and a afterwards, so the arguments cannot be swapped.
AffineMat _matmul(const AffineMat& a, const AffineMat& b) {
  return {a.a * b.a + a.c * b.b, a.b * b.a + a.d * b.b,       a.a * b.c + a.c * b.d,
          a.b * b.c + a.d * b.d, a.a * b.e + a.c * b.f + a.e, a.b * b.e + a.d * b.f + a.f};
}

Contour _apply_mat(const AffineMat& mat, const Contour& pts) {
  Contour out;
  out.reserve(pts.size());
  for (const auto& p : pts) {
    Point q{mat.a * p.x + mat.c * p.y + mat.e, mat.b * p.x + mat.d * p.y + mat.f};
    // Finite input can still overflow here, and a single such point rejects the whole contour.
    if (!svg_detail::finite_point(q)) throw ValueError("Coordinate out of range in SVG geometry");
    out.push_back(q);
  }
  return out;
}

}  // namespace gcode_generator
