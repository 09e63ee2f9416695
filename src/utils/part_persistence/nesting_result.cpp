#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "platform/files/regular_file.h"

namespace part_persistence {
namespace fs = std::filesystem;
namespace {

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : pyvalue::str(v); }

bool blank(const std::string& s) { return pyvalue::strip(s).empty(); }

bool is_svg_name(const fs::path& p) {
  std::string n = p.filename().string();
  return n.size() >= 4 && n.compare(n.size() - 4, 4, ".svg") == 0;
}

// The sheet's text with LF line ends, or nothing when unreadable, not UTF-8 or blank.
std::optional<std::string> read_sheet(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  regular_file::Stream in(p);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  if (!pyvalue::is_valid_utf8(raw)) return std::nullopt;
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  if (blank(text)) return std::nullopt;
  return text;
}

// The member of each stored entry that names the save it came from.
constexpr const char* kStampKey = "layout_stamp";

bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

}  // namespace

std::string get_nesting_result_meta_path() {
  return (project_store::nesting_dir() / "result_meta.json").string();
}

void _write_text_atomic(const std::string& path, const std::string& content) {
  project_store::write_file_atomic(path, content, {});
}

namespace {

std::function<void(std::string_view)>& save_step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void save_step(std::string_view name) {
  if (save_step_hook()) save_step_hook()(name);
}

}  // namespace

// An empty list goes first, since a list is the whole result: a clear cut short shows no
// result rather than the sheets it has not removed yet. The list goes last, and only once
// every sheet is gone: without it the folder is read as the result again.
void clear_nesting_result() {
  fs::path dir = project_store::nesting_sheets_dir();
  const std::string meta = get_nesting_result_meta_path();
  project_store::save_json(meta, Json::array());
  save_step("cleared-listed");
  std::optional<fs::filesystem_error> failure;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_svg_name(it->path())) {
      std::error_code rm;
      fs::remove(it->path(), rm);
      if (rm && !failure) failure.emplace("cannot remove nesting sheet", it->path(), rm);
      save_step("old-removed");
    }
  }
  if (ec && !failure) failure.emplace("cannot list nesting sheets", dir, ec);
  if (failure) throw *failure;
  fs::remove(meta, ec);
}

namespace {

std::vector<fs::path> svg_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_svg_name(e.path())) files.push_back(e.path());
  return files;
}

// The file a stored entry at position k is read from, or nothing when a load would skip it.
std::optional<std::string> entry_file(const Json& el, size_t k) {
  if (!el.is_object()) return std::nullopt;
  std::string file = el.contains("file") && pyvalue::truthy(el["file"]) ? as_text(el["file"])
                                                                         : "sheet_" + std::to_string(k) + ".svg";
  if (!plain_file_name(file)) return std::nullopt;
  return file;
}

// The stored list, or null when there is none: no file, or one that holds no JSON list (our
// writer is atomic, so that is never a trace of a save; the folder then speaks, as it always
// did for a project without a list; so does one past its cap). A list, even an empty one, is
// the whole result.
Json stored_list() {
  Json meta = project_store::load_json(get_nesting_result_meta_path(), Json(), project_store::kNestingListCap);
  return meta.is_array() ? meta : Json();
}

