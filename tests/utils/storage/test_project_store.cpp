#include <sys/stat.h>
#include <zip.h>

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
