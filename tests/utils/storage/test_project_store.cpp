#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "common/json_text.h"
#include "storage_fixture.h"
#include "utils/part_persistence/part_persistence.h"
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

// What saves loads again: a document nested past what the reader takes is refused before
// anything is written, over no file, an empty one or an older one; one level less is kept.
TEST_F(StorageTest, ADocumentTheReaderWouldRefuseIsNotSaved) {
  auto nested = [](int depth) {
    Json v = 1;
    for (int i = 0; i < depth; ++i) v = Json::array({v});
    return v;
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&, const Json&)> save;
    std::function<Json(const fs::path&)> load;
  } writers[] = {
      {"settings.json", [](const fs::path& p, const Json& v) { save_json(p, v); },
       [](const fs::path& p) { return load_json(p, Json("unread")); }},
      {"parts.json", [](const fs::path& p, const Json& v) { part_persistence::save_parts(p.parent_path().string(), v); },
       [](const fs::path& p) { return part_persistence::load_parts(p.parent_path().string()); }},
  };
  for (const auto& w : writers) {
    for (const std::optional<std::string>& start : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>("[\"old\"]")}) {
      SCOPED_TRACE(std::string(w.name) + " over " + (start ? "\"" + *start + "\"" : "no file"));
      const fs::path dir = root / "w";
      fs::remove_all(dir);
      fs::create_directories(dir);
      const fs::path p = dir / w.name;
      if (start) write(p, *start);
      try {
        w.save(p, nested(json_text::kMaxDepth + 1));
        ADD_FAILURE() << "saved";
      } catch (const NotLoadable& e) {
        EXPECT_FALSE(e.too_many_values);
        EXPECT_EQ(std::string(e.what()).rfind(std::string(w.name) + " is not saved", 0), 0u) << e.what();
      }
      EXPECT_EQ(fs::exists(p), start.has_value());
      if (start) EXPECT_EQ(read(p), *start);
      EXPECT_EQ(count_tmp(dir), 0);
      w.save(p, nested(json_text::kMaxDepth));
      EXPECT_EQ(w.load(p), nested(json_text::kMaxDepth));
    }
  }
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

