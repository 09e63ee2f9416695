// Angled scan: rows, sampling, clipping, run merging and the overscan and skip rules.
#include <gtest/gtest.h>

#include <tuple>

#include "support/raster_checker.h"
#include "utils/gcode_generator/raster/raster_scan.h"

using namespace gcode_generator;
using Lines = std::vector<std::string>;
using RunList = std::vector<gcode_generator::Run>;

namespace {

struct Progress {
  std::vector<std::tuple<int, double, std::string>> reports;
};

// A scan context over a bitmap with a hand-made pixel map, laser mode M4, speed 3000, S 255.
struct Fixture {
  image::Gray pix;
  std::vector<Contour> contours;
  RasterPlacement placement{0, 0, 0, AffineMat{}, Point{0, 0}, Json()};
  // Declared before emitter, which is constructed from it; members are initialized in this order.
  Lines out;
  RasterEmitter emitter{out, "M4", 3000};
  Progress progress;
  RasterScanContext ctx;

  Fixture(image::Gray bitmap, std::array<Point, 4> corners, Affine6 pmap, double line_sp,
          double overscan, double skip = 15.0)
      : pix(std::move(bitmap)) {
    // The context points at members of this fixture, and the progress callback captures `this`, so
    // a fixture has to stay where it was built.
    ctx.machine_corners = corners;
    ctx.line_sp = line_sp;
    ctx.pmap = pmap;
    ctx.pix = &pix;
    // The list starts empty, which means no clipping; only ClipsToPartContoursEvenOdd fills it.
    ctx.part_cut_contours = &contours;
    // Makes one pixel exactly one line spacing wide in the part's frame, with no offset.
    ctx.rect = DesignRect{double(pix.width) * line_sp, double(pix.height) * line_sp, 0, 0};
    ctx.placement = &placement;
    ctx.overscan_mm = overscan;
    ctx.skip_distance_mm = skip;
    ctx.engrave_speed = 3000;
    ctx.engrave_s = 255;
    ctx.out = &out;
    ctx.emitter = &emitter;
    ctx.instance_progress = [this](int i, double r, const std::string& m) {
      progress.reports.emplace_back(i, r, m);
    };
  }
};

image::Gray bitmap(int w, int h, const std::vector<int>& black) {
  image::Gray g(w, h, 255);
  for (int i : black) g.px[size_t(i)] = 0;
  return g;
}

std::array<Point, 4> box(double x0, double y0, double x1, double y1) {
  return {Point{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

}  // namespace

TEST(RasterScan, WorkedExampleAtAngleZero) {
  // Row 0: black, black, white; row 1: white, black, black. Column = mx - 10, row = my - 20.
  Fixture f(bitmap(3, 2, {0, 1, 4, 5}), box(10, 20, 13, 22), {1, 0, -10, 0, 1, -20}, 1.0, 0.5);
  // Row 0 starts at the band's edge, so it has no lead-in, burns 10 to 12 and runs out to 12.5.
  // Row 1 goes back from 13 to 11 and out to 10.5. A third line at Y22 maps to bitmap row 2, which
  // does not exist, and emits nothing.
  _raster_scan_one_angle(f.ctx, 0.0, 0, 1);
  EXPECT_EQ(f.out, (Lines{"; Raster pass 1/1: angle=0.0deg rows=2", "M4 S0", "G0X10Y20",
                          "G1F3000X12S255", "X12.5S0", "G0X13Y21", "G1X11S255", "X10.5S0"}));
  using R = std::tuple<int, double, std::string>;
  // Rows take progress from 0.55 to 1.0 over the two intervals: 0.55 + 0.45 / 2 = 0.775. The empty
  // third line is reported too.
  EXPECT_EQ(f.progress.reports, (std::vector<R>{{0, 0.55, "scanlines p1/1"},
                                                {0, 0.55, "lines p1/1 1/3"},
                                                {0, 0.775, "lines p1/1 2/3"},
                                                {0, 1.0, "lines p1/1 3/3"}}));
}

// The height is divided by the spacing of 1 and rounded, with a minimum of one interval so that a
// flat band is still scanned. The bitmap is white, so only the comment line matters.
TEST(RasterScan, RowCountsRoundHalfToEven) {
  const std::pair<double, const char*> cases[] = {{2.5, "rows=2"}, {3.5, "rows=4"}, {0.0, "rows=1"}};
  for (auto [span, text] : cases) {
    Fixture f(image::Gray(1, 1, 255), box(0, 0, 1, span), {1, 0, 0, 0, 1, 0}, 1.0, 0);
    _raster_scan_one_angle(f.ctx, 0.0, 0, 1);
    EXPECT_NE(f.out[0].find(text), std::string::npos) << f.out[0];
  }
}

// One interval means two scan lines, and with no height both lie on Y0. The second is odd and runs
// backwards.
TEST(RasterScan, ZeroHeightBandScansOneLineBothWays) {
  Fixture f(bitmap(2, 1, {0, 1}), box(0, 0, 2, 0), {1, 0, 0, 0, 1, 0}, 1.0, 0);
  _raster_scan_one_angle(f.ctx, 0.0, 0, 1);
  EXPECT_EQ(f.out, (Lines{"; Raster pass 1/1: angle=0.0deg rows=1", "M4 S0", "G0X0Y0",
                          "G1F3000X2S255", "G0S0X2Y0", "G1X0S255"}));
}

TEST(RasterScan, EmptyRowsEmitNothingButKeepParity) {
  // Rows 0 and 2 of a 1x3 band burn; row 1 is white and still counts for the direction.
  Fixture f(bitmap(1, 3, {0, 2}), box(0, 0, 1, 2), {1, 0, 0, 0, 1, 0}, 1.0, 0);
  _raster_scan_one_angle(f.ctx, 0.0, 0, 1);
  // The line at Y2 has index 2 and so runs forwards again. Counting only rows that burn would make
  // it the second one and reverse it.
  EXPECT_EQ(f.out, (Lines{"; Raster pass 1/1: angle=0.0deg rows=2", "M4 S0", "G0X0Y0",
                          "G1F3000X1S255", "G0S0X0Y2", "G1X1S255"}));
}

TEST(RasterScan, SamplesJustBeforeTheBitmapReadItsFirstColumn) {
  // Sample u = 0.5: ix_f = -0.4 reads column 0; ix_f = -1.0 lies outside.
  Fixture near(bitmap(1, 1, {0}), box(0, 0, 1, 0), {1, 0, -0.9, 0, 0, 0}, 1.0, 0);
  _raster_scan_one_angle(near.ctx, 0.0, 0, 1);
  // Six lines are the comment, M4 S0, and a G0 and G1 for each of the two scan lines of a flat
  // band.
  EXPECT_EQ(near.out.size(), 6u);
  Fixture outside(bitmap(1, 1, {0}), box(0, 0, 1, 0), {1, 0, -1.5, 0, 0, 0}, 1.0, 0);
  _raster_scan_one_angle(outside.ctx, 0.0, 0, 1);
  // Only the comment is left: M4 S0 is not written until there is something to burn.
  EXPECT_EQ(outside.out.size(), 1u);
}

TEST(RasterScan, SingleOffSampleKeepsTwoBurns) {
  Fixture f(bitmap(3, 1, {0, 2}), box(0, 0, 3, 0), {1, 0, 0, 0, 1, 0}, 1.0, 0);
  _raster_scan_one_angle(f.ctx, 0.0, 0, 1);
  // The comment, M4 S0 and the first G0 come before this index. The white pixel from 1 to 2 is
  // crossed with the beam at S0 instead of being burned over.
  EXPECT_EQ(f.out[3], "G1F3000X1S255");
  EXPECT_EQ(f.out[4], "G0S0X2Y0");
  EXPECT_EQ(f.out[5], "G1X3S255");
}

TEST(RasterScan, GapsBetweenRunsFollowOverscanAndSkipDistance) {
  // One row of 100 pixels at 1 mm: a run at 40..49, a gap of D mm, a run of 10 after it.
  auto scan = [](int gap) {
    std::vector<int> black;
    for (int i = 40; i < 50; ++i) black.push_back(i);
    for (int i = 50 + gap; i < 60 + gap; ++i) black.push_back(i);
    Fixture f(bitmap(120, 1, black), box(0, 0, 120, 0), {1, 0, 0, 0, 1, 0}, 1.0, 5.0, 15.0);
    _raster_scan_one_angle(f.ctx, 0.0, 0, 1);
    // Only the first (forward) row; the second row repeats the band backwards.
    Lines first(f.out.begin() + 1, f.out.end());
    // The list holds both rows without the comment line; the checks below compare only its
    // beginning.
    return first;
  };
  Lines d8 = scan(8);
  // The next run starts at 58, so its lead-in begins at 53. The lead-out from 50 is cut there and
  // the gap stays one G1 movement at S0.
  EXPECT_EQ(Lines(d8.begin(), d8.begin() + 7),
            (Lines{"M4 S0", "G0X35Y0", "G1F3000X40S0", "X50S255", "X53S0", "X58S0", "X68S255"}));
  Lines d20 = scan(20);
  // The lead-out ends at 55 and the lead-in for the run at 70 starts at 65, which leaves 10 mm to
  // cross with G0.
  EXPECT_EQ(Lines(d20.begin(), d20.begin() + 8),
            (Lines{"M4 S0", "G0X35Y0", "G1F3000X40S0", "X50S255", "X55S0", "G0X65Y0", "G1X70S0", "X80S255"}));
  Lines d40 = scan(40);
  // Here 30 mm lie between the lead-out at 55 and the lead-in at 85, more than the skip distance
  // of 15. The G0 stops another 5 mm earlier, at 80, and a G1 at S0 covers the rest.
  EXPECT_EQ(Lines(d40.begin(), d40.begin() + 9),
            (Lines{"M4 S0", "G0X35Y0", "G1F3000X40S0", "X50S255", "X55S0", "G0X80Y0", "G1X85S0",
                   "X90S0", "X100S255"}));
}

// Leads do not extend past the band, so a run that fills it gets none in spite of the 5 mm
// overscan. S0 must then go with the G0 between the rows.
TEST(RasterScan, RunAtTheBandEdgeHasNoLeadMoves) {
  Fixture f(bitmap(4, 1, {0, 1, 2, 3}), box(0, 0, 4, 0), {1, 0, 0, 0, 1, 0}, 1.0, 5.0);
  _raster_scan_one_angle(f.ctx, 0.0, 0, 1);
  EXPECT_EQ(f.out, (Lines{"; Raster pass 1/1: angle=0.0deg rows=1", "M4 S0", "G0X0Y0",
                          "G1F3000X4S255", "G0S0X4Y0", "G1X0S255"}));
}

TEST(RasterScan, ClipsToPartContoursEvenOdd) {
  // 9 x 1 black row; outline 0..9, hole 3..6 with an island 4..5.
  Fixture f(image::Gray(9, 1, 0), box(0, 0, 9, 0), {1, 0, 0, 0, 1, 0}, 1.0, 0);
  // The squares reach from y -1 to 2, so the scanned row crosses them well away from their
  // horizontal edges.
  auto sq = [](double a, double b) { return Contour{{a, -1}, {b, -1}, {b, 2}, {a, 2}}; };
  f.contours = {sq(0, 9), sq(3, 6), sq(4, 5), Contour{{0, 0}, {9, 0}}};  // 2-point contour: no effect
  // Sample positions in the part frame: ix_f * 1 mm (rows at iy_f 0).
  _raster_scan_one_angle(f.ctx, 0.0, 0, 1);
  // Counting contours around a sample: one for 0 to 3, two in the hole, three on the island from 4
  // to 5. Odd counts burn.
  EXPECT_EQ(Lines(f.out.begin(), f.out.begin() + 8),
            (Lines{"; Raster pass 1/1: angle=0.0deg rows=1", "M4 S0", "G0X0Y0", "G1F3000X3S255",
                   "G0S0X4Y0", "G1X5S255", "G0S0X6Y0", "G1X9S255"}));
}

// Runs are first and last sample, both included. At 10 samples per mm the off samples 5 and 6 span
// 0.2 mm, within the limit of 0.3, so the runs join; samples 5 to 8 span 0.4 mm and keep them
// apart.
TEST(RasterScan, MergeCloseRuns) {
  RunList runs{{0, 4}, {7, 9}};
  EXPECT_EQ(_merge_close_runs(runs, 10, 0.3), (RunList{{0, 9}}));
  EXPECT_EQ(_merge_close_runs({{0, 4}, {9, 9}}, 10, 0.3), (RunList{{0, 4}, {9, 9}}));
  // A limit of 0 or a density of 0 leaves the runs as they are.
  EXPECT_EQ(_merge_close_runs(runs, 10, 0.0), runs);
  EXPECT_EQ(_merge_close_runs(runs, 0), runs);
  EXPECT_EQ(_merge_close_runs({}, 10), RunList{});
  // At 1 sample per mm a single off sample is already 1 mm, so the default limit does not close
  // it; SingleOffSampleKeepsTwoBurns relies on this.
  EXPECT_EQ(_merge_close_runs({{0, 1}, {3, 4}}, 1.0), (RunList{{0, 1}, {3, 4}}));
}

TEST(RasterScan, RowsOnPixelEdgesReadEachBitmapRowOnce) {
  // A diagonal bitmap placed at awkward coordinates: every row must burn exactly its own
  // diagonal pixel, so no bitmap row is read twice and none is skipped.
  for (double line_sp : {0.1, 0.07, 0.3}) {
    // Decimal spacings and offsets like these have no exact binary form, so scan lines that should
    // fall on a pixel edge can land a hair to either side of it.
    for (double oy : {0.0, 123.7, 77.77}) {
      const int n = 37;
      image::Gray diag(n, n, 255);
      // One black pixel in each row and column gives each bitmap row exactly one burn.
      for (int k = 0; k < n; ++k) diag.at(k, k) = 0;
      RasterPlacement pl(10.3, oy, 0, AffineMat{}, Point{0, 400}, Json());
      DesignRect r{n * line_sp, n * line_sp, 1.1, 2.2};
      MachineGeometry g = _machine_geometry(pl, r);
      auto pmap = _machine_to_pixel_map(pl, r, n, n);
      ASSERT_TRUE(pmap);
      Fixture f(diag, g.machine_corners, *pmap, line_sp, 0);
      // Replaces the fixture's rectangle without offset, so that it agrees with the map built from
      // r.
      f.ctx.rect = r;
      _raster_scan_one_angle(f.ctx, 0.0, 0, 1);
      int burns = 0;
      // 37 intervals make 38 scan lines, so one of them has to fall outside the bitmap for the
      // count to come out as n.
      for (const auto& l : f.out) burns += l.find("S255") != std::string::npos;
      EXPECT_EQ(burns, n) << line_sp << " " << oy;
      auto sum = raster_check::check_lines(f.out, {{{g.all_mc.begin(), g.all_mc.end()}}});
      EXPECT_TRUE(sum.problems.empty()) << sum.problems.front();
    }
  }
}

// Both passes add to one report list, four entries each: a "scanlines" report and one for each of
// three lines. Pass 1 covers the first half of the range from 0.55 to 1.0, ending at 0.775. Pass 2
// opens with 0.55 in its "scanlines" report, then its lines go on from 0.775.
TEST(RasterScan, CrossHatchProgressRunsThroughBothPasses) {
  Fixture f(image::Gray(2, 2, 0), box(0, 0, 2, 2), {1, 0, 0, 0, -1, 2}, 1.0, 0);
  _raster_scan_one_angle(f.ctx, 0.0, 0, 2);
  _raster_scan_one_angle(f.ctx, 90.0, 1, 2);
  auto& rep = f.progress.reports;
  EXPECT_EQ(std::get<2>(rep.front()), "scanlines p1/2");
  EXPECT_DOUBLE_EQ(std::get<1>(rep[3]), 0.775);  // last row of pass 1
  EXPECT_EQ(std::get<2>(rep[4]), "scanlines p2/2");
  EXPECT_DOUBLE_EQ(std::get<1>(rep[4]), 0.55);
  EXPECT_DOUBLE_EQ(std::get<1>(rep[5]), 0.775);
  EXPECT_DOUBLE_EQ(std::get<1>(rep.back()), 1.0);
  EXPECT_NE(std::find(f.out.begin(), f.out.end(), "; Raster pass 2/2: angle=90.0deg rows=2"), f.out.end());
}

// The limit concerns the band, not the bitmap, which is a single pixel here. 10^6 / 0.01 asks for
// 10^8 rows of as many samples; the second band needs about 10^302 samples, which no integer count
// can hold.
TEST(RasterScan, OversizedBandIsRefused) {
  Fixture f(image::Gray(1, 1, 0), box(0, 0, 1e6, 1e6), {1, 0, 0, 0, 1, 0}, 0.01, 0);
  EXPECT_THROW(_raster_scan_one_angle(f.ctx, 0.0, 0, 1), ValueError);
  Fixture wide(image::Gray(1, 1, 0), box(0, 0, 1e300, 1), {1, 0, 0, 0, 1, 0}, 0.01, 0);
  EXPECT_THROW(_raster_scan_one_angle(wide.ctx, 0.0, 0, 1), ValueError);
}
