// Step and analog jogging, the step table and the machine actions, against a recording
// stand-in for the machine connections and a hand-stepped clock (no joystick needed).
#include <cmath>
#include <limits>

#include "utils/gamepad_service/gamepad_fixture.h"

namespace gamepad_test {
namespace {

using Svc = gs::GamepadService;
using Log = std::vector<std::string>;

// Text is rounded to three decimals with trailing zeros dropped, and a value that rounds to zero
// gives no text. So 0.0006 becomes "0.001" while 0.0004 gives nothing. 0.33749999999999997 lies
// just under the halfway point and becomes "0.337", the word a half stick produces in the analog
// tests below.
TEST(GamepadJogText, DistanceTextAndCurve) {
  struct Case {
    double v;
    const char* text;  // nullptr: no word
  } cases[] = {{10.0, "10"},   {50.0, "50"},     {0.1, "0.1"},     {2.4, "2.4"},   {1.44, "1.44"},
               {-1.92, "-1.92"}, {0.0006, "0.001"}, {0.0004, nullptr}, {-0.0004, nullptr}, {0.0, nullptr},
               {0.33749999999999997, "0.337"}, {-0.0004999, nullptr}, {0.0015, "0.002"}, {100.0, "100"}};
  for (const auto& c : cases) {
    auto t = Svc::_fmt_jog_value(c.v);
    if (c.text) {
      ASSERT_TRUE(t.has_value()) << c.v;
      EXPECT_EQ(*t, c.text) << c.v;
    } else {
      EXPECT_FALSE(t.has_value()) << c.v << " gave " << t.value_or("");
    }
  }
  // Input is clamped to 0..1 first, so -0.5 gives 0 and 3.0 gives 1. The middle value fits a
  // square: 0.5 * 0.5 = 0.25.
  EXPECT_EQ(Svc::_curve01(-0.5), 0.0);
  EXPECT_EQ(Svc::_curve01(0.5), 0.25);
  EXPECT_EQ(Svc::_curve01(3.0), 1.0);
}

// The steps are 0.1, 1, 10 and 50 mm. A tie goes to the smaller step: 5.5 is 4.5 away from both 1
// and 10 and picks index 1, and 30 is 20 away from both 10 and 50 and picks index 2. 0.55 looks
// like a tie, but its double lies slightly nearer to 1.
TEST_F(ServiceFixture, NearestStepAndCycling) {
  struct Case {
    Json value;
    int index;
  } cases[] = {{5.5, 1},   {30, 2},     {0.55, 1}, {100, 3}, {"2", 1}, {true, 1}, {false, 0},
               {nullptr, 0}, {std::numeric_limits<double>::infinity(), 0}, {"nan", 0}, {Json::array(), 0}};
  // The rows share one service, so their order matters: null leaves the index alone and reads 0
  // because the false row before it chose 0.
  for (const auto& c : cases) {
    svc->_set_jog_step_mm(c.value);
    EXPECT_EQ(svc->_step_index(), c.index) << c.value.dump();
  }
  // Starting from the top step makes an ignored value visible, since a fallback to 0 would fail
  // here.
  svc->_set_jog_step_mm(50);
  svc->_set_jog_step_mm(nullptr);  // not a number: unchanged
  EXPECT_EQ(svc->_step_index(), 3);
  svc->_cycle_step(1);
  EXPECT_EQ(svc->_step_index(), 3);
  for (int i = 0; i < 5; ++i) svc->_cycle_step(0);  // zero counts as down, stops at 0
  EXPECT_EQ(svc->_current_jog_step_mm(), 0.1);
  svc->_cycle_step(1);
  EXPECT_EQ(svc->_current_jog_step_mm(), 1.0);
}

// The axis must be exactly one of X, Y or Z in either case; otherwise the result is false and
// nothing is sent. A direction other than "+" moves the negative way, including "up" and the empty
// string.
TEST_F(ServiceFixture, StepJogLinesAndAxisChecks) {
  struct Case {
    int index;
    const char* axis;
    const char* dir;
    bool ok;
    const char* line;
  } cases[] = {
      {2, "X", "+", true, "ser-cmd:$J=G21 G91 X10 F1800"}, {0, "Y", "-", true, "ser-cmd:$J=G21 G91 Y-0.1 F1800"},
      {3, "Y", "+", true, "ser-cmd:$J=G21 G91 Y50 F1800"}, {1, "z", "+", true, "ser-cmd:$J=G21 G91 Z1 F1800"},
      {2, "X", "up", true, "ser-cmd:$J=G21 G91 X-10 F1800"}, {2, "X", "", true, "ser-cmd:$J=G21 G91 X-10 F1800"},
      {2, "A", "+", false, nullptr},                        {2, "", "+", false, nullptr},
      {2, "XY", "+", false, nullptr},
  };
  for (const auto& c : cases) {
    svc->update_state(Json{{"jog_step_index", c.index}});
    EXPECT_EQ(run(svc->_send_step_jog(c.axis, c.dir)), c.ok) << c.axis;
    EXPECT_EQ(machine.take(), c.line ? Log{c.line} : Log{}) << c.axis << c.dir;
  }
}

// State names are matched with their case, so "idle" is refused. A running job or a lost
// connection blocks the line even when the state reads "Idle".
TEST_F(ServiceFixture, LinesGoOnlyToAnIdleOrJoggingMachineWithoutAJob) {
  struct Case {
    Json snap;
    bool sent;
  } cases[] = {
      {snapshot(true, "Idle"), true},      {snapshot(true, "Jog"), true},     {snapshot(true, "idle"), false},
      {snapshot(true, "Run"), false},      {snapshot(true, "Hold"), false},   {snapshot(true, "Alarm"), false},
      {snapshot(true, "Home"), false},     {snapshot(true, "Unknown"), false}, {snapshot(true, "Idle", true), false},
      {snapshot(false, "Idle"), false},
  };
  for (const auto& c : cases) {
    // The network snapshot stays disconnected by default, so the serial one decides here.
    machine.ser = c.snap;
    EXPECT_EQ(run(svc->_send_machine_line("G0")), c.sent) << c.snap.dump();
    EXPECT_EQ(machine.take().size(), c.sent ? 1u : 0u) << c.snap.dump();
  }
  machine.ser = snapshot(true, "Idle");
  machine.ok = false;  // a refusal is false, not an error
  EXPECT_FALSE(run(svc->_send_machine_line("G0")));
}

TEST_F(ServiceFixture, TheNetworkMachineComesFirstAndGetsNoCancel) {
  machine.net = snapshot(true, "Idle");
  EXPECT_TRUE(run(svc->_send_step_jog("X", "+")));
  EXPECT_TRUE(run(svc->_send_realtime_command("!")));
  run(svc->_send_jog_cancel(Svc::_machine_snapshot()));
  EXPECT_EQ(machine.take(), (Log{"net-cmd:$J=G21 G91 X10 F1800", "net-cmd:!"}));
  // A connected network machine ends the lookup before the serial snapshot is even taken.
  EXPECT_EQ(machine.ser_snapshots, 0);
  EXPECT_EQ(Svc::_machine_snapshot()["transport"], "network");

  // The state still says "Idle", so this shows that the connected flag alone makes the lookup fall
  // through to serial.
  machine.net = snapshot(false, "Idle");
  Json snap = Svc::_machine_snapshot();
  EXPECT_EQ(snap["transport"], "serial");
  run(svc->_send_jog_cancel(snap));
  run(svc->_send_jog_cancel(Json{{"connected", true}}));  // no transport: not serial
  EXPECT_EQ(machine.take(), Log{kCancel});

  gs::set_machine_ops({});  // nothing wired: a disconnected serial snapshot
  EXPECT_EQ(Svc::_machine_snapshot(), (Json{{"connected", false}, {"machine_state", "Unknown"}, {"job_running", false},
                                            {"job_paused", false}, {"transport", "serial"}}));
  EXPECT_FALSE(run(svc->_send_realtime_command("~")));
}

// Play resumes a held job with "~", or asks for a run through an event line when the machine is
// idle without a job. Pause sends "!" during "Run" or "Cycle", and just with a job running. Other
// combinations leave the log empty.
TEST_F(ServiceFixture, PlayAndPauseFollowTheMachineState) {
  struct Case {
    bool connected;
    const char* state;
    bool job;
    Log play, pause;
  } cases[] = {
      {true, "Hold", true, {"ser-raw:~"}, {}},
      {true, "Hold", false, {}, {}},
      {true, "Idle", false, {"event:[GAMEPAD:run]"}, {}},
      {true, "Idle", true, {}, {}},
      {true, "Run", true, {}, {"ser-raw:!"}},
      {true, "Cycle", true, {}, {"ser-raw:!"}},
      {true, "Run", false, {}, {}},
      {true, "Jog", true, {}, {}},
      {true, "Alarm", false, {}, {}},
      {false, "Idle", false, {}, {}},
      {false, "Hold", true, {}, {}},
  };
  for (const auto& c : cases) {
    machine.ser = snapshot(c.connected, c.state, c.job);
    run(svc->_handle_play_press());
    EXPECT_EQ(machine.take(), c.play) << "play " << c.state << c.job << c.connected;
    run(svc->_handle_pause_press());
    EXPECT_EQ(machine.take(), c.pause) << "pause " << c.state << c.job << c.connected;
  }
  machine.net = snapshot(true, "Hold", true);  // on the network both go as commands
  run(svc->_handle_play_press());
  machine.net = snapshot(true, "Run", true);
  run(svc->_handle_pause_press());
  EXPECT_EQ(machine.take(), (Log{"net-cmd:~", "net-cmd:!"}));
}

// Events don't depend on a connected machine. A throwing or unset event function must not let an
// exception out, which would fail the test; the single log entry comes from the first call.
TEST_F(ServiceFixture, EventLinesNeverFail) {
  machine.ser = snapshot(false, "Unknown");
  svc->_emit_gamepad_event("origin");
  machine.throw_on_event = true;
  svc->_emit_gamepad_event("home");
  gs::set_machine_ops({});
  svc->_emit_run_request();
  EXPECT_EQ(machine.take(), Log{"event:[GAMEPAD:origin]"});
}

// ---- analog jogging ----------------------------------------------------------------------

class AnalogJog : public ServiceFixture {
 protected:
  // Runs one analog update to its end and drains the log, so the result holds just what that call
  // sent.
  Log jog(double lx, double ly, double rz) {
    run(svc->_send_analog_jog(lx, ly, rz));
    return machine.take();
  }
};

// With m as the XY deflection capped at 1, the XY distances fit stick * (0.1 + 2.3 * m * m); Z
// fits rz * (0.1 + rz * rz). The feed fits 450 + 3350 * d * d, with d the larger of m and |rz|.
// First row: Y is 0.5 * 0.675 = 0.3375, Z is -0.3 * 0.19 = -0.057, and the feed is 1287.5, sent as
// 1288.
TEST_F(AnalogJog, WorkedExamples) {
  struct Case {
    double lx, ly, rz;
    const char* line;
  } cases[] = {
      {0, 0.5, -0.3, "$J=G21 G91 Y0.337 Z-0.057 F1288"},
      {0.6, -0.8, 0, "$J=G21 G91 X1.44 Y-1.92 F3800"},
      {0, 0, 1.0, "$J=G21 G91 Z1.1 F3800"},
      {1, 1, 0, "$J=G21 G91 X2.4 Y2.4 F3800"},
      {0.08, 0, 0, "$J=G21 G91 X0.009 F471"},
      {0.05, 0.0, 0.5, "$J=G21 G91 X0.005 Z0.175 F1288"},  // small XY moves at the least gain
  };
  for (const auto& c : cases) {
    // The clock stands still in this loop, so a fresh service is needed; the stored send time
    // would otherwise hold back the next row.
    svc = std::make_unique<gs::GamepadService>(gs::Timings{.clock_ms = [this] { return now; }});
    EXPECT_EQ(jog(c.lx, c.ly, c.rz), Log{std::string("ser-cmd:") + c.line});
    EXPECT_EQ(svc->_analog_vector().x, c.lx);
    EXPECT_EQ(svc->_analog_jog_at(), now);
  }
}

TEST_F(AnalogJog, SpacingAndRelease) {
  ASSERT_EQ(jog(0.5, 0, 0).size(), 1u);
  advance_ms(39.9);
  EXPECT_EQ(jog(0.5, 0, 0), Log{});
  EXPECT_EQ(jog(0, 0, 0), Log{});  // a release inside the spacing waits too
  // The early call leaves the stored vector untouched, so a release that lasts past the spacing
  // can still be noticed and cancelled.
  EXPECT_EQ(svc->_analog_vector().x, 0.5);
  advance_ms(0.1);
  EXPECT_EQ(jog(0.5, 0, 0).size(), 1u);  // exactly 40 ms later
  advance_ms(40);
  EXPECT_EQ(jog(0.08, 0, 0).size(), 1u);  // 0.08 still counts as deflected: no release
  advance_ms(40);
  // Just under 0.08 counts as centred, and the stored vector was still moving, so this is a
  // release.
  EXPECT_EQ(jog(0.0799, 0, 0), Log{kCancel});
  EXPECT_EQ(svc->_analog_vector().x, 0.0);
  advance_ms(200);
  EXPECT_EQ(jog(0, 0, 0), Log{});  // already at rest: no second cancel
}

TEST_F(AnalogJog, TurnCancelsThenSendsAndTheCooldownHoldsBackCancels) {
  ASSERT_EQ(jog(1, 0, 0).size(), 1u);
  advance_ms(100);
  // The direction swings by about 72 degrees, against about 27 for the gentle turn below. The
  // cancel has to go out ahead of the new line, or it could stop the new move too.
  EXPECT_EQ(jog(0.3, 0.95, 0), (Log{kCancel, "ser-cmd:$J=G21 G91 X0.715 Y2.264 F3775"}));
  EXPECT_EQ(svc->_analog_cancel_at(), now);
  advance_ms(50);  // a release 50 ms after the cancel: no cancel, and none later
  EXPECT_EQ(jog(0, 0, 0), Log{});
  // The vector is cleared even though the cancel was held back, which is why the later call at
  // rest sends none either.
  EXPECT_EQ(svc->_analog_vector().y, 0.0);
  advance_ms(100);
  EXPECT_EQ(jog(0, 0, 0), Log{});

  ASSERT_EQ(jog(1, 0, 0).size(), 1u);
  advance_ms(40);
  EXPECT_EQ(jog(0.9, 0.45, 0).size(), 1u);  // a gentle turn: no cancel
  advance_ms(40);
  // XY returns to centre while Z is deflected: one entry, where a turn would log a cancel as well.
  ASSERT_EQ(jog(0, 0, 1).size(), 1u);
  advance_ms(40);
  EXPECT_EQ(jog(0, 0, -1), Log{"ser-cmd:$J=G21 G91 Z-1.1 F3800"});  // Z reversal alone never cancels
}

TEST_F(AnalogJog, NetworkReleaseSendsNoCancel) {
  machine.net = snapshot(true, "Jog");
  ASSERT_EQ(jog(0, 1, 0), Log{"net-cmd:$J=G21 G91 Y2.4 F3800"});
  advance_ms(100);
  EXPECT_EQ(jog(0, 0, 0), Log{});
  // The release is still taken in on the network: the vector clears without a cancel.
  EXPECT_EQ(svc->_analog_vector().y, 0.0);
}

// A blocking state such as "Hold" keeps the stored vector, while a running job or a lost
// connection zeroes it, in both cases without sending a cancel.
TEST_F(AnalogJog, MachineGatingAndFailedSends) {
  ASSERT_EQ(jog(0.5, 0, 0).size(), 1u);
  for (const char* state : {"Run", "Hold", "Alarm"}) {
    machine.ser = snapshot(true, state);
    advance_ms(100);
    EXPECT_EQ(jog(0, 0, 0), Log{}) << state;
    EXPECT_EQ(svc->_analog_vector().x, 0.5) << state;  // kept
  }
  machine.ser = snapshot(true, "Idle", true);
  advance_ms(100);
  EXPECT_EQ(jog(0.5, 0, 0), Log{});
  EXPECT_EQ(svc->_analog_vector().x, 0.0);  // a job resets it
  machine.ser = snapshot(true, "Idle");
  ASSERT_EQ(jog(0.5, 0, 0).size(), 1u);
  machine.ser = snapshot(false, "Unknown");
  advance_ms(100);
  EXPECT_EQ(jog(0.5, 0, 0), Log{});
  EXPECT_EQ(svc->_analog_vector().x, 0.0);  // so does a lost connection

  machine.ser = snapshot(true, "Idle");
  machine.ok = false;
  double before = svc->_analog_jog_at();
  EXPECT_EQ(jog(0.7, 0, 0).size(), 1u);
  EXPECT_EQ(svc->_analog_jog_at(), before);
  EXPECT_EQ(svc->_analog_vector().x, 0.0);
  machine.ok = true;
  EXPECT_EQ(jog(0.7, 0, 0).size(), 1u);  // retried at once on the next call
  EXPECT_EQ(svc->_analog_vector().x, 0.7);
}

}  // namespace
}  // namespace gamepad_test
