#pragma once
// G-code generation for the nesting workspace: the endpoint operation, the per-thread
// progress and cancellation hooks, and the in-memory background job queue with its
// dispatcher and runner. The job state lives on the loop; only the endpoint runs in a
// worker thread, and it reaches its job only through the hooks and the job's flag.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/json.h"
#include "platform/async/async.h"
#include "utils/project_store/project_generation.h"

namespace views::NestApiView {

// ---- the endpoint ----

struct GcodeReply {
  int status = 200;
  Json body;  // {"sheets": [...]} or {"error": text}
  bool combined = false;  // one program for the whole laser bed
};

// One run of POST /api/gcode on a parsed body (null counts as {}). Blocking: call it from a
// worker thread. With `save_result` false the result list is only returned (a background
// job saves it itself once it knows the job was not cancelled). Once `stop` asks (the client
// left, the job was cancelled, SIGTERM) the run ends with cancel::Stopped within its current
// step and saves nothing.
GcodeReply generate_gcode(const Json& body, bool save_result = true, const cancel::Token& stop = {});
// Saves a successful reply's sheets as the open project's G-code result (a failure to save
// is logged, not raised). Blocking; the caller holds the project lock.
void save_gcode_reply(const GcodeReply& reply);

// ---- run-time hooks of the calling thread ----

using JobProgressFn = std::function<void(double pct, const std::string& message)>;
using JobCancelFn = std::function<bool()>;

void _gcode_runtime_set(JobProgressFn progress_cb = {}, JobCancelFn cancel_check = {});
void _gcode_runtime_clear();
void _gcode_runtime_progress(double pct, const std::string& message = "");
bool _gcode_runtime_cancelled();
// Throws std::runtime_error("GCODE_JOB_CANCELLED") when the calling thread's job was cancelled.
void _gcode_runtime_raise_if_cancelled();

// ---- job records ----

// Thread-safe flag: only ever set. Its token stops the job's generation inside its stages.
class CancelEvent {
 public:
  void set() { source_.request_stop(); }
  bool is_set() const { return source_.stop_requested(); }
  cancel::Token token() const { return source_.token(); }

 private:
  cancel::Source source_;
};

struct GcodeJobRecord {
  // id, status, progress_pct, message, cancel_requested, error, created_at, started_at,
  // finished_at, result_count (and any field _job_update adds).
  Json fields = Json::object();
  // The start request's body as sent: held as text (its exact size) until the worker parses
  // it; `payload_bytes` stays counted against the queue's budget until the job ends.
  std::string payload;
  std::size_t payload_bytes = 0;
  std::shared_ptr<CancelEvent> cancel_event = std::make_shared<CancelEvent>();
  // The G-code result the job was started for: once that is replaced (another project, a
  // queued job loaded) the job is cancelled, and its result is never saved over the new one.
  std::uint64_t result_generation = project_store::gcode_result_generation();
};

// What waiting and running jobs may hold: past either cap a start is refused (429), and a
// single body larger than the byte cap is refused outright (413).
struct GcodeJobLimits {
  std::size_t max_pending_jobs = 16;
  std::size_t max_pending_bytes = 256u << 20;
};
const GcodeJobLimits& _gcode_job_limits();
void _set_gcode_job_limits(const GcodeJobLimits& limits);
// Why a job whose body has `payload_bytes` cannot be queued now: the reply status (413 or
// 429) and its error text; nullopt when it can.
struct GcodeJobRefusal {
  int status = 429;
  std::string error;
};
std::optional<GcodeJobRefusal> _gcode_job_refusal(std::size_t payload_bytes);

struct GcodeJobState {
  std::map<std::string, std::shared_ptr<GcodeJobRecord>> jobs;
  std::deque<std::string> queue;
  std::optional<std::string> active_job_id;
  async::AsyncMutex lock;
  // Final records in the order they ended; only the latest kFinishedJobsKept stay.
  std::deque<std::string> finished;
};
inline constexpr size_t kFinishedJobsKept = 50;

// Module state, touched only on the loop.
GcodeJobState& _gcode_job_state();
// Forgets every job (tests).
void _reset_gcode_jobs();

std::string _job_now_iso();
// The record as the routes publish it; {} for nullptr.
Json _job_public_view(const GcodeJobRecord* job);
// Stores each field of `fields` (an object) into the record; unknown ids are ignored.
void _job_update(const std::string& job_id, const Json& fields);
// A new job id: the 32 hex digits of a random version-4 UUID.
std::string _new_job_id();

// What the runner calls in the worker thread, with the job's cancel token;
// generate_gcode(payload, false, stop) unless replaced.
using GcodeEndpointFn = std::function<GcodeReply(const Json& payload, const cancel::Token& stop)>;
void _set_gcode_job_endpoint(GcodeEndpointFn fn);

async::Awaitable<void> _dispatch_next_gcode_job_if_idle();
async::Awaitable<void> _run_gcode_job(std::string job_id);

// The result list a completed job saved under its own id; nullopt when there is none.
std::optional<Json> _load_job_result(const std::string& job_id);
// Removes every saved job result.
void _clear_job_results();
// Once per process: removes results left by an earlier process.
void _clear_stale_job_results();
// Once per process: blocks of 32 MB and more are mapped on their own at a fixed threshold.
// Bodies of tens of megabytes are parsed on whichever pool thread serves them; with the
// allocator's own moving threshold each pool thread then keeps that much freed memory in
// its pool, and after a few large jobs the server holds a gigabyte it no longer uses.
void _keep_large_blocks_mapped();
// Hands the memory freed in every thread's pool back to the system: a run of megabytes
// frees it in the pool of the thread that ran it, which would keep it for that thread alone.
void _release_freed_memory();
// Calls _release_freed_memory when it goes out of scope (after a run, however it ended).
struct FreedMemoryRelease {
  FreedMemoryRelease() = default;
  FreedMemoryRelease(const FreedMemoryRelease&) = delete;
  FreedMemoryRelease& operator=(const FreedMemoryRelease&) = delete;
  ~FreedMemoryRelease() { _release_freed_memory(); }
};
// Bookkeeping of a record that reached a final state: its request is dropped and only the
// latest kFinishedJobsKept finished records (and their results) are kept.
void _job_finished(const std::string& job_id);

}  // namespace views::NestApiView
