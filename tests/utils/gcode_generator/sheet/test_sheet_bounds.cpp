// The check of a program's burning moves against the sheet: what counts as burning for each
// tool, the slack, outlines with notches and holes, the frame the box is told in, and seeded
// random programs on turned convex sheets and on remnants (spikes, holes, islands, specks)
// against a brute-force sampling of each move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/sheet/sheet_bounds.h"

using namespace gcode_generator;

namespace {

const std::vector<Contour> kSheet = {{{0, 0}, {100, 0}, {100, 50}, {0, 50}}};
// The legacy frame: machine X = sheet x, machine Y = 50 - sheet y.
const MachineProjector kLegacy(Point{0, 50});

OffSheetBurns check(const std::string& program, const std::vector<Contour>& sheet = kSheet,
                    BurnCheckOptions opt = {}, const MachineProjector& proj = kLegacy) {
  BurnCheck c(sheet, proj, opt);
  c.program(program);
  return c.result();
}

TEST(BurnCheck, WhatBurnsByLaserMode) {
  struct Case {
    const char* name;
    std::string program;
    std::size_t moves;
  };
  const std::string on = "M3 S0\nS800\nG0 X10 Y10\n";
  const std::vector<Case> cases = {
      {"inside", on + "G1 F3000 X90 Y40\nG1 X10 Y40", 0},
      {"the label of the fixture, 20 mm past the left edge", on + "G0 X-20 Y30\nG1 F3000 X-5 Y30", 1},
      {"a rapid never burns", on + "G0 X-20 Y30\nG0 X-30 Y30", 0},
      {"power 0", "M4 S0\nG0 X10 Y10\nG1 X-20 Y30 S0", 0},
      {"laser off", on + "M5\nG1 X-20 Y30", 0},
      {"modal G1 lines of a raster pass", "M4 S0\nG0S0X5Y5\nG1F3000X20Y5S255\nX-8S0\nX-12S255\nY-3S255", 2},
      {"within the slack", on + "G1 X100.4 Y10\nG1 X100.4 Y50.2", 0},
      {"past the slack", on + "G1 X100.6 Y10", 1},
      {"relative moves", on + "G91\nG1 X80\nG1 X15\nG90\nG0 X10 Y10\nG1 X20", 1},
      {"words in comments", on + "G1 X20 Y20 ; X-100\n(G1 X-100) G1 X30 Y20", 0},
      {"each move once, back onto the sheet too", on + "G1 X-10 Y10\nG1 X-20 Y10\nG1 X-20 Y20\nG1 X10 Y20", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.program).moves, c.moves) << c.name;
}

TEST(BurnCheck, BoxOfThePartOutsideInSheetCoordinates) {
  // from inside across the left edge to X-20: the part outside runs from the edge on
  const OffSheetBurns r = check("M3 S500\nG0 X10 Y30\nG1 X-20 Y30\nG1 X-20 Y40");
  EXPECT_EQ(r.moves, 2u);
  EXPECT_FALSE(r.cutting);
  EXPECT_NEAR(r.box[0], -20, 1e-9);
  EXPECT_NEAR(r.box[1], 10, 1e-9);  // sheet y = 50 - machine Y
  EXPECT_NEAR(r.box[2], 0, 1e-9);
  EXPECT_NEAR(r.box[3], 20, 1e-9);
}

TEST(BurnCheck, NotchesAndHoles) {
  // an L of leftover material (notch at the top right) and a plate with a hole
  const std::vector<Contour> ell = {{{0, 0}, {60, 0}, {60, 20}, {100, 20}, {100, 50}, {0, 50}}};
  const std::vector<Contour> holed = {kSheet[0], {{40, 20}, {60, 20}, {60, 30}, {40, 30}}};
  const std::string across = "M3 S500\nG0 X50 Y40\nG1 X90 Y40";  // sheet y 10: over the notch
  EXPECT_EQ(check(across, ell).moves, 1u);
  EXPECT_EQ(check(across, holed).moves, 0u);
  EXPECT_EQ(check("M3 S500\nG0 X45 Y25\nG1 X55 Y25", holed).moves, 1u);  // in the hole
  EXPECT_EQ(check("M3 S500\nG0 X10 Y25\nG1 X90 Y25", holed).moves, 1u);   // across it
  EXPECT_EQ(check("M3 S500\nG0 X10 Y10\nG1 X90 Y10", holed).moves, 0u);
  // an island standing in the hole is material again
  std::vector<Contour> island = holed;
  island.push_back({{45, 22}, {55, 22}, {55, 28}, {45, 28}});
  EXPECT_EQ(check("M3 S500\nG0 X47 Y25\nG1 X53 Y25", island).moves, 0u);
  EXPECT_EQ(check("M3 S500\nG0 X41 Y25\nG1 X43 Y25", island).moves, 1u);
  // the sheets of a laser bed may overlap: where they do is on both
  const std::vector<Contour> bed = {kSheet[0], {{60, 10}, {160, 10}, {160, 60}, {60, 60}}};
  EXPECT_EQ(check("M3 S500\nG0 X10 Y10\nG1 X150 Y20", bed).moves, 0u);
  EXPECT_EQ(check("M3 S500\nG0 X70 Y30\nG1 X90 Y30", bed).moves, 0u);
  EXPECT_EQ(check("M3 S500\nG0 X150 Y20\nG1 X150 Y49", bed).moves, 1u);
  // a comb of 2000 teeth, 1 mm wide and 3 mm apart, each edge as tall as the sheet
  Contour comb = {{0, 0}, {8000, 0}, {8000, 10}};
  for (int k = 1999; k >= 0; --k)
    for (const Point& p : {Point{4.0 * k + 1, 10}, Point{4.0 * k + 1, 50}, Point{4.0 * k, 50}, Point{4.0 * k, 10}})
      comb.push_back(p);
  EXPECT_EQ(check("M3 S500\nG0 X4000.5 Y5\nG1 X4000.5 Y35", {comb}).moves, 0u);  // up a tooth
  EXPECT_EQ(check("M3 S500\nG0 X4002.5 Y5\nG1 X4002.5 Y35", {comb}).moves, 1u);  // up a gap
  EXPECT_EQ(check("M3 S500\nG0 X10 Y45\nG1 X7990 Y45", {comb}).moves, 0u);       // along the back
  EXPECT_EQ(check("M3 S500\nG0 X10 Y25\nG1 X7990 Y25", {comb}).moves, 1u);       // across the teeth
}

// A stretch off the sheet counts by its farthest point from the outline, however near the
// outline comes to its middle: a sliver of material reaching up a notch, a speck in a hole.
TEST(BurnCheck, FeaturesNearTheMiddleOfAStretch) {
  // 100 x 100, drawn y down: machine Y = 100 - sheet y
  const MachineProjector down(Point{0, 100});
  const Contour plate = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  // a notch from the top edge (x 30 to 70, down to y 60) and a 1 mm sliver rising in it to y 40.3
  const Contour notched = {{0, 0},      {30, 0},      {30, 60},  {49.5, 60}, {49.5, 40.3}, {50.5, 40.3},
                           {50.5, 60},  {70, 60},     {70, 0},   {100, 0},   {100, 100},   {0, 100}};
  const Contour hole = {{30, 35}, {70, 35}, {70, 65}, {30, 65}};
  const Contour speck = {{49.8, 50.3}, {50.2, 50.3}, {50.2, 50.7}, {49.8, 50.7}};
  // a part from x 10 to 90 at sheet y 40 to 45: both long edges burn 40 mm across the notch
  const std::string part = "M3 S500\nG0 X10 Y60\nG1 X90 Y60\nG1 X90 Y55\nG1 X10 Y55\nG1 X10 Y60";
  const OffSheetBurns r = check(part, {notched}, {}, down);
  EXPECT_EQ(r.moves, 2u);
  EXPECT_NEAR(r.box[0], 30, 1e-9);
  EXPECT_NEAR(r.box[1], 40, 1e-9);
  EXPECT_NEAR(r.box[2], 70, 1e-9);
  EXPECT_NEAR(r.box[3], 45, 1e-9);
  struct Case {
    const char* name;
    std::vector<Contour> sheet;
    std::string program;
    std::size_t moves;
  };
  const std::vector<Case> cases = {
      {"a burn across a hole 0.3 mm from a speck in it", {plate, hole, speck}, "M3 S500\nG0 X10 Y50\nG1 X90 Y50", 1},
      {"a burn just over the sliver's tip", {notched}, "M3 S500\nG0 X49.7 Y60\nG1 X50.3 Y60", 0},
      {"the notch's floor within the slack", {notched}, "M3 S500\nG0 X31 Y40.3\nG1 X49 Y40.3", 0},
      // 1000 mm along the edge at the slack's distance, and just past it
      {"along an edge at the slack", {{{0, 0}, {1000, 0}, {1000, 50}, {0, 50}}}, "M3 S500\nG0 X0 Y100.5\nG1 X1000 Y100.5", 0},
      {"along an edge past the slack", {{{0, 0}, {1000, 0}, {1000, 50}, {0, 50}}}, "M3 S500\nG0 X0 Y100.51\nG1 X1000 Y100.51", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.program, c.sheet, {}, down).moves, c.moves) << c.name;
}

TEST(BurnCheck, RouterCutsBelowTheTopOnly) {
  BurnCheckOptions opt;
  opt.tool = BurnCheckOptions::Tool::router;
  opt.slack = 0.5 + 3;  // a 6 mm tool
  const std::string head = "M3 S12000\nG0 Z5\nG0 X-10 Y10\n";
  EXPECT_EQ(check(head + "G1 X-20 Y10", kSheet, opt).moves, 0u);          // above the material
  // cutting air beside it: the plunge and the move
  const OffSheetBurns r = check(head + "G1 Z-2\nG1 X-20 Y10", kSheet, opt);
  EXPECT_EQ(r.moves, 2u);
  EXPECT_TRUE(r.cutting);
  EXPECT_EQ(check("M3 S12000\nG0 X-3 Y10\nG1 Z-2\nG1 X-3 Y40", kSheet, opt).moves, 0u);  // the tool's edge on the sheet
  EXPECT_EQ(check("M5\nG0 X-10 Y10\nG1 Z-2\nG1 X-20 Y10", kSheet, opt).moves, 0u);
  // an arc whose ends lie on the sheet: clockwise over the sheet, counter-clockwise 10 mm
  // past its bottom edge
  EXPECT_EQ(check("M3 S9000\nG0 X40 Y5\nG1 Z-1\nG2 X60 Y5 I10 J0", kSheet, opt).moves, 0u);
  EXPECT_EQ(check("M3 S9000\nG0 X40 Y5\nG1 Z-1\nG3 X60 Y5 I10 J0", kSheet, opt).moves, 1u);
  opt.router_z_top = 6;  // zero on the spoilboard
  EXPECT_EQ(check("M3 S12000\nG0 Z10\nG0 X-10 Y10\nG1 Z7\nG1 X-20 Y10", kSheet, opt).moves, 0u);
  EXPECT_EQ(check(head + "G1 Z4\nG1 X-20 Y10", kSheet, opt).moves, 2u);
}

// An arc of 917 mm radius over 77 mm of the top edge: its ends and a 5-degree chord between
// them stay within the slack (a sweep under 5 degrees), while its crown runs 1.2 mm past the edge.
TEST(BurnCheck, AWideArcsCrownPastTheEdge) {
  const double r = 917, half = 2.4 * std::numbers::pi / 180, crown = 51.2;
  const double ends_y = crown - r * (1 - std::cos(half)), dx = r * std::sin(half);
  char program[160];
  std::snprintf(program, sizeof program, "M3 S800\nG0 X%.4f Y%.4f\nG2 X%.4f Y%.4f I%.4f J%.4f", 50 - dx, ends_y,
                50 + dx, ends_y, dx, -r * std::cos(half));
  ASSERT_LT(ends_y, 50.5);
  EXPECT_EQ(check(program).moves, 1u) << program;
  // the same arc 1 mm lower: its crown within the slack
  std::snprintf(program, sizeof program, "M3 S800\nG0 X%.4f Y%.4f\nG2 X%.4f Y%.4f I%.4f J%.4f", 50 - dx, ends_y - 1,
                50 + dx, ends_y - 1, dx, -r * std::cos(half));
  EXPECT_EQ(check(program).moves, 0u) << program;
}

TEST(BurnCheck, RotaryAxisHasNoEdge) {
  BurnCheckOptions opt;
  opt.rotary_axis = 1;
  opt.rotary_mm_per_unit = 4;
  // Y turns the object: any number of turns burns on it; X runs along the sheet
  EXPECT_EQ(check("M4 S0\nS300\nG0 X10 Y0\nG1 X90 Y900\nG1 X90 Y-900", kSheet, opt).moves, 0u);
  EXPECT_EQ(check("M4 S0\nS300\nG0 X10 Y0\nG1 X120 Y5", kSheet, opt).moves, 1u);
  opt.rotary_axis = 0;
  EXPECT_EQ(check("M4 S0\nS300\nG0 X10 Y10\nG1 X9000 Y40", kSheet, opt).moves, 0u);
  EXPECT_EQ(check("M4 S0\nS300\nG0 X10 Y10\nG1 X20 Y60", kSheet, opt).moves, 1u);
}

// A long program stops being read once its generation is asked to stop.
TEST(BurnCheck, StopsOnTheGenerationsStop) {
  std::string program = "M3 S500\n";
  for (int i = 0; i < 70000; ++i) program += "G1 X" + std::to_string(i % 90) + " Y10\n";
  cancel::Source client;
  const cancel::Token token = client.token();
  const StopScope scope(token);
  EXPECT_EQ(check(program).moves, 0u);
  client.request_stop();
  EXPECT_THROW(check(program), cancel::Stopped);
}

double seg_dist(const Point& p, const Point& a, const Point& b) {
  const double dx = b.x - a.x, dy = b.y - a.y, l = dx * dx + dy * dy;
  const double t = l > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l, 0.0, 1.0) : 0.0;
  return std::hypot(a.x + t * dx - p.x, a.y + t * dy - p.y);
}

