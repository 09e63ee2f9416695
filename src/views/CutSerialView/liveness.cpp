// The server's own watch over every open serial link: a controller that falls silent, or never
// starts, is found whether or not a page asks for the state, and as soon with many pages as
// with none.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/logging/logging.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/CutSerialView/internal.h"

namespace views::CutSerialView::detail {

namespace {

double seconds(async::Duration d) { return std::chrono::duration<double>(d).count(); }

async::Task& watch_task() {
  static async::Task t;
  return t;
}

bool homing_word(const std::string& word) { return word.rfind("Home", 0) == 0; }  // covers "Homing" too

// "$H" (GRBL takes "$h" too) and a single axis's "$HX" of grblHAL.
bool starts_homing(const std::string& line) {
  return line.size() >= 2 && line[0] == '$' && std::toupper(static_cast<unsigned char>(line[1])) == 'H';
}

// How long the controller may stay silent before its link counts as dead. GRBL answers "?"
// at once in every state but homing, so a healthy controller is never silent for long: the
// limit is seconds past any late answer or slow report. It is longer while lines wait for
// answers, a job runs or the machine moves (a controller busy with a move may write its
// reports late), longer still while a homing cycle waits for its answer (GRBL answers
// nothing meanwhile), and a dwell waiting for its answer adds its seconds.
double allowed_silence(SerialLink& L) {
  std::string oldest;
  bool booked = false;
  {
    std::lock_guard<std::mutex> g(L._lock);
    if (!L._tx_lines.empty()) {
      booked = true;
      oldest = L._tx_lines.front().text;
    }
  }
  const std::string word = L._machine_state.get();
  const bool moving = word == "Run" || word == "Hold" || word == "Jog" || word == "Door" || homing_word(word);
  const bool busy = booked || L._job_running || job_active(L) || moving;
  double limit = seconds(busy ? timings().silence_busy : timings().silence_idle);
  if (homing_word(word) || starts_homing(oldest)) limit = std::max(limit, seconds(timings().homing_silence));
  return limit + dwell_seconds(oldest);
}

// Closes a link whose controller is gone, saying why: a running job ends with "Job
// cancelled: " and `cause`; without one the event stream says it.
void drop_link(SerialLink& L, const std::string& cause) {
  if (!L.connected()) return;
  std::string said = cause;
  said[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(said[0])));
  if (L._job_running) {
    applog::get()->warn("Serial port {}: {}", L.port_text(), said);
  } else {
    L.post_note(said);
  }
  {
    std::lock_guard<std::mutex> g(L._lock);
    if (auto ser = L._ser.get(); ser && ser->is_open()) link_lost_locked(L, ser, cause);
    L._ser.set(nullptr);
    L._port_name.set(std::nullopt);
  }
  set_buffer_event(L);  // a job waiting on the link ends at once, saying why
}

std::string not_started_cause(const SerialLink& L) {
  const double waited = seconds(timings().start_wait);
  if (!L._started_once.load())
    return fmt::format("the controller never started: no start-up banner and no answer to a status request in {:.1f} s "
                       "after its port opened, and its port was closed",
                       waited);
  return fmt::format("the controller did not start again after its reset: no start-up banner and no answer to a status "
                     "request in {:.1f} s, and its port was closed",
                     waited);
}

async::Awaitable<void> watch_links() {
  for (;;) {
    co_await async::sleep_for(timings().liveness_tick);
    try {
      watch_link(single());
      // A copy: a drop may end a job whose end changes nothing here, but the registry can
      // change while a link is looked at.
      const auto drivers = _fleet_serial_drivers();
      for (const auto& [id, d] : drivers) watch_link(*d);
    } catch (const std::exception& e) {
      applog::get()->error("Serial liveness watch: {}", e.what());
    }
  }
}

}  // namespace

void watch_link(SerialLink& L) {
  if (!L.connected()) return;
  const double now = monotonic_s();
  if (L._reset_awaiting_banner.load()) {
    // Starting: GRBL answers nothing until it greets, and its reader asks meanwhile. Silence
    // then is no sign of a dead controller, only a start that never comes is.
    if (now - L._reset_since.load() >= seconds(timings().start_wait)) drop_link(L, not_started_cause(L));
    return;
  }
  const double silent = now - L._last_rx_ts.load();
  if (silent <= seconds(timings().liveness_stale)) return;
  if (now - L._liveness_probe_ts >= seconds(timings().probe_timeout)) {
    L._liveness_probe_ts = now;
    try {
      write_status_request(L);
    } catch (...) {
      // a failed write leaves the link as silent as it was
    }
    ++L._liveness_miss_count;  // the reader sets it back to 0 at the next line
  }
  if (L._liveness_miss_count.load() >= 2 && silent >= allowed_silence(L)) drop_link(L, kStoppedAnswering);
}

void ensure_liveness_watch() {
  auto& t = watch_task();
  if (t.valid() && !t.done() && !t.cancelled()) return;
  t = async::spawn(watch_links(), "serial-liveness");
}

void stop_liveness_watch() {
  watch_task().cancel();
  watch_task() = async::Task();
}

}  // namespace views::CutSerialView::detail
