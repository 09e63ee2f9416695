// Image operations over OpenCV and stb_image.
#include "platform/image/image.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/pyvalue.h"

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

namespace image {

// Sides are tested before the product, so w * h is at most 200,000 squared, 4e10, and cannot
// overflow 64 bits.
void check_pixels(int64_t w, int64_t h, int64_t max_pixels) {
  if (w <= 0 || h <= 0) throw DecodeError("image without pixels");
  if (w > kMaxSide || h > kMaxSide || w * h > max_pixels) {
    throw TooLarge("Raster image too large: " + std::to_string(w) + "x" + std::to_string(h) +
                   " pixels (limit " + std::to_string(max_pixels) + " pixels, " +
                   std::to_string(kMaxSide) + " per side)");
  }
}

namespace {

void check_size(int64_t w, int64_t h, int64_t max_pixels) { check_pixels(w, h, max_pixels); }

// Truncates instead of rounding: 254.9 gives 254. The range tests come first because converting an
// out-of-range double to uint8_t is undefined.
uint8_t clip8(double v) {
  if (v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}

// Expects one 8-bit channel. Rows are copied one at a time because a cv::Mat may have padding
// between them, while px has none.
Gray from_mat(const cv::Mat& m) {
  Gray g(m.cols, m.rows);
  for (int y = 0; y < m.rows; ++y) std::copy_n(m.ptr<uint8_t>(y), m.cols, &g.px[size_t(y) * m.cols]);
  return g;
}

// Grey = alpha-weighted blend onto white, so transparent areas read as paper.
Decoded from_gray_alpha(Gray gray, const Gray& alpha) {
  bool any_transparent = false;
  for (size_t i = 0; i < gray.px.size(); ++i) {
    unsigned a = alpha.px[i];
    if (a == 255) continue;
    any_transparent = true;
    // Adding 127 rounds the division by 255 to nearest. Grey 100 at alpha 128 gives (12800 + 32385
    // + 127) / 255 = 177.
    gray.px[i] = static_cast<uint8_t>((gray.px[i] * a + 255u * (255u - a) + 127u) / 255u);
  }
  Decoded d{std::move(gray), std::nullopt};
  // An alpha channel that is 255 throughout is dropped, so a present alpha means at least one
  // pixel is not opaque.
  if (any_transparent) d.alpha = alpha;
  return d;
}

bool is_gif(std::string_view bytes) {
  return bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a");
}

Decoded decode_gif(std::string_view bytes, int64_t max_pixels) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX));
  int w = 0, h = 0, n = 0;
  // Only the size is read here, so the cap is applied before stbi_load_from_memory allocates four
  // bytes per pixel.
  if (!stbi_info_from_memory(data, len, &w, &h, &n)) throw DecodeError("unreadable GIF");
  check_size(w, h, max_pixels);
  stbi_uc* rgba = stbi_load_from_memory(data, len, &w, &h, &n, 4);
  if (!rgba) throw DecodeError(stbi_failure_reason() ? stbi_failure_reason() : "unreadable GIF");
  // The matrix borrows rgba without copying, so the buffer is freed only after the last read
  // through m.
  cv::Mat m(h, w, CV_8UC4, rgba);
  cv::Mat gray, alpha;
  cv::cvtColor(m, gray, cv::COLOR_RGBA2GRAY);
  cv::extractChannel(m, alpha, 3);
  Decoded d = from_gray_alpha(from_mat(gray), from_mat(alpha));
  stbi_image_free(rgba);
  return d;
}

}  // namespace

