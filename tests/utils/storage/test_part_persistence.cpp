#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "common/json_text.h"
#include "storage_fixture.h"
#include "support/wait.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"

using namespace part_persistence;

TEST_F(StorageTest, PathsAndMissingFiles) {
  EXPECT_EQ(get_parts_json_path(), (root / "active" / "parts.json").string());
  EXPECT_EQ(get_parts_json_path(std::string("")), (root / "active" / "parts.json").string());
  EXPECT_EQ(get_parts_json_path(std::string("/x/y")), "/x/y/parts.json");
  std::string parts = project_store::parts_dir().string();
  EXPECT_EQ(get_gcode_result_path(parts), parts + "/gcode_result.json");
  EXPECT_EQ(load_parts(), Json::array());
  EXPECT_EQ(load_raster_map(), Json::object());
  EXPECT_EQ(load_gcode_result(parts), Json::array());
}

TEST_F(StorageTest, WrittenFormsAreExact) {
  save_parts(std::nullopt, Json::array({Json::object({{"id", "a1"}, {"quantity", 2}})}));
  EXPECT_EQ(read(get_parts_json_path()), "[\n  {\n    \"id\": \"a1\",\n    \"quantity\": 2\n  }\n]");
  std::string parts = project_store::parts_dir().string();
  save_gcode_result(parts, Json::array({Json::object(
                               {{"name", "Laser-bed combined setup"}, {"gcode", "M5\nM2"}, {"toolpath_svg", ""}})}));
  EXPECT_EQ(read(get_gcode_result_path(parts)),
            "[{\"name\": \"Laser-bed combined setup\", \"gcode\": \"M5\\nM2\", \"toolpath_svg\": \"\"}]");
  save_text_map(std::nullopt, Json::object({{"p", "caf\xc3\xa9"}}));
  EXPECT_EQ(read(get_text_map_path()), "{\n  \"p\": \"caf\xc3\xa9\"\n}");
  EXPECT_EQ(load_text_map()["p"], "caf\xc3\xa9");
  save_raster_map();
  EXPECT_EQ(read(get_raster_map_path()), "{}");
  save_parts();
  EXPECT_EQ(read(get_parts_json_path()), "[]");
  EXPECT_EQ(count_tmp(root / "active"), 0);
}

TEST_F(StorageTest, DamagedFilesFailAndMissingFoldersAreNotCreated) {
  for (const char* bad : {"", "[", "[] x", "\xEF\xBB\xBF[]"}) {
    write(get_parts_json_path(), bad);
    EXPECT_THROW(load_parts(), std::invalid_argument) << bad;
  }
  write(get_vector_map_path(), "null");
  EXPECT_TRUE(load_vector_map().is_null());
  std::string missing = (root / "nope").string();
  EXPECT_THROW(save_gcode_result(missing, Json::array()), std::exception);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(load_gcode_result(missing), Json::array());
}

// The part list is written only up to the cap it is read with, so what saves still loads:
// items of 30 nested lists are 60 bytes on one line and about 2 KB indented.
TEST_F(StorageTest, APartListPastItsReadCapIsNotWritten) {
  save_parts(std::nullopt, Json::array({Json::object({{"id", "a1"}})}));
  const std::string kept = read(get_parts_json_path());
  Json item = Json::array();
  for (int i = 1; i < 30; ++i) item = Json::array({item});
  const Json swollen(40000, item);
  EXPECT_THROW(save_parts(std::nullopt, swollen), project_store::TextTooLarge);
  EXPECT_EQ(read(get_parts_json_path()), kept);
  EXPECT_EQ(count_tmp(root / "active"), 0);
}

