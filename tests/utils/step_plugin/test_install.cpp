// Release lookup, status, install, update and uninstall against the fake release server,
// and the archive checks.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>

#include "platform/config/config.h"
#include "fakes/release_server/release_server.h"
#include "utils/step_plugin/fixture.h"

using namespace step_plugin;
using fakes::ArchiveMember;

namespace {

// Runs the installer against a fake release server of its own for each test. The helpers publish
// an archive, run an install and turn its outcome into text, and look at what is left on disk.
class Install : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // The order matters: the server must be up before its address can be exported, and the
    // configuration must be loaded after the variable is set, or the lookup would still use the
    // address loaded before.
    server_ = std::make_unique<fakes::ReleaseServer>();
    ::setenv(config::RELEASE_SERVER_URL_ENV, server_->base_url().c_str(), 1);
    config::load();
  }
  void TearDown() override {
    server_.reset();
    ::unsetenv(config::RELEASE_SERVER_URL_ENV);
    PluginTest::TearDown();
  }
  // The suffix of the path matters as much as the bytes, because the archive type is taken from
  // the download address. publish("2.0", members, true) serves a zip as
  // /files/step-to-dxf-2.0.zip.
  void publish(const std::string& version, const std::vector<ArchiveMember>& members, bool zip = false) {
    std::string path = "/files/step-to-dxf-" + version + (zip ? ".zip" : ".tar.gz");
    server_->publish_plugin(version, path, fakes::build_archive(members, zip));
  }
  // Returns "" for a successful install and the plain message of a StepPluginError. Any other
  // standard exception gets the prefix "other: ", so a test can tell a refusal by the plug-in code
  // from an error of another type.
  std::string install_error() {
    try {
      install_or_update_step_plugin();
    } catch (const StepPluginError& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "";
  }
  // Only the manifest and the versions folder (with no hidden staging) remain in the root.
  void expect_clean_root() {
    // The iterator also returns names that begin with a dot, so a hidden leftover is seen here as
    // well as a partial download.
    for (const auto& e : fs::directory_iterator(plugin_root()))
      EXPECT_TRUE(e.path().filename() == "current.json" || e.path().filename() == "versions") << e.path();
    // A first install that fails early may leave no versions folder, and iterating over a missing
    // folder would throw.
    if (fs::exists(plugin_root() / "versions"))
      for (const auto& e : fs::directory_iterator(plugin_root() / "versions"))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
  std::unique_ptr<fakes::ReleaseServer> server_;
};

// Unlike install_error(), this lets exceptions of other types escape, so they fail the test
// instead of being compared as text. An empty result means that f returned normally.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StepPluginError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(Install, NormalisesTheReleaseRecord) {
  // The padding, the upper-case checksum and the size given as a string are there to be
  // normalised. The raw copy must still equal the record as it came, unknown keys included.
  Json rec{{"version", " 1.4.0 "}, {"download_url_linux", " https://x/p.tar.gz "}, {"sha256_linux", " ABCD "},
           {"size_linux_mb", "85.3"}, {"other", 1}};
  // The record is accepted both inside "latest_release" and bare, and both forms must give the
  // same result.
  PluginRelease a = _normalize_latest_release_payload(Json{{"latest_release", rec}});
  PluginRelease b = _normalize_latest_release_payload(rec);
  EXPECT_EQ(a.version, "1.4.0");
  EXPECT_EQ(a.download_url, "https://x/p.tar.gz");
  EXPECT_EQ(a.sha256, "abcd");
  EXPECT_EQ(a.size_mb, 85.3);
  EXPECT_EQ(a.raw, rec);
  EXPECT_EQ(b.sha256, a.sha256);
  // A size that is zero, empty or written with a decimal comma counts as unknown. It does not make
  // the release invalid, since the size is optional while version, address and checksum are not.
  for (Json size : {Json(0), Json(""), Json("85,3")}) {
    rec["size_linux_mb"] = size;
    EXPECT_EQ(_normalize_latest_release_payload(rec).size_mb, std::nullopt) << size;
  }
  rec["size_linux_mb"] = 1.5;
  EXPECT_EQ(_normalize_latest_release_payload(rec).size_mb, 1.5);
  // The record is complete for another platform only. Without the Linux address and checksum it is
  // refused, and the Windows fields are not used in their place.
  Json windows_only{{"version", "1"}, {"download_url_windows", "https://x"}, {"sha256_windows", "ab"}};
  EXPECT_EQ(error_of([&] { _normalize_latest_release_payload(windows_only); }), "Incomplete plugin release metadata.");
}