Decoded decode(std::string_view bytes, int64_t max_pixels) {
  if (bytes.empty()) throw DecodeError("no image data");
  // The header says the size before any decoder allocates pixels; formats we do not read
  // (TIFF, OpenEXR, PAM...) never reach a decoder.
  HeaderInfo info = read_header(bytes);
  // The size cap has to come before check_image_data, whose inflating is bounded by the size the
  // header declares.
  check_size(info.width, info.height, max_pixels);
  check_image_data(bytes);
  if (info.format == ImageFormat::Gif) return decode_gif(bytes, max_pixels);
  // Wraps the caller's bytes without a copy; the const_cast is there because cv::Mat takes a
  // mutable pointer, and imdecode only reads.
  cv::Mat buf(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  cv::Mat m;
  try {
    m = cv::imdecode(buf, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& e) {
    throw DecodeError(e.what());
  }
  if (m.empty()) throw DecodeError("unreadable image");
  // The decoder's own dimensions are checked as well, since the buffers below are sized from them
  // and not from the header.
  check_size(m.cols, m.rows, max_pixels);
  if (m.depth() != CV_8U) {
    cv::Mat m8;
    // Dividing by 257 maps 16-bit values exactly onto 8 bits, 65535 to 255. Floating-point pixels
    // are taken as 0..1. convertTo rounds and saturates.
    double scale = m.depth() == CV_16U ? 1.0 / 257.0 : (m.depth() == CV_32F || m.depth() == CV_64F ? 255.0 : 1.0);
    m.convertTo(m8, CV_8U, scale);
    m = m8;
  }
  cv::Mat gray, alpha;
  // OpenCV decodes colour as BGR, so the conversions differ from the RGBA one in decode_gif. Two
  // channels are grey and alpha.
  switch (m.channels()) {
    case 1: gray = m; break;
    case 2:
      cv::extractChannel(m, gray, 0);
      cv::extractChannel(m, alpha, 1);
      break;
    case 3: cv::cvtColor(m, gray, cv::COLOR_BGR2GRAY); break;
    case 4:
      cv::cvtColor(m, gray, cv::COLOR_BGRA2GRAY);
      cv::extractChannel(m, alpha, 3);
      break;
    default: throw DecodeError("unsupported channel count");
  }
  if (alpha.empty()) return Decoded{from_mat(gray), std::nullopt};
  return from_gray_alpha(from_mat(gray), from_mat(alpha));
}

Gray rotate_expand(const Gray& img, double angle_deg, uint8_t fill, int64_t max_pixels) {
  // Whole and quarter turns are exact transposes, as the common imaging libraries do them.
  double turn = pyvalue::floor_mod(angle_deg, 360.0);
  if (turn == 0.0) return img;
  // Quarter turns swap the sides and a half turn keeps them. At 90 degrees output (0, 0) takes the
  // input's top right pixel, which makes the turn counter-clockwise.
  if (turn == 90.0 || turn == 180.0 || turn == 270.0) {
    bool half = turn == 180.0;
    Gray out(half ? img.width : img.height, half ? img.height : img.width);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        if (turn == 90.0) out.at(x, y) = img.at(img.width - 1 - y, x);
        else if (turn == 270.0) out.at(x, y) = img.at(y, img.height - 1 - x);
        else out.at(x, y) = img.at(img.width - 1 - x, img.height - 1 - y);
      }
    }
    return out;
  }
  // Output-to-input affine map, as the common imaging libraries build it: rotation about the
  // centre, coefficients rounded to 15 digits so quarter turns are exact.
  double a = -angle_deg * M_PI / 180.0;
  double m[6] = {pyvalue::round_to(std::cos(a), 15), pyvalue::round_to(std::sin(a), 15), 0.0,
                 pyvalue::round_to(-std::sin(a), 15), pyvalue::round_to(std::cos(a), 15), 0.0};
  // Captures m by reference, so each call uses the offsets set so far; the steps below depend on
  // that order.
  auto tf = [&](double x, double y) {
    return std::pair{m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
  };
  double w = img.width, h = img.height;
  double cx = w / 2.0, cy = h / 2.0;
  // With the offsets still zero this rotates the negated centre; adding the centre back makes it
  // the fixed point of the map.
  auto [c2, c5] = tf(-cx, -cy);
  m[2] = c2 + cx;
  m[5] = c5 + cy;
  double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
  // The corners go through the output-to-input map, yet the box has the right size: w*|cos| +
  // h*|sin| is the same for either direction of turn.
  for (auto [x, y] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}) {
    auto [tx, ty] = tf(x, y);
    xmin = std::min(xmin, tx), xmax = std::max(xmax, tx);
    ymin = std::min(ymin, ty), ymax = std::max(ymax, ty);
  }
  const double dw = std::ceil(xmax) - std::floor(xmin), dh = std::ceil(ymax) - std::floor(ymin);
  // Tested in double, before the casts to int could go out of range. The negated comparison also
  // refuses a NaN product, which a plain > would let through.
  if (!(dw * dh <= double(max_pixels)))
    throw TooLarge("Rotated image too large: " + pyvalue::format_fixed(dw, 0) + "x" +
                   pyvalue::format_fixed(dh, 0) + " pixels (limit " + std::to_string(max_pixels) +
                   " pixels)");
  const int nw = static_cast<int>(dw), nh = static_cast<int>(dh);
  // Shifts the origin so the centres of canvas and image coincide: with w = 100 and nw = 142,
  // output x = 0 stands for -21 in the old frame.
  auto [e2, e5] = tf(-(nw - w) / 2.0, -(nh - h) / 2.0);
  m[2] = e2;
  m[5] = e5;
  Gray out(nw, nh, fill);
  for (int y = 0; y < nh; ++y) {
    for (int x = 0; x < nw; ++x) {
      // Adding 0.5 samples at pixel centres. Going from output to input gives each canvas pixel
      // one lookup, so the rotated image has no holes.
      double xin = m[0] * (x + 0.5) + m[1] * (y + 0.5) + m[2];
      double yin = m[3] * (x + 0.5) + m[4] * (y + 0.5) + m[5];
      // A cast truncates toward zero, so -0.4 would land in column 0 and smear the edge; -1 leaves
      // the fill value instead.
      int xi = xin < 0.0 ? -1 : static_cast<int>(xin);
      int yi = yin < 0.0 ? -1 : static_cast<int>(yin);
      if (xi >= 0 && yi >= 0 && xi < img.width && yi < img.height) out.at(x, y) = img.at(xi, yi);
    }
  }
  return out;
}

