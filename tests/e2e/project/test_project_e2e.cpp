// The project workspace API against the running program, with the fake controller on a
// pseudo-terminal for the job state and job control.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <zip.h>

#include "fakes/grbl/fake_grbl.h"
#include "support/e2e.h"
#include "support/wait.h"
#include "support/multipart.h"
#include "support/zip_bytes.h"

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as "", the same as an empty one.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces what the file held. The stream is a temporary that closes at the end of its statement,
// so the whole text is on disk before the test asks the server anything.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
// Snapshot of a folder as sorted "path=content" strings, so two states compare with one ==.
// Sorting is needed because directory order is unspecified. Folders are left out: an empty
// subfolder shows nowhere, and a missing folder equals an empty one.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string() + "=" + read(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

// One server serves the whole suite, so what a test leaves in the storage folder is there for the
// next. Most tests therefore begin with a new project, and those that connect a port disconnect it
// at the end.
class ProjectE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testkit::TempDir("tv-project-tmp-");
    tmpdir_ = tmp_->path();
    e2e::Options o;
    fs::create_directories(tmpdir_ / "sys");
    // The program's temporary files go to a folder of their own. Tests look whether it is empty to
    // find files left behind.
    o.env["TMPDIR"] = (tmpdir_ / "sys").string();
    server_ = new e2e::Server(o);
  }
  static void TearDownTestSuite() {
    // The server goes first, as its temporary folder lies inside tmp_.
    delete server_;
    delete tmp_;
  }
  static fs::path active() { return server_->storage() / "active"; }
  // Checks the status without ending the test and hands back the body. A body that is not JSON
  // makes the parse throw, which fails the test that called it.
  static Json post(const std::string& path, const Json& body, long status) {
    e2e::Reply r = server_->post_json(path, body.dump());
    EXPECT_EQ(r.status, status) << path << ": " << r.body.substr(0, 300);
    return Json::parse(r.body);
  }
  static Json get(const std::string& path) { return Json::parse(server_->get(path).body); }
  static e2e::Reply import(const std::vector<multipart::Part>& parts) {
    return server_->request("POST", "/api/project/import", multipart::body(parts), {{"Content-Type", multipart::content_type()}});
  }
  static e2e::Server* server_;
  static testkit::TempDir* tmp_;
  static fs::path tmpdir_;
};
e2e::Server* ProjectE2E::server_ = nullptr;
testkit::TempDir* ProjectE2E::tmp_ = nullptr;
fs::path ProjectE2E::tmpdir_;

// Json keeps the order of its keys and compares it too, so these keys must stand in the order in
// which the route writes them.
const Json kDefaultState = {{"connected", false}, {"transport", nullptr}, {"machine_state", "Unknown"}, {"running", false},
                            {"paused", false},    {"progress_pct", 0.0},  {"line_current", 0},       {"line_total", 0},
                            {"job_started_ts_ms", 0}};

}  // namespace

// The first check needs a server that has had no connection or job yet. Since the server is
// shared, a test that uses the port must not be placed ahead of this one.
TEST_F(ProjectE2E, JobControlOnTheSerialPort) {
  EXPECT_EQ(get("/api/project/job-state"), kDefaultState);
  // No machine is connected here, yet the answer is 400 and not 409: the action is checked before
  // the connection. The bodies are null, an object without an action, an action that is no text,
  // and an unknown word.
  for (const Json& b : {Json(nullptr), Json::object(), Json{{"action", 1}}, Json{{"action", "jump"}}})
    EXPECT_EQ(post("/api/project/job-control", b, 400), Json({{"error", "Invalid action"}})) << b.dump();
  EXPECT_EQ(post("/api/project/job-control", {{"action", "pause"}}, 409), Json({{"error", "Machine not connected"}}));

  fake_grbl::FakeGrbl fake;
  ASSERT_EQ(server_->post_json("/api/serial/connect", Json({{"port", fake.device()}}).dump()).status, 200);
  Json s = get("/api/project/job-state");
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["transport"], "serial");
  EXPECT_EQ(s["running"], false);

  // Blanks and capitals in the names show that the action is trimmed and compared without case. In
  // GRBL "!" holds the feed, "~" resumes and 0x18 resets; M5 turns the spindle or laser off. The
  // explicit length of 5 counts the two control bytes, "M", "5" and the line break.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Pause", "\x21"}, {"RESUME", "\x7E"}, {" STOP ", std::string("\x21\x18M5\n", 5)}};
  for (const auto& [action, bytes] : cases) {
    size_t before = fake.received().size() + fake.realtime().size();
    // The fake's log grows through all three cases, so its present length marks where the bytes of
    // this action may begin.
    std::string all_before = fake.received();
    EXPECT_EQ(post("/api/project/job-control", {{"action", action}}, 200), Json({{"ok", true}}));
    (void)before;
    // A stale link is probed ("?") before the action's bytes: wait for the bytes themselves.
    ASSERT_TRUE(fake.wait_for([&](const fake_grbl::FakeGrbl& f) {
      // The length is compared as well as the ending, so bytes that were already in the log before
      // this action cannot satisfy the wait.
      const std::string r = f.received();
      return r.size() >= all_before.size() + bytes.size() && r.compare(r.size() - bytes.size(), bytes.size(), bytes) == 0;
    }, std::chrono::milliseconds(30000))) << action << ": " << fake.received().substr(all_before.size());
    std::string got = fake.received().substr(all_before.size());
    EXPECT_EQ(got.substr(got.size() - bytes.size()), bytes) << action;
  }
  server_->post_json("/api/serial/disconnect", "{}");
}

