// Raster image preparation: target size, tone order, dithering choice, paper never burns.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "utils/gcode_generator/raster/raster_image.h"

using namespace gcode_generator;

namespace {

std::string data_url(const image::Gray& g) {
  return "data:image/png;base64," + image::base64_encode(image::encode_png(g));
}

// Counts the pixels that are exactly 0, which is how a dithered bitmap marks a burn; paper is 255.
int burned(const image::Gray& g) {
  int n = 0;
  for (uint8_t v : g.px) n += v == 0;
  return n;
}

}  // namespace

TEST(RasterImage, TargetSizeAtTheLinePitch) {
  EXPECT_EQ(_raster_target_size(50, 30, 25.4 / 254), std::pair(500, 300));
  EXPECT_EQ(_raster_target_size(50, 30, 0.15), std::pair(333, 200));
  EXPECT_EQ(_raster_target_size(2.5, 3.5, 1.0), std::pair(2, 4));  // halves to even
  EXPECT_EQ(_raster_target_size(0.04, -3, 0.1), std::pair(1, 1));
  EXPECT_THROW(_raster_target_size(1000, 1000, 0.01), ValueError);  // 10^10 pixels
  // 1e300 / 0.01 does not fit an int, so the size has to be refused while it is still a double.
  EXPECT_THROW(_raster_target_size(1e300, 1, 0.01), ValueError);
}

TEST(RasterImage, DecodeFailures) {
  EXPECT_THROW(_decode_raster_image("no comma here"), image::DecodeError);
  // Five characters are not a possible base64 length, so this fails before there are bytes to read
  // as an image.
  EXPECT_THROW(_decode_raster_image("data:image/png;base64,abcde"), image::DecodeError);
  EXPECT_THROW(_decode_raster_image("data:image/png;base64,aGVsbG8="), image::DecodeError);
  EXPECT_EQ(_decode_raster_image(data_url(image::Gray(3, 2, 9))).gray, image::Gray(3, 2, 9));
}

TEST(RasterImage, ToneOrderBrightnessContrastThenInvert) {
  RasterImage img{image::Gray(2, 1, 100), std::nullopt};
  img.gray.px = {100, 200};
  RasterImage same = img;
  _tone_raster_image(same, RasterTone{});
  EXPECT_EQ(same.gray, img.gray);
  RasterImage bc = img;
  // Contrast scales the distance from the mean: 75 + 2 * (50 - 75) = 25 and 75 + 2 * (100 - 75) =
  // 125.
  _tone_raster_image(bc, RasterTone{0.5, 2.0, false, 0});  // 50, 100 -> mean 75 -> 25, 125
  EXPECT_EQ(bc.gray.px, (std::vector<uint8_t>{25, 125}));
  RasterImage dark = img;
  // Inverting first would give 155 and 55, which brightness 0 then turns black; white proves that
  // inversion comes last.
  _tone_raster_image(dark, RasterTone{0.0, 1.0, true, 0});  // black, then inverted to white
  EXPECT_EQ(dark.gray.px, (std::vector<uint8_t>{255, 255}));
}

// The rows 1 2 3 / 4 5 6 become 4 1 / 5 2 / 6 3, so width and height swap. A quarter turn adds no
// corners, hence no coverage mask.
TEST(RasterImage, DesignRotationTurnsClockwise) {
  RasterImage img{image::Gray(3, 2), std::nullopt};
  img.gray.px = {1, 2, 3, 4, 5, 6};
  _tone_raster_image(img, RasterTone{1.0, 1.0, false, 90});
  EXPECT_EQ(img.gray.width, 2);
  EXPECT_EQ(img.gray.px, (std::vector<uint8_t>{4, 1, 5, 2, 6, 3}));
  EXPECT_FALSE(img.coverage);
}

TEST(RasterImage, AddedCornersAndTransparencyNeverBurn) {
  // A black square turned 45 degrees, inverted or not, with a threshold that burns white.
  for (bool inv : {false, true}) {
    // The starting tone is picked so that the square is black after the optional inversion in both
    // rounds.
    RasterImage img{image::Gray(20, 20, inv ? 255 : 0), std::nullopt};
    _tone_raster_image(img, RasterTone{1.0, 1.0, inv, 45});
    ASSERT_TRUE(img.coverage);
    // 29 is the diagonal of a 20 pixel square, 28.3, rounded up.
    _resample_raster_image(img, 29, 29);
    // Threshold 255 burns any tone, so only the coverage mask can keep the corners as paper.
    image::Gray dith = _dither_raster_image(img, "threshold", 255);
    EXPECT_EQ(dith.at(0, 0), 255);
    EXPECT_EQ(dith.at(28, 28), 255);
    EXPECT_EQ(dith.at(14, 14), 0);
    // The turned square fills about 400 of the 841 pixels; the limit is 630.
    EXPECT_LT(burned(dith), 29 * 29 * 3 / 4);
  }
  // Transparent pixels of a black image stay paper through inversion and any threshold.
  RasterImage img{image::Gray(2, 1, 255), image::Gray(2, 1, 255)};
  // Coverage 0 is transparent and 255 opaque.
  img.coverage->px = {0, 255};
  img.gray.px = {255, 0};
  _tone_raster_image(img, RasterTone{1.0, 1.0, true, 0});
  EXPECT_EQ(_dither_raster_image(img, "threshold", 255).px, (std::vector<uint8_t>{255, 0}));
}

TEST(RasterImage, DitheringMethodIsChosenByExactName) {
  image::Gray g(4, 4, 128);
  RasterImage img{g, std::nullopt};
  EXPECT_EQ(burned(_dither_raster_image(img, "bayer", 0)), 7);
  EXPECT_EQ(_dither_raster_image(img, "floyd-steinberg", 0), image::floyd_steinberg(g));
  // Names are case sensitive, and one that is not known falls back to the plain threshold, where a
  // tone equal to the threshold burns.
  for (const char* other : {"Bayer", "Floyd-Steinberg", "threshold", "none", ""}) {
    EXPECT_EQ(burned(_dither_raster_image(img, other, 128)), 16) << other;  // 128 burns at t=128
    EXPECT_EQ(burned(_dither_raster_image(img, other, 127)), 0) << other;
  }
}

TEST(RasterImage, OverlayFragments) {
  std::string im = _raster_overlay_image(image::Gray(1, 1, 0), 40, 25.5, "TF");
  EXPECT_EQ(im.rfind("<image href=\"data:image/png;base64,", 0), 0u);
  EXPECT_NE(im.find("\" x=\"0\" y=\"0\" width=\"40.000\" height=\"25.500\" transform=\"TF\" "
                    "preserveAspectRatio=\"none\" opacity=\"0.85\" style=\"image-rendering:pixelated\"/>"),
            std::string::npos);
  EXPECT_EQ(_raster_overlay_outline("1.000,2.000 3.000,4.000"),
            "<polygon points=\"1.000,2.000 3.000,4.000\" fill=\"none\" stroke=\"#c084fc\" "
            "stroke-width=\"0.8\" stroke-dasharray=\"3,2\" opacity=\"0.9\"/>");
}

// The side length is bounded even when the design is one pixel high: 100000 / 0.01 = 10^7 columns
// are refused, 200000 pass.
TEST(RasterImage, LongThinDesignsAreBounded) {
  EXPECT_THROW(_raster_target_size(100000, 0.01, 0.01), ValueError);  // 10^7 x 1 pixels
  EXPECT_EQ(_raster_target_size(2000, 0.01, 0.01), std::pair(200000, 1));
}
