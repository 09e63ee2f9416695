/*
 * Turns one sheet's contours into GRBL text for a router, by way of a machine projector that the
 * writer applies to XY. _build_router_gcode normalises and checks the job, then RouterProgram
 * writes header, setup, contours and trailer in that order into one writer. For a contour, a
 * ContourCut gathers the closed path, tab positions and entry geometry once; a fresh PassState
 * then carries the depth, tabs and start of each pass through make_entry, cut_walk and pass_end.
 * Positions along a path are arc lengths in millimetres that wrap at the total length. The writer
 * also remembers the current Z, and the steps compare against it to leave out needless Z moves.
 */
#include "utils/gcode_generator/router/router_gcode.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <tuple>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/router/router_material.h"
#include "utils/gcode_generator/router/router_params.h"
#include "utils/gcode_generator/router/router_path.h"
#include "utils/gcode_generator/router/router_writer.h"

namespace gcode_generator {
namespace {

using router::RouterWriter;
using router::TabInterval;

constexpr double kPi = 3.14159265358979323846;
// Starts elsewhere on a contour tried for an entry that would cut into a part.
constexpr size_t kMaxEntryStarts = 64;

// The local calendar date goes into the header, so the same job gives a different text on another
// day. Ten characters and the terminator fit the 16-byte buffer.
std::string today_iso() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Runs before any G-code is built, because a NaN or infinity would otherwise spread through
// lengths and comparisons into the coordinates. Contours are named from 1 in the message, like the
// source numbers in the program's comments.
void check_finite_input(const RouterJob& job, const MachineProjector& to_machine) {
  for (size_t i = 0; i < job.contours.size(); ++i)
    for (const Point& pt : job.contours[i])
      if (!std::isfinite(pt.x) || !std::isfinite(pt.y))
        throw ValueError("Router contour " + std::to_string(i + 1) +
                         " has a point that is not a finite number");
  // The origin shows a bad anchor, and the two unit points bring in one axis direction each, so a
  // bad basis value shows up even when the contours would not reveal it.
  for (const Point& probe : {Point{0.0, 0.0}, Point{1.0, 0.0}, Point{0.0, 1.0}}) {
    Point m = to_machine(probe);
    if (!std::isfinite(m.x) || !std::isfinite(m.y))
      throw ValueError("Router origin_anchor and axis_basis must be finite numbers");
  }
}

bool in_intervals(double s, const std::vector<TabInterval>& intervals) {
  return router::_z_for_mid(s, 0.0, 1.0, intervals) == 1.0;
}

// A start point inside a holding tab would plunge through it: move it past the tab's far
// edge, by up to the lead-in radius while that stays clear of the next tab. A contour that is
// a tab all round keeps its start.
double start_clear_of_tabs(double s, double total, std::vector<TabInterval> iv, double clearance) {
  if (iv.empty()) return s;
  if (iv.size() == 1 && iv[0].first <= 1e-6 && iv[0].second >= total - 1e-6) return s;
  // With a total of 100, tabs (0, 3) and (97, 100) become the one tab (-3, 3). Left apart, a start
  // at 98 would be moved to the far edge of the second piece, which is the beginning of the first.
  if (iv.size() > 1 && iv.front().first <= 1e-9 && iv.back().second >= total - 1e-9) {
    iv.front().first = iv.back().first - total;  // the tab across the seam as one stretch
    iv.pop_back();
  }
  const size_t k_count = iv.size();
  for (size_t k = 0; k < k_count; ++k) {
    const auto [a, b] = iv[k];
    // The merged tab can begin below 0, so s is also tried one lap back and one lap on: 98 of 100
    // is found in (-3, 3) as -2.
    for (double cand : {s, s - total, s + total}) {
      if (!(a - 1e-9 <= cand && cand <= b + 1e-9)) continue;
      // After the last tab comes the first one a lap later. Half the gap is the most the start
      // moves past the edge, so it can't land in the next tab: in the example the gap is 94, and a
      // clearance of 3 gives a start at 6.
      const double next_a = k + 1 < k_count ? iv[k + 1].first : iv[0].first + total;
      const double gap = next_a - b;
      return pyvalue::floor_mod(b + std::min(clearance, gap * 0.5), total);
    }
  }
  return s;
}

// A contour is a hole when an odd number of the other contours enclose it. The cut contours
// are tool paths that do not cross, so any one of a contour's points tells where it lies.
std::vector<bool> hole_flags(const std::vector<Contour>& contours) {
  const size_t n = contours.size();
  std::vector<BBox> boxes(n);
  for (size_t i = 0; i < n; ++i) boxes[i] = _contour_bbox(contours[i]);
  std::vector<bool> holes(n, false);
  for (size_t i = 0; i < n; ++i) {
    _raise_if_stopped();  // each contour is tested against every other
    // Must come before front(), which is undefined on an empty vector; an empty contour stays
    // flagged as no hole.
    if (contours[i].empty()) continue;
    const Point p = contours[i].front();
    int around = 0;
    for (size_t j = 0; j < n; ++j) {
      if (j == i || contours[j].size() < 3) continue;
      const BBox& b = boxes[j];
      // A point outside the box can't be inside the contour, so the costlier polygon test is left
      // for the few that remain.
      if (p.x < b[0] || p.x > b[2] || p.y < b[1] || p.y > b[3]) continue;
      if (_point_in_polygon(p, contours[j])) ++around;
    }
    holes[i] = around % 2 == 1;
  }
  return holes;
}

// straight plunges beside the path and joins it by the lead-in arc; helix winds down beside the
// path and then takes the same arc; ramp descends along the path itself; plunge goes straight down
// on the start point. The last two need no room beside the path, which makes them the fallbacks.
enum class Entry { straight, helix, ramp, plunge };

// What stays the same for all passes over one contour. cum holds the arc length at each point of
// pts, and entry_start_len is measured on the same scale. The entry fields are derived from
// entry_start_len, so they must be computed again whenever it changes.
struct ContourCut {
  size_t idx = 0;
  std::vector<Point> pts;
  std::vector<double> cum;
  double total_len = 0.0;
  double entry_start_len = 0.0;
  std::vector<double> tab_t_values;
  // entry geometry
  Point start;
  double tx = 1.0, ty = 0.0, nx = 0.0, ny = -1.0;
  double arc_cx = 0.0, arc_cy = 0.0, arc_start_x = 0.0, arc_start_y = 0.0;
  bool arc_cw = false;
  Entry entry = Entry::straight;
};

// State of a single pass. tab_cut_z is never below pass_z, and start_len begins as the contour's
// entry start but is moved on by a ramp to where the ramp ended.
struct PassState {
  double pass_z = 0.0;
  double tab_cut_z = 0.0;
  std::vector<TabInterval> tab_intervals;
  double start_len = 0.0;
  // the pass crosses its tabs above its own depth
  bool tabs_matter() const { return !tab_intervals.empty() && tab_cut_z > pass_z; }
};

// Single use: build() empties the writer into its result. The job, parameters, levels and
// projector are held by reference and must outlive the object. An exception on the way leaves the
// caller without a partial program, since the text is handed out only at the end.
class RouterProgram {
 public:
  RouterProgram(const RouterJob& job, const RouterParams& p, const RouterZLevels& z,
                const MachineProjector& to_machine, std::map<std::size_t, double>* moved_starts)
      : job_(job), p_(p), z_(z), to_machine_(to_machine), w_(to_machine), moved_starts_(moved_starts) {}

