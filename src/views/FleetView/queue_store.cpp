/*
 * Keeps the job queue as one JSON file in the project storage, with a folder per job that holds
 * its sheet files. A change to the queue runs as one unit under `_queue_lock`: `_load_queue`, an
 * edit in place through the pointer from `_find_job`, then `_save_queue`. Stored values may be
 * loosely typed, so ids, names and numbers pass through tolerant converters before they are
 * compared. Code that turns a job id into a folder path checks it with `_is_safe_job_id` first.
 * The file work here blocks, which is why `_read_queue` sends it to the pool. The last function
 * prepares the current G-code sheets for the active machine.
 */
#include "views/FleetView/queue_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <vector>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/overrides.h"
#include "platform/files/regular_file.h"

namespace views::FleetView {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// int(v) as the queue reads priorities and creation times; none when it does not convert.
// Kept as a long double so integers past the 64-bit range still compare and clamp.
std::optional<long double> int_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0L : 0.0L;
  if (v.is_number_integer()) {
    return v.is_number_unsigned() ? static_cast<long double>(v.get<uint64_t>())
                                  : static_cast<long double>(v.get<int64_t>());
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and infinity have no integer value; other floats are cut toward zero, so 2.9 gives 2 and
    // -2.9 gives -2.
    if (!std::isfinite(d)) return std::nullopt;
    return std::trunc(static_cast<long double>(d));
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (auto i = pyvalue::try_parse_int(s)) return static_cast<long double>(*i);
    // a whole number too long for 64 bits
    std::string t = pyvalue::strip(s);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // Text must be whole digits after one optional sign: "2.5" gives none here, though the number
    // 2.5 gives 2 above.
    if (!all_digits(digits)) return std::nullopt;
    return std::strtold(t.c_str(), nullptr);
  }
  return std::nullopt;
}

