/*
 * Builds one multi-line geometry from the input lines, has GEOS join it, and copies the resulting
 * lines out as plain points with type name and ring flag, so the result does not depend on the
 * local Context.
 */
#include "platform/geos/linemerge.h"

#include "platform/geos/geos.h"

namespace tvgeos {

namespace {

std::vector<Point> coords_of(const Context& ctx, const GEOSGeometry* g) {
  std::vector<Point> out;
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(ctx.handle(), g);
  if (!seq) return out;
  unsigned int n = 0;
  GEOSCoordSeq_getSize_r(ctx.handle(), seq, &n);
  out.reserve(n);
  for (unsigned int i = 0; i < n; ++i) {
    double x = 0, y = 0;
    GEOSCoordSeq_getXY_r(ctx.handle(), seq, i, &x, &y);
    out.push_back({x, y});
  }
  return out;
}

}  // namespace

std::vector<MergedLine> line_merge(const std::vector<std::vector<Point>>& lines) {
  Context ctx;
  GEOSContextHandle_t h = ctx.handle();
  std::vector<GEOSGeometry*> members;
  // Room is taken up front so that push_back cannot reallocate and throw after a line string is
  // created but before the clean-up below knows of it.
  members.reserve(lines.size());
  try {
    for (const auto& line : lines) {
      if (line.size() < 2) throw Error("a line needs at least two points");
      GEOSCoordSequence* seq = ctx.check(GEOSCoordSeq_create_r(h, static_cast<unsigned>(line.size()), 2),
                                         "coordinate sequence");
      for (size_t i = 0; i < line.size(); ++i)
        GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(i), line[i].x, line[i].y);
      members.push_back(ctx.check(GEOSGeom_createLineString_r(h, seq), "line string"));
    }
  } catch (...) {
    for (auto* g : members) GEOSGeom_destroy_r(h, g);
    throw;
  }
  // The collection takes over the members, so destroying them by hand from here on would free them
  // twice. coll and merged are declared after ctx and therefore go before it.
  Geometry coll(ctx, GEOSGeom_createCollection_r(h, GEOS_MULTILINESTRING, members.data(),
                                                 static_cast<unsigned>(members.size())));
  Geometry merged(ctx, GEOSLineMerge_r(h, coll.get()));
  std::vector<MergedLine> out;
  // A lone merged line counts as 1 and is its own member 0, so the loop needs no special case.
  int n = GEOSGetNumGeometries_r(h, merged.get());
  for (int i = 0; i < n; ++i) {
    const GEOSGeometry* g = GEOSGetGeometryN_r(h, merged.get(), i);
    MergedLine m;
    char* type = GEOSGeomType_r(h, g);
    if (type) {
      m.geom_type = type;
      GEOSFree_r(h, type);
    }
    int tid = GEOSGeomTypeId_r(h, g);
    if (tid == GEOS_LINESTRING || tid == GEOS_LINEARRING) {
      m.coords = coords_of(ctx, g);
      m.is_ring = ring_is_simple(ctx, m.coords);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tvgeos
