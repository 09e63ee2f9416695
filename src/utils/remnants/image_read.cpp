/*
 * Decodes image files in stages of rising cost: bytes, header, size limits, data check, optional
 * memory reservation, then pixels. Both public functions run the same private routine and differ
 * only in whether a lease is passed.
 */
#include "utils/remnants/image_read.h"

#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "platform/files/regular_file.h"

namespace remnants {

namespace {

cv::Mat read(const std::string& path, int flags, int64_t max_pixels, int64_t bytes_per_pixel, image::Lease* lease) {
  regular_file::Stream in(path);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  image::HeaderInfo header;
  try {
    header = image::read_header(bytes);
    if (header.width * header.height > max_pixels || header.width > image::kMaxSide ||
        header.height > image::kMaxSide)
      throw image::TooLarge(fmt::format("image of {} x {} pixels is above the cap of {} pixels",
                                        header.width, header.height, max_pixels));
    image::check_image_data(bytes);  // only once the size is known to be within the cap
  } catch (const image::DecodeError&) {
    return {};  // a format the platform does not read, no image, or a corrupt one
  }
  // Reserved outside both try blocks, so a refusal reaches the caller instead of looking like an
  // unreadable file. The lease belongs to the caller and stays held even when decoding then fails.
  if (lease) *lease = image::reserve_pixels(header.width, header.height, bytes_per_pixel, "picture");
  try {
    // The matrix wraps the bytes without copying them, so they must outlive the call; imdecode
    // only reads them, hence the const_cast.
    return cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())), flags);
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace

cv::Mat read_image_capped(const std::string& path, int flags, int64_t max_pixels) {
  // With a null lease the 0 bytes per pixel is never used.
  return read(path, flags, max_pixels, 0, nullptr);
}

cv::Mat read_image_budgeted(const std::string& path, int flags, int64_t bytes_per_pixel,
                            image::Lease& lease, int64_t max_pixels) {
  return read(path, flags, max_pixels, bytes_per_pixel, &lease);
}

}  // namespace remnants
