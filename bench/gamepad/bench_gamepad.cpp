// The cost of one poll (a few dozen joystick queries and the thirteen rows) on an SDL
// virtual pad, and of one analog jog decision with its jog line; machine sends are stubs
// that answer at once, so only the service's own work is measured.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/async/async.h"
#include "utils/gamepad_service/gamepad_service.h"

namespace {

namespace gs = gamepad_service;

void install_stub_machine() {
  gs::MachineOps o;
  o.serial_snapshot = [] {
    return Json{{"connected", true}, {"machine_state", "Idle"}, {"job_running", false}, {"job_paused", false}};
  };
  auto ok = [](Json) -> async::Awaitable<gs::SendResult> { co_return gs::SendResult{true, std::nullopt}; };
  o.serial_send_command = ok;
  o.serial_send_raw = ok;
  o.push_event_line = [](const std::string&) {};
  gs::set_machine_ops(std::move(o));
}

void BM_PollOnce(benchmark::State& state) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  install_stub_machine();
  double now = 1e6;
  gs::Timings t;
  t.clock_ms = [&] { return now; };
  gs::GamepadService svc(t);
  if (!svc._init_backend()) {
    state.SkipWithError(svc.last_error.c_str());
    return;
  }
  SDL_VirtualJoystickDesc d{};
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.naxes = 4;
  d.nbuttons = 16;
  d.nhats = 1;
  d.name = "bench pad";
  int index = SDL_JoystickAttachVirtualEx(&d);
  svc._refresh_joystick();
  SDL_Joystick* pad = SDL_JoystickOpen(index);
  const bool sticks = state.range(0) != 0;
  SDL_JoystickSetVirtualAxis(pad, 0, sticks ? 16384 : 0);
  SDL_JoystickSetVirtualButton(pad, 3, 1);  // one event button held (repeats every 150 ms)
  svc._refresh_joystick();
  for (auto _ : state) {
    async::run_main(svc._poll_once());
    now += 30;
  }
  SDL_JoystickClose(pad);
  SDL_JoystickDetachVirtual(index);
  svc._shutdown_backend();
  gs::set_machine_ops({});
}
BENCHMARK(BM_PollOnce)->Arg(0)->Arg(1)->ArgNames({"stick"});

void BM_AnalogJogDecision(benchmark::State& state) {
  install_stub_machine();
  double now = 1e6;
  gs::Timings t;
  t.clock_ms = [&] { return now; };
  gs::GamepadService svc(t);
  for (auto _ : state) {
    async::run_main(svc._send_analog_jog(0.6, -0.8, 0.2));
    now += 40;
  }
  gs::set_machine_ops({});
}
BENCHMARK(BM_AnalogJogDecision);

}  // namespace

BENCHMARK_MAIN();
