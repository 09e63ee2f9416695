#include <string>

#include "app/config.h"
#include "app/shell.h"
#include "common/pyvalue.h"
#include "views/SettingsView/settings_store.h"

namespace app {

namespace {

// What templates see of the request.
class RequestObject : public templates::Object {
 public:
  explicit RequestObject(const http::Request& r) {
    Json args = Json::object();
    for (const auto& [k, v] : r.args())
      if (!args.contains(k)) args[k] = v;
    fields_ = {{"method", r.method}, {"path", r.path},          {"query_string", r.query_string},
               {"host", r.host()},   {"scheme", r.scheme()},     {"url", r.url()},
               {"args", args}};
  }
  templates::Value attr(std::string_view name) const override {
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) return templates::Value::undefined(std::string(name));
    return templates::Value(*it);
  }
  std::string str() const override { return "<Request: " + fields_["method"].get<std::string>() + " " + fields_["path"].get<std::string>() + ">"; }

 private:
  Json fields_;
};

Application& the_app() {
  Application* a = get_app();
  if (!a) throw std::runtime_error("no application");
  return *a;
}

}  // namespace

http::Awaitable<std::optional<http::Response>> add_request_to_env(http::Request& request) {
  Application& app = the_app();
  PageValues pv;
  pv.request = templates::Value::object(std::make_shared<RequestObject>(request));
  request.ctx.set("template_values", pv);
  pv.general_settings = views::SettingsView::general_settings_snapshot();
  request.ctx.set("template_values", pv);
  request.ctx.set("app_version", pyvalue::str(app.config.value("APP_VERSION", Json(""))));
  co_return std::nullopt;
}

http::Awaitable<std::optional<http::Response>> add_middleware_request(http::Request& request) {
  Application& app = the_app();
  request.ctx.set("app", &app);
  request.ctx.set("cs", &LocalStorage::get_storage());
  request.ctx.set("csrf_token", std::string());
  request.ctx.set("base_url", request.scheme() + "://" + request.host());
  http::Request* req = &request;
  request.ctx.set("flash", FlashMessages::make_flash_helper([req]() -> LocalStorage::LocalStorage* {
                    auto* cs = req->ctx.get<LocalStorage::LocalStorage*>("cs");
                    return cs ? *cs : nullptr;
                  }));
  request.ctx.set("gamepad_connected", false);
  request.ctx.set("gamepad_device_name", std::string());
  auto svc = app.ctx.gamepad_service;
  if (!svc) co_return std::nullopt;
  try {
    if (!svc->is_started()) svc->start();
    Json st = svc->state();
    request.ctx.set("gamepad_connected", st.is_object() && pyvalue::truthy(st.value("connected", Json(false))));
    Json name = st.is_object() ? st.value("device_name", Json(nullptr)) : Json(nullptr);
    request.ctx.set("gamepad_device_name", pyvalue::truthy(name) ? pyvalue::strip(pyvalue::str(name)) : std::string());
  } catch (...) {
    // the gamepad never stands in the way of a request
  }
  co_return std::nullopt;
}

http::Awaitable<void> add_middleware_response(http::Request&, http::Response& response) {
  response.header("X-Content-Type-Options", "nosniff");
  // No other site may frame our pages (clickjacking).
  response.header("X-Frame-Options", "DENY");
  response.header("Content-Security-Policy", "frame-ancestors 'none'");
  co_return;
}

}  // namespace app
