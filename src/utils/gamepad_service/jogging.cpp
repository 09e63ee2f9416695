// Step jogs from the d-pad, analog jogs from the sticks, and the step-size table.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/pyvalue.h"
#include "utils/gamepad_service/gamepad_service.h"

namespace gamepad_service {

// Clamps to 0..1 and squares, which gives finer control near the centre: half deflection yields
// 0.25 of the range, full deflection all of it.
double GamepadService::_curve01(double v) {
  double c = std::max(0.0, std::min(1.0, v));
  return c * c;
}

// Rounds to three decimals and drops trailing zeros: 2.4 becomes "2.4" and 10 becomes "10". A
// value that rounds to zero, such as 0.0004, gives nullopt, so the caller can leave that axis out.
std::optional<std::string> GamepadService::_fmt_jog_value(double v) {
  // to_chars: correctly rounded and always with a point, whatever the locale.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  if (res.ec != std::errc()) return std::nullopt;
  std::string s(buf, res.ptr);
  if (s == "0.000" || s == "-0.000") return std::nullopt;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

double GamepadService::_current_jog_step_mm() const { return JOG_STEP_MM_VALUES[_jog_step_idx]; }

// Picks the nearest table entry; a value that cannot be read as a number leaves the step as it
// was. 5.5 is equally far from 1.0 and 10.0 and selects 1.0.
void GamepadService::_set_jog_step_mm(const Json& value) {
  auto v = pyvalue::try_to_float(value);
  if (!v) return;
  int best = 0;  // ties, and a NaN that compares with nothing, keep the earlier entry
  for (int i = 1; i < 4; ++i)
    if (std::fabs(JOG_STEP_MM_VALUES[i] - *v) < std::fabs(JOG_STEP_MM_VALUES[best] - *v)) best = i;
  _jog_step_idx = best;
}

// Stops at both ends of the table instead of wrapping round, which keeps the index valid for the
// unchecked lookup in _current_jog_step_mm.
void GamepadService::_cycle_step(int direction) {
  _jog_step_idx = direction > 0 ? std::min(3, _jog_step_idx + 1) : std::max(0, _jog_step_idx - 1);
}

async::Awaitable<bool> GamepadService::_send_step_jog(std::string axis, std::string direction) {
  std::string name = pyvalue::upper(axis);
  if (name != "X" && name != "Y" && name != "Z") co_return false;
  std::string sign = direction == "+" ? "" : "-";
  // The dereference relies on every table step being at least 0.001 mm; a smaller entry would
  // format to nullopt.
  std::string line = "$J=G21 G91 " + name + sign + *_fmt_jog_value(_current_jog_step_mm()) + " F" +
                     std::to_string(DPAD_FEED);
  co_return co_await _send_machine_line(std::move(line));
}

async::Awaitable<void> GamepadService::_send_analog_jog(double lx, double ly, double rz) {
  Json snap = _machine_snapshot();
  if (!pyvalue::truthy(snap.value("connected", Json(false))) || pyvalue::truthy(snap.value("job_running", Json(false)))) {
    // Forgetting the last vector means no jog cancel is sent for motion that predates the
    // disconnect or the job.
    _last_analog_vector = AnalogVector{};
    co_return;
  }
  Json word = snap.value("machine_state", Json());
  if (word != "Jog" && word != "Idle") co_return;
  const double now = now_ms();
  if (now - _last_analog_jog_at < ANALOG_SEND_MS) co_return;

  const double xy_mag = std::min(1.0, std::hypot(lx, ly));
  const double z_mag = std::min(1.0, std::fabs(rz));
  const AnalogVector prev = _last_analog_vector;
  const bool cooled = now - _last_analog_cancel_at >= ANALOG_CANCEL_COOLDOWN_MS;

  // Sticks at rest cancel the motion still queued. Clearing the vector afterwards keeps later
  // passes from cancelling again.
  if (xy_mag < ANALOG_THRESH && z_mag < ANALOG_THRESH) {
    double prev_xy = std::hypot(prev.x, prev.y);
    double prev_z = std::fabs(prev.z);
    if ((prev_xy >= ANALOG_THRESH || prev_z >= ANALOG_THRESH) && cooled) {
      co_await _send_jog_cancel(snap);
      _last_analog_cancel_at = now;
    }
    _last_analog_vector = AnalogVector{};
    co_return;
  }

  const double prev_mag = std::hypot(prev.x, prev.y);
  if (prev_mag >= ANALOG_THRESH && xy_mag >= ANALOG_THRESH) {
    // Cosine of the angle between the old and new directions. Turning from (1, 0) to (0, 1) gives
    // 0 and cancels the old motion first; turning to (0.7, 0.7) gives about 0.71 and simply
    // continues.
    double dot = (prev.x * lx + prev.y * ly) / (prev_mag * xy_mag);
    if (dot < ANALOG_TURN_CANCEL_DOT && cooled) {
      co_await _send_jog_cancel(snap);
      _last_analog_cancel_at = now;
    }
  }

  // The gain is multiplied by the deflection again below. At lx = 0.5 it is 0.1 + 2.3 * 0.25 =
  // 0.675, so X moves about 0.34 mm, at feed 450 + 3350 * 0.25 = 1287.5, rounded to 1288.
  const double xy_gain = ANALOG_MIN_STEP_MM + (ANALOG_MAX_STEP_MM - ANALOG_MIN_STEP_MM) * _curve01(xy_mag);
  const double z_gain = ANALOG_MIN_STEP_MM + (ANALOG_Z_MAX_STEP_MM - ANALOG_MIN_STEP_MM) * _curve01(z_mag);
  const double d[3] = {lx * xy_gain, ly * xy_gain, rz * z_gain};
  std::string words;
  for (int i = 0; i < 3; ++i) {
    auto t = _fmt_jog_value(d[i]);
    if (!t) continue;
    if (!words.empty()) words += ' ';
    words += "XYZ"[i];
    words += *t;
  }
  if (words.empty()) co_return;
  const double motion_mag = std::max(xy_mag, z_mag);
  const int64_t feed =
      pyvalue::round_half_even(ANALOG_MIN_FEED + (ANALOG_MAX_FEED - ANALOG_MIN_FEED) * _curve01(motion_mag));
  bool ok = co_await _send_machine_line("$J=G21 G91 " + words + " F" + std::to_string(feed));
  // A line that was not accepted leaves time and vector untouched, so the next pass may try again
  // without waiting out the send spacing.
  if (ok) {
    _last_analog_jog_at = now;
    _last_analog_vector = AnalogVector{lx, ly, rz};
  }
}

}  // namespace gamepad_service
