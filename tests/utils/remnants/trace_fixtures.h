#pragma once
// Temporary folders and small synthetic masks for the tracing and mask tests.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace trace_fixtures {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("tv_remnants_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& p) { return std::filesystem::exists(p); }

// A filled disc with a round hole and a filled square inside the hole.
inline cv::Mat disc_with_hole_and_island(bool island = true) {
  cv::Mat m(200, 200, CV_8UC1, cv::Scalar(0));
  cv::circle(m, {100, 100}, 80, cv::Scalar(255), -1);
  cv::circle(m, {100, 100}, 40, cv::Scalar(0), -1);
  if (island) cv::rectangle(m, cv::Rect(90, 90, 20, 20), cv::Scalar(255), -1);
  return m;
}

}  // namespace trace_fixtures
