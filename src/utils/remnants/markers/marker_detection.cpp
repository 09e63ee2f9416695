#include "utils/remnants/markers/marker_detection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/aruco/aruco.h"
#include "platform/async/async.h"
#include "platform/image/budget.h"
#include "utils/remnants/common.h"
#include "utils/remnants/image_read.h"
#include "utils/remnants/markers/marker_profiles.h"
#include "utils/remnants/memory.h"
#include "platform/files/regular_file.h"

namespace remnants {

namespace fs = std::filesystem;

void CenterMap::set(int64_t id, cv::Point2d p) {
  for (auto& [k, v] : items_)
    if (k == id) {
      v = p;
      return;
    }
  items_.emplace_back(id, p);
}

const cv::Point2d* CenterMap::find(int64_t id) const {
  for (const auto& [k, v] : items_)
    if (k == id) return &v;
  return nullptr;
}

const cv::Point2d* role_find(const RoleMap& m, const std::string& role) {
  for (const auto& [k, v] : m)
    if (k == role) return &v;
  return nullptr;
}

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

cv::Point2d quad_center(const Quad& q) {
  // Mean in the corners' own (single) precision, handed on as doubles.
  float sx = 0.f, sy = 0.f;
  for (const auto& p : q) {
    sx += p.x;
    sy += p.y;
  }
  const float n = float(q.size());
  return {double(sx / n), double(sy / n)};
}

double quad_area(const Quad& q) { return std::fabs(cv::contourArea(q)); }

// Flattens nested arrays of numbers without recursing on the input's depth.
std::vector<double> flatten_numbers(const Json& v) {
  std::vector<double> out;
  std::vector<const Json*> stack{&v};
  while (!stack.empty()) {
    const Json* cur = stack.back();
    stack.pop_back();
    if (cur->is_array()) {
      for (auto it = cur->rbegin(); it != cur->rend(); ++it) stack.push_back(&*it);
    } else {
      out.push_back(pyvalue::to_float(*cur));
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- undistortion

cv::Mat undistort_image_with_calibration(const cv::Mat& image_bgr,
                                         const std::optional<Json>& calibration) {
  if (!calibration || !calibration->is_object() || calibration->empty()) return image_bgr;
  const Json& cal = *calibration;
  auto km = cal.find("camera_matrix");
  if (km == cal.end() || !km->is_array() || km->size() != 3) return image_bgr;
  for (const auto& row : *km)
    if (!row.is_array() || row.size() != 3) return image_bgr;
  cv::Mat K(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) K.at<double>(r, c) = pyvalue::to_float((*km)[r][c]);
  // A record the calibration could not have made counts as no calibration.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(K.at<double>(r, c))) return image_bgr;
  if (K.at<double>(0, 0) <= 0 || K.at<double>(1, 1) <= 0) return image_bgr;
  auto dc = cal.find("dist_coeffs");
  if (dc == cal.end() || dc->is_null()) return image_bgr;
  const std::vector<double> dv = flatten_numbers(*dc);
  // Only the counts the lens model knows (4, 5, 8, 12, 14) can be applied.
  const size_t nd = dv.size();
  if (nd != 4 && nd != 5 && nd != 8 && nd != 12 && nd != 14) return image_bgr;
  for (double d : dv)
    if (!std::isfinite(d)) return image_bgr;
  cv::Mat D(int(dv.size()), 1, CV_64F);
  for (size_t i = 0; i < dv.size(); ++i) D.at<double>(int(i)) = dv[i];

  const int h = image_bgr.rows, w = image_bgr.cols;
  if (h == 0) throw std::domain_error("float division by zero");
  Json src_size = Json::array({w, h});
  if (auto is = cal.find("image_size"); is != cal.end() && pyvalue::truthy(*is)) {
    if (!is->is_array()) throw TypeError("image_size must be a sequence");
    src_size = *is;
  }
  auto trunc_of = [](const Json& v) { return int64_t(std::trunc(pyvalue::to_float(v))); };
  int64_t src_w = src_size.size() >= 1 ? trunc_of(src_size[0]) : w;
  int64_t src_h = src_size.size() >= 2 ? trunc_of(src_size[1]) : h;
  src_w = std::max<int64_t>(1, src_w);
  src_h = std::max<int64_t>(1, src_h);
  const double src_aspect = double(src_w) / double(src_h);
  const double dst_aspect = double(w) / double(h);
  const double rel = std::fabs(src_aspect - dst_aspect) / std::max(1e-09, src_aspect);
  if (rel > 0.03) return image_bgr;
  if (src_w != w || src_h != h) {
    const double sx = double(w) / double(src_w), sy = double(h) / double(src_h);
    K = K.clone();
    K.at<double>(0, 0) *= sx;
    K.at<double>(0, 2) *= sx;
    K.at<double>(1, 1) *= sy;
    K.at<double>(1, 2) *= sy;
  }
  const cv::Mat new_k = cv::getOptimalNewCameraMatrix(K, D, cv::Size(w, h), 0.0, cv::Size(w, h));
  cv::Mat out;
  cv::undistort(image_bgr, out, K, D, new_k);
  return out;
}

// ---------------------------------------------------------------- layouts

Json load_metadata(const std::string& meta_path) {
  regular_file::Stream in(meta_path);
  if (!in) throw FileNotFoundError("[Errno 2] No such file or directory: '" + meta_path + "'");
  constexpr std::streamsize kMaxBytes = 16 << 20;
  std::string text(size_t(kMaxBytes) + 1, '\0');
  in.read(text.data(), kMaxBytes + 1);
  text.resize(size_t(in.gcount()));
  if (text.size() > size_t(kMaxBytes)) throw ValueError("Marker metadata file is too large");
  Json doc = json_text::loads(text);
  if (!doc.is_object() || !doc.contains("aruco") || !doc["aruco"].is_object() ||
      !doc["aruco"].contains("markers"))
    throw ValueError("Invalid marker metadata: missing aruco.markers");
  if (!doc.contains("reference_square") || !doc["reference_square"].is_object() ||
      !doc["reference_square"].contains("size_mm"))
    throw ValueError("Invalid marker metadata: missing reference_square.size_mm");
  return doc;
}

namespace {
const Json& key_at(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) throw KeyError(std::string("'") + key + "'");
  return obj.at(key);
}
}  // namespace

CenterMap expected_marker_centers_mm(const Json& metadata) {
  CenterMap out;
  const Json& markers = key_at(key_at(metadata, "aruco"), "markers");
  if (!markers.is_array()) throw TypeError("aruco.markers must be a list");
  for (const auto& m : markers) {
    const double x = pyvalue::to_float(key_at(m, "x_mm"));
    const double y = pyvalue::to_float(key_at(m, "y_mm"));
    const double s = pyvalue::to_float(key_at(m, "size_mm"));
    const int64_t id = pyvalue::to_int(key_at(m, "id"));
    out.set(id, {x + s / 2.0, y + s / 2.0});
  }
  return out;
}

CenterMap detected_marker_centers_px(const std::vector<Quad>& corners, const std::vector<int>& ids) {
  CenterMap out;
  const size_t n = std::min(corners.size(), ids.size());
  for (size_t k = 0; k < n; ++k)
    if (!corners[k].empty()) out.set(ids[k], quad_center(corners[k]));
  return out;
}

// ---------------------------------------------------------------- detection

int get_dictionary(const std::string& dictionary_name) {
  if (auto id = aruco::dictionary_id(dictionary_name)) return *id;
  std::vector<std::string> names;
  for (const auto& n : aruco::dictionary_names())
    if (n.rfind("DICT_", 0) == 0) names.push_back(n);
  std::sort(names.begin(), names.end());
  if (names.size() > 12) names.resize(12);
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  throw ValueError("Unknown dictionary '" + dictionary_name + "'. Try one of: " + list);
}

namespace {

aruco::DetectorParams robust_params() {
  aruco::DetectorParams p;
  p.adaptive_thresh_win_size_min = 3;
  p.adaptive_thresh_win_size_max = 43;
  p.adaptive_thresh_win_size_step = 10;
  p.min_marker_perimeter_rate = 0.015;
  p.max_marker_perimeter_rate = 5.0;
  p.polygonal_approx_accuracy_rate = 0.05;
  p.min_corner_distance_rate = 0.02;
  p.min_distance_to_border = 2;
  p.corner_refine_subpix = true;
  return p;
}

}  // namespace

// Above this many pixels a pass runs its threshold windows one after another.
constexpr int64_t kSerialPassPixels = 4'000'000;
// Photos up to this longest side are also searched enlarged.
constexpr int kMaxEnlargedSide = 2800;

namespace {

// The detector thresholds the image at five window sizes in parallel, each with its own
// copies and contours; on a large image they run one after another unless the caller holds
// the memory for them (`room`).
aruco::Detection detect_pass(const cv::Mat& img, int dict, bool room) {
  if (room || int64_t(img.rows) * img.cols <= kSerialPassPixels) return aruco::detect(img, dict, robust_params());
  return aruco::detect_serial(img, dict, robust_params());
}

void detect_once(const cv::Mat& img, double scale, int dict, std::vector<SingleDetection>& out,
                 bool room = false) {
  try {
    const aruco::Detection d = detect_pass(img, dict, room);
    const size_t n = std::min(d.corners.size(), d.ids.size());
    for (size_t k = 0; k < n; ++k) {
      if (d.corners[k].size() != 4) continue;
      SingleDetection s{d.ids[k], {}};
      for (int i = 0; i < 4; ++i) {
        cv::Point2d p(d.corners[k][i].x, d.corners[k][i].y);
        if (scale != 1.0) p = {p.x / scale, p.y / scale};
        s.pts[i] = p;
      }
      out.push_back(s);
    }
  } catch (const std::exception&) {
    // A variant the detector refuses contributes nothing.
  }
}

}  // namespace

int64_t robust_detection_bytes(int64_t w, int64_t h) {
  const int64_t px = std::max<int64_t>(0, w) * std::max<int64_t>(0, h);
  // Enlarged variants: the 2x colour copy with its grey copy (16 bytes a photo pixel), then
  // the grey copy with one window's threshold and contour copies.
  if (px > 0 && std::max(w, h) <= kMaxEnlargedSide) return 16 * px;
  // Grey and equalised copies, and the windows' copies: five at once up to 4 MP, one above.
  return px <= kSerialPassPixels ? 12 * px : 5 * px;
}

namespace {

// A variant's picture as the detector sees it: the photo itself, or grey (BGR to grey is the
// detector's first step, so a grey copy gives the colour copy's result at a third of it).
using VariantMaker = cv::Mat (*)(const cv::Mat& photo);

cv::Mat as_taken(const cv::Mat& photo) { return photo; }

cv::Mat equalised(const cv::Mat& photo) {
  cv::Mat gray, eq;
  cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(gray, eq);
  // Grey of an equal-channel BGR pixel is the value itself, so this is the equalised BGR
  // copy's pass without the copy.
  return eq;
}

template <int kHalves>
cv::Mat enlarged(const cv::Mat& photo) {
  const double f = kHalves / 2.0;
  cv::Mat big, big_gray;
  cv::resize(photo, big, cv::Size(), f, f, cv::INTER_CUBIC);
  if (big.type() != CV_8UC3) return big;
  cv::cvtColor(big, big_gray, cv::COLOR_BGR2GRAY);
  return big_gray;
}

struct Variant {
  VariantMaker make;
  double scale;
};

// One variant made, searched and dropped; a variant that cannot be made contributes nothing.
std::vector<SingleDetection> search_variant(const cv::Mat& photo, const Variant& v, int dict, bool room) {
  std::vector<SingleDetection> found;
  cv::Mat img;
  try {
    img = v.make(photo);
  } catch (const std::exception&) {
    return found;
  }
  detect_once(img, v.scale, dict, found, room);
  return found;
}

// ---- the scheduled search
//
// OpenCV runs one parallel loop at a time per process: a loop started while another runs (in
// any thread) runs in its caller's thread. So of passes searched side by side only one gets
// its threshold windows in parallel. The schedule gives them to the longest passes, one after
// another in one lane (the 2x copy, then the 1.5x one or a speckled equalised copy), and
// searches the other variants meanwhile in other lanes, where their windows run in turn. Who
// gets the parallel loop only changes the time: every pass is the same either way and the
// detections are collected in variant order.

// Bytes a photo pixel of the pass image takes with its windows in parallel or in turn
// (measured: 15.6 and 4.9 on a 24 MP grey image, the detector's own grey copy included).
constexpr int64_t kParallelPassBytes = 16;
constexpr int64_t kSerialPassBytes = 5;
// The other lanes start this long after the 2x pass: by then its grey conversion holds the
// parallel loop, and its threshold windows take it next.
constexpr std::chrono::microseconds kSettle{1000};

// Extra working memory (beyond the one-after-another search the caller holds) of a search
// that takes `bytes_per_pixel` a photo pixel, when the picture budget has it free now.
std::optional<image::Lease> extra_room(int64_t w, int64_t h, int64_t bytes_per_pixel) {
  return image::Budget::process().try_reserve(
      std::max<int64_t>(0, bytes_per_pixel * w * h - robust_detection_bytes(w, h)));
}

// The enlarged schedule (measured: 95 bytes a photo pixel at its peak): the 2x colour copy
// (12) with its parallel pass (4 x 16); beside it the photo's serial pass (5), the 1.5x colour
// and grey copies (9) with their serial pass (2.25 x 5) or the equalised copy's (5), and the
// grey and equalised copies (2). The pass after the 2x one takes less than it.
constexpr int64_t kEnlargedScheduleBytes =
    12 + 4 * kParallelPassBytes + kSerialPassBytes + 9 + 12 + 2;
// Photos above the enlarged size: the grey and equalised copies and one parallel pass, with
// what a pass after another leaves in the allocator's pools (measured: 27.8 at 24 MP), or
// with a speckled copy, whose windows hold their many contours at once (measured: 55 on a
// noisy 24 MP photo); or the two passes side by side with their windows in turn (measured:
// 10.4, and 16.5 with a speckled copy).
constexpr int64_t kLargeInTurnBytes = 30;
constexpr int64_t kLargeSpeckledInTurnBytes = 60;
constexpr int64_t kLargeSideBySideBytes = 2 + 2 * kSerialPassBytes;
constexpr int64_t kLargeSpeckledSideBySideBytes = 18;

// A point in the parallel lane the other lanes wait for.
class Gate {
 public:
  void open() {
    std::lock_guard lk(m_);
    if (open_) return;
    open_ = true;
    at_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
  // Returns `settle` after the gate opened.
  void wait(std::chrono::microseconds settle = {}) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return open_; });
    const auto until = at_ + settle;
    lk.unlock();
    std::this_thread::sleep_until(until);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::chrono::steady_clock::time_point at_;
};

// A variant picture made once by whichever lane needs it first.
class MadeOnce {
 public:
  explicit MadeOnce(std::function<cv::Mat()> make) : make_(std::move(make)) {}
  const cv::Mat& get() {
    std::call_once(once_, [&] {
      try {
        img_ = make_();
      } catch (const std::exception&) {
        img_ = cv::Mat();  // a variant that cannot be made contributes nothing
      }
    });
    return img_;
  }

 private:
  std::function<cv::Mat()> make_;
  std::once_flag once_;
  cv::Mat img_;
};

std::vector<SingleDetection> search_image(const cv::Mat& img, double scale, int dict) {
  std::vector<SingleDetection> found;
  if (!img.empty()) detect_once(img, scale, dict, found, true);
  return found;
}

// The photo and its equalised copy; a colour photo's grey copy is made once for both (the
// equalised variant's own first step, and the detector's on the photo).
struct BaseVariants {
  cv::Mat photo, equalised;
};

BaseVariants base_variants(const cv::Mat& photo) {
  BaseVariants b;
  try {
    if (photo.type() == CV_8UC3) {
      cv::cvtColor(photo, b.photo, cv::COLOR_BGR2GRAY);
      cv::equalizeHist(b.photo, b.equalised);
      return b;
    }
    b.photo = photo;
    b.equalised = equalised(photo);
  } catch (const std::exception&) {
    // A variant that cannot be made contributes nothing.
  }
  return b;
}

// Whether a grey picture is speckled: more than a tenth of the steps between neighbours (on
// every 16th row) exceed the detector's threshold offset. Equalising a noisy photo of a plain
// bed makes one, and its pass then finds so many contours that it is the longest of all
// (5 to 30 times its pass on a clean photo). For the schedule only.
bool speckled(const cv::Mat& grey) {
  if (grey.type() != CV_8UC1 || grey.cols < 2) return false;
  int64_t steps = 0, big = 0;
  for (int y = 0; y < grey.rows; y += 16) {
    const uchar* row = grey.ptr<uchar>(y);
    for (int x = 1; x < grey.cols; ++x) big += std::abs(int(row[x]) - int(row[x - 1])) > 7;
    steps += grey.cols - 1;
  }
  return big * 10 > steps;
}

// Photos above the enlarged size: the photo's and the equalised copy's passes in turn with
// their windows in parallel, or, when the budget has no room for the windows, side by side
// with their windows in turn. False, with nothing searched, when it has room for neither.
bool search_large(const cv::Mat& photo, int dict, std::vector<std::vector<SingleDetection>>& per_variant) {
  const int64_t w = photo.cols, h = photo.rows;
  const BaseVariants b = base_variants(photo);
  const bool speckles = speckled(b.photo) || speckled(b.equalised);
  if (auto room = extra_room(w, h, speckles ? kLargeSpeckledInTurnBytes : kLargeInTurnBytes)) {
    per_variant[0] = search_image(b.photo, 1.0, dict);
    per_variant[1] = search_image(b.equalised, 1.0, dict);
    return true;
  }
  // Up to 4 MP the passes keep their windows in parallel (as one after another does), so side
  // by side they would take more than that.
  if (w * h <= kSerialPassPixels) return false;
  auto room = extra_room(w, h, speckles ? kLargeSpeckledSideBySideBytes : kLargeSideBySideBytes);
  if (!room) return false;
  // Each pass keeps its windows in turn.
  async::run_all_blocking(
      {[&] { detect_once(b.photo, 1.0, dict, per_variant[0]); },
       [&] { detect_once(b.equalised, 1.0, dict, per_variant[1]); }});
  return true;
}

// per_variant in variant order: photo, equalised, and with `enlarge` 1.5x and 2x. False, with
// nothing searched, when the picture budget has no room for the search.
bool search_scheduled(const cv::Mat& photo, int dict, bool enlarge,
                      std::vector<std::vector<SingleDetection>>& per_variant) {
  if (!enlarge) return search_large(photo, dict, per_variant);
  const auto room = extra_room(photo.cols, photo.rows, kEnlargedScheduleBytes);
  if (!room) return false;
  const BaseVariants b = base_variants(photo);
  // The parallel lane searches the 2x copy, then the 1.5x one, or the equalised copy when that
  // is speckled; the other lanes search the rest meanwhile.
  const bool equalised_in_parallel = speckled(b.equalised);
  Gate started_2x, finished_2x;
  MadeOnce big15([&] { return enlarged<3>(photo); });
  std::vector<std::function<void()>> lanes;
  lanes.push_back([&] {
    struct OpenOnExit {
      Gate& a;
      Gate& b;
      ~OpenOnExit() {
        a.open();
        b.open();
      }
    } open_on_exit{started_2x, finished_2x};
    cv::Mat big2;
    try {
      cv::resize(photo, big2, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
    } catch (const std::exception&) {
      big2 = cv::Mat();
    }
    // The 2x copy goes to the detector in colour: the pass's first step, its grey copy, is a
    // parallel loop of its own at once, so the loop is never free while the other lanes start.
    // (A grey copy would be copied first, long enough for another lane to take the loop.)
    started_2x.open();
    per_variant[3] = search_image(big2, 2.0, dict);
    big2.release();
    finished_2x.open();
    if (equalised_in_parallel)
      per_variant[1] = search_image(b.equalised, 1.0, dict);
    else
      per_variant[2] = search_image(big15.get(), 1.5, dict);
  });
  // The 1.5x copy for the parallel lane, then the 2x pass's buffers handed back while that
  // lane goes on (else the trim after the search does it, on the caller's time).
  lanes.push_back([&] {
    started_2x.wait(kSettle);
    if (!equalised_in_parallel) big15.get();
    finished_2x.wait();
    const detail::HeavyPass trim_after_2x;
  });
  lanes.push_back([&] {
    started_2x.wait(kSettle);
    per_variant[0] = search_image(b.photo, 1.0, dict);
  });
  lanes.push_back([&] {
    started_2x.wait(kSettle);
    if (equalised_in_parallel)
      per_variant[2] = search_image(big15.get(), 1.5, dict);
    else
      per_variant[1] = search_image(b.equalised, 1.0, dict);
  });
  async::run_all_blocking(std::move(lanes));
  return true;
}

}  // namespace

namespace {

MarkerDetections robust_detection(const cv::Mat& image_bgr, const std::string& dictionary_name,
                                  bool scheduled) {
  int dict = 0;
  try {
    dict = get_dictionary(dictionary_name);
  } catch (const std::exception&) {
    return {};
  }
  const detail::HeavyPass pass;
  const int h = image_bgr.rows, w = image_bgr.cols;
  const int longest = (h > 0 && w > 0) ? std::max(h, w) : 0;
  const bool enlarge = longest > 0 && longest <= kMaxEnlargedSide;
  std::vector<Variant> variants = {{as_taken, 1.0}, {equalised, 1.0}};
  if (enlarge) variants.insert(variants.end(), {{enlarged<3>, 1.5}, {enlarged<4>, 2.0}});

  std::vector<std::vector<SingleDetection>> per_variant(variants.size());
  // The scheduled search when the picture budget has room for it beside what the caller
  // holds (the one-after-another search); else one after another, each variant made just
  // before its pass and dropped after it.
  const bool searched = scheduled && w > 0 && h > 0 && search_scheduled(image_bgr, dict, enlarge, per_variant);
  if (!searched)
    for (size_t i = 0; i < variants.size(); ++i)
      per_variant[i] = search_variant(image_bgr, variants[i], dict, false);
  std::vector<SingleDetection> all;
  for (auto& found : per_variant) all.insert(all.end(), found.begin(), found.end());
  return _merge_single_detections(all);
}

}  // namespace

MarkerDetections detect_aruco_markers_safe(const cv::Mat& image_bgr,
                                           const std::string& dictionary_name) {
  return robust_detection(image_bgr, dictionary_name, true);
}

MarkerDetections _detect_aruco_markers_one_by_one(const cv::Mat& image_bgr,
                                                  const std::string& dictionary_name) {
  return robust_detection(image_bgr, dictionary_name, false);
}

MarkerDetections _merge_single_detections(const std::vector<SingleDetection>& all) {
  std::vector<int> order;
  std::map<int, std::vector<const SingleDetection*>> groups;
  for (const auto& s : all) {
    if (!groups.count(s.id)) order.push_back(s.id);
    groups[s.id].push_back(&s);
  }
  auto to_quad = [](const SingleDetection& s) {
    Quad q;
    for (const auto& p : s.pts) q.emplace_back(float(p.x), float(p.y));
    return q;
  };
  MarkerDetections out;
  for (int id : order) {
    std::vector<std::pair<double, const SingleDetection*>> scored;
    for (const SingleDetection* s : groups[id]) scored.emplace_back(quad_area(to_quad(*s)), s);
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<cv::Point2d> kept_centers;
    for (const auto& [area, s] : scored) {
      cv::Point2d c(0, 0);
      for (const auto& p : s->pts) c += p;
      c *= 0.25;
      bool dup = false;
      for (const auto& k : kept_centers)
        if (std::hypot(c.x - k.x, c.y - k.y) <= 8.0) dup = true;
      if (dup) continue;
      kept_centers.push_back(c);
      out.corners.push_back(to_quad(*s));
      out.ids.push_back(id);
    }
  }
  return out;
}

MarkerDetections detect_markers(const cv::Mat& image_bgr, const std::string& dictionary_name) {
  get_dictionary(dictionary_name);
  // OpenCV 4.6 has no ArucoDetector, so the single default pass is never available and every
  // call goes to the robust detector.
  MarkerDetections d = detect_aruco_markers_safe(image_bgr, dictionary_name);
  if (d.ids.empty()) throw std::runtime_error("No ArUco markers detected in image");
  return d;
}

// ---------------------------------------------------------------- resolution, homography, scale

Json resolve_marker_metadata(const cv::Mat& image_bgr,
                             const std::optional<std::string>& marker_metadata_path,
                             const std::string& marker_profile) {
  if (marker_metadata_path && !marker_metadata_path->empty()) {
    std::error_code ec;
    if (fs::exists(*marker_metadata_path, ec)) return load_metadata(*marker_metadata_path);
  }
  if (marker_profile != "auto") return build_metadata_from_profile(marker_profile);

  std::set<std::string> candidate_dicts;
  for (const char* name : {"size30", "size50", "size100"})
    candidate_dicts.insert(get_profile(name).at("dictionary").get<std::string>());
  {
    const Json bed = get_bed_reference_markers();
    auto it = bed.find("dictionary");
    candidate_dicts.insert(it != bed.end() && pyvalue::truthy(*it) ? pyvalue::str(*it)
                                                                   : "DICT_4X4_250");
  }
  struct Candidate {
    int score;
    bool bed;
    std::string name;
  };
  std::optional<Candidate> best;
  for (const auto& d : candidate_dicts) {
    MarkerDetections det;
    try {
      det = detect_markers(image_bgr, d);
    } catch (const std::exception&) {
      continue;
    }
    std::vector<int64_t> ids(det.ids.begin(), det.ids.end());
    const std::set<int64_t> distinct(ids.begin(), ids.end());
    if (auto profile = detect_profile_by_ids(ids, d)) {
      int score = 0;
      std::set<int64_t> own;
      for (const auto& v : profile->at("ids")) own.insert(pyvalue::to_int(v));
      for (auto id : distinct) score += own.count(id) ? 1 : 0;
      if (!best || score > best->score)
        best = Candidate{score, false, profile->at("name").get<std::string>()};
    }
    const Json bed = get_bed_reference_markers();
    const std::string bed_dict = bed.contains("dictionary") ? pyvalue::str(bed.at("dictionary"))
                                                            : "DICT_4X4_250";
    if (d == bed_dict) {
      Json role_ids = Json::object();
      if (auto it = bed.find("corner_scale_ids"); it != bed.end() && pyvalue::truthy(*it))
        role_ids = *it;
      std::set<int64_t> flat;
      if (role_ids.is_object())
        for (const char* role : kCornerRoles)
          if (role_ids.contains(role) && role_ids[role].is_array())
            for (const auto& v : role_ids[role]) flat.insert(pyvalue::to_int(v));
      int bed_score = 0;
      for (auto id : distinct) bed_score += flat.count(id) ? 1 : 0;
      if (!best || bed_score > best->score) best = Candidate{bed_score, true, ""};
    }
  }
  if (!best || best->score <= 0)
    throw std::runtime_error(
        "Could not auto-recognize marker profile from IDs. Provide --scale-marker-meta or "
        "--marker-profile.");
  if (best->bed) return build_bed_corner_scale_metadata();
  return build_metadata_from_profile(best->name);
}

namespace {
std::vector<int64_t> common_ids_of(const CenterMap& expected, const CenterMap& detected) {
  std::vector<int64_t> ids;
  for (const auto& [id, p] : expected.items())
    if (detected.contains(id)) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}
}  // namespace

HomographyResult estimate_homography_image_to_mm(const cv::Mat& image_bgr, const Json& metadata) {
  const std::string dictionary = pyvalue::str(key_at(key_at(metadata, "aruco"), "dictionary"));
  const MarkerDetections det = detect_markers(image_bgr, dictionary);
  HomographyResult r;
  r.expected = expected_marker_centers_mm(metadata);
  r.detected = detected_marker_centers_px(det.corners, det.ids);
  const auto common = common_ids_of(r.expected, r.detected);
  if (common.size() < 4)
    throw std::runtime_error(fmt::format(
        "Need at least 4 known markers, found {}. Check marker IDs/dictionary and image quality.",
        common.size()));
  std::vector<cv::Point2f> src, dst;
  for (auto id : common) {
    const auto* d = r.detected.find(id);
    const auto* e = r.expected.find(id);
    src.emplace_back(float(d->x), float(d->y));
    dst.emplace_back(float(e->x), float(e->y));
  }
  cv::Mat mask;
  cv::Mat h = cv::findHomography(src, dst, cv::RANSAC, 3.0, mask);
  if (h.empty()) throw std::runtime_error("Failed to estimate homography from detected markers");
  if (!mask.empty() && cv::countNonZero(mask) < 4)
    throw std::runtime_error("Homography estimation failed: insufficient inliers");
  h.convertTo(r.h_img_to_mm, CV_64F);
  return r;
}

double estimate_mm_per_px_from_markers(const std::string& image_path,
                                       const std::optional<std::string>& marker_metadata_path,
                                       const std::string& marker_profile,
                                       const std::optional<Json>& camera_calibration) {
  image::Lease lease;
  cv::Mat photo = read_image_budgeted(image_path, cv::IMREAD_COLOR, 6, lease);
  if (photo.empty()) throw FileNotFoundError("Could not read scale image: " + image_path);
  photo = undistort_image_with_calibration(photo, camera_calibration);
  auto [work, resize_scale] =
      downscale_image_longest_side(photo, MAX_PROCESS_IMAGE_LONGEST_SIDE_PX);
  const Json metadata = resolve_marker_metadata(work, marker_metadata_path, marker_profile);
  const std::string dictionary = pyvalue::str(key_at(key_at(metadata, "aruco"), "dictionary"));
  const MarkerDetections det = detect_markers(work, dictionary);
  const CenterMap expected = expected_marker_centers_mm(metadata);
  const CenterMap detected = detected_marker_centers_px(det.corners, det.ids);
  const auto common = common_ids_of(expected, detected);
  if (common.size() < 2) throw std::runtime_error("Need at least 2 markers to estimate mask scale");

  std::vector<std::vector<int64_t>> groups;
  try {
    const Json& aruco = metadata.at("aruco");
    if (aruco.is_object() && aruco.contains("scale_groups") && pyvalue::truthy(aruco["scale_groups"])) {
      const Json& sg = aruco["scale_groups"];
      if (!sg.is_array()) throw TypeError("scale_groups is not iterable");
      for (const auto& entry : sg) {
        if (!entry.is_array()) continue;
        std::vector<int64_t> g;
        for (const auto& v : entry) {
          const int64_t id = pyvalue::to_int(v);
          if (std::binary_search(common.begin(), common.end(), id)) g.push_back(id);
        }
        if (g.size() >= 2) groups.push_back(g);
      }
    }
  } catch (const std::exception&) {
    groups.clear();
  }
  std::vector<std::pair<int64_t, int64_t>> pairs;
  auto add_pairs = [&](const std::vector<int64_t>& g) {
    for (size_t k = 0; k < g.size(); ++k)
      for (size_t l = k + 1; l < g.size(); ++l) pairs.emplace_back(g[k], g[l]);
  };
  if (!groups.empty())
    for (const auto& g : groups) add_pairs(g);
  else
    add_pairs(common);
  std::vector<double> samples;
  for (auto [a, b] : pairs) {
    const auto ea = *expected.find(a), eb = *expected.find(b);
    const auto da = *detected.find(a), db = *detected.find(b);
    const double d_mm = std::hypot(ea.x - eb.x, ea.y - eb.y);
    const double d_px = std::hypot(da.x - db.x, da.y - db.y);
    if (d_mm > 1e-06 && d_px > 1e-06) samples.push_back(d_mm / d_px);
  }
  if (samples.empty())
    throw std::runtime_error("Could not derive mm/px from detected marker distances");
  const double working = median(samples);
  return resize_scale > 0 ? working * resize_scale : working;
}

// ---------------------------------------------------------------- bed analysis

std::pair<std::vector<TagDetection>, int> cluster_marker_detections(
    const std::vector<TagDetection>& detections, int min_tags_per_cluster) {
  if (detections.empty()) return {{}, 0};
  std::vector<double> sides;
  for (const auto& d : detections) sides.push_back(std::sqrt(std::max(1.0, d.area)));
  const double dist_limit = std::max(22.0, 4.5 * median(sides));
  struct Cluster {
    std::vector<const TagDetection*> items;
    cv::Point2d center;
  };
  std::vector<Cluster> clusters;
  for (const auto& d : detections) {
    const cv::Point2d c = d.center;
    int best = -1;
    double best_d = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < clusters.size(); ++i) {
      const double dist = std::hypot(c.x - clusters[i].center.x, c.y - clusters[i].center.y);
      if (dist < best_d) {
        best = int(i);
        best_d = dist;
      }
    }
    if (best >= 0 && best_d <= dist_limit) {
      auto& cl = clusters[size_t(best)];
      cl.items.push_back(&d);
      double sx = 0, sy = 0;
      for (const auto* it : cl.items) {
        sx += it->center.x;
        sy += it->center.y;
      }
      cl.center = {sx / double(cl.items.size()), sy / double(cl.items.size())};
    } else {
      clusters.push_back({{&d}, c});
    }
  }
  const size_t m = size_t(std::max(1, min_tags_per_cluster));
  std::vector<TagDetection> kept;
  for (const auto& cl : clusters)
    if (cl.items.size() >= m)
      for (const auto* it : cl.items) kept.push_back(*it);
  return {kept, int(clusters.size())};
}

std::optional<cv::Point2d> _unit_from_vec(cv::Point2d vec) {
  const double n = std::hypot(vec.x, vec.y);
  if (n <= 1e-09) return std::nullopt;
  return cv::Point2d(vec.x / n, vec.y / n);
}

std::optional<RoleMap> _complete_role_quad(const RoleMap& role_map) {
  if (role_map.size() < 3) return std::nullopt;
  RoleMap m = role_map;
  if (m.size() == 3) {
    for (const char* role : kCornerRoles) {
      if (role_find(m, role)) continue;
      auto g = [&](const char* r) { return *role_find(m, r); };
      const std::string r = role;
      cv::Point2d p;
      if (r == "tl") p = (g("tr") + g("bl")) - g("br");
      else if (r == "tr") p = (g("tl") + g("br")) - g("bl");
      else if (r == "br") p = (g("tr") + g("bl")) - g("tl");
      else p = (g("tl") + g("br")) - g("tr");
      m.emplace_back(r, p);
      break;
    }
  }
  for (const char* role : kCornerRoles)
    if (!role_find(m, role)) return std::nullopt;
  return m;
}

EdgeAxes _infer_axes_from_edge_pair(const RoleMap& role_map) {
  auto has = [&](const char* r) { return role_find(role_map, r) != nullptr; };
  auto at = [&](const char* r) { return *role_find(role_map, r); };
  struct Edge {
    const char *a, *b;
    bool x_first;
    const char* tag;
  };
  const Edge edges[4] = {{"bl", "br", true, "bottom_edge"},
                         {"tl", "tr", true, "top_edge"},
                         {"bl", "tl", false, "left_edge"},
                         {"br", "tr", false, "right_edge"}};
  for (const auto& e : edges) {
    if (!(has(e.a) && has(e.b))) continue;
    auto first = _unit_from_vec(at(e.b) - at(e.a));
    if (!first) continue;
    EdgeAxes r;
    if (e.x_first) {
      r.x_unit = first;
      r.y_unit = _unit_from_vec({first->y, -first->x});
    } else {
      r.y_unit = first;
      r.x_unit = _unit_from_vec({-first->y, first->x});
    }
    r.source = e.tag;
    return r;
  }
  return {};
}

std::optional<cv::Point2d> _compute_zero_plate_center(int w, int h, const Json& zero_plate_role_ids,
                                                      const std::vector<TagDetection>& detections) {
  try {
    const cv::Point2d img_center(w * 0.5, h * 0.5);
    cv::Point2d sum(0, 0);
    for (const char* role : kCornerRoles) {
      if (!zero_plate_role_ids.is_object() || !zero_plate_role_ids.contains(role))
        return std::nullopt;
      const int64_t id = pyvalue::to_int(zero_plate_role_ids.at(role));
      const TagDetection* pick = nullptr;
      double best = std::numeric_limits<double>::infinity();
      for (const auto& d : detections) {
        if (d.id != id) continue;
        const double dist = std::hypot(d.center.x - img_center.x, d.center.y - img_center.y);
        if (dist < best) {
          best = dist;
          pick = &d;
        }
      }
      if (!pick) return std::nullopt;
      sum += pick->center;
    }
    return cv::Point2d(sum.x / 4.0, sum.y / 4.0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
Json pair_json(cv::Point2d p) { return Json::array({p.x, p.y}); }
}  // namespace

BedMarkerAnalysis analyze_bed_marker_layout(const std::vector<Quad>& corners_raw,
                                            const std::vector<int>& detected_aruco_ids,
                                            std::pair<int, int> image_shape,
                                            const Json& role_to_candidate_ids,
                                            const Json& zero_plate_role_ids, double mm_per_px,
                                            double dx_mm, double dy_mm,
                                            const Json& corner_role_ids) {
  const int h = image_shape.first, w = image_shape.second;
  const double img_area = std::max(1.0, double(h) * double(w));
  const double img_diag = std::hypot(double(w), double(h));
  const double min_marker_area_px = std::max(20.0, img_area * 0.00005);

  std::set<int64_t> expected_ids;
  if (role_to_candidate_ids.is_object())
    for (const auto& v : role_to_candidate_ids)
      if (v.is_array())
        for (const auto& id : v) expected_ids.insert(pyvalue::to_int(id));
  if (zero_plate_role_ids.is_object())
    for (const auto& v : zero_plate_role_ids) expected_ids.insert(pyvalue::to_int(v));

  std::vector<TagDetection> tags;
  const size_t n = std::min(corners_raw.size(), detected_aruco_ids.size());
  for (size_t k = 0; k < n; ++k) {
    const int64_t id = detected_aruco_ids[k];
    if (!expected_ids.empty() && !expected_ids.count(id)) continue;
    if (corners_raw[k].size() != 4) continue;
    const double area = quad_area(corners_raw[k]);
    if (area < min_marker_area_px) continue;
    cv::Point2d c(0, 0);
    for (const auto& p : corners_raw[k]) c += cv::Point2d(p.x, p.y);
    tags.push_back({id, c * 0.25, area});
  }

  BedMarkerAnalysis a;
  auto [kept, cluster_count] = cluster_marker_detections(tags, 2);
  a.detections = std::move(kept);
  for (const auto& d : a.detections) a.detected_ids_set.insert(d.id);

  if (!a.detections.empty()) {
    const cv::Point2d img_center(w * 0.5, h * 0.5);
    for (const char* role : kCornerRoles) {
      std::set<int64_t> candidate_ids;
      if (role_to_candidate_ids.is_object() && role_to_candidate_ids.contains(role)) {
        const Json& v = role_to_candidate_ids.at(role);
        if (!v.is_array()) throw TypeError("candidate IDs of a role must be a list");
        for (const auto& id : v) candidate_ids.insert(pyvalue::to_int(id));
      }
      const TagDetection* leader = nullptr;
      double lead_score = 0;
      for (const auto& d : a.detections) {
        if (!candidate_ids.count(d.id)) continue;
        const double dist_score = std::hypot(d.center.x - img_center.x, d.center.y - img_center.y) /
                                  std::max(1.0, img_diag);
        const double area_score = std::min(1.0, d.area / std::max(1.0, img_area * 0.0035));
        const double score = dist_score + 0.35 * area_score;
        if (!leader || score > lead_score) {
          leader = &d;
          lead_score = score;
        }
      }
      if (leader) a.role_center_map.emplace_back(role, leader->center);
    }
  }
  a.corner_ids_complete = a.role_center_map.size() == 4;

  Json& ref = a.bed_reference;
  ref = Json::object();
  ref["axis_from_corner_markers"] = false;
  ref["origin_source"] = "none";
  ref["x_axis_unit"] = nullptr;
  ref["y_axis_unit"] = nullptr;
  ref["origin_px"] = nullptr;
  ref["corner_role_ids"] = pyvalue::truthy(corner_role_ids) ? corner_role_ids : Json::object();

  auto offsets_px = [&]() {
    if (mm_per_px > 1e-09) return std::pair<double, double>{dx_mm / mm_per_px, dy_mm / mm_per_px};
    return std::pair<double, double>{0.0, 0.0};
  };
  const auto completed = _complete_role_quad(a.role_center_map);
  if (completed) {
    try {
      auto g = [&](const char* r) { return *role_find(*completed, r); };
      const cv::Point2d tl = g("tl"), tr = g("tr"), br = g("br"), bl = g("bl");
      const cv::Point2d x_vec = tr - tl, y_vec = tl - bl;
      const double x_norm = std::hypot(x_vec.x, x_vec.y), y_norm = std::hypot(y_vec.x, y_vec.y);
      auto dist = [](cv::Point2d p, cv::Point2d q) { return std::hypot(p.x - q.x, p.y - q.y); };
      const double spans[6] = {dist(tr, tl), dist(bl, tl), dist(br, bl),
                               dist(br, tr), dist(br, tl), dist(tr, bl)};
      const double bed_span = *std::max_element(spans, spans + 6);
      const size_t role_count = a.role_center_map.size();
      const cv::Point2d xu = x_vec / std::max(x_norm, 1e-09), yu = y_vec / std::max(y_norm, 1e-09);
      const double ortho = std::fabs(xu.dot(yu));
      const double aspect = x_norm / std::max(y_norm, 1e-09);
      const double min_span =
          role_count >= 4 ? std::max(80.0, 0.18 * img_diag) : std::max(65.0, 0.14 * img_diag);
      if (x_norm > 1e-06 && y_norm > 1e-06 && bed_span >= min_span && ortho <= 0.62 &&
          aspect >= 0.2 && aspect <= 5.0) {
        const cv::Point2d x_unit = x_vec / x_norm, y_unit = y_vec / y_norm;
        ref["axis_from_corner_markers"] = true;
        ref["x_axis_unit"] = pair_json(x_unit);
        ref["y_axis_unit"] = pair_json(y_unit);
        if (auto zc = _compute_zero_plate_center(w, h, zero_plate_role_ids, a.detections)) {
          ref["origin_px"] = pair_json(*zc);
          ref["origin_source"] = "zero_plate_center";
        } else {
          const auto [dx_px, dy_px] = offsets_px();
          const cv::Point2d o = bl + x_unit * dx_px + y_unit * dy_px;
          ref["origin_px"] = pair_json(o);
          ref["origin_source"] = "corner_bl_offset";
        }
      }
    } catch (const std::exception&) {
    }
  }
  if (!ref["axis_from_corner_markers"].get<bool>() && a.role_center_map.size() >= 2) {
    try {
      const EdgeAxes axes = _infer_axes_from_edge_pair(a.role_center_map);
      if (axes.x_unit && axes.y_unit) {
        ref["axis_from_corner_markers"] = true;
        ref["x_axis_unit"] = pair_json(*axes.x_unit);
        ref["y_axis_unit"] = pair_json(*axes.y_unit);
        if (auto zc = _compute_zero_plate_center(w, h, zero_plate_role_ids, a.detections)) {
          ref["origin_source"] = "zero_plate_center";
          ref["origin_px"] = pair_json(*zc);
        } else if (const auto* bl = role_find(a.role_center_map, "bl")) {
          const auto [dx_px, dy_px] = offsets_px();
          const cv::Point2d o = *bl + *axes.x_unit * dx_px + *axes.y_unit * dy_px;
          ref["origin_source"] = "corner_bl_offset";
          ref["origin_px"] = pair_json(o);
        } else {
          ref["origin_source"] =
              "axis_only_" + (axes.source && !axes.source->empty() ? *axes.source : "pair");
        }
      }
    } catch (const std::exception&) {
    }
  }
  a.detected_tag_count = int(a.detections.size());
  a.detected_marker_count = cluster_count;
  a.detection_confidence = Json{{"role_count", int(a.role_center_map.size())},
                                {"corner_ids_complete", a.corner_ids_complete},
                                {"min_marker_area_px", min_marker_area_px}};
  return a;
}

// ---------------------------------------------------------------- masks

namespace {

cv::Mat poly_to_suppression(const std::vector<cv::Point2f>& poly, int padding, cv::Size size) {
  cv::Mat canvas = cv::Mat::zeros(size, CV_8UC1);
  std::vector<cv::Point> pts;
  for (const auto& p : poly) pts.emplace_back(int(p.x), int(p.y));
  cv::fillPoly(canvas, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(255));
  if (padding > 0) cv::dilate(canvas, canvas, kernel(std::max(1, 2 * padding + 1)));
  return canvas;
}

std::set<int64_t> known_marker_ids(const std::string& dictionary_name) {
  std::set<int64_t> ids;
  try {
    for (const auto& row : list_profiles()) {
      const std::string d = row.contains("dictionary") ? pyvalue::str(row["dictionary"]) : "";
      if (d != dictionary_name) continue;
      if (row.contains("ids"))
        for (const auto& v : row["ids"]) ids.insert(pyvalue::to_int(v));
    }
    const Json bed = get_bed_reference_markers();
    const std::string d = bed.contains("dictionary") ? pyvalue::str(bed["dictionary"]) : "";
    if (d == dictionary_name) {
      Json zero = bed.value("zero_plate_corner_ids", Json::object());
      if (!pyvalue::truthy(zero)) zero = Json::object();
      if (!zero.is_object()) throw TypeError("zero_plate_corner_ids is not a map");
      for (const auto& v : zero) ids.insert(pyvalue::to_int(v));
      Json scale = bed.value("corner_scale_ids", Json::object());
      for (const char* role : kCornerRoles)
        if (scale.is_object() && scale.contains(role) && scale[role].is_array())
          for (const auto& v : scale[role]) ids.insert(pyvalue::to_int(v));
    }
  } catch (const std::exception&) {
    ids.clear();
  }
  return ids;
}

}  // namespace

std::pair<cv::Mat, Json> suppress_aruco_regions(const cv::Mat& image_bgr, const cv::Mat& mask,
                                                const std::string& dictionary_name,
                                                double marker_padding_px, bool suppress_board_region,
                                                double board_padding_px,
                                                const std::optional<MarkerBoardLayout>& layout_in) {
  if (mask.rows != image_bgr.rows || mask.cols != image_bgr.cols)
    throw ValueError(fmt::format("Mask size {}x{} does not match the photo size {}x{}", mask.cols,
                                 mask.rows, image_bgr.cols, image_bgr.rows));
  auto norm = [](double v) {
    if (!std::isfinite(v)) throw ValueError("padding must be a finite number");
    return int(std::max(0.0, std::trunc(v)));
  };
  const int marker_pad = norm(marker_padding_px), board_pad = norm(board_padding_px);
  auto empty_info = [] {
    return Json{{"markers_detected", 0}, {"marker_ids", Json::array()},
                {"board_region_suppressed", false}};
  };
  const MarkerDetections det = detect_aruco_markers_safe(image_bgr, dictionary_name);
  if (det.corners.empty()) return {mask, empty_info()};
  const std::set<int64_t> known = known_marker_ids(dictionary_name);
  std::vector<std::pair<int64_t, Quad>> kept;
  for (size_t k = 0; k < std::min(det.corners.size(), det.ids.size()); ++k)
    if (known.count(det.ids[k])) kept.emplace_back(det.ids[k], det.corners[k]);
  if (kept.empty()) return {mask, empty_info()};

  cv::Mat out = mask.clone();
  const cv::Size size(out.cols, out.rows);
  for (const auto& [id, quad] : kept) out.setTo(0, poly_to_suppression(quad, marker_pad, size));

  bool board_suppressed = false;
  auto union_erase = [&](const std::vector<Quad>& quads) {
    cv::Mat marker_mask = cv::Mat::zeros(size, CV_8UC1);
    for (const auto& q : quads) {
      std::vector<cv::Point> pts;
      for (const auto& p : q) pts.emplace_back(int(p.x), int(p.y));
      cv::fillPoly(marker_mask, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(255));
    }
    if (board_pad > 0)
      cv::dilate(marker_mask, marker_mask, kernel(std::max(1, 2 * board_pad + 1)));
    if (cv::countNonZero(marker_mask) > 0) {
      out.setTo(0, marker_mask);
      board_suppressed = true;
    }
  };
  if (suppress_board_region) {
    const MarkerBoardLayout layout = layout_in ? *layout_in : MarkerBoardLayout{};
    if (!layout.empty()) {
      std::vector<Quad> unresolved;
      for (const auto& [id, quad] : kept) {
        auto it = layout.find(id);
        if (it == layout.end() || !pyvalue::truthy(it->second)) {
          unresolved.push_back(quad);
          continue;
        }
        try {
          const Json& spec = it->second;
          auto num = [&](const char* key) {
            return spec.contains(key) ? pyvalue::to_float(spec[key]) : 0.0;
          };
          const double s = num("marker_size_mm"), P = num("plate_size_mm");
          const double mx = num("marker_x_mm"), my = num("marker_y_mm");
          if (s <= 1e-6 || P <= 1e-6) continue;
          const cv::Point2f src[3] = {{float(mx), float(my)},
                                      {float(mx + s), float(my)},
                                      {float(mx), float(my + s)}};
          const cv::Point2f dst[3] = {quad.at(0), quad.at(1), quad.at(3)};
          const cv::Mat M = cv::getAffineTransform(src, dst);
          std::vector<cv::Point2f> outline = {
              {0.f, 0.f}, {float(P), 0.f}, {float(P), float(P)}, {0.f, float(P)}}, mapped;
          cv::transform(outline, mapped, M);
          out.setTo(0, poly_to_suppression(mapped, board_pad, size));
          board_suppressed = true;
        } catch (const std::exception&) {
          unresolved.push_back(quad);
        }
      }
      if (!unresolved.empty()) union_erase(unresolved);
    } else if (kept.size() >= 2) {
      std::vector<Quad> quads;
      for (const auto& [id, q] : kept) quads.push_back(q);
      union_erase(quads);
    }
  }
  Json ids = Json::array();
  for (const auto& [id, q] : kept) ids.push_back(id);
  return {out, Json{{"markers_detected", int(kept.size())},
                    {"marker_ids", ids},
                    {"board_region_suppressed", board_suppressed}}};
}

}  // namespace remnants
