/*
 * Finds sheets of material in a photo of the bed and stores the outlines a user keeps as sheet
 * parts. The preview decodes the photo, optionally undistorts it, detects markers, settles a
 * millimetre scale, may warp the photo flat, then masks and traces it into outlines, using a
 * temporary work folder. Picture, selection, thresholds and scale belong to one pixel frame at a
 * time and are replaced together when that frame changes. Adding is a separate request: it checks
 * the posted outlines, writes each usable one as an SVG file and appends its record to the part
 * list. Detection, tracing, storage and settings come in through the service structs.
 */
#include "views/NestApiView/sheet_autodetect/sheet_autodetect.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/image/budget.h"
#include "platform/image/image.h"
#include "platform/xml/xml.h"
#include "utils/remnants/image_read.h"
#include "utils/remnants/markers/marker_detection.h"
#include "utils/remnants/masks/mask_pipeline.h"
#include "utils/remnants/tracing/svg_tracing.h"
#include "platform/files/regular_file.h"

namespace sheet_autodetect {

namespace {

// The order is shared: slot k here is slot k of board_positions, and the preview fills the
// overlay's role_ids in this order, which picks the colour. Reordering this array alone would move
// markers on their plates.
constexpr const char* kRoles[4] = {"tl", "tr", "br", "bl"};
// Pixels per millimetre of the rectified picture, so its scale is fixed at 1/6, about 0.167 mm per
// pixel, whatever the photo's own scale was.
constexpr double kRectPxPerMm = 6.0;
constexpr double kRectMarginMm = 250.0;

using pyvalue::round_half_even;
using pyvalue::to_float;
using pyvalue::to_int;
using pyvalue::truthy;

// d.get(key) or def: a missing or false value reads as the default.
Json get_or(const Json& obj, const char* key, const Json& def) {
  // A source that is not an object also gives the default, so the result of one lookup can be
  // passed straight to the next without a type check. The caller gets a copy, independent of the
  // source record.
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  if (it == obj.end() || !truthy(*it)) return def;
  return *it;
}

// The reference points into v, so v must outlive its use. A temporary argument is fine only when
// the text is consumed within the same full expression, as normalize_request does for camera_id.
const std::string& as_text(const Json& v, const char* what) {
  if (!v.is_string()) throw TypeError(std::string(what) + " must be text");
  return v.get_ref<const std::string&>();
}

// Reads the whole file and refuses bytes that are not UTF-8, because the text is placed in a JSON
// reply, which has to be valid UTF-8.
std::string read_utf8_file(const fs::path& p) {
  regular_file::Stream in(p);
  if (!in) throw std::runtime_error("Could not read file: " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!pyvalue::is_valid_utf8(text)) throw ValueError("File is not UTF-8 text: " + p.string());
  return text;
}

// Removes the work folder on every way out of the preview once it exists.
class WorkDirGuard {
 public:
  explicit WorkDirGuard(fs::path dir) : dir_(std::move(dir)) {}
  // One guard owns the folder. A copy would delete it as soon as the copy went out of scope, while
  // the preview still reads from it.
  WorkDirGuard(const WorkDirGuard&) = delete;
  WorkDirGuard& operator=(const WorkDirGuard&) = delete;
  ~WorkDirGuard() { cleanup(); }
  // Runs twice on most ways out: once by an explicit call and again in the destructor. Removing a
  // folder that is already gone is no error, and other failures land in ec, so nothing can throw
  // during unwinding.
  void cleanup() noexcept {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

// Applies the full 3x3 homography, including the perspective division, to a single point.
// Directions cannot be mapped this way, see project in complete_bed_reference.
cv::Point2f map_point(const cv::Matx33d& h, cv::Point2f p) {
  std::vector<cv::Point2f> in{p}, out;
  cv::perspectiveTransform(in, out, cv::Mat(h));
  return out[0];
}

// Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4, unlike std::lround.
cv::Point round_point(cv::Point2f p) {
  return {int(round_half_even(p.x)), int(round_half_even(p.y))};
}

}  // namespace

// Each thread seeds its own generator once, so pool threads draw names side by side without a
// lock.
std::string uuid4() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // Clears the 13th hex digit and sets it to 4, the UUID version for random identifiers.
  a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  // Forces the top two bits to binary 10, the standard UUID variant, so the 17th hex digit is 8,
  // 9, a or b.
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  const std::string hex = fmt::format("{:016x}{:016x}", a, b);
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, giving 36 characters with the dashes.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// ---------------------------------------------------------------- request

PreviewRequest normalize_request(const Json& body_in) {
  // Reduces the posted body to typed fields with defaults. Wrong types raise TypeError here,
  // before a photo is decoded or a folder is made.
  const Json& body = pyvalue::or_empty_object(body_in);
  if (!body.is_object()) throw TypeError("request body must be a JSON object");
  PreviewRequest r;
  const Json url = get_or(body, "data_url", "");
  r.data_url = pyvalue::strip(as_text(url, "data_url"));
  // Taken over unchecked: compute_selection verifies its type and clamps its numbers once the
  // picture size is known.
  r.rect = get_or(body, "rect", Json::object());
  r.threshold = to_float(get_or(body, "threshold", 28));
  const std::string cam = pyvalue::strip(as_text(get_or(body, "camera_id", ""), "camera_id"));
  // A blank camera ID stays unset rather than empty, so the reply reports it as null.
  if (!cam.empty()) r.camera_id = cam;
  const Json mode = get_or(body, "offcut_mode", "auto");
  std::string m = pyvalue::lower(pyvalue::strip(pyvalue::str(mode)));
  // Case and outer spaces are ignored, so " Laser_Bed " is accepted. An unknown mode is not an
  // error but reads as "auto", which analyse_bed later resolves from the markers.
  r.requested_offcut_mode = (m == "auto" || m == "individual" || m == "laser_bed") ? m : "auto";
  return r;
}

// ---------------------------------------------------------------- marker layout

std::vector<int64_t> MarkerLayout::role_candidate_ids(const std::string& role) const {
  // A non-empty scale list for the role replaces the single corner ID, it does not add to it.
  // Without such a list the result is the one ID from bed_corner_role_ids, and a role missing
  // there throws.
  if (bed_corner_scale_role_ids.is_object()) {
    auto it = bed_corner_scale_role_ids.find(role);
    if (it != bed_corner_scale_role_ids.end() && it->is_array() && !it->empty()) {
      std::vector<int64_t> ids;
      for (const auto& v : *it) ids.push_back(to_int(v));
      return ids;
    }
  }
  return {to_int(bed_corner_role_ids.at(role))};
}

namespace {

// Gives the near corner of each of four markers on a square plate of side s, with inset i and
// marker side m, going round the plate from (i, i). For s = 50, i = 4, m = 18 the far coordinate
// is 50 - 4 - 18 = 28, so the slots are (4,4), (28,4), (28,28) and (4,28).
std::array<std::pair<double, double>, 4> board_positions(double s, double i, double m) {
  return {{{i, i}, {s - i - m, i}, {s - i - m, s - i - m}, {i, s - i - m}}};
}

// Returns -1 for a name outside kRoles, which build_marker_layout takes as a reason to skip the
// entry instead of indexing with it.
int role_index(const std::string& role) {
  for (int k = 0; k < 4; ++k)
    if (role == kRoles[k]) return k;
  return -1;
}

// Describes where one marker sits on its plate, in millimetres. With the marker seen in the photo,
// this is enough to place the whole plate around it, which the mask step needs to leave plates out
// of the material.
Json board_spec(double plate, double marker, std::pair<double, double> pos) {
  return Json{{"plate_size_mm", plate},
              {"marker_size_mm", marker},
              {"marker_x_mm", pos.first},
              {"marker_y_mm", pos.second}};
}

}  // namespace

// Collects the IDs of each corner role and a plate description for each marker ID. Three passes
// write the same map: zero plate, bed corners, then the size profiles. A marker ID that occurs in
// more than one pass keeps the description written last, so the order of the passes matters.
MarkerLayout build_marker_layout(const Json& profile,
                                 const std::function<Json(const std::string&)>& get_profile) {
  MarkerLayout L;
  L.bed_marker_profile = profile;
  L.bed_corner_role_ids = profile.at("corner_ids");
  L.bed_corner_scale_role_ids = get_or(profile, "corner_scale_ids", Json::object());
  // Without IDs of its own the zero plate shares the bed corner IDs. The corner pass below then
  // overwrites those entries with the corner plate's dimensions.
  L.zero_plate_role_ids = get_or(profile, "zero_plate_corner_ids", L.bed_corner_role_ids);
  const double marker_mm = to_float(get_or(profile, "marker_size_mm", 18.0));
  const double zero_s = to_float(get_or(profile, "plate_size_mm", 50.0));
  const double zero_i = to_float(get_or(profile, "plate_marker_inset_mm", 4.0));
  const double corner_s = to_float(get_or(profile, "corner_plate_size_mm", 50.0));
  const double corner_i = to_float(get_or(profile, "corner_plate_marker_inset_mm", 4.0));

  const auto zero_pos = board_positions(zero_s, zero_i, marker_mm);
  if (L.zero_plate_role_ids.is_object())
    for (const auto& [role, id] : L.zero_plate_role_ids.items()) {
      const int k = role_index(role);
      if (k >= 0) L.marker_board_layout[to_int(id)] = board_spec(zero_s, marker_mm, zero_pos[k]);
    }
  const auto corner_pos = board_positions(corner_s, corner_i, marker_mm);
  for (const char* role : kRoles) {
    std::vector<int64_t> ids;
    const Json* list = nullptr;
    if (L.bed_corner_scale_role_ids.is_object() && L.bed_corner_scale_role_ids.contains(role))
      list = &L.bed_corner_scale_role_ids[role];
    // A list counts as a full corner plate from four IDs on, since the four positions are handed
    // out by list index. A shorter list gives no such layout, so the single corner ID is placed at
    // the first position instead.
    if (list && list->is_array() && list->size() >= 4)
      for (const auto& v : *list) ids.push_back(to_int(v));
    else
      ids.push_back(to_int(L.bed_corner_role_ids.at(role)));
    // A plate has four positions, so IDs after the fourth get no plate description here, though
    // role_candidate_ids still returns them.
    for (size_t k = 0; k < ids.size() && k < 4; ++k)
      L.marker_board_layout[ids[k]] = board_spec(corner_s, marker_mm, corner_pos[k]);
  }
  try {
    for (const char* name : {"size30", "size50", "size100"}) {
      const Json p = get_profile(name);
      const double s = to_float(get_or(p, "reference_square_mm", 50.0));
      const double m = to_float(get_or(p, "marker_size_mm", 11.0));
      const double i = to_float(get_or(p, "marker_inset_mm", 3.0));
      // With the defaults of 50, 11 and 3 mm the far markers start at 50 - 3 - 11 = 36 mm.
      const auto pos = board_positions(s, i, m);
      const Json ids = get_or(p, "ids", Json::array());
      for (size_t k = 0; k < ids.size() && k < 4; ++k)
        L.marker_board_layout[to_int(ids[k])] = board_spec(s, m, pos[k]);
    }
  } catch (const std::exception&) {
    // a broken size profile only leaves the layout without it and the later ones
  }
  // Has to follow the assignment of both role ID records, which role_candidate_ids reads. The set
  // drops IDs shared by several roles.
  for (const char* role : kRoles)
    for (int64_t id : L.role_candidate_ids(role)) L.expected_corner_ids.insert(id);
  // Copied from an ordered set, so the list in the reply is ascending and free of duplicates.
  L.laser_corner_ids_required.assign(L.expected_corner_ids.begin(), L.expected_corner_ids.end());
  return L;
}

// ---------------------------------------------------------------- selection

void apply_threshold_rule(Selection& s) {
  // Scales the tracing limits with the selection and puts a floor under each. A 400 x 300 px
  // selection gives a seed radius of 135 px, a smallest component of 3600 px and a smallest trace
  // of 9600 px. At 100 x 100 px the areas would be 300 and 800, so the floors of 1200 and 2500
  // apply. Call it again whenever the selection size changes.
  s.seed_radius_px = std::max<int64_t>(6, round_half_even(std::min(s.sel_w_px, s.sel_h_px) * 0.45));
  s.min_component_area_px = std::max<int64_t>(1200, round_half_even(s.sel_area_px * 0.03));
  s.min_trace_area_px = std::max(2500.0, s.sel_area_px * 0.08);
}

double min_keep_dim_mm(double sel_w_px, double sel_h_px, double mm_per_px) {
  // Takes 12 % of the selection's shorter side in millimetres, but at least 20 mm. At 0.2 mm per
  // pixel a 300 px side is 60 mm and yields 7.2, so 20 applies; a 1200 px side is 240 mm and
  // yields 28.8.
  return std::max(20.0, std::min(sel_w_px, sel_h_px) * mm_per_px * 0.12);
}

// Turns the drawn rectangle, given as fractions of the picture, into a pixel size, an area and a
// seed point at its centre. The default rectangle is centred: 0.35 + 0.3 / 2 = 0.5.
Selection compute_selection(const Json& rect, int w, int h) {
  if (!rect.is_object()) {
    // Null or another false value is accepted as no rectangle, and the lookups below then return
    // their defaults. Something like a non-empty text is refused.
    if (truthy(rect)) throw TypeError("rect must be an object");
  }
  Selection s;
  s.rx = to_float(get_or(rect, "x", 0.35));
  s.ry = to_float(get_or(rect, "y", 0.35));
  s.rw = to_float(get_or(rect, "w", 0.3));
  s.rh = to_float(get_or(rect, "h", 0.3));
  s.rx = std::max(0.0, std::min(1.0, s.rx));
  s.ry = std::max(0.0, std::min(1.0, s.ry));
  // Width and height are limited by what x and y leave over, so x and y must already be clamped.
  // With x = 0.8 a requested width of 0.5 becomes 0.2.
  s.rw = std::max(0.01, std::min(1.0 - s.rx, s.rw));
  s.rh = std::max(0.01, std::min(1.0 - s.ry, s.rh));
  s.sel_w_px = std::max(1.0, s.rw * w);
  s.sel_h_px = std::max(1.0, s.rh * h);
  s.sel_area_px = s.sel_w_px * s.sel_h_px;
  // Pixel indexes end at w - 1, hence the factor. In a picture 1001 px wide the default rectangle
  // puts the seed at 0.5 * 1000 = 500.
  s.seed_x = round_half_even((s.rx + s.rw / 2.0) * (w - 1));
  s.seed_y = round_half_even((s.ry + s.rh / 2.0) * (h - 1));
  apply_threshold_rule(s);
  return s;
}

// ---------------------------------------------------------------- scale

std::optional<double> bed_marker_side_scale(const std::vector<std::vector<cv::Point2f>>& corners,
                                            const std::vector<int>& ids,
                                            const std::set<int64_t>& bed_ids,
                                            double bed_marker_size_mm) {
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(bed_marker_size_mm > 0)) return std::nullopt;
  std::vector<double> sides;
  for (size_t i = 0; i < corners.size() && i < ids.size(); ++i) {
    // Markers of other plates may have another printed size, and counting their sides would
    // distort the result.
    if (!bed_ids.count(ids[i]) || corners[i].size() != 4) continue;
    for (int k = 0; k < 4; ++k) {
      const cv::Point2d a = corners[i][size_t(k)], b = corners[i][size_t((k + 1) % 4)];
      sides.push_back(std::hypot(b.x - a.x, b.y - a.y));
    }
  }
  if (sides.empty()) return std::nullopt;
  std::sort(sides.begin(), sides.end());
  const size_t n = sides.size();
  // The median over the sides of all matching markers keeps one skewed or badly found marker from
  // pulling the scale. Sides of 88, 90, 90 and 92 px give 90, and an 18 mm marker then means 18 /
  // 90 = 0.2 mm per pixel.
  const double median = n % 2 ? sides[n / 2] : (sides[n / 2 - 1] + sides[n / 2]) / 2.0;
  if (!(median > 1e-06)) return std::nullopt;
  return bed_marker_size_mm / median;
}

// ---------------------------------------------------------------- detected sheets

Detected build_detected(const Json& trace_summary, double run_min_keep_dim_mm,
                        const std::string& offcut_mode) {
  // Loads the outline of each traced part and drops those too small or too sparse to be a sheet.
  // The summed area of the kept ones is what prefer_unrectified compares.
  Detected out;
  // The area floor of 900 mm² applies up to a minimum dimension of about 47 mm. At 60 mm the limit
  // is 60 * 60 * 0.4 = 1440 mm².
  const double min_keep_area = std::max(900.0, run_min_keep_dim_mm * run_min_keep_dim_mm * 0.4);
  const Json parts = get_or(trace_summary, "parts", Json::array());
  int idx = 0;
  for (const auto& part : parts) {
    // Counts before the filters, so a sheet keeps the number of its traced part: if the second of
    // three is dropped, the others are named 1 and 3.
    ++idx;
    if (!part.is_object()) throw TypeError("trace summary part is not a record");
    const Json path = get_or(part, "svg_path", "");
    const std::string svg_path = pyvalue::str(path);
    if (svg_path.empty() || !fs::exists(svg_path)) continue;
    const std::string svg_content = read_utf8_file(svg_path);
    const Json bbox = get_or(part, "bbox_mm", Json::array({0, 0, 0, 0}));
    double width = 0.0, height = 0.0;
    if (bbox.is_array() && bbox.size() >= 4) {
      width = std::max(0.0, to_float(bbox[2]) - to_float(bbox[0]));
      height = std::max(0.0, to_float(bbox[3]) - to_float(bbox[1]));
    }
    const double area = std::max(0.0, to_float(get_or(part, "area_mm2", 0.0)));
    // The tiny divisor floor avoids a division by zero for a part without a usable box. Such a
    // part has width and height 0 and is dropped by the next check.
    const double fill = area / std::max(1e-09, width * height);
    const double longer = std::max(width, height);
    if (longer < run_min_keep_dim_mm) continue;
    if (area < min_keep_area) continue;
    // A sparse shape survives only if it is long. With a minimum dimension of 60 mm the limit is
    // 132 mm: 1500 mm² in a 100 x 100 mm box fills 0.15 and is dropped, while the same area in a
    // 140 x 100 mm box is kept.
    if (fill < 0.18 && longer < run_min_keep_dim_mm * 2.2) continue;
    Json box = Json::array();
    for (size_t k = 0; k < 4; ++k)
      box.push_back(bbox.is_array() && bbox.size() >= 4 ? to_float(bbox[k]) : 0.0);
    Json sheet = Json::object();
    sheet["name"] = "Detected Sheet " + std::to_string(idx);
    sheet["width"] = width;
    sheet["height"] = height;
    sheet["area_mm2"] = area;
    sheet["fill_ratio"] = fill;
    sheet["bbox_mm"] = std::move(box);
    sheet["svg_content"] = svg_content;
    sheet["offcut_mode"] = offcut_mode;
    // A placeholder: the preview writes the bed record into each sheet after it has chosen the
    // final frame and scale.
    sheet["bed_reference"] = nullptr;
    out.sheets.push_back(std::move(sheet));
    out.total_area_mm2 += area;
  }
  return out;
}

// The unrectified run wins outright with over 10 % more area, or with more sheets at no less than
// 95 % of the area. Against 10000 mm² rectified, 11500 mm² wins in any case, and 9600 mm² wins
// only with a higher sheet count.
bool prefer_unrectified(const Detected& rectified, const Detected& base) {
  if (base.total_area_mm2 > rectified.total_area_mm2 * 1.1) return true;
  return base.sheets.size() > rectified.sheets.size() &&
         base.total_area_mm2 >= rectified.total_area_mm2 * 0.95;
}

// ---------------------------------------------------------------- bed frame

namespace {

// A missing axis gives the default, but one that is present and malformed throws. Both callers run
// it inside a try block for that reason.
cv::Point2d unit_or(const Json& bed_reference, const char* key, cv::Point2d def) {
  const Json v = get_or(bed_reference, key, nullptr);
  if (v.is_null()) return def;
  return {to_float(v.at(0)), to_float(v.at(1))};
}

}  // namespace

// Rewrites the bed record for the frame the sheets were traced in: origin in millimetres, scale,
// and axis directions. origin_px itself stays in photo pixels.
void complete_bed_reference(Json& bed_ref, const Frame& frame) {
  if (!bed_ref.is_object()) return;
  const auto it = bed_ref.find("origin_px");
  if (it == bed_ref.end() || !it->is_array() || it->size() < 2) return;
  try {
    const double ox_px = to_float((*it)[0]), oy_px = to_float((*it)[1]);
    const cv::Point2d x_unit = unit_or(bed_ref, "x_axis_unit", {1.0, 0.0});
    const cv::Point2d y_unit = unit_or(bed_ref, "y_axis_unit", {0.0, 1.0});
    double ox_f = ox_px, oy_f = oy_px;
    if (frame.rectified) {
      // The recorded origin is a photo pixel, so it goes through the same homography as the
      // picture before it is scaled.
      const cv::Point2f o = map_point(frame.h_img_to_roi_px, {float(ox_px), float(oy_px)});
      ox_f = o.x, oy_f = o.y;
    }
    const double mm = frame.mm_per_px;
    // Also catches NaN. Leaving here means nothing has been written to the record yet.
    if (!(mm > 1e-9)) return;
    // At 1/6 mm per pixel an origin at pixel (300, 150) becomes (50, 25) mm.
    bed_ref["origin_mm"] = Json::array({ox_f * mm, oy_f * mm});
    bed_ref["mm_per_px"] = mm;
    // A homography maps points, not directions. The axis is therefore turned into a second point
    // 120 px from the origin, both are mapped, and their difference is the direction in the
    // rectified picture. Without rectification the frames are the same and u is returned as it is.
    auto project = [&](cv::Point2d u) -> cv::Point2d {
      if (!frame.rectified) return u;
      const cv::Point2f p = map_point(frame.h_img_to_roi_px,
                                      {float(ox_px + 120 * u.x), float(oy_px + 120 * u.y)});
      return {double(p.x) - ox_f, double(p.y) - oy_f};
    };
    cv::Point2d xf = project(x_unit), yf = project(y_unit);
    const double x_norm = std::hypot(xf.x, xf.y);
    if (x_norm > 1e-9) xf /= x_norm;
    // Removes from y its component along x, making the axes perpendicular again after perspective
    // or detection error. It relies on x having length 1 already: x = (1, 0) and y = (0.1, 1) give
    // a product of 0.1 and leave y = (0, 1).
    yf -= (yf.x * xf.x + yf.y * xf.y) * xf;
    const double y_norm = std::hypot(yf.x, yf.y);
    if (y_norm > 1e-9) yf /= y_norm;
    // Both axes are replaced or neither is, so the record never pairs a direction in the trace
    // frame with one still in the photo frame.
    if (x_norm > 1e-9 && y_norm > 1e-9) {
      bed_ref["x_axis_unit"] = Json::array({xf.x, xf.y});
      bed_ref["y_axis_unit"] = Json::array({yf.x, yf.y});
    }
  } catch (const std::exception&) {
    // a damaged record keeps what was written so far
  }
}

// Draws detected markers, then the bed axes, directly into img. Each stage has its own try block,
// so a failure in one still lets the next run. The result tells the caller whether the picture is
// worth encoding.
bool draw_markers_and_axes(cv::Mat& img, const OverlayInput& in, const OverlayStyle& st) {
  bool visible = false;
  const auto to_image = [&](cv::Point2f p) { return in.to_image ? in.to_image(p) : p; };
  // OpenCV colours are blue, green, red. The index follows the order of in.role_ids.
  static const cv::Scalar role_colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 255, 255}, {255, 255, 0}};
  try {
    for (const auto& m : in.markers) {
      visible = true;
      const cv::Point c = round_point(to_image({float(m.center.x), float(m.center.y)}));
      // Orange stays for a marker that belongs to no corner role. If an ID is listed under several
      // roles, the first one decides the colour.
      cv::Scalar colour(0, 165, 255);
      for (size_t r = 0; r < in.role_ids.size() && r < 4; ++r) {
        const auto& ids = in.role_ids[r].second;
        if (std::find(ids.begin(), ids.end(), m.id) != ids.end()) {
          colour = role_colours[r];
          break;
        }
      }
      cv::circle(img, c, st.ring_radius, colour, 2);
      cv::putText(img, std::to_string(m.id), c + st.label_offset, cv::FONT_HERSHEY_SIMPLEX,
                  st.label_scale, colour, 2, cv::LINE_AA);
    }
  } catch (const std::exception&) {
  }
  const cv::Scalar red(0, 0, 255), green(0, 255, 0), blue(255, 120, 0);
  const auto inside = [&](cv::Point o) {
    // Without a window the origin may lie anywhere. With a window of 50 on a 1000 px wide picture,
    // x from -50 to 1050 is accepted; beyond that the axes are left out.
    if (!st.origin_window_px) return true;
    const double m = *st.origin_window_px;
    return -m <= o.x && o.x <= img.cols + m && -m <= o.y && o.y <= img.rows + m;
  };
  const auto draw_axes = [&](cv::Point op, cv::Point xp, cv::Point yp) {
    cv::circle(img, op, st.origin_radius, red, -1);
    cv::arrowedLine(img, op, xp, green, 3, cv::LINE_AA, 0, 0.2);
    cv::arrowedLine(img, op, yp, blue, 3, cv::LINE_AA, 0, 0.2);
    cv::putText(img, "X", xp + st.axis_label_offset, cv::FONT_HERSHEY_SIMPLEX,
                st.axis_label_scale, green, 2, cv::LINE_AA);
    cv::putText(img, "Y", yp + st.axis_label_offset, cv::FONT_HERSHEY_SIMPLEX,
                st.axis_label_scale, blue, 2, cv::LINE_AA);
  };
  bool axes_drawn = false;
  if (in.draw_axes && in.origin_px) {
    visible = true;
    try {
      const cv::Point2d o = *in.origin_px;
      const double L = st.axis_length_px;
      const cv::Point op = round_point(to_image({float(o.x), float(o.y)}));
      // The arrow tip is computed in photo pixels and only then mapped, so in a rectified picture
      // the arrow follows the warp in both direction and length.
      const cv::Point xp = round_point(
          to_image({float(o.x + L * in.x_unit.x), float(o.y + L * in.x_unit.y)}));
      const cv::Point yp = round_point(
          to_image({float(o.x + L * in.y_unit.x), float(o.y + L * in.y_unit.y)}));
      if (inside(op)) {
        draw_axes(op, xp, yp);
        axes_drawn = true;
      }
    } catch (const std::exception&) {
    }
  }
  // Used when the recorded axes are missing, fell outside the window or failed to draw. The
  // inverted homography takes millimetre positions back to picture pixels.
  if (!axes_drawn && in.fallback_h_img_to_mm) {
    try {
      const cv::Matx33d inv = in.fallback_h_img_to_mm->inv();
      const float L = float(st.fallback_axis_mm);
      // Origin, X tip and Y tip in millimetres. The Y tip has a negative coordinate, so this arrow
      // points towards decreasing y of the homography's plane.
      std::vector<cv::Point2f> bed{{0, 0}, {L, 0}, {0, -L}}, px;
      cv::perspectiveTransform(bed, px, cv::Mat(cv::Matx33f(inv)));
      const cv::Point op = round_point(px[0]);
      if (inside(op)) {
        draw_axes(op, round_point(px[1]), round_point(px[2]));
        visible = true;
      }
    } catch (const std::exception&) {
    }
  }
  return visible;
}

