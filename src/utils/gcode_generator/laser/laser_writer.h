#pragma once
// The program line writer shared by the laser programs: it owns the lines, the machine
// position, feed, power, laser mode and Z in force, and writes every move and power line,
// so a repeated position, feed or power writes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"
#include "utils/gcode_generator/contour/contour_analysis.h"

namespace gcode_generator {

class LaserWriter {
 public:
  explicit LaserWriter(MachineProjector to_machine) : to_machine_(to_machine) {}

  void line(std::string text) { lines_.push_back(std::move(text)); }
  void line(std::string_view text) { lines_.emplace_back(text); }
  void line(const char* text) { lines_.emplace_back(text); }

  Point to_machine(const Point& p) const { return to_machine_(p); }

  // Rapid to a sheet point; " S0" in M4 so the beam stays dark while moving.
  void g0(const Point& p);
  // Linear move to a sheet point; F only when the feed changed (compared untruncated).
  void g1(const Point& p, double feed);
  // The same moves in output coordinates, as the rotary program writes them: the rapid never
  // carries a power word.
  void g0_xy(double x, double y);
  void g1_xy(double x, double y, double feed);
  // "S<p>" with p = max(0, int(power_s)), unless p is in force already.
  void set_cut_power(double power_s);

  // Lines joined with "\n", no line feed after the last one.
  std::string join() const;

  std::optional<double> cur_x, cur_y;
  std::optional<double> cur_f;
  std::optional<double> cur_power_s;
  std::string cur_laser_mode = "M5";
  double cur_z = 0.0;

 private:
  bool at(double mx, double my) const { return cur_x && cur_y && *cur_x == mx && *cur_y == my; }
  void append_xy(std::string& s, double mx, double my);

  MachineProjector to_machine_;
  std::vector<std::string> lines_;
};

// Today's local date as YYYY-MM-DD, or `injected` when it is not empty.
std::string banner_date(const std::string& injected);

// Numbers the program does arithmetic with: JSON numbers and flags; anything else is a
// TypeError, so text never reaches a G-code line.
double number_arg(const Json& v);
// Counts used as a range: JSON integers and flags; a float or text is a TypeError.
int64_t count_arg(const Json& v);

}  // namespace gcode_generator
