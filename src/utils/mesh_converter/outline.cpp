// Plane sections and projections of an indexed mesh as 2-D outlines.
#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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
double nested_area(const std::vector<std::vector<P2>>& rings, const Work& work) {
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
  uint64_t tests = 0;
  WorkChecker check(work, 64);
  double total = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    check.tick();
    size_t i = order[k];
    int depth = 0;
    index.containing(boxes[i], [&](uint32_t j) {
      if (rank[j] >= k) return true;
      tests += 1 + rings[j].size();
      if (tests > kNestingWork) throw std::runtime_error("the section has too many nested curves");
      if (inside(rings[j], rings[i][0])) ++depth;
      return true;
    });
    total += depth % 2 == 0 ? a[i] : -a[i];
  }
  return total;
}

}  // namespace

Outline section(const Mesh& m, int axis, double at, const Work& work) {
  WorkChecker check(work);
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
  out.area = nested_area(out.rings, work);
  return out;
}

namespace {

// A face seen along the axis, turned counter-clockwise; v are its mesh vertices.
struct Tri2 {
  P2 p[3];
  uint32_t v[3];
  double area;
};

double cross(const P2& a, const P2& b, const P2& c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
}

// A pile of large overlapping faces makes the union's cost grow with their crossings,
// though most of them lie deep inside the outline. A grid over the outline's box marks the
// cells that lie wholly inside some face (with a margin); a face that touches only such
// cells is dropped, and the marked cells join the union as rectangles instead. They lie
// inside the union, so the union, and its outline, stay what all the faces give.
struct Cover {
  std::vector<char> hidden;                  // per face
  std::vector<std::array<double, 4>> rects;  // x0, y0, x1, y1 of the marked cells, merged
};

Cover inner_cover(const std::vector<Tri2>& tris, const Work& work) {
  const size_t n = tris.size();
  Cover out;
  out.hidden.assign(n, 0);
  if (n < 16) return out;
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const auto& t : tris)
    for (const auto& p : t.p) {
      x0 = std::min(x0, p[0]), y0 = std::min(y0, p[1]);
      x1 = std::max(x1, p[0]), y1 = std::max(y1, p[1]);
    }
  // Only faces that cover their box many times over are worth the grid.
  double area = 0;
  for (const auto& t : tris) area += t.area;
  if (!(area > 8 * (x1 - x0) * (y1 - y0))) return out;
  const int g = static_cast<int>(std::clamp(2 * std::sqrt(static_cast<double>(n)), 16.0, 1024.0));
  const double cw = (x1 - x0) / g, ch = (y1 - y0) / g;
  if (!(cw > 0) || !(ch > 0) || !std::isfinite(cw) || !std::isfinite(ch)) return out;
  // A cell is marked only with this margin inside the face.
  const double eps = 1e-9 * std::max({x1 - x0, y1 - y0, std::fabs(x0), std::fabs(x1), std::fabs(y0), std::fabs(y1)});
  auto cell_x = [&](int c) { return c == g ? x1 : x0 + c * cw; };
  auto cell_y = [&](int r) { return r == g ? y1 : y0 + r * ch; };
  // The x extent of a face on the line y (lo > hi when the line misses it).
  auto span_at = [](const Tri2& t, double y, double& lo, double& hi) {
    lo = INFINITY, hi = -INFINITY;
    for (int k = 0; k < 3; ++k) {
      const P2& a = t.p[k];
      const P2& b = t.p[(k + 1) % 3];
      if ((a[1] <= y && y <= b[1]) || (b[1] <= y && y <= a[1])) {
        if (a[1] == b[1]) {
          lo = std::min({lo, a[0], b[0]}), hi = std::max({hi, a[0], b[0]});
        } else {
          double x = a[0] + (y - a[1]) / (b[1] - a[1]) * (b[0] - a[0]);
          lo = std::min(lo, x), hi = std::max(hi, x);
        }
      }
    }
  };
  auto row_of = [&](double y) { return std::clamp(static_cast<int>(std::floor((y - y0) / ch)), 0, g - 1); };
  auto col_of = [&](double x) { return std::clamp(static_cast<int>(std::floor((x - x0) / cw)), 0, g - 1); };

