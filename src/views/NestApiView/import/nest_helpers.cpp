#include "views/NestApiView/import/nest_helpers.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_import/part_svg_ops.h"

namespace views::nest_helpers {

namespace fs = std::filesystem;
using pyvalue::truthy;

namespace {

// The whole number of a value, "not set" counting as 1.
long long copies_of(const Json& v) { return truthy(v) ? pyvalue::to_int(v) : 1; }

const Json& list_of_objects(const Json& payload, const char* key, Json& empty) {
  if (!payload.contains(key) || !truthy(payload[key])) return empty;
  const Json& v = payload[key];
  if (!v.is_array()) throw TypeError(std::string("'") + key + "' must be a list");
  for (const auto& e : v)
    if (!e.is_object()) throw TypeError(std::string("entries of '") + key + "' must be objects");
  return v;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : pyvalue::str(v); }

Json get_or_null(const Json& obj, const std::string& key) {
  return obj.is_object() && obj.contains(key) ? obj[key] : Json(nullptr);
}

// Inside the parts folder after normalising; absolute names never are.
bool inside(const fs::path& folder, const std::string& name) {
  fs::path rel(name);
  if (rel.is_absolute() || name.empty()) return false;
  std::string base = fs::absolute(folder).lexically_normal().string();
  std::string p = fs::absolute(folder / rel).lexically_normal().string();
  if (!base.empty() && base.back() != '/') base += '/';
  return p.rfind(base, 0) == 0 && p.size() > base.size();
}

// What the nest takes of a part entry, or of a stored record nested as one: of a part its file,
// copies, grain lock, target width and sheet flag; of a custom sheet (`sheet`) the fields its
// record is made of (the preview comes of the file); in rectangular mode (`sheet_flag_only`)
// only whether it is a sheet, since the nest reads no more of one. Read as the import page
// shows them, so that a record and the page's copy of it compare equal; a value that does
// not convert stays as it is, for the preparation to refuse.
Json nest_view(const Json& rec, bool sheet, bool sheet_flag_only) {
  Json out = Json::object();
  out["is_sheet"] = truthy(get_or_null(rec, "is_sheet"));
  if (sheet_flag_only) return out;
  auto number = [](const Json& v) -> Json {
    try {
      return truthy(v) ? Json(pyvalue::to_float(v)) : Json(0.0);
    } catch (const std::exception&) {
      return v;
    }
  };
  Json qty = get_or_null(rec, "quantity");
  try {
    out["quantity"] = sheet ? std::max<long long>(1, copies_of(qty)) : copies_of(qty);
  } catch (const std::exception&) {
    out["quantity"] = sheet ? Json(1) : qty;
  }
  out["filename"] = get_or_null(rec, "filename");
  out["target_width"] = number(get_or_null(rec, "target_width"));
  if (!sheet) {
    out["grain_locked"] = truthy(get_or_null(rec, "grain_locked"));
    return out;
  }
  Json name = get_or_null(rec, "name"), om = get_or_null(rec, "offcut_mode");
  Json br = get_or_null(rec, "bed_reference"), sv = get_or_null(rec, "source_viewbox");
  out["name"] = truthy(name) ? name : Json(nullptr);
  out["width"] = number(get_or_null(rec, "width"));
  out["offcut_mode"] = truthy(om) ? text_of(om) : "individual";
  out["bed_reference"] = br.is_object() ? br : Json(nullptr);
  out["source_viewbox"] = sv.is_object() ? sv : Json(nullptr);
  return out;
}

// Whether the nest would take a stored record that a request listed: its file is there, and it
// is a sheet of a custom-sheet nest or a part with copies.
bool nested_if_listed(const Json& rec, bool custom, const fs::path& parts_dir) {
  const Json fname = get_or_null(rec, "filename");
  std::error_code ec;
  if (!fname.is_string() || !inside(parts_dir, fname.get<std::string>()) ||
      !fs::exists(parts_dir / fname.get<std::string>(), ec))
    return false;
  if (truthy(get_or_null(rec, "is_sheet"))) return custom;
  try {
    return copies_of(get_or_null(rec, "quantity")) > 0;
  } catch (const std::exception&) {
    return true;
  }
}

// A page's nest is made of its list and writes its quantities back: it is refused when its list
// differs from the stored one in anything the nest uses, as it would then nest, or put back,
// what another tab changed (a part deleted, turned, locked, given other copies or marked as a
// sheet there), or leave out a part added there. The page's own changes are saved before it
// nests, so its list and the stored one agree. It sends its sheets in `custom_sheets` in both
// modes, and in `known_part_ids` the parts it knew of without listing them (unreadable ones),
// so that a stored part it does not name was added since.
bool differs_from_stored(const Json& payload, const Json& req_parts, bool custom, const Json& stored,
                         const fs::path& parts_dir) {
  std::map<std::string, const Json*> by_id;
  for (const auto& p : stored)
    if (p.is_object() && truthy(get_or_null(p, "id"))) by_id.emplace(p["id"].dump(), &p);
  Json empty = Json::array();
  std::set<std::string> named;
  // An entry of the page's list that is not stored was deleted since; one stored otherwise.
  auto changed = [&](const Json& entry, bool sheet) {
    Json id = get_or_null(entry, "id");
    if (!truthy(id)) return false;
    named.insert(id.dump());
    auto it = by_id.find(id.dump());
    const bool flag_only = sheet && !custom;
    if (it == by_id.end()) return !flag_only;
    return !same_json(nest_view(entry, sheet, flag_only), nest_view(*it->second, sheet, flag_only));
  };
  for (const auto& p : req_parts)
    if (changed(p, false)) return true;
  for (const auto& s : list_of_objects(payload, "custom_sheets", empty))
    if (changed(s, true)) return true;
  std::set<std::string> known = named;
  if (Json ids = get_or_null(payload, "known_part_ids"); ids.is_array())
    for (const auto& id : ids) known.insert(id.dump());
  for (const auto& [id, rec] : by_id)
    if (!known.count(id) && nested_if_listed(*rec, custom, parts_dir)) return true;
  return false;
}

LocalStorage::LocalStorage& session_of(http::Request& request) {
  if (auto** cs = request.ctx.get<LocalStorage::LocalStorage*>("cs"); cs && *cs) return **cs;
  return LocalStorage::get_storage();
}

}  // namespace

double _to_float(const Json& value, double def) {
  auto v = pyvalue::try_to_float(value);
  return v ? *v : def;
}

fs::path nest_input_dir() { return project_store::get_storage_path() / "tmp" / "nest_input"; }

fs::path nest_input_parts_path(const std::string& id) { return nest_input_dir() / (id + ".parts.json"); }

http::Awaitable<Json> prepare_nesting_input(http::Request& request, const Json& payload) {
  if (!payload.is_object())
    throw NestPrepareError("Failed to prepare nesting input: the nest request must be a JSON object");
  Json empty = Json::array();
  const Json& req_parts = list_of_objects(payload, "parts", empty);
  auto num = [&](const char* key) { return _to_float(get_or_null(payload, key), 0.0); };
  const double sheet_width = num("sheet_width");
  const double sheet_height = num("sheet_height");
  const double border = num("border");
  const double spacing = num("spacing");
  std::string mode = "rectangular";
  if (Json m = get_or_null(payload, "nesting_mode"); truthy(m)) mode = pyvalue::lower(pyvalue::strip(text_of(m)));
  if (mode != "custom") mode = "rectangular";
  const bool custom = mode == "custom";

  // The part list is read and its quantities written back under the part-files lock (every
  // writer of the list holds it). Everything between, which grows with the project (a stat
  // and a digest of each part), runs on the pool too: the loop only hands it over.
  auto guard = co_await part_import::part_files_mutex().scoped();
  const fs::path parts_dir = project_store::parts_dir();
  const std::string* token_header = request.headers.find(project_store::kPageTokenHeader);
  const std::optional<std::string> token = token_header ? std::optional<std::string>(*token_header) : std::nullopt;
  Json sheets = Json::array();
  Json parts_data = Json::array();
  Json digests;
  co_await async::run_blocking([&] {
    Json stored = part_persistence::load_parts();
    const Json raster_map = part_persistence::load_raster_map();
    if (!stored.is_array()) throw TypeError("the part list is not a list");
    if (token)
      if (!project_store::shows_open_project(*token) || differs_from_stored(payload, req_parts, custom, stored, parts_dir))
        throw NestPrepareError(project_store::kStalePageError, 409);
    std::map<std::string, Json> width_by_id, width_by_name;
    for (const auto& p : stored) {
      if (!p.is_object()) continue;
      if (truthy(get_or_null(p, "id"))) width_by_id[p["id"].dump()] = get_or_null(p, "width");
      width_by_name[get_or_null(p, "filename").dump()] = get_or_null(p, "width");
    }

    std::set<std::string, std::less<>> sheet_ids;
    if (custom) {
      Json empty_sheets = Json::array();
      for (const auto& s : list_of_objects(payload, "custom_sheets", empty_sheets)) {
        long long qty = 1;
        try {
          qty = std::max<long long>(1, copies_of(get_or_null(s, "quantity")));
        } catch (const std::exception&) {
          qty = 1;
        }
        if (!truthy(get_or_null(s, "preview_svg"))) continue;
        Json id = get_or_null(s, "id");
        if (truthy(id)) sheet_ids.insert(id.dump());
        double scale = 1.0;
        try {
          Json tw = get_or_null(s, "target_width"), w = get_or_null(s, "width");
          if (truthy(tw) && truthy(w) && pyvalue::to_float(w) > 0) scale = pyvalue::to_float(tw) / pyvalue::to_float(w);
        } catch (const std::exception&) {
          scale = 1.0;
        }
        Json rec = Json::object();
        rec["id"] = id;
        Json name = get_or_null(s, "name"), fname = get_or_null(s, "filename");
        rec["name"] = truthy(name) ? name : truthy(fname) ? fname : Json("Custom sheet");
        rec["quantity"] = qty;
        Json om = get_or_null(s, "offcut_mode");
        rec["offcut_mode"] = truthy(om) ? text_of(om) : "individual";
        Json br = get_or_null(s, "bed_reference"), sv = get_or_null(s, "source_viewbox");
        rec["bed_reference"] = br.is_object() ? br : Json(nullptr);
        rec["source_viewbox"] = sv.is_object() ? sv : Json(nullptr);
        rec["svg_preview"] = s["preview_svg"];
        rec["scale"] = scale;
        sheets.push_back(std::move(rec));
      }
      if (sheets.empty()) throw NestPrepareError("Custom sheet mode requires at least one part marked as sheet.");
    }

    // Each requested part looks its raster up: by an index, since the map's own lookup walks
    // its keys.
    const JsonKeyIndex raster_by_key(raster_map);
    auto raster_of = [&](const std::string& key) {
      const Json* v = raster_by_key.find(key);
      return v ? *v : Json(nullptr);
    };
    for (const auto& p : req_parts) {
      Json fname = get_or_null(p, "filename");
      long long qty = copies_of(get_or_null(p, "quantity"));
      Json id = get_or_null(p, "id");
      if (custom) {
        if (truthy(get_or_null(p, "is_sheet"))) continue;
        if (truthy(id) && sheet_ids.count(id.dump())) continue;
      }
      if (!truthy(fname) || qty <= 0) continue;
      std::string name = text_of(fname);
      if (!inside(parts_dir, name)) continue;
      fs::path path = parts_dir / name;
      std::error_code ec;
      if (!fs::exists(path, ec)) continue;
      Json stored_w;
      if (truthy(id)) {
        auto it = width_by_id.find(id.dump());
        if (it != width_by_id.end()) stored_w = it->second;
      }
      if (!truthy(stored_w)) {
        auto it = width_by_name.find(fname.dump());
        stored_w = it != width_by_name.end() ? it->second : Json(nullptr);
      }
      double scale = 1.0;
      Json tw = get_or_null(p, "target_width");
      if (truthy(tw) && truthy(stored_w) && pyvalue::to_float(stored_w) > 0)
        scale = pyvalue::to_float(tw) / pyvalue::to_float(stored_w);
      Json raster;
      if (truthy(id)) raster = raster_of(text_of(id));
      if (!truthy(raster)) raster = raster_of(name);
      Json entry = Json::object();
      entry["path"] = path.string();
      entry["qty"] = qty;
      entry["scale"] = scale;
      entry["grain_locked"] = truthy(get_or_null(p, "grain_locked"));
      entry["part_id"] = id;
      entry["raster"] = raster;
      parts_data.push_back(std::move(entry));
    }
    if (parts_data.empty()) throw NestPrepareError("No valid parts available to assemble the nesting input.");
    // What each nested part is now, kept with the input: the layout made of it is compared
    // with the parts later, so a part turned or deleted meanwhile is never cut unsaid.
    auto key_of = [](const Json& e) {
      return truthy(e["part_id"]) ? pyvalue::str(e["part_id"]) : fs::path(e["path"].get<std::string>()).filename().string();
    };
    // the copies and the grain the layout is made with are the request's (the last entry of a key)
    std::map<std::string, const Json*> nested;
    for (const auto& e : parts_data) nested.insert_or_assign(key_of(e), &e);
    std::set<std::string> keys;
    for (const auto& [key, e] : nested) keys.insert(key);
    digests = part_persistence::part_digests(stored, keys);
    for (auto& [key, d] : digests.items())
      if (auto it = nested.find(key); it != nested.end()) {
        d["quantity"] = (*it->second)["qty"];
        d["grain_locked"] = (*it->second)["grain_locked"];
      }

    std::map<std::string, long long> qty_by_id;
    for (const auto& p : req_parts) {
      Json id = get_or_null(p, "id");
      if (truthy(id)) qty_by_id[id.dump()] = copies_of(get_or_null(p, "quantity"));
    }
    if (!qty_by_id.empty()) {
      for (auto& sp : stored) {
        if (!sp.is_object() || !sp.contains("id")) continue;
        auto it = qty_by_id.find(sp["id"].dump());
        if (it != qty_by_id.end()) sp["quantity"] = it->second;
      }
      part_persistence::save_parts(std::nullopt, stored);
    }
  });
  guard.release();

  const std::string id = part_import::uuid4();
  const fs::path in_dir = nest_input_dir();
  fs::create_directories(in_dir);
  const fs::path svg_path = in_dir / (id + ".svg");
  try {
    co_await async::run_blocking([&] {
      part_import::svg_ops::generate_combined_svg(parts_data, svg_path, sheet_width, sheet_height, border);
    });
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    throw NestPrepareError(std::string("Failed to generate nesting input: ") + e.what());
  }

  // The input's files, as large as the project, are written (and the work values freed) on
  // the pool.
  co_await async::run_blocking([&] {
    Json input_settings = Json::object();
    input_settings["sheet_width"] = sheet_width;
    input_settings["sheet_height"] = sheet_height;
    input_settings["spacing"] = spacing;
    input_settings["border"] = border;
    input_settings["nesting_mode"] = mode;
    input_settings["custom_sheets"] = custom ? std::move(sheets) : Json::array();
    {
      std::ofstream out(in_dir / (id + ".settings.json"), std::ios::binary | std::ios::trunc);
      out << json_text::dumps(input_settings);
      if (!out) throw std::runtime_error("cannot write the nesting input settings");
    }
    project_store::save_json(nest_input_parts_path(id), digests);
    Json latest = Json::object();
    for (const char* k : {"sheet_width", "sheet_height", "spacing", "border", "nesting_mode"}) latest[k] = input_settings[k];
    const fs::path nest_dir = project_store::nesting_dir();
    project_store::save_json(nest_dir / "settings.json", latest);
    project_store::save_json(nest_dir / "last_id.json", Json{{"id", id}});
    Json().swap(digests);
    Json().swap(parts_data);
  });
  session_of(request).set_session("last_nesting_id", id);

  co_return Json{{"nesting_input_id", id},
                 {"sheet_width", sheet_width},
                 {"sheet_height", sheet_height},
                 {"spacing", spacing},
                 {"border", border}};
}

}  // namespace views::nest_helpers
