/*
 * Tests the start-up sweeps that clear the storage folder of what earlier runs left: stale job
 * folders, temporary files of interrupted writes, and files of a killed split or upload. The
 * fixture makes a fresh storage folder under /tmp and points the application's configuration at
 * it. A test then fills the folder, sets modification times back where age matters, runs a sweep
 * and checks both what is gone and what must stay.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell.h"
#include "support/killed_write.h"
#include "utils/project_store/project_store.h"

namespace fs = std::filesystem;

namespace {

class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place.
    char t[] = "/tmp/tv-cleanup-XXXXXX";
    root = mkdtemp(t);
    work = root / "tmp" / "remnants" / "sheet_autodetect";
    // An application that already exists is reused, and only its storage path is redirected to
    // this test's folder.
    app = app::get_app() ? app::get_app() : &app::create_app();
    app->config["STORAGE_PATH"] = root.string();
  }
  void TearDown() override {
    // Gives the owner full rights on the folders again, or remove_all could fail on the one a test
    // made read-only. Links are skipped because changing permissions would act on their target.
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
  }
  fs::path job(const std::string& name, double hours_old) {
    fs::path p = work / name;
    fs::create_directories(p / "inner");
    std::ofstream(p / "inner" / "f.png") << "x";
    // The age is set last: adding an entry to a folder renews its modification time.
    age(p, hours_old);
    return p;
  }
  static void age(const fs::path& p, double hours_old) {
    timeval now{};
    gettimeofday(&now, nullptr);
    timeval tv[2];
    // Hours become seconds before now, so 25 sets the time back by 90000 seconds.
    tv[0].tv_sec = tv[1].tv_sec = now.tv_sec - static_cast<time_t>(hours_old * 3600);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    // Unlike utimes, lutimes changes a link itself and not its target.
    lutimes(p.c_str(), tv);
  }
  fs::path root, work;
  app::Application* app = nullptr;
};

TEST_F(Cleanup, MissingWorkAreaOrAPlainFileIsLeftAlone) {
  app::_cleanup_stale_sheet_autodetect_tmp(*app);
  // The sweep must not create the work area when it is missing.
  EXPECT_FALSE(fs::exists(root / "tmp"));
  fs::create_directories(work.parent_path());
  std::ofstream(work) << "file";
  app::_cleanup_stale_sheet_autodetect_tmp(*app);
  EXPECT_TRUE(fs::is_regular_file(work));
}

TEST_F(Cleanup, RemovesDayOldJobFoldersOnlyAndNeverFollowsLinks) {
  // 23 and 25 hours lie on either side of the one-day limit.
  fs::path young = job("young", 23), old = job("old", 25);
  std::ofstream(work / "old-file") << "x";
  // Far past the limit, so only being a plain file and not a folder can keep it.
  age(work / "old-file", 100);
  fs::path outside = root / "outside";
  fs::create_directories(outside / "keep");
  // The target is old as well: a sweep that judged or entered the link by its target would delete
  // keep.
  age(outside, 100);
  fs::create_directory_symlink(outside, work / "link");
  app::_cleanup_stale_sheet_autodetect_tmp(*app);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(work / "old-file"));
  EXPECT_TRUE(fs::is_symlink(work / "link"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(Cleanup, StopsAfterTheRemovalLimitAndCountsFailures) {
  for (int i = 0; i < 7; ++i) job("j" + std::to_string(i), 30);
  // The last argument limits the removals: 0 removes nothing, 5 of 7 leaves 2, and the default
  // limit is enough for the remaining two.
  app::_cleanup_stale_sheet_autodetect_tmp(*app, 86400, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(work), {}), 7);
  app::_cleanup_stale_sheet_autodetect_tmp(*app, 86400, 5);
  EXPECT_EQ(std::distance(fs::directory_iterator(work), {}), 2);
  app::_cleanup_stale_sheet_autodetect_tmp(*app);
  EXPECT_EQ(std::distance(fs::directory_iterator(work), {}), 0);
  // Permission bits do not stop root, so the failure below could not be provoked. The skip ends
  // the test, which is why the checks on the limit come first.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes read-only folders";
  fs::path stuck = job("stuck", 30);
  // Without write permission on inner, f.png cannot be unlinked. The removal fails, and the sweep
  // has to carry on without a throw and leave the folder.
  fs::permissions(stuck / "inner", fs::perms::owner_read | fs::perms::owner_exec);
  age(stuck, 30);
  app::_cleanup_stale_sheet_autodetect_tmp(*app);
  EXPECT_TRUE(fs::exists(stuck));
}

// The temporary file a write_file_atomic killed in the middle leaves beside `target`, by its name.
std::string killed_write(const fs::path& target) {
  const auto left = testkit::killed_atomic_write(target);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string. The empty case is therefore handled on the next line.
  EXPECT_EQ(left.size(), 1u) << target;
  return left.empty() ? "" : left[0].filename().string();
}

// Only the atomic writer's own temporary files are swept at start-up, anywhere in the storage
// folder, once older than a minute: files of a project or of the operator that merely look
// alike stay, and so do names of the earlier form, which such files take as well.
TEST_F(Cleanup, SweepsOnlyTheAtomicWritersLeftovers) {
  std::vector<std::string> ours;
  // Targets at three depths show that the sweep goes down into subfolders.
  for (const char* target : {"settings.json", "active/parts.json", "active/nesting/result_sheets/sheet_0.svg"}) {
    const fs::path t = root / target;
    ours.push_back((fs::path(target).parent_path() / killed_write(t)).string());
    EXPECT_TRUE(project_store::is_atomic_write_leftover(fs::path(ours.back()).filename().string())) << ours.back();
  }
  // The ~tvw names each miss the writer's form by one detail: 11 or 13 characters instead of 12,
  // an upper-case letter, an underscore, no file name, no leading dot, text after .tmp, a missing
  // dot or a missing tilde.
  const std::vector<std::string> not_ours = {
      "active/parts/.backup.original.tmp", "active/notes/.draft.version2.tmp", "library/.config.settings.tmp",
      ".settings.json.ab12cd_9.tmp", "active/.parts.json.0123abcd.tmp",  // the earlier form
      "active/parts/.notes.backup1.tmp", "active/.x.~tvw-abcdefghijk.tmp", "active/.x.~tvw-abcdefghijklm.tmp",
      "active/.x.~tvw-abcdefGhijkl.tmp", "active/.x.~tvw-abcdef_hijkl.tmp", "active/..~tvw-abcdefghijkl.tmp",
      "active/x.~tvw-abcdefghijkl.tmp", "active/.x.~tvw-abcdefghijkl.tmp.1", "active/.x~tvw-abcdefghijkl.tmp",
      "active/.x.tvw-abcdefghijkl.tmp"};
  for (const auto& n : ours) age(root / n, 1);
  for (const auto& n : not_ours) {
    fs::create_directories((root / n).parent_path());
    std::ofstream(root / n) << "x";
    // Aged by an hour like the real leftovers, so the name alone is what saves these files.
    age(root / n, 1);
  }
  // The reverse case: a genuine leftover by name, kept only because it is less than a minute old.
  const std::string young = "active/" + killed_write(root / "active" / "gcode_workspace.json");
  EXPECT_EQ(app::_cleanup_stale_atomic_tmp(*app), static_cast<long>(ours.size()));
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(root / n)) << n;
  for (const auto& n : not_ours) EXPECT_TRUE(fs::exists(root / n)) << n;
  EXPECT_TRUE(fs::exists(root / young));
}

// A work file made for a request (an imported or exported project file) that a kill left
// in the work area is swept like the atomic writer's own, once older than a minute.
TEST_F(Cleanup, SweepsWorkFilesAKillLeft) {
  fs::create_directories(root / "tmp");
  const fs::path old = project_store::create_temp_file(root / "tmp", "tavolin-project.tvl");
  const fs::path young = project_store::create_temp_file(root / "tmp", "tavolin-project.tvl");
  EXPECT_EQ(old.parent_path(), root / "tmp");
  // Asking twice for the same name must give two files, so that requests running side by side do
  // not share one.
  EXPECT_NE(old, young);
  age(old, 1);
  EXPECT_EQ(app::_cleanup_stale_atomic_tmp(*app), 1);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
}

// Start-up settles what a killed split or upload of parts left: their files that no record
// names go, the operator's own stay.
TEST_F(Cleanup, StartUpRemovesTheFilesOfAKilledSplitOrUpload) {
  ::setenv("STORAGE_PATH", root.c_str(), 1);
  const fs::path parts = root / "active" / "parts";
  fs::create_directories(parts);
  for (const char* f : {"plate.svg", "plate_part_1_0a1b2c.svg", "notes.txt", "logo.png", "logo.svg", "logo.svg.meta.json"})
    std::ofstream(parts / f) << "x";
  // plate.svg is in the parts record and must stay. The split record names
  // plate_part_1_0a1b2c.svg, and the list names the three logo files, one per line. notes.txt
  // appears in none of them, so it counts as the operator's own.
  std::ofstream(root / "active" / "parts.json") << R"([{"id": "p", "filename": "plate.svg"}])";
  std::ofstream(root / "active" / "part_split.json") << R"({"source_id": "p", "files": ["plate_part_1_0a1b2c.svg"]})";
  std::ofstream(root / "active" / "part_files.0a1b.list") << "logo.png\nlogo.svg\nlogo.svg.meta.json\n";
  // Takes no application, unlike the sweeps above; the storage folder is named in the STORAGE_PATH
  // variable, which the test removes again at its end.
  app::_recover_interrupted_work();
  EXPECT_TRUE(fs::exists(parts / "plate.svg"));
  EXPECT_TRUE(fs::exists(parts / "notes.txt"));
  for (const char* f : {"plate_part_1_0a1b2c.svg", "logo.png", "logo.svg", "logo.svg.meta.json"})
    EXPECT_FALSE(fs::exists(parts / f)) << f;
  // The two records go as well, so the next start finds nothing left to settle.
  EXPECT_FALSE(fs::exists(root / "active" / "part_split.json"));
  EXPECT_FALSE(fs::exists(root / "active" / "part_files.0a1b.list"));
  ::unsetenv("STORAGE_PATH");
}

}  // namespace
