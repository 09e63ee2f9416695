// The link algorithms: reader, open and close, character-counted sending, realtime bytes,
// the job feeder and the state records.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "platform/logging/logging.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/CutSerialView/internal.h"

namespace views::CutSerialView {

Timings& timings() {
  static Timings t;
  return t;
}

double monotonic_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

SerialLink& single() {
  static auto* link = new SerialLink();  // reader threads may outlive static destruction
  return *link;
}

bool SerialLink::connected() const {
  auto s = _ser.get();
  return s && s->is_open();
}

bool job_active(const SerialLink& L) { return detail::job_running_rule(L, L._machine_state.get()); }

void SerialLink::post_note(const std::string& line) {
  try {
    applog::get()->warn("Serial port {}: {}", port_text(), line);
    if (auto q = response_queue()) q->push_drop_oldest(line);  // never waits: a full queue loses its oldest line
  } catch (...) {
  }
}

namespace {
double seconds(async::Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

void _request_status_if_silent(SerialLink& L) {
  try {
    const std::string word = L._machine_state.get();
    if (word.rfind("Home", 0) == 0) return;  // covers "Homing" too
    const double now = monotonic_s();
    // While a job runs, its acknowledgements keep the link busy, but only a status report
    // renews the word: a resumed job would otherwise show "Hold" until it ends.
    const bool job = job_active(L);
    const double stale = seconds(job ? timings().report_stale : timings().liveness_stale);
    const double last = job ? L._last_report_ts.load() : L._last_rx_ts.load();
    if (last > 0.0 && now - last <= stale) return;
    if (now - L._last_status_request_ts.load() <= stale) return;
    detail::write_status_request(L);
  } catch (...) {
    // a failed write shows as a silent link to the liveness watch
  }
}

void BufferEvent::set() {
  set_ = true;
  for (auto& w : waiters_) w->wake();
  waiters_.clear();
}

async::Awaitable<bool> BufferEvent::wait(async::Duration timeout) {
  if (set_) co_return true;
  auto w = std::make_shared<async::detail::Waiter>();
  waiters_.push_back(w);
  auto res = co_await w->wait(timeout);
  std::erase(waiters_, w);
  if (res == async::detail::Waiter::Result::Cancelled) throw async::Cancelled();
  co_return res == async::detail::Waiter::Result::Woken;
}

namespace detail {

namespace {

std::atomic<int> g_live_readers{0};

const char* const kNotConnected = "Not connected";
const char* const kPortClosed = "Attempting to use a port that is not open";
const char* const kWaitingForStart = "Waiting for the controller to start";
const char* const kNoAnswerSinceReset = "The controller has not answered since its reset; nothing is sent until it does";

void write_line(SerialLink& L, std::string_view line_with_nl) {
  _wire_log_serial("TX", line_with_nl, PayloadKind::Text, L.port_text(), L.wire_machine_id());
  auto ser = L._ser.get();
  if (!ser) throw serial::SerialError(kPortClosed);
  ser->write(line_with_nl);
}

// `_lock` held: writes a line and books it in the same step. The reader takes a line's
// answer only under the lock, so it never sees the answer before the booking, and a failed
// write books nothing. `job_line` is the line's place in its job (0 for other senders).
void write_booked_locked(SerialLink& L, std::string_view line_with_nl, int64_t job_line = 0) {
  write_line(L, line_with_nl);
  const auto len = static_cast<int64_t>(line_with_nl.size());
  const std::string_view text = line_with_nl.substr(0, line_with_nl.size() - 1);
  L._rx_buffer_current += len;
  L._tx_lines.push_back({std::string(text), job_line});
  ++L._lines_written;
  if (L._tx_queue.empty()) {
    L._unproven_text = text;
    L._unproven_job_line = job_line;
    L._unproven_seq = L._lines_written;
  }
  L._tx_queue.push_back(len);
  L._empty_reports = 0;
  L._idle_reports = 0;
}

// `_lock` held: the controller holds none of the booked lines (it reset, or lost them).
void drop_bookings(SerialLink& L) {
  L._rx_buffer_current = 0;
  L._tx_queue.clear();
  L._tx_lines.clear();
  L._empty_reports = 0;
  L._idle_reports = 0;
}

// `_lock` held: something other than a reset asked for ended what the controller held; every
// sender that began before stops, and a job ends with `note`.
void break_locked(SerialLink& L, std::string note, bool lost) {
  drop_bookings(L);
  ++L._reset_count;
  L._reset_note = std::move(note);
  L._reset_lost = lost;
}

// `_lock` held, right after `resets` 0x18 were written: no line until every reset written
// since the link was last ready has its banner, or a report answers a "?" written from now
// on. The reset ends any motion, so the state word of the last report no longer holds, and
// the reports to "?" asked before tell nothing of the controller now.
void begin_reset_locked(SerialLink& L, std::string_view after_line, int resets = 1) {
  drop_bookings(L);
  L._machine_state.set("Unknown");
  if (!L._reset_awaiting_banner) L._resets_unanswered = 0;
  L._resets_unanswered += resets;
  // The reports to "?" written before may still be on their way: a few at most, as a
  // controller answers at once.
  L._stale_reports = std::min<int>(4, L._stale_reports + static_cast<int>(L._status_seq.size()));
  L._status_seq.clear();
  L._start_noted = false;
  L._overdue_noted = false;
  L._reset_awaiting_banner = true;
  L._reset_since = monotonic_s();
  L._reset_banner_due = monotonic_s() + seconds(timings().reset_banner_wait);
  L._reset_poll_due = monotonic_s() + seconds(timings().status_poll);
  L._reset_note.clear();
  L._reset_lost = false;
  ++L._reset_count;
  if (!after_line.empty()) L._after_reset_line = std::string(after_line);
}

// `_lock` held: writes the line kept for the moment the controller is ready, booked like any
// other; a failed write shows at the next line.
void write_kept_line_locked(SerialLink& L, const std::string& line) {
  if (line.empty()) return;
  try {
    write_booked_locked(L, line + "\n");
  } catch (const std::exception& e) {
    applog::get()->warn("Serial line \"{}\" after a reset not written: {}", line, e.what());
  }
}

// `_lock` held: the controller has started (its banners came, or it answered a "?" asked
// after the reset). Bookings start empty and the line kept for this moment goes first.
void settle_reset_locked(SerialLink& L) {
  L._reset_awaiting_banner = false;
  L._started_once = true;
  L._reset_banner_due = 0.0;
  L._resets_unanswered = 0;
  L._stale_reports = 0;
  L._overdue_noted = false;
  drop_bookings(L);
  write_kept_line_locked(L, std::exchange(L._after_reset_line, {}));
}

// Reader thread: wakes the senders on the loop.
void post_buffer_event(SerialLink& L) {
  if (auto ev = L._buffer_event.get()) post_once(L._buffer_post_due, [ev] { ev->set(); });
}

// On the loop, after a reset written: the job's lines went with it, so it ends cancelled at
// its next check; senders waiting for room find it.
void end_job_after_reset(SerialLink& L) {
  L._job_cancel = true;
  set_buffer_event(L);
}

// A start-up banner answers a soft reset written: the link is ready once every reset written
// has one, else it waits on from this banner. One that comes while none is awaited (a reset
// button, power) means the controller dropped every line it held: the count of resets moves
// on, so no sender writes another line of what it began before, and the senders waiting for
// room are woken to find that out.
void on_banner(SerialLink& L) {
  {
    std::lock_guard<std::mutex> g(L._lock);
    L._status_seq.clear();
    L._stale_reports = 0;  // a controller answers in order: those reports came before
    if (L._reset_awaiting_banner) {
      if (--L._resets_unanswered <= 0) {
        settle_reset_locked(L);
      } else {
        L._reset_since = monotonic_s();
        L._reset_banner_due = monotonic_s() + seconds(timings().reset_banner_wait);
      }
    } else {
      L._machine_state.set("Unknown");
      break_locked(L, "Job cancelled: the controller reset itself and dropped the lines it held", false);
    }
  }
  post_buffer_event(L);
}

// Reader thread, `_lock` held, at a status report that answers `asked` (none when it cannot
// be told) and says `word`: proves lines lost (see `_status_seq`), or without the buffer
// field counts the reports that show an idle controller owing an answer (`_idle_reports`).
// True when this report proved a loss.
bool report_proves_loss_locked(SerialLink& L, const std::optional<SerialLink::StatusAsk>& asked,
                               std::optional<int64_t> rx_free, const std::string& word) {
  const bool after_last_line = asked && asked->written == L._lines_written;
  const size_t booked = L._tx_queue.size();
  // The oldest booked line may keep an idle controller from answering: a dwell, or a spindle
  // start waiting for its speed.
  const bool may_wait =
      !L._tx_lines.empty() && (is_dwell(L._tx_lines.front().text) || starts_spindle(L._tx_lines.front().text));
  const bool idle_owing = after_last_line && booked > 0 && word == "Idle" && !may_wait;
  L._idle_reports = idle_owing ? L._idle_reports + 1 : 0;
  const bool one_lost = booked == 1 && idle_owing;
  if (!rx_free || *rx_free != _RX_FREE_WHEN_EMPTY || !after_last_line || (booked < 2 && !one_lost) ||
      L._reset_awaiting_banner) {
    L._empty_reports = 0;
    return false;
  }
  if (++L._empty_reports < 2) return false;
  break_locked(L,
               booked == 1 ? std::string("Job failed: the controller is idle with its receive buffer empty but a sent line "
                                         "never got an answer; it was lost")
                           : fmt::format("Job failed: the controller's receive buffer is empty but {} sent lines never got "
                                         "an answer; they were lost",
                                         booked),
               true);
  return true;
}

// Reader thread, at a status report (`word`, `rx_free`): pairs it with the "?" it answers,
// makes a starting controller ready, proves lost lines and records the report a finishing
// job waits for. True when a sender waiting on the link should look again.
bool on_report(SerialLink& L, const std::string& word, std::optional<int64_t> rx_free) {
  std::lock_guard<std::mutex> g(L._lock);
  if (L._stale_reports > 0) {
    // It answers a "?" written before the last reset: it tells nothing of the controller now.
    --L._stale_reports;
    return false;
  }
  std::optional<SerialLink::StatusAsk> asked;
  if (!L._status_seq.empty()) {
    asked = L._status_seq.front();
    L._status_seq.pop_front();
  }
  if (!word.empty()) L._machine_state.set(word);
  if (L._reset_awaiting_banner) {
    if (!asked) return false;
    // The controller answers only once it has started, after every reset written before.
    L._resets_unanswered = 0;
    settle_reset_locked(L);
    return true;
  }
  bool wake = report_proves_loss_locked(L, asked, rx_free, word);
  if (asked && L._end_watch > 0 && asked->answered >= L._end_watch) {
    L._end_state = word;
    wake = true;
  }
  return wake;
}

// Reader thread, at every turn while a reset is awaited: asks whether the controller has
// started (GRBL answers no "?" while it resets or boots), and once the banner wait has ended
// says, once, that nothing goes until it answers; the senders waiting are woken to find that.
void poll_reset(SerialLink& L) {
  if (!L._reset_awaiting_banner.load()) return;
  if (monotonic_s() >= L._reset_poll_due.load()) {
    L._reset_poll_due = monotonic_s() + seconds(timings().status_poll);
    try {
      write_status_request(L);
    } catch (...) {
      // a failed write shows at the next read
    }
  }
  if (monotonic_s() < L._reset_banner_due.load()) return;
  {
    std::lock_guard<std::mutex> g(L._lock);
    if (!L._reset_awaiting_banner || monotonic_s() < L._reset_banner_due || std::exchange(L._overdue_noted, true)) return;
  }
  L.post_note(kNoAnswerSinceReset);
  post_buffer_event(L);
}

// When the bytes hold a command that changes the machine state ("!", "~", 0x18) and the link
// runs a job, writes "?" so the reader renews the state word at once. Outside the line
// stream, never booked; a failed write is left to the liveness watch.
void request_status_after_realtime(SerialLink& L, std::string_view sent) {
  const auto command = sent.find_last_of(std::string_view("!~\x18", 3));
  if (command == std::string_view::npos) return;
  if (sent.find('?', command) != std::string_view::npos) return;  // asked already
  if (!job_active(L)) return;
  try {
    write_status_request(L);
  } catch (...) {
    // a failed write shows as a silent link to the liveness watch
  }
}

// One attempt to send a line: what came of it, for a wait on a reset the seconds left of the
// banner wait (none left: the controller is overdue), and for a reset since the sender began
// why the job it ends must end ("" when asked) and whether it was a loss of lines rather than
// a reset.
enum class Step { Written, WaitReady, WaitRoom, Reset, Closed };
struct Attempt {
  Step step;
  double reset_left_s = 0.0;
  std::string reset_note;
  bool lost = false;
};

// Books and writes the line in one step under `_lock`, when the link is open, has not reset
// since `since_reset`, is not waiting for the controller to start after a reset and has
// room. Throws when the write fails (nothing is then booked). `job_line` as for
// `write_booked_locked`.
Attempt try_send_line(SerialLink& L, std::string_view line_with_nl, uint64_t since_reset, int64_t job_line = 0) {
  bool note_start = false;  // the first line held by this reset's wait says so
  const Attempt a = [&]() -> Attempt {
    std::lock_guard<std::mutex> g(L._lock);
    auto ser = L._ser.get();
    if (!ser || !ser->is_open()) return {Step::Closed};
    if (L._reset_count != since_reset) return {Step::Reset, 0.0, L._reset_note, L._reset_lost};
    if (L._reset_awaiting_banner) {
      note_start = !std::exchange(L._start_noted, true);
      return {Step::WaitReady, L._reset_banner_due.load() - monotonic_s()};
    }
    if (L._rx_buffer_current + static_cast<int64_t>(line_with_nl.size()) > _RX_BUFFER_MAX) return {Step::WaitRoom};
    write_booked_locked(L, line_with_nl, job_line);
    return {Step::Written};
  }();
  if (note_start) L.post_note(kWaitingForStart);
  return a;
}

// How long a sender held by a reset waits before it looks again: to the end of the banner
// wait, then for the reader's news (a banner, an answer, the wait's end all wake it).
async::Duration reset_wait(const Attempt& a) {
  if (a.reset_left_s <= 0.0) return timings().feeder_event_wait;
  return std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(a.reset_left_s + 0.001));
}

}  // namespace

std::optional<int64_t> report_rx_free(std::string_view report) {
  thread_local re::Regex bf_re("\\|Bf:\\d+,(\\d+)");
  const std::string text(report);
  auto m = bf_re.search(text);
  if (!m) return std::nullopt;
  const std::string digits = m->group(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

int live_readers() { return g_live_readers.load(); }

namespace {
std::atomic<int64_t> g_posts_due{0};
}  // namespace

void post_once(const PostFlag& pending, std::function<void()> fn) {
  if (pending->exchange(true)) return;
  ++g_posts_due;
  async::post_to_loop([pending, fn = std::move(fn)] {
    --g_posts_due;
    *pending = false;
    fn();
  });
}

int64_t posts_due() { return g_posts_due.load(); }

void set_buffer_event(SerialLink& L) {
  if (auto ev = L._buffer_event.get()) ev->set();
}

std::string line_text(const Json& value) {
  if (!pyvalue::truthy(value)) return {};
  return pyvalue::strip(value.is_string() ? value.get<std::string>() : pyvalue::str(value));
}

// ---- reader -------------------------------------------------------------------------------

void reader_loop(SerialLink& L, std::shared_ptr<serial::SerialPort> fixed, std::shared_ptr<EventQueue> queue,
                 _SerialFleetDriver* fleet) {
  thread_local re::Regex state_re("^<([A-Za-z]+)");
  thread_local re::Regex sd_re("\\|SD:([\\d.]+)");
  ++g_live_readers;
  std::shared_ptr<serial::SerialPort> ser;
  // A line longer than the port hands on at once is no controller's: it is dropped whole,
  // up to its line end, and said once in the log.
  bool overlong = false, overlong_noted = false;
  try {
    for (;;) {
      ser = fixed ? fixed : L._ser.get();
      if (!ser || !ser->is_open()) break;
      poll_reset(L);
      std::string raw = ser->readline();
      if (raw.empty()) continue;
      const bool cut = raw.size() >= serial::SerialPort::kMaxLine && raw.back() != '\n';
      if (cut || overlong) {
        overlong = cut;
        if (!overlong_noted) {
          overlong_noted = true;
          applog::get()->warn("Serial port {}: a received line longer than {} bytes was dropped (no more such "
                              "lines are logged on this port)", L.port_text(), serial::SerialPort::kMaxLine);
        }
        continue;
      }
      std::string line = pyvalue::strip(pyvalue::decode_utf8_replace(raw));
      if (line.empty()) continue;
      if (!fleet) _wire_log_serial("RX", line, PayloadKind::Text, L.port_text());
      L._last_rx_ts = monotonic_s();
      L._liveness_miss_count = 0;
      if (line[0] == '<') {
        std::string word;
        if (auto m = state_re.search(line)) word = m->group(1);
        if (on_report(L, word, report_rx_free(line))) post_buffer_event(L);
        if (auto m = sd_re.search(line)) {
          if (auto v = pyvalue::try_parse_float(m->group(1))) L._job_progress_pct = std::clamp(*v, 0.0, 100.0);
        }
        // Stamped after the report is taken in: whoever sees the new time reads its word.
        L._last_report_ts = L._last_rx_ts.load();
        post_once(L._report_post_due, [ev = L._report_event] { ev->set(); });
      }
      if (line.rfind("Grbl", 0) == 0) on_banner(L);
      if (line == "ok" || line.rfind("error", 0) == 0) {
        {
          // Nothing is booked while a reset awaits its banner: an answer then was for a line
          // the reset dropped.
          std::lock_guard<std::mutex> g(L._lock);
          if (!L._tx_queue.empty()) {
            int64_t n = L._tx_queue.front();
            L._tx_queue.pop_front();
            if (!L._tx_lines.empty()) L._tx_lines.pop_front();
            L._rx_buffer_current = std::max<int64_t>(0, L._rx_buffer_current - n);
          }
          L._empty_reports = 0;
          L._idle_reports = 0;
        }
        ++L._ack_count;
        post_buffer_event(L);
      }
      if (fleet) {
        fleet->_emit(line);
      } else {
        // Straight into the bounded queue, which is safe from any thread: a line posted to the
        // loop by itself would wait there, unbounded, while a flood outruns a busy loop. A full
        // queue loses its oldest line, never the newest.
        queue->push_drop_oldest(std::move(line));
      }
    }
  } catch (const std::exception& e) {
    // A port closed here ends the thread silently; one that failed while still open was lost
    // (a pulled cable, a dead controller): said in the log and closed, so the link reads as
    // not connected at once and its job ends saying why.
    if (ser && ser->is_open()) {
      applog::get()->warn("Serial port {} lost: {}", L.port_text(), e.what());
      {
        std::lock_guard<std::mutex> g(L._lock);
        link_lost_locked(L, ser, fmt::format("the serial port was lost ({})", e.what()));
      }
      try {
        post_buffer_event(L);
      } catch (...) {
      }
    }
  } catch (...) {
  }
  --g_live_readers;
}

// ---- open and close -----------------------------------------------------------------------

void link_lost_locked(SerialLink& L, const std::shared_ptr<serial::SerialPort>& ser, std::string cause) {
  L._lost_cause.set(std::move(cause));
  L._machine_state.set("Unknown");
  try {
    if (ser) ser->close();
  } catch (...) {
  }
}

void open_link(SerialLink& L, const std::string& port, int64_t baud, std::shared_ptr<_SerialFleetDriver> fleet) {
  auto ser = serial::SerialPort::open(port, static_cast<long>(baud),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(timings().read_timeout));
  try {
    L._ser.set(ser);
    L._port_name.set(port);
    L._baud = baud;
    drop_bookings(L);
    L._after_reset_line.clear();
    L._resets_unanswered = 0;
    L._status_seq.clear();
    L._stale_reports = 0;
    L._end_watch = 0;
    L._end_state.clear();
    L._lost_cause.set({});
    L._started_once = false;
    L._liveness_probe_ts = 0.0;
    L._last_rx_ts = monotonic_s();
    L._last_report_ts = 0.0;
    L._last_status_request_ts = 0.0;
    L._machine_state.set("Unknown");
    L._liveness_miss_count = 0;
    L._job_running = false;
    L._job_cancel = false;
    L._job_line_current = 0;
    L._job_line_total = 0;
    L._job_progress_pct = 0.0;
    L._job_started_ts_ms = 0;
    L._current_job_label.clear();
    std::shared_ptr<EventQueue> queue;
    if (!fleet) queue = ensure_response_queue();
    L._buffer_event.set(std::make_shared<BufferEvent>());
    L._loop = true;
    if (fleet) {
      std::thread([fleet] { fleet->_reader_worker(); }).detach();
    } else {
      std::thread([ser, queue] { _reader_worker(ser, queue); }).detach();
    }
    L._reader_thread = true;
    // Both connect paths hold `_lock` here: the reader just started sees the reset's course
    // begun before its first look at it.
    _wire_log_serial("TX", std::string_view("\x18", 1), PayloadKind::Bytes, port, L.wire_machine_id());
    ser->write(std::string_view("\x18", 1));
    begin_reset_locked(L, {});
    ensure_liveness_watch();
  } catch (...) {
    // A port that failed during set-up is closed; its reader ends with it.
    ser->close();
    L._ser.set(nullptr);
    throw;
  }
}

void close_link(SerialLink& L) {
  L._job_cancel = true;
  set_buffer_event(L);
  {
    std::lock_guard<std::mutex> g(L._lock);
    if (auto ser = L._ser.get(); ser && ser->is_open()) {
      drop_bookings(L);
      try {
        ser->close();
      } catch (...) {
      }
    }
    L._reset_awaiting_banner = false;
    L._reset_banner_due = 0.0;
    L._resets_unanswered = 0;
    L._overdue_noted = false;
    L._status_seq.clear();
    L._stale_reports = 0;
    L._end_watch = 0;
    L._end_state.clear();
    L._after_reset_line.clear();
    L._ser.set(nullptr);
    L._port_name.set(std::nullopt);
    L._last_rx_ts = 0.0;
    L._last_report_ts = 0.0;
    L._last_status_request_ts = 0.0;
    L._machine_state.set("Unknown");
    L._liveness_miss_count = 0;
    L._job_running = false;
    L._job_line_current = 0;
    L._job_line_total = 0;
    L._job_progress_pct = 0.0;
    L._job_started_ts_ms = 0;
    L._current_job_label.clear();
  }
  set_buffer_event(L);
}

// ---- sending --------------------------------------------------------------------------------

uint64_t reset_count(SerialLink& L) {
  std::lock_guard<std::mutex> g(L._lock);
  return L._reset_count;
}

async::Awaitable<Result> send_text(SerialLink& L, const std::string& text, uint64_t since_reset) {
  const std::string line_with_nl = text + "\n";
  // The wait for room starts when the link is ready: a line asked for during a reset waits
  // for the controller to start, as long as the banner wait lasts.
  auto deadline = async::Clock::now() + timings().send_max_wait;
  for (;;) {
    Attempt a;
    try {
      a = try_send_line(L, line_with_nl, since_reset);
    } catch (const std::exception& e) {
      co_return Result{false, std::string(e.what())};
    }
    switch (a.step) {
      case Step::Written: co_return Result{true, std::nullopt};
      case Step::Closed: co_return Result{false, kPortClosed};
      case Step::Reset: co_return Result{false, a.lost ? kStoppedByLoss : kStoppedByReset};
      case Step::WaitReady:
        if (a.reset_left_s <= 0.0) co_return Result{false, kNotStarted};
        deadline = async::Clock::now() + timings().send_max_wait;
        break;
      case Step::WaitRoom: break;
    }
    if (async::Clock::now() >= deadline) co_return Result{false, "Buffer timeout"};
    auto remaining = std::max<async::Duration>(std::chrono::milliseconds(1), deadline - async::Clock::now());
    if (a.step == Step::WaitReady) remaining = std::min(remaining, reset_wait(a));
    auto ev = L._buffer_event.get();
    if (!ev) {
      co_await async::sleep_for(std::min<async::Duration>(remaining, timings().feeder_poll));
      continue;
    }
    ev->clear();
    if (!co_await ev->wait(remaining) && a.step == Step::WaitRoom) co_return Result{false, "Buffer timeout"};
  }
}

async::Awaitable<Result> send_lines(SerialLink& L, const std::string& text, uint64_t since_reset) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view piece) {
    if (std::string l = pyvalue::strip(piece); !l.empty()) lines.push_back(std::move(l));
    return true;
  });
  for (const auto& l : lines) {
    Result r = co_await send_text(L, l, since_reset);
    if (!r.first) co_return r;
  }
  co_return Result{true, std::nullopt};
}

async::Awaitable<Result> send_line(SerialLink& L, const Json& line) {
  if (!L.connected()) co_return Result{false, kNotConnected};
  std::string text = line_text(line);
  if (text.empty()) co_return Result{true, std::nullopt};
  co_return co_await send_lines(L, text, reset_count(L));
}

void status_asked_locked(SerialLink& L) {
  L._last_status_request_ts = monotonic_s();
  const SerialLink::StatusAsk ask{L._lines_written, L._lines_written - L._tx_queue.size()};
  if (L._reset_awaiting_banner) {
    // Any "?" written since the last reset that gets an answer shows the controller started:
    // one is kept, as a controller still resetting drops them.
    L._status_seq.assign(1, ask);
  } else if (L._status_seq.size() < 16) {
    // One that the controller drops only makes later reports look older.
    L._status_seq.push_back(ask);
  }
}

bool write_status_request(SerialLink& L) {
  std::lock_guard<std::mutex> g(L._lock);
  auto ser = L._ser.get();
  if (!ser || !ser->is_open()) return false;
  _wire_log_serial("TX", std::string_view("?", 1), PayloadKind::Bytes, L.port_text(), L.wire_machine_id());
  ser->write("?");
  status_asked_locked(L);
  return true;
}

}  // namespace detail

namespace {

// Calls `word(letter, value)` for each word of a line as GRBL reads words: a letter (upper
// case) and a number, blanks and comments ignored; a letter without a number is skipped.
template <class F>
void for_each_word(std::string_view line, F&& word) {
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size()) {
      const char c = line[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '(') {
        const size_t close = line.find(')', i);
        i = close == std::string_view::npos ? line.size() : close + 1;
      } else if (c == ';') {
        i = line.size();
      } else {
        return;
      }
    }
  };
  for (skip(); i < line.size(); skip()) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i++])));
    std::string number;
    for (skip(); i < line.size(); skip()) {
      const char c = line[i];
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || ((c == '-' || c == '+') && number.empty()))) break;
      number.push_back(c);
      ++i;
    }
    if (!number.empty()) word(letter, std::strtod(number.c_str(), nullptr));
  }
}

