// Inward offsets of wide engrave lines and the kerf offset of cut contours.
#include <gtest/gtest.h>

#include "test_contour_rings.h"
#include "utils/gcode_generator/contour/contour_analysis.h"

using namespace gcode_generator;
using contour_test::NoPolygonLibrary;
using contour_test::same_ring;
using contour_test::square;

namespace {

// Two 10 mm squares joined by a neck 1 mm wide.
const Contour kDumbbell{{0, 0}, {10, 0}, {10, 4.5}, {14, 4.5}, {14, 0}, {24, 0},
                        {24, 10}, {14, 10}, {14, 5.5}, {10, 5.5}, {10, 10}, {0, 10}, {0, 0}};
// The diagonals cross at (5,5), so this ring is closed yet bounds no valid polygon; a contour of
// this kind has to come back untouched.
const Contour kFigureEight{{0, 0}, {10, 10}, {10, 0}, {0, 10}, {0, 0}};

// Four points are the least a closed ring can have: three corners and the first one repeated. The
// ends must match exactly, not within a tolerance. A failed ASSERT leaves only this helper, and
// the calling test goes on.
void expect_closed(const Contour& c) {
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c.front(), c.back());
}

}  // namespace

// Input that cannot be offset comes back as one contour equal to the argument, never as an empty
// list. That covers distances that are zero, negative or tiny, and rings that are open, too short,
// self-crossing or without area.
TEST(OffsetContourInward, UnchangedCases) {
  const Contour sq = square(0, 0, 10, true);
  EXPECT_EQ(_offset_contour_inward(sq, 0.0, false), std::vector<Contour>{sq});
  EXPECT_EQ(_offset_contour_inward(sq, -1.0, true), std::vector<Contour>{sq});
  EXPECT_EQ(_offset_contour_inward(sq, 1e-9, false), std::vector<Contour>{sq});
  const Contour open{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0.02}};
  // The ends lie 0.02 apart, twice the 0.01 that still counts as closed, so the contour is treated
  // as an open line.
  EXPECT_EQ(_offset_contour_inward(open, 1.0, false), std::vector<Contour>{open});
  EXPECT_EQ(_offset_contour_inward({{0, 0}, {0, 0}}, 1.0, false), (std::vector<Contour>{{{0, 0}, {0, 0}}}));
  EXPECT_EQ(_offset_contour_inward(kFigureEight, 1.0, false), std::vector<Contour>{kFigureEight});
  const Contour sliver{{0, 0}, {5, 5}, {0, 0}};
  // Going out and back along one diagonal encloses nothing, although the ends meet.
  EXPECT_EQ(_offset_contour_inward(sliver, 1.0, false), std::vector<Contour>{sliver});
}

TEST(OffsetContourInward, SquareShrinksAsOutlineGrowsAsHole) {
  const Contour sq = square(0, 0, 10, true);
  auto in = _offset_contour_inward(sq, 1.0, false);
  ASSERT_EQ(in.size(), 1u);
  expect_closed(in[0]);
  EXPECT_TRUE(same_ring(square(1, 1, 8), in[0]));
  // The last argument marks a hole and turns the direction round: the same 1 mm now goes outwards
  // on every side, so a side of 10 becomes 12 instead of 8.
  auto out = _offset_contour_inward(sq, 1.0, true);
  ASSERT_EQ(out.size(), 1u);
  expect_closed(out[0]);
  EXPECT_TRUE(same_ring(square(-1, -1, 12), out[0]));  // mitred: sharp corners
  // A distance of 5 is half the side, so nothing remains. A shape that vanishes gives an empty
  // list, which callers must tell apart from the unchanged contour given for unusable input.
  EXPECT_TRUE(_offset_contour_inward(sq, 5.0, false).empty());
  EXPECT_TRUE(_offset_contour_inward(sq, 7.0, false).empty());
}

TEST(OffsetContourInward, NearlyClosedAndSplitting) {
  // ends 0.005 apart: closed, the polygon gets a short closing edge
  const Contour nearly{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0.005}};
  auto r = _offset_contour_inward(nearly, 1.0, false);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(same_ring(square(1, 1, 8), r[0], 1e-2));
  // the neck (1 mm) is narrower than twice the distance: two rings
  auto parts = _offset_contour_inward(kDumbbell, 1.0, false);
  ASSERT_EQ(parts.size(), 2u);
  for (const auto& p : parts) expect_closed(p);
}

TEST(OffsetContourInward, FallbackLeavesContour) {
  // The guard must be a named local: its destructor switches the library on again at the end of
  // the test, also when an ASSERT returns early.
  NoPolygonLibrary off;
  const Contour sq = square(0, 0, 10, true);
  EXPECT_EQ(_offset_contour_inward(sq, 1.0, false), std::vector<Contour>{sq});
}

