#pragma once
// The camera overview route group "views-CameraView": the overview page, status, stream
// switch, sessions, live MJPEG streams and captures, USB scan and camera source tests.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "common/json.h"
#include "platform/http/http.h"
#include "platform/templates/value.h"

namespace views::CameraView {

struct PageServices {
  std::function<std::string(http::Request&, const std::string& name, const templates::Vars& values)> render;
  // The connection context; unset: the fleet module's.
  std::function<boost::asio::awaitable<Json>()> connection_context;
};

// Builds the group and starts the module's watchdog.
http::Group make_camera_bp(PageServices services);
// Stops the watchdog and every worker, waiting a bounded time (the after-stop listener).
void shutdown_camera_module();

// USB probing: indexes with a "video<N>" entry in the folder (default /sys/class/video4linux).
void set_video4linux_folder_for_tests(std::filesystem::path folder);
Json _list_usb_cameras(int max_index = 10);

}  // namespace views::CameraView