namespace {

std::vector<std::string> svg_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(project_store::nesting_sheets_dir())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What a load gives, reduced to each sheet's name and SVG.
std::vector<std::string> stored() {
  std::vector<std::string> out;
  for (const auto& s : load_nesting_result()) out.push_back(s["name"].dump() + " " + s["toolpath_svg"].get<std::string>());
  return out;
}

const Json kOldSheets = Json::array({"<svg>old 1</svg>", "<svg>old 2</svg>", "<svg>old 3</svg>"});
const Json kOldMeta = Json::array({{{"name", "A"}}, {{"name", "B"}}, {{"name", "C"}}});
const std::vector<std::string> kOld = {"\"A\" <svg>old 1</svg>", "\"B\" <svg>old 2</svg>", "\"C\" <svg>old 3</svg>"};

// Kills a child process at each step of `op` (a save or a clear) in turn, from the state `setup`
// leaves: every load then gives the set that was there before or the new one, whole, and the
// next save leaves only its own files. Returns the number of kills.
int kill_at_every_step(const std::function<void()>& setup, const std::function<void()>& op, const std::vector<std::string>& before,
                       const std::vector<std::string>& after, const std::string& start) {
  int killed = 0;
  for (int k = 1;; ++k) {
    fs::remove_all(project_store::active_dir());
    setup();
    EXPECT_EQ(stored(), before) << start;
    pid_t pid = fork();
    if (pid < 0) ADD_FAILURE() << "fork";
    if (pid <= 0) {
      if (pid < 0) return killed;
      int step = 0;
      set_nesting_save_step_hook_for_tests([&](std::string_view) {
        if (++step == k) raise(SIGKILL);
      });
      op();
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    const std::vector<std::string> got = stored();
    if (WIFEXITED(status)) {
      EXPECT_EQ(got, after) << start << ": a save that ran to its end";
      return killed;
    }
    EXPECT_TRUE(WIFSIGNALED(status)) << start;
    ++killed;
    EXPECT_TRUE(got == before || got == after)
        << start << ", killed at step " << k << ": " << ::testing::PrintToString(got);
    save_nesting_result(Json::array({"<svg>next</svg>"}));
    EXPECT_EQ(svg_names().size(), 1u) << start << ", killed at step " << k << ": " << ::testing::PrintToString(svg_names());
  }
}

}  // namespace

// Every start a save meets: a stored set with its list, no stored result, a stored set without
// a list (an older project, or a list that is no JSON list), and an empty set saved over a
// stored one, and a clear. Steps: the list of what the folder gives when there is none, each
// new sheet, the new list, each stored sheet removed; a clear lists nothing, then removes.
TEST_F(StorageTest, KillAtEveryStepOfANestingSaveKeepsAWholeSet) {
  const Json fresh = Json::array({"<svg>new 1</svg>", "<svg>new 2</svg>", "<svg>new 3</svg>", "<svg>new 4</svg>"});
  const std::vector<std::string> want_new = {"\"Sheet 1\" <svg>new 1</svg>", "\"Sheet 2\" <svg>new 2</svg>",
                                             "\"Sheet 3\" <svg>new 3</svg>", "\"Sheet 4\" <svg>new 4</svg>"};
  const std::vector<std::string> old_unlisted = {"\"Sheet 1\" <svg>old 1</svg>", "\"Sheet 2\" <svg>old 2</svg>",
                                                 "\"Sheet 3\" <svg>old 3</svg>"};
  const std::string meta = get_nesting_result_meta_path();
  auto stored_set = [] { save_nesting_result(kOldSheets, kOldMeta); };
  auto unlisted = [&](const char* list) {
    return [&, list] {
      stored_set();
      if (list) write(meta, list);
      else fs::remove(meta);
    };
  };
  auto save = [](Json sheets) { return [sheets] { save_nesting_result(sheets); }; };
  struct Start {
    std::string name;
    std::function<void()> setup, op;
    std::vector<std::string> before, after;
    int steps;
  };
  const std::vector<Start> starts = {
      {"a stored set", stored_set, save(fresh), kOld, want_new, 4 + 1 + 3},
      {"no stored result", [] {}, save(fresh), {}, want_new, 1 + 4 + 1},
      {"a stored set without a list", unlisted(nullptr), save(fresh), old_unlisted, want_new, 1 + 4 + 1 + 3},
      {"a stored set with a zero-byte list", unlisted(""), save(fresh), old_unlisted, want_new, 1 + 4 + 1 + 3},
      {"an empty set over a stored set", stored_set, save(Json::array()), kOld, {}, 1 + 3},
      {"a clear of a stored set", stored_set, clear_nesting_result, kOld, {}, 1 + 3},
      {"a clear of a stored set without a list", unlisted(nullptr), clear_nesting_result, old_unlisted, {}, 1 + 3},
  };
  for (const auto& s : starts)
    EXPECT_EQ(kill_at_every_step(s.setup, s.op, s.before, s.after, s.name), s.steps) << s.name;
}

// A sheet that cannot be written (the file size limit stands in for a full disk) fails the
// save and leaves the stored result whole, with none of the new files: over a stored set with
// its list, and over one without (an older project).
TEST_F(StorageTest, AFailedNestingSaveLeavesThePreviousResult) {
  for (bool listed : {true, false}) {
    fs::remove_all(project_store::active_dir());
    save_nesting_result(kOldSheets, kOldMeta);
    if (!listed) fs::remove(get_nesting_result_meta_path());
    const std::vector<std::string> before = stored(), before_names = svg_names();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &lim);
      try {
        save_nesting_result(Json::array({"<svg>small</svg>", "<svg>" + std::string(64 << 10, 'x') + "</svg>", "<svg/>"}));
      } catch (const std::exception&) {
        _exit(0);
      }
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save must fail";
    EXPECT_EQ(stored(), before) << listed;
    EXPECT_EQ(svg_names(), before_names) << listed;
    EXPECT_EQ(count_tmp(project_store::nesting_sheets_dir()), 0) << listed;
  }
}