TEST_F(Install, ReleaseAddressIgnoresTrailingSlashes) {
  ::setenv(config::RELEASE_SERVER_URL_ENV, "https://rel.example//", 1);
  config::load();
  // Both trailing slashes are dropped and a single one joins the base to the path.
  EXPECT_EQ(_latest_release_url(), "https://rel.example/api/releases/plugins/step-to-dxf/latest/linux");
  ::setenv(config::RELEASE_SERVER_URL_ENV, "", 1);
  config::load();
  // An empty variable counts as unset. The default has to end in a slash itself, because the
  // expected address appends the path to it directly.
  EXPECT_EQ(_latest_release_url(),
            std::string(config::DEFAULT_RELEASE_SERVER_URL) + "api/releases/plugins/step-to-dxf/latest/linux");
}

TEST_F(Install, LookupErrorsInStatus) {
  struct Case {
    int status;
    std::string body;
    std::string prefix;
  } cases[] = {
      {404, "{}", "Unable to fetch plugin metadata: "},
      {200, "not json", "Plugin metadata response is not valid JSON."},
      {200, "[]", "Incomplete plugin release metadata."},
  };
  for (const auto& c : cases) {
    server_->set_plugin_linux(c.body, c.status);
    Json s = get_step_plugin_status(true);
    // This has to be an ASSERT, since get<std::string>() below would throw on a null error.
    ASSERT_TRUE(s["error"].is_string()) << c.body;
    // rfind with position 0 can match only at the start, so this is a starts-with check. The text
    // after the prefix varies with the cause and is left open.
    EXPECT_EQ(s["error"].get<std::string>().rfind(c.prefix, 0), 0u) << s["error"];
    EXPECT_EQ(s["latest_version"], nullptr);
  }
  // With no server to answer, the status call must still return and report the failure in "error",
  // under the same prefix as the 404 above.
  server_->stop();
  EXPECT_EQ(get_step_plugin_status(true)["error"].get<std::string>().rfind("Unable to fetch plugin metadata: ", 0), 0u);
}

TEST_F(Install, StatusVersionTuples) {
  EXPECT_EQ(get_step_plugin_status(false).size(), 11u);
  EXPECT_TRUE(server_->requests().empty());  // no lookup without check_latest
  // Parts compare as numbers, so 1.10 is newer than 1.2 although it sorts before it as text. When
  // one version is the start of the other, the longer one is newer: 1.2 to 1.2.0 is an update,
  // 1.2.0 to 1.2 is not. A part that is no number, as in 2.0-beta, offers no update, and an empty
  // installed version is older than 0.1.
  struct Case {
    std::string installed, latest;
    bool update;
  } cases[] = {{"1.2", "1.10", true}, {"1.2.0", "1.2", false}, {"1.2", "1.2.0", true}, {"1.2", "2.0-beta", false},
               {"", "0.1", true}};
  for (const auto& c : cases) {
    // The plug-in is placed as "x" and the version under test goes into the manifest alone, since
    // an empty version could not name a folder.
    place_plugin({}, "x");
    Json m = manifest();
    m["version"] = c.installed;
    write(plugin_root() / "current.json", m.dump());
    server_->set_plugin_linux(Json{{"version", c.latest}, {"download_url_linux", "https://x/a"}, {"sha256_linux", "a"},
                                   {"size_linux_mb", "2"}}
                                  .dump());
    Json s = get_step_plugin_status(true);
    EXPECT_EQ(s["update_available"], c.update) << c.installed << " -> " << c.latest;
    EXPECT_EQ(s["latest_version"], c.latest);
    EXPECT_EQ(s["latest_size_mb"], 2.0);
    EXPECT_EQ(s["version"], c.installed);
  }
}

