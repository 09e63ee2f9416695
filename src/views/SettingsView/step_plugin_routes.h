#pragma once
// The STEP plug-in routes of the settings group: status, install or update, uninstall. The
// plug-in work runs on the worker pool, so the server keeps answering while an install
// downloads; the plug-in module runs installs, removals and conversions one at a time.
#include "platform/http/http.h"

namespace views::SettingsView {

void add_step_plugin_routes(http::Group& bp);

}  // namespace views::SettingsView
