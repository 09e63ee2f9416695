#pragma once
// The nesting workspace's JSON API: the route group "views-NestApiView" under "/api".
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "platform/http/http.h"

namespace views::NestApiView {

// Font families offered for text engraving, each with its font files (regular, bold,
// italic, bold italic where the family has them). Fixed at start-up.
extern const Json TEXT_ENGRAVE_FONT_LIBRARY;

// ---- nesting hand-off ----

// Raised by the nesting preparation when the request cannot be nested; its text is shown.
struct NestPrepareError : std::runtime_error {
  explicit NestPrepareError(const std::string& what, int status = 400) : std::runtime_error(what), status(status) {}
  int status;  // of the reply
};
// The nesting workflow's preparation: (request, payload) -> map with "nesting_input_id".
using PrepareNestingInputFn = std::function<http::Awaitable<Json>(http::Request&, const Json&)>;
// Installed by the nesting workflow module; without one, POST /api/prepare answers 501.
void set_prepare_nesting_input(PrepareNestingInputFn fn);

// ---- downloads ----

// A download name safe for Content-Disposition and ZIP entries: no quotes, control
// characters, path separators or "..". Empty results give `fallback`.
std::string _safe_download_name(const std::string& name, const std::string& fallback = "Nesting_Sheet");
// An in-memory ZIP archive, every entry deflated, entries in the order given.
std::string _zip_entries(const std::vector<std::pair<std::string, std::string>>& entries);

// ---- saved layouts ----

// What a saved layout records of the parts it places (`placed`, their keys): the entry the
// nesting input recorded for each (`recorded`, an object by key), else the part as `list`
// (the part list) holds it now; the latter first, in the list's order, then the former in
// key order. Blocking (reads the parts' files).
Json _layout_parts(const std::set<std::string>& placed, const Json& recorded, const Json& list);

// ---- handlers ----

// The posted JSON body in place (bodies run to tens of megabytes); {} when it is empty or
// false.
const Json& body_or_empty(const http::Request& request);
// The same, for a route that wants an object: a body of another kind is the client's
// mistake, 400 "request body must be a JSON object", refused before anything reads it.
const Json& object_body(const http::Request& request);

http::Awaitable<http::Response> prepare(http::Request& request);
http::Awaitable<http::Response> download_zip(http::Request& request);
http::Awaitable<http::Response> download_svg(http::Request& request);
http::Awaitable<http::Response> generate_gcode_route(http::Request& request);
http::Awaitable<http::Response> gcode_job_start(http::Request& request);
http::Awaitable<http::Response> gcode_job_status(http::Request& request);
http::Awaitable<http::Response> gcode_job_cancel(http::Request& request);
http::Awaitable<http::Response> gcode_job_result(http::Request& request);
http::Awaitable<http::Response> get_gcode_result(http::Request& request);
http::Awaitable<http::Response> get_nesting_sheets(http::Request& request);
http::Awaitable<http::Response> set_nesting_sheets(http::Request& request);
http::Awaitable<http::Response> delete_nesting_sheets(http::Request& request);
http::Awaitable<http::Response> set_gcode_result(http::Request& request);
http::Awaitable<http::Response> clear_gcode_result(http::Request& request);

// The group with its routes in registration order.
http::Group make_nest_api_bp();

}  // namespace views::NestApiView