std::vector<std::string> leftovers(const fs::path& storage) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(storage))
    if (e.path().filename().string().rfind(".active.", 0) == 0) out.push_back(e.path().filename().string());
  return out;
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

  // A load's marker is the storage folder's own: never saved, never unpacked from a file.
  write(active / ".active.load.0123456789", "");
  save_active_to_zip(tvl);
  za = zip_open(tvl.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  EXPECT_EQ(zip_name_locate(za, ".active.load.0123456789", 0), -1);
  zip_close(za);
  fs::remove(active / ".active.load.0123456789");
  make_zip(root / "marked.tvl", {{"parts.json", "[2]"}, {".active.load.abcdef0123", ""}});
  load_zip_to_active(root / "marked.tvl");
  EXPECT_FALSE(fs::exists(active / ".active.load.abcdef0123"));
  EXPECT_EQ(read(active / "parts.json"), "[2]");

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
      // names that reach one path: only one of them could be kept
      {{"parts/a.svg", "1"}, {"parts//a.svg", "2"}},
      {{"parts/a.svg", "1"}, {"./parts/./a.svg", "2"}},
      {{"parts.json", "[]"}, {"./parts.json", "[1]"}},
  };
  // Every refusal of what a file holds is the file's fault (BadProjectFile), not the server's.
  for (const auto& entries : hostile) {
    make_zip(z, entries);
    EXPECT_THROW(load_zip_to_active(z), BadProjectFile) << entries.back().first;
    EXPECT_EQ(read(active / "parts.json"), "keep");
  }
  make_zip(z, {{"link", "/etc/passwd"}}, true);
  EXPECT_THROW(load_zip_to_active(z), BadProjectFile);
  // a file where a later entry needs a folder
  make_zip(z, {{"parts", "1"}, {"parts/a.svg", "2"}});
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }),
            "Project file entry \"parts/a.svg\" lies under a file of the same project.");
  EXPECT_EQ(read(active / "parts.json"), "keep");

  set_archive_limits_for_tests({10, 100000});
  make_zip(z, {{"big.json", std::string(11, 'x')}});
  EXPECT_THROW(load_zip_to_active(z), BadProjectFile);
  set_archive_limits_for_tests({2ull << 30, 1});
  make_zip(z, {{"a", "1"}, {"b", "2"}});
  EXPECT_THROW(load_zip_to_active(z), BadProjectFile);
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
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "Invalid project file: Not a zip archive");
  EXPECT_THROW(load_zip_to_active(z), BadProjectFile);
  EXPECT_EQ(error_of([&] { load_zip_to_active(root / "missing.tvl"); }), "Project file not found: " + (root / "missing.tvl").string());
  fs::create_directories(root / "folder.tvl");
  EXPECT_EQ(error_of([&] { load_zip_to_active(root / "folder.tvl"); }), "Not a project file: " + (root / "folder.tvl").string() + " is a folder.");
  EXPECT_THROW(load_zip_to_active(root / "folder.tvl"), BadProjectFile);
  // Two entries of one name (libzip writes no such archive: the second name is patched in).
  make_zip(z, {{"a.json", "1"}, {"b.json", "2"}});
  std::string twice = read(z);
  for (size_t at = twice.find("b.json"); at != std::string::npos; at = twice.find("b.json", at)) twice[at] = 'a';
  write(z, twice);
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "Invalid project file: two entries have the same name.");
  // Damaged deflate data.
  make_zip(z, {{"parts.json", std::string(4000, '[')}});
  std::string damaged = read(z);
  for (size_t i = 40; i < 60; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  write(z, damaged);
  EXPECT_THROW(load_zip_to_active(z), BadProjectFile);
  EXPECT_EQ(read(active / "parts.json"), "keep");
  EXPECT_TRUE(leftovers(root).empty());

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

// A zip whose one entry declares `declared` bytes but inflates to `real` zero bytes:
// the sizes in the local and central headers are rewritten after libzip made it.
std::string lying_zip(const fs::path& p, size_t real, uint32_t declared, const char* name = "parts.json") {
  {
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    std::string body(real, '\0');
    zip_file_add(za, name, zip_source_buffer(za, body.data(), body.size(), 0), 0);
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

}  // namespace

TEST_F(StorageTest, BombsAreStoppedWhileInflating) {
  fs::path active = active_dir();
  write(active / "parts.json", "keep");
  const fs::path z = root / "bomb.tvl";
  // 8 MiB of zeros declared as 10 bytes (about 1000:1): stopped at the declared size.
  std::string bytes = lying_zip(z, 8u << 20, 10);
  ASSERT_LT(bytes.size(), 64u << 10);
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "Damaged project file: entry \"parts.json\" is larger than it declares.");
  EXPECT_THROW(load_zip_to_active(z), BadProjectFile);
  EXPECT_EQ(read(active / "parts.json"), "keep");
  EXPECT_TRUE(leftovers(root).empty()) << "the staging folder is removed";

}

// Each of a project's JSON texts is read up to its cap and no further: by its size before a
// byte is read, and while reading one that grows (a pipe stands in for it).
TEST_F(StorageTest, ProjectTextsAreReadUpToTheirCaps) {
  const fs::path p = root / "active" / "parts.json";
  write(p, std::string(16, ' '));
  EXPECT_EQ(read_text_file(p, 16), std::string(16, ' '));
  EXPECT_EQ(error_of([&] { read_text_file(p, 15); }), "parts.json is larger than 15 bytes, more than a project holds: it is not read.");
  // A sparse file far past the cap is refused without being read.
  fs::resize_file(p, 3ull << 30);
  EXPECT_EQ(error_of([&] { part_persistence::load_parts(); }),
            "parts.json is larger than 64 MiB, more than a project holds: it is not read.");
  // What would not open is not saved either; the earlier file stays.
  write(root / "saved.tvl", "earlier");
  EXPECT_EQ(error_of([&] { save_active_to_zip(root / "saved.tvl"); }),
            "The project's parts.json is larger than 64 MiB, more than a project file can open with.");
  EXPECT_EQ(read(root / "saved.tvl"), "earlier");
  // Only regular files are read: a named pipe without a writer is refused at once, as are a
  // device behind a link and a folder; a link to a regular file reads.
  fs::remove(p);
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  auto refused = std::async(std::launch::async, [&] {
    try {
      read_text_file(p, 10000);
    } catch (const fs::filesystem_error&) {
      return true;
    }
    return false;
  });
  if (refused.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a named pipe blocked";
    int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    refused.wait();
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(refused.get());
  EXPECT_EQ(load_json(p, Json::array()), Json::array());
  fs::remove(p);
  fs::create_symlink("/dev/zero", p);
  EXPECT_THROW(read_text_file(p), fs::filesystem_error);
  fs::remove(p);
  write(root / "real.json", "[1]");
  fs::create_symlink(root / "real.json", p);
  EXPECT_EQ(read_text_file(p), "[1]");
  fs::remove(p);
  EXPECT_THROW(read_text_file(root), fs::filesystem_error);

  // Past its cap a document reads as the fallback, as a damaged one does.
  const std::string doc = "{\"name\": \"" + std::string(kProjectMetaCap, 'x') + "\"}";
  write(root / "active" / "project.json", doc);
  EXPECT_EQ(load_json(root / "active" / "project.json", Json::array(), kProjectMetaCap), Json::array());
  EXPECT_EQ(load_json(root / "active" / "project.json", Json::array(), doc.size())["name"].get<std::string>().size(),
            kProjectMetaCap);
}

// An archive with a JSON text past its cap, a name longer or a file deeper than a project's
// is refused before a byte is written; one at the bounds opens.
TEST_F(StorageTest, ArchivesPastAProjectsBoundsAreRefused) {
  fs::path active = active_dir();
  write(active / "parts.json", "keep");
  const fs::path z = root / "hostile.tvl";
  const struct {
    const char* name;
    uint64_t declared;
    const char* error;
  } texts[] = {
      {"project.json", kProjectMetaCap + 1, "Project file entry \"project.json\" refused: larger than 1 MiB, more than a project holds."},
      {"./parts.json", kPartsListCap + 1, "Project file entry \"./parts.json\" refused: larger than 64 MiB, more than a project holds."},
      {"gcode_workspace.json", kWorkspaceCap + 1,
       "Project file entry \"gcode_workspace.json\" refused: larger than 64 MiB, more than a project holds."},
      {"nesting/result_meta.json", kNestingListCap + 1,
       "Project file entry \"nesting/result_meta.json\" refused: larger than 64 MiB, more than a project holds."},
      {"nesting/settings.json", kProjectMetaCap + 1,
       "Project file entry \"nesting/settings.json\" refused: larger than 1 MiB, more than a project holds."},
      {"raster_map.json", kRasterMapCap + 1,
       "Project file entry \"raster_map.json\" refused: larger than 64 MiB, more than a project holds."},
      {"vector_map.json", kVectorMapCap + 1,
       "Project file entry \"vector_map.json\" refused: larger than 16 MiB, more than a project holds."},
      {"text_map.json", kTextMapCap + 1,
       "Project file entry \"text_map.json\" refused: larger than 16 MiB, more than a project holds."},
  };
  for (const auto& t : texts) {
    lying_zip(z, 16, static_cast<uint32_t>(t.declared), t.name);
    EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), t.error);
    EXPECT_EQ(read(active / "parts.json"), "keep") << t.name;
    EXPECT_TRUE(leftovers(root).empty()) << t.name;
  }
  // Five components of 204 bytes and four slashes: 1024 bytes; sixteen folders above a file.
  const std::string part(204, 'a');
  const std::string longest = part + "/" + part + "/" + part + "/" + part + "/" + part;
  std::string deepest;
  for (int i = 0; i < 16; ++i) deepest += "d/";
  const struct {
    std::string name;
    std::string error;
  } paths[] = {
      {longest + "b", "Project file entry \"" + longest + "b\" refused: a name longer than 1024 bytes, longer than a project's."},
      {deepest + "d/x.svg",
       "Project file entry \"" + deepest + "d/x.svg\" refused: more than 16 folders deep, deeper than a project's files lie."},
      {deepest + "d/e/", "Project file entry \"" + deepest + "d/e/\" refused: more than 16 folders deep, deeper than a project's files lie."},
  };
  for (const auto& t : paths) {
    make_zip(z, {{"ok.json", "1"}, {t.name, "x"}});
    EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), t.error);
    EXPECT_EQ(read(active / "parts.json"), "keep");
    EXPECT_TRUE(leftovers(root).empty());
  }
  make_zip(z, {{longest, "long"}, {deepest + "x.svg", "deep"}, {"project.json", std::string(kProjectMetaCap, ' ')}});
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "");
  EXPECT_EQ(read(active / longest), "long");
  EXPECT_EQ(read(active / (deepest + "x.svg")), "deep");
  EXPECT_FALSE(fs::exists(active / "parts.json"));
  // At the bounds it saves and opens again; one folder deeper it is not saved.
  const fs::path saved = root / "saved.tvl";
  EXPECT_EQ(error_of([&] { save_active_to_zip(saved); }), "");
  write(active / (deepest + "d/y.svg"), "deeper");
  EXPECT_EQ(error_of([&] { save_active_to_zip(saved); }),
            "The project holds " + deepest + "d/y.svg, named longer or lying deeper than a project file can open with.");
  EXPECT_EQ(error_of([&] { load_zip_to_active(saved); }), "");
  EXPECT_EQ(read(active / longest), "long");
  EXPECT_FALSE(fs::exists(active / (deepest + "d/y.svg")));
}

