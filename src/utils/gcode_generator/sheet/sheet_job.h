#pragma once
// The G-code job of one nested sheet: settings, geometry, origin, offsets and order, the
// raster pass, the laser, rotary or router writer and the toolpath preview, with progress
// reported in fixed stages from 0 to 100.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/geometry.h"
#include "common/json.h"
#include "utils/gcode_generator/raster/raster_pass.h"
#include "utils/gcode_generator/router/router_gcode.h"
#include "utils/gcode_generator/sheet/sheet_bounds.h"

namespace gcode_generator {

struct SheetProgram {
  std::string gcode;
  std::string toolpath_svg;
  std::vector<RasterSkip> raster_skips;  // raster designs left out of the program
  std::vector<RouterSkip> router_skips;  // cut contours the router tool does not fit in
  OffSheetBurns off_sheet;               // burning moves that leave the sheet
  int64_t raster_rows_shortened = 0;     // raster rows whose overscan the sheet's edge shortened
  std::vector<RouterCrowding> router_crowded;  // parts too close together for the router tool
};

class GCodeGenerator {
 public:
  // `settings` is the flat settings object of the sheet, `raster_map` the raster designs by
  // part id (null or empty for none). Errors of the settings, readers and writers reach the
  // caller unchanged, and then nothing is produced. Once `stop` asks (or the process stops)
  // it ends with cancel::Stopped at the next check of any stage, producing nothing.
  static SheetProgram generate_sheet(std::string_view svg_content, const Json& settings,
                                     int64_t sheet_index = 0, const Json& raster_map = Json(),
                                     const ProgressCB& progress_cb = {}, const cancel::Token& stop = {});
};

}  // namespace gcode_generator