  std::string build() {
    header();
    setup_lines();
    contour_loop();
    trailer();
    return w_.take();
  }

 private:
  void header() {
    w_.line("; Tavolin - GRBL Router G-code");
    w_.line("; Sheet " + std::to_string(job_.sheet_index + 1) + "  |  Generated " + today_iso());
    w_.line("; XY feed: " + pyvalue::repr_float(p_.feed_rate_xy) + " mm/min  Z plunge: " +
            pyvalue::repr_float(p_.plunge_rate_z) + " mm/min ");
    w_.line("; Material thickness: " + pyvalue::str(p_.material_thickness) +
            " mm  Tool diameter: " + pyvalue::repr_float(p_.tool_diameter) +
            " mm  Z origin: " + p_.z_origin_norm);
    w_.line("; Pass depth: " + pyvalue::repr_float(p_.pass_depth) + " mm  Passes: " +
            std::to_string(z_.pass_depths.size()) + "  Spindle: " + std::to_string(p_.spindle_rpm) +
            " RPM");
    w_.line(";");
    w_.line("G90   ; Absolute positioning");
    w_.line("G21   ; Units: mm");
    // with the spoilboard origin Z0 lies under the material: no move there from above
    if (p_.z_origin_norm == "top") w_.line("G0 Z0 ; Ensure Z is at 0 (motorized Z)");
    w_.line("M5    ; Spindle off");
  }

  void setup_lines() {
    // Z goes up to the safe height before the spindle starts and before the first XY move.
    w_.g0_z(z_.safe_abs);
    w_.line("M3 S" + std::to_string(p_.spindle_rpm) + "   ; Spindle on");
    if (p_.coolant_on) w_.line("M8    ; Coolant on");
    w_.line("; Entry strategy: " + p_.entry_strategy);
    if (p_.tabs_mode != "off")
      w_.line("; Tabs: mode=" + p_.tabs_mode + " auto_spacing=" + pyvalue::repr_float(p_.tabs_auto_spacing) +
              " width=" + pyvalue::repr_float(p_.tabs_width) + " height=" + pyvalue::repr_float(p_.tabs_height));
  }

