#include "utils/remnants/image_read.h"

#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

namespace remnants {

cv::Mat read_image_capped(const std::string& path, int flags, int64_t max_pixels) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  image::HeaderInfo header;
  try {
    header = image::read_header(bytes);
  } catch (const image::DecodeError&) {
    return {};  // a format the platform does not read, or no image
  }
  if (header.width * header.height > max_pixels || header.width > image::kMaxSide ||
      header.height > image::kMaxSide)
    throw image::TooLarge(fmt::format("image of {} x {} pixels is above the cap of {} pixels",
                                      header.width, header.height, max_pixels));
  try {
    return cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), flags);
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace remnants