// A project's JSON texts are records the reader holds to its depth and count of values: an
// archive with a text past them is refused as it inflates (a later block of it too), and a
// project holding one is not saved. Other files, and JSON merely damaged, are not looked at.
TEST_F(StorageTest, ArchivesWithJsonPastTheReadersLimitsAreRefused) {
  const fs::path active = active_dir();
  write(active / "parts.json", "keep");
  const fs::path z = root / "deep.tvl";
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string values = "{\"p\": [0";  // with the map and the list, one past the limit
  for (std::size_t i = 2; i < json_text::kMaxLoadValues; ++i) values += ",0";
  values += "]}";
  const std::string late = "[\"" + std::string(200000, 'x') + "\", " + arrays(32) + "]";
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"parts.json", "[" + arrays(500) + "]", "Project file entry \"parts.json\" refused: JSON nested more than 32 deep."},
      {"nesting/result_meta.json", late,
       "Project file entry \"nesting/result_meta.json\" refused: JSON nested more than 32 deep."},
      {"raster_map.json", values, "Project file entry \"raster_map.json\" refused: JSON of more than 10000000 values."},
      {"parts/plate.svg", arrays(500), ""},
      {"vector_map.json", "[[[{bad", ""},  // damaged, not past the limits: its readers' to report
      {"text_map.json", "{\"p\": [" + arrays(30) + "]}", ""},
  };
  for (const auto& c : cases) {
    make_zip(z, {{"project.json", "{}"}, {c.name, c.text}});
    EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), c.error) << c.name;
    EXPECT_TRUE(leftovers(root).empty()) << c.name;
    if (!c.error.empty()) EXPECT_EQ(read(active / "parts.json"), "keep") << c.name;
    else EXPECT_EQ(read(active / c.name), c.text) << c.name;
  }
  const fs::path saved = root / "saved.tvl";
  write(active / "nesting" / "result_meta.json", late);
  EXPECT_EQ(error_of([&] { save_active_to_zip(saved); }),
            "The project's nesting/result_meta.json holds JSON nested more than 32 deep, more than a project file can "
            "open with.");
  EXPECT_FALSE(fs::exists(saved));
}