// The list is measured in its stored form before anything is written: one at the cap its
// reader keeps is stored and read back with its metadata; one a byte past it is refused and
// leaves every start as it was (a stored set with its list, one without a list, no result).
TEST_F(StorageTest, ANestingListPastItsCapIsRefusedBeforeAnythingIsWritten) {
  const Json sheets = Json::array({"<svg>new</svg>"});
  auto meta_with = [](size_t bytes) { return Json::array({{{"blob", std::string(bytes, 'm')}}}); };
  save_nesting_result(sheets, meta_with(0));
  const size_t room = project_store::kNestingListCap - fs::file_size(get_nesting_result_meta_path());
  // Each file below the nesting folder with its size and the hash of its bytes.
  auto below_nesting = [] {
    std::map<std::string, std::pair<size_t, size_t>> out;
    const fs::path dir = project_store::nesting_dir();
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const std::string bytes = read(e.path());
      out[fs::relative(e.path(), dir).string()] = {bytes.size(), std::hash<std::string>()(bytes)};
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> starts = {
      {"a stored set", [] { save_nesting_result(kOldSheets, kOldMeta); }},
      {"a stored set without a list",
       [] {
         save_nesting_result(kOldSheets, kOldMeta);
         fs::remove(get_nesting_result_meta_path());
       }},
      {"no stored result", [] {}},
  };
  const Json too_large = meta_with(room + 1);
  for (const auto& [name, setup] : starts) {
    fs::remove_all(project_store::active_dir());
    setup();
    const auto before = below_nesting();
    EXPECT_THROW(save_nesting_result(sheets, too_large), project_store::TextTooLarge) << name;
    EXPECT_EQ(below_nesting(), before) << name;
  }
  save_nesting_result(sheets, meta_with(room));
  EXPECT_EQ(fs::file_size(get_nesting_result_meta_path()), project_store::kNestingListCap);
  const Json got = load_nesting_result();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["blob"].get_ref<const std::string&>().size(), room);
}

TEST_F(StorageTest, NestingResultStoresPostedSheets) {
  Json sheets = Json::array({"<svg>A</svg>", "  ", Json::object({{"svg", "<svg>C</svg>"}})});
  save_nesting_result(sheets);
  Json got = load_nesting_result();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["name"], "Sheet 1");
  EXPECT_EQ(got[0]["file"], "sheet_0.svg");
  EXPECT_EQ(got[1]["name"], "Sheet 3");
  EXPECT_EQ(got[1]["toolpath_svg"], "<svg>C</svg>");

  Json meta = Json::array({Json::object({{"file", "evil/../x"}, {"name", nullptr}, {"offcut_mode", "laser_bed"}})});
  save_nesting_result(Json::array({Json::object({{"toolpath_svg", "<svg>\r\nT</svg>"}, {"svg", "<svg>S</svg>"}}),
                                   "<svg>B</svg>"}),
                      meta);
  got = load_nesting_result();
  ASSERT_EQ(got.size(), 2u);
  // Written beside the stored sheets under names of their own; the stored ones are gone after.
  EXPECT_EQ(got[0].dump(), R"({"name":null,"file":"sheet_0.1.svg","offcut_mode":"laser_bed","toolpath_svg":"<svg>\nT</svg>"})");
  EXPECT_EQ(got[1].dump(), R"({"name":"Sheet 2","file":"sheet_1.1.svg","toolpath_svg":"<svg>B</svg>"})");
  EXPECT_EQ(svg_names(), (std::vector<std::string>{"sheet_0.1.svg", "sheet_1.1.svg"}));
  save_nesting_result(Json::array({"<svg>D</svg>"}));
  EXPECT_EQ(svg_names(), (std::vector<std::string>{"sheet_0.svg"}));

  clear_nesting_result();
  write(project_store::nesting_sheets_dir() / "keep.txt", "x");
  EXPECT_EQ(load_nesting_result(), Json::array());
  EXPECT_TRUE(fs::exists(project_store::nesting_sheets_dir() / "keep.txt"));
}

