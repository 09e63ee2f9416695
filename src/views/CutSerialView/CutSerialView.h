#pragma once
// The serial side of machine control: the single connection (module-level link), one
// `_SerialFleetDriver` per serial fleet machine, the machine event stream and the routes
// under /api/serial. Everything runs on the loop except each open port's reader thread,
// which touches only the fields marked thread-shared below and hands the rest to the loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "platform/serial/serial.h"

namespace views::CutSerialView {

inline constexpr std::size_t _MAX_QUEUE = 1000;
inline constexpr std::size_t _MAX_QUEUE_BYTES = 4u << 20;
inline constexpr int64_t _RX_BUFFER_MAX = 127;
inline constexpr int _LIVENESS_STALE_S = 2;
inline constexpr int64_t DEFAULT_BAUD = 115200;

// Every constant wait of the module; tests shrink them.
struct Timings {
  async::Duration read_timeout = std::chrono::milliseconds(100);   // port read time-out
  async::Duration keepalive = std::chrono::seconds(1);              // event stream silence
  async::Duration send_max_wait = std::chrono::seconds(10);         // one line waiting for room
  async::Duration feeder_event_wait = std::chrono::seconds(2);      // feeder wait per wake-up
  async::Duration feeder_poll = std::chrono::milliseconds(10);      // feeder without an event
  // The server watches every open link itself, whether or not a page asks for the state: it
  // looks every `liveness_tick`, asks "?" every `probe_timeout` once a link has been silent
  // for longer than `liveness_stale`, and closes a link whose controller has then stayed
  // silent for `silence_idle` (`silence_busy` while lines wait for answers, a job runs or the
  // machine moves). Any line, a late answer too, ends the silence.
  async::Duration liveness_tick = std::chrono::milliseconds(500);
  async::Duration liveness_stale = std::chrono::seconds(_LIVENESS_STALE_S);
  async::Duration probe_timeout = std::chrono::milliseconds(1000);
  async::Duration silence_idle = std::chrono::seconds(12);
  async::Duration silence_busy = std::chrono::seconds(17);
  // GRBL answers nothing, "?" neither, while it homes: a homing cycle waiting for its answer
  // may keep the controller silent this long.
  async::Duration homing_silence = std::chrono::seconds(120);
  // A controller that shows no sign of having started (no banner, no answer to "?") this
  // long after its port opened or its last reset never started: its link is closed, saying
  // so. Generous: a job waits for a late greeting whole.
  async::Duration start_wait = std::chrono::seconds(30);
  // While a job runs only a status report renews the state word: one older than
  // `report_stale` is asked for again when the state is asked, and the state route waits up
  // to `report_wait` for the reply.
  async::Duration report_stale = std::chrono::seconds(1);
  async::Duration report_wait = std::chrono::milliseconds(500);
  // After a soft reset the link writes no line until the controller shows it has started (see
  // `SerialLink`); when it shows nothing for this long, longer than an Arduino's bootloader
  // usually takes, the link says so and lines asked for from then on are refused (a job
  // waits on).
  async::Duration reset_banner_wait = std::chrono::seconds(5);
  // How often the link asks for a status report while it waits for a controller to start, or
  // for a job's last lines to be answered and run.
  async::Duration status_poll = std::chrono::milliseconds(200);
  // A job whose oldest booked line has had no answer for this long (plus the seconds of that
  // line's dwell) says so on the event stream, once, and keeps waiting.
  async::Duration answer_silence = std::chrono::seconds(30);
  // A job waiting for an answer that an idle controller owes (two reports in a row say Idle
  // after the last line went, and no line that may keep it idle waits) says after this much
  // silence that a line may have been lost.
  async::Duration lost_suspect = std::chrono::seconds(2);
};

// GRBL's free receive bytes ("Bf:" field of a status report) when its receive buffer is
// empty. Larger buffers never report this value while they hold booked lines (at most 127
// bytes).
inline constexpr int64_t _RX_FREE_WHEN_EMPTY = 128;
Timings& timings();

// Seconds of the monotonic clock.
double monotonic_s();

// ---- machine event stream ---------------------------------------------------------------

// Line queue shared by reader threads and the loop, bounded by its count of lines and by
// their bytes. size/pop_oldest/try_push are safe from any thread; waiting pops run on the
// loop and are woken through it.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  explicit EventQueue(std::size_t capacity, std::size_t max_bytes = _MAX_QUEUE_BYTES)
      : capacity_(capacity), max_bytes_(max_bytes) {}
  std::size_t size() const;
  std::size_t bytes() const;  // of the lines held
  bool pop_oldest();
  // Appends unless full; false when the line was dropped. Any thread.
  bool try_push(std::string line);
  // Appends, first dropping the oldest lines while full. Any thread.
  void push_drop_oldest(std::string line);
  std::optional<std::string> try_pop();
  // Loop only: the next line, or nullopt after `timeout`; throws on cancellation and then
  // takes no line.
  async::Awaitable<std::optional<std::string>> pop_for(async::Duration timeout);
  std::vector<std::string> snapshot() const;
  void clear();
  // Loop only: called on the loop after lines were pushed, before a waiter is woken.
  void set_loop_listener(std::function<void(EventQueue&)> listener) { listener_ = std::move(listener); }

