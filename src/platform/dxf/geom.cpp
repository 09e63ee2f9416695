/*
 * Measures, transforms and flattens paths made of lines and Bezier curves, builds arcs and circles
 * as cubic curves, and sorts outlines into groups of an outer shape with its holes. A segment
 * stores its end and control points but not its start, so the code that walks a path carries the
 * previous end along in `cur`. Flattening draws on a chain of point budgets kept per thread, which
 * can also stop the work. Grouping takes flattened paths or ready polylines, turns both into the
 * same polygon records and nests them by box and by sampled points.
 */
#include "platform/dxf/geom.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <unordered_map>

#include "common/box_index.h"

namespace dxf {

namespace {

// The equality test comes first so that two equal infinities match; their difference would be NaN.
// `rel` scales with the larger magnitude, while `abs` is the floor that lets values near zero
// compare equal.
bool close_enough(double a, double b, double rel, double abs) {
  if (a == b) return true;
  if (std::isinf(a) || std::isinf(b)) return false;
  double diff = std::fabs(a - b);
  return diff <= std::max(rel * std::max(std::fabs(a), std::fabs(b)), abs);
}

Vec3 lerp(const Vec3& a, const Vec3& b, double t) { return a + (b - a) * t; }

// `p0` is the end of the previous segment. A Curve3 uses `ctrl1` alone, every other kind is
// evaluated as a cubic.
Vec3 bezier_point(const Vec3& p0, const Segment& s, double t) {
  double u = 1.0 - t;
  if (s.kind == SegKind::Curve3) return p0 * (u * u) + s.ctrl1 * (2 * u * t) + s.end * (t * t);
  return p0 * (u * u * u) + s.ctrl1 * (3 * u * u * t) + s.ctrl2 * (3 * u * t * t) +
         s.end * (t * t * t);
}

// Subdivision depth cap: guards against non-finite points, which never meet the test.
constexpr int kMaxDepth = 16;

[[noreturn]] void too_many_points() {
  throw TooManyPoints("Drawing too complex: curves need more than the limit of points");
}

// Appends the end `b` of each accepted chord and never its start, so the caller must have stored
// `a` already. The left half is done before the right, which keeps the points in curve order. At
// the depth cap one call can give up to 2^16 = 65536 points, hence the check of `limit` before
// each is stored.
void subdivide(const Vec3& p0, const Segment& s, const Vec3& a, const Vec3& b, double ta,
               double tb, double distance, int depth, std::vector<Vec3>& out, std::size_t limit) {
  double tm = (ta + tb) * 0.5;
  Vec3 mid = bezier_point(p0, s, tm);
  Vec3 chk = lerp(a, b, 0.5);
  if (depth >= kMaxDepth || (chk - mid).length() < distance) {
    if (out.size() >= limit) too_many_points();
    out.push_back(b);
    return;
  }
  subdivide(p0, s, a, mid, ta, tm, distance, depth + 1, out, limit);
  subdivide(p0, s, mid, b, tm, tb, distance, depth + 1, out, limit);
}

// Innermost budget of this thread; the enclosing ones are reached through `outer_`. Null when no
// budget is in force.
thread_local FlattenBudget* g_budget = nullptr;

// Parameters in (0, 1) where one coordinate of a Bezier segment has a turning point.
void extremes_1d(double p0, double p1, double p2, double p3, SegKind kind,
                 std::vector<double>& ts) {
  // The ends 0 and 1 are left out because the bounding box takes the segment's end points anyway.
  auto keep = [&](double t) {
    if (t > 0.0 && t < 1.0) ts.push_back(t);
  };
  if (kind == SegKind::Curve3) {
    // Zero of the quadratic's derivative. For 0, 1, 0 it gives (0 - 1) / (0 - 2 + 0) = 0.5; a zero
    // denominator means the coordinate changes at a constant rate and has no single turning point.
    double den = p0 - 2 * p1 + p2;
    if (den != 0.0) keep((p0 - p1) / den);
    return;
  }
  // A third of the cubic's derivative, written as a*t^2 + b*t + c. For 0, 1, 1, 0 the differences
  // are 1, 0, -1, so a = 0, b = -2, c = 1, and the linear case below finds t = 0.5.
  double d0 = p1 - p0, d1 = p2 - p1, d2 = p3 - p2;
  double a = d0 - 2 * d1 + d2, b = 2 * (d1 - d0), c = d0;
  if (std::fabs(a) < 1e-15) {
    if (b != 0.0) keep(-c / b);
    return;
  }
  double disc = b * b - 4 * a * c;
  if (disc < 0) return;
  double sq = std::sqrt(disc);
  keep((-b + sq) / (2 * a));
  keep((-b - sq) / (2 * a));
}

}  // namespace

double Vec3::length() const { return std::sqrt(x * x + y * y + z * z); }

// A zero vector comes back unchanged, so callers can't count on unit length.
Vec3 Vec3::normalized() const {
  double l = length();
  return l == 0.0 ? *this : Vec3{x / l, y / l, z / l};
}

bool Vec3::isclose(const Vec3& o, double rel, double abs) const {
  return close_enough(x, o.x, rel, abs) && close_enough(y, o.y, rel, abs) &&
         close_enough(z, o.z, rel, abs);
}

Matrix44::Matrix44() : m_{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}

// Points are row vectors here, so the offset sits in row 3, where transform() adds it.
Matrix44 Matrix44::translate(double dx, double dy, double dz) {
  Matrix44 m;
  m.set(3, 0, dx);
  m.set(3, 1, dy);
  m.set(3, 2, dz);
  return m;
}

Matrix44 Matrix44::scale(double sx, double sy, double sz) {
  Matrix44 m;
  m.set(0, 0, sx);
  m.set(1, 1, sy);
  m.set(2, 2, sz);
  return m;
}

// Angle in radians, counterclockwise for positive values: with a = pi/2 the point (1, 0) goes to
// (0, 1).
Matrix44 Matrix44::z_rotate(double a) {
  Matrix44 m;
  double c = std::cos(a), s = std::sin(a);
  m.set(0, 0, c);
  m.set(0, 1, s);
  m.set(1, 0, -s);
  m.set(1, 1, c);
  return m;
}

Matrix44 Matrix44::from_affine(const AffineMat& a) {
  Matrix44 m;
  m.set(0, 0, a.a);
  m.set(0, 1, a.b);
  m.set(1, 0, a.c);
  m.set(1, 1, a.d);
  m.set(3, 0, a.e);
  m.set(3, 1, a.f);
  return m;
}

// Keeps only the x and y parts; whatever the matrix does with z is dropped. A matrix made by
// from_affine() comes back with the same six values.
AffineMat Matrix44::to_affine() const {
  return {get(0, 0), get(0, 1), get(1, 0), get(1, 1), get(3, 0), get(3, 1)};
}

// With row vectors the left factor acts first: (A * B).transform(p) is A followed by B.
Matrix44 Matrix44::operator*(const Matrix44& o) const {
  Matrix44 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += get(i, k) * o.get(k, j);
      r.set(i, j, s);
    }
  return r;
}

