#include "views/NestView/NestView.h"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/async/async.h"
#include "platform/image/image.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/preview_cache.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/FleetView/connection_context.h"
#include "views/FleetView/fleet.h"
#include "views/NestApiView/model_import/model_import.h"
#include "views/NestApiView/import/nest_helpers.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_import/part_svg_ops.h"
#include "views/SettingsView/settings_store.h"
#include "platform/files/regular_file.h"

namespace views::NestView {

namespace fs = std::filesystem;
using http::Awaitable;
using http::Request;
using http::Response;
using pyvalue::truthy;
using templates::Value;

namespace {

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : pyvalue::str(v); }

Json get_or_null(const Json& obj, const std::string& key) {
  return obj.is_object() && obj.contains(key) ? obj[key] : Json(nullptr);
}

// The general settings section; a settings file that is valid JSON but no record is an
// error, not the defaults.
Json general_section() {
  auto s = SettingsView::settings_file_snapshot();
  if (!s->is_object()) throw TypeError("settings.json is not a JSON object");
  Json g = get_or_null(*s, "general_settings");
  return g.is_object() ? g : Json::object();
}

std::string units_of(const Json& general) {
  Json units = get_or_null(general, "units");
  if (!truthy(units)) units = "mm";
  return pyvalue::lower(pyvalue::strip(text_of(units))) == "in" ? "in" : "mm";
}

// What the pages read of settings.json, kept while the settings cache hands out the same
// record (it reads the file again only when the file changed). One per thread (the loop's
// in the server): no lock.
struct PageSettings {
  std::shared_ptr<const Json> snapshot;
  std::string units;
  bool fleet = false;
};

using Settings = std::shared_ptr<const Json>;

// Each page takes one snapshot of settings.json for all it reads of it.
const PageSettings& page_settings(Settings s) {
  thread_local PageSettings memo;
  if (memo.snapshot == s) return memo;
  if (!s->is_object()) throw TypeError("settings.json is not a JSON object");
  static const Json kEmpty = Json::object();
  auto g = s->find("general_settings");
  memo.units = units_of(g != s->end() && g->is_object() ? *g : kEmpty);
  memo.fleet = FleetView::fleet_mode_enabled(*s);
  memo.snapshot = std::move(s);
  return memo;
}

std::string read_file(const fs::path& p) {
  regular_file::Stream in(p);
  if (!in) throw std::runtime_error("cannot open " + p.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The settings file of the nesting input last shown, kept while the file's identity
// (path, device, inode, size, modification and change times) stays the same: the page is
// reloaded often and the file changes only when the input is prepared again. A file
// changed less than kSettledSeconds before it was read is read again next time, since a
// write within the same clock tick leaves its times as they were.
constexpr long kSettledSeconds = 2;

struct InputSettingsMemo {
  std::string path;
  struct stat st {};
  bool settled = false;
  std::shared_ptr<const Json> loaded;
};

InputSettingsMemo& input_settings_memo() {
  thread_local InputSettingsMemo memo;
  return memo;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::shared_ptr<const Json> cached_input_settings(const std::string& file, const struct stat& st) {
  const InputSettingsMemo& m = input_settings_memo();
  if (m.loaded && m.settled && m.path == file && same_file(m.st, st)) return m.loaded;
  return nullptr;
}

// `st` was taken before the read: a change during the read shows as another identity.
std::shared_ptr<const Json> keep_input_settings(const std::string& file, const struct stat& st, Json loaded) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  InputSettingsMemo& m = input_settings_memo();
  m.path = file;
  m.st = st;
  m.settled = st.st_mtim.tv_sec + kSettledSeconds < now.tv_sec && st.st_ctim.tv_sec + kSettledSeconds < now.tv_sec;
  m.loaded = std::make_shared<const Json>(std::move(loaded));
  return m.loaded;
}

// The nesting input folder (NestApiView's), made again only when the storage folder changes.
const fs::path& input_dir() {
  thread_local std::string storage;
  thread_local fs::path dir;
  const fs::path now = project_store::get_storage_path();
  if (dir.empty() || now.native() != storage) {
    dir = nest_helpers::nest_input_dir();
    storage = now.native();
  }
  return dir;
}

bool lies_inside(const fs::path& folder, const fs::path& file) {
  std::string base = fs::absolute(folder).lexically_normal().string();
  std::string p = fs::absolute(file).lexically_normal().string();
  if (base.empty() || base.back() != '/') base += '/';
  return p.rfind(base, 0) == 0;
}

LocalStorage::LocalStorage& session_of(Request& request) {
  if (auto** cs = request.ctx.get<LocalStorage::LocalStorage*>("cs"); cs && *cs) return **cs;
  return LocalStorage::get_storage();
}

bool step_upload_enabled() {
  try {
    return model_import::is_step_upload_enabled();
  } catch (...) {
    return false;
  }
}

Value V(Json j) { return Value(std::move(j)); }

Awaitable<std::shared_ptr<const Json>> conn_state_shared(const PageServices& services, Settings settings);

std::string display_units(const Settings& settings) { return page_settings(settings).units; }

bool fleet_enabled(const PageServices& services, const Settings& settings) {
  if (services.fleet_settings) return _fleet_enabled_for_template(services);
  try {
    return page_settings(settings).fleet;
  } catch (...) {
    return false;
  }
}

// True when a number inside `v` is not finite (JSON texts cannot carry one; the page's
// data must not either). Iterative: records may nest deeply.
bool has_non_finite(const Json& v) {
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    if (j->is_number_float() && !std::isfinite(j->get<double>())) return true;
    if (j->is_structured())
      for (const auto& c : *j) todo.push_back(&c);
  }
  return false;
}

// `v` with every number that is not finite replaced by null.
Json finite_copy(const Json& v) {
  Json out = v;
  if (!has_non_finite(out)) return out;
  std::vector<Json*> todo{&out};
  while (!todo.empty()) {
    Json* j = todo.back();
    todo.pop_back();
    if (j->is_number_float() && !std::isfinite(j->get<double>())) *j = nullptr;
    if (j->is_structured())
      for (auto& c : *j) todo.push_back(&c);
  }
  return out;
}

// The three attachment maps (raster, vector, text), each with an index of its keys: every
// listed part looks itself up in all three.
struct AttachmentMaps {
  AttachmentMaps() = default;
  AttachmentMaps(const AttachmentMaps&) = delete;  // the index points into `maps`
  AttachmentMaps& operator=(const AttachmentMaps&) = delete;
  Json maps[3];
  JsonKeyIndex index[3];
  void build_index() {
    for (int i = 0; i < 3; ++i) index[i] = JsonKeyIndex(maps[i]);
  }
};

Json attachments(const JsonKeyIndex& map, const Json& part_id, const Json& filename) {
  const Json* found = part_id.is_string() ? map.find(part_id.get_ref<const std::string&>()) : nullptr;
  if (!found && filename.is_string()) found = map.find(filename.get_ref<const std::string&>());
  Json v = found ? *found : Json::array();
  return finite_copy(v.is_array() ? v : Json::array({v}));
}

// The page prints sizes through to_display_units and round: numbers, booleans and numeric
// texts.
bool printable_size(const Json& rec, const char* key) {
  return !rec.contains(key) || pyvalue::try_to_float(rec[key]).has_value();
}

// The preview of a part file, kept by content like the DXF and SVG previews. Sheets that
// autodetection wrote are shown as they are (made safe). A sheet's preview is whole, as the
// nest takes a custom sheet's shape from it; a part's drawing is drawn at the page's
// resolution.
std::string preview_of(const fs::path& path, const std::string& filename, bool is_sheet, bool auto_sheet,
                       const Json& settings) {
  const std::string ext = part_import::extension_of(part_import::last_component(filename));
  if (ext == ".svg" && auto_sheet) {
    const std::string bytes = read_file(path);
    auto key = dxf_processor::preview_cache::key_for("sheet", path.string(), bytes);
    return dxf_processor::preview_cache::preview(key, [&](bool&) {
      return part_import::svg_ops::sanitize_svg_text(pyvalue::decode_utf8_replace(bytes));
    });
  }
  if (ext == ".svg") return part_import::svg_ops::generate_preview_svg_from_svg(path);
  if (is_sheet) return dxf_processor::DXFProcessor::generate_preview_svg(path.string(), settings);
  return dxf_processor::DXFProcessor::generate_display_preview_svg(path.string(), settings);
}

// The bytes of previews one page carries, counted as the page holds them: once, in its page
// data, escaped as JSON text there (the rows are drawn from it), so the page stays a small
// part of the server's reply budget whatever the drawings weigh: several pages, some
// clients slow to read them, fit at once. A preview past the share of one part, or past
// what the page has left, is shown as a notice instead.
constexpr std::size_t kPagePreviewBytes = 20u << 20;
constexpr std::size_t kPartPreviewBytes = 4u << 20;

// The length of `text` as the page data holds it (the template's tojson: the HTML
// characters and every character outside ASCII as \u escapes).
std::size_t page_text_bytes(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') n += 2;
    else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || c == '\'') n += 6;
    else if (c < 0x80) n += 1;
    else if (c >= 0xf0) n += 12;  // the lead of a character beyond U+FFFF: two escapes
    else if (c >= 0xc0) n += 6;   // the lead of any other: one; continuation bytes none
  }
  return n;
}

