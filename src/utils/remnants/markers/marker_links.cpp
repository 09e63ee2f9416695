// The services of the marker modules that masks and tracing use, in one place.
#include <opencv2/imgproc.hpp>

#include "utils/remnants/common.h"
#include "utils/remnants/markers/marker_detection.h"
#include "utils/remnants/tracing/trace_internal.h"

namespace remnants::detail {

cv::Mat ellipse_kernel(double size) { return kernel(size); }

// No calibration is passed on, so the estimate runs with that parameter's default of none and lens
// undistortion is not requested here.
double measure_mm_per_px(const std::string& image_path,
                         const std::optional<std::string>& marker_meta_path,
                         const std::string& marker_profile) {
  return estimate_mm_per_px_from_markers(image_path, marker_meta_path, marker_profile);
}

std::pair<cv::Mat, double> downscale_longest_side(const cv::Mat& image, int target_px) {
  return downscale_image_longest_side(image, target_px);
}

cv::Mat undistort(const cv::Mat& image_bgr, const std::optional<Json>& calibration) {
  return undistort_image_with_calibration(image_bgr, calibration);
}

Json load_marker_metadata(const std::string& path) { return load_metadata(path); }

// The Matx conversion copies the nine values as doubles, so the result does not share the Mat's
// buffer, and it asserts a 3x3 matrix: an empty one raises cv::Exception. The expected centres are
// dropped.
MarkerHomography estimate_homography(const cv::Mat& image_bgr, const Json& metadata) {
  const HomographyResult r = estimate_homography_image_to_mm(image_bgr, metadata);
  MarkerHomography out;
  out.h_img_to_mm = cv::Matx33d(r.h_img_to_mm);
  // items() yields the centres in first-occurrence order with each ID once, and that order carries
  // over. IDs narrow from 64 bits to int.
  for (const auto& [id, c] : r.detected.items()) out.detected.emplace_back(int(id), c);
  return out;
}

// Paddings arrive as whole pixels and are widened to double. The layout passes through as it is,
// absent included.
std::pair<cv::Mat, Json> suppress_markers(
    const cv::Mat& image_bgr, const cv::Mat& mask, const std::string& dictionary_name,
    int64_t marker_padding_px, bool suppress_board_region, int64_t board_padding_px,
    const std::optional<std::map<int64_t, Json>>& marker_board_layout) {
  return suppress_aruco_regions(image_bgr, mask, dictionary_name, double(marker_padding_px),
                                suppress_board_region, double(board_padding_px),
                                marker_board_layout);
}

}  // namespace remnants::detail
