#pragma once
// The fleet job queue's store: job_queue.json and one folder of sheet files per job in
// "jobs" of the storage folder, the queue switch, queue order, priorities, suitable machine
// ids, the sheet naming of a started job and the preparation of the open project's G-code
// for the active machine. No HTTP types: refusals are (status, body) pairs.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/async/async.h"

namespace views::FleetView {

inline constexpr const char* JOB_QUEUE_FILE = "job_queue.json";
inline constexpr const char* JOBS_DIR_NAME = "jobs";
// Sheets one queued job may hold (one file each): far more than a nested job has; a job
// with more is refused before anything is written.
inline constexpr std::size_t kMaxJobSheets = 1000;
// Characters a queued job's name or note may hold: every request that reads the queue reads
// them, so a longer one is refused (413) before anything is written.
inline constexpr std::size_t kMaxJobTextChars = 4000;

struct QueueReply {
  int status = 200;
  Json body;
};

// Null while general_settings.job_queue_enabled is on, else 403 {"error": ...}.
std::optional<QueueReply> _queue_guard();

std::filesystem::path _queue_path();
// The jobs folder, created when missing (a job's own folder is not).
std::filesystem::path _jobs_dir();
// {"jobs": [...]} read afresh ("jobs" an array); throws when the file holds JSON that is
// not an object.
Json _load_queue();
// Writes {"jobs": ...} only, through save_json.
void _save_queue(const Json& queue);
// The queue file may be large (a file of an older version kept notes of any size): it is read
// and written on the worker pool, never on the loop. A change holds the queue lock from its
// read to its write, so no other change comes in between; reads take no lock (a save replaces
// the file whole).
async::AsyncMutex& _queue_lock();
async::Awaitable<Json> _read_queue();
// Tests: runs at every read of the queue file, on the thread that reads it.
void _set_queue_read_hook(std::function<void()> hook);

int _job_priority(const Json& job);  // 1 ... 5
// The object elements in queue order: priority 5 first, then oldest first, stable. Throws
// when a created_at cannot be read as an integer.
Json _sorted_jobs(const Json& jobs);

// Names from the queue file become paths only when safe: a job folder for an id of
// [A-Za-z0-9_-]+, a sheet file for a name of sheet_<digits>.json.
bool _is_safe_job_id(std::string_view id);
bool _is_safe_sheet_name(std::string_view name);
// The job's folder, or none for an id that cannot name one.
std::optional<std::filesystem::path> _job_folder(const std::string& job_id);
// The readable sheets with G-code, in the order of sheet_files; [] when none.
Json _read_job_sheets(const std::string& job_id, const Json& sheet_files);
// Writes one sheet file atomically (temporary file, sync, rename): a crash never leaves a
// torn sheet. The job's folder must exist.
void _write_sheet_file(const std::filesystem::path& path, const std::string& text);
// Start-up: removes job folders that no job of the queue file names (a job creation
// interrupted before the queue was saved, or a removal after it), when their last change is
// at least `min_age_seconds` old. Does nothing when the queue file cannot be read as the
// system writes it. Returns the number removed.
int _cleanup_interrupted_jobs(double min_age_seconds = 60);
// Removes a job's folder with all it holds, ignoring every failure; nothing for unsafe ids.
void _remove_job_folder(const std::string& job_id);
// The configured ids the request lists, trimmed, first occurrence, request order.
Json _normalise_job_machine_ids(const Json& raw_value, const Json& machines);

// A value as text ("" for empty-like values) and a member of an object as text.
std::string _queue_text(const Json& v);
std::string _queue_field_text(const Json& obj, const char* key);
// The first object job whose id, as text, equals job_id; null when none.
Json* _find_job(Json& queue, const std::string& job_id);

// New sheets named after the job: "<name>" for one sheet, "<name> - <n>" for more ("Job"
// when the name is blank); non-objects dropped.
Json _with_job_named_sheets(const Json& sheets, const Json& job_name);

// One sheet file's text: one line, ", " and ": ", non-ASCII kept, no final newline.
std::string _sheet_file_text(const Json& sheet);

struct PreparedRun {
  Json sheets;        // null on error
  Json machine;       // null on error
  std::string error;  // empty on success
};
// Applies the active machine's override (never compounding) to the open project's G-code
// result and stores it.
PreparedRun _prepare_active_machine_gcode();

}  // namespace views::FleetView
