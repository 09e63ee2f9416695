// The services of the vision and settings modules that the preview calls.
#include "platform/image/photo_dpi.h"
#include "utils/remnants/calibration/bed_reference_settings.h"
#include "utils/remnants/calibration/camera_calibration.h"
#include "utils/remnants/markers/marker_detection.h"
#include "utils/remnants/markers/marker_profiles.h"
#include "views/NestApiView/sheet_autodetect/sheet_autodetect.h"

namespace sheet_autodetect {

namespace {

// Builds the Services table by which the preview reaches marker detection, calibration, DPI
// reading and mask tracing. The lambdas pin fixed arguments, such as this dictionary, and convert
// between the library's result types and the types of this namespace. Marker corners and ids leave
// detect_markers as one Markers value, and analyze_bed_marker_layout takes them apart again. The
// storage path is only stored in the table; no lambda here captures it.
constexpr const char* kDictionary = "DICT_4X4_250";

}  // namespace

Services default_services(const fs::path& storage_path) {
  Services s;
  s.storage_path = storage_path;
  s.get_bed_reference_markers = [] { return remnants::get_bed_reference_markers(); };
  s.get_profile = [](const std::string& n) { return remnants::get_profile(n); };
  s.detect_markers = [](const cv::Mat& img) {
    const auto d = remnants::detect_aruco_markers_safe(img, kDictionary);
    return Markers{d.corners, d.ids};
  };
  s.read_dpi = [](std::string_view b) { return image::read_dpi(b); };
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce.
  s.get_camera_calibration = [](const std::optional<std::string>& id) -> std::optional<Json> {
    if (!id) return std::nullopt;  // no camera: no store to read
    return remnants::get_camera_calibration(id);
  };
  s.undistort = [](const cv::Mat& m, const Json& cal) {
    try {
      return remnants::undistort_image_with_calibration(m, cal);
    } catch (const std::exception&) {
      // A failed correction yields the uncorrected image, sharing its pixels with the argument,
      // and reports nothing. Other slots let exceptions through to the caller.
      return m;
    }
  };
  s.load_bed_reference_settings = [] { return remnants::load_bed_reference_settings(); };
  s.analyze_bed_marker_layout = [](const Markers& m, std::pair<int, int> shape, const Json& roles,
                                   const Json& zero, double mm_per_px, double dx, double dy,
                                   const Json& corner) {
    const auto a = remnants::analyze_bed_marker_layout(m.corners, m.ids, shape, roles, zero,
                                                       mm_per_px, dx, dy, corner);
    Analysis out;
    // Detections are rebuilt one by one, keeping id, centre and area, so callers depend on
    // Analysis and not on the library's type.
    for (const auto& t : a.detections) out.detections.push_back({t.id, t.center, t.area});
    out.detected_ids_set = a.detected_ids_set;
    out.detected_tag_count = a.detected_tag_count;
    out.detected_marker_count = a.detected_marker_count;
    out.bed_reference = a.bed_reference;
    return out;
  };
  s.estimate_mm_per_px_from_markers = [](const std::string& path) {
    return remnants::estimate_mm_per_px_from_markers(path, std::nullopt, "auto", std::nullopt);
  };
  s.resolve_marker_metadata = [](const cv::Mat& img) {
    return remnants::resolve_marker_metadata(img, std::nullopt, "auto");
  };
  s.estimate_homography_image_to_mm = [](const cv::Mat& img, const Json& meta) {
    // Only the matrix is kept from the result, as a fixed 3x3 of doubles.
    return cv::Matx33d(remnants::estimate_homography_image_to_mm(img, meta).h_img_to_mm);
  };
  s.run_mask_trace = run_mask_trace;
  return s;
}

}  // namespace sheet_autodetect
