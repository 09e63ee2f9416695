// Field edits of the part list and deletion. No file of a part is touched, but the list's
// load, change and save run on the pool under the part-files lock, as every writer of the
// list does, so an upload's save never loses an edit made meanwhile.
#include <cmath>
#include <filesystem>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_list/part_list_routes.h"

namespace views::NestApiView {

namespace fs = std::filesystem;
using http::Awaitable;
using http::Response;
using pyvalue::truthy;

namespace {

Response refuse(const std::string& message, int status = 400) {
  return Response::json(Json{{"error", message}}, status);
}

// The body in place: a copy of a large one would be made on the loop.
const Json& body_of(http::Request& request) {
  // Returned by reference, so it must not be used after the request is gone. The handlers copy the
  // fields they need with get before they first suspend.
  const Json& data = pyvalue::or_empty_object(request.json());
  if (!data.is_object()) throw http::BadRequest("the request body must be a JSON object");
  return data;
}

// A missing key and an explicit null both come back as null, which lets the handlers refuse both
// with one test.
Json get(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// Ids are compared as JSON values, with no conversion to text. If an id occurs twice, the first
// record wins. The pointer leads into the list itself, so it is good only until records are added,
// removed or moved; null means no match.
Json* first_with_id(Json& parts, const Json& id) {
  if (!parts.is_array()) throw TypeError("the part list is not a list");
  for (auto& rec : parts)
    if (rec.is_object() && get(rec, "id") == id) return &rec;
  return nullptr;
}

}  // namespace

Awaitable<Response> update_part_qty(http::Request& request) {
  const Json& data = body_of(request);
  Json id = get(data, "id"), qty = get(data, "quantity");
  // Quantity is tested for null and not for truthiness, so a quantity of 0 gets through, while an
  // id of 0 or "" is refused.
  if (!truthy(id) || qty.is_null()) co_return refuse("Missing ID or quantity");
  bool found = false;
  co_await part_import::update_parts([&](Json& parts) {
    Json* rec = first_with_id(parts, id);
    // The assignment inside the condition sets the outer flag, which picks between 404 and success
    // after the await. The quantity is converted only once a record matched, so an unknown id
    // gives 404 whatever the quantity holds.
    if ((found = rec != nullptr)) (*rec)["quantity"] = pyvalue::to_int(qty);
    return found;
  });
  if (!found) co_return refuse("Part not found", 404);
  co_return Response::json(Json{{"success", true}});
}

Awaitable<Response> update_part_grain_lock(http::Request& request) {
  const Json& data = body_of(request);
  Json id = get(data, "id"), v = get(data, "grain_locked");
  // False is a valid request here, the one that unlocks the grain, so only null counts as missing.
  if (!truthy(id) || v.is_null()) co_return refuse("Missing id or grain_locked");
  bool found = false;
  co_await part_import::update_parts([&](Json& parts) {
    Json* rec = first_with_id(parts, id);
    // Stored as a plain boolean: a 1 in the request becomes true and a 0 becomes false.
    if ((found = rec != nullptr)) (*rec)["grain_locked"] = truthy(v);
    return found;
  });
  if (!found) co_return refuse("Part not found", 404);
  co_return Response::json(Json{{"success", true}});
}

Awaitable<Response> update_part_sheet(http::Request& request) {
  const Json& data = body_of(request);
  Json id = get(data, "id"), v = get(data, "is_sheet");
  if (!truthy(id) || v.is_null()) co_return refuse("Missing id or is_sheet");
  bool found = false;
  co_await part_import::update_parts([&](Json& parts) {
    Json* rec = first_with_id(parts, id);
    if ((found = rec != nullptr)) (*rec)["is_sheet"] = truthy(v);
    return found;
  });
  if (!found) co_return refuse("Part not found", 404);
  Json out = Json::object();
  out["success"] = true;
  out["id"] = id;
  // The same truth value the record was given, not the raw input, so the page shows what was
  // stored.
  out["is_sheet"] = truthy(v);
  co_return Response::json(out);
}

Awaitable<Response> update_part_scale(http::Request& request) {
  const Json& data = body_of(request);
  Json id = get(data, "id"), v = get(data, "target_width");
  if (!truthy(id) || v.is_null()) co_return refuse("Missing id or target_width");
  // Converted before the list is loaded, so an unusable width gives 400 even when the id names no
  // part.
  std::optional<double> width = pyvalue::try_to_float(v);
  // NaN or infinity would be written into parts.json
  if (!width || !std::isfinite(*width)) co_return refuse("Invalid target_width");
  bool found = false;
  co_await part_import::update_parts([&](Json& parts) {
    Json* rec = first_with_id(parts, id);
    if ((found = rec != nullptr)) (*rec)["target_width"] = *width;
    return found;
  });
  if (!found) co_return refuse("Part not found", 404);
  Json out = Json::object();
  out["success"] = true;
  out["id"] = id;
  out["target_width"] = *width;
  co_return Response::json(out);
}

Awaitable<Response> delete_part(http::Request& request) {
  const Json& data = body_of(request);
  Json id = get(data, "id");
  if (!truthy(id)) co_return refuse("No part ID provided");
  // The text "all" is reserved: it empties the list and is never looked up as a part id.
  if (id == "all") {
    {
      // No read, yet the lock: a save on the pool would otherwise bring the parts back.
      auto guard = co_await part_import::part_files_mutex().scoped();
      co_await async::run_blocking([] { part_persistence::save_parts(std::nullopt, Json::array()); });
    }
    fs::path last = project_store::nesting_dir() / "last_results.json";
    // The status is taken without following links, so a symbolic link is itself removed and its
    // target stays. A missing file or a directory matches neither test and is left alone.
    if (fs::is_regular_file(fs::symlink_status(last)) || fs::is_symlink(fs::symlink_status(last))) fs::remove(last);
  } else {
    co_await part_import::update_parts([&](Json& parts) {
      if (!parts.is_array()) throw TypeError("the part list is not a list");
      Json kept = Json::array();
      // Unlike the edits, this drops every record with the id, not just the first: deleting "a"
      // from a, b, a leaves b. Entries that are not objects are kept, and the order of the rest
      // does not change.
      for (auto& rec : parts)
        if (!(rec.is_object() && get(rec, "id") == id)) kept.push_back(std::move(rec));
      parts = std::move(kept);
      // True even when nothing matched, and no flag is kept, so deleting an id that is already
      // gone still answers success.
      return true;
    });
  }
  co_return Response::json(Json{{"success", true}});
}

}  // namespace views::NestApiView
