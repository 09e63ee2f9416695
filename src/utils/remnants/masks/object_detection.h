#pragma once
// Object instance detection for engraving on objects: the regions of a colour mask that look
// like the object the operator selected, measured in bed millimetres through the image-to-bed
// homography, ordered across the bed. Pure functions; no files, no state.
#include <array>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/remnants/models.h"

namespace remnants {

struct ObjectDetectionOptions {
  std::optional<std::array<double, 4>> seed_rect_px;  // x, y, w, h; asks for template mode
  double area_ratio_tolerance = 3.0;
  double shape_match_threshold = 0.5;
  double min_area_mm2 = 10.0;
  double max_area_mm2 = 0.0;                          // 0 or less: no upper limit
  std::optional<double> expected_aspect_ratio;
  double aspect_ratio_tolerance = 0.35;
};

// `mask`: one channel or BGR, object where grey > 127; empty gives an empty list.
std::vector<ObjectInstance> detect_object_instances(const cv::Mat& mask,
                                                    const cv::Matx33d& h_img_to_mm,
                                                    const ObjectDetectionOptions& opt = {});

// The building blocks. Point arrays (cv::Mat) are read as N x 2 of any layout; an empty
// matrix stands for an absent contour.
double _normalize_angle_from_rect(double width, double height, double angle_deg);
// Into [-180, 180) by whole turns; NaN for a non-finite angle.
double _wrap_signed_angle(double angle_deg);
std::optional<double> _contour_direction_signature(const cv::Mat& contour_mm, double angle_deg);
std::optional<int> _contour_tip_sign(const cv::Mat& contour_mm, double angle_deg);
// N x 2 32-bit float points in the target plane.
cv::Mat _perspective_points(const cv::Mat& points, const cv::Matx33d& h);
// Index into `contours` of the outline whose box covers the seed rectangle best (>= 5 %).
std::optional<size_t> _find_template_contour_from_seed(
    const std::vector<std::vector<cv::Point>>& contours, int sx, int sy, int sw, int sh);
bool _contour_touches_border(const cv::Mat& contour_px, int width, int height,
                             int margin_px = 1);

}  // namespace remnants
