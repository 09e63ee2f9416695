// Replays the corpus of the photo resolution fuzz harness, so its inputs run with every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/photo_dpi/fuzz_photo_dpi.cpp"

TEST(FuzzReplay, PhotoDpiCorpus) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TV_SOURCE_DIR) / "tests/fuzz/photo_dpi/corpus";
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string bytes = ss.str();
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ++n;
  }
  EXPECT_GT(n, 0);
}
