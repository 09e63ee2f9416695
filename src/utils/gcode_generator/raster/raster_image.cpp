/*
 * Carries a raster design from a data URL to a black and white bitmap and its preview markup.
 * Decoding yields grey pixels and an optional coverage plane, and toning, resampling and dithering
 * then work on that pair in this order. Rotation and resampling treat both planes alike, because
 * later steps look up coverage by the index of the grey pixel.
 */
#include "utils/gcode_generator/raster/raster_image.h"

#include <cmath>

#include "common/errors.h"
#include "common/pyvalue.h"

namespace gcode_generator {

RasterImage _decode_raster_image(const std::string& data_url) {
  const std::string bytes = image::data_url_bytes(data_url);
  // The decoder's picture, grey and coverage, and the turned, toned and resampled copies.
  image::Lease lease;
  // The budget is reserved before decoding allocates anything. The lease then travels with the
  // image, so the share stays taken until the last holder lets go.
  if (!bytes.empty()) lease = image::reserve_for(bytes, 12, "raster image");
  image::Decoded d = image::decode(bytes);
  return RasterImage{std::move(d.gray), std::move(d.alpha), std::make_shared<image::Lease>(std::move(lease))};
}

void _tone_raster_image(RasterImage& img, const RasterTone& tone) {
  if (tone.img_rot != 0) {
    // Clockwise as displayed is the library's counter-clockwise turn by the negative angle.
    double ccw = -static_cast<double>(tone.img_rot);
    // Only an oblique turn adds corners. A fully covered image needs a plane of 255 first, so that
    // the turn can fill the new corners with 0.
    if (!img.coverage && tone.img_rot % 90 != 0)
      img.coverage = image::Gray(img.gray.width, img.gray.height, 255);
    img.gray = image::rotate_expand(img.gray, ccw, 255);
    if (img.coverage) img.coverage = image::rotate_expand(*img.coverage, ccw, 0);
  }
  try {
    if (tone.brightness != 1.0) img.gray = image::enhance_brightness(img.gray, tone.brightness);
    if (tone.contrast != 1.0) img.gray = image::enhance_contrast(img.gray, tone.contrast);
  } catch (...) {
    // Enhancement is best effort: the image keeps what succeeded.
  }
  if (tone.invert) image::invert(img.gray);
  // This must follow the inversion, which turns white corners black. Ink is scaled by coverage
  // with rounding: grey 55 at coverage 128 has ink 200, scaled to 100, giving grey 155; coverage 0
  // always gives 255.
  if (img.coverage) {
    auto& g = img.gray.px;
    const auto& a = img.coverage->px;
    for (size_t i = 0; i < g.size(); ++i) {
      unsigned ink = 255u - g[i];
      g[i] = static_cast<uint8_t>(255u - (ink * a[i] + 127u) / 255u);
    }
  }
}

std::pair<int, int> _raster_target_size(double width_mm, double height_mm, double line_sp) {
  const double px_per_mm = 1.0 / line_sp;
  auto side = [&](double mm) -> int64_t {
    double v = mm * px_per_mm;
    // The range is checked while the value is still a double, since converting an oversized one to
    // an integer is undefined. It also bounds both sides, so w * h cannot overflow 64 bits.
    if (!std::isfinite(v) || std::fabs(v) > double(kMaxRasterPixels))
      throw ValueError("Raster design too large: " + pyvalue::repr_float(mm) + " mm at line spacing " +
                       pyvalue::repr_float(line_sp) + " mm");
    // 50 mm at 0.1 mm spacing gives 500 pixels; 0.04 mm rounds to 0 and is raised to 1.
    return std::max<int64_t>(1, pyvalue::round_half_even(v));
  };
  int64_t w = side(width_mm), h = side(height_mm);
  if (w * h > kMaxRasterPixels || w > image::kMaxSide || h > image::kMaxSide) {
    throw ValueError("Raster design too large: " + std::to_string(w) + "x" + std::to_string(h) +
                     " pixels (limit " + std::to_string(kMaxRasterPixels) + " pixels, " +
                     std::to_string(image::kMaxSide) + " per side)");
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

void _resample_raster_image(RasterImage& img, int w, int h) {
  if (img.gray.width == w && img.gray.height == h) return;
  img.gray = image::resize_lanczos(img.gray, w, h);
  if (img.coverage) img.coverage = image::resize_lanczos(*img.coverage, w, h);
}

image::Gray _dither_raster_image(const RasterImage& img, const std::string& dithering,
                                 int64_t threshold) {
  image::Gray dith;
  if (dithering == "floyd-steinberg") {
    dith = image::floyd_steinberg(img.gray);
  } else if (dithering == "bayer") {
    dith = image::bayer_dither(img.gray);
  } else {
    dith = image::threshold(img.gray, static_cast<int>(threshold));
  }
  // Dithering can spread dots into neighbouring paper, so pixels less than about half covered are
  // set white again. The coverage plane must have the bitmap's size here.
  if (img.coverage) {
    for (size_t i = 0; i < dith.px.size(); ++i)
      if (img.coverage->px[i] < 128) dith.px[i] = 255;
  }
  return dith;
}

std::string _raster_overlay_image(const image::Gray& dith, double width_mm, double height_mm,
                                  const std::string& overlay_img_tf) {
  // The picture is stretched to the design's size in millimetres regardless of its pixel ratio,
  // matching the resampled bitmap.
  std::string url = "data:image/png;base64," + image::base64_encode(image::encode_png(dith));
  return "<image href=\"" + url + "\" x=\"0\" y=\"0\" width=\"" + pyvalue::format_fixed(width_mm, 3) +
         "\" height=\"" + pyvalue::format_fixed(height_mm, 3) + "\" transform=\"" + overlay_img_tf +
         "\" preserveAspectRatio=\"none\" opacity=\"0.85\" style=\"image-rendering:pixelated\"/>";
}

std::string _raster_overlay_outline(const std::string& pts_str) {
  return "<polygon points=\"" + pts_str +
         "\" fill=\"none\" stroke=\"#c084fc\" stroke-width=\"0.8\" stroke-dasharray=\"3,2\" "
         "opacity=\"0.9\"/>";
}

}  // namespace gcode_generator
