// Marker detection of the auto-engrave workflow.
#include "views/NestApiView/autoengrave/autoengrave_markers.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/remnants/calibration/bed_reference_settings.h"
#include "utils/remnants/calibration/camera_calibration.h"
#include "utils/remnants/image_read.h"
#include "utils/remnants/markers/marker_profiles.h"
#include "views/NestApiView/autoengrave/autoengrave_session.h"
#include "views/NestApiView/sheet_autodetect/sheet_autodetect.h"

namespace views::NestApiView::autoengrave {

namespace {

// The order matters: the index here is the index into the centres of the zero-plate frame (0 tl, 1
// tr, 2 br, 3 bl), and it decides which role wins in marker_role when an ID is listed under two.
const char* const kRoles[4] = {"tl", "tr", "br", "bl"};

Reply error(const std::string& message, int status = 400) { return {Json{{"error", message}}, status}; }

// A value that is not truthy becomes an empty text, so callers need only one empty() test for a
// missing, null or blank field.
std::string text_of(const Json& v) { return pyvalue::truthy(v) ? pyvalue::str(v) : std::string(); }

// A number, or a text holding one; nothing for anything else.
std::optional<double> frame_number(const Json& v) {
  // A JSON boolean is not a number here, so true gives nothing rather than 1.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return pyvalue::try_parse_float(v.get<std::string>());
  return std::nullopt;
}

std::optional<cv::Point2d> frame_pair(const Json& v) {
  // Values after the second are ignored: [3, "4.5", 9] gives (3, 4.5).
  if (!v.is_array() || v.size() < 2) return std::nullopt;
  const auto x = frame_number(v[0]), y = frame_number(v[1]);
  if (!x || !y) return std::nullopt;
  return cv::Point2d(*x, *y);
}

// The value of `key`, or `def` when it is missing or empty, as a float.
double real_or(const Json& obj, const char* key, double def) {
  // A wrong profile type is an error, while a missing key or a value that is not truthy quietly
  // takes the default.
  if (!obj.is_object()) throw TypeError("bed marker profile must be a mapping");
  const auto it = obj.find(key);
  if (it == obj.end() || !pyvalue::truthy(*it)) return def;
  return pyvalue::to_float(*it);
}

Json pair_json(cv::Point2d p) { return Json::array({p.x, p.y}); }

double norm(cv::Point2d p) { return std::hypot(p.x, p.y); }

// Converts each ID to an integer for the layout analysis. Anything but an object gives an empty
// map, and an ID that does not convert makes the conversion throw.
Json role_int_map(const Json& m) {
  Json out = Json::object();
  if (!m.is_object()) return out;
  for (const auto& [role, id] : m.items()) out[role] = pyvalue::to_int(id);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- image-to-bed matrix

std::optional<cv::Matx33d> _autoengrave_h_img_to_mm_from_frame(const Json& origin, const Json& x_unit,
                                                               const Json& y_unit, const Json& mm_per_px) {
  const auto o = frame_pair(origin), xu = frame_pair(x_unit), yu = frame_pair(y_unit);
  if (!o || !xu || !yu) return std::nullopt;
  const auto s = frame_number(mm_per_px);
  // The negated comparison also rejects NaN, which a plain "at most 1e-9" test would let through
  // into the matrix.
  if (!s || !(*s > 1e-9)) return std::nullopt;
  const double xn = norm(*xu), yn = norm(*yu);
  if (!(xn > 1e-9) || !(yn > 1e-9)) return std::nullopt;
  // The axes are normalised again, so callers may pass vectors of other lengths: (0, -3) acts as
  // (0, -1) and does not change the scale.
  const cv::Point2d u = *xu / xn, v = *yu / yn;
  // The offsets fold the origin into the last column so that it maps to bed (0, 0). With origin
  // (100, 200), u (1, 0), v (0, -1) and s 0.5, tx is -50 and ty is -100; pixel (120, 180) then
  // gives X = 60 - 50 = 10 and Y = 90 - 100 = -10.
  const double tx = -*s * (u.x * o->x + u.y * o->y);
  const double ty = *s * (v.x * o->x + v.y * o->y);
  return cv::Matx33d(*s * u.x, *s * u.y, tx, -*s * v.x, -*s * v.y, ty, 0.0, 0.0, 1.0);
}

std::optional<cv::Matx33d> _autoengrave_h_img_to_mm_from_bed_reference(const Json& ref, const Json& mm_per_px) {
  if (!ref.is_object()) return std::nullopt;
  // Without the flag the axes are not used, even if the reference holds values for them.
  // autoengrave_detect_markers makes the same test itself because it may replace the origin before
  // building the matrix.
  if (!pyvalue::truthy(ref.value("axis_from_corner_markers", Json()))) return std::nullopt;
  return _autoengrave_h_img_to_mm_from_frame(ref.value("origin_px", Json()), ref.value("x_axis_unit", Json()),
                                             ref.value("y_axis_unit", Json()), mm_per_px);
}

// Nested rows, top row first. This is the form stored in the session as "h_img_to_mm", and object
// detection requires exactly three rows of three when it reads it back.
Json matrix_rows(const cv::Matx33d& m) {
  Json rows = Json::array();
  for (int r = 0; r < 3; ++r) rows.push_back(Json::array({m(r, 0), m(r, 1), m(r, 2)}));
  return rows;
}

// ---------------------------------------------------------------- zero-plate frame

Json _autoengrave_zero_plate_frame(const Json& detections, const Json& role_ids, const Json& image_shape,
                                   const Json& profile) {
  // A missing role map means there is no frame and gives null, whereas a malformed image shape is
  // a caller error and throws.
  if (!role_ids.is_object()) return nullptr;
  if (!image_shape.is_array() || image_shape.size() < 2) throw ValueError("image_shape needs height and width");
  const int64_t h = int64_t(std::trunc(pyvalue::to_float(image_shape[0])));
  const int64_t w = int64_t(std::trunc(pyvalue::to_float(image_shape[1])));
  // The image centre, x from the width and y from the height; it decides between several
  // detections that carry the same ID.
  const cv::Point2d c(0.5 * double(w), 0.5 * double(h));
  cv::Point2d centre[4];
  for (int r = 0; r < 4; ++r) {
    const auto it = role_ids.find(kRoles[r]);
    // All four roles are needed, so one absent from the map, or one without a usable detection
    // below, ends the search with null.
    if (it == role_ids.end()) return nullptr;
    const int64_t zid = pyvalue::to_int(*it);
    std::optional<cv::Point2d> best;
    double best_d = 0.0;
    if (detections.is_array()) {
      for (const Json& d : detections) {
        if (!d.is_object()) throw TypeError("marker detection must be a mapping");
        const auto id_it = d.find("id");
        // A detection without an ID counts as -1, so it can match only a role whose configured ID
        // is -1.
        const int64_t id = id_it == d.end() ? -1 : pyvalue::to_int(*id_it);
        if (id != zid) continue;
        const auto ct = d.find("center");
        if (ct == d.end() || !ct->is_array() || ct->size() < 2) continue;
        const cv::Point2d p(pyvalue::to_float((*ct)[0]), pyvalue::to_float((*ct)[1]));
        const double dist = norm(p - c);
        // The strict comparison keeps the earlier detection when two lie equally far from the
        // centre.
        if (!best || dist < best_d) best = p, best_d = dist;
      }
    }
    if (!best) return nullptr;
    centre[r] = *best;
  }
  const cv::Point2d tl = centre[0], tr = centre[1], br = centre[2], bl = centre[3];
  // The y vector runs from bl up to tl, against the direction of bed Y. The matrix builder negates
  // its second row for this, so turning the vector round here would mirror the bed.
  const cv::Point2d x_vec = tr - tl, y_vec = tl - bl;
  const double x_norm = norm(x_vec), y_norm = norm(y_vec);
  // Guards the divisions below. It also catches two neighbouring roles that share an ID: both pick
  // the same detection, and the edge between them has length zero.
  if (x_norm <= 1e-6 || y_norm <= 1e-6) return nullptr;
  const cv::Point2d x_unit = x_vec / x_norm, y_unit = y_vec / y_norm;
  // The dot product of two unit vectors is the cosine of their angle. Up to 0.62 allows roughly 52
  // to 128 degrees, which leaves room for perspective but rejects four centres that do not form a
  // plausible square.
  if (std::abs(x_unit.dot(y_unit)) > 0.62) return nullptr;
  const double plate = real_or(profile, "plate_size_mm", 50.0);
  const double inset = real_or(profile, "plate_marker_inset_mm", 4.0);
  const double marker = real_or(profile, "marker_size_mm", 18.0);
  // The distance between neighbouring marker centres, not the plate side: the inset goes off both
  // ends and half a marker off each. The defaults give 50 - 2 * 4 - 18 = 24 mm.
  const double span_mm = plate - 2.0 * inset - marker;
  if (span_mm <= 1e-6) return nullptr;
  // Opposite edges are averaged, then both directions, which evens out perspective. Edges of 118
  // and 122 px across and 119 and 121 px down give 120 px, so a 24 mm span yields 0.2 mm per
  // pixel.
  const double x_span = 0.5 * (norm(tr - tl) + norm(br - bl));
  const double y_span = 0.5 * (norm(tl - bl) + norm(tr - br));
  const double span_px = std::max(1e-6, 0.5 * (x_span + y_span));
  // The mean of the four marker centres is the frame's origin, so bed (0, 0) lies mid-plate rather
  // than at a corner.
  const cv::Point2d origin = (tl + tr + br + bl) / 4.0;
  return Json{{"origin_px", pair_json(origin)},
              {"x_axis_unit", pair_json(x_unit)},
              {"y_axis_unit", pair_json(y_unit)},
              {"mm_per_px", span_mm / span_px}};
}

// ---------------------------------------------------------------- roles and scale

std::vector<int64_t> BedMarkerRoles::role_candidate_ids(const std::string& role) const {
  // A non-empty scale list replaces the corner ID instead of adding to it. An empty list, or a
  // value that is not an array, falls through to the corner ID.
  if (corner_scale_role_ids.is_object()) {
    const auto it = corner_scale_role_ids.find(role);
    if (it != corner_scale_role_ids.end() && it->is_array() && !it->empty()) {
      std::vector<int64_t> ids;
      for (const Json& v : *it) ids.push_back(pyvalue::to_int(v));
      return ids;
    }
  }
  // A role found in neither map throws, and marker_role, known_ids and role_to_candidate_ids let
  // that through: each of them may ask for all four roles.
  if (!corner_role_ids.is_object() || !corner_role_ids.contains(role)) throw KeyError("'" + role + "'");
  return {pyvalue::to_int(corner_role_ids.at(role))};
}

std::optional<std::string> BedMarkerRoles::marker_role(int64_t marker_id) const {
  for (const char* role : kRoles) {
    const auto ids = role_candidate_ids(role);
    if (std::find(ids.begin(), ids.end(), marker_id) != ids.end()) return std::string(role);
  }
  return std::nullopt;
}

// The union of the zero-plate IDs and every role's candidates. Where a scale list replaces a
// corner ID, that corner ID is known only if the zero-plate map or another role's candidates also
// hold it.
std::set<int64_t> BedMarkerRoles::known_ids() const {
  std::set<int64_t> out;
  if (zero_plate_role_ids.is_object())
    for (const auto& [role, id] : zero_plate_role_ids.items()) out.insert(pyvalue::to_int(id));
  for (const char* role : kRoles)
    for (int64_t id : role_candidate_ids(role)) out.insert(id);
  return out;
}

Json BedMarkerRoles::role_to_candidate_ids() const {
  Json out = Json::object();
  for (const char* role : kRoles) out[role] = role_candidate_ids(role);
  return out;
}

// Only the profile type and the presence of "corner_ids" are checked here. The IDs are stored as
// given and converted when the role methods run, so a bad one surfaces there.
BedMarkerRoles bed_marker_roles(const Json& profile) {
  if (!profile.is_object()) throw TypeError("bed marker profile must be a mapping");
  BedMarkerRoles r;
  r.profile = profile;
  if (!profile.contains("corner_ids")) throw KeyError("'corner_ids'");
  r.corner_role_ids = profile.at("corner_ids");
  const Json scale = profile.value("corner_scale_ids", Json());
  r.corner_scale_role_ids = pyvalue::truthy(scale) ? scale : Json::object();
  const Json zero = profile.value("zero_plate_corner_ids", Json());
  // Without its own map the zero plate uses the corner IDs, so the zero-plate frame is then sought
  // on the corner markers.
  r.zero_plate_role_ids = pyvalue::truthy(zero) ? zero : r.corner_role_ids;
  return r;
}

KnownMarkers known_markers(const remnants::MarkerDetections& m, const BedMarkerRoles& roles) {
  KnownMarkers out;
  const std::set<int64_t> known = roles.known_ids();
  const double marker_mm = real_or(roles.profile, "marker_size_mm", 18.0);
  std::vector<double> sides;
  // IDs and outlines are parallel lists; stopping at the shorter one keeps both indexes in range.
  const size_t n = std::min(m.ids.size(), m.corners.size());
  for (size_t k = 0; k < n; ++k) {
    if (!known.count(m.ids[k])) continue;
    const auto& q = m.corners[k];
    cv::Point2d sum(0, 0);
    for (const auto& p : q) sum += cv::Point2d(p.x, p.y);
    // The divisor 1 keeps an outline without points from dividing by zero; its centre is then (0,
    // 0).
    const double cnt = q.empty() ? 1.0 : double(q.size());
    out.detections.push_back(Json{{"id", m.ids[k]}, {"center", pair_json(sum / cnt)}});
    // The detection is already recorded at this point; only its sides are left out of the scale,
    // since they are meaningful for a four-corner outline alone.
    if (q.size() != 4) continue;
    for (size_t i = 0; i < 4; ++i) {
      // The modulo closes the outline: for i = 3 the side runs from the last corner back to corner
      // 0.
      const cv::Point2d a(q[i].x, q[i].y), b(q[(i + 1) % 4].x, q[(i + 1) % 4].y);
      sides.push_back(norm(b - a));
    }
  }
  if (!sides.empty()) {
    std::sort(sides.begin(), sides.end());
    const size_t s = sides.size();
    // The median keeps a few badly foreshortened or misread sides from shifting the scale. Sides
    // of 60, 89, 91 and 92 px give 90 px, and an 18 mm marker then makes 0.2 mm per pixel.
    const double median = s % 2 ? sides[s / 2] : 0.5 * (sides[s / 2 - 1] + sides[s / 2]);
    // With no measurable side, mm_per_px stays at its default of 0.1, so callers receive a
    // positive scale even when no known marker was found.
    if (median > 1e-6) out.mm_per_px = marker_mm / median;
  }
  return out;
}

// ---------------------------------------------------------------- overlay

cv::Mat draw_marker_overlay(const cv::Mat& image_bgr, const Json& detections, const BedMarkerRoles& roles,
                            const Json& bed_reference, const std::optional<cv::Matx33d>& h) {
  // The drawing goes onto a deep copy, because a plain cv::Mat copy shares its pixels and the
  // rings would end up in the caller's photo.
  cv::Mat overlay = image_bgr.clone();
  sheet_autodetect::OverlayInput in;
  for (const Json& d : detections)
    in.markers.push_back({pyvalue::to_int(d.at("id")),
                          {pyvalue::to_float(d.at("center").at(0)), pyvalue::to_float(d.at("center").at(1))}});
  for (const char* role : kRoles) in.role_ids.emplace_back(role, roles.role_candidate_ids(role));
  if (bed_reference.is_object() && pyvalue::truthy(bed_reference.value("axis_from_corner_markers", Json())) &&
      pyvalue::truthy(bed_reference.value("origin_px", Json()))) {
    // A reference whose values cannot be read draws no axes of its own.
    try {
      const Json& o = bed_reference.at("origin_px");
      // Exactly two values are required here, stricter than the frame builder, which ignores extra
      // ones.
      if (!o.is_array() || o.size() != 2) throw ValueError("origin_px needs two values");
      const auto unit = [&](const char* key, cv::Point2d def) {
        const Json v = bed_reference.value(key, Json());
        // A missing axis falls back to the image direction passed in, (1, 0) for x and (0, 1) for
        // y; a malformed one throws and drops the reference axes altogether.
        if (!pyvalue::truthy(v)) return def;
        if (!v.is_array() || v.size() != 2) throw ValueError("axis unit needs two values");
        return cv::Point2d(pyvalue::to_float(v[0]), pyvalue::to_float(v[1]));
      };
      in.origin_px = cv::Point2d(pyvalue::to_float(o[0]), pyvalue::to_float(o[1]));
      in.x_unit = unit("x_axis_unit", {1.0, 0.0});
      in.y_unit = unit("y_axis_unit", {0.0, 1.0});
      in.draw_axes = true;
    } catch (const std::exception&) {
      // The origin may already be set when one of the axes throws, so it is cleared to leave no
      // half-filled reference behind.
      in.origin_px.reset();
      in.draw_axes = false;
    }
  }
  // Handed over in every case, so the drawing can still project axes when the reference supplies
  // none.
  in.fallback_h_img_to_mm = h;
  sheet_autodetect::OverlayStyle style;
  style.ring_radius = 9;
  style.label_offset = {9, -8};
  style.label_scale = 0.6;
  style.axis_label_scale = 0.72;
  // This length is in pixels, while fallback_axis_mm below is in bed millimetres, because those
  // axes go through the mapping.
  style.axis_length_px = 140.0;
  style.axis_label_offset = {8, 8};
  style.origin_radius = 8;
  style.origin_window_px = 40.0;
  style.fallback_axis_mm = 80.0;
  sheet_autodetect::draw_markers_and_axes(overlay, in, style);
  return overlay;
}

// Turns points into [x, y] arrays. The result is stored in the session and returned to the client,
// and the detect operation reads its "bed_reference" to choose the mapping.
Json analysis_json(const remnants::BedMarkerAnalysis& a) {
  Json detections = Json::array();
  for (const auto& t : a.detections)
    detections.push_back(Json{{"id", t.id}, {"center", pair_json(t.center)}, {"area", t.area}});
  Json roles = Json::object();
  for (const auto& [role, p] : a.role_center_map) roles[role] = pair_json(p);
  return Json{{"detections", detections},
              {"detected_ids_set", _autoengrave_to_json_safe(a.detected_ids_set)},
              {"detected_tag_count", a.detected_tag_count},
              {"detected_marker_count", a.detected_marker_count},
              {"role_center_map", roles},
              {"corner_ids_complete", a.corner_ids_complete},
              {"bed_reference", a.bed_reference},
              {"detection_confidence", a.detection_confidence}};
}

// ---------------------------------------------------------------- the route's operation

namespace {

// JSON object keys are text, so the integer IDs are written as decimal strings: marker 7 is found
// under "7".
Json centre_map_json(const remnants::CenterMap& m) {
  Json out = Json::object();
  for (const auto& [id, p] : m.items()) out[std::to_string(id)] = pair_json(p);
  return out;
}

// The photo under its lease of the picture budget: the photo with its corrected copy or the
// marker search beside it.
cv::Mat read_photo(const std::string& path, image::Lease& lease) {
  // A photo over the pixel cap comes back as an empty picture, which the caller reports as
  // unreadable. The lease belongs to the caller and so outlives the read.
  try {
    return remnants::read_image_budgeted(path, cv::IMREAD_COLOR, 8, lease);
  } catch (const image::TooLarge&) {
    return {};
  }
}

// The matrix travels with the scale stored beside it, so a later choice cannot replace one and
// leave the other behind.
struct Chosen {
  cv::Matx33d h;
  double mm_per_px = 0.0;
};

}  // namespace

// Works on a local copy of the session and saves it once at the end, so the error returns leave
// the stored session as it was.
Reply autoengrave_detect_markers(const Json& body_in, const fs::path& dir) {
  const Json& body = pyvalue::or_empty_object(body_in);
  if (!body.is_object()) throw TypeError("request body must be a JSON object");
  std::string marker_profile = pyvalue::strip(text_of(body.value("marker_profile", Json())));
  if (marker_profile.empty()) marker_profile = "auto";
  const std::string camera_id = pyvalue::strip(text_of(body.value("camera_id", Json())));

  Json session = _load_autoengrave_session(dir);
  // A lens-corrected photo is never corrected again: every run starts from the upload.
  std::string source = text_of(session.value("photo_source_path", Json()));
  // "photo_source_path" is set only after a corrected run, when "photo_path" names the corrected
  // copy. Without it, "photo_path" is the upload itself.
  if (source.empty()) source = text_of(session.value("photo_path", Json()));
  std::error_code ec;
  if (source.empty() || !fs::exists(source, ec)) return error("Upload a photo first.");
  // Declared at function level so that the lease lasts through the correction, the marker search
  // and the overlay, not just the read.
  image::Lease lease;
  cv::Mat image_bgr;
  try {
    image_bgr = read_photo(source, lease);
  } catch (const image::BudgetRefused& e) {
    return error(e.what(), e.status);
  }
  if (image_bgr.empty()) return error("Could not read uploaded photo.");

  std::string photo_in_use = source;
  bool corrected = false;
  if (!camera_id.empty()) {
    const auto calib = remnants::get_camera_calibration(camera_id);
    // An unknown camera or an empty calibration is no error; the run goes on with the uploaded
    // photo and counts as uncorrected.
    if (calib && calib->is_object() && !calib->empty()) {
      // From here on, pixel coordinates refer to the corrected picture, so the session must name
      // this copy as its photo or the matrix would not fit it.
      image_bgr = remnants::undistort_image_with_calibration(image_bgr, calib);
      photo_in_use = (dir / "photo_undistorted.jpg").string();
      cv::imwrite(photo_in_use, image_bgr);
      corrected = true;
    }
  }

  Json metadata;
  remnants::HomographyResult hom;
  Json bed_layout;
  Chosen chosen;
  KnownMarkers known;
  std::optional<std::string> overlay_url;
  cv::Mat overlay;
  try {
    // The metadata comes first: it feeds the homography and names the dictionary used by the
    // marker search below. A failure in any step of this block ends the run with one message.
    metadata = remnants::resolve_marker_metadata(image_bgr, std::nullopt, marker_profile);
    hom = remnants::estimate_homography_image_to_mm(image_bgr, metadata);
    const remnants::MarkerDetections markers =
        remnants::detect_aruco_markers_safe(image_bgr, pyvalue::str(metadata.at("aruco").at("dictionary")));
    const BedMarkerRoles roles = bed_marker_roles(remnants::get_bed_reference_markers());
    known = known_markers(markers, roles);
    const int h = image_bgr.rows, w = image_bgr.cols;
    const Json role_candidates = roles.role_to_candidate_ids();
    const Json offsets = remnants::load_bed_reference_settings();
    const auto offset = [&](const char* key) {
      const Json v = offsets.value(key, Json());
      return pyvalue::truthy(v) ? pyvalue::to_float(v) : 0.0;
    };
    const remnants::BedMarkerAnalysis analysis = remnants::analyze_bed_marker_layout(
        markers.corners, markers.ids, {h, w}, role_candidates, role_int_map(roles.zero_plate_role_ids),
        known.mm_per_px, offset("origin_from_plate_center_offset_x_mm"),
        offset("origin_from_plate_center_offset_y_mm"), role_int_map(roles.corner_role_ids));
    bed_layout = analysis_json(analysis);
    const Json& bed_reference = bed_layout["bed_reference"];
    // Computed in every run because it has two uses: it can lend its origin to the bed corner
    // axes, and it is the second choice of mapping.
    const Json zero_frame = _autoengrave_zero_plate_frame(known.detections, roles.zero_plate_role_ids,
                                                          Json::array({h, w}), roles.profile);

    std::optional<cv::Matx33d> picked;
    if (bed_reference.is_object() && pyvalue::truthy(bed_reference.value("axis_from_corner_markers", Json()))) {
      Json origin = bed_reference.value("origin_px", Json());
      // Corner axes without a usable origin are still kept, with the centre of the zero plate as
      // origin.
      if ((!origin.is_array() || origin.size() < 2) && zero_frame.is_object()) origin = zero_frame["origin_px"];
      picked = _autoengrave_h_img_to_mm_from_frame(origin, bed_reference.value("x_axis_unit", Json()),
                                                   bed_reference.value("y_axis_unit", Json()), known.mm_per_px);
      // Unusable axes or scale leave picked empty, and the next choice gets its turn.
      if (picked) chosen = {*picked, known.mm_per_px};
    }
    if (!picked && zero_frame.is_object()) {
      const Json zs = zero_frame.value("mm_per_px", Json());
      // A missing scale becomes 0, which the frame builder rejects as too small, so the choice
      // falls through to the homography.
      const double zero_scale = pyvalue::truthy(zs) ? pyvalue::to_float(zs) : 0.0;
      picked = _autoengrave_h_img_to_mm_from_frame(zero_frame["origin_px"], zero_frame["x_axis_unit"],
                                                   zero_frame["y_axis_unit"], zero_scale);
      if (picked) chosen = {*picked, zero_scale};
    }
    if (!picked) {
      cv::Matx33d m;
      // The size is checked first because at<double> does no range check in release builds; it
      // also relies on the matrix holding doubles.
      if (hom.h_img_to_mm.rows != 3 || hom.h_img_to_mm.cols != 3)
        throw ValueError("marker layout homography is not 3x3");
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = hom.h_img_to_mm.at<double>(r, c);
      picked = m;
      // The homography carries no single scale, so the one measured from the marker sides is
      // stored with it.
      chosen = {m, known.mm_per_px};
    }
    overlay = draw_marker_overlay(image_bgr, known.detections, roles, bed_reference, chosen.h);
    // Encoding happens inside the block, so a failure here fails the run before the session is
    // touched. The file copy written later may fail without doing so.
    overlay_url = sheet_autodetect::encode_image_data_url(overlay, ".jpg");
  } catch (const std::exception& e) {
    return error(std::string("Marker detection failed: ") + e.what());
  }

  if (corrected) {
    // Object detection reads "photo_path", so it must name the picture the matrix was measured on;
    // the upload is kept beside it for the next run.
    session["photo_path"] = photo_in_use;
    session["photo_source_path"] = source;
  } else if (session.contains("photo_source_path")) {
    // Measured on the uploaded photo again: object detection must work on that one too.
    session["photo_path"] = source;
    session.erase("photo_source_path");
  }
  session["marker_profile"] = marker_profile;
  session["marker_metadata"] = metadata;
  session["mm_per_px"] = chosen.mm_per_px > 0 ? chosen.mm_per_px : known.mm_per_px;
  session["h_img_to_mm"] = matrix_rows(chosen.h);
  session["expected_markers_mm"] = centre_map_json(hom.expected);
  session["detected_markers_px"] = centre_map_json(hom.detected);
  const fs::path overlay_path = dir / "markers_overlay.jpg";
  bool overlay_written = false;
  try {
    // A failed write may show as false or as an exception; both leave the flag false, and the run
    // still succeeds.
    overlay_written = cv::imwrite(overlay_path.string(), overlay);
  } catch (const std::exception&) {
  }
  // An overlay that was not written is not offered as this run's picture.
  if (overlay_written)
    session["marker_overlay_path"] = overlay_path.string();
  else
    session.erase("marker_overlay_path");
  session["bed_reference"] = bed_layout;
  _save_autoengrave_session(dir, session);

  // This count covers the markers matched for the homography, which can differ from the counts
  // inside "bed_reference".
  return {Json{{"success", true},
               {"detected_marker_count", hom.detected.size()},
               {"h_img_to_mm", matrix_rows(chosen.h)},
               {"bed_reference", _autoengrave_to_json_safe(bed_layout)},
               {"preview_images",
                {{"source_data_url", _image_data_url_from_path(photo_in_use)},
                 {"markers_axes_data_url", overlay_url ? Json(*overlay_url) : Json(nullptr)}}}}};
}

}  // namespace views::NestApiView::autoengrave
