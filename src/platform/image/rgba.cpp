// RGBA decoding over OpenCV, GIF through stb_image.
#include "platform/image/rgba.h"

#include <algorithm>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_GIF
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

namespace image {

namespace {

// Whether a GIF declares a transparent colour: a graphic control extension with its flag.
bool gif_declares_transparency(std::string_view b) {
  // The three bytes are the extension introducer, the graphic control label and a block size of 4,
  // so the byte after them holds the flags and its bit 0 marks a transparent colour. The bytes 21
  // F9 04 01 give true; with 00 last, the search resumes one byte further on. The bound p + 3
  // keeps a match at the very end from reading past the data.
  for (size_t p = b.find("\x21\xF9\x04"); p != std::string_view::npos && p + 3 < b.size();
       p = b.find("\x21\xF9\x04", p + 1))
    if (static_cast<unsigned char>(b[p + 3]) & 1) return true;
  return false;
}

Rgba decode_gif(std::string_view bytes, int64_t max_pixels) {
  // The dimensions are read and checked first, so an oversized picture is refused before stb_image
  // allocates its pixels.
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX));
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &n)) throw DecodeError("unreadable GIF");
  check_pixels(w, h, max_pixels);
  // The final 4 forces four channels whatever the file holds, which is why the copy below counts 4
  // bytes per pixel.
  stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &n, 4);
  if (!px) throw DecodeError(stbi_failure_reason() ? stbi_failure_reason() : "unreadable GIF");
  // The pixels are copied because the block belongs to stb_image and must go back through
  // stbi_image_free. The size_t casts keep the product out of int range limits.
  Rgba out{w, h, std::vector<uint8_t>(px, px + size_t(w) * size_t(h) * 4), false};
  stbi_image_free(px);
  out.transparency = gif_declares_transparency(bytes);
  return out;
}

}  // namespace

Rgba decode_rgba(std::string_view bytes, int64_t max_pixels) {
  if (bytes.empty()) throw DecodeError("no image data");
  HeaderInfo info = read_header(bytes);
  check_pixels(info.width, info.height, max_pixels);
  check_image_data(bytes);
  if (info.format == ImageFormat::Gif) return decode_gif(bytes, max_pixels);
  // This matrix only wraps the caller's bytes, without a copy.
  cv::Mat buf(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  cv::Mat m;
  try {
    // Unchanged mode keeps the alpha channel and the sample depth, which the default mode would
    // reduce to 8-bit BGR.
    m = cv::imdecode(buf, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& e) {
    throw DecodeError(e.what());
  }
  if (m.empty()) throw DecodeError("unreadable image");
  // The decoded size is checked again because it, not the header's, sizes the result.
  check_pixels(m.cols, m.rows, max_pixels);
  if (m.depth() != CV_8U) {
    cv::Mat m8;
    // 16-bit samples map 65535 to 255, as 65535 / 257 = 255; floating-point samples are taken as 0
    // to 1. Other depths keep their values, and convertTo saturates whatever falls outside 0 to
    // 255.
    double scale = m.depth() == CV_16U ? 1.0 / 257.0 : (m.depth() == CV_32F || m.depth() == CV_64F ? 255.0 : 1.0);
    m.convertTo(m8, CV_8U, scale);
    m = m8;
  }
  // Converted straight into the result's buffer: the decoded picture and the result are the
  // only copies alive.
  bool transparency = m.channels() == 2 || m.channels() == 4;
  Rgba out{m.cols, m.rows, std::vector<uint8_t>(size_t(m.cols) * size_t(m.rows) * 4), transparency};
  cv::Mat rgba(m.rows, m.cols, CV_8UC4, out.px.data());
  switch (m.channels()) {
    case 1: cv::cvtColor(m, rgba, cv::COLOR_GRAY2RGBA); break;
    case 2: {
      // Pairs of source and destination channels: grey 0 goes to R, G and B, and alpha 1 goes to
      // channel 3.
      const int from_to[] = {0, 0, 0, 1, 0, 2, 1, 3};
      cv::mixChannels(&m, 1, &rgba, 1, from_to, 4);
      break;
    }
    case 3: cv::cvtColor(m, rgba, cv::COLOR_BGR2RGBA); break;
    case 4: cv::cvtColor(m, rgba, cv::COLOR_BGRA2RGBA); break;
    default: throw DecodeError("unsupported channel count");
  }
  // OpenCV reallocates a destination whose size or type does not match, which would leave out.px
  // unfilled.
  if (rgba.data != out.px.data()) throw std::runtime_error("RGBA conversion moved its buffer");
  return out;
}

}  // namespace image
