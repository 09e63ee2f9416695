// No move of a router program below the top face cuts into a part, its own or a neighbour's:
// entries (plunge, lead-in, helix) and mitred corners that would are made elsewhere, and
// parts closer together than the tool allows are named. Checked on seeded random sheets of
// concave parts nested at the tool's diameter plus a little, and on the cases that showed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/geos/geos.h"
#include "router_test_support.h"
#include "support/router_clearance.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/router/router_gcode.h"
#include "utils/gcode_generator/router/router_material.h"
#include "utils/gcode_generator/router/router_path.h"

using namespace gcode_generator;
using router_clearance::Part;
using router_test::base_job;

namespace {

Point polar(Point c, double r, double a) { return {c.x + r * std::cos(a), c.y + r * std::sin(a)}; }

Contour gear(int teeth, double r_root, double r_tip) {
  Contour c;
  const double p = 2 * M_PI / teeth;
  for (int k = 0; k < teeth; ++k) {
    const double a = k * p;
    for (auto [r, f] : {std::pair{r_root, 0.0}, {r_root, 0.35}, {r_tip, 0.45}, {r_tip, 0.75}, {r_root, 0.85}})
      c.push_back(polar({0, 0}, r, a + f * p));
  }
  return c;
}

Contour star(int points, double r_out, double r_in) {
  Contour c;
  for (int i = 0; i < 2 * points; ++i) c.push_back(polar({0, 0}, i % 2 ? r_in : r_out, M_PI * i / points));
  return c;
}

// A leaf whose outline closes at its tip, turning there by 180° less the tip angle.
Contour leaf(double length, double tip_deg) {
  const double half = tip_deg * M_PI / 360.0;
  const double w = length * std::tan(half);
  Contour c{{0, 0}, {length, -w}};
  for (int i = 1; i < 12; ++i) c.push_back(polar({length, 0}, w, -M_PI / 2 + M_PI * i / 12));
  c.push_back({length, w});
  return c;
}

// A plate with notches in its top edge, each a little wider than the tool.
Contour notched(double w, double h, int notches, double notch_w, double depth) {
  Contour c{{0, 0}, {w, 0}, {w, h}};
  const double pitch = w / (notches + 1);
  for (int k = notches; k >= 1; --k) {
    const double x = k * pitch;
    c.insert(c.end(), {{x + notch_w / 2, h}, {x + notch_w / 2, h - depth}, {x - notch_w / 2, h - depth}, {x - notch_w / 2, h}});
  }
  c.push_back({0, h});
  return c;
}

Contour rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

Contour moved(Contour c, double angle, Point at) {
  for (Point& p : c) p = {at.x + p.x * std::cos(angle) - p.y * std::sin(angle), at.y + p.x * std::sin(angle) + p.y * std::cos(angle)};
  return c;
}

Part moved(Part p, double angle, Point at) {
  p.outline = moved(p.outline, angle, at);
  for (Contour& h : p.holes) h = moved(h, angle, at);
  return p;
}

double distance(const Contour& a, const Contour& b) {
  tvgeos::Context ctx;
  const auto ga = tvgeos::Geometry::polygon(ctx, a), gb = tvgeos::Geometry::polygon(ctx, b);
  double d = 0;
  GEOSDistance_r(ctx.handle(), ga.get(), gb.get(), &d);
  return d;
}

// Random concave parts in rows, each pushed towards the one before it until `gap` is left.
std::vector<Part> random_sheet(std::mt19937& rng, double tool, double gap) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Part> out;
  double x = 0, y = 0, row_h = 0;
  for (int i = 0; i < 12; ++i) {
    Part p;
    std::optional<Part> island;  // a part placed in this one's hole
    switch (i % 6) {
      case 0: p.outline = gear(12 + static_cast<int>(u(rng) * 8), 16 + 4 * u(rng), 20 + 4 * u(rng)); break;
      case 1: p.outline = star(5 + static_cast<int>(u(rng) * 3), 16 + 6 * u(rng), 6 + 3 * u(rng)); break;
      case 2: p.outline = leaf(30 + 10 * u(rng), 15 + 20 * u(rng)); break;
      case 3: p.outline = notched(40 + 10 * u(rng), 25, 3, tool + 0.2 + 0.8 * u(rng), 4 + 4 * u(rng)); break;
      case 4:
        p.outline = rect(0, 0, 35, 25);
        p.holes = {rect(8, 6, 8 + 10 + 5 * u(rng), 19), star(5, 4.5, 2.5)};
        p.holes[1] = moved(p.holes[1], 0.0, {28, 12.5});
        break;
      case 5: {
        // a frame whose window holds a star, the gap all round
        const double r_out = 10 + 4 * u(rng);
        const double side = 2 * r_out + 2 * gap + 0.5;
        p.outline = rect(-side / 2 - 8, -side / 2 - 8, side / 2 + 8, side / 2 + 8);
        p.holes = {rect(-side / 2, -side / 2, side / 2, side / 2)};
        island = Part{star(5, r_out, r_out * 0.45), {}};
        break;
      }
    }
    const double turn = 2 * M_PI * u(rng);
    p = moved(p, turn, {0, 0});
    if (island) island = moved(*island, turn + u(rng), {0, 0});
    const BBox b = _contour_bbox(p.outline);
    if (x > 200) {
      x = 0;
      y += row_h + gap;
      row_h = 0;
    }
    Point at{x - b[0], y - b[1]};
    // slide left while the gap to every placed part holds
    double lo = 0, hi = (b[2] - b[0]) * 0.6;
    for (int it = 0; it < 12 && !out.empty(); ++it) {
      const double mid = (lo + hi) / 2;
      const Contour probe = moved(p.outline, 0.0, {at.x - mid, at.y});
      bool ok = true;
      for (const Part& q : out) ok = ok && distance(probe, q.outline) >= gap;
      if (island) {
        const Contour star_probe = moved(island->outline, 0.0, {at.x - mid, at.y});
        for (const Part& q : out) ok = ok && distance(star_probe, q.outline) >= gap;
      }
      (ok ? lo : hi) = mid;
    }
    at.x -= lo;
    out.push_back(moved(p, 0.0, at));
    if (island) out.push_back(moved(*island, 0.0, at));
    x = at.x + b[2] + gap;
    row_h = std::max(row_h, b[3] - b[1]);
  }
  return out;
}

