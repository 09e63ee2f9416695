#pragma once
// The application shell: assembly, request middleware, error pages, built-in routes, server
// listeners, the stale work-folder clean-up and the start-up.
#include <optional>
#include <string>

#include "app/application.h"
#include "platform/http/http.h"

namespace app {

// ---- assembly (assembly.cpp) ----
// Configures logging, creates the application and registers everything except the two
// static routes of the storage folder (registered once the start-up settled that folder).
Application& assemble();
// The views group `bp`: the view route groups in their fixed order.
http::Group build_views_bp();
void register_storage_static_routes(Application& app);

// ---- middleware (middleware.cpp) ----
http::Awaitable<std::optional<http::Response>> add_request_to_env(http::Request& request);
http::Awaitable<std::optional<http::Response>> add_middleware_request(http::Request& request);
http::Awaitable<void> add_middleware_response(http::Request& request, http::Response& response);

// ---- error pages and built-in routes (error_pages.cpp) ----
http::Awaitable<http::Response> health(http::Request& request);
http::Awaitable<http::Response> chrome_devtools_probe(http::Request& request);
http::Awaitable<http::Response> not_found(http::Request& request, const http::ErrorInfo& error);
http::Awaitable<http::Response> forbidden(http::Request& request, const http::ErrorInfo& error);
http::Awaitable<http::Response> method_not_allowed(http::Request& request, const http::ErrorInfo& error);
http::Awaitable<http::Response> server_error(http::Request& request, const http::ErrorInfo& error);
// Under /api the server error is {"error": failure_cause(error)} with status 500, not the page.
// The cause is the system's text for an operating-system failure, else the failure's message.
std::string failure_cause(const http::ErrorInfo& error);
// "<type>: <message>\n" of a failure (C++ failures carry no call stack).
std::string format_traceback(const http::ErrorInfo& error);

// ---- listeners (listeners.cpp) ----
http::Awaitable<void> setup_jinja_url_globals(Application& app);
http::Awaitable<void> server_ready(Application& app);
http::Awaitable<void> _background_update_check(Application& app);
http::Awaitable<void> shutdown_background_services(Application& app);
// Opens `url` in a Chromium-family browser window (first found on PATH), else the desktop's
// default browser. The child's output goes to /dev/null.
void _open_browser(const std::string& url);

// ---- stale sheet-autodetection work folders (cleanup.cpp) ----
void _cleanup_stale_sheet_autodetect_tmp(Application& app, double max_age_seconds = 86400, long max_delete_count = 500);
// Temporary files of atomic writes (".<name>.~tvw-<12>.tmp" beside their target) that a
// killed process left anywhere in the storage folder; returns how many were removed.
long _cleanup_stale_atomic_tmp(Application& app, double min_age_seconds = 60, long max_entries = 200000);
// Work a killed process left half done: a project load (finished or undone), its leftover
// folders, queue job folders no queued job names, plug-in downloads and staging folders.
void _recover_interrupted_work(double min_age_seconds = 60);

// ---- start-up (startup.cpp) ----
int main_entry(int argc, char** argv);
// Port probe: true when the listener could bind (host, port) now (with address reuse, as it does).
bool probe_port(const std::string& host, int port);
int find_free_port();

}  // namespace app
