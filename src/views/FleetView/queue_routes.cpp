// The job queue's routes. job_queue.json is read, changed and written on the worker pool, a
// change under the queue lock from its read to its write, and each reply is made there too:
// the file may be large, and no queue request holds the loop. Sheet files, G-code results and
// overrides are read, rewritten and written on the pool as well, the G-code result under the
// project lock. Load and start re-read the queue after their waits and change that copy, so
// what other requests did meanwhile stays.
#include "views/FleetView/queue_routes.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>

#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/fleet_routes.h"
#include "views/FleetView/overrides.h"
#include "views/FleetView/queue_runs.h"
#include "views/FleetView/queue_store.h"
#include "views/NestApiView/part_import/part_import.h"

namespace views::FleetView {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

Response reply(const QueueReply& r) { return Response::json(r.body, r.status); }
Response error_reply(const char* message, int status) { return Response::json(Json{{"error", message}}, status); }

// A missing body or one that is not an object counts as an empty object; read in place.
const Json& lenient_body(const Request& req) {
  static const Json kEmpty = Json::object();
  const Json& raw = req.json();
  return raw.is_object() ? raw : kEmpty;
}

// Runs `change` on the queue as it is now and saves the queue when the reply it gives is a
// success: the read, the change, the write and the reply's text on the pool, under the queue
// lock.
template <class Change>
http::Awaitable<Response> change_queue(Change change) {
  auto guard = co_await _queue_lock().scoped();
  co_return co_await async::run_blocking([&] {
    Json queue = _load_queue();
    QueueReply r = change(queue);
    if (r.status < 300) _save_queue(queue);
    return reply(r);
  });
}

// Characters of a UTF-8 text (its bytes that begin one).
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

const Json& member(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string local_time_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string("Job ") + buf;
}

// "j-" and the first 10 hexadecimal digits of a version-4 UUID (none of them fixed bits).
std::string new_job_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010llx", static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFull));
  return std::string("j-") + buf;
}

Json machines_of(const Json& fleet) {
  const Json& m = member(fleet, "machines");
  return m.is_array() ? m : Json::array();
}

const Json* find_machine(const Json& machines, const std::string& id) {
  for (const auto& m : machines)
    if (_queue_field_text(m, "id") == id) return &m;
  return nullptr;
}
bool has_machine(const Json& machines, const std::string& id) { return find_machine(machines, id) != nullptr; }
std::string machine_label(const Json& machines, const std::string& id) {
  const Json* m = find_machine(machines, id);
  const std::string name = m ? _queue_field_text(*m, "name") : std::string();
  return name.empty() ? id : name;
}

// Width or height of the job: at least 0.1, none when the value is not a number.
std::optional<double> size_value(const Json& size, const char* key) {
  const Json& v = member(size, key);
  double d = 0.0;
  if (pyvalue::truthy(v)) {
    auto f = pyvalue::try_to_float(v);
    if (!f) return std::nullopt;
    d = *f;
  }
  return d > 0.1 ? d : 0.1;
}

// The sheets of a new job: the body's or the open project's, each reduced to its name,
// G-code and toolpath; positions count skipped elements too. Past kMaxJobSheets the
// usable sheets are only counted (`usable`).
Json job_sheets(const Json& body, std::size_t& usable) {
  const Json& given = member(body, "sheets");
  const Json source =
      given.is_array() ? given : part_persistence::load_gcode_result(project_store::parts_dir().string());
  Json out = Json::array();
  usable = 0;
  if (!source.is_array()) return out;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const Json& el = source[i];
    if (!el.is_object()) continue;
    // A result already prepared for a machine is queued with its own G-code, so a later
    // preparation never applies an override on top of another.
    const Json& source_gcode = member(el, "_fleet_source_gcode");
    std::string gcode = _queue_field_text(el, source_gcode.is_string() ? "_fleet_source_gcode" : "gcode");
    if (pyvalue::strip(gcode).empty()) continue;
    if (++usable > kMaxJobSheets) continue;
    std::string name = _queue_field_text(el, "name");
    if (!pyvalue::truthy(member(el, "name"))) name = "Sheet " + std::to_string(i + 1);
    out.push_back(Json{{"name", std::move(name)},
                       {"gcode", std::move(gcode)},
                       {"toolpath_svg", _queue_field_text(el, "toolpath_svg")}});
  }
  return out;
}

