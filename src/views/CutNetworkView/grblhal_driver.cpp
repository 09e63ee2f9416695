/*
 * Drives a grblHAL controller over a telnet stream: sends commands, streams programs line by line,
 * stores and runs files on its card, and lists, deletes and downloads them. One reader task turns
 * received bytes into lines, updates the driver's state and puts the lines into response_queue,
 * which the listing and deletion code reads. Lines sent to the controller are booked in
 * _answers_owed in the order written, and an "ok" or "error" is matched against that list so that
 * a job sees just its own answers in _ack_queue. connect() must come first: it starts the reader,
 * then asks the controller what it is, which selects the Ortur or the plain grblHAL way for later
 * file work. _streaming is raised before a job starts and refuses a second one until it falls.
 */
#include "views/CutNetworkView/grblhal_driver.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/net/ftp_client.h"
#include "platform/net/net.h"
#include "views/CutSerialView/CutSerialView.h"

namespace views::CutNetworkView {

// One shared object handed out by non-const reference: a change made through it is seen by each
// later reader in the process, including jobs that already run.
GrblHALTimings& grblhal_timings() {
  static GrblHALTimings t;
  return t;
}

namespace {

// States that _ortur_run_start accepts as proof that a file started. "Idle", "Alarm" and "Unknown"
// are absent, so they leave the start undecided.
const std::set<std::string>& active_states() {
  static const std::set<std::string> s = {"Home", "Door", "Jog", "Run", "Cycle", "Hold"};
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The whole command has to match: "?" is real-time, "?\n" is an ordinary line. The last case is
// U+0085 in its two-byte UTF-8 form. A real-time command gets no line end, takes no write lock and
// owes no answer.
bool is_realtime(const std::string& cmd) {
  return cmd == "?" || cmd == "!" || cmd == "~" || cmd == "\x18" || cmd == "\xC2\x85";
}

// A line that acknowledges ("ok") or rejects ("error...") a command.
bool is_ack(std::string_view line) { return line == "ok" || starts_with(line, "error"); }

// A name made only of slashes becomes empty, because erase with npos removes everything; callers
// test for that after the call.
std::string lstrip_slashes(std::string s) {
  s.erase(0, s.find_first_not_of('/'));
  return s;
}

double clamp_pct(double v) { return std::clamp(v, 0.0, 100.0); }

double seconds(async::Duration d) { return to_seconds(d); }

// The cast cuts toward zero, so a fraction smaller than one tick of async::Duration is lost.
async::Duration from_seconds(double s) {
  return std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(s));
}

// Keeps an unfinished UTF-8 sequence at the end of a read for the next one, so a character
// split over two reads stays whole.
class Utf8Stream {
 public:
  // With "é" (C3 A9) split over two reads, the first call holds C3 back and returns the text
  // before it; the second joins C3 to A9 and returns the whole character.
  std::string feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t keep = incomplete_tail(pending_);
    std::string out = pyvalue::decode_utf8_replace(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return out;
  }
  // For the end of the stream: no further byte can complete what is held, so it is decoded as it
  // stands and the decoder replaces what is broken.
  std::string finish() {
    std::string out = pyvalue::decode_utf8_replace(pending_);
    pending_.clear();
    return out;
  }

 private:
  // Bytes at the end that begin a multi-byte sequence not yet complete.
  static std::size_t incomplete_tail(const std::string& s) {
    // Three bytes back is far enough: the longest sequence has four bytes, and with all four
    // present it is complete. For a text ending in E2 82, 82 is a continuation byte, then E2 at
    // back = 2 needs 3 bytes, so 2 are kept.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
      std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      return need > back ? back : 0;
    }
    // Empty text, or a tail of three continuation bytes with no lead byte among them: waiting
    // would not help, so nothing is held back.
    return 0;
  }
  std::string pending_;
};

// Cuts decoded text into lines at every run of CR and LF; the unfinished rest stays, at
// most `cap` bytes of it: a longer line is dropped whole, up to its line end, so the lines
// after it are read as usual.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t cap) : cap_(cap) {}
  template <class F>
  void feed(const std::string& text, F&& on_line) {
    // tail_ and overlong_ outlive the call, so a line may arrive in many pieces. The LF of a CR LF
    // pair finds an empty tail and reports nothing.
    for (char c : text) {
      if (c == '\r' || c == '\n') {
        if (!tail_.empty() && !overlong_) on_line(tail_);
        tail_.clear();
        overlong_ = false;
      } else if (overlong_) {
        // the rest of a dropped line
      } else if (tail_.size() >= cap_) {
        // The byte that found the tail full is dropped too. With a cap of 4, "abcdef\n" keeps
        // "abcd", drops it at "e", skips "f", and the line end clears the flag without a call to
        // on_line.
        overlong_ = true;
        ++dropped_;
        tail_.clear();
        // clear() alone keeps the capacity; this asks for the memory of the long line back.
        tail_.shrink_to_fit();
      } else {
        tail_.push_back(c);
      }
    }
  }
  // The start of an overlong line is gone already, so the unfinished rest of one is reported as
  // empty and not as a fragment.
  std::string take_tail() { return overlong_ ? std::string() : std::exchange(tail_, {}); }
  std::size_t held() const { return tail_.size(); }
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t cap_;
  std::string tail_;
  bool overlong_ = false;
  std::size_t dropped_ = 0;
};

std::string snippet_of(const std::string& line) {
  // Counted in code points: at most 180, else 177 and "...".
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < line.size(); ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= 180) return line;
  // starts[177] is the byte offset of the 178th code point, so the cut falls between characters
  // and the result has 177 + 3 = 180 of them.
  return line.substr(0, starts[177]) + "...";
}

