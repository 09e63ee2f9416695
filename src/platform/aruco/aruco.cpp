/*
 * Wraps OpenCV's ArUco module to detect and draw single markers and to draw, locate and calibrate
 * with a ChArUco board. Dictionaries travel as plain ints, which dictionary_id derives from a name
 * and dict turns into OpenCV's object. For calibration, the corners and ids from detect go through
 * interpolate for each image, and the results, gathered per view, go to calibrate. Detection must
 * use the board's dictionary, or the ids will not fit it.
 */
#include "platform/aruco/aruco.h"

#include <exception>

#include <opencv2/aruco.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/aruco/charuco.hpp>

namespace aruco {

// Each position equals the value of OpenCV's enum constant of that name, so dictionary_id can
// return the index: DICT_5X5_50 is 4. Reordering the names would silently select other
// dictionaries.
const std::vector<std::string>& dictionary_names() {
  static const std::vector<std::string> names = {
      "DICT_4X4_50",        "DICT_4X4_100",       "DICT_4X4_250",        "DICT_4X4_1000",
      "DICT_5X5_50",        "DICT_5X5_100",       "DICT_5X5_250",        "DICT_5X5_1000",
      "DICT_6X6_50",        "DICT_6X6_100",       "DICT_6X6_250",        "DICT_6X6_1000",
      "DICT_7X7_50",        "DICT_7X7_100",       "DICT_7X7_250",        "DICT_7X7_1000",
      "DICT_ARUCO_ORIGINAL", "DICT_APRILTAG_16h5", "DICT_APRILTAG_25h9", "DICT_APRILTAG_36h10",
      "DICT_APRILTAG_36h11"};
  return names;
}

std::optional<int> dictionary_id(std::string_view name) {
  const auto& names = dictionary_names();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return int(i);
  return std::nullopt;
}

namespace {
cv::Ptr<cv::aruco::Dictionary> dict(int id) {
  return cv::aruco::getPredefinedDictionary(cv::aruco::PREDEFINED_DICTIONARY_NAME(id));
}
}  // namespace

Detection detect(const cv::Mat& image, int dictionary, const DetectorParams& p) {
  auto params = cv::aruco::DetectorParameters::create();
  // An unset option leaves the default that create() put in params.
  if (p.adaptive_thresh_win_size_min) params->adaptiveThreshWinSizeMin = *p.adaptive_thresh_win_size_min;
  if (p.adaptive_thresh_win_size_max) params->adaptiveThreshWinSizeMax = *p.adaptive_thresh_win_size_max;
  if (p.adaptive_thresh_win_size_step) params->adaptiveThreshWinSizeStep = *p.adaptive_thresh_win_size_step;
  if (p.min_marker_perimeter_rate) params->minMarkerPerimeterRate = *p.min_marker_perimeter_rate;
  if (p.max_marker_perimeter_rate) params->maxMarkerPerimeterRate = *p.max_marker_perimeter_rate;
  if (p.polygonal_approx_accuracy_rate) params->polygonalApproxAccuracyRate = *p.polygonal_approx_accuracy_rate;
  if (p.min_corner_distance_rate) params->minCornerDistanceRate = *p.min_corner_distance_rate;
  if (p.min_distance_to_border) params->minDistanceToBorder = *p.min_distance_to_border;
  if (p.corner_refine_subpix) params->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
  std::vector<std::vector<cv::Point2f>> corners, rejected;
  std::vector<int> ids;
  // corners[i] holds the four corners of marker ids[i]; rejected candidates are dropped.
  cv::aruco::detectMarkers(image, dict(dictionary), corners, ids, params, rejected);
  Detection out;
  out.corners = std::move(corners);
  out.ids = std::move(ids);
  return out;
}

Detection detect_serial(const cv::Mat& image, int dictionary, const DetectorParams& p) {
  // Inside a parallel region OpenCV runs nested parallel loops in the calling thread.
  Detection d;
  std::exception_ptr failure;
  // The range has one index, so the body runs once, and parallel_for_ returns only after it, so d
  // and failure can be captured by reference.
  cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) {
    try {
      d = detect(image, dictionary, p);
    } catch (...) {
      // Held here so the exception does not cross OpenCV's parallel runtime; it is rethrown after
      // the loop.
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return d;
}

cv::Mat draw_marker(int dictionary, int id, int side_px) {
  cv::Mat out;
  // The last argument is the border width in marker modules, not pixels.
  cv::aruco::drawMarker(dict(dictionary), id, side_px, out, 1);
  return out;
}

struct CharucoBoard::Impl {
  cv::Ptr<cv::aruco::CharucoBoard> board;
};

CharucoBoard::CharucoBoard(int sx, int sy, float square, float marker, int dictionary)
    : impl_(std::make_unique<Impl>()), dictionary_(dictionary) {
  // sx and sy count squares, so a 5 by 7 board has 4 by 6 = 24 inner corners. The marker side must
  // be smaller than the square side.
  impl_->board = cv::aruco::CharucoBoard::create(sx, sy, square, marker, dict(dictionary));
}
CharucoBoard::~CharucoBoard() = default;

cv::Mat CharucoBoard::draw(cv::Size size) const {
  cv::Mat out;
  impl_->board->draw(size, out, 0, 1);
  return out;
}

int CharucoBoard::interpolate(const std::vector<Quad>& marker_corners,
                              const std::vector<int>& marker_ids, const cv::Mat& gray,
                              std::vector<cv::Point2f>& corners, std::vector<int>& ids) const {
  corners.clear();
  ids.clear();
  // Returns the number of board corners found; corners[i] pairs with ids[i].
  return cv::aruco::interpolateCornersCharuco(marker_corners, marker_ids, gray, impl_->board,
                                              corners, ids);
}

double CharucoBoard::calibrate(const std::vector<std::vector<cv::Point2f>>& corners,
                               const std::vector<std::vector<int>>& ids, cv::Size image_size,
                               cv::Mat& camera_matrix, cv::Mat& dist_coeffs) const {
  // The board pose of each view is discarded; the return value is the reprojection error.
  std::vector<cv::Mat> rvecs, tvecs;
  return cv::aruco::calibrateCameraCharuco(corners, ids, impl_->board, image_size, camera_matrix,
                                           dist_coeffs, rvecs, tvecs);
}

}  // namespace aruco
