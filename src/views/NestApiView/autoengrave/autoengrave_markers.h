#pragma once
// Marker detection of the auto-engrave workflow: the image-to-bed matrix of a marker frame,
// the zero-plate frame, the bed marker roles with the marker-side scale, the overlay picture
// and the detect-markers operation behind its route. No HTTP types.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "utils/remnants/markers/marker_detection.h"
#include "views/NestApiView/autoengrave/autoengrave_api.h"

namespace views::NestApiView::autoengrave {

namespace fs = std::filesystem;

// ---- image-to-bed matrix ----
// Bed X = s * (u . (p - o)), bed Y = -s * (v . (p - o)), u and v the unit axes, last row
// (0, 0, 1). Nothing when a value is no number (or numeric text), an array has fewer than two
// values, the scale is at most 1e-9 or an axis is at most 1e-9 long.
std::optional<cv::Matx33d> _autoengrave_h_img_to_mm_from_frame(const Json& origin, const Json& x_unit,
                                                               const Json& y_unit, const Json& mm_per_px);
// The frame form on a BedReference with both axes ("axis_from_corner_markers" truthy).
std::optional<cv::Matx33d> _autoengrave_h_img_to_mm_from_bed_reference(const Json& bed_reference,
                                                                       const Json& mm_per_px);
Json matrix_rows(const cv::Matx33d& m);

// ---- zero-plate frame ----
// {"origin_px", "x_axis_unit", "y_axis_unit", "mm_per_px"} of the four zero-plate markers
// (per role the detection nearest the image centre), or null. `detections`: [{"id",
// "center": [x, y]}]; `image_shape`: [height, width]. Unconvertible values throw.
Json _autoengrave_zero_plate_frame(const Json& detections, const Json& zero_plate_role_ids,
                                   const Json& image_shape, const Json& bed_marker_profile);

// ---- bed marker roles and scale ----
struct BedMarkerRoles {
  Json profile;                // get_bed_reference_markers()
  Json corner_role_ids;        // role -> id ("corner_ids")
  Json corner_scale_role_ids;  // role -> [ids], {} when absent
  Json zero_plate_role_ids;    // role -> id, the corner ids when absent
  // The role's scale board IDs, else its one corner ID.
  std::vector<int64_t> role_candidate_ids(const std::string& role) const;
  // The first role (tl, tr, br, bl) whose candidates hold the ID.
  std::optional<std::string> marker_role(int64_t marker_id) const;
  std::set<int64_t> known_ids() const;
  // role -> [ids] for the four roles.
  Json role_to_candidate_ids() const;
};
// Throws when the profile has no "corner_ids" or an ID is no integer.
BedMarkerRoles bed_marker_roles(const Json& bed_marker_profile);

struct KnownMarkers {
  Json detections = Json::array();  // [{"id", "center": [x, y]}] of known IDs, detection order
  double mm_per_px = 0.1;           // marker size over the median side of the known markers
};
KnownMarkers known_markers(const remnants::MarkerDetections& markers, const BedMarkerRoles& roles);

// ---- overlay ----
// A copy of the photo with the known markers ringed in their role colours and the bed axes:
// from the bed reference when it has axes and an origin near the photo, else projected from
// the mapping.
cv::Mat draw_marker_overlay(const cv::Mat& image_bgr, const Json& detections, const BedMarkerRoles& roles,
                            const Json& bed_reference, const std::optional<cv::Matx33d>& h_img_to_mm);

// The JSON form of the bed marker layout analysis.
Json analysis_json(const remnants::BedMarkerAnalysis& a);

// ---- the route's operation ----
// Finds the markers of the session photo (lens-corrected from the uploaded source when the
// request names a calibrated camera), chooses the image-to-bed mapping (bed corner axes, then
// the zero plate, then the marker layout homography), draws the overlay and stores the
// results. Photos above the pixel cap are refused from their header.
Reply autoengrave_detect_markers(const Json& body, const fs::path& session_dir);

}  // namespace views::NestApiView::autoengrave
