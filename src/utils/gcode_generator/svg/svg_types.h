#pragma once
// Records the sheet SVG reader hands to the engrave expansion. Header only, so stages that do
// not link the reader can still name them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/geometry.h"

namespace gcode_generator {

// Normalised vector-mode settings of an engrave element; all four fields are always set,
// whatever the mode ("line", "wide" or "fill").
struct VectorModeConfig {
  std::string mode = "line";
  double width_mm = 0.6;    // at least 0.05
  double spacing_mm = 0.2;  // at least 0.02
  int64_t dpi = 254;        // 25 to 1000
  friend bool operator==(const VectorModeConfig&, const VectorModeConfig&) = default;
};

// Engrave contours sharing one setting. A wide group carries width_mm and spacing_mm (each
// rounded to 6 decimals), a fill group carries dpi; the field the group's kind does not use
// keeps its default. Which list a group stands in tells its kind.
struct VectorModeGroup {
  double width_mm = 0.6;
  double spacing_mm = 0.2;
  int64_t dpi = 254;
  std::vector<Contour> contours;
};

}  // namespace gcode_generator
