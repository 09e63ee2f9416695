#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gcode_checker.h"
#include "utils/gcode_generator/router/router_writer.h"

using gcode_generator::MachineProjector;
using gcode_generator::_build_machine_projector;
using gcode_generator::router::_fmt_v;
using gcode_generator::router::RouterWriter;

namespace {

std::vector<std::string> lines_of(RouterWriter& w) {
  std::string text = w.take();
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_TRUE(gcode_check::check_program(text).empty());
  return out;
}

// Identity-oriented projection (no mirroring): x_unit (1, 0), y_unit (0, 1).
MachineProjector plain_axes() {
  return _build_machine_projector({0.0, 0.0}, Json::parse(R"({"x_unit":[1,0],"y_unit":[0,1]})"));
}

}  // namespace

TEST(RouterFmtV, ThreeDecimalsStrippedAndShortened) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},       {0.5, ".5"},        {-0.5, "-.5"},        {10.0, "10"},
      {100.0, "100"},     {0.0, "0"},         {-0.0, "-0"},         {0.0004, "0"},
      {-0.0004, "-0"},    {0.0005, ".001"},   {0.0625, ".062"},     {99.9995, "99.999"},
      {12.3456, "12.346"}, {-12.3456, "-12.346"}, {3.175, "3.175"}, {1.5875, "1.587"},
      {-1234567.25, "-1234567.25"}, {1e20, "100000000000000000000"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(_fmt_v(v), want) << v;
}

TEST(RouterWriter, SkipsUnchangedMovesAndWritesFeedOnChange) {
  RouterWriter w(plain_axes());
  w.g1_xy(1, 2, 1200);
  w.g1_xy(1, 2, 900);  // same target: nothing, feed not taken
  w.g0_xy(3, 4);
  w.g1_xy(5, 6, 1200);  // feed unchanged: no F even after a G0
  w.g1_xy(7, 8, 1200.7);
  w.g1_xy(9, 10, 1200.2);  // differs as a number: F repeated with the same integer
  w.g0_z(-0.0004);
  w.g0_z(-0.0004);
  w.g1_z(-0.5, 1200.2);  // feed unchanged: no F between G1 and Z
  w.g1_z(-0.5, 50);
  w.g1_xyz(9, 10, -1, 1200.2);  // only Z changes: all three words
  w.g1_xyz(9, 10, -1, 300);
  const std::vector<std::string> want = {
      "G1 F1200 X1 Y2", "G0 X3 Y4",         "G1 X5 Y6",   "G1 F1200 X7 Y8",
      "G1 F1200 X9 Y10", "G0 Z-0",          "G1 Z-.5",    "G1 X9 Y10 Z-1"};
  EXPECT_EQ(lines_of(w), want);
}

TEST(RouterWriter, FeedWordPastSixtyFourBitsKeepsItsDigits) {
  RouterWriter w(plain_axes());
  w.g1_xy(1, 2, 1e19);
  w.g1_xy(3, 4, 2.5e20);
  EXPECT_EQ(lines_of(w), (std::vector<std::string>{"G1 F10000000000000000000 X1 Y2",
                                                   "G1 F250000000000000000000 X3 Y4"}));
}

TEST(RouterWriter, TinyProjectedChangeIsWritten) {
  RouterWriter w(plain_axes());
  w.g1_xy(1, 1, 100);
  w.g1_xy(1 + 1e-9, 1, 100);
  EXPECT_EQ(lines_of(w), (std::vector<std::string>{"G1 F100 X1 Y1", "G1 X1 Y1"}));
}

TEST(RouterWriter, ArcsFollowMirroringAndNeedAKnownPosition) {
  {
    RouterWriter w(plain_axes());
    EXPECT_FALSE(w.machine_axes_mirrored());
    w.g2g3_xy(10, 0, 5, 0, 800, true);  // no XY yet: straight feed move, no I/J
    w.g2g3_xy(0, 0, 5, 0, 800, true);
    w.g2g3_xy(0, 0, 5, 0, 800, false);  // end equal to the current position: still written
    EXPECT_EQ(lines_of(w), (std::vector<std::string>{"G1 F800 X10 Y0", "G2 X0 Y0 I-5 J0",
                                                     "G3 X0 Y0 I5 J0"}));
  }
  {
    // y_unit (0, -1) is the legacy mapping: mirrored, so cw arcs are written G3
    RouterWriter w(_build_machine_projector({0.0, 0.0}, Json::parse(R"({"x_unit":[1,0],"y_unit":[0,-1]})")));
    EXPECT_TRUE(w.machine_axes_mirrored());
    w.g0_xy(0, 0);
    w.g2g3_xy(10, 0, 5, 0, 800, true);
    EXPECT_EQ(lines_of(w), (std::vector<std::string>{"G0 X0 Y0", "G3 F800 X10 Y0 I5 J0"}));
  }
  RouterWriter legacy(_build_machine_projector({0.0, 0.0}));
  EXPECT_TRUE(legacy.machine_axes_mirrored());
}

TEST(RouterWriter, LinesJoinWithoutTrailingNewline) {
  RouterWriter w(plain_axes());
  w.line("a");
  w.line("");
  w.g0_z(1);
  EXPECT_EQ(w.take(), "a\n\nG0 Z1");
}
