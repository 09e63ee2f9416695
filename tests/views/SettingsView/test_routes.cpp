// The settings routes answered through the router (no socket): JSON API replies, page
// values and the page templates themselves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/http/http.h"
#include "platform/templates/environment.h"
#include "views/SettingsView/settings_store.h"
#include "views/SettingsView/settings_view.h"

using namespace views::SettingsView;
namespace fs = std::filesystem;

namespace {

struct Captured {
  std::string name;
  std::map<std::string, Json> values;
};

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-settings-routes-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    templates::Options opt;
    opt.folder = fs::path(TV_SOURCE_DIR) / "views";
    env_ = std::make_unique<templates::Environment>(opt);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds the server with the page renderer either capturing the values or rendering the
  // real template with stand-ins for the request values the shell adds.
  void make_server(bool capture, std::function<boost::asio::awaitable<Json>()> conn = nullptr) {
    PageServices svc;
    svc.render = [this, capture](http::Request& req, const std::string& name, const templates::Vars& values) {
      captured_ = Captured{name, {}};
      for (const auto& [k, v] : values) captured_.values[k] = v.is_data() ? v.json() : Json("<value>");
      if (capture) return std::string("page");
      templates::Vars all = values;
      all.emplace_back("request", templates::Value(Json{{"path", req.path}}));
      all.emplace_back("ctx", templates::Value(Json::object()));
      return env_->get_template(name)->render(all);
    };
    svc.connection_context = std::move(conn);
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(make_settings_bp(std::move(svc)));
  }

  http::Response call(const std::string& method, const std::string& path, const std::string& body = {}) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, server_->dispatch(req), boost::asio::use_future);
    io.run();
    return fut.get();
  }
  Json call_json(const std::string& method, const std::string& path, const std::string& body = {}, int status = 200) {
    http::Response r = call(method, path, body);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return Json::parse(r.body);
  }
  std::string file_text() const {
    std::ifstream in(dir_ / "settings.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::unique_ptr<templates::Environment> env_;
  std::unique_ptr<http::Server> server_;
  Captured captured_;
};

boost::asio::awaitable<Json> failing_context() {
  throw std::runtime_error("fleet down");
  co_return Json();
}

}  // namespace

TEST_F(Routes, ObjectSectionsGetAndPost) {
  make_server(true);
  EXPECT_EQ(call_json("GET", "/api/settings/machines").dump(), R"({"machines":[],"active_machine_id":null})");
  EXPECT_EQ(call_json("GET", "/api/settings/general"), GENERAL_SETTINGS_DEFAULTS);
  EXPECT_EQ(call_json("GET", "/api/settings/library"), LIBRARY_SETTINGS_DEFAULTS);
  EXPECT_EQ(call_json("GET", "/api/settings/cameras").dump(), R"({"cameras":[]})");
  EXPECT_EQ(call_json("GET", "/api/settings/gamepad"), load_gamepad_settings());
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));

  Json reply = call_json("POST", "/api/settings/general", R"({"units": "in", "bogus": 1})");
  Json expected_general = GENERAL_SETTINGS_DEFAULTS;
  expected_general["units"] = "in";
  EXPECT_EQ(reply.dump(), Json({{"success", true}, {"settings", expected_general}}).dump());

  // Anything but an object saves the section's defaults.
  for (const char* body : {"", "[1]", "\"x\"", "5", "null", "true"}) {
    reply = call_json("POST", "/api/settings/machines", body);
    EXPECT_EQ(reply.dump(), R"({"success":true,"settings":{"machines":[],"active_machine_id":null}})") << body;
    reply = call_json("POST", "/api/settings/general", body);
    EXPECT_EQ(reply["settings"], GENERAL_SETTINGS_DEFAULTS) << body;
  }
}

// A machine or camera list past its cap is refused whole with the reason and nothing is
// written; the cap itself is stored; a longer list written by hand loads as its first entries.
TEST_F(Routes, MachineAndCameraListsPastTheirCapsAreRefused) {
  make_server(true);
  const struct {
    const char* path;
    const char* list;
    const char* section;
    std::size_t cap;
  } cases[] = {{"/api/settings/machines", "machines", "machines_settings", kMaxMachines},
               {"/api/settings/cameras", "cameras", "camera_settings", kMaxCameras}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto body = [&](std::size_t n) {
      Json items = Json::array();
      for (std::size_t i = 0; i < n; ++i) items.push_back(Json{{"id", "x" + std::to_string(i)}});
      return Json{{c.list, items}};
    };
    call_json("POST", c.path, body(1).dump());
    const std::string before = file_text();
    EXPECT_EQ(call_json("POST", c.path, body(c.cap + 1).dump(), 413),
              (Json{{"error", "At most " + std::to_string(c.cap) + " " + c.list + " can be stored; the list holds " +
                                  std::to_string(c.cap + 1) + "."}}));
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(call_json("POST", c.path, body(c.cap).dump())["settings"][c.list].size(), c.cap);
    EXPECT_EQ(Json::parse(file_text())[c.section][c.list].size(), c.cap);

    Json edited = Json::parse(file_text());
    edited[c.section] = body(c.cap + 50);
    std::ofstream(dir_ / "settings.json") << edited.dump();
    const Json got = call_json("GET", c.path)[c.list];
    ASSERT_EQ(got.size(), c.cap);
    EXPECT_EQ(got.back()["id"], "x" + std::to_string(c.cap - 1));
  }
}