// The seconds of a line's dwell: a G4 word anywhere makes the line a dwell of its P word's
// seconds (0 without one). Nothing for any other line.
std::optional<double> dwell_of(std::string_view line) {
  bool dwell = false;
  double p = 0.0;
  for_each_word(line, [&](char letter, double v) {
    if (letter == 'G' && v == 4.0) dwell = true;
    if (letter == 'P') p = v;
  });
  if (!dwell) return std::nullopt;
  return std::max(0.0, p);
}

}  // namespace

double dwell_seconds(std::string_view line) { return dwell_of(line).value_or(0.0); }

bool is_dwell(std::string_view line) { return dwell_of(line).has_value(); }

bool starts_spindle(std::string_view line) {
  bool spindle = false;
  for_each_word(line, [&](char letter, double v) { spindle = spindle || (letter == 'M' && (v == 3.0 || v == 4.0)); });
  return spindle;
}

namespace {

void write_realtime_then(SerialLink& L, std::string_view bytes, std::string_view after_reset_line) {
  using namespace detail;
  // Each 0x18 is a reset: the controller may greet each one.
  const auto resets = static_cast<int>(std::count(bytes.begin(), bytes.end(), '\x18'));
  const bool reset = resets > 0;
  // The job's lines go with the reset; it ends at its next check, which comes only after this
  // step, as do the senders woken to find the emptied buffer.
  if (reset) end_job_after_reset(L);
  {
    std::lock_guard<std::mutex> g(L._lock);
    auto ser = L._ser.get();
    if (!ser || !ser->is_open()) throw serial::SerialError(kPortClosed);
    _wire_log_serial("TX", bytes, PayloadKind::Bytes, L.port_text(), L.wire_machine_id());
    ser->write(bytes);
    // Each "?" is paired with its report: those before the last 0x18 are answered (if at all)
    // before the reset, those after it only once the controller has started.
    const size_t last_reset = bytes.rfind('\x18');
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i == last_reset) begin_reset_locked(L, after_reset_line, resets);
      if (bytes[i] == '?') status_asked_locked(L);
    }
  }
  request_status_after_realtime(L, bytes);
}

}  // namespace

