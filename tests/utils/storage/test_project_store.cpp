#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "storage_fixture.h"
#include "utils/project_store/project_store.h"

using namespace project_store;

TEST_F(StorageTest, GettersFollowTheEnvironmentAndCreateFolders) {
  set_config_storage_path("/nonexistent/config-folder");
  EXPECT_EQ(settings_path(), root / "settings.json");
  EXPECT_FALSE(fs::exists(root / "active"));
  EXPECT_EQ(nesting_sheets_dir(), root / "active" / "nesting" / "result_sheets");
  EXPECT_TRUE(fs::is_directory(root / "active" / "nesting" / "result_sheets"));
  EXPECT_EQ(gcode_tabs_path(), root / "active" / "gcode" / "tabs.json");
  EXPECT_FALSE(fs::exists(gcode_tabs_path()));
  write(root / "active" / "parts", "x");
  EXPECT_THROW(parts_dir(), fs::filesystem_error);

  unsetenv("STORAGE_PATH");
  set_config_storage_path(root.string() + "/cfg");
  EXPECT_EQ(settings_path(), root / "cfg" / "settings.json");
}

TEST_F(StorageTest, LoadJsonFallsBackOnEveryDamagedFile) {
  fs::path p = root / "doc.json";
  EXPECT_EQ(load_json(p), Json::object());
  EXPECT_EQ(load_json(p, Json::array()), Json::array());
  for (const char* bad : {"", "{bad", "\xEF\xBB\xBF{}", "\"\xff\"", "{} trailing"}) {
    write(p, bad);
    EXPECT_EQ(load_json(p, Json::array({1})), Json::array({1})) << bad;
  }
  fs::create_directories(root / "dir.json");
  EXPECT_EQ(load_json(root / "dir.json"), Json::object());
  write(p, "null");
  EXPECT_TRUE(load_json(p).is_null());
  write(p, "[1, 2]");
  EXPECT_EQ(load_json(p, Json::object()), Json::array({1, 2}));
}

TEST_F(StorageTest, SaveJsonWritesTheLayoutAtomically) {
  fs::path p = root / "a" / "b" / "project.json";
  save_json(p, Json::object({{"name", "New Project"}, {"machine_type", "laser"}}));
  EXPECT_EQ(read(p), "{\n  \"name\": \"New Project\",\n  \"machine_type\": \"laser\"\n}");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  save_json(p, Json::object({{"t", "caf\xc3\xa9"}}));
  EXPECT_EQ(read(p), "{\n  \"t\": \"caf\\u00e9\"\n}");
  EXPECT_EQ(load_json(p)["t"], "caf\xc3\xa9");
  EXPECT_EQ(count_tmp(p.parent_path()), 0);
}

TEST_F(StorageTest, InterruptedSaveLeavesTheOldFile) {
  fs::path p = root / "settings.json";
  save_json(p, Json::object({{"v", 1}}));
  std::string before = read(p);
  // The rename target is a folder standing where the file should go: the rename fails.
  fs::path blocked = root / "blocked.json";
  fs::create_directories(blocked / "inner");
  EXPECT_THROW(save_json(blocked, Json::object({{"v", 2}})), fs::filesystem_error);
  EXPECT_EQ(count_tmp(root), 0);
  EXPECT_EQ(read(p), before);
}

namespace {
void make_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries,
              bool link = false) {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, body] : entries) {
    char* copy = static_cast<char*>(malloc(body.size() + 1));
    memcpy(copy, body.data(), body.size());
    zip_source_t* src = zip_source_buffer(za, copy, body.size(), 1);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << name;
    if (link)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       (S_IFLNK | 0777) << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}
}  // namespace

