#pragma once
// Sheet and remnant autodetection: a bed photo and a selection on the material become the
// measured outlines of the sheets and offcuts (preview), and accepted outlines become sheet
// parts of the open project (add). No HTTP types: the routes hand over the JSON body and
// send the returned status and JSON. Both operations block; the preview runs on the pool.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json.h"

namespace sheet_autodetect {

namespace fs = std::filesystem;

struct Reply {
  int status = 200;
  Json body;
};

// ---- request (preview) ----
struct PreviewRequest {
  std::string data_url;
  Json rect = Json::object();
  double threshold = 28.0;
  std::optional<std::string> camera_id;
  std::string requested_offcut_mode = "auto";
};
// Reads and normalises the five keys; a malformed body throws (the server answers 500).
PreviewRequest normalize_request(const Json& body);

// ---- marker layout ----
struct MarkerLayout {
  Json bed_marker_profile;
  Json bed_corner_role_ids;        // role -> id
  Json bed_corner_scale_role_ids;  // role -> [ids]
  Json zero_plate_role_ids;        // role -> id
  // id -> {"plate_size_mm", "marker_size_mm", "marker_x_mm", "marker_y_mm"}
  std::map<int64_t, Json> marker_board_layout;
  std::vector<int64_t> laser_corner_ids_required;
  std::set<int64_t> expected_corner_ids;
  std::vector<int64_t> role_candidate_ids(const std::string& role) const;
};
MarkerLayout build_marker_layout(const Json& bed_marker_profile,
                                 const std::function<Json(const std::string&)>& get_profile);

// ---- selection ----
struct Selection {
  double rx = 0, ry = 0, rw = 0, rh = 0;
  double sel_w_px = 0, sel_h_px = 0, sel_area_px = 0;
  int64_t seed_x = 0, seed_y = 0, seed_radius_px = 0, min_component_area_px = 0;
  double min_trace_area_px = 0;
};
Selection compute_selection(const Json& rect, int w, int h);
// The seed radius and thresholds of a selection of that size (the shared rule).
void apply_threshold_rule(Selection& s);
double min_keep_dim_mm(double sel_w_px, double sel_h_px, double mm_per_px);

// ---- scale ----
// Median side length of the given markers' corner quads -> mm per pixel, or nothing.
std::optional<double> bed_marker_side_scale(const std::vector<std::vector<cv::Point2f>>& corners,
                                            const std::vector<int>& ids,
                                            const std::set<int64_t>& bed_ids,
                                            double bed_marker_size_mm);

// ---- detected sheets and the run choice ----
struct Detected {
  Json sheets = Json::array();  // DetectedSheet records, "bed_reference" filled at reply time
  double total_area_mm2 = 0.0;
};
Detected build_detected(const Json& trace_summary, double run_min_keep_dim_mm,
                        const std::string& offcut_mode);
// Whether the unrectified run replaces a rectified one.
bool prefer_unrectified(const Detected& rectified, const Detected& base);

// ---- bed frame ----
struct Frame {
  bool rectified = false;
  cv::Matx33d h_img_to_roi_px = cv::Matx33d::eye();
  double mm_per_px = 1.0;
};
// Adds "origin_mm" and "mm_per_px" and re-expresses the axes in the frame (in place).
void complete_bed_reference(Json& bed_reference, const Frame& frame);

struct OverlayMarker {
  int64_t id = 0;
  cv::Point2d center;  // photo pixels
};
// The one drawing routine of marker rings and bed axes, shared with auto-engrave.
struct OverlayStyle {
  int ring_radius = 10;
  cv::Point label_offset{10, -8};
  double label_scale = 0.65;
  double axis_label_scale = 0.75;
  double axis_length_px = 140.0;
  cv::Point axis_label_offset{8, 8};
  int origin_radius = 8;
  // Axes are drawn only when the origin lies within this many pixels outside the image.
  std::optional<double> origin_window_px;
  double fallback_axis_mm = 80.0;
};
struct OverlayInput {
  std::vector<OverlayMarker> markers;
  // role -> candidate ids, roles in the order tl, tr, br, bl
  std::vector<std::pair<std::string, std::vector<int64_t>>> role_ids;
  bool draw_axes = false;
  std::optional<cv::Point2d> origin_px;
  cv::Point2d x_unit{1, 0}, y_unit{0, 1};  // photo pixels
  // photo pixel -> image pixel; identity when absent
  std::function<cv::Point2f(cv::Point2f)> to_image;
  // When the axes were not drawn from the bed reference: the bed origin and axes projected
  // from this image-to-bed mapping (its inverse applied to (0, 0), (L, 0) and (0, -L) mm).
  std::optional<cv::Matx33d> fallback_h_img_to_mm;
};
// Draws on `img`; true when anything was visible (a marker or the axes).
bool draw_markers_and_axes(cv::Mat& img, const OverlayInput& in, const OverlayStyle& style = {});

// "data:image/png;base64,..." or JPEG (quality 90); nothing when encoding fails.
std::optional<std::string> encode_image_data_url(const cv::Mat& image, const std::string& ext);

// ---- the preview ----
struct Markers {
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<int> ids;
};
struct Analysis {
  struct Tag {
    int64_t id = 0;
    cv::Point2d center;
    double area = 0;
  };
  std::vector<Tag> detections;
  std::set<int64_t> detected_ids_set;
  int detected_tag_count = 0;
  int detected_marker_count = 0;
  Json bed_reference;  // null when none
};
// One mask-and-trace run.
struct TraceRun {
  cv::Mat image_bgr;
  int64_t seed_x = 0, seed_y = 0, seed_radius_px = 0, min_component_area_px = 0;
  double min_trace_area_px = 0;
  double mm_per_px = 0;
  std::string suffix;
  // set by the preview
  fs::path work_dir;
  double threshold = 28.0;
  const std::map<int64_t, Json>* marker_board_layout = nullptr;
};

// Everything the preview calls outside itself, so tests can replace each service.
struct Services {
  fs::path storage_path;
  std::function<Json()> get_bed_reference_markers;
  std::function<Json(const std::string&)> get_profile;
  std::function<Markers(const cv::Mat&)> detect_markers;
  std::function<std::optional<std::pair<double, double>>(std::string_view)> read_dpi;
  std::function<std::optional<Json>(const std::optional<std::string>&)> get_camera_calibration;
  std::function<cv::Mat(const cv::Mat&, const Json&)> undistort;
  std::function<Json()> load_bed_reference_settings;
  // corners, ids, (h, w), role -> candidates, zero plate ids, mm/px, dx, dy, corner ids
  std::function<Analysis(const Markers&, std::pair<int, int>, const Json&, const Json&, double,
                         double, double, const Json&)>
      analyze_bed_marker_layout;
  std::function<double(const std::string&)> estimate_mm_per_px_from_markers;
  std::function<Json(const cv::Mat&)> resolve_marker_metadata;
  std::function<cv::Matx33d(const cv::Mat&, const Json&)> estimate_homography_image_to_mm;
  std::function<Json(const TraceRun&)> run_mask_trace;
};
// The services of the vision and settings modules, below `storage_path`.
Services default_services(const fs::path& storage_path);
// The real mask-and-trace run (colour mask, then the mask traced to SVG).
Json run_mask_trace(const TraceRun& run);

Reply sheet_autodetect_preview(const Json& body, const Services& svc);

// ---- adding sheets ----
struct AddServices {
  fs::path upload_dir;
  std::function<Json()> load_parts;
  std::function<void(const Json&)> save_parts;
  // (min_x, min_y, max_x, max_y)
  std::function<std::array<double, 4>(const fs::path&)> get_svg_extents;
  // (fit_width, fit_height, subpart_count)
  std::function<std::tuple<double, double, int64_t>(const fs::path&)> get_largest_subpart_size;
  std::function<std::string(const std::string&)> sanitize_svg;
  std::function<std::string()> new_uuid;
};
AddServices default_add_services();
// Scripts, event attributes, foreign objects and external references removed; a traced
// outline (its XML declaration included) passes byte for byte.
std::string sanitize_sheet_svg(const std::string& text);
Reply sheet_autodetect_add(const Json& body, const AddServices& svc);

// Version-4 UUID, canonical lower-case text.
std::string uuid4();

}  // namespace sheet_autodetect
