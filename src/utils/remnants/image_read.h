#pragma once
// Reading photos and masks with the decoded-pixel cap checked from the file header, so an
// oversized image is refused before any pixel buffer is allocated.
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

#include "platform/image/budget.h"
#include "platform/image/image.h"

namespace remnants {

// cv::imread with `flags`: an empty matrix when the file is missing or no image; an image
// whose header gives more than `max_pixels` pixels (or a side above image::kMaxSide) is
// image::TooLarge, naming its size and the cap.
cv::Mat read_image_capped(const std::string& path, int flags,
                          int64_t max_pixels = image::kDefaultMaxPixels);
// The same, holding the picture's share of the process's picture budget in `lease`
// (`bytes_per_pixel` for the picture and the caller's working copies) before decoding;
// image::BudgetRefused when the budget cannot give it.
cv::Mat read_image_budgeted(const std::string& path, int flags, int64_t bytes_per_pixel,
                            image::Lease& lease, int64_t max_pixels = image::kDefaultMaxPixels);

}  // namespace remnants
