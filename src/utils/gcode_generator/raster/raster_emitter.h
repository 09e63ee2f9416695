#pragma once
// Writer of the raster pass's motion lines: compact GRBL words, modal G1, F and Y omitted
// when unchanged, and the two laser modes ("M4" keeps the laser enabled during travels at
// S0; any other mode switches it off with "M5" before a travel).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gcode_generator {

// Three decimals, trailing zeros and point stripped, no leading zero: 0.5 -> ".5",
// -0.0004 -> "-0".
std::string _fmt(double v);

class RasterEmitter {
 public:
  RasterEmitter(std::vector<std::string>& out, std::string engrave_laser_mode,
                double engrave_speed);

  void _emit_travel(double sx, double sy);
  // Switches the laser on at S0 when it is off.
  void _ensure_raster_mode();
  // Feed move; no line when (rx, ry) is the last written target. `feed` defaults to the
  // engraving speed.
  void _emit_raster_g1(double rx, double ry, int64_t s, std::optional<double> feed = std::nullopt);

  // Modal state, shared by every instance and row of one pass.
  bool laser_on = false;
  bool g1_active = false;
  std::optional<double> cur_f;
  std::optional<double> cur_s_raster;
  std::optional<double> cur_x_raster;
  std::optional<double> cur_y_raster;

 private:
  std::vector<std::string>& out_;
  std::string mode_;
  double speed_;
  bool m4_;
};

}  // namespace gcode_generator
