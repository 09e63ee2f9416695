#pragma once
// The raster pass of one sheet: every placed part instance (an element whose data-part-id is
// a key of `raster_map`) gets each of its part's raster designs engraved, as G-code lines
// appended to `out` and, when `out_svg_overlays` is given, preview fragments.
//
// A design the pass can step over (no image data, an unreadable or degenerate placement, an
// undecodable image) is skipped alone; the placement and image skips leave a
// "; RASTER SKIPPED (<part id>): ..." comment. A design value that cannot be converted, or
// is not finite, ends the pass with a ValueError or TypeError; so do the size caps.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"

namespace gcode_generator {

// A raster design the pass stepped over, for the operator: the program alone shows it only
// as a comment. `part_id` is empty when the whole pass was skipped.
struct RasterSkip {
  std::string part_id;
  std::string design_name;  // the design's "name", or empty
  std::string reason;
};

// The sheet that bounds the rows' zero-power overscan: no row's overscan leaves it, and
// where the sheet ends first it is shortened, which the operator is told.
struct RasterSheetBounds {
  std::vector<Contour> rings;  // machine coordinates; none: nothing bounds the overscan
  int64_t rows_shortened = 0;  // rows whose overscan the sheet's edge shortened
};

void _raster_pass_gcode(const Json& raster_map, std::string_view svg_content, double engrave_speed,
                        double overscan_mm, double skip_distance_mm, double engrave_angle_deg,
                        bool engrave_cross_hatch, int64_t engrave_s,
                        const std::string& engrave_laser_mode, const Point& origin_anchor,
                        std::vector<std::string>& out,
                        std::vector<std::string>* out_svg_overlays = nullptr,
                        const Json& axis_basis = Json(), const ProgressCB& progress_cb = {},
                        double progress_base = 0.0, double progress_span = 100.0,
                        std::vector<RasterSkip>* out_skips = nullptr,
                        RasterSheetBounds* sheet_bounds = nullptr);

}  // namespace gcode_generator