// The fourth column is not read and nothing is divided by w, so only affine matrices are applied
// in full.
Vec3 Matrix44::transform(const Vec3& p) const {
  return {p.x * get(0, 0) + p.y * get(1, 0) + p.z * get(2, 0) + get(3, 0),
          p.x * get(0, 1) + p.y * get(1, 1) + p.z * get(2, 1) + get(3, 1),
          p.x * get(0, 2) + p.y * get(1, 2) + p.z * get(2, 2) + get(3, 2)};
}

void Box2::extend(double x, double y) {
  if (!has_data) {
    min_x = max_x = x;
    min_y = max_y = y;
    has_data = true;
    return;
  }
  min_x = std::min(min_x, x);
  min_y = std::min(min_y, y);
  max_x = std::max(max_x, x);
  max_y = std::max(max_y, y);
}

// An empty box must be skipped, or its unset corners would be taken as real points.
void Box2::extend(const Box2& o) {
  if (!o.has_data) return;
  extend(o.min_x, o.min_y);
  extend(o.max_x, o.max_y);
}

bool Path::has_curves() const {
  return std::any_of(segs_.begin(), segs_.end(),
                     [](const Segment& s) { return s.kind != SegKind::Line; });
}

bool Path::is_closed() const { return !segs_.empty() && start_.isclose(end()); }

void Path::close() {
  if (!is_closed()) line_to(start_);
}