std::vector<Contour> cut_of(const std::vector<Part>& parts) {
  std::vector<Contour> cut;
  for (const Part& p : parts) {
    cut.push_back(p.outline);
    cut.insert(cut.end(), p.holes.begin(), p.holes.end());
  }
  return cut;
}

Point to_sheet(double x, double y) { return {x, -y}; }

struct Sheet {
  RouterToolPaths tool;
  RouterJob job;
};

Sheet sheet_job(const std::vector<Part>& parts, double tool_d, const char* entry, const char* direction,
                double stock = 0.0) {
  Sheet s;
  s.tool = _router_tool_paths(cut_of(parts), tool_d, stock);
  s.job = base_job(_order_cut_contours(s.tool.paths));
  s.job.tool_diameter = tool_d;
  s.job.entry_strategy = entry;
  s.job.cut_direction = direction;
  s.job.material = s.tool.material;
  return s;
}

std::string gouges_text(const std::vector<router_clearance::Gouge>& gs) {
  std::string out;
  for (size_t i = 0; i < gs.size() && i < 5; ++i)
    out += "line " + std::to_string(gs[i].line) + " " + gs[i].text + " reaches " + std::to_string(gs[i].depth) +
           " mm into part " + std::to_string(gs[i].part) + "\n";
  return out;
}

// The entry fraction of the point of the path nearest p, the path cut in `direction`.
double t_near(Contour path, Point p, const std::string& direction) {
  if (direction == "conventional") std::reverse(path.begin(), path.end());
  const auto pts = router::_closed_polyline(path);
  const auto [cum, total] = router::_poly_lengths(pts);
  double best = 1e300, best_s = 0;
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    const double dx = pts[i + 1].x - pts[i].x, dy = pts[i + 1].y - pts[i].y, len2 = dx * dx + dy * dy;
    const double u = len2 > 0 ? std::clamp(((p.x - pts[i].x) * dx + (p.y - pts[i].y) * dy) / len2, 0.0, 1.0) : 0.0;
    const double d = std::hypot(pts[i].x + u * dx - p.x, pts[i].y + u * dy - p.y);
    if (d < best) {
      best = d;
      best_s = cum[i] + u * (cum[i + 1] - cum[i]);
    }
  }
  return best_s / total;
}

