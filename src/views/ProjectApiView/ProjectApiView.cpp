#include "views/ProjectApiView/ProjectApiView.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/async/async.h"
#include "platform/logging/logging.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/CutSerialView/CutSerialView.h"

namespace views::ProjectApiView {

namespace fs = std::filesystem;
using http::Awaitable;
using http::Request;
using http::Response;
using pyvalue::truthy;

namespace {

// The network machine API's own driver behind the handle job control uses.
class CutNetworkDriver : public NetworkDriverHandle {
 public:
  explicit CutNetworkDriver(CutNetworkView::DriverPtr d) : d_(std::move(d)) {}
  bool connected() const override { return d_->connected; }
  http::Awaitable<void> send_command(const std::string& cmd) override { co_await d_->send_command(cmd); }

 private:
  CutNetworkView::DriverPtr d_;
};

NetworkApi network_module_api() {
  NetworkApi api;
  api.state = [](Request& request) { return CutNetworkView::state(request); };
  api.snapshot = [] { return CutNetworkView::get_runtime_snapshot(); };
  api.active_driver = []() -> std::shared_ptr<NetworkDriverHandle> {
    CutNetworkView::DriverPtr d = CutNetworkView::_active_driver();
    if (!d) return nullptr;
    return std::make_shared<CutNetworkDriver>(std::move(d));
  };
  return api;
}

NetworkApi& network_api() {
  static NetworkApi api = network_module_api();
  return api;
}

// The session state's thread lock: held on a pool thread around each read-change-write of
// the file and each read.
std::mutex& session_state_lock() {
  static std::mutex m;
  return m;
}

// The project lock: the part-files lock, so no upload or part edit writes into `active`
// while a project is packed, unpacked or swapped in, and project changes run one at a time.
async::AsyncMutex& project_lock() { return part_import::part_files_mutex(); }
// Taken for a request: the wait ends (cancel::Stopped) once its client has gone, so work
// nobody waits for does not queue up behind the lock and hold it in turn.
Awaitable<async::AsyncMutex::Guard> project_lock_for(const Request& request) {
  return project_lock().scoped(request.stop);
}

// For a request that empties or replaces the open project: uploads still writing into its
// parts folder finish first, then the project lock is taken.
struct ReplaceLocks {
  async::AsyncSharedMutex::Guard writers;
  async::AsyncMutex::Guard project;
};
Awaitable<ReplaceLocks> replace_locks_for(const Request& request) {
  ReplaceLocks locks;
  locks.writers = co_await part_import::parts_folder_writers().exclusive(request.stop);
  locks.project = co_await project_lock_for(request);
  co_return locks;
}
// For a request that packs the open project (a save, an export): the same waits, as uploads
// write their files before the record that names them, so none is packed without it.
Awaitable<ReplaceLocks> packing_locks_for(const Request& request) { return replace_locks_for(request); }

const char* const kProjectSessionKeys[] = {"last_nesting_id", "autoengrave_session_id"};

Json get_or_null(const Json& obj, const std::string& key) {
  return obj.is_object() && obj.contains(key) ? obj[key] : Json(nullptr);
}
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : pyvalue::str(v); }

// The body in place, never copied: it may be megabytes.
const Json& body_ref(const Request& request) {
  static const Json empty = Json::object();
  const Json& b = request.json();
  if (!truthy(b)) return empty;
  if (!b.is_object()) throw http::BadRequest("the request body must be a JSON object");
  return b;
}

Json error(const std::string& message) { return Json{{"error", message}}; }

// A page that shows another project, or a name or path changed since it was loaded, would
// write what it does not show under its own name: it is refused before anything is written.
// Call with the packing locks held. Requests without a page's token are served as they come.
std::optional<Response> stale_page_refusal(const Request& request) {
  const std::string* token = request.headers.find(project_store::kPageTokenHeader);
  if (token && !project_store::saw_current_meta(*token)) return Response::json(error(project_store::kStalePageError), 409);
  return std::nullopt;
}
// The page's own change: it shows the project as it is now.
void give_page_token(const Request& request, Response& reply) {
  if (request.headers.find(project_store::kPageTokenHeader))
    reply.headers.set(project_store::kPageTokenHeader, project_store::page_token());
}

Json default_job_state() {
  return Json{{"connected", false},  {"transport", nullptr}, {"machine_state", "Unknown"},
              {"running", false},    {"paused", false},      {"progress_pct", 0.0},
              {"line_current", 0},   {"line_total", 0},      {"job_started_ts_ms", 0}};
}

LocalStorage::LocalStorage* session_store(Request& request) {
  auto** cs = request.ctx.get<LocalStorage::LocalStorage*>("cs");
  return cs ? *cs : nullptr;
}

fs::path meta_path() { return project_store::active_dir() / "project.json"; }

// Blocking, as every read of the metadata: callers on the loop run it on the worker pool.
Json load_meta() { return project_store::load_json(meta_path(), std::nullopt, project_store::kProjectMetaCap); }

Json load_meta_object() {
  Json meta = load_meta();
  if (!meta.is_object()) throw TypeError("project.json is not a JSON object");
  return meta;
}

std::string file_stem(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

bool exists_at(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec) && !ec;
}

// ---- resets ----

void _cleanup_autoengrave_session_artifacts(Request& request) {
  std::vector<Json> candidates;
  try {
    LocalStorage::LocalStorage* cs = session_store(request);
    Json id = cs ? cs->get_session("autoengrave_session_id") : Json(nullptr);
    if (id.is_string() && !pyvalue::strip(id.get<std::string>()).empty()) candidates.push_back(pyvalue::strip(id.get<std::string>()));
  } catch (const std::exception&) {
  }
  candidates.push_back("desktop_default_autoengrave");
  static const re::Regex allowed("^[A-Za-z0-9_-]{1,128}$");
  const fs::path base = project_store::get_storage_path() / "tmp" / "autoengrave";
  for (const auto& c : candidates) {
    try {
      if (!c.is_string()) continue;
      std::string id = pyvalue::strip(c.get<std::string>());
      if (id.empty() || !allowed.fullmatch(id)) continue;
      std::error_code ec;
      // Links are never followed: only a real folder (below a real base folder) goes.
      if (fs::symlink_status(base, ec).type() != fs::file_type::directory) continue;
      const fs::path dir = base / id;
      if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) continue;
      fs::remove_all(dir);
    } catch (const std::exception&) {
    }
  }
}

