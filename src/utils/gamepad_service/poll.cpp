// One poll of the open joystick, its input readers and the three press detectors; and the
// raw input snapshot the settings page shows.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/pyvalue.h"
#include "utils/gamepad_service/gamepad_service.h"
#include "utils/gamepad_service/internal.h"

namespace gamepad_service {

using detail::js;
using detail::member;
using detail::sdl_error;
using detail::section;

namespace {

// A settings index: empty values read as 0; a value that is no whole number raises.
int64_t cfg_index(const Json& entry) {
  Json v = member(entry, "index");
  if (!pyvalue::truthy(v)) return 0;
  return pyvalue::to_int(v);
}

// SDL reports a failed count as a negative number. Raising here keeps a failing device from
// passing for one without inputs.
int checked_count(int n, const char* what) {
  if (n < 0) throw std::runtime_error(sdl_error(what));
  return n;
}

// SDL axes are signed 16-bit, so the result runs from -1.0 to just under 1.0.
double axis_position(SDL_Joystick* j, int i) { return SDL_JoystickGetAxis(j, i) / 32768.0; }

// Up and right are positive. A diagonal sets both parts, so up and right together give (1, 1).
std::pair<int, int> hat_position(SDL_Joystick* j, int i) {
  Uint8 h = SDL_JoystickGetHat(j, i);
  int x = (h & SDL_HAT_RIGHT) ? 1 : (h & SDL_HAT_LEFT) ? -1 : 0;
  int y = (h & SDL_HAT_UP) ? 1 : (h & SDL_HAT_DOWN) ? -1 : 0;
  return {x, y};
}

// Only entries that ask for the modifier are held back; the others work whether or not it is down.
bool modifier_blocks(const Json& btn_cfg, bool modifier_active) {
  return pyvalue::truthy(member(btn_cfg, "modifier")) && !modifier_active;
}

// Ties a settings key and a hat position to the jog it causes. The rows are polled in table order.
struct DpadRow {
  const char* key;
  int hx, hy;
  const char* axis;
  const char* direction;
};
constexpr DpadRow kDpadRows[] = {
    {"dpad_up", 0, 1, "Y", "+"},
    {"dpad_down", 0, -1, "Y", "-"},
    {"dpad_left", -1, 0, "X", "-"},
    {"dpad_right", 1, 0, "X", "+"},
};

}  // namespace

double GamepadService::_axis_value(void* joy, const Json& axis_cfg) const {
  int64_t index = cfg_index(axis_cfg);
  bool inverted = pyvalue::truthy(member(axis_cfg, "inverted"));
  int n = checked_count(SDL_JoystickNumAxes(js(joy)), "SDL_JoystickNumAxes");
  if (index < 0 || index >= n) return 0.0;
  double value = axis_position(js(joy), static_cast<int>(index));
  Json dz = member(_config, "deadzone");
  double d = 0.15;
  if (pyvalue::truthy(dz)) d = pyvalue::try_to_float(dz).value_or(0.15);
  if (std::fabs(value) < d) value = 0.0;
  // Skipping zero avoids producing a negative zero.
  if (inverted && value != 0.0) value = -value;
  return value;
}

// An index beyond the device's buttons reads as not pressed, so settings made for a larger pad
// raise no error here.
bool GamepadService::_button_down(void* joy, const Json& btn_cfg) {
  int64_t index = cfg_index(btn_cfg);
  int n = checked_count(SDL_JoystickNumButtons(js(joy)), "SDL_JoystickNumButtons");
  if (index < 0 || index >= n) return false;
  return SDL_JoystickGetButton(js(joy), static_cast<int>(index)) == 1;
}

// Both parts must match on the same hat. A diagonal such as (1, 1) therefore matches none of the
// four d-pad rows and jogs nothing by hat.
bool GamepadService::_hat_direction_down(void* joy, const Json& hat_vec) {
  if (!hat_vec.is_array() || hat_vec.size() != 2) return false;
  int64_t tx = pyvalue::to_int(hat_vec[0]);
  int64_t ty = pyvalue::to_int(hat_vec[1]);
  int n = checked_count(SDL_JoystickNumHats(js(joy)), "SDL_JoystickNumHats");
  for (int i = 0; i < n; ++i) {
    auto [hx, hy] = hat_position(js(joy), i);
    if (hx == tx && hy == ty) return true;
  }
  return false;
}

// Time is stored only when a press is accepted, so refused polls do not push the next repeat back.
// With 150 ms, a press accepted at 1000 is refused at 1100 and accepted again at 1150. Releasing
// the button does not reset the time.
bool GamepadService::repeat_check(const std::string& key, double interval_ms) {
  double now = now_ms();
  auto it = _last_buttons.find(key);
  double last = it == _last_buttons.end() ? 0.0 : it->second;
  if (now - last < interval_ms) return false;
  _last_buttons[key] = now;
  return true;
}

bool GamepadService::_dpad_pressed(void* joy, const Json& btn_cfg, const std::string& key, bool modifier_active,
                                   const Json& hat_vec) {
  if (modifier_blocks(btn_cfg, modifier_active)) return false;
  // Either source counts, so the same row serves pads that report the d-pad as buttons and pads
  // that report it as a hat.
  bool by_button = _button_down(joy, btn_cfg);
  bool by_hat = _hat_direction_down(joy, hat_vec);
  if (!by_button && !by_hat) return false;
  // A held direction repeats no faster than its step travels at the d-pad feed, so motion
  // never queues up beyond what the operator holds.
  double travel_ms = _current_jog_step_mm() / DPAD_FEED * 60000.0;
  // At 1800 mm/min a 50 mm step takes about 1667 ms and a 10 mm step about 333 ms, which set the
  // interval; a 1 mm step takes 33 ms, so the 150 ms floor applies.
  return repeat_check(key, std::max<double>(BUTTON_REPEAT_MS, travel_ms));
}

// Fires again every BUTTON_REPEAT_MS while held. The repeat check comes last because it records
// the time, which only a button that is really down may do.
bool GamepadService::_button_pressed(void* joy, const Json& btn_cfg, const std::string& key, bool modifier_active) {
  if (modifier_blocks(btn_cfg, modifier_active)) return false;
  if (!_button_down(joy, btn_cfg)) return false;
  return repeat_check(key, BUTTON_REPEAT_MS);
}

// Fires once per press, however long the button is held. While the modifier is missing the button
// is recorded as up, so pressing the modifier with the button already down counts as a new press.
bool GamepadService::_button_pressed_on_down_edge(void* joy, const Json& btn_cfg, const std::string& key,
                                                  bool modifier_active) {
  if (modifier_blocks(btn_cfg, modifier_active)) {
    _held_buttons[key] = false;
    return false;
  }
  bool is_down = _button_down(joy, btn_cfg);
  auto it = _held_buttons.find(key);
  bool was_down = it != _held_buttons.end() && it->second;
  _held_buttons[key] = is_down;
  return is_down && !was_down;
}

async::Awaitable<void> GamepadService::_poll_once() {
  void* joy = _joystick;
  if (!joy) co_return;
  // A route may refresh the device while an action waits; a handle that changed meanwhile
  // is not read again in this poll.
  auto still_open = [this, joy] { return _joystick == joy; };
  // A copy, because the settings may be replaced while an action below waits; the whole poll then
  // works from one set.
  const Json cfg = _config;
  const Json axes = section(cfg, "axes");
  const Json buttons = section(cfg, "buttons");
  const Json modifier = section(cfg, "modifier");

  const bool mod = _button_down(joy, modifier);
  const double lx = _axis_value(joy, section(axes, "jog_x"));
  const double ly = _axis_value(joy, section(axes, "jog_y"));
  const double rz = _axis_value(joy, section(axes, "jog_z"));
  // Modifier and sticks are all read before this first wait, so these readings come from the same
  // handle.
  co_await _send_analog_jog(lx, ly, rz);

  for (const DpadRow& row : kDpadRows) {
    // Checked for each row, since the jog of the row before may have waited.
    if (!still_open()) co_return;
    const Json hat = Json::array({row.hx, row.hy});
    if (_dpad_pressed(joy, section(buttons, row.key), row.key, mod, hat)) co_await _send_step_jog(row.axis, row.direction);
  }
  if (!still_open()) co_return;
  // From here to the play button nothing waits, so the check above covers all these reads.
  for (const char* key : {"origin", "origin_here", "home"})
    if (_button_pressed(joy, section(buttons, key), key, mod)) _emit_gamepad_event(key);
  if (_button_pressed(joy, section(buttons, "step_down"), "step_down", mod)) _cycle_step(-1);
  if (_button_pressed(joy, section(buttons, "step_up"), "step_up", mod)) _cycle_step(1);
  // Needs the edge detector: a repeating press would flip the laser state every 150 ms while held.
  if (_button_pressed_on_down_edge(joy, section(buttons, "focus_toggle"), "focus_toggle", mod)) {
    _focus_laser_on = !_focus_laser_on;
    _emit_gamepad_event("focus_toggle");
  }
  if (_button_pressed(joy, section(buttons, "probe_z"), "probe_z", mod)) _emit_gamepad_event("probe_z");
  if (_button_pressed(joy, section(buttons, "play"), "play", mod)) co_await _handle_play_press();
  if (!still_open()) co_return;
  if (_button_pressed(joy, section(buttons, "pause"), "pause", mod)) co_await _handle_pause_press();
}

Json GamepadService::raw_input_snapshot() {
  Json out{{"available", available},
           {"connected", connected},
           {"started", is_started()},
           {"device_name", device_name},
           {"last_error", last_error},
           {"test_mode", _test_mode}};
  // The lists are created before the early returns, so a caller finds all six even without a
  // device.
  for (const char* k : {"buttons", "axes", "hats", "active_buttons", "active_axes", "active_hats"})
    out[k] = Json::array();
  if (!_backend) return out;
  _refresh_joystick();  // pumps the device events first
  if (!_joystick || !connected) return out;
  SDL_Joystick* j = js(_joystick);
  // A failed count reads as no inputs here, whereas the poll raises.
  int nb = std::max(0, SDL_JoystickNumButtons(j));
  for (int i = 0; i < nb; ++i) {
    bool pressed = SDL_JoystickGetButton(j, i) == 1;
    out["buttons"].push_back(Json{{"index", i}, {"pressed", pressed}});
    if (pressed) out["active_buttons"].push_back(i);
  }
  int na = std::max(0, SDL_JoystickNumAxes(j));
  for (int i = 0; i < na; ++i) {
    double v = axis_position(j, i);
    out["axes"].push_back(Json{{"index", i}, {"value", v}});
    // The 0.75 limit keeps light deflection out of the active list: 0.5 appears under "axes" only.
    if (std::fabs(v) >= 0.75) out["active_axes"].push_back(Json{{"index", i}, {"value", v}});
  }
  int nh = std::max(0, SDL_JoystickNumHats(j));
  for (int i = 0; i < nh; ++i) {
    auto [x, y] = hat_position(j, i);
    Json rec{{"index", i}, {"x", x}, {"y", y}};
    out["hats"].push_back(rec);
    if (x != 0 || y != 0) out["active_hats"].push_back(rec);
  }
  return out;
}

}  // namespace gamepad_service