// A missing key and a non-object both give a shared null, so callers can chain lookups without
// checks. The result refers into `obj`, which must outlive it.
const Json& member(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

std::optional<std::string> read_file(const fs::path& p) {
  regular_file::Stream in(p);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

}  // namespace

// Falsy values all become "", so a null or missing id compares like an empty one; a number such as
// 12 becomes "12".
std::string _queue_text(const Json& v) {
  if (!pyvalue::truthy(v)) return {};
  return v.is_string() ? v.get<std::string>() : pyvalue::str(v);
}

std::string _queue_field_text(const Json& obj, const char* key) { return _queue_text(member(obj, key)); }

// An empty result lets the route go on; otherwise the reply is what it should answer with.
std::optional<QueueReply> _queue_guard() {
  const Json data = _settings_data();
  const Json& general = member(data, "general_settings");
  const Json switch_value = general.is_object() ? member(general, "job_queue_enabled") : Json();
  if (_normalize_bool(switch_value, false)) return std::nullopt;
  return QueueReply{403, Json{{"error", "Job queue is disabled in Settings."}}};
}

fs::path _queue_path() { return project_store::get_storage_path() / JOB_QUEUE_FILE; }

// Creates the folder on each call and throws when that fails, so a caller that must not create it
// builds the path itself.
fs::path _jobs_dir() {
  fs::path dir = project_store::get_storage_path() / JOBS_DIR_NAME;
  fs::create_directories(dir);
  return dir;
}

namespace {
std::function<void()>& queue_read_hook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void _set_queue_read_hook(std::function<void()> hook) { queue_read_hook() = std::move(hook); }

// Throws when the file holds something other than an object. A missing or wrongly typed job list
// is replaced by an empty one in memory only, so callers can index "jobs" without a check.
Json _load_queue() {
  if (queue_read_hook()) queue_read_hook()();
  Json q = project_store::load_json(_queue_path(), Json{{"jobs", Json::array()}});
  if (!q.is_object()) throw std::runtime_error("job queue file does not hold an object");
  if (!q.contains("jobs") || !q["jobs"].is_array()) q["jobs"] = Json::array();
  return q;
}

void _save_queue(const Json& queue) {
  // Only the job list is written: other top-level keys of a loaded queue do not survive a save.
  const Json& jobs = member(queue, "jobs");
  project_store::save_json(_queue_path(), Json{{"jobs", jobs.is_array() ? jobs : Json::array()}});
}

// Hold this from the load to the save. Two changes that each loaded the same queue would otherwise
// overwrite one another, and the later save would win.
async::AsyncMutex& _queue_lock() {
  static async::AsyncMutex m;
  return m;
}

// Takes no lock, so the result is a snapshot to show, not a base for a later save.
async::Awaitable<Json> _read_queue() { co_return co_await async::run_blocking([] { return _load_queue(); }); }

// Gives 1 to 5, with 3 for a missing or unreadable value. For example 9 gives 5, -2 gives 1 and
// 4.8 gives 4.
int _job_priority(const Json& job) {
  const Json& raw = member(job, "priority");
  if (!pyvalue::truthy(raw)) return 3;
  auto v = int_value(raw);
  if (!v) return 3;
  // The clamp comes before the cast, since a long double outside the range of int has no defined
  // conversion.
  if (*v < 1) return 1;
  if (*v > 5) return 5;
  return static_cast<int>(*v);
}

// Higher priority first, then the older job; equal keys keep their queue order. With (priority,
// created) of (3, 20), (5, 30), (3, 10) the result is (5, 30), (3, 10), (3, 20). The keys point
// into `jobs`, so it must stay unchanged until the copies are made.
Json _sorted_jobs(const Json& jobs) {
  struct Key {
    int priority;
    long double created;
    const Json* job;
  };
  std::vector<Key> keys;
  if (jobs.is_array()) {
    for (const auto& job : jobs) {
      if (!job.is_object()) continue;
      const Json& c = member(job, "created_at");
      // A job without a creation time counts as 0 and so comes before dated ones of its priority.
      long double created = 0;
      if (pyvalue::truthy(c)) {
        auto v = int_value(c);
        if (!v) throw std::runtime_error("job created_at is not an integer: " + pyvalue::repr(c));
        created = *v;
      }
      keys.push_back({_job_priority(job), created, &job});
    }
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.created < b.created;
  });
  Json out = Json::array();
  for (const auto& k : keys) out.push_back(*k.job);
  return out;
}

// Without dots or slashes an id stays a single path component. The empty id is refused because
// joined to the jobs folder it would name that folder itself, which `_remove_job_folder` would
// then delete.
bool _is_safe_job_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool _is_safe_sheet_name(std::string_view name) {
  constexpr std::string_view head = "sheet_", tail = ".json";
  // Leaves room for at least one digit and keeps the length subtraction below from wrapping:
  // "sheet_.json" has 11 characters and stops here, "sheet_3.json" has 12 and leaves "3".
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
  return all_digits(name.substr(head.size(), name.size() - head.size() - tail.size()));
}

std::optional<fs::path> _job_folder(const std::string& job_id) {
  fs::path dir = _jobs_dir();
  if (!_is_safe_job_id(job_id)) return std::nullopt;
  return dir / job_id;
}

// Sheets come back in the listed order, but entries that cannot be used are skipped, so a position
// in the result may differ from that in `sheet_files`.
Json _read_job_sheets(const std::string& job_id, const Json& sheet_files) {
  Json out = Json::array();
  auto folder = _job_folder(job_id);
  if (!folder || !sheet_files.is_array()) return out;
  for (const auto& entry : sheet_files) {
    const std::string name = _queue_text(entry);
    if (!_is_safe_sheet_name(name)) continue;
    const fs::path path = *folder / name;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto text = read_file(path);
    if (!text || !pyvalue::is_valid_utf8(*text)) continue;
    Json sheet;
    try {
      sheet = json_text::loads(*text);
    } catch (const std::exception&) {
      continue;
    }
    if (!sheet.is_object()) continue;
    if (pyvalue::strip(_queue_field_text(sheet, "gcode")).empty()) continue;
    out.push_back(std::move(sheet));
  }
  return out;
}

void _write_sheet_file(const fs::path& path, const std::string& text) {
  project_store::AtomicWriteOptions o;
  // The job's folder must exist already, so a late write does not bring back a deleted one.
  o.create_parent = false;
  o.mode = 0666;  // as a plain new file: the umask decides
  project_store::write_file_atomic(path, text, o);
}

int _cleanup_interrupted_jobs(double min_age_seconds) {
  const fs::path base = project_store::get_storage_path();
  const fs::path jobs = base / JOBS_DIR_NAME;
  std::error_code ec;
  // The link itself is examined, so a jobs folder that is a symlink is left alone. The path is
  // built by hand because `_jobs_dir` would create it.
  if (fs::symlink_status(jobs, ec).type() != fs::file_type::directory) return 0;
  std::vector<std::string> listed;
  // With no queue file the list stays empty, and any job folder old enough counts as an orphan.
  if (fs::exists(fs::symlink_status(_queue_path(), ec))) {
    // Only a queue that reads as the system writes it says which folders are orphans.
    const Json q = project_store::load_json(_queue_path(), Json(nullptr));
    if (!q.is_object() || !q.contains("jobs") || !q["jobs"].is_array()) return 0;
    for (const auto& j : q["jobs"]) listed.push_back(_queue_field_text(j, "id"));
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  int removed = 0;
  for (fs::directory_iterator it(jobs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code te;
    if (it->symlink_status(te).type() != fs::file_type::directory || !_is_safe_job_id(name)) continue;
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const double changed = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // With a minimum age of 3600, a folder changed 600 seconds ago stays. This also covers a job
    // whose folder was made after the list above was read.
    if (now - changed < min_age_seconds) continue;  // a job being created by another instance
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) ++removed;
  }
  return removed;
}

void _remove_job_folder(const std::string& job_id) {
  if (!_is_safe_job_id(job_id)) return;
  const fs::path dir = _jobs_dir() / job_id;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return;
  // Best effort: remove what can be removed, deepest entries first, links not followed.
  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // The walk lists a folder before its contents, so going backwards empties each folder before
  // trying to remove it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) fs::remove(*it, ec);
  fs::remove(dir, ec);
}

// Keeps the requested order, dropping unknown ids and repeats: [" m1", "m2", "m1"] against
// machines m1 and m3 gives ["m1"].
Json _normalise_job_machine_ids(const Json& raw_value, const Json& machines) {
  std::vector<std::string> allowed;
  if (machines.is_array()) {
    for (const auto& m : machines) {
      std::string id = pyvalue::strip(_queue_field_text(m, "id"));
      if (!id.empty()) allowed.push_back(std::move(id));
    }
  }
  Json out = Json::array();
  if (!raw_value.is_array()) return out;
  std::vector<std::string> seen;
  for (const auto& v : raw_value) {
    std::string id = pyvalue::strip(_queue_text(v));
    if (id.empty() || std::find(allowed.begin(), allowed.end(), id) == allowed.end()) continue;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    out.push_back(id);
  }
  return out;
}

// The pointer leads into `queue`, so edits through it are what a save writes. It goes stale once
// the job list is changed in size or replaced.
Json* _find_job(Json& queue, const std::string& job_id) {
  if (!queue.is_object() || !queue.contains("jobs") || !queue["jobs"].is_array()) return nullptr;
  for (auto& job : queue["jobs"]) {
    if (job.is_object() && _queue_field_text(job, "id") == job_id) return &job;
  }
  return nullptr;
}

Json _with_job_named_sheets(const Json& sheets, const Json& job_name) {
  std::string base = pyvalue::strip(_queue_text(job_name));
  if (base.empty()) base = "Job";
  Json out = Json::array();
  if (!sheets.is_array()) return out;
  const std::size_t n = sheets.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!sheets[i].is_object()) continue;
    Json copy = sheets[i];
    // Numbers follow the position in the input, counting skipped entries: a non-object in second
    // place of three gives "Job - 1" and "Job - 3". A lone sheet takes the plain name.
    copy["name"] = n > 1 ? base + " - " + std::to_string(i + 1) : base;
    out.push_back(std::move(copy));
  }
  return out;
}

std::string _sheet_file_text(const Json& sheet) {
  json_text::Options o;
  // Non-ASCII text is written as it is, not as escapes; `_read_job_sheets` checks for valid UTF-8
  // when it reads the file back.
  o.ensure_ascii = false;
  return json_text::dumps(sheet, o);
}

PreparedRun _prepare_active_machine_gcode() {
  auto [machine, fleet] = _active_machine_from_fleet();
  if (!machine.is_object()) return {nullptr, nullptr, "Active machine not configured"};
  const std::string dir = project_store::parts_dir().string();
  Json result = part_persistence::load_gcode_result(dir);
  if (!result.is_array() || result.empty()) return {nullptr, nullptr, "No generated G-code sheets available"};
  Json prepared = _prepare_sheets_for_machine(result, machine);
  if (!prepared.is_array() || prepared.empty()) return {nullptr, nullptr, "No valid sheet to prepare"};
  // Saved only after every check has passed, so an error return leaves the stored result as it
  // was. It must precede the move below, which empties `prepared`.
  part_persistence::save_gcode_result(dir, prepared);
  return {std::move(prepared), std::move(machine), {}};
}

}  // namespace views::FleetView
