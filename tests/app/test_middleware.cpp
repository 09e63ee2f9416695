// The assembled application: request context, gamepad restart, headers and error pages,
// through Server::dispatch (no socket).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/config/config.h"
#include "app/shell.h"
#include "utils/project_store/project_store.h"
#include "platform/async/async.h"
#include "views/NestApiView/part_edit_fixture.h"

namespace fs = std::filesystem;

namespace {

// Assembles one application for the whole suite, as SetUpTestSuite runs once. The tests therefore
// share its routes, log and storage folder: a route added by one test is still there for the next,
// and a test that puts a gamepad service into the context takes it out again.
class Assembled : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char t[] = "/tmp/tv-mw-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    storage = mkdtemp(t);
    ::setenv("STORAGE_PATH", storage.c_str(), 1);
    ::setenv("LOG_FILE", (storage / "app.log").c_str(), 1);
    // The environment is set before this, so that the configuration and the application built from
    // it use the temporary folder.
    config::load();
    app = &app::assemble();
    app->server.options().port = 12121;
    // Reports what the request context holds when a handler runs. A key that is absent is left out
    // of the answer, so comparing with the full object also catches a value that was never set.
    app->server.get("/probe", "probe", [](http::Request& req) -> http::Awaitable<http::Response> {
      Json out = Json::object();
      for (const char* k : {"app_version", "csrf_token", "base_url", "gamepad_device_name"})
        if (auto* v = req.ctx.get<std::string>(k)) out[k] = *v;
      if (auto* v = req.ctx.get<bool>("gamepad_connected")) out["gamepad_connected"] = *v;
      auto* cs = req.ctx.get<LocalStorage::LocalStorage*>("cs");
      // Compares addresses: the context has to carry the process-wide store itself, not another
      // store with the same content.
      out["cs_is_process_store"] = cs && *cs == &LocalStorage::get_storage();
      if (auto* flash = req.ctx.get<FlashMessages::FlashFn>("flash")) (*flash)("hello", "info");
      co_return http::Response::json(out);
    });
    app->server.get("/boom", "boom", [](http::Request&) -> http::Awaitable<http::Response> {
      // The markup in the message makes it easy to tell whether the text reached the error page.
      throw std::runtime_error("kaput <b>");
      // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
      // would leave the call itself instead of coming out when the result is awaited.
      co_return http::Response::text("never");
    });
    app->server.get("/api/boom", "api_boom", [](http::Request& req) -> http::Awaitable<http::Response> {
      if (req.arg("disk")) {
        // Carries both a path and an error code, so the test can check that the client is told the
        // reason while the path goes to the log.
        throw fs::filesystem_error("write failed", fs::path("/s/.parts.json.x1.tmp"),
                                   std::make_error_code(std::errc::no_space_on_device));
      }
      throw std::runtime_error("kaput <b>");
      co_return http::Response::text("never");
    });
  }
  static void TearDownTestSuite() { fs::remove_all(storage); }

  // Builds a request as the server would see it and runs it to its response. The target is split
  // at the first question mark: "/boom?x=1" gives the path "/boom" and the query "x=1". Without
  // one, find returns npos and substr takes the whole text as the path.
  http::Response get(const std::string& path, const std::string& host = "127.0.0.1:12121") {
    http::Request req;
    req.method = "GET";
    auto q = path.find('?');
    req.path = req.raw_path = path.substr(0, q);
    if (q != std::string::npos) req.query_string = path.substr(q + 1);
    req.headers.set("Host", host);
    // The request is a by-value parameter, so it lives in the coroutine's own frame for as long as
    // dispatch works on it.
    return async::run_main_value([](http::Request r) -> http::Awaitable<http::Response> {
      co_return co_await app->server.dispatch(r);
    }(req));
  }
  // Reads the whole log from the start, lines of earlier tests included. Callers look for text
  // that is particular to their request, or compare lengths.
  static std::string log() {
    std::ifstream in(storage / "app.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static fs::path storage;
  static app::Application* app;
};
fs::path Assembled::storage;
app::Application* Assembled::app = nullptr;

TEST_F(Assembled, RequestContextIsFilledForEveryRequest) {
  auto r = get("/probe");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body),
            Json::parse(R"({"app_version": "3.4.1", "csrf_token": "", "base_url": "http://127.0.0.1:12121",
                            "gamepad_device_name": "", "gamepad_connected": false, "cs_is_process_store": true})"));
  EXPECT_EQ(r.headers.get_or("X-Content-Type-Options"), "nosniff");
  // The base URL follows the Host header of the request, so a second host name gives a second URL.
  EXPECT_EQ(Json::parse(get("/probe", "localhost:12121").body)["base_url"], "http://localhost:12121");
  std::ifstream state(storage / "local_state.json");
  std::string text(std::istreambuf_iterator<char>(state), {});
  // The flash list is stored as JSON text inside the JSON file, which is why its inner quotes
  // appear here with backslashes.
  EXPECT_NE(text.find(R"(\"message\": \"hello\")"), std::string::npos) << text;
}