// The second round installs the zip 2.0 over the tar.gz 1.0, so it covers an update with a change
// of archive type too.
TEST_F(Install, InstallTarGzAndZipThenConvert) {
  for (bool zip : {false, true}) {
    publish(zip ? "2.0" : "1.0", fakes::plugin_members({}), zip);
    EXPECT_EQ(install_error(), "");
    Json m = manifest();
    std::vector<std::string> keys;
    for (auto& [k, v] : m.items()) keys.push_back(k);
    // The comparison pins the order of the keys as well as their names. The expected order is not
    // alphabetical, so Json has to keep the order of insertion; sorted keys would start with
    // "installed".
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin_type", "installed", "version", "installed_at", "runtime_dir",
                                              "python_rel", "script_rel", "release"}));
    // The manifest stores the path with links resolved, so the expected path must be made
    // canonical too, or a temporary folder reached through a link would not match.
    EXPECT_EQ(m["runtime_dir"], fs::canonical(plugin_root() / "versions" / (zip ? "2.0" : "1.0")).string());
    // Both paths are relative to runtime_dir and keep the top folder of the archive. They use
    // forward slashes.
    EXPECT_EQ(m["python_rel"], "step-to-dxf/bin/python3");
    EXPECT_EQ(m["script_rel"], "step-to-dxf/step_to_dxf.py");
    expect_clean_root();
    write(root_ / "a.step", "x");
    // Running a conversion shows that the unpacked interpreter and script can be used, which the
    // manifest alone does not prove.
    convert_step_to_dxf((root_ / "a.step").string(), (root_ / "a.dxf").string());
    EXPECT_GT(fs::file_size(root_ / "a.dxf"), 0u);
  }
  Json s = get_step_plugin_status(true);
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["version"], "2.0");
  // The server still offers 2.0, the version just installed, so the tuples are equal and there is
  // no update.
  EXPECT_EQ(s["update_available"], false);
}

TEST_F(Install, UpdateKeepsEarlierFolderAndUninstallRemovesTheCurrentOne) {
  publish("1.0", fakes::plugin_members({}));
  ASSERT_EQ(install_error(), "");
  publish("1.1", fakes::plugin_members({}));
  ASSERT_EQ(install_error(), "");
  // An update puts the new version beside the old one and leaves the old folder alone.
  EXPECT_TRUE(fs::exists(plugin_root() / "versions/1.0"));
  EXPECT_EQ(manifest()["version"], "1.1");
  // Uninstall removes just the folder that the manifest names, so 1.0 survives although nothing
  // refers to it any more.
  Json r = uninstall_step_plugin();
  EXPECT_EQ(r, (Json{{"installed", false}, {"removed", true}, {"previous_version", "1.1"}}));
  EXPECT_FALSE(fs::exists(plugin_root() / "versions/1.1"));
  EXPECT_TRUE(fs::exists(plugin_root() / "versions/1.0"));
  Json m = manifest();
  // The manifest is rewritten with three keys and not deleted. Its "installed": false is what
  // makes the second uninstall below fail with a clear message.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["installed"], false);
  EXPECT_EQ(error_of([] { uninstall_step_plugin(); }), "STEP plugin is not installed.");
}

