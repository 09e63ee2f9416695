#pragma once
// Helpers shared by the mask and tracing modules; not part of their public interface.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include <opencv2/core.hpp>

#include "common/json.h"

namespace remnants::detail {

// max(bound, v) and min(bound, v): v wins only when strictly beyond the bound, so NaN keeps
// the bound.
double keep_max(double bound, double v);
double keep_min(double bound, double v);

void make_dirs(const std::string& dir);
void make_parent_dirs(const std::string& file);
void write_text_file(const std::string& path, const std::string& text);
// The summary JSON form: indent 2, ASCII escapes, no final newline; parent folder created.
void write_summary(const std::string& path, const Json& summary);
std::string join_path(const std::string& dir, const std::string& name);

// `img` (0/255) with every 255 region that is 4-connected to the image border set to 0, as
// if a 1-pixel frame of 255 surrounded it and were flooded: what stays 255 is enclosed.
cv::Mat clear_border_connected(const cv::Mat& img);

// The elliptic structuring element of max(1, int(size)) pixels a side.
cv::Mat ellipse_kernel(double size);
// The marker-measured scale of a photo in mm per pixel at its stored resolution.
double measure_mm_per_px(const std::string& image_path,
                         const std::optional<std::string>& marker_meta_path,
                         const std::string& marker_profile);

// downscale_image_longest_side: the image itself and 1.0, or the INTER_AREA reduction.
std::pair<cv::Mat, double> downscale_longest_side(const cv::Mat& image, int target_px);
cv::Mat undistort(const cv::Mat& image_bgr, const std::optional<Json>& calibration);
Json load_marker_metadata(const std::string& path);
struct MarkerHomography {
  cv::Matx33d h_img_to_mm;
  // every detected marker id with its pixel centre, in detection order
  std::vector<std::pair<int, cv::Point2d>> detected;
};
MarkerHomography estimate_homography(const cv::Mat& image_bgr, const Json& metadata);

// suppress_aruco_regions of the marker services: the cleared mask and its
// MarkerSuppressionInfo record.
std::pair<cv::Mat, Json> suppress_markers(
    const cv::Mat& image_bgr, const cv::Mat& mask, const std::string& dictionary_name,
    int64_t marker_padding_px, bool suppress_board_region, int64_t board_padding_px,
    const std::optional<std::map<int64_t, Json>>& marker_board_layout);

}  // namespace remnants::detail