// The trimmed text a job keeps of the body's `key`, a posted text measured in place before it
// is copied; none when it holds more than kMaxJobTextChars characters (`chars`).
std::optional<std::string> job_text(const Json& body, const char* key, std::size_t& chars) {
  const Json& v = member(body, key);
  std::string other;
  if (!v.is_string()) other = _queue_text(v);
  const std::string_view text = pyvalue::strip_view(v.is_string() ? v.get_ref<const std::string&>() : other);
  chars = char_count(text);
  if (chars > kMaxJobTextChars) return std::nullopt;
  return std::string(text);
}

// Builds the new job and writes its sheet files (on the pool); an error reply when there is
// no usable sheet.
QueueReply create_job_files(const Json& body) {
  std::size_t chars = 0;
  auto too_long = [&chars](const char* what) {
    return QueueReply{413, Json{{"error", std::string("Job ") + what + " too long: " + std::to_string(chars) +
                                              " characters (at most " + std::to_string(kMaxJobTextChars) + ")."}}};
  };
  std::optional<std::string> name = job_text(body, "name", chars);
  if (!name) return too_long("name");
  const std::optional<std::string> note = job_text(body, "note", chars);
  if (!note) return too_long("note");
  std::size_t usable = 0;
  Json sheets = job_sheets(body, usable);
  if (sheets.empty()) return {400, Json{{"error", "No G-code sheets available to queue."}}};
  if (usable > kMaxJobSheets)
    return {413, Json{{"error", "Too many G-code sheets for one queued job: " + std::to_string(usable) +
                                    " (at most " + std::to_string(kMaxJobSheets) + ")."}}};
  if (name->empty()) name = local_time_name();
  const int priority = _job_priority(Json{{"priority", member(body, "priority")}});
  const Json suitable = _normalise_job_machine_ids(member(body, "suitable_machine_ids"), machines_of(_fleet_settings()));
  const Json& size_raw = member(body, "job_size_mm");
  const Json size = size_raw.is_object() ? size_raw : Json::object();
  auto w = size_value(size, "width_mm");
  auto h = size_value(size, "height_mm");
  if (!w || !h) w = h = 0.0;
  auto rounded = [](double v) { return v > 0 ? Json(pyvalue::round_to(v, 3)) : Json(nullptr); };

  const std::string id = new_job_id();
  const fs::path folder = _jobs_dir() / id;
  fs::create_directories(folder);
  Json files = Json::array();
  try {
    for (std::size_t k = 0; k < sheets.size(); ++k) {
      const std::string file = "sheet_" + std::to_string(k + 1) + ".json";
      _write_sheet_file(folder / file, _sheet_file_text(sheets[k]));
      files.push_back(file);
    }
  } catch (...) {
    _remove_job_folder(id);  // no half-written job is left behind
    throw;
  }
  Json job{{"id", id},
           {"name", *name},
           {"note", *note},
           {"priority", priority},
           {"sheet_count", sheets.size()},
           {"sheet_files", std::move(files)},
           {"created_at", now_seconds()},
           {"status", "queued"},
           {"assigned_machine_id", nullptr},
           {"suitable_machine_ids", suitable},
           {"job_size_mm", Json{{"width_mm", rounded(*w)}, {"height_mm", rounded(*h)}}},
           {"started_at", nullptr},
           {"finished_at", nullptr},
           {"error", nullptr}};
  return {201, std::move(job)};
}