void _reset_project_session_state(Request& request) {
  LocalStorage::LocalStorage* cs = session_store(request);
  if (!cs) return;
  for (const char* key : kProjectSessionKeys) {
    try {
      cs->delete_(key);
    } catch (const std::exception&) {
    }
  }
}

void run_session_resets(Request& request) {
  try {
    _cleanup_autoengrave_session_artifacts(request);
    _reset_project_session_state(request);
  } catch (const std::exception&) {
  }
}

void _reset_project_runtime_state(const fs::path& active) {
  try {
    project_store::save_json(active / "gcode_workspace.json", Json{{_CLIENT_STORAGE_PURGE_KEY, "1"}});
  } catch (const std::exception&) {
  }
}

// ---- recent projects ----

Json settings_object() {
  Json s = project_store::load_json(project_store::settings_path());
  if (!s.is_object()) throw TypeError("settings.json is not a JSON object");
  return s;
}

Json recent_list(const Json& settings) {
  Json r = get_or_null(settings, "recent_projects");
  return r.is_array() ? r : Json::array();
}

void update_recent(const std::string& name, const std::string& path) {
  Json settings = settings_object();
  Json kept = Json::array();
  kept.push_back(Json{{"name", name}, {"path", path}});
  for (const auto& e : recent_list(settings)) {
    if (!e.is_object()) continue;
    if (e.contains("path") && e["path"].is_string() && e["path"].get<std::string>() == path) continue;
    if (kept.size() < 10) kept.push_back(e);
  }
  settings["recent_projects"] = kept;
  project_store::save_json(project_store::settings_path(), settings);
}

