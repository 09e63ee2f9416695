// Object instance detection: the orientation and template helpers as tables, and whole
// detections on synthetic masks with known poses.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "utils/remnants/masks/object_detection.h"

using namespace remnants;

namespace {

cv::Mat pts(std::vector<cv::Point2d> p) { return cv::Mat(p, true); }

const cv::Matx33d kHalf(0.5, 0, 0, 0, 0.5, 0, 0, 0, 1);

// A key: shaft 60 x 10 px, head 20 x 30 px at the +x end; bounding box centred on `c`.
void draw_key(cv::Mat& m, cv::Point2d c, double angle_deg, double s = 1.0) {
  const std::vector<cv::Point2d> local{{-40, -5}, {20, -5}, {20, -15}, {40, -15},
                                       {40, 15},  {20, 15}, {20, 5},   {-40, 5}};
  const double a = angle_deg * M_PI / 180.0;
  std::vector<cv::Point> poly;
  for (const auto& p : local)
    poly.emplace_back(int(std::lround(c.x + s * (p.x * std::cos(a) - p.y * std::sin(a)))),
                      int(std::lround(c.y + s * (p.x * std::sin(a) + p.y * std::cos(a)))));
  cv::fillPoly(m, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255));
}

// Filled pixel rectangle whose traced polygon is w x h (so its area is w * h square pixels).
void draw_rect(cv::Mat& m, int x, int y, int w, int h) {
  cv::rectangle(m, cv::Point(x, y), cv::Point(x + w, y + h), cv::Scalar(255), -1);
}

double wrap(double a) { return _wrap_signed_angle(a); }

}  // namespace