// The network binding follows the new active machine; its failures never stop the job.
async::Awaitable<void> sync_binding_quietly() {
  try {
    co_await fleet_sync_active_network_singleton();
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
}

Json without_job(const Json& jobs, const std::string& job_id) {
  Json kept = Json::array();
  for (const auto& j : jobs)
    if (!j.is_object() || _queue_field_text(j, "id") != job_id) kept.push_back(j);
  return kept;
}

// Names the job's sheets, stores them as the open project's G-code result and prepares that
// result for the (new) active machine, under the project lock like every writer of the
// result. The job's sheets replace what the open project held: G-code work started before
// is disowned, so it cannot put its own result over them when it ends.
async::Awaitable<PreparedRun> store_and_prepare(const Json& sheets, const Json& job_name) {
  auto guard = co_await part_import::part_files_mutex().scoped();
  project_store::gcode_result_replaced();
  co_return co_await async::run_blocking([&sheets, &job_name] {
    part_persistence::save_gcode_result(project_store::parts_dir().string(), _with_job_named_sheets(sheets, job_name));
    return _prepare_active_machine_gcode();
  });
}

// Makes `machine_id` the active machine in `fleet` (saved, binding synced), then stores the
// job's sheets and prepares them for it.
async::Awaitable<PreparedRun> activate_and_prepare(Json& fleet, const std::string& machine_id, const Json& sheets,
                                                   const Json& job_name) {
  fleet["active_machine_id"] = machine_id;
  _save_fleet_settings(fleet);
  co_await sync_binding_quietly();
  co_return co_await store_and_prepare(sheets, job_name);
}

async::Awaitable<Json> read_sheets(const std::string& job_id, const Json& job) {
  const Json& files = member(job, "sheet_files");
  Json list = files.is_array() ? files : Json::array();
  co_return co_await async::run_blocking([&job_id, &list] { return _read_job_sheets(job_id, list); });
}

// ---- handlers ----------------------------------------------------------------------------

http::Awaitable<Response> queue_jobs_get(Request&) {
  if (auto g = _queue_guard()) co_return reply(*g);
  co_return co_await async::run_blocking([] {
    const Json queue = _load_queue();
    return Response::json(Json{{"jobs", _sorted_jobs(queue["jobs"])}});
  });
}

http::Awaitable<Response> queue_jobs_post(Request& req) {
  if (auto g = _queue_guard()) co_return reply(*g);
  const Json& body = lenient_body(req);
  QueueReply made = co_await async::run_blocking([&body] { return create_job_files(body); });
  if (made.status != 201) co_return reply(made);
  const std::string id = made.body["id"].get<std::string>();
  try {
    co_return co_await change_queue([&made](Json& queue) {
      queue["jobs"].push_back(made.body);
      return QueueReply{201, Json{{"ok", true}, {"job", std::move(made.body)}}};
    });
  } catch (...) {
    // A job the queue file does not list is only clutter (a full disk, a damaged queue). A
    // cancelled request may have saved it: an unlisted folder goes at the next start.
    if (async::is_cancellation(std::current_exception())) throw;
    _remove_job_folder(id);
    throw;
  }
}

http::Awaitable<Response> queue_job_delete(Request& req) {
  if (auto g = _queue_guard()) co_return reply(*g);
  const std::string job_id = req.param("job_id");
  Response r = co_await change_queue([&job_id](Json& queue) {
    if (!_find_job(queue, job_id)) return QueueReply{404, Json{{"error", "Job not found"}}};
    queue["jobs"] = without_job(queue["jobs"], job_id);
    return QueueReply{200, Json{{"ok", true}}};
  });
  // After the save: a job the queue still lists keeps its sheets.
  if (r.status == 200) co_await async::run_blocking([&job_id] { _remove_job_folder(job_id); });
  co_return r;
}

http::Awaitable<Response> queue_job_assign(Request& req) {
  if (auto g = _queue_guard()) co_return reply(*g);
  const std::string job_id = req.param("job_id");
  const std::string machine_id = pyvalue::strip(_queue_field_text(lenient_body(req), "machine_id"));
  if (machine_id.empty()) co_return error_reply("machine_id is required", 400);
  if (!has_machine(machines_of(_fleet_settings()), machine_id)) co_return error_reply("Machine not found", 404);
  co_return co_await change_queue([&](Json& queue) {
    Json* job = _find_job(queue, job_id);
    if (!job) return QueueReply{404, Json{{"error", "Job not found"}}};
    const Json& suitable = member(*job, "suitable_machine_ids");
    if (suitable.is_array() && !suitable.empty()) {
      bool listed = false;
      for (const auto& s : suitable) listed = listed || _queue_text(s) == machine_id;
      if (!listed) return QueueReply{400, Json{{"error", "Job is not suitable for the selected machine"}}};
    }
    (*job)["assigned_machine_id"] = machine_id;
    if (_queue_field_text(*job, "status") == "queued") (*job)["status"] = "assigned";
    return QueueReply{200, Json{{"ok", true}, {"job", *job}}};
  });
}

// A copy of the job as the queue holds it now, read on the pool; null when none has the id.
async::Awaitable<Json> job_now(const std::string& job_id) {
  co_return co_await async::run_blocking([&job_id] {
    Json queue = _load_queue();
    Json* job = _find_job(queue, job_id);
    return job ? std::move(*job) : Json(nullptr);
  });
}

http::Awaitable<Response> queue_job_load(Request& req) {
  if (auto g = _queue_guard()) co_return reply(*g);
  const std::string job_id = req.param("job_id");
  const bool remove = pyvalue::truthy(member(lenient_body(req), "remove"));
  const Json job = co_await job_now(job_id);
  if (job.is_null()) co_return error_reply("Job not found", 404);
  const Json sheets = co_await read_sheets(job_id, job);
  if (sheets.empty()) co_return error_reply("Job sheets were not found", 404);

  Json fleet = _fleet_settings();
  const Json machines = machines_of(fleet);
  std::string chosen = pyvalue::strip(_queue_field_text(job, "assigned_machine_id"));
  const Json& suitable = member(job, "suitable_machine_ids");
  if (chosen.empty() && suitable.is_array()) {
    for (const auto& s : suitable) {
      const std::string id = pyvalue::strip(_queue_text(s));
      if (!id.empty() && has_machine(machines, id)) {
        chosen = id;
        break;
      }
    }
  }
  if (chosen.empty()) chosen = pyvalue::strip(_queue_field_text(fleet, "active_machine_id"));
  if (chosen.empty() || !has_machine(machines, chosen))
    co_return error_reply("No compatible machine available for this job", 400);
  if (suitable.is_array() && !suitable.empty()) {
    bool listed = false;
    for (const auto& s : suitable) listed = listed || pyvalue::strip(_queue_text(s)) == chosen;
    if (!listed) co_return error_reply("Job is not suitable for the selected machine", 400);
  }

  PreparedRun prepared = co_await activate_and_prepare(fleet, chosen, sheets, member(job, "name"));
  if (!prepared.error.empty()) co_return error_reply(prepared.error.c_str(), 400);

  // The queue as it is now: jobs created, changed or deleted meanwhile stay so.
  Response r = co_await change_queue([&](Json& fresh) {
    Json* current = _find_job(fresh, job_id);
    if (!current && !remove) return QueueReply{404, Json{{"error", "Job not found"}}};
    Json updated = current ? *current : job;
    updated["assigned_machine_id"] = chosen;
    if (_queue_field_text(updated, "status") == "queued") updated["status"] = "assigned";
    updated["error"] = nullptr;
    if (remove) {
      fresh["jobs"] = without_job(fresh["jobs"], job_id);
    } else {
      *current = updated;
    }
    return QueueReply{200, Json{{"ok", true},
                                {"removed", remove},
                                {"active_machine_id", chosen},
                                {"sheet_count", prepared.sheets.size()},
                                {"job", std::move(updated)}}};
  });
  if (remove && r.status == 200) co_await async::run_blocking([&job_id] { _remove_job_folder(job_id); });
  co_return r;
}

http::Awaitable<Response> queue_job_start(Request& req) {
  if (auto g = _queue_guard()) co_return reply(*g);
  const std::string job_id = req.param("job_id");
  const Json job = co_await job_now(job_id);
  if (job.is_null()) co_return error_reply("Job not found", 404);
  const std::string machine_id = pyvalue::strip(_queue_field_text(job, "assigned_machine_id"));
  if (machine_id.empty()) co_return error_reply("Job is not assigned to a machine", 400);
  const Json sheets = co_await read_sheets(job_id, job);
  if (sheets.empty()) co_return error_reply("Job sheets were not found", 404);
  Json fleet = _fleet_settings();
  if (!has_machine(machines_of(fleet), machine_id)) co_return error_reply("Assigned machine was not found", 404);

  // A machine that runs a job would refuse the run; it must not take the queue job meanwhile.
  const Json machines = machines_of(fleet);
  if (co_await _machine_runs_job(*find_machine(machines, machine_id)))
    co_return Response::json(
        Json{{"error", machine_label(machines, machine_id) + " is running a job: start this one when it has ended."}}, 409);
  fleet = _fleet_settings();  // as it is after the wait

  PreparedRun prepared = co_await activate_and_prepare(fleet, machine_id, sheets, member(job, "name"));
  if (!prepared.error.empty()) co_return error_reply(prepared.error.c_str(), 400);

  // The job turns "running" when a machine job runs one of these programs, as the run page
  // runs the open project's sheets (named and prepared above).
  std::vector<QueueSheet> armed = co_await async::run_blocking([&prepared] {
    std::vector<QueueSheet> out;
    for (const auto& sheet : prepared.sheets)
      out.push_back(QueueSheet{_queue_field_text(sheet, "name"), _program_fingerprint(_queue_field_text(sheet, "gcode"))});
    return out;
  });
  const Json current = co_await job_now(job_id);
  if (current.is_null()) co_return error_reply("Job not found", 404);
  _track_queue_run(job_id, machine_id, std::move(armed));
  co_return Response::json(Json{{"ok", true}, {"job", current}, {"redirect", "/execute"}});
}

http::Awaitable<Response> fleet_prepare_active_run(Request&) {
  if (auto g = _queue_guard()) co_return reply(*g);
  // The result's read, change and write under the project lock: no other writer and no
  // project load comes in between.
  auto guard = co_await part_import::part_files_mutex().scoped();
  PreparedRun prepared = co_await async::run_blocking([] { return _prepare_active_machine_gcode(); });
  if (!prepared.error.empty()) co_return error_reply(prepared.error.c_str(), 400);
  co_return Response::json(Json{{"ok", true},
                                {"count", prepared.sheets.size()},
                                {"machine_id", _queue_field_text(prepared.machine, "id")},
                                {"machine_name", _queue_field_text(prepared.machine, "name")},
                                {"power_override_pct", _machine_override_pct(prepared.machine)}});
}

http::Awaitable<Response> queue_job_status(Request& req) {
  if (auto g = _queue_guard()) co_return reply(*g);
  const std::string job_id = req.param("job_id");
  co_return co_await async::run_blocking([&job_id] {
    Json queue = _load_queue();
    Json* job = _find_job(queue, job_id);
    if (!job) return error_reply("Job not found", 404);
    return Response::json(Json{{"job", std::move(*job)}});
  });
}

}  // namespace

void add_queue_routes(http::Group& bp) {
  bp.get("/queue/jobs", "queue_jobs_get", queue_jobs_get);
  bp.post("/queue/jobs", "queue_jobs_post", queue_jobs_post);
  bp.del("/queue/jobs/<job_id:[^/]+>", "queue_job_delete", queue_job_delete);
  bp.post("/queue/jobs/<job_id:[^/]+>/assign", "queue_job_assign", queue_job_assign);
  bp.post("/queue/jobs/<job_id:[^/]+>/load", "queue_job_load", queue_job_load);
  bp.post("/queue/jobs/<job_id:[^/]+>/start", "queue_job_start", queue_job_start);
  bp.post("/fleet/prepare-active-run", "fleet_prepare_active_run", fleet_prepare_active_run);
  bp.get("/queue/jobs/<job_id:[^/]+>/status", "queue_job_status", queue_job_status);
}

}  // namespace views::FleetView
