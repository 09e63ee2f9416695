// Engrave entry and order, scan-line fill, and the expansion of wide and fill groups.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/errors.h"
#include "test_contour_rings.h"
#include "utils/gcode_generator/contour/contour_analysis.h"

using namespace gcode_generator;
using namespace gcode_generator::engrave_entry;
using contour_test::NoPolygonLibrary;
using contour_test::same_ring;
using contour_test::square;

namespace {
const Contour kClosedSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
Contour rev(Contour c) { return Contour(c.rbegin(), c.rend()); }
}  // namespace

TEST(BestEntry, ClosedAndOpenContours) {
  EXPECT_EQ(_dist2({1, 2}, {4, 6}), 25.0);
  EXPECT_EQ(_best_entry({}, {1, 1}), Contour{});
  EXPECT_EQ(_best_entry({{3, 3}}, {1, 1}), (Contour{{3, 3}}));
  const Contour line{{0, 0}, {10, 0}};
  EXPECT_EQ(_best_entry(line, {9, 0}), rev(line));
  EXPECT_EQ(_best_entry(line, {5, 3}), line);
  EXPECT_EQ(_best_entry(line, {1, 0}), line);
  EXPECT_EQ(_best_entry(kClosedSquare, {11, 11}),
            (Contour{{10, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}}));
  EXPECT_EQ(_best_entry(kClosedSquare, {5, -1}), kClosedSquare);
  // closing point 0.005 off is dropped; the result closes exactly
  const Contour nearly{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0.005, 0}};
  EXPECT_EQ(_best_entry(nearly, {-1, -1}), kClosedSquare);
  // 0.02 apart: open, entered at an end, never rotated
  const Contour gap{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0.02, 0}};
  EXPECT_EQ(_best_entry(gap, {11, 11}), rev(gap));
  EXPECT_EQ(_best_entry(gap, {-1, -1}), gap);
  const Contour three{{0, 0}, {5, 0}, {10, 0}};
  EXPECT_EQ(_best_entry(three, {9, 0}), rev(three));
  EXPECT_EQ(_best_entry(three, {5, 3}), three);
  EXPECT_FALSE(_is_closed({{0, 0}, {0, 0}}));
}

TEST(EngraveOrder, NearestNextWalk) {
  EXPECT_TRUE(_order_engrave_contours({}, {0, 0}).empty());
  EXPECT_TRUE(_order_engrave_contours({{}, {{1, 1}}}, {0, 0}).empty());
  EXPECT_EQ(_order_engrave_contours({kClosedSquare}, {9, 11}),
            (std::vector<Contour>{{{10, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}}}));
  EXPECT_EQ(_order_engrave_contours({kClosedSquare}, {0, 0}), std::vector<Contour>{kClosedSquare});
  const Contour gap01{{0, 0}, {10, 0}, {10, 10}, {0.01, 0}};
  EXPECT_EQ(_order_engrave_contours({gap01}, {0, 0}),
            (std::vector<Contour>{{{0, 0}, {10, 0}, {10, 10}, {0, 0}}}));
  const Contour dup{{4, 4}, {4, 4}};
  EXPECT_EQ(_order_engrave_contours({dup}, {5, 5}), std::vector<Contour>{dup});

  // ties go to input order; short contours are dropped, not appended
  const Contour left{{-1, 0}, {-1, 5}};
  const Contour right{{1, 0}, {1, 5}};
  EXPECT_EQ(_order_engrave_contours({right, {{0, 0}}, left}, {0, 0}),
            (std::vector<Contour>{right, rev(left)}));

  // the head continues from where the previous open contour ended (10, 0), not from its
  // entry (0, 0), where c would be nearer than b
  const Contour a{{0, 0}, {10, 0}};
  const Contour b{{10, 1}, {20, 1}};
  const Contour c{{-1, 1}, {-5, 1}};
  EXPECT_EQ(_order_engrave_contours({c, b, a}, {0, 0}), (std::vector<Contour>{a, b, c}));
}

