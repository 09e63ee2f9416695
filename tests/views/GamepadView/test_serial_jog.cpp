// End to end in one process: the running service reads an SDL virtual pad and drives the
// fake GRBL controller on a pseudo-terminal through the serial connection.
#include <algorithm>

#include "fakes/grbl/fake_grbl.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/GamepadView/gamepad_view_fixture.h"

namespace gamepad_view_test {
namespace {

namespace csv = views::CutSerialView;
using gamepad_test::VirtualPad;

constexpr const char* kIdle = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>";

// Each test calls ready() first, moves the virtual pad, and then judges the bytes the fake
// controller received through sent() and the lines meant for the page through events().
class SerialJog : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    // The serial state belongs to the process and not to the fixture, so it is cleared here and
    // once more in tear-down.
    csv::reset_for_tests();
    csv::timings().read_timeout = 20ms;
    csv::timings().send_max_wait = 500ms;
    server_->add_group(csv::make_cut_serial_bp());
    // The loader and the machine ops are in place before the service is created, so it does not
    // poll with other ones; the base tear-down removes them.
    gs::set_settings_loader([] { return gamepad_test::default_settings(); });
    views::GamepadView::install_machine_ops();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    app_->ctx.gamepad_service = std::make_shared<gs::GamepadService>();
    svc_ = app_->ctx.gamepad_service;
  }
  void TearDown() override {
    pad_.reset();  // before the service shuts SDL down
    ViewFixture::TearDown();
    csv::reset_for_tests();
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  }

  // Connects the fake, reports Idle, starts the service through its route and plugs a pad
  // (four axes: a virtual controller's triggers would rest at -1).
  void ready(fake_grbl::FakeGrbl& fake) {
    Reply r = sync(post("/api/serial/connect", Json{{"port", fake.device()}, {"baud", 115200}}.dump()));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    report(fake, kIdle, "Idle");
    wait_until([&] { return fake.resets() >= 1; });  // the connect's soft reset has arrived
    ASSERT_TRUE(sync(get("/api/gamepad/state")).body["started"].get<bool>());
    pad_ = std::make_unique<VirtualPad>(4, 16, 1);
    wait_until([&] { return svc_->connected; });
    // What has arrived so far, the connect traffic included, becomes the prefix that sent() cuts
    // off. Taken before the soft reset came in, it would let that byte pass for pad output.
    base_ = fake.received();
  }
  static void report(fake_grbl::FakeGrbl& fake, const char* line, const char* word) {
    // The fake's state is announced by hand. Waiting for the snapshot to show the word makes sure
    // that the next pad input is judged against this state.
    fake.send_line(line);
    wait_until([&] { return csv::get_runtime_snapshot()["machine_state"] == word; });
  }
  // What the controller received since ready().
  std::string sent(const fake_grbl::FakeGrbl& fake) const { return fake.received().substr(base_.size()); }
  static std::vector<std::string> events() {
    std::vector<std::string> out;
    // Without a response queue the list is simply empty.
    if (auto q = csv::response_queue())
      for (const auto& l : q->snapshot())
        if (l.rfind("[GAMEPAD:", 0) == 0) out.push_back(l);
    return out;
  }
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character on, so overlapping matches would count too. The jog lines
    // looked for here cannot overlap, as each has a single dollar sign at its start.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<gs::GamepadService> svc_;
  std::unique_ptr<VirtualPad> pad_;
  std::string base_;
};

// Index 3 is the 50 mm step. At F1800, which is 30 mm/s, the move takes about 1.67 s, so a hold of
// 1.6 s ends within the first step and no second line may be sent.
TEST_F(SerialJog, HeldDpadAtFiftyMillimetresSendsOneStep) {
  fake_grbl::FakeGrbl fake;
  ready(fake);
  sync(post("/api/gamepad/state", R"({"jog_step_index": 3})"));
  pad_->hat(0, SDL_HAT_UP);
  pause_for(1600ms);
  pad_->hat(0, SDL_HAT_CENTERED);
  pause_for(100ms);
  EXPECT_EQ(sent(fake), "$J=G21 G91 Y50 F1800\n");
}

// A line of 0.337 mm at F1288, about 21.5 mm/s, lasts some 16 ms, so a deflected stick has to keep
// sending short lines, and a release leaves little motion to cancel.
TEST_F(SerialJog, StickJogsWhileDeflectedAndCancelsOnceOnRelease) {
  fake_grbl::FakeGrbl fake;
  ready(fake);
  pad_->axis(0, 16384);  // half right
  pause_for(300ms);
  pad_->axis(0, 0);
  wait_until([&] { return fake.realtime().find('\x85') != std::string::npos; });
  pause_for(100ms);
  std::string s = sent(fake);
  ASSERT_FALSE(s.empty());
  // The jog cancel byte has to come last, since a jog line behind it would set the machine moving
  // after the release.
  EXPECT_EQ(s.back(), '\x85');
  std::string lines = s.substr(0, s.size() - 1);
  EXPECT_GE(count(lines, "$J=G21 G91 X0.337 F1288\n"), 2u);
  // Occurrences times line length equals the total only if nothing but this one line was sent,
  // with no change of distance or feed.
  EXPECT_EQ(count(lines, "$J=G21 G91 X0.337 F1288\n") * std::string("$J=G21 G91 X0.337 F1288\n").size(), lines.size());
  // From the first cancel byte on there is nothing else in the realtime stream, which proves a
  // single cancel.
  EXPECT_EQ(fake.realtime().substr(fake.realtime().find('\x85')), "\x85");
}

