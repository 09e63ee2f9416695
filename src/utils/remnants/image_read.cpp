#include "utils/remnants/image_read.h"

#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

// Header reading only; the decoding itself is OpenCV's.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include "stb_image.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace remnants {

cv::Mat read_image_capped(const std::string& path, int flags, int64_t max_pixels) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (bytes.empty()) return {};
  int w = 0, h = 0, comp = 0;
  // Formats stb cannot read the header of (TIFF, WebP) fall back to OpenCV's own limits.
  if (bytes.size() <= size_t(INT32_MAX) &&
      stbi_info_from_memory(bytes.data(), int(bytes.size()), &w, &h, &comp)) {
    const int64_t pixels = int64_t(w) * int64_t(h);
    if (pixels > max_pixels || w > image::kMaxSide || h > image::kMaxSide)
      throw image::TooLarge(fmt::format("image of {} x {} pixels is above the cap of {} pixels",
                                        w, h, max_pixels));
  }
  try {
    return cv::imdecode(bytes, flags);
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace remnants
