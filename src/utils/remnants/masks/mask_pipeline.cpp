/*
 * Selects the pixels of a photo whose colour lies near that of a seed point and cleans the
 * selection into a 0/255 mask. The main function blurs, converts to Lab, measures each pixel's
 * distance to the mean seed colour and applies the threshold. Opening, closing, the area filter,
 * optional hole filling and marker erasing follow in that order, each working on the result of the
 * one before. Large pictures are released as soon as their last reader is done, so moving a step
 * can bring back memory or read an overwritten buffer. Files are written at the end.
 */
#include "utils/remnants/masks/mask_pipeline.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "utils/remnants/common.h"
#include "utils/remnants/image_read.h"
#include "utils/remnants/memory.h"
#include "utils/remnants/tracing/trace_internal.h"

namespace remnants {

// Out-of-range seeds are pulled to the nearest edge pixel, and fractions are cut off. The window
// is clipped, not shifted: radius 2 at column 0 covers columns 0 to 2, so the mean there rests on
// fewer pixels.
cv::Vec3f extract_seed_color_lab(const cv::Mat& lab_img, double seed_x, double seed_y,
                                 int64_t seed_radius_px) {
  const int h = lab_img.rows, w = lab_img.cols;
  const int cx = int(std::clamp(seed_x, 0.0, double(w - 1)));
  const int cy = int(std::clamp(seed_y, 0.0, double(h - 1)));
  const int64_t r = std::max<int64_t>(0, seed_radius_px);
  // The sums are done in 64 bits and clipped before narrowing, so a radius larger than an int can
  // hold still gives a window inside the image.
  const int x0 = int(std::max<int64_t>(0, cx - r)), x1 = int(std::min<int64_t>(w, cx + r + 1));
  const int y0 = int(std::max<int64_t>(0, cy - r)), y1 = int(std::min<int64_t>(h, cy + r + 1));
  if (x1 <= x0 || y1 <= y0) return lab_img.at<cv::Vec3f>(cy, cx);
  const cv::Scalar mean = cv::mean(lab_img(cv::Rect(x0, y0, x1 - x0, y1 - y0)));
  return {float(mean[0]), float(mean[1]), float(mean[2])};
}

cv::Mat remove_small_components(const cv::Mat& binary_mask, int64_t min_area_px) {
  const int64_t m = std::max<int64_t>(1, min_area_px);
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(binary_mask, labels, stats, centroids, 8, CV_32S);
  // A lookup table from label to output value. Label 0 is the background; the loop starts at 1, so
  // its entry stays 0.
  std::vector<uint8_t> keep(size_t(std::max(n, 1)), 0);
  for (int i = 1; i < n; ++i) keep[size_t(i)] = stats.at<int>(i, cv::CC_STAT_AREA) >= m ? 255 : 0;
  cv::Mat out(binary_mask.size(), CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    uint8_t* o = out.ptr<uint8_t>(y);
    for (int x = 0; x < labels.cols; ++x) o[x] = keep[size_t(l[x])];
  }
  return out;
}

cv::Mat fill_mask_holes(const cv::Mat& mask) {
  cv::Mat inverse;
  // The inversion flips bits, so the mask has to be strictly 0 or 255: a value of 1 would become
  // 254 and still count as unselected.
  cv::bitwise_not(mask, inverse);
  // Flooding from a frame around the image, not from the top-left pixel: a selected corner
  // does not make everything enclosed, and background reaching any edge is not a hole.
  const cv::Mat holes = detail::clear_border_connected(inverse);
  cv::Mat out;
  cv::bitwise_or(mask, holes, out);
  return out;
}

namespace {

// Normalises `dist` in place (it is dropped afterwards), so no second float image is made.
cv::Mat distance_picture(cv::Mat& dist) {
  cv::Mat& norm = dist;
  // Stretches the photo's own smallest and largest distance to 0 and 255. Grey levels of two
  // photos are thus not comparable, and the true distances are gone afterwards.
  cv::normalize(dist, norm, 0, 255, cv::NORM_MINMAX);
  cv::Mat out(dist.size(), CV_8UC1);
  for (int y = 0; y < norm.rows; ++y) {
    const float* s = norm.ptr<float>(y);
    uint8_t* o = out.ptr<uint8_t>(y);
    // Rounding in the stretch may leave a value slightly outside the range, and converting such a
    // float to uint8_t is undefined, hence the clamp.
    for (int x = 0; x < norm.cols; ++x) o[x] = uint8_t(std::clamp(s[x], 0.0f, 255.0f));
  }
  return out;
}

cv::Mat overlay_picture(const cv::Mat& image, const cv::Mat& mask, cv::Point seed) {
  // A plain Mat copy would share pixels with the photo, and the tint would then show up in the
  // input picture saved later.
  cv::Mat out = image.clone();
  const double tint[3] = {0, 220, 80};
  for (int y = 0; y < out.rows; ++y) {
    const uint8_t* m = mask.ptr<uint8_t>(y);
    cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
    for (int x = 0; x < out.cols; ++x) {
      if (!m[x]) continue;
      // Channels are in BGR order, so the tint is mostly green. A white pixel becomes (89, 232,
      // 141), for instance 0.35 * 255 + 0.65 * 220 = 232 for green.
      for (int c = 0; c < 3; ++c) o[x][c] = uint8_t(0.35 * o[x][c] + 0.65 * tint[c]);
    }
  }
  cv::circle(out, seed, 8, cv::Scalar(0, 0, 255), 2);
  return out;
}

// Has the same keys as the report of suppress_aruco_regions, so the summary keeps one shape
// whether or not suppression ran.
Json no_suppression() {
  return Json{{"markers_detected", 0}, {"marker_ids", Json::array()},
              {"board_region_suppressed", false}};
}

}  // namespace

Json prepare_color_similarity_mask(const ColorMaskParams& p) {
  const detail::HeavyPass pass;
  // The photo, its 8-bit Lab copy, the float distance picture, the masks and the overlays.
  image::Lease lease;
  // The lease is declared before the photo and so destroyed after it, on exceptions too.
  const cv::Mat image = read_image_budgeted(p.image_path, cv::IMREAD_COLOR, 14, lease);
  if (image.empty()) throw FileNotFoundError("Could not read image: " + p.image_path);
  const int h = image.rows, w = image.cols;
  const int64_t sx = p.seed_x ? *p.seed_x : w / 2;
  const int64_t sy = p.seed_y ? *p.seed_y : h / 2;

  const int k = ensure_odd(double(p.pre_blur_ksize), 1);
  // Lab stays 8-bit: its values as floats are exact, so the distances come out the same
  // without a 12-byte-a-pixel float copy.
  cv::Mat lab8;
  {
    cv::Mat work;
    if (k > 1) cv::GaussianBlur(image, work, cv::Size(k, k), 0);
    else work = image;
    cv::cvtColor(work, lab8, cv::COLOR_BGR2Lab);
  }
  cv::Vec3f seed;
  {
    // The seed patch as extract_seed_color_lab takes it from the float image.
    const int cx = int(std::clamp(double(sx), 0.0, double(w - 1)));
    const int cy = int(std::clamp(double(sy), 0.0, double(h - 1)));
    const int64_t r = std::max<int64_t>(0, p.seed_radius_px);
    const int x0 = int(std::max<int64_t>(0, cx - r)), x1 = int(std::min<int64_t>(w, cx + r + 1));
    const int y0 = int(std::max<int64_t>(0, cy - r)), y1 = int(std::min<int64_t>(h, cy + r + 1));
    cv::Mat patch;
    lab8(cv::Rect(x0, y0, x1 - x0, y1 - y0)).convertTo(patch, CV_32F);
    // The seed is given relative to the patch. For column 100 and radius 3 the patch spans 97 to
    // 103 and the seed sits at 3, so the same radius covers exactly the patch, and only that patch
    // is converted to float.
    seed = extract_seed_color_lab(patch, double(cx - x0), double(cy - y0), r);
  }

  cv::Mat dist(h, w, CV_32FC1);
  cv::Mat raw(h, w, CV_8UC1);
  for (int y = 0; y < h; ++y) {
    const cv::Vec3b* l = lab8.ptr<cv::Vec3b>(y);
    float* d = dist.ptr<float>(y);
    uint8_t* r = raw.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      const float a = float(l[x][0]) - seed[0], b = float(l[x][1]) - seed[1],
                  c = float(l[x][2]) - seed[2];
      // Distances are in OpenCV's 8-bit Lab units, where L is scaled to 0..255, and the threshold
      // is in those units too. A difference of 10 in each channel gives 17.3 and passes the
      // default of 18; 11 in each gives 19.1 and does not.
      d[x] = std::sqrt(a * a + b * b + c * c);
      r[x] = double(d[x]) <= p.color_distance_threshold ? 255 : 0;
    }
  }
  lab8.release();
  // Only its picture is kept past this point.
  const cv::Mat dist_pic = distance_picture(dist);
  dist.release();

