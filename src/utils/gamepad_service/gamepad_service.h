#pragma once
// The background gamepad service: one SDL joystick kept open, settings re-read at most once
// a second, one poll task on the loop ("gamepad-service"). This file holds the service's
// life (start, stop, state); the poll of the inputs is a step of its own.
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.h"
#include "platform/async/async.h"

namespace gamepad_service {

inline constexpr double ANALOG_THRESH = 0.08;
inline constexpr int ANALOG_SEND_MS = 40;
inline constexpr double ANALOG_MIN_STEP_MM = 0.1;
inline constexpr double ANALOG_MAX_STEP_MM = 2.4;
inline constexpr double ANALOG_Z_MAX_STEP_MM = 1.1;
inline constexpr int ANALOG_MIN_FEED = 450;
inline constexpr int ANALOG_MAX_FEED = 3800;
inline constexpr double ANALOG_TURN_CANCEL_DOT = 0.35;
inline constexpr int ANALOG_CANCEL_COOLDOWN_MS = 90;
inline constexpr int BUTTON_REPEAT_MS = 150;
inline constexpr int DPAD_FEED = 1800;
inline constexpr double JOG_STEP_MM_VALUES[4] = {0.1, 1.0, 10.0, 50.0};

struct Timings {
  async::Duration pass_pause = std::chrono::milliseconds(30);
  double settings_refresh_s = 1.0;
};

// The gamepad settings loader (the settings module's `load_gamepad_settings`); wired at
// assembly. Until then the service works with an empty settings record.
using SettingsLoader = std::function<Json()>;
void set_settings_loader(SettingsLoader loader);
Json _load_gamepad_settings();

class GamepadService {
 public:
  // Reads the gamepad settings once (an error reaches the caller); opens nothing.
  explicit GamepadService(Timings timings = {});
  ~GamepadService();
  GamepadService(const GamepadService&) = delete;
  GamepadService& operator=(const GamepadService&) = delete;

  // On the loop: creates the poll task unless it runs already.
  void start();
  // Sets the stop flag and waits for the task to end; never raises for the task's failure.
  async::Awaitable<void> stop();
  bool is_started() const;
  // A fresh GamepadState record (ten keys, fixed order).
  Json state() const;
  Json update_state(const Json& payload);

  bool available = false;
  bool connected = false;
  std::string device_name;
  std::string last_error;
  int64_t last_seen_ts_ms = 0;

  const Json& config() const { return _config; }

 private:
  async::Awaitable<void> _run();
  bool _init_backend();
  void _shutdown_backend();
  void _refresh_config_if_needed();
  void _refresh_joystick();
  void _set_disconnected(const std::string& error = {});
  async::Awaitable<void> _poll_once();
  void _set_jog_step_mm(const Json& value);
  double _current_jog_step_mm() const;

  Timings timings_;
  async::Task _task;
  bool _stop = false;
  bool _backend = false;
  void* _joystick = nullptr;  // SDL_Joystick*
  Json _config;
  double _last_cfg_check = 0.0;
  int _jog_step_idx = 2;
  bool _focus_laser_on = false;
  bool _test_mode = false;
};

}  // namespace gamepad_service
