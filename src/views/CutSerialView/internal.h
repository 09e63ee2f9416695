#pragma once
// Steps shared by the single connection and the fleet drivers (one algorithm per Part, run on
// whichever link serves).
#include <cstdint>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "views/CutSerialView/CutSerialView.h"

namespace views::CutSerialView::detail {

// Calls `line(piece)` for each line of `text`, a line ending at CR, LF or CR LF (GRBL ends one
// at either byte); a final line break ends the last line, with no empty line after it. Stops,
// false, at the first call that returns false.
template <class F>
bool for_each_line(std::string_view text, F&& line) {
  const char* p = text.data();
  const size_t n = text.size();
  for (size_t start = 0; start < n;) {
    const void* lf = std::memchr(p + start, '\n', n - start);
    const size_t nl = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
    size_t s = start;
    bool ended = false;  // by a CR right before this LF (or the end)
    while (const void* cr = std::memchr(p + s, '\r', nl - s)) {
      const size_t c = static_cast<size_t>(static_cast<const char*>(cr) - p);
      if (!line(text.substr(s, c - s))) return false;
      s = c + 1;
      if (s == nl) {
        ended = true;
        break;
      }
    }
    if (!ended && !line(text.substr(s, nl - s))) return false;
    start = nl + 1;
  }
  return true;
}

// A value as a line text: texts unchanged, false-like values "", others their text form;
// stripped of Unicode white space.
std::string line_text(const Json& value);

// Reader of one link; `fixed` is the single connection's port (null: the link's current one).
void reader_loop(SerialLink& L, std::shared_ptr<serial::SerialPort> fixed, std::shared_ptr<EventQueue> queue,
                 _SerialFleetDriver* fleet);
// Connect steps 10 to 22 on an open-able link (lock held by the caller). Throws; a port
// opened before a later step failed is closed again and `_ser` cleared.
void open_link(SerialLink& L, const std::string& port, int64_t baud, std::shared_ptr<_SerialFleetDriver> fleet);
// Disconnect steps 3 to 6.
void close_link(SerialLink& L);
// `_lock` held: the link died (its port failed, or its controller stopped answering): `ser` is
// closed, the state word is "Unknown" (nothing tells what the machine does now) and `cause`
// ends a running job ("Job cancelled: " + cause). The caller wakes the senders.
void link_lost_locked(SerialLink& L, const std::shared_ptr<serial::SerialPort>& ser, std::string cause);
// Starts the server's own watch over every open link, once (see `Timings`): it asks a silent
// controller for a status report and closes the link of one that stays silent, or of one
// that never starts after its port opened or its reset.
void ensure_liveness_watch();
// One look of the watch at a link.
void watch_link(SerialLink& L);
void stop_liveness_watch();  // tests: the next open starts it afresh
inline constexpr const char* kStoppedAnswering = "the controller stopped answering and its port was closed";
// A sender's error when a soft reset came after it started: the controller keeps nothing
// of what was sent before, so nothing after it goes either.
inline constexpr const char* kStoppedByReset = "Stopped by a soft reset";
// The same when status reports proved that the controller lost lines sent before.
inline constexpr const char* kStoppedByLoss = "Stopped: the controller lost lines sent before";
// A line asked for once the controller has not answered for the whole wait after its reset.
inline constexpr const char* kNotStarted = "The controller has not answered since its reset";
// The link's count of resets, read under `_lock`.
uint64_t reset_count(SerialLink& L);
// Sending algorithm, steps 3 to 8, for a line text that is not empty: waits for a reset in
// progress and for room, then books and writes the line in one step under `_lock`. Ends with
// `kStoppedByReset` (or `kStoppedByLoss`) when the link's count of resets is no longer
// `since_reset`.
async::Awaitable<Result> send_text(SerialLink& L, const std::string& text, uint64_t since_reset);
async::Awaitable<Result> send_line(SerialLink& L, const Json& line);
// `send_text` for each line of `text` (split as `for_each_line`, blank ones left out): a line
// holding a line break is several lines to the controller, each answered.
async::Awaitable<Result> send_lines(SerialLink& L, const std::string& text, uint64_t since_reset);
Result send_raw(SerialLink& L, const Json& raw);
// The free receive bytes a status report's "Bf:" field gives; nothing without the field or
// for a figure past any count of bytes.
std::optional<int64_t> report_rx_free(std::string_view report);
using views::CutSerialView::dwell_seconds;
using views::CutSerialView::is_dwell;
using views::CutSerialView::starts_spindle;
// Writes the status request "?" under `_lock`, outside the line stream; false when the port
// is not open. Throws when the write fails.
bool write_status_request(SerialLink& L);
// `_lock` held, right after a "?" was written by any sender: its report is told apart.
void status_asked_locked(SerialLink& L);
// A job's lines as the feeder sends them, made once before the job starts (off the loop for
// a posted program): the cleaned lines, each with its line feed, in one buffer, and for each
// its 0-based position in the posted list, where comments and blank lines still count.
struct JobLines {
  int64_t total = 0;
  std::string text;
  std::vector<std::pair<uint32_t, uint32_t>> lines;  // (position, end offset in text)
  std::optional<std::string> error;                  // the first line that cannot be streamed
};
// From the posted list (any JSON values, taken as text).
JobLines prepare_job(const Json& lines);
// From a program text, split at each line feed as the run page splits it: a last empty
// piece (the program's final line feed) is no line.
JobLines prepare_job_text(std::string_view program);
// The feed loop on a prepared job; the caller has lowered `_job_cancel`, so a stop that comes
// while the job is prepared still ends it.
async::Awaitable<void> feed(SerialLink& L, std::shared_ptr<const JobLines> job, std::string run_label,
                            std::shared_ptr<_SerialFleetDriver> fleet);
bool job_running_rule(const SerialLink& L, const std::string& state_word);
Json driver_record(const SerialLink& L);
// Wakes a feeder waiting on the link.
void set_buffer_event(SerialLink& L);
int live_readers();
// The machine fleet stores the serial connection on the active machine (may throw).
void update_active_machine_connection(const Json& port, const Json& baud);
uint64_t job_started(const std::string& key, const std::string& label, std::string_view program);
void job_ended(uint64_t job, bool done, const std::string& reason);
void reset_queue_for_tests();
// Runs `fn` on the loop, unless a run of the same kind (`pending`) is still due there: a
// controller that floods lines must not pile up work on a busy loop. The flag is lowered
// before `fn` runs, so nothing that happens after it is missed. Any thread.
using PostFlag = std::shared_ptr<std::atomic<bool>>;  // shared: the post may outlive its link
void post_once(const PostFlag& pending, std::function<void()> fn);
// Posts made by `post_once` and not run yet (all links, the event queues).
int64_t posts_due();

}  // namespace views::CutSerialView::detail
