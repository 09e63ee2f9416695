// Photos and masks read from files: the header's size against the cap, and image data that
// inflates past the rows its header declares, both before any pixel is decoded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "support/png_data.h"
#include "support/fifo_call.h"
#include "utils/remnants/image_read.h"

namespace fs = std::filesystem;

TEST(ImageRead, CapAndCorruptData) {
  const fs::path dir = fs::temp_directory_path() / ("tv-image-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto put = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const uint64_t rows = 16 * (1 + 16 * 3);
  const std::string good = put("good.png", png_data::file(png_data::ihdr(16, 16, 8, 2), png_data::deflated("", rows)));
  const cv::Mat m = remnants::read_image_capped(good, cv::IMREAD_COLOR);
  EXPECT_EQ(m.cols, 16);
  EXPECT_EQ(m.rows, 16);
  EXPECT_THROW(remnants::read_image_capped(good, cv::IMREAD_COLOR, 255), image::TooLarge);
  const std::string bomb =
      put("bomb.png", png_data::file(png_data::ihdr(16, 16, 8, 2), png_data::deflated("", uint64_t(32) << 20)));
  EXPECT_TRUE(remnants::read_image_capped(bomb, cv::IMREAD_COLOR).empty());
  image::Lease lease;
  EXPECT_TRUE(remnants::read_image_budgeted(bomb, cv::IMREAD_GRAYSCALE, 2, lease).empty());
  EXPECT_EQ(lease.bytes(), 0);
  // a named pipe is no picture: nothing is read, and at once
  testkit::make_fifo(dir / "pipe.png");
  EXPECT_TRUE(testkit::call_past_fifo(dir / "pipe.png", [&] {
                return remnants::read_image_capped((dir / "pipe.png").string(), cv::IMREAD_COLOR);
              }).empty());
  fs::remove_all(dir);
}
