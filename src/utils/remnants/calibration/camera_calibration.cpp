/*
 * Keeps the camera records in one JSON document and computes lens calibrations from photos of a
 * ChArUco board. Functions that change a single camera hold the mutex while they read the whole
 * document, edit their copy and write it back, so changes within this process do not overwrite
 * each other. calibrate_camera_from_images does not touch the store: its result is kept only once
 * it is passed to set_camera_calibration. Calibration and the overlay picture build their board
 * from the same merged configuration, so equal overrides describe the same board.
 */
#include "utils/remnants/calibration/camera_calibration.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/aruco/aruco.h"
#include "platform/image/budget.h"
#include "platform/image/image.h"
#include "utils/remnants/calibration/store_file.h"

namespace remnants {

namespace {

constexpr const char* kFile = "camera_calibrations.json";
constexpr const char* kUnnamed = "Unnamed Camera";

// Not recursive: code that already holds it must call load_unlocked and save_unlocked, since
// load_camera_store or save_camera_store would lock it a second time.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

Json default_data() {
  return Json{{"version", 1}, {"default_camera_id", nullptr}, {"cameras", Json::array()}};
}

Json load_unlocked() {
  auto doc = store_file::read(store_file::path_in_storage(kFile));
  return doc ? _normalize_data(*doc) : default_data();
}

void save_unlocked(const Json& data) {
  store_file::write(store_file::path_in_storage(kFile), _normalize_data(data));
}

// Each thread has its own generator, so no lock is needed here.
std::string uuid4() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // Fixes the version and variant bits of a random UUID: the third group begins with 4, and the
  // fourth with 8, 9, a or b. A top hex digit f in `b`, for example, becomes 3 and then b.
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", uint32_t(a >> 32), uint32_t((a >> 16) & 0xFFFF),
                     uint32_t(a & 0xFFFF), uint32_t(b >> 48), b & 0xFFFFFFFFFFFFull);
}

// The first `n` code points of UTF-8 text.
std::string first_code_points(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the character, so a cut never falls inside one: 120
    // two-byte letters keep all their 240 bytes. A text that ends in the middle of a character can
    // push `i` past the end, hence the min below.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string clean_name(const std::string& raw) { return first_code_points(pyvalue::strip(raw), 120); }

// An empty text counts as no default, like null. Expects normalized data, in which the key is
// present.
bool has_default(const Json& data) {
  const Json& d = data["default_camera_id"];
  return d.is_string() && !d.get<std::string>().empty();
}

// The pointer leads into `data` itself: edits through it are what gets saved, and it must not be
// used after the camera array has grown or been replaced.
Json* find_record(Json& data, const std::string& id) {
  for (auto& c : data["cameras"])
    if (c.is_object() && c.contains("id") && c["id"] == id) return &c;
  return nullptr;
}

}  // namespace

