// Image readers and bitmap tracing: header reading (also the TIFF headers for OpenCV's decoder), the image data's
// size against the header (PNG, GIF), the grey and RGBA decoders (OpenCV and
// stb_image), thresholding, the enclosed-hole fill and both potrace modes, on any bytes.
// Pixel caps are small so every input stays quick; the caps themselves are what is tested.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/image/budget.h"
#include "platform/image/image.h"
#include "platform/image/rgba.h"
#include "platform/trace/trace.h"
#include "utils/dxf_processor/dxf_processor.h"

namespace {
constexpr int64_t kMaxPixels = 256 * 256;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    image::read_header(bytes);
  } catch (const std::exception&) {
  }
  try {
    image::read_cv_header(bytes);
  } catch (const std::exception&) {
  }
  try {
    image::check_image_data(bytes);
  } catch (const std::exception&) {
  }
  try {
    image::Lease lease = image::reserve_for(bytes, 8, "bitmap");
  } catch (const std::exception&) {
  }
  try {
    image::Decoded d = image::decode(bytes, kMaxPixels);
    if (d.gray.px.size() != size_t(d.gray.width) * size_t(d.gray.height)) __builtin_trap();
  } catch (const std::exception&) {
  }
  try {
    const image::Rgba img = image::decode_rgba(bytes, kMaxPixels);
    if (img.px.size() != size_t(img.width) * size_t(img.height) * 4) __builtin_trap();
    trace::Bitmap ink = trace::threshold_rgba(img.width, img.height, img.px);
    trace::Bitmap filled = ink;
    dxf_processor::DXFProcessor::_fill_enclosed_holes(filled);
    for (const char* mode : {"spline", "polygon"}) {
      trace::Settings s;
      s.mode = mode;
      try {
        trace::trace_bitmap(filled, s);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  try {
    image::base64_decode(bytes);
  } catch (const std::exception&) {
  }
  return 0;
}