struct PreviewRoom {
  std::size_t left = kPagePreviewBytes;
  void fit(std::string& preview) {
    const std::size_t bytes = page_text_bytes(preview);
    if (bytes > kPartPreviewBytes)
      preview = part_import::svg_ops::preview_error_svg(
          "Preview too large to show (" + std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB)");
    else if (bytes > left)
      preview = part_import::svg_ops::preview_error_svg("Preview not shown: the page holds " +
                                                        std::to_string(kPagePreviewBytes >> 20) +
                                                        " MiB of previews at most");
    else
      left -= bytes;
  }
};

// One part-list record as the import page shows it; throws to leave the record out.
Json persisted_part(const Json& rec, const fs::path& path, const std::string& filename, const Json& settings,
                    const AttachmentMaps& maps, PreviewRoom& room) {
  const Json part_id = get_or_null(rec, "id");
  const bool is_sheet = truthy(get_or_null(rec, "is_sheet"));
  const bool auto_sheet = is_sheet && filename.rfind("sheet_auto_", 0) == 0;
  std::string preview = preview_of(path, filename, is_sheet, auto_sheet, settings);
  room.fit(preview);
  auto keep = [&](const char* k, Json def) { return rec.contains(k) ? rec[k] : def; };
  Json out = Json::object();
  out["id"] = keep("id", nullptr);
  out["name"] = keep("name", nullptr);
  out["filename"] = filename;
  out["width"] = keep("width", 0);
  out["height"] = keep("height", 0);
  out["fit_width"] = keep("fit_width", nullptr);
  out["fit_height"] = keep("fit_height", nullptr);
  out["subpart_count"] = keep("subpart_count", 1);
  out["target_width"] = keep("target_width", nullptr);
  out["quantity"] = pyvalue::to_int(keep("quantity", 1));
  out["grain_locked"] = truthy(get_or_null(rec, "grain_locked"));
  out["is_sheet"] = truthy(get_or_null(rec, "is_sheet"));
  Json om = get_or_null(rec, "offcut_mode");
  out["offcut_mode"] = truthy(om) ? text_of(om) : "individual";
  Json br = get_or_null(rec, "bed_reference"), sv = get_or_null(rec, "source_viewbox");
  out["bed_reference"] = br.is_object() ? br : Json(nullptr);
  out["source_viewbox"] = sv.is_object() ? sv : Json(nullptr);
  out["preview"] = std::move(preview);
  const char* keys[3] = {"rasters", "vectors", "texts"};
  for (int i = 0; i < 3; ++i) out[keys[i]] = attachments(maps.index[i], part_id, Json(filename));
  return out;
}

