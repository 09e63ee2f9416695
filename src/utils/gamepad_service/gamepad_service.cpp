/*
 * Runs a background task that owns the SDL joystick backend from start-up to shutdown. Each pass
 * reloads the settings when they are due, opens or drops the joystick, polls it if one is
 * connected and test mode is off, then sleeps. The public fields and state() report what the last
 * pass found, and update_state() changes the jog step and mode flags that the task shares. stop()
 * sets a flag and waits for the task, which closes the device before it ends.
 */
#include "utils/gamepad_service/gamepad_service.h"

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "platform/logging/logging.h"
#include "common/pyvalue.h"
#include "utils/gamepad_service/internal.h"

namespace gamepad_service {

using detail::js;
using detail::sdl_error;

namespace {

// A function-local static is created on first use, so a loader can be registered from another
// file's static initialisation whatever the order.
SettingsLoader& loader_slot() {
  static SettingsLoader l;
  return l;
}

// Wall-clock time, for the timestamp shown to clients. It can jump when the system clock is set,
// so intervals are measured with monotonic_ms() instead.
int64_t wall_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

}  // namespace

// SDL keeps a single current error message, so call this right after the failing call, before
// another SDL call can change it.
std::string detail::sdl_error(const char* what) {
  const char* e = SDL_GetError();
  return std::string(what) + ": " + (e && *e ? e : "unknown error");
}

double monotonic_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The constructor loads the settings once, so a loader set after that takes effect only at a
// periodic refresh.
void set_settings_loader(SettingsLoader loader) { loader_slot() = std::move(loader); }

Json _load_gamepad_settings() {
  if (!loader_slot()) return Json::object();
  return loader_slot()();
}

// An empty clock is replaced by the monotonic one, which lets the rest of the code call clock_ms
// without a check.
GamepadService::GamepadService(Timings timings) : timings_(std::move(timings)), _config(_load_gamepad_settings()) {
  if (!timings_.clock_ms) timings_.clock_ms = monotonic_ms;
}

GamepadService::~GamepadService() {
  // The task refers to this object; a service dies only after stop() or with the loop.
  if (_task.valid() && !_task.done()) _task.cancel();
}

bool GamepadService::is_started() const { return _task.valid() && !_task.done(); }

// Does nothing while a task is running, so two loops never share one joystick. The stop flag is
// cleared before the spawn; left set by an earlier stop(), it would end the new loop before its
// first pass.
void GamepadService::start() {
  if (is_started()) return;
  _stop = false;
  _task = async::spawn(_run(), "gamepad-service");
}

async::Awaitable<void> GamepadService::stop() {
  // The loop tests this flag between passes, so the wait lasts until the current pass and its
  // pause are over.
  _stop = true;
  if (!_task.valid()) co_return;
  async::Task t = _task;
  try {
    co_await t.wait();
  } catch (...) {
    // the task's own failure or cancellation is not the caller's
  }
  _task = async::Task();
}

async::Awaitable<void> GamepadService::_run() {
  // The caller of start() finishes its turn first (a route replies with the state as it was).
  co_await async::sleep_for(async::Duration::zero());
  // When the backend cannot start, the task simply ends. is_started() is then false, so a later
  // start() tries again.
  if (!_init_backend()) co_return;
  // The exception is held so that the backend is shut down on every way out of the loop.
  // Cancellation is rethrown after that, while other failures are recorded in last_error and the
  // task ends normally.
  std::exception_ptr failure;
  try {
    while (!_stop) {
      _refresh_config_if_needed();
      _refresh_joystick();
      // Test mode skips only the polling; the joystick is still opened and tracked, so state()
      // stays current.
      if (connected && _joystick && !_test_mode) co_await _poll_once();
      co_await async::sleep_for(timings_.pass_pause);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !async::is_cancellation(failure)) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      last_error = e.what();
    } catch (...) {
      last_error = "unknown error";
    }
    applog::get()->warn("Gamepad service stopped unexpectedly: {}", last_error);
  }
  _shutdown_backend();
  if (failure && async::is_cancellation(failure)) std::rethrow_exception(failure);
}

bool GamepadService::_init_backend() {
  try {
    // The final 0 keeps a value already present in the environment.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_Init(0) != 0) throw std::runtime_error(sdl_error("SDL_Init"));
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
      // The message is copied before SDL_Quit(), which may clear it.
      std::string err = sdl_error("SDL_InitSubSystem");
      SDL_Quit();
      throw std::runtime_error(err);
    }
    _backend = true;
    available = true;
    last_error.clear();
    return true;
  } catch (const std::exception& e) {
    available = false;
    connected = false;
    last_error = std::string("SDL2 joystick backend unavailable: ") + e.what();
    applog::get()->info("Gamepad backend disabled: {}", last_error);
    return false;
  }
}

