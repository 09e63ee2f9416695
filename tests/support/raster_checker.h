#pragma once
// Test-only check of raster G-code: follows the modal state (laser mode, power, motion,
// position) and reports every burning move that leaves the design's footprint and every
// travel made while the laser could fire. Returns the problems, empty when all is well.
#include <cctype>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"

namespace raster_check {

struct Footprint {
  std::vector<Point> corners;  // convex, in machine coordinates, either orientation
};

// How far p lies outside a convex polygon (0 inside, +inf for fewer than 3 corners).
inline double outside_distance(const std::vector<Point>& poly, Point p) {
  if (poly.size() < 3) return INFINITY;
  double area = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const Point& a = poly[i];
    const Point& b = poly[(i + 1) % poly.size()];
    area += a.x * b.y - b.x * a.y;
  }
  const double sign = area >= 0 ? 1.0 : -1.0;
  double worst = 0.0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const Point& a = poly[i];
    const Point& b = poly[(i + 1) % poly.size()];
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    if (len == 0) continue;
    const double cross = ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) / len;
    worst = std::max(worst, -sign * cross);
  }
  return worst;
}

struct Summary {
  std::vector<std::string> problems;
  int burns = 0;
  int travels = 0;
};

inline Summary check_lines(const std::vector<std::string>& lines,
                           const std::vector<Footprint>& footprints, double tol = 1e-3) {
  Summary r;
  bool laser_on = false;
  double s = 0;
  int motion = -1;
  Point pos{NAN, NAN};
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    auto bad = [&](const std::string& why) {
      r.problems.push_back("line " + std::to_string(n + 1) + ": " + why + " [" + line + "]");
    };
    if (line.empty() || line[0] == ';') continue;
    if (line == "M5") { laser_on = false; continue; }
    if (line.rfind("M3", 0) == 0 || line.rfind("M4", 0) == 0) {
      laser_on = true;
      size_t k = line.find('S');
      if (k != std::string::npos) s = std::strtod(line.c_str() + k + 1, nullptr);
      continue;
    }
    if (line.rfind("G4", 0) == 0) continue;
    Point target = pos;
    bool moved = false;
    for (size_t i = 0; i < line.size();) {
      char w = line[i++];
      // Plain decimal only (strtod would read "0X10" as hexadecimal).
      size_t j = i;
      if (j < line.size() && (line[j] == '-' || line[j] == '+')) ++j;
      while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == '.')) ++j;
      if (j == i) { bad(std::string("word without number ") + w); break; }
      double v = std::strtod(line.substr(i, j - i).c_str(), nullptr);
      i = j;
      switch (w) {
        case 'G': motion = static_cast<int>(v); break;
        case 'X': target.x = v; moved = true; break;
        case 'Y': target.y = v; moved = true; break;
        case 'S': s = v; break;
        case 'F': break;
        default: bad(std::string("unexpected word ") + w);
      }
    }
    if (!moved) continue;
    if (motion == 0) {
      ++r.travels;
      if (laser_on && s != 0) bad("travel with the laser able to fire");
    } else if (motion == 1 && laser_on && s > 0) {
      ++r.burns;
      for (Point p : {pos, target}) {
        double d = INFINITY;
        if (std::isfinite(p.x) && std::isfinite(p.y))
          for (const auto& f : footprints) d = std::min(d, outside_distance(f.corners, p));
        if (d > tol) bad("burn " + std::to_string(d) + " mm outside the footprint");
      }
    } else if (motion != 0 && motion != 1) {
      bad("move without G0 or G1");
    }
    pos = target;
  }
  return r;
}

// The X/Y target of every line that moves, words left out carried over from the lines before;
// comment lines are skipped.
inline std::vector<Point> move_targets(const std::vector<std::string>& lines) {
  std::vector<Point> out;
  double x = 0, y = 0;
  for (const std::string& l : lines) {
    if (l.empty() || l[0] == ';') continue;
    bool moved = false;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] != 'X' && l[i] != 'Y') continue;
      (l[i] == 'X' ? x : y) = std::strtod(l.c_str() + i + 1, nullptr);
      moved = true;
    }
    if (moved) out.push_back({x, y});
  }
  return out;
}

}  // namespace raster_check