  void trailer() {
    w_.line("");
    if (p_.coolant_on) w_.line("M9    ; Coolant off");
    w_.line("M5    ; Spindle off");
    // The lift has to precede the rapid to X0 Y0, which crosses the sheet in a straight line.
    std::string& s = w_.begin_line();
    s += "G0 Z";
    router::append_fmt_v(s, z_.safe_abs);
    w_.line("G0 X0 Y0  ; Return to origin");
    w_.line("; Program end (M30 intentionally omitted to avoid controller reset)");
  }

  void contour_loop() {
    const auto& contours = job_.contours;
    const size_t n = contours.size();
    // From here seq counts places in the cutting order, while idx is the contour's own index, by
    // which tabs, entry points, hole flags and moved starts are looked up.
    const std::vector<size_t> order = _router_process_indices(p_.contour_order, n);
    const size_t m = order.size();
    if (m == 0) return;
    // Ramps run on the contour and have no side, so the flags stay empty for them and is_hole()
    // answers false.
    if (p_.entry_strategy != "ramp") {
      // entries beside a hole belong inside it, in the waste
      is_hole_ = hole_flags(contours);
    }
    for (size_t seq = 0; seq < m; ++seq) {
      _raise_if_stopped();
      const size_t idx = order[seq];
      // Scaled into the caller's share of the progress bar: base 0, span 100 and four contours
      // give 25, 50, 75 and 100. Contours skipped below still count.
      const double pct = job_.progress_base +
                         job_.progress_span * (static_cast<double>(seq + 1) / static_cast<double>(std::max<size_t>(1, m)));
      _emit_progress(job_.progress_cb, pct,
                     "Router contour " + std::to_string(seq + 1) + "/" + std::to_string(m));
      const Contour& contour = contours[idx];
      if (contour.size() < 2) continue;
      w_.line("");
      w_.line("; ==== Contour " + std::to_string(seq + 1) + "/" + std::to_string(m) + " (src " +
              std::to_string(idx + 1) + ") ====");
      cut_contour(idx, contour);
    }
  }

  // A path that reaches into other parts (they lie too close together for the tool) says so.
  void crowding_notes(const ContourCut& c) {
    if (!job_.material) return;
    for (const size_t q : job_.material->reached(c.pts)) {
      const BBox b = job_.material->box(q);
      // The box is in sheet coordinates; its centre is projected so that the note gives the
      // position in the coordinates of the program's own moves.
      const Point m = to_machine_({(b[0] + b[2]) / 2.0, (b[1] + b[3]) / 2.0});
      std::string& s = w_.begin_line();
      s += "; Note: parts too close together for the tool: this cut reaches into the part at X";
      router::append_fmt_v(s, m.x);
      s += " Y";
      router::append_fmt_v(s, m.y);
    }
  }

  // The order of the preparation matters: the start is moved off the tabs first, entry_geometry
  // derives the arc from it, choose_entry tests that arc in holes, and clear_entry may then
  // replace start, radius and entry kind. The passes afterwards only read the result.
  void cut_contour(size_t idx, const Contour& contour) {
    ContourCut c;
    c.idx = idx;
    std::vector<Point> ordered = contour;
    // Reversal comes before lengths are taken, so entry fractions and tab positions are measured
    // along the path in its cutting direction.
    if (p_.cut_direction == "conventional") std::reverse(ordered.begin(), ordered.end());
    c.pts = router::_closed_polyline(ordered);
    auto [cum, total] = router::_poly_lengths(c.pts);
    c.cum = std::move(cum);
    c.total_len = total;
    // A path without length would leave nothing to divide by or walk along; just its heading
    // remains in the program.
    if (c.total_len <= 1e-6) return;
    crowding_notes(c);
    const double start_t = _router_entry_fraction(p_.entry_points_by_contour, idx);
    c.entry_start_len = start_t * c.total_len;

    c.tab_t_values = router::_router_tab_positions(p_.tabs_by_contour, idx, p_.tabs_mode,
                                                   p_.tabs_auto_spacing, p_.tabs_width, c.total_len);
    // The lead-in radius follows the tool radius but has a floor: a tool radius of 3 gives 3, one
    // of 0.1 gives 0.2.
    const double lead_arc_radius = std::max(0.2, p_.tool_radius);
    if (tabs_matter_on_some_pass(c)) {
      c.entry_start_len = start_clear_of_tabs(
          c.entry_start_len, c.total_len,
          router::_tab_intervals(c.total_len, c.tab_t_values, p_.tabs_width), lead_arc_radius);
    }
    entry_geometry(c, lead_arc_radius);
    choose_entry(c);
    clear_entry(c, lead_arc_radius);

    const size_t n_passes = z_.pass_depths.size();
    const bool has_tabs = !c.tab_t_values.empty();
    const double tab_limit_z = has_tabs ? _router_tab_limit_z(p_) : 0.0;
    for (size_t k = 0; k < n_passes; ++k) {
      _raise_if_stopped();
      PassState ps;
      ps.pass_z = z_.pass_depths[k];
      w_.line("; -- Pass " + std::to_string(k + 1) + "/" + std::to_string(n_passes) + " @ Z" +
              pyvalue::format_fixed(ps.pass_z, 3) + " --");
      const double limit = has_tabs ? tab_limit_z : ps.pass_z;
      // The higher of the tab limit and the pass depth. With a limit of -4, passes at -2 and -4
      // run through the tabs at their own depth, and a pass at -6 rises to -4 over them.
      ps.tab_cut_z = limit > ps.pass_z ? limit : ps.pass_z;
      if (has_tabs) ps.tab_intervals = router::_tab_intervals(c.total_len, c.tab_t_values, p_.tabs_width);
      ps.start_len = c.entry_start_len;
      // Must come before make_entry, whose first move is a rapid in XY.
      w_.g0_z(z_.safe_abs);
      make_entry(c, ps);
      cut_walk(c, ps);
      pass_end(c, ps);
    }
  }

