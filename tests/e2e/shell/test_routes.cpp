// Built-in routes, error pages, middleware headers and the update check and download,
// against the built program with a fake release server on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/release_server/release_server.h"
#include "support/e2e.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string rather than an error, so a poll may begin
// before the server has created its log.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One server process serves all the tests of this fixture. Its app.log therefore grows from test
// to test: finding a line does not prove which test caused it, and a check that text is absent
// holds only while no other test here logs that text.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new e2e::Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static e2e::Server* server;
};
e2e::Server* Routes::server = nullptr;

TEST_F(Routes, HealthWithAndWithoutTrailingSlash) {
  for (std::string path : {"/health", "/health/"}) {
    auto r = server->get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(Routes, DevtoolsProbeIsAnEmpty204WithoutANotFoundLine) {
  auto r = server->get("/.well-known/appspecific/com.chrome.devtools.json");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // The not-found handler logs the full URL, so a probe that fell through to it would leave
  // "devtools" in the log.
  EXPECT_EQ(slurp(server->root() / "app.log").find("devtools"), std::string::npos);
}

TEST_F(Routes, NotFoundPageEscapesTheUrlAndLogsIt) {
  // The markup arrives in two forms: q is percent-encoded, while x carries raw angle brackets. The
  // raw form is the one that must come back as &lt;b&gt;.
  auto r = server->get("/no/such/page?q=%3Cscript%3Ealert(1)%3C/script%3E&x=<b>");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body.find("<b>"), std::string::npos);
  EXPECT_NE(r.body.find("x=&lt;b&gt;"), std::string::npos) << r.body;
  std::string log = slurp(server->root() / "app.log");
  // The expected text stops at "?q=", so the test does not fix how the rest of the query is
  // written to the log.
  EXPECT_NE(log.find(" - server.root - WARNING - Error 404 Not found: http://127.0.0.1:" +
                     std::to_string(server->port()) + "/no/such/page?q="),
            std::string::npos)
      << log;
  auto missing_static = server->get("/static/no-such-file.css");
  EXPECT_EQ(missing_static.status, 404);
  EXPECT_EQ(missing_static.header("X-Content-Type-Options"), "nosniff");
  // A path that climbs out of the static folder must end in the same 404 as a missing file.
  EXPECT_EQ(server->get("/static/../CMakeLists.txt").status, 404);
}

TEST_F(Routes, NoReplyMayBeFramedByAnotherSite) {
  for (std::string path : {"/", "/nest", "/style.css", "/no/such/page", "/health"}) {
    auto r = server->get(path);
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'") << path;
  }
}

TEST_F(Routes, WrongMethodIs405) {
  auto r = server->request("POST", "/health", "", {});
  EXPECT_EQ(r.status, 405);
  // Allow is searched rather than compared, so the route may list further methods beside GET.
  EXPECT_NE(r.header("Allow").find("GET"), std::string::npos);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(Routes, UpdateCheckSkippedAtStartUpReportsNoUpdate) {
  EXPECT_EQ(server->get("/api/updates/check").body, R"({"update_available": false})");
  EXPECT_EQ(server->post_json("/api/updates/download", "{}").status, 404);
  std::string log = slurp(server->root() / "app.log");
  EXPECT_NE(log.find("Skipping startup update check (TAVOLIN_SKIP_UPDATE_CHECK_ON_STARTUP is enabled)."),
            std::string::npos);
}

TEST_F(Routes, InvalidJsonBodyIs400) {
  // Text that does not parse is the client's error and gives 400. A body that parses but has the
  // wrong shape takes another path, shown with "[1]" in the update test below.
  auto r = server->post_json("/api/settings/materials", "{not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
}

TEST_F(Routes, ForeignHostIsRefused) {
  // The port is the right one, so the refusal can rest on the host name alone.
  auto r = server->get("/health", {{"Host", "evil.example:" + std::to_string(server->port())}});
  EXPECT_EQ(r.status, 403);
}

// The fake release server must hold its file and its latest-release reply before the program
// starts, because the check runs during start-up. The same entry text then serves as input and as
// expected output.
TEST(UpdateFlow, StartUpCheckFindsTheReleaseAndTheDownloadIsVerifiedAndStored) {
  fakes::ReleaseServer rel;
  std::string installer = "#!/bin/sh\necho tavolin 3.5.0\n";
  rel.set("/files/Tavolin-3.5.0.AppImage", {200, "application/octet-stream", installer, {}});
  // The hash is computed from the very bytes served above, so changing the installer text keeps
  // the two in step.
  std::string entry = R"({"version": "3.5.0", "download_url_linux": ")" + rel.base_url() +
                      R"(files/Tavolin-3.5.0.AppImage", "sha256_linux": ")" + fakes::sha256_hex(installer) + R"("})";
  rel.set_latest_linux(R"({"latest_release": )" + entry + R"(, "latest_patch": null})");
  e2e::Options o;
  // The word "no" with blanks around it must leave the start-up check switched on.
  o.env["TAVOLIN_SKIP_UPDATE_CHECK_ON_STARTUP"] = " no ";
  o.env["TAVOLIN_RELEASE_SERVER_URL"] = rel.base_url();
  e2e::Server s(o);
  // The server already answers while the check is still running, so early replies may lack the
  // release. Polling every 50 ms for up to 30 seconds covers that gap.
  e2e::Reply check = testkit::eventually(
      [&] { return s.get("/api/updates/check"); },
      [](const e2e::Reply& r) { return r.body.find("latest_release") != std::string::npos; }, std::chrono::seconds(30),
      std::chrono::milliseconds(50));
  // The entry must come through character for character, and the null latest_patch must be left
  // out.
  EXPECT_EQ(check.body, R"({"latest_release": )" + entry + "}");
  ASSERT_FALSE(rel.requests().empty());
  EXPECT_EQ(rel.requests()[0], "GET /api/releases/latest/linux?current_version=3.4.1");

  auto r = s.post_json("/api/updates/download", R"({"target": "latest_release"})");
  ASSERT_EQ(r.status, 200) << r.body;
  fs::path expected = s.root() / "home" / "Downloads" / "Tavolin-3.5.0.AppImage";
  EXPECT_NE(r.body.find("\"downloaded_path\": \"" + expected.string() + "\""), std::string::npos) << r.body;
  struct stat st{};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: a regular file with mode 0100755
  // gives 0755, which the installer needs to be executable.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(expected), installer);
  EXPECT_NE(slurp(s.root() / "app.log").find("New release available: 3.5.0 (current: 3.4.1)"), std::string::npos);
  // a body that is JSON but no object fails the handler: a JSON route's server error is JSON
  auto bad = s.post_json("/api/updates/download", "[1]");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.header("Content-Type"), "application/json");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bad.body.rfind("{\"error\": \"", 0), 0u) << bad.body;
  EXPECT_NE(slurp(s.root() / "app.log").find("Error 500: Server Error: "), std::string::npos);
}

TEST(UpdateFlow, ReleaseServerDownIsLoggedAndTheServerKeepsServing) {
  int port;
  {
    // Leaving the block destroys the fake and closes its listener, which leaves a port number
    // where a connection should be refused.
    fakes::ReleaseServer gone;
    port = gone.port();
  }
  e2e::Options o;
  o.env["TAVOLIN_SKIP_UPDATE_CHECK_ON_STARTUP"] = "";
  o.env["TAVOLIN_RELEASE_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/";
  e2e::Server s(o);
  std::string log = testkit::eventually(
      [&] { return slurp(s.root() / "app.log"); },
      [](const std::string& l) { return l.find("Update check failed (non-critical): ") != std::string::npos; },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  EXPECT_NE(log.find(" - server.root - INFO - Update check failed (non-critical): "), std::string::npos) << log;
  // A failed check must look the same to the page as one that was skipped.
  EXPECT_EQ(s.get("/api/updates/check").body, R"({"update_available": false})");
}

}  // namespace