TEST_F(Assembled, AStoppedGamepadServiceIsStartedByTheNextRequest) {
  // A new service that was never started stands in the context, so only the dispatch below can
  // have started it.
  app->ctx.gamepad_service = std::make_shared<gamepad_service::GamepadService>();
  EXPECT_FALSE(app->ctx.gamepad_service->is_started());
  async::run_main([](app::Application* a) -> async::Awaitable<void> {
    http::Request req;
    req.method = "GET";
    req.path = req.raw_path = "/probe";
    req.headers.set("Host", "127.0.0.1:12121");
    auto r = co_await a->server.dispatch(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(a->ctx.gamepad_service->is_started());
    // The service's task runs on this loop, so it is stopped here, before run_main returns and the
    // loop ends.
    co_await app::shutdown_background_services(*a);
    EXPECT_FALSE(a->ctx.gamepad_service->is_started());
  }(app));
  app->ctx.gamepad_service.reset();
}

TEST_F(Assembled, UnexpectedFailureGivesTheServerErrorPageAndLogsTheTrace) {
  auto r = get("/boom?x=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers.get_or("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body.find("kaput <b>"), std::string::npos);  // the trace stays in the log
  // The logged address is put together from the Host header, the path and the query; the trace
  // then names the exception's type and its message.
  EXPECT_NE(log().find("Error 500: Server Error: http://127.0.0.1:12121/boom?x=1\nTrace:\nstd::runtime_error: kaput <b>\n"),
            std::string::npos)
      << log();
}

TEST_F(Assembled, UnexpectedFailureOfAJsonRouteAnswersJsonNamingTheCause) {
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {{"/api/boom?disk=1", "No space left on device"}, {"/api/boom", "kaput <b>"}};
  // /boom and the second case throw the same exception, and get() sends the same headers to both.
  // What decides between the HTML page and JSON is the route alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers.get_or("Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(r.body), Json({{"error", c.error}}));
    // Error answers get the common headers too, not just those a handler returned normally.
    EXPECT_EQ(r.headers.get_or("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_NE(log().find("Error 500: Server Error: http://127.0.0.1:12121/api/boom?disk=1\nTrace:\n"), std::string::npos)
      << log();
  EXPECT_NE(log().find("No space left on device [/s/.parts.json.x1.tmp]"), std::string::npos) << log();
}

TEST_F(Assembled, ForbiddenPageWritesNoLogLine) {
  app->server.get("/deny", "deny", [](http::Request&) -> http::Awaitable<http::Response> {
    throw http::Forbidden();
    co_return http::Response::text("never");
  });
  // Measured right before the request, so equal lengths mean the 403 added not a single byte.
  size_t before = log().size();
  auto r = get("/deny");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Access denied"), std::string::npos);
  EXPECT_EQ(log().size(), before);
}

TEST_F(Assembled, TemplateHelpersReachTheAppRoutes) {
  EXPECT_EQ(app->server.url_for("views-UpdateView.updates_check"), "/api/updates/check");
  auto tpl = app->ctx.env->from_string("{{ url_for('health') }} {{ resourceUrl }} {{ 25.4|to_display_units('in') }}");
  // 25.4 mm is exactly one inch, and the filter's result prints as a float, 1.0.
  EXPECT_EQ(tpl->render(), "/health / 1.0");
}

TEST_F(Assembled, BeforeStartListenerSetsGlobalsAndStartsTheGamepadService) {
  async::run_main([](app::Application* a) -> async::Awaitable<void> {
    co_await app::setup_jinja_url_globals(*a);
    EXPECT_TRUE(a->ctx.gamepad_service && a->ctx.gamepad_service->is_started());
    co_await app::shutdown_background_services(*a);
  }(app));
  auto tpl = app->ctx.env->from_string("{{ debug }} {{ baseUrl }} {{ assetVersion }}");
  // Rendered after the shutdown: the globals belong to the template environment and outlast the
  // gamepad service.
  EXPECT_EQ(tpl->render(), "False / 3.4.1");
  app->ctx.gamepad_service.reset();
}

// Start-up settles a turn a kill interrupted off the loop: the part list it reads can be
// tens of megabytes. While the list is slow to read, the loop goes on.
TEST_F(Assembled, StartUpSettlesAnInterruptedTurnOffTheLoop) {
  const fs::path parts = project_store::parts_dir();
  fs::create_directories(parts);
  std::ofstream(parts / "plate_2.svg") << "<svg/>";
  // The record of a turn from plate.svg to plate_2.svg. The part list below still names plate.svg,
  // so the turn never reached the list, and settling it means removing plate_2.svg and this
  // record.
  std::ofstream(project_store::active_dir() / "part_turn.json")
      << R"({"id": "p", "file": "plate_2.svg", "old": "plate.svg", "designs": {}})";
  {
    part_edit_fixture::SlowFile slow(part_persistence::get_parts_json_path(), R"([{"id": "p", "filename": "plate.svg"}])");
    async::run_main([](app::Application* a, part_edit_fixture::SlowFile* s) -> async::Awaitable<void> {
      async::Task setup = async::spawn(app::setup_jinja_url_globals(*a));
      // Gives the spawned set-up a chance to begin reading before the file is fed.
      co_await async::sleep_for(std::chrono::milliseconds(1));
      // This call needs the loop. If set-up were reading the list on the loop, it could not run
      // until that read had ended.
      s->feed();
      co_await setup.wait();
      co_await app::shutdown_background_services(*a);
    }(app, &slow));
    EXPECT_FALSE(slow.late()) << "the part list was read on the loop";
  }
  app->ctx.gamepad_service.reset();
  // the record names the old file: the turn is undone
  EXPECT_FALSE(fs::exists(parts / "plate_2.svg"));
  EXPECT_FALSE(fs::exists(project_store::active_dir() / "part_turn.json"));
  fs::remove_all(project_store::active_dir());
}

}  // namespace

// A store that would leave a file the reader refuses is the request's fault, on any route:
// answered 400 with the reason, as the same JSON in a request body is, and nothing is written.
TEST_F(Assembled, AStoreTheReaderWouldRefuseAnswers400) {
  app->server.get("/api/deep", "deep", [](http::Request&) -> http::Awaitable<http::Response> {
    Json v = 1;
    // Wraps the 1 in 33 arrays: [1], then [[1]], and so on. Json::array is spelled out because
    // plain braces around a single Json value may be taken as a copy and add no level.
    for (int i = 0; i < 33; ++i) v = Json::array({v});
    project_store::save_json(storage / "deep.json", v);
    co_return http::Response::text("never");
  });
  auto r = get("/api/deep");
  EXPECT_EQ(r.status, 400);
  const std::string error = Json::parse(r.body)["error"].get<std::string>();
  // rfind with position 0 can match only at the start, so this is a prefix test; the reader's own
  // reason follows the bracket.
  EXPECT_EQ(error.rfind("deep.json is not saved: it could not be read again (", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(storage / "deep.json"));
}