  // next[r * (g + 1) + c]: the first cell at or after c in row r not yet marked (g: none),
  // so each cell is marked once however many faces cover it.
  const size_t stride = static_cast<size_t>(g) + 1;
  std::vector<int> next(static_cast<size_t>(g) * stride);
  for (int r = 0; r < g; ++r)
    for (int c = 0; c <= g; ++c) next[r * stride + c] = c;
  auto unmarked_from = [&](int r, int c) {
    int* row = &next[r * stride];
    int root = c;
    while (row[root] != root) root = row[root];
    while (row[c] != root) {
      int up = row[c];
      row[c] = root;
      c = up;
    }
    return root;
  };
  WorkChecker check(work, 256);
  auto mark = [&](const Tri2& t) {
    // The corners by height; x along the long side (a to c) and along the two short ones.
    P2 a = t.p[0], b = t.p[1], c = t.p[2];
    if (a[1] > b[1]) std::swap(a, b);
    if (b[1] > c[1]) std::swap(b, c);
    if (a[1] > b[1]) std::swap(a, b);
    const double k_ac = (c[0] - a[0]) / (c[1] - a[1]);
    const double k_ab = b[1] > a[1] ? (b[0] - a[0]) / (b[1] - a[1]) : 0;
    const double k_bc = c[1] > b[1] ? (c[0] - b[0]) / (c[1] - b[1]) : 0;
    auto span = [&](double y, double& lo, double& hi) {
      if (y < a[1] || y > c[1]) {
        lo = INFINITY, hi = -INFINITY;
        return;
      }
      double xl = a[0] + (y - a[1]) * k_ac;
      double xs = y < b[1] ? a[0] + (y - a[1]) * k_ab : y > b[1] ? b[0] + (y - b[1]) * k_bc : b[0];
      lo = std::min(xl, xs), hi = std::max(xl, xs);
    };
    for (int r = row_of(a[1]); r <= row_of(c[1]); ++r) {
      // A face is convex: a cell lies inside it when its four corners do.
      double lo0, hi0, lo1, hi1;
      span(cell_y(r) - eps, lo0, hi0);
      span(cell_y(r + 1) + eps, lo1, hi1);
      double lo = std::max(lo0, lo1) + eps, hi = std::min(hi0, hi1) - eps;
      if (!(lo < hi)) continue;
      int c0 = std::max(static_cast<int>(std::ceil((lo - x0) / cw)), 0);
      int c1 = std::min(static_cast<int>(std::floor((hi - x0) / cw)) - 1, g - 1);
      while (c0 <= c1 && cell_x(c0) < lo) ++c0;
      while (c1 >= c0 && cell_x(c1 + 1) > hi) --c1;
      for (int c = unmarked_from(r, c0); c <= c1; c = unmarked_from(r, c + 1)) next[r * stride + c] = c + 1;
    }
  };
  // Unmarked cells in rows [0, r) and columns [0, c), counted again when asked.
  std::vector<int> below(stride * stride, 0);
  auto count_open = [&] {
    for (int r = 0; r < g; ++r) {
      int run = 0;
      for (int c = 0; c < g; ++c) {
        below[(r + 1) * stride + c] = below[r * stride + c] + run;
        run += unmarked_from(r, c) == c;
      }
      below[(r + 1) * stride + g] = below[r * stride + g] + run;
    }
  };
  auto open_in = [&](int r0, int r1, int c0, int c1) {  // inclusive
    auto at = [&](int r, int c) { return below[static_cast<size_t>(r) * stride + c]; };
    return at(r1 + 1, c1 + 1) - at(r0, c1 + 1) - at(r1 + 1, c0) + at(r0, c0);
  };
  auto box_of = [&](const Tri2& t, int grow, int& r0, int& r1, int& c0, int& c1) {
    r0 = std::max(row_of(std::min({t.p[0][1], t.p[1][1], t.p[2][1]})) - grow, 0);
    r1 = std::min(row_of(std::max({t.p[0][1], t.p[1][1], t.p[2][1]})) + grow, g - 1);
    c0 = std::max(col_of(std::min({t.p[0][0], t.p[1][0], t.p[2][0]})) - grow, 0);
    c1 = std::min(col_of(std::max({t.p[0][0], t.p[1][0], t.p[2][0]})) + grow, g - 1);
  };
  // The largest faces first; of the others only those whose box still holds unmarked
  // cells. No square holds more than half of a triangle, so small faces mark nothing.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < n; ++i)
    if (tris[i].area >= 2 * cw * ch) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](uint32_t p, uint32_t q) { return tris[p].area > tris[q].area; });
  const size_t first = std::min(order.size(), n / 8 + 1);
  for (size_t k = 0; k < first; ++k) check.tick(), mark(tris[order[k]]);
  count_open();
  for (size_t k = first; k < order.size(); ++k) {
    check.tick();
    int r0, r1, c0, c1;
    box_of(tris[order[k]], 0, r0, r1, c0, c1);
    if (open_in(r0, r1, c0, c1) > 0) mark(tris[order[k]]);
  }
  // Unmarked cells counted along each row.
  std::vector<int> open(static_cast<size_t>(g) * stride, 0);
  for (int r = 0; r < g; ++r)
    for (int c = 0; c < g; ++c) open[r * stride + c + 1] = open[r * stride + c] + (unmarked_from(r, c) == c ? 1 : 0);
  size_t marked = 0;
  for (int r = 0; r < g; ++r) marked += static_cast<size_t>(g - open[r * stride + g]);
  if (marked == 0) return out;
  count_open();
  size_t hidden = 0;
  for (size_t i = 0; i < n; ++i) {
    check.tick();
    const Tri2& t = tris[i];
    double ty0 = std::min({t.p[0][1], t.p[1][1], t.p[2][1]}), ty1 = std::max({t.p[0][1], t.p[1][1], t.p[2][1]});
    // Most buried faces lie in a box of marked cells; the others are followed row by row.
    int r0, r1, c0, c1;
    box_of(t, 1, r0, r1, c0, c1);
    bool inside = open_in(r0, r1, c0, c1) == 0;
    if (inside) {
      out.hidden[i] = 1;
      ++hidden;
      continue;
    }
    inside = true;
    // The cells the face may touch, one more on each side against rounding.
    for (int r = std::max(row_of(ty0) - 1, 0), r1 = std::min(row_of(ty1) + 1, g - 1); inside && r <= r1; ++r) {
      double b0 = std::max(cell_y(r), ty0), b1 = std::min(cell_y(r + 1), ty1);
      double lo = INFINITY, hi = -INFINITY, l, h;
      if (b0 <= b1) {
        span_at(t, b0, l, h), lo = std::min(lo, l), hi = std::max(hi, h);
        span_at(t, b1, l, h), lo = std::min(lo, l), hi = std::max(hi, h);
        for (const auto& p : t.p)
          if (b0 <= p[1] && p[1] <= b1) lo = std::min(lo, p[0]), hi = std::max(hi, p[0]);
      }
      if (!(lo <= hi)) {  // a row next to the face: its whole width
        lo = std::min({t.p[0][0], t.p[1][0], t.p[2][0]});
        hi = std::max({t.p[0][0], t.p[1][0], t.p[2][0]});
      }
      int c0 = std::max(col_of(lo) - 1, 0), c1 = std::min(col_of(hi) + 1, g - 1);
      if (open[r * stride + c1 + 1] - open[r * stride + c0] > 0) inside = false;
    }
    out.hidden[i] = inside;
    hidden += inside;
  }
  // Marked cells that hide few faces cost more as rectangles than they save.
  if (hidden * 4 < n) {
    out.hidden.assign(n, 0);
    return out;
  }
  // Runs of marked cells per row; a run repeated in the next row extends its rectangle.
  std::vector<std::array<int, 3>> live, now;  // c0, c1 (exclusive), first row
  auto flush = [&](const std::array<int, 3>& run, int end_row) {
    out.rects.push_back({cell_x(run[0]), cell_y(run[2]), cell_x(run[1]), cell_y(end_row)});
  };
  for (int r = 0; r <= g; ++r) {
    now.clear();
    for (int c = 0; r < g && c < g;) {
      if (unmarked_from(r, c) == c) {
        ++c;
        continue;
      }
      int e = c;
      while (e < g && unmarked_from(r, e) != e) ++e;
      now.push_back({c, e, r});
      c = e;
    }
    size_t j = 0;
    for (auto& run : now) {
      while (j < live.size() && live[j][0] < run[0]) flush(live[j++], r);
      if (j < live.size() && live[j][0] == run[0] && live[j][1] == run[1]) run[2] = live[j++][2];
    }
    while (j < live.size()) flush(live[j++], r);
    live.swap(now);
  }
  return out;
}

