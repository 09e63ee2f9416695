// The three gamepad routes: the state record, the update replies, the raw snapshot, and the
// replies without a service.
#include "views/GamepadView/gamepad_view_fixture.h"

namespace gamepad_view_test {
namespace {

// With no service in the context, reading the state still answers 200 with a short record, while
// the update and the raw snapshot answer 503. Comparing dumps as text fixes the order of the keys
// as well as their values.
TEST_F(ViewFixture, RepliesWithoutAService) {
  Reply st = sync(get("/api/gamepad/state"));
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body.dump(),
            R"({"available":false,"connected":false,"device_name":"","last_error":"service unavailable","started":false})");
  Reply up = sync(post("/api/gamepad/state", R"({"test_mode":true})"));
  EXPECT_EQ(up.status, 503);
  EXPECT_EQ(up.body, (Json{{"error", "service unavailable"}}));
  Reply raw = sync(get("/api/gamepad/raw"));
  EXPECT_EQ(raw.status, 503);
  EXPECT_EQ(raw.body.dump(),
            R"({"available":false,"connected":false,"device_name":"","buttons":[],"axes":[],"hats":[],)"
            R"("active_buttons":[],"active_axes":[],"active_hats":[],"error":"service unavailable"})");
}

TEST_F(ViewFixture, StateAndUpdateStartTheService) {
  gs::Timings t;
  t.pass_pause = 5ms;
  app_->ctx.gamepad_service = std::make_shared<gs::GamepadService>(t);
  auto svc = app_->ctx.gamepad_service;
  // Nothing has started the service yet: this request does it, which is why the record already
  // says started.
  Reply st = sync(get("/api/gamepad/state"));
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body.dump(),
            R"({"available":false,"connected":false,"device_name":"","last_error":"","last_seen_ts_ms":0,)"
            R"("started":true,"jog_step_index":2,"jog_step_mm":10.0,"focus_laser_on":false,"test_mode":false})");
  EXPECT_TRUE(svc->is_started());

  // The cases share one service, so each builds on the last. A list, an empty body and a bare
  // string change nothing. A jog_step_mm of 1 selects index 1 and wins over the index 3 beside it.
  // The text "3" is accepted as an index, and the text "false" turns test mode on. The number 0
  // turns it off again while the index stays 3.
  struct Case {
    const char* body;
    int index;
    bool test_mode;
  } cases[] = {
      {"[1, 2]", 2, false},
      {"", 2, false},
      {"\"text\"", 2, false},
      {R"({"jog_step_mm": 1, "jog_step_index": 3})", 1, false},
      {R"({"jog_step_index": "3", "test_mode": "false"})", 3, true},
      {R"({"test_mode": 0, "focus_laser_on": 1, "other": 5})", 3, false},
  };
  for (const auto& c : cases) {
    Reply r = sync(post("/api/gamepad/state", c.body));
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_TRUE(r.body["success"].get<bool>()) << c.body;
    EXPECT_EQ(r.body["state"]["jog_step_index"], c.index) << c.body;
    EXPECT_EQ(r.body["state"]["test_mode"], c.test_mode) << c.body;
    // Comparing with the service's own record catches a reply that was built before the update
    // took effect.
    EXPECT_EQ(r.body["state"], svc->state()) << c.body;
  }
  EXPECT_TRUE(svc->state()["focus_laser_on"].get<bool>());
  // Malformed JSON is refused, unlike the empty body above, which passes as an update with nothing
  // in it.
  EXPECT_EQ(sync(post("/api/gamepad/state", "{not json")).status, 400);

  async::run_main(svc->stop());  // stopped: the next request starts it again
  EXPECT_FALSE(svc->is_started());
  Reply raw = sync(get("/api/gamepad/raw"));
  EXPECT_EQ(raw.status, 200);
  EXPECT_TRUE(raw.body["started"].get<bool>());
}

TEST_F(ViewFixture, RawSnapshotKeysAndActiveLists) {
  gs::Timings t;
  t.pass_pause = 5ms;
  app_->ctx.gamepad_service = std::make_shared<gs::GamepadService>(t);
  auto svc = app_->ctx.gamepad_service;
  // SDL counts subsystem starts, so this one keeps joysticks up for the virtual pad whatever the
  // service does, and the quit at the end gives it back.
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
  {
    Reply none = sync(get("/api/gamepad/raw"));  // starts the service; no pad yet
    EXPECT_EQ(none.status, 200);
    // The first reply may come before the service has set this flag, so the snapshot is fetched
    // again once it is set.
    wait_until([&] { return svc->available; });
    none = sync(get("/api/gamepad/raw"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : none.body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "connected", "started", "device_name", "last_error",
                                              "test_mode", "buttons", "axes", "hats", "active_buttons",
                                              "active_axes", "active_hats"}));
    EXPECT_FALSE(none.body["connected"].get<bool>());
    EXPECT_EQ(none.body["buttons"], Json::array());

    gamepad_test::VirtualPad pad(2, 6, 1, "Route Pad");
    pad.button(0, true);
    pad.button(5, true);
    // Axis values are divided by 32768, so this extreme gives exactly -1.0. The hat's left-up
    // becomes x -1 and y 1: up is positive.
    pad.axis(1, -32768);
    pad.hat(0, SDL_HAT_LEFTUP);
    wait_until([&] { return svc->connected; });
    Reply r = sync(get("/api/gamepad/raw"));
    EXPECT_EQ(r.body["device_name"], "Route Pad");
    EXPECT_EQ(r.body["active_buttons"], Json::array({0, 5}));
    EXPECT_EQ(r.body["buttons"].size(), 6u);
    EXPECT_EQ(r.body["active_axes"], (Json::array({{{"index", 1}, {"value", -1.0}}})));
    EXPECT_EQ(r.body["active_hats"], (Json::array({{{"index", 0}, {"x", -1}, {"y", 1}}})));
    Reply st = sync(get("/api/gamepad/state"));
    EXPECT_TRUE(st.body["connected"].get<bool>());
    EXPECT_EQ(st.body["device_name"], "Route Pad");
  }
  // The block above has already destroyed the pad, so it is gone before the service and the
  // joystick subsystem shut down.
  async::run_main(svc->stop());
  SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

}  // namespace
}  // namespace gamepad_view_test
