#pragma once
// The four workflow pages ("/", "/nest", "/generate", "/execute"), the nesting input file
// route and the nest page's part drawing route, in the route group "views-NestView" (no
// prefix).
#include <functional>
#include <string>

#include "common/json.h"
#include "platform/http/http.h"
#include "platform/templates/environment.h"
#include "platform/templates/value.h"

namespace views::NestView {

struct PageServices {
  // Renders a page template of the application's environment with `values` (the request
  // and its context are added); throws when the template is missing or fails.
  std::function<std::string(http::Request&, const std::string& name, const templates::Vars& values)> render;
  // The machine connection context; unset: the fleet module's.
  std::function<http::Awaitable<Json>()> connection_context;
  // The fleet settings ({"enabled", ...}); unset: read from settings.json.
  std::function<Json()> fleet_settings;
};

// The `general_settings` section of settings.json as stored ({} when it is no record).
Json _load_general_settings();
// "in" or "mm".
std::string _load_display_units();
// The fleet module's settings record ("enabled" is what the pages read).
Json _fleet_settings();
bool _fleet_enabled_for_template(const PageServices& services = {});
// The seven-key connection record every page shows; the fallback record on any failure.
http::Awaitable<Json> _conn_state_for_template(const PageServices& services = {});
Json conn_state_fallback();

// The `svg_data_url` filter pages use to show an SVG text as an <img> source.
void install_template_filters(templates::Environment& env);

// The group with its six routes; handlers by name: index, execute, gcode, cut,
// get_nesting_input, get_part_drawing.
http::Group make_nest_view_bp(PageServices services);

}  // namespace views::NestView
