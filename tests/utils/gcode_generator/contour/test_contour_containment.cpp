// Containment depths, hole flags and the cut order, with GEOS and with ray casting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>

#include "platform/geos/geos.h"

#include "test_contour_rings.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/contour/contour_box_index.h"

using namespace gcode_generator;
using contour_test::NoPolygonLibrary;
using contour_test::square;

namespace {

Contour centred_square(double cx, double cy, double side) {
  return square(cx - side / 2, cy - side / 2, side);
}

Contour circle(double cx, double cy, double r, int n = 64) {
  Contour c;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return c;
}

const std::vector<Contour> kThreeSquares{centred_square(0, 0, 100), centred_square(0, 0, 80),
                                         centred_square(0, 0, 60)};

}  // namespace

TEST(ContainmentDepths, EmptyAndSingle) {
  EXPECT_TRUE(_containment_depths({}).empty());
  EXPECT_TRUE(_classify_hole_flags({}).empty());
  EXPECT_EQ(_containment_depths({square(0, 0, 10)}), std::vector<int>{0});
  EXPECT_EQ(_classify_hole_flags({square(0, 0, 10)}), std::vector<bool>{false});
}

TEST(ContainmentDepths, NestedSquaresWithLibrary) {
  EXPECT_EQ(_containment_depths(kThreeSquares), (std::vector<int>{0, 1, 2}));
  // outline, hole, island
  EXPECT_EQ(_classify_hole_flags(kThreeSquares), (std::vector<bool>{false, true, false}));
  const std::vector<Contour> ring{kThreeSquares[0], kThreeSquares[1]};
  EXPECT_EQ(_containment_depths(ring), (std::vector<int>{0, 1}));
  EXPECT_EQ(_classify_hole_flags(ring), (std::vector<bool>{false, true}));
}

