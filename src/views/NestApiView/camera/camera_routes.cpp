// The camera, calibration and bed reference routes. Decoding, calibration, detection, drawing
// and encoding run on the worker pool; the back-end requests too (camera_backend).
#include "views/NestApiView/camera/camera_routes.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "platform/image/budget.h"
#include "platform/image/image.h"
#include "platform/image/photo_dpi.h"
#include "utils/remnants/calibration/bed_reference_settings.h"
#include "utils/remnants/calibration/camera_calibration.h"
#include "utils/remnants/markers/marker_detection.h"
#include "utils/remnants/markers/marker_profiles.h"
#include "views/NestApiView/camera/camera_backend.h"

namespace views::NestApiView {

CameraRouteLimits& camera_route_limits() {
  static CameraRouteLimits l;
  return l;
}

namespace {

using http::Response;
// The order counts: draw_overlay uses the position as index into its colours, and the preview
// lists the corner IDs in this order.
constexpr const char* kRoles[4] = {"tl", "tr", "br", "bl"};

Response error(const std::string& message, int status) { return Response::json(Json{{"error", message}}, status); }

// The body as an object, read in place: nothing, or a value that counts as false, is {}.
const Json& body_object(const http::Request& request) {
  // The result may point into the request, so handlers use it only while the request lives.
  const Json& j = pyvalue::or_empty_object(request.json());
  if (!j.is_object()) throw http::HttpError(400, "Request body must be a JSON object.", true);
  return j;
}

// A text member, stripped; "" when missing or false.
std::string text_member(const Json& body, const char* key) {
  // null, false, 0 and "" read as absent, so callers need only test for an empty text; a value
  // such as 5 is answered with 400.
  if (!body.contains(key) || !pyvalue::truthy(body[key])) return "";
  if (!body[key].is_string()) throw http::HttpError(400, std::string(key) + " must be a text.", true);
  return pyvalue::strip(body[key].get<std::string>());
}

// A missing member becomes null, so replies built with this have the same keys whatever the back
// end left out.
Json copied(const Json& r, const char* key) { return r.contains(key) ? r[key] : Json(nullptr); }

// Takes over the back end's status only when it is a possible HTTP status: 404 stays 404, while 0,
// 700 or a text that is no number become 502.
int status_of(const Json& r) {
  if (r.contains("status_code")) {
    if (auto v = pyvalue::try_to_int(r["status_code"]); v && *v >= 100 && *v <= 599) return int(*v);
  }
  return 502;
}

// Also reached after a 2xx reply without a true "success"; with no "status_code" in it the answer
// is 502.
Response backend_failure(const Json& r, const char* default_error) {
  return Response::json(Json{{"error", r.contains("error") ? r["error"] : Json(default_error)}}, status_of(r));
}

Response not_configured() { return error("Camera backend not configured.", 503); }

// Keeps an id within one path segment: "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E". The loop
// variable is unsigned because isalnum must not get a negative value and a byte must print as two
// digits.
std::string percent_encode_segment(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_') out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A failed encoding throws; the overlay route turns that into a 500.
std::string png_data_url(const cv::Mat& img) {
  std::vector<uchar> buf;
  if (!cv::imencode(".png", img, buf)) throw std::runtime_error("Could not encode overlay image");
  return "data:image/png;base64," + image::base64_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

// Checks a photo's format and pixel count from its header before anything decodes it: a
// format the platform does not read (TIFF among others) is refused like a broken header.
image::HeaderInfo check_photo_pixels(const std::string& bytes) {
  const image::HeaderInfo h = image::read_header(bytes);
  const int64_t cap = camera_route_limits().max_photo_pixels;
  // Two separate limits: the pixel count bounds the memory, the side limit stops long, thin
  // pictures that have few pixels.
  if (h.width * h.height > cap || h.width > image::kMaxSide || h.height > image::kMaxSide)
    throw image::TooLarge(fmt::format("photo of {} x {} pixels is above the cap of {} pixels", h.width,
                                      h.height, cap));
  return h;
}

// Picture memory of a bed photo: the decoded photo, with its corrected copy or the marker
// search (remnants::robust_detection_bytes) or the overlay copy beside it, one at a time.
int64_t preview_bytes(const image::HeaderInfo& h) {
  // Three bytes per pixel. A 4000 x 3000 photo has 12,000,000 pixels: 36,000,000 bytes for itself
  // and at least as many for the second picture. The maximum is enough because the second pictures
  // do not exist at the same time.
  const int64_t px = h.width * h.height;
  return 3 * px + std::max(3 * px, remnants::robust_detection_bytes(h.width, h.height));
}

// ---------------------------------------------------------------- sessions

http::Awaitable<Response> session_create(const char* path, const char* default_error) {
  // Must come first: the request below throws when no address is set, and this gives a clear 503
  // instead.
  if (!_camera_backend_configured()) co_return not_configured();
  const Json r = co_await _camera_backend_request(path, "POST", Json::object());
  if (!pyvalue::truthy(copied(r, "success"))) co_return backend_failure(r, default_error);
  Json out = {{"success", true}};
  // Only the listed members are passed on to the browser; anything else in the back end's record
  // stays here.
  for (const char* k : {"session_id", "upload_url", "upload_path", "qr_data_url", "expires_at"}) out[k] = copied(r, k);
  co_return Response::json(out);
}

}  // namespace

http::Awaitable<Response> sheet_photo_session_create(http::Request&) {
  // The paths are string literals, so the pointers stay valid while the coroutine is suspended.
  co_return co_await session_create("/api/sessions", "Failed to create upload session.");
}

http::Awaitable<Response> camera_calibration_session_create(http::Request&) {
  co_return co_await session_create("/api/calibration-sessions", "Failed to create calibration upload session.");
}

http::Awaitable<Response> sheet_photo_session_status(http::Request& request) {
  if (!_camera_backend_configured()) co_return not_configured();
  // The id goes into the path unencoded. That relies on the route pattern [a-f0-9]+ in
  // register_camera_routes; a wider pattern would need percent_encode_segment here.
  const Json r = co_await _camera_backend_request("/api/sessions/" + request.param("session_id") + "/status");
  if (!pyvalue::truthy(copied(r, "success"))) co_return backend_failure(r, "Failed to read upload session.");
  Json out = {{"success", true}, {"session_id", copied(r, "session_id")}, {"status", copied(r, "status")},
              {"connected", _session_connected_from_backend(r)}};
  // "image_data_url" carries the photo itself, once the back end supplies one.
  for (const char* k : {"updated_at", "expires_at", "mime_type", "file_name", "image_data_url"}) out[k] = copied(r, k);
  co_return Response::json(out);
}

http::Awaitable<Response> camera_calibration_session_status(http::Request& request) {
  if (!_camera_backend_configured()) co_return not_configured();
  const Json r = co_await _camera_backend_request("/api/calibration-sessions/" + request.param("session_id") + "/status");
  // Here too a reply without a true "success" counts as a failure, even if the HTTP exchange went
  // well.
  if (!pyvalue::truthy(copied(r, "success"))) co_return backend_failure(r, "Failed to read calibration upload session.");
  Json out = {{"success", true}, {"session_id", copied(r, "session_id")}, {"status", copied(r, "status")},
              {"connected", _session_connected_from_backend(r)}};
  for (const char* k : {"updated_at", "expires_at"}) out[k] = copied(r, k);
  // Unlike the members above, a missing count becomes 0 and not null.
  out["image_count"] = r.contains("image_count") ? r["image_count"] : Json(0);
  co_return Response::json(out);
}

// ---------------------------------------------------------------- calibration

http::Awaitable<Response> camera_calibration_charuco_overlay(http::Request&) {
  try {
    // Drawing and encoding both run on the worker; an exception thrown there comes out at this
    // co_await and is caught below.
    const std::string url = co_await async::run_blocking(
        [] { return png_data_url(remnants::generate_charuco_overlay_png()); });
    co_return Response::json(Json{{"success", true}, {"image_data_url", url}});
  } catch (const std::exception& e) {
    co_return error(std::string("Failed to generate ChArUco overlay: ") + e.what(), 500);
  }
}

namespace {

// Calibrates, then stores on the camera; the camera is looked up only afterwards.
http::Awaitable<Response> calibrate_and_store(std::string camera_id, std::vector<std::string> photos) {
  // The parameters are taken by value, so the coroutine's frame owns the photos and both worker
  // jobs may refer to them. The count is checked before any work starts.
  if (photos.size() > camera_route_limits().max_calibration_photos)
    co_return error(fmt::format("Too many calibration photos (at most {}).", camera_route_limits().max_calibration_photos), 400);
  Json calibration;
  try {
    // Photos the platform does not read, or above the pixel cap, are skipped by the calibration.
    auto job = [&, cap = camera_route_limits().max_photo_pixels] {
      return remnants::calibrate_camera_from_images(photos, std::nullopt, cap);
    };
    calibration = co_await async::run_blocking(job);
  } catch (const image::BudgetRefused& e) {
    // Handled apart from other errors because a refused memory reservation brings its own status;
    // the handler below would answer it with 400.
    co_return error(e.what(), e.status);
  } catch (const std::exception& e) {
    // Some of the calibration's own messages already begin so ("... no valid images decoded").
    const std::string why = e.what(), failed = "Calibration failed: ";
    // rfind at position 0 is a "starts with" test. "too few corners" becomes "Calibration failed:
    // too few corners", while a message that already has the prefix is sent as it is.
    co_return error(why.rfind(failed, 0) == 0 ? why : failed + why, 400);
  }
  // A calibration computed but not stored is a server fault, not a failed calibration.
  std::optional<Json> camera;
  // A separate try block, so storage errors are told apart from calibration errors by their
  // status, 500 instead of 400.
  try {
    camera = co_await async::run_blocking(
        [&] { return remnants::set_camera_calibration(camera_id, calibration); });
  } catch (const std::exception& e) {
    co_return error(std::string("Could not store the calibration: ") + e.what(), 500);
  }
  // An empty optional means that the store knows no camera with this id.
  if (!camera) co_return error("Camera not found.", 404);
  co_return Response::json(Json{{"success", true},
                                {"camera", *camera},
                                {"rms_error", copied(calibration, "rms_error")},
                                {"num_images_used", copied(calibration, "num_images_used")},
                                {"image_size", copied(calibration, "image_size")}});
}

}  // namespace

http::Awaitable<Response> camera_calibration_calibrate(http::Request& request) {
  const std::string camera_id = pyvalue::strip(request.form_value("camera_id").value_or(""));
  if (camera_id.empty()) co_return error("camera_id is required.", 400);
  // Several parts may share the name "files"; each one is a photo.
  const auto parts = request.files_named("files");
  if (parts.empty()) co_return error("Upload at least one calibration photo.", 400);
  std::vector<std::string> photos;
  for (const auto* f : parts)
    if (!f->body.empty()) photos.push_back(f->body);
  // Differs from the check above: parts were sent, but none had content.
  if (photos.empty()) co_return error("Uploaded files are empty.", 400);
  co_return co_await calibrate_and_store(camera_id, std::move(photos));
}

http::Awaitable<Response> camera_calibration_session_apply(http::Request& request) {
  if (!_camera_backend_configured()) co_return not_configured();
  const Json& body = body_object(request);
  const std::string camera_id = text_member(body, "camera_id");
  const std::string session_id = text_member(body, "session_id");
  if (camera_id.empty() || session_id.empty()) co_return error("camera_id and session_id are required.", 400);
  // The id comes from the request body and is free text, unlike the ids that the status routes
  // match by pattern, so it is encoded before it joins the path.
  const Json r = co_await _camera_backend_request(
      "/api/calibration-sessions/" + percent_encode_segment(session_id) + "/images");
  if (!pyvalue::truthy(copied(r, "success"))) co_return backend_failure(r, "Failed to fetch calibration images.");
  std::vector<std::string> photos;
  const Json urls = copied(r, "image_data_urls");
  // A missing, null or otherwise shaped list leaves `photos` empty and ends in the 400 below.
  if (pyvalue::truthy(urls) && urls.is_array()) {
    for (const auto& item : urls) {
      if (!item.is_string()) continue;
      const std::string& s = item.get_ref<const std::string&>();
      // In a data URL the payload starts after the first comma; an entry without one is skipped.
      const size_t comma = s.find(',');
      if (comma == std::string::npos) continue;
      // An oversized entry ends the whole request, whereas the other unusable entries are only
      // passed over.
      if (s.size() > camera_route_limits().max_data_url_chars) co_return error("Image data is too large.", 400);
      bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii) continue;
      try {
        // Base64 that cannot be decoded drops this entry alone; the remaining photos are still
        // used.
        photos.push_back(image::base64_decode(std::string_view(s).substr(comma + 1)));
      } catch (const std::exception&) {
      }
    }
  }
  if (photos.empty()) co_return error("No valid calibration photos found in phone session.", 400);
  co_return co_await calibrate_and_store(camera_id, std::move(photos));
}

// ---------------------------------------------------------------- camera records

http::Awaitable<Response> cameras_list(http::Request&) { co_return Response::json(remnants::list_cameras_public()); }

http::Awaitable<Response> cameras_create(http::Request& request) {
  const Json& body = body_object(request);
  const std::string name = text_member(body, "name");
  if (name.empty()) co_return error("Camera name is required.", 400);
  // Any value that counts as true will do, such as 1 or a non-empty text.
  const bool is_default = body.contains("is_default") && pyvalue::truthy(body["is_default"]);
  co_return Response::json(Json{{"success", true}, {"camera", remnants::create_camera(name, is_default)}});
}

http::Awaitable<Response> cameras_update(http::Request& request) {
  const Json& body = body_object(request);
  // An empty optional means "leave as it is". A missing member and null both give that, so a name
  // cannot be cleared by sending null.
  std::optional<Json> name;
  if (body.contains("name") && !body["name"].is_null()) name = body["name"];
  std::optional<bool> set_default;
  // A false is handed on as false and not treated as missing; only null or absence leaves the
  // setting alone.
  if (body.contains("is_default") && !body["is_default"].is_null()) set_default = pyvalue::truthy(body["is_default"]);
  auto cam = remnants::update_camera(request.param("camera_id"), name, set_default);
  if (!cam) co_return error("Camera not found.", 404);
  co_return Response::json(Json{{"success", true}, {"camera", *cam}});
}

http::Awaitable<Response> cameras_delete(http::Request& request) {
  if (!remnants::delete_camera(request.param("camera_id"))) co_return error("Camera not found.", 404);
  co_return Response::json(Json{{"success", true}});
}

// ---------------------------------------------------------------- bed reference

http::Awaitable<Response> bed_reference_settings_get(http::Request&) {
  Json settings = remnants::load_bed_reference_settings();
  co_return Response::json(Json{{"success", true}, {"settings", settings}, {"markers", remnants::get_bed_reference_markers()}});
}

http::Awaitable<Response> bed_reference_settings_update(http::Request& request) {
  const Json& j = request.json();
  const Json body = pyvalue::truthy(j) ? j : Json::object();
  // false, null and 0 have already become {} in the line above, so only true and numbers other
  // than zero are refused here.
  if (body.is_number() || body.is_boolean()) co_return error("Request body must be a JSON object.", 400);
  co_return Response::json(Json{{"success", true}, {"settings", remnants::save_bed_reference_settings(body)}});
}

namespace {

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int round_px(double v) { return int(pyvalue::round_half_even(v)); }

// The overlay is a JPEG of the photo's size, and JPEG holds no side longer than this.
constexpr int64_t kMaxJpegSide = 65500;

// The marker IDs of the bed, as read once per preview. role_to_candidates maps each corner to the
// IDs that may stand for it, zero_ids and corner_ids map a name to a single ID, and bed_ids tells
// which detected markers have the known size.
struct Layout {
  std::string dictionary;
  double marker_size_mm = 18.0;
  Json role_to_candidates = Json::object();
  Json zero_ids = Json::object();
  Json corner_ids = Json::object();
  std::set<int64_t> bed_ids;  // every ID of the zero plate and the corner boards
};

Layout read_layout() {
  const Json m = remnants::get_bed_reference_markers();
  Layout L;
  L.dictionary = pyvalue::str(m.at("dictionary"));
  L.marker_size_mm = m.contains("marker_size_mm") ? pyvalue::to_float(m["marker_size_mm"]) : 18.0;
  const Json corner = m.contains("corner_ids") ? m["corner_ids"] : Json::object();
  Json boards = m.contains("corner_scale_ids") && pyvalue::truthy(m["corner_scale_ids"]) ? m["corner_scale_ids"] : Json::object();
  // Without IDs of its own, the zero plate uses those of the corners.
  Json zero = m.contains("zero_plate_corner_ids") && pyvalue::truthy(m["zero_plate_corner_ids"]) ? m["zero_plate_corner_ids"] : corner;
  for (const char* role : kRoles) {
    Json list = Json::array();
    // The board's list wins when it has entries; otherwise the single corner ID is the only
    // candidate. With boards "tl": [10, 11] and corner "tl": 1 the result is [10, 11], with an
    // empty list it is [1]. A role missing from both throws in at().
    if (boards.is_object() && boards.contains(role) && boards[role].is_array() && !boards[role].empty())
      for (const auto& v : boards[role]) list.push_back(pyvalue::to_int(v));
    else
      list.push_back(pyvalue::to_int(corner.at(role)));
    for (const auto& v : list) L.bed_ids.insert(v.get<int64_t>());
    L.role_to_candidates[role] = list;
  }
  for (auto it = zero.begin(); it != zero.end(); ++it) {
    // Converted once here, so later comparisons with detected IDs are between integers.
    L.zero_ids[it.key()] = pyvalue::to_int(it.value());
    L.bed_ids.insert(pyvalue::to_int(it.value()));
  }
  for (auto it = corner.begin(); it != corner.end(); ++it) L.corner_ids[it.key()] = pyvalue::to_int(it.value());
  return L;
}

// A member of the body beats the stored one by being present, not by its value: null in the body
// gives 0.0 even when 5 is stored.
double offset_value(const Json& body, const Json& stored, const char* key) {
  Json v = body.contains(key) ? body[key] : (stored.contains(key) ? stored[key] : Json(0.0));
  if (!pyvalue::truthy(v)) return 0.0;
  auto d = pyvalue::try_to_float(v);
  // NaN and infinity are refused too, as they would spread through the origin computed from the
  // offsets.
  if (!d || !std::isfinite(*d)) throw http::HttpError(400, std::string(key) + " must be a number.", true);
  return *d;
}

void draw_overlay(cv::Mat& img, const remnants::BedMarkerAnalysis& a, const Layout& L) {
  // OpenCV orders colours blue, green, red: tl is blue, tr green, br yellow and bl cyan, matching
  // kRoles by index. Markers of no corner stay orange.
  const cv::Scalar colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 255, 255}, {255, 255, 0}};
  for (const auto& d : a.detections) {
    cv::Scalar colour(0, 165, 255);
    for (int r = 0; r < 4; ++r) {
      bool hit = false;
      for (const auto& v : L.role_to_candidates[kRoles[r]]) hit = hit || v.get<int64_t>() == d.id;
      if (hit) {
        colour = colours[r];
        // An ID listed for two corners takes the colour of the first one.
        break;
      }
    }
    const cv::Point c(round_px(d.center.x), round_px(d.center.y));
    cv::circle(img, c, 9, colour, 2);
    cv::putText(img, std::to_string(d.id), {c.x + 10, c.y - 8}, cv::FONT_HERSHEY_SIMPLEX, 0.55, colour, 2, cv::LINE_AA);
  }
  const Json& ref = a.bed_reference;
  // Origin and axes are drawn only when the corner markers gave the axes and an origin was found;
  // otherwise the overlay shows just the marker circles.
  if (!pyvalue::truthy(ref["axis_from_corner_markers"]) || !pyvalue::truthy(ref["origin_px"])) return;
  const double ox = ref["origin_px"][0], oy = ref["origin_px"][1];
  const double xx = ref["x_axis_unit"][0], xy = ref["x_axis_unit"][1];
  const double yx = ref["y_axis_unit"][0], yy = ref["y_axis_unit"][1];
  const cv::Point o(round_px(ox), round_px(oy));
  // The arrows are 120 pixels long whatever the scale, so they show direction and not distance:
  // origin (100, 200) with unit vector (1, 0) ends at (220, 200).
  const cv::Point xe(round_px(ox + 120 * xx), round_px(oy + 120 * xy));
  const cv::Point ye(round_px(ox + 120 * yx), round_px(oy + 120 * yy));
  const cv::Scalar red(0, 0, 255), green(0, 255, 0), light_blue(255, 120, 0);
  cv::circle(img, o, 8, red, -1);
  cv::putText(img, "0", {o.x + 10, o.y + 18}, cv::FONT_HERSHEY_SIMPLEX, 0.65, red, 2, cv::LINE_AA);
  cv::arrowedLine(img, o, xe, green, 3, cv::LINE_AA, 0, 0.2);
  cv::arrowedLine(img, o, ye, light_blue, 3, cv::LINE_AA, 0, 0.2);
  cv::putText(img, "X", {xe.x + 8, xe.y + 8}, cv::FONT_HERSHEY_SIMPLEX, 0.7, green, 2, cv::LINE_AA);
  cv::putText(img, "Y", {ye.x + 8, ye.y + 8}, cv::FONT_HERSHEY_SIMPLEX, 0.7, light_blue, 2, cv::LINE_AA);
}

}  // namespace