// An affine map of a Bezier curve is the curve of the mapped control points, so curves stay exact
// and need no flattening. The new path is built from its start alone, which is why the layer has
// to be copied separately.
Path Path::transform(const Matrix44& m) const {
  Path p(m.transform(start_));
  p.segs_.reserve(segs_.size());
  for (const auto& s : segs_)
    p.segs_.push_back({s.kind, m.transform(s.end), m.transform(s.ctrl1), m.transform(s.ctrl2)});
  p.layer = layer;
  return p;
}

Path Path::transform(const AffineMat& a) const { return transform(Matrix44::from_affine(a)); }

// Budgets form a stack through `g_budget`: each must end on the thread that made it and in reverse
// order of creation, since the destructor simply restores the outer one.
FlattenBudget::FlattenBudget(std::size_t max_points) : outer_(g_budget), max_(max_points) {
  g_budget = this;
}
FlattenBudget::FlattenBudget(std::size_t max_points, cancel::Token stop)
    : outer_(g_budget), max_(max_points), stop_(std::move(stop)) {
  g_budget = this;
}
FlattenBudget::~FlattenBudget() { g_budget = outer_; }

// The tightest budget of the chain decides, so an inner budget can't grant more than an outer one
// has left. Without any budget the general cap applies.
std::size_t FlattenBudget::available() {
  std::size_t n = kMaxFlattenPoints;
  for (const FlattenBudget* b = g_budget; b; b = b->outer_) n = std::min(n, b->left());
  return n;
}

void FlattenBudget::check_stop() {
  for (const FlattenBudget* b = g_budget; b; b = b->outer_)
    if (b->stop_) b->stop_->throw_if_stopped();
}

// The check comes before any counter changes, so a refused charge leaves the whole chain as it
// was.
void FlattenBudget::charge(std::size_t n) {
  if (n > available()) too_many_points();
  for (FlattenBudget* b = g_budget; b; b = b->outer_) b->used_ += n;
}

// The limit is read once and the points are charged at the end, so a flattening that throws uses
// up no budget. Each curve is first cut into `n` equal parameter pieces: a symmetric S-curve
// passes through the middle of its own chord, and tested as one piece it would be taken for a
// straight line.
std::vector<Vec3> Path::flattening(double distance, int segments) const {
  FlattenBudget::check_stop();
  const std::size_t limit = FlattenBudget::available();
  if (segs_.size() + 1 > limit) too_many_points();
  std::vector<Vec3> out;
  out.reserve(segs_.size() + 1);
  out.push_back(start_);
  Vec3 cur = start_;
  int n = std::clamp(segments, 1, 1024);
  for (const auto& s : segs_) {
    if (s.kind == SegKind::Line) {
      if (out.size() >= limit) too_many_points();
      out.push_back(s.end);
    } else {
      Vec3 a = cur;
      for (int i = 1; i <= n; ++i) {
        double ta = double(i - 1) / n, tb = double(i) / n;
        // The last piece ends on the stored end point instead of an evaluated one, so rounding
        // can't open a gap to the next segment.
        Vec3 b = i == n ? s.end : bezier_point(cur, s, tb);
        subdivide(cur, s, a, b, ta, tb, distance, 0, out, limit);
        a = b;
      }
    }
    cur = s.end;
  }
  FlattenBudget::charge(out.size());
  return out;
}

// Counts the points from the curves' second derivatives, one for the start, one per line and n *
// 2^depth per curve, assuming the deepest split everywhere. It must follow flattening() in its
// clamp, depth cap and distance test, or it stops being an upper bound.
std::size_t Path::flattening_bound(double distance, int segments) const {
  const int n = std::clamp(segments, 1, 1024);
  std::size_t total = 1;
  // Saturates at SIZE_MAX, so a huge path can't wrap round to a small count.
  auto add = [&total](std::size_t k) { total = k > SIZE_MAX - total ? SIZE_MAX : total + k; };
  Vec3 cur = start_;
  for (const auto& s : segs_) {
    if (s.kind == SegKind::Line) {
      add(1);
    } else {
      // |B''| is linear in t, so largest at an end; the flattening's test at the middle of a
      // chord of parameter length h is h^2/8 |B''(t)| exactly for curves of degree 3 or less
      const double m =
          s.kind == SegKind::Curve3
              ? 2 * (cur - s.ctrl1 * 2 + s.end).length()
              : 6 * std::max((cur - s.ctrl1 * 2 + s.ctrl2).length(), (s.ctrl1 - s.ctrl2 * 2 + s.end).length());
      double scale = 0;
      for (const Vec3* v : std::initializer_list<const Vec3*>{&cur, &s.ctrl1, &s.ctrl2, &s.end})
        scale = std::max({scale, std::fabs(v->x), std::fabs(v->y), std::fabs(v->z)});
      // what rounding in the evaluated points may add to the tested distance, with room
      const double slack = 1e-13 * scale;
      int depth = 0;
      // Written as a negated comparison so that a NaN distance also lands here, together with
      // zero, negative and too fine ones; all get the full depth.
      if (!std::isfinite(m) || !std::isfinite(scale) || !(distance > slack)) {
        depth = kMaxDepth;
      } else {
        double h = 1.0 / n;
        // Each halving of h quarters the deviation. With m = 8, n = 4 and distance 0.01 the values
        // are 0.0625, 0.0156 and 0.0039, so depth is 2 and the curve counts 4 << 2 = 16 points.
        while (depth < kMaxDepth && !(h * h / 8 * m + slack < distance)) {
          h /= 2;
          ++depth;
        }
      }
      add(static_cast<std::size_t>(n) << depth);
    }
    cur = s.end;
  }
  return total;
}

