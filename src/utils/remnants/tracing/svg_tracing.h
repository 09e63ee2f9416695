#pragma once
// Remnant tracing: outlines (with holes) of a mask, written as millimetre SVG with a JSON
// summary; the rectified scan region around a reference square; the segmentation of a
// rectified bed photo; and two complete pipelines (mask file to SVG, bed photo to SVG).
// Every operation runs to completion on the caller's thread and keeps no state.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "utils/remnants/models.h"

namespace remnants {

using PixelContour = std::vector<cv::Point>;
// Outer outline first, then its kept holes.
using ContourGroup = std::vector<PixelContour>;
// x_min_mm, y_min_mm, x_max_mm, y_max_mm: the rectangle a mask or rectified image covers.
using RoiBounds = std::array<double, 4>;

// A double as SVG attributes and summaries write it: shortest round-trip digits, positional
// for exponents -4..15 with at least one fraction digit, else 1e-06 / 1e+16; NaN, Infinity.
std::string number_text(double v);

// Outer outlines of `mask` that pass the shape filters, each simplified (Douglas-Peucker,
// epsilon max(0.1, simplify_px)), in the contour finder's order.
std::vector<PixelContour> extract_contours(const cv::Mat& mask, double min_area_px,
                                           double simplify_px, bool reject_border_touching,
                                           int64_t border_margin_px, double min_minor_axis_px,
                                           double min_solidity, double min_compactness,
                                           double max_area_ratio);
// The same outlines with their holes (preserve_holes), or as groups of one.
std::vector<ContourGroup> extract_contour_groups(const cv::Mat& mask, double min_area_px,
                                                 double simplify_px, bool reject_border_touching,
                                                 int64_t border_margin_px,
                                                 double min_minor_axis_px, double min_solidity,
                                                 double min_compactness, double max_area_ratio,
                                                 bool preserve_holes);

// Pixel points to millimetres: x / px_per_mm + x_min_mm, y / px_per_mm + y_min_mm.
std::vector<cv::Point2d> contour_points_mm(const PixelContour& contour, double px_per_mm,
                                           const RoiBounds& roi_bounds_mm);

// Writes one "part_NNN.svg" per non-empty group into `out_parts_dir`, then the combined
// document `out_svg`; returns one record per written part.
std::vector<DetectionResult> write_svg_paths(const std::vector<ContourGroup>& contour_groups,
                                             const std::string& out_svg,
                                             const std::string& out_parts_dir, double px_per_mm,
                                             const RoiBounds& roi_bounds_mm);

struct MaskToSvgParams {
  std::string mask_image_path;
  std::string out_svg;
  std::string out_parts_dir;
  std::string out_summary_json;
  std::string out_debug_dir;
  double min_area_px = 0.0;
  double simplify_px = 0.0;
  bool keep_border_touching = false;
  int64_t border_margin_px = 0;
  double mm_per_px = 0.0;
  bool auto_scale_from_markers = false;
  std::optional<std::string> scale_image_path;
  std::optional<std::string> scale_marker_meta_path;
  std::string marker_profile = "auto";
  bool preserve_holes = false;
};

// Traces a mask image file into SVG outlines with holes and writes the debug images
// "01_mask_binary.png", "02_mask_contours.png" and the TraceSummary, which it returns.
Json process_mask_to_svg(const MaskToSvgParams& p);

// Largest side of a rectified scan region, pixels.
constexpr int kMaxScanRoiSidePx = 20000;

struct ScanRoi {
  cv::Mat rectified;
  cv::Matx33d h_img_to_roi_px;
  RoiBounds roi_bounds_mm{};
};

// The square bed region (reference square plus margin) sampled at px_per_mm, white where the
// photo ends. A density, square or margin that is not finite, or a side above
// kMaxScanRoiSidePx, is a ValueError.
ScanRoi warp_to_scan_roi(const cv::Mat& image_bgr, const cv::Matx33d& h_img_to_mm,
                         double reference_square_mm, double px_per_mm, double margin_mm);

// Adaptive-threshold segmentation of a rectified photo; in fill mode the areas that the
// thresholded structure encloses (background reaching the image border is never enclosed).
cv::Mat segment_remnants(const cv::Mat& rectified_bgr, int64_t blur_ksize, int64_t morph_size,
                         int64_t adaptive_block_size, int64_t adaptive_c, bool invert,
                         bool fill_closed_regions, double edge_dilate_px);
// Clears the reference square (both corner rows and columns included) in `mask`.
void mask_out_reference_square(cv::Mat& mask, const RoiBounds& roi_bounds_mm,
                               double square_size_mm, double px_per_mm);
// Whether the plain mean of the contour's points lies on the square or within the pad.
bool is_inside_reference_zone(const PixelContour& contour, double px_per_mm,
                              const RoiBounds& roi_bounds_mm, double reference_square_mm,
                              double reference_zone_pad_mm);

// Numbers are kept as passed (an integer stays an integer in the summary).
struct RemnantPhotoParams {
  std::string image_path;
  std::string marker_metadata_path;
  std::string out_svg;
  std::string out_parts_dir;
  std::string out_summary_json;
  std::string out_debug_dir;
  Json px_per_mm;
  Json scan_margin_mm;
  Json min_area_mm2;
  Json simplify_mm;
  Json blur_ksize;
  Json morph_size;
  Json adaptive_block_size;
  Json adaptive_c;
  bool invert_threshold = false;
  bool reject_border_touching = false;
  Json border_margin_px;
  Json min_minor_axis_mm;
  Json min_solidity;
  Json min_compactness;
  Json max_area_ratio;
  Json reference_zone_pad_mm;
  bool fill_closed_regions = false;
  Json edge_dilate_px;
  std::optional<Json> camera_calibration;
};

// Bed photo with marker-cornered reference square -> outer outlines of the material around
// it in bed millimetres; writes the SVG files, four debug images and the summary.
Json process_remnants_photo(const RemnantPhotoParams& p);

void save_debug_visuals(const std::string& debug_dir, const cv::Mat& image_bgr,
                        const std::vector<std::pair<int, cv::Point2d>>& detected_centers,
                        const cv::Mat& rectified_bgr, const cv::Mat& mask,
                        const std::vector<PixelContour>& contours);

}  // namespace remnants