TEST_F(StorageTest, ArchiveRoundTripsTheProjectFolder) {
  fs::path active = active_dir();
  write(active / "parts.json", "[1]");
  write(active / ".hidden", "h");
  write(active / "parts" / "a \xc3\xa9.svg", "<svg/>");
  write(active / "nesting" / "result_meta.json", "[]");
  fs::create_directories(active / "empty");
  fs::path tvl = root / "out" / "p.tvl";
  fs::create_directories(tvl.parent_path());
  save_active_to_zip(tvl);

  int err = 0;
  zip_t* za = zip_open(tvl.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.push_back(zip_get_name(za, i, 0));
  zip_close(za);
  EXPECT_EQ(names.size(), 4u);
  for (const auto& n : names) EXPECT_NE(n.back(), '/') << "no folder entries";

  empty_folder(active);
  write(active / "stale.json", "old");
  load_zip_to_active(tvl);
  EXPECT_FALSE(fs::exists(active / "stale.json"));
  EXPECT_FALSE(fs::exists(active / "empty"));
  EXPECT_EQ(read(active / "parts" / "a \xc3\xa9.svg"), "<svg/>");
  EXPECT_EQ(read(active / ".hidden"), "h");
  EXPECT_EQ(read(active / "nesting" / "result_meta.json"), "[]");

  // An empty project still makes a valid archive.
  empty_folder(active);
  save_active_to_zip(tvl);
  load_zip_to_active(tvl);
  EXPECT_TRUE(fs::is_empty(active));
}

TEST_F(StorageTest, HostileArchivesChangeNothing) {
  fs::path active = active_dir();
  write(active / "parts.json", "keep");
  fs::path z = root / "bad.tvl";
  const std::vector<std::vector<std::pair<std::string, std::string>>> hostile = {
      {{"../../x.json", "x"}},
      {{"/etc/x.json", "x"}},
      {{"parts\\x.svg", "x"}},
      {{"C:/x.svg", "x"}},
      {{"ok.json", "1"}, {"a/../../b", "x"}},
  };
  for (const auto& entries : hostile) {
    make_zip(z, entries);
    EXPECT_THROW(load_zip_to_active(z), ArchiveError) << entries.back().first;
    EXPECT_EQ(read(active / "parts.json"), "keep");
  }
  make_zip(z, {{"link", "/etc/passwd"}}, true);
  EXPECT_THROW(load_zip_to_active(z), ArchiveError);

  set_archive_limits_for_tests({10, 100000});
  make_zip(z, {{"big.json", std::string(11, 'x')}});
  EXPECT_THROW(load_zip_to_active(z), ArchiveError);
  set_archive_limits_for_tests({2ull << 30, 1});
  make_zip(z, {{"a", "1"}, {"b", "2"}});
  EXPECT_THROW(load_zip_to_active(z), ArchiveError);
  set_archive_limits_for_tests({});

  // what opening refuses, saving refuses too, and the earlier file stays
  fs::path saved = root / "saved.tvl";
  write(saved, "earlier");
  for (const ArchiveLimits& l : {ArchiveLimits{3, 100000}, ArchiveLimits{2ull << 30, 0}}) {
    set_archive_limits_for_tests(l);
    EXPECT_THROW(save_active_to_zip(saved), ArchiveError);
    EXPECT_EQ(read(saved), "earlier");
  }
  set_archive_limits_for_tests({4, 1});
  save_active_to_zip(saved);
  load_zip_to_active(saved);
  EXPECT_EQ(read(active / "parts.json"), "keep");
  set_archive_limits_for_tests({});

  write(z, "not a zip");
  EXPECT_THROW(load_zip_to_active(z), ArchiveError);
  EXPECT_THROW(load_zip_to_active(root / "missing.tvl"), ArchiveError);
  EXPECT_EQ(read(active / "parts.json"), "keep");

  // A folder entry alone gives an empty folder.
  make_zip(z, {{"parts/", ""}, {"a.json", "1"}});
  load_zip_to_active(z);
  EXPECT_TRUE(fs::is_directory(active / "parts"));
  EXPECT_EQ(read(active / "a.json"), "1");
  EXPECT_FALSE(fs::exists(active / "parts.json"));
}

TEST_F(StorageTest, EmptyingNeverFollowsLinks) {
  fs::path outside = root / "outside";
  write(outside / "precious.txt", "x");
  fs::path active = active_dir();
  fs::create_directory_symlink(outside, active / "link");
  write(active / "sub" / "f", "y");
  empty_folder(active);
  EXPECT_TRUE(fs::is_empty(active));
  EXPECT_EQ(read(outside / "precious.txt"), "x");
}

namespace {

// Every file below `dir` with its content, sorted.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return {"<missing>"};
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) {
      std::ifstream in(e.path(), std::ios::binary);
      out.push_back(fs::relative(e.path(), dir).string() + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
    }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> leftovers(const fs::path& storage) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(storage))
    if (e.path().filename().string().rfind(".active.", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// A zip whose one entry declares `declared` bytes but inflates to `real` zero bytes:
// the sizes in the local and central headers are rewritten after libzip made it.
std::string lying_zip(const fs::path& p, size_t real, uint32_t declared) {
  {
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    std::string body(real, '\0');
    zip_file_add(za, "parts.json", zip_source_buffer(za, body.data(), body.size(), 0), 0);
    zip_close(za);
  }
  std::ifstream in(p, std::ios::binary);
  std::string z((std::istreambuf_iterator<char>(in)), {});
  std::memcpy(&z[22], &declared, 4);  // local header: uncompressed size
  size_t central = z.find("PK\x01\x02");
  std::memcpy(&z[central + 24], &declared, 4);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << z;
  return z;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(StorageTest, BombsAreStoppedWhileInflating) {
  fs::path active = active_dir();
  write(active / "parts.json", "keep");
  const fs::path z = root / "bomb.tvl";
  // 8 MiB of zeros declared as 10 bytes (about 1000:1): stopped at the declared size.
  std::string bytes = lying_zip(z, 8u << 20, 10);
  ASSERT_LT(bytes.size(), 64u << 10);
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "Damaged project file: entry \"parts.json\" is larger than it declares.");
  EXPECT_EQ(read(active / "parts.json"), "keep");
  EXPECT_TRUE(leftovers(root).empty()) << "the staging folder is removed";

  // Honestly declared but past the ratio once the floor is passed; and the total cap.
  ArchiveLimits l;
  l.ratio_floor_bytes = 1 << 20;
  set_archive_limits_for_tests(l);
  make_zip(z, {{"a.json", std::string(4u << 20, 'x')}});
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }),
            "Project file is too large to open: it unpacks to more than 100 times its own size.");
  l.max_ratio = 100000;
  set_archive_limits_for_tests(l);
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "");  // the same archive under a looser ratio
  EXPECT_EQ(read(active / "a.json").size(), 4u << 20);
  set_archive_limits_for_tests({});
  EXPECT_TRUE(leftovers(root).empty());
}

