#pragma once
// Marker geometry of bed photos: ArUco detection (one pass, and the robust multi-variant
// detector), marker layouts and their resolution, the image-to-bed homography, the bed marker
// layout analysis (clustering, corner roles, axes, origin), the marker scale estimate, lens
// undistortion and the erasing of markers from masks. No state; every call detects afresh.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json.h"

namespace remnants {

using Quad = std::vector<cv::Point2f>;

// Markers found in a photo: corner sets (pixels of the photo searched) and IDs, parallel.
struct MarkerDetections {
  std::vector<Quad> corners;
  std::vector<int> ids;
};

// Marker ID -> (x, y), in first-occurrence order; a repeated ID keeps its place and takes the
// latest value.
class CenterMap {
 public:
  void set(int64_t id, cv::Point2d p);
  const cv::Point2d* find(int64_t id) const;
  bool contains(int64_t id) const { return find(id) != nullptr; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<int64_t, cv::Point2d>>& items() const { return items_; }

 private:
  std::vector<std::pair<int64_t, cv::Point2d>> items_;
};

// ---- undistortion ----
// The photo corrected with a stored CameraCalibration, or the photo itself when the record is
// absent or unusable (no 3x3 finite matrix with fx, fy > 0, no finite coefficients) or its
// image_size differs in aspect by more than 3 %.
cv::Mat undistort_image_with_calibration(const cv::Mat& image_bgr,
                                         const std::optional<Json>& calibration);

// ---- layouts ----
// A MarkerMetadata file, unchanged (unknown keys kept). FileNotFoundError, parse errors and
// ValueError "Invalid marker metadata: missing ..." fail.
Json load_metadata(const std::string& meta_path);
CenterMap expected_marker_centers_mm(const Json& metadata);
CenterMap detected_marker_centers_px(const std::vector<Quad>& corners, const std::vector<int>& ids);

// ---- detection ----
// The predefined dictionary id of a name; ValueError "Unknown dictionary '...'. Try one of: ...".
int get_dictionary(const std::string& dictionary_name);
// Markers of the dictionary; std::runtime_error "No ArUco markers detected in image" when none.
MarkerDetections detect_markers(const cv::Mat& image_bgr, const std::string& dictionary_name);
// Tuned detection over the photo, an equalised copy and (up to 2800 px) 1.5x and 2x copies,
// merged per ID (centres within 8 px are one marker). Never fails for want of markers.
MarkerDetections detect_aruco_markers_safe(const cv::Mat& image_bgr,
                                           const std::string& dictionary_name);

// The same search with the variants always one after another (what the robust detector does
// when the picture budget has no room for its scheduled search); for tests and benchmarks.
MarkerDetections _detect_aruco_markers_one_by_one(const cv::Mat& image_bgr,
                                                  const std::string& dictionary_name);

// Working memory of detect_aruco_markers_safe on a w x h photo with its variants searched one
// after another (the photo itself not counted), for the picture budget; the scheduled search
// leases what it takes beyond this itself, when the budget has it free.
int64_t robust_detection_bytes(int64_t w, int64_t h);

// One detection of one image variant, corners already in input-image pixels.
struct SingleDetection {
  int id = 0;
  std::array<cv::Point2d, 4> pts;
};
// The merge step of the robust detector: grouped by ID in first-seen order, largest quad first
// within a group, detections whose centre lies within 8 px of a kept one dropped.
MarkerDetections _merge_single_detections(const std::vector<SingleDetection>& all);

// ---- layout resolution, homography, scale ----
// A layout file when given and present, else the named profile, else ("auto") the profile or
// bed corner scale layout whose IDs the photo shows best.
Json resolve_marker_metadata(const cv::Mat& image_bgr,
                             const std::optional<std::string>& marker_metadata_path,
                             const std::string& marker_profile);

struct HomographyResult {
  cv::Mat h_img_to_mm;  // 3x3 CV_64F
  CenterMap expected;
  CenterMap detected;
};
HomographyResult estimate_homography_image_to_mm(const cv::Mat& image_bgr, const Json& metadata);

// Millimetres per pixel of the stored photo, the median of marker-pair distance ratios.
double estimate_mm_per_px_from_markers(const std::string& image_path,
                                       const std::optional<std::string>& marker_metadata_path,
                                       const std::string& marker_profile = "auto",
                                       const std::optional<Json>& camera_calibration = {});

// ---- bed marker layout analysis ----
struct TagDetection {
  int64_t id = 0;
  cv::Point2d center;
  double area = 0.0;
};

// Greedy single-pass grouping by distance to the running cluster mean; only tags of clusters
// with at least `min_tags_per_cluster` members are kept, grouped by cluster.
std::pair<std::vector<TagDetection>, int> cluster_marker_detections(
    const std::vector<TagDetection>& detections, int min_tags_per_cluster = 2);

// Corner role -> image position, in insertion order.
using RoleMap = std::vector<std::pair<std::string, cv::Point2d>>;
const cv::Point2d* role_find(const RoleMap& m, const std::string& role);

std::optional<cv::Point2d> _unit_from_vec(cv::Point2d vec);
std::optional<RoleMap> _complete_role_quad(const RoleMap& role_map);
struct EdgeAxes {
  std::optional<cv::Point2d> x_unit, y_unit;
  std::optional<std::string> source;
};
EdgeAxes _infer_axes_from_edge_pair(const RoleMap& role_map);
// The mean of the zero plate's four marker centres (per role the detection nearest the image
// centre), or nothing when a role's marker is missing.
std::optional<cv::Point2d> _compute_zero_plate_center(int w, int h, const Json& zero_plate_role_ids,
                                                      const std::vector<TagDetection>& detections);

struct BedMarkerAnalysis {
  std::vector<TagDetection> detections;
  std::set<int64_t> detected_ids_set;
  int detected_tag_count = 0;
  int detected_marker_count = 0;
  RoleMap role_center_map;
  bool corner_ids_complete = false;
  Json bed_reference;         // the six-key BedReference
  Json detection_confidence;  // role_count, corner_ids_complete, min_marker_area_px
};

// role_to_candidate_ids: role -> [ids]; zero_plate_role_ids and corner_role_ids: role -> id
// (corner_role_ids null when absent). image_shape is (height, width).
BedMarkerAnalysis analyze_bed_marker_layout(const std::vector<Quad>& corners_raw,
                                            const std::vector<int>& detected_aruco_ids,
                                            std::pair<int, int> image_shape,
                                            const Json& role_to_candidate_ids,
                                            const Json& zero_plate_role_ids, double mm_per_px,
                                            double dx_mm = 0.0, double dy_mm = 0.0,
                                            const Json& corner_role_ids = nullptr);

// ---- masks ----
// Where a marker sits on its plate (keys marker_size_mm, plate_size_mm, marker_x_mm,
// marker_y_mm), by integer marker ID.
using MarkerBoardLayout = std::map<int64_t, Json>;

// The mask with the system's own markers (and optionally their plates or boards) set to 0, and
// the report {markers_detected, marker_ids, board_region_suppressed}. A mask whose size
// differs from the photo's is a ValueError. With nothing to erase the input mask comes back.
std::pair<cv::Mat, Json> suppress_aruco_regions(
    const cv::Mat& image_bgr, const cv::Mat& mask, const std::string& dictionary_name,
    double marker_padding_px, bool suppress_board_region, double board_padding_px,
    const std::optional<MarkerBoardLayout>& marker_board_layout = std::nullopt);

}  // namespace remnants
