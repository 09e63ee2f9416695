/*
 * Turns one placed bitmap into engraving moves for one scan angle. The scan works in rotated axes,
 * u along a row and v across the rows, and converts back to machine coordinates to look up pixels
 * and to emit moves. A row goes through sampling, clipping to the part, grouping into runs, and
 * finding how far the overscan may reach; a Row then writes it forward or backward through the
 * emitter. The sheet's row sweep is shared state: it has to be started for the angle before a row
 * asks for its stretch.
 */
#include "utils/gcode_generator/raster/raster_scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"

namespace gcode_generator {

namespace {

// A steady clock, so changes to the system time cannot upset the progress interval; only
// differences between two readings mean anything.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Rows lie on pixel edges, where rounding noise would read one bitmap row twice and skip
// its neighbour; the small bias settles such positions on the row below the edge. Positions
// at or beyond one pixel before the bitmap stay outside.
int64_t pixel_index(double f) {
  // Written as a negated comparison so that NaN also ends up outside.
  if (!(f > -1.0)) return -1;
  double t = std::trunc(f + 1e-6);
  // Converting a double beyond the int64 range is undefined, so huge positions are clamped; they
  // still fail the test against the bitmap size.
  return t >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(t);
}

// The result is at least 1, as callers divide the span by it. The real step therefore differs a
// little from the pitch: 10.04 mm at 0.1 gives 100 cells of 0.1004. A zero pitch makes the
// quotient infinite or NaN and throws.
int64_t count_cells(double span, double line_sp, int64_t cap, const char* what) {
  double q = span / line_sp;
  if (!std::isfinite(q) || q > double(cap)) {
    throw ValueError(std::string("Raster scan too large: ") + what + " exceed the limit of " +
                     std::to_string(cap));
  }
  return std::max<int64_t>(1, pyvalue::round_half_even(q));
}

// One row at fixed v. Runs arrive in ascending order for both directions, and a run covers the
// whole width of its samples: (3, 5) at step 0.1 spans 0.3 to 0.6 from u_min.
struct Row {
  const RasterScanContext& ctx;
  double du_x, du_y, dv_x, dv_y;
  double u_min, u_max, step, v;

  Point uv(double u) const { return {du_x * u + dv_x * v, du_y * u + dv_y * v}; }
  void travel(double u) const {
    Point p = uv(u);
    ctx.emitter->_emit_travel(p.x, p.y);
    ctx.emitter->_ensure_raster_mode();
  }
  // The power belongs to the move that ends at u, so a burn is emitted at its far end.
  void emit_at(double u, int64_t power) const {
    Point p = uv(u);
    ctx.emitter->_emit_raster_g1(p.x, p.y, power, ctx.engrave_speed);
  }

  // `room`: per run, how far its overscan may reach on either side.
  void forward(const std::vector<Run>& runs, const std::vector<SheetRows::Span>& room) const {
    const double os = ctx.overscan_mm;
    // Equals the first run's p_start, so that run finds no gap to cross.
    double pre_u = std::max(room.front().first, u_min + runs.front().first * step - os);
    travel(pre_u);
    double curr_u = pre_u;
    for (size_t i = 0; i < runs.size(); ++i) {
      const auto [ca, cb] = runs[i];
      const auto [lo, hi] = room[i];
      const double r_start = u_min + ca * step, r_end = u_min + (cb + 1) * step;
      const double p_start = std::max(lo, r_start - os);
      double p_end = std::min(hi, r_end + os);
      // The run-out yields to the next run's lead-in. With 2 mm overscan, a burn ending at 1.0 and
      // the next starting at 3.0, p_end is 1.0 and a single zero-power move bridges the two. For a
      // still closer run p_end falls before r_end, and no run-out is emitted.
      if (i + 1 < runs.size()) {
        double n_r_start = u_min + runs[i + 1].first * step;
        p_end = std::min(p_end, std::max(u_min, n_r_start - os));
      }
      const double gap = p_start - curr_u;
      if (gap > 0) {
        // A long gap is travelled up to one more overscan before p_start, then fed at zero power.
        // With overscan 1, skip distance 5 and position 2, a burn at 20 gives travel to 18, then
        // zero power to 19 and 20.
        if (gap > ctx.skip_distance_mm) {
          double fast_u = std::max(curr_u, std::max(lo, p_start - os));
          if (fast_u > curr_u) travel(fast_u);
          if (p_start > fast_u) emit_at(p_start, 0);
        } else {
          travel(p_start);
        }
      }
      if (r_start > p_start) emit_at(r_start, 0);
      emit_at(r_end, ctx.engrave_s);
      if (p_end > r_end) emit_at(p_end, 0);
      curr_u = p_end;
    }
  }