// A record the page cannot show as a part (it is no record, its file name is no text, its
// size cannot be printed or it holds a number that is not finite): listed with what can be read of it, its preview telling why
// and "broken" holding the reason, so the operator sees it and the other parts stay usable.
Json broken_part(const Json& rec, const std::string& reason, const AttachmentMaps& maps) {
  const Json r = rec.is_object() ? finite_copy(rec) : Json::object();
  auto keep = [&](const char* k, Json def) { return r.contains(k) ? r[k] : def; };
  auto size = [&](const char* k) { return printable_size(r, k) ? keep(k, 0) : Json(0); };
  const Json fname = get_or_null(r, "filename");
  const Json filename = fname.is_string() ? fname : Json(nullptr);
  Json out = Json::object();
  out["id"] = keep("id", nullptr);
  out["name"] = keep("name", nullptr);
  out["filename"] = filename;
  out["width"] = size("width");
  out["height"] = size("height");
  out["fit_width"] = keep("fit_width", nullptr);
  out["fit_height"] = keep("fit_height", nullptr);
  out["subpart_count"] = keep("subpart_count", 1);
  out["target_width"] = keep("target_width", nullptr);
  out["quantity"] = pyvalue::try_to_int(keep("quantity", 1)).value_or(1);
  out["grain_locked"] = truthy(get_or_null(r, "grain_locked"));
  out["is_sheet"] = truthy(get_or_null(r, "is_sheet"));
  Json om = get_or_null(r, "offcut_mode");
  out["offcut_mode"] = truthy(om) ? text_of(om) : "individual";
  Json br = get_or_null(r, "bed_reference"), sv = get_or_null(r, "source_viewbox");
  out["bed_reference"] = br.is_object() ? br : Json(nullptr);
  out["source_viewbox"] = sv.is_object() ? sv : Json(nullptr);
  out["preview"] = part_import::svg_ops::preview_error_svg(reason);
  const char* keys[3] = {"rasters", "vectors", "texts"};
  for (int i = 0; i < 3; ++i) out[keys[i]] = attachments(maps.index[i], get_or_null(r, "id"), filename);
  out["broken"] = reason;
  return out;
}