// A child process loads a project and is killed at one step; start-up recovery then leaves
// `active` as either the old or the new project, complete, and no leftover folders.
TEST_F(StorageTest, KillAtEveryStepOfALoadThenRecover) {
  const fs::path z = root / "new.tvl";
  make_zip(z, {{"parts.json", "[\"new\"]"}, {"parts/a.svg", "<svg/>"}, {"nesting/result_meta.json", "[]"}});
  const std::vector<std::string> fresh = {"nesting/result_meta.json=[]", "parts.json=[\"new\"]", "parts/a.svg=<svg/>"};
  const struct {
    const char* step;
    bool expect_new;
  } cases[] = {{"extracting", false}, {"extracted", false}, {"moved-active", true}, {"moved-staging", true}, {"removed-old", true}};
  for (const auto& c : cases) {
    fs::remove_all(root / "active");
    write(root / "active" / "parts.json", "[\"old\"]");
    write(root / "active" / "parts" / "b.dxf", "0");
    const std::vector<std::string> old = tree_of(root / "active");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string at = c.step;
      set_load_step_hook_for_tests([at](std::string_view s) {
        if (s == at) raise(SIGKILL);
      });
      try {
        load_zip_to_active(z);
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.step;
    if (std::string(c.step) == "moved-active") {
      EXPECT_FALSE(fs::exists(root / "active")) << "the kill came between the renames";
    }
    LoadRecovery r = recover_interrupted_load(0);
    EXPECT_EQ(tree_of(root / "active"), c.expect_new ? fresh : old) << c.step;
    EXPECT_EQ(r.outcome, std::string(c.step) == "moved-active" ? "rolled forward" : "") << c.step;
    EXPECT_TRUE(leftovers(root).empty()) << c.step;
  }

  // A project moved aside without its staging folder (an older build named the two apart):
  // the newest moved-aside copy comes back.
  fs::rename(root / "active", root / ".active.old.aaaa");
  write(root / ".active.staging.bbbb" / "partial.json", "[");
  EXPECT_EQ(recover_interrupted_load(0).outcome, "rolled back");
  EXPECT_EQ(tree_of(root / "active"), fresh);
  EXPECT_TRUE(leftovers(root).empty());

  // With `active` in place, young leftovers may be another instance's load in flight.
  write(root / ".active.staging.cccc" / "x", "1");
  LoadRecovery r = recover_interrupted_load(60);
  EXPECT_EQ(r.outcome, "");
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(leftovers(root).size(), 1u);
  EXPECT_EQ(recover_interrupted_load(0).removed, 1);
  // No storage folder: nothing is created.
  setenv("STORAGE_PATH", (root / "none").c_str(), 1);
  EXPECT_EQ(recover_interrupted_load(0).outcome, "");
  EXPECT_FALSE(fs::exists(root / "none"));
}
