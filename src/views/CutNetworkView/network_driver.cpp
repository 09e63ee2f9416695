// The driver base: wire log, liveness probe, forwarding, input checks and the SD-run
// completion monitor shared by every network driver.
#include "views/CutNetworkView/network_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/async/timeout.h"
#include "platform/logging/logging.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "views/CutSerialView/CutSerialView.h"

namespace views::CutNetworkView {

Ports& ports() {
  static Ports p;
  return p;
}

Timings& timings() {
  static Timings t;
  return t;
}

void reset_timings_and_ports() {
  timings() = Timings{};
  ports() = Ports{};
}

double monotonic_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double to_seconds(async::Duration d) { return std::chrono::duration<double>(d).count(); }

// ---- input checks ------------------------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool valid_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t dot = s.find('.', i);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view p = s.substr(i, dot - i);
    if (!all_digits(p) || p.size() > 3 || std::stoi(std::string(p)) > 255) return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

bool valid_hostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  size_t i = 0;
  bool all_numeric = true;
  while (i <= s.size()) {
    size_t dot = s.find('.', i);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view label = s.substr(i, dot - i);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (!all_digits(label)) all_numeric = false;
    i = dot + 1;
  }
  // Digits and dots only is an address, and must be a valid one.
  return !all_numeric;
}

}  // namespace

std::optional<HostPort> parse_ip(std::string_view ip) {
  HostPort hp;
  std::string_view host = ip;
  auto colon = ip.find(':');
  if (colon != std::string_view::npos) {
    std::string_view p = ip.substr(colon + 1);
    if (!all_digits(p) || p.size() > 5) return std::nullopt;
    int v = std::stoi(std::string(p));
    if (v < 1 || v > 65535) return std::nullopt;
    hp.port = static_cast<uint16_t>(v);
    host = ip.substr(0, colon);
  }
  if (!valid_ipv4(host) && !valid_hostname(host)) return std::nullopt;
  hp.host = std::string(host);
  return hp;
}

HostPort require_ip(const Json& machine_info) {
  if (machine_info.is_object()) {
    auto it = machine_info.find("ip");
    if (it != machine_info.end() && it->is_string()) {
      if (auto hp = parse_ip(it->get<std::string>())) return *hp;
    }
  }
  throw InvalidInput("Invalid ip");
}

namespace {
std::string base(const char* scheme, const HostPort& hp) {
  uint16_t port = hp.port ? *hp.port : ports().http;
  std::string out = std::string(scheme) + "://" + hp.host;
  if (port != 80) out += ":" + std::to_string(port);
  return out;
}
}  // namespace

std::string http_base(const HostPort& hp) { return base("http", hp); }
std::string ws_base(const HostPort& hp) { return base("ws", hp); }
uint16_t telnet_port() { return ports().telnet; }

bool is_valid_filename(std::string_view name) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return false;
  }
  return true;
}

void require_filename(std::string_view name) {
  if (!is_valid_filename(name)) throw InvalidInput("Invalid filename");
}

Json SdFileEntry::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["size"] = size;
  j["type"] = type;
  j["path"] = path;
  return j;
}

// ---- wire log ----------------------------------------------------------------------------

void _wire_log_network(const std::string& where, const std::string& direction, std::string_view payload) {
  if (!CutSerialView::_debug_wire_enabled()) return;
  applog::get()->info("[WIRE][network][{}][{}] {}", where, direction,
                      CutSerialView::_sanitize_wire_payload(payload, CutSerialView::PayloadKind::Text));
}

// ---- the base ----------------------------------------------------------------------------

NetworkDriver::NetworkDriver(Json info) : machine_info(std::move(info)) {
  _push_to_global_sse = [](const std::string& line) {
    try {
      CutSerialView::push_event_line(line);
    } catch (...) {
    }
  };
}

NetworkDriver::~NetworkDriver() = default;

