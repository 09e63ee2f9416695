// Image format and size from the first bytes, so a decoder is only ever handed an image
// whose pixel count is already known to be within the caps.
#include <cstdint>
#include <string>

#include "platform/image/image.h"

namespace image {
namespace {

// Widening through unsigned char keeps a byte such as 0x89 at 137 where plain char is signed.
// Neither this reader nor the ones built on it check bounds, so a caller proves the length first.
uint32_t u8(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t be16(std::string_view b, size_t i) { return u8(b, i) << 8 | u8(b, i + 1); }
uint32_t le16(std::string_view b, size_t i) { return u8(b, i) | u8(b, i + 1) << 8; }
uint32_t le24(std::string_view b, size_t i) { return le16(b, i) | u8(b, i + 2) << 16; }
uint32_t be32(std::string_view b, size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
uint32_t le32(std::string_view b, size_t i) { return le16(b, i) | le16(b, i + 2) << 16; }

[[noreturn]] void unreadable(const char* what) {
  throw DecodeError(std::string("unreadable ") + what + " header");
}

HeaderInfo png(std::string_view b) {
  // 24 bytes reach the end of the height: signature (8), chunk length (4), type (4), width (4),
  // height (4).
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") unreadable("PNG");
  return {ImageFormat::Png, be32(b, 16), be32(b, 20)};
}

HeaderInfo gif(std::string_view b) {
  if (b.size() < 10) unreadable("GIF");
  return {ImageFormat::Gif, le16(b, 6), le16(b, 8)};
}

HeaderInfo bmp(std::string_view b) {
  if (b.size() < 26) unreadable("BMP");
  // The header size picks the layout: 12 means unsigned 16-bit sides, 40 and up signed 32-bit
  // sides.
  uint32_t hs = le32(b, 14);
  if (hs == 12) return {ImageFormat::Bmp, le16(b, 18), le16(b, 20)};
  if (hs < 40) unreadable("BMP");
  int64_t w = static_cast<int32_t>(le32(b, 18));
  // Widening to 64 bits comes before the negation, so even the lowest 32-bit value has a positive
  // counterpart. A negative width is passed on as it is, and check_pixels refuses it.
  int64_t h = static_cast<int32_t>(le32(b, 22));  // negative: rows stored top-down
  return {ImageFormat::Bmp, w, h < 0 ? -h : h};
}

HeaderInfo jpeg(std::string_view b) {
  size_t i = 2;
  // Each round needs a marker and its length, four bytes; running out of them ends in the throw
  // below the loop.
  while (i + 4 <= b.size()) {
    if (u8(b, i) != 0xFF) unreadable("JPEG");
    uint32_t m = u8(b, i + 1);
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // markers without a length
      i += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) break;  // end of image or scan data before any frame
    uint32_t len = be16(b, i + 2);
    if (len < 2) unreadable("JPEG");
    // C0 to CF are frame headers, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditioning).
    bool sof = (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      // Nine bytes hold marker, length, precision, height and width. Height is stored before
      // width, hence offset 7 for the width.
      if (i + 9 > b.size()) break;
      return {ImageFormat::Jpeg, be16(b, i + 7), be16(b, i + 5)};
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 puts
    // the next marker at 20.
    i += 2 + len;
  }
  unreadable("JPEG");
}

HeaderInfo webp(std::string_view b) {
  if (b.size() < 30) unreadable("WebP");
  std::string_view chunk = b.substr(12, 4);
  // Sides are stored minus one in 24 bits: bytes 7F 02 00 read as 639, so the side is 640.
  if (chunk == "VP8X") return {ImageFormat::WebP, le24(b, 24) + 1, le24(b, 27) + 1};
  if (chunk == "VP8 ") {
    // The three bytes are the key frame start code. In the fields after it the top two bits are a
    // scaling hint, so only 14 bits are the size.
    if (u8(b, 23) != 0x9d || u8(b, 24) != 0x01 || u8(b, 25) != 0x2a) unreadable("WebP");
    return {ImageFormat::WebP, le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (u8(b, 20) != 0x2f) unreadable("WebP");
    // Two 14-bit fields are packed from the low bit up, width minus one and then height minus one.
    uint32_t bits = le32(b, 21);
    return {ImageFormat::WebP, (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  unreadable("WebP");
}

// TIFF, classic or BigTIFF, either byte order: the size in the first image directory (the
// page a decoder reads).
HeaderInfo tiff(std::string_view b) {
  // The caller has matched a four-byte signature, so bytes 0 to 3 can be read ahead of the size
  // check.
  const bool le = b[0] == 'I';
  const bool big = (le ? le16(b, 2) : be16(b, 2)) == 43;
  auto u16 = [&](size_t i) -> uint64_t { return le ? le16(b, i) : be16(b, i); };
  auto u32 = [&](size_t i) -> uint64_t { return le ? le32(b, i) : be32(b, i); };
  auto u64 = [&](size_t i) -> uint64_t {
    return le ? (u32(i + 4) << 32 | u32(i)) : (u32(i) << 32 | u32(i + 4));
  };
  if (b.size() < (big ? 16u : 8u)) unreadable("TIFF");
  if (big && (u16(4) != 8 || u16(6) != 0)) unreadable("TIFF");
  const uint64_t ifd = big ? u64(8) : u32(4);
  const size_t head = big ? 8 : 2, entry = big ? 20 : 12;
  // Subtracting from the size, not adding to the offset, keeps a huge 64-bit offset from wrapping
  // past the test.
  if (ifd > b.size() || b.size() - ifd < head) unreadable("TIFF");
  const uint64_t count = big ? u64(ifd) : u16(ifd);
  // Dividing avoids overflow in count * entry: a classic file of 100 bytes with its directory at 8
  // has room for (100 - 8 - 2) / 12 = 7 entries.
  if (count > (b.size() - ifd - head) / entry) unreadable("TIFF");
  int64_t w = -1, h = -1;
  for (uint64_t k = 0; k < count; ++k) {
    const size_t e = ifd + head + k * entry;
    const uint64_t tag = u16(e), type = u16(e + 2), n = big ? u64(e + 4) : u32(e + 4);
    if ((tag != 256 && tag != 257) || n != 1) continue;
    const size_t v = e + (big ? 12 : 8);  // a single value stands in the entry itself
    // A type not handled below leaves -1, which the check after the loop refuses. If a tag
    // repeats, the last entry with a count of 1 wins.
    int64_t value = -1;
    if (type == 3) value = int64_t(u16(v));  // SHORT
    else if (type == 4) value = int64_t(u32(v));  // LONG
    else if (type == 16 && big && u64(v) <= uint64_t(INT64_MAX)) value = int64_t(u64(v));  // LONG8
    (tag == 256 ? w : h) = value;
  }
  if (w < 0 || h < 0) unreadable("TIFF");
  return {ImageFormat::Tiff, w, h};
}

}  // namespace

HeaderInfo read_cv_header(std::string_view b) {
  // The explicit length 4 is needed because these signatures contain a NUL, where a plain literal
  // would end.
  if (b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4) ||
                        b.substr(0, 4) == std::string_view("II+\0", 4) || b.substr(0, 4) == std::string_view("MM\0+", 4)))
    return tiff(b);
  const HeaderInfo h = read_header(b);
  if (h.format == ImageFormat::Gif) throw DecodeError("unsupported image format (OpenCV reads no GIF)");
  return h;
}

HeaderInfo read_header(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return png(b);
  // The third 0xFF already belongs to the next marker, which is why jpeg starts its walk at offset
  // 2.
  if (b.size() >= 3 && u8(b, 0) == 0xFF && u8(b, 1) == 0xD8 && u8(b, 2) == 0xFF) return jpeg(b);
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return gif(b);
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return bmp(b);
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return webp(b);
  throw DecodeError("unsupported image format (PNG, JPEG, GIF, BMP and WebP are read)");
}

}  // namespace image
