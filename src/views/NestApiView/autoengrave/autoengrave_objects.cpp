// Object detection of the auto-engrave workflow.
#include "views/NestApiView/autoengrave/autoengrave_objects.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/remnants/image_read.h"
#include "utils/remnants/markers/marker_profiles.h"
#include "utils/remnants/masks/mask_pipeline.h"
#include "utils/remnants/models.h"
#include "utils/remnants/masks/object_detection.h"
#include "views/NestApiView/autoengrave/autoengrave_session.h"

namespace views::NestApiView::autoengrave {

namespace {

// This order matches the one corner_positions returns, so index r picks both a role and its place
// on the plate.
const char* const kRoles[4] = {"tl", "tr", "br", "bl"};

Reply error(const std::string& message, int status = 400) { return {Json{{"error", message}}, status}; }

std::string text_of(const Json& v) { return pyvalue::truthy(v) ? pyvalue::str(v) : std::string(); }

// The value, or `def` when it is missing or empty, as a float / an integer.
double real_of(const Json& v, double def) { return pyvalue::truthy(v) ? pyvalue::to_float(v) : def; }
int64_t int_of(const Json& v, int64_t def) { return pyvalue::truthy(v) ? pyvalue::to_int(v) : def; }
// The object must be a JSON object, since value() throws on other kinds. A key holding a value
// that is not truthy takes the default, just like a missing one.
double real_key(const Json& obj, const char* key, double def) { return real_of(obj.value(key, Json()), def); }
int64_t int_key(const Json& obj, const char* key, int64_t def) { return int_of(obj.value(key, Json()), def); }

// Top-left corners of the four markers (roles tl, tr, br, bl) on a plate of side p with
// markers of side m set in by i.
std::array<std::pair<double, double>, 4> corner_positions(double p, double i, double m) {
  // The far position is that of a top-left corner, so the marker size comes off as well as the
  // inset. With 50, 4 and 18 it is 28, giving (4, 4), (28, 4), (28, 28) and (4, 28).
  const double f = p - i - m;
  return {{{i, i}, {f, i}, {f, f}, {i, f}}};
}

// One shape for the three configured sources; entries from the session metadata get the same
// measurement fields on top of their own.
Json board_entry(int64_t id, std::pair<double, double> pos, double marker, double plate) {
  return Json{{"id", id},
              {"marker_x_mm", pos.first},
              {"marker_y_mm", pos.second},
              {"marker_size_mm", marker},
              {"plate_size_mm", plate}};
}

// A picture over the pixel cap becomes an empty one, and each caller turns that into its own
// message for the photo or the mask.
cv::Mat read_capped(const std::string& path, int flags, image::Lease& lease) {
  try {
    return remnants::read_image_budgeted(path, flags, flags == cv::IMREAD_GRAYSCALE ? 2 : 3, lease);
  } catch (const image::TooLarge&) {
    return {};
  }
}

// Reads back the rows stored by marker detection. Any shape other than three by three throws, so
// no partly filled matrix is returned.
cv::Matx33d matrix_of(const Json& rows) {
  if (!rows.is_array() || rows.size() != 3) throw ValueError("h_img_to_mm must be a 3x3 matrix");
  cv::Matx33d m;
  for (int r = 0; r < 3; ++r) {
    if (!rows[r].is_array() || rows[r].size() != 3) throw ValueError("h_img_to_mm must be a 3x3 matrix");
    for (int c = 0; c < 3; ++c) m(r, c) = pyvalue::to_float(rows[r][c]);
  }
  return m;
}

Json matrix_json(const cv::Matx33d& m) {
  Json out = Json::array();
  for (int r = 0; r < 3; ++r) out.push_back(Json::array({m(r, 0), m(r, 1), m(r, 2)}));
  return out;
}

}  // namespace

// Merges four sources into one map by marker ID: zero plate, scale boards, marker profiles, then
// the metadata of the last marker run. A later source overwrites an earlier one for the same ID,
// so the order of the blocks is the order of precedence.
std::optional<remnants::MarkerBoardLayout> autoengrave_marker_board_layout(const Json& bed, const Json& profiles,
                                                                           const Json& session) {
  remnants::MarkerBoardLayout layout;
  // These defaults equal those of the zero-plate frame in marker detection; both describe the same
  // plate and must change together.
  const double P = real_key(bed, "plate_size_mm", 50.0);
  const double I = real_key(bed, "plate_marker_inset_mm", 4.0);
  const double M = real_key(bed, "marker_size_mm", 18.0);
  const auto bed_pos = corner_positions(P, I, M);

  const Json zero = bed.value("zero_plate_corner_ids", Json());
  if (zero.is_object())
    for (int r = 0; r < 4; ++r) {
      const auto it = zero.find(kRoles[r]);
      if (it == zero.end()) continue;
      // An ID that does not convert is skipped here, and the other corners are still added.
      const auto id = pyvalue::try_to_int(*it);
      if (id) layout[*id] = board_entry(*id, bed_pos[r], M, P);
    }
  const Json scale = bed.value("corner_scale_ids", Json());
  if (scale.is_object())
    for (const char* role : kRoles) {
      const auto it = scale.find(role);
      if (it == scale.end() || !it->is_array()) continue;
      // The place in the list is the corner on that role's own plate, not on the bed: the first ID
      // of each role sits at the tl position. IDs after the fourth have no position and are
      // ignored.
      for (size_t k = 0; k < it->size() && k < 4; ++k)
        if (const auto id = pyvalue::try_to_int((*it)[k])) layout[*id] = board_entry(*id, bed_pos[k], M, P);
    }
  if (profiles.is_array())
    for (const Json& p : profiles) {
      const double Pp = real_key(p, "reference_square_mm", 0.0);
      const double Mp = real_key(p, "marker_size_mm", 0.0);
      const double Ip = real_key(p, "marker_inset_mm", 0.0);
      // Without a plate side and a marker size no position can be worked out. An inset of 0 is
      // accepted and puts the markers at the very edge.
      if (Pp <= 0 || Mp <= 0) continue;
      const auto pos = corner_positions(Pp, Ip, Mp);
      const Json ids = pyvalue::truthy(p.value("ids", Json())) ? p["ids"] : Json::array();
      for (size_t k = 0; k < ids.size() && k < 4; ++k) {
        const int64_t id = pyvalue::to_int(ids[k]);
        layout[id] = board_entry(id, pos[k], Mp, Pp);
      }
    }

  const Json md = session.is_object() ? session.value("marker_metadata", Json()) : Json();
  if (md.is_object()) {
    const auto sub = [&](const char* key) {
      // A missing section reads as empty and yields defaults, but a present one of the wrong type
      // throws rather than being passed over.
      const Json v = md.value(key, Json());
      if (!pyvalue::truthy(v)) return Json::object();
      if (!v.is_object()) throw TypeError(std::string("marker metadata '") + key + "' must be a mapping");
      return v;
    };
    const Json aruco = sub("aruco");
    const Json markers = aruco.value("markers", Json());
    // Stands in as the plate size for markers that do not state their own.
    const double S = real_key(sub("reference_square"), "size_mm", 0.0);
    // A "markers" map is never built by the system and would not be found by integer ID.
    if (markers.is_array())
      for (const Json& el : markers) {
        if (!el.is_object() || !el.contains("id")) continue;
        const auto id = pyvalue::try_to_int(el["id"]);
        if (!id) continue;
        const auto pick = [&](const char* own, const char* fallback) {
          // The first key wins by being present, even with an empty value: {"x_mm": null,
          // "marker_x_mm": 7} gives 0, not 7.
          if (el.contains(own)) return real_of(el[own], 0.0);
          if (el.contains(fallback)) return real_of(el[fallback], 0.0);
          return 0.0;
        };
        // Starting from a copy keeps the marker's other fields; only the four measurements are set
        // to plain numbers.
        Json entry = el;
        entry["marker_x_mm"] = pick("x_mm", "marker_x_mm");
        entry["marker_y_mm"] = pick("y_mm", "marker_y_mm");
        entry["marker_size_mm"] = pick("size_mm", "marker_size_mm");
        entry["plate_size_mm"] = real_of(el.value("plate_size_mm", Json()), S);
        layout[*id] = std::move(entry);
      }
  }
  // An empty map is reported as no layout, so the mask step can tell that no marker position is
  // known.
  if (layout.empty()) return std::nullopt;
  return layout;
}

// Turns a rectangle given in fractions of the photo into a seed point, its radius, a minimum area
// and a pixel rectangle. On a 1000 x 800 photo, x 0.2, y 0.25, w 0.3, h 0.5 gives the rectangle
// 200, 200, 300, 400 and the seed (350, 400).
ObjectSelection rect_selection(const Json& rect, int w, int h) {
  const auto frac = [&](const char* key) { return real_of(rect.value(key, Json()), 0.0); };
  const double x = frac("x"), y = frac("y"), fw = frac("w"), fh = frac("h");
  const double rx = std::max(0.0, std::min(1.0, x));
  const double ry = std::max(0.0, std::min(1.0, y));
  // The size is cut at the far edge first and raised to 0.01 last, so a rectangle starting at x =
  // 1 still has a width.
  const double rw = std::max(0.01, std::min(1.0 - rx, fw));
  const double rh = std::max(0.01, std::min(1.0 - ry, fh));
  const double W = w, H = h;
  const double sel_w = std::max(1.0, rw * W), sel_h = std::max(1.0, rh * H);
  ObjectSelection s;
  // The centre is scaled by W - 1 because it is a pixel index, while the sizes use the full W. In
  // the example, 0.35 * 999 = 349.65 rounds to 350.
  s.seed_x = pyvalue::round_half_even((rx + rw / 2) * std::max(1.0, W - 1));
  s.seed_y = pyvalue::round_half_even((ry + rh / 2) * std::max(1.0, H - 1));
  // 12 percent of the shorter side, held between 6 and 20: a side of 100 px gives 12, one of 300
  // px would give 36 and is cut to 20.
  s.seed_radius_px =
      std::max<int64_t>(6, std::min<int64_t>(20, pyvalue::round_half_even(std::min(sel_w, sel_h) * 0.12)));
  // Two percent of the selected area, but at least 150: 300 x 400 px gives 2400, while 50 x 50 px
  // would give 50 and is raised.
  s.min_component_area_px = std::max<int64_t>(150, pyvalue::round_half_even(sel_w * sel_h * 0.02));
  s.seed_rect_px = std::array<double, 4>{
      double(pyvalue::round_half_even(rx * W)), double(pyvalue::round_half_even(ry * H)),
      double(std::max<int64_t>(1, pyvalue::round_half_even(rw * W))),
      double(std::max<int64_t>(1, pyvalue::round_half_even(rh * H)))};
  return s;
}

// Needs a finished marker run, since it takes both the photo and its matrix from the session. The
// mask step then writes a file, which is read back and searched for instances.
Reply autoengrave_detect_objects(const Json& body_in, const fs::path& dir) {
  const Json& body = pyvalue::or_empty_object(body_in);
  if (!body.is_object()) throw TypeError("request body must be a JSON object");
  Json session = _load_autoengrave_session(dir);
  const std::string photo_path = text_of(session.value("photo_path", Json()));
  std::error_code ec;
  if (photo_path.empty() || !fs::exists(photo_path, ec)) return error("Upload a photo first.");
  if (!session.value("h_img_to_mm", Json()).is_array()) return error("Run marker detection first.");
  int W = 0, H = 0;
  try {
    // The photo is decoded only for its size and to prove it readable. Picture and lease end with
    // this block, before the mask step opens the file again by its path.
    image::Lease lease;
    const cv::Mat photo = read_capped(photo_path, cv::IMREAD_COLOR, lease);
    if (photo.empty()) return error("Could not read uploaded photo.");
    W = photo.cols, H = photo.rows;
  } catch (const image::BudgetRefused& e) {
    return error(e.what(), e.status);
  }

  ObjectSelection sel;
  const Json& rect = body.value("rect", Json());
  // A rectangle takes precedence over seed values sent with it. In seed mode no pixel rectangle is
  // set, and radius and minimum area come from the request.
  if (rect.is_object()) {
    try {
      sel = rect_selection(rect, W, H);
    } catch (const std::exception&) {
      return error("Invalid rect format.");
    }
  } else {
    const Json sx = body.value("seed_x", Json()), sy = body.value("seed_y", Json());
    if (sx.is_null() || sy.is_null()) return error("rect or seed_x/seed_y are required.");
    sel.seed_x = pyvalue::to_int(sx);
    sel.seed_y = pyvalue::to_int(sy);
    sel.seed_radius_px = int_key(body, "seed_radius_px", 6);
    sel.min_component_area_px = int_key(body, "min_component_area_px", 150);
  }

  const fs::path mask_path = dir / "mask.png", debug_dir = dir / "debug", summary_path = dir / "mask_summary.json";
  fs::create_directories(debug_dir);
  const auto layout =
      autoengrave_marker_board_layout(remnants::get_bed_reference_markers(), remnants::list_profiles(), session);

  try {
    remnants::ColorMaskParams p;
    p.image_path = photo_path;
    p.out_mask_path = mask_path.string();
    p.out_debug_dir = debug_dir.string();
    p.out_summary_json = summary_path.string();
    p.seed_x = sel.seed_x;
    p.seed_y = sel.seed_y;
    p.seed_radius_px = sel.seed_radius_px;
    // The floor is applied after the default: a missing value gives 18, while 0.2 is raised to 1.
    p.color_distance_threshold = std::max(1.0, real_key(body, "color_distance_threshold", 18.0));
    p.pre_blur_ksize = int_key(body, "pre_blur_ksize", 5);
    p.mask_open_size = int_key(body, "mask_open_size", 3);
    p.mask_close_size = int_key(body, "mask_close_size", 5);
    p.min_component_area_px = sel.min_component_area_px;
    p.fill_holes = pyvalue::truthy(body.value("fill_holes", Json()));
    p.exclude_aruco_marker_region = true;
    // The default holds only until the session names the dictionary of its marker run; the markers
    // to exclude must be sought with the one they were found with.
    p.aruco_dictionary = "DICT_4X4_250";
    const Json md = session.value("marker_metadata", Json());
    if (pyvalue::truthy(md) && md.is_object()) {
      const Json aruco = md.value("aruco", Json());
      if (pyvalue::truthy(aruco) && aruco.is_object() && pyvalue::truthy(aruco.value("dictionary", Json())))
        p.aruco_dictionary = pyvalue::str(aruco["dictionary"]);
    }
    p.marker_padding_px = int_key(body, "marker_padding_px", 20);
    p.suppress_marker_board = true;
    p.marker_board_padding_px = int_key(body, "marker_board_padding_px", 12);
    p.marker_board_layout = layout;
    // The result arrives through the file at out_mask_path, which is why the mask is read from
    // disk below.
    remnants::prepare_color_similarity_mask(p);
  } catch (const std::exception& e) {
    return error(std::string("Mask preparation failed: ") + e.what());
  }

  // Declared outside the read so that the lease covers the mask until the function returns,
  // including the instance search.
  image::Lease mask_lease;
  cv::Mat mask;
  try {
    mask = read_capped(mask_path.string(), cv::IMREAD_GRAYSCALE, mask_lease);
  } catch (const image::BudgetRefused& e) {
    return error(e.what(), e.status);
  }
  // Status 500 rather than 400, because the unreadable file is one this operation produced, not
  // something the request supplied.
  if (mask.empty()) return error("Could not read generated mask.", 500);

  Json records = Json::array();
  try {
    // Converted inside the block, so a malformed stored matrix is reported as a failed detection
    // instead of escaping as an exception.
    const cv::Matx33d h = matrix_of(session["h_img_to_mm"]);
    remnants::ObjectDetectionOptions opt;
    opt.seed_rect_px = sel.seed_rect_px;
    opt.area_ratio_tolerance = real_key(body, "area_ratio_tolerance", 3.0);
    opt.shape_match_threshold = real_key(body, "shape_match_threshold", 0.5);
    const Json ar = body.value("expected_aspect_ratio", Json());
    // Tested for null rather than for truth, so the option is left at its own default only when
    // the request gives no ratio.
    if (!ar.is_null()) opt.expected_aspect_ratio = pyvalue::to_float(ar);
    opt.aspect_ratio_tolerance = real_key(body, "aspect_ratio_tolerance", 0.35);
    for (const auto& inst : remnants::detect_object_instances(mask, h, opt)) records.push_back(remnants::to_json(inst));
  } catch (const std::exception& e) {
    return error(std::string("Object detection failed: ") + e.what());
  }

  // Stored only after mask and search have both succeeded, so a failed run keeps the instances of
  // the previous one in the session.
  session["instances"] = records;
  session["mask_path"] = mask_path.string();
  _save_autoengrave_session(dir, session);
  return {Json{{"success", true},
               {"instances", records},
               {"h_img_to_mm", matrix_json(matrix_of(session["h_img_to_mm"]))},
               {"photo_data_url", _image_data_url_from_path(photo_path)},
               {"mask_data_url", _image_data_url_from_path(mask_path)}}};
}

}  // namespace views::NestApiView::autoengrave