void write_realtime(SerialLink& L, std::string_view bytes) { write_realtime_then(L, bytes, {}); }

void stop_machine(SerialLink& L) { write_realtime_then(L, "\x21\x18", "M5"); }

namespace detail {

namespace {

// ISO 8859-1: one byte per character up to U+00FF; throws on any other character.
std::string latin1(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    cp = n == 1 ? b : (b & (0xFF >> (n + 1)));
    for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    if (cp > 0xFF) {
      throw std::runtime_error(fmt::format(
          "'latin-1' codec can't encode character '\\u{:04x}' in position {}: ordinal not in range(256)", cp,
          bytes.size()));
    }
    bytes.push_back(static_cast<char>(cp));
    i += n;
  }
  return bytes;
}

}  // namespace

Result send_raw(SerialLink& L, const Json& raw) {
  if (!L.connected()) return {false, kNotConnected};
  std::string payload;
  if (pyvalue::truthy(raw)) payload = raw.is_string() ? raw.get<std::string>() : pyvalue::str(raw);
  if (payload.empty()) return {true, std::nullopt};
  std::string bytes;
  try {
    bytes = latin1(payload);
  } catch (const std::exception& e) {
    _wire_log_serial("TX", payload, PayloadKind::Text, L.port_text(), L.wire_machine_id());  // as it was asked for
    return {false, std::string(e.what())};
  }
  try {
    write_realtime(L, bytes);
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    return {false, std::string(e.what())};
  }
}

