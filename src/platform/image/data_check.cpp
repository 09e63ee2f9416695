// A picture's compressed image data measured against the size its header declares. The PNG
// and GIF decoders expand every byte of the data, also far past the last row, so a picture
// of a few pixels can carry gigabytes of zeros: a PNG's data is inflated here into a small
// buffer that is reused, a GIF's codes are counted without writing a pixel, and the picture
// is refused as soon as it holds more than its pixels.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/image.h"

namespace image {
namespace {

uint32_t u8(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t be32(std::string_view b, size_t i) { return u8(b, i) << 24 | u8(b, i + 1) << 16 | u8(b, i + 2) << 8 | u8(b, i + 3); }

uint32_t le16(std::string_view b, size_t i) { return u8(b, i) | u8(b, i + 1) << 8; }

[[noreturn]] void too_much(uint64_t declared, const char* unit) {
  throw DecodeError("corrupt picture: its image data holds more than the " + std::to_string(declared) + " " + unit +
                    " its header declares");
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Filtered rows of w x h pixels of `bits` bits: each row its filter byte and its packed samples.
uint64_t rows_bytes(uint64_t w, uint64_t h, uint64_t bits) {
  if (w == 0 || h == 0) return 0;
  return saturating_mul(h, 1 + (saturating_mul(w, bits) + 7) / 8);
}

// The inflated size of the image data the header declares; nothing for a header the decoder
// refuses anyway (unknown colour type).
std::optional<uint64_t> declared_png_bytes(std::string_view b) {
  const uint64_t w = be32(b, 16), h = be32(b, 20), depth = u8(b, 24);
  uint64_t channels = 0;
  switch (u8(b, 25)) {
    case 0: case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return std::nullopt;
  }
  const uint64_t bits = channels * depth;
  if (u8(b, 28) == 0) return rows_bytes(w, h, bits);
  // Adam7: seven passes, each a smaller picture of its own rows.
  constexpr std::array<std::array<uint64_t, 4>, 7> passes = {{
      {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  uint64_t total = 0;
  for (const auto& [x0, y0, dx, dy] : passes) {
    const uint64_t pw = w > x0 ? (w - x0 + dx - 1) / dx : 0, ph = h > y0 ? (h - y0 + dy - 1) / dy : 0;
    total = saturating_add(total, rows_bytes(pw, ph, bits));
  }
  return total;
}

struct Inflater {
  z_stream z{};
  bool ok = inflateInit(&z) == Z_OK;
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

void check_png(std::string_view b) {
  if (b.size() < 29 || b.substr(12, 4) != "IHDR") return;  // the decoder refuses it
  const std::optional<uint64_t> declared = declared_png_bytes(b);
  if (!declared) return;
  const uint64_t limit = saturating_add(*declared, kImageDataSlack);
  Inflater inf;
  if (!inf.ok) throw std::bad_alloc();
  std::array<unsigned char, 64 * 1024> out;
  uint64_t total = 0;
  bool in_data = false;
  for (size_t pos = 8; pos + 8 <= b.size();) {
    const size_t len = std::min<uint64_t>(be32(b, pos), b.size() - pos - 8);  // a cut file: what is there
    const std::string_view type = b.substr(pos + 4, 4);
    if (type != "IDAT") {
      if (in_data || type == "IEND") return;  // the decoder reads one run of data chunks
      pos += 12 + len;
      continue;
    }
    in_data = true;
    inf.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + pos + 8));
    inf.z.avail_in = static_cast<uInt>(len);
    do {
      inf.z.next_out = out.data();
      inf.z.avail_out = static_cast<uInt>(out.size());
      const int r = inflate(&inf.z, Z_NO_FLUSH);
      total += out.size() - inf.z.avail_out;
      if (total > limit) too_much(*declared, "bytes");
      if (r == Z_BUF_ERROR) break;  // this chunk used up: the next one goes on
      if (r != Z_OK) return;        // the end of the data, or damage the decoder reports itself
    } while (inf.z.avail_in > 0 || inf.z.avail_out == 0);
    pos += 12 + len;
  }
}

// The first frame's LZW codes, read as the GIF decoder reads them, each adding the length of
// the pixel run it stands for; past the frame's pixels and the slack the picture is refused.
// Whatever the decoder would refuse (a damaged structure, an illegal code) ends the count.
void check_gif(std::string_view b) {
  if (b.size() < 13) return;
  size_t pos = 13;
  if (u8(b, 10) & 0x80) pos += 3 * (size_t(2) << (u8(b, 10) & 7));  // global colour table
  auto skip_blocks = [&] {
    while (pos < b.size() && u8(b, pos) != 0) pos += 1 + u8(b, pos);
    ++pos;
  };
  while (pos < b.size() && u8(b, pos) == 0x21) {  // extensions before the frame
    pos += 2;
    skip_blocks();
  }
  if (pos + 10 > b.size() || u8(b, pos) != 0x2C) return;
  const uint64_t pixels = uint64_t(le16(b, pos + 5)) * le16(b, pos + 7);
  const uint32_t flags = u8(b, pos + 9);
  pos += 10;
  if (flags & 0x80) pos += 3 * (size_t(2) << (flags & 7));  // local colour table
  if (pos >= b.size()) return;
  const uint32_t lzw_cs = u8(b, pos++);
  if (lzw_cs > 12) return;
  const uint64_t limit = pixels + kImageDataSlack;
  const int32_t clear = 1 << lzw_cs;
  std::vector<uint32_t> run(8192, 1);  // pixels each code stands for
  int32_t codesize = int32_t(lzw_cs) + 1, codemask = (1 << codesize) - 1, avail = clear + 2, oldcode = -1;
  bool first = true;
  uint32_t bits = 0;
  int32_t valid = 0;
  size_t left = 0;  // bytes left in the current sub-block
  uint64_t total = 0;
  for (;;) {
    if (valid < codesize) {
      if (left == 0) {
        if (pos >= b.size() || (left = u8(b, pos++)) == 0) return;
      }
      if (pos >= b.size()) return;
      --left;
      bits |= u8(b, pos++) << valid;
      valid += 8;
      continue;
    }
    const int32_t code = int32_t(bits & uint32_t(codemask));
    bits >>= codesize;
    valid -= codesize;
    if (code == clear) {
      codesize = int32_t(lzw_cs) + 1;
      codemask = (1 << codesize) - 1;
      avail = clear + 2;
      oldcode = -1;
      first = false;
      continue;
    }
    if (code == clear + 1 || code > avail || first) return;
    if (oldcode >= 0) {
      if (avail + 1 > 8192) return;
      run[size_t(avail++)] = run[size_t(oldcode)] + 1;
    } else if (code == avail) {
      return;
    }
    total += run[size_t(code)];
    if (total > limit) too_much(pixels, "pixels");
    if ((avail & codemask) == 0 && avail <= 0x0FFF) {
      ++codesize;
      codemask = (1 << codesize) - 1;
    }
    oldcode = code;
  }
}

}  // namespace

void check_image_data(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) check_png(bytes);
  if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) check_gif(bytes);
}

}  // namespace image
