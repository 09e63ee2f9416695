// The services of the marker modules that masks and tracing use, in one place.
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "utils/remnants/trace_internal.h"

namespace remnants::detail {

cv::Mat ellipse_kernel(double size) {
  const int s = std::max(1, int(size));
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(s, s));
}

double measure_mm_per_px(const std::string&, const std::optional<std::string>&,
                         const std::string&) {
  throw std::runtime_error("marker scale measurement is not available");
}

}  // namespace remnants::detail
