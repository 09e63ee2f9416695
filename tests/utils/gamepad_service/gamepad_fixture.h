#pragma once
// Shared set-up for the gamepad service tests: a hand-stepped clock, a recording stand-in
// for the machine connections, and an SDL virtual joystick the tests move.
#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/async/async.h"
#include "utils/gamepad_service/gamepad_service.h"

namespace gamepad_test {

namespace gs = gamepad_service;

inline Json snapshot(bool connected, const char* state, bool job = false) {
  return Json{{"connected", connected}, {"machine_state", state}, {"job_running", job}, {"job_paused", false}};
}

// Both machine connections as the service sees them; every send and event is logged as
// "net-cmd:", "ser-cmd:", "ser-raw:" or "event:" followed by the text.
struct FakeMachine {
  Json net = snapshot(false, "Unknown");
  Json ser = snapshot(true, "Idle");
  bool ok = true;
  bool throw_on_event = false;
  int net_snapshots = 0, ser_snapshots = 0;
  std::vector<std::string> log;

  void install() {
    gs::MachineOps o;
    o.network_snapshot = [this] { ++net_snapshots; return net; };
    o.serial_snapshot = [this] { ++ser_snapshots; return ser; };
    o.network_send_command = [this](Json t) -> async::Awaitable<gs::SendResult> { co_return record("net-cmd:", t); };
    o.serial_send_command = [this](Json t) -> async::Awaitable<gs::SendResult> { co_return record("ser-cmd:", t); };
    o.serial_send_raw = [this](Json t) -> async::Awaitable<gs::SendResult> { co_return record("ser-raw:", t); };
    o.push_event_line = [this](const std::string& line) {
      if (throw_on_event) throw std::runtime_error("queue gone");
      log.push_back("event:" + line);
    };
    gs::set_machine_ops(std::move(o));
  }
  gs::SendResult record(const char* kind, const Json& t) {
    log.push_back(kind + t.get<std::string>());
    if (ok) return {true, std::nullopt};
    return {false, std::string("Buffer timeout")};
  }
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

inline const std::string kCancel = "ser-raw:\xC2\x85";

// An SDL virtual joystick; values apply at the next joystick update.
class VirtualPad {
 public:
  VirtualPad(int axes, int buttons, int hats, const char* name = "Virtual Pad") {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = static_cast<Uint16>(axes);
    d.nbuttons = static_cast<Uint16>(buttons);
    d.nhats = static_cast<Uint16>(hats);
    d.name = name;
    index_ = SDL_JoystickAttachVirtualEx(&d);
    if (index_ < 0) throw std::runtime_error(SDL_GetError());
    joy_ = SDL_JoystickOpen(index_);
    if (!joy_) throw std::runtime_error(SDL_GetError());
  }
  ~VirtualPad() { unplug(); }
  void button(int i, bool down) { SDL_JoystickSetVirtualButton(joy_, i, down ? 1 : 0); }
  void axis(int i, Sint16 v) { SDL_JoystickSetVirtualAxis(joy_, i, v); }
  void hat(int i, Uint8 v) { SDL_JoystickSetVirtualHat(joy_, i, v); }
  void unplug() {
    if (!joy_) return;
    SDL_JoystickClose(joy_);
    joy_ = nullptr;
    SDL_JoystickDetachVirtual(index_);
  }

 private:
  int index_ = -1;
  SDL_Joystick* joy_ = nullptr;
};

// A stick position as the raw SDL value of a fraction of full scale.
inline Sint16 raw(double fraction) { return static_cast<Sint16>(fraction * 32768.0 >= 32767 ? 32767 : fraction * 32768.0); }

template <class T>
T run(async::Awaitable<T> a) {
  return async::run_main_value(std::move(a));
}
inline void run(async::Awaitable<void> a) { async::run_main(std::move(a)); }

// The normalised defaults of the settings section.
inline Json default_settings() {
  Json buttons = Json::object();
  const std::pair<const char*, int> b[] = {{"play", 0},      {"pause", 1},      {"focus_toggle", 2}, {"origin", 3},
                                           {"origin_here", 8}, {"probe_z", 9},    {"step_down", 4},    {"step_up", 5},
                                           {"home", 7},      {"dpad_up", 12},   {"dpad_down", 13},   {"dpad_left", 14},
                                           {"dpad_right", 15}};
  for (const auto& [k, i] : b) buttons[k] = Json{{"index", i}, {"modifier", false}};
  return Json{{"deadzone", 0.15},
              {"modifier", {{"index", 6}}},
              {"axes",
               {{"jog_x", {{"index", 0}, {"inverted", false}}},
                {"jog_y", {{"index", 1}, {"inverted", true}}},
                {"jog_z", {{"index", 3}, {"inverted", true}}}}},
              {"buttons", buttons}};
}

// A service with a clock the test steps by hand (starting far from zero, as a monotonic
// clock does) and the fake machine installed.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.install();
    gs::set_settings_loader([this] { return settings; });
    gs::Timings t;
    t.clock_ms = [this] { return now; };
    svc = std::make_unique<gs::GamepadService>(t);
  }
  void TearDown() override {
    pad.reset();
    svc->_shutdown_backend();
    svc.reset();
    gs::set_machine_ops({});
    gs::set_settings_loader({});
  }
  void advance_ms(double ms) { now += ms; }
  // Takes `settings` into the service at once.
  void reload_settings() {
    advance_ms(1000);
    svc->_refresh_config_if_needed();
  }

  // Opens the backend and a pad with the given shape as device 0.
  void plug(int axes = 6, int buttons = 16, int hats = 1) {
    ASSERT_TRUE(svc->_init_backend()) << svc->last_error;
    pad = std::make_unique<VirtualPad>(axes, buttons, hats);
    svc->_refresh_joystick();
    ASSERT_TRUE(svc->connected) << svc->last_error;
  }
  // One pass as the run loop makes it: device refresh, then the poll.
  void poll() {
    svc->_refresh_joystick();
    run(svc->_poll_once());
  }

  double now = 1e6;  // ms
  Json settings = default_settings();
  FakeMachine machine;
  std::unique_ptr<gs::GamepadService> svc;
  std::unique_ptr<VirtualPad> pad;
};

}  // namespace gamepad_test
