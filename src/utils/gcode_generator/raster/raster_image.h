#pragma once
// A raster design's image made ready for the scan: decoded to grey, turned by the design's
// own rotation, toned, inverted, stretched to one pixel per line spacing and dithered.
//
// Paper never burns: transparent pixels and the corners added by an oblique turn are
// tracked as zero coverage and end white in the dithered bitmap, whatever the tone settings.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/budget.h"
#include "platform/image/image.h"

namespace gcode_generator {

// Bounds on one design: bitmap pixels after resampling.
inline constexpr int64_t kMaxRasterPixels = 64'000'000;

struct RasterImage {
  image::Gray gray;
  std::optional<image::Gray> coverage;  // 0..255; none when every pixel is covered
  std::shared_ptr<image::Lease> lease;  // its share of the process's picture budget
};

struct RasterTone {
  double brightness = 1.0;
  double contrast = 1.0;
  bool invert = false;
  int64_t img_rot = 0;  // clockwise degrees, 0..359
};

// Throws image::DecodeError for anything that is no readable image (no comma, bad base64,
// unknown bytes); image::TooLarge past the decoded-pixel cap.
RasterImage _decode_raster_image(const std::string& data_url);

// Rotation, enhancement (failures ignored), inversion, paper restored where uncovered.
void _tone_raster_image(RasterImage& img, const RasterTone& tone);

// Pixel size of the design at the line pitch: max(1, round-half-even(mm / line_sp)). A
// bitmap above kMaxRasterPixels, or with a side above image::kMaxSide, is a ValueError.
std::pair<int, int> _raster_target_size(double width_mm, double height_mm, double line_sp);

// Lanczos resample to exactly (w, h) when the size differs.
void _resample_raster_image(RasterImage& img, int w, int h);

// "floyd-steinberg", "bayer", anything else the plain threshold; 0 burns, 255 does not.
image::Gray _dither_raster_image(const RasterImage& img, const std::string& dithering,
                                 int64_t threshold);

// The two preview fragments: the dithered design as a PNG data URL, and its dashed outline.
std::string _raster_overlay_image(const image::Gray& dith, double width_mm, double height_mm,
                                  const std::string& overlay_img_tf);
std::string _raster_overlay_outline(const std::string& pts_str);

}  // namespace gcode_generator