TEST(FillScanlines, DegenerateInputs) {
  EXPECT_TRUE(_build_fill_scanline_contours({}, 254).empty());
  EXPECT_TRUE(_build_fill_scanline_contours({{}, {}}, 254).empty());
  EXPECT_TRUE(_build_fill_scanline_contours({{{0, 1}, {5, 1}, {9, 1}}}, 254).empty());
  EXPECT_TRUE(_build_fill_scanline_contours({{{2, 0}, {2, 5}, {2, 9}}}, 254).empty());
  // a lone two-point line crosses twice at the same x: no stroke
  EXPECT_TRUE(_build_fill_scanline_contours({{{0, 0}, {10, 10}}}, 254).empty());
}

TEST(FillScanlines, RectangleRowsAndDirections) {
  const Contour rect{{0, 0}, {10, 0}, {10, 5}, {0, 5}};
  const auto strokes = _build_fill_scanline_contours({rect}, 254);
  ASSERT_EQ(strokes.size(), 50u);
  for (std::size_t k = 0; k < strokes.size(); ++k) {
    const double y = 0.0 + static_cast<double>(k) * 0.1;
    const Contour want = k % 2 == 0 ? Contour{{0, y}, {10, y}} : Contour{{10, y}, {0, y}};
    EXPECT_EQ(strokes[k], want) << k;
  }
  Contour closed = rect;
  closed.push_back(rect.front());
  EXPECT_EQ(_build_fill_scanline_contours({closed}, 254), strokes);
  // absent or 0 dpi: 0.1 mm
  EXPECT_EQ(_build_fill_scanline_contours({rect}), strokes);
  EXPECT_EQ(_build_fill_scanline_contours({rect}, 0), strokes);
  EXPECT_EQ(_build_fill_scanline_contours({rect}, 254.9), strokes);
}

TEST(FillScanlines, DpiClampAndHalfEvenRows) {
  const Contour rect{{0, 0}, {10, 0}, {10, 5}, {0, 5}};
  // 10 -> 25: 5 / 1.016 = 4.92 -> 5 rows; the bottom line yields nothing
  EXPECT_EQ(_build_fill_scanline_contours({rect}, 10).size(), 5u);
  EXPECT_EQ(_build_fill_scanline_contours({rect}, -3).size(), 5u);
  // 5000 -> 1000: 197 rows
  EXPECT_EQ(_build_fill_scanline_contours({rect}, 5000).size(), 197u);
  auto rows_of = [](double h) {
    const Contour r{{0, 0}, {10, 0}, {10, h}, {0, h}};
    // rows + 1 lines; the last on the bottom edge yields nothing
    return _build_fill_scanline_contours({r}, 254).size();
  };
  EXPECT_EQ(rows_of(0.25), 2u);
  EXPECT_EQ(rows_of(0.35), 4u);
  const Contour thin{{0, 0}, {10, 0}, {10, 0.25}, {0, 0.25}};
  const auto s = _build_fill_scanline_contours({thin}, 254);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1][0].y, 0.125);
}

TEST(FillScanlines, HolesSpansAndEvenOdd) {
  const auto s = _build_fill_scanline_contours({square(0, 0, 10), square(3, 3, 4)}, 25);
  // rows 10, step 1: lines y = 0..10
  auto on_line = [&](double y) {
    std::vector<Contour> out;
    for (const auto& c : s) {
      if (c[0].y == y) out.push_back(c);
    }
    return out;
  };
  // y = 3 is odd: right-to-left strokes, left span first
  EXPECT_EQ(on_line(3.0), (std::vector<Contour>{{{3, 3}, {0, 3}}, {{10, 3}, {7, 3}}}));
  EXPECT_EQ(on_line(7.0), (std::vector<Contour>{{{10, 7}, {0, 7}}}));
  EXPECT_EQ(on_line(4.0), (std::vector<Contour>{{{0, 4}, {3, 4}}, {{7, 4}, {10, 4}}}));
  EXPECT_TRUE(on_line(10.0).empty());

  // two overlapping squares: the overlap is left out
  const auto o = _build_fill_scanline_contours({square(0, 0, 10), square(5, 5, 10)}, 25);
  bool saw_split = false;
  for (const auto& c : o) {
    const double y = c[0].y;
    if (y > 5 && y < 10) {
      const double lo = std::min(c[0].x, c[1].x), hi = std::max(c[0].x, c[1].x);
      EXPECT_TRUE(hi <= 5 + 1e-9 || lo >= 10 - 1e-9) << y << " " << lo << " " << hi;
      saw_split = true;
    }
  }
  EXPECT_TRUE(saw_split);

  // a one-point contour widens the box and so moves the lines
  const auto widened = _build_fill_scanline_contours({square(0, 0, 10), {{0, -1.016}}}, 25);
  ASSERT_FALSE(widened.empty());
  // 11 rows of (10 + 1.016) / 11; lines 0 and 1 lie above the square
  EXPECT_EQ(widened[0][0].y, -1.016 + 2.0 * ((10.0 - -1.016) / 11.0));
}

