#pragma once
// The base of the network machine drivers: the fields every caller reads, the wire log,
// the liveness probe, forwarding of received lines to the machine event stream and the
// SD-run completion monitor. Everything runs on the loop; drivers are held by shared_ptr
// because their reader and job tasks keep them alive while they run.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/async/async.h"

namespace views::CutNetworkView {

// Controller ports. In-process tests point them at fakes; the server uses the defaults.
struct Ports {
  uint16_t telnet = 23;
  uint16_t http = 80;
  uint16_t mdns = 5353;
  uint16_t ftp = 21;  // Ortur controllers' file service
};
Ports& ports();

// Liveness of a link. A controller silent for more than _LIVENESS_STALE_S is asked "?"
// (one probe waits _LIVENESS_PROBE_TIMEOUT_S); any line at all, a late answer too, counts as
// life. The link is dropped after this many unanswered probes in a row, so the silence
// outlasts the slowest answer a healthy link gives (2-5 s over bad Wi-Fi): about 16 s of
// silence, 20 s while the machine is busy.
inline constexpr int _LIVENESS_STALE_S = 10;
inline constexpr double _LIVENESS_PROBE_TIMEOUT_S = 2.0;
inline constexpr int _LIVENESS_MAX_MISSES_IDLE = 3;
inline constexpr int _LIVENESS_MAX_MISSES_BUSY = 5;

// Every constant wait of the drivers; tests shrink them.
struct Timings {
  async::Duration connect_timeout = std::chrono::seconds(5);        // one connection attempt
  async::Duration ws_close_timeout = std::chrono::seconds(2);       // WebSocket closing handshake
  async::Duration disconnect_pause = std::chrono::milliseconds(100);  // between 0x18 and "M5"
  async::Duration silent_stop_limit = std::chrono::seconds(1);  // the stop sequence to a link dropped as silent
  // After a soft reset lines wait for the controller: its banners, or an answer to a "?"
  // asked after the reset. Only when neither comes do they go after this last-resort wait,
  // long enough for a bootloader.
  async::Duration reset_banner_wait = std::chrono::seconds(5);
  async::Duration reset_poll = std::chrono::milliseconds(250);  // "?" while a reset is awaited
  // A job's lines go only to a controller that showed it is up since the link opened and
  // since its last reset; a job waits this much longer than the last resort, then ends.
  async::Duration job_start_wait = std::chrono::seconds(30);
  // A streamed line unanswered this long gets status reports asked for, every
  // monitor_status_poll; after answer_silence the wait is told on the event stream.
  async::Duration answer_poll_after = std::chrono::seconds(1);
  async::Duration answer_silence = std::chrono::seconds(30);
  async::Duration probe_step = std::chrono::milliseconds(100);
  async::Duration monitor_tick = std::chrono::milliseconds(200);
  async::Duration monitor_status_poll = std::chrono::milliseconds(500);  // "?" after this silence
  double monitor_run_timeout_s = 10.0;
  double monitor_idle_timeout_s = 7200.0;
  async::Duration sd_list_deadline = std::chrono::seconds(4);
  async::Duration sd_delete_deadline = std::chrono::seconds(2);
  async::Duration reply_min_wait = std::chrono::milliseconds(100);
  async::Duration upload_timeout = std::chrono::seconds(30);
  async::Duration download_timeout = std::chrono::seconds(20);
  async::Duration config_read_timeout = std::chrono::seconds(8);
  async::Duration config_upload_timeout = std::chrono::seconds(15);
  async::Duration command_timeout = std::chrono::seconds(8);
  // The link's own timer: how often it looks at the link, and the liveness limits above.
  async::Duration liveness_tick = std::chrono::milliseconds(500);
  double liveness_stale_s = _LIVENESS_STALE_S;
  double liveness_probe_timeout_s = _LIVENESS_PROBE_TIMEOUT_S;
  int liveness_misses_idle = _LIVENESS_MAX_MISSES_IDLE;
  int liveness_misses_busy = _LIVENESS_MAX_MISSES_BUSY;
  // While a job runs, "?" once no status report came for this long, so the state word
  // follows the controller whoever else asks or not.
  async::Duration job_report_poll = std::chrono::seconds(1);
};
Timings& timings();
void reset_timings_and_ports();

// Seconds of the loop's monotonic clock; wall-clock milliseconds since the epoch.
double monotonic_s();
int64_t wall_ms();
double to_seconds(async::Duration d);

// ---- input checks shared by the drivers and the routes -----------------------------------

// A refused input ("Invalid ip", "Invalid filename"); the routes answer it with 400.
struct InvalidInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "ip": a host name or IPv4 address with an optional ":port" (1..65535).
struct HostPort {
  std::string host;
  std::optional<uint16_t> port;
};
std::optional<HostPort> parse_ip(std::string_view ip);
// The "ip" of a connection record, or InvalidInput("Invalid ip").
HostPort require_ip(const Json& machine_info);
// "http://host[:port]" (the ip's own port, else ports().http) and the same for "ws://".
std::string http_base(const HostPort& hp);
std::string ws_base(const HostPort& hp);
// The TCP port of the console: always ports().telnet.
uint16_t telnet_port();

// False when the name holds a character below 32 or 127.
bool is_valid_filename(std::string_view name);
// Throws InvalidInput("Invalid filename") for such a name.
void require_filename(std::string_view name);

// ---- records -----------------------------------------------------------------------------

struct SdFileEntry {
  std::string name;
  int64_t size = 0;
  std::string type;  // "file" or "dir"
  std::string path;
  Json to_json() const;  // {"name", "size", "type", "path"}
};

// A job that waited in vain for the controller to show it is up (after a reset, or since
// the link opened).
struct ControllerNotStarted : std::runtime_error {
  explicit ControllerNotStarted(const std::string& why = "the controller has not started (no banner, no status report)")
      : std::runtime_error(why) {}
};
inline constexpr const char* kLostBeforeStart = "the link to the controller was lost before the job started";

// The base operations without a body of their own fail with this (no message).
struct NotImplementedError : std::runtime_error {
  NotImplementedError() : std::runtime_error("") {}
};

// Outcome of a liveness probe. Skipped: another probe of this driver was running.
enum class ProbeResult { Alive, Missed, Skipped };

// How a followed SD run ended. Only Finished (a stable Idle or an SD end signal) is done.
enum class RunOutcome { NotStarted, Finished, Alarm, TimedOut, LinkLost };
inline constexpr const char* kRunLinkLost = "Job cancelled: the link to the controller was lost";
inline bool run_started(RunOutcome o) { return o != RunOutcome::NotStarted; }

// A link's soft reset. After a 0x18 the controller stops and re-initialises, dropping every
// byte that reaches it until it prints its start-up banner: from the reset's write until the
// banner (or the end of the banner wait) only real-time bytes may go, lines wait.
enum class ResetState {
  Ready,    // lines may go
  Written,  // a 0x18 is being written
  Waiting,  // written; waiting for the banner until the banner wait ends
};

// A start-up banner ("Grbl 1.1h ['$' for help]", "GrblHAL ...", "Grbl 3.7 [FluidNC ...]").
bool is_startup_banner(std::string_view line);

// The two lines the event stream gets about a link waiting after a reset.
inline constexpr const char* kWaitingForStart = "Waiting for the controller to start";
inline constexpr const char* kNoAnswerSinceReset = "The controller has not answered since its reset";

// A state word in which the controller still works off (or holds) what it was sent.
bool still_working(std::string_view s);

// One "?" written: when, counted in resets written, answers read and job lines written.
struct StatusAsk {
  uint64_t reset_gen = 0;
  uint64_t answers = 0;
  uint64_t lines = 0;
};

// A driver's response queue; every line put on it, job markers included, is also handed to
// `on_push` when set (the fleet follows the end of its drivers' jobs there).
// Bounded by its count of lines and by their bytes: past either bound the oldest lines go.
class ResponseQueue : public async::AsyncQueue<std::string> {
 public:
  ResponseQueue(std::size_t max_lines, std::size_t max_bytes) : AsyncQueue(max_lines), max_bytes_(max_bytes) {}
  std::function<void(const std::string&)> on_push;
  void push(std::string line) {
    if (on_push) {
      try {
        on_push(line);
      } catch (...) {
      }
    }
    settle();
    while (!sizes_.empty() && bytes_ + line.size() > max_bytes_) {
      try_pop();
      bytes_ -= sizes_.front();
      sizes_.pop_front();
    }
    bytes_ += line.size();
    sizes_.push_back(line.size());
    AsyncQueue::push(std::move(line));
    settle();
  }
  // The bytes of the lines held.
  std::size_t bytes() {
    settle();
    return bytes_;
  }

