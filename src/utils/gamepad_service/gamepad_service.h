#pragma once
// The background gamepad service: one SDL joystick kept open, settings re-read at most once
// a second, one poll task on the loop ("gamepad-service") that turns sticks, d-pad and
// buttons into jog lines, realtime commands and event lines for the live machine.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// Milliseconds of the monotonic clock.
double monotonic_ms();

struct Timings {
  async::Duration pass_pause = std::chrono::milliseconds(30);
  double settings_refresh_s = 1.0;
  // The monotonic clock in milliseconds; the settings refresh and every repeat, spacing and
  // cooldown rule read it, so tests step time by hand.
  std::function<double()> clock_ms = monotonic_ms;
};

// The gamepad settings loader (the settings module's `load_gamepad_settings`); wired at
// assembly. Until then the service works with an empty settings record.
using SettingsLoader = std::function<Json()>;
void set_settings_loader(SettingsLoader loader);
Json _load_gamepad_settings();

// (ok, error) of a direct send.
using SendResult = std::pair<bool, std::optional<std::string>>;
using SendFn = std::function<async::Awaitable<SendResult>(Json)>;

// The machine connections the service talks to, wired at assembly (the network API and the
// serial connection). An unset snapshot reads as disconnected, an unset send answers
// "Not connected", an unset event sink drops the line.
struct MachineOps {
  std::function<Json()> network_snapshot;
  SendFn network_send_command;
  std::function<Json()> serial_snapshot;
  SendFn serial_send_command;
  SendFn serial_send_raw;
  std::function<void(const std::string&)> push_event_line;
};
void set_machine_ops(MachineOps ops);

struct AnalogVector {
  double x = 0.0, y = 0.0, z = 0.0;
};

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
  // Every button, axis and hat of the open joystick as it reads now (no dead zone, no
  // inversion), with the service's header fields; sends nothing.
  Json raw_input_snapshot();

  bool available = false;
  bool connected = false;
  std::string device_name;
  std::string last_error;
  int64_t last_seen_ts_ms = 0;

  const Json& config() const { return _config; }

  // ---- the steps of one pass; public so tests can drive them one at a time ----------------
  bool _init_backend();
  void _shutdown_backend();
  void _refresh_config_if_needed();
  void _refresh_joystick();
  void _set_disconnected(const std::string& error = {});

  // One poll of the open joystick: sticks, d-pad, buttons, in a fixed order.
  async::Awaitable<void> _poll_once();
  double _axis_value(void* joy, const Json& axis_cfg) const;
  static bool _button_down(void* joy, const Json& btn_cfg);
  static bool _hat_direction_down(void* joy, const Json& hat_vec);
  bool _dpad_pressed(void* joy, const Json& btn_cfg, const std::string& key, bool modifier_active,
                     const Json& hat_vec);
  bool _button_pressed(void* joy, const Json& btn_cfg, const std::string& key, bool modifier_active = false);
  bool _button_pressed_on_down_edge(void* joy, const Json& btn_cfg, const std::string& key,
                                    bool modifier_active = false);

  // Machine actions: the live connection (network first, else serial) and what goes to it.
  static Json _machine_snapshot();
  async::Awaitable<bool> _send_machine_line(std::string line);
  async::Awaitable<bool> _send_realtime_command(std::string raw);
  async::Awaitable<void> _send_jog_cancel(Json snap);
  async::Awaitable<void> _handle_play_press();
  async::Awaitable<void> _handle_pause_press();
  void _emit_run_request();
  void _emit_gamepad_event(const std::string& kind);

  // Jogging.
  static double _curve01(double v);
  static std::optional<std::string> _fmt_jog_value(double v);
  double _current_jog_step_mm() const;
  void _set_jog_step_mm(const Json& step_mm);
  void _cycle_step(int direction);
  async::Awaitable<bool> _send_step_jog(std::string axis, std::string direction);
  async::Awaitable<void> _send_analog_jog(double lx, double ly, double rz);

  void* _joystick_handle() const { return _joystick; }
  const std::map<std::string, bool>& _held() const { return _held_buttons; }
  const AnalogVector& _analog_vector() const { return _last_analog_vector; }
  double _analog_jog_at() const { return _last_analog_jog_at; }
  double _analog_cancel_at() const { return _last_analog_cancel_at; }
  int _step_index() const { return _jog_step_idx; }
  bool _focus_on() const { return _focus_laser_on; }

 private:
  async::Awaitable<void> _run();
  double now_ms() const { return timings_.clock_ms(); }
  bool repeat_check(const std::string& key, double interval_ms);

  Timings timings_;
  async::Task _task;
  bool _stop = false;
  bool _backend = false;
  void* _joystick = nullptr;  // SDL_Joystick*
  Json _config;
  double _last_cfg_check = 0.0;
  std::map<std::string, double> _last_buttons;
  std::map<std::string, bool> _held_buttons;
  double _last_analog_jog_at = 0.0;
  double _last_analog_cancel_at = 0.0;
  AnalogVector _last_analog_vector;
  int _jog_step_idx = 2;
  bool _focus_laser_on = false;
  bool _test_mode = false;
};

}  // namespace gamepad_service
