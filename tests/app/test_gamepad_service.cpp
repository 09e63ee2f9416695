/*
 * Runs a GamepadService through its life on a real event loop: idle state, start, stop, restart,
 * settings reload, joystick detection and state updates. The tests that need the loop hand the
 * service by reference to a coroutine, sleep for several passes of its task, and then read its
 * public fields. The settings loader is shared by the whole process, so a test that replaces it
 * puts an empty one back before it ends.
 */
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/async/async.h"
#include "utils/gamepad_service/gamepad_service.h"

namespace {

using gamepad_service::GamepadService;
using namespace std::chrono_literals;

// With a refresh of 0.02 s, the 80 ms sleeps below span about four settings loads.
gamepad_service::Timings fast() {
  gamepad_service::Timings t;
  t.pass_pause = 5ms;
  t.settings_refresh_s = 0.02;
  return t;
}

TEST(GamepadService, NewServiceReportsItsIdleState) {
  // The loader has to be in place before the service is built: the constructor itself loads the
  // settings, and lets the loader's exception out.
  gamepad_service::set_settings_loader([] { return Json{{"enabled", true}}; });
  GamepadService s;
  // Comparing the dumped text also fixes the order of the keys, which a reader of the state may
  // see.
  EXPECT_EQ(s.state().dump(),
            R"({"available":false,"connected":false,"device_name":"","last_error":"","last_seen_ts_ms":0,)"
            R"("started":false,"jog_step_index":2,"jog_step_mm":10.0,"focus_laser_on":false,"test_mode":false})");
  EXPECT_EQ(s.config(), Json({{"enabled", true}}));
  gamepad_service::set_settings_loader([]() -> Json { throw std::runtime_error("bad settings"); });
  EXPECT_THROW(GamepadService{}, std::runtime_error);
  gamepad_service::set_settings_loader({});
}

TEST(GamepadService, StartStopAndRestart) {
  GamepadService s(fast());
  async::run_main([](GamepadService& s) -> async::Awaitable<void> {
    co_await s.stop();  // before any start: returns at once
    EXPECT_FALSE(s.is_started());
    s.start();
    s.start();  // one task only
    EXPECT_TRUE(s.is_started());
    co_await async::sleep_for(30ms);
    EXPECT_TRUE(s.available) << s.last_error;
    EXPECT_TRUE(s.state()["started"].get<bool>());
    auto t0 = std::chrono::steady_clock::now();
    co_await s.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_FALSE(s.is_started());
    EXPECT_FALSE(s.connected);
    // Stopping clears connected but leaves available as it was.
    EXPECT_TRUE(s.available);
    co_await s.stop();  // a second stop returns at once
    s.start();
    EXPECT_TRUE(s.is_started());
    co_await s.stop();
  }(s));
}

TEST(GamepadService, SettingsAreReloadedWhileRunningAndAFailingLoadKeepsThePrevious) {
  int version = 0;
  bool fail = false;
  // The loader holds references to these two locals, so the running service sees a new value at
  // its next refresh. It is replaced before they go out of scope.
  gamepad_service::set_settings_loader([&]() -> Json {
    if (fail) throw std::runtime_error("not an object");
    return Json{{"v", version}};
  });
  GamepadService s(fast());
  async::run_main([](GamepadService& s, int& version, bool& fail) -> async::Awaitable<void> {
    s.start();
    version = 7;
    co_await async::sleep_for(80ms);
    EXPECT_EQ(s.config()["v"], 7);
    fail = true;
    // Time for about four failing loads; the value 7 from the last good one has to survive them.
    co_await async::sleep_for(80ms);
    EXPECT_EQ(s.config()["v"], 7);
    co_await s.stop();
  }(s, version, fail));
  gamepad_service::set_settings_loader({});
}

TEST(GamepadService, OpensTheFirstJoystickAndReportsItsName) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = 2;
  desc.nbuttons = 4;
  desc.name = "  Test Pad ";
  // The virtual pad is attached before the service starts, so it is already there at the first
  // look for joysticks.
  int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  GamepadService s(fast());
  async::run_main([](GamepadService& s) -> async::Awaitable<void> {
    s.start();
    co_await async::sleep_for(60ms);
    EXPECT_TRUE(s.connected) << s.last_error;
    // The name is passed on with its spaces, untrimmed.
    EXPECT_EQ(s.device_name, "  Test Pad ");
    EXPECT_GT(s.last_seen_ts_ms, 0);
    EXPECT_EQ(s.last_error, "");
    co_await s.stop();
    EXPECT_FALSE(s.connected);
  }(s));
  SDL_Quit();
}

TEST(GamepadService, UpdateStateAppliesKnownKeysInOrder) {
  GamepadService s;
  // A payload that is not an object, such as an array or null, changes nothing.
  EXPECT_EQ(s.update_state(Json::array({1})), s.state());
  EXPECT_EQ(s.update_state(nullptr)["jog_step_index"], 2);
  // The cases run in order on one service, so each starts from the index the previous one left.
  // "x" and null expect 1 because 1.9 was just cut down to 1. In the row with both keys, index 0
  // is applied first and 48 mm then moves it to 3, although the payload names the millimetres
  // first.
  struct Case {
    Json payload;
    int index;
  } cases[] = {
      {{{"jog_step_index", 7}}, 3},   {{{"jog_step_index", -1}}, 0},    {{{"jog_step_index", "2"}}, 2},
      {{{"jog_step_index", 1.9}}, 1}, {{{"jog_step_index", "x"}}, 1},   {{{"jog_step_index", nullptr}}, 1},
      {{{"jog_step_index", true}}, 1}, {{{"jog_step_mm", 48}, {"jog_step_index", 0}}, 3},
      // far out of range still clamps
      {{{"jog_step_index", 1e300}}, 3}, {{{"jog_step_index", -1e300}}, 0},
      {{{"jog_step_index", 18446744073709551615ull}}, 3},
      {{{"jog_step_mm", "abc"}}, 3},   {{{"jog_step_mm", 0.2}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(s.update_state(c.payload)["jog_step_index"], c.index) << c.payload.dump();
  Json st = s.update_state({{"test_mode", "false"}, {"focus_laser_on", 0}, {"other", 1}});
  // Any non-empty text counts as true, even "false", while the number 0 counts as false.
  EXPECT_TRUE(st["test_mode"].get<bool>());
  EXPECT_FALSE(st["focus_laser_on"].get<bool>());
  EXPECT_EQ(st["jog_step_mm"], 0.1);
}

}  // namespace