 private:
  void notify();
  // A wake-up is posted to the loop and not run yet (shared: the post may outlive the queue).
  const std::shared_ptr<std::atomic<bool>> notify_due_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void(EventQueue&)> listener_;  // loop only
  std::size_t capacity_;
  std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<std::string> items_;
  std::size_t bytes_ = 0;  // of items_
  std::deque<std::shared_ptr<async::detail::Waiter>> waiters_;  // loop only
};

// `_response_queue`: made once, never replaced; null before the first need.
std::shared_ptr<EventQueue> response_queue();
std::shared_ptr<EventQueue> ensure_response_queue();
void push_event_line(const std::string& line);

// ---- wire log -----------------------------------------------------------------------------

enum class PayloadKind { Bytes, Text };
bool _debug_wire_enabled();
// Bytes are taken one character per byte (Latin-1); text by its UTF-8 code points.
std::string _sanitize_wire_payload(std::string_view payload, PayloadKind kind = PayloadKind::Bytes);
// Any value: null gives "", a JSON text its code points, anything else its text form.
std::string _sanitize_wire_payload(const Json& payload);
void _wire_log_serial(const std::string& direction, std::string_view payload, PayloadKind kind,
                      const std::string& port = {}, const std::string& machine_id = {});
// The debug switch, read anew on every call, from any thread; default: the "Tavolin" application's DEBUG.
void set_debug_source(std::function<bool()> source);

// ---- links --------------------------------------------------------------------------------

// Loop-side event, set on every acknowledgement (posted by the reader).
class BufferEvent {
 public:
  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  // True when set, false on time-out; throws async::Cancelled when the caller is cancelled.
  async::Awaitable<bool> wait(async::Duration timeout);

 private:
  bool set_ = false;
  std::vector<std::shared_ptr<async::detail::Waiter>> waiters_;
};

