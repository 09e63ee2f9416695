// Builds the one application: logging, the route groups, built-in routes, template
// environment, middleware, error pages, listeners and static routes, in that order.
#include <filesystem>

#include "platform/config/config.h"
#include "platform/logging/logging.h"
#include "app/memory_reserve.h"
#include "app/shell.h"
#include "app/templating/template_helpers.h"
#include "common/pyvalue.h"
#include "utils/gamepad_service/gamepad_service.h"
#include "utils/mesh_converter/mesh_converter.h"
#include "utils/step_plugin/step_plugin.h"
#include "views/CameraView/CameraView.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/FleetView/fleet_routes.h"
#include "views/GamepadView/GamepadView.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/model_import/model_import.h"
#include "views/NestApiView/import/nest_helpers.h"
#include "views/NestView/NestView.h"
#include "views/ProjectApiView/ProjectApiView.h"
#include "views/SettingsView/settings_store.h"
#include "views/SettingsView/settings_view.h"
#include "views/UpdateView/UpdateView.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Each view module names its own PageServices type, so the same hook is filled in once per type.
// It passes straight through to render_page, which looks the application up at each call; the hook
// can therefore be built before the template environment exists.
views::SettingsView::PageServices page_services() {
  views::SettingsView::PageServices s;
  s.render = [](http::Request& req, const std::string& name, const templates::Vars& values) {
    return render_page(req, name, values);
  };
  return s;
}

views::NestView::PageServices nest_page_services() {
  views::NestView::PageServices s;
  s.render = [](http::Request& req, const std::string& name, const templates::Vars& values) {
    return render_page(req, name, values);
  };
  return s;
}

views::CameraView::PageServices camera_page_services() {
  views::CameraView::PageServices s;
  s.render = [](http::Request& req, const std::string& name, const templates::Vars& values) {
    return render_page(req, name, values);
  };
  return s;
}

// The mesh converter's budget behind the hook's reservations made ahead.
// One request's conversions use it in turn, so it stays held for the next of them.
struct MeshBudgetTicket : model_import::MeshMemory {
  mesh_converter::MemoryBudget::Ticket ticket;
  mesh_converter::MemoryBudget::Reservation held;  // taken from the ticket by the first conversion
  // Once a conversion has moved the reservation from the ticket into held, held alone answers for
  // it. Testing both keeps the answer true before and after that move.
  bool granted() const override { return held.held() || ticket.granted(); }
};

// The STEP plug-in and the mesh converter behind the part import's hook, their errors in
// the hook's types.
void install_model_converters() {
  model_import::Converters c;
  c.is_step_upload_enabled = [] { return step_plugin::is_step_upload_enabled(); };
  c.convert_step_to_dxf = [](const fs::path& in, const fs::path& out, const cancel::Token& stop) {
    try {
      step_plugin::convert_step_to_dxf(in.string(), out.string(), stop);
    } catch (const step_plugin::StepPluginError& e) {
      // Only StepPluginError is translated, keeping its text; every other exception passes through
      // with its own type.
      throw model_import::StepPluginError(e.what());
    }
  };
  c.convert_mesh_to_dxf = [](const fs::path& in, const fs::path& out, const cancel::Token& stop,
                              model_import::MeshMemory* held) {
    // The cast gives null when the caller passes no memory object or one of another type; the
    // converter then gets a null reservation pointer. Otherwise a granted ticket is turned into a
    // reservation first, and one not yet granted leaves held as it was.
    auto* ahead = dynamic_cast<MeshBudgetTicket*>(held);
    if (ahead && ahead->ticket.granted()) ahead->held = ahead->ticket.take();
    try {
      std::string note;
      // The converter gets a pointer to the reservation, not the reservation itself, so it stays
      // in the caller's MeshBudgetTicket when this call ends and the request's next conversion can
      // go on with it. The text the converter leaves in note is the result.
      mesh_converter::convert_mesh_to_dxf(in.string(), out.string(), stop, ahead ? &ahead->held : nullptr, &note);
      return note;
    } catch (const mesh_converter::MeshConversionError& e) {
      throw model_import::MeshConversionError(e.what());
    }
  };
  c.mesh_memory_estimate = [](std::string_view bytes, std::string_view ext) {
    return mesh_converter::reading_estimate(bytes, ext);
  };
  // The caller owns the returned object, and with it the ticket and any reservation taken from it,
  // so it must be kept until the last conversion that draws on this memory has ended.
  c.reserve_mesh_memory = [](uint64_t bytes, std::function<void()> granted) -> std::unique_ptr<model_import::MeshMemory> {
    auto t = std::make_unique<MeshBudgetTicket>();
    t->ticket = mesh_converter::memory_budget().request(bytes, std::move(granted));
    return t;
  };
  model_import::install(std::move(c));
}

}  // namespace