size_t path_around(const std::vector<Contour>& paths, Point p) {
  for (size_t i = 0; i < paths.size(); ++i)
    if (_point_in_polygon(p, paths[i])) return i;
  return 0;
}

TEST(RouterClearance, RandomSheetsNestedAtTheToolDiameterCutNoPart) {
  const char* entries[] = {"straight", "ramp", "helix"};
  const char* directions[] = {"climb", "conventional"};
  int unmended_gouges = 0;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double tool_d = std::array{3.0, 3.175, 6.0}[seed % 3];
    // radial stock moves the paths and the distance the tool keeps from the parts alike
    const double stock = std::array{0.0, -0.2, 0.0, 0.3}[seed % 4];
    const double gap = tool_d + 2 * stock + 0.05 + 0.5 * u(rng);
    const std::vector<Part> parts = random_sheet(rng, tool_d, gap);
    for (const char* entry : entries)
      for (const char* dir : directions) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " " + entry + " " + dir);
        Sheet s = sheet_job(parts, tool_d, entry, dir, stock);
        EXPECT_TRUE(s.tool.crowded.empty()) << s.tool.crowded.front().message;
        s.job.helix_radius = std::array{1.0, 0.5, 2.0}[seed % 3];
        Json starts = Json::object();
        for (size_t i = 0; i < s.job.contours.size(); ++i)
          if (u(rng) < 0.6) starts[std::to_string(i)] = u(rng);
        s.job.entry_points_by_contour = starts;
        if (seed % 2 == 0) {
          s.job.tabs_mode = "auto";
          s.job.tabs_auto_spacing = 40.0;
        }
        const std::string program = _build_router_gcode(s.job);
        const double keep = tool_d / 2 + stock;
        const auto gouges = router_clearance::check(program, parts, keep, 0.01, to_sheet);
        EXPECT_TRUE(gouges.empty()) << gouges_text(gouges);
        // the same sheet with mitred paths and unchecked entries does cut into parts
        RouterJob unchecked = s.job;
        unchecked.contours = _order_cut_contours(_apply_kerf(_apply_kerf(cut_of(parts), tool_d), 2 * stock));
        unchecked.material = nullptr;
        unmended_gouges += static_cast<int>(
            router_clearance::check(_build_router_gcode(unchecked), parts, keep, 0.01, to_sheet).size());
      }
  }
  EXPECT_GT(unmended_gouges, 0);
}

// The cases, each alone on its sheet: a start in a gear's tooth gap, a leaf's sharp
// closing corner beside a neighbour, a lead-in beside a part 5 mm away diagonally, and a helix
// of 1 mm radius between parts 5.1 mm apart.
TEST(RouterClearance, TheCasesThatCutIntoParts) {
  struct Case {
    std::string name;
    std::vector<Part> parts;
    Point inside;      // a point inside the first part, whose start is set
    Point start_near;  // the start put on the path vertex nearest this point
    const char* entry;
  };
  const Contour g = gear(17, 20, 24);
  const Point gap_bottom = polar({0, 0}, 18.5, (0.85 + 0.25) * 2 * M_PI / 17);
  const std::vector<Case> cases = {
      {"gear tooth gap", {{g, {}}}, {0, 0}, gap_bottom, "straight"},
      {"gear tooth gap, helix", {{g, {}}}, {0, 0}, gap_bottom, "helix"},
      {"closing corner", {{leaf(35, 22), {}}, {rect(-25.1, -10, -5.1, 10), {}}}, {10, 0}, {-1.5, 0}, "ramp"},
      {"lead-in at 5 mm", {{rect(0, 0, 40, 20), {}}, {rect(43.54, -23.54, 63.54, -3.54), {}}}, {20, 10},
       {41.5, -1.5}, "straight"},
      {"helix at 5.1 mm", {{rect(0, 0, 40, 20), {}}, {rect(45.1, 0, 85.1, 20), {}}}, {20, 10}, {41.5, 10}, "helix"},
  };
  for (const Case& c : cases)
    for (const char* dir : {"climb", "conventional"}) {
      SCOPED_TRACE(c.name + " " + dir);
      Sheet s = sheet_job(c.parts, 3.0, c.entry, dir);
      const size_t k = path_around(s.job.contours, c.inside);
      s.job.entry_points_by_contour = {{std::to_string(k), t_near(s.job.contours[k], c.start_near, dir)}};
      const std::string program = _build_router_gcode(s.job);
      const auto gouges = router_clearance::check(program, c.parts, 1.5, 0.01, to_sheet);
      EXPECT_TRUE(gouges.empty()) << gouges_text(gouges);
      EXPECT_TRUE(s.tool.crowded.empty());
      RouterJob unchecked = s.job;
      unchecked.contours = _order_cut_contours(_apply_kerf(cut_of(c.parts), 3.0));
      unchecked.material = nullptr;
      EXPECT_FALSE(router_clearance::check(_build_router_gcode(unchecked), c.parts, 1.5, 0.01, to_sheet).empty());
    }
}