void GamepadService::_shutdown_backend() {
  // The device is closed before its subsystem is shut down, since the handle is not valid
  // afterwards. The _backend flag makes a second call harmless.
  if (_joystick) SDL_JoystickClose(js(_joystick));
  _joystick = nullptr;
  connected = false;
  if (_backend) {
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    SDL_Quit();
    _backend = false;
  }
}

void GamepadService::_refresh_config_if_needed() {
  double now = timings_.clock_ms() / 1000.0;
  if (now - _last_cfg_check < timings_.settings_refresh_s) return;
  // Set before the load, so a loader that throws is not called again on every pass but waits a
  // full interval.
  _last_cfg_check = now;
  try {
    _config = _load_gamepad_settings();
  } catch (...) {
    // the previous settings stay in force; the next try comes a second later
  }
}

void GamepadService::_refresh_joystick() {
  if (!_backend) return;
  SDL_JoystickUpdate();
  try {
    int count = SDL_NumJoysticks();
    if (count < 0) throw std::runtime_error(sdl_error("SDL_NumJoysticks"));
    if (count <= 0) {
      _set_disconnected();
      return;
    }
    if (!_joystick) {
      // Only the device at index 0 is opened, and it is kept across passes until
      // _set_disconnected() closes it.
      SDL_Joystick* j = SDL_JoystickOpen(0);
      if (!j) throw std::runtime_error(sdl_error("SDL_JoystickOpen"));
      _joystick = j;
      connected = true;
      const char* name = SDL_JoystickName(j);
      device_name = name && *name ? name : "Gamepad";
      last_seen_ts_ms = wall_ms();
      last_error.clear();
      return;
    }
    connected = true;
    last_seen_ts_ms = wall_ms();
  } catch (const std::exception& e) {
    _set_disconnected(std::string("joystick error: ") + e.what());
  }
}

// Also runs on each pass without a device, so it has to work when nothing is open. An empty error
// leaves last_error alone, so an earlier message stays readable after the device has gone.
void GamepadService::_set_disconnected(const std::string& error) {
  if (_joystick) SDL_JoystickClose(js(_joystick));
  _joystick = nullptr;
  _held_buttons.clear();  // a button already down at the next open counts as a new press
  connected = false;
  device_name.clear();
  if (!error.empty()) last_error = error;
}

Json GamepadService::state() const {
  return Json{{"available", available},
              {"connected", connected},
              {"device_name", device_name},
              {"last_error", last_error},
              {"last_seen_ts_ms", last_seen_ts_ms},
              {"started", is_started()},
              {"jog_step_index", _jog_step_idx},
              {"jog_step_mm", _current_jog_step_mm()},
              {"focus_laser_on", _focus_laser_on},
              {"test_mode", _test_mode}};
}

Json GamepadService::update_state(const Json& payload) {
  // A payload that is not an object changes nothing, and within an object absent keys keep their
  // values. The reply is the full state in either case.
  if (!payload.is_object()) return state();
  if (payload.contains("focus_laser_on")) _focus_laser_on = pyvalue::truthy(payload["focus_laser_on"]);
  if (payload.contains("test_mode")) _test_mode = pyvalue::truthy(payload["test_mode"]);
  // A step in millimetres wins over an index when both are sent.
  if (payload.contains("jog_step_mm")) {
    _set_jog_step_mm(payload["jog_step_mm"]);
  } else if (payload.contains("jog_step_index")) {
    const Json& v = payload["jog_step_index"];
    int64_t idx = _jog_step_idx;
    if (v.is_boolean()) {
      idx = v.get<bool>() ? 1 : 0;
    } else if (v.is_number()) {
      double d = v.get<double>();
      // clamped before the cast: a double beyond int64 has no integer form here
      if (std::isfinite(d)) idx = static_cast<int64_t>(std::clamp(std::trunc(d), -1.0, 4.0));
    } else if (v.is_string()) {
      if (auto p = pyvalue::try_parse_int(v.get_ref<const std::string&>())) idx = *p;
    }
    // Brings every form into 0 to 3: the number 7.9 is truncated to 7, clamped to 4 above and ends
    // as 3, and -2.5 ends as 0. NaN, infinity and text that is not an integer keep the current
    // index.
    _jog_step_idx = static_cast<int>(std::clamp<int64_t>(idx, 0, 3));
  }
  return state();
}

}  // namespace gamepad_service
