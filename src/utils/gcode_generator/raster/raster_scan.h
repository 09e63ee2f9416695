#pragma once
// Scan of one placed raster design at one angle: parallel rows over the design's machine
// bounding box, the bitmap sampled at the line pitch, black samples clipped even-odd to the
// part's cut contours, runs written in alternating directions with zero-power overscan that
// stays on the design's box and on the sheet.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/geometry.h"
#include "platform/image/image.h"
#include "utils/gcode_generator/raster/raster_emitter.h"
#include "utils/gcode_generator/raster/raster_placement.h"
#include "utils/gcode_generator/raster/raster_sheet_rows.h"

namespace gcode_generator {

// Bounds on one scan pass: rows, and samples over all rows.
inline constexpr int64_t kMaxScanRows = 200'000;
inline constexpr int64_t kMaxScanSamples = 400'000'000;

using Run = std::pair<int64_t, int64_t>;  // first and last sample, both inclusive

// Values of the current instance that every pass reads.
struct RasterScanContext {
  std::array<Point, 4> machine_corners;
  double line_sp = 0.1;
  Affine6 pmap{};  // pA..pF: machine -> fractional pixel column and row
  const image::Gray* pix = nullptr;
  const std::vector<Contour>* part_cut_contours = nullptr;
  DesignRect rect;
  const RasterPlacement* placement = nullptr;  // its _to_sheet
  double overscan_mm = 0.0;
  SheetRows* sheet_rows = nullptr;  // where the sheet ends the overscan; null: no bound
  int64_t* rows_shortened = nullptr;  // counts the rows whose overscan the sheet shortened
  double skip_distance_mm = 0.0;
  double engrave_speed = 0.0;
  int64_t engrave_s = 0;
  std::vector<std::string>* out = nullptr;
  RasterEmitter* emitter = nullptr;
  int inst_idx = 0;
  std::function<void(int, double, const std::string&)> instance_progress;
};

void _raster_scan_one_angle(const RasterScanContext& ctx, double scan_angle_deg, int pass_idx,
                            int pass_count);

// Joins neighbouring runs whose gap is at most gap_mm (negative: half a sample).
std::vector<Run> _merge_close_runs(const std::vector<Run>& runs, double px_per_mm,
                                   double gap_mm = -1.0);

bool _point_in_contours_evenodd(const Point& pt, const std::vector<Contour>& contours);

}  // namespace gcode_generator
