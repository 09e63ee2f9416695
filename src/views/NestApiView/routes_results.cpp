// Saved nesting sheets and the saved G-code result of the open project.
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "platform/logging/logging.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/async/async.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/gcode/gcode_jobs.h"
#include "views/NestApiView/import/nest_helpers.h"
#include "views/NestApiView/part_import/part_import.h"

namespace views::NestApiView {

namespace fs = std::filesystem;
using pyvalue::truthy;

namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

http::Response bad(const char* text) { return http::Response::json(Json{{"error", text}}, 400); }

// A request made for the open project that another one replaced while it waited for the
// project lock: it must not change the new project's result.
http::Response project_replaced() {
  return http::Response::json(
      Json{{"error", "The open project was replaced before this request was served: its G-code result was not changed"}},
      409);
}

std::string parts_folder() { return project_store::parts_dir().string(); }

// A stored result runs to tens of megabytes (a raster job's G-code, big sheets): it is read,
// parsed and its reply serialised on the worker pool, so the loop keeps feeding the machine.
http::Response json_reply(std::string body) { return http::Response::bytes(std::move(body), "application/json"); }

}  // namespace

namespace {

// What the stored nesting result holds on disk: about the size of its reply.
std::uintmax_t stored_result_bytes() {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(project_store::nesting_sheets_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const std::uintmax_t n = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (!size_ec) total += n;
  }
  std::error_code meta_ec;
  const std::uintmax_t meta = fs::file_size(part_persistence::get_nesting_result_meta_path(), meta_ec);
  // A list past its cap is not read: the sheet files alone make the reply.
  return meta_ec || meta > project_store::kNestingListCap ? total : total + meta;
}

// What each placed part was when the layout was made: as its nesting input recorded it, else
// (a layout posted without its input, a part the input did not hold) as it is now.
void record_layout(const Json& sheets, const std::string& input_parts) {
  std::set<std::string> placed;
  for (const auto& text : part_persistence::sheet_markups(sheets)) placed.merge(part_persistence::placed_part_keys(text));
  const Json recorded = input_parts.empty()
                            ? Json::object()
                            : project_store::load_json(input_parts, Json::object(), project_store::kPartsListCap);
  Json list = Json::array();
  try {
    list = part_persistence::load_parts();
  } catch (const std::exception&) {
    // a damaged part list records nothing of its parts; the layout is saved all the same
  }
  part_persistence::save_layout_record(sheets, _layout_parts(placed, recorded, list));
}

}  // namespace

Json _layout_parts(const std::set<std::string>& placed, const Json& recorded, const Json& list) {
  // Indexed once: the object's own lookup walks its keys, once per placed part.
  const JsonKeyIndex by_key(recorded);
  std::set<std::string> unrecorded;
  std::vector<std::pair<const std::string*, const Json*>> kept;
  for (const auto& key : placed) {
    if (const Json* entry = by_key.find(key)) kept.emplace_back(&key, entry);
    else unrecorded.insert(unrecorded.end(), key);
  }
  Json parts = part_persistence::part_digests(list, unrecorded);
  // Keys the digests do not hold (they are of the unrecorded ones): appended without a walk.
  auto& members = parts.get_ref<Json::object_t&>();
  for (const auto& [key, entry] : kept) members.Container::emplace_back(*key, *entry);
  return parts;
}

http::Awaitable<http::Response> get_nesting_sheets(http::Request& request) {
  // The reply budget is held before the reply is built, so clients asking side by side
  // cannot have one built per pool thread past it.
  http::ReplyHold hold = request.reserve_reply(static_cast<std::size_t>(stored_result_bytes()));
  auto read = [] {
    Json reply = Json::object();
    reply["sheets"] = part_persistence::load_nesting_result();
    // A layout older than its parts says so before anything is made of it.
    if (Json changes = part_persistence::layout_changes(reply["sheets"]); !changes.empty()) {
      reply["layout_changes"] = changes;
      reply["layout_warning"] = part_persistence::layout_changes_message(changes);
    }
    return json_text::dumps(reply);
  };
  http::Response r = json_reply(co_await async::run_blocking(read));
  r.hold(std::move(hold));
  co_return r;
}

http::Awaitable<http::Response> set_nesting_sheets(http::Request& request) {
  const Json& body = body_or_empty(request);
  const Json* sheets = member(body, "sheets");
  const Json* meta = member(body, "sheet_meta");
  if (!sheets || !sheets->is_array()) co_return bad("Invalid payload: sheets must be a list");
  if (meta && !meta->is_null() && !meta->is_array()) co_return bad("Invalid payload: sheet_meta must be a list");
  // Sheets run to megabytes: writing and reading them back happen on the worker pool, under
  // the project lock, so a project load never swaps `active` while they are written.
  const Json* input = member(body, "nesting_input_id");
  static const re::Regex input_id("^[0-9a-fA-F-]{1,64}$");
  const std::string input_parts =
      input && input->is_string() && input_id.fullmatch(input->get_ref<const std::string&>())
          ? nest_helpers::nest_input_parts_path(input->get_ref<const std::string&>()).string()
          : std::string();
  // A page sends the stamp of the stored result it started from: once another tab saved a
  // layout since, saving this one would lose that tab's. Requests without it replace as before.
  const Json* from = member(body, "layout_stamp");
  if (from && !from->is_string()) co_return bad("Invalid payload: layout_stamp must be a text");
  const std::string stamp = part_import::uuid4();
  auto guard = co_await part_import::part_files_mutex().scoped();
  auto save = [sheets, meta, from, &input_parts, &stamp] {
    if (from && part_persistence::nesting_result_stamp() != from->get_ref<const std::string&>())
      return http::Response::json(Json{{"error", project_store::kStalePageError}}, 409);
    try {
      record_layout(*sheets, input_parts);
      part_persistence::save_nesting_result(*sheets, meta ? *meta : Json(nullptr), stamp);
    } catch (const project_store::TextTooLarge& e) {
      return http::Response::json(Json{{"error", e.what()}}, 413);
    }
    Json reply = Json{{"ok", true}, {"count", part_persistence::load_nesting_result().size()}};
    // the stamp the saving page goes on from (empty when no sheet was stored)
    if (from) reply["layout_stamp"] = part_persistence::nesting_result_stamp();
    return http::Response::json(reply);
  };
  co_return co_await async::run_blocking(save);
}