  // Tells whether tabs influence the choice of a start at all. When no pass goes below the tab
  // limit, or the tabs have practically no width, the requested start can stay where it is.
  bool tabs_matter_on_some_pass(const ContourCut& c) const {
    if (c.tab_t_values.empty() || p_.tabs_width <= 1e-6) return false;
    const double limit = _router_tab_limit_z(p_);
    for (double pz : z_.pass_depths)
      if (limit > pz) return true;
    return false;
  }

  void entry_geometry(ContourCut& c, double r) {
    c.start = router::_point_at_len(c.pts, c.cum, c.total_len, c.entry_start_len);
    std::tie(c.tx, c.ty) = router::_entry_tangent_unit(c.pts, c.cum, c.total_len, c.entry_start_len);
    std::tie(c.nx, c.ny) = router::_entry_outward_normal_unit(c.pts, c.cum, c.total_len, c.entry_start_len);
    lead_in(c, r);
  }

  // The entry at arc length s with the lead-in of radius r tangent to the path's own segment
  // there (the chord of the default entry can cut across a notch and point into a part).
  void segment_entry_geometry(ContourCut& c, double s, double r, double area) {
    c.entry_start_len = s;
    c.start = router::_point_at_len(c.pts, c.cum, c.total_len, s);
    std::tie(c.tx, c.ty) = router::_segment_tangent_unit(c.pts, c.cum, c.total_len, s);
    std::tie(c.nx, c.ny) = router::_normal_away(c.tx, c.ty, area);
    lead_in(c, r);
  }

  // Lays out a quarter circle that meets the path along its tangent. For a start at (0, 0),
  // tangent (1, 0), normal (0, -1) and r = 3, the centre is (0, -3) and the arc begins at (-3,
  // -3). The cross product of tangent and normal is -1, so the arc runs clockwise and arrives
  // heading along +X. In a hole the normal is flipped first, which also reverses the turn.
  void lead_in(ContourCut& c, double r) {
    if (is_hole(c.idx)) {
      c.nx = -c.nx;
      c.ny = -c.ny;
    }
    c.arc_cx = c.start.x + c.nx * r;
    c.arc_cy = c.start.y + c.ny * r;
    c.arc_start_x = c.arc_cx - c.tx * r;
    c.arc_start_y = c.arc_cy - c.ty * r;
    c.arc_cw = (c.tx * c.ny - c.ty * c.nx) < 0.0;
  }

  bool is_hole(size_t idx) const { return idx < is_hole_.size() && is_hole_[idx]; }

  // A helix strategy with a radius of practically zero is not refused; choose_entry treats it as a
  // straight entry.
  bool use_helix() const { return p_.entry_strategy == "helix" && p_.helix_radius > 1e-6; }

  // In a hole the lead-in and the helix must fit inside it; otherwise the entry falls back to
  // one made on the contour itself.
  void choose_entry(ContourCut& c) const {
    if (use_helix()) {
      c.entry = Entry::helix;
    } else if (p_.entry_strategy == "ramp") {
      c.entry = Entry::ramp;
    } else {
      c.entry = Entry::straight;
    }
    if (!is_hole(c.idx) || c.entry == Entry::ramp) return;
    if (c.entry == Entry::helix) {
      // The helix circle touches the beginning of the lead-in arc, its centre one helix radius
      // further along the normal, so whole turns end exactly where the arc takes over. helix_entry
      // and entry_track use the same centre, and the three must stay alike.
      const double hcx = c.arc_start_x + c.nx * p_.helix_radius;
      const double hcy = c.arc_start_y + c.ny * p_.helix_radius;
      if (!(lead_in_fits(c) && circle_fits(c.pts, hcx, hcy, p_.helix_radius))) c.entry = Entry::ramp;
    } else if (!lead_in_fits(c)) {
      c.entry = Entry::plunge;
    }
  }

