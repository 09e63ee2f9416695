// Replays the corpus of the network replies fuzz harness, so its inputs run with every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/network_replies/fuzz_network_replies.cpp"

TEST(FuzzReplay, NetworkRepliesCorpus) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(TV_SOURCE_DIR) / "tests/fuzz/network_replies/corpus";
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string bytes = ss.str();
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ++n;
  }
  EXPECT_GT(n, 0);
}