http::Awaitable<http::Response> delete_nesting_sheets(http::Request&) {
  auto guard = co_await part_import::part_files_mutex().scoped();
  part_persistence::clear_nesting_result();
  co_return http::Response::json(Json{{"ok", true}});
}

namespace {

// A program made of parts deleted or changed since says so, as its layout would: it cuts
// what the parts were. Programs that record no parts (older ones, auto-engrave) say nothing.
void say_older_programs(Json& sheets) {
  if (!sheets.is_array()) return;
  std::set<std::string> keys;  // each part read once for all programs
  for (const auto& s : sheets)
    if (const Json* was = member(s, "layout_parts"); was && was->is_object())
      for (const auto& [key, v] : was->items()) keys.insert(key);
  if (keys.empty()) return;
  Json now;
  try {
    now = part_persistence::part_digests(part_persistence::load_parts(), keys);
  } catch (const std::exception&) {
    return;  // a damaged part list tells nothing of its parts (the import page says why)
  }
  for (auto& s : sheets) {
    const Json* was = member(s, "layout_parts");
    if (!was || !was->is_object()) continue;
    if (Json changes = part_persistence::parts_changes(*was, now); !changes.empty()) {
      s["layout_warning"] = part_persistence::program_changes_message(changes);
      s["layout_changes"] = std::move(changes);
    }
  }
}

}  // namespace

http::Awaitable<http::Response> get_gcode_result(http::Request&) {
  struct Read {
    std::string body;
    std::size_t count = 0;
  };
  auto read = [] {
    Json reply = Json::object();
    Json& sheets = reply["sheets"] = part_persistence::load_gcode_result(parts_folder());
    say_older_programs(sheets);
    Read out;
    out.count = sheets.is_array() || sheets.is_object() ? sheets.size() : 0;
    out.body = json_text::dumps(reply);
    return out;
  };
  Read r = co_await async::run_blocking(read);
  applog::get("views.NestApiView")->debug("[/api/gcode-result] Returning {} sheet(s)", r.count);
  co_return json_reply(std::move(r.body));
}

http::Awaitable<http::Response> set_gcode_result(http::Request& request) {
  const Json& body = body_or_empty(request);
  const Json* sheets = member(body, "sheets");
  if (!sheets || !sheets->is_array()) co_return bad("Invalid payload: sheets must be a list");
  const std::uint64_t generation = project_store::gcode_result_generation();
  auto store = [sheets] {
    Json kept = Json::array();
    for (size_t i = 0; i < sheets->size(); ++i) {
      const Json& s = (*sheets)[i];
      if (!s.is_object()) continue;
      auto text = [&](const char* k) {
        const Json* v = member(s, k);
        return v && truthy(*v) ? pyvalue::str(*v) : std::string();
      };
      std::string gcode = text("gcode");
      std::string toolpath = text("toolpath_svg");
      std::string name = text("name");
      if (name.empty()) name = "Sheet " + std::to_string(i + 1);
      if (pyvalue::strip(gcode).empty()) continue;
      Json entry = Json{{"gcode", std::move(gcode)}, {"toolpath_svg", std::move(toolpath)}, {"name", name}};
      if (const Json* ae = member(s, "_autoEngrave")) entry["_autoEngrave"] = truthy(*ae);
      // what the run page reads of a generated program, kept when a page posts it back
      if (const Json* idle = member(s, "nothing_to_run"); idle && truthy(*idle)) entry["nothing_to_run"] = true;
      if (const Json* was = member(s, "layout_parts"); was && was->is_object()) entry["layout_parts"] = *was;
      kept.push_back(std::move(entry));
    }
    part_persistence::save_gcode_result(parts_folder(), kept);
    return kept.size();
  };
  // Written on the pool, under the project lock so a project being loaded is not written into.
  auto guard = co_await part_import::part_files_mutex().scoped();
  if (generation != project_store::gcode_result_generation()) co_return project_replaced();
  std::size_t count = co_await async::run_blocking(store);
  co_return http::Response::json(Json{{"ok", true}, {"count", count}});
}

http::Awaitable<http::Response> clear_gcode_result(http::Request&) {
  const std::uint64_t generation = project_store::gcode_result_generation();
  auto guard = co_await part_import::part_files_mutex().scoped();  // a save in flight cannot undo the clear
  if (generation != project_store::gcode_result_generation()) co_return project_replaced();
  std::string path = part_persistence::get_gcode_result_path(parts_folder());
  std::error_code ec;
  if (fs::exists(path, ec)) fs::remove(path, ec);
  // Results kept for finished background jobs are the same sheets: cleared sheets stay gone.
  _clear_job_results();
  co_return http::Response::json(Json{{"ok", true}});
}

}  // namespace views::NestApiView