// Why the page cannot show `rec` as a part, or nothing.
std::optional<std::string> broken_reason(const Json& rec) {
  if (!rec.is_object()) return "the part record is not a record";
  Json fname = get_or_null(rec, "filename");
  if (truthy(fname) && !fname.is_string()) return "the part's file name is not text";
  for (const char* k : {"width", "height"})
    if (!printable_size(rec, k)) return std::string("the part's ") + k + " is not a number";
  if (has_non_finite(rec)) return "the part record holds a number that is not finite";
  return std::nullopt;
}

// Rows the page builds at most: unreadable records, each with its reason (and, with an id, a
// way to delete it), and parts. A part's page data carries its preview, some 6 KiB for a small
// drawing, within the page's preview bytes. The records past either bound are counted into
// one last notice, so a list of millions costs the page one more row, not millions.
constexpr std::size_t kMaxBrokenRows = 100;
constexpr std::size_t kMaxPartRows = 10000;

// The ids of records the page lists no row of (their files missing, their previews failing,
// past the bounds) the page is given apart, at most this many: its nest request names the
// parts it knew, so that those added elsewhere since are told from them.
constexpr std::size_t kMaxUnlistedIds = 100000;

Json persisted_parts(const fs::path& upload_dir, Json& unlisted_ids) {
  Json parts;
  AttachmentMaps maps;
  try {
    parts = part_persistence::load_parts();
    maps.maps[0] = part_persistence::load_raster_map();
    maps.maps[1] = part_persistence::load_vector_map();
    maps.maps[2] = part_persistence::load_text_map();
  } catch (const std::exception&) {
    parts = Json::array();
    for (Json& m : maps.maps) m = Json::object();
  }
  maps.build_index();
  Json out = Json::array();
  if (!truthy(parts) || !parts.is_array()) return out;
  const Json settings = project_store::load_json(project_store::settings_path());
  std::size_t broken = 0, listed = 0, not_shown = 0;
  PreviewRoom room;
  auto add_row = [&](const Json& rec) {
    if (auto reason = broken_reason(rec)) {
      if (++broken <= kMaxBrokenRows) out.push_back(broken_part(rec, *reason, maps));
      else ++not_shown;
      return;
    }
    Json fname = get_or_null(rec, "filename");
    if (!truthy(fname)) return;
    if (listed == kMaxPartRows) {  // counted without a look at its file
      ++not_shown;
      return;
    }
    const std::string filename = fname.get<std::string>();
    if (fs::path(filename).is_absolute()) return;
    const fs::path path = upload_dir / filename;
    std::error_code ec;
    if (!lies_inside(upload_dir, path) || !fs::exists(path, ec)) return;
    try {
      out.push_back(persisted_part(rec, path, filename, settings, maps, room));
      ++listed;
    } catch (const std::exception&) {
      // A record whose preview or fields cannot be read is left out.
    }
  };
  for (const auto& rec : parts) {
    const std::size_t rows = out.size();
    add_row(rec);
    if (out.size() == rows && unlisted_ids.size() < kMaxUnlistedIds)
      if (Json id = get_or_null(rec, "id"); truthy(id)) unlisted_ids.push_back(std::move(id));
  }
  if (not_shown > 0)
    out.push_back(broken_part(Json(), std::to_string(not_shown) + " more part records cannot be shown", maps));
  return out;
}

