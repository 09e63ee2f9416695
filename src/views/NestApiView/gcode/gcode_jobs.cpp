// Background G-code jobs: records, per-thread hooks, the dispatcher and the runner.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <mutex>
#include <sstream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/logging/logging.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/gcode/gcode_jobs.h"
#include "views/NestApiView/part_import/part_import.h"
#include "platform/files/regular_file.h"

namespace views::NestApiView {

namespace fs = std::filesystem;
using pyvalue::truthy;

// ---- hooks ----

namespace {

// Each thread has its own copy, so a hook set on one worker thread is invisible to the others. On
// a thread that never set them both functions are empty: progress goes nowhere and the cancel
// check answers false, which lets the same generation code run outside a job.
struct Runtime {
  JobProgressFn progress_cb;
  JobCancelFn cancel_check;
};
thread_local Runtime _gcode_job_runtime;

}  // namespace

void _gcode_runtime_set(JobProgressFn progress_cb, JobCancelFn cancel_check) {
  _gcode_job_runtime.progress_cb = std::move(progress_cb);
  _gcode_job_runtime.cancel_check = std::move(cancel_check);
}

void _gcode_runtime_clear() { _gcode_job_runtime = Runtime{}; }

void _gcode_runtime_progress(double pct, const std::string& message) {
  if (!_gcode_job_runtime.progress_cb) return;
  try {
    _gcode_job_runtime.progress_cb(pct, message);
  } catch (const std::exception&) {
    // A failing report never stops the generation.
  }
}

// A check that throws counts as not cancelled, so a broken hook lets the run go on instead of
// ending it.
bool _gcode_runtime_cancelled() {
  if (!_gcode_job_runtime.cancel_check) return false;
  try {
    return _gcode_job_runtime.cancel_check();
  } catch (const std::exception&) {
    return false;
  }
}

void _gcode_runtime_raise_if_cancelled() {
  // _run_gcode_job compares this exact text to record the job as cancelled instead of failed, so
  // the two strings must change together.
  if (_gcode_runtime_cancelled()) throw std::runtime_error("GCODE_JOB_CANCELLED");
}

// ---- records ----

namespace {
void disown_jobs_of_replaced_project();
}  // namespace

GcodeJobState& _gcode_job_state() {
  static GcodeJobState state;
  // The initialiser of a function-level static runs once, so the listener is registered on the
  // first access to the state and not again. Before that access there is no job to disown.
  static const bool listening = [] {
    project_store::on_gcode_result_replaced(disown_jobs_of_replaced_project);
    return true;
  }();
  (void)listening;
  return state;
}

namespace {

GcodeReply default_endpoint(const Json& payload, const cancel::Token& stop) {
  return generate_gcode(payload, false, stop);
}

// The runner copies this function when a job starts, so replacing it affects later jobs and leaves
// a running one alone.
GcodeEndpointFn& endpoint_fn() {
  static GcodeEndpointFn fn = default_endpoint;
  return fn;
}

GcodeJobLimits& limits() {
  static GcodeJobLimits l;
  return l;
}

// Divides by 1024 * 1024 and keeps one decimal: 1572864 bytes read "1.5 MB".
std::string megabytes(std::size_t bytes) {
  return pyvalue::format_fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1) + " MB";
}

// The shared pointer keeps a record alive for a runner that still holds it, even after the
// bookkeeping or a reset has erased it from the map.
std::shared_ptr<GcodeJobRecord> find_job(const std::string& id) {
  auto& jobs = _gcode_job_state().jobs;
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

fs::path job_results_dir() { return project_store::get_storage_path() / "tmp" / "gcode_jobs"; }
fs::path job_result_path(const std::string& id) { return job_results_dir() / (id + ".json"); }

// Results of a previous process belong to jobs nobody can ask for any more.
void clear_stale_results_once() {
  static bool done = false;
  if (done) return;
  // Set before the removal, so a later call cannot delete results that jobs of this process have
  // saved since, even if this removal failed.
  done = true;
  std::error_code ec;
  fs::remove_all(job_results_dir(), ec);
}

// A record that reached its final state drops its request; only the latest finished ones
// are kept, with their saved results.
void job_finished_impl(const std::string& id) {
  // Meant to run once per record: a second call would list the id twice and push an older record
  // out early.
  auto& st = _gcode_job_state();
  auto job = find_job(id);
  if (!job) return;
  job->payload = std::string();
  job->payload_bytes = 0;
  st.finished.push_back(id);
  while (st.finished.size() > kFinishedJobsKept) {
    // Copied before pop_front, which destroys the string that front() refers to. With 50 kept, the
    // 51st finished job drops the oldest record and its result file; an error in removing the file
    // is ignored.
    std::string old = st.finished.front();
    st.finished.pop_front();
    st.jobs.erase(old);
    std::error_code ec;
    fs::remove(job_result_path(old), ec);
  }
}

// Writes the sheets twice: as the open project's result and under the job's own id for
// _load_job_result. The two steps fail separately, so an error in the first does not prevent the
// second, and as neither error leaves this function the job still ends as completed.
void save_job_result(const std::string& id, const Json& sheets) {
  auto logger = applog::get("views.NestApiView");
  try {
    part_persistence::save_gcode_result(project_store::parts_dir().string(), sheets);
  } catch (const std::exception& e) {
    logger->warn("[/api/gcode] Could not save gcode result to disk: {}", e.what());
  }
  try {
    fs::create_directories(job_results_dir());
    json_text::Options o;
    o.ensure_ascii = false;
    project_store::write_file_atomic(job_result_path(id), json_text::dumps(sheets, o));
  } catch (const std::exception& e) {
    logger->warn("[/api/gcode] Could not save gcode result to disk: {}", e.what());
  }
}

// A missing, null or empty status gives "", which is not final, so such a record counts as
// pending.
std::string status_text(const Json& fields) {
  auto it = fields.find("status");
  return it != fields.end() && truthy(*it) ? pyvalue::str(*it) : "";
}

// "cancelling" is not final: that job keeps its place in the limits until its runner has ended.
bool is_final(const std::string& s) { return s == "completed" || s == "cancelled" || s == "failed"; }

async::Awaitable<void> release_active(std::string job_id);

// The G-code result was replaced (another project, a queued job loaded): the jobs made for
// the old one are cancelled as the cancel route would cancel them. A running one stops at
// its next check and, as its runner checks the generation again under the project lock,
// never saves; the next job may start at once.
void disown_jobs_of_replaced_project() {
  auto& st = _gcode_job_state();
  const std::uint64_t current = project_store::gcode_result_generation();
  // Ids are collected first and handled in a second loop, because job_finished_impl erases from
  // the same map and could invalidate the iterator of a loop over it.
  std::vector<std::string> stale;
  for (const auto& [id, job] : st.jobs)
    if (job && job->result_generation != current && !is_final(status_text(job->fields))) stale.push_back(id);
  for (const std::string& id : stale) {
    auto job = find_job(id);
    if (!job) continue;  // dropped by the bookkeeping of an earlier one
    if (job->cancel_event) job->cancel_event->set();
    // A queued job has no runner that would write its final state, so it is closed here. One that
    // has started is only marked, and its runner records the end.
    if (status_text(job->fields) == "queued") {
      // Its id stays queued until the dispatcher drops it as final.
      _job_update(id, Json{{"status", "cancelled"}, {"message", "Cancelled"}, {"finished_at", _job_now_iso()}});
      job_finished_impl(id);
    } else {
      _job_update(id, Json{{"status", "cancelling"}, {"message", "Cancelling"}});
    }
  }
  // Last: the dispatch it makes must find every stale job final.
  if (st.active_job_id && std::find(stale.begin(), stale.end(), *st.active_job_id) != stale.end())
    async::spawn(release_active(*st.active_job_id), "gcode-job-disown-" + *st.active_job_id);
}

}  // namespace

// Sets no cancel event and removes no result file. A runner still at work keeps its own pointer to
// the record, but its updates no longer find the id and are dropped.
void _reset_gcode_jobs() {
  auto& st = _gcode_job_state();
  st.jobs.clear();
  st.queue.clear();
  st.active_job_id.reset();
  st.finished.clear();
}

// An empty function restores the default endpoint.
void _set_gcode_job_endpoint(GcodeEndpointFn fn) { endpoint_fn() = fn ? std::move(fn) : default_endpoint; }

const GcodeJobLimits& _gcode_job_limits() { return limits(); }
void _set_gcode_job_limits(const GcodeJobLimits& l) { limits() = l; }

std::optional<GcodeJobRefusal> _gcode_job_refusal(std::size_t payload_bytes) {
  const GcodeJobLimits& l = limits();
  // Tested first because waiting cannot help a body that exceeds the cap by itself. With the
  // default 256 MB, a 300 MB body gets 413 even when no job is pending.
  if (payload_bytes > l.max_pending_bytes)
    return GcodeJobRefusal{413, "G-code job request is too large: " + megabytes(payload_bytes) +
                                    ", the limit is " + megabytes(l.max_pending_bytes)};
  std::size_t jobs = 0, bytes = 0;
  for (const auto& [id, job] : _gcode_job_state().jobs) {
    if (!job || is_final(status_text(job->fields))) continue;
    ++jobs;
    // A running job counts with its full size although its text has already been handed to the
    // worker.
    bytes += job->payload_bytes;
  }
  if (jobs >= l.max_pending_jobs)
    return GcodeJobRefusal{429, "Too many G-code jobs are waiting: at most " + std::to_string(l.max_pending_jobs) +
                                    " can be queued or running; try again when one has finished"};
  // A body that fits exactly is accepted. With 200 MB pending and a cap of 256 MB, 56 MB more
  // passes and 60 MB more is refused.
  if (bytes + payload_bytes > l.max_pending_bytes)
    return GcodeJobRefusal{429, "The G-code jobs waiting hold too much data (" + megabytes(bytes) + " of " +
                                    megabytes(l.max_pending_bytes) + "); try again when one has finished"};
  return std::nullopt;
}

std::string _job_now_iso() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // Fills the caller's own struct, unlike gmtime, whose shared buffer another thread could
  // overwrite. The time is UTC, as the trailing Z says.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Json _job_public_view(const GcodeJobRecord* job) {
  if (!job || !job->fields.is_object()) return Json::object();
  const Json& f = job->fields;
  // A field the record lacks reads as null. Only the names listed below are published, so a new
  // field added through _job_update stays internal until it is added here too.
  auto get = [&](const char* k) -> Json {
    auto it = f.find(k);
    return it == f.end() ? Json(nullptr) : *it;
  };
  Json pct = get("progress_pct");
  Json msg = get("message");
  Json cancel = get("cancel_requested");
  Json count = get("result_count");
  return Json{{"job_id", get("id")},
              {"status", get("status")},
              {"progress_pct", truthy(pct) ? pyvalue::to_float(pct) : 0.0},
              {"message", truthy(msg) ? pyvalue::str(msg) : ""},
              {"cancel_requested", cancel.is_boolean() && cancel.get<bool>()},
              {"error", get("error")},
              {"created_at", get("created_at")},
              {"started_at", get("started_at")},
              {"finished_at", get("finished_at")},
              {"result_count", truthy(count) ? pyvalue::to_int(count) : 0}};
}

