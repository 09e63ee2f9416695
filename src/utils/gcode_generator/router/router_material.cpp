#include "utils/gcode_generator/router/router_material.h"

#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/geos/geos.h"
#include "utils/gcode_generator/core/core_module.h"

namespace gcode_generator {
namespace {

constexpr double kMinArea = 1e-6;  // smaller contours hold no material (as the tool offset)
// Round offsets that find and mend the corners one way does not: 64 segments a quarter
// circle keep the chords within 0.03 % of the radius from the circle.
constexpr int kRoundSegs = 64;
constexpr double kSeam = 1e-4;  // mm
constexpr double kPi = 3.14159265358979323846;
// A path vertex farther than this beyond the clearance from its contour is a mitre's.
constexpr double kExcursion = 1e-3;  // mm
// Arcs of the mended corners: chords within 1e-3 of the circle.
double arc_step(double radius) { return 2.0 * std::acos(std::max(-1.0, 1.0 - 1e-3 / radius)); }

struct PreparedDeleter {
  GEOSContextHandle_t h;
  void operator()(const GEOSPreparedGeometry* p) const { GEOSPreparedGeom_destroy_r(h, p); }
};

using tvgeos::Geometry;

struct TreeDeleter {
  GEOSContextHandle_t h;
  void operator()(GEOSSTRtree* t) const { GEOSSTRtree_destroy_r(h, t); }
};
using Tree = std::unique_ptr<GEOSSTRtree, TreeDeleter>;

void collect(void* item, void* userdata) {
  static_cast<std::vector<std::size_t>*>(userdata)->push_back(reinterpret_cast<std::uintptr_t>(item));
}

void* as_item(std::size_t i) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)); }

}  // namespace

struct RouterMaterial::Impl {
  tvgeos::Context ctx;  // first member: the geometries below need it to free themselves
  std::vector<std::optional<Geometry>> polys;  // per cut contour
  std::vector<bool> hole;
  std::vector<std::optional<std::size_t>> part_of;  // per cut contour: its part's outline
  struct Part {
    std::size_t outline = 0;
    Geometry g;
    const GEOSPreparedGeometry* prep = nullptr;
    BBox box{};
  };
  std::vector<Part> parts;
  std::vector<std::size_t> part_at;  // outline index -> position in parts (or npos)
  Tree tree{nullptr, TreeDeleter{nullptr}};

  ~Impl() {
    for (const Part& p : parts)
      if (p.prep) GEOSPreparedGeom_destroy_r(ctx.handle(), p.prep);
  }

  std::vector<std::size_t> query(const tvgeos::Envelope& e, double grow) const {
    std::vector<std::size_t> out;
    if (!tree || e.empty) return out;
    Geometry box(ctx, GEOSGeom_createRectangle_r(ctx.handle(), e.x0 - grow, e.y0 - grow, e.x1 + grow, e.y1 + grow));
    GEOSSTRtree_query_r(ctx.handle(), tree.get(), box.get(), collect, &out);
    return out;
  }

