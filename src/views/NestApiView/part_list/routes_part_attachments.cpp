// Engrave attachments of parts (raster, vector, text maps) and the text-engrave fonts. Each
// load-change-save runs on the loop without a suspension in between.
#include <filesystem>

#include "platform/config/config.h"
#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/part_list/part_list_routes.h"

namespace views::NestApiView {

namespace fs = std::filesystem;
using http::Awaitable;
using http::Response;
using pyvalue::truthy;

namespace {

struct MapKind {
  Json (*load)(const part_persistence::Dir&);
  void (*save)(const part_persistence::Dir&, const Json&);
  const char* field;
};

const MapKind kRaster{part_persistence::load_raster_map, part_persistence::save_raster_map, "rasters"};
const MapKind kVector{part_persistence::load_vector_map, part_persistence::save_vector_map, "vectors"};
const MapKind kText{part_persistence::load_text_map, part_persistence::save_text_map, "texts"};

Awaitable<Response> store(http::Request& request, const MapKind& kind) {
  const Json& body = request.json();
  Json data = truthy(body) ? body : Json::object();
  if (!data.is_object()) throw TypeError("the request body must be a JSON object");
  auto get = [&](const char* k) { return data.contains(k) ? data[k] : Json(nullptr); };
  Json filename = get("filename"), part_id = get("part_id"), list = get(kind.field);
  if (!truthy(filename) || !truthy(part_id)) co_return Response::json(Json{{"error", "Missing filename or part_id"}}, 400);
  if (part_id.is_array() || part_id.is_object()) throw TypeError("a part id cannot be a list or an object");
  // the maps are keyed by the id's text form
  const std::string key = part_id.is_string() ? part_id.get<std::string>() : pyvalue::str(part_id);
  Json m = kind.load(std::nullopt);
  if (!m.is_object()) throw TypeError("the attachment map is not an object");
  if (!truthy(list))
    m.erase(key);
  else
    m[key] = list.is_array() ? list : Json::array({list});
  kind.save(std::nullopt, m);
  co_return Response::json(Json{{"success", true}});
}

}  // namespace

Awaitable<Response> update_part_raster(http::Request& request) { return store(request, kRaster); }
Awaitable<Response> update_part_vector(http::Request& request) { return store(request, kVector); }
Awaitable<Response> update_part_text(http::Request& request) { return store(request, kText); }

Awaitable<Response> get_part_attachments(http::Request&) {
  Json out = Json::object();
  out["success"] = true;
  for (auto [kind, name] : {std::pair{&kRaster, "raster_map"}, {&kVector, "vector_map"}, {&kText, "text_map"}}) {
    Json m = kind->load(std::nullopt);
    out[name] = m.is_object() ? m : Json::object();
  }
  co_return Response::json(out);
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
