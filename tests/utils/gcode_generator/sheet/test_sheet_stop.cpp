// The loops whose work grows with the sheet (element walks, path data, containment, kerf,
// the nearest-next engrave order, fills and wide lines) end on the running generation's stop
// request instead of running to their end.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/svg/svg_reader.h"

using namespace gcode_generator;

namespace {

Contour square(double x, double y, double side) {
  return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}, {x, y}};
}

TEST(StageStops, LongLoopsEndOnAStop) {
  std::vector<Contour> squares;  // a 20 x 20 grid, each with a hole
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 400 400\">";
  for (int i = 0; i < 400; ++i) {
    const double x = 20.0 * (i % 20), y = 20.0 * (i / 20);
    squares.push_back(square(x, y, 10));
    squares.push_back(square(x + 3, y + 3, 4));
    svg += "<path d=\"M" + std::to_string(x) + " " + std::to_string(y) + " h10 v10 h-10 Z\"/>";
  }
  svg += "</svg>";
  std::string long_path = "M0 0";
  for (int i = 0; i < 5000; ++i) long_path += " L" + std::to_string(i % 100) + " " + std::to_string(i / 100);
  VectorModeGroup wide;
  wide.width_mm = 2.0;
  wide.spacing_mm = 0.1;
  wide.contours = {square(0, 0, 50)};

  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"element walk", [&] { _parse_svg_paths_tagged_with_modes(svg); }},
      {"path data", [&] { _parse_path_d(long_path); }},
      {"containment", [&] { _containment_depths(squares); }},
      {"kerf", [&] { _apply_kerf(squares, 0.2); }},
      {"engrave order", [&] { _order_engrave_contours(squares, {0, 0}); }},
      {"fill", [&] { _build_fill_scanline_contours({square(0, 0, 300)}); }},
      {"wide line", [&] { _expand_engrave_vector_modes({}, {wide}, {}, {0, 0}); }},
  };
  for (const Case& c : cases) EXPECT_NO_THROW(c.run()) << c.what;  // the inputs are fine

  cancel::Source client;
  client.request_stop();
  const StopScope scope(client.token());
  for (const Case& c : cases) EXPECT_THROW(c.run(), cancel::Stopped) << c.what;
}

}  // namespace
