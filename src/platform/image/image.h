#pragma once
// Greyscale image operations for raster engraving: decoding (OpenCV, GIF through stb_image),
// rotation with canvas expansion, tone enhancement, Lanczos resampling, dithering and PNG
// encoding. Images are plain 8-bit greyscale buffers, so callers need no OpenCV headers.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace image {

// Bytes that are no readable image (or no readable base64 text).
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An image whose pixel count exceeds the caller's cap; the message says by how much.
struct TooLarge : ValueError {
  using ValueError::ValueError;
};

struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;  // row-major, width * height

  Gray() = default;
  Gray(int w, int h, uint8_t fill = 0) : width(w), height(h), px(size_t(w) * size_t(h), fill) {}
  uint8_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
  uint8_t& at(int x, int y) { return px[size_t(y) * size_t(width) + size_t(x)]; }
  friend bool operator==(const Gray&, const Gray&) = default;
};

// Base64 as the lenient decoders read it: characters outside the alphabet are skipped, data
// after a complete padding is ignored; a dangling quantum (bad padding) is a DecodeError.
std::string base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
// The bytes of a data URL: base64 text after the first ","; the header is not examined.
std::string data_url_bytes(std::string_view url);

struct Decoded {
  Gray gray;                  // alpha already composited onto white
  std::optional<Gray> alpha;  // coverage 0..255, only for images with transparency
};

constexpr int64_t kDefaultMaxPixels = 64'000'000;
// Longest side accepted, whatever the pixel count (keeps filter tables small).
constexpr int64_t kMaxSide = 200'000;

enum class ImageFormat { Png, Jpeg, Gif, Bmp, WebP, Tiff };
struct HeaderInfo {
  ImageFormat format;
  int64_t width = 0;
  int64_t height = 0;
};
// Format and size read from the header alone. Any other format, or a header that cannot be
// read, is a DecodeError.
HeaderInfo read_header(std::string_view bytes);
// The same for bytes that go to cv::imdecode itself (camera calibration): the formats
// OpenCV's decoder reads here, those of read_header but GIF, and TIFF.
HeaderInfo read_cv_header(std::string_view bytes);
// Inflated image data accepted past what a picture's header declares.
constexpr uint64_t kImageDataSlack = uint64_t(1) << 20;
// DecodeError when a picture's compressed data expands to more than its header declares
// (a PNG's rows, the pixels of a GIF's first frame) by over kImageDataSlack; the decoders
// would expand all of it. Stops
// inflating at that bound, so it costs no more than the rows themselves: call it once the
// header's size is within the pixel cap. Every caller that hands bytes to a decoder checks
// them first (decode and decode_rgba do).
void check_image_data(std::string_view bytes);
// TooLarge when w x h is above `max_pixels` or a side above kMaxSide; DecodeError when a
// side is zero.
void check_pixels(int64_t w, int64_t h, int64_t max_pixels = kDefaultMaxPixels);

// Decodes PNG, JPEG, BMP, WebP (OpenCV) and GIF (first frame, stb_image) to 8-bit greyscale;
// other formats are a DecodeError. More than `max_pixels` pixels, or a side above kMaxSide,
// is TooLarge, checked from the header before any pixel is decoded.
Decoded decode(std::string_view bytes, int64_t max_pixels = kDefaultMaxPixels);

// Counter-clockwise rotation by `angle_deg` about the centre with nearest-neighbour samples;
// the canvas grows to hold the whole result and the added area gets `fill`. A canvas above
// `max_pixels` is TooLarge (a long thin image turned 45 degrees grows enormously).
Gray rotate_expand(const Gray& img, double angle_deg, uint8_t fill,
                   int64_t max_pixels = 3 * kDefaultMaxPixels);

// Brightness: every value scaled by `factor` (0 gives black).
Gray enhance_brightness(const Gray& img, double factor);
// Contrast: values moved away from (factor > 1) or toward the image's mean grey level.
Gray enhance_contrast(const Gray& img, double factor);
void invert(Gray& img);

// Lanczos (a = 3) resampling to exactly w by h; the filter support widens by the scale factor
// when shrinking, so downscaling averages instead of aliasing.
Gray resize_lanczos(const Gray& img, int w, int h);

// One bit per pixel, values 0 and 255.
Gray floyd_steinberg(const Gray& img);      // weights 7/3/5/1, left to right, threshold 128
Gray bayer_dither(const Gray& img);         // 4x4 ordered: white when 16*v > 255*M[y%4][x%4]
Gray threshold(const Gray& img, int t);     // white when v > t

// Greyscale PNG, highest compression; one bit per pixel when only 0 and 255 occur.
std::string encode_png(const Gray& img);

}  // namespace image
