#pragma once
// Test-only check of a router program against the parts it cuts out: the tool (a disc of
// the tool radius about its centre) swept along every move below the top face must not
// reach into any part's material (outline less its holes) by more than a tolerance.
// Needs the GEOS wrapper (tv_geos) linked.
#include <geos_c.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "platform/geos/geos.h"

namespace router_clearance {

struct Part {
  Contour outline;
  std::vector<Contour> holes;
};

struct Gouge {
  int line = 0;        // 1-based program line
  std::string text;    // the line
  size_t part = 0;     // which part it reaches into
  double depth = 0.0;  // how far the tool's edge reaches into it, mm
};

// A straight or arc move of the tool centre, as a sheet polyline.
inline std::vector<Point> arc_points(Point from, Point to, Point c, bool ccw) {
  const double r = std::hypot(from.x - c.x, from.y - c.y);
  const double a0 = std::atan2(from.y - c.y, from.x - c.x);
  const double a1 = std::atan2(to.y - c.y, to.x - c.x);
  double sweep = a1 - a0;
  if (ccw && sweep <= 0) sweep += 2 * M_PI;
  if (!ccw && sweep >= 0) sweep -= 2 * M_PI;
  const int n = std::clamp(static_cast<int>(std::ceil(std::fabs(sweep) * std::max(r, 1.0) / 0.01)), 8, 20000);
  std::vector<Point> out{from};
  for (int k = 1; k < n; ++k) {
    const double a = a0 + sweep * k / n;
    out.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  out.push_back(to);
  return out;
}

// `to_sheet` maps machine X, Y back to the sheet; `z_top` is the Z of the top face.
template <typename ToSheet>
std::vector<Gouge> check(const std::string& program, const std::vector<Part>& parts, double tool_radius,
                         double tol, ToSheet to_sheet, double z_top = 0.0) {
  tvgeos::Context ctx;
  GEOSContextHandle_t h = ctx.handle();
  auto ring = [&](const Contour& c) {
    GEOSCoordSequence* seq = GEOSCoordSeq_create_r(h, static_cast<unsigned>(c.size() + 1), 2);
    for (size_t i = 0; i <= c.size(); ++i) GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(i), c[i % c.size()].x, c[i % c.size()].y);
    return GEOSGeom_createLinearRing_r(h, seq);
  };
  std::vector<tvgeos::Geometry> polys;
  std::vector<const GEOSPreparedGeometry*> prepared;
  std::vector<std::array<double, 4>> boxes;
  for (const Part& p : parts) {
    std::array<double, 4> b{1e300, 1e300, -1e300, -1e300};
    for (const Point& q : p.outline) b = {std::min(b[0], q.x), std::min(b[1], q.y), std::max(b[2], q.x), std::max(b[3], q.y)};
    boxes.push_back(b);
    std::vector<GEOSGeometry*> holes;
    for (const Contour& c : p.holes) holes.push_back(ring(c));
    polys.emplace_back(ctx, GEOSGeom_createPolygon_r(h, ring(p.outline), holes.data(), static_cast<unsigned>(holes.size())));
    prepared.push_back(GEOSPrepare_r(h, polys.back().get()));
  }
  std::vector<Gouge> out;
  double x = 0, y = 0, z = 1e9;
  int lineno = 0;
  size_t start = 0;
  while (start <= program.size()) {
    size_t end = program.find('\n', start);
    if (end == std::string::npos) end = program.size();
    const std::string line = program.substr(start, end - start);
    start = end + 1;
    ++lineno;
    const std::string code = line.substr(0, line.find(';'));
    if (code.empty() || code[0] != 'G') continue;
    const int g = std::atoi(code.c_str() + 1);
    if (g > 3) continue;
    auto word = [&](char w, double dflt) {
      const size_t pos = code.find(std::string(" ") + w);
      return pos == std::string::npos ? dflt : std::strtod(code.c_str() + pos + 2, nullptr);
    };
    const double nx = word('X', x), ny = word('Y', y), nz = word('Z', z);
    const bool below = std::min(z, nz) < z_top - 1e-9;
    if (below && g != 0) {
      std::vector<Point> path;
      if (g == 1) {
        path = {to_sheet(x, y), to_sheet(nx, ny)};
      } else {
        const Point c = to_sheet(x + word('I', 0), y + word('J', 0));
        // the projection mirrors (machine Y is minus sheet y): G3 turns clockwise on the sheet
        path = arc_points(to_sheet(x, y), to_sheet(nx, ny), c, g == 2);
      }
      GEOSCoordSequence* seq = GEOSCoordSeq_create_r(h, static_cast<unsigned>(path.size()), 2);
      for (size_t i = 0; i < path.size(); ++i) GEOSCoordSeq_setXY_r(h, seq, static_cast<unsigned>(i), path[i].x, path[i].y);
      tvgeos::Geometry g_line(ctx, path.size() == 2 && path[0] == path[1]
                                       ? GEOSGeom_createPointFromXY_r(h, path[0].x, path[0].y)
                                       : GEOSGeom_createLineString_r(h, seq));
      if (path.size() == 2 && path[0] == path[1]) GEOSCoordSeq_destroy_r(h, seq);
      std::array<double, 4> mb{1e300, 1e300, -1e300, -1e300};
      for (const Point& q : path) mb = {std::min(mb[0], q.x), std::min(mb[1], q.y), std::max(mb[2], q.x), std::max(mb[3], q.y)};
      for (size_t k = 0; k < parts.size(); ++k) {
        const auto& b = boxes[k];
        if (mb[0] > b[2] + tool_radius || mb[2] < b[0] - tool_radius || mb[1] > b[3] + tool_radius ||
            mb[3] < b[1] - tool_radius)
          continue;
        if (!GEOSPreparedDistanceWithin_r(h, prepared[k], g_line.get(), tool_radius - tol)) continue;
        double d = 0;
        GEOSDistance_r(h, polys[k].get(), g_line.get(), &d);
        out.push_back({lineno, line, k, tool_radius - d});
      }
    }
    x = nx;
    y = ny;
    z = nz;
  }
  for (auto* p : prepared) GEOSPreparedGeom_destroy_r(h, p);
  return out;
}

}  // namespace router_clearance