// The parts the nest request asked for (by the rules the preparation skips entries by; no
// part marked as sheet, which the import page never sends to be nested) whose files were
// there before the input was written (a part added since is not in it):
// the page names those missing from the input as parts it could not read. Each entry has
// the key the input's groups carry (`data-part-id`), the name and the copies.
Json requested_parts(const std::string& mode, const Json& custom_sheets, const struct timespec& input_written) {
  Json parts;
  try {
    parts = part_persistence::load_parts();
  } catch (const std::exception&) {
    return Json::array();
  }
  Json out = Json::array();
  if (!parts.is_array()) return out;
  std::set<std::string> sheet_ids;
  if (mode == "custom" && custom_sheets.is_array())
    for (const auto& c : custom_sheets)
      if (truthy(get_or_null(c, "id"))) sheet_ids.insert(pyvalue::str(c["id"]));
  const fs::path upload_dir = project_store::parts_dir();
  for (const auto& rec : parts) {
    Json fname = get_or_null(rec, "filename"), id = get_or_null(rec, "id");
    if (!fname.is_string() || !truthy(fname) || truthy(get_or_null(rec, "is_sheet"))) continue;
    if (truthy(id) && sheet_ids.count(pyvalue::str(id))) continue;
    Json qty = get_or_null(rec, "quantity");
    std::optional<int64_t> copies = truthy(qty) ? pyvalue::try_to_int(qty) : std::optional<int64_t>(1);
    if (!copies || *copies < 1) continue;
    const std::string filename = fname.get<std::string>();
    const fs::path path = upload_dir / filename;
    struct stat st {};
    if (fs::path(filename).is_absolute() || !lies_inside(upload_dir, path) || ::stat(path.c_str(), &st) != 0) continue;
    if (st.st_mtim.tv_sec > input_written.tv_sec ||
        (st.st_mtim.tv_sec == input_written.tv_sec && st.st_mtim.tv_nsec > input_written.tv_nsec))
      continue;
    Json name = get_or_null(rec, "name");
    out.push_back({{"key", truthy(id) ? pyvalue::str(id) : fs::path(filename).filename().string()},
                   {"name", truthy(name) ? text_of(name) : filename},
                   {"quantity", *copies}});
  }
  return out;
}

// `_qp`: the first value of a query parameter as a number, else `fallback` unchanged. A
// number that is not finite counts as no number.
Json query_number(const Request& request, const char* key, const Json& fallback) {
  static const re::Regex number(R"(^\s*[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)\s*$)",
                                re::IGNORECASE);
  std::string text = request.arg_or(key, "");
  if (text.empty() || !number.search(text)) return fallback;
  auto v = pyvalue::try_parse_float(text);
  if (!v || !std::isfinite(*v)) return fallback;
  return *v;
}