// A value read and replaced whole from two threads.
template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard<std::mutex> g(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard<std::mutex> g(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

using Result = std::pair<bool, std::optional<std::string>>;  // (ok, error)

// The fields of one serial link: the single connection or a fleet driver.
struct SerialLink {
  SerialLink() = default;
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;
  virtual ~SerialLink() = default;

  // thread-shared
  Shared<std::shared_ptr<serial::SerialPort>> _ser;
  Shared<std::optional<std::string>> _port_name;
  Shared<std::shared_ptr<BufferEvent>> _buffer_event;
  Shared<std::string> _machine_state{"Unknown"};
  std::atomic<double> _last_rx_ts{0.0};
  std::atomic<double> _last_report_ts{0.0};  // the last status report ("<...")
  std::atomic<int> _liveness_miss_count{0};  // the watch's "?" since the last line read
  double _liveness_probe_ts = 0.0;  // loop side: the watch's last "?"
  std::atomic<double> _last_status_request_ts{0.0};  // the last "?" written
  std::atomic<double> _job_progress_pct{0.0};
  std::atomic<uint64_t> _ack_count{0};       // acknowledgements read
  Shared<std::string> _lost_cause;           // why the reader found the port gone, "" while it works
  // Guards the fields below and every write to the port (realtime bytes, "?", lines: each
  // line is booked and written in one step), and open/close of the port.
  std::mutex _lock;
  int64_t _rx_buffer_current = 0;
  std::deque<int64_t> _tx_queue;
  // The booked lines beside `_tx_queue`: each one's text and its line of the job (0 for
  // another sender's). GRBL answers in order, so the first is the one after the last answer.
  struct Booked {
    std::string text;
    int64_t job_line = 0;
  };
  std::deque<Booked> _tx_lines;
  // Lost lines are known only on proof: a banner after they were written (above), or two
  // status reports in a row, each asked for after the last line was written and with no
  // answer between, whose "Bf:" field shows the receive buffer empty while at least two
  // lines are booked, or one that is no dwell while the reports say Idle (GRBL takes one line
  // at a time out of it and holds a move unanswered only while its planner is full, when it
  // reports Run; a dwell reports Idle until its answer). `_status_seq` holds, for each "?"
  // still unanswered, `_lines_written` and the lines answered when it was written (at most
  // 16; a "?" the controller dropped or answered with another only makes later reports look
  // older).
  struct StatusAsk {
    uint64_t written = 0;
    uint64_t answered = 0;
  };
  uint64_t _lines_written = 0;
  std::deque<StatusAsk> _status_seq;
  int _empty_reports = 0;
  // Reports in a row, as above but without the buffer field, that say Idle while lines are
  // booked: no proof (the answers carry no line number), but a controller that owes an answer
  // for a line that no dwell or spindle start holds has most likely lost one.
  int _idle_reports = 0;
  // The first line written since every line before it was answered, its line of the job (0
  // for another sender's) and its count in `_lines_written`: an answer missing now is that
  // line's or a later one's.
  std::string _unproven_text;
  int64_t _unproven_job_line = 0;
  uint64_t _unproven_seq = 0;
  // A job whose lines have all gone ends once every line up to `_end_watch` (a count of lines
  // written) has been answered and a report asked for after that shows the controller done:
  // the reader keeps that report's state word in `_end_state` ("" until one came).
  uint64_t _end_watch = 0;
  std::string _end_state;
  // The soft reset's course. A reset written empties the controller, which then drops every
  // byte reaching it until it greets with its start-up banner (an Arduino also restarts when
  // its port opens, and its bootloader takes seconds): the link writes no line until the
  // controller shows it has started, by as many banners as resets were written since it was
  // last ready (a 0x18 that reaches a controller still resetting may get a banner of its own
  // or none), or by a status report to a "?" written after the last reset (GRBL answers none
  // while it resets: the reader asks every `status_poll`); the reports to "?" written before
  // it (`_stale_reports`, which may still be on their way) prove nothing. When neither came
  // by `_reset_banner_due`, the wait after the last reset or banner, the link says so once
  // (`_overdue_noted`) and waits on: a line written to a controller that has not started is
  // lost. Then it is ready: its bookings start empty and `_after_reset_line` ("M5" of a stop)
  // goes first. The first two are written under `_lock` only; the reader looks at them
  // without it at every turn.
  std::atomic<bool> _reset_awaiting_banner{false};
  std::atomic<double> _reset_banner_due{0.0};
  std::atomic<double> _reset_poll_due{0.0};  // the next "?" while it waits (a quick greeting needs none)
  std::atomic<double> _reset_since{0.0};     // the last reset written, or banner while more are owed
  std::atomic<bool> _started_once{false};    // the controller was ready once since its port opened
  std::string _after_reset_line;
  int _resets_unanswered = 0;  // resets written and not yet greeted while awaiting
  int _stale_reports = 0;
  bool _start_noted = false;   // a line held by the wait was said to wait
  bool _overdue_noted = false;  // the end of the banner wait was said
  // Every reset, written or the controller's own, and every loss of booked lines proved by
  // status reports: a sender that saw another count stops.
  uint64_t _reset_count = 0;
  std::string _reset_note;  // why the job the last of them ends had to end, "" for a reset asked for
  bool _reset_lost = false; // the last of them was a loss proved by status reports
  // loop side, set through the loop at every status report
  const std::shared_ptr<BufferEvent> _report_event = std::make_shared<BufferEvent>();
  // The reader's wake-ups posted to the loop and not run yet: one of each kind at a time.
  const std::shared_ptr<std::atomic<bool>> _buffer_post_due = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> _report_post_due = std::make_shared<std::atomic<bool>>(false);
  // loop only
  int64_t _baud = DEFAULT_BAUD;
  bool _loop = false;              // the loop was captured (there is one loop per process)
  bool _reader_thread = false;     // a reader thread was started (threads are detached)
  bool _job_running = false;
  bool _job_cancel = false;
  int64_t _job_line_current = 0;
  int64_t _job_line_total = 0;
  int64_t _job_started_ts_ms = 0;
  std::string _current_job_label;
  std::string _job_end_reason;     // why the job ended early, told before its end marker

  bool connected() const;
  std::string port_text() const { return _port_name.get().value_or(""); }
  // Machine id for wire logs and labels; "" for the single connection.
  virtual std::string wire_machine_id() const { return {}; }
  // Tells the machine event stream (and the log) what the link does; any thread, never waits.
  virtual void post_note(const std::string& line);
};

// The module-level single connection.
SerialLink& single();

// The liveness watch asks only a silent controller, and a job's acknowledgements carry no
// state, so the word of the last status report ("Hold" from a pause) can stand long after the machine
// went idle or resumed. The readers that show the word (camera overview, fleet status,
// connection context) call this first: on an open link silent for longer than
// `liveness_stale` (while a job runs: without a status report for `report_stale`), and at
// most once per that window, it writes the status request "?" (not while homing). The reply
// arrives through the reader; nothing waits for it and no miss is counted.
void _request_status_if_silent(SerialLink& link);

// Writes realtime bytes to a link at once, in one step under `_lock`, outside the byte count;
// throws when the port is closed or the write fails. A soft reset (0x18) among them empties
// the controller's receive buffer, whose lines it never answers: in the same step the link's
// bookings are cleared and its reset begins (no line until the banner or the banner wait),
// and a running job ends cancelled ("[JOB:cancelled]"). When the bytes change the machine
// state ("!", "~", 0x18) while a job runs, "?" follows, so the reader renews the state word.
void write_realtime(SerialLink& link, std::string_view bytes);

// Stops the machine: feed hold and soft reset as realtime bytes (as `write_realtime`), and
// "M5" as the first line once the link is ready again, booked and answered like any line.
void stop_machine(SerialLink& link);

// Whether the link runs a job: its feeder runs, or the lines it sent still keep the machine
// in Run, Hold, Door or Cycle (the rule of the state records' "job_running").
bool job_active(const SerialLink& link);

class _SerialFleetDriver : public SerialLink, public std::enable_shared_from_this<_SerialFleetDriver> {
 public:
  explicit _SerialFleetDriver(std::string machine_id, std::function<bool()> should_publish = {});
  std::string machine_id;
  std::function<bool()> _should_publish;

  bool connected() const { return SerialLink::connected(); }
  std::string wire_machine_id() const override { return machine_id; }
  void _emit(const std::string& line);
  void post_note(const std::string& line) override;
  void _reader_worker();
  async::Awaitable<void> connect(const std::string& port, int64_t baud);
  async::Awaitable<void> disconnect();
  async::Awaitable<Result> send_command_direct(const Json& line);
  async::Awaitable<Result> send_raw_direct(const Json& raw);
  async::Awaitable<void> _feed_loop(Json lines, std::string run_label = {});
  Json get_runtime_snapshot() const;
};
using DriverPtr = std::shared_ptr<_SerialFleetDriver>;

// ---- fleet dispatch -----------------------------------------------------------------------

// What the machine fleet offers this module; unset members behave as fleet mode off.
struct FleetServices {
  // (active machine or null, fleet settings with "enabled", normalised connection).
  std::function<std::tuple<Json, Json, Json>()> get_active_machine_connection;
  // conn_type "serial", port and baud.
  std::function<void(const std::string& conn_type, const Json& port, const Json& baud)> update_active_machine_connection;
  std::function<void(const Json& key, const Json& label)> set_runtime_machine_job_label;
  // A job the link accepted starts: the runtime job key it runs under, its label and its
  // program (its lines as sent); gives the number its end is told with (0: not followed).
  std::function<uint64_t(const std::string& key, const std::string& label, std::string_view program)> job_started;
  // That job ended: its number, whether it was done, and the reason told before its end
  // marker ("" when none was).
  std::function<void(uint64_t job, bool done, const std::string& reason)> job_ended;
};
void set_fleet_services(FleetServices services);

struct ActiveDriver {
  bool enabled = false;
  Json machine;     // null when none
  Json connection;  // null when none
  DriverPtr driver;
};
ActiveDriver _fleet_active_driver();
DriverPtr _fleet_get_driver(const Json& machine_id);
std::string _current_fleet_active_serial_machine_id();
std::string _runtime_job_key_for_serial(const Json& machine_id);
void _set_runtime_job_label(const Json& label, const Json& machine_id = nullptr);
// The registry in insertion order.
const std::vector<std::pair<std::string, DriverPtr>>& _fleet_serial_drivers();

async::Awaitable<void> sync_fleet_serial_drivers(const Json& machines, bool enabled);
std::optional<Json> get_fleet_serial_snapshot(const Json& machine_id);

// ---- operations for other subsystems ------------------------------------------------------

async::Awaitable<Result> send_command_direct(const Json& line);
async::Awaitable<Result> send_raw_direct(const Json& raw);
Json get_runtime_snapshot();
http::Awaitable<http::Response> state(http::Request& request);

// The single connection's reader (body of its thread).
void _reader_worker(std::shared_ptr<serial::SerialPort> ser, std::shared_ptr<EventQueue> queue);
// The single connection's feeder.
async::Awaitable<void> _feed_loop(Json lines, std::string run_label = {});

// G-code line as the feeder sends it: comments "(...)" and from ";" on removed, stripped.
std::string _clean_job_line(const std::string& raw);

// The route group "views-CutSerialView" (/api/serial): `cut_serial_bp`.
http::Group make_cut_serial_bp();

// Test support: closes every link, empties the registry and the event queue, resets fields
// and timings.
void reset_for_tests();

// The seconds a dwell line ("G4 P1.5", "N120 G4 P40") asks for, its words read as GRBL reads
// them; 0 for any other line. Every road that streams line by line reads dwells this way.
double dwell_seconds(std::string_view line);
// Whether a line holds a G4 word (a dwell, also of 0 s).
bool is_dwell(std::string_view line);
// Whether a line starts the spindle (an M3 or M4 word): a controller may hold its answer
// until the spindle is at speed, reporting Idle meanwhile.
bool starts_spindle(std::string_view line);

}  // namespace views::CutSerialView
