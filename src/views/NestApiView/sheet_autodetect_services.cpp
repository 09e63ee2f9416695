// The services of the vision and settings modules that the preview calls.
#include <stdexcept>

#include "platform/image/photo_dpi.h"
#include "views/NestApiView/sheet_autodetect.h"

namespace sheet_autodetect {

namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("marker services are not available"); }
}  // namespace

Services default_services(const fs::path& storage_path) {
  Services s;
  s.storage_path = storage_path;
  s.get_bed_reference_markers = []() -> Json { unavailable(); };
  s.get_profile = [](const std::string&) -> Json { unavailable(); };
  s.detect_markers = [](const cv::Mat&) -> Markers { unavailable(); };
  s.read_dpi = [](std::string_view b) { return image::read_dpi(b); };
  s.get_camera_calibration = [](const std::optional<std::string>&) -> std::optional<Json> {
    return std::nullopt;
  };
  s.undistort = [](const cv::Mat& m, const Json&) { return m; };
  s.load_bed_reference_settings = [] { return Json::object(); };
  s.analyze_bed_marker_layout = [](const Markers&, std::pair<int, int>, const Json&, const Json&,
                                   double, double, double, const Json&) -> Analysis {
    unavailable();
  };
  s.estimate_mm_per_px_from_markers = [](const std::string&) -> double { unavailable(); };
  s.resolve_marker_metadata = [](const cv::Mat&) -> Json { unavailable(); };
  s.estimate_homography_image_to_mm = [](const cv::Mat&, const Json&) -> cv::Matx33d {
    unavailable();
  };
  s.run_mask_trace = run_mask_trace;
  return s;
}

}  // namespace sheet_autodetect
