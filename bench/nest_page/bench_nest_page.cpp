// GET /nest in process, without sockets or the request middleware: what the page's route
// does per request (settings, connection context, nesting input, values) with a render that
// returns a fixed text, then the same with the real render of views/templates/nest.j2 (the
// template engine's share is the difference). Settings as a server writes them, the serial
// connection's source installed as the server does (nothing connected).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/templating/template_helpers.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "platform/templates/environment.h"
#include "views/FleetView/connection_context.h"
#include "views/NestView/NestView.h"

namespace fs = std::filesystem;
using templates::Value;

namespace {

struct Storage {
  Storage() {
    dir = fs::temp_directory_path() / ("tv_bench_nest_page_" + std::to_string(::getpid()));
    fs::create_directories(dir / "tmp" / "nest_input");
    ::setenv("STORAGE_PATH", dir.c_str(), 1);
    Json settings = {
        {"general_settings",
         {{"units", "mm"}, {"startup_behavior", "continue"}, {"show_safety_warning_before_run", true},
          {"fleet_mode_enabled", false}, {"job_queue_enabled", false}, {"startup_auto_connect", false}}},
        {"machines_settings",
         {{"machines", Json::array({{{"id", "m1"}, {"name", "Laser"}, {"connection", {{"type", "serial"}, {"port", ""}, {"baud", 115200}}}}})},
          {"active_machine_id", "m1"}}},
        {"camera_settings", {{"cameras", Json::array()}}},
        {"materials", Json::array({{{"name", "Plywood 3 mm"}, {"thickness", 3}}, {{"name", "Acrylic 5 mm"}, {"thickness", 5}}})}};
    std::ofstream(dir / "settings.json") << settings.dump(2);
    // Old enough to be kept by the settings cache.
    fs::last_write_time(dir / "settings.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
    views::FleetView::set_single_serial_source([] {
      return Json{{"is_open", false}, {"_port_name", nullptr}, {"_baud", 115200}, {"_machine_state", "Unknown"},
                  {"_job_progress_pct", 0.0}};
    });
  }
  ~Storage() {
    views::FleetView::set_single_serial_source(nullptr);
    fs::remove_all(dir);
  }
  fs::path dir;
};

// With `parts` records in the open project's part list, their files and the input's SVG
// present: the route also lists the parts the input was asked for.
void add_input_and_parts(const fs::path& dir, int parts) {
  const fs::path folder = dir / "active" / "parts";
  fs::create_directories(folder);
  Json list = Json::array();
  for (int i = 0; i < parts; ++i) {
    const std::string name = "part_" + std::to_string(i) + ".svg";
    std::ofstream(folder / name) << "<svg/>";
    list.push_back({{"id", "id" + std::to_string(i)}, {"name", name}, {"filename", name}, {"width", 10}, {"height", 10},
                    {"quantity", 2}, {"is_sheet", false}, {"status", "success"}});
  }
  std::ofstream(dir / "active" / "parts.json") << list.dump(2);
  std::ofstream(dir / "tmp" / "nest_input" / "bench.svg") << "<svg/>";
}

void run_page(benchmark::State& state, views::NestView::PageServices services, int parts = 0) {
  Storage storage;
  if (parts) add_input_and_parts(storage.dir, parts);
  // The settings file's change time is now: the cache keeps it only once it has settled
  // (its times more than 2 whole seconds old).
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  http::ServerOptions o;
  o.check_host = false;
  http::Server server(o);
  server.add_group(views::NestView::make_nest_view_bp(std::move(services)));
  std::size_t bytes = 0;
  async::run_main([&]() -> async::Awaitable<void> {
    for (auto _ : state) {
      http::Request req;
      req.method = "GET";
      req.path = req.raw_path = "/nest";
      req.query_string = "id=bench";
      req.headers.set("Host", "127.0.0.1");
      http::Response r = co_await server.dispatch(req);
      bytes = r.body.size();
      benchmark::DoNotOptimize(r);
    }
  }());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_NestRouteFixedRender(benchmark::State& state) {
  views::NestView::PageServices s;
  s.render = [](http::Request&, const std::string&, const templates::Vars&) { return std::string(3568, 'x'); };
  run_page(state, std::move(s));
}
BENCHMARK(BM_NestRouteFixedRender)->Unit(benchmark::kMicrosecond);

void BM_NestRouteFixedRenderWithPartList(benchmark::State& state) {
  views::NestView::PageServices s;
  s.render = [](http::Request&, const std::string&, const templates::Vars&) { return std::string(3568, 'x'); };
  run_page(state, std::move(s), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_NestRouteFixedRenderWithPartList)->Arg(20)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_NestRouteWithRender(benchmark::State& state) {
  templates::Options opt;
  opt.folder = TV_SOURCE_VIEWS;
  opt.trim_blocks = true;
  opt.lstrip_blocks = true;
  auto env = std::make_shared<templates::Environment>(opt);
  app::templating::install_template_helpers(
      *env, [] { return Json{{"APP_VERSION", "1.4.0"}}; }, [](const std::string&, const Json&) { return std::string("/"); });
  app::templating::set_start_globals(*env, Json{{"APP_VERSION", "1.4.0"}}, 0);
  views::NestView::install_template_filters(*env);
  views::NestView::PageServices s;
  s.render = [env](http::Request&, const std::string& name, const templates::Vars& vars) {
    app::templating::RequestValues rv;
    rv.request = Value::object(std::make_shared<templates::Record>());
    rv.general_settings = Json{{"units", "mm"}, {"startup_behavior", "continue"}};
    return app::templating::render_page(*env, name, rv, vars);
  };
  run_page(state, std::move(s));
}
BENCHMARK(BM_NestRouteWithRender)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