// Even-odd over all rings: for rings that never cross, a ring inside an odd number of others
// is a hole.
bool on_sheet(const Point& p, std::span<const Contour> rings) {
  bool in = false;
  for (const Contour& ring : rings)
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      const Point& a = ring[i];
      const Point& b = ring[j];
      if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
  return in;
}

double outline_distance(const Point& p, std::span<const Contour> rings) {
  double d = 1e300;
  for (const Contour& ring : rings)
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) d = std::min(d, seg_dist(p, ring[i], ring[j]));
  return d;
}

// How far outside the convex ring (sheet coordinates) a point lies; 0 inside.
double outside_by(const Point& p, const Contour& ring) {
  const std::span<const Contour> one(&ring, 1);
  return on_sheet(p, one) ? 0.0 : outline_distance(p, one);
}

// Random convex sheets (a ring of random angles round a centre), turned bed axes and random
// burning moves: a move counts exactly when a dense sampling of it finds a point further out
// than the slack, and the box holds every sampled point outside the sheet.
TEST(BurnCheck, SeededMovesAgainstSampling) {
  std::mt19937 rng(20261228);
  std::uniform_real_distribution<double> u(0, 1);
  int counted = 0, clear = 0;
  for (int round = 0; round < 60; ++round) {
    Contour ring;
    const int n = 3 + static_cast<int>(u(rng) * 20);
    std::vector<double> angles;
    for (int k = 0; k < n; ++k) angles.push_back(u(rng) * 2 * std::numbers::pi);
    std::sort(angles.begin(), angles.end());
    const double r = 40 + u(rng) * 100;
    for (double a : angles) ring.push_back({150 + r * std::cos(a), 120 + r * std::sin(a)});
    const double turn = u(rng) * 2 * std::numbers::pi;
    const MachineProjector proj(Point{u(rng) * 50, u(rng) * 50}, Point{std::cos(turn), std::sin(turn)},
                                Point{std::sin(turn), -std::cos(turn)});
    BurnCheckOptions opt;
    opt.slack = 0.5 + u(rng) * 2;
    for (int m = 0; m < 40; ++m) {
      const Point a{150 + (u(rng) - 0.5) * 3 * r, 120 + (u(rng) - 0.5) * 3 * r};
      const Point b{a.x + (u(rng) - 0.5) * r, a.y + (u(rng) - 0.5) * r};
      // the box of every run of samples outside the sheet that reaches past the slack
      double worst = 0, run_worst = 0;
      BBox box{1e300, 1e300, -1e300, -1e300}, run{1e300, 1e300, -1e300, -1e300};
      for (int k = 0; k <= 2001; ++k) {
        const Point p{a.x + (b.x - a.x) * k / 2000, a.y + (b.y - a.y) * k / 2000};
        const double d = k <= 2000 ? outside_by(p, ring) : 0.0;
        worst = std::max(worst, d);
        if (d > 0) {
          run_worst = std::max(run_worst, d);
          run = {std::min(run[0], p.x), std::min(run[1], p.y), std::max(run[2], p.x), std::max(run[3], p.y)};
          continue;
        }
        if (run_worst > opt.slack)
          box = {std::min(box[0], run[0]), std::min(box[1], run[1]), std::max(box[2], run[2]), std::max(box[3], run[3])};
        run_worst = 0;
        run = {1e300, 1e300, -1e300, -1e300};
      }
      if (std::fabs(worst - opt.slack) < 0.05) continue;  // too close to call by sampling
      ++clear;
      const Point ma = proj(a), mb = proj(b);
      const std::string program = "M3 S100\nG0 X" + std::to_string(ma.x) + " Y" + std::to_string(ma.y) + "\nG1 X" +
                                  std::to_string(mb.x) + " Y" + std::to_string(mb.y);
      const OffSheetBurns got = check(program, {ring}, opt, proj);
      const bool off = worst > opt.slack;
      ASSERT_EQ(got.moves, off ? 1u : 0u) << "round " << round << " move " << m << " worst " << worst;
      if (!off) continue;
      ++counted;
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(got.box[k], box[k], r * 3e-3 + 1e-3) << "round " << round << " move " << m;
    }
  }
  EXPECT_GT(counted, 200);
  EXPECT_GT(clear - counted, 200);
}