// With the machine idle, a press yields one event for the page and not a byte for the controller.
TEST_F(SerialJog, PlayWhileIdleAsksThePageToRun) {
  fake_grbl::FakeGrbl fake;
  ready(fake);
  pad_->button(0, true);
  wait_until([&] { return !events().empty(); });
  pad_->button(0, false);
  pause_for(100ms);
  EXPECT_EQ(events(), std::vector<std::string>{"[GAMEPAD:run]"});
  EXPECT_EQ(sent(fake), "");
}

TEST_F(SerialJog, PauseHoldsARunningJobAndPlayResumesIt) {
  // Replies held back by 200 ms keep the 20-line job unfinished while the buttons are pressed.
  fake_grbl::FakeGrbl fake({.reply_delay = std::chrono::milliseconds(200)});
  ready(fake);
  Json lines = Json::array();
  for (int i = 0; i < 20; ++i) lines.push_back("G1 X" + std::to_string(i) + " F600");
  ASSERT_EQ(sync(post("/api/serial/run-file", Json{{"lines", lines}}.dump())).status, 200);
  report(fake, "<Run|MPos:0.000,0.000,0.000|FS:600,0>", "Run");
  ASSERT_TRUE(csv::get_runtime_snapshot()["job_running"].get<bool>());

  pad_->button(0, true);  // play while running: nothing
  pause_for(100ms);
  pad_->button(0, false);
  pad_->button(1, true);
  wait_until([&] { return fake.realtime().find('!') != std::string::npos; });
  pad_->button(1, false);
  report(fake, "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0>", "Hold");
  pad_->button(1, true);  // a second pause while held sends nothing
  pause_for(100ms);
  pad_->button(1, false);
  pad_->button(0, true);
  wait_until([&] { return fake.realtime().find('~') != std::string::npos; });
  pad_->button(0, false);
  pause_for(50ms);
  std::string rt = fake.realtime();
  // Counted from the first hold, there is one hold and one resume, so the second pause press added
  // nothing.
  EXPECT_EQ(rt.substr(rt.find('!')), "!?~?");  // each followed by a status request
  EXPECT_EQ(events(), std::vector<std::string>{});

  // The job still has lines left, so it is cancelled and waited for before the fake, a local of
  // this test, is destroyed.
  sync(post("/api/serial/cancel-job", "{}"));
  wait_until([] { return !csv::single()._job_running; });
}

TEST_F(SerialJog, TestModeSendsNothingWhileTheRawSnapshotShowsTheInputs) {
  fake_grbl::FakeGrbl fake;
  ready(fake);
  sync(post("/api/gamepad/state", R"({"test_mode": true})"));
  pad_->button(0, true);
  pad_->button(3, true);
  pad_->hat(0, SDL_HAT_UP);
  pad_->axis(0, 32767);
  pause_for(200ms);
  Reply raw = sync(get("/api/gamepad/raw"));
  EXPECT_TRUE(raw.body["test_mode"].get<bool>());
  EXPECT_EQ(raw.body["active_buttons"], Json::array({0, 3}));
  // The divisor is 32768 in both directions, so full deflection to the right stays just below 1.
  EXPECT_EQ(raw.body["active_axes"], (Json::array({{{"index", 0}, {"value", 32767 / 32768.0}}})));
  EXPECT_EQ(raw.body["active_hats"], (Json::array({{{"index", 0}, {"x", 0}, {"y", 1}}})));
  EXPECT_EQ(sent(fake), "");
  EXPECT_EQ(events(), std::vector<std::string>{});

  // The hat alone stays up, so the line expected after test mode ends can only come from it: Y10
  // is the 10 mm step of the initial index 2.
  pad_->button(0, false);
  pad_->button(3, false);
  pad_->axis(0, 0);
  sync(post("/api/gamepad/state", R"({"test_mode": false})"));  // polling resumes
  wait_until([&] { return sent(fake).find("$J=G21 G91 Y10 F1800\n") != std::string::npos; });
}

// If the held entry outlived the unplugging, the button on the second pad would look like the same
// long press and the second toggle would not happen. The laser flag therefore goes on with the
// first pad and off with the second.
TEST_F(SerialJog, UnpluggingForgetsHeldButtons) {
  fake_grbl::FakeGrbl fake;
  ready(fake);
  pad_->button(2, true);
  wait_until([&] { return svc_->state()["focus_laser_on"] == true; });
  EXPECT_TRUE(svc_->_held().at("focus_toggle"));
  pad_->unplug();
  wait_until([&] { return !svc_->connected; });
  EXPECT_TRUE(svc_->_held().empty());
  EXPECT_EQ(svc_->device_name, "");
  pad_ = std::make_unique<VirtualPad>(4, 16, 1);
  pad_->button(2, true);  // down already when it is opened: a new press
  wait_until([&] { return svc_->state()["focus_laser_on"] == false; });
  EXPECT_EQ(events(), (std::vector<std::string>{"[GAMEPAD:focus_toggle]", "[GAMEPAD:focus_toggle]"}));
}

}  // namespace
}  // namespace gamepad_view_test