// G-code of repeated raster lines, nested sheets and a part SVG deflate by hundreds: past
// 64 MiB such a project saves and opens again, whatever its compression factor.
TEST_F(StorageTest, WhatASaveWritesOpens) {
  auto repeat = [](const std::string& line, size_t bytes) {
    std::string s;
    s.reserve(bytes + line.size());
    while (s.size() < bytes) s += line;
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"parts/gcode_result.json", repeat("G1 X10.000 S0\nG1 X90.000 S1000\n", 30u << 20)},
      {"nesting/result_sheets/sheet_0.svg", repeat("<path d=\"M0 0 L10 0 L10 10 Z\"/>\n", 20u << 20)},
      {"parts/plate.svg", repeat("<rect x=\"1\" y=\"1\" width=\"2\" height=\"2\"/>", 20u << 20)}};
  for (const auto& [rel, body] : files) write(active_dir() / rel, body);
  const fs::path z = root / "big.tvl";
  save_active_to_zip(z);
  ASSERT_GT(70u << 20, 200 * fs::file_size(z)) << "the project must deflate far beyond 100:1";
  fs::remove_all(active_dir());
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "");
  for (const auto& [rel, body] : files) EXPECT_TRUE(read(root / "active" / rel) == body) << rel;
  EXPECT_TRUE(leftovers(root).empty());
}

