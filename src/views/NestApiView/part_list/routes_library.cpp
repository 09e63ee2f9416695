// GET /api/library/sources, GET /api/library/browse and POST /api/library/add-parts. The
// library folders are only read. Copying and importing run on the worker pool under the
// part-files lock; the part list is then loaded, appended to and saved on the loop without
// a suspension in between.
#include <filesystem>
#include <set>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "utils/library_scanner/library_scanner.h"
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

Response refuse(const std::string& message) { return Response::json(Json{{"error", message}}, 400); }

Json field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// A value as text: "" for anything false by truthiness, else its text form.
std::string text_of(const Json& v) {
  if (!truthy(v)) return {};
  return v.is_string() ? v.get<std::string>() : pyvalue::str(v);
}
std::string trimmed(const Json& v) { return pyvalue::strip(text_of(v)); }

// The library section of settings.json, read anew on every request ({} when unusable).
Json library_settings() {
  Json s = project_store::load_json(project_store::settings_path(), Json::object());
  Json section = field(s, "library_settings");
  return section.is_object() ? section : Json::object();
}

Json sources_of(const Json& section) {
  Json s = field(section, "sources");
  return s.is_array() ? s : Json::array();
}

bool scan_subdirectories(const Json& section) {
  return section.contains("scan_subdirectories") ? truthy(section["scan_subdirectories"]) : true;
}

// The first stored source whose name is the requested one (or, when none is requested, the
// stored active one); nullopt when there is none.
std::optional<Json> select_source(const Json& section, const std::string& requested) {
  const std::string wanted = requested.empty() ? trimmed(field(section, "active_source")) : requested;
  for (const auto& s : sources_of(section)) {
    if (!s.is_object() || !truthy(field(s, "name")) || !truthy(field(s, "path"))) continue;
    if (text_of(s["name"]) == wanted) return s;
  }
  return std::nullopt;
}

void remove_if_empty(const fs::path& p) {
  std::error_code ec;
  if (fs::file_size(p, ec) == 0 && !ec) fs::remove(p, ec);
}

// Copies the library file as "<stem>_<8 hex><ext>" with its modification time and
// permission bits. A name already there draws new digits: no part's file is replaced.
std::string copy_into_project(const fs::path& library_file, const fs::path& dir, part_import::PartFilesJournal& journal) {
  const std::string name = library_file.filename().string();
  const std::string ext = part_import::extension_of(name);
  const std::string stem = part_import::stem_of(name);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string hex;
    for (char c : part_import::uuid4())
      if (c != '-') hex += c;
    const std::string copy = stem + "_" + hex.substr(0, 8) + ext;
    const std::string got = part_import::claim_name(dir, copy, {}, {}, nullptr, &journal);
    if (got != copy) {
      std::error_code ec;  // a numbered name instead: give it back and draw again
      fs::remove(dir / got, ec);
      continue;
    }
    try {
      fs::copy_file(library_file, dir / copy, fs::copy_options::overwrite_existing);
      fs::permissions(dir / copy, fs::status(library_file).permissions(), fs::perm_options::replace);
      fs::last_write_time(dir / copy, fs::last_write_time(library_file));
    } catch (...) {
      remove_if_empty(dir / copy);
      throw;
    }
    return copy;
  }
  throw std::runtime_error("No free file name for " + name);
}

// A library bitmap is traced into an SVG part as an upload is: the record names the trace,
// and "<trace>.meta.json" keeps the pixel size for the raster preview.
Json import_bitmap(const fs::path& dir, const std::string& copy, const std::string& library_name, int64_t quantity,
                   const std::set<std::string>& named, part_import::PartFilesJournal& journal) {
  auto taken = [&named](const std::string& n) { return named.count(n) > 0; };
  const std::string trace =
      part_import::claim_name(dir, part_import::stem_of(copy) + ".svg", {".meta.json"}, taken, nullptr, &journal);
  const part_import::Measurement m = part_import::trace_bitmap(dir / copy, dir, trace);
  Json issues = part_import::issues_json(m.validation);
  if (!m.validation.success) throw std::runtime_error(part_import::invalid_geometry_message(issues));
  Json rec = part_import::part_record(library_name, trace, m, quantity);
  rec["svg_preview"] = m.svg_preview;
  rec["issues"] = issues;
  return rec;
}

struct ItemOutcome {
  std::optional<Json> record;  // the full record of an added part
  std::optional<Json> error;   // or the item's error entry
};

