// Photo upload, session state and generation of the auto-engrave workflow.
#include "views/NestApiView/autoengrave/autoengrave_api.h"

#include <fstream>
#include <sstream>

#include <opencv2/core.hpp>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/image/image.h"
#include "utils/autoengrave_generator/autoengrave_generator.h"
#include "views/NestApiView/autoengrave/autoengrave_session.h"
#include "platform/files/regular_file.h"

namespace views::NestApiView::autoengrave {

namespace {

// Session keys derived from one particular photo. An upload erases them, since an h_img_to_mm kept
// from an earlier photo would map the new photo's pixels to wrong positions.
const char* const kMarkerKeys[] = {"marker_profile",      "marker_metadata", "mm_per_px",
                                   "h_img_to_mm",         "expected_markers_mm",
                                   "detected_markers_px", "bed_reference",   "marker_overlay_path"};

Reply error(const std::string& message, int status = 400) { return {Json{{"error", message}}, status}; }

// An empty file gives an empty string; any failure to open is reported as FileNotFoundError.
std::string read_file(const fs::path& path) {
  regular_file::Stream in(path);
  if (!in) throw FileNotFoundError("Could not read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Could not write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the second check because buffered bytes may reach the disk only here, so a full
  // disk can show up this late.
  out.close();
  if (!out) throw std::runtime_error("Could not write " + path.string());
}

// Values that are not truthy become "", which lets callers test for a missing value with empty().
std::string text_of(const Json& v) { return pyvalue::truthy(v) ? pyvalue::str(v) : std::string(); }

// A case-insensitive search for the opening tag anywhere in the text, so an XML prolog before it
// is accepted; the markup is not parsed.
bool has_svg(const Json& v) { return pyvalue::lower(text_of(v)).find("<svg") != std::string::npos; }

// rfind with position 0 tests the start of the string only. The prefix is matched with its case.
bool is_image_data_url(const Json& layer) {
  return layer.is_object() && text_of(layer.value("data_url", Json())).rfind("data:image/", 0) == 0;
}

bool is_layer_kind(const std::string& s) { return s == "raster" || s == "vector" || s == "text"; }

// The data URL of a stored image, or null when it is missing or unreadable.
Json stored_image_url(const Json& record, const char* key) {
  const std::string p = text_of(record.value(key, Json()));
  if (p.empty()) return nullptr;
  std::error_code ec;
  if (!fs::exists(p, ec)) return nullptr;
  // The file can still vanish or be unreadable after the exists check, and a state request should
  // then report null instead of failing.
  try {
    return _image_data_url_from_path(p);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// Leading dots belong to the name, not to an extension: "a/Scan.PNG" gives ".png", ".png" gives
// "", and "photo." gives ".", which the upload refuses. Only '/' separates path components.
std::string photo_extension(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t first = base.find_first_not_of('.');
  const size_t dot = base.rfind('.');
  if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return "";
  return pyvalue::lower(base.substr(dot));
}

std::string _image_data_url_from_path(const fs::path& path) {
  const std::string ext = photo_extension(path.string());
  const char* mime = ext == ".png"    ? "image/png"
                     : ext == ".webp" ? "image/webp"
                     : ext == ".bmp"  ? "image/bmp"
                                      : "image/jpeg";
  return std::string("data:") + mime + ";base64," + image::base64_encode(read_file(path));
}

Reply no_photo_reply() { return error("No photo uploaded."); }

Reply autoengrave_upload_photo(const UploadedPhoto& photo, const fs::path& dir) {
  // Both an empty name and a name without an extension end up as ".jpg".
  std::string ext = photo_extension(photo.name.empty() ? "photo.jpg" : photo.name);
  if (ext.empty()) ext = ".jpg";
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".webp" && ext != ".bmp")
    return error("Unsupported photo format.");
  // Only the extension, already matched against the list above, comes from the client's name, so
  // the path stays inside the session folder.
  const fs::path photo_path = dir / ("photo" + ext);
  // Written before the session is touched: if this throws, the stored record is unchanged.
  write_file(photo_path, photo.bytes);
  Json record = _load_autoengrave_session(dir);
  record["photo_path"] = photo_path.string();
  // The old contours are in the old photo's pixels. With the list empty, autoengrave_generate
  // refuses to run until objects are detected again; design layers already in the session are
  // kept.
  record["instances"] = Json::array();
  // The lens-corrected source of an earlier photo goes with the marker results.
  for (const char* key : kMarkerKeys) record.erase(key);
  record.erase("photo_source_path");
  _save_autoengrave_session(dir, record);
  return {Json{{"success", true}, {"photo_data_url", _image_data_url_from_path(photo_path)}}};
}

Reply autoengrave_session_state(const fs::path& dir) {
  const Json record = _load_autoengrave_session(dir);
  return {Json{{"success", true},
               {"session", record},
               {"photo_data_url", stored_image_url(record, "photo_path")},
               {"marker_overlay_data_url", stored_image_url(record, "marker_overlay_path")}}};
}

// Returns "" when there is no mapping or no object to draw, but throws once a mapping or contour
// is present and malformed. The caller catches that and keeps its preview without outlines.
std::string _outline_group(const Json& session) {
  const Json& h = session.value("h_img_to_mm", Json());
  const Json& instances = session.value("instances", Json());
  if (!h.is_array() || !instances.is_array() || instances.empty()) return "";
  if (h.size() != 3) throw ValueError("h_img_to_mm is not 3x3");
  cv::Matx33d m;
  for (int r = 0; r < 3; ++r) {
    if (!h[r].is_array() || h[r].size() != 3) throw ValueError("h_img_to_mm is not 3x3");
    for (int c = 0; c < 3; ++c) m(r, c) = pyvalue::to_float(h[r][c]);
  }
  cv::Mat mf;
  cv::Mat(m).convertTo(mf, CV_32F);
  std::string polys;
  for (const Json& inst : instances) {
    if (!inst.is_object()) continue;
    // An object without an "accepted" member counts as accepted; only one that is present and not
    // truthy leaves the object out.
    auto acc = inst.find("accepted");
    if (acc != inst.end() && !pyvalue::truthy(*acc)) continue;
    const Json& pts = inst.value("contour_px", Json());
    // Fewer than three points make no polygon, so the object is skipped, whereas a malformed point
    // below throws and ends the whole group.
    if (!pts.is_array() || pts.size() < 3) continue;
    std::vector<cv::Point2f> src;
    src.reserve(pts.size());
    for (const Json& p : pts) {
      if (!p.is_array() || p.size() != 2) throw ValueError("malformed contour point");
      src.emplace_back(static_cast<float>(pyvalue::to_float(p[0])), static_cast<float>(pyvalue::to_float(p[1])));
    }
    std::vector<cv::Point2f> dst;
    // Multiplies each point by the matrix and divides by the third coordinate. With rows [0.1, 0,
    // 5], [0, 0.1, 10], [0, 0, 1], pixel (200, 300) becomes (25, 40) and is written as
    // "25.000,40.000".
    cv::perspectiveTransform(src, dst, mf);
    std::string points;
    for (const auto& q : dst) {
      if (!points.empty()) points += ' ';
      points += pyvalue::format_fixed(q.x, 3) + "," + pyvalue::format_fixed(q.y, 3);
    }
    polys += "<polygon class=\"ae-part-outline\" points=\"" + points + "\"/>";
  }
  if (polys.empty()) return "";
  return "<g id=\"ae-part-outlines\">" + polys + "</g>";
}

// Merges the request into the stored session, checks the merged result, saves it, then builds the
// program from it. Each refusal before the save returns with only the in-memory copy changed, so a
// rejected request leaves the stored session as it was.
Reply autoengrave_generate(const Json& body_in, const fs::path& dir) {
  const Json& body = pyvalue::or_empty_object(body_in);
  if (!body.is_object()) throw TypeError("request body must be a JSON object");
  const Json& settings_in = body.value("settings", Json());
  // Settings go to the generator for this run only; they are not stored in the session.
  const Json settings = pyvalue::truthy(settings_in) ? settings_in : Json::object();

  Json session = _load_autoengrave_session(dir);
  const Json& instances = session.value("instances", Json());
  if (!instances.is_array() || instances.empty())
    return error("No detected objects. Run object detection first.");

  const std::string design_type = pyvalue::lower(pyvalue::strip(text_of(body.value("design_type", Json()))));
  // A missing or blank design_type keeps the stored one.
  if (!design_type.empty()) {
    if (!is_layer_kind(design_type)) return error("design_type must be 'raster', 'vector', or 'text'.");
    session["design_type"] = design_type;
  }
  // Absent, null and a value mean different things here: an absent raster keeps the stored layer,
  // null removes it, and a value replaces it once it passes the check.
  if (body.contains("raster")) {
    const Json& r = body["raster"];
    if (r.is_null()) {
      session.erase("raster");
    } else {
      if (!is_image_data_url(r)) return error("Missing raster design data_url.");
      session["raster"] = r;
    }
  }
  if (body.contains("vector_svg")) {
    const std::string svg = text_of(body["vector_svg"]);
    // Unlike the layers below, an empty string removes the stored markup just as null does.
    if (svg.empty()) {
      session.erase("vector_svg");
    } else {
      if (pyvalue::lower(svg).find("<svg") == std::string::npos)
        return error("vector_svg must contain SVG markup.");
      session["vector_svg"] = svg;
    }
  }
  // Only null removes these layers. An empty object is refused, because it has no svg_content.
  for (const char* kind : {"vector", "text"}) {
    if (!body.contains(kind)) continue;
    const Json& v = body[kind];
    if (v.is_null()) {
      session.erase(kind);
      continue;
    }
    if (!v.is_object()) return error(std::string(kind) + " payload must be an object.");
    if (!has_svg(v.value("svg_content", Json())))
      return error(std::string(kind) + ".svg_content must contain SVG markup.");
    session[kind] = v;
  }
  // Names are trimmed, lower-cased and kept in first-seen order, with unknown ones dropped: ["
  // Text", "foo", "text", "raster"] becomes ["text", "raster"]. If nothing valid remains, the
  // stored list stays.
  if (body.contains("design_layers") && body["design_layers"].is_array()) {
    Json layers = Json::array();
    for (const Json& l : body["design_layers"]) {
      const std::string kind = pyvalue::lower(pyvalue::strip(text_of(l)));
      if (is_layer_kind(kind) && std::find(layers.begin(), layers.end(), Json(kind)) == layers.end())
        layers.push_back(kind);
    }
    if (!layers.empty()) session["design_layers"] = layers;
  }

  // The checks run on the merged session, so a layer attached by an earlier request is enough. The
  // vector layer's own svg_content takes precedence, and vector_svg is looked at only when that is
  // empty.
  const Json& vec = session.value("vector", Json());
  const Json vec_own = vec.is_object() ? vec.value("svg_content", Json()) : Json();
  const bool raster_ok = is_image_data_url(session.value("raster", Json()));
  const bool vector_ok = has_svg(pyvalue::truthy(vec_own) ? vec_own : session.value("vector_svg", Json()));
  const Json& txt = session.value("text", Json());
  const bool text_ok = txt.is_object() && has_svg(txt.value("svg_content", Json()));
  if (!raster_ok && !vector_ok && !text_ok)
    return error("Attach at least one design layer (raster, vector, or text).");

  // A missing or empty number counts as 0; other values go through to_float.
  auto number = [](const Json& obj, const char* key) {
    const Json& v = obj.value(key, Json());
    return pyvalue::truthy(v) ? pyvalue::to_float(v) : 0.0;
  };
  // Unlike the layers, the template and the transform do not carry over: a request that omits them
  // stores zeros in place of the earlier values.
  const Json& tpl_in = body.value("template", Json());
  const Json tpl = pyvalue::truthy(tpl_in) ? tpl_in : Json::object();
  if (tpl.is_object())
    session["template"] = Json{{"width_mm", number(tpl, "width_mm")}, {"height_mm", number(tpl, "height_mm")}};
  const Json& tf_in = body.value("design_transform", Json());
  const Json tf = pyvalue::truthy(tf_in) ? tf_in : Json::object();
  if (tf.is_object())
    session["design_transform"] = Json{{"offset_x_mm", number(tf, "offset_x_mm")},
                                       {"offset_y_mm", number(tf, "offset_y_mm")},
                                       {"rotation_deg", number(tf, "rotation_deg")}};
  // Saved before the build, so a design whose generation fails is still in the session for the
  // next attempt.
  _save_autoengrave_session(dir, session);

  autoengrave_generator::AutoengraveProgram program;
  // Generator errors become an error reply with their text. The return also comes before
  // result.gcode is written, so an earlier result file is not overwritten.
  try {
    program = autoengrave_generator::generate_autoengrave_gcode(session, settings);
  } catch (const std::exception& e) {
    return error(std::string("Auto-engrave generation failed: ") + e.what());
  }

  try {
    const std::string group = _outline_group(session);
    // The last closing tag is the one that ends the root element, so inserting before it places
    // the outlines inside the drawing and on top of what is already there.
    const size_t close = program.toolpath_svg.rfind("</svg>");
    if (!group.empty() && !pyvalue::strip(program.toolpath_svg).empty() && close != std::string::npos)
      program.toolpath_svg.insert(close, group);
  } catch (...) {
    // A malformed mapping or outline leaves the preview as the builder made it.
  }
  write_file(dir / "result.gcode", program.gcode);
  Json reply = {{"success", true}, {"gcode", program.gcode}, {"toolpath_svg", program.toolpath_svg}};
  // A program without a single burning move does nothing on the machine: said, never ready.
  if (program.burning == 0) {
    reply["warnings"] = Json::array({"Nothing to engrave: no move of this program burns. A raster design burns "
                                     "only where it is darker than white, and a power of 0 burns nothing."});
    // The program is still written and "success" stays true, so a caller has to read this flag to
    // tell an idle program from a usable one.
    reply["nothing_to_run"] = true;
  }
  return {std::move(reply)};
}

}  // namespace views::NestApiView::autoengrave