// A coordinate is extreme either at a segment's end or where its derivative is zero, so those
// points are enough for the box. The turning points of x and y share one list; each lies on the
// curve, so extending both axes with it can't make the box too large.
Box2 Path::bbox() const {
  Box2 box;
  box.extend(start_.x, start_.y);
  Vec3 cur = start_;
  std::vector<double> ts;
  for (const auto& s : segs_) {
    box.extend(s.end.x, s.end.y);
    if (s.kind != SegKind::Line) {
      ts.clear();
      extremes_1d(cur.x, s.ctrl1.x, s.ctrl2.x, s.end.x, s.kind, ts);
      extremes_1d(cur.y, s.ctrl1.y, s.ctrl2.y, s.end.y, s.kind, ts);
      for (double t : ts) {
        Vec3 p = bezier_point(cur, s, t);
        box.extend(p.x, p.y);
      }
    }
    cur = s.end;
  }
  return box;
}

// 64 quarter turns, that is 16 full turns.
constexpr double kMaxArcQuarters = 64;

// Appends the arc from a0 to a1 (radians) as cubics of at most about a quarter turn each. `major`
// and `minor` are the half-axis vectors. If the path already has segments and no connecting line
// is asked for, the first curve starts at the path's current end, which must therefore already be
// the arc's start.
void append_ellipse_arc(Path& p, const Vec3& center, const Vec3& major, const Vec3& minor,
                        double a0, double a1, bool connect_with_line) {
  double sweep = a1 - a0;
  // The 1e-9 keeps rounding from adding a piece: a sweep a hair over pi still counts as 2
  // quarters, not 3.
  const double quarters = std::ceil(std::fabs(sweep) / (M_PI / 2) - 1e-9);
  // a sweep that is not finite, or of many turns, is no arc of a drawing
  if (!(quarters <= kMaxArcQuarters)) throw ValueError("arc sweep is not finite or too large");
  int count = std::max(1, static_cast<int>(quarters));
  double step = sweep / count;
  // Length of the control arms relative to the radius, about 0.5523 for a quarter turn. It takes
  // the sign of `step`, so clockwise sweeps need no case of their own.
  double k = 4.0 / 3.0 * std::tan(step / 4.0);
  auto at = [&](double cx, double cy) { return center + major * cx + minor * cy; };
  Vec3 first = at(std::cos(a0), std::sin(a0));
  if (connect_with_line) {
    if (!p.end().isclose(first)) p.line_to(first);
  } else if (p.size() == 0) {
    p.move_to(first);
  }
  for (int i = 0; i < count; ++i) {
    // The last piece ends at a1 itself, not at a sum of steps that carries rounding.
    double s = a0 + step * i, e = i + 1 == count ? a1 : s + step;
    double cs = std::cos(s), ss = std::sin(s), ce = std::cos(e), se = std::sin(e);
    p.curve4_to(at(ce, se), at(cs - k * ss, ss + k * cs), at(ce + k * se, se - k * ce));
  }
}

