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

#include "utils/remnants/marker_fixtures.h"

namespace trace_fixtures {

// Paints the bed-millimetre polygon `mm` into the photo in `colour`, except where `keep`
// (also bed millimetres) lies, so cards and markers drawn on the bed stay visible.
inline void paint_mm(fixtures::BedPhoto& photo, const std::vector<cv::Point2d>& mm,
                     const cv::Scalar& colour, const std::vector<std::vector<cv::Point2d>>& keep = {}) {
  auto to_px = [&](const std::vector<cv::Point2d>& poly) {
    std::vector<cv::Point> out;
    for (const auto& p : poly) {
      const cv::Point2d q = fixtures::apply_h(photo.mm_to_px, p);
      out.emplace_back(int(std::lround(q.x)), int(std::lround(q.y)));
    }
    return out;
  };
  cv::Mat area(photo.image.size(), CV_8UC1, cv::Scalar(0));
  cv::fillPoly(area, std::vector<std::vector<cv::Point>>{to_px(mm)}, cv::Scalar(255));
  for (const auto& k : keep)
    cv::fillPoly(area, std::vector<std::vector<cv::Point>>{to_px(k)}, cv::Scalar(0));
  photo.image.setTo(colour, area);
}

inline std::vector<cv::Point2d> rect_mm(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

inline cv::Point px_of(const fixtures::BedPhoto& photo, double x_mm, double y_mm) {
  const cv::Point2d q = fixtures::apply_h(photo.mm_to_px, {x_mm, y_mm});
  return {int(std::lround(q.x)), int(std::lround(q.y))};
}

}  // namespace trace_fixtures
