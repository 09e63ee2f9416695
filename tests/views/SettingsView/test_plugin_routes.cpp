// The STEP plug-in routes through the router, against the fake release server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/config/config.h"
#include "fakes/release_server/plugin_archive.h"
#include "fakes/release_server/release_server.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/SettingsView/step_plugin_routes.h"

namespace fs = std::filesystem;

namespace {

class PluginRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-plugin-routes-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv(config::RELEASE_SERVER_URL_ENV, release_.base_url().c_str(), 1);
    config::load();
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    http::Group g("views-SettingsView", "");
    views::SettingsView::add_step_plugin_routes(g);
    server_->add_group(std::move(g));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = {}) {
    http::Request req;
    req.method = method;
    auto q = target.find('?');
    req.path = req.raw_path = target.substr(0, q);
    if (q != std::string::npos) req.query_string = target.substr(q + 1);
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    http::Response r = async::run_main_value(server_->dispatch(req));
    return {r.status, Json::parse(r.body)};
  }
  size_t lookups() const {
    size_t n = 0;
    for (const auto& r : release_.requests()) n += r.find("/api/releases/plugins/step-to-dxf/latest/linux") != std::string::npos;
    return n;
  }

  fs::path dir_;
  fakes::ReleaseServer release_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace

TEST_F(PluginRoutes, CheckLatestFlag) {
  release_.set_plugin_linux("{}");
  for (const char* v : {"1", "yes", "true", "on", "TRUE", "%20On%20", "1&check_latest=0"}) {
    size_t before = lookups();
    auto [status, body] = call("GET", std::string("/api/plugins/step-to-dxf/status?check_latest=") + v);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(lookups(), before + 1) << v;
    EXPECT_EQ(body["error"], "Incomplete plugin release metadata.");
  }
  for (const char* v : {"?check_latest=0", "?check_latest=false", "?check_latest=no", "?check_latest=y",
                        "?check_latest=", "", "?check_latest=0&check_latest=1"}) {
    auto [status, body] = call("GET", std::string("/api/plugins/step-to-dxf/status") + v);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["error"], nullptr) << v;
    EXPECT_EQ(body["latest_release"], nullptr);
    EXPECT_EQ(body["update_available"], false);
  }
  EXPECT_EQ(lookups(), 7u);
}

TEST_F(PluginRoutes, InstallAndUninstallReplies) {
  auto [s0, unreachable] = call("POST", "/api/plugins/step-to-dxf/uninstall");
  EXPECT_EQ(s0, 400);
  EXPECT_EQ(unreachable, (Json{{"success", false}, {"error", "STEP plugin is not installed."}}));

  release_.publish_plugin("1.3", "/files/p.tar.gz", fakes::build_archive(fakes::plugin_members({}), false));
  auto [s1, installed] = call("POST", "/api/plugins/step-to-dxf/install", "{\"ignored\": true}");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(installed["success"], true);
  EXPECT_EQ(installed["result"]["version"], "1.3");
  EXPECT_EQ(installed["status"]["installed"], true);
  EXPECT_EQ(installed["status"]["latest_version"], "1.3");

  release_.set_plugin_linux("oops");  // the follow-up lookup fails: still a success
  auto [s2, removed] = call("POST", "/api/plugins/step-to-dxf/uninstall");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(removed["result"], (Json{{"installed", false}, {"removed", true}, {"previous_version", "1.3"}}));
  EXPECT_EQ(removed["status"]["installed"], false);
  EXPECT_EQ(removed["status"]["error"], "Plugin metadata response is not valid JSON.");

  release_.set("/files/p.tar.gz", {500, "text/plain", "broken", {}});
  release_.publish_plugin("1.3", "/files/q.tar.gz", "");
  release_.set("/files/q.tar.gz", {500, "text/plain", "broken", {}});
  auto [s3, failed] = call("POST", "/api/plugins/step-to-dxf/install");
  EXPECT_EQ(s3, 500);
  EXPECT_EQ(failed["error"].get<std::string>().rfind("Failed to install STEP plugin: ", 0), 0u);

  release_.stop();
  auto [s4, down] = call("POST", "/api/plugins/step-to-dxf/install");
  EXPECT_EQ(s4, 400);
  EXPECT_EQ(down["error"].get<std::string>().rfind("Unable to fetch plugin metadata: ", 0), 0u);
}