// The views group: one line per view module, in this order (a module that has not landed
// yet keeps its place as a comment).
http::Group build_views_bp() {
  http::Group bp;
  bp.add(views::NestView::make_nest_view_bp(nest_page_services()));  // 1
  bp.add(views::NestApiView::make_nest_api_bp());  // 2
  bp.add(views::CutSerialView::make_cut_serial_bp());  // 3
  bp.add(views::CutNetworkView::make_cut_network_bp());  // 4
  bp.add(views::SettingsView::make_settings_bp(page_services()));  // 5
  bp.add(views::FleetView::make_fleet_bp());  // 6
  bp.add(views::CameraView::make_camera_bp(camera_page_services()));  // 7
  bp.add(views::GamepadView::make_gamepad_bp());  // 8
  bp.add(views::UpdateView::make_update_bp());  // 9
  return bp;
}

// Can succeed only once per process, since create_app throws when the name is taken. The hooks and
// the logging set up before that call need no Application; everything after it works on the one
// created here.
Application& assemble() {
  memory_reserve::install();
  const config::Config& cfg = config::current();
  gamepad_service::set_settings_loader(views::SettingsView::load_gamepad_settings);
  views::GamepadView::install_machine_ops();
  install_model_converters();
  views::NestApiView::set_prepare_nesting_input(views::nest_helpers::prepare_nesting_input);
  applog::configure(cfg.LOG_LEVEL, cfg.LOG_FILE);
  auto log = applog::get();
  Application& app = create_app("Tavolin");
  // A copy by value: what later code writes into app.config does not reach cfg, and the lines
  // below that read cfg still see the configured values.
  app.config = cfg.to_json();
  http::Server& s = app.server;

  s.add_group(build_views_bp());
  s.add_group(views::ProjectApiView::make_project_api_bp());  // project_api, right after the views group

  s.get("/health", "health", health);
  s.get("/.well-known/appspecific/com.chrome.devtools.json", "chrome_devtools_probe", chrome_devtools_probe);
  // The listeners capture app by reference. That holds after this function returns, because the
  // registry owns the Application on the heap and its address does not change.
  s.after_start([&app]() { return server_ready(app); });

  app.ctx.env = app::templating::make_environment(cfg.BASE_PATH, cfg.DEBUG);
  // Both callbacks look things up when called, not now: the first returns app.config as it is at
  // that moment, so a value changed during start-up is seen, and the second asks the server for
  // the URL by endpoint name.
  app::templating::install_template_helpers(
      *app.ctx.env, [&app] { return app.config; },
      [&app](const std::string& endpoint, const Json& params) {
        http::Pairs pairs;
        // URL parameters are text pairs. A string goes in as it is, and any other JSON value as
        // its pyvalue::str text.
        for (const auto& [k, v] : params.items()) pairs.emplace_back(k, v.is_string() ? v.get<std::string>() : pyvalue::str(v));
        return app.server.url_for(endpoint, pairs);
      });
  views::NestView::install_template_filters(*app.ctx.env);

  s.on_request(add_request_to_env);
  // Each error kind gets its own handler. Not found, forbidden and the HTML form of a server error
  // render templates, so they depend on the environment stored in app.ctx.env above.
  s.set_error_handler(http::ErrorKind::NotFound, not_found);
  s.set_error_handler(http::ErrorKind::Forbidden, forbidden);
  s.set_error_handler(http::ErrorKind::MethodNotAllowed, method_not_allowed);
  s.set_error_handler(http::ErrorKind::ServerError, server_error);
  // The text is passed as an argument to a fixed "{}" format, so braces inside a failure message
  // are not read as placeholders.
  s.set_failure_log([](const std::string& what) { applog::get()->error("{}", what); });
  s.on_request(add_middleware_request);
  s.on_response(add_middleware_response);

  s.before_start([&app]() { return setup_jinja_url_globals(app); });
  s.after_stop([&app]() { return shutdown_background_services(app); });
  // The listener has to return an Awaitable while the camera shutdown is a plain call; the
  // co_return is what makes this lambda a coroutine.
  s.after_stop([]() -> http::Awaitable<void> {
    views::CameraView::shutdown_camera_module();  // watchdog and capture threads, bounded wait
    co_return;
  });

  // These folders ship with the program and hang off BASE_PATH, so they can be registered now.
  // Three files from www are also served at the root, for example /style.css from www/style.css.
  // The folders under STORAGE_PATH are left to register_storage_static_routes.
  fs::path base = cfg.BASE_PATH;
  s.add_static("/www", base / "www", "www");
  s.add_static("/static", base / "static", "static");
  s.add_static("/svgnest", base / "svgnest", "svgnest");
  s.add_static_file("/favicon.ico", base / "www" / "favicon.ico", "favicon");
  s.add_static_file("/style.css", base / "www" / "style.css", "style_root");
  s.add_static_file("/script.js", base / "www" / "script.js", "script_root");
  log->debug("Application assembled");
  return app;
}

// The storage folder's static routes follow the folder the start-up chose.
void register_storage_static_routes(Application& app) {
  // Reads app.config and not the configuration object, so it must run after the start-up has
  // settled STORAGE_PATH there. With "/data" the routes serve /data/previews and /data/logo. A
  // missing key makes at() throw.
  fs::path storage = pyvalue::str(app.config.at("STORAGE_PATH"));
  app.server.add_static("/previews", storage / "previews", "previews");
  app.server.add_static("/logo", storage / "logo", "logo");
}

}  // namespace app
