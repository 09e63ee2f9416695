// POST /api/gcode and the background G-code job routes.
#include <optional>
#include <set>

#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/gcode/gcode_jobs.h"

namespace views::NestApiView {

using pyvalue::truthy;

namespace {

Json with_ok(const Json& view) {
  Json out = Json{{"ok", true}};
  for (const auto& [k, v] : view.items()) out[k] = v;
  return out;
}

std::string status_of(const GcodeJobRecord& job) {
  auto it = job.fields.find("status");
  return it != job.fields.end() && truthy(*it) ? pyvalue::str(*it) : "";
}

std::shared_ptr<GcodeJobRecord> lookup(const std::string& id) {
  auto& jobs = _gcode_job_state().jobs;
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

constexpr const char* kProjectReplacedError =
    "The open project was replaced while its G-code was generated: the result was not saved";

// Sheets that place a part deleted or changed since the stored layout was made: nothing is
// made of them (a deleted part is never cut, a changed one never cut unsaid). Sheets of no
// stored layout's parts are made as they come. Blocking.
std::optional<http::Response> older_layout_refusal(const Json& body) {
  if (!body.is_object() || !body.contains("sheets")) return std::nullopt;
  std::set<std::string> placed;
  for (const auto& text : part_persistence::sheet_markups(body["sheets"])) placed.merge(part_persistence::placed_part_keys(text));
  if (placed.empty()) return std::nullopt;
  Json changed = Json::array();
  for (const auto& c : part_persistence::layout_changes(part_persistence::load_nesting_result()))
    if (placed.count(c["id"].get<std::string>())) changed.push_back(c);
  if (changed.empty()) return std::nullopt;
  return http::Response::json(
      Json{{"error", part_persistence::layout_changes_message(changed)}, {"layout_changes", changed}}, 409);
}

http::Response job_not_found() { return http::Response::json(Json{{"error", "Job not found"}}, 404); }

}  // namespace

http::Awaitable<http::Response> generate_gcode_route(http::Request& request) {
  // The body is read in place (it outlives the wait). Generation is CPU work: it runs on
  // the worker pool so the loop keeps serving, and stops once the client has gone.
  _keep_large_blocks_mapped();
  const std::uint64_t generation = project_store::gcode_result_generation();
  const Json& body = request.json();
  if (auto refusal = co_await async::run_blocking([&body] { return older_layout_refusal(body); }))
    co_return std::move(*refusal);
  const cancel::Token stop = request.stop;
  auto work = [&body, stop] {
    const FreedMemoryRelease release;
    return generate_gcode(body, false, stop);
  };
  GcodeReply reply = co_await async::run_blocking(work);
  // Nobody is left to read megabytes of G-code (a server that stops still answers), and a
  // run nobody waits for is not saved.
  if (stop.stop_requested() && !cancel::process_stop_requested()) throw cancel::Stopped();
  {
    // Saved under the project lock, so a project load cannot swap the folder beneath it;
    // the lock is not held while generating.
    auto guard = co_await part_import::part_files_mutex().scoped();
    // The project or the result it was made for was replaced meanwhile (a load, a queued
    // job loaded): its sheets must not replace what came since.
    if (generation != project_store::gcode_result_generation())
      co_return http::Response::json(Json{{"error", kProjectReplacedError}}, 409);
    co_await async::run_blocking([&reply] { save_gcode_reply(reply); });
  }
  co_return co_await http::Response::json_off_loop(std::move(reply.body), reply.status);
}

http::Awaitable<http::Response> gcode_job_start(http::Request& request) {
  _keep_large_blocks_mapped();
  const Json& body = body_or_empty(request);
  const Json* sheets = body.is_object() && body.contains("sheets") ? &body["sheets"] : nullptr;
  if (!body.is_object() || !sheets || !sheets->is_array() || sheets->empty())
    co_return http::Response::json(Json{{"error", "No sheets provided"}}, 400);
  if (auto refusal = co_await async::run_blocking([&body] { return older_layout_refusal(body); }))
    co_return std::move(*refusal);
  if (auto refusal = _gcode_job_refusal(request.body.size())) {
    http::Response r = http::Response::json(Json{{"error", refusal->error}}, refusal->status);
    if (refusal->status == 429) r.headers.set("Retry-After", "5");
    co_return r;
  }
  _clear_stale_job_results();
  std::string id = _new_job_id();
  auto job = std::make_shared<GcodeJobRecord>();
  // Kept as the text it came in (the parsed form goes with the request); the worker
  // parses it when the job runs.
  job->payload = std::move(request.body);
  job->payload_bytes = job->payload.size();
  job->fields = Json{{"id", id},
                     {"status", "queued"},
                     {"progress_pct", 0.0},
                     {"message", "Queued"},
                     {"cancel_requested", false},
                     {"error", nullptr},
                     {"created_at", _job_now_iso()},
                     {"started_at", nullptr},
                     {"finished_at", nullptr},
                     {"result_count", 0}};
  auto& st = _gcode_job_state();
  {
    auto guard = co_await st.lock.scoped();
    st.jobs[id] = job;
    st.queue.push_back(id);
  }
  co_await _dispatch_next_gcode_job_if_idle();
  co_return http::Response::json(with_ok(_job_public_view(lookup(id).get())));
}

http::Awaitable<http::Response> gcode_job_status(http::Request& request) {
  auto job = lookup(request.param("job_id"));
  if (!job) co_return job_not_found();
  co_return http::Response::json(with_ok(_job_public_view(job.get())));
}

http::Awaitable<http::Response> gcode_job_cancel(http::Request& request) {
  std::string id = request.param("job_id");
  auto job = lookup(id);
  if (!job) co_return job_not_found();
  std::string status = status_of(*job);
  if (status == "completed" || status == "cancelled" || status == "failed")
    co_return http::Response::json(with_ok(_job_public_view(job.get())));
  job->fields["cancel_requested"] = true;
  if (job->cancel_event) job->cancel_event->set();
  auto& st = _gcode_job_state();
  if (status == "queued") {
    _job_update(id, Json{{"status", "cancelled"}, {"message", "Cancelled"}, {"finished_at", _job_now_iso()}});
    {
      auto guard = co_await st.lock.scoped();
      std::erase(st.queue, id);
    }
    _job_finished(id);
  } else {
    _job_update(id, Json{{"status", "cancelling"}, {"message", "Cancelling"}});
    bool dispatch = false;
    {
      auto guard = co_await st.lock.scoped();
      if (st.active_job_id && *st.active_job_id == id) {
        st.active_job_id.reset();
        dispatch = true;
      }
    }
    if (dispatch) co_await _dispatch_next_gcode_job_if_idle();
  }
  co_return http::Response::json(with_ok(_job_public_view(job.get())));
}

http::Awaitable<http::Response> gcode_job_result(http::Request& request) {
  std::string id = request.param("job_id");
  auto job = lookup(id);
  if (!job) co_return job_not_found();
  std::string status = status_of(*job);
  Json view = _job_public_view(job.get());
  if (status == "cancelled" || status == "cancelling") {
    view["error"] = "Job was cancelled";
    co_return http::Response::json(view, 409);
  }
  if (status == "failed") {
    auto it = job->fields.find("error");
    view["error"] = it != job->fields.end() && truthy(*it) ? pyvalue::str(*it) : "Job failed";
    co_return http::Response::json(view, 500);
  }
  if (status != "completed") {
    view["error"] = "Job is not finished yet";
    co_return http::Response::json(view, 409);
  }
  auto load = [id] {
    if (auto own = _load_job_result(id)) return *own;
    return part_persistence::load_gcode_result(project_store::parts_dir().string());
  };
  Json sheets = co_await async::run_blocking(load);
  Json out = Json{{"ok", true}, {"sheets", sheets.is_null() ? Json::array() : sheets}};
  for (const auto& [k, v] : view.items()) out[k] = v;
  co_return co_await http::Response::json_off_loop(std::move(out));
}

}  // namespace views::NestApiView
