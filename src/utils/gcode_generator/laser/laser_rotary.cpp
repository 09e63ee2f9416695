// The rotary-axis laser program, the rotary units of a surface distance, the rewrite of
// linear lines onto the rotary axis and their placement before the rotary trailer.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/laser/laser_gcode.h"
#include "utils/gcode_generator/laser/laser_number.h"
#include "utils/gcode_generator/laser/laser_writer.h"

namespace gcode_generator {
namespace {

bool rotary_axis_is_x(const Json& rotary_axis) {
  if (!pyvalue::truthy(rotary_axis)) return false;
  return pyvalue::upper(pyvalue::str(rotary_axis)) == "X";
}

// A setting echoed into a comment must not be able to end the comment line.
std::string without_controls(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would be dropped as
    // controls; the unsigned value keeps them. A line feed is removed, so "M4" and whatever
    // follows it stay on one comment line.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out += c;
  }
  return out;
}

// Unlike checked_laser_mode, this does not throw: an empty or unknown mode becomes M4.
std::string rotary_mode(const Json& mode) {
  const std::string m = pyvalue::upper(pyvalue::truthy(mode) ? pyvalue::str(mode) : std::string("M4"));
  return m == "M3" || m == "M4" ? m : std::string("M4");
}

}  // namespace

double _rotary_axis_units(double p_mm, double diameter_mm, double mm_per_rev) {
  // The distance is first taken as a share of one turn. At a diameter of 100 mm the circumference
  // is 314.159, so 157.08 mm is half a turn, or 20 units when a turn is 40. The limits below also
  // reject zero and negative values before the division.
  const double circumference = std::numbers::pi * diameter_mm;
  if (circumference <= 1e-09) throw ValueError("Rotary object diameter must be greater than 0");
  if (mm_per_rev <= 1e-09) throw ValueError("Rotary mm per revolution must be greater than 0");
  return p_mm / circumference * mm_per_rev;
}