// The stamp a save is given is the stored result's, in each of its entries, until the next
// save or clear; a posted sheet's metadata cannot set it, and a result of no sheets has none.
TEST_F(StorageTest, ANestingResultKeepsTheStampOfItsSave) {
  const Json forged = Json::array({Json::object({{"layout_stamp", "forged"}, {"name", "Lid"}})});
  const struct {
    const char* what;
    std::function<void()> op;
    std::string stamp;
  } steps[] = {
      {"no stored result", [] {}, ""},
      {"a save with a stamp", [&] { save_nesting_result(Json::array({"<svg>A</svg>", "<svg>B</svg>"}), forged, "s1"); }, "s1"},
      {"a save without one", [] { save_nesting_result(Json::array({"<svg>C</svg>"})); }, ""},
      {"a save of no sheets", [] { save_nesting_result(Json::array({"  "}), nullptr, "s2"); }, ""},
      {"a save after an empty one", [] { save_nesting_result(Json::array({"<svg>D</svg>"}), nullptr, "s3"); }, "s3"},
      {"a list that is no JSON list", [] { write(get_nesting_result_meta_path(), "{"); }, ""},
      {"a save over the folder", [] { save_nesting_result(Json::array({"<svg>E</svg>"}), nullptr, "s4"); }, "s4"},
      {"a clear", [] { clear_nesting_result(); }, ""},
  };
  set_stamp_settle_for_tests(0);  // each stamp read is kept at once
  for (const auto& s : steps) {
    s.op();
    // What memory holds is of the list read last: never the stamp of a list replaced since.
    const std::optional<std::string> before = known_nesting_result_stamp();
    EXPECT_TRUE(!before || *before == s.stamp) << s.what << ": " << *before;
    EXPECT_EQ(nesting_result_stamp(), s.stamp) << s.what;
    EXPECT_EQ(known_nesting_result_stamp().value_or("not kept"), s.stamp) << s.what;
    for (const auto& e : load_nesting_result())
      EXPECT_EQ(e.value("layout_stamp", ""), s.stamp) << s.what << ": " << e.dump().substr(0, 200);
  }
  set_stamp_settle_for_tests(2);
  save_nesting_result(Json::array({"<svg>A</svg>"}), forged, "s5");
  EXPECT_EQ(nesting_result_stamp(), "s5");
  EXPECT_EQ(known_nesting_result_stamp(), std::nullopt);  // just written: read again
  EXPECT_EQ(load_nesting_result()[0]["name"], "Lid");
}

TEST_F(StorageTest, NestingResultFallsBackToSheetFiles) {
  fs::path dir = project_store::nesting_sheets_dir();
  for (int i = 0; i <= 10; ++i) write(dir / ("sheet_" + std::to_string(i) + ".svg"), "<svg/>");
  write(dir / "sheet_bad.svg", "\xff\xfe");
  write(get_nesting_result_meta_path(), "{\"not\": \"a list\"}");
  Json got = load_nesting_result();
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0]["file"], "sheet_0.svg");
  EXPECT_EQ(got[1]["file"], "sheet_1.svg");
  EXPECT_EQ(got[2]["file"], "sheet_10.svg");
  EXPECT_EQ(got[2]["name"], "Sheet 3");
  // Only a list file that holds no JSON list leaves the folder to speak; a list, even an
  // empty one, is the whole result.
  for (const char* no_list : {"", "[", "null"}) {
    write(get_nesting_result_meta_path(), no_list);
    EXPECT_EQ(load_nesting_result().size(), 11u) << no_list;
  }
  write(get_nesting_result_meta_path(), "[]");
  EXPECT_EQ(load_nesting_result(), Json::array());
  // Metadata naming only missing files: nothing, no fallback.
  write(get_nesting_result_meta_path(), R"([{"file": "gone.svg"}, {"file": "/etc/passwd"}])");
  EXPECT_EQ(load_nesting_result(), Json::array());
  // An entry without "file" at position 3 reads sheet_3.svg.
  write(get_nesting_result_meta_path(), R"([1, 2, 3, {"name": "x"}])");
  got = load_nesting_result();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"name":"x","toolpath_svg":"<svg/>"})");
}

