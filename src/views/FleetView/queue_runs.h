#pragma once
// A started queue job follows the machine jobs that run it: it is "running" while one runs,
// and takes the end of the last one: "done" (every sheet done), "cancelled" or "failed", with
// `finished_at` and the reason in `error`. Only what this process saw is followed; a queue
// job started before a restart keeps its stored status.
#include <string>
#include <vector>

#include "platform/async/async.h"

namespace views::FleetView {

// The queue job `job_id` was started on `machine_id` with its sheets named `sheet_names`:
// from now on a machine job there whose label is one of them, or that has no label, is its
// own. The latest start on a machine replaces the one before.
void _track_queue_run(const std::string& job_id, const std::string& machine_id,
                      std::vector<std::string> sheet_names);

// A machine job labelled `label` started under the runtime job key `key` (a machine id).
void _queue_run_job_started(const std::string& key, const std::string& label);
// A machine job ended: done, or early with the reason told before its end marker ("" when
// none was).
void _queue_run_job_ended(const std::string& key, const std::string& label, bool done, const std::string& reason);

// The queue status of a machine job's end: "done"; "failed" for a reason that says so ("Job
// failed: ...", a driver's "error: ..."); else "cancelled".
std::string _job_end_status(bool done, const std::string& reason);
// Whether a driver's line tells why a job ends ("Job cancelled: ...", "Job failed: ...",
// "error: ...", "ALARM: ..."; not a controller's own "error:20" or "ALARM:1").
bool _is_job_end_reason(const std::string& line);

// Test support: waits until every status change asked for so far is written.
async::Awaitable<void> _queue_runs_written();
void _clear_queue_runs_for_tests();

}  // namespace views::FleetView