// Faces that share an edge and lie on both sides of it do not overlap there; grown into
// patches of up to this many faces, each patch's union is found from its edges alone
// (a coverage union), which costs far less than merging its faces one by one.
constexpr size_t kPatchFaces = 4096;

// What a union holds at its peak for each point of its inputs and each crossing of their
// edges (the noded edges, their graph and the result; measured about 400 bytes), and what
// a piece holds for each of its points (GEOS polygons of a few points are about 100).
constexpr uint64_t kUnionBytesPerPoint = 600;
constexpr uint64_t kPieceBytesPerPoint = 100;

// Bits a projected coordinate keeps below the largest one's magnitude: far finer than any
// drawing needs, and coarse enough that no union meets sizes far apart.
constexpr int kGridBits = 40;

// The bytes one projection's pieces and union hold, told to `reserve` whenever they pass
// what it heard last (by a quarter more, so it hears rarely).
struct Holding {
  const std::function<void(uint64_t)>& reserve;
  uint64_t heard = 0;
  void need(uint64_t bytes) {
    if (reserve && bytes > heard) {
      heard = bytes + bytes / 4;
      reserve(heard);
    }
  }
};

// Calls f(from, to) for each edge of a polygon or a collection of them.
template <typename F>
void for_each_edge(GEOSContextHandle_t h, const GEOSGeometry* g, F&& f) {
  auto ring = [&](const GEOSGeometry* r) {
    const GEOSCoordSequence* cs = GEOSGeom_getCoordSeq_r(h, r);
    unsigned k = 0;
    if (!cs || !GEOSCoordSeq_getSize_r(h, cs, &k)) return;
    P2 prev{}, cur{};
    for (unsigned i = 0; i < k; ++i, prev = cur) {
      GEOSCoordSeq_getXY_r(h, cs, i, &cur[0], &cur[1]);
      if (i > 0) f(prev, cur);
    }
  };
  for (int pi = 0, parts = GEOSGetNumGeometries_r(h, g); pi < parts; ++pi) {
    const GEOSGeometry* poly = GEOSGetGeometryN_r(h, g, pi);
    if (GEOSGeomTypeId_r(h, poly) != GEOS_POLYGON) continue;
    ring(GEOSGetExteriorRing_r(h, poly));
    for (int k = 0, holes = GEOSGetNumInteriorRings_r(h, poly); k < holes; ++k)
      ring(GEOSGetInteriorRingN_r(h, poly, k));
  }
}