// The broken archives carry the version already installed, so an installer that removed the old
// folder before the new one had passed its checks would fail the assertions at the end.
TEST_F(Install, FailuresLeaveTheWorkingPluginAndNoLeftovers) {
  publish("1.0", fakes::plugin_members({}));
  ASSERT_EQ(install_error(), "");
  Json before = manifest();
  auto members = fakes::plugin_members({});

  server_->publish_plugin("1.0", "/files/p.tar.gz", fakes::build_archive(members, false));
  // publish_plugin has announced the checksum of the real archive. Replacing just the served body
  // makes the download succeed and the comparison fail.
  server_->set("/files/p.tar.gz", {200, "application/octet-stream", "tampered", {}});
  EXPECT_EQ(install_error(), "Plugin checksum verification failed.");

  auto hostile = members;
  // The bad member follows the good ones and the checksum is right, so the refusal has to come
  // from the check of member names.
  hostile.push_back({"../escape", "x"});
  publish("1.0", hostile);
  EXPECT_EQ(install_error(), "Plugin archive contains unsafe paths.");

  // The interpreter is looked for before the script: an archive with the script alone reports the
  // missing Python, and one with Python alone reports the missing script.
  publish("1.0", {{"step-to-dxf/step_to_dxf.py", "x"}});
  EXPECT_EQ(install_error(), "Plugin is missing embedded Python runtime.");
  publish("1.0", {{"bin/python3", "x", 0755}});
  EXPECT_EQ(install_error(), "Plugin is missing step_to_dxf.py converter script.");

  server_->publish_plugin("1.0", "/files/p.tar.gz", "");
  server_->set("/files/p.tar.gz", {404, "text/plain", "gone", {}});
  // A failed download is not reported as a StepPluginError, hence the "other: " prefix.
  EXPECT_EQ(install_error().rfind("other: ", 0), 0u);

  // The version becomes a folder name below versions, so separators and dot names are refused. The
  // file at this address still answers 404, so getting this message and not "other: " shows that
  // the version is checked before the download starts.
  for (const char* v : {"../x", "a/b", "a\\b", ".", ".."}) {
    server_->set_plugin_linux(Json{{"version", v}, {"download_url_linux", server_->base_url() + "files/p.tar.gz"},
                                   {"sha256_linux", "ab"}}
                                  .dump());
    EXPECT_EQ(install_error(), "Invalid plugin release metadata.") << v;
  }
  // Equality covers installed_at as well, so the manifest was not even rewritten with the same
  // version.
  EXPECT_EQ(manifest(), before);
  EXPECT_TRUE(is_step_upload_enabled());
  expect_clean_root();
  EXPECT_TRUE(fs::exists(plugin_root() / "versions/1.0/step-to-dxf/bin/python3"));
}

TEST_F(Install, DownloadAddressAndRedirects) {
  std::string archive = fakes::build_archive(fakes::plugin_members({}), false);
  // The last argument is the download address given in the release record; the archive itself is
  // still served under /files.
  server_->publish_plugin("1.0", "/files/p.tar.gz", archive, "http://192.0.2.7/p.tar.gz");
  EXPECT_EQ(install_error(), "Plugin download address must use https.");
  EXPECT_EQ(server_->requests().size(), 1u);  // the lookup only

  // The first address is accepted and just the redirect leads to plain http on another host, so
  // the check has to be repeated for the target of a redirect.
  server_->set_redirect("/r/bad", "http://192.0.2.7/p.tar.gz");
  server_->publish_plugin("1.0", "/files/p.tar.gz", archive, server_->base_url() + "r/bad");
  EXPECT_NE(install_error().find("not https"), std::string::npos);

  // The first hop is a path without a host and the second a full address; both forms must be
  // followed.
  server_->set_redirect("/r/1", "/r/2");
  server_->set_redirect("/r/2", server_->base_url() + "files/p.tar.gz");
  server_->publish_plugin("1.0", "/files/p.tar.gz", archive, server_->base_url() + "r/1");
  EXPECT_EQ(install_error(), "");

  // Six redirects lead from /loop/0 to /loop/6, which is not set up. The message shows that the
  // limit ended the chain by the sixth redirect and that it was not a failed fetch at the end.
  for (int i = 0; i < 6; ++i) server_->set_redirect("/loop/" + std::to_string(i), "/loop/" + std::to_string(i + 1));
  server_->publish_plugin("1.1", "/files/p.tar.gz", archive, server_->base_url() + "loop/0");
  EXPECT_NE(install_error().find("Too many redirects"), std::string::npos);
  expect_clean_root();
}