  // Where the entry asked for would cut into a part: a smaller lead-in at the same start,
  // else a start elsewhere on the contour where the entry fits (nearest first, clear of the
  // holding tabs), else an entry on the path itself, which keeps off the parts like the cut:
  // a plunge at the start, or a ramp in place of a helix.
  void clear_entry(ContourCut& c, double r0) {
    // The null test also guards entry_clear, which uses the material without checking. Ramp and
    // plunge stay on the path and need no test.
    if (!job_.material || (c.entry != Entry::straight && c.entry != Entry::helix)) return;
    if (entry_clear(c)) return;
    // Saved because each try below overwrites the start and the arc in c.
    const double s0 = c.entry_start_len;
    const double area = router::_path_signed_area(c.pts);
    auto fits_at = [&](double s) {
      // A lead-in radius of 3 is tried as 3, 1.5 and 0.75. On success c keeps the geometry of the
      // try that fitted.
      for (const double r : {r0, r0 * 0.5, r0 * 0.25}) {
        segment_entry_geometry(c, s, r, area);
        if (entry_clear(c)) return true;
      }
      return false;
    };
    if (fits_at(s0)) return;
    for (const double s : entry_starts(c, s0, r0)) {
      if (!fits_at(s)) continue;
      // Reported only for a start elsewhere, not for a smaller lead-in at s0. The fraction is
      // measured along the path in its cutting direction, the way the requested entry fractions
      // are read.
      if (moved_starts_) (*moved_starts_)[c.idx] = s / c.total_len;
      return;
    }
    // The failed tries left their last geometry in c, so the original start is put back and its
    // geometry rebuilt before the entry kind changes.
    c.entry_start_len = s0;
    entry_geometry(c, r0);
    c.entry = c.entry == Entry::helix ? Entry::ramp : Entry::plunge;
  }

  // Starts to try in place of s0: points spread along each segment, away from its ends,
  // nearest s0 first; none on or beside a holding tab that a pass crosses above its depth.
  std::vector<double> entry_starts(const ContourCut& c, double s0, double r0) const {
    std::vector<TabInterval> tabs;
    if (tabs_matter_on_some_pass(c)) tabs = router::_tab_intervals(c.total_len, c.tab_t_values, p_.tabs_width);
    const double total = c.total_len;
    // Distance around the closed path, the shorter way: on a length of 100, 95 and 5 are 10 apart.
    auto apart = [&](double a, double b) {
      const double d = std::fabs(a - b);
      return std::min(d, total - d);
    };
    std::vector<double> starts;
    for (size_t i = 0; i + 1 < c.cum.size(); ++i) {
      const double len = c.cum[i + 1] - c.cum[i];
      if (len <= 1e-3) continue;
      // About one start per two lead-in radii, from 1 to 8 on a segment. A length of 20 with r0 =
      // 3 gives 3 starts, at 3.33, 10 and 16.67, each in the middle of its third and so away from
      // the corners.
      const int k = static_cast<int>(std::clamp(std::floor(len / (2.0 * r0)), 1.0, 8.0));
      for (int j = 0; j < k; ++j) {
        const double s = c.cum[i] + len * (j + 0.5) / k;
        bool on_tab = false;
        for (const auto& [a, b] : tabs) on_tab |= a - r0 <= s && s <= b + r0;
        if (!on_tab && apart(s, s0) > 1e-6) starts.push_back(s);
      }
    }
    // Stable, so starts equally far from s0 keep their order along the path and the same job picks
    // the same one. The cut to the limit must follow the sort, or near starts could be lost.
    std::stable_sort(starts.begin(), starts.end(), [&](double a, double b) { return apart(a, s0) < apart(b, s0); });
    if (starts.size() > kMaxEntryStarts) starts.resize(kMaxEntryStarts);
    return starts;
  }

