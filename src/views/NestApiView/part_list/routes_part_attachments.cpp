// Engrave attachments of parts (raster, vector, text maps) and the text-engrave fonts. Each
// load-change-save runs on the worker pool under the part-files lock (attachment_maps.h).
#include <filesystem>

#include "platform/config/config.h"
#include "common/errors.h"
#include "common/pyvalue.h"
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
  if (!truthy(filename) || !truthy(part_id)) co_return Response::json(Json{{"error", "Missing filename or part_id"}}, 400);
  if (part_id.is_array() || part_id.is_object()) throw TypeError("a part id cannot be a list or an object");
  // the maps are keyed by the id's text form
  const std::string key = part_id.is_string() ? part_id.get<std::string>() : pyvalue::str(part_id);
  auto guard = co_await part_import::part_files_mutex().scoped();
  co_await attachment_maps::run([&] {
    Json m = kind.load(std::nullopt);
    if (!m.is_object()) throw TypeError("the attachment map is not an object");
    if (!truthy(list))
      m.erase(key);
    else
      m[key] = list.is_array() ? list : Json::array({list});
    kind.save(std::nullopt, m);
  });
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
