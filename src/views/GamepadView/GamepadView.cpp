/*
 * Serves the gamepad service over three HTTP routes and gives that service its way to the machine
 * connections. Each handler first calls _ensure_service, which finds the application's service and
 * starts it if it is idle, so a plain read can start it too. In the other direction,
 * install_machine_ops passes the service a set of callables that forward to CutNetworkView and
 * CutSerialView. The handlers keep no state of their own; everything they return comes from the
 * service.
 */
#include "views/GamepadView/GamepadView.h"

#include "app/application.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutSerialView/CutSerialView.h"

namespace views::GamepadView {

namespace gs = gamepad_service;
using http::Response;

namespace {

constexpr const char* kUnavailable = "service unavailable";

// Without a service the reply keeps the default status and carries a full "not available" state,
// while the other two routes answer 503.
http::Awaitable<Response> gamepad_state(http::Request& request) {
  auto svc = _ensure_service(request);
  if (!svc)
    co_return Response::json(Json{{"available", false},
                                  {"connected", false},
                                  {"device_name", ""},
                                  {"last_error", kUnavailable},
                                  {"started", false}});
  co_return Response::json(svc->state());
}

http::Awaitable<Response> gamepad_state_update(http::Request& request) {
  auto svc = _ensure_service(request);
  if (!svc) co_return Response::json(Json{{"error", kUnavailable}}, 503);
  // Static, so the reference taken below stays valid for the whole coroutine; a body that is not
  // an object is handled as an empty update.
  static const Json kEmpty = Json::object();
  const Json& body = request.json();
  const Json& payload = body.is_object() ? body : kEmpty;  // in place
  co_return Response::json(Json{{"success", true}, {"state", svc->update_state(payload)}});
}

http::Awaitable<Response> gamepad_raw(http::Request& request) {
  auto svc = _ensure_service(request);
  if (!svc) {
    Json out{{"available", false}, {"connected", false}, {"device_name", ""}};
    for (const char* k : {"buttons", "axes", "hats", "active_buttons", "active_axes", "active_hats"})
      out[k] = Json::array();
    out["error"] = kUnavailable;
    co_return Response::json(out, 503);
  }
  co_return Response::json(svc->raw_input_snapshot());
}

}  // namespace

// The request context is asked first and the global application is the fallback. The context holds
// a pointer to a pointer, so both the entry and its value may be null.
std::shared_ptr<gs::GamepadService> _ensure_service(http::Request& request) {
  app::Application* a = nullptr;
  if (auto* p = request.ctx.get<app::Application*>("app")) a = *p;
  if (!a) a = app::get_app();
  if (!a) return nullptr;
  auto svc = a->ctx.gamepad_service;
  if (svc && !svc->is_started()) svc->start();
  return svc;
}

void install_machine_ops() {
  gs::MachineOps o;
  o.network_snapshot = [] { return CutNetworkView::get_runtime_snapshot(); };
  // The text is taken by value so that it lives in the coroutine frame across the suspension. The
  // lambda captures nothing; a capture would live in the closure, which would then have to outlast
  // the coroutine.
  o.network_send_command = [](Json text) -> async::Awaitable<gs::SendResult> {
    co_return co_await CutNetworkView::send_command_direct(text);
  };
  o.serial_snapshot = [] { return CutSerialView::get_runtime_snapshot(); };
  o.serial_send_command = [](Json text) -> async::Awaitable<gs::SendResult> {
    co_return co_await CutSerialView::send_command_direct(text);
  };
  o.serial_send_raw = [](Json text) -> async::Awaitable<gs::SendResult> {
    co_return co_await CutSerialView::send_raw_direct(text);
  };
  o.push_event_line = [](const std::string& line) { CutSerialView::push_event_line(line); };
  gs::set_machine_ops(std::move(o));
}

http::Group make_gamepad_bp() {
  http::Group bp("views-GamepadView", "/api/gamepad");
  bp.get("/state", "gamepad_state", gamepad_state);
  bp.post("/state", "gamepad_state_update", gamepad_state_update);
  bp.get("/raw", "gamepad_raw", gamepad_raw);
  return bp;
}

}  // namespace views::GamepadView