void NetworkDriver::_wire_log(const std::string& direction, std::string_view payload) {
  std::string addr;
  if (machine_info.is_object()) {
    auto it = machine_info.find("ip");
    if (it != machine_info.end() && pyvalue::truthy(*it)) addr = it->is_string() ? it->get<std::string>() : pyvalue::str(*it);
  }
  _wire_log_network(class_name() + ":" + addr, direction, payload);
}

void NetworkDriver::_note_overlong_line() {
  if (_rx_overlong_noted) return;
  _rx_overlong_noted = true;
  std::string addr = machine_info.is_object() ? pyvalue::str(machine_info.value("ip", Json())) : std::string();
  applog::get()->warn("{} {}: a received line longer than {} bytes was dropped (no more such lines are logged on "
                      "this link)", class_name(), addr, kRxLineCap);
}

async::Awaitable<ProbeResult> NetworkDriver::probe_alive(double timeout_s) {
  if (!connected) co_return ProbeResult::Alive;
  if (_probing) co_return ProbeResult::Skipped;
  _probing = true;
  auto self = shared_from_this();
  struct Reset {
    NetworkDriver* d;
    ~Reset() { d->_probing = false; }
  } reset{this};
  double baseline = _last_rx_ts;
  try {
    co_await send_command("?");
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) throw;
    co_return ProbeResult::Missed;
  }
  double deadline = monotonic_s() + timeout_s;
  while (monotonic_s() < deadline) {
    if (_last_rx_ts > baseline) co_return ProbeResult::Alive;
    co_await async::sleep_for(timings().probe_step);
  }
  co_return _last_rx_ts > baseline ? ProbeResult::Alive : ProbeResult::Missed;
}

async::Awaitable<void> NetworkDriver::connect() { throw NotImplementedError(); co_return; }
async::Awaitable<void> NetworkDriver::disconnect() { throw NotImplementedError(); co_return; }
async::Awaitable<void> NetworkDriver::close_link() {
  auto self = shared_from_this();
  connected = false;  // the drivers send the stop sequence only to a link that counts as up
  co_await disconnect();
}
async::Awaitable<void> NetworkDriver::_stop_job_and_machine() {
  auto self = shared_from_this();
  // The timer that drops a silent link runs this itself; any other disconnect ends it.
  if (!_stopped_answering) _liveness_task.cancel();
  if (job_running()) {
    _job_cancel_note = _stopped_answering ? _silence_note() : std::string("the link to the controller was closed");
    try {
      co_await _job_task.cancel_and_wait();
    } catch (...) {
    }
  }
  _state_follow_task.cancel();
  if (!connected) co_return;
  auto stop_sequence = [](std::shared_ptr<NetworkDriver> d) -> async::Awaitable<void> {
    try {
      co_await d->send_command("\x18");
      co_await async::sleep_for(timings().disconnect_pause);
      // A controller that answers nothing will not greet either: "M5" goes without waiting.
      if (d->_stopped_answering) d->_clear_reset_state();
      co_await d->send_command("M5");
    } catch (...) {
    }
  };
  if (!_stopped_answering) {
    co_await stop_sequence(self);
  } else {
    // Nor may a frozen controller's full socket buffer hold the drop up.
    co_await async::try_with_timeout(stop_sequence(self), timings().silent_stop_limit);
  }
}
async::Awaitable<bool> NetworkDriver::upload_and_run(std::string, std::string, std::string, bool) {
  throw NotImplementedError();
  co_return false;
}
async::Awaitable<void> NetworkDriver::send_command(std::string) { throw NotImplementedError(); co_return; }
async::Awaitable<bool> NetworkDriver::run_file(std::string) { co_return false; }
async::Awaitable<std::optional<std::string>> NetworkDriver::download_file(std::string) { co_return std::nullopt; }
async::Awaitable<std::vector<SdFileEntry>> NetworkDriver::list_files(std::optional<std::string>) {
  throw NotImplementedError();
  co_return std::vector<SdFileEntry>{};
}
async::Awaitable<bool> NetworkDriver::delete_file(std::string) { throw NotImplementedError(); co_return false; }
async::Awaitable<bool> NetworkDriver::stream_direct(std::string) { throw NotImplementedError(); co_return false; }