// Converts the points of every path first, because the wrap warning in the header needs the whole
// span. After the header, each pass of each path is a rapid, laser on, the burn, a closing move if
// needed, and M5.
std::string _build_rotary_gcode(const RotaryGcodeParams& p) {
  const bool axis_x = rotary_axis_is_x(p.rotary_axis);
  const double diameter = pyvalue::to_float(p.object_diameter);
  // Written as a negation so that NaN is refused as well.
  if (!(diameter > 0.0)) throw ValueError("Rotary mode requires object diameter > 0");
  const double circumference = std::numbers::pi * diameter;
  const bool roller = !p.roller_diameter.is_null();
  const double roller_diameter = roller ? pyvalue::to_float(p.roller_diameter) : 0.0;
  if (roller && !(roller_diameter > 0.0 && std::isfinite(roller_diameter)))
    throw ValueError("Rotary roller mode requires roller diameter > 0");
  // A surface distance turns the axis by distance / (π·d): d is the roller's on a roller.
  const double turn_diameter = roller ? roller_diameter : diameter;
  // The lower limits keep the quotient defined when a setting is 0. With 3200 steps per turn and
  // 80 steps per mm, one turn equals 40 mm of axis travel.
  const double steps_per_rev = std::max(1e-09, pyvalue::to_float(p.rotary_steps_per_rev));
  const double linear_steps_mm = std::max(1e-09, pyvalue::to_float(p.rotary_linear_steps_mm));
  const double mm_per_rev = steps_per_rev / linear_steps_mm;
  const MachineProjector to_machine = _build_machine_projector(p.origin_anchor, p.axis_basis);

  // Every point converted once, before any line is written.
  std::vector<std::vector<Point>> paths;
  double rot_min = 0.0;
  double rot_max = 0.0;
  bool any = false;
  for (const Contour& c : p.contours) {
    // Dropping short contours here means each stored path has a start and at least one move. The
    // contour numbers and progress below count only the paths kept.
    if (c.size() < 2) continue;
    std::vector<Point> out;
    out.reserve(c.size());
    for (const Point& pt : c) {
      const Point m = to_machine(pt);
      const double rot = axis_x ? m.x : m.y;
      // The first point sets both bounds; starting from 0 would stretch the span to the origin for
      // a design placed away from it.
      rot_min = any ? std::min(rot_min, rot) : rot;
      rot_max = any ? std::max(rot_max, rot) : rot;
      any = true;
      double u = _rotary_axis_units(rot, turn_diameter, mm_per_rev);
      // Only the output is mirrored; the span above is measured in surface mm and does not depend
      // on the direction.
      if (p.rotary_dir_invert) u = -u;
      out.push_back(axis_x ? Point{u, m.y} : Point{m.x, u});
    }
    paths.push_back(std::move(out));
  }
  // Measured against the object even on a roller, since it is the object's surface that the design
  // wraps. At a diameter of 50 mm the circumference is 157.080, so a span of 160 mm gives the
  // warning.
  const bool wrap_warn = any && rot_max - rot_min > circumference + 1e-06;

  LaserWriter w(to_machine);
  w.line("; Tavolin - GRBL Rotary G-code");
  std::string s = "; Sheet ";
  append_int(s, p.sheet_index + 1);
  s += " | Generated " + banner_date(p.generated_date);
  w.line(std::move(s));
  s = std::string("; Rotary axis: ") + (axis_x ? "X" : "Y") + " | Diameter: ";
  append_fixed3(s, diameter);
  s += " mm | Circumference: ";
  append_fixed3(s, circumference);
  s += " mm";
  w.line(std::move(s));
  if (roller) {
    s = "; Rotary mode: roller | Roller diameter: ";
    append_fixed3(s, roller_diameter);
    s += " mm";
    w.line(std::move(s));
  }
  s = "; Steps/rev: ";
  append_fixed3(s, steps_per_rev);
  s += " | Linear steps/mm: ";
  append_fixed3(s, linear_steps_mm);
  s += " | Mm/rev: ";
  append_fixed3(s, mm_per_rev);
  w.line(std::move(s));
  if (wrap_warn) w.line("; WARNING: Design span exceeds one circumference and will wrap more than once.");
  w.line("G90   ; Absolute positioning");
  w.line("G21   ; Units: mm");
  w.line("G0 Z0 ; Ensure Z is at 0 (motorized Z)");

  // The summary shows the values as given, before the limits below.
  const double feed_in = pyvalue::to_float(p.rotary_laser_feed);
  const int64_t power_in = pyvalue::to_int(p.rotary_laser_power);
  const int64_t passes_in = pyvalue::to_int(p.rotary_laser_passes);
  s = "; Rotary laser: feed=";
  append_fixed3(s, feed_in);
  s += " mm/min power=";
  append_int(s, power_in);
  s += " mode=" + without_controls(pyvalue::str(p.rotary_laser_mode)) + " passes=";
  append_int(s, passes_in);
  w.line(std::move(s));
  w.line("M5    ; Laser off");
  // Air stays on for the whole job here, through the rapids too, until the trailer turns it off.
  if (p.air_assist) w.line("M8    ; Air assist on");

  const std::string mode = rotary_mode(p.rotary_laser_mode);
  // From here on the limited values apply: 0 passes still burn once, a negative power becomes S0
  // and the feed is at least 1.
  const double feed = std::max(1.0, feed_in);
  const int64_t passes = std::max<int64_t>(1, passes_in);
  const int64_t power = std::max<int64_t>(0, power_in);
  std::string laser_on = mode + " S";
  append_int(laser_on, power);

  const size_t n = paths.size();
  for (size_t i = 0; i < n; ++i) {
    std::string label;
    append_int(label, static_cast<int64_t>(i + 1));
    label += '/';
    append_int(label, static_cast<int64_t>(n));
    _emit_progress(p.progress_cb,
                   p.progress_base + p.progress_span * (static_cast<double>(i + 1) /
                                                        static_cast<double>(std::max<size_t>(1, n))),
                   "Rotary contour " + label);
    const std::vector<Point>& path = paths[i];
    const Point start = path.front();
    w.line("");
    w.line("; --- Rotary Contour " + label + " ---");
    for (int64_t k = 1; k <= passes; ++k) {
      _raise_if_stopped();
      if (passes > 1) {
        s = "; Pass ";
        append_int(s, k);
        s += '/';
        append_int(s, passes);
        w.line(std::move(s));
      }
      // Rapids run with the laser off: the preamble ends with M5, and so does each pass. The path
      // already holds machine and rotary values, hence the _xy calls in place of those that take
      // contour points.
      w.g0_xy(start.x, start.y);
      w.line(std::string_view(laser_on));
      for (size_t j = 1; j < path.size(); ++j) w.g1_xy(path[j].x, path[j].y, feed);
      const Point last = path.back();
      // A path whose end is more than 0.01 from its start is closed with one more burn, open paths
      // included; one already closed gets no extra move. The distance mixes mm on one axis with
      // rotary units on the other.
      if (std::sqrt((last.x - start.x) * (last.x - start.x) + (last.y - start.y) * (last.y - start.y)) >
          0.01) {
        w.g1_xy(start.x, start.y, feed);
      }
      w.line("M5");
    }
  }

  // _inject_motion_before_rotary_trailer finds the trailer by this text, so "M5" at the start and
  // "Laser off" after it must stay. The bare "M5" at the end of each pass lacks the comment and is
  // not taken for it.
  w.line("M5    ; Laser off");
  if (p.air_assist) w.line("M9    ; Air assist off");
  w.line("G0 X0 Y0  ; Return to origin");
  w.line("; Program end (M30 intentionally omitted to avoid controller reset)");
  return w.join();
}

