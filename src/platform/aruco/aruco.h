#pragma once
// The one place that speaks OpenCV's contrib ArUco interface (the 4.6 generation: free
// detectMarkers, DetectorParameters::create, CharucoBoard::create). A newer OpenCV changes
// this file only; callers see plain OpenCV matrices and points.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace aruco {

// Names of the predefined dictionaries ("DICT_4X4_250", ...) in the library's enum order.
const std::vector<std::string>& dictionary_names();
// The predefined dictionary id of a name, or nothing for a name the library lacks.
std::optional<int> dictionary_id(std::string_view name);

// Detector tuning; every unset value keeps the library default.
struct DetectorParams {
  std::optional<int> adaptive_thresh_win_size_min;
  std::optional<int> adaptive_thresh_win_size_max;
  std::optional<int> adaptive_thresh_win_size_step;
  std::optional<double> min_marker_perimeter_rate;
  std::optional<double> max_marker_perimeter_rate;
  std::optional<double> polygonal_approx_accuracy_rate;
  std::optional<double> min_corner_distance_rate;
  std::optional<int> min_distance_to_border;
  bool corner_refine_subpix = false;
};

using Quad = std::vector<cv::Point2f>;

struct Detection {
  std::vector<Quad> corners;  // one per marker, in the detector's corner order
  std::vector<int> ids;
};

// One detector pass over a grey or colour image.
Detection detect(const cv::Mat& image, int dictionary, const DetectorParams& params = {});
// The same pass with its threshold windows one after another in the calling thread, so only
// one window's copies are alive at a time (for large images). Same result: the windows are
// merged in their own order either way.
Detection detect_serial(const cv::Mat& image, int dictionary, const DetectorParams& params = {});

// The marker image (black on white, one-bit border) of `id`, side_px square, 8-bit grey.
cv::Mat draw_marker(int dictionary, int id, int side_px);

// A ChArUco board with the library's standard layout and marker ids.
class CharucoBoard {
 public:
  CharucoBoard(int squares_x, int squares_y, float square_length, float marker_length,
               int dictionary);
  ~CharucoBoard();
  CharucoBoard(const CharucoBoard&) = delete;
  CharucoBoard& operator=(const CharucoBoard&) = delete;

  int dictionary() const { return dictionary_; }
  // The board rendered to exactly `size`, no margin, one-bit marker border; 8-bit grey.
  cv::Mat draw(cv::Size size) const;
  // Chessboard corners interpolated from detected markers; returns their count.
  int interpolate(const std::vector<Quad>& marker_corners, const std::vector<int>& marker_ids,
                  const cv::Mat& gray, std::vector<cv::Point2f>& corners,
                  std::vector<int>& ids) const;
  // Calibrates from per-photo corner sets; returns the rms re-projection error.
  double calibrate(const std::vector<std::vector<cv::Point2f>>& corners,
                   const std::vector<std::vector<int>>& ids, cv::Size image_size,
                   cv::Mat& camera_matrix, cv::Mat& dist_coeffs) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int dictionary_;
};

}  // namespace aruco
