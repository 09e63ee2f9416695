#pragma once
// Burning moves that leave the sheet: a program is read line by line as a GRBL controller in
// laser mode runs it, and every move that burns (or, on a router, cuts) is tested against the
// sheet's outline as it goes by. Nothing of the program is kept: the check holds the modal
// state and the outline only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/geometry.h"
#include "utils/gcode_generator/contour/contour_analysis.h"

namespace gcode_generator {

// What the operator is told: how many burning moves reach outside the sheet and the box of
// their parts outside it, in sheet coordinates.
struct OffSheetBurns {
  std::size_t moves = 0;
  BBox box{0.0, 0.0, 0.0, 0.0};
  bool cutting = false;  // router moves: they cut rather than burn
  std::size_t burning = 0;  // every burning (cutting) move, on the sheet or off it
};

struct BurnCheckOptions {
  enum class Tool { laser, router };
  Tool tool = Tool::laser;
  // How far past the outline a move may reach without counting (flattening, half the kerf,
  // the router tool's radius).
  double slack = 0.5;
  // Router: a feed move cuts when the tool is below the material's top.
  double router_z_top = 0.0;
  // Rotary: the axis (0 = X, 1 = Y) that turns the object has no sheet edge; its words are
  // units that `rotary_mm_per_unit` turns back into millimetres. -1: no rotary axis.
  int rotary_axis = -1;
  double rotary_mm_per_unit = 1.0;
};

class BurnCheck {
 public:
  // `sheet` holds the outline rings in sheet coordinates: a ring inside an odd number of the
  // others is a hole, so a sheet's holes are off it while sheets that overlap (those of a
  // laser bed) are all on it. `to_machine` is the projection the program was written with.
  BurnCheck(const std::vector<Contour>& sheet, const MachineProjector& to_machine, BurnCheckOptions options);

  // One program line (no line feed), or a whole program of lines.
  void line(std::string_view text);
  void program(std::string_view text);

  const OffSheetBurns& result() const { return result_; }

 private:
  struct Edge {
    Point a, b;
    std::uint32_t ring;
  };
  void move(int motion, const Point& to, double z, double i, double j);
  bool segment(const Point& a, const Point& b);
  bool linear_only(const Point& a, const Point& b);
  bool inside(const Point& p) const;
  // the rings whose even-odd interior holds p, each once, into hit_ (skip: a ring left out)
  void rings_holding(const Point& p, std::uint32_t skip = UINT32_MAX) const;
  // the distance from p to the outline where that is r at most, else some value above r
  double edge_distance(const Point& p, double r) const;
  bool reaches_past_slack(const Point& a, const Point& b);
  void note(const Point& machine_point);
  int band_of(double y) const;

  // the outline in machine coordinates, its edges filed by horizontal bands
  std::vector<Edge> edges_;
  std::vector<std::vector<std::uint32_t>> bands_;
  std::vector<std::uint32_t> seen_;  // edges met by the current segment, by stamp
  std::vector<double> ts_;
  struct Stretch {
    Point a, b;
    int depth;  // halvings of the piece it comes from
  };
  std::vector<Stretch> stretches_;  // halves still to decide
  // +1 for a ring of material, -1 for a hole (a ring inside an odd number of others)
  std::vector<int> weight_;
  mutable std::vector<std::uint8_t> parity_;
  mutable std::vector<std::uint32_t> hit_;
  std::uint32_t stamp_ = 0;
  double band_y0_ = 0.0, band_h_ = 1.0;
  BBox machine_box_{0.0, 0.0, 0.0, 0.0};
  std::array<double, 2> linear_range_{0.0, 0.0};

  MachineProjector to_machine_;
  BurnCheckOptions opt_;

  // modal state of the controller
  int motion_ = 0;
  bool relative_ = false;
  bool spindle_on_ = false;
  double power_ = 0.0;
  double x_ = 0.0, y_ = 0.0, z_ = 0.0;

  OffSheetBurns result_;
  bool any_ = false;
};

}  // namespace gcode_generator
