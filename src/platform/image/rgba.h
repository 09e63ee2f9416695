#pragma once
// Colour decoding for the bitmap tracer and the content bounds: 8-bit RGBA pixels and
// whether the image carries transparency at all.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/image/image.h"

namespace image {

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;    // row-major R, G, B, A
  bool transparency = false;  // an alpha channel, a PNG transparency chunk or a GIF transparent colour
  const uint8_t* at(int x, int y) const { return &px[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// PNG, JPEG, BMP, WebP and GIF (first frame) as RGBA (opaque images get alpha 255). The
// format and the pixel cap are checked from the header before anything is decoded.
Rgba decode_rgba(std::string_view bytes, int64_t max_pixels = kDefaultMaxPixels);

}  // namespace image