TEST_F(ProjectE2E, StopEndsAStreamedJobAndBusyRoutesRefuse) {
  fake_grbl::FakeGrbl fake;
  // At 30 ms a reply, 400 lines answered one after another take about 12 s, which keeps the job
  // running through the refusals below.
  fake.set_reply_delay(std::chrono::milliseconds(30));
  ASSERT_EQ(server_->post_json("/api/serial/connect", Json({{"port", fake.device()}}).dump()).status, 200);
  write(active() / "parts.json", "[]");
  Json lines = Json::array();
  for (int i = 0; i < 400; ++i) lines.push_back("G1 X" + std::to_string(i) + " F1000");
  ASSERT_EQ(server_->post_json("/api/serial/run-file", Json({{"lines", lines}}).dump()).status, 200);
  // Waits until lines have really arrived, so that the job is streaming and not merely accepted.
  ASSERT_TRUE(fake.wait_for([](const fake_grbl::FakeGrbl& f) { return f.line_count() > 5; }));
  ASSERT_EQ(get("/api/project/job-state")["running"], true);

  // Taken before the refused calls and compared after them, to show that they changed no file of
  // the open project.
  const auto before = tree(active());
  EXPECT_EQ(post("/api/project/new", Json::object(), 409), Json({{"error", "Cannot create a new project while machine job is running."}}));
  // The path does not exist and the import below has no file, yet both get the refusal for the
  // running job: that check comes before any look at the input.
  EXPECT_EQ(post("/api/project/load", {{"path", "/nowhere.tvl"}}, 409), Json({{"error", "Cannot load a project while machine job is running."}}));
  e2e::Reply imp = import({});
  EXPECT_EQ(imp.status, 409);
  EXPECT_EQ(Json::parse(imp.body), Json({{"error", "Cannot load a project while machine job is running."}}));
  EXPECT_EQ(tree(active()), before);

  EXPECT_EQ(post("/api/project/job-control", {{"action", "stop"}}, 200), Json({{"ok", true}}));
  // A status request may fall between the bytes of the stop, so "?" is taken out before the
  // search. The length 4 covers 0x18, "M", "5" and the line break.
  ASSERT_TRUE(fake.wait_for([](const fake_grbl::FakeGrbl& f) {
    std::string r = f.received();
    std::erase(r, '?');  // the state asked for after the stop's bytes
    return r.find(std::string("\x18M5\n", 4)) != std::string::npos;
  }));
  // Time for about ten more replies, in which a line sent by mistake after the stop would reach
  // the log and spoil the ending checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string r = fake.received();
  std::erase(r, '?');  // status requests that renew the state word are no lines
  EXPECT_EQ(r.substr(r.size() - 5), std::string("\x21\x18M5\n", 5));  // no line after the stop
  // The state may lag behind the bytes on the port. The result of the wait is not used; the check
  // after it decides.
  testkit::wait_for([&] { return get("/api/project/job-state")["running"] != true; }, std::chrono::seconds(30),
                    std::chrono::milliseconds(20));
  EXPECT_EQ(get("/api/project/job-state")["running"], false);
  server_->post_json("/api/serial/disconnect", "{}");
}

// Fills the project with a file, nested folders, a hidden file and an old workspace, since a new
// project has to clear each of these kinds.
TEST_F(ProjectE2E, NewProjectLeavesOnlyItsTwoFiles) {
  write(active() / "parts.json", "[]");
  write(active() / "parts" / "a.dxf", "x");
  write(active() / "nesting" / "deep" / "b.json", "{}");
  write(active() / ".hidden", "h");
  // The old key must not survive: the session state checked below holds just the flag that tells
  // the page to clear its own storage.
  write(active() / "gcode_workspace.json", R"({"k": 1})");
  // Of the three entries made here just desktop_default_autoengrave belongs to what a new project
  // clears. A folder of another name and a plain file stay.
  const fs::path ae = server_->storage() / "tmp" / "autoengrave";
  write(ae / "desktop_default_autoengrave" / "f", "1");
  write(ae / "keep" / "f", "1");
  write(ae / "filelike", "1");
  Json r = post("/api/project/new", Json::object(), 200);
  EXPECT_EQ(r, Json({{"success", true}}));
  std::vector<std::string> names;
  // Reads the top level and includes hidden names, so .hidden would show up here if it were left.
  for (auto& e : fs::directory_iterator(active())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gcode_workspace.json", "project.json"}));
  EXPECT_EQ(get("/api/project/session-state"), Json({{"tavolin_force_client_storage_clear", "1"}}));
  Json meta = get("/api/project/");
  EXPECT_EQ(meta["name"], "New Project");
  EXPECT_EQ(meta["machine_type"], "laser");
  EXPECT_TRUE(meta["created_at"].is_number_float());
  EXPECT_FALSE(fs::exists(ae / "desktop_default_autoengrave"));
  EXPECT_TRUE(fs::exists(ae / "keep"));
  EXPECT_TRUE(fs::exists(ae / "filelike"));
  // A second new project in a row reports the same created_at as the first.
  const Json first = get("/api/project/")["created_at"];
  post("/api/project/new", Json::object(), 200);
  EXPECT_EQ(get("/api/project/")["created_at"], first);
}

TEST_F(ProjectE2E, SaveLoadAndRecent) {
  post("/api/project/new", Json::object(), 200);
  write(active() / "parts.json", R"([{"id": "p"}])");
  write(active() / "parts" / "a.dxf", "drawing");
  post("/api/project/session-state", {{"key", "view"}, {"value", {{"zoom", 2}}}}, 200);
  const fs::path dir = tmpdir_ / "projects";
  const std::string target = (dir / "one.tvl").string();
  // The path is sent with "//./" in it and must come back as the plain target in saved_path. The
  // projects folder is not made by the test, so the save has to create it.
  EXPECT_EQ(post("/api/project/save", {{"path", dir.string() + "//./one.tvl"}, {"name", "Shelf"}}, 200), Json({{"success", true}}));
  EXPECT_TRUE(fs::exists(target));
  Json meta = get("/api/project/");
  EXPECT_EQ(meta["name"], "Shelf");
  EXPECT_EQ(meta["saved_path"], target);
  // Taken after the save, because saving writes the name and path into project.json and the load
  // has to bring back that state.
  const auto saved = tree(active());

  post("/api/project/new", Json::object(), 200);
  EXPECT_EQ(post("/api/project/load", {{"path", target}}, 200), Json({{"success", true}}));
  auto loaded = tree(active());
  // Drops the workspace file from a snapshot, as a load replaces it with the flag for clearing
  // client storage. The comparison is then about the rest of the project.
  auto strip_ws = [](std::vector<std::string> t) {
    std::erase_if(t, [](const std::string& s) { return s.rfind("gcode_workspace.json=", 0) == 0; });
    return t;
  };
  EXPECT_EQ(strip_ws(loaded), strip_ws(saved));
  EXPECT_EQ(get("/api/project/session-state"), Json({{"tavolin_force_client_storage_clear", "1"}}));

  // Refusals leave the project as it was.
  write(tmpdir_ / "not.tvl", "plain text");
  // A folder with the right ending: the name passes, so the refusal must come from trying to open
  // it.
  fs::create_directories(tmpdir_ / "folder.tvl");
  EXPECT_EQ(post("/api/project/load", Json::object(), 400), Json({{"error", "No path provided"}}));
  EXPECT_EQ(post("/api/project/load", {{"path", (tmpdir_ / "missing.tvl").string()}}, 400),
            Json({{"error", "Project file not found: " + (tmpdir_ / "missing.tvl").string()}}));
  for (const fs::path& bad : {tmpdir_ / "not.tvl", tmpdir_ / "folder.tvl"}) {
    Json r = post("/api/project/load", {{"path", bad.string()}}, 400);
    EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to load project file: ", 0), 0u);
    // Checked after each bad file, so a failure that emptied the project first would be seen at
    // once.
    EXPECT_EQ(strip_ws(tree(active())), strip_ws(saved));
  }
  EXPECT_EQ(post("/api/project/save", {{"name", "x"}}, 400), Json({{"error", "No path provided"}}));

  // Recent: one entry per path (case-insensitive on read), newest first, at most ten.
  for (int i = 0; i < 12; ++i) post("/api/project/save", {{"path", (dir / ("p" + std::to_string(i) + ".tvl")).string()}}, 200);
  // Edits the stored list by hand to hold what the program would not write: a number in place of a
  // record, and in front a record with an empty name whose path differs from p11.tvl only in case.
  Json settings = Json::parse(read(server_->storage() / "settings.json"));
  settings["recent_projects"].push_back(Json(5));
  settings["recent_projects"].insert(settings["recent_projects"].begin(), Json{{"name", ""}, {"path", (dir / "P11.TVL").string()}});
  write(server_->storage() / "settings.json", settings.dump());
  Json recent = get("/api/project/recent")["recent"];
  // P11.TVL stands in for p11.tvl, which is dropped as the same path, and the number is dropped
  // too. With p10 down to p2 behind it that makes ten.
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent[0]["path"], (dir / "P11.TVL").string());
  EXPECT_EQ(recent[0]["name"], "Untitled");
  // The file on disk is p11.tvl, so on a file system that tells case apart the path as written
  // does not exist.
  EXPECT_EQ(recent[0]["exists"], false);
  EXPECT_EQ(recent[1]["path"], (dir / "p10.tvl").string());
  EXPECT_EQ(recent[1]["exists"], true);
  // Asking for the list also writes the tidied form back: ten entries, with the empty name
  // replaced. The stored entries have no "exists", which belongs to the answer alone.
  Json stored = Json::parse(read(server_->storage() / "settings.json"))["recent_projects"];
  EXPECT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored[0], Json({{"name", "Untitled"}, {"path", (dir / "P11.TVL").string()}}));
  settings = Json::parse(read(server_->storage() / "settings.json"));
  // A value of the wrong type counts as an empty list and must not make the route fail.
  settings["recent_projects"] = "not a list";
  write(server_->storage() / "settings.json", settings.dump());
  recent = get("/api/project/recent")["recent"];
  ASSERT_EQ(recent.size(), 1u);  // only the open project's saved path
  EXPECT_EQ(recent[0]["path"], (dir / "p11.tvl").string());
}