TEST(ContainmentDepths, NestedSquaresByRayCasting) {
  NoPolygonLibrary off;
  // every test point is the common centre, inside all three squares
  EXPECT_EQ(_containment_depths(kThreeSquares), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(_classify_hole_flags(kThreeSquares), (std::vector<bool>{false, false, false}));
  // a C shape whose box centre lies outside it is judged by that outside point
  const Contour c_shape{{0, 0}, {10, 0}, {10, 2}, {2, 2}, {2, 8}, {10, 8}, {10, 10}, {0, 10}};
  const Contour dot_square = centred_square(5, 5, 1);
  // the C's centre (5, 5) lies in its gap and inside the small square
  EXPECT_EQ(_containment_depths({c_shape, dot_square}), (std::vector<int>{1, 0}));
}

TEST(ContainmentDepths, OverlapAndIdentical) {
  EXPECT_EQ(_containment_depths({square(0, 0, 10), square(5, 5, 10)}), (std::vector<int>{0, 0}));
  EXPECT_EQ(_containment_depths({square(0, 0, 10), square(0, 0, 10)}), (std::vector<int>{1, 1}));
  EXPECT_EQ(_classify_hole_flags({square(0, 0, 10), square(0, 0, 10)}),
            (std::vector<bool>{true, true}));
}

TEST(ContainmentDepths, ContoursWithoutPolygon) {
  const Contour sq = square(0, 0, 10);
  struct Case {
    const char* name;
    Contour degenerate;
    int depth;
  };
  const Case cases[] = {
      {"two points inside", {{2, 2}, {4, 4}}, 1},
      {"zero area inside", {{2, 2}, {4, 2}, {6, 2}}, 1},
      {"centre on the edge", {{8, 10}, {12, 10}}, 1},  // covers counts the boundary
      {"outside", {{20, 20}, {30, 30}}, 0},
  };
  for (const auto& c : cases) {
    const auto depths = _containment_depths({sq, c.degenerate});
    EXPECT_EQ(depths, (std::vector<int>{0, c.depth})) << c.name;
    EXPECT_EQ(_classify_hole_flags({sq, c.degenerate})[1], c.depth == 1) << c.name;
  }
}

TEST(ContainmentDepths, InvalidOutlineCountsByBoxAndRatio) {
  // a figure eight spanning (-20..20)^2 around a circle of radius 5
  const Contour eight{{-20, -20}, {20, 20}, {20, -20}, {-20, 20}};
  const Contour ring = circle(0, 0, 5);
  // the outline without polygon is itself judged by its box centre, which the circle covers
  EXPECT_EQ(_containment_depths({eight, ring}), (std::vector<int>{1, 1}));
  EXPECT_EQ(_classify_hole_flags({eight, ring}), (std::vector<bool>{true, true}));
  const Contour off_centre = circle(10, 10, 3);
  EXPECT_EQ(_containment_depths({eight, off_centre}), (std::vector<int>{0, 1}));

  // box ratio exactly 1.1 does not count; the inner box may stick out by 1e-6
  const Contour inner = square(0, 0, 10);  // box area 100
  const Contour tight{{0, 0}, {11, 10}, {11, 0}, {0, 10}};  // invalid, box area 110
  EXPECT_EQ(_containment_depths({tight, inner})[1], 0);
  const Contour wider{{-1e-6 / 2, 0}, {12, 10}, {12, 0}, {-1e-6 / 2, 10}};
  const Contour inner2 = square(0, 0, 10);
  EXPECT_EQ(_containment_depths({wider, inner2})[1], 1);
  const Contour short_side{{2e-6, 0}, {12, 10}, {12, 0}, {2e-6, 10}};
  EXPECT_EQ(_containment_depths({short_side, inner2})[1], 0);
}

TEST(CutOrder, Cases) {
  const Contour outer = square(0, 0, 10);
  const Contour hole = square(3, 3, 4);
  EXPECT_TRUE(_order_cut_contours({}).empty());
  EXPECT_EQ(_order_cut_contours({outer}), std::vector<Contour>{outer});
  EXPECT_EQ(_order_cut_contours({outer, hole}), (std::vector<Contour>{hole, outer}));
  EXPECT_EQ(_order_cut_contours({hole, outer}), (std::vector<Contour>{hole, outer}));

  // two parts, the first lower on the sheet: both holes before both outlines
  const Contour outer_a = square(0, 50, 10), hole_a = square(3, 53, 4);
  const Contour outer_b = square(0, 0, 10), hole_b = square(3, 3, 4);
  EXPECT_EQ(_order_cut_contours({outer_b, hole_b, outer_a, hole_a}),
            (std::vector<Contour>{hole_a, hole_b, outer_a, outer_b}));

  // same y: left to right
  const Contour x50 = square(45, 0, 10), x10 = square(5, 0, 10), x30 = square(25, 0, 10);
  EXPECT_EQ(_order_cut_contours({x50, x10, x30}), (std::vector<Contour>{x10, x30, x50}));

  // exact comparison of centres: 0.001 mm lower is cut first even far to the right
  const Contour right_low = square(500, 0.001, 10), left = square(0, 0, 10);
  EXPECT_EQ(_order_cut_contours({left, right_low}), (std::vector<Contour>{right_low, left}));

  // island, hole, outer
  EXPECT_EQ(_order_cut_contours(kThreeSquares),
            (std::vector<Contour>{kThreeSquares[2], kThreeSquares[1], kThreeSquares[0]}));

  // equal keys keep input order: a cross of two bars sharing one box centre
  const Contour a{{0, 4}, {10, 4}, {10, 6}, {0, 6}};
  const Contour b{{4, 0}, {6, 0}, {6, 10}, {4, 10}};
  const Contour far = square(100, 100, 10);
  EXPECT_EQ(_order_cut_contours({far, a, b}), (std::vector<Contour>{far, a, b}));
  EXPECT_EQ(_order_cut_contours({far, b, a}), (std::vector<Contour>{far, b, a}));

  // an empty contour sits at (0, 0): after every contour at depth 0 with positive centre y
  EXPECT_EQ(_order_cut_contours({Contour{}, square(0, 5, 1)}),
            (std::vector<Contour>{square(0, 5, 1), Contour{}}));
}

TEST(CutOrder, FallbackKeepsInnerFirst) {
  NoPolygonLibrary off;
  const Contour outer = square(0, 0, 10);
  const Contour hole = square(1, 1, 3);
  EXPECT_EQ(_order_cut_contours({outer, hole}), (std::vector<Contour>{hole, outer}));
}

namespace {

// Every pair tested, no index and no chain: what the depths must equal.
std::vector<int> depths_of_every_pair(const std::vector<Contour>& contours) {
  tvgeos::Context ctx;
  std::vector<std::optional<tvgeos::Geometry>> polys;
  for (const auto& c : contours) {
    polys.push_back(std::nullopt);
    try {
      auto g = tvgeos::Geometry::polygon(ctx, c);
      if (g.is_valid() && g.area() > 1e-9) polys.back() = std::move(g);
    } catch (const tvgeos::Error&) {
    }
  }
  auto box_area = [](const BBox& b) {
    const double a = (b[2] - b[0]) * (b[3] - b[1]);
    return a > 0.0 ? a : 0.0;
  };
  std::vector<int> out;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    int expected = 0;
    const BBox bi = _contour_bbox(contours[i]);
    const Point c = _contour_center(contours[i]);
    const auto pt = tvgeos::Geometry::point(ctx, c.x, c.y);
    for (std::size_t j = 0; j < contours.size(); ++j) {
      if (j == i) continue;
      const BBox bj = _contour_bbox(contours[j]);
      if (!polys[j]) {
        expected += _bbox_contains_bbox(bj, bi, 1e-6) && box_area(bj) > 1.1 * box_area(bi);
      } else if (polys[i]) {
        expected += GEOSContains_r(ctx.handle(), polys[j]->get(), polys[i]->get()) == 1;
      } else {
        expected += GEOSCovers_r(ctx.handle(), polys[j]->get(), pt.get()) == 1;
      }
    }
    out.push_back(expected);
  }
  return out;
}

}  // namespace