  // The tool centre's track below the top face for the entry: the plunge point or the helix's
  // turn, then the lead-in arc sampled within 1e-4 of the circle.
  std::vector<Point> entry_track(const ContourCut& c) const {
    std::vector<Point> track;
    if (c.entry == Entry::helix) {
      const double r = p_.helix_radius;
      const double hcx = c.arc_start_x + c.nx * r, hcy = c.arc_start_y + c.ny * r;
      const double base_a = std::atan2(c.arc_start_y - hcy, c.arc_start_x - hcx);
      // The same 20 chords per turn that helix_entry writes, so the track tested is the one
      // driven.
      for (int k = 0; k <= 20; ++k) {
        const double a = base_a + 2.0 * kPi * (k / 20.0);
        track.push_back({hcx + r * std::cos(a), hcy + r * std::sin(a)});
      }
    } else {
      track.push_back({c.arc_start_x, c.arc_start_y});
    }
    const double v0x = c.arc_start_x - c.arc_cx, v0y = c.arc_start_y - c.arc_cy;
    const double v1x = c.start.x - c.arc_cx, v1y = c.start.y - c.arc_cy;
    const double r = std::hypot(v0x, v0y);
    // atan2 gives the short way round, between -pi and pi; the next two lines add a full turn
    // where that runs against the arc's direction.
    double sweep = std::atan2(v0x * v1y - v0y * v1x, v0x * v1x + v0y * v1y);
    if (c.arc_cw && sweep > 0) sweep -= 2.0 * kPi;
    if (!c.arc_cw && sweep < 0) sweep += 2.0 * kPi;
    // A chord over the angle step leaves its circle by r * (1 - cos(step / 2)), solved here for
    // 1e-4. With r = 3 the step is about 0.0163 rad, and a quarter turn takes 97 pieces.
    const double step = r > 1e-4 ? 2.0 * std::acos(1.0 - 1e-4 / r) : kPi;
    const int n = std::max(8, static_cast<int>(std::ceil(std::fabs(sweep) / step)));
    const double a0 = std::atan2(v0y, v0x);
    for (int k = 1; k < n; ++k) {
      const double a = a0 + sweep * k / n;
      track.push_back({c.arc_cx + r * std::cos(a), c.arc_cy + r * std::sin(a)});
    }
    track.push_back(c.start);
    return track;
  }

  bool entry_clear(const ContourCut& c) const { return job_.material->reached(entry_track(c)).empty(); }

  // Walks the arc by blending its two end radii and stretching the result back to length r. That
  // follows the shorter arc, which suits the quarter circle from lead_in.
  static bool lead_in_fits(const ContourCut& c) {
    const double r = std::hypot(c.arc_cx - c.arc_start_x, c.arc_cy - c.arc_start_y);
    const double v0x = c.arc_start_x - c.arc_cx, v0y = c.arc_start_y - c.arc_cy;
    const double v1x = c.start.x - c.arc_cx, v1y = c.start.y - c.arc_cy;
    constexpr int kSamples = 16;
    for (int i = 0; i < kSamples; ++i) {  // the arc's end is the start point on the contour
      const double u = static_cast<double>(i) / kSamples;
      const double vx = (1 - u) * v0x + u * v1x, vy = (1 - u) * v0y + u * v1y;
      const double len = std::hypot(vx, vy);
      // Opposite radii cancel out halfway and leave no direction to stretch; such an arc counts as
      // not fitting.
      if (len <= 1e-12) return false;
      if (!_point_in_polygon({c.arc_cx + vx / len * r, c.arc_cy + vy / len * r}, c.pts)) return false;
    }
    return true;
  }

  static bool circle_fits(const std::vector<Point>& poly, double cx, double cy, double radius) {
    constexpr int kSamples = 72;
    for (int i = 0; i < kSamples; ++i) {
      const double a = 2.0 * kPi * i / kSamples;
      if (!_point_in_polygon({cx + radius * std::cos(a), cy + radius * std::sin(a)}, poly)) return false;
    }
    return true;
  }

  // Z the entry descends to: the pass depth, or the tab top when the start lies on a tab.
  double entry_z(const ContourCut& c, const PassState& ps) const {
    // Plunging to the full pass depth here would cut away the tab under the start.
    if (ps.tabs_matter() && in_intervals(pyvalue::floor_mod(ps.start_len, c.total_len), ps.tab_intervals))
      return ps.tab_cut_z;
    return ps.pass_z;
  }

  void make_entry(const ContourCut& c, PassState& ps) {
    switch (c.entry) {
      case Entry::helix: helix_entry(c, ps); break;
      case Entry::ramp: ramp_entry(c, ps); break;
      case Entry::straight:
        w_.g0_xy(c.arc_start_x, c.arc_start_y);
        w_.g1_z(entry_z(c, ps), p_.plunge_rate_z);
        w_.g2g3_xy(c.start.x, c.start.y, c.arc_cx, c.arc_cy, p_.feed_rate_xy, c.arc_cw);
        break;
      case Entry::plunge:
        w_.g0_xy(c.start.x, c.start.y);
        w_.g1_z(entry_z(c, ps), p_.plunge_rate_z);
        break;
    }
  }