 private:
  // Lines only ever leave from the front (pops, the count bound, clear), so the sizes of
  // the oldest ones booked beyond the count held are those that left.
  void settle() {
    while (sizes_.size() > size()) {
      bytes_ -= sizes_.front();
      sizes_.pop_front();
    }
  }
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<std::size_t> sizes_;
};

// ---- the driver base ---------------------------------------------------------------------

class NetworkDriver : public std::enable_shared_from_this<NetworkDriver> {
 public:
  explicit NetworkDriver(Json machine_info);
  virtual ~NetworkDriver();
  NetworkDriver(const NetworkDriver&) = delete;
  NetworkDriver& operator=(const NetworkDriver&) = delete;

  // The class name used in the wire log ("FluidNCDriver", "GrblHALDriver").
  virtual std::string class_name() const { return "NetworkDriver"; }

  Json machine_info;
  bool connected = false;
  // Puts never wait; past this many unread lines, or bytes, the oldest go, so a controller
  // talking to nobody cannot exhaust the memory.
  static constexpr std::size_t kResponseQueueCap = 100000;
  static constexpr std::size_t kResponseQueueBytes = 8u << 20;
  ResponseQueue response_queue{kResponseQueueCap, kResponseQueueBytes};
  // A received line longer than this is no controller's (the longest, "$$" or a card
  // listing line, are far shorter): the readers drop it instead of holding it.
  static constexpr std::size_t kRxLineCap = 64u << 10;
  // The most bytes of one unfinished line a reader has held on this driver.
  std::size_t _rx_held_peak = 0;
  bool _rx_overlong_noted = false;  // the readers clear it for each link
  // A line over kRxLineCap was dropped: said in the log once per link.
  void _note_overlong_line();
  double _last_rx_ts = 0.0;
  // When the reader last saw a status report ("<..."); the monitor polls "?" after silence.
  double _last_status_ts = 0.0;
  bool _probing = false;
  int64_t _liveness_miss_count = 0;
  // The liveness probes went unanswered and the link is being dropped: no more probes, and
  // the stop sequence waits for no banner from a controller that answers nothing.
  bool _stopped_answering = false;
  // The link's own timer, started by connect and ended by disconnect (or by its own drop):
  // probes a silent controller and drops the link when it stays silent, whether or not
  // anyone asks for the state; while a job runs it asks "?" when reports stop coming.
  void _start_liveness_watch();
  // One look: probes when the link is stale, counts the misses, drops it at the limit.
  // True when it dropped the link.
  async::Awaitable<bool> _check_liveness();
  // "the controller stopped answering (nothing received for N s)"
  std::string _silence_note() const;
  async::Task _liveness_task;
  uint64_t _link_gen = 0;      // connections made on this driver
  double _job_report_ask = 0.0;  // when the timer last asked "?" for a running job
  bool _heard_since_connect = true;  // the readers set it at every line; connect clears it
  std::string _machine_state = "Unknown";
  async::Task _job_task;  // empty: null
  int64_t _job_line_current = 0;
  int64_t _job_line_total = 0;
  double _job_progress_pct = 0.0;
  int64_t _job_started_ts_ms = 0;
  std::string _job_label;  // the running job's label as its start request named it
  std::string _driver_id = "generic";
  std::string _driver_name = "Generic";
  bool _sd_supported = false;
  bool _upload_supported = false;
  double _sd_run_requested_ts = 0.0;
  double _sd_stream_connected_ts = 0.0;
  double _sd_stream_disconnected_ts = 0.0;
  double _sd_program_end_ts = 0.0;
  double _sd_run_error_ts = 0.0;
  std::string _sd_run_error_line;