// A child process loads a project (or makes a new one) and is killed at one step (of the
// atomic exchange, or of the two renames a file system without it gets), and at
// "moved-active" also after a writer made `active` anew; start-up recovery then leaves
// `active` as either the old or the new project, complete, and no leftover folders.
TEST_F(StorageTest, KillAtEveryStepOfALoadThenRecover) {
  const fs::path z = root / "new.tvl";
  make_zip(z, {{"parts.json", "[\"new\"]"}, {"parts/a.svg", "<svg/>"}, {"nesting/result_meta.json", "[]"}});
  const std::vector<std::pair<std::string, Json>> new_files = {{"project.json", Json{{"name", "New Project"}}},
                                                               {"gcode_workspace.json", Json{{"purge", "1"}}}};
  std::vector<std::string> fresh;
  for (const bool new_project : {false, true}) {
    fresh =
        new_project ? std::vector<std::string>{"gcode_workspace.json={\n  \"purge\": \"1\"\n}",
                                               "project.json={\n  \"name\": \"New Project\"\n}"}
                    : std::vector<std::string>{"nesting/result_meta.json=[]", "parts.json=[\"new\"]", "parts/a.svg=<svg/>"};
    const struct {
      const char* step;
      bool two_renames;
      bool writer;  // a writer makes `active` anew before the kill
      bool expect_new;
      const char* outcome;
    } cases[] = {{"extracting", false, false, false, ""},        {"extracted", false, false, false, ""},
                 {"exchanged", false, false, true, ""},          {"removed-old", false, false, true, ""},
                 {"moved-active", true, false, true, "rolled forward"}, {"moved-active", true, true, true, "rolled forward"},
                 {"moved-staging", true, false, true, ""},       {"removed-old", true, false, true, ""}};
    for (const auto& c : cases) {
      const std::string what = std::string(new_project ? "new project, " : "load, ") + c.step +
                               (c.two_renames ? " (two renames)" : "") + (c.writer ? " + writer" : "");
      fs::remove_all(root / "active");
      write(root / "active" / "project.json", "{\"name\": \"old\"}");
      write(root / "active" / "parts.json", "[\"old\"]");
      for (int i = 0; i < 20; ++i) write(root / "active" / "parts" / ("b" + std::to_string(i) + ".dxf"), "0");
      const std::vector<std::string> old = tree_of(root / "active");
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        set_two_rename_swap_for_tests(c.two_renames);
        set_load_step_hook_for_tests([c](std::string_view s) {
          if (s != c.step) return;
          if (c.writer) part_persistence::save_nesting_result(Json::array({"<svg>late</svg>"}));
          raise(SIGKILL);
        });
        try {
          if (new_project) new_project_to_active(new_files);
          else load_zip_to_active(z);
        } catch (...) {
          _exit(3);
        }
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what;
      if (std::string(c.step) == "moved-active") {
        EXPECT_EQ(fs::exists(root / "active"), c.writer) << "the kill came between the renames";
      }
      LoadRecovery r = recover_interrupted_load(0);
      EXPECT_EQ(tree_of(root / "active"), c.expect_new ? fresh : old) << what;
      EXPECT_EQ(r.outcome, c.outcome) << what;
      // What the writer made at `active` is kept aside, never removed.
      ASSERT_EQ(r.set_aside.size(), c.writer ? 1u : 0u) << what;
      if (c.writer) {
        EXPECT_EQ(tree_of(r.set_aside[0]), (std::vector<std::string>{"nesting/result_meta.json=[\n  {\n    \"name\": \"Sheet 1\",\n    \"file\": \"sheet_0.svg\"\n  }\n]",
                                                                   "nesting/result_sheets/sheet_0.svg=<svg>late</svg>"}))
            << what;
        fs::remove_all(r.set_aside[0]);
      }
      EXPECT_TRUE(leftovers(root).empty()) << what;
    }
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

// A writer that saves the nesting result without the project lock (its folder getter makes
// `active` anew when it is missing) runs at each step of a load: the load still succeeds and
// the new project is complete. With the exchange `active` is never missing: there is no
// "moved-active" step at all.
TEST_F(StorageTest, AWriterInsideALoadCannotBreakTheSwap) {
  const fs::path z = root / "new.tvl";
  make_zip(z, {{"parts.json", "[\"new\"]"}, {"parts/a.svg", "<svg/>"}});
  const struct {
    bool two_renames;
    const char* step;
  } cases[] = {{false, "extracted"}, {false, "exchanged"}, {false, "moved-active"},
               {true, "extracted"},  {true, "moved-active"}, {true, "moved-staging"}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.step) + (c.two_renames ? " (two renames)" : "");
    fs::remove_all(root / "active");
    write(root / "active" / "parts.json", "[\"old\"]");
    set_two_rename_swap_for_tests(c.two_renames);
    int wrote = 0;
    set_load_step_hook_for_tests([&](std::string_view s) {
      if (s == c.step) {
        part_persistence::save_nesting_result(Json::array({"<svg>late</svg>"}));
        ++wrote;
      }
    });
    EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "") << what;
    set_load_step_hook_for_tests({});
    set_two_rename_swap_for_tests(false);
    EXPECT_EQ(wrote, std::string(c.step) == "moved-active" && !c.two_renames ? 0 : 1) << what;
    EXPECT_EQ(read(root / "active" / "parts.json"), "[\"new\"]") << what;
    EXPECT_EQ(read(root / "active" / "parts" / "a.svg"), "<svg/>") << what;
    EXPECT_TRUE(leftovers(root).empty()) << what;
    for (const auto& e : fs::directory_iterator(root / "active"))
      EXPECT_NE(e.path().filename().string().rfind(".active.", 0), 0u) << what << ": " << e.path();
  }
}