// ---- job feeder -------------------------------------------------------------------------

namespace {

// Adds one line (no line break in it) at `pos`: sheet header lines, comments and blank lines
// are not sent. False when the line cannot be streamed: one the controller's receive buffer
// could never take.
bool add_job_line(JobLines& job, int64_t pos, std::string_view element) {
  // Most lines start and end with a printable ASCII character: nothing to strip or copy.
  auto plain = [](char c) { return c > ' ' && c < 0x7f; };
  std::string stripped;
  std::string_view raw = element;
  if (!raw.empty() && !(plain(raw.front()) && plain(raw.back()))) raw = stripped = pyvalue::strip(raw);
  if (raw.empty()) return true;
  if (raw[0] == ';' && raw.find("TAVOLIN_") != std::string_view::npos) return true;
  // One look at the characters finds what needs the slow path: comments.
  bool special = false;
  for (char c : raw)
    if (c == ';' || c == '(') {
      special = true;
      break;
    }
  std::string cleaned;
  std::string_view line = raw;
  if (special) {
    line = cleaned = _clean_job_line(std::string(raw));
    if (line.empty()) return true;
  }
  if (static_cast<int64_t>(line.size()) + 1 > _RX_BUFFER_MAX) {
    job.error = "Line " + std::to_string(pos + 1) + " is too long: " + std::to_string(line.size()) +
                " bytes, at most " + std::to_string(_RX_BUFFER_MAX - 1) + " fit the controller's receive buffer";
    return false;
  }
  if (job.text.size() + line.size() + 1 > UINT32_MAX || pos > INT32_MAX) {
    job.error = "The program is too large";
    return false;
  }
  job.text += line;
  job.text += '\n';
  job.lines.emplace_back(static_cast<uint32_t>(pos), static_cast<uint32_t>(job.text.size()));
  return true;
}

// A list element that holds line breaks is several lines, all at its position: the
// controller ends a line at each CR or LF, so one booking for them would be answered twice and
// free another line's room early.
bool add_job_element(JobLines& job, int64_t pos, std::string_view element) {
  if (element.find_first_of("\r\n") == std::string_view::npos) return add_job_line(job, pos, element);
  return for_each_line(element, [&](std::string_view line) { return add_job_line(job, pos, line); });
}

}  // namespace

