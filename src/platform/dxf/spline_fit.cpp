#include "platform/dxf/spline_fit.h"

#include <cmath>

#include "platform/dxf/document.h"

namespace dxf {

namespace {

bool within_limit(const Vec3& p) {
  return std::fabs(p.x) <= kMaxCoordinate && std::fabs(p.y) <= kMaxCoordinate &&
         std::fabs(p.z) <= kMaxCoordinate;  // also false for NaN
}

// The unit vector along v; none for a zero or not finite v. Divided by its largest component
// first, so tiny or huge components neither underflow nor overflow.
std::optional<Vec3> direction(const Vec3& v) {
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) return std::nullopt;
  double m = std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
  if (m == 0.0) return std::nullopt;
  Vec3 u{v.x / m, v.y / m, v.z / m};
  return u * (1.0 / u.length());
}

// The five-point rule (Piegl & Tiller): the tangent at Q[k] is (1 - a) q[k] + a q[k+1] with
// chords q[k] = Q[k] - Q[k-1] and a = |q[k-1] x q[k]| / (|q[k-1] x q[k]| + |q[k+1] x q[k+2]|).
// At the start the two missing chords are extended linearly, q[0] = 2 q[1] - q[2] and
// q[-1] = 2 q[0] - q[1]; both cross products are then |q[1] x q[2]|, a = 1/2, and the
// tangent is along 3 q[1] - q[2] (at the end, mirrored). `p0` is the end point, `p1` and
// `p2` the next two; along the first chord where that estimate is zero or there is no `p2`.
Vec3 estimated_direction(const Vec3& p0, const Vec3& p1, const Vec3* p2) {
  Vec3 q1 = p1 - p0;
  if (p2) {
    if (auto d = direction(q1 * 3.0 - (*p2 - p1))) return *d;
  }
  return direction(q1).value_or(Vec3{});
}

}  // namespace

Path interpolate_fit_points(const std::vector<Vec3>& fit, const std::optional<Vec3>& start_tangent,
                            const std::optional<Vec3>& end_tangent) {
  if (fit.empty()) return Path();
  for (const auto& p : fit)
    if (!within_limit(p)) {
      Path lines(fit[0]);
      for (std::size_t i = 1; i < fit.size(); ++i) lines.line_to(fit[i]);
      return lines;
    }
  // the points and their chord lengths h[i] = |Q[i+1] - Q[i]| > 0
  std::vector<Vec3> q;
  std::vector<double> h;
  q.reserve(fit.size());
  h.reserve(fit.size());
  q.push_back(fit[0]);
  for (std::size_t i = 1; i < fit.size(); ++i) {
    double l = (fit[i] - q.back()).length();
    if (l > 0.0) {
      q.push_back(fit[i]);
      h.push_back(l);
    }
  }
  const std::size_t n = q.size();
  Path path(q[0]);
  if (n == 1) return path;
  std::optional<Vec3> t0 = start_tangent ? direction(*start_tangent) : std::nullopt;
  std::optional<Vec3> t1 = end_tangent ? direction(*end_tangent) : std::nullopt;
  if (n == 2 && !t0 && !t1) {
    path.line_to(q[1]);
    return path;
  }
  // Parameters are the running chord length, so an end derivative of the total chord length
  // over a parameter of 0 to 1 is a unit vector here.
  std::vector<Vec3> d(n);
  d[0] = t0 ? *t0 : estimated_direction(q[0], q[1], n > 2 ? &q[2] : nullptr);
  d[n - 1] = t1 ? *t1 : estimated_direction(q[n - 1], q[n - 2], n > 2 ? &q[n - 3] : nullptr) * -1.0;
  // Hermite form of the same C2 cubic: the derivatives d[k] at the inner points solve, from
  // equal second derivatives on both sides of Q[k] (rows divided by h[k-1] + h[k]),
  //   a d[k-1] + 2 d[k] + c d[k+1] = 3 (a s[k-1] + c s[k]),
  //   a = h[k] / (h[k-1] + h[k]), c = 1 - a, s[k] = (Q[k+1] - Q[k]) / h[k].
  // Diagonally dominant: the tridiagonal sweep needs no pivots and its divisors stay in [1, 2].
  if (n > 2) {
    std::vector<double> cp(n);  // the sweep's reduced upper diagonal
    for (std::size_t k = 1; k + 1 < n; ++k) {
      double a = h[k] / (h[k - 1] + h[k]), c = 1.0 - a;
      Vec3 s0 = (q[k] - q[k - 1]) * (1.0 / h[k - 1]), s1 = (q[k + 1] - q[k]) * (1.0 / h[k]);
      Vec3 r = (s0 * a + s1 * c) * 3.0;
      double den = 2.0;
      if (k == 1) {
        r = r - d[0] * a;
      } else {
        den -= a * cp[k - 1];
        r = r - d[k - 1] * a;
      }
      if (k + 2 == n) r = r - d[n - 1] * c;
      else cp[k] = c / den;
      d[k] = r * (1.0 / den);
    }
    for (std::size_t k = n - 2; k >= 2; --k) d[k - 1] = d[k - 1] - d[k] * cp[k - 1];
  }
  for (std::size_t k = 0; k + 1 < n; ++k)
    path.curve4_to(q[k + 1], q[k] + d[k] * (h[k] / 3.0), q[k + 1] - d[k + 1] * (h[k] / 3.0));
  return path;
}

}  // namespace dxf
