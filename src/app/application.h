#pragma once
// The one application object "Tavolin": the HTTP server, its configuration copy
// (`app.config`) and its context (`app.ctx`: template environment, gamepad service, pending
// update), plus what every handler finds in its request context.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/http/http.h"
#include "platform/templates/environment.h"
#include "utils/FlashMessages/FlashMessages.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/gamepad_service/gamepad_service.h"

namespace app {

struct AppContext {
  std::unique_ptr<templates::Environment> env;
  // Absent (null) until the before-start listener stored it.
  std::shared_ptr<gamepad_service::GamepadService> gamepad_service;
  // The UpdateDescriptor found by the start-up check; absent when none was found.
  std::optional<Json> pending_update;
};

struct Application {
  explicit Application(std::string name);
  std::string name;
  Json config = Json::object();  // `app.config`: every configuration value by name
  AppContext ctx;
  http::Server server;
};

// The application by its name; nullptr when none of that name exists.
Application* get_app(const std::string& name = "Tavolin");
// Creates the application (once per process).
Application& create_app(const std::string& name = "Tavolin");

// Request context keys (`request.ctx`), set by the request middleware:
//   "app_version" std::string, "app" Application*, "cs" LocalStorage::LocalStorage*,
//   "csrf_token" std::string, "base_url" std::string, "flash" FlashMessages::FlashFn,
//   "gamepad_connected" bool, "gamepad_device_name" std::string,
//   "template_values" PageValues (the per-request template values).
struct PageValues {
  templates::Value request;
  // The normalised general settings, shared with the settings cache (never modified).
  std::shared_ptr<const Json> general_settings = empty_object();
  // One empty object shared by every request until the middleware sets the settings.
  static const std::shared_ptr<const Json>& empty_object();
};

// The request context as templates see it (`ctx`): a record of its plain fields, or null
// when the middleware has not filled it.
templates::Value ctx_value(const http::Request& req);

// Renders a page template of the application's environment with `values`, then the
// request's own template values (`request`, `general_settings`) and `ctx`, then globals.
std::string render_page(http::Request& req, const std::string& name, const templates::Vars& values);

}  // namespace app