TEST_F(Install, DownloadSizeCap) {
  Timings t;
  // The other limits keep their defaults, so just the download cap can stop this install.
  t.max_download_bytes = 1000;
  set_timings_for_tests(t);
  std::vector<ArchiveMember> big = fakes::plugin_members({});
  std::string noise;
  // Computed bytes make the archive the same in each run. The largest product, 19999 * 7919 =
  // 158372081, fits in an int.
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>((i * 7919) % 251);
  big.push_back({"step-to-dxf/blob", noise});
  publish("1.0", big);
  EXPECT_NE(install_error().find("larger than"), std::string::npos);
  expect_clean_root();
}

TEST_F(Install, UninstallRefusesRuntimeOutsideVersions) {
  // The manifest points to a runtime below "legacy", outside plugin_root(). Such a runtime may be
  // used but must not be deleted.
  fs::path rt = place_plugin({}, "0.9", fs::perms(0755), root_ / "legacy");
  EXPECT_EQ(error_of([] { uninstall_step_plugin(); }), "Refusing to remove runtime outside plugin storage.");
  EXPECT_TRUE(fs::exists(rt));
  Json m = manifest();
  // The plug-in root is itself outside versions. Removing it as a runtime would take the manifest
  // and the other versions with it.
  m["runtime_dir"] = fs::canonical(plugin_root()).string();
  write(plugin_root() / "current.json", m.dump());
  EXPECT_EQ(error_of([] { uninstall_step_plugin(); }), "Refusing to remove runtime outside plugin storage.");
  EXPECT_TRUE(fs::exists(plugin_root() / "current.json"));
  // With no runtime folder named there is nothing to delete, so uninstall succeeds. A version of
  // blanks is reported as null.
  m["runtime_dir"] = "";
  m["version"] = "  ";
  write(plugin_root() / "current.json", m.dump());
  EXPECT_EQ(uninstall_step_plugin()["previous_version"], nullptr);
}

// Case and surrounding blanks are ignored, and .tar.gz is the answer for whatever does not end in
// .zip. That includes p.zip?sig=1, because the query is not cut off first.
TEST(ArchiveExt, FromUrl) {
  struct Case {
    const char* url;
    const char* ext;
  } cases[] = {{"https://x/p.TAR.GZ", ".tar.gz"}, {" https://x/p.Zip ", ".zip"}, {"https://x/p.7z", ".tar.gz"},
               {"https://x/p.zip?sig=1", ".tar.gz"}, {"", ".tar.gz"}};
  for (const auto& c : cases) EXPECT_EQ(_archive_ext_from_url(c.url), c.ext) << c.url;
}

// These tests call the extractors and the clean-up directly, so they need the plug-in folders but
// no release server.
class Archives : public PluginTest {};