  // Replaceable per driver; default: the serial module's push_event_line.
  std::function<void(const std::string&)> _push_to_global_sse;

  // Wire log of one line sent ("TX") or received ("RX"); text is taken by its code points.
  void _wire_log(const std::string& direction, std::string_view payload);

  async::Awaitable<ProbeResult> probe_alive(double timeout_s = 2.0);

  virtual async::Awaitable<void> connect();
  virtual async::Awaitable<void> disconnect();
  // Closes the link like disconnect() but without the stop sequence (0x18, "M5"): for a
  // monitoring link that must never reset a controller another link drives.
  async::Awaitable<void> close_link();
  // The first half of every driver's disconnect, best effort: the job task cancelled, then
  // 0x18, a pause and "M5" to a link that counts as up.
  async::Awaitable<void> _stop_job_and_machine();
  virtual async::Awaitable<bool> upload_and_run(std::string gcode, std::string command = "$SD/L",
                                                std::string filename = "upload.nc", bool run = true);
  virtual async::Awaitable<void> send_command(std::string cmd);
  virtual async::Awaitable<bool> run_file(std::string filename);
  virtual async::Awaitable<std::optional<std::string>> download_file(std::string filename);

  // Optional operations: each has a flag the routes test before calling.
  virtual bool has_list_files() const { return false; }
  virtual bool list_files_takes_path() const { return false; }
  virtual async::Awaitable<std::vector<SdFileEntry>> list_files(std::optional<std::string> path);
  virtual bool has_delete_file() const { return false; }
  virtual async::Awaitable<bool> delete_file(std::string filename);
  virtual bool has_stream_direct() const { return false; }
  virtual async::Awaitable<bool> stream_direct(std::string gcode);