async::Awaitable<std::string> NetworkDriver::get_response() { co_return co_await response_queue.pop(); }

void NetworkDriver::_set_job_task(async::Task task, uint64_t token) {
  _job_task = std::move(task);
  _job_token = token;
}

void NetworkDriver::_end_job_task(uint64_t token) {
  if (_job_token == token) {
    _job_task = async::Task();
    _job_token = 0;
  }
}

bool NetworkDriver::_apply_status_report(const std::string& line) {
  if (line.empty() || line[0] != '<') return false;
  static const re::Regex state_re("^<([A-Za-z]+)");
  static const re::Regex sd_re("\\|SD:([\\d.]+)");
  static const re::Regex bf_re("\\|Bf:(\\d+),(\\d+)");
  _last_status_ts = monotonic_s();
  if (auto m = state_re.match(line)) _machine_state = m->group(1);
  if (auto m = sd_re.search(line)) {
    if (auto x = pyvalue::try_parse_float(m->group(1))) _job_progress_pct = std::max(0.0, std::min(100.0, *x));
  }
  _last_bf_rx.reset();
  if (auto m = bf_re.search(line)) _last_bf_rx = pyvalue::try_parse_int(m->group(2));
  ++_reports_seen;
  _last_report_ask.reset();
  if (!_status_asks.empty()) {
    _last_report_ask = _status_asks.front();
    _status_asks.pop_front();
  }
  // An answer to a "?" asked after the last reset: the controller is up, whatever banners
  // it still seemed to owe (two resets close together may be answered with one).
  if (_reset_writes == 0 && _last_report_ask && _last_report_ask->reset_gen == _reset_gen) {
    if (_reset_state == ResetState::Waiting) {
      _resets_unanswered = 0;
      _become_ready();
    } else if (_resets_unanswered > 0) {
      // Up after the last resort let lines go: no banner is owed any more, and an "M5"
      // written meanwhile may have been dropped.
      _resets_unanswered = 0;
      if (std::exchange(_m5_unconfirmed, false)) _write_m5_again();
    }
  }
  return true;
}

void NetworkDriver::_status_asking() {
  _status_asks.push_back(_ask_now());
  if (_status_asks.size() > 256) _status_asks.pop_front();
}

void NetworkDriver::_status_ask_failed() {
  if (!_status_asks.empty()) _status_asks.pop_back();
}

void NetworkDriver::_prune_status_asks() {
  // Reports to a "?" asked before the last reset came before its banner or its wait's end.
  while (!_status_asks.empty() && _status_asks.front().reset_gen < _reset_gen) _status_asks.pop_front();
}

void NetworkDriver::_say(const std::string& line) {
  response_queue.push(line);
  if (_push_to_global_sse) {
    try {
      _push_to_global_sse(line);
    } catch (...) {
    }
  }
}

bool still_working(std::string_view s) {
  return s == "Run" || s == "Hold" || s == "Jog" || s == "Home" || s == "Cycle" || s == "Door" || s == "Tool";
}

// ---- the soft reset ----------------------------------------------------------------------

bool is_startup_banner(std::string_view line) { return line.substr(0, 4) == "Grbl"; }

ResetState NetworkDriver::reset_state() {
  if (_reset_state == ResetState::Waiting && monotonic_s() >= _banner_due) {
    _say(kNoAnswerSinceReset);
    _become_ready();
  }
  return _reset_state;
}

void NetworkDriver::_reset_writing(int resets) {
  // Counted from the moment the link was last ready: banners still owed from before (a
  // wait that ended without them) no longer count, nor an "M5" written meanwhile.
  if (reset_state() == ResetState::Ready) {
    _resets_unanswered = 0;
    _m5_unconfirmed = false;
    _waiting_told = false;
  }
  // The controller starts afresh: the word it reported before says nothing of it now.
  _machine_state = "Unknown";
  ++_reset_gen;
  ++_reset_writes;
  _resets_unanswered += resets;
  _reset_state = ResetState::Written;
}