// A failure whose line the driver said already.
bool told_already(std::exception_ptr e) {
  // Rethrowing is the way to learn the type behind an exception_ptr. Callers use the answer to put
  // out the end marker without a second message.
  try {
    std::rethrow_exception(e);
  } catch (const ControllerNotStarted&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// ---- construction, connection, identification ------------------------------------------

GrblHALDriver::GrblHALDriver(Json mi) : NetworkDriver(std::move(mi)) {
  // A new driver counts as plain grblHAL without a card until _detect_identity_and_capabilities
  // has heard otherwise.
  _driver_id = "grblhal";
  _driver_name = "grblHAL";
  _sd_supported = false;
  _upload_supported = false;
}

// The reader task holds a shared pointer to the driver, so this is not reached while that task
// still runs.
GrblHALDriver::~GrblHALDriver() {
  if (_link) _link->close();
}

// Gives nullopt where require_ip throws, so that FTP and download report a plain failure.
// connect() calls require_ip itself because there the caller should get the exception.
std::optional<HostPort> GrblHALDriver::_host_port() const {
  try {
    return require_ip(machine_info);
  } catch (const InvalidInput&) {
    return std::nullopt;
  }
}

// A free coroutine with the driver as a by-value parameter: the pointer lives in the coroutine
// frame and keeps the driver alive for as long as the reader runs.
async::Awaitable<void> grblhal_reader_body(std::shared_ptr<GrblHALDriver> d, std::shared_ptr<net::TcpStream> link) {
  co_await d->_reader_loop(std::move(link));
}

// The job tasks hold the driver while they run.
enum JobKind { kSdUpload, kDirect, kMonitor };
async::Awaitable<void> grblhal_job_body(std::shared_ptr<GrblHALDriver> d, int kind, std::vector<std::string> lines,
                                        std::string filename, uint64_t token) {
  if (kind == kSdUpload) {
    co_await d->_stream_gcode(std::move(lines), "$SD/W", std::move(filename), true, token);
  } else {
    co_await d->_stream_direct_task(std::move(lines), token);
  }
}

// The token is made before the task and goes both to the task and to _set_job_task, so that the
// body can name the job it belongs to when it ends. shared_from_this requires the driver to be
// owned by a shared_ptr.
void GrblHALDriver::_start_job(int kind, std::vector<std::string> lines, std::string filename, const char* name) {
  auto self = std::static_pointer_cast<GrblHALDriver>(shared_from_this());
  const uint64_t token = _new_job_token();
  _set_job_task(async::spawn(grblhal_job_body(self, kind, std::move(lines), std::move(filename), token), name), token);
}

bool GrblHALDriver::is_ortur() const { return pyvalue::lower(_driver_id) == "ortur"; }

// State left by an earlier link is cleared before the reader starts, otherwise old owed answers
// would be matched with new lines. The identification needs the running reader, since its flags
// are set in _handle_line. On failure the driver is disconnected again and the caller gets the
// first exception.
async::Awaitable<void> GrblHALDriver::connect() {
  auto self = std::static_pointer_cast<GrblHALDriver>(shared_from_this());
  std::exception_ptr failure;
  try {
    const HostPort hp = require_ip(machine_info);
    _link = co_await net::TcpStream::connect(hp.host, telnet_port(), timings().connect_timeout);
    _clear_reset_state();
    _answers_owed.clear();
    _rx_free_idle.reset();
    _stopped_answering = false;
    _heard_since_connect = false;
    connected = true;
    _last_rx_ts = monotonic_s();
    _reader_task = async::spawn(grblhal_reader_body(self, _link), "grblhal-reader");
    _start_liveness_watch();
    co_await _detect_identity_and_capabilities();
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler, and the clean-up has
    // to wait for disconnect().
    failure = std::current_exception();
  }
  if (failure) {
    co_await disconnect();
    std::rethrow_exception(failure);
  }
}

// Sends "$I" and lets the reader watch for "ortur" in any line during a fixed window; only then is
// the card probed with "$F". A failed send counts as nothing heard, while a cancellation is passed
// on after the probe flag has been taken down.
async::Awaitable<void> GrblHALDriver::_detect_identity_and_capabilities() {
  const auto& t = grblhal_timings();
  // Raised before "$I" is sent, since the reader can meet the answer before send_command returns.
  _identify_probe_active = true;
  _identify_saw_ortur = false;
  std::exception_ptr cancel;
  try {
    co_await send_command("$I");
    // The whole window is waited out: an "ok" says nothing about whether the identifying line was
    // among the answers.
    co_await async::sleep_for(t.identify_window);
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) cancel = std::current_exception();
  }
  _identify_probe_active = false;
  if (cancel) std::rethrow_exception(cancel);

  // For plain grblHAL both card flags are set back to false, so values from an earlier Ortur
  // connection do not survive a reconnect.
  if (!_identify_saw_ortur) {
    _driver_id = "grblhal";
    _driver_name = "grblHAL";
    _sd_supported = _upload_supported = false;
    co_return;
  }
  _driver_id = "ortur";
  _driver_name = "Ortur";
  _sd_probe_active = true;
  // Three values: empty while nothing was heard, true after a file line or "ok", false after
  // "error:". The poll loop below stops as soon as it is set.
  _sd_probe_result.reset();
  try {
    co_await send_command("$F");
    const double deadline = monotonic_s() + seconds(t.sd_probe_window);
    while (monotonic_s() < deadline && !_sd_probe_result) co_await async::sleep_for(t.sd_probe_poll);
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) cancel = std::current_exception();
  }
  _sd_probe_active = false;
  if (cancel) std::rethrow_exception(cancel);
  // Silence through the whole window counts as having no card.
  _sd_supported = _upload_supported = _sd_probe_result.value_or(false);
}

// The order matters: stopping the job and the machine needs the link still open. Closing the link
// then ends the reader's wait, and cancel_and_wait makes sure the task is over before the driver
// is marked as disconnected.
async::Awaitable<void> GrblHALDriver::disconnect() {
  auto self = shared_from_this();
  // Best effort: whatever fails, the link is still stopped, closed and released.
  co_await _stop_job_and_machine();
  if (_link) _link->close();
  if (_reader_task.valid() && !_reader_task.done()) {
    try {
      co_await _reader_task.cancel_and_wait();
    } catch (...) {
    }
  }
  connected = false;
  // The closed session stays in place; download_file checks closed() and makes a new one when it
  // is needed.
  if (_session) _session->close();
}

// ---- reader and command path ----------------------------------------------------------

async::Awaitable<void> GrblHALDriver::_reader_loop(std::shared_ptr<net::TcpStream> link) {
  // The decoder and the splitter belong to this one link, so half a character or half a line from
  // an earlier connection cannot leak into this one.
  Utf8Stream utf8;
  LineSplitter lines(kRxLineCap);
  _rx_overlong_noted = false;
  std::exception_ptr cancel;
  try {
    for (;;) {
      std::string bytes = co_await link->read_some(1024);
      // An empty read is the end of the stream; a read error comes as an exception and leads to
      // the same clean-up below.
      if (bytes.empty()) break;
      lines.feed(utf8.feed(bytes), [&](const std::string& l) { _handle_line(l, false); });
      _rx_held_peak = std::max(_rx_held_peak, lines.held());
      // The count of dropped lines does not go back to zero, so after the first drop this is
      // called after each further read on the link.
      if (lines.dropped()) _note_overlong_line();
    }
    lines.feed(utf8.finish(), [&](const std::string& l) { _handle_line(l, false); });
    // What stands without a line end is still handled, but marked as cut off, so that it cannot
    // pass for a complete report or banner.
    _handle_line(lines.take_tail(), true);
  } catch (...) {
    // Only a cancellation is kept, and it is thrown again after the clean-up, so that the loss of
    // the link is recorded on this way out as well.
    if (async::is_cancellation(std::current_exception())) cancel = std::current_exception();
  }
  _on_link_lost();
  _answers_owed.clear();
  // Put into the queue as if the controller had sent it, so a reader of response_queue learns of
  // the loss in line order.
  response_queue.push("ALARM: Network connection lost");
  if (cancel) std::rethrow_exception(cancel);
}

// Takes one received line through a fixed sequence: liveness, status, probe flags and card run
// times, then the queue and the forwarder, and last the matching of answers and the banner. at_end
// marks a line cut off by the end of the stream, for which the steps that need a whole line are
// skipped.
void GrblHALDriver::_handle_line(const std::string& piece, bool at_end) {
  static const re::Regex state_re("^<([A-Za-z]+)");
  const std::string line = pyvalue::strip(piece);
  if (line.empty()) return;
  _wire_log("RX", line);
  _heard_since_connect = true;
  const double now = monotonic_s();
  _last_rx_ts = now;
  // Any line shows that the controller is alive, not just a status report.
  _liveness_miss_count = 0;
  // The largest free figure is kept: after 1000 and then 1024 free it is 1024, and a later 1000
  // does not lower it. _await_line_answer compares against it to tell an empty buffer from one
  // that still holds a line.
  if (!at_end) {
    // A report read while no line is owed an answer shows the receive buffer empty.
    if (_apply_status_report(line) && _last_bf_rx && _answers_owed.empty())
      _rx_free_idle = std::max(_rx_free_idle.value_or(0), *_last_bf_rx);
  } else if (starts_with(line, "<")) {
    if (auto m = state_re.match(line)) _machine_state = m->group(1);  // no SD progress from a cut-off line
  }
  if (!at_end) {
    const std::string low = pyvalue::lower(line);
    if (_identify_probe_active && low.find("ortur") != std::string::npos) _identify_saw_ortur = true;
    if (_sd_probe_active) {
      if (starts_with(line, "[FILE:") || line == "ok")
        _sd_probe_result = true;
      else if (starts_with(line, "error:"))
        _sd_probe_result = false;
    }
    if (low.find("sdcard stream connected") != std::string::npos) _sd_stream_connected_ts = now;
    if (low.find("sdcard stream disconnected") != std::string::npos) _sd_stream_disconnected_ts = now;
    if (low.find("program end") != std::string::npos) _sd_program_end_ts = now;
    // A request time of 0 means that no card run was asked for. An "error" counts against the run
    // from the moment of the request on, whichever command caused it.
    if (starts_with(line, "error") && _sd_run_requested_ts > 0 && now >= _sd_run_requested_ts) {
      _sd_run_error_ts = now;
      _sd_run_error_line = line;
    }
  }
  response_queue.push(line);
  if (_push_to_global_sse) {
    // An exception from the forwarder would otherwise leave _handle_line and end the reader loop
    // as if the link were lost.
    try {
      _push_to_global_sse(line);
    } catch (...) {
    }
  }
  if (is_ack(line)) {
    // Counts answers to console lines and unasked ones too; _await_controller_done uses the figure
    // to sort out status reports asked before the job's last answer.
    ++_answers_seen;
    // The controller answers lines in the order they were written: an answer to a line
    // the job did not write (a console command, the "M5" after a stop) never counts for it,
    // nor does one that no line is owed (a controller talking unasked): it is not kept, so
    // the queue holds at most the answers owed to the job's lines.
    bool for_job = false;
    // With a job line and then a console line written, the list holds true, false: the first "ok"
    // goes to the job and the second one only reaches response_queue.
    if (!_answers_owed.empty()) {
      for_job = _answers_owed.front();
      _answers_owed.pop_front();
    }
    if (for_job) _ack_queue.push(line);
  }
  if (!at_end && is_startup_banner(line)) _on_banner();
}