  const int64_t open = std::max<int64_t>(1, p.mask_open_size);
  const int64_t close = std::max<int64_t>(1, p.mask_close_size);
  // The clone keeps the thresholded mask as it is for the third debug image while the cleaning
  // works on the copy.
  cv::Mat mask = raw.clone();
  // Opening comes first to remove specks; closing first could join them to the region. A size of 1
  // or less skips the step.
  if (open > 1) cv::morphologyEx(mask, mask, cv::MORPH_OPEN, detail::ellipse_kernel(double(open)));
  if (close > 1)
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, detail::ellipse_kernel(double(close)));
  mask = remove_small_components(mask, p.min_component_area_px);
  // Holes are filled before the markers are erased. The other way round, an erased marker enclosed
  // by selected pixels would count as a hole and be selected again.
  if (p.fill_holes) mask = fill_mask_holes(mask);

  Json suppression = no_suppression();
  if (p.exclude_aruco_marker_region) {
    // Markers are searched in the unblurred photo, whose size the mask shares, as the call
    // requires.
    auto [cleared, info] = detail::suppress_markers(
        image, mask, p.aruco_dictionary, p.marker_padding_px, p.suppress_marker_board,
        p.marker_board_padding_px, p.marker_board_layout);
    mask = std::move(cleared);
    suppression = std::move(info);
  }

  detail::make_parent_dirs(p.out_mask_path);
  detail::make_dirs(p.out_debug_dir);
  detail::make_parent_dirs(p.out_summary_json);
  cv::imwrite(p.out_mask_path, mask);
  // Only the drawn point is clamped; the summary reports the seed as requested or defaulted.
  const cv::Point seed_pt(int(std::clamp<int64_t>(sx, 0, w - 1)), int(std::clamp<int64_t>(sy, 0, h - 1)));
  const cv::Mat overlay = overlay_picture(image, mask, seed_pt);
  cv::imwrite(detail::join_path(p.out_debug_dir, "01_input.jpg"), image);
  cv::imwrite(detail::join_path(p.out_debug_dir, "02_distance.jpg"), dist_pic);
  cv::imwrite(detail::join_path(p.out_debug_dir, "03_raw_mask.jpg"), raw);
  cv::imwrite(detail::join_path(p.out_debug_dir, "04_clean_mask.jpg"), mask);
  cv::imwrite(detail::join_path(p.out_debug_dir, "05_overlay.jpg"), overlay);

  // Counted after marker erasing, so coverage describes the mask as written.
  const int64_t selected = cv::countNonZero(mask);
  const int64_t total = int64_t(h) * int64_t(w);
  Json settings = Json::object();
  settings["color_distance_threshold"] = p.color_distance_threshold;
  // Blur, opening and closing sizes are recorded as applied, after adjustment, and not as passed
  // in.
  settings["pre_blur_ksize"] = k;
  settings["mask_open_size"] = open;
  settings["mask_close_size"] = close;
  settings["min_component_area_px"] = p.min_component_area_px;
  settings["fill_holes"] = p.fill_holes;
  settings["exclude_aruco_marker_region"] = p.exclude_aruco_marker_region;
  settings["aruco_dictionary"] = p.aruco_dictionary;
  settings["marker_padding_px"] = p.marker_padding_px;
  settings["suppress_marker_board"] = p.suppress_marker_board;
  settings["marker_board_padding_px"] = p.marker_board_padding_px;
  Json summary = Json::object();
  summary["mode"] = "mask-only";
  summary["image"] = p.image_path;
  summary["mask"] = p.out_mask_path;
  summary["debug_dir"] = p.out_debug_dir;
  summary["seed"] = Json{{"x", sx}, {"y", sy}, {"radius_px", p.seed_radius_px}};
  summary["settings"] = std::move(settings);
  summary["marker_suppression"] = std::move(suppression);
  summary["stats"] = Json{{"width_px", w},
                          {"height_px", h},
                          {"selected_px", selected},
                          {"total_px", total},
                          {"coverage", total ? double(selected) / double(total) : 0.0}};
  detail::write_summary(p.out_summary_json, summary);
  return summary;
}

}  // namespace remnants
