// Image layer: base64, decoding with transparency, rotation, tone, resampling, dithering.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "platform/image/image.h"

using image::Gray;

namespace {

// Swaps in the given pixels, row by row from the top, without touching width or height, so px must
// hold exactly w * h values.
Gray make(int w, int h, std::vector<uint8_t> px) {
  Gray g(w, h);
  g.px = std::move(px);
  return g;
}

// OpenCV takes colour channels as blue, green, red and then alpha, so the test pixels below are
// written in that order.
std::string png_of(const cv::Mat& m) {
  std::vector<uchar> buf;
  cv::imencode(".png", m, buf);
  return std::string(buf.begin(), buf.end());
}

}  // namespace

TEST(Base64, DecodesLeniently) {
  EXPECT_EQ(image::base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(image::base64_decode("aGV sbG8\n=!"), "hello");  // foreign characters skipped
  EXPECT_EQ(image::base64_decode("aGk=ZZZZ"), "hi");          // nothing read after padding
  EXPECT_EQ(image::base64_decode(""), "");
  // Seven symbols leave a last group of three with no '=' to complete it. Five leave a single
  // symbol, whose 6 bits cannot fill a byte.
  EXPECT_THROW(image::base64_decode("aGVsbG8"), image::DecodeError);  // bad padding
  EXPECT_THROW(image::base64_decode("aGVsb"), image::DecodeError);
}

TEST(Base64, EncodesAndDataUrls) {
  // Lengths 0 to 4 cover every remainder modulo 3, so each padding form is produced. The explicit
  // length of the last string keeps its leading zero byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(image::base64_decode(image::base64_encode(s)), s);
  EXPECT_EQ(image::base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(image::data_url_bytes("data:whatever,aGk="), "hi");
  // The split is at the first comma: what follows is "aGk=,x", and decoding ends at the padding,
  // so the second comma and the x play no part.
  EXPECT_EQ(image::data_url_bytes(",aGk=,x"), "hi");
  EXPECT_THROW(image::data_url_bytes("aGk="), image::DecodeError);
}

TEST(Decode, GreyPngRoundTrip) {
  Gray g = make(3, 2, {0, 10, 20, 200, 250, 255});
  auto d = image::decode(image::encode_png(g));
  EXPECT_EQ(d.gray, g);
  EXPECT_FALSE(d.alpha.has_value());
}

TEST(Decode, TransparencyIsCompositedOntoWhite) {
  cv::Mat m(1, 3, CV_8UC4);
  m.at<cv::Vec4b>(0, 0) = {0, 0, 0, 0};      // transparent black
  m.at<cv::Vec4b>(0, 1) = {0, 0, 0, 255};    // opaque black
  m.at<cv::Vec4b>(0, 2) = {0, 0, 0, 128};    // half-transparent black
  auto d = image::decode(png_of(m));
  // Each pixel is mixed with white by its alpha: for the third, (0 * 128 + 255 * 127) / 255 = 127.
  // The alpha plane itself comes back unchanged beside the grey one.
  EXPECT_EQ(d.gray.px, (std::vector<uint8_t>{255, 0, 127}));
  ASSERT_TRUE(d.alpha.has_value());
  EXPECT_EQ(d.alpha->px, (std::vector<uint8_t>{0, 255, 128}));
}

TEST(Decode, ColourAndGif) {
  cv::Mat m(1, 2, CV_8UC3);
  m.at<cv::Vec3b>(0, 0) = {255, 255, 255};
  // Red is the last of the three channels here, and 0.299 * 255 = 76.2 rounds to 76. Swapped
  // channels would give the much smaller blue weight instead.
  m.at<cv::Vec3b>(0, 1) = {0, 0, 255};  // pure red: 0.299 * 255
  auto d = image::decode(png_of(m));
  EXPECT_EQ(d.gray.px, (std::vector<uint8_t>{255, 76}));
  // 2x1 GIF, palette black/white, pixels white then black.
  const unsigned char gif[] = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 0, 0, 0,
                               0xff, 0xff, 0xff, 0x2c, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 0x0c,
                               0x0a, 0, 0x3b};
  // The size has to be passed along: built from the pointer alone, the string would end at the
  // first zero byte of the picture.
  auto g = image::decode(std::string(reinterpret_cast<const char*>(gif), sizeof gif));
  EXPECT_EQ(g.gray.width, 2);
  EXPECT_EQ(g.gray.px, (std::vector<uint8_t>{255, 0}));
}

TEST(Decode, JpegAndBmp) {
  cv::Mat m(8, 8, CV_8UC3, cv::Scalar(200, 200, 200));
  for (const char* ext : {".jpg", ".bmp"}) {
    std::vector<uchar> buf;
    ASSERT_TRUE(cv::imencode(ext, m, buf));
    auto d = image::decode(std::string(buf.begin(), buf.end()));
    EXPECT_EQ(d.gray.width, 8) << ext;
    // JPEG is lossy, so the flat grey may come back a step or two off.
    EXPECT_NEAR(d.gray.at(3, 3), 200, 2) << ext;
  }
}

TEST(Decode, RejectsGarbageAndOversizedImages) {
  EXPECT_THROW(image::decode("not an image"), image::DecodeError);
  EXPECT_THROW(image::decode(""), image::DecodeError);
  std::string png = image::encode_png(Gray(100, 100, 7));
  // The limit counts pixels, not file bytes, and is inclusive: 100 * 100 = 10000 fails against
  // 5000 but passes at exactly 10000.
  EXPECT_THROW(image::decode(png, 5000), image::TooLarge);
  EXPECT_NO_THROW(image::decode(png, 10000));
}

TEST(Rotate, QuarterTurnsSwapSidesWithoutAddedPixels) {
  Gray g = make(3, 2, {1, 2, 3, 4, 5, 6});
  Gray ccw = image::rotate_expand(g, 90, 99);
  // Positive angles turn counter-clockwise: the rows 1 2 3 and 4 5 6 become 3 6, 2 5, 1 4, the
  // right column ending up on top. The fill value 99 must not show up in any quarter turn.
  EXPECT_EQ(ccw, make(2, 3, {3, 6, 2, 5, 1, 4}));
  Gray cw = image::rotate_expand(g, -90, 99);
  EXPECT_EQ(cw, make(2, 3, {4, 1, 5, 2, 6, 3}));
  EXPECT_EQ(image::rotate_expand(g, 180, 99), make(3, 2, {6, 5, 4, 3, 2, 1}));
}

TEST(Rotate, ObliqueTurnGrowsCanvasWithFill) {
  Gray r = image::rotate_expand(Gray(10, 10, 0), 45, 255);
  EXPECT_GT(r.width, 10);
  EXPECT_EQ(r.width, r.height);
  EXPECT_EQ(r.at(0, 0), 255);
  EXPECT_EQ(r.at(r.width - 1, r.height - 1), 255);
  EXPECT_EQ(r.at(r.width / 2, r.height / 2), 0);
  // The limit applies to the grown canvas, not the source. 1000 x 2 is only 2000 pixels, but at 45
  // degrees each side becomes about 1002 * 0.707 = 708, roughly 500000 pixels.
  EXPECT_THROW(image::rotate_expand(Gray(1000, 2, 0), 45, 255, 100000), image::TooLarge);
}

TEST(Tone, BrightnessContrastInvert) {
  Gray g = make(2, 1, {100, 200});
  EXPECT_EQ(image::enhance_brightness(g, 0.5).px, (std::vector<uint8_t>{50, 100}));
  // 200 * 2 would be 400, so results are clamped to 255 rather than wrapping around.
  EXPECT_EQ(image::enhance_brightness(g, 2.0).px, (std::vector<uint8_t>{200, 255}));
  EXPECT_EQ(image::enhance_brightness(g, 0.0).px, (std::vector<uint8_t>{0, 0}));
  // Contrast scales the distance from the mean: 150 + (100 - 150) * 2 = 50 and 150 + (200 - 150) *
  // 2 = 250. A factor of 0 leaves just the mean.
  EXPECT_EQ(image::enhance_contrast(g, 2.0).px, (std::vector<uint8_t>{50, 250}));  // mean 150
  EXPECT_EQ(image::enhance_contrast(g, 0.0).px, (std::vector<uint8_t>{150, 150}));
  // invert works in place, while the enhance functions return new pictures. The 155 and 55 below
  // are 255 minus the original values, so g must have come through the calls above unchanged.
  image::invert(g);
  EXPECT_EQ(g.px, (std::vector<uint8_t>{155, 55}));
}

TEST(Lanczos, ConstantStaysConstantAndUpscaleIsMonotonic) {
  // Width grows and height shrinks in one call. A flat picture keeps its value only if the filter
  // weights add up to one in both directions, also where the window is cut off at a border.
  Gray c = image::resize_lanczos(Gray(7, 5, 90), 13, 3);
  EXPECT_EQ(c, Gray(13, 3, 90));
  Gray up = image::resize_lanczos(make(2, 1, {0, 255}), 4, 1);
  ASSERT_EQ(up.px.size(), 4u);
  EXPECT_LT(up.px[0], up.px[1]);
  EXPECT_LT(up.px[1], up.px[2]);
  EXPECT_LT(up.px[2], up.px[3]);
  // The input is symmetric, so the two ends must mirror each other around mid grey; the tolerance
  // of 1 is for rounding.
  EXPECT_NEAR(up.px[0] + up.px[3], 255, 1);
}

TEST(Lanczos, ShrinkingAveragesFineStripes) {
  // Stripes one pixel wide shrunk threefold: a fixed-support filter would alias them into
  // strong black and white columns; the widened support averages them to mid grey.
  Gray stripes(60, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 60; ++x) stripes.at(x, y) = x % 2 ? 255 : 0;
  Gray s = image::resize_lanczos(stripes, 20, 4);
  // Averaging just the three source columns under each output column would alternate between 85
  // and 170, outside these bounds, so the window has to reach further. The outermost columns are
  // left out because the border cuts their window most.
  for (int x = 1; x < 19; ++x) {
    EXPECT_GT(s.at(x, 1), 100) << x;
    EXPECT_LT(s.at(x, 1), 155) << x;
  }
}

TEST(Dither, FloydSteinbergDiffusesErrorRightAndDown) {
  // The first 100 goes black and passes 100 * 7/16 = 43.75 on; 143.75 goes white with error
  // -111.25, which lowers the third to about 51, black. Its error lifts the last to about 122,
  // still black.
  EXPECT_EQ(image::floyd_steinberg(make(4, 1, {100, 100, 100, 100})).px,
            (std::vector<uint8_t>{0, 255, 0, 0}));
  EXPECT_EQ(image::floyd_steinberg(Gray(5, 5, 0)), Gray(5, 5, 0));
  EXPECT_EQ(image::floyd_steinberg(Gray(5, 5, 255)), Gray(5, 5, 255));
  Gray half = image::floyd_steinberg(Gray(32, 32, 128));
  int black = 0;
  for (uint8_t v : half.px) black += v == 0;
  // Half of 32 * 32 = 1024 pixels is 512. The tolerance leaves room for error lost at the borders.
  EXPECT_NEAR(black, 512, 40);
  // Error of the first row reaches the second row: a 100 under a white-rounded pixel.
  Gray two = image::floyd_steinberg(make(1, 2, {200, 100}));
  EXPECT_EQ(two.px, (std::vector<uint8_t>{255, 0}));
}

TEST(Dither, BayerOnMidGreyBurnsSevenOfSixteen) {
  Gray b = image::bayer_dither(Gray(8, 8, 128));
  static constexpr int M[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  // The matrix repeats every four pixels both ways, which 8 x 8 shows twice over. Cells 9 to 15
  // turn black at value 128, and cell 8 stays white.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b.at(x, y), M[y % 4][x % 4] >= 9 ? 0 : 255);
  EXPECT_EQ(image::bayer_dither(Gray(4, 4, 0)), Gray(4, 4, 0));
  EXPECT_EQ(image::bayer_dither(Gray(4, 4, 255)), Gray(4, 4, 255));
}

TEST(Dither, ThresholdBurnsValuesAtOrBelowT) {
  Gray g = make(4, 1, {0, 128, 129, 255});
  EXPECT_EQ(image::threshold(g, 128).px, (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(image::threshold(g, 255).px, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(image::threshold(g, 0).px, (std::vector<uint8_t>{0, 255, 255, 255}));
}

TEST(Png, EncodesGreyscale) {
  Gray g = make(2, 2, {0, 255, 255, 0});
  std::string png = image::encode_png(g);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // IMREAD_UNCHANGED keeps the stored channel count; the default mode would convert to three
  // channels and hide a colour file.
  auto m = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(m.channels(), 1);
  EXPECT_EQ(image::decode(png).gray, g);
  // The depth follows 8 signature bytes, the chunk's length and type, and the width and height, 4
  // bytes each: 8 + 16 = 24. One value besides 0 and 255, like the 128 below, forces 8 bits.
  EXPECT_EQ(png[24], 1);  // bit depth of a black-and-white image
  Gray grey = make(2, 1, {0, 128});
  std::string png8 = image::encode_png(grey);
  EXPECT_EQ(png8[24], 8);
  EXPECT_EQ(image::decode(png8).gray, grey);
}

namespace {

// Gives an empty string when OpenCV cannot encode the format, so a caller must check for that
// before trusting a later error to be about the contents.
std::string encoded(const char* ext, const cv::Mat& m) {
  std::vector<uchar> buf;
  if (!cv::imencode(ext, m, buf)) return {};
  return std::string(buf.begin(), buf.end());
}

// Overwrites four existing bytes, highest first; at + 3 must lie inside the string.
void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
// Overwrites n existing bytes, lowest first, and drops bits of v that do not fit in them.
void put_le(std::string& s, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

TEST(Decode, HeaderSizeOfEveryFormatIsCheckedBeforeDecoding) {
  cv::Mat m(6, 10, CV_8UC3, cv::Scalar(90, 90, 90));
  struct Case {
    const char* ext;
    image::ImageFormat format;
  };
  for (auto [ext, format] : {Case{".png", image::ImageFormat::Png}, Case{".jpg", image::ImageFormat::Jpeg},
                             Case{".bmp", image::ImageFormat::Bmp}, Case{".webp", image::ImageFormat::WebP}}) {
    SCOPED_TRACE(ext);
    std::string bytes = encoded(ext, m);
    ASSERT_FALSE(bytes.empty());
    auto info = image::read_header(bytes);
    EXPECT_EQ(info.format, format);
    EXPECT_EQ(info.width, 10);
    EXPECT_EQ(info.height, 6);
    EXPECT_EQ(image::decode(bytes).gray.width, 10);
    // The picture has 10 * 6 = 60 pixels, so 59 is the largest limit that must fail.
    EXPECT_THROW(image::decode(bytes, 59), image::TooLarge);
  }
  // Headers claiming a huge canvas in a few bytes are refused without allocating it.
  std::string png = encoded(".png", m);
  // Width and height are the first two fields of IHDR. Its checksum is left stale, so TooLarge has
  // to come from the size check before anything verifies the chunk. 60000 * 60000 also exceeds 32
  // bits.
  put_be32(png, 16, 60000);
  put_be32(png, 20, 60000);
  std::string bmp = encoded(".bmp", m);
  put_le(bmp, 18, 150000, 4);
  // A negative BMP height means rows stored from the top, so the size check has to use its
  // absolute value.
  put_le(bmp, 22, static_cast<uint32_t>(-150000), 4);  // top-down rows
  std::string jpg = encoded(".jpg", m);
  size_t sof = jpg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a two-byte length and one precision byte, then height at +5
  // and width at +7. Both become 65535.
  jpg[sof + 5] = jpg[sof + 6] = jpg[sof + 7] = jpg[sof + 8] = '\xff';
  std::string webp = encoded(".webp", m);
  // The encoder may write lossless or lossy WebP, and the size sits elsewhere in each. Lossless
  // packs width - 1 and height - 1 into 14 bits apiece, so all ones mean 16384 a side.
  if (webp.substr(12, 4) == "VP8L") {
    put_le(webp, 21, 0x3fff | 0x3fff << 14, 4);
  } else {
    ASSERT_EQ(webp.substr(12, 4), "VP8 ");
    // In the lossy form the sizes follow a 3-byte frame tag and a 3-byte start code, each in 14
    // bits without the minus one: 16383 a side.
    put_le(webp, 26, 0x3fff, 2);
    put_le(webp, 28, 0x3fff, 2);
  }
  std::string gif("GIF89a\xff\xff\xff\xff\x80\0\0", 13);
  // No limit is passed, so the default one must catch them all, down to WebP with about 268
  // million pixels.
  for (const std::string& bomb : {png, bmp, jpg, webp, gif})
    EXPECT_THROW(image::decode(bomb), image::TooLarge);
}

// The sizes of the pictures that go to OpenCV's own decoder: TIFF of either byte order,
// classic or BigTIFF, from its first directory; OpenCV reads no GIF.
TEST(Decode, HeadersForOpenCVsDecoderIncludeTiff) {
  for (int type : {CV_8UC1, CV_8UC3, CV_16UC3}) {
    SCOPED_TRACE(type);
    // cv::Mat takes rows before columns, so this is 70 high and 1234 wide.
    const std::string tif = encoded(".tiff", cv::Mat(70000 / 1000, 1234, type, cv::Scalar(7, 7, 7)));
    const image::HeaderInfo h = image::read_cv_header(tif);
    EXPECT_EQ(h.format, image::ImageFormat::Tiff);
    EXPECT_EQ(h.width, 1234);
    EXPECT_EQ(h.height, 70);
    EXPECT_THROW(image::read_header(tif), image::DecodeError);  // still no TIFF for the others
  }
  // Hand-made directories: (byte order, BigTIFF, width, height, value type of the width).
  auto made = [](bool le, bool big, uint64_t w, uint64_t h, int wtype) {
    std::string s;
    auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * (le ? i : n - 1 - i))));
    };
    s += le ? "II" : "MM";
    // The version number tells the layouts apart. BigTIFF then states its 8-byte offset size and a
    // zero, and its directory starts at byte 16; the classic one starts at byte 8.
    put(big ? 43 : 42, 2);
    if (big) {
      put(8, 2);
      put(0, 2);
      put(16, 8);
    } else {
      put(8, 4);
    }
    put(3, big ? 8 : 2);  // entries: a compression tag, then the width and the height
    auto entry = [&](int tag, int type, uint64_t v) {
      put(tag, 2);
      put(type, 2);
      put(1, big ? 8 : 4);
      const int width = type == 3 ? 2 : type == 4 ? 4 : 8;
      // The value sits at the front of its field and zeros fill the rest. In big-endian files a
      // reader must therefore go by the value type: 640 as a 2-byte value read as 4 bytes would
      // come out 65536 times too large.
      put(v, width);
      // An 8-byte value in a classic file makes this count negative, so nothing is added and the
      // entry outgrows its field. The list of bad inputs uses that on purpose.
      put(0, (big ? 8 : 4) - width);
    };
    // Comes first so that the reader has to look tags up by number instead of taking the first
    // entry as the width.
    entry(259, 3, 1);
    entry(256, wtype, w);
    entry(257, 4, h);
    return s;
  };
  struct Case {
    bool le, big;
    uint64_t w, h;
    int wtype;
  } cases[] = {{true, false, 640, 480, 3}, {false, false, 640, 480, 3}, {false, false, 100000, 7, 4},
               {true, true, 3000, 2000, 16}, {false, true, 3000, 2000, 3}};
  for (const auto& c : cases) {
    const image::HeaderInfo h = image::read_cv_header(made(c.le, c.big, c.w, c.h, c.wtype));
    EXPECT_EQ(h.width, int64_t(c.w));
    EXPECT_EQ(h.height, int64_t(c.h));
  }
  // Spoiled below in turn: cut inside the first entry, given a value type classic TIFF lacks, then
  // a directory offset past the end, a BigTIFF header that stops early, and a GIF, which
  // read_header accepts but this reader does not.
  const std::string good = made(true, false, 640, 480, 3);
  for (const std::string& bad : {good.substr(0, 20), made(true, false, 640, 480, 16), std::string("II*\0\xff\xff\xff\x7f", 8),
                                 std::string("MM\0+\0\x08\0\0", 8), std::string("GIF89a\x01\0\x01\0", 10)})
    EXPECT_THROW(image::read_cv_header(bad), image::DecodeError);
  EXPECT_EQ(image::read_cv_header(encoded(".png", cv::Mat(3, 5, CV_8UC1))).width, 5);
}

TEST(Decode, OnlyTheFormatsTheSystemNeedsAreRead) {
  cv::Mat m(4, 4, CV_8UC1, cv::Scalar(1));
  // TIFF, PNM and OpenEXR-like inputs never reach a decoder.
  for (const char* ext : {".tiff", ".pgm"}) {
    std::string bytes = encoded(ext, m);
    // decode throws the same error for empty input, so a failed encode would otherwise let this
    // test pass without trying the format.
    ASSERT_FALSE(bytes.empty()) << ext;
    EXPECT_THROW(image::decode(bytes), image::DecodeError) << ext;
  }
  // Damaged headers of the readable formats are clear errors too.
  for (std::string bad : {std::string("\x89PNG\r\n\x1a\n", 8), std::string("\xff\xd8\xff\xda\0\x02", 6),
                          std::string("BM\0\0"), std::string("RIFF\0\0\0\0WEBPVP8Z", 16),
                          std::string("GIF89a")})
    EXPECT_THROW(image::read_header(bad), image::DecodeError);
}
