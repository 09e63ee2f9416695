#pragma once
// The router program's line writer: it owns the lines, the sheet-to-machine projection and
// the modal X, Y, Z and feed, so a move that changes nothing writes nothing and F is written
// only when the feed changes. X and Y come in sheet coordinates; Z and feeds as they are.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/gcode_generator/contour/contour_analysis.h"

namespace gcode_generator::router {

// Three decimals correctly rounded (ties to even), trailing zeros and point dropped,
// "0." -> "." and "-0." -> "-." ("0" and "-0" stay).
std::string _fmt_v(double v);
void append_fmt_v(std::string& out, double v);

class RouterWriter {
 public:
  explicit RouterWriter(const MachineProjector& to_machine);

  // A fixed line of the program (header, preamble, comments, trailer).
  void line(std::string_view text);
  // Starts a new line and returns the text to append it to.
  std::string& begin_line();

  void g0_xy(double x, double y);
  void g0_z(double z);
  void g1_xy(double x, double y, double feed);
  void g1_z(double z, double feed);
  void g1_xyz(double x, double y, double z, double feed);
  // Arc to (x, y) around (cx, cy); `cw` in the sheet's own sense, reversed when the
  // projection mirrors. A straight feed move when no XY position is known yet.
  void g2g3_xy(double x, double y, double cx, double cy, double feed, bool cw);

  bool machine_axes_mirrored() const { return mirrored_; }
  const std::optional<double>& cur_z() const { return cur_z_; }
  std::size_t line_count() const { return lines_; }

  // The program text; the writer is spent afterwards.
  std::string take() { return std::move(text_); }

 private:
  bool same_xy(const Point& m) const { return cur_x_ && cur_y_ && *cur_x_ == m.x && *cur_y_ == m.y; }
  void append_feed(std::string& s, double feed);
  void append_xy(std::string& s, const Point& m);

  MachineProjector to_machine_;
  bool mirrored_ = false;
  std::optional<double> cur_x_, cur_y_, cur_z_, cur_f_;
  std::string text_;
  std::size_t lines_ = 0;
};

}  // namespace gcode_generator::router
