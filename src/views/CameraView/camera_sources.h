#pragma once
// Camera records of settings.json cleaned into one shape, their capture sources (a USB
// index or an address with the credentials written in) and fingerprints, and the masking of
// secrets in every address that is shown. No HTTP types.
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "common/json.h"

namespace views::CameraView {

// An address that cannot be opened or parsed; the message is the reply's error.
struct InvalidCameraAddress : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

using CaptureSource = std::variant<int, std::string>;

inline constexpr const char* SECRET_MASK = "********";

Json _settings_data();
Json _normalize_camera_auth(const Json& raw);
Json _normalize_camera_config(const Json& raw);
Json _camera_registry();
Json _camera_from_registry(const Json& camera_id);
// nullopt: no capture source. Throws InvalidCameraAddress for an address that is not http,
// https or rtsp, or that cannot be parsed.
std::optional<CaptureSource> _build_capture_source(const Json& camera);
std::string _apply_camera_auth(const std::string& url, const Json& auth);
std::string _camera_fingerprint(const Json& camera);

// The address with the user-info password and the value of `query_param` replaced by the mask;
// an address that does not parse comes back unchanged only when it holds neither.
std::string mask_camera_address(const std::string& url, const std::string& query_param = "token");
// A camera record with password and token emptied and its url masked.
Json public_camera_record(const Json& camera);
// Any text with credentials of the capture source removed (worker errors).
std::string scrub_secrets(const std::string& text, const CaptureSource& source);

}  // namespace views::CameraView