// Between the two renames, a writer on another thread waits at its folder getter instead of
// making `active` anew, and then writes into the new project.
TEST_F(StorageTest, AWriterOnAnotherThreadWaitsOutTheRenames) {
  const fs::path z = root / "new.tvl";
  make_zip(z, {{"parts.json", "[\"new\"]"}});
  write(root / "active" / "parts.json", "[\"old\"]");
  set_two_rename_swap_for_tests(true);
  std::promise<void> finished;
  std::thread writer;
  set_load_step_hook_for_tests([&](std::string_view s) {
    if (s != "moved-active") return;
    writer = std::thread([&] {
      part_persistence::save_nesting_result(Json::array({"<svg>late</svg>"}));
      finished.set_value();
    });
    // The writer must not get through while `active` is missing; a bounded look, no more.
    EXPECT_EQ(finished.get_future().wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  });
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "");
  set_load_step_hook_for_tests({});
  set_two_rename_swap_for_tests(false);
  ASSERT_TRUE(writer.joinable());
  writer.join();
  EXPECT_EQ(read(root / "active" / "parts.json"), "[\"new\"]");
  EXPECT_EQ(read(root / "active" / "nesting" / "result_sheets" / "sheet_0.svg"), "<svg>late</svg>");
  EXPECT_TRUE(leftovers(root).empty());
}