// Sends a console command or a real-time byte. Ordinary lines wait for the write lock and for the
// controller to be ready; real-time ones do neither. Without a link it returns quietly, so a
// normal return does not prove that anything was written.
async::Awaitable<void> GrblHALDriver::send_command(std::string cmd) {
  // Counted anywhere in the command, so a reset byte inside a longer text is treated as a reset as
  // well.
  const int resets = static_cast<int>(std::count(cmd.begin(), cmd.end(), '\x18'));
  if (resets > 0 && job_running()) {
    // The note is set before the cancel, because the job reads it when the cancellation reaches it
    // and adds it to its closing message.
    _job_cancel_note = "a soft reset (Stop) ended it";
    _job_task.cancel();
  }
  if (!_link) co_return;
  auto self = shared_from_this();
  const bool realtime = is_realtime(cmd);
  const std::string out = realtime ? cmd : cmd + "\n";
  _wire_log("TX", out);
  // An own pointer keeps this stream alive across the waits below, even if a reconnect replaces
  // _link meanwhile.
  auto link = _link;
  // Real-time bytes go at once, past any line that waits for the link.
  async::AsyncMutex::Guard guard;
  if (!realtime) {
    _tell_if_held();
    // The guard is declared outside the block so that the lock is held until the write has ended.
    // Readiness is awaited under the lock, which keeps other lines from slipping in between that
    // wait and the write.
    guard = co_await _write_lock.scoped();
    co_await _wait_until_ready();
    _line_leaving(cmd);
  }
  if (resets > 0) _reset_writing(resets);
  const bool asks_status = cmd == "?";
  // Called before the write because the report can be read before the write is seen to end.
  if (asks_status) _status_asking();
  std::exception_ptr failed;
  try {
    if (realtime) {
      // Not booked: GRBL gives no "ok" for a real-time byte, and an entry for it would shift each
      // later answer by one.
      co_await link->write(out);
    } else {
      co_await _write_booked(*link, out, false);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (asks_status && failed) _status_ask_failed();
  if (resets > 0) _reset_written(!failed, resets);
  // Thrown only now, after the status and reset notes have been told how the write ended.
  if (failed) std::rethrow_exception(failed);
}

// The job's counterpart to send_command: it books the answer for the job, counts the line, and
// throws without a link instead of returning quietly, so that a job cannot go on as if its line
// had been sent.
async::Awaitable<void> GrblHALDriver::_write_program_line(const std::string& line) {
  auto link = _link;
  if (!link) throw std::runtime_error("not connected");
  // Awaited before the lock is taken, so console lines are not blocked by a job that still waits
  // for the controller to start.
  co_await _wait_until_started();
  _tell_if_held();
  auto guard = co_await _write_lock.scoped();
  co_await _wait_until_ready();
  const std::string out = line + "\n";
  _wire_log("TX", out);
  // The count right after the write is the line's sequence number in _await_line_answer, which
  // trusts only reports whose request carries at least this count.
  ++_lines_written;
  co_await _write_booked(*link, out, true);
}

async::Awaitable<void> GrblHALDriver::_write_booked(net::TcpStream& link, const std::string& out, bool for_job) {
  // Booked before the write, since the answer can be read before the write is seen to end;
  // a write that failed or was cancelled reached the controller as no line (at most a
  // piece that the next line completes, answered once for both), so it owes no answer.
  _answers_owed.push_back(for_job);
  // Bounds the list when a controller leaves many lines unanswered; the oldest entry goes first.
  if (_answers_owed.size() > kAnswersOwedCap) _answers_owed.pop_front();
  try {
    co_await link.write(out);
  } catch (...) {
    // The write lock is held by both callers, so nobody else has booked since and the last entry
    // is this one. The list may have been emptied during the write, hence the check.
    if (!_answers_owed.empty()) _answers_owed.pop_back();
    throw;
  }
}

void GrblHALDriver::_on_controller_reset() {
  // Answers still owed or queued are for lines the reset discarded.
  _answers_owed.clear();
  // A leftover "ok" would be taken for the next job line, and from then on each line would be
  // confirmed by the answer to the one before it.
  _ack_queue.clear();
}

// ---- program text ----------------------------------------------------------------------

namespace {
// Calls f(number counted from 1, text) for each line of a program: GRBL ends a line at CR
// or LF, and a CR LF pair is one line end.
template <class F>
void each_program_line(std::string_view text, F&& f) {
  // "G0\r\nG1\n\nM5" gives 1 "G0", 2 "G1", 3 empty and 4 "M5": empty lines are counted, so the
  // numbers agree with those in an editor. A line end at the very end of the text adds no further
  // line.
  std::size_t pos = 0;
  int64_t number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    f(++number, text.substr(pos, end - pos));
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    pos = end + 1;
  }
}

// A line both streamers send: not empty, not a comment line.
bool streamed(std::string_view trimmed) { return !trimmed.empty() && trimmed[0] != ';' && trimmed[0] != '('; }

// The program text as GRBL reads its words: upper case, comments out.
std::string words_of(std::string_view line) {
  std::string out;
  // Parentheses are counted, so "(a(b)c)" goes as a whole, and a ";" inside them does not end the
  // line. A ")" with nothing open is kept as text, and an unclosed "(" hides the rest of the line.
  int depth = 0;
  for (char c : line) {
    if (c == ';' && depth == 0) break;
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    else if (depth == 0) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}
}  // namespace

// Comments behind words stay in the line that is sent; only blank lines and lines that begin with
// a comment are left out. Job progress therefore counts these lines, not the lines of the source
// text.
std::vector<std::string> GrblHALDriver::_program_lines(std::string_view gcode) {
  std::vector<std::string> out;
  each_program_line(gcode, [&](int64_t, std::string_view raw) {
    std::string l = pyvalue::strip(raw);
    if (streamed(l)) out.push_back(std::move(l));
  });
  return out;
}

// "G1 X10 (cut)" counts as "G1X10", that is 5. The count is in bytes, so a non-ASCII character
// counts more than once.
std::size_t GrblHALDriver::_kept_chars(std::string_view line) {
  std::size_t n = 0;
  for (char c : words_of(line))
    if (static_cast<unsigned char>(c) > ' ') ++n;
  return n;
}

// Reports the first line that does not fit, by its number in the source text, or nothing when all
// of them fit. The length is measured on what would really be sent, which differs between the
// cleaned Ortur text and the plain one.
std::optional<std::string> GrblHALDriver::_long_line_error(std::string_view gcode, bool ortur) {
  std::optional<std::string> err;
  each_program_line(gcode, [&](int64_t number, std::string_view raw) {
    if (err) return;
    std::size_t kept = 0;
    if (ortur) {
      // The card gets the cleaned line (which may be cut further at other line breaks).
      const std::string cleaned = _sanitize_ortur_sd_gcode(raw);
      for (std::size_t start = 0; start < cleaned.size();) {
        std::size_t nl = cleaned.find('\n', start);
        if (nl == std::string::npos) nl = cleaned.size();
        // One source line can become several cleaned ones; the longest of them decides.
        kept = std::max(kept, _kept_chars(std::string_view(cleaned).substr(start, nl - start)));
        start = nl + 1;
      }
    } else {
      const std::string l = pyvalue::strip(raw);
      if (streamed(l)) kept = _kept_chars(l);
    }
    if (kept > kLineMax)
      err = "Line " + std::to_string(number) + " is too long for the controller: " + std::to_string(kept) +
            " characters without spaces and comments, at most " + std::to_string(kLineMax) + " fit its line buffer";
  });
  return err;
}

// Called before _streaming is raised and before anything is written, so a refused program leaves
// driver and controller as they were.
void GrblHALDriver::_refuse_long_lines(std::string_view gcode, bool ortur) {
  if (auto err = _long_line_error(gcode, ortur)) throw InvalidInput(*err);
}

// Removes parenthesised comments, then what follows ";", then bytes outside printable ASCII. "G1
// X5 (a;b) F100 ; go" becomes "G1 X5  F100"; cutting at ";" first would lose the F100.
std::string GrblHALDriver::_sanitize_ortur_sd_gcode(std::string_view gcode) {
  std::string out;
  for (const auto& raw : pyvalue::splitlines(gcode)) {
    // Parenthesised comments, each from "(" to the nearest ")"; an unclosed "(" stays.
    std::string line;
    std::size_t pos = 0;
    for (;;) {
      auto open = raw.find('(', pos);
      // The nearest ")" ends the comment, without counting depth as words_of does: "(a(b)c)"
      // leaves "c)".
      auto close = open == std::string::npos ? open : raw.find(')', open + 1);
      if (close == std::string::npos) {
        line.append(raw, pos, std::string::npos);
        break;
      }
      line.append(raw, pos, open - pos);
      pos = close + 1;
    }
    if (auto semi = line.find(';'); semi != std::string::npos) line.erase(semi);
    line = pyvalue::strip(line);
    if (line.empty()) continue;
    std::string kept;
    // A tab is dropped and not turned into a space, so "G1\tX5" becomes "G1X5", which GRBL reads
    // the same way.
    for (char c : line)
      if (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126) kept.push_back(c);
    if (kept.empty()) continue;
    out += kept;
    out += '\n';
  }
  return out;
}

double GrblHALDriver::_dwell_seconds(std::string_view line) { return views::CutSerialView::dwell_seconds(line); }

bool GrblHALDriver::_may_answer_late_in_idle(std::string_view line) {
  // Matches G4 or G04, M0 to M9 and M60 to M69 as whole words: the lookahead turns away G40, M30
  // and G4.1. Such lines can keep their answer back while the state reads Idle, so
  // _await_line_answer must not take idleness as a sign that they were lost.
  static const re::Regex held_re("(?:^|[^A-Z])(?:G\\s*0*4|M\\s*0*[0-9]|M\\s*6[0-9])(?![0-9.])");
  const std::string text = words_of(line);
  return held_re.search(text).has_value();
}

// Seconds to wait for the answer to one line, before the caller applies line_ack_scale. Most lines
// get 60; spindle words at the start of the line get 300, and a dwell gets its own time plus 30.
double GrblHALDriver::_ack_timeout_for_line(std::string_view line) {
  static const re::Regex dwell_p("\\bP\\s*([-+]?\\d*\\.?\\d+)");
  const std::string text = pyvalue::upper(pyvalue::strip(line));
  if (text.empty()) return 60.0;
  // These are prefix tests, so a line that starts with "M30" gets the long wait as well.
  if (starts_with(text, "M3") || starts_with(text, "M4") || starts_with(text, "M5")) return 300.0;
  if (starts_with(text, "G4") || starts_with(text, "G04")) {
    if (auto m = dwell_p.search(text)) {
      // "G4 P40" waits 70 s, "G4 P5" is raised from 35 to 60, and "G4 P2000" is held at 900.
      if (auto p = pyvalue::try_parse_float(m->group(1))) return std::clamp(*p + 30.0, 60.0, 900.0);
    }
    return 300.0;
  }
  // A dwell after other words ("N120 G4 P40"): GRBL reads words wherever they stand.
  if (const double p = _dwell_seconds(line); p > 0.0) return std::clamp(p + 30.0, 60.0, 900.0);
  return 60.0;
}

// ---- streaming -------------------------------------------------------------------------

void GrblHALDriver::_refuse_if_streaming() const {
  if (_streaming) throw JobAlreadyRunning();
}

void GrblHALDriver::_reset_sd_run_fields(double request_ts) {
  // The other times go to 0, meaning not seen. The run code compares them with the request time by
  // >=, so one request's signals cannot be taken for the next one's.
  _sd_run_requested_ts = request_ts;
  _sd_stream_connected_ts = 0.0;
  _sd_stream_disconnected_ts = 0.0;
  _sd_program_end_ts = 0.0;
  _sd_run_error_ts = 0.0;
  _sd_run_error_line.clear();
}

// Wraps the upload steps: it sets the progress figures, turns any exception into messages and the
// cancelled marker, and lowers _streaming however the steps ended. A cancellation also ends here
// and comes back as false.
async::Awaitable<bool> GrblHALDriver::_stream_gcode(std::vector<std::string> lines, std::string upload_cmd,
                                                    std::string filename, bool run, uint64_t job_token) {
  auto self = shared_from_this();
  _job_started_ts_ms = wall_ms();
  _job_line_current = 0;
  _job_line_total = static_cast<int64_t>(lines.size());
  _job_progress_pct = 0.0;
  _job_cancel_note.clear();
  bool result = false;
  try {
    result = co_await _stream_gcode_steps(lines, upload_cmd, filename, run);
  } catch (...) {
    auto e = std::current_exception();
    if (!async::is_cancellation(e)) {
      // A ControllerNotStarted has been reported already, so it adds only the marker.
      if (!told_already(e)) _say("error: " + error_text(e));
    } else if (const std::string note = std::exchange(_job_cancel_note, {}); !note.empty()) {
      _say("Job cancelled: " + note);
    }
    response_queue.push("[JOB:cancelled]");
    result = false;
  }
  _streaming = false;
  // Token 0 means that upload_and_run awaits this directly, without a job task to end.
  if (job_token) _end_job_task(job_token);
  co_return result;
}

// The upload's steps; an early end puts its marker lines and gives false.
async::Awaitable<bool> GrblHALDriver::_stream_gcode_steps(const std::vector<std::string>& lines,
                                                          const std::string& upload_cmd,
                                                          const std::string& filename, bool run) {
  const auto& t = grblhal_timings();
  const auto total = static_cast<int64_t>(lines.size());
  // Sentences meant for the user go through _say, bare markers straight into the queue. It returns
  // false so that the caller can co_return it in the same statement.
  auto end_with = [&](std::initializer_list<std::string> markers) {
    for (const auto& m : markers) {
      if (starts_with(m, "error: ") || starts_with(m, "Job cancelled: ")) {
        _say(m);
      } else {
        response_queue.push(m);
      }
    }
    return false;
  };
  static const std::string kTimeout = "error: stream timeout - machine unresponsive";

  const std::string open_cmd = upload_cmd + "=" + filename;
  // The upload is a strict exchange: open the file, then the program lines, then the end mark,
  // with one answer awaited after each write. Only one line is ever under way, so the next entry
  // in _ack_queue belongs to it.
  co_await _write_program_line(open_cmd);
  auto entry = co_await _ack_queue.pop_for(t.upload_ack_timeout);
  if (!entry) co_return end_with({kTimeout, "[JOB:cancelled]"});
  if (starts_with(*entry, "error"))
    co_return end_with({"error: upload init rejected (" + *entry + ")", "[JOB:cancelled]"});

  for (int64_t n = 1; n <= total; ++n) {
    const std::string& line = lines[static_cast<std::size_t>(n - 1)];
    if (!connected) co_return end_with({kRunLinkLost, "[JOB:cancelled]"});
    co_await _write_program_line(line);
    auto ack = co_await _ack_queue.pop_for(from_seconds(_ack_timeout_for_line(line) * t.line_ack_scale));
    if (!ack) {
      // The line counts as lost, and an answer that still comes late must not be credited to a
      // line written afterwards.
      _answers_owed.clear();
      co_return end_with({kTimeout, "[JOB:cancelled]"});
    }
    if (starts_with(*ack, "error"))
      co_return end_with({"error: upload aborted by controller (" + *ack + ")", "[JOB:cancelled]"});
    _job_line_current = n;
    _job_progress_pct = clamp_pct(static_cast<double>(n) / static_cast<double>(total) * 100.0);
    response_queue.push("[LINE:" + std::to_string(n) + "/" + std::to_string(total) + "]");
  }

  // 1A closes the upload. It goes out as a program line, so it gets a line end and its answer is
  // booked for the job.
  co_await _write_program_line("\x1A");
  entry = co_await _ack_queue.pop_for(t.upload_ack_timeout);
  if (!entry) co_return end_with({kTimeout, "[JOB:cancelled]"});
  if (starts_with(*entry, "error"))
    co_return end_with({"error: upload finalize rejected (" + *entry + ")", "[JOB:cancelled]"});

  if (run) {
    // Only this run's signals count: reset before the run command, so that neither an
    // older run's reports nor an error from before it are taken for this one.
    _reset_sd_run_fields(monotonic_s());
    const std::string run_cmd = "$SD/R=" + filename;
    // Sent as a console command, so its "ok" does not land in _ack_queue; the run is followed
    // through the controller's state.
    co_await send_command(run_cmd);
    response_queue.push("[JOB:sd_run]");
    // Forgets the state from the upload, so an Idle heard before the run is not mistaken for its
    // end.
    _machine_state = "Unknown";
    const RunOutcome how =
        co_await _wait_for_run_then_idle(timings().monitor_run_timeout_s, timings().monitor_idle_timeout_s);
    if (how != RunOutcome::Finished) co_return end_with({_run_end_word(how), "[JOB:cancelled]"});
  }
  response_queue.push("[JOB:done]");
  _job_progress_pct = 100.0;
  co_return true;
}

// True means that the job was started, not that it finished; its course and end appear as lines in
// response_queue. The checks come first, and _streaming goes up before the task exists, so a
// second call in between is refused.
async::Awaitable<bool> GrblHALDriver::stream_direct(std::string gcode) {
  _refuse_if_streaming();
  _refuse_long_lines(gcode, false);
  auto lines = _program_lines(gcode);
  _ack_queue.clear();
  _streaming = true;
  _start_job(kDirect, std::move(lines), {}, "grblhal-stream");
  co_return true;
}

// Waits for the answer to the line just written and watches the controller meanwhile. It ends with
// the answer, a lost link, a line shown to be lost, or a timeout. While status reports show work
// going on the deadline keeps moving, so a long move ahead of the line does not end the job.
async::Awaitable<std::pair<GrblHALDriver::LineAnswer, std::string>> GrblHALDriver::_await_line_answer(
    const std::string& line, int64_t n) {
  const auto& t = timings();
  const double timeout_s = _ack_timeout_for_line(line) * grblhal_timings().line_ack_scale;
  const uint64_t line_seq = _lines_written;
  const bool may_hold = _may_answer_late_in_idle(line);
  const double written = monotonic_s();
  double deadline = written + timeout_s;
  double last_ask = 0.0;
  uint64_t reports = _reports_seen;
  // Counts Idle reports whose free receive space has reached the largest idle figure seen. A
  // report of work or of a fuller buffer starts it again from 0; the second in a row ends the wait
  // as lost.
  int idle_empty = 0;
  int idle_reports = 0;  // in a row, asked after the line went
  bool told = false;
  bool suspect_told = false;
  for (;;) {
    const double left = deadline - monotonic_s();
    // Waits in slices of one tick at most, so that the checks below run while no answer comes. A
    // deadline already passed gives a wait of 0.
    auto ack = co_await _ack_queue.pop_for(from_seconds(std::clamp(left, 0.0, to_seconds(t.monitor_tick))));
    // Looked at before the link, so an answer that arrived just before the connection broke still
    // counts.
    if (ack) co_return std::pair{starts_with(*ack, "error") ? LineAnswer::Rejected : LineAnswer::Ok, *ack};
    if (!connected) co_return std::pair{LineAnswer::LinkLost, std::string()};
    const double now = monotonic_s();
    if (_reports_seen != reports) {
      reports = _reports_seen;
      // A report requested before this line went out says nothing about it and changes no counter.
      if (_last_report_ask && _last_report_ask->lines >= line_seq) {
        if (still_working(_machine_state)) {
          // A controller that works (or holds) answers a move once its planner has room:
          // the line waits its turn, however long the moves before it take.
          deadline = now + timeout_s;
          idle_empty = 0;
        } else if (!may_hold && _machine_state == "Idle" && _last_bf_rx && _rx_free_idle &&
                   *_last_bf_rx >= *_rx_free_idle) {
          // Idle with the receive buffer empty, asked after the line went: the line is
          // neither planned, nor waiting for room, nor read yet. Twice, to be sure.
          if (++idle_empty >= 2) co_return std::pair{LineAnswer::Lost, std::string()};
        } else {
          idle_empty = 0;
        }
        idle_reports = _machine_state == "Idle" ? idle_reports + 1 : 0;
      }
    }
    if (!suspect_told && !may_hold && idle_reports >= 2 &&
        now - written >= seconds(grblhal_timings().lost_suspect)) {
      // Nothing proves the line lost, but an idle controller owes its answer. GRBL answers
      // in order: the first line unanswered is the job's, unless a console line written
      // before it still owes one.
      const bool console_ahead = !_answers_owed.empty() && !_answers_owed.front();
      suspect_told = true;
      char secs[32];
      std::snprintf(secs, sizeof secs, "%.1f", now - written);
      const std::string which = "line " + std::to_string(n) + " \"" + snippet_of(line) + "\"";
      _say(std::string("Waiting for the controller: it is idle but has not answered a line sent for ") + secs +
           " s; the line may have been lost on the wire (" + (console_ahead ? "a command sent before " + which : which) +
           ")");
    }
    // Tested after the reports, so one that came in this round can still extend the wait.
    if (now >= deadline) co_return std::pair{LineAnswer::TimedOut, std::string()};
    // Quick answers cause no status traffic: asking begins after answer_poll_after and is then
    // spaced by monitor_status_poll.
    if (now - written >= to_seconds(t.answer_poll_after) && now - last_ask >= to_seconds(t.monitor_status_poll)) {
      last_ask = now;
      try {
        co_await send_command("?");
      } catch (...) {
        // A failed request is ignored, since a broken link shows through connected in a later
        // round; a cancellation has to get out.
        if (async::is_cancellation(std::current_exception())) throw;
      }
    }
    // The dwell's own time is added, so "G4 P40" is reported as silent 40 s later than an ordinary
    // line.
    if (!told && now - written >= to_seconds(t.answer_silence) + _dwell_seconds(line)) {
      told = true;
      char secs[32];
      std::snprintf(secs, sizeof secs, "%.1f", now - written);
      _say("Waiting for the controller: \"" + snippet_of(line) + "\" has had no answer for " + secs + " s (state " +
           _machine_state + ")");
    }
  }
}

// The last "ok" only says that the line was accepted; moves may still be planned. This polls "?"
// until two reports in a row show no work, and gives up on Alarm or a lost link. It has no
// deadline of its own: a long final move may take its time, and a Stop ends the wait by
// cancellation.
async::Awaitable<GrblHALDriver::JobEnd> GrblHALDriver::_await_controller_done() {
  const auto& t = timings();
  // Reports whose request carries a smaller count were asked before the job's last answer and may
  // show a state from before the final moves.
  const uint64_t answers = _answers_seen;
  uint64_t reports = _reports_seen;
  const double since = monotonic_s();
  double last_ask = 0.0;
  double last_report = since;
  int idle = 0;
  bool told = false;
  for (;;) {
    if (!connected) co_return JobEnd::LinkLost;
    const double now = monotonic_s();
    if (_reports_seen != reports) {
      reports = _reports_seen;
      if (_last_report_ask && _last_report_ask->answers >= answers) {
        last_report = now;
        if (_machine_state == "Alarm") co_return JobEnd::Alarm;
        // One report may be taken in the same moment the controller starts its planned
        // moves: two in a row, a poll apart, say it is done.
        if (still_working(_machine_state)) {
          idle = 0;
        } else if (++idle >= 2) {
          co_return JobEnd::Done;
        }
      }
    }
    if (now - last_ask >= to_seconds(t.monitor_status_poll)) {
      last_ask = now;
      try {
        co_await send_command("?");
      } catch (...) {
        if (async::is_cancellation(std::current_exception())) throw;
      }
    }
    if (!told && now - last_report >= to_seconds(t.answer_silence)) {
      // Said once per wait, and the wait goes on.
      told = true;
      _say("Waiting for the controller: no status report since the job's last line was answered");
    }
    co_await async::sleep_for(t.monitor_tick);
  }
}

// Sends the program line by line and writes the next line only after the answer to the last one.
// Failures end in a message and "[JOB:cancelled]", success in "[JOB:done]", and the lines at the
// bottom run after either.
async::Awaitable<void> GrblHALDriver::_stream_direct_task(std::vector<std::string> lines, uint64_t job_token) {
  const auto total = static_cast<int64_t>(lines.size());
  _job_started_ts_ms = wall_ms();
  _job_line_current = 0;
  _job_line_total = total;
  _job_progress_pct = 0.0;
  _job_cancel_note.clear();
  // About one hundred progress lines per job: 2500 lines report every 25th, while 40 lines give 0,
  // raised to 1, and report each one. The first and the last line are reported in any case.
  const int64_t report_every = std::max<int64_t>(1, total / 100);
  const std::string of_total = "/" + std::to_string(total);
  auto cancelled = [&](const std::string& why) {
    if (!why.empty()) _say(why);
    response_queue.push("[JOB:cancelled]");
  };
  auto lost_link = [&] {
    cancelled("Job cancelled: the link to the controller was lost after " + std::to_string(_job_line_current) +
              " of " + std::to_string(total) + " lines");
  };
  try {
    bool ended = false;
    for (int64_t n = 1; n <= total && !ended; ++n) {
      const std::string& line = lines[static_cast<std::size_t>(n - 1)];
      if (!connected) {
        lost_link();
        ended = true;
        break;
      }
      co_await _write_program_line(line);
      auto [how, entry] = co_await _await_line_answer(line, n);
      switch (how) {
        case LineAnswer::Ok: break;
        case LineAnswer::Rejected:
          cancelled("error: stream aborted by controller (" + entry + ")");
          ended = true;
          break;
        case LineAnswer::TimedOut:
          _answers_owed.clear();  // the unanswered line was lost: no answer is owed for it
          cancelled("error: stream timeout - no ack at line " + std::to_string(n) + of_total + ": " + snippet_of(line));
          ended = true;
          break;
        case LineAnswer::Lost:
          // As after a timeout: the entry for the lost line would otherwise take the next line's
          // answer.
          _answers_owed.clear();
          _say("Job failed: line " + std::to_string(n) + of_total + " (\"" + snippet_of(line) +
               "\") never got an answer while the controller reported Idle with its receive buffer empty; it was lost");
          response_queue.push("[JOB:cancelled]");
          ended = true;
          break;
        case LineAnswer::LinkLost:
          lost_link();
          ended = true;
          break;
      }
      if (ended) break;
      // Counts answered lines, not written ones; the cancel messages quote this figure.
      _job_line_current = n;
      _job_progress_pct = clamp_pct(static_cast<double>(n) / static_cast<double>(total) * 100.0);
      if (n == 1 || n % report_every == 0 || n == total) response_queue.push("[LINE:" + std::to_string(n) + of_total + "]");
    }
    if (!ended) {
      // Every line answered; the controller still works off what its planner holds. The
      // job runs (Pause and Stop apply) until it reports that it is done.
      _job_progress_pct = 100.0;
      JobEnd end = JobEnd::Done;  // nothing sent: nothing to wait for
      if (total > 0) end = co_await _await_controller_done();
      switch (end) {
        case JobEnd::Done: response_queue.push("[JOB:done]"); break;
        case JobEnd::Alarm:
          _say("Job failed: the controller reported Alarm after the job's last line");
          response_queue.push("[JOB:cancelled]");
          break;
        case JobEnd::LinkLost:
          cancelled("Job cancelled: the link to the controller was lost before it finished the job's moves");
          break;
      }
    }
  } catch (...) {
    auto e = std::current_exception();
    if (!async::is_cancellation(e)) {
      cancelled(told_already(e) ? std::string() : "error: " + error_text(e));
    } else {
      const std::string note = std::exchange(_job_cancel_note, {});
      cancelled(note.empty() ? std::string()
                             : "Job cancelled: " + note + " after " + std::to_string(_job_line_current) + " of " +
                                   std::to_string(total) + " lines");
    }
  }
  // Reached by success, failure and cancellation alike, since the handler above lets none of them
  // through. _streaming has to fall here or later jobs would be refused.
  _streaming = false;
  _end_job_task(job_token);
  _start_state_follow();
}

// ---- upload and run, run of a stored file ---------------------------------------------

async::Awaitable<bool> GrblHALDriver::upload_and_run(std::string gcode, std::string command,
                                                     std::string filename, bool run) {
  auto self = shared_from_this();
  // The refusals stand before any change of state, so a bad name or an overlong line leaves an
  // existing job and its figures untouched.
  _refuse_if_streaming();
  require_filename(filename);
  _refuse_long_lines(gcode, command == "$F");
  // "$F" as command selects the Ortur way over FTP; any other value uploads through the console
  // with "$SD/W".
  if (command != "$F") {
    auto lines = _program_lines(gcode);
    _ack_queue.clear();
    _streaming = true;
    if (run) {
      // With run set the upload goes on as a job and true means started. Without it the call waits
      // for the upload and returns its real result.
      _start_job(kSdUpload, std::move(lines), filename, "grblhal-sd-upload");
      co_return true;
    }
    bool ok = false;
    std::exception_ptr err;
    try {
      ok = co_await _stream_gcode(std::move(lines), "$SD/W", filename, false, 0);
    } catch (...) {
      err = std::current_exception();
    }
    _streaming = false;
    if (err) std::rethrow_exception(err);
    co_return ok;
  }

  // Ortur: clean, store over FTP, start. The whole road counts as a running upload, and
  // the run's figure comes from its own reports (an earlier run's says nothing of it).
  _streaming = true;
  _job_progress_pct = 0.0;
  // Lowers _streaming on each way out of this coroutine, including an exception or a cancellation
  // during the transfer.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{_streaming};
  std::string name = pyvalue::strip(filename);
  if (name.empty()) name = "tavolin.nc";
  std::string cleaned = _sanitize_ortur_sd_gcode(gcode);
  const bool stored = co_await _upload_via_ftp(name, std::move(cleaned));
  if (!stored) {
    _say("error: FTP upload failed");
    co_return false;
  }
  if (!run) {
    response_queue.push("[JOB:done]");
    co_return true;
  }
  // Leading slashes go because _ortur_run_start tries the name both without and with one.
  std::string safe_name = lstrip_slashes(pyvalue::strip(name));
  const OrturStart st = co_await _ortur_run_start(std::move(safe_name), true);
  if (!st.started) {
    const std::string detail =
        _sd_run_error_line.empty() ? "no active state/stream connect" : _sd_run_error_line;
    _say("error: SD run did not start (" + detail + ")");
    response_queue.push("[JOB:cancelled]");
    co_return false;
  }
  response_queue.push("[JOB:sd_run]");
  // The program had already ended while the start was being awaited, so there is no run left to
  // monitor.
  if (st.rapid_complete) {
    _job_progress_pct = 100.0;
    response_queue.push("[JOB:done]");
    co_return true;
  }
  _start_monitor();
  co_return true;
}

// Tries to start a stored file under two spellings and decides from the reader's timestamps and
// state whether it runs. An active state proves a start at once; a stream connection alone opens a
// second window in which the run has to become active or at least stay connected.
async::Awaitable<GrblHALDriver::OrturStart> GrblHALDriver::_ortur_run_start(std::string safe_name,
                                                                             bool after_upload) {
  const auto& t = grblhal_timings();
  auto active = [&] { return active_states().count(_machine_state) > 0; };
  co_await _wait_until_started();
  double now = monotonic_s();
  const std::string candidates[2] = {"$F=" + safe_name, "$F=/" + safe_name};
  for (int idx = 0; idx < 2; ++idx) {
    const std::string& run_cmd = candidates[idx];
    _reset_sd_run_fields(now);
    for (const char* prep : {"$FM", "$FR"}) {
      try {
        co_await send_command(prep);
      } catch (...) {
        // A failed preparation command does not stop the attempt. The run command below has no
        // such handler, so its failure goes to the caller.
        if (async::is_cancellation(std::current_exception())) throw;
      }
      co_await async::sleep_for(t.ortur_prep_pause);
    }
    response_queue.push("[SDRUN:try:" + run_cmd + "]");
    co_await send_command(run_cmd);

    const double req = _sd_run_requested_ts;
    // saw: a start signal was heard. ok: the run counts as started. rapid: it had already
    // finished.
    bool ok = false, saw = false, rapid = false;
    // A program end with a start signal: after an upload it counts as a run that already
    // finished; for a stored file it ends the window without a start.
    auto ended_window = [&] {
      if (_sd_run_error_ts >= req) return true;
      if (after_upload) {
        if (_sd_program_end_ts >= req && saw) {
          ok = rapid = true;
          return true;
        }
        return _sd_stream_disconnected_ts >= req;
      }
      return _sd_stream_disconnected_ts >= req || _sd_program_end_ts >= req;
    };
    // The window counts from a time taken before the preparation commands, so their pauses use up
    // part of it.
    const double deadline = now + seconds(t.ortur_start_window);
    while (monotonic_s() < deadline) {
      if (active()) {
        saw = ok = true;
        break;
      }
      if (_sd_stream_connected_ts >= req) saw = true;
      if (ended_window()) break;
      co_await async::sleep_for(t.ortur_poll);
    }
    if (saw && !ok) {
      const double stable_deadline = monotonic_s() + seconds(t.ortur_stable_window);
      while (monotonic_s() < stable_deadline) {
        if (active()) {
          ok = true;
          break;
        }
        if (ended_window()) break;
        co_await async::sleep_for(t.ortur_poll);
      }
      if (!ok) {
        // Requested at 10.0, connected at 10.2, no disconnect (0.0), no end and no error: the run
        // counts as started although no active state was reported.
        const bool still_connected = _sd_stream_connected_ts >= req &&
                                     _sd_stream_disconnected_ts < _sd_stream_connected_ts;
        const bool no_terminal_error = _sd_program_end_ts < req && _sd_run_error_ts < req;
        ok = still_connected && no_terminal_error;
      }
    }
    if (ok) co_return OrturStart{true, rapid};
    if (idx == 0) {
      co_await async::sleep_for(t.ortur_retry_pause);
      // The second attempt needs a fresh request time, otherwise signals from the first one would
      // count for it.
      now = monotonic_s();
    }
  }
  co_return OrturStart{};
}

// An empty name gives false, while an invalid one or a job under way throws. On an Ortur true
// means that the start was observed; on plain grblHAL only that the command was handed over, and
// the monitor finds out the rest.
async::Awaitable<bool> GrblHALDriver::run_file(std::string filename) {
  const std::string target = pyvalue::strip(filename);
  if (target.empty()) co_return false;
  auto self = shared_from_this();
  require_filename(target);
  _refuse_if_streaming();
  _job_progress_pct = 0.0;  // the run's figure comes from its own reports
  if (is_ortur()) {
    std::string safe_name = lstrip_slashes(target);
    const OrturStart st = co_await _ortur_run_start(std::move(safe_name), false);
    if (!st.started) co_return false;
    response_queue.push("[JOB:sd_run]");
  } else {
    const std::string run_cmd = "$SD/R=" + lstrip_slashes(target);
    co_await _wait_until_started();
    co_await send_command(run_cmd);
    response_queue.push("[JOB:sd_run]");
    // A state from before the command must not be read as this run's.
    _machine_state = "Unknown";
  }
  _start_monitor();
  co_return true;
}

// ---- FTP ---------------------------------------------------------------------------------

async::Awaitable<bool> GrblHALDriver::_upload_via_ftp(std::string filename, std::string gcode) {
  auto self = shared_from_this();
  const auto hp = _host_port();
  if (!hp) co_return false;
  net::FtpTarget target{hp->host, ports().ftp, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               grblhal_timings().ftp_timeout)};
  // Worker-thread state of the progress lines; the posts reach the loop in order and all
  // of them before this coroutine resumes.
  struct Progress {
    // The callers of the figure divide by this, so an empty file counts as one byte.
    std::size_t total;
    std::size_t sent = 0;
    int last_pct = -1;
  };
  auto progress = std::make_shared<Progress>(Progress{std::max<std::size_t>(1, gcode.size())});
  // A plain pointer is enough: self keeps the driver, and with it the queue, alive until the
  // transfer is over.
  auto* queue = &response_queue;
  net::FtpBlockCallback on_block = [progress, queue](std::size_t n) {
    progress->sent += n;
    int pct = static_cast<int>(static_cast<double>(progress->sent) / static_cast<double>(progress->total) * 100.0);
    pct = std::min(pct, 100);
    // Starting from -1, 0 % is not reported (a step of 1) but 1 % is, and then 3 %, 5 % and so on
    // when the figure rises singly.
    if (pct == 100 || pct - progress->last_pct >= 2) {
      progress->last_pct = pct;
      queue->push_threadsafe("[UPLOAD:" + std::to_string(pct) + "]");
    }
  };
  try {
    co_await net::ftp_store(target, filename, std::move(gcode), on_block);
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) throw;
    co_return false;
  }
  // An empty file may bring no block at all, and the listener still needs the closing 100.
  if (progress->last_pct < 100) response_queue.push("[UPLOAD:100]");
  co_return true;
}

