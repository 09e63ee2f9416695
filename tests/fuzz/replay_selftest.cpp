// A harness for testing the replay driver: it writes a file into the temp folder, then
// ends as its input says: "throw", "abort", "leave" (returns, leaving the file) or "clean"
// (removes the file and returns).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string ending(reinterpret_cast<const char*>(data), size);
  const auto file = std::filesystem::temp_directory_path() / "selftest.txt";
  std::ofstream(file) << ending;
  if (ending == "throw") throw std::runtime_error("the harness threw");
  if (ending == "abort") std::abort();
  if (ending == "clean") std::filesystem::remove(file);
  return 0;
}