JobLines prepare_job(const Json& lines) {
  JobLines job;
  if (!lines.is_array()) return job;
  job.total = static_cast<int64_t>(lines.size());
  for (int64_t i = 0; i < job.total; ++i) {
    const Json& el = lines[static_cast<size_t>(i)];
    const bool ok = el.is_string() ? add_job_element(job, i, el.get_ref<const std::string&>())
                                   : add_job_element(job, i, pyvalue::str(el));
    if (!ok) break;
  }
  return job;
}

JobLines prepare_job_text(std::string_view program) {
  JobLines job;
  job.text.reserve(program.size() + 1);
  job.lines.reserve(static_cast<size_t>(std::count(program.begin(), program.end(), '\n')) + 1);
  int64_t pos = 0;
  const bool whole = for_each_line(program, [&](std::string_view line) { return add_job_line(job, pos++, line); });
  if (!whole) return job;
  job.total = pos;
  job.text.shrink_to_fit();
  return job;
}

namespace {

// What the controller owes: the oldest booked line (GRBL answers in order: the one after the
// last answer), how long it may go unanswered before the job says so (the silence allowed,
// plus what that line's dwell asks for), and when the reports show an idle controller owing
// answers, how many, and the first line written since every line before it was answered.
struct Debt {
  std::string oldest;
  int64_t oldest_line = 0;
  double allowed = 0.0;
  size_t owed = 0;
  bool idle = false;
  std::string from_text;
  int64_t from_line = 0;
  bool from_oldest = false;  // that line is the oldest booked: no line before it can owe an answer
};
Debt owed_answers(SerialLink& L) {
  std::lock_guard<std::mutex> g(L._lock);
  if (L._tx_lines.empty()) return {};
  const auto& front = L._tx_lines.front();
  const uint64_t front_seq = L._lines_written - L._tx_queue.size() + 1;
  return {front.text,
          front.job_line,
          seconds(timings().answer_silence) + dwell_seconds(front.text),
          L._tx_queue.size(),
          L._idle_reports >= 2,
          L._unproven_text,
          L._unproven_job_line,
          L._unproven_seq >= front_seq};
}

std::string named_line(int64_t job_line, const std::string& text) {
  return (job_line > 0 ? fmt::format("line {} ", job_line) : std::string()) + "\"" + text + "\"";
}

// The note for an idle controller owing answers. It names the line after the last answer.
// The answers carry no line number, so a line lost before it, and not before the first line
// written since every line was answered, would look the same: the note says so too.
std::string lost_note(const Debt& d, double silent) {
  const std::string line = named_line(d.oldest_line, d.oldest);
  const std::string before = d.from_oldest ? std::string()
                                           : fmt::format(", or {} sent before it from {} on",
                                                         d.owed == 1 ? "one" : "lines", named_line(d.from_line, d.from_text));
  if (d.owed == 1)
    return fmt::format("Waiting for the controller: it is idle but has not answered a line sent for {:.1f} s; the line may "
                       "have been lost on the wire ({}{})",
                       silent, line, before);
  return fmt::format("Waiting for the controller: it is idle but has not answered {} lines sent for {:.1f} s; they may "
                     "have been lost on the wire (from {} on{})",
                     d.owed, silent, line, before);
}

// Ends the running job at its next check, with `reason` told before its end marker unless
// it was cancelled or ended already; false, for the senders' returns.
bool end_job(SerialLink& L, std::string reason) {
  if (L._job_end_reason.empty() && !L._job_cancel) L._job_end_reason = std::move(reason);
  L._job_cancel = true;
  return false;
}

std::string reset_reason(const std::string& note) {
  return note.empty() ? std::string("Job cancelled: the controller was reset") : note;
}

std::string closed_reason(SerialLink& L) {
  const std::string cause = L._lost_cause.get();
  return "Job cancelled: " + (cause.empty() ? std::string("the serial port is closed") : cause);
}

using NoteFn = std::function<void(const std::string&)>;

// While a job waits for an answer, says once per silence (an answer starts a new one) what it
// waits for: within `lost_suspect` when the reports show an idle controller owing answers
// that no dwell or spindle start holds back, else once the oldest booked line has had none
// for longer than its silence allows.
struct AnswerWatch {
  double since = 0.0;  // the last answer, or when the wait began
  uint64_t acks = 0;
  bool noted = false;
  void look(SerialLink& L, const NoteFn& note) {
    if (since == 0.0 || L._ack_count.load() != acks) {
      since = monotonic_s();
      acks = L._ack_count.load();
      noted = false;
      return;
    }
    if (noted) return;
    const Debt d = owed_answers(L);
    const double silent = monotonic_s() - since;
    if (d.oldest.empty()) return;
    if (d.idle && silent >= seconds(timings().lost_suspect)) {
      noted = true;
      note(lost_note(d, silent));
    } else if (silent >= d.allowed) {
      noted = true;
      note(fmt::format("Waiting for the controller: \"{}\" has had no answer for {:.1f} s (state {})", d.oldest, silent,
                       L._machine_state.get()));
    }
  }
  double silent_s() const { return monotonic_s() - since; }
};

// Sends one job line, waiting for a reset in progress and for room; false when the job ends
// here (cancelled, the port gone, a reset, lines proved lost, a failed write), with
// `_job_cancel` raised. The controller's state word proves nothing: it dwells in Idle while
// it holds the lines after the dwell. So without an answer the line waits, and `note` tells
// what it waits for (`AnswerWatch`).
async::Awaitable<bool> send_job_line(SerialLink& L, std::string_view line_with_nl, int64_t job_line,
                                     uint64_t since_reset, const NoteFn& note) {
  auto end_job = [&L](std::string reason) { return detail::end_job(L, std::move(reason)); };
  AnswerWatch watch;  // from when the line began waiting for room
  for (;;) {
    if (L._job_cancel) co_return false;
    Attempt a;
    try {
      a = try_send_line(L, line_with_nl, since_reset, job_line);
    } catch (const std::exception& e) {
      co_return end_job(fmt::format("Job cancelled: writing to the serial port failed ({})", e.what()));
    }
    switch (a.step) {
      case Step::Written: co_return true;
      case Step::Closed: co_return end_job(closed_reason(L));
      case Step::Reset:
        co_return end_job(reset_reason(a.reset_note));
      case Step::WaitReady: break;
      case Step::WaitRoom:
        watch.look(L, note);
        // Only status reports tell an idle controller from a long move: one is asked for
        // once no answer came for a while.
        if (watch.silent_s() >= seconds(timings().report_stale)) _request_status_if_silent(L);
        break;
    }
    auto wait = a.step == Step::WaitReady ? reset_wait(a)
                                          : std::min<async::Duration>(timings().feeder_event_wait, timings().report_stale);
    if (auto ev = L._buffer_event.get()) {
      ev->clear();
      co_await ev->wait(wait);
    } else {
      co_await async::sleep_for(std::min(wait, timings().feeder_poll));
    }
  }
}

// After a job's last line the job is done only when the controller is: every line written
// so far answered, then a status report asked for after that answer showing it Idle (or in
// check mode). GRBL answers a move when it plans it, not when it runs it, and reports Idle
// while it dwells, so neither the answers nor the state word alone tell. Meanwhile a report
// is asked for every `status_poll`; an Alarm fails the job; a reset or a late banner ends it
// as while it streams, lines proved lost fail it, and a long silence is said once.
async::Awaitable<void> await_job_end(SerialLink& L, uint64_t since_reset, const NoteFn& note) {
  {
    std::lock_guard<std::mutex> g(L._lock);
    L._end_watch = L._lines_written;
    L._end_state.clear();
  }
  AnswerWatch watch;
  double reports_since = monotonic_s();  // the wait began, or the last answer
  bool report_noted = false;
  bool asked_since_answered = false;
  for (;;) {
    if (L._job_cancel) break;
    std::optional<std::string> reason;
    bool answered;
    std::string state;
    {
      std::lock_guard<std::mutex> g(L._lock);
      if (L._reset_count != since_reset) reason = reset_reason(L._reset_note);
      answered = L._lines_written - L._tx_queue.size() >= L._end_watch;
      state = std::exchange(L._end_state, {});
    }
    if (reason) {
      end_job(L, *reason);
      break;
    }
    if (!L.connected()) {
      end_job(L, closed_reason(L));
      break;
    }
    if (state == "Idle" || state == "Check") break;
    if (state == "Alarm") {
      end_job(L, "Job failed: the controller reports Alarm after the job's last line");
      break;
    }
    if (!answered) {
      watch.look(L, note);
      reports_since = monotonic_s();
    } else if (!report_noted && monotonic_s() - std::max(reports_since, L._last_report_ts.load()) >=
                                    seconds(timings().answer_silence)) {
      report_noted = true;
      note(fmt::format("Waiting for the controller: every line has been answered but no status report has come for "
                       "{:.1f} s",
                       seconds(timings().answer_silence)));
    }
    // The first report that can tell is asked for as soon as the last answer came.
    if ((answered && !asked_since_answered) ||
        monotonic_s() - L._last_status_request_ts.load() >= seconds(timings().status_poll)) {
      asked_since_answered = answered;
      try {
        write_status_request(L);
      } catch (...) {
        // a failed write shows as a closed port at the next look
      }
    }
    if (auto ev = L._buffer_event.get()) {
      ev->clear();
      co_await ev->wait(timings().status_poll);
    } else {
      co_await async::sleep_for(std::min(timings().status_poll, timings().feeder_poll));
    }
  }
  std::lock_guard<std::mutex> g(L._lock);
  L._end_watch = 0;
}

}  // namespace