// A text past its field's cap is refused with 413 naming the field, before anything is
// written; one at its cap is stored. A body past its section's cap is refused unread, an
// unknown key's text too.
TEST_F(Routes, TextsPastTheirFieldCapsAreRefused) {
  make_server(true);
  call_json("POST", "/api/settings/library", R"({"sources": [{"name": "A", "path": "/a"}]})");
  const std::string before = file_text();
  const struct {
    const char* path;
    std::function<Json(const std::string&)> body;
    const char* field;
    std::size_t cap;
  } cases[] = {
      {"/api/settings/machines", [](const std::string& t) { return Json{{"machines", {{{"id", "a"}, {"name", t}}}}}; },
       "machines[0].name", kMaxShortText},
      {"/api/settings/machines",
       [](const std::string& t) { return Json{{"machines", {{{"id", "a"}}, {{"connection", {{"ip", t}}}}}}}; },
       "machines[1].connection.ip", kMaxShortText},
      {"/api/settings/machines", [](const std::string& t) { return Json{{"active_machine_id", t}, {"machines", {{{"id", t}}}}}; },
       "machines[0].id", kMaxShortText},
      {"/api/settings/cameras", [](const std::string& t) { return Json{{"cameras", {{{"url", t}}}}}; },
       "cameras[0].url", kMaxLongText},
      {"/api/settings/cameras", [](const std::string& t) { return Json{{"cameras", {{{"auth", {{"token", t}}}}}}}; },
       "cameras[0].auth.token", kMaxLongText},
      {"/api/settings/general", [](const std::string& t) { return Json{{"layer_mapping_cut", t}}; },
       "layer_mapping_cut", kMaxPathText},
      {"/api/settings/library", [](const std::string& t) { return Json{{"sources", {{{"name", "A"}, {"path", t}}}}}; },
       "sources[0].path", kMaxPathText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(call_json("POST", c.path, c.body(std::string(c.cap + 1, 'x')).dump(), 413),
              (Json{{"error", std::string(c.field) + " is too long: " + std::to_string(c.cap + 1) + " bytes, at most " +
                                  std::to_string(c.cap) + "."}}));
    EXPECT_EQ(file_text(), before);
  }
  // A text of another type counts by its text form.
  EXPECT_EQ(call("POST", "/api/settings/machines", Json{{"machines", {{{"name", Json::array({std::string(kMaxShortText, 'x')})}}}}}.dump()).status, 413);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    call_json("POST", c.path, c.body(std::string(c.cap, 'x')).dump());
    EXPECT_NE(file_text().find(std::string(c.cap, 'x')), std::string::npos);
  }
  const std::string stored = file_text();
  Json general{{"units", "in"}, {"bogus", std::string(2u << 20, 'x')}};
  EXPECT_EQ(call_json("POST", "/api/settings/general", general.dump(), 413),
            (Json{{"error", "General settings too large (limit 1 MiB)"}}));
  EXPECT_EQ(call("POST", "/api/settings/machines", Json{{"machines", {{{"name", std::string(9u << 20, 'x')}}}}}.dump()).status,
            413);
  EXPECT_EQ(file_text(), stored);
}

// A file that a save would make larger than the settings file's cap is refused whole.
TEST_F(Routes, ASaveThatWouldPassTheFileCapIsRefused) {
  make_server(true);
  call_json("POST", "/api/settings/general", R"({"units": "in"})");
  const std::string before = file_text();
  // Nested lists under the body cap whose stored form, indented, passes the file's cap.
  Json deep = Json::array();
  for (int i = 0; i < 400000; ++i) deep.push_back(1);
  for (int d = 0; d < 20; ++d) deep = Json::array({deep});
  const std::string body = deep.dump();
  ASSERT_LT(body.size(), 4u << 20);
  Json reply = call_json("POST", "/api/settings/materials", body, 413);
  EXPECT_NE(reply["error"].get<std::string>().find("nothing was saved"), std::string::npos) << reply;
  EXPECT_EQ(file_text(), before);
}

