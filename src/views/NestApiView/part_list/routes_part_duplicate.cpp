// POST /api/duplicate-part: a second record of one part with attachments of its own. No
// file is copied; the list is changed on the pool under the part-files lock, as every
// writer of it is, and the maps on the loop while the lock is still held.
#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_list/part_list_routes.h"

namespace views::NestApiView {

using http::Awaitable;
using http::Response;
using pyvalue::truthy;

Awaitable<Response> duplicate_part(http::Request& request) {
  const Json& body = request.json();
  Json data = truthy(body) ? body : Json::object();
  if (!data.is_object()) throw TypeError("the request body must be a JSON object");
  Json id = data.contains("id") ? data["id"] : Json(nullptr);
  if (!truthy(id)) co_return Response::json(Json{{"error", "No source part ID provided"}}, 400);
  project_store::parts_dir();
  const std::string new_id = part_import::uuid4();
  std::optional<Json> copy;
  auto guard = co_await part_import::part_files_mutex().scoped();
  co_await part_import::update_parts_locked([&](Json& parts) {
    if (!parts.is_array()) throw TypeError("the part list is not a list");
    size_t at = parts.size();
    for (size_t i = 0; i < parts.size(); ++i)
      if (parts[i].is_object() && parts[i].contains("id") && parts[i]["id"] == id) {
        at = i;
        break;
      }
    if (at == parts.size()) return false;
    copy = parts[at];
    auto value = [&](const char* k) { return copy->contains(k) ? (*copy)[k] : Json(nullptr); };
    Json base = truthy(value("name")) ? value("name") : truthy(value("filename")) ? value("filename") : Json("Part");
    (*copy)["id"] = new_id;
    (*copy)["name"] = pyvalue::str(base) + " (copy)";
    parts.insert(parts.begin() + static_cast<long>(at) + 1, *copy);
    return true;
  });
  if (!copy) co_return Response::json(Json{{"error", "Source part not found"}}, 404);

  struct Kind {
    Json (*load)(const part_persistence::Dir&);
    void (*save)(const part_persistence::Dir&, const Json&);
    const char* reply;
  } kinds[] = {{part_persistence::load_raster_map, part_persistence::save_raster_map, "rasters"},
               {part_persistence::load_vector_map, part_persistence::save_vector_map, "vectors"},
               {part_persistence::load_text_map, part_persistence::save_text_map, "texts"}};
  Json out = Json::object();
  out["success"] = true;
  out["part"] = *copy;
  for (const auto& k : kinds) {
    Json m = k.load(std::nullopt);
    Json entry = Json::array();
    // map keys are texts: an id of another type names no entry
    if (m.is_object() && id.is_string() && m.contains(id.get<std::string>())) {
      entry = m[id.get<std::string>()];
      m[new_id] = entry;
      k.save(std::nullopt, m);
    }
    out[k.reply] = entry;
  }
  co_return Response::json(out);
}

}  // namespace views::NestApiView