std::string http_date(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

struct Pages {
  PageServices services;

  Awaitable<Response> index(Request& request) {
    const Settings settings = SettingsView::settings_file_snapshot();
    auto conn = co_await conn_state_shared(services, settings);
    const fs::path upload_dir = project_store::parts_dir();
    Json parts, unlisted = Json::array();
    auto list_parts = [&] { parts = persisted_parts(upload_dir, unlisted); };
    co_await async::run_blocking(list_parts);
    Json last = project_store::load_json(project_store::nesting_dir() / "settings.json", std::nullopt,
                                         project_store::kProjectMetaCap);
    if (!truthy(last)) last = Json::object();
    std::string units = display_units(settings);
    Json general = _load_general_settings();
    bool step = step_upload_enabled();
    bool fleet = fleet_enabled(services, settings);
    templates::Vars vars{{"title", V("Upload & Setup")},
                         {"now", V(nullptr)},
                         {"persisted_parts", V(std::move(parts))},
                         {"unlisted_part_ids", V(std::move(unlisted))},
                         {"fleet_enabled", V(fleet)},
                         {"display_units", V(units)},
                         {"step_upload_enabled", V(step)},
                         {"general_settings", V(general)},
                         {"last_settings", V(last)},
                         {"conn_state", Value::shared(conn)}};
    // The engine could render on the pool (it shares only compiled templates and start-up
    // globals between threads), but a page built in a worker's fresh malloc arena costs a
    // third more time in page faults than on the loop, which keeps its memory warm.
    co_return Response::html(services.render(request, "templates/files.j2", vars));
  }

  Awaitable<Response> execute(Request& request) {
    if (request.method == "POST") co_return co_await nest_post(request);
    co_return co_await nest_get(request);
  }

  Awaitable<Response> nest_post(Request& request) {
    const Json& body = request.json();
    const Json& payload = pyvalue::or_empty_object(body);
    Json result;
    std::optional<Response> failure;
    try {
      result = co_await nest_helpers::prepare_nesting_input(request, payload);
    } catch (const NestApiView::NestPrepareError& e) {
      failure = Response::json(Json{{"error", e.what()}}, e.status);
    } catch (const std::exception& e) {
      if (async::is_cancellation(std::current_exception())) throw;
      failure = Response::json(Json{{"error", std::string("Failed to prepare nesting input: ") + e.what()}}, 500);
    }
    if (failure) co_return std::move(*failure);
    Json id = get_or_null(result, "nesting_input_id");
    co_return Response::json(Json{{"success", true}, {"nesting_input_id", id}, {"redirect", "/nest?id=" + text_of(id)}});
  }

  Awaitable<Response> nest_get(Request& request) {
    Json id;
    if (auto q = request.arg("id"); q && !q->empty()) id = *q;
    LocalStorage::LocalStorage& cs = session_of(request);
    if (!truthy(id)) id = cs.get_session("last_nesting_id");
    if (!truthy(id)) {
      try {
        Json last = project_store::load_json(project_store::nesting_dir() / "last_id.json", std::nullopt,
                                             project_store::kProjectMetaCap);
        if (last.is_object() && last.contains("id")) id = last["id"];
      } catch (const std::exception&) {
      }
    }
    if (!truthy(id)) co_return Response::redirect("/");
    const std::string id_text = text_of(id);

    auto as_source = [](Json v, const char* what) {
      if (!truthy(v)) return Json::object();
      if (!v.is_object()) throw TypeError(std::string(what) + " is not a JSON object");
      return v;
    };
    Json session = as_source(cs.get_session("nest_settings_" + id_text), "the session nest settings");
    Json file = Json::object();
    const fs::path& in_dir = input_dir();
    // One of the input's files; none outside the folder. A name without a slash stays in
    // it ("<id>.settings.json" is no "." or "..").
    const bool plain = id_text.find('/') == std::string::npos;
    auto input_file = [&](const char* suffix) -> std::optional<std::string> {
      const std::string name = id_text + suffix;
      std::string path = plain ? in_dir.native() + '/' + name : (in_dir / name).native();
      if (!plain && !lies_inside(in_dir, path)) return std::nullopt;
      return path;
    };
    const std::optional<std::string> settings_path = input_file(".settings.json");
    const std::string settings_file = settings_path.value_or("");
    struct stat st {};
    if (settings_path && ::stat(settings_file.c_str(), &st) == 0) {
      std::shared_ptr<const Json> loaded = cached_input_settings(settings_file, st);
      if (!loaded) {
        Json read;
        auto read_settings = [&] {
          try {
            read = json_text::loads(read_file(fs::path(settings_file)));
          } catch (const std::exception&) {
            read = Json::object();
          }
        };
        co_await async::run_blocking(read_settings);
        loaded = keep_input_settings(settings_file, st, std::move(read));
      }
      file = as_source(*loaded, "the nesting input settings");
    }
    const std::pair<const char*, Json> defaults[] = {{"sheet_width", 2000}, {"sheet_height", 1000},
                                                     {"border", 0},         {"spacing", 5},
                                                     {"nesting_mode", "rectangular"}, {"custom_sheets", Json::array()}};
    Json merged = Json::object();
    for (const auto& [k, d] : defaults) merged[k] = file.contains(k) ? file[k] : session.contains(k) ? session[k] : d;

    // The sizes as entered: the page nests with them and shows them rounded.
    auto number = [](const Json& v) {
      double d = pyvalue::to_float(v);
      if (!std::isfinite(d)) throw ValueError("cannot convert float " + pyvalue::repr_float(d) + " to a size");
      return Json(d);
    };
    Json w = number(query_number(request, "w", merged["sheet_width"]));
    Json h = number(query_number(request, "h", merged["sheet_height"]));
    Json b = number(query_number(request, "border", merged["border"]));
    Json s = number(query_number(request, "spacing", merged["spacing"]));
    Json mode_v = Json("rectangular");
    if (auto m = request.arg("mode"); m && !m->empty()) mode_v = *m;
    else if (truthy(merged["nesting_mode"])) mode_v = merged["nesting_mode"];
    std::string mode = pyvalue::lower(pyvalue::strip(text_of(mode_v)));
    if (mode != "custom") mode = "rectangular";

    Json requested = Json::array();
    const std::optional<std::string> input_svg = input_file(".svg");
    struct stat svg_st {};
    if (input_svg && ::stat(input_svg->c_str(), &svg_st) == 0)
      co_await async::run_blocking([&] { requested = requested_parts(mode, merged["custom_sheets"], svg_st.st_mtim); });

    // The stored layout this page starts from: its save is refused once another tab saved one.
    // Read on the pool only when the list is another than the one last read.
    std::string layout_stamp;
    if (auto known = part_persistence::known_nesting_result_stamp()) layout_stamp = std::move(*known);
    else co_await async::run_blocking([&] { layout_stamp = part_persistence::nesting_result_stamp(); });
    const Settings settings = SettingsView::settings_file_snapshot();
    auto conn = co_await conn_state_shared(services, settings);
    static const Value title = V("Optimize & Nest");
    templates::Vars vars{{"title", title},
                         {"nesting_input_id", V(id)},
                         {"sheet_width", V(w)},
                         {"sheet_height", V(h)},
                         {"border", V(b)},
                         {"spacing", V(s)},
                         {"nesting_mode", V(mode)},
                         {"custom_sheets", V(merged["custom_sheets"])},
                         {"requested_parts", V(std::move(requested))},
                         {"layout_stamp", V(layout_stamp)},
                         {"display_units", V(display_units(settings))},
                         {"now", V(nullptr)},
                         {"fleet_enabled", V(fleet_enabled(services, settings))},
                         {"conn_state", Value::shared(conn)}};
    co_return Response::html(services.render(request, "templates/nest.j2", vars));
  }

  Awaitable<Response> gcode(Request& request) {
    const Settings settings = SettingsView::settings_file_snapshot();
    auto conn = co_await conn_state_shared(services, settings);
    std::string units = display_units(settings);
    bool step = step_upload_enabled();
    templates::Vars vars{{"title", V("Generate")},
                         {"fleet_enabled", V(fleet_enabled(services, settings))},
                         {"display_units", V(units)},
                         {"step_upload_enabled", V(step)},
                         {"conn_state", Value::shared(conn)}};
    co_return Response::html(services.render(request, "templates/gcode.j2", vars));
  }

  Awaitable<Response> cut(Request& request) {
    const Settings settings = SettingsView::settings_file_snapshot();
    auto conn = co_await conn_state_shared(services, settings);
    std::string units = display_units(settings);
    templates::Vars vars{{"title", V("Run & Burn")},
                         {"fleet_enabled", V(fleet_enabled(services, settings))},
                         {"display_units", V(units)},
                         {"conn_state", Value::shared(conn)}};
    co_return Response::html(services.render(request, "templates/execute.j2", vars));
  }

  Awaitable<Response> get_nesting_input(Request& request) {
    const std::string job_id = request.param("job_id");
    auto ends_with = [](const std::string& s, const std::string& suf) {
      return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
    };
    if (!ends_with(job_id, ".svg")) co_return Response::text("Not Found", 404);
    std::string clean;
    for (size_t i = 0; i < job_id.size();) {
      if (job_id.compare(i, 4, ".svg") == 0) {
        i += 4;
      } else {
        clean += job_id[i++];
      }
    }
    const fs::path folder = project_store::get_storage_path() / "tmp" / "nest_input";
    const fs::path file = folder / (clean + ".svg");
    if (!lies_inside(folder, file)) co_return Response::text("Forbidden", 403);
    std::error_code ec;
    if (!fs::exists(file, ec)) co_return Response::text("Not Found", 404);
    // References only: g++ 12 destroys a lambda temporary of a co_await expression twice.
    std::string body;
    fs::file_time_type mtime;
    co_await async::run_blocking([&] {
      body = read_file(file);
      mtime = fs::last_write_time(file);
    });
    Response r = Response::bytes(std::move(body), "image/svg+xml");
    r.header("Last-Modified", http_date(mtime));
    r.header("cache-control", "no-cache");
    co_return r;
  }

  // GET "/nest/part/<name>": an SVG part file of the open project as plain text (never as
  // a document of this origin), for the page to cut its copies from the part's own curves.
  // A larger file is not sent: the page keeps the nesting input's outline of it.
  static constexpr std::uintmax_t kMaxDrawingBytes = 32u << 20;
  Awaitable<Response> get_part_drawing(Request& request) {
    const std::string name = request.param("name");
    const fs::path dir = project_store::parts_dir();
    const fs::path file = dir / name;
    if (pyvalue::lower(fs::path(name).extension().string()) != ".svg" || !lies_inside(dir, file))
      co_return Response::text("Not Found", 404);
    std::string body;
    bool found = false;
    co_await async::run_blocking([&] {
      std::error_code ec;
      if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxDrawingBytes) return;
      try {
        body = read_file(file);
        found = true;
      } catch (const std::exception&) {
      }
    });
    if (!found) co_return Response::text("Not Found", 404);
    Response r = Response::bytes(std::move(body), "text/plain; charset=utf-8");
    r.header("cache-control", "no-cache");
    co_return r;
  }
};

}  // namespace