void NetworkDriver::_reset_written(bool written, int resets) {
  _reset_writes = std::max(0, _reset_writes - 1);
  if (!written) _resets_unanswered = std::max(0, _resets_unanswered - resets);
  if (_reset_writes > 0) return;  // another 0x18 is still being written: its end decides
  if (_resets_unanswered > 0) {
    _wait_from_now();
  } else if (written) {
    _become_ready();  // the banner came before the write was seen to end
  } else {
    _clear_reset_state();
  }
}

void NetworkDriver::_wait_from_now() {
  _reset_state = ResetState::Waiting;
  _banner_due = monotonic_s() + to_seconds(timings().reset_banner_wait);
  // Lines that began waiting earlier now wait for the banner or the new deadline.
  for (auto& w : std::exchange(_ready_waiters, {})) w->wake();
  _watch_reset();
}

void NetworkDriver::_become_ready() {
  _reset_state = ResetState::Ready;
  _banner_due = 0.0;
  _prune_status_asks();
  _on_controller_reset();
  for (auto& w : std::exchange(_ready_waiters, {})) w->wake();
}

void NetworkDriver::_on_link_lost() {
  connected = false;
  _machine_state = "Unknown";
  _clear_reset_state();
}

void NetworkDriver::_clear_reset_state() {
  _reset_state = ResetState::Ready;
  _banner_due = 0.0;
  _reset_writes = 0;
  _resets_unanswered = 0;
  _m5_unconfirmed = false;
  _status_asks.clear();
  _reset_watch.cancel();
  for (auto& w : std::exchange(_ready_waiters, {})) w->wake();
}

// While a reset is awaited: "?" now and then, so a controller that answers it but never
// greets is found up; and the last-resort wait ended on time, said on the event stream.
async::Awaitable<void> reset_watch_body(std::shared_ptr<NetworkDriver> d) {
  // Nothing answers at once: the controller is still resetting.
  while (d->connected && d->reset_state() != ResetState::Ready) {
    auto step = timings().reset_poll;
    if (d->_reset_state == ResetState::Waiting) {
      auto left = std::chrono::duration_cast<async::Duration>(
          std::chrono::duration<double>(std::max(0.0, d->_banner_due - monotonic_s())));
      step = std::min(step, left + std::chrono::milliseconds(1));
    }
    co_await async::sleep_for(step);
    if (!d->connected || d->reset_state() != ResetState::Waiting) continue;
    try {
      co_await d->send_command("?");
    } catch (...) {
      if (async::is_cancellation(std::current_exception())) throw;
    }
  }
}

void NetworkDriver::_watch_reset() {
  if (_reset_watch.valid() && !_reset_watch.done()) return;
  _reset_watch = async::spawn(reset_watch_body(shared_from_this()), "reset-watch");
}

void NetworkDriver::_tell_if_held() {
  if (reset_state() != ResetState::Ready && !std::exchange(_waiting_told, true)) _say(kWaitingForStart);
}

async::Awaitable<void> NetworkDriver::_wait_until_ready() {
  auto self = shared_from_this();
  while (reset_state() != ResetState::Ready) {
    _tell_if_held();
    std::optional<async::Duration> left;
    if (_reset_state == ResetState::Waiting)
      left = std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(std::max(0.0, _banner_due - monotonic_s())));
    auto w = std::make_shared<async::detail::Waiter>();
    _ready_waiters.push_back(w);
    auto r = co_await w->wait(left);
    std::erase(_ready_waiters, w);
    if (r == async::detail::Waiter::Result::Cancelled) throw async::Cancelled();
  }
}

void NetworkDriver::_line_leaving(std::string_view line) {
  if (_reset_state == ResetState::Ready && _resets_unanswered > 0 && pyvalue::upper(pyvalue::strip(line)) == "M5")
    _m5_unconfirmed = true;
}

namespace {
async::Awaitable<void> write_m5_again(std::shared_ptr<NetworkDriver> d) {
  try {
    co_await d->send_command("M5");
  } catch (...) {
  }
}
}  // namespace

void NetworkDriver::_write_m5_again() { async::spawn(write_m5_again(shared_from_this()), "m5-again"); }

