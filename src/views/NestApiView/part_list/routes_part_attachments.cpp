// Engrave attachments of parts (raster, vector, text maps) and the text-engrave fonts. Each
// load-change-save runs on the worker pool under the part-files lock (attachment_maps.h).
#include <filesystem>

#include "platform/config/config.h"
#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_list/attachment_maps.h"
#include "views/NestApiView/part_list/part_list_routes.h"

namespace views::NestApiView {

namespace fs = std::filesystem;
using attachment_maps::Kind;
using attachment_maps::kKinds;
using http::Awaitable;
using http::Response;
using pyvalue::truthy;

namespace {

// A list field as the map stores it: no designs for a value that is not set, one design for
// a value that is no list.
Json as_stored(const Json& list) {
  if (!truthy(list)) return Json::array();
  return list.is_array() ? list : Json::array({list});
}

// Whether the page that sent `previous` was given the designs `map` holds for the part: the
// entry under its id, else the one under its file name (older projects kept them so), one
// design that is no list counting as a list of it. Compared in place: a list may hold
// megabytes of images.
bool page_saw(const Json& map, const std::string& key, const Json& filename, const Json& previous) {
  auto entry = map.find(key);
  if (entry == map.end() && filename.is_string()) entry = map.find(filename.get<std::string>());
  static const Json kNone = Json::array();
  const Json& shown = entry == map.end() ? kNone : *entry;
  const bool as_list = shown.is_array(), prev_list = previous.is_array();
  if (as_list && prev_list) return same_json(shown, previous);
  return same_json(as_list ? shown : Json::array({shown}), prev_list ? previous : as_stored(previous));
}

// Whether the part list holds a record whose id has the text form `key`, as the maps key it.
bool has_part(const Json& parts, const std::string& key) {
  if (!parts.is_array()) return false;
  for (const auto& rec : parts) {
    if (!rec.is_object()) continue;
    auto id = rec.find("id");
    if (id == rec.end()) continue;
    if (id->is_string() ? id->get_ref<const std::string&>() == key : pyvalue::str(*id) == key) return true;
  }
  return false;
}

Awaitable<Response> store(http::Request& request, const Kind& kind) {
  // The body is only read here: a copy of megabytes of designs would be made on the loop.
  static const Json kEmpty = Json::object(), kNull;
  const Json& body = request.json();
  const Json& data = truthy(body) ? body : kEmpty;
  if (!data.is_object()) throw http::BadRequest("the request body must be a JSON object");
  auto get = [&](const char* k) -> const Json& {
    auto it = data.find(k);
    return it == data.end() ? kNull : *it;
  };
  const Json &filename = get("filename"), &part_id = get("part_id"), &list = get(kind.field);
  // A page sends the list it changed; another tab's change since would be undone by it.
  const bool from_page = data.contains("previous");
  const Json& previous = get("previous");
  if (!truthy(filename) || !truthy(part_id)) co_return Response::json(Json{{"error", "Missing filename or part_id"}}, 400);
  if (part_id.is_array() || part_id.is_object()) throw TypeError("a part id cannot be a list or an object");
  // the maps are keyed by the id's text form
  const std::string key = part_id.is_string() ? part_id.get<std::string>() : pyvalue::str(part_id);
  enum class Outcome { Stored, Stale, NoPart };
  auto guard = co_await part_import::part_files_mutex().scoped();
  const Outcome outcome = co_await attachment_maps::run([&] {
    // A design for a part that is gone (another tab deleted or split it) would stay in the
    // map for good, attached to nothing.
    if (!has_part(part_persistence::load_parts(), key)) return Outcome::NoPart;
    Json m = kind.load(std::nullopt);
    if (!m.is_object()) throw TypeError("the attachment map is not an object");
    if (from_page && !page_saw(m, key, filename, previous)) return Outcome::Stale;
    if (!truthy(list))
      m.erase(key);
    else
      m[key] = as_stored(list);
    kind.save(std::nullopt, m);
    return Outcome::Stored;
  });
  if (outcome == Outcome::NoPart) co_return Response::json(Json{{"error", "Part not found"}}, 404);
  if (outcome == Outcome::Stale) co_return Response::json(Json{{"error", project_store::kStalePageError}}, 409);
  co_return Response::json(Json{{"success", true}});
}

}  // namespace

Awaitable<Response> update_part_raster(http::Request& request) { return store(request, kKinds[0]); }
Awaitable<Response> update_part_vector(http::Request& request) { return store(request, kKinds[1]); }
Awaitable<Response> update_part_text(http::Request& request) { return store(request, kKinds[2]); }

Awaitable<Response> get_part_attachments(http::Request&) {
  Json out = Json::object();
  out["success"] = true;
  {
    auto guard = co_await part_import::part_files_mutex().scoped();
    co_await attachment_maps::run([&out] {
      for (const Kind& kind : kKinds) {
        Json m = kind.load(std::nullopt);
        out[kind.name] = m.is_object() ? std::move(m) : Json::object();
      }
    });
  }
  co_return co_await Response::json_off_loop(std::move(out));
}

Awaitable<Response> list_text_engrave_fonts(http::Request&) {
  // the application folder's www, the one the server serves, not the working folder's
  const fs::path dir = fs::path(config::current().BASE_PATH) / "www" / "lib" / "fonts" / "text-engrave";
  Json fonts = Json::array();
  std::error_code ec;
  for (auto it = TEXT_ENGRAVE_FONT_LIBRARY.begin(); it != TEXT_ENGRAVE_FONT_LIBRARY.end(); ++it)
    for (const auto& file : it.value())
      if (fs::exists(dir / file.get<std::string>(), ec)) {
        fonts.push_back(it.key());
        break;
      }
  Json out = Json::object();
  out["success"] = true;
  out["fonts"] = fonts;
  out["fonts_dir"] = "www/lib/fonts/text-engrave";
  co_return Response::json(out);
}

}  // namespace views::NestApiView