http::Awaitable<Response> bed_reference_preview(http::Request& request) {
  const Json& body = body_object(request);
  const std::string data_url = text_member(body, "data_url");
  const std::string camera_id = text_member(body, "camera_id");
  // Prefix and length are checked on the text itself, before any decoding takes memory.
  if (data_url.rfind("data:image/", 0) != 0) co_return error("Invalid image data.", 400);
  if (data_url.size() > camera_route_limits().max_data_url_chars) co_return error("Image data is too large.", 400);
  // Settings and calibration are read here, before the worker starts; the job only uses the
  // results.
  const Json stored = remnants::load_bed_reference_settings();
  const double dx = offset_value(body, stored, "origin_from_plate_center_offset_x_mm");
  const double dy = offset_value(body, stored, "origin_from_plate_center_offset_y_mm");
  const std::optional<Json> calibration =
      camera_id.empty() ? std::nullopt : remnants::get_camera_calibration(camera_id);
  // A stored calibration may be present but null or empty; the photo then stays uncorrected and
  // the reply says so.
  const bool calibration_used = calibration && pyvalue::truthy(*calibration);

  // What the worker hands back: a finished error response, or the JSON for a normal reply.
  struct Out {
    std::optional<Response> refusal;
    Json reply;
  };
  auto job = [&]() -> Out {
    std::string raw;
    cv::Mat photo;
    // Declared outside the try block so the reservation lasts until the job ends. Inside it, the
    // memory would count as free while correction, detection and drawing still use it.
    image::Lease lease;
    try {
      const size_t comma = data_url.find(',');
      // Caught below with the other errors and answered with 400.
      if (comma == std::string::npos) throw ValueError("not enough values to unpack (expected 2, got 1)");
      raw = image::base64_decode(std::string_view(data_url).substr(comma + 1));
      image::HeaderInfo header;
      try {
        // The header is checked before the data, so a photo above the limits is refused before the
        // rest of it is examined.
        header = check_photo_pixels(raw);
        image::check_image_data(raw);
      } catch (const image::DecodeError&) {
        // not a format the platform reads (TIFF among others), or corrupt: as if the
        // decoder had failed
        return {error("Could not decode image data.", 400), {}};
      }
      // Tested before decoding: a photo whose overlay could not be written as JPEG gets a 400 now
      // rather than a 500 after the whole analysis.
      if (header.width > kMaxJpegSide || header.height > kMaxJpegSide)
        throw ValueError(fmt::format("photo of {} x {} pixels: the preview shows at most {} pixels a side",
                                     header.width, header.height, kMaxJpegSide));
      // The reservation has to come before imdecode, which allocates the picture; a refusal then
      // costs no picture memory.
      lease = image::Budget::process().reserve(preview_bytes(header), "photo");
      // The matrix only wraps the bytes of `raw` without copying them. IMREAD_COLOR gives three
      // 8-bit channels, the three bytes per pixel that preview_bytes counts.
      photo = cv::imdecode(cv::Mat(1, int(raw.size()), CV_8UC1, raw.data()), cv::IMREAD_COLOR);
    } catch (const image::BudgetRefused& e) {
      return {error(e.what(), e.status), {}};
    } catch (const std::exception& e) {
      return {error(std::string("Could not decode image: ") + e.what(), 400), {}};
    }
    // imdecode reports failure by an empty matrix, not by an exception.
    if (photo.empty()) return {error("Could not decode image data.", 400), {}};
    // Corrected before the detection, so marker positions, scale and overlay all refer to the same
    // picture.
    if (calibration_used) photo = remnants::undistort_image_with_calibration(photo, calibration);
    const Layout L = read_layout();
    const remnants::MarkerDetections det = remnants::detect_aruco_markers_safe(photo, L.dictionary);

    // The fallback scale, from the resolution in the photo file: 254 dpi gives 25.4 / 254 = 0.1 mm
    // per pixel. It stays when no bed marker of usable size is found.
    double mm_per_px = 25.4 / image::photo_dpi(raw);
    std::string scale_source = "dpi";
    // Only markers of the bed layout are known to be marker_size_mm wide.
    if (!det.ids.empty() && L.marker_size_mm > 0) {
      std::vector<double> sides;
      // Bounded by the shorter list, so each index is valid in both.
      for (size_t k = 0; k < std::min(det.corners.size(), det.ids.size()); ++k) {
        if (det.corners[k].size() != 4 || !L.bed_ids.count(det.ids[k])) continue;
        for (int i = 0; i < 4; ++i) {
          // The modulo closes the outline: sides 0-1, 1-2, 2-3 and 3-0.
          const auto p = det.corners[k][size_t(i)], q = det.corners[k][size_t((i + 1) % 4)];
          sides.push_back(std::hypot(double(p.x) - q.x, double(p.y) - q.y));
        }
      }
      if (!sides.empty()) {
        std::sort(sides.begin(), sides.end());
        const size_t n = sides.size();
        // Sides of 88, 90, 92 and 100 pixels give (90 + 92) / 2 = 91; a marker of 18 mm then means
        // 18 / 91, about 0.198 mm per pixel. The median keeps one badly seen marker from shifting
        // the scale.
        const double median = n % 2 ? sides[n / 2] : (sides[n / 2 - 1] + sides[n / 2]) / 2.0;
        // Guards the division against sides of zero length.
        if (median > 0.000001) {
          mm_per_px = L.marker_size_mm / median;
          scale_source = "bed_marker_size";
        }
      }
    }
    // The size comes from the decoded picture and not from the header, because imdecode applies
    // the EXIF orientation and may swap the sides.
    const remnants::BedMarkerAnalysis a = remnants::analyze_bed_marker_layout(
        det.corners, det.ids, {photo.rows, photo.cols}, L.role_to_candidates, L.zero_ids, mm_per_px, dx, dy,
        L.corner_ids);
    cv::Mat overlay = photo.clone();
    draw_overlay(overlay, a, L);
    std::vector<uchar> jpg;
    bool encoded = false;
    try {
      // An encoder may return false or throw; both end in the same 500.
      encoded = cv::imencode(".jpg", overlay, jpg, {cv::IMWRITE_JPEG_QUALITY, 90});
    } catch (const cv::Exception&) {
    }
    if (!encoded) return {error("Could not encode preview image.", 500), {}};
    Json ids = Json::array();
    for (auto id : a.detected_ids_set) ids.push_back(id);
    Json corner_ids = Json::array();
    // Ordered by corner and then by the candidate list, not by detection, and limited to IDs that
    // were seen.
    for (const char* role : kRoles)
      for (const auto& v : L.role_to_candidates[role])
        if (std::any_of(a.detections.begin(), a.detections.end(), [&](const auto& d) { return d.id == v.get<int64_t>(); }))
          corner_ids.push_back(v);
    Json reply = {
        {"success", true},
        {"overlay_data_url", "data:image/jpeg;base64," + image::base64_encode(std::string_view(
                                                             reinterpret_cast<const char*>(jpg.data()), jpg.size()))},
        {"bed_reference", a.bed_reference},
        {"detected_tag_count", a.detected_tag_count},
        {"detected_marker_count", a.detected_marker_count},
        {"detected_marker_ids", ids},
        {"detected_corner_marker_ids", corner_ids},
        {"detection_confidence", a.detection_confidence},
        {"mm_per_px", mm_per_px},
        {"scale_source", scale_source},
        {"offsets_mm", {{"x", dx}, {"y", dy}}},
        {"calibration_used", calibration_used}};
    return {std::nullopt, reply};
  };
  // The job refers to locals of this coroutine, which stay alive because the frame is suspended
  // until the job has returned.
  Out out = co_await async::run_blocking(job);
  if (out.refusal) co_return std::move(*out.refusal);
  co_return Response::json(out.reply);
}