// An empty picture or a failed encoding gives no value, which the preview reports as null instead
// of failing the request.
std::optional<std::string> encode_image_data_url(const cv::Mat& image, const std::string& ext) {
  if (image.empty()) return std::nullopt;
  cv::Mat img = image;
  if (image.channels() == 1) cv::cvtColor(image, img, cv::COLOR_GRAY2BGR);
  const std::string low = pyvalue::lower(ext);
  std::vector<int> params;
  if (low == ".jpg" || low == ".jpeg") params = {cv::IMWRITE_JPEG_QUALITY, 90};
  std::vector<unsigned char> buf;
  if (!cv::imencode(ext, img, buf, params)) return std::nullopt;
  // Anything other than .png is labelled JPEG, so pass only .png or a JPEG extension.
  const std::string mime = low == ".png" ? "image/png" : "image/jpeg";
  return "data:" + mime + ";base64," +
         image::base64_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

// ---------------------------------------------------------------- mask and trace run

Json run_mask_trace(const TraceRun& run) {
  // Writes the picture to the work folder, builds a colour mask around the seed and traces that
  // mask into SVG outlines. The two steps hand over through files, so mask_path must be the same
  // in both parameter sets.
  const fs::path& wd = run.work_dir;
  const std::string s = run.suffix;
  // The suffix separates runs that share a folder: an empty one gives mask.png,
  // "unrectified_fallback" gives mask_unrectified_fallback.png, and the second run leaves the
  // first one's files alone.
  const auto name = [&](const std::string& base, const std::string& ext) {
    return (wd / (s.empty() ? base + ext : base + "_" + s + ext)).string();
  };
  const std::string image_path = name("input", ".png");
  const std::string mask_path = name("mask", ".png");
  const std::string debug_dir = name("debug", "");
  cv::imwrite(image_path, run.image_bgr);
  remnants::ColorMaskParams m;
  m.image_path = image_path;
  m.out_mask_path = mask_path;
  m.out_debug_dir = debug_dir;
  m.out_summary_json = name("mask_summary", ".json");
  m.seed_x = run.seed_x;
  m.seed_y = run.seed_y;
  m.seed_radius_px = run.seed_radius_px;
  // Keeps the colour distance at 1 or more, however small the requested threshold is.
  m.color_distance_threshold = std::max(1.0, run.threshold);
  m.pre_blur_ksize = 5;
  m.mask_open_size = 3;
  m.mask_close_size = 5;
  m.min_component_area_px = run.min_component_area_px;
  // Goes together with preserve_holes below: a cut-out in the material stays open in the mask and
  // then in the outline, so it does not count as usable sheet.
  m.fill_holes = false;
  m.exclude_aruco_marker_region = true;
  m.aruco_dictionary = "DICT_4X4_250";
  m.marker_padding_px = 16;
  m.suppress_marker_board = true;
  m.marker_board_padding_px = 22;
  if (run.marker_board_layout) m.marker_board_layout = *run.marker_board_layout;
  remnants::prepare_color_similarity_mask(m);
  remnants::MaskToSvgParams t;
  t.mask_image_path = mask_path;
  t.out_svg = name("detected_combined", ".svg");
  t.out_parts_dir = name("parts", "");
  t.out_summary_json = name("trace_summary", ".json");
  t.out_debug_dir = debug_dir;
  t.min_area_px = run.min_trace_area_px;
  t.simplify_px = 2.0;
  t.keep_border_touching = true;
  t.border_margin_px = 2;
  t.mm_per_px = run.mm_per_px;
  // The preview has already decided the scale, and its limits and bed record use it. Letting the
  // tracer measure its own could give outlines in different millimetres.
  t.auto_scale_from_markers = false;
  t.marker_profile = "auto";
  t.preserve_holes = true;
  return remnants::process_mask_to_svg(t);
}

// ---------------------------------------------------------------- the preview

namespace {

struct Decoded {
  // The undecoded file bytes are kept because the DPI is read from them later; the decoded pixels
  // no longer carry it.
  std::string raw;
  cv::Mat image;
  image::Lease lease;  // the photo's share of the picture budget, held until the reply
};

// 400 replies carry their message in `error`.
std::optional<Reply> decode_photo(const std::string& data_url, Decoded& out) {
  // No value means success with out filled in; otherwise the returned reply is ready to send. The
  // order is prefix, base64, header size, data check, memory reservation, and pixel decoding last.
  const auto bad = [](const std::string& msg) { return Reply{400, Json{{"error", msg}}}; };
  if (data_url.rfind("data:image/", 0) != 0) return bad("Invalid image data.");
  try {
    const size_t comma = data_url.find(',');
    if (comma == std::string::npos)
      throw ValueError("not enough values to unpack (expected 2, got 1)");
    // Only the part after the first comma is base64; in "data:image/png;base64,AAAA" that is
    // "AAAA".
    out.raw = image::base64_decode(std::string_view(data_url).substr(comma + 1));
    image::HeaderInfo header;
    try {
      // The header gives the dimensions without unpacking pixels, so a small file that would
      // expand to a huge picture is turned down before memory is spent on it.
      header = image::read_header(out.raw);
      if (header.width * header.height > image::kDefaultMaxPixels ||
          header.width > image::kMaxSide || header.height > image::kMaxSide)
        throw image::TooLarge(fmt::format("photo of {} x {} pixels is above the cap of {} pixels",
                                          header.width, header.height, image::kDefaultMaxPixels));
      image::check_image_data(out.raw);  // only once the size is known to be within the cap
    } catch (const image::DecodeError&) {
      return bad("Could not decode image data.");
    }
    // The photo, with one of its working copies (masks, the marker search, overlays) beside it.
    const int64_t px = header.width * header.height;
    // Three bytes per pixel for the decoded picture, plus the larger of a second such copy and
    // what marker detection needs. A 1000 x 1000 photo reserves at least 6,000,000 bytes.
    out.lease = image::Budget::process().reserve(
        3 * px + std::max(3 * px, remnants::robust_detection_bytes(header.width, header.height)), "photo");
    // The inner Mat only wraps the bytes of out.raw without copying them, while imdecode allocates
    // the result. Colour mode yields three channels, matching the reservation above.
    out.image = cv::imdecode(cv::Mat(1, int(out.raw.size()), CV_8UC1, out.raw.data()), cv::IMREAD_COLOR);
  } catch (const image::BudgetRefused& e) {
    // Caught ahead of the general handler so that a refused reservation keeps its own status
    // instead of turning into a 400.
    return Reply{e.status, Json{{"error", e.what()}}};
  } catch (const std::exception& e) {
    return bad(std::string("Could not decode image: ") + e.what());
  }
  // imdecode reports undecodable data by returning an empty picture, not by throwing.
  if (out.image.empty()) return bad("Could not decode image data.");
  return std::nullopt;
}

// Everything that depends on the bed analysis, kept together so that a second analysis with a
// better scale replaces it as a whole.
struct FirstHalf {
  Analysis analysis;
  std::vector<int64_t> laser_detected;
  std::string offcut_mode;
};

// Converts the layout's role records into the form the analysis service takes and resolves the
// "auto" mode. The scale matters because dx and dy are millimetres while the analysis works on a
// photo in pixels.
FirstHalf analyse_bed(const Services& svc, const Markers& markers, const cv::Mat& img,
                      const MarkerLayout& L, double mm_per_px, double dx, double dy,
                      const std::string& requested_mode) {
  Json role_to_candidates = Json::object();
  for (const char* role : kRoles) role_to_candidates[role] = L.role_candidate_ids(role);
  Json zero = Json::object(), corner = Json::object();
  if (L.zero_plate_role_ids.is_object())
    for (const auto& [k, v] : L.zero_plate_role_ids.items()) zero[k] = to_int(v);
  for (const auto& [k, v] : L.bed_corner_role_ids.items()) corner[k] = to_int(v);
  FirstHalf f;
  f.analysis = svc.analyze_bed_marker_layout(markers, {img.rows, img.cols}, role_to_candidates,
                                             zero, mm_per_px, dx, dy, corner);
  for (int64_t id : f.analysis.detected_ids_set)
    if (L.expected_corner_ids.count(id)) f.laser_detected.push_back(id);
  if (requested_mode == "auto") {
    const Json& br = f.analysis.bed_reference;
    const bool axis_ready = br.is_object() && br.contains("axis_from_corner_markers") &&
                            truthy(br["axis_from_corner_markers"]);
    // "auto" becomes "laser_bed" only if the bed axes were derived from corner markers; otherwise
    // the sheet has no bed position to rely on and is treated as "individual". An explicitly
    // requested mode is kept even without such axes.
    f.offcut_mode = axis_ready ? "laser_bed" : "individual";
  } else {
    f.offcut_mode = requested_mode;
  }
  return f;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A missing file gives an empty picture, which callers test for and use to move on to the next
// source.
cv::Mat read_grey_if_exists(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return {};
  // Written by the pipeline, read like any picture: format and size from the header first.
  return remnants::read_image_capped(p.string(), cv::IMREAD_GRAYSCALE);
}

}  // namespace

// Runs the whole detection and returns 200 with sheets and preview pictures. An unusable photo
// gives the reply from decode_photo, and a failure while masking or tracing gives 500; malformed
// request fields leave as exceptions.
Reply sheet_autodetect_preview(const Json& body, const Services& svc) {
  const PreviewRequest req = normalize_request(body);
  Decoded photo;
  if (auto bad = decode_photo(req.data_url, photo)) return *bad;
  cv::Mat image_bgr = photo.image;

  bool calibration_used = false;
  const std::optional<Json> calibration = svc.get_camera_calibration(req.camera_id);
  if (calibration && calibration->is_object() && !calibration->empty()) {
    // Happens before marker detection and selection, so the pixel positions that follow all refer
    // to the corrected picture.
    image_bgr = svc.undistort(image_bgr, *calibration);
    calibration_used = true;
  }

  // Marker layout and detection.
  const MarkerLayout L = build_marker_layout(svc.get_bed_reference_markers(), svc.get_profile);
  const Markers markers = svc.detect_markers(image_bgr);

  // Scale, first half: the photo's DPI, then the bed analysis with that scale.
  const Json bed_ref_settings = svc.load_bed_reference_settings();
  // 150 DPI stands in when the photo carries no usable value; a value of 1 or less is ignored.
  double dpi_x = 150.0;
  try {
    if (auto d = svc.read_dpi(photo.raw); d && d->first > 1) dpi_x = d->first;
  } catch (const std::exception&) {
  }
  // Limits implausible metadata to 72 to 600 DPI. The default of 150 means 25.4 / 150, about 0.169
  // mm per pixel.
  dpi_x = std::max(72.0, std::min(600.0, dpi_x));
  double mm_per_px = 25.4 / dpi_x;
  std::string scale_source = "dpi";
  std::optional<std::string> marker_scale_error;
  std::optional<double> marker_size_mm;
  const double dx = to_float(get_or(bed_ref_settings, "origin_from_plate_center_offset_x_mm", 0.0));
  const double dy = to_float(get_or(bed_ref_settings, "origin_from_plate_center_offset_y_mm", 0.0));
  FirstHalf bed = analyse_bed(svc, markers, image_bgr, L, mm_per_px, dx, dy,
                              req.requested_offcut_mode);
  // Remembered so that the analysis is repeated only if a marker later gives a different scale.
  const double dpi_mm_per_px = mm_per_px;

  // Selection, thresholds and the work folder (removed on every way out from here on).
  const int input_w = image_bgr.cols, input_h = image_bgr.rows;
  Selection sel = compute_selection(req.rect, input_w, input_h);
  const fs::path work_dir =
      svc.storage_path / "tmp" / "remnants" / "sheet_autodetect" / uuid4();
  fs::create_directories(work_dir);
  WorkDirGuard guard(work_dir);
  const fs::path image_path = work_dir / "input.png";
  // A separate copy of the unrectified picture, with its selection saved below, so the fallback
  // run can start again from the original frame.
  const cv::Mat base_image = image_bgr.clone();
  const Selection base_sel = sel;
  try {
    cv::imwrite(image_path.string(), image_bgr);
  } catch (const cv::Exception&) {
  }

  // Scale, second half: markers measured on the written photo, else the bed marker side.
  std::optional<Json> marker_meta;
  try {
    // The marker scale outranks the DPI because it is measured in the scene itself. A failure here
    // is only noted, and the bed marker sides are tried next.
    const double measured = svc.estimate_mm_per_px_from_markers(image_path.string());
    mm_per_px = measured;
    if (mm_per_px > 0) {
      scale_source = "marker";
      try {
        marker_meta = svc.resolve_marker_metadata(image_bgr);
        const Json square = get_or(*marker_meta, "reference_square", Json::object());
        const double size = to_float(get_or(square, "size_mm", 0));
        marker_size_mm = size > 0 ? std::optional<double>(size) : std::nullopt;
      } catch (const std::exception&) {
        // The measured scale remains valid without the metadata. An unknown marker size does rule
        // out rectification further down, which needs it for the warp.
        marker_size_mm.reset();
      }
    }
  } catch (const std::exception& e) {
    marker_scale_error = e.what();
  }
  if (scale_source == "dpi" && !markers.corners.empty()) {
    // Only the bed's own markers measure it: zero-plate and corner candidate IDs.
    std::set<int64_t> bed_ids = L.expected_corner_ids;
    if (L.zero_plate_role_ids.is_object())
      for (const auto& [k, v] : L.zero_plate_role_ids.items()) bed_ids.insert(to_int(v));
    const double size = to_float(get_or(L.bed_marker_profile, "marker_size_mm", 0));
    if (auto s = bed_marker_side_scale(markers.corners, markers.ids, bed_ids, size)) {
      mm_per_px = *s;
      marker_size_mm = size;
      scale_source = "bed_marker_size";
      // A usable scale was found after all, so the earlier measuring error is not reported.
      marker_scale_error.reset();
    }
  }
  // The origin offsets are millimetres: convert them with the final scale.
  if (mm_per_px != dpi_mm_per_px)
    bed = analyse_bed(svc, markers, image_bgr, L, mm_per_px, dx, dy, req.requested_offcut_mode);
  // Saved before rectification overwrites the scale and its source; the fallback run and its reply
  // need these values.
  const double base_mm_per_px = mm_per_px;
  const std::string base_scale_source = scale_source;

  // Rectification.
  const double base_keep = min_keep_dim_mm(sel.sel_w_px, sel.sel_h_px, mm_per_px);
  double keep = base_keep;
  bool rectification_applied = false;
  std::optional<std::string> rectification_error;
  std::optional<cv::Matx33d> h_img_to_roi_px;
  const std::string profile_name =
      marker_meta ? pyvalue::str(get_or(*marker_meta, "profile_name", "")) : "";
  // Rectification needs both the marker's metadata and its size. The bed_corner_scale profile is
  // excluded and gets its own message in the branch below.
  if (marker_meta && marker_size_mm && profile_name != "bed_corner_scale") {
    try {
      const cv::Matx33d h_mm = svc.estimate_homography_image_to_mm(image_bgr, *marker_meta);
      remnants::ScanRoi roi =
          remnants::warp_to_scan_roi(image_bgr, h_mm, *marker_size_mm, kRectPxPerMm, kRectMarginMm);
      h_img_to_roi_px = roi.h_img_to_roi_px;
      const double W = input_w - 1, H = input_h - 1;
      // The four corners of the selection in photo pixels, going round the rectangle. After the
      // warp they generally no longer form an upright rectangle, so each one is mapped separately.
      const std::vector<cv::Point2f> quad{
          {float(sel.rx * W), float(sel.ry * H)},
          {float((sel.rx + sel.rw) * W), float(sel.ry * H)},
          {float((sel.rx + sel.rw) * W), float((sel.ry + sel.rh) * H)},
          {float(sel.rx * W), float((sel.ry + sel.rh) * H)}};
      std::vector<cv::Point2f> warped;
      cv::perspectiveTransform(quad, warped, cv::Mat(roi.h_img_to_roi_px));
      const double max_x = std::max(0, roi.rectified.cols - 1), max_y = std::max(0, roi.rectified.rows - 1);
      double wx[4], wy[4];
      for (int k = 0; k < 4; ++k) {
        // A corner that lands outside the rectified picture is pulled to its edge, so the size and
        // seed computed next stay within the picture.
        wx[k] = std::clamp(double(warped[size_t(k)].x), 0.0, max_x);
        wy[k] = std::clamp(double(warped[size_t(k)].y), 0.0, max_y);
      }
      const auto [mnx, mxx] = std::minmax_element(wx, wx + 4);
      const auto [mny, mxy] = std::minmax_element(wy, wy + 4);
      // The new selection is the upright box around the warped corners. Homography, warp and
      // corner mapping all come before this first change to sel, so a failure in them leaves the
      // photo's selection intact.
      sel.sel_w_px = std::max(1.0, *mxx - *mnx);
      sel.sel_h_px = std::max(1.0, *mxy - *mny);
      sel.sel_area_px = sel.sel_w_px * sel.sel_h_px;
      sel.seed_x = std::clamp<int64_t>(round_half_even((wx[0] + wx[1] + wx[2] + wx[3]) / 4.0), 0,
                                       int64_t(max_x));
      sel.seed_y = std::clamp<int64_t>(round_half_even((wy[0] + wy[1] + wy[2] + wy[3]) / 4.0), 0,
                                       int64_t(max_y));
      // The limits are in pixels, and the pixels now have another size, so they are derived again
      // from the warped selection.
      apply_threshold_rule(sel);
      image_bgr = roi.rectified;
      mm_per_px = 1.0 / kRectPxPerMm;
      scale_source = "marker-rectified";
      rectification_applied = true;
      keep = min_keep_dim_mm(sel.sel_w_px, sel.sel_h_px, mm_per_px);
    } catch (const std::exception& e) {
      rectification_error = e.what();
    }
  } else if (marker_meta && profile_name == "bed_corner_scale") {
    rectification_error = "Rectification skipped for bed_corner_scale metadata";
  }

  // Mask and trace runs.
  Json trace_summary;
  Detected detected;
  try {
    TraceRun run{image_bgr, sel.seed_x, sel.seed_y, sel.seed_radius_px,
                 sel.min_component_area_px, sel.min_trace_area_px, mm_per_px, "",
                 work_dir, req.threshold, &L.marker_board_layout};
    trace_summary = svc.run_mask_trace(run);
    detected = build_detected(trace_summary, keep, bed.offcut_mode);
    // One sheet or none after rectification may mean the warp lost material, so the original photo
    // is traced too and the better result is taken. Two or more sheets spare the second run.
    if (rectification_applied && detected.sheets.size() <= 1) {
      TraceRun base{base_image, base_sel.seed_x, base_sel.seed_y, base_sel.seed_radius_px,
                    base_sel.min_component_area_px, base_sel.min_trace_area_px, base_mm_per_px,
                    "unrectified_fallback", work_dir, req.threshold, &L.marker_board_layout};
      const Json base_summary = svc.run_mask_trace(base);
      Detected base_detected = build_detected(base_summary, base_keep, bed.offcut_mode);
      if (prefer_unrectified(detected, base_detected)) {
        // Summary, sheets, picture, selection, limits and scale change over together. Leaving one
        // behind would mix outlines of one frame with millimetres or overlays of the other.
        trace_summary = base_summary;
        detected = std::move(base_detected);
        image_bgr = base_image;
        sel.seed_x = base_sel.seed_x;
        sel.seed_y = base_sel.seed_y;
        sel.seed_radius_px = base_sel.seed_radius_px;
        sel.min_component_area_px = base_sel.min_component_area_px;
        sel.min_trace_area_px = base_sel.min_trace_area_px;
        keep = base_keep;
        mm_per_px = base_mm_per_px;
        scale_source = base_scale_source;
        rectification_applied = false;
        rectification_error =
            (rectification_error && !rectification_error->empty() ? *rectification_error + "; "
                                                                  : std::string()) +
            "Unrectified fallback selected due to low rectified detection count";
      }
    }
  } catch (const std::exception& e) {
    guard.cleanup();
    return {500, Json{{"error", std::string("Autodetection failed: ") + e.what()}}};
  }

  // Bed axes in the trace frame, and the marker overlay (photo-frame axes kept for it).
  Json bed_reference = bed.analysis.bed_reference;
  // Both conditions are needed: the homography may be set although a later step failed or the
  // unrectified fallback was chosen, and in those cases the final picture is still the photo.
  const Frame frame{rectification_applied && h_img_to_roi_px.has_value(),
                    h_img_to_roi_px.value_or(cv::Matx33d::eye()), mm_per_px};
  OverlayInput overlay;
  for (const auto& t : bed.analysis.detections) overlay.markers.push_back({t.id, t.center});
  for (const char* role : kRoles) overlay.role_ids.emplace_back(role, L.role_candidate_ids(role));
  if (bed_reference.is_object()) {
    const Json origin = get_or(bed_reference, "origin_px", nullptr);
    // The recorded axes are drawn only if corner markers produced them and the origin is an exact
    // pair.
    overlay.draw_axes = truthy(get_or(bed_reference, "axis_from_corner_markers", false)) &&
                        origin.is_array() && origin.size() == 2;
    if (overlay.draw_axes) {
      try {
        overlay.origin_px = cv::Point2d(to_float(origin[0]), to_float(origin[1]));
        overlay.x_unit = unit_or(bed_reference, "x_axis_unit", {1, 0});
        overlay.y_unit = unit_or(bed_reference, "y_axis_unit", {0, 1});
      } catch (const std::exception&) {
        overlay.draw_axes = false;
      }
    }
  }
  if (frame.rectified) {
    const cv::Matx33d h = frame.h_img_to_roi_px;
    overlay.to_image = [h](cv::Point2f p) { return map_point(h, p); };
  }
  // Must come after the overlay has copied the axis units. This call replaces them with
  // trace-frame directions, and the overlay maps its own copy through the homography, which would
  // then be applied twice.
  complete_bed_reference(bed_reference, frame);
  Json previews = Json::object();
  previews["source_data_url"] = req.data_url;
  // Set to null up front so the reply has each key even when its picture cannot be made.
  previews["markers_axes_data_url"] = nullptr;
  previews["mask_data_url"] = nullptr;
  previews["mask_overlay_data_url"] = nullptr;
  previews["contours_overlay_data_url"] = nullptr;
  previews["contours_svg_content"] = nullptr;
  if (!image_bgr.empty()) {
    // Drawn on a copy, because the mask overlay below starts from the same picture and should not
    // contain markers.
    cv::Mat canvas = image_bgr.clone();
    if (draw_markers_and_axes(canvas, overlay))
      previews["markers_axes_data_url"] = optional_text(encode_image_data_url(canvas, ".jpg"));
  }

  // Mask previews and the outline SVG.
  const fs::path debug_dir = pyvalue::str(get_or(trace_summary, "debug_dir", ""));
  cv::Mat mask_img = read_grey_if_exists(debug_dir / "01_mask_binary.png");
  if (mask_img.empty()) mask_img = read_grey_if_exists(work_dir / "mask.png");
  if (!mask_img.empty() && !image_bgr.empty()) {
    try {
      cv::Mat blended = image_bgr.clone();
      // Nearest-neighbour scaling adds no in-between greys, so the edge of the mask stays sharp.
      if (mask_img.size() != blended.size())
        cv::resize(mask_img, mask_img, blended.size(), 0, 0, cv::INTER_NEAREST);
      cv::Mat mask_bin = mask_img > 127;
      cv::Mat tinted;
      // Mixes 58 % photo with 42 % red over the whole picture: a grey pixel of 100, 100, 100
      // becomes 58, 58, 165. The masked copy that follows takes this tint over only where the mask
      // is set.
      cv::addWeighted(blended, 0.58, cv::Mat(blended.size(), blended.type(), cv::Scalar(0, 0, 255)),
                      0.42, 0.0, tinted);
      tinted.copyTo(blended, mask_bin);
      std::vector<std::vector<cv::Point>> contours;
      std::vector<cv::Vec4i> hierarchy;
      // RETR_CCOMP returns outer borders and hole borders, so cut-outs inside a sheet are outlined
      // as well.
      cv::findContours(mask_bin, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
      if (!contours.empty())
        cv::drawContours(blended, contours, -1, cv::Scalar(0, 220, 255), 2, cv::LINE_AA, hierarchy);
      const Json url = optional_text(encode_image_data_url(blended, ".jpg"));
      previews["mask_overlay_data_url"] = url;
      previews["mask_data_url"] = url;
    } catch (const std::exception&) {
      // If the overlay cannot be drawn, the plain mask is shown instead, and its overlay key stays
      // null unless it was already filled.
      previews["mask_data_url"] = optional_text(encode_image_data_url(mask_img, ".png"));
    }
  } else {
    previews["mask_data_url"] = optional_text(encode_image_data_url(mask_img, ".png"));
  }
  try {
    const fs::path svg = pyvalue::str(get_or(trace_summary, "output_svg", ""));
    if (!svg.empty() && fs::exists(svg)) previews["contours_svg_content"] = read_utf8_file(svg);
  } catch (const std::exception&) {
    // An unreadable combined outline costs only this preview; the detected sheets carry their own
    // SVG text.
    previews["contours_svg_content"] = nullptr;
  }

  // Waits until the record has been completed for the final frame, so origin and axes match the
  // outlines of the sheets.
  for (auto& sheet : detected.sheets) sheet["bed_reference"] = bed_reference;
  Json reply = Json::object();
  reply["success"] = true;
  reply["detected"] = detected.sheets;
  reply["preview_images"] = std::move(previews);
  reply["threshold"] = req.threshold;
  reply["mm_per_px"] = mm_per_px;
  reply["dpi"] = dpi_x;
  reply["scale_source"] = scale_source;
  reply["marker_size_mm"] = optional_number(marker_size_mm);
  reply["marker_scale_error"] = optional_text(marker_scale_error);
  reply["detected_tag_count"] = bed.analysis.detected_tag_count;
  reply["detected_marker_count"] = bed.analysis.detected_marker_count;
  reply["offcut_mode"] = bed.offcut_mode;
  reply["laser_corner_markers_required"] = L.laser_corner_ids_required;
  reply["laser_corner_markers_detected"] = bed.laser_detected;
  reply["bed_reference"] = bed_reference;
  reply["rectification_applied"] = rectification_applied;
  reply["rectification_error"] = optional_text(rectification_error);
  reply["camera_id"] = optional_text(req.camera_id);
  reply["calibration_used"] = calibration_used;
  // By now masks and SVG text are in memory and nothing below reads the folder.
  guard.cleanup();
  return {200, std::move(reply)};
}

// ---------------------------------------------------------------- adding sheets

namespace {

// Prefers an explicit source_viewbox and otherwise derives one from bbox_mm: [10, 20, 110, 70]
// becomes x 10, y 20, w 100, h 50. Values that cannot be read as numbers move on to the next
// source, and with none left the sheet is measured from its file.
std::optional<Json> viewbox_from(const Json& item) {
  const Json sv = item.contains("source_viewbox") ? item["source_viewbox"] : Json(nullptr);
  if (sv.is_object()) {
    try {
      Json box = Json::object();
      for (const char* k : {"x", "y", "w", "h"}) box[k] = to_float(get_or(sv, k, 0.0));
      return box;
    } catch (const std::exception&) {
    }
  }
  const Json bb = item.contains("bbox_mm") ? item["bbox_mm"] : Json(nullptr);
  if (bb.is_array() && bb.size() >= 4) {
    try {
      const double x0 = to_float(bb[0]), y0 = to_float(bb[1]), x1 = to_float(bb[2]),
                   y1 = to_float(bb[3]);
      return Json{{"x", x0}, {"y", y0}, {"w", std::max(0.0, x1 - x0)}, {"h", std::max(0.0, y1 - y0)}};
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Only the two concrete modes can be stored; "auto" or an unknown text yields the fallback.
std::string valid_mode(const Json& v, const std::string& fallback) {
  const std::string m = pyvalue::lower(pyvalue::strip(pyvalue::str(v)));
  return m == "laser_bed" || m == "individual" ? m : fallback;
}

}  // namespace

// Loads the part list once, appends to it in memory and saves it once at the end. A change made by
// another writer in between would be overwritten, so the caller must hold the part-files lock
// throughout. A single bad outline is skipped with a reason and the others are still added.
Reply sheet_autodetect_add(const Json& body_in, const AddServices& svc) {
  const Json& body = pyvalue::or_empty_object(body_in);
  if (!body.is_object()) throw TypeError("request body must be a JSON object");
  const Json sheets = get_or(body, "sheets", Json::array());
  const std::string requested = valid_mode(get_or(body, "offcut_mode", "individual"), "individual");
  if (!sheets.is_array() || sheets.empty()) return {400, Json{{"error", "No sheets provided."}}};
  // Every element is checked before any file is written, so a bad request leaves nothing.
  for (const auto& item : sheets) {
    if (!item.is_object()) throw TypeError("each sheet must be an object");
    for (const char* key : {"name", "svg_content"})
      if (item.contains(key) && truthy(item[key]) && !item[key].is_string())
        throw TypeError(std::string("sheet \"") + key + "\" must be text");
  }
  fs::create_directories(svc.upload_dir);
  // Loaded before the first outline is written, so an unreadable part list stops the request
  // without leaving new files behind.
  Json current = svc.load_parts();
  if (!current.is_array()) throw TypeError("part list is not a list");
  Json added = Json::array();
  Json skipped = Json::array();  // outlines that could not be stored, each with its reason
  int idx = 0;
  for (const auto& item : sheets) {
    ++idx;
    const std::string svg = pyvalue::strip(pyvalue::str(get_or(item, "svg_content", "")));
    // An entry without an outline is passed over silently and is not listed in skipped, but it
    // still uses up its number in the default names.
    if (svg.empty()) continue;
    // The sheet's own mode comes first, then the mode of the request, then "individual".
    const std::string mode = valid_mode(get_or(item, "offcut_mode", requested), requested);
    const Json bed_ref = item.contains("bed_reference") && item["bed_reference"].is_object()
                             ? item["bed_reference"]
                             : Json(nullptr);
    const std::optional<Json> viewbox = viewbox_from(item);
    // The check before the loop has established that a name which counts as true is text, so get
    // does not meet another type here.
    const std::string name = pyvalue::strip(
        truthy(get_or(item, "name", nullptr)) ? item["name"].get<std::string>()
                                              : "Detected Sheet " + std::to_string(idx));
    fs::path file;
    std::string filename;
    do {  // a drawn name that is taken is drawn again
      std::string hex = svc.new_uuid();
      hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
      // Uses the first ten hex digits of a fresh identifier with its dashes removed. The short
      // form makes a clash possible, hence the check against existing files.
      filename = "sheet_auto_" + hex.substr(0, 10) + ".svg";
      file = svc.upload_dir / filename;
    } while (fs::exists(file));
    double width = 0, height = 0, fit_w = 0, fit_h = 0;
    int64_t subparts = 0;
    std::string stored;
    try {
      // Markup that does not parse would be sanitised into an empty drawing and measured as
      // the 100 x 100 mm fallback: a sheet of material that does not exist.
      std::unique_ptr<xml::Element> root;
      try {
        // The parsed tree serves only to check the markup and its root element; what gets stored
        // is the sanitised text.
        root = xml::parse(svg);
      } catch (const xml::ParseError& e) {
        throw std::runtime_error(std::string("The outline is not well-formed SVG: ") + e.what());
      }
      if (root->local_name() != "svg") throw std::runtime_error("The outline is not an SVG document.");
      stored = svc.sanitize_svg(svg);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << stored;
      // Closing flushes the buffer, so a full disk shows up in the check that follows, and the
      // measuring calls below read a complete file.
      out.close();
      if (!out) throw std::runtime_error("Could not write " + file.string());
      // A view box with a positive width and height gives the size directly; otherwise the size is
      // measured from the stored file.
      if (viewbox && (*viewbox)["w"].get<double>() > 0 && (*viewbox)["h"].get<double>() > 0) {
        width = (*viewbox)["w"].get<double>();
        height = (*viewbox)["h"].get<double>();
      } else {
        const auto e = svc.get_svg_extents(file);
        width = std::abs(e[2] - e[0]);
        height = std::abs(e[3] - e[1]);
      }
      std::tie(fit_w, fit_h, subparts) = svc.get_largest_subpart_size(file);
    } catch (const std::exception& e) {
      std::error_code ec;
      // Removes whatever was written, so a skipped sheet leaves no file without a list entry. The
      // loop then goes on with the next one.
      fs::remove(file, ec);
      skipped.push_back(Json{{"name", name}, {"reason", e.what()}});
      continue;
    }
    Json rec = Json::object();
    // A new identifier, unrelated to the one in the file name.
    rec["id"] = svc.new_uuid();
    rec["name"] = name;
    rec["filename"] = filename;
    rec["width"] = width;
    rec["height"] = height;
    rec["fit_width"] = fit_w;
    rec["fit_height"] = fit_h;
    rec["subpart_count"] = subparts;
    rec["quantity"] = 1;
    rec["is_sheet"] = true;
    rec["offcut_mode"] = mode;
    rec["bed_reference"] = bed_ref;
    rec["source_viewbox"] = viewbox ? *viewbox : Json(nullptr);
    rec["status"] = "success";
    // The list takes its copy at this point. The preview markup and the issues are added to rec
    // afterwards, so they reach the reply but are not saved with the part.
    current.push_back(rec);
    rec["svg_preview"] = stored;
    rec["issues"] = Json::array();
    added.push_back(std::move(rec));
  }
  // Written once for the whole batch, also when each outline was skipped and the list is
  // unchanged.
  svc.save_parts(current);
  return {200, Json{{"success", true}, {"parts", std::move(added)}, {"skipped", std::move(skipped)}}};
}

}  // namespace sheet_autodetect
