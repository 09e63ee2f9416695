/*
 * Drives the update routes through the application's own dispatcher and checks both the JSON
 * answer and what ends up on disk. A test puts release data into ctx.pending_update, posts to the
 * download route, and the handler fetches the installer from a fake release server that belongs to
 * that test. HOME, TMPDIR and APPIMAGE steer where files go, so they are pointed into a temporary
 * folder or cleared before a request is made. The last two tests skip the server and call the path
 * helpers of UpdateView directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/application.h"
#include "fakes/release_server/release_server.h"
#include "platform/async/async.h"
#include "views/UpdateView/UpdateView.h"

namespace fs = std::filesystem;

namespace {

// The application is static and outlives a test, while the folder tree and the fake server are
// rebuilt for each one. State left in app_->ctx would therefore leak into the next test unless it
// is reset.
class UpdateDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = app::get_app();
    // An application that already exists in the process is reused as it is; the options and the
    // update routes are set up only when this suite creates it.
    if (!app_) {
      app_ = &app::create_app();
      app_->server.options().check_host = false;
      app_->server.add_group(views::UpdateView::make_update_bp());
    }
  }
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/tv-update-XXXXXX";
    root = mkdtemp(t);
    // Downloads is deliberately absent under home: a download that lands there shows that the
    // handler creates the folder itself.
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::unsetenv("APPIMAGE");
    srv = std::make_unique<fakes::ReleaseServer>();
    installer = "#!/bin/sh\necho new tavolin\n";
    srv->set("/files/Tavolin-3.5.0.AppImage", {200, "application/octet-stream", installer, {}});
    srv->set("/files/patch", {200, "application/octet-stream", "patch bytes", {}});
    app_->ctx.pending_update.reset();
  }
  void TearDown() override {
    app_->ctx.pending_update.reset();
    ::unsetenv("APPIMAGE");
    fs::remove_all(root);
  }

  // base_url() ends in a slash, so the leading slash of the path is dropped: "/files/patch" is
  // appended as "files/patch". An empty digest leaves the sha256_linux key out altogether instead
  // of storing an empty text.
  Json release(const std::string& version, const std::string& path, const std::string& digest) {
    Json r = {{"version", version}, {"download_url_linux", srv->base_url() + path.substr(1)}};
    if (!digest.empty()) r["sha256_linux"] = digest;
    return r;
  }

  http::Response post(const std::string& body = {}) {
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = "/api/updates/download";
    req.headers.set("Host", "127.0.0.1:12121");
    req.body = body;
    // The request is a by-value parameter, so the coroutine frame holds its own copy across
    // suspensions. The lambda needs no capture, since app_ is static.
    return async::run_main_value([](http::Request r) -> http::Awaitable<http::Response> {
      co_return co_await app_->server.dispatch(r);
    }(req));
  }
  Json post_json(const std::string& body = {}, int expect = 200) {
    auto r = post(body);
    // A wrong status is recorded with the body as the message and the test goes on; a body that is
    // not JSON then makes parse throw.
    EXPECT_EQ(r.status, expect) << r.body;
    return Json::parse(r.body);
  }
  size_t temp_files() {
    size_t n = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test; its true or
    // false adds 1 or 0.
    for (auto& e : fs::directory_iterator(root / "tmp")) n += e.path().filename().string().rfind("tavolin_setup_", 0) == 0;
    return n;
  }

  static app::Application* app_;
  fs::path root;
  std::unique_ptr<fakes::ReleaseServer> srv;
  std::string installer;
};
app::Application* UpdateDownload::app_ = nullptr;

TEST_F(UpdateDownload, CheckRouteReportsOnlyWhatTheStartUpFound) {
  http::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/api/updates/check";
  auto get = [&] {
    return async::run_main_value([](http::Request r) -> http::Awaitable<http::Response> {
      co_return co_await app_->server.dispatch(r);
    }(req));
  };
  EXPECT_EQ(get().body, R"({"update_available": false})");
  app_->ctx.pending_update = Json{{"latest_release", {{"version", "3.5.0"}}}};
  EXPECT_EQ(get().body, R"({"latest_release": {"version": "3.5.0"}})");
}

TEST_F(UpdateDownload, NoPendingUpdateIs404) {
  EXPECT_EQ(post_json("", 404), Json({{"error", "No pending update"}}));
  // An object that holds neither a release nor a patch entry counts as nothing pending.
  app_->ctx.pending_update = Json{{"other", 1}};
  EXPECT_EQ(post_json("", 404), Json({{"error", "No pending update"}}));
}

TEST_F(UpdateDownload, VerifiedDownloadLandsInDownloadsWithMode0755AndNextFreeName) {
  app_->ctx.pending_update =
      Json{{"latest_release", release("3.5.0", "/files/Tavolin-3.5.0.AppImage?x=1", fakes::sha256_hex(installer))}};
  // A body that cannot be parsed is no error: the default entry is downloaded. The "?x=1" of the
  // address must not show up in the file name.
  Json a = post_json("not json at all");
  fs::path expected = root / "home" / "Downloads" / "Tavolin-3.5.0.AppImage";
  EXPECT_EQ(a["downloaded_path"], expected.string());
  // Comparing the dumped texts checks the order of the keys as well as their values.
  EXPECT_EQ(a.dump(), Json({{"success", true},
                            {"restart_required", true},
                            {"message", "Update downloaded to " + expected.string() + ". Please restart the application."},
                            {"downloaded_path", expected.string()}})
                          .dump());
  struct stat st{};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::ifstream in(expected, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer);
  // The first file is still in place, so the same release now gets the suffix -1.
  Json b = post_json();
  EXPECT_EQ(b["downloaded_path"], (root / "home" / "Downloads" / "Tavolin-3.5.0-1.AppImage").string());
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(UpdateDownload, TargetChoosesTheEntryAndFallsBackToTheRelease) {
  // Padding and upper case make the digest differ from the computed one as text, so the download
  // passes only if the comparison ignores both.
  std::string patch_digest = "  " + fakes::sha256_hex("patch bytes") + " ";
  for (auto& c : patch_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json patch = release("3.4.2", "/files/patch", patch_digest);
  Json rel = release("3.5.0", "/files/Tavolin-3.5.0.AppImage", fakes::sha256_hex(installer));
  app_->ctx.pending_update = Json{{"latest_release", rel}, {"latest_patch", patch}};
  // Each call really downloads and leaves its file behind. The numbers expected below therefore
  // depend on the order of the calls.
  auto name = [&](const std::string& body) {
    return fs::path(post_json(body)["downloaded_path"].get<std::string>()).filename().string();
  };
  // The target is trimmed, but its case matters: the upper-case form below falls back to the
  // release. "/files/patch" carries no AppImage name, so the name is built from version 3.4.2.
  EXPECT_EQ(name(R"({"target": " latest_patch "})"), "Tavolin_3.4.2.AppImage");
  EXPECT_EQ(name(R"({"target": "LATEST_PATCH"})"), "Tavolin-3.5.0.AppImage");
  EXPECT_EQ(name(R"({"target": "latest_release"})"), "Tavolin-3.5.0-1.AppImage");
  // With no release entry and no target, the patch is taken; its name is already used once, hence
  // -1.
  app_->ctx.pending_update = Json{{"latest_patch", patch}};
  EXPECT_EQ(name(""), "Tavolin_3.4.2-1.AppImage");
  app_->ctx.pending_update = Json{{"latest_release", rel}};
  EXPECT_EQ(name(R"({"target": "latest_patch"})"), "Tavolin-3.5.0-2.AppImage");
}

TEST_F(UpdateDownload, DigestMismatchDeletesTheFileAndAddsNothing) {
  // The digest has the right length and valid hex digits, so it is the comparison that fails, not
  // a format check.
  app_->ctx.pending_update =
      Json{{"latest_release", release("3.5.0", "/files/Tavolin-3.5.0.AppImage", std::string(64, 'a'))}};
  EXPECT_EQ(post_json("", 500), Json({{"error", "Installer checksum verification failed"}}));
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_FALSE(fs::exists(root / "home" / "Downloads" / "Tavolin-3.5.0.AppImage"));
}

TEST_F(UpdateDownload, UnverifiableOrInsecureDownloadsAreRefusedBeforeAnythingIsFetched) {
  app_->ctx.pending_update = Json{{"latest_release", release("3.5.0", "/files/Tavolin-3.5.0.AppImage", "")}};
  Json r = post_json("", 500);
  EXPECT_NE(r["error"].get<std::string>().find("sha256"), std::string::npos);
  Json insecure = {{"version", "3.5.0"},
                   {"download_url_linux", "http://downloads.example.com/Tavolin.AppImage"},
                   {"sha256_linux", fakes::sha256_hex(installer)}};
  app_->ctx.pending_update = Json{{"latest_release", insecure}};
  EXPECT_NE(post_json("", 500)["error"].get<std::string>().find("https"), std::string::npos);
  // Neither entry has a digest, yet the answer names the URL: the missing address is reported
  // ahead of the missing digest.
  for (Json url : {Json(nullptr), Json("")}) {
    app_->ctx.pending_update = Json{{"latest_release", {{"version", "3.5.0"}, {"download_url_linux", url}}}};
    EXPECT_EQ(post_json("", 500), Json({{"error", "No download URL in release data"}}));
  }
  EXPECT_EQ(temp_files(), 0u);
  // The server saw no request at all, which shows the refusals come before the fetch.
  EXPECT_EQ(srv->requests().size(), 0u);
}

TEST_F(UpdateDownload, HostFailuresAnswer500WithTheFailureAndLeaveNoTemporaryFile) {
  // The redirect points to a file whose digest would match, so following it would turn the
  // expected 500 into a success.
  srv->set("/moved", {302, "text/plain", "", {{"Location", srv->base_url() + "files/Tavolin-3.5.0.AppImage"}}});
  for (std::string path : {"/missing.AppImage", "/moved"}) {
    app_->ctx.pending_update = Json{{"latest_release", release("3.5.0", path, fakes::sha256_hex(installer))}};
    Json r = post_json("", 500);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_EQ(temp_files(), 0u);
  }
  EXPECT_EQ(srv->requests().size(), 2u);  // the redirect was not followed
}

TEST_F(UpdateDownload, RunningAppImageFolderIsPreferredAndTheRunningFileIsNeverReplaced) {
  fs::create_directories(root / "apps");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // download starts.
  std::ofstream(root / "apps" / "Tavolin-3.5.0.AppImage") << "running";
  ::setenv("APPIMAGE", (root / "apps" / "." / "Tavolin-3.5.0.AppImage").c_str(), 1);
  app_->ctx.pending_update =
      Json{{"latest_release", release("3.5.0", "/files/Tavolin-3.5.0.AppImage", fakes::sha256_hex(installer))}};
  Json r = post_json();
  // APPIMAGE is set with a "." component in it; the answer must give the folder without it.
  fs::path expected = root / "apps" / "Tavolin-3.5.0-1.AppImage";
  EXPECT_EQ(r["downloaded_path"], expected.string());
  EXPECT_EQ(r["message"], "Update downloaded to " + expected.string() + ". Close Tavolin and start the new AppImage.");
  std::ifstream running(root / "apps" / "Tavolin-3.5.0.AppImage");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(running), {}), "running");
}

TEST(UpdateDestination, FileNameFromTheAddressOrTheVersion) {
  char t[] = "/tmp/tv-dest-XXXXXX";
  fs::path home = mkdtemp(t);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("APPIMAGE");
  // The name is the last path segment, percent-decoded, if it ends in .AppImage in any case;
  // otherwise it is built from the trimmed version, or "new" without one. A plus sign stays a
  // plus. Bad bytes differ in count: the cut-off sequence F0 9F 98 gives one replacement
  // character, the encoded surrogate ED A0 80 gives three.
  struct Case {
    Json release;
    std::string url, name;
  } cases[] = {
      {{{"version", "3.5.0"}}, "https://h/files/Tavolin-3.5.0.AppImage?sig=1#f", "Tavolin-3.5.0.AppImage"},
      {{{"version", "3.5.0"}}, "https://h/x/My%20Build.APPIMAGE", "My Build.APPIMAGE"},
      {{{"version", " 3.5.0 "}}, "https://h/download", "Tavolin_3.5.0.AppImage"},
      {Json::object(), "https://h/download", "Tavolin_new.AppImage"},
      {{{"version", nullptr}}, "", "Tavolin_new.AppImage"},
      {{{"version", "3.5.0"}}, "https://h/a+b.AppImage", "a+b.AppImage"},
      // bytes that are not UTF-8 decode to the replacement character
      {{{"version", "3.5.0"}}, "https://h/%FF%FE.AppImage", "\uFFFD\uFFFD.AppImage"},
      {{{"version", "3.5.0"}}, "https://h/%F0%9F%98.AppImage?x=1", "\uFFFD.AppImage"},
      {{{"version", "3.5.0"}}, "https://h/a%C3%BC%ED%A0%80b.appimage", "a\u00FC\uFFFD\uFFFD\uFFFDb.appimage"},
  };
  for (const auto& c : cases) {
    auto [path, running] = views::UpdateView::_linux_appimage_destination(c.release, c.url);
    EXPECT_EQ(path, (home / "Downloads" / c.name).string()) << c.url;
    // APPIMAGE is unset here, so there is no running file to report.
    EXPECT_EQ(running, "");
  }
  // A version that would put path separators into the built name is rejected with an exception.
  EXPECT_THROW(views::UpdateView::_linux_appimage_destination({{"version", "../../x"}}, "https://h/d"),
               std::exception);
  fs::remove_all(home);
}

TEST(UpdateDestination, UniquePathPutsTheNumberBeforeTheExtension) {
  char t[] = "/tmp/tv-uniq-XXXXXX";
  fs::path d = mkdtemp(t);
  using views::UpdateView::_unique_path;
  EXPECT_EQ(_unique_path((d / "a.AppImage").string()), (d / "a.AppImage").string());
  // The helper only picks a name and creates nothing, so the test has to create each file to make
  // that name taken.
  std::ofstream(d / "a.AppImage") << "";
  EXPECT_EQ(_unique_path((d / "a.AppImage").string()), (d / "a-1.AppImage").string());
  std::ofstream(d / "a-1.AppImage") << "";
  // Counting restarts from the requested name, giving a-2 and not a-1-1.
  EXPECT_EQ(_unique_path((d / "a.AppImage").string()), (d / "a-2.AppImage").string());
  std::ofstream(d / ".hidden") << "";
  // A leading dot does not begin an extension, so the number goes at the end.
  EXPECT_EQ(_unique_path((d / ".hidden").string()), (d / ".hidden-1").string());
  std::ofstream(d / "noext") << "";
  EXPECT_EQ(_unique_path((d / "noext").string()), (d / "noext-1").string());
  fs::remove_all(d);
}

}  // namespace
