// A picture's compressed data against the size its header declares: valid PNGs of every
// layout pass and decode, data past the rows is refused before any decoder inflates it.
#include <gtest/gtest.h>

#include <tuple>

#include "platform/image/image.h"
#include "platform/image/rgba.h"
#include "support/png_data.h"

namespace {

struct Layout {
  uint32_t w, h;
  int depth, colour, interlace;
};

int channels(int colour) { return colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1; }

// The rows the decoder reads, counted pixel by pixel: for each of the seven passes of an
// interlaced picture (one pass otherwise) its rows, each a filter byte and its packed samples.
uint64_t row_bytes_counted(const Layout& l) {
  const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  const int whole[1][4] = {{0, 0, 1, 1}};
  const auto& list = l.interlace ? passes : whole;
  const int n = l.interlace ? 7 : 1;
  uint64_t total = 0;
  for (int p = 0; p < n; ++p) {
    uint64_t cols = 0, rows = 0;
    for (uint32_t x = 0; x < l.w; ++x) cols += int(x % list[p][2]) == list[p][0];
    for (uint32_t y = 0; y < l.h; ++y) rows += int(y % list[p][3]) == list[p][1];
    if (cols && rows) total += rows * (1 + (cols * uint64_t(channels(l.colour) * l.depth) + 7) / 8);
  }
  return total;
}

// A PNG of `l` whose data inflates to `bytes` zeros (filter none, every sample 0).
std::string png(const Layout& l, uint64_t bytes, size_t pieces = 1) {
  const std::string palette = l.colour == 3 ? png_data::chunk("PLTE", std::string(3, '\x40')) : "";
  return png_data::file(png_data::ihdr(l.w, l.h, l.depth, l.colour, l.interlace), png_data::deflated("", bytes),
                        palette, pieces);
}

const std::vector<Layout> kLayouts = {
    {16, 16, 8, 0, 0}, {5, 3, 1, 0, 0},  {7, 9, 16, 6, 0}, {13, 11, 8, 3, 0}, {300, 2, 4, 3, 0},
    {1, 1, 8, 2, 1},   {9, 9, 16, 6, 1}, {33, 17, 2, 3, 1}, {3, 5, 8, 4, 1},  {2, 70, 16, 0, 1},
};

}  // namespace

// The decoder reads exactly the counted rows (one byte fewer fails it); the check accepts
// up to the slack past them and refuses one byte more.
TEST(ImageData, ValidLayoutsDecodeAndTheBoundSitsJustPastTheRows) {
  for (const Layout& l : kLayouts) {
    const std::string what = std::to_string(l.w) + "x" + std::to_string(l.h) + " depth " + std::to_string(l.depth) +
                             " colour " + std::to_string(l.colour) + " interlace " + std::to_string(l.interlace);
    const uint64_t rows = row_bytes_counted(l);
    const std::string exact = png(l, rows, 3);
    EXPECT_NO_THROW(image::check_image_data(exact)) << what;
    const image::Decoded d = image::decode(exact);
    EXPECT_EQ(d.gray.width, int(l.w)) << what;
    EXPECT_EQ(d.gray.height, int(l.h)) << what;
    EXPECT_EQ(image::decode_rgba(exact).px.size(), size_t(l.w) * l.h * 4) << what;
    EXPECT_THROW(image::decode(png(l, rows - 1)), image::DecodeError) << what;

    EXPECT_NO_THROW(image::check_image_data(png(l, rows + image::kImageDataSlack))) << what;
    EXPECT_THROW(image::check_image_data(png(l, rows + image::kImageDataSlack + 1)), image::DecodeError) << what;
  }
}

// A few pixels with many megabytes of zeros behind them, in one data chunk or many, plain or
// interlaced: refused by the check and by both decoders, which would have read them.
TEST(ImageData, DataFarPastTheRowsIsACorruptPicture) {
  const uint64_t zeros = uint64_t(24) << 20;
  const std::vector<std::tuple<Layout, size_t>> cases = {
      {{16, 16, 8, 0, 0}, 1}, {{16, 16, 8, 6, 0}, 400}, {{16, 16, 8, 2, 1}, 7}};
  for (const auto& [l, pieces] : cases) {
    const std::string bomb = png(l, zeros, pieces);
    EXPECT_LT(bomb.size(), size_t(100) << 10);
    EXPECT_THROW(image::check_image_data(bomb), image::DecodeError);
    try {
      image::decode(bomb);
      ADD_FAILURE() << "decoded";
    } catch (const image::DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find("corrupt picture"), std::string::npos) << e.what();
    }
    EXPECT_THROW(image::decode_rgba(bomb), image::DecodeError);
  }
}