  // The outlines of the parts whose material lies within `within` of g.
  std::vector<std::size_t> near(const tvgeos::View& g, double within) const {
    std::vector<std::size_t> out;
    for (const std::size_t k : query(g.envelope(), within)) {
      const Part& p = parts[k];
      // the indexed distance: the library's distance-within test compares every pair of
      // segments, which long traced outlines side by side cannot afford
      double d = 0.0;
      if (!GEOSPreparedDistance_r(ctx.handle(), p.prep, g.get(), &d)) ctx.fail("GEOSPreparedDistance failed");
      if (d <= within) out.push_back(p.outline);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Geometry line(std::span<const Point> pts) const {
    std::vector<Point> kept;
    kept.reserve(pts.size());
    for (const Point& p : pts)
      if (kept.empty() || !(kept.back() == p)) kept.push_back(p);
    GEOSContextHandle_t h = ctx.handle();
    if (kept.size() == 1) return Geometry(ctx, GEOSGeom_createPointFromXY_r(h, kept[0].x, kept[0].y));
    GEOSCoordSequence* seq = ctx.check(GEOSCoordSeq_create_r(h, static_cast<unsigned>(kept.size()), 2),
                                       "GEOSCoordSeq_create failed");
    for (unsigned i = 0; i < kept.size(); ++i) GEOSCoordSeq_setXY_r(h, seq, i, kept[i].x, kept[i].y);
    return Geometry(ctx, GEOSGeom_createLineString_r(h, seq));
  }
};

RouterMaterial::RouterMaterial(const std::vector<Contour>& cut, double clearance)
    : impl_(std::make_unique<Impl>()), clearance_(clearance) {
  Impl& m = *impl_;
  GEOSContextHandle_t h = m.ctx.handle();
  const std::size_t n = cut.size();
  m.polys.resize(n);
  m.hole.assign(n, false);
  m.part_of.resize(n);
  m.part_at.assign(n, std::numeric_limits<std::size_t>::max());
  if (!SHAPELY()) return;
  Tree all(GEOSSTRtree_create_r(h, 10), TreeDeleter{h});
  for (std::size_t i = 0; i < n; ++i) {
    try {
      Geometry poly = Geometry::polygon(m.ctx, cut[i]);
      if (poly.is_valid() && poly.area() > kMinArea) {
        m.polys[i] = std::move(poly);
        GEOSSTRtree_insert_r(h, all.get(), m.polys[i]->get(), as_item(i));
      }
    } catch (const std::exception&) {
    }
  }
  // A contour is a hole when an odd number of the others contain it, as the tool offset
  // decides; it belongs to the container one level out.
  std::vector<int> depth(n, 0);
  std::vector<std::vector<std::size_t>> containers(n);
  for (std::size_t i = 0; i < n; ++i) {
    _raise_if_stopped();
    if (!m.polys[i]) continue;
    std::vector<std::size_t> cand;
    GEOSSTRtree_query_r(h, all.get(), m.polys[i]->get(), collect, &cand);
    for (const std::size_t j : cand)
      if (j != i && m.polys[j]->contains(*m.polys[i])) containers[i].push_back(j);
    depth[i] = static_cast<int>(containers[i].size());
    m.hole[i] = depth[i] % 2 == 1;
  }
  std::vector<std::vector<std::size_t>> holes_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!m.polys[i]) continue;
    if (!m.hole[i]) {
      m.part_of[i] = i;
      continue;
    }
    std::optional<std::size_t> owner;
    for (const std::size_t j : containers[i])
      if (depth[j] == depth[i] - 1 && (!owner || m.polys[j]->area() < m.polys[*owner]->area())) owner = j;
    if (owner) {
      m.part_of[i] = *owner;
      holes_of[*owner].push_back(i);
    }
  }
  m.tree = Tree(GEOSSTRtree_create_r(h, 10), TreeDeleter{h});
  for (std::size_t i = 0; i < n; ++i) {
    if (!m.polys[i] || m.hole[i]) continue;
    try {
      Geometry g(m.ctx, GEOSGeom_clone_r(h, m.polys[i]->get()));
      if (!holes_of[i].empty()) {
        std::vector<GEOSGeometry*> members;
        for (const std::size_t j : holes_of[i]) members.push_back(GEOSGeom_clone_r(h, m.polys[j]->get()));
        Geometry holes(m.ctx, GEOSGeom_createCollection_r(h, GEOS_MULTIPOLYGON, members.data(),
                                                          static_cast<unsigned>(members.size())));
        Geometry merged(m.ctx, GEOSUnaryUnion_r(h, holes.get()));
        g = Geometry(m.ctx, GEOSDifference_r(h, g.get(), merged.get()));
      }
      Impl::Part p;
      p.outline = i;
      p.box = _contour_bbox(cut[i]);
      p.prep = m.ctx.check(GEOSPrepare_r(h, g.get()), "GEOSPrepare failed");
      p.g = std::move(g);
      m.part_at[i] = m.parts.size();
      m.parts.push_back(std::move(p));
    } catch (const tvgeos::Error&) {
      // a part whose holes cannot be taken out is not checked
    }
  }
  for (std::size_t k = 0; k < m.parts.size(); ++k) GEOSSTRtree_insert_r(h, m.tree.get(), m.parts[k].g.get(), as_item(k));
}

RouterMaterial::~RouterMaterial() = default;