// ---- SD listing and deletion -------------------------------------------------------------

std::optional<SdFileEntry> GrblHALDriver::_parse_listing_line(std::string_view line, bool ortur) {
  static const re::Regex ortur_size("SIZE\\s*:\\s*(\\d+)", re::IGNORECASE);
  // The first group is greedy, so the last colon separates the size: "a:b.nc:120" gives "a:b.nc"
  // and 120.
  static const re::Regex ortur_colon("^(.*):(\\d+)\\s*$", re::DOTALL);
  auto inner_of = [&](std::size_t prefix) {
    std::string_view in = line.substr(prefix);
    // The closing bracket is optional, so a line without one keeps its last character.
    if (!line.empty() && line.back() == ']' && !in.empty()) in.remove_suffix(1);
    return std::string(in);
  };
  SdFileEntry e;
  e.type = "file";
  if (starts_with(line, "[DIR:")) {
    e.name = pyvalue::strip(lstrip_slashes(inner_of(5)));
    e.type = "dir";
  } else if (starts_with(line, "[FILE:")) {
    const std::string inner = inner_of(6);
    // "[FILE:/a.nc|SIZE:120]" splits into "/a.nc" and "SIZE:120" and gives name "a.nc", size 120,
    // path "/a.nc". Unknown pieces are passed over, and a size that cannot be read becomes 0.
    if (!ortur) {
      std::vector<std::string> pieces;
      std::size_t pos = 0;
      for (;;) {
        auto bar = inner.find('|', pos);
        pieces.push_back(pyvalue::strip(std::string_view(inner).substr(pos, bar == std::string::npos ? bar : bar - pos)));
        if (bar == std::string::npos) break;
        pos = bar + 1;
      }
      e.name = pyvalue::strip(lstrip_slashes(pieces[0]));
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string up = pyvalue::upper(pieces[i]);
        if (starts_with(up, "SIZE:")) {
          e.size = pyvalue::try_parse_int(pyvalue::strip(pieces[i].substr(pieces[i].find(':') + 1))).value_or(0);
        } else if (starts_with(up, "DIR")) {
          e.type = "dir";
        }
      }
    } else {
      // Two Ortur forms are read, "name|SIZE:n" and "name:n"; text in neither form is taken whole
      // as the name.
      std::string name_part = inner;
      if (pyvalue::upper(inner).find("|SIZE:") != std::string::npos) {
        auto bar = inner.find('|');
        name_part = inner.substr(0, bar);
        const std::string rest = inner.substr(bar + 1);
        if (auto m = ortur_size.search(rest)) e.size = pyvalue::try_parse_int(m->group(1)).value_or(0);
      } else if (auto m = ortur_colon.fullmatch(inner)) {
        name_part = m->group(1);
        e.size = pyvalue::try_parse_int(m->group(2)).value_or(0);
      }
      e.name = pyvalue::strip(lstrip_slashes(name_part));
    }
  } else {
    return std::nullopt;
  }
  // A line without a name yields no entry, and the listing goes on with the next line.
  if (e.name.empty()) return std::nullopt;
  e.path = "/" + e.name;
  return e;
}