TEST_F(Archives, HostileMembersAreRefusedWithNothingWritten) {
  using K = ArchiveMember;
  // Where a harmless member comes first, an extractor that checked and wrote member by member
  // would leave it behind. The fifth list has a link whose own target stays inside, but a later
  // member is then written through it. The sixth has a hard link that comes before the file it
  // names.
  std::vector<std::vector<ArchiveMember>> hostile = {
      {{"ok", "x"}, {"/etc/evil", "x"}},
      {{"ok", "x"}, {"a/../../evil", "x"}},
      {{"ok", "x"}, {"link", "", 0777, K::Symlink, "/etc"}},
      {{"ok", "x"}, {"link", "", 0777, K::Symlink, "../outside"}},
      {{"d", "", 0755, K::Dir}, {"d/link", "", 0777, K::Symlink, "sub"}, {"d/link/file", "x"}},
      {{"hard", "", 0644, K::Hardlink, "later"}, {"later", "x"}},
      {{"hard", "", 0644, K::Hardlink, "/etc/passwd"}},
      {{"fifo", "", 0644, K::Fifo}},
      {{"dev", "", 0644, K::CharDevice}},
  };
  for (bool zip : {false, true}) {
    int n = 0;
    for (const auto& members : hostile) {
      // zip holds no hard links, fifos or devices
      if (zip && (members[0].kind == K::Fifo || members[0].kind == K::CharDevice || members[0].kind == K::Hardlink))
        continue;
      fs::path archive = root_ / ("a" + std::to_string(n) + (zip ? ".zip" : ".tar.gz"));
      write(archive, fakes::build_archive(members, zip));
      // n goes up here, after both names have used it, and the suffix keeps zip and tar apart.
      // Each archive so gets a new folder, which the emptiness check below relies on.
      fs::path dest = root_ / ("dest" + std::to_string(n++) + (zip ? "z" : "t"));
      fs::create_directories(dest);
      std::string err = error_of([&] {
        zip ? _safe_extract_zip(archive, dest) : _safe_extract_tar_gz(archive, dest);
      });
      EXPECT_EQ(err, "Plugin archive contains unsafe paths.") << members.back().name << (zip ? " zip" : " tar");
      EXPECT_TRUE(fs::is_empty(dest)) << members.back().name;
    }
  }
}

