/*
 * Drives the JSON file store and the flash messages kept in it, each test in a temporary folder of
 * its own. A change goes to memory and on to the file, so the tests compare the file's exact bytes
 * or open a second store on the same path. Flash messages sit under one key as JSON text: the
 * helper appends to it, and a pop takes them all and removes the key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/logging/logging.h"
#include "utils/FlashMessages/FlashMessages.h"
#include "utils/LocalStorage/LocalStorage.h"

namespace fs = std::filesystem;
using Store = LocalStorage::LocalStorage;

namespace {

// Binary mode keeps the bytes as they are. A missing file also reads as empty text, so tests that
// care whether it exists ask the file system.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/tv-store-XXXXXX";
    dir = mkdtemp(t);
    file = dir / "local_state.json";
  }
  void TearDown() override {
    // Entries cannot be removed from a folder without write permission, so the owner's rights are
    // restored first.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }
  fs::file_time_type mtime() { return fs::last_write_time(file); }
  fs::path dir, file;
};

TEST_F(SessionStore, MissingFileStartsEmptyAndWritesNothingUntilAChange) {
  Store s(file.string());
  EXPECT_EQ(s.get("x"), nullptr);
  EXPECT_EQ(s.get("x", "d"), "d");
  // Deleting a key that is not there is no change, so no file appears.
  s.delete_("x");
  EXPECT_FALSE(fs::exists(file));
  s.set("k", "v");
  EXPECT_EQ(read(file), "{\n  \"k\": \"v\"\n}");
}

TEST_F(SessionStore, WritesAsciiEscapesAndReadsThemBack) {
  {
    Store s(file.string());
    s.set("name", "M\u00fcller");
    s.set("n", Json{{"a", Json::array()}, {"b", 1}});
  }
  // The file is pure ASCII: the two UTF-8 bytes of the u-umlaut become the six characters of an
  // escape, and the second store turns them back.
  EXPECT_EQ(read(file), "{\n  \"name\": \"M\\u00fcller\",\n  \"n\": {\n    \"a\": [],\n    \"b\": 1\n  }\n}");
  Store again(file.string());
  EXPECT_EQ(again.get("name"), "M\u00fcller");
}

TEST_F(SessionStore, KeyOrderKeepsFirstSetAndMovesReAddedKeysLast) {
  Store s(file.string());
  s.set("a", 1);
  s.set("b", 2);
  // Setting an existing key replaces its value in place, so "a" stays first. After the delete
  // below it is a new key and goes behind "b".
  s.set("a", 3);
  EXPECT_EQ(s.data().begin().key(), "a");
  s.delete_("a");
  s.set("a", 4);
  EXPECT_EQ(read(file), "{\n  \"b\": 2,\n  \"a\": 4\n}");
}

TEST_F(SessionStore, BadFilesGiveAnEmptyStoreAndAreReplacedAtTheNextChange) {
  // "[1, 2]" is valid JSON but not an object, so it counts as unusable as well.
  for (std::string content : {std::string(""), std::string("{not json"), std::string("\xEF\xBB\xBF{}"),
                              std::string("[1, 2]"), std::string("\xff\xfe")}) {
    std::ofstream(file, std::ios::binary) << content;
    Store s(file.string());
    EXPECT_TRUE(s.data().empty()) << content;
    EXPECT_EQ(read(file), content);  // untouched until a change
    s.set("k", 1);
    EXPECT_EQ(read(file), "{\n  \"k\": 1\n}");
  }
  fs::remove(file);
  // A folder under the file's name must not make the constructor throw either.
  fs::create_directory(file);
  Store folder(file.string());
  EXPECT_TRUE(folder.data().empty());
}

TEST_F(SessionStore, SessionKeyOfTheDesktopUserIsFixed) {
  Store s(file.string());
  EXPECT_EQ(s.get_session("nest_session_id", "x"), "desktop_default_session");
  s.set_session("nest_session_id", "other");
  EXPECT_EQ(s.get_session("nest_session_id"), "desktop_default_session");
  // The value is stored under the plain key; get_session just never returns it for this name,
  // while the other session key reads back normally.
  EXPECT_EQ(s.get("nest_session_id"), "other");
  EXPECT_EQ(s.get_session("autoengrave_session_id", "none"), "none");
  s.set_session("autoengrave_session_id", "abc");
  EXPECT_EQ(s.get_session("autoengrave_session_id"), "abc");
  s.clear_session();
  // Both session keys were the only content, so clearing them leaves an empty object in the file.
  EXPECT_EQ(read(file), "{}");
}

TEST_F(SessionStore, EveryChangeRewritesTheFileAtomically) {
  Store s(file.string());
  s.set("k", "v");
  auto ino1 = fs::hard_link_count(file);
  struct stat a{}, b{};
  ::stat(file.c_str(), &a);
  s.set("k", "v");  // same value: still rewritten
  ::stat(file.c_str(), &b);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number. Writing in place would have kept it.
  EXPECT_NE(a.st_ino, b.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(ino1, 1u);
  // No temporary file may be left beside the store.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "local_state.json");
}

TEST_F(SessionStore, MissingFolderIsCreatedAndAnUnwritableOneKeepsTheChangeInMemory) {
  fs::path nested = dir / "a" / "b" / "local_state.json";
  Store s(nested.string());
  s.set("k", 1);
  EXPECT_TRUE(fs::exists(nested));
  // Permission bits do not stop root, so the rest would fail there. The nested-folder part above
  // has already been checked.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::path ro = dir / "ro";
  fs::create_directory(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  Store r((ro / "local_state.json").string());
  // The failed write is not thrown to the caller.
  r.set("k", "new");
  EXPECT_EQ(r.get("k"), "new");
  EXPECT_FALSE(fs::exists(ro / "local_state.json"));
}

TEST_F(SessionStore, GetStorageIsOneInstanceThatStaysWhereItWasCreated) {
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
  // Drops any instance an earlier test left, so that the next call creates one from the
  // STORAGE_PATH just set. The later change of the variable then has no effect.
  LocalStorage::reset_storage_for_tests();
  auto& a = LocalStorage::get_storage();
  ::setenv("STORAGE_PATH", "/nonexistent-elsewhere", 1);
  auto& b = LocalStorage::get_storage();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.file_path(), (dir / "local_state.json").string());
  LocalStorage::reset_storage_for_tests();
}

TEST_F(SessionStore, FlashMessagesAreStoredAsOneLineJsonTextAndPoppedOnce) {
  Store s(file.string());
  EXPECT_EQ(FlashMessages::pop_flash_messages(s), Json::array());
  EXPECT_FALSE(fs::exists(file));  // an empty pop writes nothing
  // The helper is given a function that returns the store, not the store itself.
  auto flash = FlashMessages::make_flash_helper([&] { return &s; });
  flash("Saved", "info");
  flash("Saved", "info");
  flash("Gr\u00fc\u00dfe", "error");
  // Repeated messages are kept, in order. The text is on one line with a space after each comma
  // and colon, unlike the indented file around it.
  EXPECT_EQ(s.get("flash_messages"),
            "[{\"message\": \"Saved\", \"category\": \"info\"}, {\"message\": \"Saved\", \"category\": \"info\"}, "
            "{\"message\": \"Gr\\u00fc\\u00dfe\", \"category\": \"error\"}]");
  Json got = FlashMessages::pop_flash_messages(s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["message"], "Gr\u00fc\u00dfe");
  EXPECT_FALSE(s.data().contains("flash_messages"));
  EXPECT_EQ(FlashMessages::pop_flash_messages(s), Json::array());
}

TEST_F(SessionStore, DamagedFlashValuesAreDroppedWithoutFuss) {
  Store s(file.string());
  // Three kinds of damage: text that is not JSON, a value that is not text, and JSON text that
  // holds no list.
  for (Json bad : {Json("not json"), Json(42), Json("{\"a\": 1}")}) {
    s.set("flash_messages", bad);
    FlashMessages::flash(s, "one");
    EXPECT_EQ(s.get("flash_messages"), "[{\"message\": \"one\", \"category\": \"info\"}]");
    // The flash above has replaced the damaged value with a good list, so it is put back for the
    // pop.
    s.set("flash_messages", bad);
    EXPECT_EQ(FlashMessages::pop_flash_messages(s), Json::array());
    EXPECT_FALSE(s.data().contains("flash_messages"));
  }
}

}  // namespace
