#pragma once
// The system's own template filters and globals (unit display, links, CSRF field, resource
// base, configuration) and the page template environment built on the template engine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/templates/environment.h"

namespace app::templating {

// Reverse routing: "group.handler" and named parameters to a URL; throws for an unknown
// route or a missing path parameter (the page then fails like any render error).
using UrlFor = std::function<std::string(const std::string& endpoint, const Json& params)>;

// The named parameters of url_for as text pairs in call order (the router's form):
// texts unchanged, other values in their printed form (7, 1.5, True).
std::vector<std::pair<std::string, std::string>> url_params(const Json& params);

// "in" when the trimmed, lower-cased text form of `units` is exactly "in"; else "mm".
std::string _normalize_display_units(const Json& units);
// A millimetre length or speed as a float in the display units; `value` itself when it
// does not read as a number.
Json _convert_for_display(const Json& value, const Json& units = "mm", const Json& kind = "length");
// "mm", "in", "mm/min" or "in/min".
std::string _unit_label(const Json& units = "mm", const Json& kind = "length");
std::string csrf_input(const Json& request);
std::string build_resource_url(const Json& cfg);

// Configuration keys that hold secrets (API keys, tokens, passwords) never reach a page.
bool is_secret_config_key(std::string_view key);
Json public_config(const Json& config);

// The folder of the page templates: `base_path`/views, or the source tree's views folder
// when the program runs from a build folder without one.
std::filesystem::path views_folder(const std::filesystem::path& base_path);

// The page template environment: block trimming and left-stripping on, HTML templates
// escaped, compiled templates cached and reloaded on change when `debug` is set.
std::unique_ptr<templates::Environment> make_environment(const std::filesystem::path& base_path, bool debug);

// Globals and filters set at assembly: `config` (a live view of the configuration from
// `config_source`, without secrets), `to_display_units`, `unit_label`, `csrf_input`,
// `url_for` and `resourceUrl`.
void install_template_helpers(templates::Environment& env, std::function<Json()> config_source, UrlFor url_for);

// Globals set before the server starts: `debug`, `baseUrl`, `assetVersion` (the time in
// seconds in debug mode, else APP_VERSION) and `resourceUrl` again.
void set_start_globals(templates::Environment& env, const Json& config, int64_t now_seconds);

// Values every page of one request sees; passed into that request's renders only.
struct RequestValues {
  templates::Value request;
  Json general_settings = Json::object();
};

// Renders a page: the page's own values first, then the request's, then the globals.
std::string render_page(templates::Environment& env, const std::string& name, const RequestValues& request,
                        const templates::Vars& page_values);

}  // namespace app::templating
