// Image primitives, lens undistortion and marker suppression in masks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include "common/errors.h"
#include "utils/remnants/common.h"
#include "utils/remnants/markers/marker_detection.h"
#include "utils/remnants/marker_fixtures.h"

using namespace remnants;

TEST(Common, EnsureOddAndKernel) {
  struct Case {
    double v;
    int minimum, want;
  } cases[] = {{4, 1, 5}, {5, 1, 5}, {0, 1, 1}, {-7, 1, 1}, {6.9, 1, 7},
               {2, 3, 3}, {1, 4, 5}, {-4, -5, -3}, {2, 4, 5}};
  // The minimum is applied before the result is made odd: 1 with minimum 4 becomes 4 and then 5.
  // An even value goes up by one, also below zero: -4 becomes -3.
  for (const auto& c : cases) EXPECT_EQ(ensure_odd(c.v, c.minimum), c.want) << c.v << " " << c.minimum;
  EXPECT_EQ(kernel(5).size(), cv::Size(5, 5));
  // A zero corner with a set centre: the shape is round and not a full square. An even size is
  // kept as it is and not made odd.
  EXPECT_EQ(kernel(5).at<uchar>(0, 0), 0);
  EXPECT_EQ(kernel(5).at<uchar>(2, 2), 1);
  EXPECT_EQ(kernel(4).size(), cv::Size(4, 4));
  // Sizes below 2 end as a single set cell, which leaves a mask unchanged in erosion or dilation.
  // 1.9 is cut to 1, not rounded to 2.
  for (double s : {0.0, -3.0, 1.9}) {
    EXPECT_EQ(kernel(s).size(), cv::Size(1, 1));
    EXPECT_EQ(kernel(s).at<uchar>(0, 0), 1);
  }
}

TEST(Common, DownscaleLongestSide) {
  struct Case {
    int w, h;
    double target;
    int want_w, want_h;
    double scale;
  } cases[] = {{3000, 2000, 1500, 1500, 1000, 0.5}, {3000, 1001, 1500, 1500, 500, 0.5},
               {1500, 800, 1500, 1500, 800, 1.0},   {3000, 2000, 0, 3000, 2000, 1.0},
               {3000, 2000, -5, 3000, 2000, 1.0},   {2998, 100, 1499.9, 1499, 50, 1499.0 / 2998},
               {4000, 1, 1500, 1500, 1, 0.375}};
  // The target is cut to whole pixels before the factor is computed: 1499.9 gives 1499 / 2998. The
  // short side 1001 * 0.5 = 500.5 ends as 500, and 1 * 0.375 is held at 1 so the image never
  // becomes empty. A target of 0 or less means no reduction.
  for (const auto& c : cases) {
    const cv::Mat img(c.h, c.w, CV_8UC3, cv::Scalar(1, 2, 3));
    auto [out, scale] = downscale_image_longest_side(img, c.target);
    EXPECT_EQ(out.size(), cv::Size(c.want_w, c.want_h)) << c.w << "x" << c.h << " " << c.target;
    EXPECT_DOUBLE_EQ(scale, c.scale);
    // With nothing to reduce, the result shares the input's pixels, so writing to one changes the
    // other.
    if (scale == 1.0) EXPECT_EQ(out.data, img.data);
  }
  const cv::Mat gray(2000, 3000, CV_8UC1, cv::Scalar(9));
  EXPECT_EQ(downscale_image_longest_side(gray, 1500).first.size(), cv::Size(1500, 1000));
}

namespace {
Json calibration(double fx, double fy, double cx, double cy, Json dist, Json size) {
  Json c = {{"camera_matrix", {{fx, 0, cx}, {0, fy, cy}, {0, 0, 1}}}, {"dist_coeffs", dist}};
  // A null size leaves the key out altogether, which is the case of a calibration that does not
  // say what photo size it was made for.
  if (!size.is_null()) c["image_size"] = size;
  return c;
}
cv::Mat noise_image(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  // Noise has no flat areas, so a pixel taken from the wrong place shows up in an exact
  // comparison.
  cv::randu(m, 0, 255);
  return m;
}
}  // namespace