TEST_F(StorageTest, NewFileTakesDefaultPermissionsUnderUmask) {
  mode_t old = ::umask(022);
  save_parts(std::nullopt, Json::array());
  ::umask(old);
  EXPECT_EQ(fs::status(get_parts_json_path()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A layout and the record of what its parts were: old layout A was made of plate v1 and the
// plate has been turned since (v2); layout B, made of v2, is being saved. Killed at any step
// (after the record, at each step of the sheets' save), the layout that stays answers for
// itself: A still names the plate as changed, B names nothing. From a start where A has its
// record, and from one where it has none (saved before there were records).
TEST_F(StorageTest, KillAtEveryStepOfALayoutSaveKeepsEachLayoutWithItsRecord) {
  const std::string a = "<svg><g data-part-id=\"plate\"/>A</svg>", b = "<svg><g data-part-id=\"plate\"/>B</svg>";
  const Json plate = Json::array({Json{{"id", "plate"}, {"name", "Plate"}, {"filename", "plate.svg"}}});
  const std::set<std::string> keys = {"plate"};
  auto changes = [] {
    std::vector<std::string> out;
    for (const auto& c : layout_changes(load_nesting_result())) out.push_back(c["id"].get<std::string>() + " " + c["change"].get<std::string>());
    return out;
  };
  for (bool recorded : {true, false}) {
    int killed = 0;
    for (int k = 0;; ++k) {
      fs::remove_all(project_store::active_dir());
      save_parts(std::nullopt, plate);
      write(project_store::parts_dir() / "plate.svg", "v1");
      if (recorded) save_layout_record(Json::array({a}), part_digests(plate, keys));
      save_nesting_result(Json::array({a}));
      write(project_store::parts_dir() / "plate.svg", "v2");
      ASSERT_EQ(changes(), recorded ? std::vector<std::string>{"plate changed"} : std::vector<std::string>{});
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int step = 0;
        set_nesting_save_step_hook_for_tests([&](std::string_view) {
          if (++step == k) raise(SIGKILL);
        });
        save_layout_record(Json::array({b}), part_digests(plate, keys));
        if (k == 0) raise(SIGKILL);
        save_nesting_result(Json::array({b}));
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      const Json stored = load_nesting_result();
      ASSERT_EQ(stored.size(), 1u);
      const std::string now = stored[0]["toolpath_svg"];
      if (now == a)
        EXPECT_EQ(changes(), recorded ? std::vector<std::string>{"plate changed"} : std::vector<std::string>{}) << k;
      else
        EXPECT_EQ(changes(), std::vector<std::string>{}) << k;
      if (WIFEXITED(status)) {
        EXPECT_EQ(now, b) << "a save that ran to its end";
        break;
      }
      ++killed;
    }
    EXPECT_GE(killed, 3) << recorded;  // after the record, at the sheet, at the list
  }
}

// What a layout (or a program) was made of against the part list now: the outline, the
// copies asked for and the grain lock each count; a record made before copies and grain were
// kept is judged by its outline alone.
TEST_F(StorageTest, PartsChangesCoverOutlineCopiesAndGrain) {
  write(project_store::parts_dir() / "plate.svg", "v1");
  const Json plate = Json{{"id", "plate"}, {"name", "Plate"}, {"filename", "plate.svg"}, {"quantity", 1}};
  const Json was = part_digests(Json::array({plate}), {"plate"});
  ASSERT_EQ(was["plate"]["quantity"], 1);
  ASSERT_EQ(was["plate"]["grain_locked"], false);
  Json three_one_placed = was;  // three asked, one placed (the others did not fit)
  three_one_placed["plate"]["quantity"] = 3;
  three_one_placed["plate"]["placed"] = 1;
  Json unrecorded = was;
  unrecorded["plate"].erase("quantity");
  unrecorded["plate"].erase("grain_locked");
  auto with = [&](const char* key, const Json& v) {
    Json p = plate;
    p[key] = v;
    return Json::array({p});
  };
  struct Case {
    const char* what;
    Json record, parts;
    std::vector<std::string> changes;
  } cases[] = {
      {"unchanged", was, Json::array({plate}), {}},
      {"quantity as text", was, with("quantity", "1"), {}},
      {"quantity raised", was, with("quantity", 4), {"quantity 1>4"}},
      {"quantity that is no number", was, with("quantity", "many"), {"quantity 1>0"}},
      {"as many asked as placed", three_one_placed, with("quantity", 1), {}},
      {"fewer asked, more than placed", three_one_placed, with("quantity", 2), {"quantity 3>2"}},
      {"grain locked", was, with("grain_locked", true), {"grain"}},
      {"another file", was, with("filename", "other.svg"), {"changed"}},
      {"deleted", was, Json::array(), {"deleted"}},
      {"older record, copies", unrecorded, with("quantity", 4), {}},
      {"older record, grain", unrecorded, with("grain_locked", true), {}},
      {"a posted record of no shape", Json{{"plate", Json::array({1})}}, Json::array({plate}), {"changed"}},
      {"a posted record that is no map", Json::array({was}), Json::array(), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& ch : parts_changes(c.record, part_digests(c.parts, {"plate"}))) {
      std::string s = ch["change"].get<std::string>();
      if (s == "quantity") s += " " + ch["was"].dump() + ">" + ch["now"].dump();
      got.push_back(s);
    }
    EXPECT_EQ(got, c.changes) << c.what;
  }
  // ids are compared whole, a NUL in them included (a project file can hold one)
  const std::string nul_id("pl\0ate", 6);
  Json odd = plate;
  odd["id"] = nul_id;
  const Json odd_parts = Json::array({odd});
  EXPECT_EQ(parts_changes(part_digests(odd_parts, {nul_id}), part_digests(odd_parts, {nul_id})), Json::array());
  Json two = with("quantity", 4);
  two[0]["grain_locked"] = true;
  const std::string said = layout_changes_message(parts_changes(was, part_digests(two, {"plate"})));
  EXPECT_NE(said.find("Plate (quantity 1, now 4), Plate (grain lock set)"), std::string::npos) << said;
  EXPECT_NE(program_changes_message(parts_changes(was, Json::object())).find("Plate (deleted)"), std::string::npos);
}

// A part's digest is read again only once its file changed: what shows a change is the file's
// device, inode, size and both its times, and a file changed within the file clock's step is
// not kept, since it could change again unseen. The digest stays as stored layouts hold it.
TEST_F(StorageTest, APartsDigestFollowsEveryChangeOfItsFile) {
  const fs::path file = project_store::parts_dir() / "plate.svg";
  const Json plate = Json{{"id", "plate"}, {"filename", "plate.svg"}};
  auto rewrite_in_place = [&](const std::string& bytes) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {st.st_atim, st.st_mtim};  // the modification time put back
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  write(file, "v1");
  EXPECT_EQ(part_digest(plate), "18d139d5851e83a2a8a73a16d70882145fa3c414dcb1dcb4ce7fc8e7f0339030");
  rewrite_in_place("v2");  // within the clock's step: nothing was kept
  const std::string v2 = part_digest(plate);
  EXPECT_NE(v2, "18d139d5851e83a2a8a73a16d70882145fa3c414dcb1dcb4ce7fc8e7f0339030");

  set_digest_settle_for_tests(0);  // kept at once
  EXPECT_EQ(part_digest(plate), v2);
  struct stat kept {};
  ::stat(file.c_str(), &kept);
  const fs::path probe = root / "probe";
  ASSERT_TRUE(testkit::wait_for([&] {  // the file clock steps on
    write(probe, "x");
    struct stat st {};
    ::stat(probe.c_str(), &st);
    return st.st_ctim.tv_sec != kept.st_ctim.tv_sec || st.st_ctim.tv_nsec != kept.st_ctim.tv_nsec;
  }));
  rewrite_in_place("v3");  // same inode, size and modification time: the change time tells
  const std::string v3 = part_digest(plate);
  EXPECT_NE(v3, v2);
  project_store::write_file_atomic(file, "v2");  // replaced whole
  EXPECT_EQ(part_digest(plate), v2);
  Json wider = plate;
  wider["target_width"] = 50;
  EXPECT_NE(part_digest(wider), v2);
  EXPECT_EQ(part_digest(plate), v2);
  fs::remove(file);
  EXPECT_EQ(part_digest(plate), "");
  set_digest_settle_for_tests(2);
}
