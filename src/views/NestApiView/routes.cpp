// The route group of the nesting workspace API, in registration order. Handlers of the
// camera, part import, part list, sheet autodetection and auto-engrave routes register
// here in their places as they are built.
#include "common/pyvalue.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/autoengrave_routes.h"
#include "views/NestApiView/camera/camera_routes.h"
#include "views/NestApiView/import/import_routes.h"
#include "views/NestApiView/part_list/part_list_routes.h"
#include "views/NestApiView/sheet_autodetect_routes.h"

namespace views::NestApiView {

// Hands back a reference, either to the request's own JSON or to the static empty object, so no
// body is copied and the result must not be used after the request is gone. Only a falsy body is
// replaced: a non-empty list such as [1] comes through as it is, and callers still have to check
// the type.
const Json& body_or_empty(const http::Request& request) {
  static const Json empty = Json::object();
  const Json& body = request.json();
  return pyvalue::truthy(body) ? body : empty;
}

// For handlers that look up keys straight away: a falsy body has already become {} and passes,
// while a list, string or number that is truthy ends as BadRequest.
const Json& object_body(const http::Request& request) {
  const Json& body = body_or_empty(request);
  if (!body.is_object()) throw http::BadRequest("request body must be a JSON object");
  return body;
}

// Maps a font family to its file names. The JSON type follows from the braces: a list whose
// elements are all pairs opening with a string becomes an object, while the inner lists hold bare
// strings and stay arrays, even Oswald's two. An entry with a third element would turn the whole
// table into an array.
const Json TEXT_ENGRAVE_FONT_LIBRARY = {
    {"Inter", {"Inter-Regular.ttf", "Inter-Bold.ttf", "Inter-Italic.ttf", "Inter-BoldItalic.ttf"}},
    {"Roboto Mono",
     {"RobotoMono-Regular.ttf", "RobotoMono-Bold.ttf", "RobotoMono-Italic.ttf", "RobotoMono-BoldItalic.ttf"}},
    {"JetBrains Mono",
     {"JetBrainsMono-Regular.ttf", "JetBrainsMono-Bold.ttf", "JetBrainsMono-Italic.ttf", "JetBrainsMono-BoldItalic.ttf"}},
    {"Playfair Display",
     {"PlayfairDisplay-Regular.ttf", "PlayfairDisplay-Bold.ttf", "PlayfairDisplay-Italic.ttf",
      "PlayfairDisplay-BoldItalic.ttf"}},
    {"Pacifico", {"Pacifico-Regular.ttf"}},
    {"Oswald", {"Oswald-Regular.ttf", "Oswald-Bold.ttf"}},
};

http::Group make_nest_api_bp() {
  http::Group bp("views-NestApiView", "/api");
  bp.post("/upload", "upload", upload);
  bp.post("/generate-part", "generate_part", generate_part);
  bp.post("/raster-preview", "raster_preview", raster_preview);
  bp.post("/upload-vector", "upload_vector", upload_vector);
  bp.post("/update-part-qty", "update_part_qty", update_part_qty);
  bp.post("/update-part-grain-lock", "update_part_grain_lock", update_part_grain_lock);
  bp.post("/update-part-sheet", "update_part_sheet", update_part_sheet);
  bp.post("/update-part-scale", "update_part_scale", update_part_scale);
  bp.post("/delete-part", "delete_part", delete_part);
  bp.post("/update-part-raster", "update_part_raster", update_part_raster);
  bp.post("/update-part-vector", "update_part_vector", update_part_vector);
  bp.post("/update-part-text", "update_part_text", update_part_text);
  bp.get("/part-attachments", "get_part_attachments", get_part_attachments);
  bp.get("/text-engrave/fonts", "list_text_engrave_fonts", list_text_engrave_fonts);
  bp.post("/duplicate-part", "duplicate_part", duplicate_part);
  bp.post("/split-part", "split_part", split_part);
  bp.post("/rotate-part", "rotate_part", rotate_part);
  bp.post("/mirror-part-horizontal", "mirror_part_horizontal", mirror_part_horizontal);
  bp.get("/library/sources", "get_library_sources", get_library_sources);
  bp.get("/library/browse", "browse_library", browse_library);
  bp.post("/library/add-parts", "add_library_parts", add_library_parts);
  bp.post("/prepare", "prepare", prepare);
  bp.post("/download-zip", "download_zip", download_zip);
  bp.post("/download-svg", "download_svg", download_svg);
  // The route is named generate_gcode but bound to generate_gcode_route, because generate_gcode is
  // the function that does the generating.
  bp.post("/gcode", "generate_gcode", generate_gcode_route);
  bp.post("/gcode-job/start", "gcode_job_start", gcode_job_start);
  // The pattern admits lowercase hex digits only, so job ids must be made of these or their
  // status, cancel and result routes cannot be reached.
  bp.get("/gcode-job/<job_id:[a-f0-9]+>/status", "gcode_job_status", gcode_job_status);
  bp.post("/gcode-job/<job_id:[a-f0-9]+>/cancel", "gcode_job_cancel", gcode_job_cancel);
  bp.get("/gcode-job/<job_id:[a-f0-9]+>/result", "gcode_job_result", gcode_job_result);
  bp.get("/gcode-result", "get_gcode_result", get_gcode_result);
  // One path carries three methods here, told apart by the verb; /gcode-result is arranged the
  // same way.
  bp.get("/nesting-sheets", "get_nesting_sheets", get_nesting_sheets);
  bp.post("/nesting-sheets", "set_nesting_sheets", set_nesting_sheets);
  bp.del("/nesting-sheets", "delete_nesting_sheets", delete_nesting_sheets);
  bp.post("/gcode-result", "set_gcode_result", set_gcode_result);
  bp.post("/sheet-autodetect-preview", "sheet_autodetect_preview", sheet_autodetect_preview);
  bp.post("/sheet-autodetect-add", "sheet_autodetect_add", sheet_autodetect_add);
  bp.del("/gcode-result", "clear_gcode_result", clear_gcode_result);
  // These add their routes to the same group, so they have to run before it is returned.
  register_camera_routes(bp);
  register_autoengrave_routes(bp);
  return bp;
}

}  // namespace views::NestApiView
