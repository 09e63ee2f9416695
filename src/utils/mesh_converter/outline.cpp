// Plane sections and projections of an indexed mesh as 2-D outlines.
#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "common/box_index.h"
#include "platform/geos/geos.h"
#include "utils/mesh_converter/mesh_converter.h"

namespace mesh_converter {

namespace {

// The plane's 2-D frame: Z -> (x, y), X -> (y, z), Y -> (x, z).
std::array<int, 2> frame(int axis) {
  if (axis == 2) return {0, 1};
  if (axis == 0) return {1, 2};
  return {0, 2};
}

double signed_area(const std::vector<P2>& r) {
  double a = 0;
  for (size_t i = 0, n = r.size(); i < n; ++i) {
    const P2& p = r[i];
    const P2& q = r[(i + 1) % n];
    a += p[0] * q[1] - q[0] * p[1];
  }
  return a / 2;
}

bool inside(const std::vector<P2>& ring, const P2& pt) {
  bool in = false;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const P2& a = ring[i];
    const P2& b = ring[j];
    if ((a[1] > pt[1]) != (b[1] > pt[1]) && pt[0] < (b[0] - a[0]) * (pt[1] - a[1]) / (b[1] - a[1]) + a[0]) in = !in;
  }
  return in;
}

BoxIndex::Box box_of(const std::vector<P2>& r) {
  BoxIndex::Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const auto& p : r) {
    b.x0 = std::min(b.x0, p[0]);
    b.y0 = std::min(b.y0, p[1]);
    b.x1 = std::max(b.x1, p[0]);
    b.y1 = std::max(b.y1, p[1]);
  }
  return b;
}

// Point tests and candidates one section may spend on the nesting of its rings: far more
// than a drawing of thousands of nested rings needs, far less than the square of a pile of
// rings that all enclose each other.
constexpr uint64_t kNestingWork = 50'000'000;

// Even-odd: a ring inside an even number of others fills, inside an odd number it is a hole.
// Only larger rings whose box holds the ring's box can enclose it; the box index finds them.
double nested_area(const std::vector<std::vector<P2>>& rings, const cancel::Token& stop) {
  std::vector<double> a(rings.size());
  std::vector<BoxIndex::Box> boxes(rings.size());
  std::vector<size_t> order(rings.size());
  for (size_t i = 0; i < rings.size(); ++i) {
    a[i] = std::fabs(signed_area(rings[i]));
    boxes[i] = box_of(rings[i]);
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a[x] > a[y]; });
  std::vector<size_t> rank(rings.size());
  for (size_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
  const BoxIndex index(boxes);
  uint64_t work = 0;
  cancel::Checker check(stop, 64);
  double total = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    check.tick();
    size_t i = order[k];
    int depth = 0;
    index.containing(boxes[i], [&](uint32_t j) {
      if (rank[j] >= k) return true;
      work += 1 + rings[j].size();
      if (work > kNestingWork) throw std::runtime_error("the section has too many nested curves");
      if (inside(rings[j], rings[i][0])) ++depth;
      return true;
    });
    total += depth % 2 == 0 ? a[i] : -a[i];
  }
  return total;
}

}  // namespace