TEST(Undistort, DeclinesWithoutAUsableCalibration) {
  const cv::Mat photo = noise_image(640, 480);
  const Json good = calibration(500, 500, 320, 240, {-0.2, 0, 0, 0, 0}, {640, 480});
  std::vector<std::optional<Json>> declined = {
      std::nullopt, Json::object(), Json::array({1, 2}), Json("x"),
      Json{{"camera_matrix", {{1, 0, 0}, {0, 1, 0}}}, {"dist_coeffs", {0.1}}},
      calibration(500, 500, 320, 240, Json::array(), {640, 480}),
      [&] { Json c = good; c.erase("dist_coeffs"); return c; }(),
      calibration(500, 500, 320, 240, {-0.2, NAN, 0, 0, 0}, {640, 480}),
      calibration(0, 500, 320, 240, {-0.2}, {640, 480}),
      calibration(500, -1, 320, 240, {-0.2}, {640, 480}),
      calibration(500, INFINITY, 320, 240, {-0.2}, {640, 480}),
      calibration(500, 500, 320, 240, {-0.2}, {480, 640}),   // portrait against landscape
      calibration(500, 500, 320, 240, {-0.2}, {0, 0}),       // 1 x 1 against 4:3
      calibration(500, 500, 320, 240, {-0.2, 0, 0, 0, 0}, {616, 480}),   // 4 % off
      calibration(500, 500, 320, 240, {-0.2, 0, 0}, {640, 480}),  // a count the model lacks
  };
  // Compares buffers, not pixels: a declined calibration must hand back the photo itself, and an
  // equal copy would fail.
  for (const auto& c : declined)
    EXPECT_EQ(undistort_image_with_calibration(photo, c).data, photo.data)
        << (c ? c->dump() : "none");
  EXPECT_NE(undistort_image_with_calibration(photo, good).data, photo.data);
  // 1020 / 1000 is 2 % from the calibrated 1:1 and passes, while 616 / 480 = 1.283 against 1.333
  // above was refused.
  const cv::Mat wider = noise_image(1020, 1000);  // 2 % off: still corrected
  EXPECT_NE(undistort_image_with_calibration(
                wider, calibration(500, 500, 500, 500, {-0.1, 0, 0, 0, 0}, {1000, 1000})).data,
            wider.data);
}

TEST(Undistort, RescalesTheMatrixToThePhoto) {
  const Json cal = calibration(1400, 1400, 960, 540, {-0.25, 0.05, 0, 0, 0}, {1920, 1080});
  const Json before = cal;
  const cv::Mat photo = noise_image(960, 540);
  const cv::Mat got = undistort_image_with_calibration(photo, cal);
  EXPECT_EQ(cal, before);
  // The photo is half the calibrated size, so focal lengths and centre are halved: 1400 to 700,
  // 960 to 480, 540 to 270. The distortion coefficients stay, since they apply to coordinates
  // without a pixel unit.
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 700, 0, 480, 0, 700, 270, 0, 0, 1);
  const cv::Mat D = (cv::Mat_<double>(5, 1) << -0.25, 0.05, 0, 0, 0);
  cv::Mat want;
  // The 0.0 asks for a view cropped to valid pixels, without blank borders. The comparison is
  // exact, so the code under test must choose the same new matrix.
  cv::undistort(photo, want, K, D, cv::getOptimalNewCameraMatrix(K, D, {960, 540}, 0.0, {960, 540}));
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
  // [1920.7, 1080.2] truncates to the same size; a single [width] takes the photo's height.
  Json frac = cal;
  frac["image_size"] = {1920.7, 1080.2};
  EXPECT_EQ(cv::norm(undistort_image_with_calibration(photo, frac), want, cv::NORM_INF), 0.0);
  // Without a size the matrix is taken to be in the photo's own pixels, so the halved numbers are
  // given directly and lead to the same picture.
  Json no_size = calibration(700, 700, 480, 270, {-0.25, 0.05, 0, 0, 0}, nullptr);
  EXPECT_EQ(cv::norm(undistort_image_with_calibration(photo, no_size), want, cv::NORM_INF), 0.0);
}