TEST_F(Routes, InvalidJsonIsBadRequestAndWritesNothing) {
  make_server(true);
  call_json("POST", "/api/settings/library", R"({"sources": [{"name": "A", "path": "/a"}]})");
  std::string before = file_text();
  for (const char* path : {"/api/settings/general", "/api/settings/gamepad", "/api/settings/library",
                           "/api/settings/machines", "/api/settings/cameras", "/api/settings/materials"}) {
    http::Response r = call("POST", path, "{");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_TRUE(Json::parse(r.body).contains("error")) << path;
  }
  EXPECT_EQ(file_text(), before);
}

TEST_F(Routes, Materials) {
  make_server(true);
  EXPECT_EQ(call_json("GET", "/api/settings/materials"), Json::array());
  for (const char* body : {"{}", "", "null", "\"a\""}) {
    Json r = call_json("POST", "/api/settings/materials", body, 400);
    EXPECT_EQ(r.dump(), R"({"error":"Expected a JSON array"})");
  }
  EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
  EXPECT_EQ(call_json("POST", "/api/settings/materials", "[]").dump(), R"({"success":true})");
  EXPECT_EQ(call_json("GET", "/api/settings/materials"), Json::array());
  const char* mixed = R"([1, 2.5, {"name": "Birch", "layers": [[1, 2]]}, [null, true], "x"])";
  call_json("POST", "/api/settings/materials", mixed);
  EXPECT_EQ(call_json("GET", "/api/settings/materials"), Json::parse(mixed));
}

TEST_F(Routes, CameraSecretsAreMaskedAndKept) {
  make_server(true);
  Json reply = call_json("POST", "/api/settings/cameras",
                         R"({"cameras": [{"id": "c1", "auth": {"type": "basic", "username": "u", "password": "s3cret"}},
                                         {"id": "c2", "auth": {"type": "token", "token": "tk"}}]})");
  EXPECT_EQ(reply["settings"]["cameras"][0]["auth"]["password"], SECRET_MASK);
  EXPECT_EQ(reply["settings"]["cameras"][1]["auth"]["token"], SECRET_MASK);
  EXPECT_EQ(file_text().find("s3cret") != std::string::npos, true);
  Json got = call_json("GET", "/api/settings/cameras");
  EXPECT_EQ(got["cameras"][0]["auth"]["password"], SECRET_MASK);
  EXPECT_EQ(got.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(got.dump().find("\"tk\""), std::string::npos);

  // Posting the page's values back (mask included) keeps both secrets; omitting keeps too.
  got["cameras"][0]["name"] = "Front";
  got["cameras"][1]["auth"].erase("token");
  call_json("POST", "/api/settings/cameras", got.dump());
  Json stored = Json::parse(file_text())["camera_settings"]["cameras"];
  EXPECT_EQ(stored[0]["name"], "Front");
  EXPECT_EQ(stored[0]["auth"]["password"], "s3cret");
  EXPECT_EQ(stored[1]["auth"]["token"], "tk");
}

TEST_F(Routes, OtherKeysSurviveASave) {
  make_server(true);
  std::ofstream(dir_ / "settings.json")
      << R"({"recent_projects": ["/p.tvl"], "materials": [1], "machines_settings": {"machines": [{"id": "a"}], "active_machine_id": "a"}})";
  call_json("POST", "/api/settings/gamepad", R"({"deadzone": 0.3})");
  Json data = Json::parse(file_text());
  EXPECT_EQ(data["recent_projects"].dump(), R"(["/p.tvl"])");
  EXPECT_EQ(data["materials"].dump(), "[1]");
  EXPECT_EQ(data["machines_settings"].dump(), R"({"machines":[{"id":"a"}],"active_machine_id":"a"})");
  EXPECT_EQ(data["gamepad_settings"]["deadzone"], 0.3);
}