Outline section(const Mesh& m, int axis, double at, const cancel::Token& stop) {
  cancel::Checker check(stop);
  const std::array<int, 2> fr = frame(axis);
  const int u = fr[0], v = fr[1];
  // Each crossed edge becomes one point, computed from its lower vertex so both faces of
  // the edge get the same numbers.
  std::unordered_map<uint64_t, uint32_t> edge_point;
  std::vector<P2> pts;
  std::vector<std::array<uint32_t, 2>> segs;
  std::unordered_set<uint64_t> seen;
  auto cut = [&](uint32_t a, uint32_t b) -> uint32_t {
    if (a > b) std::swap(a, b);
    uint64_t key = (uint64_t(a) << 32) | b;
    auto [it, fresh] = edge_point.try_emplace(key, static_cast<uint32_t>(pts.size()));
    if (fresh) {
      const auto& pa = m.vertices[a];
      const auto& pb = m.vertices[b];
      double t = (at - pa[axis]) / (pb[axis] - pa[axis]);
      pts.push_back({pa[u] + t * (pb[u] - pa[u]), pa[v] + t * (pb[v] - pa[v])});
    }
    return it->second;
  };
  for (const auto& f : m.faces) {
    check.tick();
    bool above[3];
    for (int k = 0; k < 3; ++k) above[k] = m.vertices[f[k]][axis] >= at;
    if (above[0] == above[1] && above[1] == above[2]) continue;
    uint32_t ends[2];
    int n = 0;
    for (int k = 0; k < 3; ++k) {
      int l = (k + 1) % 3;
      if (above[k] != above[l]) ends[n++] = cut(f[k], f[l]);
    }
    // A segment that repeats an earlier one (faces on top of each other) adds nothing.
    if (n == 2 && ends[0] != ends[1] &&
        seen.insert(uint64_t(std::min(ends[0], ends[1])) << 32 | std::max(ends[0], ends[1])).second)
      segs.push_back({ends[0], ends[1]});
  }
  // Chain the segments: open chains from their ends first, then the closed rings.
  std::vector<std::vector<uint32_t>> adj(pts.size());
  for (uint32_t s = 0; s < segs.size(); ++s) {
    adj[segs[s][0]].push_back(s);
    adj[segs[s][1]].push_back(s);
  }
  std::vector<char> used(segs.size(), 0);
  // Where the search for an unused segment resumes at each point: segments only ever
  // become used, so each list is read once in all (many faces may share one edge).
  std::vector<uint32_t> cursor(pts.size(), 0);
  Outline out;
  auto walk = [&](uint32_t start) {
    std::vector<uint32_t> chain{start};
    uint32_t cur = start;
    for (;;) {
      check.tick();
      uint32_t next_seg = UINT32_MAX;
      for (uint32_t& c = cursor[cur]; c < adj[cur].size(); ++c)
        if (!used[adj[cur][c]]) {
          next_seg = adj[cur][c];
          break;
        }
      if (next_seg == UINT32_MAX) break;
      used[next_seg] = 1;
      cur = segs[next_seg][0] == cur ? segs[next_seg][1] : segs[next_seg][0];
      chain.push_back(cur);
      if (cur == start) break;
    }
    std::vector<P2> curve;
    for (uint32_t i : chain) curve.push_back(pts[i]);
    if (chain.size() >= 4 && chain.front() == chain.back()) {
      curve.pop_back();
      out.rings.push_back(std::move(curve));
    } else if (chain.size() >= 2) {
      out.chains.push_back(std::move(curve));
    }
  };
  for (uint32_t p = 0; p < adj.size(); ++p)
    if (adj[p].size() % 2 == 1) walk(p);
  for (uint32_t s = 0; s < segs.size(); ++s)
    if (!used[s]) walk(segs[s][0]);
  out.area = nested_area(out.rings, stop);
  return out;
}

Outline projection(const Mesh& m, int axis, const cancel::Token& stop) {
  cancel::Checker check(stop);
  const std::array<int, 2> fr = frame(axis);
  const int u = fr[0], v = fr[1];
  tvgeos::Context ctx;
  GEOSContextHandle_t h = ctx.handle();
  std::vector<GEOSGeometry*> tris;
  tris.reserve(m.faces.size());
  try {
    for (const auto& f : m.faces) {
      check.tick();
      Point p[3];
      for (int k = 0; k < 3; ++k) p[k] = {m.vertices[f[k]][u], m.vertices[f[k]][v]};
      double a = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y);
      if (!(std::fabs(a) > 0)) continue;  // seen edge-on
      tris.push_back(tvgeos::Geometry::polygon(ctx, std::span<const Point>(p, 3)).release());
    }
  } catch (...) {
    for (auto* g : tris) GEOSGeom_destroy_r(h, g);
    throw;
  }
  Outline out;
  if (tris.empty()) return out;
  tvgeos::Geometry coll(ctx, GEOSGeom_createCollection_r(h, GEOS_GEOMETRYCOLLECTION, tris.data(),
                                                         static_cast<unsigned>(tris.size())));
  tvgeos::Interruptible interruptible(stop);
  tvgeos::Geometry merged(ctx, GEOSUnaryUnion_r(h, coll.get()));
  out.area = merged.area();
  auto ring_points = [&](const GEOSGeometry* ring) {
    std::vector<P2> r;
    const GEOSCoordSequence* cs = GEOSGeom_getCoordSeq_r(h, ring);
    unsigned n = 0;
    GEOSCoordSeq_getSize_r(h, cs, &n);
    for (unsigned i = 0; i + 1 < n; ++i) {  // the closing point is not repeated
      double x, y;
      GEOSCoordSeq_getXY_r(h, cs, i, &x, &y);
      r.push_back({x, y});
    }
    return r;
  };
  for (const tvgeos::View& part : merged.parts()) {
    if (part.type_id() != GEOS_POLYGON) continue;
    out.rings.push_back(ring_points(GEOSGetExteriorRing_r(h, part.get())));
    int holes = GEOSGetNumInteriorRings_r(h, part.get());
    for (int i = 0; i < holes; ++i) out.rings.push_back(ring_points(GEOSGetInteriorRingN_r(h, part.get(), i)));
  }
  return out;
}

}  // namespace mesh_converter
