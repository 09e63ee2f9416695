#pragma once
// PNG files built chunk by chunk for tests of what a decoder is handed: any header, and
// image data of any inflated size (zeros are deflated as a stream, so a gigabyte of them
// costs about a megabyte of file and no gigabyte of memory).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace png_data {

inline std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

inline std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
}

// colour: 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA; interlace 1 is Adam7.
inline std::string ihdr(uint32_t w, uint32_t h, int depth, int colour, int interlace = 0) {
  return chunk("IHDR", be32(w) + be32(h) + std::string{char(depth), char(colour), 0, 0, char(interlace)});
}

// A zlib stream of `raw` followed by `zeros` zero bytes.
inline std::string deflated(std::string_view raw, uint64_t zeros = 0) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  const std::vector<unsigned char> zero(1 << 20, 0);
  auto pump = [&](const unsigned char* in, size_t n, int flush) {
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  pump(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), Z_NO_FLUSH);
  for (; zeros > 0;) {
    const size_t n = size_t(std::min<uint64_t>(zeros, zero.size()));
    pump(zero.data(), n, Z_NO_FLUSH);
    zeros -= n;
  }
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A whole file: signature, `header` (an ihdr), `before` (chunks such as PLTE), then `data`
// cut into `pieces` IDAT chunks, then IEND.
inline std::string file(const std::string& header, const std::string& data, const std::string& before = "",
                        size_t pieces = 1) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += header + before;
  const size_t step = pieces > 1 ? (data.size() + pieces - 1) / pieces : data.size();
  for (size_t at = 0; at < data.size() || at == 0; at += step) {
    out += chunk("IDAT", std::string_view(data).substr(at, step));
    if (step == 0) break;
  }
  return out + chunk("IEND", "");
}

}  // namespace png_data