Path unit_circle(int count) {
  Path p(Vec3{1, 0, 0});
  count = std::max(1, count);
  double step = 2 * M_PI / count;
  double k = 4.0 / 3.0 * std::tan(step / 4.0);
  for (int i = 0; i < count; ++i) {
    double s = step * i, e = i + 1 == count ? 2 * M_PI : step * (i + 1);
    double cs = std::cos(s), ss = std::sin(s), ce = std::cos(e), se = std::sin(e);
    // sin(2 * pi) is not exactly zero in floating point; setting the end by hand makes the circle
    // close on its start point exactly.
    if (i + 1 == count) ce = 1.0, se = 0.0;
    p.curve4_to({ce, se, 0}, {cs - k * ss, ss + k * cs, 0}, {ce + k * se, se - k * ce, 0});
  }
  return p;
}

namespace {

struct Poly {
  std::vector<Point> pts;
  Box2 box;
  double area = 0;
};

// Even-odd rule: counts the edges crossed by a ray towards +x. The strict comparison on both ends
// counts a shared vertex once and passes over horizontal edges, so the division never sees a zero
// height. An empty polygon gives false.
bool point_in_poly(const std::vector<Point>& poly, const Point& p) {
  bool inside = false;
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point &a = poly[i], &b = poly[j];
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x)
      inside = !inside;
  }
  return inside;
}

bool box_inside(const Box2& in, const Box2& out) {
  return in.min_x >= out.min_x && in.max_x <= out.max_x && in.min_y >= out.min_y &&
         in.max_y <= out.max_y;
}

// Inside when the inner box fits and most of its vertices lie inside the outer polygon
// (vertices on a shared edge vote either way).
// Containment work (index nodes looked at and points tested) one grouping may spend, about
// half a second: outlines nested in each other find their holder first and cost the index's
// depth each; only outlines lying in the boxes of many others that do not hold them add up.
constexpr uint64_t kGroupingWork = 300'000'000;

// Tests a sample of the inner vertices and needs a strict majority. With 100 vertices the step is
// 6, so 17 are tested and 9 must lie inside.
bool contains(const Poly& outer, const Poly& inner) {
  if (!box_inside(inner.box, outer.box) || outer.pts.size() < 3) return false;
  size_t step = std::max<size_t>(1, inner.pts.size() / 16), in = 0, total = 0;
  for (size_t i = 0; i < inner.pts.size(); i += step, ++total)
    if (point_in_poly(outer.pts, inner.pts[i])) ++in;
  return total > 0 && in * 2 > total;
}

}  // namespace

namespace {
std::vector<std::vector<std::size_t>> group_polys(std::vector<Poly> polys);
}  // namespace

// The points are an approximation within 0.01, but the box is measured on the true curves. The
// flattening is charged to the budgets in force.
std::vector<std::vector<std::size_t>> group_path_indices(const std::vector<const Path*>& paths) {
  std::vector<Poly> polys(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::vector<Vec3> flat = paths[i]->flattening(0.01);
    polys[i].pts.reserve(flat.size());
    for (const auto& v : flat) polys[i].pts.push_back({v.x, v.y});
    polys[i].box = paths[i]->bbox();
  }
  return group_polys(std::move(polys));
}

std::vector<std::vector<std::size_t>> group_polyline_indices(const std::vector<const std::vector<Point>*>& lines) {
  std::vector<Poly> polys(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    FlattenBudget::check_stop();
    polys[i].pts = *lines[i];
    for (const Point& p : polys[i].pts) polys[i].box.extend(p.x, p.y);
  }
  return group_polys(std::move(polys));
}

