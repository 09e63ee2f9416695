#include <mutex>
#include <string>

#include "platform/config/config.h"
#include "app/memory_reserve.h"
#include "app/shell.h"
#include "common/pyvalue.h"
#include "utils/project_store/project_generation.h"
#include "views/SettingsView/settings_store.h"

namespace app {

namespace {

// What templates see of the request. Its fields are made when a template first reads one,
// so requests that render nothing (health checks, static files, JSON) do not pay for
// them; the request outlives every render made while it is answered.
class RequestObject : public templates::Object {
 public:
  explicit RequestObject(const http::Request& r) : r_(&r) {}
  templates::Value attr(std::string_view name) const override {
    const Json& f = fields();
    auto it = f.find(std::string(name));
    if (it == f.end()) return templates::Value::undefined(std::string(name));
    return templates::Value(*it);
  }
  std::string str() const override { return "<Request: " + r_->method + " " + r_->path + ">"; }

 private:
  const Json& fields() const {
    std::call_once(made_, [this] {
      Json args = Json::object();
      for (const auto& [k, v] : r_->args())
        if (!args.contains(k)) args[k] = v;
      fields_ = {{"method", r_->method}, {"path", r_->path},        {"query_string", r_->query_string},
                 {"host", r_->host()},   {"scheme", r_->scheme()},  {"url", r_->url()},
                 {"args", args}};
    });
    return fields_;
  }
  const http::Request* r_;
  mutable std::once_flag made_;
  mutable Json fields_;
};

Application& the_app() {
  Application* a = get_app();
  if (!a) throw std::runtime_error("no application");
  return *a;
}

}  // namespace

http::Awaitable<std::optional<http::Response>> add_request_to_env(http::Request& request) {
  memory_reserve::refill();  // what an earlier failure gave back
  Application& app = the_app();
  PageValues pv;
  pv.request = templates::Value::object(std::make_shared<RequestObject>(request));
  request.ctx.set("template_values", std::move(pv));
  // Set in place: a settings read that fails leaves the request value alone.
  request.ctx.get<PageValues>("template_values")->general_settings = views::SettingsView::general_settings_snapshot();
  auto version = app.config.find("APP_VERSION");
  request.ctx.set("app_version", version == app.config.end()   ? std::string()
                                 : version->is_string() ? version->get<std::string>()
                                                        : pyvalue::str(*version));
  co_return std::nullopt;
}

http::Awaitable<std::optional<http::Response>> add_middleware_request(http::Request& request) {
  Application& app = the_app();
  // A page that shows another project than the open one changes nothing in it; requests
  // without a page's token (other clients) are served as they come. Where the open project's
  // record cannot be read (no storage folder), nothing is refused for it: the request meets
  // the failure itself, and a page gets no token.
  project_store::HeldPageToken page_token;
  try {
    if (request.method != "GET" && request.method != "HEAD")
      if (const std::string* token = request.headers.find(project_store::kPageTokenHeader);
          token && !project_store::shows_open_project(*token))
        co_return http::Response::json(Json{{"error", project_store::kStalePageError}}, 409);
    // Noted before the page reads anything of the project (a change meanwhile makes it
    // older), from memory: a request that renders no page reads nothing for it.
    page_token = project_store::held_page_token();
  } catch (const std::exception&) {
  }
  request.ctx.set("project_token", std::move(page_token));
  request.ctx.set("app", &app);
  request.ctx.set("cs", &LocalStorage::get_storage());
  request.ctx.set("csrf_token", std::string());
  std::string base_url = request.scheme();
  base_url += "://";
  base_url += request.host();
  request.ctx.set("base_url", std::move(base_url));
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
    // The two entries of state() the context needs, read without building the record.
    request.ctx.set("gamepad_connected", svc->connected);
    request.ctx.set("gamepad_device_name", pyvalue::strip(svc->device_name));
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