void register_camera_routes(http::Group& bp) {
  bp.post("/sheet-photo/session-create", "sheet_photo_session_create", sheet_photo_session_create);
  // The pattern is part of the handler's contract: it puts the id into the back end's path without
  // encoding it.
  bp.get("/sheet-photo/session-status/<session_id:[a-f0-9]+>", "sheet_photo_session_status", sheet_photo_session_status);
  bp.post("/camera-calibration/session-create", "camera_calibration_session_create", camera_calibration_session_create);
  bp.get("/camera-calibration/session-status/<session_id:[a-f0-9]+>", "camera_calibration_session_status",
         camera_calibration_session_status);
  bp.get("/camera-calibration/charuco-overlay", "camera_calibration_charuco_overlay", camera_calibration_charuco_overlay);
  bp.post("/camera-calibration/calibrate", "camera_calibration_calibrate", camera_calibration_calibrate);
  bp.post("/camera-calibration/session-apply", "camera_calibration_session_apply", camera_calibration_session_apply);
  bp.get("/cameras", "cameras_list", cameras_list);
  bp.post("/cameras", "cameras_create", cameras_create);
  // [^/]+ accepts any single path segment, so an unknown id reaches the handler and is answered
  // with its own 404.
  bp.put("/cameras/<camera_id:[^/]+>", "cameras_update", cameras_update);
  bp.del("/cameras/<camera_id:[^/]+>", "cameras_delete", cameras_delete);
  bp.get("/bed-reference-settings", "bed_reference_settings_get", bed_reference_settings_get);
  bp.post("/bed-reference-settings", "bed_reference_settings_update", bed_reference_settings_update);
  bp.post("/bed-reference-preview", "bed_reference_preview", bed_reference_preview);
}

}  // namespace views::NestApiView