namespace {

// Places outlines from the largest box to the smallest, so a holder is placed before what it holds
// and the latest placed holder is the tightest. Even depth starts a group, odd depth is a hole in
// its parent. A plate with a hole and an island in that hole has depths 0, 1, 2 and gives two
// groups: plate with hole, and island.
std::vector<std::vector<std::size_t>> group_polys(std::vector<Poly> polys) {
  const size_t n = polys.size();
  // Area of the bounding box, not of the outline; it only serves the ordering.
  for (auto& p : polys) p.area = (p.box.max_x - p.box.min_x) * (p.box.max_y - p.box.min_y);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return polys[a].area > polys[b].area; });

  // Equal outlines (same box, same points) answer every containment test alike, so each
  // kind is indexed and tested once; a pile of copies costs what one copy costs.
  std::vector<uint32_t> kind(n);
  std::vector<size_t> first_of_kind;
  {
    // Only narrows the search; same() decides, so a collision costs time but can't merge different
    // outlines.
    auto hash = [&](size_t i) {
      const Box2& b = polys[i].box;
      size_t h = std::hash<double>()(b.min_x) ^ (std::hash<double>()(b.max_y) << 1) ^ polys[i].pts.size();
      for (const auto& p : polys[i].pts) h = h * 1000003u ^ std::hash<double>()(p.x) ^ (std::hash<double>()(p.y) << 7);
      return h;
    };
    auto same = [&](size_t a, size_t b) {
      const Box2 &x = polys[a].box, &y = polys[b].box;
      return x.min_x == y.min_x && x.min_y == y.min_y && x.max_x == y.max_x && x.max_y == y.max_y &&
             polys[a].pts == polys[b].pts;
    };
    std::unordered_map<size_t, std::vector<uint32_t>> by_hash;
    for (size_t i = 0; i < n; ++i) {
      auto& bucket = by_hash[hash(i)];
      uint32_t k = UINT32_MAX;
      for (uint32_t c : bucket)
        if (same(first_of_kind[c], i)) {
          k = c;
          break;
        }
      if (k == UINT32_MAX) {
        k = static_cast<uint32_t>(first_of_kind.size());
        first_of_kind.push_back(i);
        bucket.push_back(k);
      }
      kind[i] = k;
    }
  }
  std::vector<BoxIndex::Box> kind_boxes;
  for (size_t i : first_of_kind) {
    const Box2& b = polys[i].box;
    kind_boxes.push_back({b.min_x, b.min_y, b.max_x, b.max_y});
  }
  BoxIndex index(kind_boxes);

  std::vector<long> parent(n, -1);
  std::vector<int> depth(n, 0);
  // The path of each kind placed last: of equal verdicts, the latest placed path wins. A
  // kind's rank in the index is the order position of that path.
  std::vector<long> latest(first_of_kind.size(), -1);
  uint64_t work = 0;
  for (size_t pos = 0; pos < n; ++pos) {
    if (pos % 1024 == 0) FlattenBudget::check_stop();
    const size_t idx = order[pos];
    const Box2& b = polys[idx].box;
    // the smallest already placed path that contains this one: the latest placed of those
    // whose box holds its box and whose outline holds most of its points, latest first
    index.latest_containing(
        {b.min_x, b.min_y, b.max_x, b.max_y},
        [&](uint32_t k) {
          // `latest[k]` is -1 until a path of that kind is placed, so the cast holds only for
          // kinds already raised in the index.
          const size_t j = static_cast<size_t>(latest[k]);
          // contains() tests about 16 sampled points, each against every edge of the outer
          // outline.
          work += 16 * polys[j].pts.size();
          if (work > kGroupingWork) throw std::runtime_error("too many overlapping outlines to group");
          // True asks for the next candidate; false ends the search once the parent is found.
          if (!contains(polys[j], polys[idx])) return true;
          parent[idx] = static_cast<long>(j);
          depth[idx] = depth[j] + 1;
          return false;
        },
        work);
    if (work > kGroupingWork) throw std::runtime_error("too many overlapping outlines to group");
    // Done after the search, so a path can't become its own parent. `latest` and the rank in the
    // index must change together.
    latest[kind[idx]] = static_cast<long>(idx);
    index.raise(kind[idx], static_cast<int64_t>(pos));
  }
  std::vector<std::vector<std::size_t>> groups;
  std::vector<long> group_of(n, -1);
  // Two passes, because a hole may come before its outline in the input. The first gives each
  // even-depth path its group in input order; the parent of an odd-depth path has even depth, so
  // the second pass finds `group_of` set.
  for (size_t i = 0; i < n; ++i)
    if (depth[i] % 2 == 0) {
      group_of[i] = static_cast<long>(groups.size());
      groups.push_back({i});
    }
  for (size_t i = 0; i < n; ++i)
    if (depth[i] % 2 == 1) groups[group_of[parent[i]]].push_back(i);
  return groups;
}

}  // namespace

// Returns copies of the paths, the outer outline first in each group.
std::vector<std::vector<Path>> group_paths(const std::vector<Path>& paths) {
  std::vector<const Path*> ptrs;
  ptrs.reserve(paths.size());
  for (const auto& p : paths) ptrs.push_back(&p);
  std::vector<std::vector<Path>> groups;
  for (const auto& g : group_path_indices(ptrs)) {
    std::vector<Path>& out = groups.emplace_back();
    for (std::size_t i : g) out.push_back(paths[i]);
  }
  return groups;
}

}  // namespace dxf
