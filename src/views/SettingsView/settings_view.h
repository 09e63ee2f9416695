#pragma once
// The settings route group "views-SettingsView" (no prefix): the settings JSON API and the
// settings pages.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "common/json.h"
#include "platform/http/http.h"
#include "platform/templates/value.h"

namespace views::SettingsView {

struct PageServices {
  // Renders a page template of the application's environment with `values` plus the
  // request's own values `request` and `ctx`; throws when the template is missing or fails.
  std::function<std::string(http::Request&, const std::string& name, const templates::Vars& values)> render;
  // The connection context shown in the page header; unset: the fleet module's.
  std::function<boost::asio::awaitable<Json>()> connection_context;
};

// Renders a settings tab page with the values every tab shares.
http::Awaitable<http::Response> _render_settings_page(const PageServices& services, http::Request& request,
                                                      const std::string& template_name, const std::string& page_title,
                                                      const std::string& active_tab, templates::Vars extras = {});

// The group with every route in registration order.
http::Group make_settings_bp(PageServices services);

}  // namespace views::SettingsView