BoxIndex::Box envelope(GEOSContextHandle_t h, const GEOSGeometry* g) {
  BoxIndex::Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  GEOSGeom_getXMin_r(h, g, &b.x0), GEOSGeom_getYMin_r(h, g, &b.y0);
  GEOSGeom_getXMax_r(h, g, &b.x1), GEOSGeom_getYMax_r(h, g, &b.y1);
  return b;
}

// Merges the pieces two by two, neighbours first (their order along a Z curve), until one
// is left in pieces[0]. Thin faces lying across each other make a union cost what their
// crossings cost, far more than the faces: before each merge the crossings of the two
// inputs' edges are counted, and past Limits::max_projection_crossings in all the work
// ends; `holding` hears of the bytes the pieces and the merge hold. Every geometry
// stays in `pieces` (null once merged), for the caller to free when this throws.
void merge_all(const tvgeos::Context& ctx, std::vector<GEOSGeometry*>& pieces, const Work& work,
               Holding& holding) {
  GEOSContextHandle_t h = ctx.handle();
  if (pieces.empty()) {
    pieces.push_back(ctx.check(GEOSGeom_createEmptyPolygon_r(h), "GEOSGeom_createEmptyPolygon failed"));
    return;
  }
  WorkChecker check(work, 64);
  std::vector<BoxIndex::Box> box(pieces.size());
  std::vector<uint64_t> points(pieces.size());
  uint64_t live = 0;
  BoxIndex::Box all{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (size_t i = 0; i < pieces.size(); ++i) {
    check.tick();
    box[i] = envelope(h, pieces[i]);
    points[i] = static_cast<uint64_t>(std::max(GEOSGetNumCoordinates_r(h, pieces[i]), 0));
    live += points[i];
    all.x0 = std::min(all.x0, box[i].x0), all.y0 = std::min(all.y0, box[i].y0);
    all.x1 = std::max(all.x1, box[i].x1), all.y1 = std::max(all.y1, box[i].y1);
  }
  {
    auto cell = [&](double v, double lo, double hi) {
      double t = hi > lo ? (v - lo) / (hi - lo) : 0;
      return static_cast<uint32_t>(std::clamp(t, 0.0, 1.0) * 65535);
    };
    auto spread = [](uint64_t v) {
      v = (v | v << 16) & 0x0000FFFF0000FFFFull, v = (v | v << 8) & 0x00FF00FF00FF00FFull;
      v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Full, v = (v | v << 2) & 0x3333333333333333ull;
      return (v | v << 1) & 0x5555555555555555ull;
    };
    std::vector<std::pair<uint64_t, uint32_t>> order(pieces.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
      uint64_t cx = cell(box[i].x0 / 2 + box[i].x1 / 2, all.x0, all.x1);
      uint64_t cy = cell(box[i].y0 / 2 + box[i].y1 / 2, all.y0, all.y1);
      order[i] = {spread(cx) | spread(cy) << 1, i};
    }
    std::sort(order.begin(), order.end());
    std::vector<GEOSGeometry*> p(pieces.size());
    std::vector<BoxIndex::Box> b(pieces.size());
    std::vector<uint64_t> n(pieces.size());
    for (size_t k = 0; k < order.size(); ++k) {
      p[k] = pieces[order[k].second], b[k] = box[order[k].second], n[k] = points[order[k].second];
    }
    pieces.swap(p), box.swap(b), points.swap(n);
  }
  const uint64_t cap = limits().max_projection_crossings;
  uint64_t crossed = 0;
  std::vector<Segment> edges;
  while (pieces.size() > 1) {
    size_t w = 0;
    for (size_t i = 0; i < pieces.size(); i += 2) {
      work.check();
      if (i + 1 == pieces.size()) {
        GEOSGeometry* g = std::exchange(pieces[i], nullptr);
        pieces[w] = g, box[w] = box[i], points[w] = points[i], ++w;
        continue;
      }
      const BoxIndex::Box& ba = box[i];
      const BoxIndex::Box& bb = box[i + 1];
      // Only edges that reach into both boxes can cross.
      const BoxIndex::Box both{std::max(ba.x0, bb.x0), std::max(ba.y0, bb.y0), std::min(ba.x1, bb.x1),
                               std::min(ba.y1, bb.y1)};
      uint64_t crossings = 0;
      if (both.x0 <= both.x1 && both.y0 <= both.y1) {
        edges.clear();
        auto keep = [&](const P2& p, const P2& q) {
          if (std::max(p[0], q[0]) >= both.x0 && std::min(p[0], q[0]) <= both.x1 && std::max(p[1], q[1]) >= both.y0 &&
              std::min(p[1], q[1]) <= both.y1)
            edges.push_back({p, q});
        };
        for_each_edge(h, pieces[i], keep);
        for_each_edge(h, pieces[i + 1], keep);
        crossings = count_crossings(edges, cap - crossed, work);
        if (crossings > cap - crossed)
          throw WorkLimit("the projected faces cross each other more than " + std::to_string(cap) + " times");
        crossed += crossings;
      }
      holding.need(kPieceBytesPerPoint * live + kUnionBytesPerPoint * (points[i] + points[i + 1] + crossings));
      GEOSGeometry* u = GEOSUnion_r(h, pieces[i], pieces[i + 1]);
      if (!u) ctx.fail("GEOSUnion failed");
      GEOSGeom_destroy_r(h, std::exchange(pieces[i], nullptr));
      GEOSGeom_destroy_r(h, std::exchange(pieces[i + 1], nullptr));
      const uint64_t got = static_cast<uint64_t>(std::max(GEOSGetNumCoordinates_r(h, u), 0));
      live = live + got - points[i] - points[i + 1];
      pieces[w] = u, box[w] = envelope(h, u), points[w] = got, ++w;
    }
    pieces.resize(w), box.resize(w), points.resize(w);
  }
}

}  // namespace