async::Awaitable<std::vector<SdFileEntry>> GrblHALDriver::list_files(std::optional<std::string> path) {
  if (path) throw InvalidInput("The grblHAL listing takes no path");
  co_return co_await _list_files("$SD/L");
}

async::Awaitable<std::vector<SdFileEntry>> GrblHALDriver::_list_files(std::string command) {
  auto self = shared_from_this();
  const auto& t = grblhal_timings();
  const bool ortur = is_ortur();
  // Drops unread lines, so that an old "ok" or file line is not taken for this listing. The queue
  // is shared, so lines that another reader has not fetched yet are lost too.
  response_queue.clear();
  // An Ortur is always asked with "$F"; the command passed in serves plain grblHAL only.
  const std::string cmd = ortur ? std::string("$F") : command;
  co_await send_command(cmd);
  std::vector<SdFileEntry> out;
  const double start = monotonic_s();
  const double deadline = start + seconds(timings().sd_list_deadline);
  bool saw_file = false;
  while (monotonic_s() < deadline) {
    // Near the deadline the wait is still at least listing_min_wait, so the listing may end a
    // little after it.
    const double wait = std::max(seconds(t.listing_min_wait), deadline - monotonic_s());
    auto got = co_await response_queue.pop_for(from_seconds(wait));
    if (!got) break;
    const std::string line = pyvalue::strip(*got);
    if (line.empty()) continue;
    if (starts_with(line, "[FILE:") || starts_with(line, "[DIR:")) {
      if (starts_with(line, "[FILE:")) saw_file = true;
      if (auto e = _parse_listing_line(line, ortur)) out.push_back(std::move(*e));
      continue;
    }
    if (line == "ok") {
      // An Ortur may send "ok" before its file lines: without a file so far, an "ok" within the
      // grace time is passed over and a later one ends the listing.
      if (!ortur || saw_file) break;
      if ((monotonic_s() - start) < seconds(t.ortur_listing_ok_grace)) continue;
      break;
    }
    // An error or a timeout ends the listing without an exception; the entries read so far are
    // returned.
    if (starts_with(line, "error")) break;
  }
  co_return out;
}