  void helix_entry(const ContourCut& c, const PassState& ps) {
    const double hx = c.arc_start_x, hy = c.arc_start_y;
    const double r = p_.helix_radius;
    const double cx_h = hx + c.nx * r;
    const double cy_h = hy + c.ny * r;
    w_.g0_xy(hx, hy);
    w_.g1_z(z_.z_top, p_.plunge_rate_z);
    // Negative when descending. Each pass winds down from the top face again, not from the depth
    // of the pass before.
    const double depth_delta = entry_z(c, ps) - z_.z_top;
    const double tan_a = std::tan(p_.helix_angle_deg * (kPi / 180.0));
    const double pitch_per_turn = std::max(1e-6, 2.0 * kPi * r * tan_a);
    // Whole turns, at least one, so the helix ends where it began and the angle is not exceeded.
    // Radius 2 at 3 degrees sinks about 0.66 per turn; a depth of 3 needs 5 turns, or 100 moves.
    const double turns_d = std::max(1.0, std::ceil(std::fabs(depth_delta) / pitch_per_turn));
    constexpr int64_t steps_per_turn = 20;
    // Compared as doubles before the cast below, because a tiny angle can give a turn count too
    // large for an integer.
    if (turns_d * steps_per_turn > static_cast<double>(kRouterMaxHelixLines))
      throw ValueError("Router helix entry needs more than " + std::to_string(kRouterMaxHelixLines) +
                       " lines; increase helix_radius or helix_angle_deg");
    const int64_t steps = static_cast<int64_t>(turns_d) * steps_per_turn;
    const double base_a = std::atan2(hy - cy_h, hx - cx_h);
    for (int64_t k = 1; k <= steps; ++k) {
      const double a = base_a + (2.0 * kPi) * (static_cast<double>(k) / static_cast<double>(steps_per_turn));
      const double y = cy_h + r * std::sin(a);
      const double x = cx_h + r * std::cos(a);
      const double zz = z_.z_top + depth_delta * (static_cast<double>(k) / static_cast<double>(steps));
      w_.g1_xyz(x, y, zz, p_.feed_rate_xy);
    }
    w_.g2g3_xy(c.start.x, c.start.y, c.arc_cx, c.arc_cy, p_.feed_rate_xy, c.arc_cw);
  }

  void ramp_entry(const ContourCut& c, PassState& ps) {
    const double total = c.total_len;
    w_.g0_xy(c.start.x, c.start.y);
    const double ramp_start_z = z_.z_top;
    if (!w_.cur_z() || std::fabs(*w_.cur_z() - ramp_start_z) > 1e-6) w_.g1_z(ramp_start_z, p_.plunge_rate_z);
    const double depth_delta = std::fabs(ps.pass_z - ramp_start_z);
    const double tan_a = std::tan(p_.ramp_angle_deg * (kPi / 180.0));
    double ramp_run = depth_delta / std::max(1e-6, tan_a);
    // Depth 3 at 3 degrees needs a run of about 57. On a contour 40 long it is held to 38, and the
    // ramp gets steeper than asked. Staying under one lap means a single extra copy of the breaks,
    // shifted by the total, covers the seam.
    ramp_run = std::min(total * 0.95, std::max(0.0, ramp_run));
    if (!(ramp_run > 1e-6)) {
      w_.g1_z(entry_z(c, ps), p_.plunge_rate_z);
      return;
    }
    const double start_len = ps.start_len;
    const double ramp_end_len = start_len + ramp_run;
    std::vector<double> breaks;
    for (double cv : c.cum)
      for (double s : {cv, cv + total})
        if (start_len < s && s < ramp_end_len) breaks.push_back(s);
    const bool tabs = ps.tabs_matter();
    if (tabs) {
      // over a tab the ramp stays at the tab top, so its edges are breaks too
      for (auto [a, b] : ps.tab_intervals)
        for (double s : {a, b, a + total, b + total})
          if (start_len < s && s < ramp_end_len) breaks.push_back(s);
    }
    std::sort(breaks.begin(), breaks.end());
    breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
    std::vector<double> points;
    points.reserve(breaks.size() + 2);
    points.push_back(start_len);
    points.insert(points.end(), breaks.begin(), breaks.end());
    points.push_back(ramp_end_len);
    auto lin_z = [&](double s) { return ramp_start_z + (ps.pass_z - ramp_start_z) * ((s - start_len) / ramp_run); };
    router::LenCursor along;
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      const double s0 = points[i], s1 = points[i + 1];
      double zi = lin_z(s1);
      if (tabs) {
        const bool on_tab = in_intervals(pyvalue::floor_mod((s0 + s1) * 0.5, total), ps.tab_intervals);
        // Entering a tab lifts straight up and leaving it drops back to the ramp line. With a ramp
        // from 0 to -6 over 60, a tab top of -4 and a tab from 50 to 55, Z rises from -5 to -4,
        // stays there, then drops to -5.5.
        const double z_from = on_tab ? std::max(lin_z(s0), ps.tab_cut_z) : lin_z(s0);
        if (on_tab) zi = std::max(zi, ps.tab_cut_z);
        const auto& cz = w_.cur_z();
        if (cz && std::fabs(*cz - z_from) > 1e-6) w_.g1_z(z_from, p_.plunge_rate_z);
      }
      const Point pt = router::_point_at_len(c.pts, c.cum, total, pyvalue::floor_mod(s1, total), &along);
      w_.g1_xyz(pt.x, pt.y, zi, p_.feed_rate_xy);
    }
    // The cut goes on from the ramp's end, and cut_walk makes a full lap from there, which takes
    // the sloping stretch down to depth. The next pass starts again from the contour's own entry.
    ps.start_len = pyvalue::floor_mod(ramp_end_len, total);
  }

