#pragma once
// Small image helpers shared by the marker, mask and tracing modules.
#include <utility>

#include <opencv2/core.hpp>

namespace remnants {

// The longest image side, in pixels, at which photos are processed.
inline constexpr int MAX_PROCESS_IMAGE_LONGEST_SIDE_PX = 1500;

// An odd integer of at least `minimum`: v truncated, raised to minimum, plus one when even.
int ensure_odd(double v, int minimum = 1);

// The s x s elliptic structuring element, s = max(1, trunc(size)); even sizes stay even.
cv::Mat kernel(double size);

// The image shrunk (INTER_AREA) so its longest side is the target, with the nominal factor;
// the image itself and 1.0 when it is no longer than the target or the target is <= 0.
std::pair<cv::Mat, double> downscale_image_longest_side(const cv::Mat& image,
                                                        double target_longest_side_px);

}  // namespace remnants
