// Stated resolution of PNG and JPEG photos, read from the headers alone.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/image/photo_dpi.h"

using image::photo_dpi;
using image::read_dpi;

namespace {

// High byte first: 300 is 0x012C and becomes 01 2C. Converting to char keeps only the low eight
// bits, so a value above 0xFFFF would lose its upper part; be32 therefore splits its value before
// calling this.
std::string be16(uint32_t v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// SOI, the given segments, then start of scan (the pixel data is never looked at).
std::string jpeg(const std::string& segments) {
  // Both literals are given explicit lengths because the scan header contains a zero byte, at
  // which a plain C string would end.
  return std::string("\xFF\xD8", 2) + segments + std::string("\xFF\xDA\x00\x02garbage", 11);
}
// The length field counts its own two bytes but not the marker, hence the + 2: the 14-byte JFIF
// body below is announced as 16.
std::string segment(uint8_t marker, const std::string& body) {
  return std::string{char(0xFF), char(marker)} + be16(uint32_t(body.size() + 2)) + body;
}
std::string jfif(uint8_t unit, uint16_t xd, uint16_t yd) {
  return segment(0xE0, std::string("JFIF\0\x01\x02", 7) + char(unit) + be16(xd) + be16(yd) +
                           std::string(2, '\0'));
}
// Big-endian EXIF with IFD0 entries: XResolution xr/1, YResolution yr/1 and, if given, a unit.
std::string exif(uint32_t xr, uint32_t yr, int unit) {
  const int n = unit ? 3 : 2;
  // Offset of the first rational, counted from the "MM" and not from the start of the segment:
  // header 8, entry count 2, 12 per entry, next-IFD link 4. With a unit that is 8 + 2 + 36 + 4 =
  // 50, so YResolution's value lies at 58; without one they are at 38 and 46. Adding an entry
  // means changing n as well.
  const uint32_t data = 8 + 2 + 12 * n + 4;
  std::string t = "MM" + be16(42) + be32(8) + be16(uint16_t(n));
  t += be16(0x011A) + be16(5) + be32(1) + be32(data);
  t += be16(0x011B) + be16(5) + be32(1) + be32(data + 8);
  // A 16-bit value sits in the first half of the four-byte value field, so the padding follows it.
  if (unit) t += be16(0x0128) + be16(3) + be32(1) + be16(uint16_t(unit)) + be16(0);
  t += be32(0) + be32(xr) + be32(1) + be32(yr) + be32(1);
  return segment(0xE1, std::string("Exif\0\0", 6) + t);
}

std::string chunk(const std::string& type, const std::string& data) {
  // The checksum is always zero, so the pHYs cases give their expected values only with a reader
  // that does not verify it.
  return be32(uint32_t(data.size())) + type + data + be32(0);
}
std::string png(const std::string& extra, bool phys_after_data = false) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += chunk("IHDR", be32(640) + be32(480) + std::string("\x08\x02\0\0\0", 5));
  if (!phys_after_data) s += extra;
  s += chunk("IDAT", "xx");
  if (phys_after_data) s += extra;
  return s + chunk("IEND", "");
}
std::string phys(uint32_t x, uint32_t y, uint8_t unit) {
  return chunk("pHYs", be32(x) + be32(y) + char(unit));
}

}  // namespace

TEST(PhotoDpi, JpegAndPngCases) {
  // 150 is the answer when nothing usable is stated; stated values end up between 72 and 600.
  // Metric units are converted: 100 per centimetre is 254 dpi, 11811 per metre is 299.9994.
  const struct {
    const char* name;
    std::string bytes;
    double dpi;
  } cases[] = {
      {"JFIF 300 dpi", jpeg(jfif(1, 300, 300)), 300.0},
      {"JFIF 1000 clamps to 600", jpeg(jfif(1, 1000, 1000)), 600.0},
      {"JFIF 50 clamps to 72", jpeg(jfif(1, 50, 50)), 72.0},
      {"JFIF 1 is ignored", jpeg(jfif(1, 1, 1)), 150.0},
      {"JFIF 0 is ignored", jpeg(jfif(1, 0, 0)), 150.0},
      {"JFIF without unit states nothing", jpeg(jfif(0, 300, 300)), 150.0},
      {"JFIF per centimetre", jpeg(jfif(2, 100, 100)), 254.0},
      {"the first of a pair", jpeg(jfif(1, 300, 200)), 300.0},
      {"EXIF when JFIF has none", jpeg(jfif(0, 1, 1) + exif(300, 300, 2)), 300.0},
      {"EXIF per centimetre", jpeg(exif(100, 100, 3)), 254.0},
      {"EXIF without a unit reads as 72", jpeg(exif(300, 300, 0)), 72.0},
      {"JFIF first, EXIF ignored", jpeg(jfif(1, 200, 200) + exif(300, 300, 2)), 200.0},
      {"plain JPEG", jpeg(""), 150.0},
      {"pHYs per metre", png(phys(11811, 11811, 1)), 11811 * 0.0254},
      {"pHYs aspect only", png(phys(2, 1, 0)), 150.0},
      {"pHYs after the data", png(phys(11811, 11811, 1), true), 150.0},
      {"PNG without pHYs", png(""), 150.0},
      {"not an image", "GIF89a....", 150.0},
      {"empty", "", 150.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(photo_dpi(c.bytes), c.dpi) << c.name;
  // read_dpi keeps both axes and reports a missing resolution as nullopt, where photo_dpi gives
  // one number and falls back to 150.
  EXPECT_EQ(read_dpi(jpeg(jfif(1, 300, 200))), (std::pair{300.0, 200.0}));
  EXPECT_EQ(read_dpi(png("")), std::nullopt);
}

TEST(PhotoDpi, DamagedHeadersNeverReadPastTheEnd) {
  // Every truncation and many single-byte changes of each sample: the walk only ends.
  const std::string samples[] = {jpeg(jfif(1, 300, 300) + exif(300, 300, 2)),
                                 png(phys(11811, 11811, 1))};
  // The fixed seed repeats the same changes on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (const auto& s : samples) {
    for (size_t n = 0; n <= s.size(); ++n) (void)photo_dpi(std::string_view(s).substr(0, n));
    // Up to two bytes change per round: both draws may hit one position or write the value already
    // there.
    for (int i = 0; i < 5000; ++i) {
      std::string m = s;
      m[rng() % m.size()] = char(rng());
      m[rng() % m.size()] = char(rng());
      (void)read_dpi(m);
    }
  }
}
