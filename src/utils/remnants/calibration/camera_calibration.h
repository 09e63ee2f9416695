#pragma once
// Cameras and their lens calibrations: the camera list in camera_calibrations.json of the
// storage folder (read afresh at every call, rewritten whole and atomically under the module's
// lock), the ChArUco board of the system, the calibration from board photos and the board
// overlay image.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "platform/image/image.h"

namespace remnants {

// ---- camera store ----
// {version 1, default_camera_id, cameras}; the defaults when the file is missing or unreadable.
Json load_camera_store();
void save_camera_store(const Json& data);
// {default_camera_id, cameras: PublicCameraRecord...}, the default first, then by name.
Json list_cameras_public();
std::optional<Json> get_camera(const std::string& camera_id);
// The camera's calibration object; nothing for an absent or empty id (never the default camera).
std::optional<Json> get_camera_calibration(const std::optional<std::string>& camera_id);
Json create_camera(const std::optional<std::string>& name, bool set_default = false);
// `name`: any JSON value or nothing; `set_default`: only true moves the default.
std::optional<Json> update_camera(const std::string& camera_id, const std::optional<Json>& name,
                                  std::optional<bool> set_default = std::nullopt);
bool delete_camera(const std::string& camera_id);
std::optional<Json> set_camera_calibration(const std::string& camera_id, const Json& calibration);

std::string _utc_now_iso();
Json _normalize_data(const Json& data);
Json _camera_to_public(const Json& record, const Json& default_id);

// ---- ChArUco calibration ----
// {"dictionary": "DICT_4X4_250", "squares_x": 8, "squares_y": 6, "square_length_mm": 30.0,
//  "marker_length_mm": 22.0}
const Json& CHARUCO_BOARD_CONFIG();
// The effective board: a copy of CHARUCO_BOARD_CONFIG updated with `board_cfg`.
Json effective_board_config(const std::optional<Json>& board_cfg);

// A CameraCalibration from encoded board photos (JPEG, PNG, ...): ValueError "No calibration
// images provided", std::runtime_error for no decodable photo or fewer than 3 usable ones.
// Items that are empty, of a format the platform does not read, above `max_pixels` (from
// their header) or that do not decode are skipped and counted nowhere.
Json calibrate_camera_from_images(const std::vector<std::string>& image_bytes_list,
                                  const std::optional<Json>& board_cfg = std::nullopt,
                                  int64_t max_pixels = image::kDefaultMaxPixels);

// The board as large as fits, centred on a white canvas of at least 800 x 600 (8-bit BGR).
cv::Mat generate_charuco_overlay_png(const std::optional<Json>& board_cfg = std::nullopt,
                                     double width_px = 1920, double height_px = 1080);

}  // namespace remnants
