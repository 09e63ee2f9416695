// POST /api/duplicate-part: a second record of one part with attachments of its own. No
// file is copied; the list and then the maps are changed on the pool under the part-files
// lock, as every writer of them is.
#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_list/attachment_maps.h"
#include "views/NestApiView/part_list/part_list_routes.h"

namespace views::NestApiView {

using http::Awaitable;
using http::Response;
using pyvalue::truthy;

Awaitable<Response> duplicate_part(http::Request& request) {
  const Json& body = request.json();
  const Json& data = pyvalue::or_empty_object(body);
  if (!data.is_object()) throw http::BadRequest("the request body must be a JSON object");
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

  Json out = Json::object();
  out["success"] = true;
  out["part"] = *copy;
  co_await attachment_maps::run([&] {
    for (const auto& k : attachment_maps::kKinds) {
      Json m = k.load(std::nullopt);
      Json entry = Json::array();
      // map keys are texts: an id of another type names no entry
      if (m.is_object() && id.is_string() && m.contains(id.get<std::string>())) {
        entry = m[id.get<std::string>()];
        m[new_id] = entry;
        k.save(std::nullopt, m);
      }
      out[k.field] = std::move(entry);
    }
  });
  co_return co_await Response::json_off_loop(std::move(out));
}

}  // namespace views::NestApiView
