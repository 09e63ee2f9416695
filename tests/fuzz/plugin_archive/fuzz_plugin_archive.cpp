// libFuzzer harness: the plug-in archive checks and unpacking (gzip tar, then zip) into a
// scratch folder that is emptied after each input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "scratch.h"
#include "utils/step_plugin/step_plugin.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = fuzz::scratch();
  step_plugin::Timings t;
  t.max_archive_entries = 1000;
  t.max_archive_bytes = 1 << 22;
  step_plugin::set_timings_for_tests(t);
  fs::create_directories(root / "out");
  std::ofstream(root / "in", std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  for (int zip = 0; zip < 2; ++zip) {
    try {
      zip ? step_plugin::_safe_extract_zip(root / "in", root / "out") : step_plugin::_safe_extract_tar_gz(root / "in", root / "out");
    } catch (const std::exception&) {
    }
    std::error_code ec;
    fs::remove_all(root / "out", ec);
    fs::create_directories(root / "out");
  }
  return 0;
}
