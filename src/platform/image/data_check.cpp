// A PNG's compressed image data measured against the size its header declares. The PNG
// decoder inflates every byte of the data, also far past the last row, so a picture of a few
// pixels can carry gigabytes of zeros: the data is inflated here into a small buffer that is
// reused, and the picture refused as soon as it holds more than its rows.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "platform/image/image.h"

namespace image {
namespace {

uint32_t u8(std::string_view b, size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t be32(std::string_view b, size_t i) { return u8(b, i) << 24 | u8(b, i + 1) << 16 | u8(b, i + 2) << 8 | u8(b, i + 3); }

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
      if (total > limit)
        throw DecodeError("corrupt picture: its image data holds more than the " + std::to_string(*declared) +
                          " bytes its header declares");
      if (r == Z_BUF_ERROR) break;  // this chunk used up: the next one goes on
      if (r != Z_OK) return;        // the end of the data, or damage the decoder reports itself
    } while (inf.z.avail_in > 0 || inf.z.avail_out == 0);
    pos += 12 + len;
  }
}

}  // namespace

void check_image_data(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) check_png(bytes);
}

}  // namespace image