TEST_F(Archives, SafeMembersModesAndLinks) {
  using K = ArchiveMember;
  // "./" stands for the destination itself and must not be refused. The hard link comes after its
  // target, unlike the refused one above.
  std::vector<ArchiveMember> members = {
      {"./", "", 0755, K::Dir},  {"bin/tool", "run", 06755}, {"bin/alias", "", 0777, K::Symlink, "tool"},
      {"bin/copy", "", 0755, K::Hardlink, "bin/tool"}, {"bin/tool2", "x", 01755},
  };
  write(root_ / "a.tar.gz", fakes::build_archive(members, false));
  fs::create_directories(root_ / "d");
  _safe_extract_tar_gz(root_ / "a.tar.gz", root_ / "d");
  struct stat st {};
  ::stat((root_ / "d/bin/tool").c_str(), &st);
  // The mask 07777 keeps the special bits in the comparison; with 0777 a setuid bit that got
  // through would go unseen. The stored mode 06755 has to come out as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no setuid or setgid
  ::stat((root_ / "d/bin/tool2").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no sticky bit
  // The target is kept as written, relative to the folder of the link, and not turned into a path
  // below the destination.
  EXPECT_EQ(fs::read_symlink(root_ / "d/bin/alias"), "tool");
  EXPECT_EQ(read(root_ / "d/bin/copy"), "run");
}

TEST_F(Archives, CountAndSizeCaps) {
  Timings t;
  // Four members against a limit of three; their four bytes are small enough that the count
  // decides.
  t.max_archive_entries = 3;
  set_timings_for_tests(t);
  std::vector<ArchiveMember> many = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  write(root_ / "m.zip", fakes::build_archive(many, true));
  fs::create_directories(root_ / "d");
  EXPECT_EQ(error_of([&] { _safe_extract_zip(root_ / "m.zip", root_ / "d"); }), "Plugin archive is too large.");
  // The entry limit goes up again so that just the byte limit can refuse the next archive, with 10
  // bytes against 5.
  t.max_archive_entries = 100;
  t.max_archive_bytes = 5;
  set_timings_for_tests(t);
  write(root_ / "s.tar.gz", fakes::build_archive({{"big", "0123456789"}}, false));
  EXPECT_EQ(error_of([&] { _safe_extract_tar_gz(root_ / "s.tar.gz", root_ / "d"); }), "Plugin archive is too large.");
  EXPECT_TRUE(fs::is_empty(root_ / "d"));
}

namespace {

// A zip of one member that declares 10 bytes but inflates to `real` zero bytes (the sizes
// of the local and central headers rewritten after libzip wrote honest ones).
std::string lying_zip(const fs::path& scratch, size_t real) {
  {
    int err = 0;
    zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // With 0 as its last argument zip_source_buffer does not take over the buffer, and libzip
    // reads it as late as zip_close. The body must therefore live until the archive is closed.
    std::string body(real, '\0');
    zip_file_add(za, "step-to-dxf/lib/blob", zip_source_buffer(za, body.data(), body.size(), 0), 0);
    zip_close(za);
  }
  std::ifstream in(scratch, std::ios::binary);
  std::string z((std::istreambuf_iterator<char>(in)), {});
  const uint32_t declared = 10;
  // In a zip the uncompressed size is at byte 22 of a local header, and the first one starts the
  // file. In a central header it is 24 bytes after the signature. Overwriting in place keeps the
  // length, so the other offsets stay valid.
  std::memcpy(&z[22], &declared, 4);
  std::memcpy(&z[z.find("PK\x01\x02") + 24], &declared, 4);
  return z;
}

}  // namespace

TEST_F(Install, BombsAreStoppedWhileInflatingAndLeaveNothing) {
  // 8 MiB of zeros declared as 10 bytes.
  std::string bomb = lying_zip(root_ / "scratch.zip", 8u << 20);
  server_->publish_plugin("1.0", "/files/p.zip", bomb);
  // The declared 10 bytes would pass a check of the headers, so the limit has to count the bytes
  // that really come out.
  EXPECT_EQ(install_error(), "Plugin archive is too large.");
  expect_clean_root();
  EXPECT_FALSE(fs::exists(plugin_root() / "versions" / "1.0"));

  // Honest sizes, but past the ratio once the floor is passed.
  Timings t = timings();
  // With the floor at 1 MiB the 4 MiB of zeros go past it and the ratio counts. Deflate packs such
  // a run about a thousand to one.
  t.archive_ratio_floor_bytes = 1 << 20;
  set_timings_for_tests(t);
  auto members = fakes::plugin_members({});
  members.push_back({"step-to-dxf/lib/zeros", std::string(4u << 20, '\0')});
  publish("1.0", members);
  EXPECT_EQ(install_error(), "Plugin archive is too large.");
  expect_clean_root();
  // The same archive installs once the ratio is raised, which shows that the ratio alone had
  // stopped it.
  t.max_archive_ratio = 100000;
  set_timings_for_tests(t);
  EXPECT_EQ(install_error(), "");
}

TEST_F(Archives, StartUpRemovesWhatAKilledInstallLeft) {
  EXPECT_EQ(_cleanup_interrupted_install(0), 0);  // no plug-in folder: nothing made
  EXPECT_FALSE(fs::exists(root_ / "storage" / "plugins"));

  fs::path rt = place_plugin({});
  write(plugin_root() / "step_plugin_Ab12cd.tar.gz", "partial download");
  write(plugin_root() / "versions" / ".staging-x1y2z3" / "big", std::string(1024, 'x'));
  // An update of 1.0 killed between moving the installed folder aside and moving the new one in.
  fs::create_directories(plugin_root() / "versions" / ".old-q1w2e3");
  // The manifest still names the old place of the runtime, so the plug-in counts as unusable until
  // the folder is back.
  fs::rename(rt, plugin_root() / "versions" / ".old-q1w2e3" / "v");
  EXPECT_FALSE(is_step_upload_enabled());

  EXPECT_EQ(_cleanup_interrupted_install(60), 0);  // young: perhaps another instance's install
  // The three are the partial download, the staging folder and the folder moved aside. The last is
  // put back under its version and not thrown away, as the next lines check.
  EXPECT_EQ(_cleanup_interrupted_install(0), 3);
  EXPECT_TRUE(fs::exists(rt / "bin" / "python3"));
  EXPECT_TRUE(is_step_upload_enabled());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(plugin_root())) left.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(plugin_root() / "versions")) left.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1.0", "current.json", "versions"}));
}
