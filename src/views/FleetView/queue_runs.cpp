// Started queue jobs and the machine jobs that run them. The table lives on the loop; each
// status change is written to job_queue.json on the pool under the queue lock, in the order
// the machine jobs started and ended.
#include "views/FleetView/queue_runs.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "common/json.h"
#include "common/pyvalue.h"
#include "platform/logging/logging.h"
#include "views/FleetView/queue_store.h"

namespace views::FleetView {

namespace {

struct QueueRun {
  std::string job_id;
  std::vector<std::string> names;  // the job's sheets as the open project names them
  std::set<std::string> done;      // sheets run to their end since the start
};

// Machine id to the queue job last started on it.
std::vector<std::pair<std::string, QueueRun>>& runs() {
  static std::vector<std::pair<std::string, QueueRun>> table;
  return table;
}

std::vector<async::Task>& writes() {
  static std::vector<async::Task> tasks;
  return tasks;
}

QueueRun* run_on(const std::string& machine_id) {
  for (auto& [id, run] : runs())
    if (id == machine_id) return &run;
  return nullptr;
}

void forget_job(const std::string& job_id) {
  auto& t = runs();
  t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& e) { return e.second.job_id == job_id; }), t.end());
}

// The run a machine job belongs to: the machine's, when the job has no label or one of its
// sheets' names.
QueueRun* run_of(const std::string& key, const std::string& label) {
  QueueRun* run = run_on(pyvalue::strip(key));
  if (!run) return nullptr;
  const std::string name = pyvalue::strip(label);
  if (name.empty() || std::find(run->names.begin(), run->names.end(), name) != run->names.end()) return run;
  return nullptr;
}

async::Awaitable<void> write_status(std::string job_id, Json changes) {
  auto guard = co_await _queue_lock().scoped();
  const bool gone = co_await async::run_blocking([&job_id, &changes] {
    Json queue = _load_queue();
    Json* job = _find_job(queue, job_id);
    if (!job) return true;
    bool changed = false;
    for (const auto& [key, value] : changes.items()) {
      if (job->contains(key) && (*job)[key] == value) continue;
      (*job)[key] = value;
      changed = true;
    }
    if (changed) _save_queue(queue);
    return false;
  });
  if (gone) forget_job(job_id);  // deleted or removed by a load: nothing left to follow
}

void change_status(const std::string& job_id, Json changes) {
  auto& w = writes();
  w.erase(std::remove_if(w.begin(), w.end(), [](const async::Task& t) { return t.done(); }), w.end());
  w.push_back(async::spawn(
      [](std::string id, Json ch) -> async::Awaitable<void> {
        try {
          co_await write_status(id, std::move(ch));
        } catch (const std::exception& e) {
          if (async::is_cancellation(std::current_exception())) throw;
          applog::get()->error("Queue job {}: its status could not be written: {}", id, e.what());
        }
      }(job_id, std::move(changes)),
      "queue-run-status"));
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string _job_end_status(bool done, const std::string& reason) {
  if (done) return "done";
  if (starts_with(reason, "Job failed") || starts_with(reason, "error: ")) return "failed";
  return "cancelled";
}

bool _is_job_end_reason(const std::string& line) {
  return starts_with(line, "Job cancelled") || starts_with(line, "Job failed") || starts_with(line, "error: ") ||
         starts_with(line, "ALARM: ");
}

void _track_queue_run(const std::string& job_id, const std::string& machine_id, std::vector<std::string> sheet_names) {
  forget_job(job_id);
  const std::string id = pyvalue::strip(machine_id);
  for (auto& name : sheet_names) name = pyvalue::strip(name);
  if (QueueRun* run = run_on(id)) {
    *run = QueueRun{job_id, std::move(sheet_names), {}};
  } else {
    runs().emplace_back(id, QueueRun{job_id, std::move(sheet_names), {}});
  }
}

void _queue_run_job_started(const std::string& key, const std::string& label) {
  if (QueueRun* run = run_of(key, label))
    change_status(run->job_id, Json{{"status", "running"}, {"finished_at", nullptr}, {"error", nullptr}});
}

void _queue_run_job_ended(const std::string& key, const std::string& label, bool done, const std::string& reason) {
  QueueRun* run = run_of(key, label);
  if (!run) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (done) {
    // A job without a label ran the open project's program: the queue job's sheets.
    const std::string name = pyvalue::strip(label);
    if (name.empty()) {
      run->done.insert(run->names.begin(), run->names.end());
    } else {
      run->done.insert(name);
    }
    // Sheets still to run keep the job running.
    for (const auto& n : run->names)
      if (!run->done.count(n)) return;
    change_status(run->job_id, Json{{"status", "done"}, {"finished_at", now}, {"error", nullptr}});
    return;
  }
  change_status(run->job_id, Json{{"status", _job_end_status(false, reason)},
                                  {"finished_at", now},
                                  {"error", reason.empty() ? Json(nullptr) : Json(reason)}});
}

async::Awaitable<void> _queue_runs_written() {
  auto pending = writes();
  for (const auto& t : pending) co_await t.wait();
}

void _clear_queue_runs_for_tests() {
  runs().clear();
  writes().clear();
}

}  // namespace views::FleetView
