// The flat-bed laser program: header, preamble, raster lines, engrave section, cut pass and
// trailer, all written through one LaserWriter.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/gcode_generator/contour/contour_tabs.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/laser/laser_gcode.h"
#include "utils/gcode_generator/laser/laser_number.h"
#include "utils/gcode_generator/laser/laser_tabs.h"
#include "utils/gcode_generator/laser/laser_writer.h"

namespace gcode_generator {
namespace {

constexpr int64_t kMaxAutoTabsPerContour = 1000000;

// Tab options after clean-up by normalise_tabs, so later code can count on one of three modes,
// lengths that are not negative, a power of 0 to 100 percent and at least one tab pass.
struct TabSettings {
  std::string mode;  // "off", "auto" or "manual"
  double auto_spacing = 0.0;
  double width = 0.0;
  double power = 0.0;
  int64_t on_passes = 1;
  Json by_contour = Json::object();
};

TabSettings normalise_tabs(const LaserGcodeParams& p) {
  TabSettings t;
  // Case and outer spaces do not matter, so " Mixed " ends as "manual"; an empty setting or an
  // unknown word ends as "off" and raises no error.
  std::string mode = pyvalue::truthy(p.tabs_mode) ? pyvalue::str(p.tabs_mode) : "off";
  mode = pyvalue::lower(pyvalue::strip(mode));
  if (mode == "mixed") mode = "manual";
  if (mode != "auto" && mode != "manual" && mode != "off") mode = "off";
  t.mode = mode;
  // The order of the arguments matters for NaN: with the constant first, std::max returns 0 here
  // and std::min below returns 100.
  t.auto_spacing = std::max(0.0, pyvalue::to_float(p.tabs_auto_spacing));
  t.width = std::max(0.0, pyvalue::to_float(p.tabs_width));
  t.power = std::max(0.0, std::min(100.0, pyvalue::to_float(p.tabs_power)));
  t.on_passes =
      std::max<int64_t>(1, pyvalue::truthy(p.tabs_on_passes) ? pyvalue::to_int(p.tabs_on_passes) : 1);
  // Anything but an object leaves the empty one in place, so the lookup in tab_positions still
  // works and finds no manual tabs.
  if (p.tabs_by_contour.is_object()) t.by_contour = p.tabs_by_contour;
  return t;
}

// Only the two laser-on words reach the program, so a setting cannot smuggle in other
// commands or line breaks.
std::string checked_laser_mode(const std::string& mode) {
  std::string m = pyvalue::upper(pyvalue::strip(mode));
  if (m != "M3" && m != "M4") throw ValueError("Laser mode must be M3 or M4");
  // The cleaned word is returned, not the setting, so " m4 " reaches the program as "M4".
  return m;
}

// (i + 1) / max(1, n), the share of a report after item i of n.
double fraction(size_t i, size_t n) {
  // Item 0 of 4 gives 0.25 and item 3 gives 1; the lower bound of 1 avoids a division by zero.
  return static_cast<double>(i + 1) / static_cast<double>(std::max<size_t>(1, n));
}

// Prints i as it is given, so callers pass a number already counted from 1.
std::string counter(const char* prefix, size_t i, size_t n, const char* suffix = "") {
  std::string s = prefix;
  append_int(s, static_cast<int64_t>(i));
  s += '/';
  append_int(s, static_cast<int64_t>(n));
  s += suffix;
  return s;
}

std::string pass_comment(const char* prefix, int64_t pass, const Json& passes) {
  std::string s = prefix;
  append_int(s, pass);
  s += '/';
  append_value(s, passes);
  return s;
}

// Speeds, powers and pass counts are printed as given, before the limits applied further down: a
// cut power of -5 shows as -5 here and is burnt as S0.
void write_header(LaserWriter& w, const LaserGcodeParams& p, const std::string& laser_mode,
                  const std::string& engrave_mode) {
  w.line("; Tavolin - GRBL G-code");
  std::string s = "; Sheet ";
  append_int(s, p.sheet_index + 1);
  s += " | Generated ";
  s += banner_date(p.generated_date);
  w.line(std::move(s));
  s = "; Cut: ";
  append_value(s, p.cut_speed);
  s += " mm/min";
  w.line(std::move(s));
  s = "; Power: ";
  append_value(s, p.s_value);
  s += "/1000 Passes: ";
  append_value(s, p.passes);
  w.line(std::move(s));
  s = "; Laser mode: " + laser_mode + " Air assist: " + (p.air_assist ? "ON" : "OFF");
  w.line(std::move(s));
  if (!p.engrave_contours.empty()) {
    s = "; Engrave: ";
    append_value(s, p.engrave_speed);
    s += " mm/min  Power: ";
    append_value(s, p.engrave_s);
    s += "/1000  Passes: ";
    append_value(s, p.engrave_passes);
    s += "  Mode: " + engrave_mode;
    w.line(std::move(s));
  }
  if (!p.engrave_fill_contours.empty()) {
    s = "; Engrave fill: ";
    append_value(s, p.engrave_fill_speed);
    s += " mm/min  segments: ";
    append_int(s, static_cast<int64_t>(p.engrave_fill_contours.size()));
    w.line(std::move(s));
  }
}

// One engrave polyline (or fill segment) in every pass: rapid to its start, the power line,
// then its points.
void engrave_path(LaserWriter& w, const Contour& c, double feed, const std::string& power_line,
                  double engrave_s, int64_t passes, const Json& passes_text, const char* pass_prefix) {
  // The path needs at least one point, which the callers ensure by skipping those with fewer than
  // two. It is burnt as an open line, so each further pass travels back to the start with a rapid.
  for (int64_t k = 0; k < passes; ++k) {
    _raise_if_stopped();
    if (passes > 1) w.line(pass_comment(pass_prefix, k + 1, passes_text));
    w.g0(c.front());
    w.line(power_line);
    // The power went out as plain text, so it is recorded by hand; the cut pass compares this
    // value to decide whether a new S word is needed.
    w.cur_power_s = engrave_s;
    for (size_t i = 1; i < c.size(); ++i) w.g1(c[i], feed);
  }
}

// Power and feed words the controller accepts: a negative S (from a negative max_s) burns
// nothing instead, and an engrave feed below 1 mm/min runs at 1, as the cut feed does.
Json non_negative_power(const Json& s) { return number_arg(s) < 0.0 ? Json(0) : s; }
double engrave_feed(const Json& f) { return std::max(1.0, number_arg(f)); }

void write_engrave_section(LaserWriter& w, const LaserGcodeParams& p, const std::string& mode) {
  const double line_feed = engrave_feed(p.engrave_speed);
  const double fill_feed = engrave_feed(p.engrave_fill_speed);
  const Json engrave_s_word = non_negative_power(p.engrave_s);
  const double engrave_s = number_arg(engrave_s_word);
  const int64_t passes = count_arg(p.engrave_passes);
  // Engraving reports within the first 15 percent of the span and CutPass::contour within the
  // rest. With base 0 and span 100, outline 2 of 4 reports 7.5.
  const double share = p.progress_span * 0.15;

  w.line("");
  w.line("; --- ENGRAVE PASS ---");
  w.line(mode + " S0   ; Laser mode ON for engrave pass (power off)");
  // The recorded mode tells the first cut contour which laser word is in force, and so whether it
  // must write its own.
  w.cur_laser_mode = mode;
  w.cur_power_s = 0.0;

  // F is cut to a whole number here, so a feed of 1500.9 with S 300 gives "G1 F1500 S300". S keeps
  // the text form of its setting.
  auto power_line = [&](double feed) {
    std::string s = "G1 F";
    append_int(s, trunc_to_int(feed));
    s += " S";
    append_value(s, engrave_s_word);
    return s;
  };

  const auto& lines = p.engrave_contours;
  const size_t n = lines.size();
  const std::string line_power = n ? power_line(line_feed) : std::string();
  for (size_t i = 0; i < n; ++i) {
    _emit_progress(p.progress_cb, p.progress_base + share * fraction(i, n),
                   counter("Engrave contour ", i + 1, n));
    // A single point has no stroke to burn. The skip comes after the report, so progress and
    // numbering still count the contour.
    if (lines[i].size() < 2) continue;
    w.line("");
    w.line(counter("; --- Engrave Contour ", i + 1, n, " ---"));
    engrave_path(w, lines[i], line_feed, line_power, engrave_s, passes, p.engrave_passes, "; Pass ");
  }

  const auto& fills = p.engrave_fill_contours;
  if (!fills.empty()) {
    w.line("");
    w.line("; --- ENGRAVE FILL PASS ---");
    const size_t m = fills.size();
    const std::string fill_power = power_line(fill_feed);
    for (size_t i = 0; i < m; ++i) {
      _emit_progress(p.progress_cb, p.progress_base + share * fraction(i, m),
                     counter("Engrave fill segment ", i + 1, m));
      if (fills[i].size() < 2) continue;
      engrave_path(w, fills[i], fill_feed, fill_power, engrave_s, passes, p.engrave_passes, "; Fill pass ");
    }
  }

  w.line("");
  w.line("; --- CUT PASS ---");
}

// Tab positions of one contour for one pass, sorted and thinned.
std::vector<double> tab_positions(const TabSettings& tabs, size_t idx, bool tabs_this_pass,
                                  double total_len) {
  // Positions are fractions of the loop length, from 0 at its start to 1 at its end.
  std::vector<double> t_values;
  if (tabs_this_pass && tabs.mode == "manual") {
    // Keys are the contour's index counted from 0, as text: the first contour looks under "0",
    // although the program's comments call it contour 1.
    const auto it = tabs.by_contour.find(std::to_string(idx));
    if (it != tabs.by_contour.end() && it->is_array()) {
      for (const Json& el : *it) {
        // Entries that are not numbers are passed over, as are those outside 0 to 1; NaN fails
        // both comparisons and goes the same way.
        const auto v = pyvalue::try_to_float(el);
        if (v && *v >= 0.0 && *v <= 1.0) t_values.push_back(*v);
      }
    }
    _check_manual_tabs(t_values, tabs.width, total_len, idx);
  } else if (tabs_this_pass && tabs.mode == "auto" && tabs.auto_spacing > 1e-6) {
    const double wanted = total_len / tabs.auto_spacing;
    // A tiny spacing on a long contour would ask for millions of tabs and exhaust memory.
    if (wanted > static_cast<double>(kMaxAutoTabsPerContour))
      throw ValueError("Laser job needs more than " + std::to_string(kMaxAutoTabsPerContour) +
                       " tabs on one contour; increase laser_tabs_auto_spacing");
    // Whole spacings that fit in the loop; the cap above also keeps the number small enough for
    // the conversion.
    int64_t auto_count = std::max<int64_t>(0, trunc_to_int(wanted));
    if (auto_count > 0 && tabs.width > 1e-6)
      auto_count = _fitting_tab_count(tabs.auto_spacing, tabs.width, total_len, auto_count);
    if (auto_count > 0) {
      // Dividing by one more than the count keeps tabs away from the loop's start. A 200 mm loop
      // with 4 tabs has a step of 40 mm and tabs at 0.2, 0.4, 0.6 and 0.8.
      const double step_len = total_len / static_cast<double>(auto_count + 1);
      for (int64_t k = 0; k < auto_count; ++k) {
        t_values.push_back(static_cast<double>(k + 1) * step_len / total_len);
      }
    }
  }
  // Manual positions can come in any order, so they are sorted before _dedupe_sorted sees them.
  std::sort(t_values.begin(), t_values.end());
  return _dedupe_sorted(t_values);
}

// The lengths at which one closed loop is split: its ends, vertices and tab edges.
std::vector<double> loop_breaks(const std::vector<double>& cum, double total_len,
                                const std::vector<Interval>& tab_intervals) {
  // Both ends are already in the list, so values within 1e-6 of them are left out; they would only
  // make slivers of moves.
  auto inner = [&](double v) { return v > 1e-6 && v < total_len - 1e-6; };
  // For a square with 10 mm sides and a tab from 13 to 17 mm, the result is 0, 10, 13, 17, 20, 30,
  // 40.
  std::vector<double> all{0.0, total_len};
  for (double v : cum) {
    if (inner(v)) all.push_back(v);
  }
  for (const auto& [a, b] : tab_intervals) {
    if (inner(a)) all.push_back(a);
    if (inner(b)) all.push_back(b);
  }
  std::stable_sort(all.begin(), all.end());
  all = _dedupe_sorted(all);
  // The two ends are set again exactly, whatever the thinning kept near them, so the pieces cover
  // the loop from 0 to total_len.
  std::vector<double> unwrapped{0.0};
  for (double b : all) {
    if (b > 0.0 && b < total_len) unwrapped.push_back(b);
  }
  unwrapped.push_back(total_len);
  return unwrapped;
}

// Cuts contours through one shared writer. contour() sets the power and the pass count and calls
// pass() for each pass; pass() sets height, position, laser and air, then trace() burns the loop.
// The other two read what contour() sets, so it is the entry point. The references must outlive
// the object.
struct CutPass {
  LaserWriter& w;
  const LaserGcodeParams& p;
  const TabSettings& tabs;
  const std::string& laser_mode;
  Json s_word;  // the cut power as written
  double s_value = 0.0;
  int64_t passes = 0;

