// The job queue store: the switch, priorities, queue order, suitable machine ids, the queue
// file's reading and writing, sheet reading with its safe names, and sheet naming.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fifo_call.h"
#include "views/FleetView/queue_fixture.h"
#include "views/FleetView/queue_store.h"

using namespace views::FleetView;
namespace fs = std::filesystem;
using namespace queue_fixture;

namespace {

// Exercises the queue store both as functions that only map values and as functions that read or
// write files under a storage folder. The value tests pass Json in and compare what comes back.
// The file tests share one fixture, which makes a fresh folder before each test and deletes it
// afterwards. They place settings, queue or sheet files there by hand, call the store, then check
// its result or the exact bytes and folders left on disk. Several tests change the same files step
// by step, so the order of their statements matters.
class QueueStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_storage("tv-queue-store-");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(QueueStorePure, Priorities) {
  // Zero-like values fall back to 3 before the range 1 to 5 is applied, so 0 and false give 3. The
  // text "0" is not empty, is read as 0 and is raised to 1. Fractions are cut towards zero: -0.5
  // becomes 0, then 1. The text "2.7" is not a whole number and gives 3.
  const std::pair<Json, int> cases[] = {
      {0, 3},    {"0", 1},   {9, 5},       {-3, 1},        {2.7, 2},     {"2.7", 3},    {"high", 3},
      {true, 1}, {false, 3}, {nullptr, 3}, {" +4 ", 4},    {-0.5, 1},    {Json::array({1}), 3},
      {"", 3},   {1e300, 5}, {"99999999999999999999999", 5},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(_job_priority(Json{{"priority", v}}), want) << v.dump();
  EXPECT_EQ(_job_priority(Json::object()), 3);
}

TEST(QueueStorePure, QueueOrder) {
  auto job = [](const char* id, const Json& pr, const Json& created) {
    Json j{{"id", id}, {"priority", pr}};
    if (!created.is_null()) j["created_at"] = created;
    return j;
  };
  // Higher priority comes first, then the older creation time, with numeric text counting as
  // numbers. F (5, 250) therefore precedes B (5, 300), and E, having no time, sorts ahead of C and
  // D at 100.
  Json jobs = Json::array({job("A", 3, 200), job("B", 5, 300), 7, job("C", 3, 100), job("D", 3, 100),
                           job("E", 3, nullptr), job("F", "5", "250")});
  Json sorted = _sorted_jobs(jobs);
  std::string order;
  for (const auto& j : sorted) order += j["id"].get<std::string>();
  EXPECT_EQ(order, "FBECDA");  // 7 is left out; C and D keep their stored order
  // Sorting works on a copy: the caller's array still holds all seven entries, the stray 7
  // included.
  EXPECT_EQ(jobs.size(), 7u);
  // Unlike a bad priority, a creation time that is not a number has no fallback and throws.
  EXPECT_THROW(_sorted_jobs(Json::array({job("A", 3, "soon")})), std::exception);
}

TEST(QueueStorePure, SuitableMachineIds) {
  const Json machines = Json::array({{{"id", "m-1"}}, {{"id", " m-2 "}}, {{"name", "no id"}}});
  // Ids are trimmed on both sides before they are compared, so "m-2" finds " m-2 ". Repeats,
  // blanks, null and the unknown "m-9" drop out, and the requested order stays.
  EXPECT_EQ(_normalise_job_machine_ids(Json::array({"m-1", " m-1 ", "m-9", "", nullptr, "m-2"}), machines),
            Json::array({"m-1", "m-2"}));
  EXPECT_EQ(_normalise_job_machine_ids("m-1", machines), Json::array());
  EXPECT_EQ(_normalise_job_machine_ids(Json::array(), machines), Json::array());
  // Numeric ids match as text and come back as strings.
  EXPECT_EQ(_normalise_job_machine_ids(Json::array({7}), Json::array({{{"id", 7}}})), Json::array({"7"}));
}

TEST(QueueStorePure, SafeNames) {
  for (const char* id : {"j-0123456789", "A_b-9"}) EXPECT_TRUE(_is_safe_job_id(id)) << id;
  // An id becomes a folder name, so the whole string must fit the rule: even a trailing newline or
  // a non-ASCII letter is refused.
  for (const char* id : {"", "..", ".", "a/b", "a b", "j-1\n", "é"}) EXPECT_FALSE(_is_safe_job_id(id)) << id;
  for (const char* n : {"sheet_1.json", "sheet_007.json"}) EXPECT_TRUE(_is_safe_sheet_name(n)) << n;
  for (const char* n : {"sheet_.json", "../sheet_1.json", "sheet_1.json/..", "sheet_1a.json", "Sheet_1.json",
                        "sheet_1.jsonx", "x/sheet_1.json"})
    EXPECT_FALSE(_is_safe_sheet_name(n)) << n;
}

TEST(QueueStorePure, SheetNaming) {
  const Json one = Json::array({{{"name", "s"}, {"gcode", "G0"}}});
  const Json two = Json::array({{{"name", "a"}, {"gcode", "G0"}, {"x", 1}}, 5, {{"gcode", "G1"}}});
  EXPECT_EQ(_with_job_named_sheets(one, "Cut 3")[0]["name"], "Cut 3");
  Json named = _with_job_named_sheets(two, " Cut 3 ");
  ASSERT_EQ(named.size(), 2u);  // the number is dropped but still counts
  EXPECT_EQ(named[0], (Json{{"name", "Cut 3 - 1"}, {"gcode", "G0"}, {"x", 1}}));
  EXPECT_EQ(named[1]["name"], "Cut 3 - 3");
  EXPECT_EQ(two[0]["name"], "a");  // the input is not changed
  // A name that is blank after trimming counts as missing.
  EXPECT_EQ(_with_job_named_sheets(one, "   ")[0]["name"], "Job");
  EXPECT_EQ(_with_job_named_sheets(two, nullptr)[0]["name"], "Job - 1");
  EXPECT_EQ(_with_job_named_sheets(Json::array(), "x"), Json::array());
}

TEST(QueueStorePure, SheetFileText) {
  // Sheet text stays on one line, keeps its key order and leaves "é" as it is, whereas the saved
  // queue file is indented and escapes it.
  EXPECT_EQ(_sheet_file_text(Json{{"name", "Découpe"}, {"gcode", "G0 X0\r\nM5\t\"q\"\\"}, {"toolpath_svg", ""}}),
            "{\"name\": \"Découpe\", \"gcode\": \"G0 X0\\r\\nM5\\t\\\"q\\\"\\\\\", \"toolpath_svg\": \"\"}");
}

TEST_F(QueueStore, Switch) {
  // Text is trimmed and compared without regard to case. Only the listed "off" words and empty
  // text close the queue, so an unknown word such as "maybe" opens it.
  const std::pair<Json, bool> cases[] = {
      {true, true},    {1, true},      {"yes", true},    {" ON ", true},  {"TRUE", true},   {"maybe", true},
      {false, false},  {0, false},     {nullptr, false}, {"no", false},   {"off", false},   {"False", false},
      {"0", false},    {"", false},    {" no ", false},
  };
  for (const auto& [v, open] : cases) {
    write(dir_ / "settings.json", Json{{"general_settings", {{"job_queue_enabled", v}}}}.dump());
    // An empty result means the queue is open; otherwise the guard returns the finished 403 reply.
    // The settings change before each call, so an answer kept from an earlier one would fail here.
    auto g = _queue_guard();
    EXPECT_EQ(!g.has_value(), open) << v.dump();
    if (g) {
      EXPECT_EQ(g->status, 403);
      EXPECT_EQ(g->body, (Json{{"error", "Job queue is disabled in Settings."}}));
    }
  }
  for (const char* text : {"{}", R"({"general_settings": {}})", R"({"general_settings": [1]})", "[1]", "not json"}) {
    write(dir_ / "settings.json", text);
    EXPECT_TRUE(_queue_guard().has_value()) << text;
  }
  fs::remove(dir_ / "settings.json");
  EXPECT_TRUE(_queue_guard().has_value());
}

TEST_F(QueueStore, QueueFile) {
  EXPECT_EQ(_load_queue(), (Json{{"jobs", Json::array()}}));
  EXPECT_FALSE(fs::exists(dir_ / "job_queue.json"));
  write(dir_ / "job_queue.json", R"({"jobs": {"a": 1}, "extra": 2})");
  Json q = _load_queue();
  // A "jobs" value that is not an array is replaced by an empty one, while other keys survive
  // loading. Saving writes "jobs" alone, so "extra" is absent from the file compared below.
  EXPECT_EQ(q, (Json{{"jobs", Json::array()}, {"extra", 2}}));
  q["jobs"].push_back(Json{{"id", "j-1"}, {"name", "é"}});
  q["jobs"].push_back("kept as it is");
  _save_queue(q);
  EXPECT_EQ(read(dir_ / "job_queue.json"),
            "{\n  \"jobs\": [\n    {\n      \"id\": \"j-1\",\n      \"name\": \"\\u00e9\"\n    },\n"
            "    \"kept as it is\"\n  ]\n}");
  write(dir_ / "job_queue.json", "[1, 2]");
  // Valid JSON that is not an object throws, but text that cannot be parsed loads as an empty
  // queue.
  EXPECT_THROW(_load_queue(), std::exception);
  write(dir_ / "job_queue.json", "{broken");
  EXPECT_EQ(_load_queue(), (Json{{"jobs", Json::array()}}));
}

TEST_F(QueueStore, ReadingSheets) {
  const fs::path job = dir_ / "jobs" / "j-1";
  write(job / "sheet_1.json", R"({"name": "a", "gcode": "G0", "toolpath_svg": "", "extra": 1})");
  write(job / "sheet_3.json", R"({"name": "c", "gcode": "   "})");
  write(job / "sheet_4.json", "{not json");
  write(job / "sheet_5.json", R"(["gcode"])");
  // The byte 0xff never occurs in valid UTF-8, so this sheet is skipped like the blank, broken and
  // non-object ones.
  write(job / "sheet_6.json", "{\"gcode\": \"\xff\"}");
  const Json files = Json::array({"sheet_1.json", "sheet_2.json", "sheet_3.json", "sheet_4.json", "sheet_5.json",
                                  "sheet_6.json"});
  EXPECT_EQ(_read_job_sheets("j-1", files),
            Json::array({{{"name", "a"}, {"gcode", "G0"}, {"toolpath_svg", ""}, {"extra", 1}}}));
  EXPECT_EQ(_read_job_sheets("j-1", "sheet_1.json"), Json::array());
  // a sheet that is a named pipe is skipped at once, as an unreadable one is
  testkit::make_fifo(job / "sheet_7.json");
  // Opening a pipe for plain reading waits until a writer appears. Listing sheet_1.json after it
  // shows that reading goes on past the skipped entry.
  EXPECT_EQ(testkit::call_past_fifo(job / "sheet_7.json",
                                    [] { return _read_job_sheets("j-1", Json::array({"sheet_7.json", "sheet_1.json"})); }),
            Json::array({{{"name", "a"}, {"gcode", "G0"}, {"toolpath_svg", ""}, {"extra", 1}}}));

  // names from the queue file never lead outside the job's folder
  write(dir_ / "jobs" / "sheet_9.json", R"({"gcode": "G0 outside"})");
  write(dir_ / "secret.json", R"({"gcode": "G0 secret"})");
  EXPECT_EQ(_read_job_sheets("j-1", Json::array({"../sheet_9.json", "../../secret.json"})), Json::array());
  EXPECT_EQ(_read_job_sheets("..", Json::array({"secret.json", "sheet_9.json"})), Json::array());
  write(dir_ / "jobs" / "x" / "sheet_1.json", R"({"gcode": "G0"})");
  // With folder x present, "x/.." resolves to the jobs folder, where sheet_9.json exists under an
  // acceptable name. Only the check on the job id keeps it out.
  EXPECT_EQ(_read_job_sheets("x/..", Json::array({"sheet_9.json"})), Json::array());
  EXPECT_EQ(_read_job_sheets("j-2", Json::array({"sheet_1.json"})), Json::array());
  EXPECT_FALSE(fs::exists(dir_ / "jobs" / "j-2"));  // only the jobs folder is made
}

TEST_F(QueueStore, RemovingFolders) {
  write(dir_ / "jobs" / "j-1" / "sheet_1.json", "{}");
  write(dir_ / "jobs" / "j-1" / "sub" / "f", "x");
  // The link points at the storage root, so a removal that followed it would delete everything the
  // test stored.
  fs::create_directory_symlink(dir_, dir_ / "jobs" / "j-1" / "link");
  _remove_job_folder("j-1");
  EXPECT_FALSE(fs::exists(dir_ / "jobs" / "j-1"));
  EXPECT_TRUE(fs::exists(dir_ / "jobs"));  // the link was not followed
  // Joined to the jobs folder, ".." would name the storage root, and "." or an empty id the jobs
  // folder itself.
  _remove_job_folder("..");
  _remove_job_folder(".");
  _remove_job_folder("");
  EXPECT_TRUE(fs::exists(dir_ / "jobs"));
  _remove_job_folder("j-missing");
}

TEST_F(QueueStore, SheetFilesAreWrittenWhole) {
  const fs::path job = dir_ / "jobs" / "j-1";
  fs::create_directories(job);
  _write_sheet_file(job / "sheet_1.json", _sheet_file_text(Json{{"name", "é"}, {"gcode", "G0\nM5"}}));
  EXPECT_EQ(read(job / "sheet_1.json"), "{\"name\": \"é\", \"gcode\": \"G0\\nM5\"}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(job)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"sheet_1.json"});  // no temporary file left
  // A missing job folder is an error; the write does not create it.
  EXPECT_THROW(_write_sheet_file(dir_ / "jobs" / "j-none" / "sheet_1.json", "{}"), std::exception);
  EXPECT_FALSE(fs::exists(dir_ / "jobs" / "j-none"));
}

TEST_F(QueueStore, StartUpRemovesFoldersNoQueuedJobNames) {
  // The argument is the least age a folder must have to be removed, and the result counts the
  // folders removed. Zero lets the test act on folders it has just made.
  EXPECT_EQ(_cleanup_interrupted_jobs(0), 0);
  EXPECT_FALSE(fs::exists(dir_ / "jobs"));
  // A creation killed before the queue was saved left j-b (and its torn sheet); no queue file yet.
  write(dir_ / "jobs" / "j-a" / "sheet_1.json", R"({"gcode": "G0"})");
  write(dir_ / "jobs" / "j-b" / "sheet_1.json", "");
  write(dir_ / "jobs" / "not an id" / "keep", "x");
  write(dir_ / "jobs" / "j-file", "x");
  write(dir_ / "job_queue.json", "{broken");
  EXPECT_EQ(_cleanup_interrupted_jobs(0), 0);  // an unreadable queue names nothing for sure
  write(dir_ / "job_queue.json", R"({"jobs": [{"id": "j-a"}, 5]})");
  EXPECT_EQ(_cleanup_interrupted_jobs(60), 0);  // young: perhaps another instance's job
  // Only j-b goes: j-a is queued, "not an id" breaks the id rule, and j-file is a file, not a
  // folder.
  EXPECT_EQ(_cleanup_interrupted_jobs(0), 1);
  EXPECT_TRUE(fs::exists(dir_ / "jobs" / "j-a" / "sheet_1.json"));
  EXPECT_FALSE(fs::exists(dir_ / "jobs" / "j-b"));
  EXPECT_TRUE(fs::exists(dir_ / "jobs" / "not an id" / "keep"));
  EXPECT_TRUE(fs::exists(dir_ / "jobs" / "j-file"));
  // Loading gives the same empty queue for a broken file and a missing one, so cleanup has to tell
  // them apart: broken keeps every folder, missing frees j-a.
  fs::remove(dir_ / "job_queue.json");
  EXPECT_EQ(_cleanup_interrupted_jobs(0), 1);  // no queue file: no job is queued
  EXPECT_FALSE(fs::exists(dir_ / "jobs" / "j-a"));
}

}  // namespace
