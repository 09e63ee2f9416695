#pragma once
// Line merging: open 2-D lines whose end points coincide exactly are joined into maximal
// lines (GEOSLineMerge); joining stops where one, or three or more, line ends meet.
#include <string>
#include <vector>

#include "common/geometry.h"

namespace tvgeos {

class Context;

struct MergedLine {
  std::string geom_type;       // "LineString" or "LinearRing" (others are reported as well)
  std::vector<Point> coords;
  bool is_ring = false;        // closed and simple
};

// Whether a line is a ring: closed, and no two of its segments meet except neighbours at their
// shared vertex (GEOSisRing's answer). n log n in the line's points.
bool ring_is_simple(const Context& ctx, const std::vector<Point>& line);
// The same answer from GEOS itself, whose test is quadratic on lines of many long crossing
// segments: for small or odd lines, and to compare against.
bool ring_is_simple_pairwise(const Context& ctx, const std::vector<Point>& line);

// Every input line needs at least two points. Throws Error when GEOS fails.
std::vector<MergedLine> line_merge(const std::vector<std::vector<Point>>& lines);

}  // namespace tvgeos