async::Awaitable<void> feed(SerialLink& L, std::shared_ptr<const JobLines> job, std::string run_label,
                            std::shared_ptr<_SerialFleetDriver> fleet) {
  const std::string mid = fleet ? fleet->machine_id : std::string();
  auto emit = [&](const std::string& marker) {
    if (fleet) {
      fleet->_emit(marker);
    } else if (auto q = response_queue()) {
      q->push_drop_oldest(marker);  // never waits: a full queue loses its oldest line
    }
  };
  L._job_running = true;
  L._job_end_reason.clear();
  const std::string key = _runtime_job_key_for_serial(fleet ? Json(mid) : Json());
  uint64_t followed = 0;
  try {
    L._current_job_label = pyvalue::strip(run_label);
    if (!L._current_job_label.empty()) _set_runtime_job_label(L._current_job_label, fleet ? Json(mid) : Json());
    followed = job_started(key, L._current_job_label, job->text);
    L._job_started_ts_ms = static_cast<int64_t>(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() * 1000.0);
    const int64_t total = job->total;
    L._job_line_current = 0;
    L._job_line_total = total;
    L._job_progress_pct = 0.0;
    const int64_t report_every = std::max<int64_t>(1, total / 200);
    // A reset from here on, by anyone, ends the job before its next line.
    const uint64_t since_reset = reset_count(L);
    const NoteFn note = [&](const std::string& text) {
      applog::get()->warn("Serial job{}: {}", mid.empty() ? "" : " on " + mid, text);
      emit(text);
    };
    uint32_t start = 0;
    for (size_t k = 0; k < job->lines.size(); ++k) {
      const auto [pos, end] = job->lines[k];
      const int64_t i = pos;
      const std::string_view line_with_nl = std::string_view(job->text).substr(start, end - start);
      start = end;
      if (!co_await send_job_line(L, line_with_nl, i + 1, since_reset, note)) break;
      // A posted element of several lines is reported once, after its last one.
      if (k + 1 < job->lines.size() && job->lines[k + 1].first == pos) continue;
      if ((fleet || response_queue()) && (i == 0 || i % report_every == 0 || i == total - 1)) {
        L._job_line_current = i + 1;
        if (total > 0)
          L._job_progress_pct = std::max(0.0, std::min(100.0, static_cast<double>(L._job_line_current) / static_cast<double>(total) * 100.0));
        emit(fmt::format("[LINE:{}/{}]", i + 1, total));
      }
    }
    if (!L._job_cancel && !job->lines.empty()) co_await await_job_end(L, since_reset, note);
  } catch (const std::exception& e) {
    // Never reported as a clean end.
    L._job_cancel = true;
    applog::get()->error("Serial job feeder failed: {}", e.what());
  } catch (...) {
    L._job_cancel = true;
    applog::get()->error("Serial job feeder failed");
  }
  L._job_running = false;
  if (!L._job_cancel && L._job_line_total > 0) {
    L._job_line_current = L._job_line_total;
    L._job_progress_pct = 100.0;
  }
  try {
    if (L._job_cancel && !L._job_end_reason.empty()) {
      applog::get()->warn("Serial job{}: {}", mid.empty() ? "" : " on " + mid, L._job_end_reason);
      emit(L._job_end_reason);
    }
    emit(L._job_cancel ? "[JOB:cancelled]" : "[JOB:done]");
  } catch (...) {
  }
  job_ended(followed, !L._job_cancel, L._job_end_reason);
}