Json conn_state_fallback() {
  return Json{{"transport", "serial"}, {"connected", false}, {"ip", ""},
              {"protocol", "grblhal"}, {"port", nullptr},    {"baud", 115200},
              {"conn_text", "Not connected"}};
}

Json _load_general_settings() { return general_section(); }

std::string _load_display_units() { return page_settings(SettingsView::settings_file_snapshot()).units; }

Json _fleet_settings() { return FleetView::_fleet_settings(); }

bool _fleet_enabled_for_template(const PageServices& services) {
  try {
    if (!services.fleet_settings) return page_settings(SettingsView::settings_file_snapshot()).fleet;
    Json s = services.fleet_settings();
    if (!truthy(s)) s = Json::object();
    return truthy(get_or_null(s, "enabled"));
  } catch (...) {
    return false;
  }
}

namespace {

// The page's connection record from a connection context; throws on a context that is no
// record.
Json conn_state_of(const Json& ctx) {
  if (!ctx.is_object()) throw TypeError("the connection context is not a record");
  static const Json kEmpty = Json::object();
  auto member = [](const Json& obj, const char* key) -> const Json& {
    if (!obj.is_object()) return kEmpty;
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? *it : kEmpty;
  };
  const Json& machine = member(ctx, "active_machine");
  const Json& connection = member(machine, "connection");
  Json t = get_or_null(connection, "type");
  if (!truthy(t)) t = get_or_null(ctx, "transport");
  if (!truthy(t)) t = "serial";
  const std::string transport = pyvalue::lower(pyvalue::strip(text_of(t))) == "network" ? "network" : "serial";
  Json out = conn_state_fallback();
  out["transport"] = transport;
  out["connected"] = truthy(machine.contains("connected") ? machine["connected"] : get_or_null(ctx, "connected"));
  Json text = get_or_null(ctx, "conn_text");
  out["conn_text"] = truthy(text) ? text_of(text) : "Not connected";
  if (transport == "network") {
    Json ip = get_or_null(connection, "ip");
    out["ip"] = pyvalue::strip(truthy(ip) ? text_of(ip) : "");
    Json proto = get_or_null(connection, "protocol");
    std::string p = pyvalue::strip(truthy(proto) ? text_of(proto) : "grblhal");
    out["protocol"] = p.empty() ? "grblhal" : p;
  } else {
    Json port = get_or_null(connection, "port");
    std::string p = pyvalue::strip(truthy(port) ? text_of(port) : "");
    out["port"] = p.empty() ? Json(nullptr) : Json(p);
    Json baud = get_or_null(connection, "baud");
    if (!truthy(baud)) baud = 115200;
    auto b = pyvalue::try_to_int(baud);
    out["baud"] = b ? *b : 115200;
  }
  return out;
}

std::shared_ptr<const Json> shared_fallback() {
  static const auto fallback = std::make_shared<const Json>(conn_state_fallback());
  return fallback;
}

// The page's connection record, shared. Over the fleet module's context the record is
// made again only when that context is another record (the fleet module keeps one while
// the connection reads the same); the fallback record on any failure.
Awaitable<std::shared_ptr<const Json>> conn_state_shared(const PageServices& services, Settings settings) {
  if (services.connection_context) co_return std::make_shared<const Json>(co_await _conn_state_for_template(services));
  struct Memo {
    std::shared_ptr<const Json> ctx, state;
  };
  std::shared_ptr<const Json> ctx;
  try {
    ctx = co_await FleetView::unified_connection_context_shared(std::move(settings));
  } catch (const std::exception&) {
    if (async::is_cancellation(std::current_exception())) throw;
    co_return shared_fallback();
  }
  thread_local Memo memo;
  if (memo.ctx == ctx) co_return memo.state;
  std::shared_ptr<const Json> state;
  try {
    state = std::make_shared<const Json>(conn_state_of(*ctx));
  } catch (const std::exception&) {
    state = shared_fallback();
  }
  memo = Memo{ctx, state};
  co_return state;
}

}  // namespace