  // Mirror of forward: runs are taken from the last to the first, burns go from r_end down to
  // r_start, and the limits swap sides.
  void backward(const std::vector<Run>& runs, const std::vector<SheetRows::Span>& room) const {
    const double os = ctx.overscan_mm;
    const size_t n = runs.size();
    double pre_u = std::min(room.back().second, u_min + (runs.back().second + 1) * step + os);
    travel(pre_u);
    double curr_u = pre_u;
    for (size_t i = 0; i < n; ++i) {
      const auto [ca, cb] = runs[n - 1 - i];
      const auto [lo, hi] = room[n - 1 - i];
      const double r_start = u_min + ca * step, r_end = u_min + (cb + 1) * step;
      const double p_start = std::min(hi, r_end + os);
      double p_end = std::max(lo, r_start - os);
      if (i + 1 < n) {
        double n_r_end = u_min + (runs[n - 2 - i].second + 1) * step;
        p_end = std::max(p_end, std::min(u_max, n_r_end + os));
      }
      const double gap = curr_u - p_start;
      if (gap > 0) {
        if (gap > ctx.skip_distance_mm) {
          double fast_u = std::min(curr_u, std::min(hi, p_start + os));
          if (fast_u < curr_u) travel(fast_u);
          if (p_start < fast_u) emit_at(p_start, 0);
        } else {
          travel(p_start);
        }
      }
      if (r_end < p_start) emit_at(r_end, 0);
      emit_at(r_start, ctx.engrave_s);
      if (p_end < r_start) emit_at(p_end, 0);
      curr_u = p_end;
    }
  }
};

}  // namespace

// Being inside an outline and its hole flips the result twice, giving outside. An empty list also
// gives outside, so the scan skips this test when a part has no contours.
bool _point_in_contours_evenodd(const Point& pt, const std::vector<Contour>& contours) {
  bool inside = false;
  for (const Contour& c : contours)
    if (_point_in_polygon(pt, c)) inside = !inside;
  return inside;
}

// Runs must be ascending. The gap counts the samples between two runs: (0, 4) and (6, 9) have one,
// or 0.1 mm at 10 samples per mm, which exceeds the default limit of 0.05 and stays open.
std::vector<Run> _merge_close_runs(const std::vector<Run>& runs, double px_per_mm, double gap_mm) {
  if (runs.empty() || px_per_mm <= 0) return runs;
  const double effective_gap_mm = gap_mm < 0 ? 0.5 / px_per_mm : gap_mm;
  if (effective_gap_mm <= 0) return runs;
  std::vector<Run> merged{runs.front()};
  for (size_t i = 1; i < runs.size(); ++i) {
    const auto [ca, cb] = runs[i];
    const double gap_px = double(ca - merged.back().second - 1);
    if (gap_px / px_per_mm <= effective_gap_mm) merged.back().second = cb;
    else merged.push_back(runs[i]);
  }
  return merged;
}

void _raster_scan_one_angle(const RasterScanContext& ctx, double scan_angle_deg, int pass_idx,
                            int pass_count) {
  const double a = scan_angle_deg * M_PI / 180.0;
  const double du_x = std::cos(a), du_y = std::sin(a);
  const double dv_x = -std::sin(a), dv_y = std::cos(a);

  // Extent of the box along both scan axes; a 100 x 50 box at 45 degrees spans about 106.07 each
  // way.
  double u_min = 0, u_max = 0, v_min = 0, v_max = 0;
  for (size_t i = 0; i < 4; ++i) {
    const Point& c = ctx.machine_corners[i];
    double pu = c.x * du_x + c.y * du_y, pv = c.x * dv_x + c.y * dv_y;
    if (i == 0 || pu < u_min) u_min = pu;
    if (i == 0 || pu > u_max) u_max = pu;
    if (i == 0 || pv < v_min) v_min = pv;
    if (i == 0 || pv > v_max) v_max = pv;
  }
  const double v_span = std::max(0.0, v_max - v_min);
  const double u_span = std::max(0.0, u_max - u_min);
  // Counts the intervals between rows. Both edges are scanned, so 10 mm at 0.1 gives 100 intervals
  // and 101 rows, hence the cap one below the limit.
  const int64_t num_rows = count_cells(v_span, ctx.line_sp, kMaxScanRows - 1, "rows");
  const double row_step = v_span / double(num_rows);
  const int64_t scan_iw = count_cells(u_span, ctx.line_sp, kMaxScanSamples, "samples per row");
  if ((num_rows + 1) * scan_iw > kMaxScanSamples) {
    throw ValueError("Raster scan too large: " + std::to_string((num_rows + 1) * scan_iw) +
                     " samples exceed the limit of " + std::to_string(kMaxScanSamples));
  }
  const double scan_u_step = u_span / double(scan_iw);

  const std::string pass_txt = std::to_string(pass_idx + 1) + "/" + std::to_string(pass_count);
  ctx.out->push_back("; Raster pass " + pass_txt + ": angle=" +
                     pyvalue::format_fixed(scan_angle_deg, 1) + "deg rows=" +
                     std::to_string(num_rows));
  ctx.instance_progress(ctx.inst_idx, 0.55, "scanlines p" + pass_txt);
  const int64_t progress_every = std::max<int64_t>(1, (num_rows + 1) / 120);
  double last_emit_t = 0.0;

  const auto [pA, pB, pC, pD, pE, pF] = ctx.pmap;
  const image::Gray& pix = *ctx.pix;
  const int64_t iw = pix.width, ih = pix.height;
  const std::vector<Contour>& contours = *ctx.part_cut_contours;
  const double bx_scale = ctx.rect.width_mm / double(iw), by_scale = ctx.rect.height_mm / double(ih);
  const double merge_px_per_mm = 1.0 / std::max(1e-9, scan_u_step);
  std::vector<Run> runs;
  std::vector<SheetRows::Span> room;
  if (ctx.sheet_rows) ctx.sheet_rows->start(du_x, du_y, dv_x, dv_y);
  // Per sample, as one row may hold most of the samples of a scan.
  cancel::Checker stop(_current_stop(), 1 << 16);

  for (int64_t row_idx = 0; row_idx <= num_rows; ++row_idx) {
    _raise_if_stopped();
    // Multiplied out rather than accumulated, so rounding does not build up; v never decreases,
    // which lets the sheet sweep move forward only.
    const double v = v_min + double(row_idx) * row_step;
    const bool l_to_r = row_idx % 2 == 0;
    const double now_t = now_seconds();
    if (row_idx % progress_every == 0 || row_idx == num_rows || now_t - last_emit_t >= 0.25) {
      last_emit_t = now_t;
      double pass_ratio = (pass_idx + double(row_idx) / double(std::max<int64_t>(1, num_rows))) /
                          double(std::max(1, pass_count));
      ctx.instance_progress(ctx.inst_idx, 0.55 + 0.45 * pass_ratio,
                            "lines p" + pass_txt + " " + std::to_string(row_idx + 1) + "/" +
                                std::to_string(num_rows + 1));
    }

    runs.clear();
    bool in_run = false;
    int64_t run_start_idx = 0;
    for (int64_t c = 0; c < scan_iw; ++c) {
      stop.tick();
      // Samples sit at cell centres, half a step in from the box edge.
      const double u = u_min + (double(c) + 0.5) * scan_u_step;
      const double mx = du_x * u + dv_x * v, my = du_y * u + dv_y * v;
      const double ix_f = pA * mx + pB * my + pC, iy_f = pD * mx + pE * my + pF;
      const int64_t ix = pixel_index(ix_f), iy = pixel_index(iy_f);
      bool is_on = ix >= 0 && ix < iw && iy >= 0 && iy < ih && pix.at(int(ix), int(iy)) == 0;
      // Only black samples pay for the contour test. The point is rebuilt from the fractional
      // pixel position and placed by _to_sheet, so the contours must be in that frame, before the
      // ancestors' matrix.
      if (is_on && !contours.empty()) {
        Point s = ctx.placement->_to_sheet(ctx.rect.offset_x + ix_f * bx_scale,
                                           ctx.rect.offset_y + iy_f * by_scale);
        is_on = _point_in_contours_evenodd(s, contours);
      }
      if (is_on && !in_run) {
        run_start_idx = c;
        in_run = true;
      } else if (!is_on && in_run) {
        runs.emplace_back(run_start_idx, c - 1);
        in_run = false;
      }
    }
    // Closes a run that reaches the end of the row.
    if (in_run) runs.emplace_back(run_start_idx, scan_iw - 1);
    if (runs.empty()) continue;

    std::vector<Run> merged = _merge_close_runs(runs, merge_px_per_mm);
    // The overscan of a run stays on the design's box and on the stretch of sheet its burn
    // begins or ends on; a burn off the sheet gets none on that side.
    room.clear();
    bool shortened = false;
    for (const auto& [ca, cb] : merged) {
      SheetRows::Span r{u_min, u_max};
      if (ctx.sheet_rows) {
        const double r_start = u_min + ca * scan_u_step, r_end = u_min + (cb + 1) * scan_u_step;
        r.first = std::max(u_min, ctx.sheet_rows->stretch(v, r_start).first);
        r.second = std::min(u_max, ctx.sheet_rows->stretch(v, r_end).second);
        // Counts only a cut made by the sheet, not by the box. With u_min 0, a burn at 5 and
        // overscan 2, a sheet edge at 4 shortens it, while one at 2.5 does not.
        shortened = shortened || (r.first > u_min && r.first > r_start - ctx.overscan_mm) ||
                    (r.second < u_max && r.second < r_end + ctx.overscan_mm);
      }
      room.push_back(r);
    }
    if (shortened && ctx.rows_shortened) ++*ctx.rows_shortened;
    Row row{ctx, du_x, du_y, dv_x, dv_y, u_min, u_max, scan_u_step, v};
    if (l_to_r) row.forward(merged, room);
    else row.backward(merged, room);
  }
}

}  // namespace gcode_generator