// Gives one output line for each input line, in the same order. Only words of the chosen axis
// change; feeds, powers and the other axis stay as written.
std::vector<std::string> _remap_linear_gcode_to_rotary(const std::vector<std::string>& lines_in,
                                                       const Json& rotary_axis, const Json& object_diameter,
                                                       bool rotary_dir_invert,
                                                       const Json& rotary_steps_per_rev,
                                                       const Json& rotary_linear_steps_mm) {
  const char axis = rotary_axis_is_x(rotary_axis) ? 'X' : 'Y';
  const double diameter = pyvalue::to_float(object_diameter);
  if (diameter <= 0.0) return lines_in;
  const double mm_per_rev = std::max(1e-09, pyvalue::to_float(rotary_steps_per_rev)) /
                            std::max(1e-09, pyvalue::to_float(rotary_linear_steps_mm));
  // Group 1 is the axis letter and group 2 its number, with optional sign, leading digits and
  // exponent, so "X-.5" and "Y 12.25" both match.
  const re::Regex coord_re(R"(([XY])\s*([-+]?\d*\.?\d+(?:[eE][-+]?\d+)?))");

  auto repl = [&](const re::Match& m) {
    const std::string word = m.group(0);
    const std::string axis_name = pyvalue::upper(m.group(1));
    if (axis_name[0] != axis) return word;
    const auto linear_val = pyvalue::try_parse_float(m.group(2));
    if (!linear_val) return word;
    // At a diameter of 50 mm and 40 mm per turn, "Y157.080" is one full turn and becomes "Y40", or
    // "Y-40" with the direction inverted.
    double rotary_val = _rotary_axis_units(*linear_val, diameter, mm_per_rev);
    if (rotary_dir_invert) rotary_val = -rotary_val;
    std::string out = axis_name;
    append_fmt_v(out, rotary_val);
    return out;
  };

  // Only the G-code words change: text after ";" and inside "(...)" is left as it stands.
  auto rewrite_code = [&](std::string_view line) {
    std::string out;
    // code_start marks the first character not yet copied. In "G1 Y5 (Y edge) X2 ; Y9" the
    // stretches "G1 Y5 " and " X2 " go through the pattern, while the bracket and the tail are
    // copied.
    size_t code_start = 0;
    size_t i = 0;
    while (i < line.size()) {
      const char c = line[i];
      if (c != ';' && c != '(') {
        ++i;
        continue;
      }
      out += coord_re.sub_fn(line.substr(code_start, i - code_start), repl);
      if (c == ';') {
        out.append(line.substr(i));
        return out;
      }
      const size_t close = line.find(')', i);
      // A bracket that is never closed counts as a comment up to the end of the line.
      const size_t end = close == std::string_view::npos ? line.size() : close + 1;
      out.append(line.substr(i, end - i));
      i = code_start = end;
    }
    out += coord_re.sub_fn(line.substr(code_start), repl);
    return out;
  };

  std::vector<std::string> out_lines;
  out_lines.reserve(lines_in.size());
  // The input can be long, so a stop request is looked for as the lines go by.
  cancel::Checker stop(_current_stop());
  for (const std::string& line : lines_in) {
    stop.tick();
    const std::string head = pyvalue::lstrip(line);
    if (line.empty() || head.starts_with(';')) {
      out_lines.push_back(line);
    } else {
      out_lines.push_back(rewrite_code(line));
    }
  }
  return out_lines;
}

std::string _inject_motion_before_rotary_trailer(const std::string& base_gcode,
                                                 const std::vector<std::string>& extra_lines) {
  if (extra_lines.empty()) return base_gcode;
  const std::vector<std::string> base_lines = pyvalue::splitlines(base_gcode);
  // Without a matching line the index stays at the end, and the extra lines are appended after the
  // program.
  size_t insert_at = base_lines.size();
  // Searched from the end, because the preamble of the rotary program has the same "M5    ; Laser
  // off" line and a forward search would insert before the first contour.
  for (size_t i = base_lines.size(); i-- > 0;) {
    const std::string t = pyvalue::strip(base_lines[i]);
    if (t.starts_with("M5") && t.find("Laser off") != std::string::npos) {
      insert_at = i;
      break;
    }
  }
  // Holds pointers so that no line is copied; the two line lists and the empty string must stay
  // alive and unchanged until the text is joined.
  std::vector<const std::string*> merged;
  merged.reserve(base_lines.size() + extra_lines.size() + 1);
  const std::string empty;
  for (size_t i = 0; i < insert_at; ++i) merged.push_back(&base_lines[i]);
  merged.push_back(&empty);
  // In a program from _build_rotary_gcode these lines begin with the laser off, after the M5 of
  // the last pass, and with air assist, if used, still on.
  for (const auto& l : extra_lines) merged.push_back(&l);
  for (size_t i = insert_at; i < base_lines.size(); ++i) merged.push_back(&base_lines[i]);
  std::string out;
  for (size_t i = 0; i < merged.size(); ++i) {
    if (i) out += '\n';
    out += *merged[i];
  }
  return out;
}

}  // namespace gcode_generator