// A ring round c, its radius at each of n random angles drawn from [lo, hi]: star-shaped, so
// simple, and concave.
Contour star(std::mt19937& rng, const Point& c, int n, double lo, double hi) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> angles;
  for (int k = 0; k < n; ++k) angles.push_back(u(rng) * 2 * std::numbers::pi);
  std::sort(angles.begin(), angles.end());
  Contour ring;
  for (double a : angles) {
    const double r = lo + u(rng) * (hi - lo);
    ring.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  return ring;
}

// Random remnants (a concave outline with thin spikes out and thin notches in, holes, islands
// in the holes and specks a fraction of a millimetre wide) and random burning moves, many of
// them passing close by a vertex: a move counts exactly when a dense sampling of its stretches
// off the sheet finds a point further from the outline than the slack, and the box holds
// those stretches.
TEST(BurnCheck, SeededRemnantsAgainstSampling) {
  std::mt19937 rng(20260117);
  std::uniform_real_distribution<double> u(0, 1);
  const Point centre{150, 120};
  int counted = 0, clear = 0;
  for (int round = 0; round < 40; ++round) {
    // the outline: a star whose vertices, one in five, become a spike 0.2 to 2 mm wide
    Contour outer;
    const int n = 6 + static_cast<int>(u(rng) * 20);
    for (int k = 0; k < n; ++k) {
      const double a = 2 * std::numbers::pi * (k + u(rng) * 0.8) / n, r = 70 + u(rng) * 40;
      if (u(rng) < 0.2) {
        const double half = (0.1 + u(rng) * 0.9) / r, tip = u(rng) < 0.5 ? r + 5 + u(rng) * 25 : r * (0.4 + u(rng) * 0.4);
        for (const auto& [da, rr] : {std::pair{-half, r}, std::pair{0.0, tip}, std::pair{half, r}})
          outer.push_back({centre.x + rr * std::cos(a + da), centre.y + rr * std::sin(a + da)});
      } else {
        outer.push_back({centre.x + r * std::cos(a), centre.y + r * std::sin(a)});
      }
    }
    // more rings placed where no edge comes within their radius (so none crosses another):
    // holes in the material, islands in the holes (often round the centre of a ring before
    // them), specks of either
    std::vector<Contour> sheet = {outer};
    std::vector<std::pair<Point, double>> placed;  // centre and inner radius
    for (int tries = 0; tries < 60 && sheet.size() < 8; ++tries) {
      const double rho = u(rng) < 0.3 ? 0.1 + u(rng) * 0.5 : 2 + u(rng) * 25;
      Point c{centre.x + (u(rng) - 0.5) * 160, centre.y + (u(rng) - 0.5) * 160};
      if (!placed.empty() && u(rng) < 0.5) {
        const auto& [pc, inner] = placed[static_cast<std::size_t>(u(rng) * placed.size()) % placed.size()];
        c = {pc.x + (u(rng) - 0.5) * inner, pc.y + (u(rng) - 0.5) * inner};
      }
      if (outline_distance(c, sheet) < rho + 0.2) continue;
      sheet.push_back(star(rng, c, 3 + static_cast<int>(u(rng) * 10), rho * 0.5, rho));
      placed.push_back({c, rho * 0.5});
    }
    const double turn = u(rng) * 2 * std::numbers::pi;
    const MachineProjector proj(Point{u(rng) * 50, u(rng) * 50}, Point{std::cos(turn), std::sin(turn)},
                                Point{std::sin(turn), -std::cos(turn)});
    BurnCheckOptions opt;
    opt.slack = 0.5 + u(rng);
    for (int m = 0; m < 50; ++m) {
      Point a{centre.x + (u(rng) - 0.5) * 260, centre.y + (u(rng) - 0.5) * 260};
      const double dir = u(rng) * 2 * std::numbers::pi, length = 1 + u(rng) * 60;
      const Point along{std::cos(dir), std::sin(dir)};
      if (m % 2) {  // past a vertex, up to 3 mm to its side
        const Contour& ring = sheet[static_cast<std::size_t>(u(rng) * sheet.size()) % sheet.size()];
        const Point& v = ring[static_cast<std::size_t>(u(rng) * ring.size()) % ring.size()];
        const double side = (u(rng) - 0.5) * 6, before = u(rng) * length;
        a = {v.x - along.y * side - along.x * before, v.y + along.x * side - along.y * before};
      }
      const Point b{a.x + along.x * length, a.y + along.y * length};
      // the stretches between crossings of the outline, sampled every 0.02 mm off the sheet
      std::vector<double> ts = {0.0, 1.0};
      for (const Contour& ring : sheet)
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
          const Point r{b.x - a.x, b.y - a.y}, e{ring[i].x - ring[j].x, ring[i].y - ring[j].y};
          const Point ca{ring[j].x - a.x, ring[j].y - a.y};
          const double den = r.x * e.y - r.y * e.x;
          if (den == 0) continue;
          const double t = (ca.x * e.y - ca.y * e.x) / den, w = (ca.x * r.y - ca.y * r.x) / den;
          if (t > 0 && t < 1 && w >= 0 && w <= 1) ts.push_back(t);
        }
      std::sort(ts.begin(), ts.end());
      bool off = false, close_call = false;
      BBox box{1e300, 1e300, -1e300, -1e300};
      for (std::size_t k = 1; k < ts.size(); ++k) {
        const double t0 = ts[k - 1], t1 = ts[k];
        auto at = [&](double t) { return Point{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; };
        if (on_sheet(at((t0 + t1) / 2), sheet)) continue;
        const int samples = 1 + static_cast<int>((t1 - t0) * length / 0.02);
        double worst = 0;
        for (int q = 0; q <= samples; ++q) worst = std::max(worst, outline_distance(at(t0 + (t1 - t0) * q / samples), sheet));
        close_call = close_call || std::fabs(worst - opt.slack) < 0.03;
        if (worst <= opt.slack) continue;
        off = true;
        for (const Point& p : {at(t0), at(t1)})
          box = {std::min(box[0], p.x), std::min(box[1], p.y), std::max(box[2], p.x), std::max(box[3], p.y)};
      }
      if (close_call) continue;  // too close to call by sampling
      ++(off ? counted : clear);
      char program[200];
      const Point ma = proj(a), mb = proj(b);
      std::snprintf(program, sizeof program, "M3 S100\nG0 X%.17g Y%.17g\nG1 X%.17g Y%.17g", ma.x, ma.y, mb.x, mb.y);
      const OffSheetBurns got = check(program, sheet, opt, proj);
      ASSERT_EQ(got.moves, off ? 1u : 0u) << "round " << round << " move " << m;
      if (!off) continue;
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(got.box[k], box[k], 1e-6) << "round " << round << " move " << m;
    }
  }
  EXPECT_GT(counted, 300);
  EXPECT_GT(clear, 300);
}

}  // namespace