namespace {
bool all_finite(std::span<const Point> pts) {
  return std::all_of(pts.begin(), pts.end(), [](const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}
}  // namespace

std::vector<std::size_t> RouterMaterial::reached(std::span<const Point> pts) const {
  // a point that is no number is refused by the program's writer, not measured here
  if (pts.empty() || impl_->parts.empty() || !all_finite(pts)) return {};
  return impl_->near(impl_->line(pts), clearance_ - kGougeTol);
}

std::optional<std::size_t> RouterMaterial::part_of(std::size_t cut_index) const {
  if (cut_index >= impl_->part_of.size()) return std::nullopt;
  return impl_->part_of[cut_index];
}

bool RouterMaterial::is_hole(std::size_t cut_index) const {
  return cut_index < impl_->hole.size() && impl_->hole[cut_index];
}

BBox RouterMaterial::box(std::size_t part) const {
  const std::size_t k = part < impl_->part_at.size() ? impl_->part_at[part] : std::numeric_limits<std::size_t>::max();
  return k < impl_->parts.size() ? impl_->parts[k].box : BBox{};
}

std::optional<Contour> RouterMaterial::rounded_corners(std::size_t cut_index, const Contour& path) const {
  const Impl& m = *impl_;
  if (cut_index >= m.polys.size() || !m.polys[cut_index] || path.size() < 4 || !all_finite(path)) return std::nullopt;
  try {
    bool done = false;
    std::optional<Contour> mended = rounded_in_place(cut_index, path, done);
    if (done) return mended;
  } catch (const tvgeos::Error&) {
  }
  return rounded_by_overlay(cut_index, path);
}

// Each corner mended on the path itself: the mitre's vertices (those farther than the
// clearance from the contour) give way to an arc about the contour's corner between the
// points where the path's straight sides touch that circle. `done` stays false when a corner
// that needs it does not have that shape (its sides end before the circle).
std::optional<Contour> RouterMaterial::rounded_in_place(std::size_t cut_index, const Contour& path,
                                                        bool& done) const {
  const Impl& m = *impl_;
  GEOSContextHandle_t h = m.ctx.handle();
  Contour ring = path;
  if (ring.front() == ring.back()) ring.pop_back();
  const std::size_t n = ring.size();
  if (n < 3) return std::nullopt;
  const Geometry edge(m.ctx, GEOSBoundary_r(h, m.polys[cut_index]->get()));
  const std::unique_ptr<const GEOSPreparedGeometry, PreparedDeleter> prep(
      m.ctx.check(GEOSPrepare_r(h, edge.get()), "GEOSPrepare failed"), PreparedDeleter{h});
  std::vector<Point> corner(n);
  std::vector<bool> out(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const Geometry pt = Geometry::point(m.ctx, ring[i].x, ring[i].y);
    GEOSCoordSequence* cs = m.ctx.check(GEOSPreparedNearestPoints_r(h, prep.get(), pt.get()), "nearest points failed");
    GEOSCoordSeq_getXY_r(h, cs, 0, &corner[i].x, &corner[i].y);
    GEOSCoordSeq_destroy_r(h, cs);
    out[i] = std::hypot(ring[i].x - corner[i].x, ring[i].y - corner[i].y) > clearance_ + kExcursion;
  }
  std::size_t first = 0;
  while (first < n && out[first]) ++first;
  if (first == n) return std::nullopt;
  // where the line a -> b comes nearest p, as a fraction of a -> b
  auto foot = [](Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    return len2 > 0.0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : -1.0;
  };
  Contour result;
  bool changed = false;
  for (std::size_t step = 0; step < n;) {
    const std::size_t k = (first + step) % n;
    if (!out[k]) {
      result.push_back(ring[k]);
      ++step;
      continue;
    }
    const Point p = corner[k];
    std::vector<Point> run;
    while (step < n && out[(first + step) % n] &&
           std::hypot(corner[(first + step) % n].x - p.x, corner[(first + step) % n].y - p.y) <= 1e-6) {
      run.push_back(ring[(first + step) % n]);
      ++step;
    }
    const Point before = result.back();
    const Point after = ring[(first + step) % n];
    const double u1 = foot(p, before, run.front()), u2 = foot(p, run.back(), after);
    const Point t1{before.x + (run.front().x - before.x) * u1, before.y + (run.front().y - before.y) * u1};
    const Point t2{run.back().x + (after.x - run.back().x) * u2, run.back().y + (after.y - run.back().y) * u2};
    std::vector<Point> excursion{t1};
    excursion.insert(excursion.end(), run.begin(), run.end());
    excursion.push_back(t2);
    if (reached(excursion).empty()) {
      result.insert(result.end(), run.begin(), run.end());
      continue;
    }
    const bool tangent = u1 >= 0.0 && u1 <= 1.0 && u2 >= 0.0 && u2 <= 1.0 &&
                         std::fabs(std::hypot(t1.x - p.x, t1.y - p.y) - clearance_) <= kExcursion &&
                         std::fabs(std::hypot(t2.x - p.x, t2.y - p.y) - clearance_) <= kExcursion;
    if (!tangent) return std::nullopt;  // done stays false: mended another way
    const double a1 = std::atan2(t1.y - p.y, t1.x - p.x);
    double sweep = std::remainder(std::atan2(t2.y - p.y, t2.x - p.x) - a1, 2.0 * kPi);
    // the arc passes where the mitre pointed
    const Point mid = run[run.size() / 2];
    const double rel = std::remainder(std::atan2(mid.y - p.y, mid.x - p.x) - a1, 2.0 * kPi);
    if (rel * sweep < 0.0 || std::fabs(rel) > std::fabs(sweep)) sweep += sweep > 0.0 ? -2.0 * kPi : 2.0 * kPi;
    const int segs = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / arc_step(clearance_))));
    result.push_back(t1);
    for (int j = 1; j < segs; ++j) {
      const double a = a1 + sweep * j / segs;
      result.push_back({p.x + clearance_ * std::cos(a), p.y + clearance_ * std::sin(a)});
    }
    result.push_back(t2);
    changed = true;
  }
  done = true;
  if (!changed) return std::nullopt;
  return restarted(std::move(result), path);
}

