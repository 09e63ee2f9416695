/*
 * Turns floating-point sizes into valid integer ones for OpenCV kernels and resizing; a NaN or
 * infinite size throws before any conversion.
 */
#include "utils/remnants/common.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "common/pyvalue.h"

namespace remnants {

namespace {
int64_t trunc_int(double v) {
  if (!std::isfinite(v)) throw std::invalid_argument("cannot convert float to integer");
  return int64_t(std::trunc(v));
}
}  // namespace

// The minimum is applied before the parity step, so the result may exceed it by one: 6.9 becomes
// 6, then 7, and -4 with minimum 2 gives 3.
int ensure_odd(double v, int minimum) {
  int64_t x = std::max<int64_t>(minimum, trunc_int(v));
  return int(pyvalue::floor_mod(x, int64_t(2)) == 1 ? x : x + 1);
}

cv::Mat kernel(double size) {
  const int s = int(std::max<int64_t>(1, trunc_int(size)));
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(s, s));
}

std::pair<cv::Mat, double> downscale_image_longest_side(const cv::Mat& image,
                                                        double target_longest_side_px) {
  if (image.dims < 2) throw std::invalid_argument("image has fewer than two dimensions");
  const int h = image.rows, w = image.cols;
  const int longest = std::max(h, w);
  const int64_t target = trunc_int(target_longest_side_px);
  // The returned matrix shares its pixels with the input here, so drawing on it changes both.
  if (target <= 0 || longest <= target) return {image, 1.0};
  const double scale = double(target) / double(longest);
  // For 4000 x 3000 and target 1500 the scale is 0.375, giving 1500 x 1125; the floor of 1 keeps a
  // very thin image from losing a side.
  const int new_w = int(std::max<int64_t>(1, pyvalue::round_half_even(w * scale)));
  const int new_h = int(std::max<int64_t>(1, pyvalue::round_half_even(h * scale)));
  cv::Mat out;
  cv::resize(image, out, cv::Size(new_w, new_h), 0, 0, cv::INTER_AREA);
  return {out, scale};
}

}  // namespace remnants
