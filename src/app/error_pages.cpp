/*
 * Answers the two fixed probe routes and turns failed requests into responses. The page handlers
 * fetch a template from the application's environment, add the request's own values through
 * render_with and send HTML with the matching status. A server error is sorted first: a refused
 * store gets its own JSON status, an API path gets JSON with the cause, and the rest get the HTML
 * page. The handlers are coroutines taking references, so the request and the error must live
 * until the response is ready.
 */
#include <algorithm>

#include "common/errors.h"
#include "platform/logging/logging.h"
#include "utils/project_store/project_store.h"
#include "app/shell.h"

namespace app {

namespace {

std::shared_ptr<const templates::Template> fetch(const std::string& name) {
  Application* a = get_app();
  if (!a || !a->ctx.env) throw std::runtime_error("no template environment");
  return a->ctx.env->get_template(name);
}

// Takes vars by value because it appends to them. Unlike render_page it adds no "ctx", so each
// caller passes one. If the request failed before its "template_values" were set, the page is
// rendered without request and general_settings.
std::string render_with(http::Request& req, const templates::Template& tpl, templates::Vars vars) {
  if (const auto* pv = req.ctx.get<PageValues>("template_values")) {
    vars.emplace_back("request", pv->request);
    vars.emplace_back("general_settings", templates::Value::shared(pv->general_settings));
  }
  return tpl.render(vars);
}

// The JSON routes: their callers read {"error": ...}, and an HTML page would hide the cause.
bool is_api_path(const std::string& path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

}  // namespace

// Rethrows the stored exception to get at its real type. A reason found by system_reason wins;
// without one, without a stored exception, or with something not derived from std::exception, the
// plain message is used.
std::string failure_cause(const http::ErrorInfo& error) {
  if (!error.error) return error.message;
  try {
    std::rethrow_exception(error.error);
  } catch (const std::exception& e) {
    if (auto reason = system_reason(e)) return *reason;
  } catch (...) {
  }
  return error.message;
}

// Builds one line of type and message, not a call stack. An empty type becomes "Error", so the
// message "disk full" gives "Error: disk full" and a line end, which is added only if the message
// lacks one.
std::string format_traceback(const http::ErrorInfo& error) {
  std::string type = error.type.empty() ? "Error" : error.type;
  std::string tb = type + ": " + error.message;
  if (tb.empty() || tb.back() != '\n') tb += '\n';
  return tb;
}

http::Awaitable<http::Response> health(http::Request&) { co_return http::Response::text("OK", 200); }

// Chrome's developer tools ask for this path on their own; an empty 204 keeps those requests out
// of the 404 handler and its warnings.
http::Awaitable<http::Response> chrome_devtools_probe(http::Request&) { co_return http::Response::empty(204); }

http::Awaitable<http::Response> not_found(http::Request& req, const http::ErrorInfo& error) {
  auto tpl = fetch("templates/404.j2");
  std::string tb = format_traceback(error);
  std::string url = req.url();
  applog::get()->warn("Error 404 Not found: {}", url);
  std::string html = render_with(req, *tpl,
                                 {{"ctx", ctx_value(req)},
                                  {"url", templates::Value::from_string(url)},
                                  {"debug", templates::Value(Json(false))},
                                  {"tb", templates::Value::from_string(tb)}});
  co_return http::Response::html(std::move(html), 404);
}

http::Awaitable<http::Response> forbidden(http::Request& req, const http::ErrorInfo&) {
  auto tpl = fetch("templates/403.j2");
  std::string html = render_with(req, *tpl, {{"ctx", ctx_value(req)}});
  co_return http::Response::html(std::move(html), 403);
}

http::Awaitable<http::Response> method_not_allowed(http::Request& req, const http::ErrorInfo& error) {
  // A known path asked with a method it does not take: a client mistake, not a server failure.
  http::Response r = http::Response::text("Method Not Allowed: " + req.method + " " + req.path, 405);
  // The allowed methods travel only in the exception, so it is rethrown to read them. GET and HEAD
  // become "GET, HEAD". With another exception type the 405 goes out without the Allow header.
  try {
    std::rethrow_exception(error.error);
  } catch (const http::MethodNotAllowed& e) {
    std::string allow;
    for (const auto& m : e.allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.header("Allow", allow);
  } catch (...) {
  }
  co_return r;
}

// A change refused because it would store a JSON text no load takes again: the request's
// fault, answered as the same JSON in a request body is (400 too deep, 413 too many values).
static std::optional<http::Response> refused_store(const http::ErrorInfo& error) {
  if (!error.error) return std::nullopt;
  try {
    // Only NotLoadable is answered here; any other exception is swallowed and gives an empty
    // result, which sends server_error on to its usual handling.
    std::rethrow_exception(error.error);
  } catch (const project_store::NotLoadable& e) {
    return http::Response::json(Json{{"error", e.what()}}, e.too_many_values ? 413 : 400);
  } catch (...) {
  }
  return std::nullopt;
}

http::Awaitable<http::Response> server_error(http::Request& req, const http::ErrorInfo& error) {
  // Comes before the logging, so a refused change is not recorded as a server error.
  if (auto refused = refused_store(error)) co_return std::move(*refused);
  // Needs no template, so API callers get their answer even without a template environment. The
  // test takes "/api" and paths below "/api/"; "/apiary" goes on to the HTML page.
  if (is_api_path(req.path)) {
    applog::get()->error("Error 500: Server Error: {}\nTrace:\n{}", req.url(), format_traceback(error));
    co_return http::Response::json(Json{{"error", failure_cause(error)}}, 500);
  }
  auto tpl = fetch("templates/500.j2");
  std::string tb = format_traceback(error);
  std::string url = req.url();
  applog::get()->error("Error 500: Server Error: {}\nTrace:\n{}", url, tb);
  std::string html = render_with(req, *tpl,
                                 {{"ctx", ctx_value(req)},
                                  {"url", templates::Value::from_string(url)},
                                  {"show_debug", templates::Value(Json(false))},
                                  {"tb", templates::Value::from_string(tb)}});
  co_return http::Response::html(std::move(html), 500);
}

}  // namespace app
