// Camera addresses in the settings replies: the user-info password and the token parameter
// are masked, and a masked address posted back keeps the stored one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/SettingsView/settings_view.h"

namespace fs = std::filesystem;

TEST(CameraAddresses, MaskedInRepliesAndKeptOnSave) {
  fs::path dir = fs::temp_directory_path() / ("tv-cam-addr-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
  http::ServerOptions o;
  o.check_host = false;
  http::Server server(o);
  views::SettingsView::PageServices svc;
  svc.render = [](http::Request&, const std::string&, const templates::Vars&) { return std::string(); };
  server.add_group(views::SettingsView::make_settings_bp(svc));
  auto call = [&](const std::string& method, const std::string& body) {
    http::Request req;
    req.method = method;
    req.path = req.raw_path = "/api/settings/cameras";
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    return Json::parse(async::run_main_value(server.dispatch(req)).body);
  };
  Json saved = call("POST", R"({"cameras": [{"id": "c1", "name": "Cam", "kind": "rtsp",
      "url": "rtsp://op:hunter2@cam/s?token=abc", "auth": {"type": "none"}}]})");
  std::string shown = saved["settings"]["cameras"][0]["url"];
  EXPECT_EQ(shown, "rtsp://op:********@cam/s?token=********");
  Json got = call("GET", "");
  EXPECT_EQ(got["cameras"][0]["url"], shown);
  call("POST", Json{{"cameras", got["cameras"]}}.dump());
  std::ifstream f(dir / "settings.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(text.find("rtsp://op:hunter2@cam/s?token=abc"), std::string::npos);
  fs::remove_all(dir);
}