async::Awaitable<void> NetworkDriver::_wait_until_started() {
  auto self = shared_from_this();
  std::optional<double> deadline;
  struct Held {
    bool& flag;
    ~Held() { flag = false; }
  } held{_job_awaits_start};
  auto started = [this] { return !connected || (_resets_unanswered == 0 && _heard_since_connect); };
  for (;;) {
    co_await _wait_until_ready();
    // A link lost while the job was held: the job never started, and says so.
    if (deadline && !connected) _lost_before_start();
    // Banners owed past the wait, or nothing read since the link opened: not shown up yet.
    if (started()) co_return;
    _job_awaits_start = true;
    // Told once the first "?" brought no answer (a controller that is up answers at once).
    if (deadline && !std::exchange(_waiting_told, true)) _say(kWaitingForStart);
    if (!deadline) deadline = monotonic_s() + to_seconds(timings().job_start_wait);
    if (monotonic_s() >= *deadline) {
      ControllerNotStarted e;
      _say(std::string("error: ") + e.what());
      throw e;
    }
    try {
      co_await send_command("?");
    } catch (...) {
      if (async::is_cancellation(std::current_exception())) throw;
    }
    const double next_ask = monotonic_s() + to_seconds(timings().reset_poll);
    while (!started() && monotonic_s() < next_ask) co_await async::sleep_for(std::chrono::milliseconds(5));
  }
}

void NetworkDriver::_lost_before_start() {
  _say(std::string("error: ") + kLostBeforeStart);
  throw ControllerNotStarted(kLostBeforeStart);
}

void NetworkDriver::_on_banner() {
  // A controller answers in order: the "?" it answered came before its banner, the rest
  // its reset dropped, and no report will pair with them.
  _status_asks.clear();
  const bool late = reset_state() == ResetState::Ready && _resets_unanswered > 0;
  if (_resets_unanswered > 0) --_resets_unanswered;
  if (!late && _reset_state != ResetState::Ready) {
    // An answer in time. Ready once every reset written is answered; otherwise the wait
    // starts again from this banner. While a 0x18 is being written its end decides.
    if (_reset_state == ResetState::Waiting) {
      if (_resets_unanswered == 0) {
        _become_ready();
      } else {
        _wait_from_now();
      }
    }
    return;
  }
  // Late (the wait had ended) or unasked: whatever was written since the controller began
  // its reset is gone with its buffers.
  _on_controller_reset();
  if (late && _resets_unanswered > 0) _wait_from_now();  // more answers owed: lines wait again
  if (job_running() && !_job_awaits_start) {  // a job that wrote nothing yet goes on
    _say("error: controller reset - job stopped");
    _job_cancel_note.clear();
    _job_task.cancel();
  }
  if (late && std::exchange(_m5_unconfirmed, false)) _write_m5_again();
}

// ---- the link's own timer ----------------------------------------------------------------

namespace {

bool is_homing(const std::string& s) { return s.rfind("Home", 0) == 0 || s.rfind("Homing", 0) == 0; }
bool is_busy_state(const std::string& s) { return s == "Home" || s == "Door" || s == "Jog" || s == "Run" || s == "Hold"; }

async::Awaitable<void> liveness_watch_body(std::shared_ptr<NetworkDriver> d, uint64_t gen) {
  auto live = [&] { return d->connected && d->_link_gen == gen && !d->_stopped_answering; };
  while (live()) {
    co_await async::sleep_for(timings().liveness_tick);
    if (!live()) co_return;
    // A running job's state word follows the controller, whoever else asks for reports.
    const double now = monotonic_s();
    const double poll_s = to_seconds(timings().job_report_poll);
    if (d->job_running() && now - std::max(d->_last_status_ts, d->_job_report_ask) >= poll_s &&
        d->reset_state() == ResetState::Ready) {
      d->_job_report_ask = now;
      try {
        co_await d->send_command("?");
      } catch (...) {
        if (async::is_cancellation(std::current_exception())) throw;
      }
      if (!live()) co_return;
    }
    if (co_await d->_check_liveness()) co_return;
  }
}

}  // namespace