std::optional<Contour> RouterMaterial::rounded_by_overlay(std::size_t cut_index, const Contour& path) const {
  const Impl& m = *impl_;
  GEOSContextHandle_t h = m.ctx.handle();
  const bool hole = m.hole[cut_index];
  try {
    const Geometry mitred = Geometry::polygon(m.ctx, path);
    if (!mitred.is_valid()) return std::nullopt;
    const Geometry round = m.polys[cut_index]->buffer(hole ? -clearance_ : clearance_, tvgeos::kJoinRound,
                                                      tvgeos::kDefaultMitreLimit, kRoundSegs);
    // What the mitres add to the round offset: one wedge at each outside corner (a hole's
    // mitres cut into its round offset instead).
    const Geometry wedges(m.ctx, hole ? GEOSDifference_r(h, round.get(), mitred.get())
                                      : GEOSDifference_r(h, mitred.get(), round.get()));
    // a mitre reaches out at most the limit times the clearance: larger pieces are no wedge
    const double max_area = 16.0 * clearance_ * clearance_;
    std::vector<GEOSGeometry*> bad;
    for (const tvgeos::View& w : wedges.parts()) {
      if (w.type_id() != GEOS_POLYGON) continue;
      const double a = w.area();
      if (a <= kMinArea || a > max_area) continue;
      if (m.near(w, clearance_ - kGougeTol).empty()) continue;
      bad.push_back(GEOSGeom_clone_r(h, w.get()));
    }
    if (bad.empty()) return std::nullopt;
    const Geometry bad_all(m.ctx, GEOSGeom_createCollection_r(h, GEOS_MULTIPOLYGON, bad.data(),
                                                              static_cast<unsigned>(bad.size())));
    // The wedges share their sides with the mitred path only up to rounding, so they are
    // taken a hair wider and the round offset restores what that takes beyond them.
    const Geometry cut = bad_all.buffer(kSeam, tvgeos::kJoinRound, tvgeos::kDefaultMitreLimit, 2);
    const Geometry step(m.ctx, hole ? GEOSUnion_r(h, mitred.get(), cut.get())
                                    : GEOSDifference_r(h, mitred.get(), cut.get()));
    const Geometry mended(m.ctx, hole ? GEOSIntersection_r(h, step.get(), round.get())
                                      : GEOSUnion_r(h, step.get(), round.get()));
    const tvgeos::View* largest = nullptr;
    std::vector<tvgeos::View> pieces = mended.parts();
    for (const tvgeos::View& p : pieces)
      if (p.type_id() == GEOS_POLYGON && (!largest || p.area() > largest->area())) largest = &p;
    if (!largest) return std::nullopt;
    Contour ring = largest->exterior_ring();
    if (ring.size() < 4) return std::nullopt;
    ring.pop_back();
    return restarted(std::move(ring), path);
  } catch (const tvgeos::Error&) {
    return std::nullopt;
  }
}

// `ring` (open) turned like `path` and started at its vertex nearest the path's first point,
// then closed.
Contour RouterMaterial::restarted(Contour ring, const Contour& path) {
  if ((_poly_signed_area(ring) > 0.0) != (_poly_signed_area(path) > 0.0)) std::reverse(ring.begin(), ring.end());
  std::size_t first = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const double d = std::hypot(ring[i].x - path.front().x, ring[i].y - path.front().y);
    if (d < best) {
      best = d;
      first = i;
    }
  }
  std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(first), ring.end());
  ring.push_back(ring.front());
  return ring;
}

}  // namespace gcode_generator