void _job_update(const std::string& job_id, const Json& fields) {
  auto job = find_job(job_id);
  if (!job || !fields.is_object()) return;
  // Fields not named in the update keep their value: a job that fails at 40 percent still shows
  // 40.
  for (const auto& [k, v] : fields.items()) job->fields[k] = v;
}

std::string _new_job_id() {
  // One generator per thread, so drawing an id needs no lock.
  static thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  unsigned char b[16];
  // Two 64-bit draws fill the 16 bytes, lowest byte first.
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10. For example 0xA7 turns into 0x47 in byte 6, and 0xFF into 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::optional<Json> _load_job_result(const std::string& job_id) {
  fs::path p = job_result_path(job_id);
  std::error_code ec;
  // With the error code a missing or unreadable path gives nullopt instead of an exception. This
  // is also the answer once the bookkeeping has removed the file of an old job.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  regular_file::Stream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return json_text::loads(ss.str());
}

void _clear_job_results() {
  std::error_code ec;
  // The folder itself goes too; save_job_result creates it again before it writes.
  fs::remove_all(job_results_dir(), ec);
}

// ---- dispatcher and runner ----

async::Awaitable<void> _dispatch_next_gcode_job_if_idle() {
  auto& st = _gcode_job_state();
  // Held over both the test for an active job and the claim below, so two callers at the same time
  // cannot each start one.
  auto guard = co_await st.lock.scoped();
  if (st.active_job_id) co_return;
  // Passes over ids whose record is gone, empty or already final, such as a job cancelled while it
  // waited, and starts the first one left.
  while (!st.queue.empty()) {
    std::string candidate = st.queue.front();
    st.queue.pop_front();
    auto job = find_job(candidate);
    if (!job || job->fields.empty()) continue;
    if (is_final(status_text(job->fields))) continue;
    st.active_job_id = candidate;
    _job_update(candidate, Json{{"status", "running"}, {"started_at", _job_now_iso()}, {"message", "Starting"}});
    // Spawned and not awaited: the runner takes this same lock when it releases its slot, so
    // waiting for it here would never end.
    async::spawn(_run_gcode_job(candidate), "gcode-job-" + candidate);
    co_return;
  }
}

namespace {

async::Awaitable<void> release_active(std::string job_id) {
  auto& st = _gcode_job_state();
  {
    auto guard = co_await st.lock.scoped();
    // The slot may belong to another job by now. When a running job is disowned its slot is freed
    // early and the next job starts; the old runner's own release comes later and must not free
    // the newer job's slot.
    if (st.active_job_id && *st.active_job_id == job_id) st.active_job_id.reset();
  }
  // Called after the guard's block has ended, because the dispatcher takes the same lock.
  co_await _dispatch_next_gcode_job_if_idle();
}

struct WorkerResult {
  int status = 200;
  Json data;
};

}  // namespace

// Takes the id by value, since a reference could dangle while the coroutine is suspended. Whatever
// happens in the run, the slot is released at the end, or the queue would stand still.
async::Awaitable<void> _run_gcode_job(std::string job_id) {
  auto job = find_job(job_id);
  if (!job || job->fields.empty()) {
    co_await release_active(job_id);
    co_return;
  }
  if (!job->cancel_event) job->cancel_event = std::make_shared<CancelEvent>();
  std::shared_ptr<CancelEvent> cancel_event = job->cancel_event;

  // A catch block cannot contain co_await, so the exception is kept here, the slot is released
  // after the handler, and only then is it thrown on.
  std::exception_ptr interruption;
  try {
    // The worker parses the body and drops the text at once; the job's bytes stay counted
    // against the queue's budget until it ends.
    auto payload_text = std::make_shared<std::string>(std::move(job->payload));
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    job->payload = std::string();
    GcodeEndpointFn endpoint = endpoint_fn();
    // Everything is captured by value, as the closure runs on another thread. The text sits behind
    // a shared pointer so that copying the closure does not copy the body, and so that the worker
    // can empty it.
    auto run_in_thread = [job_id, cancel_event, endpoint, payload_text]() -> WorkerResult {
      const FreedMemoryRelease release;  // last, after the body and the run's own memory
      Json payload = payload_text->empty() ? Json::object() : json_text::loads(*payload_text);
      *payload_text = std::string();
      if (!truthy(payload)) payload = Json::object();
      auto progress_cb = [job_id](double pct, const std::string& message) {
        // Keeps the value within 0 to 100: 140 becomes 100 and -3 becomes 0. NaN fails the first
        // comparison and comes out as 100.
        double bounded = pct < 100.0 ? pct : 100.0;
        bounded = bounded > 0.0 ? bounded : 0.0;
        std::string msg = message;
        // Records belong to the loop, so the worker posts the update instead of writing it. The
        // message is copied because the caller's string may be gone when the update runs.
        async::post_to_loop([job_id, bounded, msg] {
          _job_update(job_id, Json{{"progress_pct", bounded}, {"message", msg}});
        });
      };
      _gcode_runtime_set(progress_cb, [cancel_event] { return cancel_event->is_set(); });
      GcodeReply reply;
      try {
        reply = endpoint(payload, cancel_event->token());
      } catch (...) {
        // The hooks must be cleared on both ways out. The pool thread outlives this job, and code
        // that runs on it next would otherwise report to this job and obey its cancel flag.
        _gcode_runtime_clear();
        throw;
      }
      _gcode_runtime_clear();
      WorkerResult r;
      // A status of 0 counts as 200, and a null body as an empty object.
      r.status = reply.status ? reply.status : 200;
      r.data = reply.body.is_null() ? Json::object() : std::move(reply.body);
      return r;
    };
    try {
      WorkerResult r = co_await async::run_blocking(run_in_thread);
      // Keeps the progress the job had reached instead of resetting it.
      auto record_cancelled = [&] {
        Json pct = job->fields.value("progress_pct", Json(0.0));
        _job_update(job_id, Json{{"status", "cancelled"},
                                 {"finished_at", _job_now_iso()},
                                 {"message", "Cancelled"},
                                 {"progress_pct", truthy(pct) ? pyvalue::to_float(pct) : 0.0}});
      };
      // Cancellation is tested before the reply's status, so a cancelled job never shows as failed
      // because of the error its stop produced.
      if (cancel_event->is_set()) {
        record_cancelled();
      } else if (r.status >= 400) {
        const Json* err = r.data.is_object() && r.data.contains("error") ? &r.data["error"] : nullptr;
        std::string error = err && truthy(*err) ? pyvalue::str(*err) : "HTTP " + std::to_string(r.status);
        _job_update(job_id, Json{{"status", "failed"}, {"finished_at", _job_now_iso()}, {"error", error},
                                 {"message", "Failed"}});
      } else {
        // An object without "sheets" gives null: nothing is saved and the job completes with a
        // count of 0. A body that is not an object counts as an empty list, which is saved.
        Json sheets = r.data.is_object() ? r.data.value("sheets", Json(nullptr)) : Json::array();
        size_t count = sheets.is_array() ? sheets.size() : 0;
        // Saved only once the job is known not cancelled; on the pool, as a result can be
        // large, and under the project lock, so a project load cannot swap the folder beneath
        // it. A project or result replaced since the job started disowns it: its sheets would
        // land over the new ones.
        if (sheets.is_array()) {
          auto guard = co_await part_import::part_files_mutex().scoped();
          // Must come after the lock is taken, since the result may have been replaced while this
          // waited. Setting the job's own flag sends a disowned job down the same path as a
          // cancelled one.
          if (job->result_generation != project_store::gcode_result_generation()) cancel_event->set();
          if (!cancel_event->is_set())
            co_await async::run_blocking([&job_id, &sheets] { save_job_result(job_id, sheets); });
        }
        // Tested again because a cancel can arrive during the waits for the lock and the save.
        if (cancel_event->is_set()) {
          record_cancelled();
        } else {
          _job_update(job_id, Json{{"status", "completed"},
                                   {"finished_at", _job_now_iso()},
                                   {"message", "Done"},
                                   {"progress_pct", 100.0},
                                   {"result_count", count}});
        }
      }
    } catch (const cancel::Stopped&) {
      // The job's own cancel stopped the generation; a process stop passes as an interruption.
      if (!cancel_event->is_set()) throw;
      _job_update(job_id, Json{{"status", "cancelled"}, {"finished_at", _job_now_iso()}, {"message", "Cancelled"}});
    } catch (const std::exception& e) {
      // Cancellation of this coroutine is not a failure of the job, so it goes to the outer
      // handler, which keeps it until the slot is free.
      if (async::is_cancellation(std::current_exception())) throw;
      // Once the flag is set, any other error is taken as a consequence of the stop and recorded
      // as cancelled.
      if (std::string(e.what()) == "GCODE_JOB_CANCELLED" || cancel_event->is_set()) {
        _job_update(job_id, Json{{"status", "cancelled"}, {"finished_at", _job_now_iso()}, {"message", "Cancelled"}});
      } else {
        _job_update(job_id, Json{{"status", "failed"}, {"finished_at", _job_now_iso()}, {"error", e.what()},
                                 {"message", "Failed"}});
      }
    }
    // Not reached when the run was interrupted, so such a record keeps its last status and is not
    // listed as finished.
    if (is_final(status_text(job->fields))) job_finished_impl(job_id);
  } catch (...) {
    interruption = std::current_exception();
  }
  co_await release_active(job_id);
  if (interruption) std::rethrow_exception(interruption);
}

void _clear_stale_job_results() { clear_stale_results_once(); }

void _release_freed_memory() {
#if defined(__GLIBC__)
  // The argument is the spare memory to leave at the top of the heap: none. With another C library
  // the function does nothing.
  malloc_trim(0);
#endif
}

void _keep_large_blocks_mapped() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // Setting the threshold by hand also switches off its automatic adjustment in glibc. On 64-bit
    // systems 32 MB is the largest value glibc accepts here.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // An earlier large block may have raised the trim threshold with the moving one: back
    // to the allocator's default, so freed tops of the pools go back to the system.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  });
#endif
}

void _job_finished(const std::string& job_id) { job_finished_impl(job_id); }

}  // namespace views::NestApiView