// ---- state records ------------------------------------------------------------------------

bool job_running_rule(const SerialLink& L, const std::string& w) {
  // A link that is gone runs nothing, whatever the last report said and before its feeder
  // has seen it.
  if (!L.connected()) return false;
  bool active = w == "Hold" || w == "Run" || w == "Door" || w == "Cycle";
  return L._job_running || (L._job_line_total > 0 && active);
}

Json driver_record(const SerialLink& L) {
  bool connected = L.connected();
  std::string word = connected ? L._machine_state.get() : "Unknown";
  bool running = job_running_rule(L, word);
  auto port = L._port_name.get();
  return Json{{"connected", connected},
              {"machine_state", word},
              {"job_running", running},
              {"job_paused", word == "Hold"},
              {"job_progress_pct", L._job_progress_pct.load()},
              {"job_line_current", L._job_line_current},
              {"job_line_total", L._job_line_total},
              {"job_started_ts_ms", running ? L._job_started_ts_ms : 0},
              {"job_label", running ? L._current_job_label : ""},
              {"port", port ? Json(*port) : Json()},
              {"baud", L._baud}};
}

}  // namespace detail

// ---- the single connection's operations ----------------------------------------------------

void _reader_worker(std::shared_ptr<serial::SerialPort> ser, std::shared_ptr<EventQueue> queue) {
  if (!ser || !queue) return;
  detail::reader_loop(single(), std::move(ser), std::move(queue), nullptr);
}

async::Awaitable<void> _feed_loop(Json lines, std::string run_label) {
  single()._job_cancel = false;
  auto job = std::make_shared<const detail::JobLines>(detail::prepare_job(lines));
  co_await detail::feed(single(), std::move(job), std::move(run_label), nullptr);
}

std::string _clean_job_line(const std::string& raw) {
  // Only comments go: "(...)" up to its closing parenthesis, and everything from ";" on.
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == ';') break;
    if (c == '(') {
      size_t close = raw.find(')', i + 1);
      if (close == std::string::npos) break;
      bool blank_before = !out.empty() && (out.back() == ' ' || out.back() == '\t');
      bool blank_after = close + 1 < raw.size() && (raw[close + 1] == ' ' || raw[close + 1] == '\t');
      i = close + 1;
      // "G1 (c) X10" keeps one blank between the words
      if (blank_before && blank_after) ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return pyvalue::strip(out);
}

}  // namespace views::CutSerialView