// A temporary project file, mode 0600, in the storage folder's work area "tmp" under a name
// the start-up sweep removes: a kill during an import or an export leaves nothing for good.
std::string make_temp_tvl() {
  const fs::path dir = project_store::get_storage_path() / "tmp";
  fs::create_directories(dir);
  return project_store::create_temp_file(dir, "tavolin-project.tvl").string();
}

void remove_quietly(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

// A temporary project file removed however its request ends (a reply, a failure, a stop).
struct TempTvl {
  std::string path;
  TempTvl() = default;
  TempTvl(const TempTvl&) = delete;
  TempTvl& operator=(const TempTvl&) = delete;
  ~TempTvl() { remove_quietly(path); }
};

// Work stopped for a client that left ends the request; any other failure is the route's.
void rethrow_if_stopped(std::exception_ptr e) {
  if (async::is_cancellation(e)) std::rethrow_exception(e);
}

bool port_open(CutSerialView::SerialLink& link) {
  auto port = link._ser.get();
  return port && port->is_open();
}

// Job-control writes on one serial link, at once and outside the buffer accounting. The stop's
// reset empties the controller and ends the job; "M5" goes as the first line once the
// controller has greeted (or the link's banner wait ended), booked like any line.
Response serial_control(CutSerialView::SerialLink& link, const std::string& action) {
  if (!port_open(link)) return Response::json(error("Serial machine not connected"), 409);
  if (action == "pause") {
    CutSerialView::write_realtime(link, "\x21");
  } else if (action == "resume") {
    CutSerialView::write_realtime(link, "\x7E");
  } else {
    CutSerialView::stop_machine(link);
  }
  return Response::json(Json{{"ok", true}});
}

// What the network machine API knows already; its failure counts as not connected.
bool network_connected() {
  try {
    return network_api().snapshot && truthy(get_or_null(network_api().snapshot(), "connected"));
  } catch (const std::exception&) {
    return false;
  }
}

// Why a project file was not opened: 400 for a file refused for what it is or holds, 500
// for the server's own failure.
struct LoadFailure {
  int status;
  std::string message;
};

// Unpacks a project file into `active` with the project lock held by the caller: the
// unpacking and the removal of the old project on the worker pool, the swap on the loop.
// The session resets run only once the file is unpacked whole, so a refused file changes
// nothing. Unpacking stops (and leaves `active` as it was) once the request's stop asks;
// from the swap on, the load completes.
Awaitable<std::optional<LoadFailure>> replace_active_from(const std::string& source, Request& request) {
  project_store::StagedProject staged;
  auto stage = [&source, &staged, stop = request.stop] { staged = project_store::stage_zip_for_active(source, stop); };
  try {
    co_await async::run_blocking(stage);
    run_session_resets(request);
    project_store::swap_in_staged(staged);
    project_store::open_project_replaced();  // the old project's G-code work saves nothing here
  } catch (const std::exception& e) {
    // A request cancelled while unpacking resumes here after a complete extraction.
    if (!staged.staging.empty()) project_store::remove_tree_quietly(staged.staging);
    if (async::is_cancellation(std::current_exception())) throw;
    const bool bad_file = dynamic_cast<const project_store::BadProjectFile*>(&e) != nullptr;
    co_return LoadFailure{bad_file ? 400 : 500, e.what()};
  }
  auto drop = [&staged] { project_store::remove_tree_quietly(staged.trash); };
  co_await async::run_blocking(drop);
  co_return std::nullopt;
}

Response load_failed(const LoadFailure& f) {
  return Response::json(error("Failed to load project file: " + f.message), f.status);
}

// ---- handlers ----

Awaitable<Response> job_state(Request& request) {
  Json s = co_await _read_job_state(request);
  co_return Response::json(s);
}

Awaitable<Response> job_control(Request& request) {
  const Json& body = body_ref(request);
  std::string action = pyvalue::lower(pyvalue::strip(body.contains("action") ? text_of(body["action"]) : ""));
  if (!body.contains("action") || !body["action"].is_string()) action = body.contains("action") ? "?" : "";
  if (action != "pause" && action != "resume" && action != "stop") co_return Response::json(error("Invalid action"), 400);
  // The link is chosen from what is known already: a state read may wait for the controller,
  // and a realtime command goes out at once.
  if (network_connected()) {
    std::shared_ptr<NetworkDriverHandle> driver;
    if (network_api().active_driver) driver = network_api().active_driver();
    if (!driver || !driver->connected()) co_return Response::json(error("Network machine not connected"), 409);
    if (action == "pause") {
      co_await driver->send_command("!");
    } else if (action == "resume") {
      co_await driver->send_command("~");
    } else {
      co_await driver->send_command("!");
      co_await driver->send_command(std::string(1, '\x18'));
      try {
        co_await driver->send_command("M5");
      } catch (const std::exception&) {
        if (async::is_cancellation(std::current_exception())) throw;
      }
    }
    co_return Response::json(Json{{"ok", true}});
  }
  if (!truthy(CutSerialView::get_runtime_snapshot()["connected"])) co_return Response::json(error("Machine not connected"), 409);
  CutSerialView::SerialLink& single = CutSerialView::single();
  if (!port_open(single)) {
    // A fleet serial job runs on the active machine's own driver, not on the single port.
    CutSerialView::ActiveDriver ad = CutSerialView::_fleet_active_driver();
    if (ad.enabled && ad.driver && port_open(*ad.driver)) co_return serial_control(*ad.driver, action);
  }
  co_return serial_control(single, action);
}

Awaitable<Response> get_project_meta(Request&) {
  co_return Response::json(co_await async::run_blocking(load_meta));
}

// The storage folder's modification time, which a new project records as its creation.
struct timespec storage_mtime() {
  struct stat st {};
  if (::stat(project_store::get_storage_path().c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read the storage folder's time");
  return st.st_mtim;
}

Awaitable<Response> reset_active_project(Request& request) {
  Json s = co_await _read_job_state(request);
  if (truthy(s["running"])) co_return _job_locked_response("create a new project");
  auto locks = co_await replace_locks_for(request);
  run_session_resets(request);
  // The new project is prepared beside the open one and swapped in whole, as a load is: a
  // kill leaves the old project whole or the new one complete, never the old one emptied.
  project_store::StagedProject staged;
  struct timespec created {};
  auto stage = [&staged, &created] {
    created = storage_mtime();
    const double at = static_cast<double>(created.tv_sec) + created.tv_nsec / 1e9;
    staged = project_store::stage_new_project(
        {{"project.json", Json{{"name", "New Project"}, {"created_at", at}, {"machine_type", "laser"}}},
         {"gcode_workspace.json", Json{{_CLIENT_STORAGE_PURGE_KEY, "1"}}}});
  };
  try {
    co_await async::run_blocking(stage);
    project_store::swap_in_staged(staged);  // on failure the open project stays, the staging folder goes
  } catch (...) {
    // A request cancelled while the folder was prepared resumes here after it is complete.
    if (!staged.staging.empty()) project_store::remove_tree_quietly(staged.staging);
    throw;
  }
  project_store::open_project_replaced();
  // The staging and trash folders were this project's own passing entries of the storage
  // folder: its time is put back, so a new project right after records the same creation.
  auto drop = [&staged, created] {
    project_store::remove_tree_quietly(staged.trash);
    const struct timespec times[2] = {{0, UTIME_OMIT}, created};
    ::utimensat(AT_FDCWD, project_store::get_storage_path().c_str(), times, 0);
  };
  co_await async::run_blocking(drop);
  co_return Response::json(Json{{"success", true}});
}

Awaitable<Response> save_project(Request& request) {
  const Json& body = body_ref(request);
  Json path = get_or_null(body, "path");
  if (!truthy(path)) co_return Response::json(error("No path provided"), 400);
  const std::string target = text_of(path);
  // A null name is a missing one, not the project "None".
  const std::string name = body.contains("name") && !body["name"].is_null() ? text_of(body["name"]) : "My Project";
  const std::string norm = _normalize_path_text(target);
  auto locks = co_await packing_locks_for(request);
  if (auto refusal = stale_page_refusal(request)) co_return std::move(*refusal);
  Json meta = co_await async::run_blocking(load_meta_object);
  meta["name"] = name;
  meta["saved_path"] = norm;
  // The file carries the new name and path; the project records them only once the file is
  // written, so a save that fails leaves the project and the page's token as they were.
  std::optional<std::string> failure;
  // A save stopped for a client that left leaves the file at the path as it was.
  auto pack = [&target, &meta, stop = request.stop] {
    fs::path parent = fs::path(target).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    project_store::save_active_to_zip(target, stop, meta);
  };
  try {
    co_await async::run_blocking(pack);
  } catch (const std::exception& e) {
    rethrow_if_stopped(std::current_exception());
    failure = e.what();
  }
  if (failure) co_return Response::json(error("Failed to save: " + *failure), 500);
  try {
    co_await async::run_blocking([&meta] { project_store::save_project_meta(meta); });
  } catch (const std::exception& e) {
    rethrow_if_stopped(std::current_exception());
    co_return Response::json(
        error("The project file was written to " + norm + ", but the open project could not record its name and path: " +
              e.what()),
        500);
  }
  // The recent list is the settings' convenience: the project is saved whether or not it
  // can be updated.
  try {
    update_recent(name, norm);
  } catch (const std::exception& e) {
    applog::get("views.ProjectApiView")->warn("Saved {}, but the recent projects list was not updated: {}", norm, e.what());
  }
  Response saved = Response::json(Json{{"success", true}});
  give_page_token(request, saved);
  co_return saved;
}

Awaitable<Response> load_project(Request& request) {
  Json s = co_await _read_job_state(request);
  if (truthy(s["running"])) co_return _job_locked_response("load a project");
  const Json& body = body_ref(request);
  Json path = get_or_null(body, "path");
  if (!truthy(path)) co_return Response::json(error("No path provided"), 400);
  const std::string source = text_of(path);
  // A recent project may have been deleted or moved since the list was shown.
  if (!exists_at(source)) co_return Response::json(error("Project file not found: " + source), 400);
  auto locks = co_await replace_locks_for(request);
  if (auto failure = co_await replace_active_from(source, request)) co_return load_failed(*failure);
  const fs::path active = project_store::active_dir();
  _reset_project_runtime_state(active);
  Json meta = co_await async::run_blocking(load_meta);
  std::string name = meta.is_object() && meta.contains("name") ? text_of(meta["name"]) : file_stem(source);
  if (meta.is_object() && meta.contains("name") && meta["name"].is_null()) name = "None";
  update_recent(name, _normalize_path_text(source));
  co_return Response::json(Json{{"success", true}});
}

Awaitable<Response> get_recent_projects(Request&) {
  // Only the project's metadata is read on the pool: settings.json is read, changed and
  // written back in one step of the loop, so no settings save comes in between.
  Json meta;
  try {
    meta = co_await async::run_blocking(load_meta);
  } catch (const std::exception&) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
  Json settings = settings_object();
  Json result = Json::array();
  std::vector<std::string> seen;
  auto clean_text = [](const Json& v, const std::string& fallback) {
    std::string t = truthy(v) ? pyvalue::strip(text_of(v)) : std::string();
    return t.empty() ? fallback : t;
  };
  for (const auto& e : recent_list(settings)) {
    if (!e.is_object()) continue;
    std::string name = clean_text(get_or_null(e, "name"), "Untitled");
    std::string path = clean_text(get_or_null(e, "path"), "");
    if (path.empty()) continue;
    std::string key = pyvalue::lower(path);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    result.push_back(Json{{"name", name}, {"path", path}, {"exists", exists_at(path)}});
  }
  try {
    std::string saved = clean_text(get_or_null(meta, "saved_path"), "");
    if (!saved.empty() && std::find(seen.begin(), seen.end(), pyvalue::lower(saved)) == seen.end()) {
      std::string name = clean_text(get_or_null(meta, "name"), "");
      if (name.empty()) name = clean_text(Json(file_stem(saved)), "Untitled");
      result.insert(result.begin(), Json{{"name", name}, {"path", saved}, {"exists", exists_at(saved)}});
    }
  } catch (const std::exception&) {
  }
  while (result.size() > 10) result.erase(result.end() - 1);
  Json stored = Json::array();
  for (const auto& r : result) stored.push_back(Json{{"name", r["name"]}, {"path", r["path"]}});
  settings["recent_projects"] = stored;
  project_store::save_json(project_store::settings_path(), settings);
  co_return Response::json(Json{{"recent", result}});
}

Awaitable<Response> export_project(Request& request) {
  const Json& body = body_ref(request);
  // An export whose client has gone waits no longer, never starts, or stops while it packs.
  auto locks = co_await packing_locks_for(request);
  // The export writes its name into the project, as a save does.
  if (auto refusal = stale_page_refusal(request)) co_return std::move(*refusal);
  Json meta = co_await async::run_blocking(load_meta_object);
  Json requested = get_or_null(body, "name");
  std::string project_name = truthy(requested) ? pyvalue::strip(text_of(requested)) : "";
  if (project_name.empty()) {
    Json stored = get_or_null(meta, "name");
    project_name = truthy(stored) ? pyvalue::strip(text_of(stored)) : "My Project";
    if (project_name.empty()) project_name = "My Project";
  }
  const std::string download = _download_name(project_name);
  meta["name"] = project_name;
  // As for a save: the file carries the name, the project records it once the file is made.
  TempTvl tmp;
  std::optional<std::string> failure;
  auto pack = [&tmp, &meta, stop = request.stop] {
    tmp.path = make_temp_tvl();
    project_store::save_active_to_zip(tmp.path, stop, meta);
  };
  try {
    co_await async::run_blocking(pack);
  } catch (const std::exception& e) {
    rethrow_if_stopped(std::current_exception());
    failure = e.what();
  }
  if (failure) co_return Response::json(error("Failed to export project: " + *failure), 500);
  // The download is whole either way; a name the project could not record is only logged.
  try {
    co_await async::run_blocking([&meta] { project_store::save_project_meta(meta); });
  } catch (const std::exception& e) {
    rethrow_if_stopped(std::current_exception());
    applog::get("views.ProjectApiView")->warn("Exported {}, but the open project could not record its name: {}",
                                              download, e.what());
  }
  // Sent from disk as the client reads it; the reply removes the file.
  Response r = Response::temp_file(std::exchange(tmp.path, {}), "application/octet-stream");
  r.headers.add("Content-Disposition", _content_disposition(download));
  r.headers.add("Cache-Control", "no-cache, no-store, must-revalidate");
  r.headers.add("Pragma", "no-cache");
  r.headers.add("Expires", "0");
  give_page_token(request, r);
  co_return r;
}

Awaitable<Response> import_project(Request& request) {
  Json s = co_await _read_job_state(request);
  if (truthy(s["running"])) co_return _job_locked_response("load a project");
  const http::UploadedFile* file = nullptr;
  try {
    auto many = request.files_named("files");
    file = !many.empty() ? many.front() : request.file("file");
  } catch (const http::HttpError&) {
    file = nullptr;
  }
  if (!file) co_return Response::json(error("No project file uploaded"), 400);
  std::string lname = pyvalue::lower(pyvalue::strip(file->name));
  if (!lname.empty() && (lname.size() < 4 || lname.compare(lname.size() - 4, 4, ".tvl") != 0))
    co_return Response::json(error("Only .tvl project files are supported"), 400);
  // An import whose client has gone waits no longer and changes nothing, or stops while it
  // unpacks with the open project as it was.
  auto locks = co_await replace_locks_for(request);
  TempTvl tmp;
  std::optional<LoadFailure> failure;
  auto store = [&tmp, file] {
    tmp.path = make_temp_tvl();
    std::ofstream out(tmp.path, std::ios::binary | std::ios::trunc);
    out.write(file->body.data(), static_cast<std::streamsize>(file->body.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write the uploaded project file");
  };
  try {
    co_await async::run_blocking(store);
  } catch (const std::exception& e) {
    failure = LoadFailure{500, e.what()};
  }
  if (!failure) {
    request.stop.throw_if_stopped();
    failure = co_await replace_active_from(tmp.path, request);
    if (!failure) {
      try {
        _reset_project_runtime_state(project_store::active_dir());
      } catch (const std::exception& e) {
        failure = LoadFailure{500, e.what()};
      }
    }
  }
  if (failure) co_return load_failed(*failure);
  co_return Response::json(Json{{"success", true}});
}

// The whole record is read and rewritten on every change, so one entry is kept small: the
// route's cap, checked before the body is parsed.
const http::BodyCap kSessionStateBodyCap{4u << 20, "Session state value too large (limit 4 MiB)"};

Awaitable<Response> save_session_state(Request& request) {
  const Json& body = body_ref(request);
  auto key_it = body.find("key");
  if (key_it == body.end() || !truthy(*key_it) || !key_it->is_string())
    co_return Response::json(error("No key provided"), 400);
  static const Json null_value;
  auto value_it = body.find("value");
  const Json* value = value_it == body.end() ? &null_value : &*value_it;
  const std::string k = key_it->get<std::string>();
  // Read, changed and written on the worker pool (the record can be large), under the
  // project lock so that a project being replaced meanwhile is neither read nor written into.
  auto guard = co_await project_lock_for(request);
  const fs::path file = project_store::active_dir() / "gcode_workspace.json";
  // False when the record would pass the cap its reads keep: it is left as it was, since
  // a record past the cap would read as none.
  auto store = [&file, &k, value] {
    std::lock_guard<std::mutex> lock(session_state_lock());
    Json state = project_store::load_json(file, std::nullopt, project_store::kWorkspaceCap);
    if (!state.is_object()) state = Json::object();
    if (value->is_null()) state.erase(k);
    else state[k] = *value;
    try {
      project_store::save_json(file, state, project_store::kWorkspaceCap);
    } catch (const json_text::TooLarge&) {
      return false;
    }
    return true;
  };
  if (!co_await async::run_blocking(store))
    co_return Response::json(error("Session state too large (limit " +
                                   std::to_string(project_store::kWorkspaceCap >> 20) + " MiB)"), 413);
  co_return Response::json(Json{{"success", true}});
}

Awaitable<Response> get_session_state(Request&) {
  const fs::path file = project_store::active_dir() / "gcode_workspace.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) co_return Response::json(Json::object());
  // Read and serialised on the worker pool: the record can be large.
  auto read = [&file] {
    Json state;
    {
      std::lock_guard<std::mutex> lock(session_state_lock());
      state = project_store::load_json(file, std::nullopt, project_store::kWorkspaceCap);
    }
    return json_text::dumps(state.is_object() ? state : Json::object());
  };
  co_return Response::bytes(co_await async::run_blocking(read), "application/json");
}

}  // namespace

void set_network_api(NetworkApi api) {
  network_api() = api.state || api.snapshot || api.active_driver ? std::move(api) : network_module_api();
}

Json _job_state_record(const Json& body, const std::string& transport) {
  auto num_f = [&](const char* k) { Json v = get_or_null(body, k); return truthy(v) ? pyvalue::to_float(v) : 0.0; };
  auto num_i = [&](const char* k) -> long long { Json v = get_or_null(body, k); return truthy(v) ? pyvalue::to_int(v) : 0; };
  Json out = Json::object();
  out["connected"] = true;
  out["transport"] = transport;
  out["machine_state"] = body.contains("machine_state") ? body["machine_state"] : Json("Unknown");
  out["running"] = truthy(get_or_null(body, "job_running"));
  out["paused"] = truthy(get_or_null(body, "job_paused"));
  out["progress_pct"] = num_f("job_progress_pct");
  out["line_current"] = num_i("job_line_current");
  out["line_total"] = num_i("job_line_total");
  out["job_started_ts_ms"] = num_i("job_started_ts_ms");
  return out;
}

Awaitable<Json> _read_job_state(Request& request) {
  try {
    if (network_api().state) {
      Response r = co_await network_api().state(request);
      Json body = Json::parse(r.body);
      if (truthy(get_or_null(body, "connected"))) co_return _job_state_record(body, "network");
    }
  } catch (const std::exception&) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
  try {
    Response r = co_await CutSerialView::state(request);
    Json body = Json::parse(r.body);
    if (truthy(get_or_null(body, "connected"))) co_return _job_state_record(body, "serial");
  } catch (const std::exception&) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
  co_return default_job_state();
}

Response _job_locked_response(const std::string& action_label) {
  return Response::json(error("Cannot " + action_label + " while machine job is running."), 409);
}

std::string _normalize_path_text(const std::string& path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path + "/") {
    if (c == '/') {
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

std::string _download_name(const std::string& project_name) {
  std::string out;
  for (unsigned char c : project_name) {
    if (c < 32 || c == 127) continue;
    if (std::string_view("<>:\"/\\|?*").find(char(c)) != std::string_view::npos) continue;
    out += char(c);
  }
  out = pyvalue::strip(out);
  return out.empty() ? "My Project" : out;
}

std::string _content_disposition(const std::string& download_name) {
  const std::string full = download_name + ".tvl";
  // The quoted form is Latin-1 bytes: code points beyond it become "_".
  std::string quoted;
  bool beyond = false;
  std::string text = pyvalue::decode_utf8_replace(full);
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0) cp = c & 0x07, len = 4;
    else if (c >= 0xE0) cp = c & 0x0F, len = 3;
    else if (c >= 0xC0) cp = c & 0x1F, len = 2;
    for (size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp > 0xFF) {
      quoted += '_';
      beyond = true;
    } else {
      quoted += static_cast<char>(cp);
    }
  }
  std::string v = "attachment; filename=\"" + quoted + "\"";
  if (beyond) v += "; filename*=UTF-8''" + http::percent_encode(text);
  return v;
}

http::Group make_project_api_bp() {
  http::Group bp("project_api", "/api/project");
  bp.get("/job-state", "job_state", job_state);
  bp.post("/job-control", "job_control", job_control);
  bp.get("/", "get_project_meta", get_project_meta);
  bp.post("/new", "reset_active_project", reset_active_project);
  bp.post("/save", "save_project", save_project);
  bp.post("/load", "load_project", load_project);
  bp.post("/export", "export_project", export_project);
  bp.post("/import", "import_project", import_project);
  bp.post("/session-state", "save_session_state", save_session_state, kSessionStateBodyCap);
  bp.get("/session-state", "get_session_state", get_session_state);
  bp.get("/recent", "get_recent_projects", get_recent_projects);
  return bp;
}

}  // namespace views::ProjectApiView
