// The services of the vision and settings modules that the preview calls.
#include <fstream>
#include <sstream>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/image/photo_dpi.h"
#include "utils/remnants/marker_detection.h"
#include "utils/remnants/marker_profiles.h"
#include "views/NestApiView/sheet_autodetect.h"

namespace sheet_autodetect {

namespace {

// Builds the Services table for the preview, and itself reads two JSON documents under the storage
// path: camera calibrations and bed reference offsets. Both go through read_json_or, so a file
// that cannot be opened or parsed acts like an empty one and ends in "no calibration" or zero
// offsets. The files are read again at each call, so a change on disk shows up at the next one.
// The remaining slots forward to the vision library with fixed arguments and converted results.
constexpr const char* kDictionary = "DICT_4X4_250";

// Gives back def both when the file cannot be opened and when parsing throws; the caller cannot
// tell the two apart.
Json read_json_or(const fs::path& p, Json def) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return def;
  std::ostringstream s;
  s << in.rdbuf();
  try {
    return json_text::loads(s.str());
  } catch (const std::exception&) {
    return def;
  }
}

// The "calibration" record of the camera of that id in camera_calibrations.json.
std::optional<Json> camera_calibration(const fs::path& storage, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  Json doc = read_json_or(storage / "camera_calibrations.json", Json::array());
  // The camera list is either the document itself or its "cameras" member. cams points into doc,
  // so doc has to stay alive and unchanged during the search. An object without "cameras" fails
  // the array test below.
  const Json* cams = &doc;
  if (doc.is_object() && doc.contains("cameras")) cams = &doc["cameras"];
  if (!cams->is_array()) return std::nullopt;
  // The first record with both a matching id and an object as calibration wins; a matching record
  // without one is passed over and the search goes on. Ids compare as JSON against a string, so a
  // numeric 3 does not match "3".
  for (const auto& c : *cams)
    if (c.is_object() && c.value("id", Json()) == *id && c.contains("calibration") &&
        c["calibration"].is_object())
      return c["calibration"];
  return std::nullopt;
}

// The two origin offsets of bed_reference_settings.json (older key names accepted).
Json bed_reference_settings(const fs::path& storage) {
  const Json doc = read_json_or(storage / "bed_reference_settings.json", Json::object());
  // Tries the current key, then the older one, and moves on when a value is missing, not
  // convertible or boolean. With true under the current key and 12 under the older one, the result
  // is 12.0; with neither usable it is 0.0.
  auto num = [&](const char* key, const char* old_key) {
    for (const char* k : {key, old_key})
      if (doc.is_object() && doc.contains(k))
        if (auto v = pyvalue::try_to_float(doc[k]); v && !doc[k].is_boolean()) return *v;
    return 0.0;
  };
  // Both offsets are present under the current names, whichever key supplied them.
  return Json{{"origin_from_plate_center_offset_x_mm",
               num("origin_from_plate_center_offset_x_mm", "origin_from_tl_offset_x_mm")},
              {"origin_from_plate_center_offset_y_mm",
               num("origin_from_plate_center_offset_y_mm", "origin_from_tl_offset_y_mm")}};
}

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
  // The path is captured by value because the parameter is a reference and the lambda outlives
  // this call.
  s.get_camera_calibration = [storage_path](const std::optional<std::string>& id) {
    return camera_calibration(storage_path, id);
  };
  s.undistort = [](const cv::Mat& m, const Json& cal) {
    try {
      return remnants::undistort_image_with_calibration(m, cal);
    } catch (const std::exception&) {
      // On failure the caller gets the uncorrected image and no sign of the error.
      return m;
    }
  };
  s.load_bed_reference_settings = [storage_path] { return bed_reference_settings(storage_path); };
  s.analyze_bed_marker_layout = [](const Markers& m, std::pair<int, int> shape, const Json& roles,
                                   const Json& zero, double mm_per_px, double dx, double dy,
                                   const Json& corner) {
    const auto a = remnants::analyze_bed_marker_layout(m.corners, m.ids, shape, roles, zero,
                                                       mm_per_px, dx, dy, corner);
    Analysis out;
    // Copies id, centre and area of each detection into this namespace's own type.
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
    // Keeps just the matrix of the result, converted to a fixed 3x3 of doubles.
    return cv::Matx33d(remnants::estimate_homography_image_to_mm(img, meta).h_img_to_mm);
  };
  s.run_mask_trace = run_mask_trace;
  return s;
}

}  // namespace sheet_autodetect
