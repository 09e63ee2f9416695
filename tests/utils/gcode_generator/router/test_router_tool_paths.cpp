// The tool's offset of a sheet's cut contours: the paths are the kerf offset's, and every
// contour the tool does not fit in is named, on seeded random sheets of slots.
#include <gtest/gtest.h>

#include <random>

#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/router/router_gcode.h"

using namespace gcode_generator;

namespace {

// The ring is closed by repeating the first corner, so a rectangle has five points.
Contour rect(double x, double y, double w, double h) { return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}}; }

// One plate with a row of slots; `fits[i]` tells whether slot i is wider than `need`.
struct Plate {
  std::vector<Contour> cut;
  std::vector<bool> fits;
};
Plate random_plate(std::mt19937& rng, double need) {
  // Widths stay at least 0.2 away from `need`, so no slot is a borderline fit. `need` must exceed
  // 0.7 or the narrow range is empty.
  std::uniform_real_distribution<double> narrow(0.5, need - 0.2), wide(need + 0.2, need + 4.0);
  std::bernoulli_distribution coin(0.5);
  Plate p;
  p.cut.push_back(rect(0, 0, 400, 60));
  // The plate's outline is contour 0; its entry here keeps `fits` on the same indices as `cut`.
  p.fits.push_back(true);
  double x = 5;
  const int slots = 3 + static_cast<int>(rng() % 12);
  for (int i = 0; i < slots; ++i) {
    const bool fits = coin(rng);
    const double w = fits ? wide(rng) : narrow(rng);
    p.cut.push_back(rect(x, 10, w, 40));
    p.fits.push_back(fits);
    // At most 14 slots of under 9.4 mm with 5 mm gaps end near x 202, well inside the 400 mm
    // plate.
    x += w + 5;
  }
  return p;
}

TEST(RouterToolPaths, SlotsNarrowerThanTheToolAreNamed) {
  std::mt19937 rng(20261228);
  for (int round = 0; round < 40; ++round) {
    const double tool = 1.0 + (rng() % 40) / 10.0;
    const double stock = round % 2 ? 0.25 : 0.0;
    // Stock is left on both sides of a slot: a 3.0 tool with 0.25 stock needs 3.5.
    Plate plate = random_plate(rng, tool + 2 * stock);
    RouterToolPaths got = _router_tool_paths(plate.cut, tool, stock);
    std::vector<Contour> paths = _apply_kerf(plate.cut, tool);
    if (stock != 0.0) paths = _apply_kerf(paths, 2 * stock);
    // Exact comparison, so the expected paths take the same two offsets in the same order, tool
    // first.
    EXPECT_EQ(got.paths, paths) << "round " << round;
    std::vector<std::size_t> named, expected;
    for (const RouterSkip& k : got.skipped) {
      named.push_back(k.contour);
      EXPECT_EQ(k.box, _contour_bbox(plate.cut[k.contour]));
    }
    for (std::size_t i = 0; i < plate.fits.size(); ++i)
      if (!plate.fits[i]) expected.push_back(i);
    // `expected` ascends, so this also checks the order of the skips and that none repeats.
    EXPECT_EQ(named, expected) << "round " << round << " tool " << tool << " stock " << stock;
  }
}

TEST(RouterToolPaths, ReasonNamesTheToolAndTheStock) {
  // The 3.4 slot takes the bare 3.0 tool but not the 3.5 needed with stock; the 1.5 slot fails
  // both.
  const std::vector<Contour> cut = {rect(0, 0, 100, 40), rect(10, 10, 1.5, 20), rect(20, 10, 3.4, 20)};
  RouterToolPaths plain = _router_tool_paths(cut, 3.0, 0.0);
  ASSERT_EQ(plain.skipped.size(), 1u);
  EXPECT_EQ(plain.skipped[0].contour, 1u);
  EXPECT_EQ(plain.skipped[0].reason, "the 3.0 mm tool does not fit in it");
  RouterToolPaths stock = _router_tool_paths(cut, 3.0, 0.25);
  ASSERT_EQ(stock.skipped.size(), 2u);
  EXPECT_EQ(stock.skipped[1].contour, 2u);
  EXPECT_EQ(stock.skipped[1].reason, "the 3.0 mm tool with 0.25 mm of radial stock to leave does not fit in it");
  EXPECT_TRUE(_router_tool_paths({}, 3.0, 0.0).skipped.empty());
}

}  // namespace