Outline projection(const Mesh& m, int axis, const Work& work,
                   const std::function<void(uint64_t bytes)>& reserve) {
  WorkChecker check(work);
  const std::array<int, 2> fr = frame(axis);
  const int u = fr[0], v = fr[1];
  tvgeos::Context ctx;
  GEOSContextHandle_t h = ctx.handle();
  // Coordinates are rounded to kGridBits below the largest: faces far smaller than the
  // others vanish instead of sending a union into retries without end (GEOS's floating
  // noding fails on such mixes and it tries again with snapping), and shared corners stay
  // shared.
  double largest = 0;
  for (const auto& f : m.faces) {
    check.tick();
    for (uint32_t i : f) largest = std::max({largest, std::fabs(m.vertices[i][u]), std::fabs(m.vertices[i][v])});
  }
  int exponent = 0;
  std::frexp(largest, &exponent);
  const double grid = std::ldexp(1.0, exponent - kGridBits);
  auto on_grid = [grid](double x) { return std::round(x / grid) * grid; };
  std::vector<Tri2> tris;
  tris.reserve(m.faces.size());
  for (const auto& f : m.faces) {
    check.tick();
    Tri2 t;
    for (int k = 0; k < 3; ++k)
      t.p[k] = {on_grid(m.vertices[f[k]][u]), on_grid(m.vertices[f[k]][v])}, t.v[k] = f[k];
    double a = cross(t.p[0], t.p[1], t.p[2]);
    if (!(std::fabs(a) > 0)) continue;  // seen edge-on
    if (a < 0) std::swap(t.p[1], t.p[2]), std::swap(t.v[1], t.v[2]);
    t.area = std::fabs(a) / 2;
    tris.push_back(t);
  }
  Outline out;
  if (tris.empty()) return out;
  Cover cover;
  {
    cover = inner_cover(tris, work);
    size_t kept = 0;
    for (size_t i = 0; i < tris.size(); ++i)
      if (!cover.hidden[i]) tris[kept++] = tris[i];
    tris.resize(kept);
  }
  const size_t n = tris.size();

  // Neighbours across edges shared by exactly two faces that lie on both sides of it.
  std::vector<std::array<uint32_t, 3>> nb(n, {UINT32_MAX, UINT32_MAX, UINT32_MAX});
  {
    struct E {
      uint64_t key;
      uint32_t tri;
      uint8_t k;  // edge k runs from corner k to corner k + 1
    };
    std::vector<E> edges;
    edges.reserve(3 * n);
    for (uint32_t i = 0; i < n; ++i)
      for (uint8_t k = 0; k < 3; ++k) {
        uint32_t a = tris[i].v[k], b = tris[i].v[(k + 1) % 3];
        edges.push_back({uint64_t(std::min(a, b)) << 32 | std::max(a, b), i, k});
      }
    std::sort(edges.begin(), edges.end(), [](const E& x, const E& y) { return x.key < y.key; });
    for (size_t s = 0; s < edges.size();) {
      size_t e = s;
      while (e < edges.size() && edges[e].key == edges[s].key) ++e;
      if (e - s == 2) {
        const E& x = edges[s];
        const E& y = edges[s + 1];
        const Tri2& tx = tris[x.tri];
        const Tri2& ty = tris[y.tri];
        const P2& a = tx.p[x.k];
        const P2& b = tx.p[(x.k + 1) % 3];
        const P2& c = tx.p[(x.k + 2) % 3];
        const P2& d = ty.p[(y.k + 2) % 3];
        int sc = GEOSOrientationIndex_r(h, a[0], a[1], b[0], b[1], c[0], c[1]);
        int sd = GEOSOrientationIndex_r(h, a[0], a[1], b[0], b[1], d[0], d[1]);
        if (sc != 0 && sd != 0 && sc != sd && sc != 2 && sd != 2) {
          nb[x.tri][x.k] = y.tri;
          nb[y.tri][y.k] = x.tri;
        }
      }
      s = e;
    }
  }

  std::vector<GEOSGeometry*> pieces;
  auto free_pieces = [&](std::vector<GEOSGeometry*>& v) {
    for (auto* g : v)
      if (g) GEOSGeom_destroy_r(h, g);
    v.clear();
  };
  auto triangle = [&](const Tri2& t) {
    Point p[3] = {{t.p[0][0], t.p[0][1]}, {t.p[1][0], t.p[1][1]}, {t.p[2][0], t.p[2][1]}};
    return tvgeos::Geometry::polygon(ctx, std::span<const Point>(p, 3)).release();
  };
  // The pieces' memory is told before they are made.
  Holding holding{reserve};
  uint64_t held_points = 0;
  auto hold = [&](uint64_t points) {
    held_points += points;
    holding.need(kPieceBytesPerPoint * held_points);
  };
  try {
    for (const auto& r : cover.rects) {
      hold(5);
      Point p[4] = {{r[0], r[1]}, {r[2], r[1]}, {r[2], r[3]}, {r[0], r[3]}};
      pieces.push_back(tvgeos::Geometry::polygon(ctx, std::span<const Point>(p, 4)).release());
    }
    std::vector<uint32_t> patch_of(n, UINT32_MAX);
    std::vector<uint32_t> patch, queue;
    std::vector<GEOSGeometry*> members;
    for (uint32_t seed = 0; seed < n; ++seed) {
      if (patch_of[seed] != UINT32_MAX) continue;
      check.tick();
      // Breadth first, so a patch stays compact.
      patch.clear();
      queue.assign(1, seed);
      patch_of[seed] = seed;
      for (size_t q = 0; q < queue.size() && patch.size() < kPatchFaces; ++q) {
        uint32_t i = queue[q];
        patch.push_back(i);
        for (uint32_t j : nb[i])
          if (j != UINT32_MAX && patch_of[j] == UINT32_MAX && queue.size() < kPatchFaces) {
            patch_of[j] = seed;
            queue.push_back(j);
          }
      }
      hold(4 * patch.size());
      if (patch.size() == 1) {
        pieces.push_back(triangle(tris[seed]));
        continue;
      }
      work.check();  // before each patch's GEOS work, while all it made is in `pieces`
      // The patch's outline runs along the edges it does not share inside itself.
      double area = 0;
      size_t boundary = 0;
      for (uint32_t i : patch) {
        area += tris[i].area;
        for (uint32_t j : nb[i]) boundary += (j == UINT32_MAX || patch_of[j] != seed);
      }
      members.clear();
      for (uint32_t i : patch) members.push_back(triangle(tris[i]));
      GEOSGeometry* coll = GEOSGeom_createCollection_r(h, GEOS_MULTIPOLYGON, members.data(),
                                                       static_cast<unsigned>(members.size()));
      if (!coll) {
        free_pieces(members);
        ctx.fail("GEOSGeom_createCollection failed");
      }
      members.clear();
      GEOSGeometry* merged = GEOSCoverageUnion_r(h, coll);
      GEOSGeom_destroy_r(h, coll);
      // Faces of a patch may still overlap far from their shared edges (a ramp that winds
      // over itself): then the result has another area, more or fewer edges, or is no
      // valid polygon, and the patch's faces are merged one by one instead.
      bool good = false;
      if (merged) {
        size_t segments = 0;
        int parts = GEOSGetNumGeometries_r(h, merged);
        for (int pi = 0; pi < parts; ++pi) {
          const GEOSGeometry* poly = GEOSGetGeometryN_r(h, merged, pi);
          if (GEOSGeomTypeId_r(h, poly) != GEOS_POLYGON) {
            segments = SIZE_MAX;
            break;
          }
          auto ring_segments = [&](const GEOSGeometry* ring) {
            return static_cast<size_t>(GEOSGeomGetNumPoints_r(h, ring)) - 1;
          };
          segments += ring_segments(GEOSGetExteriorRing_r(h, poly));
          for (int k = 0, holes = GEOSGetNumInteriorRings_r(h, poly); k < holes; ++k)
            segments += ring_segments(GEOSGetInteriorRingN_r(h, poly, k));
        }
        double got = 0;
        good = segments == boundary && GEOSArea_r(h, merged, &got) == 1 && std::fabs(got - area) <= 1e-9 * area &&
               GEOSisValid_r(h, merged) == 1;
      }
      if (good) {
        held_points -= 4 * patch.size();
        pieces.push_back(merged);  // first: hold() may throw
        hold(static_cast<uint64_t>(std::max(GEOSGetNumCoordinates_r(h, merged), 0)));
      } else {
        if (merged) GEOSGeom_destroy_r(h, merged);
        for (uint32_t i : patch) pieces.push_back(triangle(tris[i]));
      }
    }
    merge_all(ctx, pieces, work, holding);
  } catch (...) {
    free_pieces(pieces);
    throw;
  }
  tvgeos::Geometry merged(ctx, pieces[0]);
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
