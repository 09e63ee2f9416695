#pragma once
// The colour-similarity mask: every pixel of a bed photo whose Lab colour is close to the
// colour under a seed point, cleaned (opening, closing, small components, optional hole
// filling) and with the ArUco markers erased; written with five debug images and a summary.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "utils/remnants/markers/marker_detection.h"

namespace remnants {

struct ColorMaskParams {
  std::string image_path;
  std::string out_mask_path;
  std::string out_debug_dir;
  std::string out_summary_json;
  std::optional<int64_t> seed_x;  // absent: the image centre
  std::optional<int64_t> seed_y;
  int64_t seed_radius_px = 0;
  double color_distance_threshold = 18.0;
  int64_t pre_blur_ksize = 5;
  int64_t mask_open_size = 3;
  int64_t mask_close_size = 5;
  int64_t min_component_area_px = 0;
  bool fill_holes = false;
  bool exclude_aruco_marker_region = true;
  std::string aruco_dictionary = "DICT_4X4_250";
  int64_t marker_padding_px = 16;
  bool suppress_marker_board = true;
  int64_t marker_board_padding_px = 22;
  std::optional<MarkerBoardLayout> marker_board_layout;
};

// Writes the mask, "01_input.jpg" .. "05_overlay.jpg" and the MaskSummary, which it returns.
// An unreadable photo is a FileNotFoundError "Could not read image: <path>"; one above the
// decoded-pixel cap is image::TooLarge. Nothing is written before the mask is complete.
Json prepare_color_similarity_mask(const ColorMaskParams& p);

// Mean Lab colour of the (2r + 1)-square around the seed clipped into the image (CV_32FC3).
cv::Vec3f extract_seed_color_lab(const cv::Mat& lab_img, double seed_x, double seed_y,
                                 int64_t seed_radius_px);
// Only the 8-connected components of at least max(1, min_area_px) pixels, as 255.
cv::Mat remove_small_components(const cv::Mat& binary_mask, int64_t min_area_px);
// The mask plus every unselected region that does not reach the image border.
cv::Mat fill_mask_holes(const cv::Mat& mask);

}  // namespace remnants
