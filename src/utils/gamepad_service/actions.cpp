// What the gamepad sends to the machine: the live connection (network first, else serial),
// jog lines, realtime characters, jog cancels, play and pause, and event lines for the page.
#include "common/pyvalue.h"
#include "utils/gamepad_service/gamepad_service.h"
#include "utils/gamepad_service/internal.h"

namespace gamepad_service {

using detail::member;

namespace {

MachineOps& ops() {
  static MachineOps o;
  return o;
}

Json disconnected_snapshot() {
  return Json{{"connected", false}, {"machine_state", "Unknown"}, {"job_running", false}, {"job_paused", false}};
}

Json read_snapshot(const std::function<Json()>& source) {
  if (!source) return disconnected_snapshot();
  Json s = source();
  return s.is_object() ? s : disconnected_snapshot();
}

bool flag(const Json& snap, const char* key) { return pyvalue::truthy(member(snap, key)); }

bool state_is(const Json& snap, const char* word) { return member(snap, "machine_state") == word; }

bool on_network(const Json& snap) { return member(snap, "transport") == "network"; }

async::Awaitable<bool> send_ok(const SendFn& fn, std::string text) {
  if (!fn) co_return false;
  SendResult r = co_await fn(Json(std::move(text)));
  co_return r.first;
}

}  // namespace

void set_machine_ops(MachineOps o) { ops() = std::move(o); }

Json GamepadService::_machine_snapshot() {
  Json net = read_snapshot(ops().network_snapshot);
  if (flag(net, "connected")) {
    net["transport"] = "network";
    return net;
  }
  Json ser = read_snapshot(ops().serial_snapshot);
  ser["transport"] = "serial";
  return ser;
}

async::Awaitable<bool> GamepadService::_send_machine_line(std::string line) {
  Json snap = _machine_snapshot();
  if (!flag(snap, "connected") || flag(snap, "job_running")) co_return false;
  if (!state_is(snap, "Jog") && !state_is(snap, "Idle")) co_return false;
  co_return co_await send_ok(on_network(snap) ? ops().network_send_command : ops().serial_send_command,
                             std::move(line));
}

async::Awaitable<bool> GamepadService::_send_realtime_command(std::string raw) {
  Json snap = _machine_snapshot();
  if (!flag(snap, "connected")) co_return false;
  co_return co_await send_ok(on_network(snap) ? ops().network_send_command : ops().serial_send_raw, std::move(raw));
}

async::Awaitable<void> GamepadService::_send_jog_cancel(Json snap) {
  // A network machine gets no cancel: the short jogs already sent run to their end.
  if (member(snap, "transport") != "serial") co_return;
  co_await send_ok(ops().serial_send_raw, "\xC2\x85");  // U+0085, written as the one byte 0x85
}

async::Awaitable<void> GamepadService::_handle_play_press() {
  Json snap = _machine_snapshot();
  if (!flag(snap, "connected")) co_return;
  bool job = flag(snap, "job_running");
  if (state_is(snap, "Hold") && job) {
    co_await _send_realtime_command("~");
    co_return;
  }
  if (state_is(snap, "Idle") && !job) _emit_run_request();
}

async::Awaitable<void> GamepadService::_handle_pause_press() {
  Json snap = _machine_snapshot();
  if (!flag(snap, "connected") || !flag(snap, "job_running")) co_return;
  if (state_is(snap, "Run") || state_is(snap, "Cycle")) co_await _send_realtime_command("!");
}

void GamepadService::_emit_run_request() { _emit_gamepad_event("run"); }

void GamepadService::_emit_gamepad_event(const std::string& kind) {
  try {
    if (ops().push_event_line) ops().push_event_line("[GAMEPAD:" + kind + "]");
  } catch (...) {
    // an event the stream cannot take is simply lost
  }
}

}  // namespace gamepad_service