// Blocking: copies and imports every usable item in order, noting each file it makes.
std::vector<ItemOutcome> add_items(const std::string& root, const Json& items, const fs::path& dir,
                                   const std::set<std::string>& named, const cancel::Token& stop,
                                   part_import::PartFilesJournal& journal) {
  std::vector<ItemOutcome> out;
  for (const auto& item : items) {
    stop.throw_if_stopped();
    if (!item.is_object()) continue;
    const std::string rel = trimmed(field(item, "path"));
    if (rel.empty()) continue;
    try {
      const fs::path file = library_scanner::resolve_library_part_path(root, rel);
      const std::string library_name = file.filename().string();
      const std::string copy = copy_into_project(file, dir, journal);
      const Json q = field(item, "quantity");
      const int64_t quantity =
          std::max<int64_t>(1, q.is_null() ? library_scanner::parse_default_quantity(library_name) : pyvalue::to_int(q));
      const std::string ext = part_import::extension_of(copy);
      const bool bitmap = ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp";
      Json rec = bitmap ? import_bitmap(dir, copy, library_name, quantity, named, journal)
                        : part_import::_process_part_file((dir / copy).string(), library_name, copy, quantity, stop,
                                                          &journal);
      out.push_back({std::move(rec), std::nullopt});
    } catch (const cancel::Stopped&) {
      throw;
    } catch (const std::exception& e) {
      out.push_back({std::nullopt, Json{{"path", rel}, {"error", e.what()}}});
    }
  }
  return out;
}

std::set<std::string> named_files(const Json& parts) {
  std::set<std::string> out;
  if (!parts.is_array()) return out;
  for (const auto& p : parts)
    for (const char* k : {"filename", "original_filename"})
      if (p.is_object() && p.contains(k) && p[k].is_string()) out.insert(p[k].get<std::string>());
  return out;
}

}  // namespace

Awaitable<Response> get_library_sources(http::Request&) {
  const Json section = library_settings();
  Json list = Json::array();
  for (const auto& s : sources_of(section)) {
    if (!s.is_object()) continue;
    const std::string name = trimmed(field(s, "name")), path = trimmed(field(s, "path"));
    if (name.empty() || path.empty()) continue;
    std::error_code ec;
    const bool exists = fs::exists(library_scanner::expand_user_path(path), ec);
    list.push_back(Json{{"name", name}, {"path", path}, {"exists", exists && !ec}});
  }
  std::string active = trimmed(field(section, "active_source"));
  if (!active.empty()) {
    bool listed = false;
    for (const auto& e : list) listed = listed || e["name"] == active;
    if (!listed) active.clear();
  }
  if (active.empty() && !list.empty()) active = list[0]["name"].get<std::string>();
  Json out = Json::object();
  out["success"] = true;
  out["sources"] = std::move(list);
  out["active_source"] = active;
  out["scan_subdirectories"] = scan_subdirectories(section);
  co_return Response::json(out);
}

Awaitable<Response> browse_library(http::Request& request) {
  const Json section = library_settings();
  std::optional<Json> source = select_source(section, pyvalue::strip(request.arg_or("source")));
  if (!source) co_return refuse("Library source not configured.");
  const std::string root = trimmed((*source)["path"]);
  const bool recursive = scan_subdirectories(section);
  // the walk reads a whole folder tree: off the loop
  auto job = [root, recursive] { return library_scanner::scan_library(root, recursive); };
  Json scan = co_await async::run_blocking(job);
  Json out = Json::object();
  out["success"] = true;
  out["source"] = Json{{"name", (*source)["name"]}, {"path", root}};
  out["scan"] = std::move(scan);
  co_return Response::json(out);
}

Awaitable<Response> add_library_parts(http::Request& request) {
  const Json& body = request.json();
  const Json& data = pyvalue::or_empty_object(body);
  if (!data.is_object()) throw http::BadRequest("the request body must be a JSON object");
  const Json items = field(data, "items").is_array() ? data["items"] : Json::array();
  if (items.empty()) co_return refuse("No library items selected.");
  const Json section = library_settings();
  std::optional<Json> source = select_source(section, trimmed(field(data, "source")));
  if (!source) co_return refuse("Library source not configured.");
  const std::string root = trimmed((*source)["path"]);

  auto guard = co_await part_import::part_files_mutex().scoped();
  const fs::path dir = project_store::parts_dir();
  Json parts = part_persistence::load_parts();
  if (!parts.is_array()) throw TypeError("the part list is not a list");
  const std::set<std::string> named = named_files(parts);
  // Every file the import makes is noted, so a start-up after a kill removes those no record
  // names; dropped once the list is saved (or the request failed).
  part_import::PartFilesJournal journal(dir);
  auto job = [root, items, dir, named, &journal, stop = request.stop] {
    return add_items(root, items, dir, named, stop, journal);
  };
  std::vector<ItemOutcome> outcomes = co_await async::run_blocking(job);

  // From here on nothing suspends: the list is read again, appended to and saved in one step.
  parts = part_persistence::load_parts();
  if (!parts.is_array()) throw TypeError("the part list is not a list");
  Json added = Json::array(), errors = Json::array();
  for (auto& o : outcomes) {
    if (o.error) {
      errors.push_back(std::move(*o.error));
      continue;
    }
    Json stored = Json::object();
    for (const char* k : {"id", "name", "filename", "width", "height", "fit_width", "fit_height", "subpart_count",
                          "quantity"})
      stored[k] = field(*o.record, k);
    stored["is_sheet"] = false;
    stored["status"] = "success";
    parts.push_back(std::move(stored));
    added.push_back(std::move(*o.record));
  }
  part_persistence::save_parts(std::nullopt, parts);
  Json out = Json::object();
  out["success"] = true;
  out["added_parts"] = std::move(added);
  out["errors"] = std::move(errors);
  co_return Response::json(out);
}

}  // namespace views::NestApiView