// The box index and the chain of containers only spare tests: depths must equal a plain test
// of every pair, on sheets that are nested, touching, repeated, overlapping and apart.
TEST(ContainmentDepths, MatchesEveryPairOnRandomSheets) {
  std::mt19937 rng(4242);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto grid = [&](int lo, int hi) { return double(std::uniform_int_distribution<int>(lo, hi)(rng)); };
  using Make = std::function<std::vector<Contour>()>;
  const std::vector<std::pair<const char*, Make>> sheets = {
      {"scattered, with lines, bow ties and repeats",
       [&] {
         std::vector<Contour> cs;
         for (int k = 0; k < 300; ++k) {
           const double x = uni(0, 200), y = uni(0, 200), s = uni(0.5, 60);
           cs.push_back(square(x, y, s));
           if (k % 7 == 0) cs.push_back({{x + 1, y + 1}, {x + 2, y + 2}});  // no polygon
           if (k % 11 == 0) cs.push_back({{x, y}, {x + s, y + s}, {x + s, y}, {x, y + s}});
           if (k % 13 == 0) cs.push_back(square(x, y, s));  // coincident
         }
         return cs;
       }},
      {"nested chains of squares and circles on a coarse grid (touching sides)",
       [&] {
         std::vector<Contour> cs;
         for (int t = 0; t < 12; ++t) {
           const double cx = grid(0, 6) * 20, cy = grid(0, 6) * 20;
           for (int k = 0; k < 25; ++k) {
             const double s = grid(1, 20);
             if (k % 5 == 4) cs.push_back(circle(cx, cy, s / 2, 16 + k));
             else cs.push_back(square(cx - grid(0, 3), cy - grid(0, 3), s));
           }
         }
         return cs;
       }},
      {"concentric, with repeats and a few lines",
       [&] {
         std::vector<Contour> cs;
         for (int k = 0; k < 200; ++k) {
           cs.push_back(centred_square(50, 50, 1 + grid(0, 120)));
           if (k % 9 == 0) cs.push_back({{50, 50}, {50.5, 50.5}});
         }
         std::shuffle(cs.begin(), cs.end(), rng);
         return cs;
       }},
      {"identical",
       [&] { return std::vector<Contour>(150, square(3, 4, 10)); }},
      {"overlapping rings of boxes (not nested in a chain)",
       [&] {
         std::vector<Contour> cs;
         for (int k = 0; k < 250; ++k) cs.push_back(square(grid(0, 30), grid(0, 30), grid(2, 30)));
         return cs;
       }},
      {"apart",
       [&] {
         std::vector<Contour> cs;
         for (int k = 0; k < 300; ++k) cs.push_back(square((k % 20) * 10, (k / 20) * 10, 8));
         return cs;
       }},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& [name, make] : sheets) {
      const std::vector<Contour> cs = make();
      const auto depths = _containment_depths(cs);
      ASSERT_EQ(depths, depths_of_every_pair(cs)) << name << ", round " << round;
      // polygons only, as the kerf tells holes
      tvgeos::Context ctx;
      std::vector<std::optional<tvgeos::Geometry>> polys;
      for (const auto& c : cs) {
        polys.emplace_back();
        try {
          auto g = tvgeos::Geometry::polygon(ctx, c);
          if (g.is_valid() && g.area() > 1e-6) polys.back() = std::move(g);
        } catch (const tvgeos::Error&) {
        }
      }
      std::vector<int> by_pairs(cs.size(), 0);
      for (std::size_t i = 0; i < cs.size(); ++i)
        for (std::size_t j = 0; j < cs.size(); ++j)
          if (i != j && polys[i] && polys[j]) by_pairs[i] += polys[j]->contains(*polys[i]);
      const auto counted = detail::container_counts(
          ctx, cs, [&](std::size_t i) { return polys[i] ? &*polys[i] : nullptr; }, false);
      ASSERT_EQ(counted, by_pairs) << name << ", round " << round;
      const auto flags = _classify_hole_flags(cs);
      for (std::size_t i = 0; i < cs.size(); ++i) ASSERT_EQ(flags[i], depths[i] % 2 == 1) << name;
    }
  }
}