// The sheet files of `dir` in the order a load without a list reads them.
std::vector<fs::path> sorted_svg_files(const fs::path& dir) {
  std::vector<fs::path> files = svg_files(dir);
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

// The list a load without one reads from the folder: written before a save's first new sheet,
// so that no new sheet is ever taken as part of the stored result.
Json fallback_list(const fs::path& dir) {
  Json list = Json::array();
  const std::vector<fs::path> files = sorted_svg_files(dir);
  for (size_t k = 0; k < files.size(); ++k) {
    std::string file = files[k].filename().string();
    if (!pyvalue::is_valid_utf8(file)) continue;  // no reply could name it
    list.push_back(Json::object({{"name", "Sheet " + std::to_string(k + 1)}, {"file", std::move(file)}}));
  }
  return list;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The markup of a posted sheet: a text, or an object's "toolpath_svg", else its "svg" (the
// first that is not empty); none for any other value.
const Json* posted_markup(const Json& s) {
  if (s.is_string()) return &s;
  if (!s.is_object()) return nullptr;
  for (const char* key : {"toolpath_svg", "svg"})
    if (s.contains(key) && pyvalue::truthy(s[key])) return &s[key];
  return nullptr;
}

}  // namespace

std::vector<std::string> sheet_markups(const Json& sheets) {
  std::vector<std::string> out;
  if (!sheets.is_array()) return out;
  for (const auto& s : sheets)
    if (const Json* markup = posted_markup(s); markup && !blank(as_text(*markup))) out.push_back(as_text(*markup));
  return out;
}

void set_nesting_save_step_hook_for_tests(std::function<void(std::string_view)> hook) {
  save_step_hook() = std::move(hook);
}

// The new set is written beside the stored one under names the stored one does not use,
// and the list is replaced in one step: a save that fails or is killed leaves the previous
// result whole. Without a list the folder is the stored result, so the list of what it holds
// is written first. Sheet files no list refers to go afterwards.
void save_nesting_result(const Json& sheets, const Json& sheet_meta, const std::string& stamp) {
  fs::path dir = project_store::nesting_sheets_dir();
  const fs::path meta_path = get_nesting_result_meta_path();
  Json stored = stored_list();
  const bool listed = !stored.is_null();
  if (!listed) stored = fallback_list(dir);
  std::set<std::string> old_files;
  for (size_t k = 0; k < stored.size(); ++k)
    if (auto f = entry_file(stored[k], k)) old_files.insert(*f);
  Json meta_list = sheet_meta.is_array() ? sheet_meta : Json::array();
  // "sheet_<n>.svg", or "sheet_<n>.<g>.svg" with the first g the stored result leaves free.
  auto new_name = [&](size_t n) {
    std::string name = "sheet_" + std::to_string(n) + ".svg";
    for (int g = 1; old_files.count(name); ++g) name = "sheet_" + std::to_string(n) + "." + std::to_string(g) + ".svg";
    return name;
  };
  Json entries = Json::array();
  std::vector<const Json*> markups;  // markups[k]: the sheet of entries[k]
  if (sheets.is_array()) {
    for (size_t i = 0; i < sheets.size(); ++i) {
      const Json& s = sheets[i];
      const Json* markup = posted_markup(s);
      if (!markup || blank(as_text(*markup))) continue;
      std::string name = "Sheet " + std::to_string(i + 1);
      if (s.is_object() && s.contains("name") && pyvalue::truthy(s["name"])) name = as_text(s["name"]);
      Json entry = Json::object({{"name", name}, {"file", new_name(markups.size())}});
      if (i < meta_list.size() && meta_list[i].is_object()) {
        // The posted keys are distinct and, "file" and the stamp being ours alone, only "name"
        // can meet one of ours, so the rest are appended without the walk a keyed store makes.
        auto& members = *entry.get_ptr<Json::object_t*>();
        for (const auto& [k, v] : meta_list[i].items()) {
          if (k == "name") entry["name"] = v;
          else if (k != "file" && k != kStampKey) members.Container::emplace_back(k, v);
        }
      }
      if (!stamp.empty()) entry[kStampKey] = stamp;
      entries.push_back(std::move(entry));
      markups.push_back(markup);
    }
  }
  // Measured before anything is written: a list past the cap its reader keeps would be read
  // as none, the sheets without their metadata, and no project holding it could be saved.
  json_text::Options form;  // save_json's form, written no further than the cap
  form.indent = 2;
  form.max_bytes = project_store::kNestingListCap;
  std::string list_text;
  try {
    list_text = project_store::json_text_to_store(meta_path, entries, form);
  } catch (const json_text::TooLarge&) {
    throw project_store::TextTooLarge("Sheet metadata too large (limit " +
                                      std::to_string(project_store::kNestingListCap >> 20) +
                                      " MiB): the saved sheets were not changed");
  }
  std::vector<fs::path> written;
  try {
    if (!listed && !markups.empty()) {
      project_store::save_json(meta_path, stored);
      save_step("fallback-listed");
    }
    for (size_t k = 0; k < markups.size(); ++k) {
      written.push_back(dir / entries[k]["file"].get<std::string>());
      _write_text_atomic(written.back().string(), as_text(*markups[k]));
      save_step("sheet-written");
    }
    project_store::write_file_atomic(meta_path, list_text, {});
  } catch (...) {
    for (const auto& p : written) remove_quietly(p);
    throw;
  }
  save_step("listed");
  std::set<std::string> keep;
  for (const auto& e : entries) keep.insert(e["file"].get<std::string>());
  try {
    for (const auto& p : svg_files(dir)) {
      if (keep.count(p.filename().string())) continue;
      remove_quietly(p);
      save_step("old-removed");
    }
  } catch (const fs::filesystem_error&) {
    // the new result is stored; what is not removed now goes with the next save
  }
}

namespace {

// What tells one list file from the next at its path: a save replaces it by a new file, a
// write in place moves its change time.
struct ListState {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const ListState&) const = default;
};

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

ListState state_of(const struct stat& st) {
  return ListState{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::optional<ListState> list_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return state_of(st);
}

// The stamp last read, with the list it was read from. A list changed within the file clock's
// step could change again unseen, so one is kept only once its change time lies that far back.
std::atomic<std::int64_t> g_stamp_settle_ns{2'000'000'000};
struct StampMemo {
  std::mutex m;
  std::optional<ListState> state;
  std::string stamp;
};
StampMemo& stamp_memo() {
  static StampMemo memo;
  return memo;
}

}  // namespace

std::string nesting_result_stamp() {
  const std::string path = get_nesting_result_meta_path();
  const std::optional<ListState> before = list_state(path);
  const Json list = stored_list();
  std::string stamp;
  if (list.is_array() && !list.empty() && list[0].is_object())
    if (const auto it = list[0].find(kStampKey); it != list[0].end() && it->is_string()) stamp = it->get<std::string>();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (before && list_state(path) == before && before->ctime_ns < ns_of(now) - g_stamp_settle_ns.load()) {
    std::lock_guard lock(stamp_memo().m);
    stamp_memo().state = before;
    stamp_memo().stamp = stamp;
  }
  return stamp;
}

void set_stamp_settle_for_tests(double seconds) { g_stamp_settle_ns = static_cast<std::int64_t>(seconds * 1e9); }

std::optional<std::string> known_nesting_result_stamp() {
  // The list's path without making the folders on the way: where one is missing, so is the list.
  std::string path = project_store::get_storage_path().native();
  path += "/active/nesting/result_meta.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::optional<std::string>("") : std::nullopt;
  std::lock_guard lock(stamp_memo().m);
  if (stamp_memo().state == state_of(st)) return stamp_memo().stamp;
  return std::nullopt;
}

Json load_nesting_result() {
  fs::path dir = project_store::nesting_sheets_dir();
  const Json meta = stored_list();
  Json out = Json::array();
  if (meta.is_array()) {
    for (size_t k = 0; k < meta.size(); ++k) {
      auto file = entry_file(meta[k], k);
      if (!file) continue;
      auto text = read_sheet(dir / *file);
      if (!text) continue;
      Json copy = meta[k];
      copy["toolpath_svg"] = std::move(*text);
      out.push_back(std::move(copy));
    }
    return out;
  }
  const std::vector<fs::path> files = sorted_svg_files(dir);
  for (size_t k = 0; k < files.size(); ++k) {
    auto text = read_sheet(files[k]);
    if (!text) continue;
    out.push_back(Json::object({{"name", "Sheet " + std::to_string(k + 1)},
                                {"file", files[k].filename().string()},
                                {"toolpath_svg", std::move(*text)}}));
  }
  return out;
}

}  // namespace part_persistence