  // Walks one full lap from start_len, split at corners and tab edges so that each piece is
  // straight and has a single depth.
  void cut_walk(const ContourCut& c, const PassState& ps) {
    const double total = c.total_len;
    const double start_len = ps.start_len;
    std::vector<double> all{0.0, total, start_len};
    for (double cv : c.cum)
      if (1e-6 < cv && cv < total - 1e-6) all.push_back(cv);
    for (auto [a, b] : ps.tab_intervals) {
      if (1e-6 < a && a < total - 1e-6) all.push_back(a);
      if (1e-6 < b && b < total - 1e-6) all.push_back(b);
    }
    std::sort(all.begin(), all.end());
    all = router::_dedupe_sorted(all);
    // Breaks laid out in rising order from the start across the seam. With total 100, start 30 and
    // corners at 25, 50 and 75 the list is 30, 50, 75, 100, 125, 130.
    std::vector<double> unwrapped;
    unwrapped.reserve(all.size() + 3);
    unwrapped.push_back(start_len);
    for (double b : all)
      if (start_len < b && b < total) unwrapped.push_back(b);
    unwrapped.push_back(total);
    for (double b : all)
      if (0.0 < b && b < start_len) unwrapped.push_back(total + b);
    unwrapped.push_back(total + start_len);
    router::LenCursor along;
    for (size_t i = 0; i + 1 < unwrapped.size(); ++i) {
      const double a_u = unwrapped[i], b_u = unwrapped[i + 1];
      // Drops empty pieces, such as the one at the end when the start is 0 and the total is listed
      // twice.
      if (b_u - a_u <= 1e-8) continue;
      // The midpoint lies well inside the piece, so rounding at a shared tab edge can't decide its
      // depth.
      const double mid = pyvalue::floor_mod((a_u + b_u) * 0.5, total);
      const double piece_z = router::_z_for_mid(mid, ps.pass_z, ps.tab_cut_z, ps.tab_intervals);
      const auto& cz = w_.cur_z();
      if (!cz || std::fabs(*cz - piece_z) > 1e-6) w_.g1_z(piece_z, p_.plunge_rate_z);
      const Point bp = router::_point_at_len(c.pts, c.cum, total, pyvalue::floor_mod(b_u, total), &along);
      w_.g1_xy(bp.x, bp.y, p_.feed_rate_xy);
    }
  }

  void pass_end(const ContourCut& c, const PassState& ps) {
    const auto& cz = w_.cur_z();
    // standing on a tab, going down to the pass depth would cut through it
    const bool on_tab = ps.tabs_matter() &&
                        in_intervals(pyvalue::floor_mod(ps.start_len, c.total_len), ps.tab_intervals);
    if ((!cz || std::fabs(*cz - ps.pass_z) > 1e-6) && !on_tab) w_.g1_z(ps.pass_z, p_.plunge_rate_z);
    w_.g0_z(z_.retract_abs);
  }

  const RouterJob& job_;
  const RouterParams& p_;
  const RouterZLevels& z_;
  const MachineProjector& to_machine_;
  RouterWriter w_;
  std::map<std::size_t, double>* moved_starts_;
  std::vector<bool> is_hole_;
};

}  // namespace

std::string _build_router_gcode(const RouterJob& job, std::map<std::size_t, double>* moved_starts) {
  // Normalising comes first, as the levels are worked out from its result. These locals live until
  // build() returns, which the references held by RouterProgram rely on.
  const RouterParams p = _normalise_router_job(job);
  const RouterZLevels z = _router_z_levels(p);
  const MachineProjector to_machine = _build_machine_projector(job.origin_anchor, job.axis_basis);
  check_finite_input(job, to_machine);
  return RouterProgram(job, p, z, to_machine, moved_starts).build();
}

}  // namespace gcode_generator