TEST_F(Routes, PagesGetTheSharedValues) {
  make_server(true, failing_context);
  struct Page {
    const char* path;
    const char* tmpl;
    const char* title;
    const char* tab;
  } pages[] = {
      {"/settings/general", "templates/settings/general.j2", "General", "general"},
      {"/settings/plugins", "templates/settings/plugins.j2", "Plugins", "plugins"},
      {"/settings/materials", "templates/settings/materials.j2", "Materials", "materials"},
      {"/settings/library", "templates/settings/library.j2", "Library", "library"},
      {"/settings/machines", "templates/settings/machines.j2", "Machines", "machines"},
      {"/settings/cameras", "templates/settings/cameras.j2", "Cameras", "cameras"},
      {"/settings/gamepad", "templates/settings/gamepad.j2", "Gamepad", "gamepad"},
      {"/settings/z-probe", "templates/settings/zprobe.j2", "Z-Probe", "z-probe"},
      {"/settings/grbl", "templates/settings/grbl.j2", "GRBL Parameters", "grbl"},
      {"/settings/camera-calibration", "templates/settings/camera_calibration.j2", "Camera Calibration", "camera-calibration"},
      {"/settings/bed-reference", "templates/settings/bed_reference.j2", "Bed References", "bed-reference"},
  };
  for (const auto& p : pages) {
    http::Response r = call("GET", p.path);
    EXPECT_EQ(r.status, 200) << p.path;
    EXPECT_EQ(captured_.name, p.tmpl);
    std::map<std::string, Json> want{{"title", "Settings"},
                                     {"settings_page_title", p.title},
                                     {"settings_active_tab", p.tab},
                                     {"display_units", "mm"},
                                     {"general_settings", GENERAL_SETTINGS_DEFAULTS},
                                     {"conn_state", Json{{"connected", false}, {"conn_text", "Not connected"}}}};
    EXPECT_EQ(captured_.values, want) << p.path;
  }
  http::Response board = call("GET", "/settings/camera-calibration-board");
  EXPECT_EQ(board.status, 200);
  EXPECT_EQ(captured_.name, "templates/settings/camera_calibration_board.j2");
  EXPECT_EQ(captured_.values, (std::map<std::string, Json>{{"title", "ChArUco Board"}}));

  http::Response redirect = call("GET", "/settings");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.get_or("Location"), "/settings/general");
}

TEST_F(Routes, ConnectionStateFromTheContext) {
  struct Case {
    Json context;
    Json expected;
  } cases[] = {
      {Json{{"connected", true}, {"conn_text", "FLUIDNC @ 192.0.2.2"}}, Json{{"connected", true}, {"conn_text", "FLUIDNC @ 192.0.2.2"}}},
      {Json{{"connected", true}, {"conn_text", ""}}, Json{{"connected", true}, {"conn_text", "Not connected"}}},
      {Json{{"conn_text", "x"}}, Json{{"connected", false}, {"conn_text", "x"}}},
      {Json{{"connected", 1}}, Json{{"connected", true}, {"conn_text", "Not connected"}}},
  };
  for (const auto& c : cases) {
    Json ctx = c.context;
    make_server(true, [ctx]() -> boost::asio::awaitable<Json> { co_return ctx; });
    call("GET", "/settings/grbl");
    EXPECT_EQ(captured_.values["conn_state"], c.expected) << ctx.dump();
  }
  // The default context: the single machine, not connected.
  make_server(true);
  call("GET", "/settings/grbl");
  EXPECT_EQ(captured_.values["conn_state"], (Json{{"connected", false}, {"conn_text", "Not connected"}}));
}

TEST_F(Routes, TemplatesRenderTheValues) {
  make_server(false, []() -> boost::asio::awaitable<Json> {
    co_return Json{{"connected", true}, {"conn_text", "/dev/ttyUSB0 @ 115200"}};
  });
  call_json("POST", "/api/settings/general",
            R"({"units": "in", "layer_mapping_cut": "<CUT> & co", "startup_behavior": "new", "job_queue_enabled": true})");
  for (const char* path : {"/settings/general", "/settings/plugins", "/settings/materials", "/settings/library",
                           "/settings/machines", "/settings/cameras", "/settings/gamepad", "/settings/z-probe",
                           "/settings/grbl", "/settings/camera-calibration", "/settings/bed-reference"}) {
    http::Response r = call("GET", path);
    ASSERT_EQ(r.status, 200) << path << r.body;
    EXPECT_NE(r.body.find("/dev/ttyUSB0 @ 115200"), std::string::npos) << path;
    EXPECT_NE(r.body.find("<b id=\"display-units\">in</b>"), std::string::npos) << path;
    EXPECT_NE(r.body.find("aria-current=\"page\""), std::string::npos) << path;
    EXPECT_NE(r.body.find("<h2>" + captured_.values["settings_page_title"].get<std::string>() + "</h2>"), std::string::npos) << path;
  }
  http::Response g = call("GET", "/settings/general");
  EXPECT_NE(g.body.find("value=\"&lt;CUT&gt; &amp; co\""), std::string::npos);
  EXPECT_NE(g.body.find("<option value=\"new\" selected>"), std::string::npos);
  EXPECT_NE(g.body.find("<option value=\"in\" selected>"), std::string::npos);
  EXPECT_NE(g.body.find("name=\"job_queue_enabled\" checked"), std::string::npos);
  EXPECT_NE(g.body.find("name=\"check_soft_limits_before_run\">"), std::string::npos);
  http::Response board = call("GET", "/settings/camera-calibration-board");
  EXPECT_NE(board.body.find("<h1>ChArUco Board</h1>"), std::string::npos);
}