TEST(ApplyKerf, OutlinesGrowHolesShrink) {
  EXPECT_TRUE(_apply_kerf({}, 0.2).empty());
  // Half the kerf goes to each side, so 0.2 moves every edge by 0.1 and the side grows from 10 to
  // 10.2. The input lacks its closing point; the result has it.
  auto one = _apply_kerf({square(0, 0, 10)}, 0.2);
  ASSERT_EQ(one.size(), 1u);
  expect_closed(one[0]);
  EXPECT_TRUE(same_ring(square(-0.1, -0.1, 10.2), one[0]));

  // The second square lies inside the first and is therefore a hole: it shrinks from 4 to 3.8.
  // Results keep the order of the input.
  auto ring = _apply_kerf({square(0, 0, 10), square(3, 3, 4)}, 0.2);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_TRUE(same_ring(square(-0.1, -0.1, 10.2), ring[0]));
  EXPECT_TRUE(same_ring(square(3.1, 3.1, 3.8), ring[1]));

  // A negative kerf swaps both directions: the outline shrinks to 9.8 and the hole grows to 4.2.
  auto negative = _apply_kerf({square(0, 0, 10), square(3, 3, 4)}, -0.2);
  ASSERT_EQ(negative.size(), 2u);
  EXPECT_TRUE(same_ring(square(0.1, 0.1, 9.8), negative[0]));
  EXPECT_TRUE(same_ring(square(2.9, 2.9, 4.2), negative[1]));
}

TEST(ApplyKerf, PartInsideHoleIsAnOutline) {
  // outer(0) > hole(1) > small part(2) > its hole(3)
  const std::vector<Contour> in{square(0, 0, 100), square(10, 10, 80), square(20, 20, 60),
                                square(40, 40, 20)};
  // The number of containers decides the direction. Depths 0 and 2 are even and grow by 0.2,
  // depths 1 and 3 are odd and shrink by 0.2.
  auto out = _apply_kerf(in, 0.2);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(same_ring(square(-0.1, -0.1, 100.2), out[0]));
  EXPECT_TRUE(same_ring(square(10.1, 10.1, 79.8), out[1]));
  EXPECT_TRUE(same_ring(square(19.9, 19.9, 60.2), out[2]));
  EXPECT_TRUE(same_ring(square(40.1, 40.1, 19.8), out[3]));
}

TEST(ApplyKerf, CollapseSplitAndPassThrough) {
  // hole 0.15 mm wide vanishes
  const Contour slot{{5, 2}, {5.15, 2}, {5.15, 8}, {5, 8}};
  // The slot would lose 0.1 on each long side, more than its 0.15 width holds, so only the outer
  // square is left.
  auto a = _apply_kerf({square(0, 0, 10), slot}, 0.2);
  ASSERT_EQ(a.size(), 1u);

  // hole with a neck narrower than the kerf splits in its place
  const Contour big = square(-10, -10, 50);
  // A kerf of 1.2 takes 0.6 from both sides of the 1 mm neck. The two halves fill positions 1 and
  // 2, which moves the last square from index 2 to index 3.
  auto b = _apply_kerf({big, kDumbbell, square(100, 100, 5)}, 1.2);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_TRUE(same_ring(square(99.4, 99.4, 6.2), b[3]));

  // coincident contours contain each other: both shrink
  auto c = _apply_kerf({square(0, 0, 10), square(0, 0, 10)}, 0.2);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(same_ring(square(0.1, 0.1, 9.8), c[0]));
  EXPECT_TRUE(same_ring(square(0.1, 0.1, 9.8), c[1]));

  // no polygon: unchanged and no container; the square inside stays an outline
  const Contour two{{1, 1}, {2, 2}};
  const Contour tiny = square(50, 50, 0.0009);
  const Contour eight_big{{-5, -5}, {15, 15}, {15, -5}, {-5, 15}};
  auto d = _apply_kerf({two, kFigureEight, tiny, eight_big, square(2, 2, 1)}, 0.2);
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0], two);
  EXPECT_EQ(d[1], kFigureEight);
  EXPECT_EQ(d[2], tiny);
  EXPECT_EQ(d[3], eight_big);
  EXPECT_TRUE(same_ring(square(1.9, 1.9, 1.2), d[4]));

  // an open contour with a valid polygon comes back closed
  const Contour open{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // The ends are 10 mm apart and still the contour is offset, unlike in _offset_contour_inward,
  // which leaves open contours alone.
  auto e = _apply_kerf({open}, 0.2);
  ASSERT_EQ(e.size(), 1u);
  expect_closed(e[0]);
}

TEST(ApplyKerf, FallbackReturnsInput) {
  NoPolygonLibrary off;
  const std::vector<Contour> in{square(0, 0, 10), square(3, 3, 4)};
  // Without the library even the missing closing points stay missing, since the whole list has to
  // equal the input.
  EXPECT_EQ(_apply_kerf(in, 0.2), in);
}