  // Waits for the next line of response_queue.
  async::Awaitable<std::string> get_response();

  // The SD-run completion monitor (the job task after a run command): "[JOB:done]" when
  // the run finished, "[JOB:cancelled]" otherwise or when cancelled.
  async::Awaitable<void> _monitor_idle_and_done(double run_timeout_s = 10.0, double idle_timeout_s = 7200.0);
  async::Awaitable<RunOutcome> _wait_for_run_then_idle(double run_timeout_s = 10.0, double idle_timeout_s = 7200.0);
  // The line that tells why a followed run ended as it did; "" for a run that finished.
  std::string _run_end_word(RunOutcome r) const;

  // Job task bookkeeping: a job task clears _job_task at its end only while it still is
  // the task stored there.
  bool job_running() const { return _job_task.valid() && !_job_task.done(); }
  // A new job: one held by a reset under way is told so too.
  uint64_t _new_job_token() {
    _waiting_told = false;
    return ++_job_token_seq;
  }
  void _set_job_task(async::Task task, uint64_t token);
  void _end_job_task(uint64_t token);
  // Starts the completion monitor (with the Timings' time-outs) as the job task.
  void _start_monitor();
  // After a streamed job the controller still works off what it holds, and nobody may be
  // asking for status any more: asks "?" until the state word is no busy one (or, with no
  // report coming, "Unknown"), so the word follows the job's end. Ends when a job starts.
  void _start_state_follow();
  async::Task _state_follow_task;