async::Awaitable<bool> GrblHALDriver::delete_file(std::string filename) {
  auto self = shared_from_this();
  const bool ortur = is_ortur();
  const std::string name = lstrip_slashes(pyvalue::strip(filename));
  if (name.empty()) co_return false;
  require_filename(name);
  // Old lines are dropped first, because the first "ok" or "error" read from here on decides the
  // result, whichever command it answers.
  response_queue.clear();
  const std::string cmd = (ortur ? "$FD=" : "$SD/D=") + name;
  co_await send_command(cmd);
  const double deadline = monotonic_s() + seconds(timings().sd_delete_deadline);
  while (monotonic_s() < deadline) {
    auto got = co_await response_queue.pop_for(from_seconds(std::max(0.0, deadline - monotonic_s())));
    if (!got) break;
    const std::string low = pyvalue::lower(pyvalue::strip(*got));
    if (low == "ok") co_return true;
    if (starts_with(low, "error")) co_return false;
  }
  // No answer in time counts as not deleted, although the controller may still carry out the
  // command.
  co_return false;
}

// ---- download ----------------------------------------------------------------------------

async::Awaitable<std::optional<std::string>> GrblHALDriver::download_file(std::string filename) {
  auto self = shared_from_this();
  const auto hp = _host_port();
  const std::string name = lstrip_slashes(pyvalue::strip(filename));
  // A bad name or address gives nullopt here, not an exception as in delete_file.
  if (!hp || name.empty() || !is_valid_filename(name)) co_return std::nullopt;
  const std::string file_path = "/" + name;
  if (!_session || _session->closed()) _session = std::make_shared<net::HttpSession>();
  // An own pointer keeps the session alive during the requests, even if the member is replaced
  // meanwhile.
  auto session = _session;
  const std::string base = http_base(*hp);
  // Tried in this order until one answers with a 2xx status. Other statuses and network errors
  // lead on to the next, so each attempt can cost up to the download timeout.
  const std::pair<std::string, net::Pairs> candidates[] = {
      {base + "/" + net::percent_encode("SD/" + name), {}},
      {base + "/files" + file_path, {}},
      {base + "/download", {{"path", file_path}}},
      {base + "/files/sd" + file_path, {}},
      {base + "/download", {{"path", "/sd" + file_path}}},
  };
  for (const auto& [url, query] : candidates) {
    try {
      net::HttpReply r = co_await session->get(url, query, timings().download_timeout);
      if (r.status >= 200 && r.status <= 299) co_return std::move(r.body);
    } catch (...) {
      if (async::is_cancellation(std::current_exception())) throw;
    }
  }
  // FTP comes last, after the web addresses have failed, and takes the name without the leading
  // slash.
  net::FtpTarget target{hp->host, ports().ftp, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   grblhal_timings().ftp_timeout)};
  try {
    co_return co_await net::ftp_retrieve(target, name);
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
  co_return std::nullopt;
}

}  // namespace views::CutNetworkView