  void contour(size_t idx, const Contour& c);
  void pass(size_t idx, const Contour& c, int64_t pass_num);
  void trace(size_t idx, const Contour& c, int64_t pass_num, double feed);
};

void CutPass::contour(size_t idx, const Contour& c) {
  const size_t n = p.contours.size();
  _emit_progress(p.progress_cb,
                 p.progress_base + p.progress_span * (0.15 + 0.85 * static_cast<double>(idx + 1) /
                                                                 static_cast<double>(std::max<size_t>(1, n))),
                 counter("Cut contour ", idx + 1, n));
  if (c.size() < 2) return;
  passes = count_arg(p.passes);
  s_word = non_negative_power(p.s_value);
  s_value = number_arg(s_word);
  w.line("");
  w.line(counter("; --- Contour ", idx + 1, n, " ---"));
  // The contour before may have ended at the depth of its last pass: with three passes and a drop
  // of 0.5 mm, Z stands at -1. It goes back to 0 before the travel to this contour.
  if (w.cur_z != 0.0) {
    w.line("G0 Z" + _fmt_v(0.0) + "; Revert Z");
    w.cur_z = 0.0;
  }
  for (int64_t k = 0; k < passes; ++k) {
    _raise_if_stopped();
    pass(idx, c, k);
  }
}

void CutPass::pass(size_t idx, const Contour& c, int64_t pass_num) {
  if (passes > 1) w.line(pass_comment("; Pass ", pass_num + 1, p.passes));

  // Pass 0 stays at 0 and each later pass goes one drop lower. The move is written only when the
  // height changes, so a drop of 0 adds no Z lines.
  const double target_z = -(static_cast<double>(pass_num) * p.pass_drop_z);
  if (std::abs(w.cur_z - target_z) > 1e-6) {
    std::string s = "G0 Z";
    append_fmt_v(s, target_z);
    s += "; Move Z for pass ";
    append_int(s, pass_num + 1);
    w.line(std::move(s));
    w.cur_z = target_z;
  }

  // The reduction is a share of the full cut speed, not of the pass before: 1000 mm/min with 10
  // percent runs at 1000, 900, 800. The eleventh pass would reach 0, which the lower limit turns
  // into 1.
  const double feed = std::max(
      1.0, number_arg(p.cut_speed) * (1.0 - static_cast<double>(pass_num) * p.pass_slowdown / 100.0));

  const Point start = c.front();
  const Point sm = w.to_machine(start);
  // Compared in machine coordinates, since those are what the writer records. A traced loop ends
  // where it began, so later passes normally start here without a rapid and with the laser still
  // on.
  const bool at_start =
      w.cur_x && w.cur_y && std::abs(*w.cur_x - sm.x) <= 1e-6 && std::abs(*w.cur_y - sm.y) <= 1e-6;
  const bool needs_reposition = !at_start;

  if (needs_reposition) {
    // Power has to be off before the rapid. M4 stays in force with S0; any other mode ends with
    // M5, and recording that makes the check further down write the laser-on word again.
    if (w.cur_laser_mode == "M4") {
      w.line("S0");
    } else {
      w.line("M5");
      w.cur_laser_mode = "M5";
    }
    w.cur_power_s = 0.0;
    // Air stops for the travel and comes back once the laser-on words are written; passes that go
    // on from the same point leave it running.
    if (p.air_assist) w.line("M9   ; Air assist off");
    w.g0(start);
  }

  // A change of mode sends the mode and the power together; a change of power alone sends just S.
  // After a travel in M4 with a cut power of 800, the mode still matches and only "S800" follows.
  if (w.cur_laser_mode != laser_mode) {
    std::string s = laser_mode + " S";
    append_value(s, s_word);
    s += "   ; Laser on";
    w.line(std::move(s));
    w.cur_laser_mode = laser_mode;
    w.cur_power_s = s_value;
  } else if (!w.cur_power_s || *w.cur_power_s != s_value) {
    std::string s = "S";
    append_value(s, s_word);
    w.line(std::move(s));
    w.cur_power_s = s_value;
  } else if (needs_reposition || pass_num == 0) {
    w.set_cut_power(s_value);
  }

  if (p.air_assist && needs_reposition) w.line("M8   ; Air assist on");

  trace(idx, c, pass_num, feed);
}

// The loop itself, vertex to vertex, split further at tab edges; tab stretches at tab power.
void CutPass::trace(size_t idx, const Contour& c, int64_t pass_num, double feed) {
  const Contour pts = _closed_polyline(c);
  const auto [cum, total_len] = _poly_lengths(pts);
  // A loop without length has nothing to burn, and the tab positions and floor_mod below divide by
  // this length.
  if (total_len <= 1e-6) return;

  // Tabs belong to the last passes, as earlier ones do not need them: 5 passes with tabs on 3
  // start at index 2. When more tab passes are asked for than there are passes, the start is 0 and
  // every pass leaves tabs.
  const int64_t tabs_start_pass = std::max<int64_t>(0, passes - tabs.on_passes);
  const bool tabs_this_pass = tabs.mode != "off" && pass_num >= tabs_start_pass;
  const std::vector<double> t_values = tab_positions(tabs, idx, tabs_this_pass, total_len);
  const std::vector<Interval> intervals =
      t_values.empty() ? std::vector<Interval>{} : _tab_intervals(total_len, t_values, tabs.width);
  // Tab power is a share of full scale, not of the cut power: 30 percent of 1000 gives S300
  // whatever the cut uses.
  const double tab_s = static_cast<double>(pyvalue::round_half_even(p.max_s * tabs.power / 100.0));

  const std::vector<double> unwrapped = loop_breaks(cum, total_len, intervals);
  LenCursor along;
  for (size_t k = 0; k + 1 < unwrapped.size(); ++k) {
    const double a = unwrapped[k];
    const double b = unwrapped[k + 1];
    if (b - a <= 1e-8) continue;
    // Tab edges are among the breaks, so a piece lies inside or outside a tab as a whole and its
    // middle decides, where an end point would belong to both sides. With a tab from 13 to 17, the
    // piece 13 to 17 tests 15 and the piece 17 to 20 tests 18.5.
    const double mid = pyvalue::floor_mod((a + b) * 0.5, total_len);
    const bool in_tab = std::any_of(intervals.begin(), intervals.end(), [&](const Interval& iv) {
      return iv.first - 1e-9 <= mid && mid <= iv.second + 1e-9;
    });
    const double target_s = in_tab ? tab_s : s_value;
    if (!w.cur_power_s || *w.cur_power_s != target_s) w.set_cut_power(target_s);
    // The last break equals total_len, which floor_mod turns into 0, so the loop closes on its own
    // start point.
    w.g1(_point_at_len(pts, cum, total_len, pyvalue::floor_mod(b, total_len), &along), feed);
  }
  // The loop can end inside a tab; cut power is put back so that the next pass starts with it.
  if (!w.cur_power_s || *w.cur_power_s != s_value) w.set_cut_power(s_value);
}

// Z returns to 0 if the last contour ended lower, and M5 comes before the rapid to the origin so
// that the travel burns nothing.
void write_trailer(LaserWriter& w, bool air_assist) {
  if (w.cur_z != 0.0) w.line("G0 Z" + _fmt_v(0.0) + " ; Revert Z");
  w.line("");
  w.line("M5    ; Laser off");
  if (air_assist) w.line("M9    ; Air assist off");
  w.line("G0 X0 Y0  ; Return to origin");
  w.line("; Program end (M30 intentionally omitted to avoid controller reset)");
}

}  // namespace

// Numbers, tab settings and laser modes are checked before the first line is written; tab spacing
// is checked later, while cutting. The text leaves only through join() at the end, so an exception
// at any point yields no partial program.
std::string _build_gcode(const LaserGcodeParams& p) {
  // The header prints these as given: only numbers, so no text reaches the program.
  for (const Json* v : {&p.cut_speed, &p.s_value, &p.passes, &p.engrave_speed, &p.engrave_s,
                        &p.engrave_fill_speed, &p.engrave_passes}) {
    number_arg(*v);
  }
  const TabSettings tabs = normalise_tabs(p);
  const bool engrave = !p.engrave_contours.empty() || !p.engrave_fill_contours.empty();
  const std::string laser_mode = checked_laser_mode(p.laser_mode);
  // The engrave mode is checked only when something is engraved, so a bad value does not stop a
  // job that only cuts.
  const std::string engrave_mode = engrave ? checked_laser_mode(p.engrave_laser_mode) : p.engrave_laser_mode;

  LaserWriter w(_build_machine_projector(p.origin_anchor, p.axis_basis));
  write_header(w, p, laser_mode, engrave_mode);
  w.line(";");
  w.line("G90   ; Absolute positioning");
  w.line("G21   ; Units: mm");
  w.line("G0 Z0 ; Ensure Z is at 0 (motorized Z)");
  w.line("M5    ; Laser off");

  if (!p.raster_lines.empty()) {
    for (const auto& l : p.raster_lines) w.line(std::string_view(l));
    w.line("");
  }

  // Engraving comes before cutting, while the parts are still held in the sheet.
  if (engrave) write_engrave_section(w, p, engrave_mode);

  CutPass cut{w, p, tabs, laser_mode, Json()};
  for (size_t idx = 0; idx < p.contours.size(); ++idx) cut.contour(idx, p.contours[idx]);

  write_trailer(w, p.air_assist);
  return w.join();
}

}  // namespace gcode_generator