std::string _utc_now_iso() {
  char buf[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Runs on reading and on writing. Other top-level keys are dropped and the version is set to 1,
// but the camera entries are not checked, which is why loops over them test is_object. Nor is the
// default id compared with the cameras present.
Json _normalize_data(const Json& data) {
  if (!data.is_object()) return default_data();
  Json out = default_data();
  if (data.contains("cameras") && data["cameras"].is_array()) out["cameras"] = data["cameras"];
  if (data.contains("default_camera_id") && data["default_camera_id"].is_string())
    out["default_camera_id"] = data["default_camera_id"];
  return out;
}

Json _camera_to_public(const Json& record, const Json& default_id) {
  auto get = [&](const char* k) { return record.contains(k) ? record[k] : Json(nullptr); };
  const Json id = get("id");
  const Json name = get("name");
  const Json cal = get("calibration");
  Json summary = {{"rms_error", nullptr}, {"num_images_used", 0}, {"image_size", nullptr},
                  {"updated_at", nullptr}};
  // An empty calibration object keeps the blank summary, though has_calibration below is still
  // true for it. In a filled one a missing rms_error reads as 0, while one that is no number gives
  // null.
  if (cal.is_object() && !cal.empty()) {
    // A value that is no number summarises as null / 0 instead of failing the listing.
    auto rms = cal.contains("rms_error") ? pyvalue::try_to_float(cal["rms_error"]) : std::optional<double>(0.0);
    auto used = cal.contains("num_images_used") ? pyvalue::try_to_int(cal["num_images_used"]) : std::optional<int64_t>(0);
    summary["rms_error"] = rms ? Json(*rms) : Json(nullptr);
    summary["num_images_used"] = used ? *used : 0;
    summary["image_size"] = cal.contains("image_size") ? cal["image_size"] : Json(nullptr);
    summary["updated_at"] = cal.contains("updated_at") ? cal["updated_at"] : Json(nullptr);
  }
  // The truthy test matters when there is no default: a record without an id would otherwise
  // match, as null equals null. The camera matrix and distortion are left out of this form;
  // get_camera_calibration returns them.
  return Json{{"id", id},
              {"name", pyvalue::truthy(name) ? name : Json(kUnnamed)},
              {"is_default", pyvalue::truthy(id) && id == default_id},
              {"has_calibration", cal.is_object()},
              {"calibration", summary},
              {"created_at", get("created_at")},
              {"updated_at", get("updated_at")}};
}

Json load_camera_store() {
  std::lock_guard<std::mutex> g(lock());
  return load_unlocked();
}

// Replaces the whole document and locks only for the write. A load_camera_store, an edit and this
// call are therefore not one step, and a change made in between is overwritten.
void save_camera_store(const Json& data) {
  std::lock_guard<std::mutex> g(lock());
  save_unlocked(data);
}

Json list_cameras_public() {
  const Json data = load_camera_store();
  const Json& def = data["default_camera_id"];
  std::vector<Json> cams;
  for (const auto& c : data["cameras"])
    if (c.is_object()) cams.push_back(_camera_to_public(c, def));
  // false sorts before true, so the negated flag puts the default camera first; the rest follow by
  // name without regard to case, and equal names keep their stored order.
  auto key = [](const Json& c) {
    const Json& n = c["name"];
    return std::make_pair(!c["is_default"].get<bool>(), pyvalue::lower(n.is_string() ? n.get<std::string>() : pyvalue::str(n)));
  };
  std::stable_sort(cams.begin(), cams.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
  Json list = Json::array();
  for (auto& c : cams) list.push_back(std::move(c));
  return Json{{"default_camera_id", def}, {"cameras", list}};
}

std::optional<Json> get_camera(const std::string& camera_id) {
  Json data = load_camera_store();
  if (Json* r = find_record(data, camera_id)) return *r;
  return std::nullopt;
}

// No id, an unknown camera and a camera not yet calibrated all give nullopt, so the caller cannot
// tell them apart.
std::optional<Json> get_camera_calibration(const std::optional<std::string>& camera_id) {
  if (!camera_id || camera_id->empty()) return std::nullopt;
  auto cam = get_camera(*camera_id);
  if (!cam || !cam->contains("calibration") || !(*cam)["calibration"].is_object()) return std::nullopt;
  return (*cam)["calibration"];
}

Json create_camera(const std::optional<std::string>& name, bool set_default) {
  std::lock_guard<std::mutex> g(lock());
  Json data = load_unlocked();
  const std::string id = uuid4();
  const std::string now = _utc_now_iso();
  // A name of blanks only is not empty here but is after stripping, hence the second test below.
  std::string clean = clean_name(name && !name->empty() ? *name : kUnnamed);
  if (clean.empty()) clean = kUnnamed;
  data["cameras"].push_back(
      {{"id", id}, {"name", clean}, {"created_at", now}, {"updated_at", now}, {"calibration", nullptr}});
  // Without a default in the store the new camera takes that place even when set_default is false,
  // as the first camera does.
  if (set_default || !has_default(data)) data["default_camera_id"] = id;
  save_unlocked(data);
  return _camera_to_public(data["cameras"].back(), data["default_camera_id"]);
}

std::optional<Json> update_camera(const std::string& camera_id, const std::optional<Json>& name,
                                  std::optional<bool> set_default) {
  std::lock_guard<std::mutex> g(lock());
  Json data = load_unlocked();
  Json* rec = find_record(data, camera_id);
  if (!rec) return std::nullopt;
  if (name && !name->is_null()) {
    std::string clean = clean_name(name->is_string() ? name->get<std::string>() : pyvalue::str(*name));
    // A blank name does not erase the present one; the placeholder is used only when there is
    // none.
    if (clean.empty()) {
      const Json cur = rec->contains("name") ? (*rec)["name"] : Json(nullptr);
      (*rec)["name"] = pyvalue::truthy(cur) ? cur : Json(kUnnamed);
    } else {
      (*rec)["name"] = clean;
    }
  }
  // false is the same as absent: it does not take the default away from this camera. The default
  // moves only when another camera is given it or this one is deleted.
  if (set_default && *set_default) data["default_camera_id"] = camera_id;
  (*rec)["updated_at"] = _utc_now_iso();
  const Json out = *rec;
  save_unlocked(data);
  return _camera_to_public(out, data["default_camera_id"]);
}

bool delete_camera(const std::string& camera_id) {
  std::lock_guard<std::mutex> g(lock());
  Json data = load_unlocked();
  Json kept = Json::array();
  for (const auto& c : data["cameras"])
    if (!(c.is_object() && c.contains("id") && c["id"] == camera_id)) kept.push_back(c);
  // Nothing matched, so the file is not rewritten.
  if (kept.size() == data["cameras"].size()) return false;
  data["cameras"] = kept;
  // The default passes to the first camera left: with A, B, C and default A, deleting A makes B
  // the default, while deleting B leaves A. The last camera's removal resets it to null.
  if (data["default_camera_id"] == camera_id) {
    if (kept.empty()) {
      data["default_camera_id"] = nullptr;
    } else {
      const Json& first = kept[0];
      data["default_camera_id"] = first.is_object() && first.contains("id") ? first["id"] : Json(nullptr);
    }
  }
  save_unlocked(data);
  return true;
}

// Replaces the earlier calibration as a whole, without merging or checking its fields; a null
// removes it.
std::optional<Json> set_camera_calibration(const std::string& camera_id, const Json& calibration) {
  std::lock_guard<std::mutex> g(lock());
  Json data = load_unlocked();
  Json* rec = find_record(data, camera_id);
  if (!rec) return std::nullopt;
  (*rec)["calibration"] = calibration;
  (*rec)["updated_at"] = _utc_now_iso();
  if (!has_default(data)) data["default_camera_id"] = camera_id;
  const Json out = *rec;
  save_unlocked(data);
  return _camera_to_public(out, data["default_camera_id"]);
}

// ---------------------------------------------------------------- ChArUco

const Json& CHARUCO_BOARD_CONFIG() {
  // 8 by 6 squares meet in 7 x 5 = 35 inner corners, the points a photo can contribute.
  static const Json cfg = {{"dictionary", "DICT_4X4_250"}, {"squares_x", 8}, {"squares_y", 6},
                           {"square_length_mm", 30.0}, {"marker_length_mm", 22.0}};
  return cfg;
}

// Overrides apply key by key: {"squares_x": 10} gives a 10 by 6 board with the other defaults. A
// null value also replaces its default.
Json effective_board_config(const std::optional<Json>& board_cfg) {
  Json cfg = CHARUCO_BOARD_CONFIG();
  if (board_cfg && board_cfg->is_object() && !board_cfg->empty())
    for (auto it = board_cfg->begin(); it != board_cfg->end(); ++it) cfg[it.key()] = it.value();
  return cfg;
}

namespace {

// Picture memory of one calibration photo: the decoded colour picture with its grey copy,
// then the grey picture with one threshold window's copies and contours (windows run one
// after another above kSerialDetectionPixels).
constexpr int64_t kCalibrationBytesPerPixel = 6;
// A 1920x1080 photo (2,073,600 pixels) stays below this and goes to aruco::detect; one of
// 4000x3000 (12,000,000) goes to detect_serial.
constexpr int64_t kSerialDetectionPixels = 4'000'000;

int charuco_dictionary(const Json& name) {
  const std::string n = name.is_string() ? name.get<std::string>() : pyvalue::str(name);
  if (auto id = aruco::dictionary_id(n)) return *id;
  throw ValueError("Unknown ArUco dictionary: " + n);
}

std::unique_ptr<aruco::CharucoBoard> make_board(const Json& cfg) {
  const int dict = charuco_dictionary(cfg.at("dictionary"));
  return std::make_unique<aruco::CharucoBoard>(
      int(pyvalue::to_int(cfg.at("squares_x"))), int(pyvalue::to_int(cfg.at("squares_y"))),
      float(pyvalue::to_float(cfg.at("square_length_mm"))),
      float(pyvalue::to_float(cfg.at("marker_length_mm"))), dict);
}

}  // namespace

Json calibrate_camera_from_images(const std::vector<std::string>& image_bytes_list,
                                  const std::optional<Json>& board_cfg, int64_t max_pixels) {
  if (image_bytes_list.empty()) throw ValueError("No calibration images provided");
  const Json cfg = effective_board_config(board_cfg);
  // Built before the photos are read, so an unknown dictionary fails at once.
  const auto board = make_board(cfg);

  // Each photo is searched as soon as it is decoded and only its size and board corners are
  // kept, so one photo's pixels are alive at a time. Which size is calibrated is known only
  // after the last photo; the searches of photos of another size are simply not used.
  struct Photo {
    cv::Size size;
    bool usable = false;
    std::vector<cv::Point2f> corners;
    std::vector<int> ids;
  };
  std::vector<Photo> photos;
  std::vector<std::pair<cv::Size, int>> size_counts;  // first-met order
  for (const auto& bytes : image_bytes_list) {
    if (bytes.empty()) continue;
    // A photo OpenCV does not read or one above the pixel cap is not decoded; like any
    // undecodable item it is skipped, not counted.
    image::HeaderInfo header;
    // Dimensions come from the header, so an oversized photo is turned away before memory for its
    // pixels is taken.
    try {
      header = image::read_cv_header(bytes);
      image::check_pixels(header.width, header.height, max_pixels);
      image::check_image_data(bytes);
    } catch (const image::DecodeError&) {
      continue;
    } catch (const image::TooLarge&) {
      continue;
    }
    // Held to the end of this pass, so it covers decoding and the marker search. It stands outside
    // the try: an error thrown here ends the whole calibration instead of skipping the photo.
    const image::Lease lease =
        image::reserve_pixels(header.width, header.height, kCalibrationBytesPerPixel, "calibration photo");
    cv::Mat gray;
    {
      // The Mat only wraps the caller's bytes, which imdecode reads without changing. The
      // enclosing block frees the colour picture before the search begins, leaving just the grey
      // one.
      cv::Mat color = cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())),
                                   cv::IMREAD_COLOR);
      if (color.empty()) continue;
      cv::cvtColor(color, gray, cv::COLOR_BGR2GRAY);
    }
    Photo ph;
    // The size is taken from the decoded picture because imdecode applies the EXIF orientation,
    // which can swap the header's width and height.
    ph.size = cv::Size(gray.cols, gray.rows);
    auto it = std::find_if(size_counts.begin(), size_counts.end(), [&](const auto& p) { return p.first == ph.size; });
    if (it == size_counts.end()) size_counts.emplace_back(ph.size, 1);
    else ++it->second;
    const aruco::Detection det = int64_t(gray.rows) * gray.cols > kSerialDetectionPixels
                                     ? aruco::detect_serial(gray, board->dictionary())
                                     : aruco::detect(gray, board->dictionary());
    // A photo counts as usable with at least four markers and, from them, at least six board
    // corners.
    if (det.ids.size() >= 4) {
      const int n = board->interpolate(det.corners, det.ids, gray, ph.corners, ph.ids);
      ph.usable = n >= 6 && !ph.corners.empty() && !ph.ids.empty();
    }
    // Corners of a search that fell short are dropped, but the photo stays in the list: its size
    // has been counted and it is reported as skipped.
    if (!ph.usable) {
      ph.corners.clear();
      ph.ids.clear();
    }
    photos.push_back(std::move(ph));
  }
  if (photos.empty()) throw std::runtime_error("Calibration failed: no valid images decoded");
  cv::Size target = size_counts[0].first;
  int best_count = size_counts[0].second;
  // The most frequent size wins, and on a tie the larger area: three photos each of 1920x1080 and
  // 4000x3000 select 4000x3000. Photos without a usable detection count here too. With equal area
  // as well, the size met first stays.
  for (const auto& [sz, n] : size_counts)
    if (n > best_count || (n == best_count && double(sz.area()) > double(target.area()))) {
      target = sz;
      best_count = n;
    }

  int used = 0, skipped_size = 0, skipped_detection = 0;
  std::vector<std::vector<cv::Point2f>> all_corners;
  std::vector<std::vector<int>> all_ids;
  for (auto& ph : photos) {
    // Size is tested first, so a photo of another size without a board counts once, as a size
    // mismatch. The three counters add up to photos.size(); undecoded photos are in none of them.
    if (ph.size != target) {
      ++skipped_size;
      continue;
    }
    if (!ph.usable) {
      ++skipped_detection;
      continue;
    }
    all_corners.push_back(std::move(ph.corners));
    all_ids.push_back(std::move(ph.ids));
    ++used;
  }
  if (used < 3)
    throw std::runtime_error(fmt::format(
        "Calibration requires at least 3 good ChArUco photos at one consistent resolution "
        "(usable={}, target_size={}x{}, size_mismatch_skipped={}, detection_skipped={}).",
        used, target.width, target.height, skipped_size, skipped_detection));
  cv::Mat K, D;
  // One call takes one image size, because the focal lengths and centre in K are in pixels of that
  // size. That is also why image_size is returned with the matrix.
  const double rms = board->calibrate(all_corners, all_ids, target, K, D);
  Json km = Json::array();
  for (int r = 0; r < 3; ++r) {
    Json row = Json::array();
    for (int c = 0; c < 3; ++c) row.push_back(K.at<double>(r, c));
    km.push_back(row);
  }
  Json dist = Json::array();
  cv::Mat d64;
  // Converted so that at<double> below reads the right type; total() follows however many
  // coefficients there are.
  D.convertTo(d64, CV_64F);
  for (int i = 0; i < int(d64.total()); ++i) dist.push_back(d64.at<double>(i));
  return Json{{"camera_matrix", km},
              {"dist_coeffs", dist},
              {"image_size", {target.width, target.height}},
              {"rms_error", rms},
              {"num_images_used", used},
              {"num_images_size_mismatch_skipped", skipped_size},
              {"num_images_detection_skipped", skipped_detection},
              {"board",
               {{"dictionary", cfg["dictionary"]},
                {"squares_x", pyvalue::to_int(cfg["squares_x"])},
                {"squares_y", pyvalue::to_int(cfg["squares_y"])},
                {"square_length_mm", pyvalue::to_float(cfg["square_length_mm"])},
                {"marker_length_mm", pyvalue::to_float(cfg["marker_length_mm"])}}},
              {"updated_at", _utc_now_iso()}};
}

