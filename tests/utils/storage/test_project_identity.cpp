// The open project's identity and revision, kept in the storage folder: what a restart (the
// process forgetting what it held) finds again from every starting state, after a kill
// between a file and its record, and after a project swapped in.
#include <sys/stat.h>

#include <functional>

#include "common/json.h"
#include "storage_fixture.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"

using namespace project_store;

namespace {

std::string after_restart() {
  forget_project_record_for_tests();
  return page_token();
}

std::string identity_of(const std::string& token) { return parse_page_token(token).value().identity; }
std::uint64_t revision_of(const std::string& token) { return parse_page_token(token).value().revision; }

Json part(int qty) { return Json::array({Json{{"id", "p1"}, {"quantity", qty}}}); }

}  // namespace

TEST_F(StorageTest, ARestartKeepsTheTokenOfAnUnchangedProjectFromEveryStartingState) {
  const fs::path record = root / kProjectIdentityFile;
  struct Start {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Start> starts = {
      {"no storage folder", [&] { fs::remove_all(root); }},
      {"an older program's project, no record", [&] { write(root / "active" / "project.json", R"({"name": "Old"})"); }},
      {"an empty record", [&] { write(record, ""); }},
      {"a damaged record", [&] { write(record, R"({"identity": "abc", "revision": )"); }},
      {"a record with a wrapping revision", [&] {
         write(record, R"({"identity": "abc", "dev": 1, "ino": 1, "revision": 18446744073709551615, "meta_revision": 0})");
       }},
      {"another folder's record", [&] {
         write(record, R"({"identity": "abc", "dev": 1, "ino": 1, "revision": 7, "meta_revision": 7, "parts": null, "meta": null})");
       }},
  };
  for (const auto& s : starts) {
    fs::remove_all(root);
    fs::create_directories(root);
    s.make();
    const std::string token = after_restart();
    ASSERT_TRUE(parse_page_token(token)) << s.name << ": " << token;
    EXPECT_NE(identity_of(token), "abc") << s.name;
    EXPECT_TRUE(fs::exists(record)) << s.name;
    EXPECT_EQ(after_restart(), token) << s.name;
    EXPECT_TRUE(shows_open_project(token) && saw_current_meta(token)) << s.name;
  }
  // The revision counts on from another folder's record, never back.
  EXPECT_GT(revision_of(page_token()), 7u);
}

TEST_F(StorageTest, ChangesCountOnAcrossRestarts) {
  const std::string loaded = page_token();
  part_persistence::save_parts(std::nullopt, part(2));
  const std::string listed = page_token();
  EXPECT_EQ(identity_of(listed), identity_of(loaded));
  EXPECT_GT(revision_of(listed), revision_of(loaded));
  EXPECT_EQ(after_restart(), listed);
  // A change of the part list leaves a page's metadata current; a rename does not.
  EXPECT_TRUE(saw_current_meta(loaded));
  save_project_meta(Json{{"name", "Beta"}});
  const std::string renamed = page_token();
  EXPECT_FALSE(saw_current_meta(listed));
  EXPECT_EQ(after_restart(), renamed);
  EXPECT_FALSE(saw_current_meta(listed));
  EXPECT_TRUE(saw_current_meta(renamed));
  // The same metadata again is no change, and is not written again.
  struct stat before {}, after {};
  ::stat(project_meta_path().c_str(), &before);
  save_project_meta(Json{{"name", "Beta"}});
  ::stat(project_meta_path().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after_restart(), renamed);
}

// A kill after a file is replaced and before its record follows: the next start counts the
// change it finds, a rename as a change of the metadata.
TEST_F(StorageTest, AWriteItsRecordMissedIsANewRevisionAtTheNextStart) {
  const std::string loaded = page_token();
  write_file_atomic(parts_json_path(), part(5).dump());
  const std::string listed = after_restart();
  EXPECT_EQ(identity_of(listed), identity_of(loaded));
  EXPECT_GT(revision_of(listed), revision_of(loaded));
  EXPECT_TRUE(saw_current_meta(loaded));
  write_file_atomic(project_meta_path(), R"({"name": "Gamma"})");
  const std::string renamed = after_restart();
  EXPECT_EQ(identity_of(renamed), identity_of(loaded));
  EXPECT_FALSE(saw_current_meta(listed));
  EXPECT_TRUE(saw_current_meta(renamed));
  EXPECT_EQ(after_restart(), renamed);
}

// A project swapped in is another project, whether or not its record followed (a kill right
// after the swap); once recorded, it keeps its identity across restarts.
TEST_F(StorageTest, AProjectSwappedInHasAnIdentityOfItsOwn) {
  write(active_dir() / "parts.json", "[]");
  const std::string before = page_token();
  const fs::path tvl = root / "p.tvl";
  save_active_to_zip(tvl);
  load_zip_to_active(tvl);
  const std::string unrecorded = after_restart();
  EXPECT_NE(identity_of(unrecorded), identity_of(before));
  EXPECT_FALSE(shows_open_project(before));

  load_zip_to_active(tvl);
  open_project_replaced();
  const std::string loaded = page_token();
  EXPECT_NE(identity_of(loaded), identity_of(unrecorded));
  EXPECT_EQ(after_restart(), loaded);
  new_project_to_active({{"project.json", Json{{"name", "New Project"}}}});
  open_project_replaced();
  EXPECT_NE(identity_of(after_restart()), identity_of(loaded));
}

// A save can put its own metadata into the file without writing it into the project.
TEST_F(StorageTest, ASaveCanPackMetadataTheProjectDoesNotHoldYet) {
  write(active_dir() / "parts.json", "[]");
  const fs::path tvl = root / "p.tvl";
  const Json meta = {{"name", "Shelf"}, {"saved_path", tvl.string()}};
  save_active_to_zip(tvl, {}, meta);
  EXPECT_FALSE(fs::exists(project_meta_path()));
  write(project_meta_path(), R"({"name": "Old"})");
  const fs::path again = root / "q.tvl";
  save_active_to_zip(again, {}, meta);
  EXPECT_EQ(read(project_meta_path()), R"({"name": "Old"})");
  for (const fs::path& saved : {tvl, again}) {
    load_zip_to_active(saved);
    EXPECT_EQ(load_json(project_meta_path()), meta) << saved;
    EXPECT_EQ(read(active_dir() / "parts.json"), "[]");
  }
}

// A change of the part list is recorded unsynced; the stored "revision" (what an earlier
// build reads) is a bound synced ahead of every revision given out. A record an outage took
// back to an earlier form, or one of an earlier build, still never gives a revision back.
TEST_F(StorageTest, RevisionsNeverGoBackFromAnEarlierFormOfTheRecord) {
  const fs::path record = root / kProjectIdentityFile;
  const std::string loaded = page_token();
  std::string synced = read(record), last = loaded;
  std::uint64_t bound = load_json(record)["revision"];
  int raised = 0;
  for (int i = 0; i < 1500; ++i) {  // past the first bound
    part_persistence::save_parts(std::nullopt, part(i));
    last = page_token();
    const Json doc = load_json(record);
    ASSERT_GE(doc["revision"].get<std::uint64_t>(), revision_of(last)) << i;
    ASSERT_EQ(doc["current"].get<std::uint64_t>(), revision_of(last)) << i;
    if (doc["revision"] != bound) {  // raised, and synced
      bound = doc["revision"];
      synced = read(record);
      ++raised;
    }
  }
  ASSERT_EQ(raised, 1);
  EXPECT_EQ(after_restart(), last);

  write(record, synced);  // an outage lost what was written unsynced since
  const std::string after = after_restart();
  EXPECT_EQ(identity_of(after), identity_of(loaded));
  EXPECT_GT(revision_of(after), revision_of(last));
  EXPECT_TRUE(saw_current_meta(last));

  // An earlier build's record: its revision is the current one.
  Json older = load_json(record);
  older.erase("current");
  older["revision"] = revision_of(after) + 5;
  write(record, older.dump());
  EXPECT_EQ(revision_of(after_restart()), revision_of(after) + 5);
}

// What a request notes of the token reads nothing, not even the open project folder; a page
// rendered with it carries it while the folder is still the one it belongs to, and the open
// project's own once another folder was put in its place behind the process.
TEST_F(StorageTest, TheNotedTokenReadsNothingAndAPageGetsTheOpenProjects) {
  const std::string token = page_token();
  fs::rename(root / "active", root / "moved");
  const HeldPageToken noted = held_page_token();
  EXPECT_EQ(noted.token, token);
  EXPECT_FALSE(fs::exists(root / "active"));
  fs::rename(root / "moved", root / "active");
  EXPECT_EQ(page_token_for(noted), token);

  fs::create_directories(root / "other");  // another folder while the first still stands
  fs::rename(root / "active", root / "moved");
  fs::rename(root / "other", root / "active");
  const std::string other = page_token_for(noted);
  EXPECT_NE(identity_of(other), identity_of(token));
  EXPECT_FALSE(shows_open_project(token));
  EXPECT_EQ(held_page_token().token, other);
  EXPECT_EQ(page_token_for(HeldPageToken{}), other);
}