// What a load of an older build left when a writer made `active` anew between its renames:
// only `nesting/result_sheets/` in `active`, the whole project moved aside. Start-up puts the
// project back and keeps the other folder; a moved-aside project whose load is proven
// finished (its marker in `active`) goes.
TEST_F(StorageTest, RecoveryKeepsTheOnlyCompleteCopy) {
  write(root / ".active.old.0123456789" / "parts.json", "[\"whole\"]");
  write(root / ".active.old.0123456789" / "parts" / "a.svg", "<svg/>");
  fs::create_directories(root / "active" / "nesting" / "result_sheets");
  write(root / "active" / "nesting" / "result_meta.json", "[]");
  LoadRecovery r = recover_interrupted_load(0);
  EXPECT_EQ(r.outcome, "rolled back");
  EXPECT_EQ(tree_of(root / "active"), (std::vector<std::string>{"parts.json=[\"whole\"]", "parts/a.svg=<svg/>"}));
  ASSERT_EQ(r.set_aside.size(), 1u);
  EXPECT_EQ(tree_of(r.set_aside[0]), (std::vector<std::string>{"nesting/result_meta.json=[]"}));
  // Kept aside for good: a later start-up neither removes it nor brings it back.
  EXPECT_EQ(recover_interrupted_load(0).outcome, "");
  EXPECT_TRUE(fs::exists(r.set_aside[0]));
  fs::remove_all(r.set_aside[0]);

  write(root / "active" / ".active.load.aaaaaaaaaa", "");
  write(root / ".active.old.aaaaaaaaaa" / "parts.json", "[\"replaced\"]");
  r = recover_interrupted_load(0);
  EXPECT_EQ(r.outcome, "");
  EXPECT_EQ(r.removed, 1);
  EXPECT_TRUE(r.set_aside.empty());
  EXPECT_EQ(tree_of(root / "active"), (std::vector<std::string>{"parts.json=[\"whole\"]", "parts/a.svg=<svg/>"}));
  EXPECT_TRUE(leftovers(root).empty());
}

// The marker in `active` proves its load finished, however young the moved-aside project:
// after a start-up right after a kill, or when the replaced project could not go to the
// trash, a later load or new project and the next start-up keep the newest project and hide
// nothing.
TEST_F(StorageTest, RecoveryTrustsTheMarkerWhateverItsAge) {
  const fs::path one = root / "one.tvl", two = root / "two.tvl";
  make_zip(one, {{"parts.json", "[\"one\"]"}});
  make_zip(two, {{"parts.json", "[\"two\"]"}});
  const struct {
    bool killed;      // else the trash refuses the replaced project
    bool new_project; // else another load comes next
  } cases[] = {{true, false}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.killed ? "killed after the renames" : "the trash refused the replaced project") +
                             (c.new_project ? ", then a new project" : ", then a load");
    fs::remove_all(root / "active");
    write(root / "active" / "parts.json", "[\"first\"]");
    if (c.killed) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        set_two_rename_swap_for_tests(true);
        set_load_step_hook_for_tests([](std::string_view s) {
          if (s == "moved-staging") raise(SIGKILL);
        });
        load_zip_to_active(one);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << what;
      // A start-up right away: the moved-aside project is seconds old.
      LoadRecovery r = recover_interrupted_load(60);
      EXPECT_EQ(r.outcome, "") << what;
      EXPECT_TRUE(r.set_aside.empty()) << what;
    } else {
      set_two_rename_swap_for_tests(true);
      set_load_step_hook_for_tests([&](std::string_view s) {
        if (s != "moved-staging") return;
        for (const auto& e : fs::directory_iterator(root)) {
          const std::string n = e.path().filename().string();
          if (n.rfind(".active.old.", 0) == 0) write(root / (".active.trash." + n.substr(12)) / "x", "1");
        }
      });
      EXPECT_EQ(error_of([&] { load_zip_to_active(one); }), "") << what;
      set_load_step_hook_for_tests({});
      set_two_rename_swap_for_tests(false);
    }
    EXPECT_EQ(read(root / "active" / "parts.json"), "[\"one\"]") << what;
    if (c.new_project) new_project_to_active({{"project.json", Json{{"name", "two"}}}});
    else load_zip_to_active(two);
    LoadRecovery r = recover_interrupted_load(0);
    EXPECT_EQ(r.outcome, "") << what;
    EXPECT_TRUE(r.set_aside.empty()) << what;
    EXPECT_EQ(tree_of(root / "active"),
              (std::vector<std::string>{c.new_project ? "project.json={\n  \"name\": \"two\"\n}" : "parts.json=[\"two\"]"}))
        << what;
    EXPECT_TRUE(leftovers(root).empty()) << what << ": " << ::testing::PrintToString(leftovers(root));
  }
}

