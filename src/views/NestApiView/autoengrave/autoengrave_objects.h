#pragma once
// Object detection of the auto-engrave workflow: the marker board layout that lets the mask
// step blank whole marker plates, the selection values of a rectangle, and the
// detect-objects operation behind its route. No HTTP types.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/json.h"
#include "utils/remnants/markers/marker_detection.h"
#include "views/NestApiView/autoengrave/autoengrave_api.h"

namespace views::NestApiView::autoengrave {

namespace fs = std::filesystem;

// Marker ID -> its place on its plate ("marker_x_mm", "marker_y_mm", "marker_size_mm",
// "plate_size_mm"): the zero plate and corner boards of `bed_markers`, the size profiles of
// `profiles`, then the markers of the session's "marker_metadata"; nothing when empty.
std::optional<remnants::MarkerBoardLayout> autoengrave_marker_board_layout(const Json& bed_markers,
                                                                           const Json& profiles,
                                                                           const Json& session);

// The mask and detection values of a selection, in photo pixels.
struct ObjectSelection {
  int64_t seed_x = 0, seed_y = 0;
  int64_t seed_radius_px = 6;
  int64_t min_component_area_px = 150;
  std::optional<std::array<double, 4>> seed_rect_px;
};
// The selection of a "rect" of photo fractions on a w x h photo; ValueError/TypeError when a
// fraction is not a number.
ObjectSelection rect_selection(const Json& rect, int w, int h);

// Builds the colour mask from the selection, finds the objects like the selected one and
// stores them as the session's "instances" with "mask_path".
Reply autoengrave_detect_objects(const Json& body, const fs::path& session_dir);

}  // namespace views::NestApiView::autoengrave
