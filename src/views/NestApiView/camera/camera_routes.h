#pragma once
// Camera, calibration and bed reference routes of the "/api" group.
#include "platform/http/http.h"

namespace views::NestApiView {

// Phone photo sessions through the camera back end.
http::Awaitable<http::Response> sheet_photo_session_create(http::Request& request);
http::Awaitable<http::Response> sheet_photo_session_status(http::Request& request);
http::Awaitable<http::Response> camera_calibration_session_create(http::Request& request);
http::Awaitable<http::Response> camera_calibration_session_status(http::Request& request);
// Calibration.
http::Awaitable<http::Response> camera_calibration_charuco_overlay(http::Request& request);
http::Awaitable<http::Response> camera_calibration_calibrate(http::Request& request);
http::Awaitable<http::Response> camera_calibration_session_apply(http::Request& request);
// Camera records.
http::Awaitable<http::Response> cameras_list(http::Request& request);
http::Awaitable<http::Response> cameras_create(http::Request& request);
http::Awaitable<http::Response> cameras_update(http::Request& request);
http::Awaitable<http::Response> cameras_delete(http::Request& request);
// Bed reference.
http::Awaitable<http::Response> bed_reference_settings_get(http::Request& request);
http::Awaitable<http::Response> bed_reference_settings_update(http::Request& request);
http::Awaitable<http::Response> bed_reference_preview(http::Request& request);

// Caps of the uploads these routes decode.
struct CameraRouteLimits {
  int64_t max_photo_pixels = 64'000'000;
  size_t max_data_url_chars = 96u << 20;
  size_t max_calibration_photos = 60;
};
CameraRouteLimits& camera_route_limits();

// Registers the fourteen routes on the group.
void register_camera_routes(http::Group& bp);

}  // namespace views::NestApiView
