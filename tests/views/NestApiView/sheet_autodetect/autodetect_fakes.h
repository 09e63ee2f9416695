/*
 * Builds a full set of sheet_autodetect::Services by hand, so that a preview can run on a photo in
 * which no marker is found. The marker tables come from literals, the marker-based scale and
 * homography calls throw, and reading the DPI is the one scale source left. Tests take the
 * returned struct, replace single callbacks where they need another outcome, and pass it on. The
 * other helpers turn a cv::Mat into the data URL of a request and give a test its own folder,
 * which goes when the test ends.
 */
#pragma once
// Injected services for the sheet autodetection tests: the built-in marker tables, a photo
// without markers, and a temporary storage folder.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "platform/image/image.h"
#include "platform/image/photo_dpi.h"
#include "views/NestApiView/sheet_autodetect/sheet_autodetect.h"

namespace autodetect_fakes {

namespace fs = std::filesystem;

inline Json bed_markers() {
  // The tables depend on each other: a corner_scale_ids list starts with that corner's corner_ids
  // and corner_redundant_ids entries, 221 and 225 for "tl", so change them together.
  return Json::parse(R"({"dictionary": "DICT_4X4_250", "marker_size_mm": 18.0,
    "plate_size_mm": 50.0, "plate_marker_inset_mm": 4.0, "corner_plate_size_mm": 50.0,
    "corner_plate_marker_inset_mm": 4.0,
    "zero_plate_corner_ids": {"tl": 201, "tr": 202, "br": 203, "bl": 204},
    "corner_ids": {"tl": 221, "tr": 222, "br": 223, "bl": 224},
    "corner_redundant_ids": {"tl": 225, "tr": 226, "br": 227, "bl": 228},
    "corner_scale_ids": {"tl": [221, 225, 229, 233], "tr": [222, 226, 230, 234],
                         "br": [223, 227, 231, 235], "bl": [224, 228, 232, 236]}})");
}

inline Json profile(const std::string& name) {
  if (name == "size30")
    return Json::parse(R"({"reference_square_mm": 30.0, "marker_size_mm": 9, "marker_inset_mm": 2.0, "ids": [11, 12, 13, 14]})");
  if (name == "size50")
    return Json::parse(R"({"reference_square_mm": 50.0, "marker_size_mm": 17.0, "marker_inset_mm": 3.0, "ids": [51, 52, 53, 54]})");
  if (name == "size100")
    return Json::parse(R"({"reference_square_mm": 100.0, "marker_size_mm": 30.0, "marker_inset_mm": 6.0, "ids": [101, 102, 103, 104]})");
  throw std::invalid_argument("Unknown marker profile '" + name + "'");
}

struct TempStorage {
  fs::path path;
  TempStorage() {
    // The process ID keeps parallel test processes apart, the counter keeps instances within one
    // process apart.
    static std::atomic<int> n{0};
    path = fs::temp_directory_path() /
           ("tv_autodetect_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    // Process IDs are reused, so files of an earlier run could otherwise turn up in this test.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempStorage() { fs::remove_all(path); }
  fs::path work_root() const { return path / "tmp" / "remnants" / "sheet_autodetect"; }
  // An empty parent folder passes as well; what must not stay behind is anything inside it.
  bool no_work_folder() const {
    return !fs::exists(work_root()) || fs::is_empty(work_root());
  }
};

// Services for a photo without markers: the scale comes from its DPI.
inline sheet_autodetect::Services no_marker_services(const fs::path& storage) {
  sheet_autodetect::Services s;
  s.storage_path = storage;
  s.get_bed_reference_markers = bed_markers;
  s.get_profile = profile;
  s.detect_markers = [](const cv::Mat&) { return sheet_autodetect::Markers{}; };
  s.read_dpi = [](std::string_view b) { return image::read_dpi(b); };
  s.get_camera_calibration = [](const std::optional<std::string>&) -> std::optional<Json> {
    return std::nullopt;
  };
  // Copying a cv::Mat copies the header only, so the result shares its pixels with the input.
  s.undistort = [](const cv::Mat& m, const Json&) { return m; };
  s.load_bed_reference_settings = [] { return Json::object(); };
  s.analyze_bed_marker_layout = [](const sheet_autodetect::Markers&, std::pair<int, int>,
                                   const Json&, const Json& , double, double, double,
                                   const Json& corner) {
    sheet_autodetect::Analysis a;
    a.bed_reference = Json{{"axis_from_corner_markers", false}, {"origin_source", "none"},
                           {"x_axis_unit", nullptr}, {"y_axis_unit", nullptr},
                           {"origin_px", nullptr}, {"corner_role_ids", corner}};
    return a;
  };
  // Throwing means "no scale from markers" here; the preview carries on and returns this text as
  // marker_scale_error.
  s.estimate_mm_per_px_from_markers = [](const std::string&) -> double {
    throw std::runtime_error(
        "Could not auto-recognize marker profile from IDs. Provide --scale-marker-meta or "
        "--marker-profile.");
  };
  s.resolve_marker_metadata = [](const cv::Mat&) -> Json { throw std::runtime_error("none"); };
  s.estimate_homography_image_to_mm = [](const cv::Mat&, const Json&) -> cv::Matx33d {
    throw std::runtime_error("Need at least 4 known markers, found 0. Check marker IDs/dictionary and image quality.");
  };
  // The real trace runs unless a test puts its own in place.
  s.run_mask_trace = sheet_autodetect::run_mask_trace;
  return s;
}

// Every extension but ".png" is labelled jpeg, so pass ".png" or a JPEG extension.
inline std::string data_url(const cv::Mat& img, const std::string& ext = ".png") {
  std::vector<unsigned char> buf;
  cv::imencode(ext, img, buf);
  return std::string("data:image/") + (ext == ".png" ? "png" : "jpeg") + ";base64," +
         image::base64_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

// Binary mode keeps the bytes exact for comparisons; a file that cannot be opened reads as an
// empty string.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace autodetect_fakes
