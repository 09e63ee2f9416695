#pragma once
// The client of the camera back end (phone photo and calibration sessions). Settings come from
// the environment at every call; each request runs on the worker pool over libcurl and always
// yields a JSON object (a CameraBackendResult).
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/async/async.h"

namespace views::NestApiView {

struct CameraBackendTimings {
  long connect_ms = 12000;     // to connect
  long idle_ms = 12000;        // longest wait for reply data
  size_t max_body_bytes = 256u << 20;
};
// Tests shrink these.
CameraBackendTimings& camera_backend_timings();

// CAMERA_BACKEND_URL without trailing "/"; empty when unset (no built-in address).
std::string camera_backend_base_url();
bool _camera_backend_configured();

// One request: `path` is appended to the base address unchanged. Throws std::runtime_error
// "Camera backend is not configured" when no base address is set.
async::Awaitable<Json> _camera_backend_request(std::string path, std::string method = "GET",
                                               std::optional<Json> payload = std::nullopt);
// The same, blocking (what the worker runs).
Json camera_backend_request_blocking(const std::string& path, const std::string& method,
                                     const std::optional<Json>& payload);

// Whether the bearer key may travel to `url`: https, or plain http to a loopback host
// (127.0.0.0/8, ::1, localhost).
bool bearer_key_allowed(const std::string& url);

// Whether a session record says a phone is connected (explicit flags first, then `status`).
bool _session_connected_from_backend(const Json& data);

}  // namespace views::NestApiView
