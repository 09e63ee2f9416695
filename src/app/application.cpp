/*
 * Keeps the process's applications in one by-name registry and turns a request's context into what
 * page templates read. create_app fills a registry slot once, get_app looks it up, and render_page
 * joins the caller's values with the request's PageValues and the record from ctx_value. Rendering
 * needs the application created and its template environment set; otherwise render_page throws.
 */
#include "app/application.h"

#include <map>
#include <stdexcept>

#include "utils/project_store/project_generation.h"

namespace app {

namespace {
std::map<std::string, std::unique_ptr<Application>>& registry() {
  static std::map<std::string, std::unique_ptr<Application>> r;
  return r;
}
}  // namespace

Application::Application(std::string n) : name(std::move(n)) {}

Application* get_app(const std::string& name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second.get();
}

Application& create_app(const std::string& name) {
  // operator[] adds an empty slot for a new name, so a filled slot means the name is taken and the
  // call throws instead of replacing a live application.
  auto& slot = registry()[name];
  if (slot) throw std::logic_error("application '" + name + "' exists already");
  slot = std::make_unique<Application>(name);
  return *slot;
}

templates::Value ctx_value(const http::Request& req) {
  // "app_version" decides whether the context counts as filled: without it the result is null even
  // if other keys are set. The later keys are left out of the record when absent, not stored as
  // null.
  const auto* version = req.ctx.get<std::string>("app_version");
  if (!version) return templates::Value(Json(nullptr));
  Json rec = {{"app_version", *version}};
  if (const auto* v = req.ctx.get<std::string>("csrf_token")) rec["csrf_token"] = *v;
  if (const auto* v = req.ctx.get<std::string>("base_url")) rec["base_url"] = *v;
  if (const auto* v = req.ctx.get<bool>("gamepad_connected")) rec["gamepad_connected"] = *v;
  if (const auto* v = req.ctx.get<std::string>("gamepad_device_name")) rec["gamepad_device_name"] = *v;
  if (const auto* v = req.ctx.get<project_store::HeldPageToken>("project_token"))
    rec["project_token"] = project_store::page_token_for(*v);
  return templates::Value(std::move(rec));
}

const std::shared_ptr<const Json>& PageValues::empty_object() {
  static const std::shared_ptr<const Json> empty = std::make_shared<const Json>(Json::object());
  return empty;
}

std::string render_page(http::Request& req, const std::string& name, const templates::Vars& values) {
  Application* a = get_app();
  if (!a || !a->ctx.env) throw std::runtime_error("no template environment");
  auto tpl = a->ctx.env->get_template(name);
  templates::Vars vars = values;
  if (const auto* pv = req.ctx.get<PageValues>("template_values")) {
    vars.emplace_back("request", pv->request);
    vars.emplace_back("general_settings", templates::Value::shared(pv->general_settings));
  }
  bool has_ctx = false;
  // A "ctx" given by the caller is kept; the request's own is added only when there is none.
  for (const auto& [k, v] : values) has_ctx = has_ctx || k == "ctx";
  if (!has_ctx) vars.emplace_back("ctx", ctx_value(req));
  return tpl->render(vars);
}

}  // namespace app