TEST(ExpandEngrave, EmptyInputs) {
  const auto r = _expand_engrave_vector_modes({}, {}, {}, {0, 0});
  EXPECT_TRUE(r.vector_contours.empty());
  EXPECT_TRUE(r.fill_contours.empty());
  VectorModeGroup shorty;
  shorty.contours = {{{1, 1}}, {}};
  const auto s = _expand_engrave_vector_modes({{{5, 5}}}, {shorty}, {shorty}, {0, 0});
  EXPECT_TRUE(s.vector_contours.empty());
  EXPECT_TRUE(s.fill_contours.empty());
}

TEST(ExpandEngrave, WideSquareShrinksInPasses) {
  VectorModeGroup g;
  g.width_mm = 0.6;
  g.spacing_mm = 0.2;
  g.contours = {square(0, 0, 10, true)};
  const auto r = _expand_engrave_vector_modes({}, {g}, {}, {-100, -100});
  ASSERT_EQ(r.vector_contours.size(), 3u);
  std::vector<bool> found(3, false);
  for (const auto& c : r.vector_contours) {
    EXPECT_EQ(c.front(), c.back());
    for (int k = 0; k < 3; ++k) {
      if (same_ring(square(0.2 * k, 0.2 * k, 10 - 0.4 * k), c)) found[static_cast<size_t>(k)] = true;
    }
  }
  EXPECT_EQ(found, std::vector<bool>(3, true));
}

TEST(ExpandEngrave, WasherBandLiesInThePart) {
  // a 10 mm outline with a 4 mm hole centred in it: outline shrinks, hole grows
  VectorModeGroup g;
  g.contours = {square(0, 0, 10, true), square(3, 3, 4, true)};
  const auto r = _expand_engrave_vector_modes({}, {g}, {}, {0, 0});
  ASSERT_EQ(r.vector_contours.size(), 6u);
  const std::vector<Contour> want{square(0, 0, 10), square(0.2, 0.2, 9.6), square(0.4, 0.4, 9.2),
                                  square(3, 3, 4),  square(2.8, 2.8, 4.4), square(2.6, 2.6, 4.8)};
  for (const auto& w : want) {
    bool hit = false;
    for (const auto& c : r.vector_contours) hit = hit || same_ring(w, c);
    EXPECT_TRUE(hit) << contour_test::show(w);
  }
}

TEST(ExpandEngrave, PassCountsDefaultsAndOpenPaths) {
  const Contour open{{0, 0}, {5, 0}, {5, 5}};
  struct Case {
    double width, spacing;
    std::size_t copies;
  };
  const Case cases[] = {{0.6, 0.2, 3}, {0.5, 0.2, 2}, {0.45, 0.1, 4}, {0.1, 0.2, 1},
                        {0.0, 0.2, 3}, {0.6, 0.0, 3}, {0.06, 0.01, 3}};
  for (const auto& c : cases) {
    VectorModeGroup g;
    g.width_mm = c.width;
    g.spacing_mm = c.spacing;
    g.contours = {open};
    const auto r = _expand_engrave_vector_modes({}, {g}, {}, {0, 0});
    EXPECT_EQ(r.vector_contours.size(), c.copies) << c.width << "/" << c.spacing;
  }
}