TEST(Orientation, NormalizeAndWrapTable) {
  const std::tuple<double, double, double, double> rect[] = {
      {10, 20, 30, 120.0}, {20, 10, 30, 30.0}, {10, 10, -45, -45.0},
      {10, 20, 95, -175.0}, {5, 8, 90, -180.0}};
  for (auto [w, h, a, want] : rect) EXPECT_EQ(_normalize_angle_from_rect(w, h, a), want);
  const std::pair<double, double> wraps[] = {{180.0, -180.0}, {-180.0, -180.0}, {540.0, -180.0},
                                             {-540.0, -180.0}, {359.5, -0.5}, {-190.0, 170.0},
                                             {30.0 + 360.0 * 1000, 30.0}};
  for (auto [a, want] : wraps) EXPECT_EQ(_wrap_signed_angle(a), want) << a;
  // Non-finite angles give NaN, huge ones a remainder in range; both end.
  EXPECT_TRUE(std::isnan(_wrap_signed_angle(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(_wrap_signed_angle(std::numeric_limits<double>::quiet_NaN())));
  for (double big : {1e300, -1e300, 1e17, 3.0e9 + 0.25}) {
    const double w = _wrap_signed_angle(big);
    EXPECT_GE(w, -180.0) << big;
    EXPECT_LT(w, 180.0) << big;
  }
}

TEST(Orientation, SkewnessAndTipSign) {
  const cv::Mat three = pts({{0, 0}, {1, 0}, {10, 0}});
  EXPECT_NEAR(*_contour_direction_signature(three, 0.0), 0.68097, 1e-5);
  EXPECT_NEAR(*_contour_direction_signature(three, 180.0), -0.68097, 1e-5);
  EXPECT_FALSE(_contour_direction_signature(three, 90.0));
  EXPECT_FALSE(_contour_direction_signature(pts({{0, 0}, {10, 0}, {10, 5}, {0, 5}}), 0.0));
  EXPECT_FALSE(_contour_direction_signature(pts({{0, 0}, {10, 0}}), 0.0));
  EXPECT_FALSE(_contour_direction_signature(cv::Mat(), 0.0));

  const cv::Mat six = pts({{0, -10}, {0, 10}, {90, 2}, {100, 1}, {100, -1}, {90, -2}});
  EXPECT_EQ(_contour_tip_sign(six, 0.0), 1);
  EXPECT_EQ(_contour_tip_sign(six, 180.0), -1);
  EXPECT_FALSE(_contour_tip_sign(six, 90.0));
  EXPECT_FALSE(_contour_tip_sign(pts({{0, 0}, {100, 0}, {100, 20}, {0, 20}, {50, 0}}), 0.0));
  EXPECT_FALSE(_contour_tip_sign(pts({{0, -10}, {0, 10}, {100, 1}, {100, -1}}), 0.0));
  // The N x 1 x 2 layout of a contour is read the same.
  EXPECT_EQ(_contour_tip_sign(six.reshape(2, 6), 0.0), 1);
}

TEST(Orientation, PerspectivePointsAndBorderTest) {
  const std::vector<cv::Point> c{{1, 2}, {3, 4}, {5, 6}};
  const cv::Mat out = _perspective_points(cv::Mat(c), cv::Matx33d::eye());
  ASSERT_EQ(out.type(), CV_32F);
  ASSERT_EQ(out.size(), cv::Size(2, 3));
  EXPECT_EQ(out.at<float>(2, 0), 5.0f);
  EXPECT_EQ(out.at<float>(2, 1), 6.0f);
  const cv::Mat moved = _perspective_points(cv::Mat(c), cv::Matx33d(1, 0, 10, 0, 2, 0, 0, 0, 2));
  EXPECT_EQ(moved.at<float>(0, 0), 5.5f);
  EXPECT_EQ(moved.at<float>(0, 1), 2.0f);

  auto touch = [](double x, double y, int margin) {
    return _contour_touches_border(pts({{320, 240}, {x, y}}), 640, 480, margin);
  };
  EXPECT_TRUE(touch(2, 240, 2));
  EXPECT_FALSE(touch(3, 240, 2));
  EXPECT_TRUE(touch(320, 2, 2));
  EXPECT_TRUE(touch(637, 240, 2));
  EXPECT_FALSE(touch(636, 240, 2));
  EXPECT_TRUE(touch(320, 477, 2));
  EXPECT_FALSE(touch(1, 240, -4));
  EXPECT_TRUE(touch(0, 240, -4));
  EXPECT_TRUE(touch(639, 240, -4));
  EXPECT_TRUE(_contour_touches_border(pts({{1, 240}}), 640, 480));  // default margin 1
  EXPECT_FALSE(_contour_touches_border(pts({{2, 240}}), 640, 480));
  EXPECT_FALSE(_contour_touches_border(cv::Mat(), 640, 480, 2));
}

TEST(Orientation, TemplateChoiceBySeedCoverage) {
  auto box = [](int x, int y, int w, int h) {
    return std::vector<cv::Point>{{x, y}, {x, y + h}, {x + w, y + h}, {x + w, y}};
  };
  const std::vector<std::vector<cv::Point>> both{box(140, 140, 100, 100), box(90, 90, 40, 40)};
  EXPECT_EQ(_find_template_contour_from_seed(both, 100, 100, 50, 50), 1u);  // 0.36 over 0.04
  EXPECT_FALSE(_find_template_contour_from_seed({box(140, 140, 100, 100)}, 100, 100, 50, 50));
  EXPECT_FALSE(_find_template_contour_from_seed(both, 100, 100, 0, 50));
  const std::vector<std::vector<cv::Point>> twins{box(90, 90, 40, 40), box(90, 90, 40, 40)};
  EXPECT_EQ(_find_template_contour_from_seed(twins, 100, 100, 50, 50), 0u);
  EXPECT_FALSE(_find_template_contour_from_seed({box(100, 100, 1, 1)}, 100, 100, 50, 50));
}

TEST(DetectObjects, KeysAtKnownPosesFacingTheTemplatesWay) {
  cv::Mat m(600, 800, CV_8UC1, cv::Scalar(0));
  struct Pose {
    cv::Point2d c;
    double angle;
  } poses[] = {{{150, 120}, 20}, {{420, 140}, 200}, {{650, 300}, 75}, {{250, 420}, -100},
               {{550, 480}, 160}};
  for (const auto& p : poses) draw_key(m, p.c, p.angle);
  const double c = std::cos(0.2), s = std::sin(0.2);
  const cv::Matx33d perspective(0.5 * c, -0.5 * s, 10, 0.5 * s, 0.5 * c, 5, 2e-5, 1e-5, 1);
  for (const cv::Matx33d& h : {kHalf, perspective}) {
    ObjectDetectionOptions opt;
    opt.seed_rect_px = std::array<double, 4>{120, 100, 60.9, 40};  // over the first key
    const auto found = detect_object_instances(m, h, opt);
    ASSERT_EQ(found.size(), 5u);
    // Sorted by (y, x) of the centre: the poses' order by y.
    const int order[] = {0, 1, 2, 3, 4};
    double offset = 0;
    for (size_t i = 0; i < found.size(); ++i) {
      const auto& pose = poses[order[i]];
      EXPECT_EQ(found[i].index, int(i));
      EXPECT_TRUE(found[i].accepted);
      const cv::Vec3d mm = h * cv::Vec3d(pose.c.x, pose.c.y, 1.0);
      EXPECT_NEAR(found[i].centroid_mm.x, mm[0] / mm[2], 1.0);
      EXPECT_NEAR(found[i].centroid_mm.y, mm[1] / mm[2], 1.0);
      const double rel = wrap(found[i].angle_deg - pose.angle - (h == kHalf ? 0.0 : 11.459));
      if (i == 0) offset = rel;
      EXPECT_NEAR(wrap(rel - offset + 90.0) - 90.0, 0.0, 2.5) << "instance " << i;
    }
    if (h == kHalf) {
      EXPECT_NEAR(found[0].area_mm2, 300.0, 12.0);
      EXPECT_GE(found[0].angle_deg, -180.0);
      EXPECT_LT(found[0].angle_deg, 180.0);
    }
  }
  // Without a template no direction is turned: the flipped key keeps its long-side angle.
  const auto plain = detect_object_instances(m, kHalf, {});
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_NEAR(std::abs(wrap(plain[0].angle_deg - plain[1].angle_deg)), 0.0, 2.5);
}

TEST(DetectObjects, AreaRangeAspectAndBorderRules) {
  cv::Mat m(400, 600, CV_8UC1, cv::Scalar(0));
  draw_rect(m, 20, 20, 5, 8);      // 40 px^2 = 10.0 mm^2 exactly
  draw_rect(m, 60, 20, 5, 7);      // 8.75 mm^2
  draw_rect(m, 100, 20, 40, 50);   // 500.0 mm^2
  draw_rect(m, 200, 20, 41, 50);   // 512.5 mm^2
  auto count = [&](ObjectDetectionOptions o) { return detect_object_instances(m, kHalf, o).size(); };
  EXPECT_EQ(count({}), 3u);
  ObjectDetectionOptions capped;
  capped.max_area_mm2 = 500;
  EXPECT_EQ(count(capped), 2u);
  ObjectDetectionOptions negative;
  negative.min_area_mm2 = -5;
  EXPECT_EQ(count(negative), 4u);

  // Aspect 2.0 +- 25 %: long sides 30..50 px on a 20 px short side pass; one at the border
  // passes whatever its aspect.
  cv::Mat a(300, 700, CV_8UC1, cv::Scalar(0));
  const int longs[] = {29, 30, 40, 50, 52};
  for (int i = 0; i < 5; ++i) draw_rect(a, 40 + 100 * i, 100, 20, longs[i]);
  draw_rect(a, 0, 250, 20, 20);
  ObjectDetectionOptions aspect;
  aspect.expected_aspect_ratio = 2.0;
  aspect.aspect_ratio_tolerance = 0.25;
  const auto kept = detect_object_instances(a, kHalf, aspect);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_NEAR(kept[0].bbox_mm[3], 15.0, 1e-4);  // 30 px long: the ordering is by y, then x
  EXPECT_NEAR(kept[3].centroid_mm.y, 130.0, 1e-4);
  aspect.aspect_ratio_tolerance = -1;  // an exact match only, and the border one
  EXPECT_EQ(detect_object_instances(a, kHalf, aspect).size(), 2u);
  aspect.expected_aspect_ratio = 0.5;  // acts as 1.0
  aspect.aspect_ratio_tolerance = 0.01;
  EXPECT_EQ(detect_object_instances(a, kHalf, aspect).size(), 1u);
}

TEST(DetectObjects, TemplateAreaRatioAndBorderLeniency) {
  cv::Mat m(500, 900, CV_8UC1, cv::Scalar(0));
  draw_rect(m, 50, 50, 30, 40);    // template, 1200 px^2
  draw_rect(m, 150, 50, 18, 24);   // 432: ratio 0.36 passes
  draw_rect(m, 250, 50, 15, 20);   // 300: 0.25 fails
  draw_rect(m, 350, 50, 51, 68);   // 3468: 2.89 passes
  draw_rect(m, 500, 50, 54, 72);   // 3888: 3.24 fails
  draw_rect(m, 0, 300, 15, 20);    // 300 at the border: passes from 96 px^2
  draw_rect(m, 700, 300, 3, 3);    // tiny: no effect of min_area_mm2 in template mode
  ObjectDetectionOptions opt;
  opt.seed_rect_px = std::array<double, 4>{55, 55, 10, 10};
  opt.min_area_mm2 = 1e6;
  const auto found = detect_object_instances(m, kHalf, opt);
  ASSERT_EQ(found.size(), 4u);
  // Ordered by the centres' y: 62, 70, 84 and 310 px.
  EXPECT_NEAR(found[0].area_mm2, 108.0, 1e-3);
  EXPECT_NEAR(found[1].area_mm2, 300.0, 1e-3);
  EXPECT_NEAR(found[2].area_mm2, 867.0, 1e-3);
  EXPECT_NEAR(found[3].area_mm2, 75.0, 1e-3);
  // Ratio tolerance 0.5 acts as 1.0: only the template itself and the border one.
  opt.area_ratio_tolerance = 0.5;
  EXPECT_EQ(detect_object_instances(m, kHalf, opt).size(), 2u);
  // A seed over bare background falls back to area-range mode.
  opt.seed_rect_px = std::array<double, 4>{800, 450, 20, 20};
  opt.min_area_mm2 = 10;
  opt.area_ratio_tolerance = 3.0;
  EXPECT_EQ(detect_object_instances(m, kHalf, opt).size(), 6u);
}

TEST(DetectObjects, MaskInputs) {
  EXPECT_TRUE(detect_object_instances(cv::Mat(), kHalf).empty());
  cv::Mat grey(100, 100, CV_8UC1, cv::Scalar(0));
  cv::rectangle(grey, cv::Rect(10, 10, 30, 30), cv::Scalar(127), -1);
  cv::rectangle(grey, cv::Rect(50, 50, 30, 30), cv::Scalar(128), -1);
  cv::circle(grey, {25, 65}, 1, cv::Scalar(0), -1);
  const auto one = detect_object_instances(grey, kHalf);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0].centroid_mm.x, 32.25, 1e-4);
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  EXPECT_EQ(detect_object_instances(colour, kHalf).size(), 1u);
  // Equal y, different x: ordered by x; the contour is in pixels, as floats.
  cv::Mat row(100, 200, CV_8UC1, cv::Scalar(0));
  draw_rect(row, 120, 40, 20, 20);
  draw_rect(row, 20, 40, 20, 20);
  const auto two = detect_object_instances(row, kHalf);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_LT(two[0].centroid_mm.x, two[1].centroid_mm.x);
  EXPECT_EQ(two[0].contour_px.size(), 4u);
  EXPECT_EQ(two[0].contour_px[0], cv::Point2d(20, 40));
}