namespace {
// out = base + factor * (v - base), truncated and clipped to 0..255.
Gray blend_toward(const Gray& img, double base, double factor) {
  Gray out = img;
  // With base 100 and factor 1.5, 200 becomes 250 and 20 becomes -20, clipped to 0. Narrowing to
  // float first lets a result like 114.99999999 round to 115 before clip8 truncates.
  for (auto& v : out.px) v = clip8(static_cast<float>(base + factor * (double(v) - base)));
  return out;
}
}  // namespace

Gray enhance_brightness(const Gray& img, double factor) { return blend_toward(img, 0.0, factor); }

Gray enhance_contrast(const Gray& img, double factor) {
  if (img.px.empty()) return img;
  double sum = 0.0;
  for (uint8_t v : img.px) sum += v;
  // The mean is rounded half up to a whole grey level, 127.5 to 128, before it serves as the fixed
  // point of the blend.
  double mean = std::floor(sum / double(img.px.size()) + 0.5);
  return blend_toward(img, mean, factor);
}

void invert(Gray& img) {
  for (auto& v : img.px) v = static_cast<uint8_t>(255 - v);
}

namespace {

double lanczos3(double x) {
  auto sinc = [](double t) {
    // The limit at zero is 1; computing it would divide 0 by 0.
    if (t == 0.0) return 1.0;
    t *= M_PI;
    return std::sin(t) / t;
  };
  return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// Leaves 22 fraction bits, so a weight of 1.0 is stored as 4194304. precompute and clip_fixed must
// share this value.
constexpr int kPrecisionBits = 32 - 8 - 2;

// Filter table for one axis, reused for every row or column. Only the first count weights of each
// ksize-wide slot are meaningful; the rest stay 0.
struct Coeffs {
  int ksize = 0;
  std::vector<int> bounds;   // per output: first input index, count
  std::vector<int32_t> k;    // fixed-point weights, ksize per output
};

Coeffs precompute(int in_size, int out_size) {
  double scale = double(in_size) / out_size;
  // Enlarging keeps a support of 3 input pixels. Shrinking 2000 to 500 has scale 4, so support 12
  // and ksize 25.
  double filterscale = std::max(scale, 1.0);
  double support = 3.0 * filterscale;
  Coeffs c;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.bounds.resize(size_t(out_size) * 2);
  c.k.assign(size_t(out_size) * c.ksize, 0);
  std::vector<double> w(c.ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    double center = (xx + 0.5) * scale;
    double ss = 1.0 / filterscale;
    int xmin = std::max(static_cast<int>(center - support + 0.5), 0);
    // After the subtraction xmax is a count, not an index. For 8 to 4, output 0 has centre 1 and
    // support 6: xmin is clipped to 0 and xmax is 7.
    int xmax = std::min(static_cast<int>(center + support + 0.5), in_size) - xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      w[x] = lanczos3((x + xmin - center + 0.5) * ss);
      ww += w[x];
    }
    for (int x = 0; x < xmax; ++x) {
      // Dividing by the sum makes the weights add up to 1, so flat areas keep their level even
      // where the image edge cuts the window.
      double kx = ww != 0.0 ? w[x] / ww : w[x];
      double f = kx * double(1 << kPrecisionBits);
      // Rounds half away from zero; the cast alone would pull each weight toward zero.
      c.k[size_t(xx) * c.ksize + x] = static_cast<int32_t>(f < 0 ? f - 0.5 : f + 0.5);
    }
    c.bounds[size_t(xx) * 2] = xmin;
    c.bounds[size_t(xx) * 2 + 1] = xmax;
  }
  return c;
}

// The shift only drops the fraction, so callers start their sum at half a unit to get rounding.
// Clamping is needed because Lanczos has negative lobes and can overshoot both ends.
uint8_t clip_fixed(int64_t ss) {
  int64_t v = ss >> kPrecisionBits;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

Gray resize_lanczos(const Gray& img, int w, int h) {
  if (w < 1 || h < 1) throw ValueError("resize target must be at least 1x1");
  Gray cur = img;
  // An axis that already has the target size is skipped, so equal dimensions return an exact copy.
  // The horizontal result is rounded to 8 bits before the vertical pass reads it.
  if (w != cur.width) {
    Coeffs c = precompute(cur.width, w);
    Gray out(w, cur.height);
    for (int y = 0; y < cur.height; ++y) {
      const uint8_t* row = &cur.px[size_t(y) * cur.width];
      for (int x = 0; x < w; ++x) {
        int xmin = c.bounds[size_t(x) * 2], n = c.bounds[size_t(x) * 2 + 1];
        const int32_t* k = &c.k[size_t(x) * c.ksize];
        int64_t ss = int64_t(1) << (kPrecisionBits - 1);
        for (int i = 0; i < n; ++i) ss += int64_t(row[xmin + i]) * k[i];
        out.at(x, y) = clip_fixed(ss);
      }
    }
    cur = std::move(out);
  }
  // Works on the output of the first pass, so its rows already have the new width.
  if (h != cur.height) {
    Coeffs c = precompute(cur.height, h);
    Gray out(cur.width, h);
    for (int y = 0; y < h; ++y) {
      int ymin = c.bounds[size_t(y) * 2], n = c.bounds[size_t(y) * 2 + 1];
      const int32_t* k = &c.k[size_t(y) * c.ksize];
      for (int x = 0; x < cur.width; ++x) {
        int64_t ss = int64_t(1) << (kPrecisionBits - 1);
        for (int i = 0; i < n; ++i) ss += int64_t(cur.at(x, ymin + i)) * k[i];
        out.at(x, y) = clip_fixed(ss);
      }
    }
    cur = std::move(out);
  }
  return cur;
}

Gray floyd_steinberg(const Gray& img) {
  Gray out(img.width, img.height);
  // Errors in sixteenths: this row's pending error and the next row's.
  std::vector<int> cur(size_t(img.width) + 2, 0), next(size_t(img.width) + 2, 0);
  for (int y = 0; y < img.height; ++y) {
    std::fill(next.begin(), next.end(), 0);
    for (int x = 0; x < img.width; ++x) {
      // Pixel x finds its error at index x + 1; the spare slot at each end absorbs what spills
      // over the edges. A pixel of 100 turns black with error 100, so its right neighbour gains
      // 700 / 16 = 43.
      int v = img.at(x, y) + cur[x + 1] / 16;
      // Clamping before the error is taken keeps it within -127..127, so it cannot build up along
      // a row.
      v = std::clamp(v, 0, 255);
      int o = v >= 128 ? 255 : 0;
      out.at(x, y) = static_cast<uint8_t>(o);
      int e = v - o;
      cur[x + 2] += 7 * e;
      next[x] += 3 * e;
      next[x + 1] += 5 * e;
      next[x + 2] += e;
    }
    // The errors gathered for the row below become current; the old buffer is cleared at the top
    // of the next round.
    std::swap(cur, next);
  }
  return out;
}

Gray bayer_dither(const Gray& img) {
  // Multiplying both sides out avoids fractions: cell 8 turns white from 128 up (2048 > 2040),
  // cell 15 from 240. Pure black and pure white come out unchanged in every cell.
  static constexpr int M[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  Gray out(img.width, img.height);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      out.at(x, y) = 16 * int(img.at(x, y)) > 255 * M[y % 4][x % 4] ? 255 : 0;
  return out;
}

Gray threshold(const Gray& img, int t) {
  Gray out = img;
  // A t of 255 or more gives all black, a negative one all white.
  for (auto& v : out.px) v = v > t ? 255 : 0;
  return out;
}

std::string encode_png(const Gray& img) {
  // Borrows img.px without a copy; the encoder only reads it, despite the const_cast.
  cv::Mat m(img.height, img.width, CV_8UC1, const_cast<uint8_t*>(img.px.data()));
  // A black-and-white image is stored at one bit per pixel: the same pixels, a fraction of
  // the bytes, and a hundred times faster than deflating eight bits of dither noise.
  bool bilevel = std::all_of(img.px.begin(), img.px.end(), [](uint8_t v) { return v == 0 || v == 255; });
  std::vector<int> params{cv::IMWRITE_PNG_COMPRESSION, 9};
  // Set only after the scan found nothing but 0 and 255, because one bit per pixel would lose any
  // grey in between.
  if (bilevel) params.insert(params.end(), {cv::IMWRITE_PNG_BILEVEL, 1});
  std::vector<uchar> buf;
  if (!cv::imencode(".png", m, buf, params)) throw std::runtime_error("PNG encoding failed");
  return std::string(buf.begin(), buf.end());
}

}  // namespace image