TEST(Undistort, StraightensAKnownBarrel) {
  // A grid of straight lines bent by k1 = -0.3, then straightened with the same model.
  const int w = 640, h = 360;
  cv::Mat straight(h, w, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int y = 40; y < h; y += 70) cv::line(straight, {0, y}, {w, y}, cv::Scalar(0, 0, 0), 3);
  const cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 180, 0, 0, 1);
  const cv::Mat D = (cv::Mat_<double>(5, 1) << -0.3, 0, 0, 0, 0);
  std::vector<cv::Point2f> pix;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pix.emplace_back(float(x), float(y));
  std::vector<cv::Point2f> und;
  // remap needs, for each pixel of the bent picture, its place in the straight one, and that is
  // what undistorting the pixel grid gives. The last K turns the result back into pixels; without
  // it the points would be in normalised coordinates.
  cv::undistortPoints(pix, und, K, D, cv::noArray(), K);
  cv::Mat mx(h, w, CV_32F), my(h, w, CV_32F);
  // The points were added row by row, so index i is column i % w of row i / w.
  for (int i = 0; i < w * h; ++i) {
    mx.at<float>(i / w, i % w) = und[size_t(i)].x;
    my.at<float>(i / w, i % w) = und[size_t(i)].y;
  }
  cv::Mat bent;
  cv::remap(straight, bent, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));

  // Bow of the top line: the rows of its dark centre across the middle 80 % of the width.
  auto bow = [&](const cv::Mat& img) {
    cv::Mat g;
    cv::cvtColor(img, g, cv::COLOR_BGR2GRAY);
    double lo = 1e9, hi = -1e9;
    for (int x = w / 10; x < w * 9 / 10; x += 8) {
      double sum = 0, wsum = 0;
      for (int y = 0; y < h / 3; ++y) {
        // Darkness is the weight, so the mean row of a line is found to a fraction of a pixel.
        const double d = 255.0 - g.at<uchar>(y, x);
        sum += d * y;
        wsum += d;
      }
      // Too little dark in this column: the quotient would be meaningless or a division by zero.
      if (wsum < 100) continue;
      lo = std::min(lo, sum / wsum);
      hi = std::max(hi, sum / wsum);
    }
    return hi - lo;
  };
  const Json cal = calibration(500, 500, 320, 180, {-0.3, 0, 0, 0, 0}, {w, h});
  // Makes sure there is a bend to remove; otherwise the limit below would prove nothing.
  EXPECT_GT(bow(bent), 8.0);
  EXPECT_LT(bow(undistort_image_with_calibration(bent, cal)), 1.5);
}

namespace {

// A photo with a mask of the same size that is 255 everywhere, so any zero found later was written
// by the suppression.
struct MaskScene {
  fixtures::BedPhoto photo;
  cv::Mat mask;
};

// 300 x 200 mm at 4 px/mm straight on (1200 x 800): mm * 4 = px.
MaskScene scene(const std::vector<fixtures::PlacedMarker>& markers) {
  fixtures::PhotoOptions o;
  o.width_px = 1200;
  o.height_px = 800;
  const cv::Mat h = (cv::Mat_<double>(3, 3) << 4, 0, 0, 0, 4, 0, 0, 0, 1);
  MaskScene s{fixtures::render(300, 200, markers, h, o), cv::Mat(800, 1200, CV_8UC1, cv::Scalar(255))};
  return s;
}

// Counts erased pixels. The rectangle must lie inside the mask, or OpenCV throws.
int zeros_in(const cv::Mat& m, cv::Rect r) { return r.area() - cv::countNonZero(m(r)); }

}  // namespace

TEST(Suppression, NothingKnownLeavesTheMaskAlone) {
  const std::string empty_info = R"({"markers_detected":0,"marker_ids":[],"board_region_suppressed":false})";
  for (const auto& markers : {std::vector<fixtures::PlacedMarker>{},
                              std::vector<fixtures::PlacedMarker>{{7, 50, 50, 18}, {150, 150, 100, 18}}}) {
    auto s = scene(markers);
    auto [out, info] = suppress_aruco_regions(s.photo.image, s.mask, "DICT_4X4_250", 5, true, 5);
    EXPECT_EQ(out.data, s.mask.data);
    EXPECT_EQ(info.dump(), empty_info);
  }
  // The marker is a known one but is searched for in another dictionary, so nothing is found and
  // the mask comes back as the same buffer.
  auto s = scene({{221, 50, 50, 18}});
  auto [out, info] = suppress_aruco_regions(s.photo.image, s.mask, "DICT_5X5_250", 5, true, 5);
  EXPECT_EQ(out.data, s.mask.data);
  EXPECT_EQ(info.dump(), empty_info);
}

