#pragma once
// A harness's own folder below the temp folder (TMPDIR), made on first use and removed with
// all it holds when the process ends, so neither fuzzing nor a replay leaves files behind.
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fuzz {

inline const std::filesystem::path& scratch() {
  struct Folder {
    std::filesystem::path path;
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder{[] {
    auto p = std::filesystem::temp_directory_path() / ("tv-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }()};
  return folder.path;
}

}  // namespace fuzz