cv::Mat generate_charuco_overlay_png(const std::optional<Json>& board_cfg, double width_px,
                                     double height_px) {
  const Json cfg = effective_board_config(board_cfg);
  const auto board = make_board(cfg);
  // Must come before the casts below: converting an infinite double to int is undefined.
  if (!std::isfinite(width_px) || !std::isfinite(height_px))
    throw ValueError("Overlay size must be a finite number");
  // Fractions are cut and small requests raised: 1920.7 gives 1920, and 300 gives 800.
  const int width = int(std::max(800.0, std::trunc(width_px)));
  const int height = int(std::max(600.0, std::trunc(height_px)));
  cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
  const double board_aspect = double(pyvalue::to_int(cfg["squares_x"])) / double(pyvalue::to_int(cfg["squares_y"]));
  const double canvas_aspect = double(width) / double(height);
  int64_t bw, bh;
  // Fits the board into the canvas at its own proportions. The default board is 8/6 = 1.33 wide:
  // on 1920x1080 (1.78) the height decides, giving 1440x1080; on 800x1000 (0.8) the width does,
  // giving 800x600.
  if (canvas_aspect >= board_aspect) {
    bh = height;
    bw = pyvalue::round_half_even(double(bh) * board_aspect);
  } else {
    bw = width;
    bh = pyvalue::round_half_even(double(bw) / board_aspect);
  }
  // Keeps the rectangle inside the canvas and at least one pixel wide: a board of 1 by 5000
  // squares on 800x600 would round to width 0.
  bw = std::max<int64_t>(1, std::min<int64_t>(width, bw));
  bh = std::max<int64_t>(1, std::min<int64_t>(height, bh));
  cv::Mat gray = board->draw(cv::Size(int(bw), int(bh))), bgr;
  cv::cvtColor(gray, bgr, cv::COLOR_GRAY2BGR);
  // Centres the board: 1440 on a width of 1920 leaves 240 on either side. An odd remainder puts
  // the extra pixel at the right or bottom.
  const int top = int((height - bh) / 2), left = int((width - bw) / 2);
  // The view matches bgr in size and type, so copyTo writes into the canvas; with a mismatch it
  // would allocate a separate picture and leave the canvas white.
  bgr.copyTo(canvas(cv::Rect(left, top, int(bw), int(bh))));
  return canvas;
}

}  // namespace remnants