// A square in a frame's window 3.2 mm from it all round, with a 3 mm tool: no lead-in fits
// anywhere, so the straight entry plunges on the path and the helix becomes a ramp.
TEST(RouterClearance, WithNoRoomAnywhereTheEntryIsOnThePath) {
  const std::vector<Part> parts = {{rect(0, 0, 40, 40), {rect(5, 5, 35, 35)}}, {rect(8.2, 8.2, 31.8, 31.8), {}}};
  for (const char* entry : {"straight", "helix"})
    for (const char* dir : {"climb", "conventional"}) {
      SCOPED_TRACE(std::string(entry) + " " + dir);
      Sheet s = sheet_job(parts, 3.0, entry, dir);
      EXPECT_TRUE(s.tool.crowded.empty());
      const std::string program = _build_router_gcode(s.job);
      EXPECT_TRUE(router_clearance::check(program, parts, 1.5, 0.01, to_sheet).empty());
      // the window and the square: neither has a lead-in arc; the outline keeps its own
      const auto lines = router_test::split_lines(program);
      int arcs = 0, plunges = 0;
      for (const std::string& l : lines) {
        if (l.rfind("G2 ", 0) == 0 || l.rfind("G3 ", 0) == 0) ++arcs;
        if (l.rfind("G1 F300 Z-", 0) == 0) ++plunges;
      }
      EXPECT_EQ(arcs, 3) << program;  // one lead-in per pass, the outline's only
      // a helix asks for no plunge: where it does not fit, the tool ramps down along the path
      EXPECT_EQ(plunges, std::string(entry) == "helix" ? 0 : 9);
    }
}

TEST(RouterClearance, PartsTooCloseForTheToolAreNamedAndStillCut) {
  const std::vector<Part> parts = {{rect(0, 0, 40, 20), {}}, {rect(42, 0, 82, 20), {}}, {rect(0, 40, 40, 60), {}}};
  Sheet s = sheet_job(parts, 3.0, "straight", "climb");
  ASSERT_EQ(s.tool.crowded.size(), 1u);
  EXPECT_EQ(s.tool.crowded[0].contours, (std::array<size_t, 2>{0, 1}));
  EXPECT_EQ(s.tool.crowded[0].message,
            "The parts of contour 1 (40.0 x 20.0 mm at X 20.0, Y 10.0) and contour 2 (40.0 x 20.0 mm at X 62.0, "
            "Y 10.0) lie too close together for the 3.0 mm tool: its cut between them reaches into a part.");
  const std::string program = _build_router_gcode(s.job);
  EXPECT_NE(program.find("; Note: parts too close together for the tool: this cut reaches into the part at X62 Y-10"),
            std::string::npos);
  EXPECT_NE(program.find("; Note: parts too close together for the tool: this cut reaches into the part at X20 Y-10"),
            std::string::npos);
  // the third part, with room, is cut as before and its path says nothing
  EXPECT_EQ(program.find("into the part at X20 Y-50"), std::string::npos);
}

}  // namespace
