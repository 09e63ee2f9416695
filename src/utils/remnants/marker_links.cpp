// The services of the marker modules that masks and tracing use, in one place.
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "utils/remnants/trace_internal.h"

namespace remnants::detail {

// Truncates rather than rounds: 4.9 gives a 4 x 4 kernel, and 0.5 or a negative size gives 1 x 1,
// since OpenCV needs a positive side.
cv::Mat ellipse_kernel(double size) {
  const int s = std::max(1, int(size));
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(s, s));
}

// Throws whatever the arguments, so a caller gets an exception and never a number it could take
// for a scale.
double measure_mm_per_px(const std::string&, const std::optional<std::string>&,
                         const std::string&) {
  throw std::runtime_error("marker scale measurement is not available");
}

}  // namespace remnants::detail

namespace remnants::detail {

// Like the three functions after it, throws before looking at its input, so a caller that can go
// on without markers has to catch std::runtime_error.
std::pair<cv::Mat, double> downscale_longest_side(const cv::Mat&, int) {
  throw std::runtime_error("marker services are not available");
}
cv::Mat undistort(const cv::Mat&, const std::optional<Json>&) {
  throw std::runtime_error("marker services are not available");
}
Json load_marker_metadata(const std::string&) {
  throw std::runtime_error("marker services are not available");
}
MarkerHomography estimate_homography(const cv::Mat&, const Json&) {
  throw std::runtime_error("marker services are not available");
}

}  // namespace remnants::detail

namespace remnants::detail {

// No mask comes back, not even the one passed in.
std::pair<cv::Mat, Json> suppress_markers(
    const cv::Mat&, const cv::Mat&, const std::string&, int64_t, bool, int64_t,
    const std::optional<std::map<int64_t, Json>>&) {
  throw std::runtime_error("marker services are not available");
}

}  // namespace remnants::detail
