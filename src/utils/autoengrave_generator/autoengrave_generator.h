#pragma once
// Auto-engrave G-code generation utilities: one design (raster, vector or text layer) put on
// every accepted object of an auto-engrave session, written as one laser program with its
// toolpath preview. Pure functions over the session record; nothing is written to disk.
// Failures are ValueError whose message is meant for the user.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"

namespace autoengrave_generator {

// (x, y, width, height) in sheet millimetres, (x, y) the top-left corner.
using ViewBox = std::array<double, 4>;

// Placement of a design on each object: the offset of the design centre from the centroid
// along the object's own axes, and the rotation added to the object's angle.
struct DesignTransform {
  double offset_x_mm = 0.0;
  double offset_y_mm = 0.0;
  double rotation_deg = 0.0;
  friend bool operator==(const DesignTransform&, const DesignTransform&) = default;
};

// ---- placement geometry ----------------------------------------------------------------

// The session's shared "design_transform" (anything but an object reads as {}).
DesignTransform _design_transform(const Json& session);
// The layer's own non-empty values over the shared ones; a non-object layer gives the shared.
DesignTransform _layer_transform(const Json& layer, const Json& session);
// The accepted object records (pointers into `session`) by centroid y, then x, stable.
// Throws on an accepted record whose centroid is not empty but short or not numeric.
std::vector<const Json*> _instances_sorted(const Json& session);
// Turns the points by angle_deg about (cx, cy) and moves that centre onto (tx, ty).
Contour _rotate_translate_points(const Contour& points, double angle_deg, double tx, double ty,
                                 double cx, double cy);
// Scales about (cx, cy), each axis on its own.
Contour _scale_points(const Contour& points, double sx, double sy, double cx, double cy);

// ---- design layers ---------------------------------------------------------------------

struct PlacedContours {
  std::vector<Contour> contours;  // objects in placement order, design order within one
  ViewBox vb{};                   // bounds of every point, width and height at least 1.0
};
PlacedContours _build_vector_contours(const Json& session);
PlacedContours _build_text_contours(const Json& session);

// ---- view boxes and the extra engrave group --------------------------------------------

std::optional<ViewBox> _viewbox_from_contours(const std::vector<Contour>& contours);
std::optional<ViewBox> _merge_viewboxes(const std::optional<ViewBox>& vb_a,
                                        const std::optional<ViewBox>& vb_b);
// The sheet with the contours as one engrave group before its last "</svg>" and its first
// viewBox widened over them; unchanged when there are no contours or no closing tag.
std::string _append_engrave_contours_to_svg(std::string_view svg_content,
                                            const std::vector<Contour>& contours);

// ---- raster sheet ----------------------------------------------------------------------

struct RasterSheet {
  std::string svg;  // one empty placed group per object
  Json raster_map;  // part id -> raster design record, insertion ordered
};
RasterSheet _build_raster_sheet_svg_and_map(const Json& session);

// ---- entry point -----------------------------------------------------------------------

struct AutoengraveProgram {
  std::string gcode;
  std::string toolpath_svg;
  // The program's burning moves, counted as the machine runs it; 0: it burns nothing.
  std::size_t burning = 0;
};
// Generate G-code and preview SVG for auto-engrave session data. `engrave_params` is the
// flat settings object (null or empty for none); it is copied, never changed.
AutoengraveProgram generate_autoengrave_gcode(const Json& session, const Json& engrave_params);

// Laser vector settings of the contour job, as read from the params (exposed for tests).
struct ContourJobParams {
  double cut_speed = 1000.0;
  int64_t s_val = 800;
  int64_t passes = 1;
  std::string laser_mode = "M4";
  bool air_assist = false;
  double engrave_speed = 3000.0;
  int64_t engrave_s = 300;
  int64_t engrave_passes = 1;
  std::string engrave_laser_mode = "M4";
  double max_s = 1000.0;
};
ContourJobParams _contour_job_params(const Json& settings);

}  // namespace autoengrave_generator