TEST(ExpandEngrave, DeepPassesVanishAndGroupsAreSeparate) {
  VectorModeGroup narrow;
  narrow.width_mm = 2.0;
  narrow.spacing_mm = 0.5;  // 4 passes: 0, 0.5, 1.0, 1.5 into a 2 mm wide bar
  narrow.contours = {{{0, 0}, {20, 0}, {20, 2}, {0, 2}, {0, 0}}};
  EXPECT_EQ(_expand_engrave_vector_modes({}, {narrow}, {}, {0, 0}).vector_contours.size(), 2u);

  // inside a contour of another group: still an outline of its own group, so it shrinks
  VectorModeGroup inner;
  inner.contours = {square(3, 3, 4, true)};
  const auto r = _expand_engrave_vector_modes({square(0, 0, 10, true)}, {inner}, {}, {0, 0});
  ASSERT_EQ(r.vector_contours.size(), 4u);
  bool shrunk = false;
  for (const auto& c : r.vector_contours) shrunk = shrunk || same_ring(square(3.2, 3.2, 3.6), c);
  EXPECT_TRUE(shrunk);
}

TEST(ExpandEngrave, FillGroupOutlinesAndStrokes) {
  VectorModeGroup g;
  g.dpi = 254;
  const Contour rect{{0, 0}, {20, 0}, {20, 10}, {0, 10}, {0, 0}};
  const Contour hole{{8, 3}, {12, 3}, {12, 7}, {8, 7}, {8, 3}};
  g.contours = {rect, hole};
  const auto r = _expand_engrave_vector_modes({}, {}, {g}, {0, 0});
  EXPECT_EQ(r.vector_contours.size(), 2u);
  ASSERT_EQ(r.fill_contours.size(), 140u);
  EXPECT_EQ(r.fill_contours, _build_fill_scanline_contours({rect, hole}, 254));
  // line k = 31 (odd, inside the hole band): two spans, right to left, left span first
  std::vector<Contour> line;
  for (const auto& c : r.fill_contours) {
    if (std::fabs(c[0].y - 3.1) < 1e-9) line.push_back(c);
  }
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0][0].x, 8.0);
  EXPECT_EQ(line[0][1].x, 0.0);
  EXPECT_EQ(line[1][0].x, 20.0);
  EXPECT_EQ(line[1][1].x, 12.0);

  // dpi 0 counts as 254, 5000 as 1000
  g.dpi = 0;
  EXPECT_EQ(_expand_engrave_vector_modes({}, {}, {g}, {0, 0}).fill_contours.size(), 140u);
  g.dpi = 5000;
  EXPECT_EQ(_expand_engrave_vector_modes({}, {}, {g}, {0, 0}).fill_contours,
            _build_fill_scanline_contours({rect, hole}, 1000));
}

TEST(ExpandEngrave, FallbackTracesWideClosedContoursUnchanged) {
  NoPolygonLibrary off;
  VectorModeGroup g;
  g.contours = {square(0, 0, 10, true)};
  const auto r = _expand_engrave_vector_modes({}, {g}, {}, {0, 0});
  ASSERT_EQ(r.vector_contours.size(), 3u);
  for (const auto& c : r.vector_contours) EXPECT_TRUE(same_ring(square(0, 0, 10), c));
}

namespace {

std::string value_error_of(auto&& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// One markup value must not make the expansion run without bound: a band of 1e9 mm at the
// finest spacing would be 5e10 copies of the path, a region 1e9 mm tall 4e10 scan lines.
TEST(ExpandEngrave, WorkIsBounded) {
  VectorModeGroup wide;
  wide.width_mm = 1e9;
  wide.spacing_mm = 0.02;
  wide.contours = {{{0, 0}, {5, 0}}};
  EXPECT_EQ(value_error_of([&] { _expand_engrave_vector_modes({}, {wide}, {}, {0, 0}); }),
            "Passes of one wide line exceeds the limit of 10000");
  wide.width_mm = 200.0;  // exactly the limit
  EXPECT_EQ(_expand_engrave_vector_modes({}, {wide}, {}, {0, 0}).vector_contours.size(), 10000u);

  const Contour tall{{0, 0}, {1, 0}, {1, 1e9}, {0, 1e9}, {0, 0}};
  EXPECT_EQ(value_error_of([&] { _build_fill_scanline_contours({tall}, 1000); }),
            "Scan lines of one fill exceeds the limit of 1000000");
  VectorModeGroup fill;
  fill.dpi = 1000;
  fill.contours = {tall};
  EXPECT_EQ(value_error_of([&] { _expand_engrave_vector_modes({}, {}, {fill}, {0, 0}); }),
            "Scan lines of one fill exceeds the limit of 1000000");
}

}  // namespace
