#pragma once
// A started queue job follows only the machine jobs that run it. The start arms the job on its
// machine with its sheets' programs; a machine job there belongs to it only when its program
// is one of those sheets', exactly (`_program_fingerprint`), and from its start to its end it
// carries a claim number, so a later start on the machine never takes its end. The job turns
// "running" when such a machine job has started, never for a start the machine refused, and
// takes its end: "done" (every sheet done), "cancelled" or "failed", with `finished_at` and
// the reason in `error`. A sheet stored on a machine's card is the job's there under its file
// name, so a later card run of that file is followed. Only what this process saw is followed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/async.h"

namespace views::FleetView {

// A program as a machine runs it: its lines with comments, blanks around them and empty lines
// left out (as the serial feeder sends them), hashed with their count.
uint64_t _program_fingerprint(std::string_view gcode);

struct QueueSheet {
  std::string name;
  uint64_t fingerprint = 0;
};

// The queue job `job_id` was started on `machine_id` with these sheets. Replaces the job armed
// there before; one that had begun a run and has none going ends "cancelled".
void _track_queue_run(const std::string& job_id, const std::string& machine_id, std::vector<QueueSheet> sheets);
// Whether a queue job is armed on the machine (a machine job there may be its).
bool _queue_run_armed(const std::string& machine_id);

// A machine job the link accepted has started under the runtime job key `key` (a machine id),
// labelled `label`, running a program of `fingerprint`: its claim number, 0 when it is no
// queue job's. Its end is told with that number.
uint64_t _queue_job_started(const std::string& key, const std::string& label, uint64_t fingerprint);
// The machine job of claim `claim` ended: done, or early with the reason told before its end
// marker ("" when none was).
void _queue_job_ended(uint64_t claim, bool done, const std::string& reason);

// A network driver is asked to start a job: a program (`program`, with `card_file` the name
// it is stored under on the card, "" when streamed) or, with `program` null, the card file
// `card_file`; `run` false only stores the program on the card. Gives a claim number (0: no
// queue job's and no card file to keep track of) that the route answers with
// `_queue_network_job_start_result`; the driver's lines (`_queue_driver_line`) start and end it.
uint64_t _queue_network_job_starting(const void* driver, const std::string& key, const std::string& label,
                                     const std::string* program, const std::string& card_file, bool run);
void _queue_network_job_start_result(uint64_t claim, bool accepted);
// Each line a fleet-made network driver puts on its response queue.
void _queue_driver_line(const void* driver, const std::string& line);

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