// Only data the decoder reads counts: a second run of data chunks after another chunk, and
// anything after the end of the stream, are not inflated; damaged or cut files are left to
// the decoder, which refuses them.
TEST(ImageData, WhatTheDecoderDoesNotInflateIsNotCounted) {
  const Layout l{16, 16, 8, 0, 0};
  const uint64_t rows = row_bytes_counted(l);
  const std::string zeros = png_data::deflated("", uint64_t(8) << 20);
  std::string second_run = png(l, rows);
  second_run.insert(second_run.size() - 12, png_data::chunk("tEXt", std::string("a\0b", 3)) +
                                                png_data::chunk("IDAT", zeros));
  EXPECT_NO_THROW(image::check_image_data(second_run));
  std::string after_end = png(l, rows);
  after_end.insert(after_end.size() - 12, png_data::chunk("IDAT", zeros));
  EXPECT_NO_THROW(image::check_image_data(after_end));

  const std::string bomb = png(l, uint64_t(8) << 20);
  for (size_t cut : {8, 20, 33, 41, 45}) EXPECT_NO_THROW(image::check_image_data(bomb.substr(0, cut))) << cut;
  EXPECT_THROW(image::check_image_data(bomb.substr(0, bomb.size() / 2)), image::DecodeError);  // still past the rows
  std::string damaged = bomb;
  damaged[41] ^= 0x55;  // the stream's header
  EXPECT_NO_THROW(image::check_image_data(damaged));
  // Other formats pass unchanged.
  EXPECT_NO_THROW(image::check_image_data("GIF89a"));
  EXPECT_NO_THROW(image::check_image_data(""));
}

namespace {

// A GIF of one w x h frame (256 grey levels, every pixel 0) whose LZW codes stand for
// `pixels` pixels in all: long runs where they fit, the way a well-packed stream repeats,
// single pixels to end on the exact count. Each code is written in the width the decoder
// reads it with.
std::string gif(int w, int h, uint64_t pixels) {
  std::vector<std::pair<uint32_t, int>> codes;  // value, width
  std::vector<uint64_t> run(8192, 1);
  int width = 9, avail = 258, oldcode = -1;
  auto emit = [&](int code) {
    codes.push_back({uint32_t(code), width});
    if (code == 256) {
      width = 9, avail = 258, oldcode = -1;
      return;
    }
    if (oldcode >= 0) run[size_t(avail)] = run[size_t(oldcode)] + 1, ++avail;
    if ((avail & ((1 << width) - 1)) == 0 && avail <= 0xFFF) ++width;
    oldcode = code;
  };
  emit(256);
  for (uint64_t left = pixels; left > 0;) {
    if (avail >= 8192) emit(256);
    int code = 0;
    if (oldcode >= 0) {
      const int longest = avail <= 4095 ? avail : 4095;
      const uint64_t len = longest == avail ? run[size_t(oldcode)] + 1 : run[size_t(longest)];
      if (len <= left) code = longest;
    }
    left -= code == 0 ? 1 : (code == avail ? run[size_t(oldcode)] + 1 : run[size_t(code)]);
    emit(code);
  }
  emit(257);
  std::string data;
  uint64_t acc = 0;
  int n = 0;
  for (const auto& [v, bits] : codes) {
    acc |= uint64_t(v) << n, n += bits;
    for (; n >= 8; n -= 8, acc >>= 8) data += char(acc & 255);
  }
  if (n) data += char(acc & 255);
  std::string out = "GIF89a";
  out += {char(w), char(w >> 8), char(h), char(h >> 8), char(0xF7), 0, 0};
  out += std::string(768, '\0');
  out += {0x2C, 0, 0, 0, 0, char(w), char(w >> 8), char(h), char(h >> 8), 0, 8};
  for (size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    out += char(block.size()) + block;
  }
  return out + std::string("\0;", 2);
}

}  // namespace

// A GIF's first frame counts the pixels its codes stand for: a frame's own pixels decode,
// codes for far more (a megabyte of them can stand for billions) are a corrupt picture.
TEST(ImageData, GifCodesPastTheFramesPixelsAreACorruptPicture) {
  for (const auto& [w, h] : {std::pair{16, 16}, {64, 64}, {300, 200}}) {
    const uint64_t pixels = uint64_t(w) * h;
    const std::string exact = gif(w, h, pixels);
    EXPECT_NO_THROW(image::check_image_data(exact)) << w;
    const image::Decoded d = image::decode(exact);
    EXPECT_EQ(d.gray.width, w);
    EXPECT_EQ(d.gray.height, h);
    EXPECT_NO_THROW(image::check_image_data(gif(w, h, pixels + image::kImageDataSlack))) << w;
    EXPECT_THROW(image::check_image_data(gif(w, h, pixels + image::kImageDataSlack + 1)), image::DecodeError) << w;
  }
  const std::string bomb = gif(16, 16, uint64_t(1) << 30);
  EXPECT_LT(bomb.size(), size_t(1) << 20);
  EXPECT_THROW(image::decode(bomb), image::DecodeError);
  EXPECT_THROW(image::decode_rgba(bomb), image::DecodeError);
}