TEST(Suppression, MarkersOnlyAndUnionFallback) {
  // Known 221 twice, 51, and an unknown 7 that stays.
  auto s = scene({{221, 20, 20, 18}, {221, 200, 20, 18}, {51, 20, 120, 17}, {7, 200, 120, 18}});
  // Millimetres times 4: the marker at 20 mm starts at 80 px, and its 18 mm are 72 px.
  const cv::Rect m221(80, 80, 72, 72), unknown(800, 480, 72, 72);
  {
    // A negative padding counts as 0, as the untouched patch at (60, 60) shows. An ID seen twice
    // is counted and listed twice.
    auto [out, info] = suppress_aruco_regions(s.photo.image, s.mask, "DICT_4X4_250", -3, false, 9);
    EXPECT_EQ(info["markers_detected"], 3);
    EXPECT_THAT(info["marker_ids"].get<std::vector<int>>(), ::testing::UnorderedElementsAre(221, 221, 51));
    EXPECT_EQ(info["board_region_suppressed"], false);
    // Nine tenths of the 5184 pixels, which leaves room for corners found slightly inside the
    // printed edge.
    EXPECT_GT(zeros_in(out, m221), 72 * 72 * 9 / 10);
    EXPECT_EQ(zeros_in(out, {60, 60, 10, 10}), 0);  // padding 0: only the quad
    EXPECT_EQ(zeros_in(out, unknown), 0);
    EXPECT_EQ(cv::countNonZero(s.mask), 1200 * 800);  // the input is untouched
  }
  {
    // No layout, several markers: the union grown by the board padding.
    auto [out, info] = suppress_aruco_regions(s.photo.image, s.mask, "DICT_4X4_250", 0, true, 10.7);
    EXPECT_EQ(info["board_region_suppressed"], true);
    EXPECT_EQ(zeros_in(out, {72, 100, 6, 6}), 36);    // within 10 px of the marker
    EXPECT_EQ(zeros_in(out, {60, 100, 6, 6}), 0);     // beyond it
    // A bounding box around the three known markers would span x 80 to 872 and y 80 to 548 and
    // take this one with it, so the region has to follow the markers themselves.
    EXPECT_EQ(zeros_in(out, unknown), 0);
  }
  auto single = scene({{221, 20, 20, 18}});
  auto [out1, info1] = suppress_aruco_regions(single.photo.image, single.mask, "DICT_4X4_250", 0, true, 10);
  // A lone marker without a layout says nothing of its board, so no region is erased although it
  // was asked for, and the patch erased above stays.
  EXPECT_EQ(info1["board_region_suppressed"], false);
  EXPECT_EQ(zeros_in(out1, {72, 100, 6, 6}), 0);
}

TEST(Suppression, PlatesFromTheBoardLayout) {
  // Corner board markers 221 (plate corner 0) and 225 (corner 1) of a 50 mm plate at (50, 50).
  auto s = scene(fixtures::board(50, 50, {221, 225, 229, 233}));
  auto spec = [](double x, double y) {
    // Offsets of the marker within its plate. With 18 mm markers 4 mm from the edge of a 50 mm
    // plate, the far ones start at 50 - 18 - 4 = 28.
    return Json{{"marker_size_mm", 18}, {"plate_size_mm", 50}, {"marker_x_mm", x}, {"marker_y_mm", y}};
  };
  // The plate starts at 200 px and its markers cover 16 to 88 and 112 to 184 px from there, so 100
  // to 107 falls in the gap between them.
  const cv::Rect plate_gap(200 + 100, 200 + 100, 8, 8);  // plate centre, between markers
  const cv::Rect outside_plate(200 - 20, 200 + 90, 8, 8);
  {
    MarkerBoardLayout layout = {{221, spec(4, 4)}, {225, spec(28, 4)}, {229, spec(28, 28)}, {233, spec(4, 28)}};
    auto [out, info] = suppress_aruco_regions(s.photo.image, s.mask, "DICT_4X4_250", 0, true, 0, layout);
    EXPECT_EQ(info["board_region_suppressed"], true);
    EXPECT_EQ(zeros_in(out, plate_gap), 64);
    EXPECT_EQ(zeros_in(out, {202, 202, 4, 4}), 16);  // plate corner, outside every marker
    EXPECT_EQ(zeros_in(out, outside_plate), 0);
  }
  {
    // Zero plate size: no board erasure for that marker; a non-number: union for it.
    MarkerBoardLayout layout = {{221, {{"marker_size_mm", 18}, {"plate_size_mm", 0}}},
                                {225, {{"marker_size_mm", "abc"}, {"plate_size_mm", 50}}}};
    auto [out, info] = suppress_aruco_regions(s.photo.image, s.mask, "DICT_4X4_250", 0, true, 0, layout);
    EXPECT_EQ(info["markers_detected"], 4);
    EXPECT_EQ(info["board_region_suppressed"], true);  // 225, 229, 233 by the union
    // With padding 0 the union is the marker quads alone. Even a convex hull around 225, 229 and
    // 233 would cover this patch, so a clear one shows that neither a hull nor a plate was drawn.
    EXPECT_EQ(zeros_in(out, plate_gap), 0);
  }
}

TEST(Suppression, RefusesAMaskOfAnotherSize) {
  auto s = scene({{221, 20, 20, 18}});
  // Half the size at the same 3:2 shape: even a mask that could be scaled to fit is refused, not
  // resized.
  const cv::Mat small(400, 600, CV_8UC1, cv::Scalar(255));
  EXPECT_THROW(suppress_aruco_regions(s.photo.image, small, "DICT_4X4_250", 0, false, 0), ValueError);
}