Awaitable<Json> _conn_state_for_template(const PageServices& services) {
  const Json fallback = conn_state_fallback();
  try {
    // (no co_await inside a conditional expression: g++ 12 miscompiles it)
    Json ctx;
    if (services.connection_context) {
      ctx = co_await services.connection_context();
    } else {
      ctx = co_await FleetView::get_unified_connection_context();
    }
    co_return conn_state_of(ctx);
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
  co_return fallback;
}

void install_template_filters(templates::Environment& env) {
  env.set_filter("svg_data_url", [](const Value& in, const templates::Args&) {
    std::string text = in.is_string() ? in.json().get<std::string>() : in.str();
    return Value(Json("data:image/svg+xml;base64," + image::base64_encode(text)));
  });
}

http::Group make_nest_view_bp(PageServices services) {
  auto pages = std::make_shared<Pages>(Pages{std::move(services)});
  auto bind = [pages](Awaitable<Response> (Pages::*fn)(Request&)) {
    return [pages, fn](Request& r) { return ((*pages).*fn)(r); };
  };
  http::Group bp("views-NestView");
  bp.get("/", "index", bind(&Pages::index));
  bp.route("/nest", {"GET", "POST"}, "execute", bind(&Pages::execute));
  bp.get("/generate", "gcode", bind(&Pages::gcode));
  bp.get("/execute", "cut", bind(&Pages::cut));
  bp.get("/input/<job_id:[^/]+>", "get_nesting_input", bind(&Pages::get_nesting_input));
  bp.get("/nest/part/<name:[^/]+>", "get_part_drawing", bind(&Pages::get_part_drawing));
  return bp;
}

}  // namespace views::NestView
