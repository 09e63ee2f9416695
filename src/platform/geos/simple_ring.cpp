#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "platform/geos/geos.h"
#include "platform/geos/linemerge.h"

namespace tvgeos {

namespace {

// Orientation of p against a->b (1 left, -1 right, 0 on the line), as GEOS's own predicate
// decides it: a double filter settles the clear cases, the library the close ones.
struct Orient {
  GEOSContextHandle_t h;
  int operator()(const Point& a, const Point& b, const Point& p) const {
    const double l = (a.x - p.x) * (b.y - p.y), r = (a.y - p.y) * (b.x - p.x);
    const double det = l - r;
    const double bound = 3.3306690738754716e-16 * (std::fabs(l) + std::fabs(r));
    if (det > bound) return 1;
    if (-det > bound) return -1;
    const int o = GEOSOrientationIndex_r(h, a.x, a.y, b.x, b.y, p.x, p.y);
    if (o == 2) throw Error("orientation failed");
    return o;
  }
};

bool lex_less(const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }
bool same(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }

bool in_box(const Point& a, const Point& b, const Point& q) {
  return q.x >= std::min(a.x, b.x) && q.x <= std::max(a.x, b.x) && q.y >= std::min(a.y, b.y) &&
         q.y <= std::max(a.y, b.y);
}

// Whether segments p and q share any point (GEOS's segment intersection test).
bool touch(const Orient& orient, const Point& p1, const Point& p2, const Point& q1, const Point& q2) {
  if (std::max(q1.x, q2.x) < std::min(p1.x, p2.x) || std::min(q1.x, q2.x) > std::max(p1.x, p2.x) ||
      std::max(q1.y, q2.y) < std::min(p1.y, p2.y) || std::min(q1.y, q2.y) > std::max(p1.y, p2.y))
    return false;
  const int pq1 = orient(p1, p2, q1), pq2 = orient(p1, p2, q2);
  if ((pq1 > 0 && pq2 > 0) || (pq1 < 0 && pq2 < 0)) return false;
  const int qp1 = orient(q1, q2, p1), qp2 = orient(q1, q2, p2);
  if ((qp1 > 0 && qp2 > 0) || (qp1 < 0 && qp2 < 0)) return false;
  if (pq1 == 0 && pq2 == 0 && qp1 == 0 && qp2 == 0)
    return in_box(p1, p2, q1) || in_box(p1, p2, q2) || in_box(q1, q2, p1) || in_box(q1, q2, p2);
  return true;
}

// Two segments meet where a closed line may not.
struct Crossing {};

}  // namespace

// A closed line is simple when no two of its segments meet except neighbours (the last and
// the first included) at their one shared vertex. Repeated points are dropped first. A sweep
// over the vertices in x order keeps the segments it crosses ordered from below; any meeting
// shows first between two segments that are next to each other in that order, so only those
// pairs are tested: n log n, where testing every pair whose boxes overlap is quadratic on
// outlines of long crossing segments.
bool ring_is_simple(const Context& ctx, const std::vector<Point>& line) {
  std::vector<Point> p;
  p.reserve(line.size());
  for (const Point& q : line) {
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) return ring_is_simple_pairwise(ctx, line);
    if (p.empty() || !same(p.back(), q)) p.push_back(q);
  }
  if (p.size() < 5 || !same(p.front(), p.back())) return ring_is_simple_pairwise(ctx, line);
  const Orient orient{ctx.handle()};
  const std::size_t n = p.size() - 1;  // vertices, and as many segments: s_i runs p[i] -> p[i+1]
  auto next = [n](std::size_t i) { return i + 1 == n ? 0 : i + 1; };
  auto prev = [n](std::size_t i) { return i == 0 ? n - 1 : i - 1; };
  auto neighbours = [&](std::size_t a, std::size_t b) { return next(a) == b || next(b) == a; };

  // A vertex met twice is a meeting of segments that are not neighbours.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lex_less(p[a], p[b]); });
  for (std::size_t k = 1; k < n; ++k)
    if (same(p[order[k - 1]], p[order[k]])) return false;
  // Neighbours meet at their shared vertex only, unless one turns back along the other.
  for (std::size_t i = 0; i < n; ++i) {
    const Point &a = p[i], &v = p[next(i)], &b = p[next(next(i))];
    if (orient(a, v, b) == 0 && orient(v, b, a) == 0 && (in_box(a, v, b) || in_box(v, b, a))) return false;
  }

  auto left = [&](std::size_t s) -> const Point& {
    return lex_less(p[s], p[next(s)]) ? p[s] : p[next(s)];
  };
  auto right = [&](std::size_t s) -> const Point& {
    return lex_less(p[s], p[next(s)]) ? p[next(s)] : p[s];
  };
  // Below-first order of segments under the sweep. Only a segment that starts at the sweep's
  // vertex is compared with the others, so the later start point decides; a start point on
  // another segment is a meeting.
  auto below = [&](std::size_t a, std::size_t b) {
    if (a == b) return false;
    const Point &la = left(a), &lb = left(b);
    if (same(la, lb)) {
      const int o = orient(la, right(a), right(b));
      if (o == 0) throw Crossing{};
      return o > 0;
    }
    if (lex_less(la, lb)) {
      const int o = orient(la, right(a), lb);
      if (o == 0) throw Crossing{};
      return o > 0;
    }
    const int o = orient(lb, right(b), la);
    if (o == 0) throw Crossing{};
    return o < 0;
  };
  using Status = std::set<std::size_t, decltype(below)>;
  Status status(below);
  std::vector<Status::iterator> where(n, status.end());
  auto meets = [&](std::size_t a, std::size_t b) {
    return !neighbours(a, b) && touch(orient, p[a], p[next(a)], p[b], p[next(b)]);
  };
  auto check_around = [&](Status::iterator it) {
    if (it != status.begin() && meets(*std::prev(it), *it)) throw Crossing{};
    auto after = std::next(it);
    if (after != status.end() && meets(*it, *after)) throw Crossing{};
  };
  try {
    for (std::size_t v : order) {
      const std::size_t segs[2] = {prev(v), v};  // the two segments at vertex v
      for (std::size_t s : segs) {
        if (!same(right(s), p[v])) continue;
        auto it = where[s];
        auto after = status.erase(it);
        if (after != status.begin() && after != status.end() && meets(*std::prev(after), *after))
          throw Crossing{};
      }
      for (std::size_t s : segs) {
        if (!same(left(s), p[v])) continue;
        auto [it, added] = status.insert(s);
        if (!added) throw Crossing{};
        where[s] = it;
        check_around(it);
      }
    }
  } catch (const Crossing&) {
    return false;
  }
  return true;
}

bool ring_is_simple_pairwise(const Context& ctx, const std::vector<Point>& line) {
  GEOSContextHandle_t h = ctx.handle();
  GEOSCoordSequence* seq =
      ctx.check(GEOSCoordSeq_create_r(h, static_cast<unsigned>(line.size()), 2), "coordinate sequence");
  for (std::size_t i = 0; i < line.size(); ++i)
    GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(i), line[i].x, line[i].y);
  GEOSGeometry* g = GEOSGeom_createLineString_r(h, seq);
  if (!g) ctx.fail("line string");
  const char r = GEOSisRing_r(h, g);
  GEOSGeom_destroy_r(h, g);
  if (r == 2) ctx.fail("ring test");
  return r == 1;
}

}  // namespace tvgeos
