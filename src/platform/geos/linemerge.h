#pragma once
// Line merging: open 2-D lines whose end points coincide exactly are joined into maximal
// lines (GEOSLineMerge); joining stops where one, or three or more, line ends meet.
#include <string>
#include <vector>

#include "common/geometry.h"

namespace tvgeos {

struct MergedLine {
  std::string geom_type;       // "LineString" or "LinearRing" (others are reported as well)
  std::vector<Point> coords;
  bool is_ring = false;        // closed and simple
};

// Every input line needs at least two points. Throws Error when GEOS fails.
std::vector<MergedLine> line_merge(const std::vector<std::vector<Point>>& lines);

}  // namespace tvgeos