TEST_F(ProjectE2E, ExportAndImport) {
  post("/api/project/new", Json::object(), 200);
  write(active() / "parts" / "a.dxf", "drawing");
  struct Case {
    Json body;
    std::string disposition, stored;
  };
  const std::vector<Case> cases = {
      {Json::object(), "attachment; filename=\"New Project.tvl\"", "New Project"},
      {{{"name", "  Box A "}}, "attachment; filename=\"Box A.tvl\"", "Box A"},
      {{{"name", "a: b/c"}}, "attachment; filename=\"a bc.tvl\"", "a: b/c"},
      {{{"name", "???"}}, "attachment; filename=\"My Project.tvl\"", "???"},
      {{{"name", "two\nlines"}}, "attachment; filename=\"twolines.tvl\"", "two\nlines"},
      {{{"name", "Čaj"}}, "attachment; filename=\"_aj.tvl\"; filename*=UTF-8''%C4%8Caj.tvl", "Čaj"},
  };
  std::string archive;
  // The exports follow each other on the same project and each name given replaces the last. After
  // the loop archive is the export named "Čaj".
  for (const auto& c : cases) {
    e2e::Reply r = server_->post_json("/api/project/export", c.body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-disposition"), c.disposition) << c.body.dump();
    EXPECT_EQ(r.header("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.header("pragma"), "no-cache");
    EXPECT_EQ(r.header("expires"), "0");
    EXPECT_EQ(get("/api/project/")["name"], c.stored);
    archive = r.body;
  }
  EXPECT_TRUE(fs::is_empty(tmpdir_ / "sys")) << "a temporary file was left";

  // Taken after the exports, since they write the name into project.json.
  const auto exported = tree(active());
  post("/api/project/new", Json::object(), 200);
  // The part in the field "file" is passed over and the one in "files" is loaded. Its name has
  // blanks around it and capitals in the ending, which must still count as .tvl.
  EXPECT_EQ(Json::parse(import({{"file", "ignored.zip", "x"}, {"files", " Project.TVL ", archive}}).body), Json({{"success", true}}));
  auto strip_ws = [](std::vector<std::string> t) {
    std::erase_if(t, [](const std::string& s) { return s.rfind("gcode_workspace.json=", 0) == 0; });
    return t;
  };
  EXPECT_EQ(strip_ws(tree(active())), strip_ws(exported));
  EXPECT_EQ(get("/api/project/session-state"), Json({{"tavolin_force_client_storage_clear", "1"}}));

  EXPECT_EQ(Json::parse(import({{"transient", "", "1"}}).body), Json({{"error", "No project file uploaded"}}));
  // The content is a good project file, so the refusal rests on the name alone. "project.tvl.bak"
  // shows that the ending counts, not whether ".tvl" occurs in the name.
  for (const char* name : {"project.zip", "project.tvl.bak"}) {
    e2e::Reply r = import({{"files", name, archive}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body), Json({{"error", "Only .tvl project files are supported"}}));
  }
  // The opposite case: a good name with content that is no zip passes the name check and fails
  // when it is opened.
  e2e::Reply bad = import({{"files", "bad.tvl", "not a zip"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["error"].get<std::string>().rfind("Failed to load project file: ", 0), 0u);
  EXPECT_EQ(strip_ws(tree(active())), strip_ws(exported));
  EXPECT_TRUE(fs::is_empty(tmpdir_ / "sys")) << "a temporary file was left";
}

namespace {

using testkit::zip_of;

}  // namespace

// Part records the program would never write (a file name that is not text, a width that
// is not a number) are kept as they are with the other records, and the server goes on.
TEST_F(ProjectE2E, ImportKeepsPartRecordsItCannotRead) {
  const std::string parts =
      R"([{"id": "good", "filename": "a.svg", "width": 10.0, "height": 5.0, "quantity": 1}, )"
      R"({"id": "odd-name", "filename": {"x": 1}, "width": 3.0}, {"id": "odd-width", "filename": 7, "width": "wide"}, )"
      R"({"id": "odd-both", "filename": null, "width": [1], "height": true}])";
  const std::string archive = zip_of({{"parts.json", parts}, {"parts/a.svg", "<svg/>"}, {"project.json", R"({"name": "Odd"})"}});
  e2e::Reply r = import({{"files", "odd.tvl", archive}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, blanks included. Parsing the records and writing them out again would
  // already change the spacing.
  EXPECT_EQ(read(active() / "parts.json"), parts);
  EXPECT_EQ(get("/api/project/")["name"], "Odd");
  EXPECT_EQ(server_->get("/health").status, 200);
  // Exported and imported again, nothing of them is lost.
  e2e::Reply exported = server_->post_json("/api/project/export", "{}");
  ASSERT_EQ(exported.status, 200);
  // Empties the project in between, so the second import cannot pass on what the first one left.
  post("/api/project/new", Json::object(), 200);
  ASSERT_EQ(import({{"files", "again.tvl", exported.body}}).status, 200);
  EXPECT_EQ(read(active() / "parts.json"), parts);
}

TEST_F(ProjectE2E, SessionStateTable) {
  post("/api/project/new", Json::object(), 200);
  // A key sent without a value is removed. It was the one entry after a new project, so the state
  // is now empty.
  EXPECT_EQ(post("/api/project/session-state", {{"key", "tavolin_force_client_storage_clear"}}, 200), Json({{"success", true}}));
  EXPECT_EQ(get("/api/project/session-state"), Json::object());
  // Values that are empty or false are still values and must be stored, unlike null. The key is
  // "k" and the value's JSON text, so false goes under "kfalse" and the six values get six keys.
  for (const Json& v : {Json(false), Json(0), Json(""), Json::array(), Json::object(), Json({{"n", {1, 2}}})})
    post("/api/project/session-state", {{"key", "k" + v.dump()}, {"value", v}}, 200);
  Json s = get("/api/project/session-state");
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(s["k{\"n\":[1,2]}"], Json({{"n", {1, 2}}}));
  // Null removes the key, as a missing value does. The second call finds nothing to remove and
  // still answers 200.
  post("/api/project/session-state", {{"key", "kfalse"}, {"value", nullptr}}, 200);
  post("/api/project/session-state", {{"key", "kfalse"}}, 200);
  EXPECT_FALSE(get("/api/project/session-state").contains("kfalse"));
  // A key must be a text that is not empty; numbers, lists, false and null get the same answer as
  // no key.
  for (const Json& b : {Json::object(), Json{{"key", ""}}, Json{{"key", nullptr}}, Json{{"key", false}}, Json{{"key", 0}},
                        Json{{"key", 5}}, Json{{"key", {1}}}})
    EXPECT_EQ(post("/api/project/session-state", b, 400), Json({{"error", "No key provided"}})) << b.dump();
  // A workspace file that holds a list reads as an empty state, and the next stored key replaces
  // it with an object.
  write(active() / "gcode_workspace.json", "[1, 2]");
  EXPECT_EQ(get("/api/project/session-state"), Json::object());
  post("/api/project/session-state", {{"key", "a"}, {"value", "x"}}, 200);
  EXPECT_EQ(get("/api/project/session-state"), Json({{"a", "x"}}));
  // A missing file reads as empty too, and the read must not create it.
  fs::remove(active() / "gcode_workspace.json");
  EXPECT_EQ(get("/api/project/session-state"), Json::object());
  EXPECT_FALSE(fs::exists(active() / "gcode_workspace.json"));

  std::vector<std::thread> threads;
  // Each request adds its own key to the same file. If two of them read the file before either
  // wrote it, one key would be lost and fewer than eight would remain.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { server_->post_json("/api/project/session-state", Json({{"key", "c" + std::to_string(i)}, {"value", i}}).dump()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(get("/api/project/session-state").size(), 8u);
}

// A name sent as null is a missing name: the default, never the text "None".
TEST_F(ProjectE2E, SaveWithNullNameUsesTheDefaultName) {
  const std::string target = (tmpdir_ / "unnamed.tvl").string();
  post("/api/project/save", {{"path", target}, {"name", nullptr}}, 200);
  EXPECT_EQ(get("/api/project/")["name"], "My Project");
  const Json recent = get("/api/project/recent")["recent"];
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent[0], (Json{{"name", "My Project"}, {"path", target}, {"exists", true}}));
}

namespace {

// Looks at the top level only, for names that begin with prefix. A folder that is missing or
// vanishes during the walk gives false instead of an exception, as the server works there at the
// same time.
bool has_entry(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

// Polls every 2 ms, so that files which exist only for a short while are noticed. The condition is
// tried at least once, and false means the limit passed.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

// Packing and unpacking a large project run off the loop: while they run, a streamed job
// keeps getting lines, a pause is answered and /health answers. Each check is made while the
// work is visibly still in flight (its temporary file or staging folder still there).
TEST_F(ProjectE2E, LargeExportAndImportLeaveTheLoopFree) {
  // Under a busy disk, emptying, packing and unpacking this many files can take minutes.
  auto slow_post = [](const std::string& path, const std::string& body, const std::map<std::string, std::string>& h) {
    return e2e::http("POST", server_->url(path), body, h, 900);
  };
  const std::map<std::string, std::string> json_type = {{"Content-Type", "application/json"}};
  ASSERT_EQ(slow_post("/api/project/new", "{}", json_type).status, 200);
  // One hundred folders of 300 files. The last one, d99/p299.svg, holds "<svg/>299" and is looked
  // up after the import.
  const int kEntries = 30000;
  for (int d = 0; d < 100; ++d)
    for (int i = 0; i < kEntries / 100; ++i)
      write(active() / "parts" / ("d" + std::to_string(d)) / ("p" + std::to_string(i) + ".svg"), "<svg/>" + std::to_string(i));

  fake_grbl::FakeGrbl fake;
  fake.set_reply_delay(std::chrono::milliseconds(1));
  ASSERT_EQ(server_->post_json("/api/serial/connect", Json({{"port", fake.device()}}).dump()).status, 200);
  Json lines = Json::array();
  // At 1 ms a reply, 200000 lines answered in turn take over three minutes, so the job does not
  // run out of lines while the export packs. X repeats from 0 to 299.
  for (int i = 0; i < 200000; ++i) lines.push_back("G1 X" + std::to_string(i % 300) + " F3000");
  ASSERT_EQ(server_->post_json("/api/serial/run-file", Json({{"lines", lines}}).dump()).status, 200);
  ASSERT_TRUE(fake.wait_for([](const fake_grbl::FakeGrbl& f) { return f.line_count() > 5; }));

  // The export's project file, in the storage folder's work area while it packs.
  const auto packing = [&] { return has_entry(server_->storage() / "tmp", ".tavolin-project.tvl."); };
  e2e::Reply exported;
  // The thread writes exported, so the test must not read it before the join.
  std::thread exporter([&] { exported = slow_post("/api/project/export", "{}", json_type); });
  ASSERT_TRUE(wait_until(packing)) << "the export never started";
  // An answer alone would not show that the pause came through during the export. The temporary
  // file has to be there before and after it.
  EXPECT_EQ(post("/api/project/job-control", {{"action", "pause"}}, 200), Json({{"ok", true}}));
  EXPECT_TRUE(packing()) << "the pause waited for the export";
  EXPECT_EQ(post("/api/project/job-control", {{"action", "resume"}}, 200), Json({{"ok", true}}));
  // The count is taken after the resume, so the 20 further lines were sent while the export was
  // running.
  const size_t before = fake.line_count();
  EXPECT_TRUE(fake.wait_for([&](const fake_grbl::FakeGrbl& f) { return f.line_count() > before + 20; },
                            std::chrono::milliseconds(60000)));
  EXPECT_TRUE(packing()) << "no line went out while the export ran";
  exporter.join();
  ASSERT_EQ(exported.status, 200) << exported.body.substr(0, 300);
  EXPECT_FALSE(packing());
  EXPECT_TRUE(fs::is_empty(tmpdir_ / "sys"));
  // The job has to end first, as a new project is refused with 409 while one runs.
  EXPECT_EQ(post("/api/project/job-control", {{"action", "stop"}}, 200), Json({{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return get("/api/project/job-state")["running"] == false; }));
  server_->post_json("/api/serial/disconnect", "{}");

  // Empties the project, so the files counted at the end can come only from the import.
  ASSERT_EQ(slow_post("/api/project/new", "{}", json_type).status, 200);
  e2e::Reply imported;
  std::thread importer([&] {
    imported = slow_post("/api/project/import", multipart::body({{"files", "big.tvl", exported.body}}),
                         {{"Content-Type", multipart::content_type()}});
  });
  // The staging folder shows that unpacking has begun. It is looked for again after /health, for
  // the same reason as the export's file above.
  ASSERT_TRUE(wait_until([&] { return has_entry(server_->storage(), ".active.staging."); })) << "the import never unpacked";
  EXPECT_EQ(server_->get("/health").status, 200);
  EXPECT_TRUE(has_entry(server_->storage(), ".active.staging.")) << "/health waited for the import";
  importer.join();
  ASSERT_EQ(imported.status, 200) << imported.body;
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(active() / "parts"))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, static_cast<size_t>(kEntries));
  EXPECT_EQ(read(active() / "parts" / "d99" / "p299.svg"), "<svg/>299");
  // The prefix covers the staging folder and the folder the old project is moved to, while
  // "active" itself has no leading dot.
  EXPECT_FALSE(has_entry(server_->storage(), ".active."));
  // Later tests share this server, so they should not start with 30000 files in the project.
  ASSERT_EQ(slow_post("/api/project/new", "{}", json_type).status, 200);
}

// What a kill -9 left half done is finished or cleared when the program starts again: a load
// stopped between its renames is rolled forward; orphaned queue job folders (a torn sheet
// among them) and a plug-in install's download and staging folder are removed.
TEST(ProjectRecoveryE2E, StartUpFinishesAnInterruptedLoadAndClearsLeftovers) {
  // The process id keeps runs at the same time apart. The folder is removed first, as an earlier
  // run with the same id may have left it.
  const fs::path s = fs::temp_directory_path() / ("tv-project-recover-" + std::to_string(::getpid()));
  fs::remove_all(s);
  // The state between two renames: the old project is moved aside, the new one is still in staging
  // under the same suffix, and there is no active folder. The staging folder zzz has no old folder
  // beside it and holds a torn list, so it must be dropped and not loaded.
  write(s / ".active.old.k3y" / "parts.json", "[\"old\"]");
  write(s / ".active.staging.k3y" / "parts.json", "[\"new\"]");
  write(s / ".active.staging.k3y" / "parts" / "a.svg", "<svg/>");
  write(s / ".active.staging.zzz" / "parts.json", "[");
  // The queue names only the job ending in aa, so the folder ending in bb belongs to no job.
  write(s / "job_queue.json", R"({"jobs": [{"id": "j-00000000aa"}]})");
  write(s / "jobs" / "j-00000000aa" / "sheet_1.json", R"({"name": "a", "gcode": "G0", "toolpath_svg": ""})");
  write(s / "jobs" / "j-00000000bb" / "sheet_1.json", "");
  const fs::path plugin = s / "plugins" / "step-to-dxf";
  write(plugin / "step_plugin_Ab12cd.tar.gz", "partial");
  write(plugin / "versions" / ".staging-Xy12zw" / "lib" / "big", std::string(4096, 'x'));
  // Makes these leftovers look an hour old and not freshly written. It has to follow the writes
  // above, because adding an entry renews a folder's time.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::path& p : {s / "jobs" / "j-00000000bb", plugin / "step_plugin_Ab12cd.tar.gz", plugin / "versions" / ".staging-Xy12zw"})
    fs::last_write_time(p, hour_ago);

  e2e::Options o;
  // Leaves the storage folder to the STORAGE_PATH entry below, so the program starts on the folder
  // prepared here.
  o.set_storage_path = false;
  o.env["STORAGE_PATH"] = s.string();
  {
    // Lives to the end of the block, so the program has stopped before its folder is removed.
    e2e::Server server(o);
    EXPECT_EQ(server.get("/health").status, 200);
    EXPECT_EQ(read(s / "active" / "parts.json"), "[\"new\"]");
    EXPECT_EQ(read(s / "active" / "parts" / "a.svg"), "<svg/>");
    EXPECT_FALSE(has_entry(s, ".active."));
    EXPECT_TRUE(fs::exists(s / "jobs" / "j-00000000aa" / "sheet_1.json"));
    EXPECT_FALSE(fs::exists(s / "jobs" / "j-00000000bb"));
    EXPECT_FALSE(fs::exists(plugin / "step_plugin_Ab12cd.tar.gz"));
    EXPECT_FALSE(fs::exists(plugin / "versions" / ".staging-Xy12zw"));
  }
  fs::remove_all(s);
}

// A load cut short after a writer made `active` anew between its renames left the whole
// project moved aside and `active` holding only the nesting folder: start-up puts the project
// back and keeps the other folder aside instead of removing the only complete copy.
TEST(ProjectRecoveryE2E, StartUpPutsBackAProjectThatAWriterHid) {
  const fs::path s = fs::temp_directory_path() / ("tv-project-hidden-" + std::to_string(::getpid()));
  fs::remove_all(s);
  write(s / ".active.old.k3y" / "parts.json", "[\"whole\"]");
  write(s / ".active.old.k3y" / "parts" / "a.svg", "<svg/>");
  // This folder makes active exist although it holds no file, and there is no staging folder.
  // Taking active for the project would lose the parts in the old folder.
  fs::create_directories(s / "active" / "nesting" / "result_sheets");
  fs::last_write_time(s / ".active.old.k3y", fs::file_time_type::clock::now() - std::chrono::hours(1));
  e2e::Options o;
  o.set_storage_path = false;
  o.env["STORAGE_PATH"] = s.string();
  {
    e2e::Server server(o);
    EXPECT_EQ(server.get("/health").status, 200);
    // tree lists files only, so this also shows that no file besides the project's two is in
    // active. The nesting folder that was there must turn up under the aside name checked below.
    EXPECT_EQ(tree(s / "active"), (std::vector<std::string>{"parts.json=[\"whole\"]", "parts/a.svg=<svg/>"}));
    EXPECT_FALSE(has_entry(s, ".active.old."));
    EXPECT_TRUE(has_entry(s, ".active.aside."));
  }
  fs::remove_all(s);
}

// A project file whose entry declares 10 bytes but inflates to 8 MiB is refused while it
// inflates: a clear error, the open project as it was, no staging folder, the server on.
TEST_F(ProjectE2E, ImportOfADecompressionBombIsRefused) {
  post("/api/project/new", Json::object(), 200);
  write(active() / "parts.json", "[{\"id\": \"kept\"}]");
  // 8 MiB of zeros deflate to a few KiB, and the size check below confirms that the archive is
  // small.
  std::string bomb = zip_of({{"parts.json", std::string(8u << 20, '\0')}});
  const uint32_t declared = 10;
  // A zip entry states its unpacked size twice: at byte 22 of the local header, which starts the
  // file here, and at byte 24 of the central directory record, which begins with "PK" 1 2. Both
  // are set to 10, so they agree with each other and only inflating shows the lie.
  std::memcpy(&bomb[22], &declared, 4);
  std::memcpy(&bomb[bomb.find("PK\x01\x02") + 24], &declared, 4);
  ASSERT_LT(bomb.size(), 64u << 10);
  e2e::Reply r = import({{"files", "bomb.tvl", bomb}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"],
            "Failed to load project file: Damaged project file: entry \"parts.json\" is larger than it declares.");
  // The list on disk is still the one written above, so the refused entry never reached the open
  // project.
  EXPECT_EQ(read(active() / "parts.json"), "[{\"id\": \"kept\"}]");
  EXPECT_FALSE(has_entry(server_->storage(), ".active."));
  EXPECT_EQ(server_->get("/health").status, 200);
}

// A project file whose JSON text is past what a project holds is refused before anything
// is unpacked, with a clear error; one stored past its cap is not read, and the routes that
// read it answer as for a damaged file.
TEST_F(ProjectE2E, TextsPastTheirCapsAreRefusedAndNotRead) {
  post("/api/project/new", Json::object(), 200);
  write(active() / "parts.json", "[{\"id\": \"kept\"}]");
  // One more blank than 1 MiB between two braces: 1048577 + 2 = 1048579 bytes. It is valid JSON,
  // so the refusal can only be for its size.
  const std::string blanks = zip_of({{"parts.json", "[]"}, {"project.json", "{" + std::string((1u << 20) + 1, ' ') + "}"}});
  ASSERT_LT(blanks.size(), 64u << 10);
  e2e::Reply r = import({{"files", "blanks.tvl", blanks}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"],
            "Failed to load project file: Project file entry \"project.json\" refused: larger than 1 MiB, more than a project holds.");
  EXPECT_EQ(read(active() / "parts.json"), "[{\"id\": \"kept\"}]");
  EXPECT_FALSE(has_entry(server_->storage(), ".active."));

  // Also valid JSON: 1048576 letters and 12 bytes around them, just past the cap. It answers as an
  // empty object, not with the long name.
  write(active() / "project.json", "{\"name\": \"" + std::string(1u << 20, 'x') + "\"}");
  EXPECT_EQ(get("/api/project/"), Json::object());
  // A nesting list far past its cap (sparse) leaves the sheet files to answer.
  write(active() / "nesting" / "result_sheets" / "sheet_0.svg", "<svg>kept</svg>");
  write(active() / "nesting" / "result_meta.json", "[]");
  fs::resize_file(active() / "nesting" / "result_meta.json", 300u << 20);
  e2e::Reply sheets = server_->get("/api/nesting-sheets");
  EXPECT_EQ(sheets.status, 200) << sheets.body.substr(0, 200);
  // Without a usable list the sheets come from the folder, and sheet_0.svg is shown as "Sheet 1",
  // counted from one.
  EXPECT_EQ(Json::parse(sheets.body)["sheets"],
            Json::array({Json{{"name", "Sheet 1"}, {"file", "sheet_0.svg"}, {"toolpath_svg", "<svg>kept</svg>"}}}));
  EXPECT_EQ(server_->get("/health").status, 200);
}

// Items of lists 500 deep without a comma between their values: an archive bringing 60 MiB
// of them as its part list is refused, such texts already in the open project read as
// damaged (the page without parts, the sheet files for the nesting list), and a posted
// entry of them is refused as it is read.
TEST_F(ProjectE2E, JsonNestedDeeperThanRecordsIsRefusedOrNotRead) {
  post("/api/project/new", Json::object(), 200);
  write(active() / "parts.json", "[{\"id\": \"kept\"}]");
  // Builds a list of at most the given size. An item has 1000 bytes, and the 2 in the loop keeps
  // room for the comma and the closing bracket. For 3000 bytes it starts at 1001, grows to 2002
  // and stops, as 2002 + 1002 is too much; closed, it has 2003.
  auto deep_items = [](std::size_t bytes) {
    const std::string item = std::string(500, '[') + std::string(500, ']');
    std::string list = "[" + item;
    while (list.size() + item.size() + 2 <= bytes) list += "," + item;
    return list + "]";
  };
  const std::string deep = deep_items(60u << 20);
  e2e::Reply r = import({{"files", "deep.tvl", zip_of({{"project.json", "{}"}, {"parts.json", deep}})}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"],
            "Failed to load project file: Project file entry \"parts.json\" refused: JSON nested more than 32 deep.");
  EXPECT_EQ(read(active() / "parts.json"), "[{\"id\": \"kept\"}]");
  EXPECT_FALSE(has_entry(server_->storage(), ".active."));

  // Written straight into the project, past the check of the import, so here the reading side has
  // to cope with it.
  write(active() / "parts.json", deep);
  EXPECT_EQ(server_->get("/").status, 200);
  write(active() / "nesting" / "result_sheets" / "sheet_0.svg", "<svg>kept</svg>");
  write(active() / "nesting" / "result_meta.json", deep);
  e2e::Reply sheets = server_->get("/api/nesting-sheets");
  EXPECT_EQ(sheets.status, 200) << sheets.body.substr(0, 200);
  EXPECT_EQ(Json::parse(sheets.body)["sheets"],
            Json::array({Json{{"name", "Sheet 1"}, {"file", "sheet_0.svg"}, {"toolpath_svg", "<svg>kept</svg>"}}}));

  post("/api/project/session-state", Json{{"key", "a"}, {"value", 1}}, 200);
  // Kept to show that the refused post below changes no stored key.
  const Json stored = get("/api/project/session-state");
  // The text around the list takes 23 bytes and 64 are spared for it, so the whole body stays
  // under 4 MiB.
  e2e::Reply state = server_->post_json("/api/project/session-state",
                                        "{\"key\": \"k\", \"value\": " + deep_items((4u << 20) - 64) + "}");
  EXPECT_EQ(state.status, 400);
  EXPECT_EQ(Json::parse(state.body)["error"], "Failed when parsing body as json: JSON nested more than 32 deep");
  EXPECT_EQ(get("/api/project/session-state"), stored);
  EXPECT_EQ(server_->get("/health").status, 200);
}

namespace {

// The page sends its token in this header, and a save answers with the new one under the same
// name, which HTTP compares without case.
constexpr const char* kTokenHeader = "X-Tavolin-Project";

// The token a page of the import step was rendered with.
std::string page_token(const e2e::Server& server) {
  const e2e::Reply r = server.get("/");
  EXPECT_EQ(r.status, 200);
  // The token is what stands between this tag and the next quote. A page without the tag gives "",
  // which callers must check for.
  const std::string tag = "<meta name=\"tavolin-project\" content=\"";
  size_t a = r.body.find(tag);
  if (a == std::string::npos) return "";
  a += tag.size();
  return r.body.substr(a, r.body.find('"', a) - a);
}

// Stands for a page that was loaded when token was current: the request carries that token,
// whatever has changed since.
e2e::Reply send(const e2e::Server& server, const std::string& path, const Json& body, const std::string& token) {
  return server.post_json(path, body.dump(), {{kTokenHeader, token}});
}

// Gives "" for a body that is no JSON, no object or has no text under "error". The false makes the
// parse return a discarded value instead of throwing, so a bad reply shows as a failed comparison.
std::string error_of(const e2e::Reply& r) {
  const Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

// One entry of a project file, or "" when it has none of that name.
std::string entry_of(const fs::path& tvl, const std::string& name) {
  int err = 0;
  zip_t* za = zip_open(tvl.c_str(), ZIP_RDONLY, &err);
  if (!za) return "";
  std::string out;
  zip_stat_t st;
  if (zip_stat(za, name.c_str(), 0, &st) == 0)
    if (zip_file_t* f = zip_fopen(za, name.c_str(), 0)) {
      out.resize(st.size);
      // zip_fread returns -1 when it fails; the max turns that into an empty text, and a short
      // read cuts the buffer to what was read.
      out.resize(static_cast<size_t>(std::max<zip_int64_t>(0, zip_fread(f, out.data(), st.size))));
      zip_fclose(f);
    }
  zip_discard(za);
  return out;
}

// The viewBox is 100 by 50, the same size as the part records that name this drawing.
const char* const kPlate = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 50\"><rect width=\"100\" height=\"50\"/></svg>";

}  // namespace

// The back end is killed and started again while two pages stay open, nothing changed: the
// pages go on working on the project they show (a quantity, Save, Nest), and what one page
// changes after the restart still makes the other stale, across a further restart too.
TEST(ProjectRestartE2E, PagesOfAnUnchangedProjectWorkOnAfterARestart) {
  const fs::path s = fs::temp_directory_path() / ("tv-project-restart-" + std::to_string(::getpid()));
  fs::remove_all(s);
  write(s / "active" / "parts" / "p1.svg", kPlate);
  write(s / "active" / "parts.json",
        R"([{"id": "p1", "name": "Plate", "filename": "p1.svg", "width": 100, "height": 50, "quantity": 1}])");
  e2e::Options o;
  o.set_storage_path = false;
  o.env["STORAGE_PATH"] = s.string();
  std::string tab1, tab2;
  {
    e2e::Server first(o);
    // Both tokens are fetched with no change in between, so they stand for two pages that show the
    // same state.
    tab1 = page_token(first);
    tab2 = page_token(first);
    ASSERT_FALSE(tab1.empty());
  }  // killed
  // Lies beside the storage folder, not in it, so it needs its own removal at the end.
  const fs::path d_tvl = s.parent_path() / (s.filename().string() + "-D.tvl");
  std::string newer;
  {
    e2e::Server second(o);
    // A new quantity does not make the page stale: the nest and the save after it go through with
    // the same token.
    e2e::Reply qty = send(second, "/api/update-part-qty", {{"id", "p1"}, {"quantity", 3}}, tab1);
    EXPECT_EQ(qty.status, 200) << qty.body;
    const Json nest = {{"parts", Json::array({{{"id", "p1"}, {"filename", "p1.svg"}, {"width", 100}, {"height", 50}, {"quantity", 3}}})},
                       {"sheet_width", 300}, {"sheet_height", 200}, {"spacing", 5}, {"border", 0}, {"nesting_mode", "rectangular"}};
    e2e::Reply nested = send(second, "/nest", nest, tab1);
    EXPECT_EQ(nested.status, 200) << nested.body;
    e2e::Reply saved = send(second, "/api/project/save", {{"path", d_tvl.string()}, {"name", "Delta"}}, tab1);
    ASSERT_EQ(saved.status, 200) << saved.body;
    // Saving under a new name moves the project on. The page takes its new token from this header,
    // while tab2 still holds the earlier one.
    newer = saved.header("x-tavolin-project");
    ASSERT_FALSE(newer.empty());
    // Tab 2 was loaded before the rename, made after the restart: its Save would put the old
    // name back.
    e2e::Reply stale = send(second, "/api/project/save", {{"path", d_tvl.string()}, {"name", "My Project"}}, tab2);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(error_of(stale), "the project was changed in another tab: reload");
  }
  {
    e2e::Server third(o);
    // This request asks for the name the project already has, so it is refused for its token
    // alone. That it still is after another start shows that the revision is kept on disk.
    EXPECT_EQ(send(third, "/api/project/save", {{"path", d_tvl.string()}, {"name", "Delta"}}, tab2).status, 409);
    EXPECT_EQ(send(third, "/api/project/save", {{"path", d_tvl.string()}, {"name", "Delta"}}, newer).status, 200);
    // A new project is another project: the pages of the old one are refused.
    ASSERT_EQ(third.post_json("/api/project/new", "{}").status, 200);
    EXPECT_EQ(send(third, "/api/update-part-qty", {{"id", "p1"}, {"quantity", 2}}, newer).status, 409);
  }
  fs::remove_all(s);
  fs::remove(d_tvl);
}

// A named pipe where the project's record belongs is no record: every route answers at once
// (the project gets a record anew) instead of waiting on the pipe for good.
TEST(ProjectRestartE2E, APipeAtTheProjectRecordHoldsUpNoRoute) {
  const fs::path s = fs::temp_directory_path() / ("tv-project-pipe-" + std::to_string(::getpid()));
  fs::remove_all(s);
  write(s / "active" / "parts" / "p1.svg", kPlate);
  write(s / "active" / "parts.json",
        R"([{"id": "p1", "name": "Plate", "filename": "p1.svg", "width": 100, "height": 50, "quantity": 1}])");
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. Code that opened the record without looking at its type would hang.
  ASSERT_EQ(::mkfifo((s / "project_identity.json").c_str(), 0600), 0);
  e2e::Options o;
  o.set_storage_path = false;
  o.env["STORAGE_PATH"] = s.string();
  {
    e2e::Server server(o);
    EXPECT_EQ(server.get("/health").status, 200);
    const std::string token = page_token(server);
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(send(server, "/api/update-part-qty", {{"id", "p1"}, {"quantity", 2}}, token).status, 200);
    // The pipe itself has been replaced by a file, so later starts find an ordinary record.
    EXPECT_TRUE(fs::is_regular_file(s / "project_identity.json"));
  }
  fs::remove_all(s);
}

// A Save As that fails (the path is a folder) or an export that cannot make its file leaves
// the project's name, path and revision as they were: the page's next Save As to a good path
// works, and the saved file holds the new name and path.
TEST_F(ProjectE2E, AFailedSaveAsOrExportChangesNothing) {
  post("/api/project/new", Json::object(), 200);
  const std::string token = page_token(*server_);
  // Kept as raw text, so any rewrite of the name, the path or another field would show in the
  // comparisons below.
  const std::string meta = read(active() / "project.json");
  const fs::path folder = tmpdir_ / "a-folder.tvl";
  fs::create_directories(folder);
  e2e::Reply failed = send(*server_, "/api/project/save", {{"path", folder.string()}, {"name", "Shelf"}}, token);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(error_of(failed).rfind("Failed to save: ", 0), 0u) << failed.body;
  EXPECT_EQ(read(active() / "project.json"), meta);

  // The work area is a file: the export cannot make its temporary file.
  const fs::path work = server_->storage() / "tmp";
  fs::remove_all(work);
  write(work, "in the way");
  e2e::Reply exported = send(*server_, "/api/project/export", {{"name", "Crate"}}, token);
  EXPECT_EQ(exported.status, 500);
  EXPECT_EQ(error_of(exported).rfind("Failed to export project: ", 0), 0u) << exported.body;
  EXPECT_EQ(read(active() / "project.json"), meta);
  // The plain file has to go before the next save, which may need the work area as a folder.
  fs::remove(work);

  const fs::path good = tmpdir_ / "shelf.tvl";
  // The token is from before both failures. A 200 shows that neither of them moved the project's
  // revision on.
  e2e::Reply saved = send(*server_, "/api/project/save", {{"path", good.string()}, {"name", "Shelf"}}, token);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json stored = Json::parse(read(active() / "project.json"));
  EXPECT_EQ(stored["name"], "Shelf");
  EXPECT_EQ(stored["saved_path"], good.string());
  // The copy in the archive must match the open project's file to the byte, so the new name and
  // path were settled before packing.
  EXPECT_EQ(entry_of(good, "project.json"), read(active() / "project.json"));
  EXPECT_TRUE(fs::is_empty(tmpdir_ / "sys")) << "a temporary file was left";
}