// The project's own two files do not count against the file cap when opening or when
// saving, so a project file that opens can be saved and opened again.
TEST_F(StorageTest, FileCapCountsAlikeOnBothSides) {
  ArchiveLimits l;
  l.max_entries = 3;
  set_archive_limits_for_tests(l);
  const fs::path z = root / "p.tvl";
  make_zip(z, {{"parts/", ""}, {"a", "1"}, {"b", "2"}, {"parts/c", "3"}, {"project.json", "{}"}});
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "");
  write(root / "active" / "gcode_workspace.json", "{}");  // what a load writes next
  const fs::path saved = root / "saved.tvl";
  EXPECT_EQ(error_of([&] { save_active_to_zip(saved); }), "");
  EXPECT_EQ(error_of([&] { load_zip_to_active(saved); }), "");

  // Past the cap; the project's own names coming twice are two entries of one file.
  make_zip(z, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }), "Project file has too many entries (4).");
  make_zip(z, {{"a", "1"}, {"b", "2"}, {"project.json", "{}"}, {"./project.json", "{}"}, {".//project.json", "{}"}});
  EXPECT_EQ(error_of([&] { load_zip_to_active(z); }),
            "Project file entry \"./project.json\" refused: another entry names the same file project.json.");
  write(root / "active" / "d", "4");
  EXPECT_EQ(error_of([&] { save_active_to_zip(saved); }),
            "The project holds more than 3 files, more than a project file can open with.");
  set_archive_limits_for_tests({});
}

// A save killed while writing leaves ".<name>.<tag>.tmp" (or libzip's ".tmp.<6>") beside
// the target; the next save to that target removes the stale ones of that exact pattern,
// never a link, a young file, another name or what looks like another target's leftover (the
// folder is the operator's).
TEST_F(StorageTest, SaveRemovesStaleFilesOfKilledSaves) {
  const fs::path dir = root / "projects";
  fs::create_directories(dir);
  write(root / "outside", "x");
  auto age = [](const fs::path& p, int seconds) {
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= seconds;
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const std::vector<std::string> stale = {".Shelf.tvl.0123456789.tmp", ".Shelf.tvl.0123456789.tmp.a1b2c3",
                                          ".Shelf.tvl.abcdefabcd.tmp.Zz09yy"};
  const std::vector<std::string> kept = {".Shelf.tvl.012345678.tmp", ".Shelf.tvl.0123456789.tmp.a1b2c",
                                         "Shelf.tvl.0123456789.tmp", ".Shelf.tvl.0123456789.tmpx",
                                         ".Shelf.tvl.012345678g.tmp", ".0123456789.tmp", "young",
                                         ".thesis.odt.0123456789.tmp", ".photos.tar.abcdef0123.tmp.Ab12Cd",
                                         ".other.tvl.abcdefabcd.tmp.Zz09yy", ".xShelf.tvl.0123456789.tmp",
                                         ".Shelf.tvl.x.0123456789.tmp"};
  for (const auto& n : stale) write(dir / n, "partial");
  for (const auto& n : kept) write(dir / n, "other");

  // A real save killed while libzip writes: 32 MiB that deflate cannot shrink keep it busy.
  {
    std::string noise(32u << 20, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&noise[i], &v, 8);
    }
    write(active_dir() / "big.bin", noise);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    save_active_to_zip(dir / "Big.tvl");
    _exit(0);
  }
  auto killed_file = [&]() -> std::string {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".Big.tvl.", 0) == 0) return e.path().filename().string();
    return "";
  };
  std::string left;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((left = killed_file()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the save ended before it could be killed";
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(fs::exists(dir / left)) << left;
  fs::remove(active_dir() / "big.bin");

  fs::create_symlink(root / "outside", dir / ".link.tvl.0123456789.tmp");
  for (const auto& e : fs::directory_iterator(dir)) age(e.path(), 3600);
  const std::string young = ".Shelf.tvl.9876543210.tmp";
  write(dir / young, "in flight");
  age(dir / young, 60);

  save_active_to_zip(dir / "Shelf.tvl");
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / n))) << n;
  EXPECT_TRUE(fs::exists(dir / left)) << "another target's: " << left;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_EQ(read(dir / young), "in flight");
  EXPECT_TRUE(fs::exists(dir / "Shelf.tvl"));
  // The next save to the killed save's target removes what that save left.
  save_active_to_zip(dir / "Big.tvl");
  EXPECT_FALSE(fs::exists(dir / left)) << left;
  save_active_to_zip(dir / "link.tvl");
  EXPECT_TRUE(fs::is_symlink(dir / ".link.tvl.0123456789.tmp"));
  EXPECT_EQ(read(root / "outside"), "x");
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
}
