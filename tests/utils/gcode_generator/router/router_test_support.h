#pragma once
// Shared pieces of the router tests: a job with the sheet job's usual values, program lines,
// and a small G-code simulator that follows the tool through G0/G1/G2/G3.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pyvalue.h"
#include "common/regex.h"
#include "support/gcode_checker.h"
#include "utils/gcode_generator/router/router_gcode.h"

namespace router_test {

inline gcode_generator::RouterJob base_job(std::vector<Contour> contours = {}) {
  gcode_generator::RouterJob j;
  j.contours = std::move(contours);
  j.sheet_index = 0;
  j.material_thickness = 6.0;
  j.tool_diameter = 3.175;
  j.z_origin = "top";
  j.safe_z = 5.0;
  j.retract_z = 5.0;
  j.feed_rate_xy = 1200.0;
  j.plunge_rate_z = 300.0;
  j.spindle_rpm = 18000;
  j.pass_depth = 2.0;
  j.axial_stock_to_leave = 0.0;
  j.final_pass = false;
  j.final_pass_axial_stock_to_leave = 0.0;
  j.coolant_on = false;
  j.entry_strategy = "straight";
  j.ramp_angle_deg = 5.0;
  j.helix_radius = 1.0;
  j.helix_angle_deg = 5.0;
  j.tabs_mode = "off";
  j.tabs_auto_spacing = 50.0;
  j.tabs_width = 8.0;
  j.tabs_height = 1.0;
  j.tabs_by_contour = Json::object();
  j.entry_points_by_contour = Json::object();
  j.contour_order = Json::array();
  j.cut_direction = "climb";
  return j;
}

inline Contour square(double x, double y, double side) {
  return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Builds the program, checks every line with the G-code checker and returns its lines with
// the date of the second line replaced by "DATE".
inline std::vector<std::string> program_lines(const gcode_generator::RouterJob& job) {
  std::string text = gcode_generator::_build_router_gcode(job);
  auto problems = gcode_check::check_program(text);
  EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
  auto lines = split_lines(text);
  if (lines.size() > 1) {
    static const re::Regex date(R"(Generated \d{4}-\d{2}-\d{2}$)");
    lines[1] = date.sub(lines[1], "Generated DATE");
  }
  return lines;
}

// One tool position change, in machine coordinates; arcs are given as sampled points.
struct Move {
  size_t line = 0;        // index into the program lines
  std::string section;    // the last "; ==== Contour" header seen ("" before the first)
  bool rapid = false;
  std::vector<std::array<double, 3>> path;  // from (excluded) the previous position to the end
};

inline std::optional<double> word(const std::string& line, char w) {
  size_t pos = line.find(std::string(" ") + w);
  if (pos == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + pos + 2, nullptr);
}

// Follows the program; positions before the first XY word are (0, 0).
inline std::vector<Move> simulate(const std::vector<std::string>& lines) {
  std::vector<Move> moves;
  double x = 0, y = 0, z = 0;
  std::string section;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("; ==== Contour", 0) == 0) section = l;
    if (l.empty() || l[0] == ';' || l[0] != 'G') continue;
    const std::string code = l.substr(0, l.find(';'));
    int g = std::atoi(code.c_str() + 1);
    if (g > 3) continue;
    double nx = word(code, 'X').value_or(x), ny = word(code, 'Y').value_or(y), nz = word(code, 'Z').value_or(z);
    Move m{i, section, g == 0, {}};
    if (g == 2 || g == 3) {
      double cx = x + word(code, 'I').value_or(0), cy = y + word(code, 'J').value_or(0);
      double a0 = std::atan2(y - cy, x - cx), a1 = std::atan2(ny - cy, nx - cx);
      double r = std::hypot(x - cx, y - cy);
      double sweep = a1 - a0;
      if (g == 3 && sweep <= 0) sweep += 2 * M_PI;
      if (g == 2 && sweep >= 0) sweep -= 2 * M_PI;
      for (int k = 1; k <= 32; ++k) {
        double a = a0 + sweep * k / 32.0;
        m.path.push_back({cx + r * std::cos(a), cy + r * std::sin(a), nz});
      }
    } else {
      for (int k = 1; k <= 8; ++k) {
        double t = k / 8.0;
        m.path.push_back({x + (nx - x) * t, y + (ny - y) * t, z + (nz - z) * t});
      }
    }
    moves.push_back(std::move(m));
    x = nx;
    y = ny;
    z = nz;
  }
  return moves;
}

}  // namespace router_test
