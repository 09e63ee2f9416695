// The remnant photo pipeline: bed photo -> rectified scan region -> outlines in millimetres.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/remnants/common.h"
#include "utils/remnants/image_read.h"
#include "utils/remnants/tracing/svg_tracing.h"
#include "utils/remnants/tracing/trace_internal.h"

namespace remnants {

namespace {
// Used both for the downscaling and for the value reported in the summary, so the two cannot drift
// apart.
constexpr int kMaxProcessLongestSidePx = MAX_PROCESS_IMAGE_LONGEST_SIDE_PX;
}

// The marker picture is in the coordinates of the processed photo, the contour picture in those of
// the rectified region; each list must be paired with its own image.
void save_debug_visuals(const std::string& debug_dir, const cv::Mat& image_bgr,
                        const std::vector<std::pair<int, cv::Point2d>>& detected_centers,
                        const cv::Mat& rectified_bgr, const cv::Mat& mask,
                        const std::vector<PixelContour>& contours) {
  detail::make_dirs(debug_dir);
  // Copying a cv::Mat shares its pixels, so without the clone the circles would be drawn into the
  // caller's image.
  cv::Mat overlay = image_bgr.clone();
  const cv::Scalar red(0, 0, 255);
  for (const auto& [id, c] : detected_centers) {
    const int x = int(pyvalue::round_half_even(c.x)), y = int(pyvalue::round_half_even(c.y));
    cv::circle(overlay, {x, y}, 8, red, 2);
    cv::putText(overlay, "id:" + std::to_string(id), {x + 10, y - 10}, cv::FONT_HERSHEY_SIMPLEX,
                0.6, red, 2, cv::LINE_AA);
  }
  cv::Mat contours_vis = rectified_bgr.clone();
  cv::drawContours(contours_vis, contours, -1, red, 2);
  cv::imwrite(detail::join_path(debug_dir, "01_detected_markers.jpg"), overlay);
  cv::imwrite(detail::join_path(debug_dir, "02_rectified.jpg"), rectified_bgr);
  cv::imwrite(detail::join_path(debug_dir, "03_mask.jpg"), mask);
  cv::imwrite(detail::join_path(debug_dir, "04_contours.jpg"), contours_vis);
}

// Runs the steps in a fixed order, since each needs the one before: shrink, undistort, find the
// markers, rectify, segment, trace, write. Failures travel to the caller as exceptions.
Json process_remnants_photo(const RemnantPhotoParams& p) {
  using pyvalue::to_float;
  using pyvalue::to_int;
  // The photo and the decoder's copy; the work after it runs on a downscaled copy.
  image::Lease lease;
  // The lease is declared ahead of the images, so it is destroyed after them and covers them until
  // the function ends.
  const cv::Mat photo = read_image_budgeted(p.image_path, cv::IMREAD_COLOR, 6, lease);
  if (photo.empty()) throw FileNotFoundError("Could not read image: " + p.image_path);
  const auto [small, resize_scale] = detail::downscale_longest_side(photo, kMaxProcessLongestSidePx);
  const cv::Mat processed = detail::undistort(small, p.camera_calibration);
  const Json metadata = detail::load_marker_metadata(p.marker_metadata_path);
  const double square_mm = to_float(metadata.at("reference_square").at("size_mm"));
  // Estimated on the same shrunken and undistorted image that is warped below; a homography from
  // the full-size photo would not fit its pixels.
  const auto markers = detail::estimate_homography(processed, metadata);

  const double px_per_mm = to_float(p.px_per_mm);
  const ScanRoi roi = warp_to_scan_roi(processed, markers.h_img_to_mm, square_mm, px_per_mm,
                                       to_float(p.scan_margin_mm));
  cv::Mat mask = segment_remnants(roi.rectified, to_int(p.blur_ksize), to_int(p.morph_size),
                                  to_int(p.adaptive_block_size), to_int(p.adaptive_c),
                                  p.invert_threshold, p.fill_closed_regions,
                                  to_float(p.edge_dilate_px));
  // The square is blanked before tracing, so what is printed inside it does not turn into
  // outlines.
  mask_out_reference_square(mask, roi.roi_bounds_mm, square_mm, px_per_mm);
  // An area needs the scale twice and a length once: at 4 px per mm, 100 mm2 becomes 1600 px and 2
  // mm becomes 8 px.
  const double min_area_px = (to_float(p.min_area_mm2) * px_per_mm) * px_per_mm;
  const double simplify_px = to_float(p.simplify_mm) * px_per_mm;
  const double min_minor_px = to_float(p.min_minor_axis_mm) * px_per_mm;
  const auto contours = extract_contours(
      mask, min_area_px, simplify_px, p.reject_border_touching, to_int(p.border_margin_px),
      min_minor_px, to_float(p.min_solidity), to_float(p.min_compactness),
      to_float(p.max_area_ratio));
  // Second guard after the blanking: outlines whose centre still lies in the square, widened by
  // this pad, are left out.
  const double pad = to_float(p.reference_zone_pad_mm);
  std::vector<PixelContour> kept;
  for (const auto& c : contours)
    if (!is_inside_reference_zone(c, px_per_mm, roi.roi_bounds_mm, square_mm, pad))
      kept.push_back(c);
  std::vector<ContourGroup> groups;
  // Each outline becomes a group of its own without holes, the form write_svg_paths expects.
  for (const auto& c : kept) groups.push_back({c});
  const auto results = write_svg_paths(groups, p.out_svg, p.out_parts_dir, px_per_mm,
                                       roi.roi_bounds_mm);
  save_debug_visuals(p.out_debug_dir, processed, markers.detected, roi.rectified, mask, kept);

  Json parts = Json::array();
  for (const auto& r : results) parts.push_back(to_summary_json(r));
  const auto& b = roi.roi_bounds_mm;
  Json s = Json::object();
  s["image"] = p.image_path;
  // The size of the photo as it was read; the next entry gives the size the work was done at, and
  // the two differ by the resize scale.
  s["input_shape_px"] = Json{{"width", photo.cols}, {"height", photo.rows}};
  s["processing_shape_px"] = Json{{"width", processed.cols}, {"height", processed.rows}};
  s["input_resize_scale"] = resize_scale;
  s["max_process_longest_side_px"] = kMaxProcessLongestSidePx;
  s["marker_metadata"] = p.marker_metadata_path;
  s["output_svg"] = p.out_svg;
  s["output_parts_dir"] = p.out_parts_dir;
  s["debug_dir"] = p.out_debug_dir;
  s["detected_count"] = results.size();
  // From here to edge_dilate_px the settings are reported as the caller gave them, not as
  // converted for the steps above.
  s["px_per_mm"] = p.px_per_mm;
  s["scan_margin_mm"] = p.scan_margin_mm;
  s["reject_border_touching"] = p.reject_border_touching;
  s["border_margin_px"] = p.border_margin_px;
  s["min_minor_axis_mm"] = p.min_minor_axis_mm;
  s["min_solidity"] = p.min_solidity;
  s["min_compactness"] = p.min_compactness;
  s["max_area_ratio"] = p.max_area_ratio;
  s["reference_zone_pad_mm"] = p.reference_zone_pad_mm;
  s["fill_closed_regions"] = p.fill_closed_regions;
  s["edge_dilate_px"] = p.edge_dilate_px;
  s["roi_bounds_mm"] = Json{{"x_min", b[0]}, {"y_min", b[1]}, {"x_max", b[2]}, {"y_max", b[3]}};
  s["parts"] = std::move(parts);
  // Written after the SVG files and debug pictures, so a run that throws earlier writes no
  // summary.
  detail::write_summary(p.out_summary_json, s);
  return s;
}

}  // namespace remnants
