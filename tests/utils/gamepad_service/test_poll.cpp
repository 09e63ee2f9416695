// The poll against an SDL virtual joystick: axis, button and hat reads, the thirteen rows in
// order, repeat, edge and modifier timing on a hand-stepped clock, and the raw snapshot.
#include <cmath>

#include "utils/gamepad_service/gamepad_fixture.h"

namespace gamepad_test {
namespace {

using Log = std::vector<std::string>;

class Poll : public ServiceFixture {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ServiceFixture::SetUp();
  }
  // Polls every 30 ms for `ms` and gives the poll times (from the start) at which `line` went out.
  std::vector<int> hold_for(int ms, const std::string& line) {
    std::vector<int> at;
    for (int t = 0; t < ms; t += 30) {
      poll();
      for (const auto& l : machine.take())
        if (l == line) at.push_back(t);
      advance_ms(30);
    }
    return at;
  }
  Json button_cfg(int index, bool modifier = false) { return Json{{"index", index}, {"modifier", modifier}}; }
};

TEST_F(Poll, NoJoystickReadsNothing) {
  ASSERT_TRUE(svc->_init_backend());
  run(svc->_poll_once());
  EXPECT_EQ(machine.ser_snapshots, 0);
}

TEST_F(Poll, AxisReadsApplyAPlainDeadZoneAndInversion) {
  settings["deadzone"] = 0.25;  // exactly representable as a raw SDL value
  plug();
  reload_settings();
  struct Case {
    Sint16 raw;
    Json cfg;
    double value;
  } cases[] = {
      {8192, {{"index", 0}}, 0.25},                          // exactly the dead zone passes
      {8191, {{"index", 0}}, 0.0},
      {13107, {{"index", 0}}, 13107 / 32768.0},              // no rescaling
      {-32768, {{"index", 0}}, -1.0},
      {16384, {{"index", 0}, {"inverted", true}}, -0.5},
      {4096, {{"index", 0}, {"inverted", true}}, 0.0},
      {16384, {{"index", 6}}, 0.0},                          // index equal to the axis count
      {16384, {{"index", -1}}, 0.0},
      {16384, Json::object(), 0.5},                          // a missing index reads axis 0
  };
  for (const auto& c : cases) {
    pad->axis(0, c.raw);
    svc->_refresh_joystick();
    double v = svc->_axis_value(svc->_joystick_handle(), c.cfg);
    EXPECT_EQ(v, c.value) << c.raw << " " << c.cfg.dump();
    EXPECT_FALSE(std::signbit(v) && v == 0.0) << "negative zero for " << c.raw;
  }
  for (Json dz : {Json(0), Json(nullptr)}) {  // zero or none behaves as 0.15
    settings["deadzone"] = dz;
    reload_settings();
    pad->axis(0, raw(0.1));
    svc->_refresh_joystick();
    EXPECT_EQ(svc->_axis_value(svc->_joystick_handle(), Json{{"index", 0}}), 0.0);
    pad->axis(0, raw(0.2));
    svc->_refresh_joystick();
    EXPECT_NEAR(svc->_axis_value(svc->_joystick_handle(), Json{{"index", 0}}), 0.2, 1e-4);
  }
  pad->button(15, true);
  svc->_refresh_joystick();
  void* j = svc->_joystick_handle();
  EXPECT_TRUE(gs::GamepadService::_button_down(j, button_cfg(15)));
  EXPECT_FALSE(gs::GamepadService::_button_down(j, button_cfg(16)));
  EXPECT_FALSE(gs::GamepadService::_button_down(j, button_cfg(-1)));
}

TEST_F(Poll, HatsMatchExactlyOnAnyHat) {
  plug(6, 16, 2);
  void* j = svc->_joystick_handle();
  auto down = [&](int x, int y) { return gs::GamepadService::_hat_direction_down(j, Json::array({x, y})); };
  pad->hat(0, SDL_HAT_RIGHTUP);
  svc->_refresh_joystick();
  EXPECT_FALSE(down(0, 1));
  EXPECT_FALSE(down(1, 0));
  EXPECT_TRUE(down(1, 1));
  pad->hat(1, SDL_HAT_UP);
  svc->_refresh_joystick();
  EXPECT_TRUE(down(0, 1));
  EXPECT_FALSE(gs::GamepadService::_hat_direction_down(j, Json::array({0})));

  pad->button(12, true);  // the button and the hat at once: one step jog
  poll();
  EXPECT_EQ(machine.take(), Log{"ser-cmd:$J=G21 G91 Y10 F1800"});
}

TEST_F(Poll, HeldDpadRepeatsNoFasterThanItsStepTravels) {
  plug();
  struct Case {
    int step_index;
    int hold_ms;
    std::vector<int> at;
  } cases[] = {
      {1, 1000, {0, 150, 300, 450, 600, 750, 900}},  // short steps keep the 150 ms repeat
      {0, 400, {0, 150, 300}},
      {2, 1000, {0, 360, 720}},                       // 10 mm take 333 ms at 1800 mm/min
      {3, 1800, {0, 1680}},                           // 50 mm take 1667 ms
  };
  for (const auto& c : cases) {
    svc->update_state(Json{{"jog_step_index", c.step_index}});
    pad->hat(0, SDL_HAT_UP);
    std::string line = "ser-cmd:$J=G21 G91 Y" + *gs::GamepadService::_fmt_jog_value(gs::JOG_STEP_MM_VALUES[c.step_index]) + " F1800";
    EXPECT_EQ(hold_for(c.hold_ms, line), c.at) << c.step_index;
    pad->hat(0, SDL_HAT_CENTERED);
    poll();
    advance_ms(5000);
  }
}

TEST_F(Poll, RepeatEdgeAndModifierTiming) {
  settings["buttons"]["home"]["modifier"] = true;
  plug();
  reload_settings();
  auto press = [&](int b, bool down) {
    pad->button(b, down);
    poll();
    return machine.take();
  };
  // origin (3): a new press 100 ms after its action waits for the 150 ms; 200 ms acts at once
  EXPECT_EQ(press(3, true), Log{"event:[GAMEPAD:origin]"});
  advance_ms(50);
  EXPECT_EQ(press(3, false), Log{});
  advance_ms(50);
  EXPECT_EQ(press(3, true), Log{});
  advance_ms(50);
  EXPECT_EQ(press(3, true), Log{"event:[GAMEPAD:origin]"});
  press(3, false);
  advance_ms(200);
  EXPECT_EQ(press(3, true), Log{"event:[GAMEPAD:origin]"});
  press(3, false);

  // focus_toggle (2): once per press, however long it is held
  Log all;
  for (int t = 0; t < 2000; t += 30) {
    for (auto& l : press(2, true)) all.push_back(l);
    advance_ms(30);
  }
  EXPECT_EQ(all, Log{"event:[GAMEPAD:focus_toggle]"});
  EXPECT_TRUE(svc->_focus_on());
  press(2, false);
  press(2, true);
  EXPECT_FALSE(svc->_focus_on());
  press(2, false);

  // home (7) needs the modifier (6); a blocked press leaves its repeat time alone
  advance_ms(500);
  EXPECT_EQ(press(7, true), Log{});
  EXPECT_EQ(press(6, true), Log{"event:[GAMEPAD:home]"});
  press(7, false);
  press(6, false);
  advance_ms(500);
  pad->button(6, true);  // an unflagged button acts with the modifier held too
  EXPECT_EQ(press(3, true), Log{"event:[GAMEPAD:origin]"});
}

TEST_F(Poll, ModifierEdgeCases) {
  settings["buttons"]["focus_toggle"]["modifier"] = true;
  settings["buttons"]["probe_z"]["index"] = 6;  // the modifier's own button
  plug();
  reload_settings();
  pad->button(2, true);
  poll();
  poll();
  EXPECT_FALSE(svc->_focus_on());
  pad->button(6, true);  // the first poll that sees the modifier counts as a new press
  poll();
  EXPECT_EQ(machine.take(), (Log{"event:[GAMEPAD:focus_toggle]", "event:[GAMEPAD:probe_z]"}));
  EXPECT_TRUE(svc->_focus_on());
  advance_ms(200);
  poll();
  EXPECT_EQ(machine.take(), Log{"event:[GAMEPAD:probe_z]"});
}

TEST_F(Poll, EveryRowActsInOrderAndTheSticksAreReadEachPoll) {
  plug();
  for (int b = 0; b < 16; ++b) pad->button(b, true);
  poll();
  EXPECT_EQ(machine.take(), (Log{"ser-cmd:$J=G21 G91 Y10 F1800", "ser-cmd:$J=G21 G91 Y-10 F1800",
                                 "ser-cmd:$J=G21 G91 X-10 F1800", "ser-cmd:$J=G21 G91 X10 F1800",
                                 "event:[GAMEPAD:origin]", "event:[GAMEPAD:origin_here]", "event:[GAMEPAD:home]",
                                 "event:[GAMEPAD:focus_toggle]", "event:[GAMEPAD:probe_z]", "event:[GAMEPAD:run]"}));
  EXPECT_EQ(svc->_step_index(), 2);  // down then up
  EXPECT_TRUE(svc->_focus_on());

  for (int b = 0; b < 16; ++b) pad->button(b, false);
  int before = machine.ser_snapshots;
  poll();
  poll();
  EXPECT_EQ(machine.ser_snapshots, before + 2);  // the analog jog runs at rest too

  pad->axis(1, raw(-0.5));  // jog_y is inverted: pushing up moves +Y
  advance_ms(100);
  poll();
  EXPECT_EQ(machine.take(), Log{"ser-cmd:$J=G21 G91 Y0.337 F1288"});
  pad->axis(1, 0);
  advance_ms(100);
  poll();
  EXPECT_EQ(machine.take(), Log{kCancel});
}

TEST_F(Poll, UnpluggingForgetsHeldButtonsAndABadIndexEndsThePoll) {
  plug();
  pad->button(2, true);
  poll();
  EXPECT_TRUE(svc->_focus_on());
  EXPECT_EQ(svc->_held().count("focus_toggle"), 1u);
  pad->unplug();
  svc->_refresh_joystick();
  EXPECT_FALSE(svc->connected);
  EXPECT_TRUE(svc->_held().empty());
  pad = std::make_unique<VirtualPad>(6, 16, 1);
  pad->button(2, true);
  poll();  // opens the new pad; the button already down is a new press
  poll();
  EXPECT_FALSE(svc->_focus_on());

  settings["buttons"]["pause"]["index"] = "1.5";
  reload_settings();
  EXPECT_THROW(run(svc->_poll_once()), std::exception);
}

TEST_F(Poll, RawSnapshotListsEveryInput) {
  Json none = svc->raw_input_snapshot();  // no backend: the header alone
  EXPECT_EQ(none.dump(),
            R"({"available":false,"connected":false,"started":false,"device_name":"","last_error":"",)"
            R"("test_mode":false,"buttons":[],"axes":[],"hats":[],"active_buttons":[],"active_axes":[],"active_hats":[]})");
  ASSERT_TRUE(svc->_init_backend());
  Json empty = svc->raw_input_snapshot();
  EXPECT_TRUE(empty["available"].get<bool>());
  EXPECT_EQ(empty["buttons"], Json::array());

  pad = std::make_unique<VirtualPad>(3, 6, 2);
  pad->button(0, true);
  pad->button(5, true);
  pad->axis(0, 24576);    // 0.75
  pad->axis(1, -24576);   // -0.75
  pad->axis(2, 24573);    // 0.7499
  pad->hat(1, SDL_HAT_RIGHTDOWN);
  Json first = svc->raw_input_snapshot();
  EXPECT_FALSE(first["connected"].get<bool>());  // the header predates the refresh that opened it
  EXPECT_EQ(first["buttons"].size(), 6u);
  Json s = svc->raw_input_snapshot();
  EXPECT_TRUE(s["connected"].get<bool>());
  EXPECT_EQ(s["device_name"], "Virtual Pad");
  EXPECT_EQ(s["buttons"][5], (Json{{"index", 5}, {"pressed", true}}));
  EXPECT_EQ(s["buttons"][1], (Json{{"index", 1}, {"pressed", false}}));
  EXPECT_EQ(s["active_buttons"], Json::array({0, 5}));
  EXPECT_EQ(s["axes"][2], (Json{{"index", 2}, {"value", 24573 / 32768.0}}));
  EXPECT_EQ(s["active_axes"], (Json::array({{{"index", 0}, {"value", 0.75}}, {{"index", 1}, {"value", -0.75}}})));
  EXPECT_EQ(s["hats"], (Json::array({{{"index", 0}, {"x", 0}, {"y", 0}}, {{"index", 1}, {"x", 1}, {"y", -1}}})));
  EXPECT_EQ(s["active_hats"], (Json::array({{{"index", 1}, {"x", 1}, {"y", -1}}})));
  EXPECT_EQ(machine.log, Log{});  // nothing sent
}

}  // namespace
}  // namespace gamepad_test
