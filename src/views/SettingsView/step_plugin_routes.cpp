/*
 * Registers the status, install and uninstall routes of the STEP plug-in. Each handler passes its
 * blocking call to async::run_blocking and awaits the result. Install and uninstall share one
 * coroutine that runs the operation and shapes success or failure into JSON.
 */
#include "views/SettingsView/step_plugin_routes.h"

#include "common/pyvalue.h"
#include "platform/async/async.h"
#include "utils/step_plugin/step_plugin.h"

namespace views::SettingsView {

namespace {

using http::Awaitable;
using http::Request;
using http::Response;

// Blanks and case are removed first, so " Yes " is true; an empty text, "0" or another word is
// false.
bool truthy_flag(const std::string& v) {
  std::string s = pyvalue::lower(pyvalue::strip(v));
  return s == "1" || s == "yes" || s == "true" || s == "on";
}

// The operation, then the status with the latest release; plug-in errors are the
// operator's 400, anything else a 500 with `prefix`.
template <class Op>
Awaitable<Response> run_and_report(Op op, const char* prefix) {
  try {
    // The status is read after the operation in the same job, so the reply shows the state the
    // operation left. A throw from either one skips the success reply.
    Json out = co_await async::run_blocking([op] {
      Json result = op();
      return Json{{"success", true}, {"result", result}, {"status", step_plugin::get_step_plugin_status(true)}};
    });
    co_return Response::json(out);
  } catch (const step_plugin::StepPluginError& e) {
    co_return Response::json(Json{{"success", false}, {"error", e.what()}}, 400);
  } catch (const std::exception& e) {
    co_return Response::json(Json{{"success", false}, {"error", std::string(prefix) + e.what()}}, 500);
  }
}

}  // namespace

void add_step_plugin_routes(http::Group& bp) {
  bp.get("/api/plugins/step-to-dxf/status", "step_plugin_status_api_get", [](Request& req) -> Awaitable<Response> {
    bool check = truthy_flag(req.arg_or("check_latest"));
    Json status = co_await async::run_blocking([check] { return step_plugin::get_step_plugin_status(check); });
    co_return Response::json(status);
  });
  bp.post("/api/plugins/step-to-dxf/install", "step_plugin_install_api_post", [](Request&) -> Awaitable<Response> {
    // The prefix is a string literal, so the pointer stays valid while the coroutine is suspended.
    co_return co_await run_and_report([] { return step_plugin::install_or_update_step_plugin(); },
                                      "Failed to install STEP plugin: ");
  });
  bp.post("/api/plugins/step-to-dxf/uninstall", "step_plugin_uninstall_api_post", [](Request&) -> Awaitable<Response> {
    co_return co_await run_and_report([] { return step_plugin::uninstall_step_plugin(false); },
                                      "Failed to remove STEP plugin: ");
  });
}

}  // namespace views::SettingsView