std::string NetworkDriver::_silence_note() const {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", _last_rx_ts > 0 ? monotonic_s() - _last_rx_ts : 0.0);
  return std::string("the controller stopped answering (nothing received for ") + secs + " s)";
}

void NetworkDriver::_start_liveness_watch() {
  _liveness_task.cancel();
  _liveness_miss_count = 0;
  _job_report_ask = 0.0;
  _liveness_task = async::spawn(liveness_watch_body(shared_from_this(), ++_link_gen), "liveness");
}

async::Awaitable<bool> NetworkDriver::_check_liveness() {
  auto self = shared_from_this();
  const auto& t = timings();
  if (!connected || _stopped_answering) co_return false;
  const std::string state = _machine_state.empty() ? std::string("Unknown") : _machine_state;
  if (is_homing(state)) {  // a homing cycle may keep a controller quiet for long
    _liveness_miss_count = 0;
    co_return false;
  }
  if (_last_rx_ts <= 0 || monotonic_s() - _last_rx_ts <= t.liveness_stale_s) co_return false;
  const uint64_t gen = _link_gen;
  const ProbeResult r = co_await probe_alive(t.liveness_probe_timeout_s);
  if (!connected || _stopped_answering || gen != _link_gen) co_return false;
  // Another probe of this link runs: it counts, this one does not.
  if (r == ProbeResult::Skipped) co_return false;
  if (r == ProbeResult::Alive) {
    _liveness_miss_count = 0;
    co_return false;
  }
  // Misses count only in a row: the reader sets the count back to 0 on any line, so an
  // answer that comes after its probe gave up still keeps the link.
  ++_liveness_miss_count;
  const bool busy = is_busy_state(state) || job_running();
  if (_liveness_miss_count < (busy ? t.liveness_misses_busy : t.liveness_misses_idle)) co_return false;
  _stopped_answering = true;
  std::string note = _silence_note();
  note[0] = 'T';
  _say(note + ": the link is dropped");
  try {
    co_await disconnect();
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
  co_return true;
}

// ---- completion monitor ------------------------------------------------------------------



async::Awaitable<RunOutcome> NetworkDriver::_wait_for_run_then_idle(double run_timeout_s, double idle_timeout_s) {
  auto self = shared_from_this();
  const double req_ts = _sd_run_requested_ts;
  const auto tick = timings().monitor_tick;
  const double tick_s = to_seconds(tick);
  auto sd_active = [&] {
    return req_ts > 0 && _sd_stream_connected_ts >= req_ts && _sd_stream_disconnected_ts < _sd_stream_connected_ts;
  };
  auto sd_finished = [&] {
    return req_ts > 0 && (_sd_stream_disconnected_ts >= req_ts || _sd_program_end_ts >= req_ts);
  };
  // Nothing else may be asking for status reports: ask at once, and again whenever none
  // came for a while. Reports from before the wait do not count.
  const double started = monotonic_s();
  bool polled = false;
  double last_poll = started;
  const double poll_s = to_seconds(timings().monitor_status_poll);
  auto poll_if_silent = [&]() -> async::Awaitable<void> {
    double now = monotonic_s();
    double last_report = _last_status_ts >= started ? _last_status_ts : 0.0;
    if (polled && now - std::max(last_report, last_poll) < poll_s) co_return;
    polled = true;
    last_poll = now;
    try {
      co_await send_command("?");
    } catch (...) {
      if (async::is_cancellation(std::current_exception())) throw;
    }
  };

  bool saw_active = still_working(_machine_state) || sd_active();
  if (!saw_active) {
    auto run_ticks = static_cast<int64_t>(run_timeout_s / tick_s);
    for (int64_t i = 0; i < run_ticks; ++i) {
      if (!connected) co_return RunOutcome::LinkLost;
      if (still_working(_machine_state) || sd_active()) {
        saw_active = true;
        break;
      }
      if (_machine_state == "Alarm") co_return RunOutcome::NotStarted;
      if (req_ts > 0 && _sd_run_error_ts >= req_ts) co_return RunOutcome::NotStarted;
      co_await poll_if_silent();
      co_await async::sleep_for(tick);
    }
    if (!saw_active) co_return RunOutcome::NotStarted;
  }
  int idle_stable = 0;
  auto idle_ticks = static_cast<int64_t>(idle_timeout_s / tick_s);
  for (int64_t i = 0; i < idle_ticks; ++i) {
    if (!connected) co_return RunOutcome::LinkLost;
    const std::string st = _machine_state;
    if (still_working(st) || sd_active()) {
      idle_stable = 0;
    } else if (st == "Alarm") {
      co_return RunOutcome::Alarm;
    } else if (sd_finished()) {
      co_return RunOutcome::Finished;
    } else if (st == "Idle") {
      if (++idle_stable >= 3) co_return RunOutcome::Finished;
    } else {
      idle_stable = 0;
    }
    co_await poll_if_silent();
    co_await async::sleep_for(tick);
  }
  co_return RunOutcome::TimedOut;
}

std::string NetworkDriver::_run_end_word(RunOutcome r) const {
  switch (r) {
    case RunOutcome::Finished:
      return {};
    case RunOutcome::NotStarted:
      return "error: SD run did not start (" +
             (_sd_run_error_line.empty() ? std::string("no active state/stream connect") : _sd_run_error_line) + ")";
    case RunOutcome::LinkLost:
      return kRunLinkLost;
    case RunOutcome::Alarm:
      return "error: SD run ended in Alarm";
    case RunOutcome::TimedOut:
      break;
  }
  return "error: SD run did not end in time";
}

async::Awaitable<void> NetworkDriver::_monitor_idle_and_done(double run_timeout_s, double idle_timeout_s) {
  auto self = shared_from_this();
  _job_cancel_note.clear();
  try {
    RunOutcome r = co_await _wait_for_run_then_idle(run_timeout_s, idle_timeout_s);
    if (r == RunOutcome::Finished) {
      _job_progress_pct = 100.0;
      response_queue.push("[JOB:done]");
    } else {
      _say(_run_end_word(r));
      response_queue.push("[JOB:cancelled]");
    }
  } catch (...) {
    if (!async::is_cancellation(std::current_exception())) throw;
    if (const std::string note = std::exchange(_job_cancel_note, {}); !note.empty()) _say("Job cancelled: " + note);
    response_queue.push("[JOB:cancelled]");
  }
}

namespace {
async::Awaitable<void> monitor_task(std::shared_ptr<NetworkDriver> d, uint64_t token) {
  struct End {
    std::shared_ptr<NetworkDriver> d;
    uint64_t token;
    ~End() { d->_end_job_task(token); }
  } end{d, token};
  co_await d->_monitor_idle_and_done(timings().monitor_run_timeout_s, timings().monitor_idle_timeout_s);
}
}  // namespace

namespace {
async::Awaitable<void> state_follow_body(std::shared_ptr<NetworkDriver> d) {
  const auto poll = timings().monitor_status_poll;
  while (d->connected && !d->job_running() && still_working(d->_machine_state)) {
    co_await d->_wait_until_ready();  // a controller in its reset answers nothing
    const double asked = monotonic_s();
    try {
      co_await d->send_command("?");
    } catch (...) {
      if (async::is_cancellation(std::current_exception())) throw;
      co_return;
    }
    co_await async::sleep_for(poll);
    if (d->job_running()) co_return;
    if (d->_last_status_ts < asked) {
      d->_machine_state = "Unknown";  // unanswered: the old word no longer says anything
      co_return;
    }
  }
}
}  // namespace

void NetworkDriver::_start_state_follow() {
  if (_state_follow_task.valid() && !_state_follow_task.done()) return;
  _state_follow_task = async::spawn(state_follow_body(shared_from_this()), "state-follow");
}

void NetworkDriver::_start_monitor() {
  uint64_t token = _new_job_token();
  _set_job_task(async::spawn(monitor_task(shared_from_this(), token), "sd-monitor"), token);
}

}  // namespace views::CutNetworkView