  // ---- the soft reset: one state every sender, the reader and job control ask ----
  // Ready once as many banners came as resets were written since the link was last ready,
  // or once the wait after the last reset or banner ended (that moment is taken here).
  ResetState reset_state();
  // Around the write of `resets` 0x18 bytes (job control, console, gamepad: every source);
  // `written` false when the write failed (nothing to await for them).
  void _reset_writing(int resets = 1);
  void _reset_written(bool written, int resets = 1);
  // Waits until lines may go; at once when they may. Line senders call it just before
  // their write, holding their write lock, so held lines go out in the order asked for.
  async::Awaitable<void> _wait_until_ready();
  // Before a job's line (or run command): waits until the controller has shown it is up
  // since the link opened (anything read: a board behind a serial bridge may restart as
  // its link opens) and since its last reset (its banners, or a report to a "?" asked after
  // it). The last resort lets other lines go, a job's never, as a controller still starting
  // drops them: it waits on, asking "?", for Timings::job_start_wait, then says so and
  // throws ControllerNotStarted; so does a link lost while the job waits.
  async::Awaitable<void> _wait_until_started();
  // Says "error: " + kLostBeforeStart and throws it as ControllerNotStarted.
  [[noreturn]] void _lost_before_start();
  // A line about to wait (for the write lock a held line has, or for the reset itself):
  // "Waiting for the controller to start" once per reset, and once more for a new job.
  void _tell_if_held();
  // A line about to be written (after _wait_until_ready): an "M5" written after a wait
  // that ended with a banner still owed is written again once that banner came.
  void _line_leaving(std::string_view line);
  // A start-up banner seen by the reader. Up to the count of resets written it answers
  // them; past the wait (late) it also shows that the lines written meanwhile were lost.
  // Beyond the count the controller reset by itself. Either way a running job that lost
  // its lines ends with a message saying so.
  void _on_banner();
  // A new or lost link: no reset is awaited any more; held lines go on (and fail).
  void _clear_reset_state();
  // The readers, when the link is gone: nothing is known of the controller any more.
  void _on_link_lost();
  // Resets written and not yet answered by a banner (kept past the wait: late banners).
  int resets_unanswered() const { return _resets_unanswered; }

  // Status report helper for the readers: state word and "|SD:" progress from a line that
  // begins with "<"; also stamps _last_status_ts, takes the "Bf:" field and matches the
  // report to the oldest "?" unanswered (a report to a "?" asked after the last reset
  // makes the link ready). False when the line is no report.
  bool _apply_status_report(const std::string& line);

  // ---- status reports matched to the "?" that asked for them ----
  // Senders book each "?" just before its write (unbooked when the write fails); reports
  // take them in order. A banner forgets them all (those its reset dropped are never
  // answered); any other "?" the controller dropped makes later reports look older than
  // they are, which only delays what they prove.
  void _status_asking();
  void _status_ask_failed();
  uint64_t _reports_seen = 0;                // status reports read
  std::optional<StatusAsk> _last_report_ask;  // the "?" the last report answered, if known
  std::optional<int64_t> _last_bf_rx;        // receive buffer bytes free in the last report
  uint64_t _answers_seen = 0;                // "ok" and "error" lines read
  uint64_t _lines_written = 0;               // job lines written
  // Why the running job is being cancelled ("a soft reset (Stop) ended it"), told at its end;
  // empty when the canceller told it already.
  std::string _job_cancel_note;
  StatusAsk _ask_now() const { return StatusAsk{_reset_gen, _answers_seen, _lines_written}; }

  // A line for the operator about the link or the job: on the response queue and the event
  // stream.
  void _say(const std::string& line);

 protected:
  // Called when a reset's wait ends (banner or time) and when the controller announces a
  // reset unasked: what it answers from now on answers lines written after that.
  virtual void _on_controller_reset() {}

 private:
  void _become_ready();
  void _write_m5_again();
  void _wait_from_now();
  void _prune_status_asks();
  void _watch_reset();
  friend async::Awaitable<void> reset_watch_body(std::shared_ptr<NetworkDriver> d);
  async::Task _reset_watch;
  uint64_t _reset_gen = 0;       // 0x18 written on this link
  bool _waiting_told = false;    // "Waiting for the controller to start" posted (this reset, this job)
  std::deque<StatusAsk> _status_asks;
  ResetState _reset_state = ResetState::Ready;
  double _banner_due = 0.0;  // monotonic seconds; the wait of a Waiting reset ends here
  int _reset_writes = 0;       // 0x18 writes under way
  int _resets_unanswered = 0;  // since the link was last ready, minus the banners seen
  bool _m5_unconfirmed = false;  // an "M5" went out while a banner was still owed
  bool _job_awaits_start = false;  // a job waits in _wait_until_started for the controller
  std::deque<std::shared_ptr<async::detail::Waiter>> _ready_waiters;
  uint64_t _job_token_seq = 0;
  uint64_t _job_token = 0;
};

using DriverPtr = std::shared_ptr<NetworkDriver>;

// Network wire log: one info line "[WIRE][network][where][direction] payload" in debug
// mode, payload made printable by the serial module's sanitiser.
void _wire_log_network(const std::string& where, const std::string& direction, std::string_view payload);

}  // namespace views::CutNetworkView
