// Resolution metadata of PNG and JPEG files: walks the chunk or segment headers only, each
// length checked against the bytes left, so a damaged file ends the walk instead of reading
// past its end.
#include "platform/image/photo_dpi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace image {
namespace {

// The cast stops bytes from 0x80 up turning negative where char is signed. No reader here checks
// bounds; the walks below do so before each read.
uint32_t u8(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t be16(std::string_view b, size_t i) { return u8(b, i) << 8 | u8(b, i + 1); }
uint32_t be32(std::string_view b, size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }

std::optional<std::pair<double, double>> png_dpi(std::string_view b) {
  size_t pos = 8;
  while (pos + 8 <= b.size()) {
    const uint64_t len = be32(b, pos);
    const std::string_view type = b.substr(pos + 4, 4);
    // The loop condition guarantees the subtraction cannot wrap, and comparing with the remainder
    // covers any 32-bit length.
    if (len > b.size() - pos - 8) return std::nullopt;
    if (type == "IDAT" || type == "IEND") return std::nullopt;  // pHYs precedes the data
    if (type == "pHYs" && len >= 9) {
      const size_t d = pos + 8;
      if (u8(b, d + 8) != 1) return std::nullopt;  // unit 0: an aspect ratio only
      // Pixels per metre times 0.0254 gives pixels per inch: 2835 reads as about 72.01.
      return std::pair{be32(b, d) * 0.0254, be32(b, d + 4) * 0.0254};
    }
    pos += 12 + len;  // length, type, data, CRC
  }
  return std::nullopt;
}

// XResolution / YResolution and ResolutionUnit of the first IFD of an EXIF block.
std::optional<std::pair<double, double>> exif_dpi(std::string_view t) {
  if (t.size() < 8) return std::nullopt;
  const bool le = t.substr(0, 2) == "II";
  if (!le && t.substr(0, 2) != "MM") return std::nullopt;
  auto r16 = [&](size_t i) -> uint32_t { return le ? (u8(t, i) | u8(t, i + 1) << 8) : be16(t, i); };
  auto r32 = [&](size_t i) -> uint32_t {
    return le ? (r16(i) | r16(i + 2) << 16) : (be16(t, i) << 16 | be16(t, i + 2));
  };
  // Offsets count from the byte order mark, so the caller has to strip the "Exif" prefix before
  // passing the block.
  const size_t ifd = r32(4);
  if (ifd + 2 > t.size()) return std::nullopt;
  const size_t n = r16(ifd);
  std::optional<uint32_t> unit;
  std::optional<double> xres, yres;
  // A rational does not fit in its entry, which holds an offset to numerator and denominator
  // instead. An offset out of range or a zero denominator counts as no value.
  auto rational = [&](size_t entry) -> std::optional<double> {
    const size_t off = r32(entry + 8);
    if (off + 8 > t.size()) return std::nullopt;
    const uint32_t den = r32(off + 4);
    if (den == 0) return std::nullopt;
    return double(r32(off)) / double(den);
  };
  for (size_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    // A directory cut short ends the loop but keeps the values already found.
    if (e + 12 > t.size()) break;
    const uint32_t tag = r16(e);
    // The unit is a 16-bit value stored in the entry itself, so no offset is followed.
    if (tag == 0x0128) unit = r16(e + 8);
    if (tag == 0x011A) xres = rational(e);
    if (tag == 0x011B) yres = rational(e);
  }
  // A stated EXIF block without a usable unit or resolution reads as 72 DPI.
  if (!unit || !xres || std::isnan(*xres)) return std::pair{72.0, 72.0};
  // Unit 3 is centimetres: 118 per cm becomes 299.72 DPI. Any other unit is read as inches, and a
  // missing vertical value takes the horizontal one.
  const double f = *unit == 3 ? 2.54 : 1.0;
  return std::pair{*xres * f, (yres ? *yres : *xres) * f};
}

std::optional<std::pair<double, double>> jpeg_dpi(std::string_view b) {
  size_t pos = 2;
  std::optional<std::pair<double, double>> exif;
  // Once set, this makes later Exif segments be skipped.
  bool have_exif = false;
  while (pos + 4 <= b.size()) {
    if (u8(b, pos) != 0xFF) break;
    const uint32_t marker = u8(b, pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // image data: no more headers
    const size_t len = be16(b, pos + 2);
    // The length includes its own two bytes, so less than 2 is impossible, and it is measured
    // against what follows the marker.
    if (len < 2 || len > b.size() - pos - 2) break;
    const std::string_view seg = b.substr(pos + 4, len - 2);
    if (marker == 0xE0 && seg.size() >= 12 && seg.substr(0, 5) == std::string_view("JFIF\0", 5)) {
      const uint32_t unit = u8(seg, 7);
      const double xd = be16(seg, 8), yd = be16(seg, 10);
      // A JFIF density with a real unit returns at once and beats EXIF, even an EXIF block met
      // earlier. Unit 0 gives only an aspect ratio, so the walk goes on.
      if (unit == 1) return std::pair{xd, yd};
      if (unit == 2) return std::pair{xd * 2.54, yd * 2.54};
    } else if (marker == 0xE1 && !have_exif && seg.size() >= 6 &&
               seg.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      have_exif = true;
      exif = exif_dpi(seg.substr(6));
    }
    pos += 2 + len;
  }
  if (have_exif) return exif ? exif : std::pair{72.0, 72.0};
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<double, double>> read_dpi(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    return png_dpi(bytes);
  if (bytes.size() >= 3 && u8(bytes, 0) == 0xFF && u8(bytes, 1) == 0xD8 && u8(bytes, 2) == 0xFF)
    return jpeg_dpi(bytes);
  return std::nullopt;
}

double photo_dpi(std::string_view bytes, double fallback, double lo, double hi) {
  double dpi = fallback;
  // Only the horizontal value is used, and one of 1 or less is treated as absent.
  if (auto d = read_dpi(bytes); d && d->first > 1) dpi = d->first;
  // The fallback is clamped too. With lo 72 and hi 600, 1200 gives 600; if lo exceeds hi, lo wins
  // because it is applied last.
  return std::max(lo, std::min(hi, dpi));
}

}  // namespace image
