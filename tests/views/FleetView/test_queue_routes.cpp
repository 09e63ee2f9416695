// The job queue's routes through the fleet group: the switch on every route, creation with
// its files, the listing order, assign, delete, status, load, start and prepare-active-run
// with their errors in check order, and the mended faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/FleetView/queue_fixture.h"
#include "views/FleetView/connection_context.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/fleet_routes.h"

using namespace views::FleetView;
namespace fs = std::filesystem;
using namespace queue_fixture;

namespace {

// One answer from the server. `body` is null when the response text is not JSON, so a comparison
// with an expected object then fails instead of throwing.
struct Reply {
  int status = 0;
  Json body;
};

// m1 scales laser power to 120 %, so S500 becomes S600. m2 has no override and is prepared at 100
// %. m3 scales feed to 50 %, which leaves the test G-code as it is, since that holds S words but
// no F words.
const Json kMachines = Json::array({
    {{"id", "m1"}, {"name", "Laser"}, {"override_pct", 120}, {"override_mode", "power"}},
    {{"id", "m2"}, {"name", "Router"}},
    {{"id", "m3"}, {"name", "Spare"}, {"override_pct", 50}, {"override_mode", "feed"}},
});

// Gives each test its own storage folder and its own server. Requests go straight to `dispatch`,
// without a socket, and the tests check the reply as well as the files left in `dir_`. The helpers
// that edit those files bypass the routes, so a test can set up states the routes would not
// produce.
class QueueRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage has to exist before `settings()` below, which writes into `dir_`.
    dir_ = fresh_storage("tv-queue-routes-");
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(make_fleet_bp());
    // The starting state is the switch on, m1 active, the three machines configured and fleet mode
    // off.
    settings();
  }
  void TearDown() override {
    // The reset is a coroutine, so it is driven to its end here, while the storage folder still
    // exists. The fleet state outlives a single test and would otherwise reach the next one.
    async::run_main([]() -> async::Awaitable<void> { co_await reset_fleet_for_tests(); }());
    set_fleet_context_builder(nullptr);
    fs::remove_all(dir_);
  }
  // Rewrites the whole of settings.json, so an argument left out returns to its default:
  // `settings(true, "m3")` also restores the three machines and turns fleet mode off. A discarded
  // Json value means that the key is left out of the file, which differs from passing null, which
  // is written as null.
  void settings(const Json& queue_switch = true, const Json& active = "m1", const Json& machines = kMachines,
                bool fleet = false) {
    Json general{{"fleet_mode_enabled", fleet}, {"theme", "dark"}};
    if (!queue_switch.is_discarded()) general["job_queue_enabled"] = queue_switch;
    Json ms{{"machines", machines}};
    if (!active.is_discarded()) ms["active_machine_id"] = active;
    write(dir_ / "settings.json", Json{{"general_settings", general}, {"machines_settings", ms}}.dump());
  }
  // Reads the file, not a reply, so it shows what load and start really stored.
  Json active_id() { return Json::parse(read(dir_ / "settings.json"))["machines_settings"]["active_machine_id"]; }
  // Runs one request to its end on the calling thread. `path` comes without the "/api" prefix.
  // With an empty `body` no Content-Type is set either, which is how the tests send a request that
  // has no body at all.
  Reply call(const std::string& method, const std::string& path, const std::string& body = {}) {
    http::Request req;
    req.method = method;
    req.path = req.raw_path = "/api" + path;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    req.body = body;
    http::Response r = async::run_main_value(server_->dispatch(req));
    // The body starts as null and stays null if the parse below throws.
    Reply out{r.status, nullptr};
    try {
      out.body = Json::parse(r.body);
    } catch (...) {
    }
    return out;
  }
  Reply post(const std::string& path, const Json& body) { return call("POST", path, body.dump()); }
  static Json sheet(const std::string& name, const std::string& gcode) {
    return Json{{"name", name}, {"gcode", gcode}, {"toolpath_svg", "<svg/>"}};
  }
  // A job created through the route; returns its id.
  std::string make_job(Json body) {
    // The default sheet carries S500 and S250, so a 120 % power override shows as S600 and S300
    // and a doubled one would show as S720 and S360.
    if (!body.contains("sheets")) body["sheets"] = Json::array({sheet("a", "G1 X1 S500\nG1 X2 S250")});
    Reply r = post("/queue/jobs", body);
    // A failed creation is reported with its reply. The next line then throws for want of an id,
    // which ends the test.
    EXPECT_EQ(r.status, 201) << r.body.dump();
    return r.body["job"]["id"].get<std::string>();
  }
  // Returns the first record with this id as it stands in the queue file, or null if there is
  // none, so a test can compare with `nullptr` to check that a job is gone.
  Json stored_job(const std::string& id) {
    Json q = Json::parse(read(dir_ / "job_queue.json"));
    for (const auto& j : q["jobs"])
      if (j["id"] == id) return j;
    return nullptr;
  }
  // Changes the record behind the routes' back. `update` merges the top-level keys and keeps the
  // others. The file is written back in compact form, so a byte comparison needs its "before" text
  // read after the last edit.
  void edit_job(const std::string& id, const Json& changes) {
    Json q = Json::parse(read(dir_ / "job_queue.json"));
    for (auto& j : q["jobs"])
      if (j["id"] == id) j.update(changes);
    write(dir_ / "job_queue.json", q.dump());
  }
  // The open project's saved G-code result, which load and start replace and prepare-active-run
  // rewrites in place.
  Json result() { return part_persistence::load_gcode_result(project_store::parts_dir().string()); }
  void set_result(const Json& sheets) {
    part_persistence::save_gcode_result(project_store::parts_dir().string(), sheets);
  }
  fs::path dir_;
  std::unique_ptr<http::Server> server_;
};

Json err(const char* m) { return Json{{"error", m}}; }

TEST_F(QueueRoutes, SwitchClosesEveryRoute) {
  const std::string id = make_job({});
  // With a saved result present, creation without a body and prepare-active-run both have
  // something to work on, so only the switch can hold them back.
  set_result(Json::array({sheet("r", "G1 S500")}));
  const std::string queue_before = read(dir_ / "job_queue.json");
  const std::string result_before = read(project_store::parts_dir() / "gcode_result.json");
  // The last entry names a job that does not exist and must still answer 403, not 404: the switch
  // comes before the lookup.
  const std::pair<const char*, std::string> routes[] = {
      {"GET", "/queue/jobs"},
      {"POST", "/queue/jobs"},
      {"DELETE", "/queue/jobs/" + id},
      {"POST", "/queue/jobs/" + id + "/assign"},
      {"POST", "/queue/jobs/" + id + "/load"},
      {"POST", "/queue/jobs/" + id + "/start"},
      {"POST", "/fleet/prepare-active-run"},
      {"GET", "/queue/jobs/" + id + "/status"},
      {"DELETE", "/queue/jobs/not-a-job"},
  };
  // The values that count as off. Text is read without regard to case or outer spaces, as " OFF "
  // shows. The null entry writes a null and the discarded one leaves the key out, so a missing
  // switch also means off.
  Json off_values[] = {false, 0, nullptr, "no", "off", "false", "0", "", " OFF ", Json(Json::value_t::discarded)};
  for (const Json& v : off_values) {
    // m2 is made active so that a request that slipped through and switched to m1 would show in
    // settings.json.
    settings(v, "m2");
    const std::string settings_before = read(dir_ / "settings.json");
    for (const auto& [method, path] : routes) {
      // One body that fits assign, load with removal and creation, so a route that skipped the
      // switch could do its work and be caught by the file comparisons.
      Reply r = call(method, path, R"({"machine_id": "m1", "remove": true, "sheets": [{"gcode": "G0"}]})");
      EXPECT_EQ(r.status, 403) << method << " " << path << " " << v.dump();
      EXPECT_EQ(r.body, err("Job queue is disabled in Settings."));
      // a body that is not JSON at all still meets the switch first
      EXPECT_EQ(call(method, path, "{oops").status, 403);
    }
    EXPECT_EQ(read(dir_ / "settings.json"), settings_before);
  }
  // Compared after all values and routes, since none of them may have written the queue, the
  // result or the job's folder.
  EXPECT_EQ(read(dir_ / "job_queue.json"), queue_before);
  EXPECT_EQ(read(project_store::parts_dir() / "gcode_result.json"), result_before);
  EXPECT_TRUE(fs::exists(dir_ / "jobs" / id / "sheet_1.json"));
}

TEST_F(QueueRoutes, CreateFromTheBodyWithItsFiles) {
  Reply r = post("/queue/jobs", {{"name", " Coupe é "},
                                 {"note", " n "},
                                 {"priority", "4"},
                                 {"sheets", Json::array({{{"name", "A"},
                                                          {"gcode", "\nG0 X0\nG1 X1 S500 ; é \n"},
                                                          {"toolpath_svg", "<svg/>"},
                                                          {"extra", 1}}})},
                                 {"suitable_machine_ids", Json::array({"m2", " m2", "zz", "m1"})},
                                 {"job_size_mm", {{"width_mm", 300}, {"height_mm", 200.4567}}}});
  ASSERT_EQ(r.status, 201);
  // The request mixes clean and untidy values. The name and note are trimmed, the priority "4"
  // becomes a number, and of the ids "m2", " m2", "zz", "m1" only m2 and m1 remain, in that order:
  // the second is a repeat once trimmed and zz is not a configured machine.
  EXPECT_EQ(r.body["ok"], true);
  const Json job = r.body["job"];
  const std::string id = job["id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("j-[0-9a-f]{10}"))) << id;
  const int64_t created = job["created_at"].get<int64_t>();
  // `created_at` holds whole seconds since the epoch. The five seconds of slack cover a slow run.
  EXPECT_NEAR(static_cast<double>(created), static_cast<double>(std::time(nullptr)), 5.0);
  // The sheet file is compared byte for byte: one line, keys in a fixed order, é written as it is,
  // the unknown key "extra" dropped. The G-code keeps its leading newline and trailing space,
  // since only the decision whether a sheet is blank ignores them.
  EXPECT_EQ(read(dir_ / "jobs" / id / "sheet_1.json"),
            "{\"name\": \"A\", \"gcode\": \"\\nG0 X0\\nG1 X1 S500 ; é \\n\", \"toolpath_svg\": \"<svg/>\"}");
  const std::string expected =
      "{\n  \"jobs\": [\n    {\n      \"id\": \"" + id +
      "\",\n      \"name\": \"Coupe \\u00e9\",\n      \"note\": \"n\",\n      \"priority\": 4,\n"
      "      \"sheet_count\": 1,\n      \"sheet_files\": [\n        \"sheet_1.json\"\n      ],\n"
      "      \"created_at\": " +
      std::to_string(created) +
      ",\n      \"status\": \"queued\",\n      \"assigned_machine_id\": null,\n"
      "      \"suitable_machine_ids\": [\n        \"m2\",\n        \"m1\"\n      ],\n"
      "      \"job_size_mm\": {\n        \"width_mm\": 300.0,\n        \"height_mm\": 200.457\n      },\n"
      "      \"started_at\": null,\n      \"finished_at\": null,\n      \"error\": null\n    }\n  ]\n}";
  EXPECT_EQ(read(dir_ / "job_queue.json"), expected);
  // The reply must carry the record just as it was stored, not the values as they were sent.
  EXPECT_EQ(Json::parse(read(dir_ / "job_queue.json"))["jobs"][0], job);
}

TEST_F(QueueRoutes, CreateFromTheSavedResultAndItsRules) {
  // Without a body the sheets come from the saved result, and with none saved there is nothing to
  // queue.
  EXPECT_EQ(call("POST", "/queue/jobs").status, 400);  // nothing saved yet
  set_result(Json::array({sheet("s1", "G0"), sheet("s2", "G1")}));
  Reply r = call("POST", "/queue/jobs");
  ASSERT_EQ(r.status, 201);
  Json job = r.body["job"];
  EXPECT_TRUE(std::regex_match(job["name"].get<std::string>(), std::regex("Job \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d")));
  // The defaults for a request without fields: priority 3, no list of suitable machines, and a
  // size of 0.1 by 0.1 mm.
  EXPECT_EQ(job["priority"], 3);
  EXPECT_EQ(job["sheet_count"], 2);
  EXPECT_EQ(job["sheet_files"], Json::array({"sheet_1.json", "sheet_2.json"}));
  EXPECT_EQ(job["suitable_machine_ids"], Json::array());
  EXPECT_EQ(job["job_size_mm"], (Json{{"width_mm", 0.1}, {"height_mm", 0.1}}));
  EXPECT_EQ(read(dir_ / "jobs" / job["id"].get<std::string>() / "sheet_2.json"),
            R"({"name": "s2", "gcode": "G1", "toolpath_svg": "<svg/>"})");

  // an empty "sheets" is used as it is, even with a saved result
  const std::string queue_before = read(dir_ / "job_queue.json");
  // Counting the folders before and after shows that a refused creation leaves no empty job folder
  // behind.
  const auto folders = std::distance(fs::directory_iterator(dir_ / "jobs"), fs::directory_iterator());
  // The second list has three elements and none is usable: a number, an object without G-code and
  // one whose G-code is only blanks. It must end like the empty list.
  for (const Json& sheets : {Json::array(), Json::array({5, Json::object(), Json{{"gcode", "  \n "}}})}) {
    r = post("/queue/jobs", {{"sheets", sheets}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, err("No G-code sheets available to queue."));
  }
  EXPECT_EQ(read(dir_ / "job_queue.json"), queue_before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "jobs"), fs::directory_iterator()), folders);

  // skipped elements still count for the default name
  r = post("/queue/jobs", {{"sheets", Json::array({5, {{"name", "x"}}, {{"gcode", "  "}}, {{"gcode", " G0 \n"}}})}});
  ASSERT_EQ(r.status, 201);
  // Two counts differ here. The default name uses the place in the request, where the usable
  // element is fourth, while the file number counts the sheets kept, so "Sheet 4" lands in
  // sheet_1.json.
  EXPECT_EQ(read(dir_ / "jobs" / r.body["job"]["id"].get<std::string>() / "sheet_1.json"),
            R"({"name": "Sheet 4", "gcode": " G0 \n", "toolpath_svg": ""})");

  // Inputs and expected results for the name and the two sizes. Zero, negative, null, empty and
  // tiny sizes rise to 0.1; " 1e2 " reads as 100, true as 1 and "2.0005" rounds to 2.001. A text
  // that is no number, "abc", turns both sizes to null, even though the height of 5 is valid.
  struct Case {
    Json name, w, h, want_name, want_w, want_h;
  } cases[] = {
      {"   ", 0, -5, nullptr, 0.1, 0.1},
      {42, "abc", 5, "42", nullptr, nullptr},
      {"x", " 1e2 ", nullptr, "x", 100.0, 0.1},
      {"y", 0.00049, Json::array(), "y", 0.1, 0.1},
      {"z", true, "2.0005", "z", 1.0, 2.001},
  };
  for (const auto& c : cases) {
    r = post("/queue/jobs", {{"name", c.name},
                             {"sheets", Json::array({sheet("a", "G0")})},
                             {"job_size_mm", {{"width_mm", c.w}, {"height_mm", c.h}}}});
    ASSERT_EQ(r.status, 201);
    // A null expectation marks the generated name, which holds the current time, so only its
    // beginning is compared.
    if (c.want_name.is_null()) {
      EXPECT_EQ(r.body["job"]["name"].get<std::string>().rfind("Job 2", 0), 0u);
    } else {
      EXPECT_EQ(r.body["job"]["name"], c.want_name);
    }
    EXPECT_EQ(r.body["job"]["job_size_mm"], (Json{{"width_mm", c.want_w}, {"height_mm", c.want_h}})) << c.w.dump();
  }
}

// A job of more sheets than one job may hold is refused before anything is written,
// from the body or from the saved result, with no queue yet or an older one; one at the cap
// is stored whole.
TEST_F(QueueRoutes, AJobPastTheSheetCapIsRefusedWithoutFiles) {
  // `many` ends up with 1002 elements of which 1000 are usable, and must pass. `too_many` has one
  // more usable sheet and must fail, with 1001 in the message and not 1003.
  Json many = Json::array({5, sheet("blank", " ")});  // unusable elements do not count
  for (std::size_t k = 0; k < kMaxJobSheets; ++k) many.push_back(sheet("s", "G0"));
  Json too_many = many;
  too_many.push_back(sheet("one more", "G1"));
  // Lists what lies in the jobs folder. The existence test comes first because a directory
  // iterator throws on a missing folder, and before the first job there is none.
  const auto job_folders = [&] {
    if (!fs::exists(dir_ / "jobs")) return std::vector<fs::path>{};
    return std::vector<fs::path>(fs::directory_iterator(dir_ / "jobs"), fs::directory_iterator{});
  };
  // Tried with no queue file first: the refusal must not create one.
  EXPECT_EQ(post("/queue/jobs", {{"sheets", too_many}}).status, 413);
  EXPECT_FALSE(fs::exists(dir_ / "job_queue.json"));
  EXPECT_EQ(job_folders(), std::vector<fs::path>{});

  const std::string id = make_job({});
  const std::string queue_before = read(dir_ / "job_queue.json");
  Reply r = post("/queue/jobs", {{"sheets", many}});
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.body["job"]["sheet_count"], kMaxJobSheets);
  const std::string full = r.body["job"]["id"].get<std::string>();
  EXPECT_TRUE(fs::exists(dir_ / "jobs" / full / ("sheet_" + std::to_string(kMaxJobSheets) + ".json")));
  // Deleting the full job must bring the queue file back to the same bytes. The comparison at the
  // end of the test relies on that, as it uses the text read before this job was made.
  ASSERT_EQ(call("DELETE", "/queue/jobs/" + full).status, 200);
  ASSERT_EQ(read(dir_ / "job_queue.json"), queue_before);

  const Json refused = err("Too many G-code sheets for one queued job: 1001 (at most 1000).");
  r = post("/queue/jobs", {{"sheets", too_many}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, refused);
  // The saved result takes a different path into creation, without a body, but meets the same cap
  // and gives the same message.
  set_result(too_many);
  r = call("POST", "/queue/jobs");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, refused);
  EXPECT_EQ(read(dir_ / "job_queue.json"), queue_before);
  // Only the first job's folder is left: the full job's went with its deletion and the refused
  // ones made none.
  EXPECT_EQ(job_folders(), std::vector<fs::path>{dir_ / "jobs" / id});
}

// Every request that reads the queue reads its texts: a name or note past the cap is refused
// before a file or folder is made, whatever the queue held before.
TEST_F(QueueRoutes, ANameOrNoteTooLongIsRefusedBeforeAnythingIsWritten) {
  // Repeats a text n times. The text may be several bytes long, which lets the cases below tell
  // characters from bytes.
  const auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const auto job_folders = [&] {
    if (!fs::exists(dir_ / "jobs")) return std::vector<fs::path>{};
    return std::vector<fs::path>(fs::directory_iterator(dir_ / "jobs"), fs::directory_iterator{});
  };
  // The first two cases are one character over the cap. The second is 8002 bytes of UTF-8, yet its
  // message must say 4001.
  const struct {
    const char* key;
    std::string text;
    const char* error;
  } refused[] = {
      {"name", times("a", kMaxJobTextChars + 1), "Job name too long: 4001 characters (at most 4000)."},
      {"note", times("\u00e9", kMaxJobTextChars + 1), "Job note too long: 4001 characters (at most 4000)."},
      {"note", times("x", 1'000'000), "Job note too long: 1000000 characters (at most 4000)."},
  };
  // no queue file, an empty queue, a queue with a job
  for (int start = 0; start < 3; ++start) {
    // The rounds build on one another: the first finds no queue file, the second writes an empty
    // queue and the third adds a job to it.
    if (start == 1) write(dir_ / "job_queue.json", R"({"jobs": []})");
    if (start == 2) make_job({});
    // Remembered because a refusal must not create the file either, which comparing contents alone
    // could not show in the first round.
    const bool had_queue = fs::exists(dir_ / "job_queue.json");
    const std::string queue_before = had_queue ? read(dir_ / "job_queue.json") : "";
    const auto folders_before = job_folders();
    for (const auto& r : refused) {
      Json body{{r.key, r.text}, {"sheets", Json::array({sheet("a", "G0")})}};
      Reply reply = post("/queue/jobs", body);
      EXPECT_EQ(reply.status, 413) << start << " " << r.key;
      EXPECT_EQ(reply.body, err(r.error));
    }
    EXPECT_EQ(fs::exists(dir_ / "job_queue.json"), had_queue);
    if (had_queue) EXPECT_EQ(read(dir_ / "job_queue.json"), queue_before);
    EXPECT_EQ(job_folders(), folders_before);
  }
  // at the cap, in characters not bytes, and counted once trimmed
  const std::string name = times("\u00e9", kMaxJobTextChars);
  // The name sent is 4004 characters long with its four spaces and is accepted because 4000 remain
  // after trimming. Those take 8000 bytes, so a cap counted in bytes would refuse it.
  const std::string id = make_job({{"name", "  " + name + "  "}, {"note", times("n", kMaxJobTextChars)}});
  EXPECT_EQ(stored_job(id)["name"], name);
}

// The queue file is read on the worker pool by every route that reads it, so a large one
// holds no other request: /health is served while a read is held open.
TEST_F(QueueRoutes, QueueReadsRunOffTheLoopWhileOtherRequestsGoOn) {
  // A minimal route that does not touch the queue. If it answers while a queue read is blocked,
  // the loop is free.
  http::Group health("health", "");
  health.get("/health", "health", [](http::Request&) -> http::Awaitable<http::Response> {
    co_return http::Response::text("OK");
  });
  server_->add_group(std::move(health));
  const std::string id = make_job({});
  // Start refuses an unassigned job, so the assignment has to be in place before the routes run.
  edit_job(id, {{"assigned_machine_id", "m1"}});
  // The delete route gets a job of its own, so `id` stays available to the others.
  const std::string doomed = make_job({});
  const std::pair<const char*, std::string> routes[] = {
      {"GET", "/api/queue/jobs"},
      {"GET", "/api/queue/jobs/" + id + "/status"},
      {"POST", "/api/queue/jobs/" + id + "/assign"},
      {"POST", "/api/queue/jobs/" + id + "/load"},
      {"POST", "/api/queue/jobs/" + id + "/start"},
      {"POST", "/api/queue/jobs"},
      {"DELETE", "/api/queue/jobs/" + doomed},
      {"GET", "/api/fleet/status"},
  };
  // `run_main` drives the loop on the test's own thread, so a read that reports this id ran on the
  // loop.
  const std::thread::id loop_thread = std::this_thread::get_id();
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    // Fresh for each route. The hook holds references to these, so it is taken out again before
    // they go out of scope at the end of the round.
    std::mutex m;
    std::condition_variable cv;
    bool open = false, on_loop = false, waited_out = false;
    // Atomic because the loop polls it without taking the mutex while a worker thread counts up.
    std::atomic<int> reads{0};
    // Runs at a queue read and holds it until `open` is set. A route may read more than once:
    // `on_loop` keeps a hit from an earlier read, and once `open` is true later reads pass without
    // waiting.
    _set_queue_read_hook([&] {
      std::unique_lock<std::mutex> lock(m);
      on_loop = on_loop || std::this_thread::get_id() == loop_thread;
      ++reads;
      // a guard against a hang only: a read on the loop holds every request
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return open; })) waited_out = true;
    });
    async::run_main([&]() -> async::Awaitable<void> {
      http::Request req;
      req.method = method;
      req.path = req.raw_path = path;
      req.headers.set("Host", "127.0.0.1");
      req.headers.set("Content-Type", "application/json");
      // The same body serves assign, which takes the machine, and creation, which takes the
      // sheets.
      req.body = R"({"machine_id": "m1", "sheets": [{"gcode": "G0"}]})";
      int status = 0;
      // Takes pointers as parameters, which the coroutine keeps in its own frame. What they point
      // to must outlive the task, so the task is awaited below before `req` and `status` go away.
      auto request = [](http::Server* server, http::Request* r, int* out) -> async::Awaitable<void> {
        *out = (co_await server->dispatch(*r)).status;
      };
      // Spawned rather than awaited, so this coroutine can go on while the request is stuck in its
      // read. The poll that follows gives the loop back between looks and ends once the read has
      // begun.
      async::Task task = async::spawn(request(server_.get(), &req, &status));
      while (reads == 0) co_await async::sleep_for(std::chrono::milliseconds(1));
      http::Request h;
      h.method = "GET";
      h.path = h.raw_path = "/health";
      h.headers.set("Host", "127.0.0.1");
      // Sent while the read is still held. Were the read on the loop, this line would not be
      // reached until the hook's five-second limit ran out.
      EXPECT_EQ((co_await server_->dispatch(h)).status, 200);
      {
        // Set under the mutex, so the change cannot fall between the worker's check of `open` and
        // its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(m);
        open = true;
      }
      cv.notify_all();
      co_await task.wait();
      // Creation answers 201 and the others 200, so the held read must not have turned into an
      // error.
      EXPECT_LT(status, 300);
    }());
    // Removed before the mutex and the flags it refers to are destroyed.
    _set_queue_read_hook(nullptr);
    EXPECT_FALSE(on_loop);
    EXPECT_FALSE(waited_out);
  }
}

TEST_F(QueueRoutes, ListingOrder) {
  // With no queue file yet the listing is an empty array, not an error.
  EXPECT_EQ(call("GET", "/queue/jobs").body, (Json{{"jobs", Json::array()}}));
  const std::string a = make_job({{"priority", 3}});
  const std::string b = make_job({{"priority", 5}});
  const std::string c = make_job({{"priority", 3}});
  const std::string d = make_job({{"priority", "1"}});
  Reply r = call("GET", "/queue/jobs");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> ids;
  for (const auto& j : r.body["jobs"]) ids.push_back(j["id"]);
  // Higher priority comes first: b has 5, a and c have 3, d has 1 although it was sent as text.
  // The tie between a and c falls to the one created first, even if both carry the same second in
  // `created_at`.
  EXPECT_EQ(ids, (std::vector<std::string>{b, a, c, d}));
  EXPECT_EQ(r.body["jobs"][0], stored_job(b));
  // A creation time that is text cannot be ordered, and the listing then fails as a whole instead
  // of guessing a place for the job.
  edit_job(a, {{"created_at", "later"}});
  EXPECT_EQ(call("GET", "/queue/jobs").status, 500);
}

TEST_F(QueueRoutes, AssignDeleteStatus) {
  // The third machine has only an id, the text "7", so the assignment by the number 7 further down
  // can show that ids are compared as text.
  settings(true, "m1", Json::array({kMachines[0], kMachines[1], {{"id", "7"}}}));
  const std::string id = make_job({{"suitable_machine_ids", Json::array({"m1", "7"})}});
  const std::string any = make_job({});
  // The rows follow the order of the checks: body, machine, job, suitability. The job "nope" with
  // machine "zz" fails on both and must report the machine. An id of 0 counts as missing, as do
  // blanks and a body that is not an object.
  const struct {
    std::string job;
    std::string body;
    int status;
    Json reply;
  } errors[] = {
      {id, "", 400, err("machine_id is required")},
      {id, "[\"m1\"]", 400, err("machine_id is required")},
      {id, R"({"machine_id": 0})", 400, err("machine_id is required")},
      {id, R"({"machine_id": "  "})", 400, err("machine_id is required")},
      {"nope", R"({"machine_id": "zz"})", 404, err("Machine not found")},
      {"nope", R"({"machine_id": "m1"})", 404, err("Job not found")},
      {id, R"({"machine_id": "m2"})", 400, err("Job is not suitable for the selected machine")},
  };
  const std::string before = read(dir_ / "job_queue.json");
  for (const auto& e : errors) {
    Reply r = call("POST", "/queue/jobs/" + e.job + "/assign", e.body);
    EXPECT_EQ(r.status, e.status) << e.body;
    EXPECT_EQ(r.body, e.reply) << e.body;
  }
  // Seven refusals later the queue file has the same bytes, so a refused assignment does not
  // rewrite it.
  EXPECT_EQ(read(dir_ / "job_queue.json"), before);

  // The id is trimmed before it is compared and stored.
  Reply r = post("/queue/jobs/" + id + "/assign", {{"machine_id", " m1 "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["job"]["assigned_machine_id"], "m1");
  EXPECT_EQ(r.body["job"]["status"], "assigned");
  EXPECT_EQ(stored_job(id), r.body["job"]);
  // Assigning an already assigned job simply replaces the machine.
  r = post("/queue/jobs/" + id + "/assign", {{"machine_id", 7}});
  EXPECT_EQ(r.body["job"]["assigned_machine_id"], "7");
  EXPECT_EQ(r.body["job"]["status"], "assigned");
  // any machine for a job without suitable ids; a running job stays running
  edit_job(any, {{"status", "running"}});
  // Only the machine changes here. Setting the status to "assigned" as for a waiting job would
  // lose track of a cut in progress.
  r = post("/queue/jobs/" + any + "/assign", {{"machine_id", "m2"}});
  EXPECT_EQ(r.body["job"]["assigned_machine_id"], "m2");
  EXPECT_EQ(r.body["job"]["status"], "running");

  r = call("GET", "/queue/jobs/" + id + "/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"job", stored_job(id)}}));
  EXPECT_EQ(call("GET", "/queue/jobs/nope/status").body, err("Job not found"));
  EXPECT_EQ(call("GET", "/queue/jobs/" + id + "/x/status").status, 404);  // "/" never inside an id

  // two records with one id: deletion takes both, the folder goes, the others stay
  Json q = Json::parse(read(dir_ / "job_queue.json"));
  // The first record is `id`, as that job was made first, so the queue now holds it twice beside
  // `any`.
  q["jobs"].push_back(q["jobs"][0]);
  write(dir_ / "job_queue.json", q.dump());
  EXPECT_EQ(call("DELETE", "/queue/jobs/nope").body, err("Job not found"));
  r = call("DELETE", "/queue/jobs/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(dir_ / "jobs" / id));
  // One record is left, `any`; removing just the first match would leave two.
  EXPECT_EQ(Json::parse(read(dir_ / "job_queue.json"))["jobs"].size(), 1u);
  EXPECT_EQ(call("GET", "/queue/jobs/" + id + "/status").status, 404);
  // A job whose folder is already gone can still be deleted: the record is what counts.
  fs::remove_all(dir_ / "jobs" / any);
  EXPECT_EQ(call("DELETE", "/queue/jobs/" + any).body, (Json{{"ok", true}}));
}

TEST_F(QueueRoutes, DeletingAHandEditedIdKeepsTheStorage) {
  const std::string keep = make_job({});
  Json q = Json::parse(read(dir_ / "job_queue.json"));
  // Taken as folder names under jobs, ".." would mean the whole storage and the other two the jobs
  // folder itself. Creation makes no such ids, so they are written straight into the file.
  for (const char* bad : {"..", ".", "../jobs"}) q["jobs"].push_back({{"id", bad}, {"sheet_files", {"sheet_1.json"}}});
  write(dir_ / "job_queue.json", q.dump());
  // The slash in the third id is sent encoded, since a plain one would split the path. It is
  // decoded before the lookup, which is how the record "../jobs" is found.
  for (const char* bad : {"..", ".", "..%2Fjobs"}) {
    Reply r = call("DELETE", std::string("/queue/jobs/") + bad);
    EXPECT_EQ(r.status, 200) << bad;
  }
  // The three records go, yet settings.json and the other job's sheet below must still be there:
  // the deletion drops the record without removing a folder that is not the job's own.
  EXPECT_EQ(Json::parse(read(dir_ / "job_queue.json"))["jobs"].size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "settings.json"));
  EXPECT_TRUE(fs::exists(dir_ / "jobs" / keep / "sheet_1.json"));
}

TEST_F(QueueRoutes, LoadChoosesItsMachine) {
  // rule 2: the first configured suitable machine, which becomes active
  const std::string a = make_job({{"name", "Cut 3"}, {"suitable_machine_ids", Json::array({"m2", "m1"})}});
  // No body is sent, which means that the job is kept. m1 is active and suitable too, but m2
  // stands first in the job's list and wins.
  Reply r = call("POST", "/queue/jobs/" + a + "/load");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  Json job = stored_job(a);
  EXPECT_EQ(r.body, (Json{{"ok", true}, {"removed", false}, {"active_machine_id", "m2"}, {"sheet_count", 1}, {"job", job}}));
  EXPECT_EQ(job["assigned_machine_id"], "m2");
  EXPECT_EQ(job["status"], "assigned");
  EXPECT_EQ(job["error"], nullptr);
  EXPECT_EQ(active_id(), "m2");
  // The single sheet takes the job's name in place of its own "a". m2 has no override, so the
  // G-code is unchanged and carries none of the override keys.
  EXPECT_EQ(result(), Json::array({{{"name", "Cut 3"}, {"gcode", "G1 X1 S500\nG1 X2 S250"}, {"toolpath_svg", "<svg/>"}}}));
  r = call("POST", "/queue/jobs/" + a + "/load");  // again: the same, still assigned
  EXPECT_EQ(r.body["job"]["status"], "assigned");

  // rule 1: the assigned machine (override applied); rule 3: the active machine
  const std::string b = make_job({{"name", "B"}});
  // The stored id has outer spaces, as a hand edit might leave, and must still match m1. The old
  // error is there to be cleared by the load, the running status to be kept.
  edit_job(b, {{"assigned_machine_id", " m1 "}, {"status", "running"}, {"error", "x"}});
  // A `remove` of 0 counts as false.
  r = post("/queue/jobs/" + b + "/load", {{"remove", 0}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["active_machine_id"], "m1");
  EXPECT_EQ(r.body["job"]["status"], "running");
  EXPECT_EQ(r.body["job"]["error"], nullptr);
  // 500 and 250 times 1.2 give 600 and 300. The sheet also records the percentage applied, which
  // marks it as already prepared.
  EXPECT_EQ(result()[0]["gcode"], "G1 X1 S600\nG1 X2 S300");
  EXPECT_EQ(result()[0]["_fleet_override_pct"], 120.0);
  const std::string c = make_job({});
  settings(true, "m3");
  // The job has neither an assigned machine nor a list of suitable ones, so the active machine is
  // what remains.
  EXPECT_EQ(call("POST", "/queue/jobs/" + c + "/load").body["active_machine_id"], "m3");

  // refusals, in the order of the checks
  const std::string d = make_job({});
  // e and f are made while m2 is still configured, because creation drops suitable ids that no
  // machine has.
  const std::string e = make_job({{"suitable_machine_ids", Json::array({"m2", "m1"})}});
  edit_job(e, {{"assigned_machine_id", "gone"}});
  const std::string f = make_job({{"suitable_machine_ids", Json::array({"m2"})}});
  const std::string g = make_job({});
  fs::remove(dir_ / "jobs" / g / "sheet_1.json");
  // From here only m1 is configured, which leaves e assigned to a machine that does not exist and
  // f suitable only for one that is gone.
  settings(true, "m1", Json::array({kMachines[0]}));  // m2 leaves the settings
  const std::string queue_before = read(dir_ / "job_queue.json");
  // Lost sheets are reported before any machine is chosen. In e an assigned machine that is
  // missing ends the search, although m1 is in its suitable list. In f no suitable machine is
  // configured, so the active m1 is tried and then refused as unsuitable.
  const struct {
    std::string job;
    Json active;
    int status;
    const char* error;
  } refusals[] = {
      {"nope", "m1", 404, "Job not found"},
      {g, "m1", 404, "Job sheets were not found"},
      {e, "m1", 400, "No compatible machine available for this job"},
      {d, Json(Json::value_t::discarded), 400, "No compatible machine available for this job"},
      {d, "zz", 400, "No compatible machine available for this job"},
      {f, "m1", 400, "Job is not suitable for the selected machine"},
  };
  for (const auto& x : refusals) {
    settings(true, x.active, Json::array({kMachines[0]}));
    const std::string settings_before = read(dir_ / "settings.json");
    // Removal is asked for so that a refusal coming too late would show as a lost job.
    r = call("POST", "/queue/jobs/" + x.job + "/load", R"({"remove": true})");
    EXPECT_EQ(r.status, x.status) << x.error;
    EXPECT_EQ(r.body, err(x.error));
    EXPECT_EQ(read(dir_ / "settings.json"), settings_before);
  }
  EXPECT_EQ(read(dir_ / "job_queue.json"), queue_before);
}

TEST_F(QueueRoutes, LoadWithRemoval) {
  const std::string a = make_job({{"name", "Two"}, {"sheets", Json::array({sheet("x", "G0"), sheet("y", "G1")})}});
  const std::string other = make_job({});
  // The record now names a file that was not written. It is passed over and the two real sheets
  // load.
  edit_job(a, {{"sheet_files", {"sheet_1.json", "sheet_9.json", "sheet_2.json"}}});
  // The text "false" is not empty and so counts as true; only the value's kind decides, not the
  // word.
  Reply r = post("/queue/jobs/" + a + "/load", {{"remove", "false"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["removed"], true);
  EXPECT_EQ(r.body["sheet_count"], 2);
  EXPECT_EQ(r.body["job"]["id"], a);
  // The record has left the queue, but the reply still describes the job with the machine chosen
  // for it.
  EXPECT_EQ(r.body["job"]["assigned_machine_id"], "m1");
  EXPECT_EQ(stored_job(a), nullptr);
  EXPECT_NE(stored_job(other), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "jobs" / a));
  EXPECT_EQ(result()[0]["name"], "Two - 1");
  EXPECT_EQ(result()[1]["name"], "Two - 2");  // named by the sheets read
}

TEST_F(QueueRoutes, StartAndPrepare) {
  const std::string id = make_job({{"name", "Cut 3"}});
  // Each row is an assignment to put in the record and, for one of them, the sheets taken away.
  // The machine lookup is reached only when the job has an assignment and its sheets.
  const struct {
    Json assigned;
    bool drop_sheets;
    int status;
    const char* error;
  } refusals[] = {
      {nullptr, false, 400, "Job is not assigned to a machine"},
      {"   ", false, 400, "Job is not assigned to a machine"},
      {"m1", true, 404, "Job sheets were not found"},
      {"gone", false, 404, "Assigned machine was not found"},
  };
  EXPECT_EQ(call("POST", "/queue/jobs/nope/start").body, err("Job not found"));
  for (const auto& x : refusals) {
    edit_job(id, {{"assigned_machine_id", x.assigned}});
    const fs::path files = dir_ / "jobs" / id;
    // The folder is moved aside and brought back after the checks, so one job can serve all the
    // rows.
    if (x.drop_sheets) fs::rename(files, dir_ / "moved");
    const std::string settings_before = read(dir_ / "settings.json");
    const std::string queue_before = read(dir_ / "job_queue.json");
    Reply r = call("POST", "/queue/jobs/" + id + "/start");
    EXPECT_EQ(r.status, x.status);
    EXPECT_EQ(r.body, err(x.error));
    EXPECT_EQ(read(dir_ / "settings.json"), settings_before);
    EXPECT_EQ(read(dir_ / "job_queue.json"), queue_before);
    if (x.drop_sheets) fs::rename(dir_ / "moved", files);
  }
  // No refused start may have written a result, so the file does not exist yet.
  EXPECT_FALSE(fs::exists(project_store::parts_dir() / "gcode_result.json"));

  // Another machine is made active first, so that the switch to m1 below is the start's doing.
  settings(true, "m2");
  edit_job(id, {{"assigned_machine_id", "m1"}, {"error", "old"}});
  Reply r = call("POST", "/queue/jobs/" + id + "/start", "{oops");  // no body is read
  ASSERT_EQ(r.status, 200);
  Json job = stored_job(id);
  EXPECT_EQ(r.body, (Json{{"ok", true}, {"job", job}, {"redirect", "/execute"}}));
  // the job runs once a machine job of its sheets has started
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["started_at"], nullptr);
  EXPECT_EQ(job["error"], "old");
  EXPECT_EQ(active_id(), "m1");
  // The prepared result is kept whole as the measure for the repeated preparations below.
  const Json once = result();
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0]["name"], "Cut 3");
  EXPECT_EQ(once[0]["gcode"], "G1 X1 S600\nG1 X2 S300");
  EXPECT_EQ(once[0]["_fleet_override_pct"], 120.0);
  EXPECT_EQ(once[0]["_fleet_override_mode"], "power");

  // preparing again never compounds: start again, then prepare-active-run
  EXPECT_EQ(call("POST", "/queue/jobs/" + id + "/start").status, 200);
  r = call("POST", "/fleet/prepare-active-run");
  EXPECT_EQ(r.body, (Json{{"ok", true}, {"count", 1}, {"machine_id", "m1"}, {"machine_name", "Laser"},
                          {"power_override_pct", 120.0}}));
  // Equal to the first result. Scaling the prepared text once more would give S720 and S360.
  EXPECT_EQ(result(), once);
  // another machine starts from the job's own G-code, 100 % gives it back untouched
  settings(true, "m3");
  // The field is called power_override_pct, but it carries m3's feed percentage too. The S words
  // go back from 600 to 500, which shows that the start is the kept original and not the text
  // prepared for m1.
  EXPECT_EQ(call("POST", "/fleet/prepare-active-run").body["power_override_pct"], 50.0);
  EXPECT_EQ(result()[0]["gcode"], "G1 X1 S500\nG1 X2 S250");
  settings(true, "m2");
  EXPECT_EQ(call("POST", "/fleet/prepare-active-run").body["power_override_pct"], 100.0);
  EXPECT_EQ(result()[0]["gcode"], "G1 X1 S500\nG1 X2 S250");
  // At 100 % the sheet is an ordinary one again, without the marks of an override.
  EXPECT_FALSE(result()[0].contains("_fleet_override_pct"));

  // a prepared result queued again keeps the job's own G-code
  settings(true, "m1");
  EXPECT_EQ(call("POST", "/fleet/prepare-active-run").status, 200);
  ASSERT_EQ(result()[0]["gcode"], "G1 X1 S600\nG1 X2 S300");
  r = call("POST", "/queue/jobs");
  ASSERT_EQ(r.status, 201);
  const std::string again = r.body["job"]["id"];
  // The new job must store S500, not the S600 in the saved result.
  EXPECT_EQ(Json::parse(read(dir_ / "jobs" / again / "sheet_1.json"))["gcode"], "G1 X1 S500\nG1 X2 S250");
  edit_job(again, {{"assigned_machine_id", "m1"}});
  EXPECT_EQ(call("POST", "/queue/jobs/" + again + "/start").status, 200);
  // Had the scaled text been queued, this start would have given S720.
  EXPECT_EQ(result()[0]["gcode"], "G1 X1 S600\nG1 X2 S300");
}

TEST_F(QueueRoutes, PrepareActiveRunReplies) {
  // No active machine is the first thing checked, before the result is looked at.
  settings(true, Json(Json::value_t::discarded));
  EXPECT_EQ(call("POST", "/fleet/prepare-active-run").body, err("Active machine not configured"));
  settings(true, "m2");
  Reply r = call("POST", "/fleet/prepare-active-run");
  EXPECT_EQ(r.status, 400);
  // A missing result, an empty list and a value that is no list share this one message.
  EXPECT_EQ(r.body, err("No generated G-code sheets available"));
  set_result(Json::array());
  EXPECT_EQ(call("POST", "/fleet/prepare-active-run").body, err("No generated G-code sheets available"));
  set_result(Json{{"not", "a list"}});
  EXPECT_EQ(call("POST", "/fleet/prepare-active-run").body, err("No generated G-code sheets available"));
  settings(true, "m1");
  // The list is not empty, but its only element is no sheet, so there is nothing to apply m1's
  // override to. The message is a different one.
  set_result(Json::array({5}));
  EXPECT_EQ(call("POST", "/fleet/prepare-active-run").body, err("No valid sheet to prepare"));
  // at 100 % the list is stored again as it is
  settings(true, "m2");
  set_result(Json::array({sheet("a", "G1 S500\r\n"), 5}));
  r = call("POST", "/fleet/prepare-active-run");
  // The count is 2 because the number 5 is counted with the sheet: at 100 % the elements are not
  // sorted out, and the line ending \r\n stays too.
  EXPECT_EQ(r.body, (Json{{"ok", true}, {"count", 2}, {"machine_id", "m2"}, {"machine_name", "Router"},
                          {"power_override_pct", 100.0}}));
  EXPECT_EQ(result(), Json::array({sheet("a", "G1 S500\r\n"), 5}));
  write(project_store::parts_dir() / "gcode_result.json", "{broken");
  // An unreadable result is an error of its own and is not treated like a missing one.
  EXPECT_EQ(call("POST", "/fleet/prepare-active-run").status, 500);
}

TEST_F(QueueRoutes, LoadAndStartKeepWhatOthersChangedDuringTheirWait) {
  const std::string id = make_job({{"name", "Mine"}});
  edit_job(id, {{"assigned_machine_id", "m1"}});
  // Empty for now, and no record here has an empty id, so the callback below keeps all of them
  // until this is set.
  std::string doomed;
  // Another request's changes, made while the binding is updated.
  set_network_api(NetworkApi{[] { return DriverPtr(); }, [&](DriverPtr) {
                               // Stands in for a second request that rewrites the queue while load
                               // or start is waiting: it edits this job's note, adds a record and
                               // drops the job named in `doomed`. A route that wrote back the list
                               // it read earlier would undo all three.
                               Json q = Json::parse(read(dir_ / "job_queue.json"));
                               for (auto& j : q["jobs"])
                                 if (j["id"] == id) j["note"] = "edited meanwhile";
                               q["jobs"].push_back({{"id", "j-other"}, {"name", "Other"}});
                               Json kept = Json::array();
                               for (auto& j : q["jobs"])
                                 if (j["id"] != doomed) kept.push_back(j);
                               q["jobs"] = kept;
                               write(dir_ / "job_queue.json", q.dump());
                             }});
  Reply r = call("POST", "/queue/jobs/" + id + "/start");
  ASSERT_EQ(r.status, 200);
  // The note was changed after the start had begun, so it can be in the reply only if the record
  // was read again after the wait.
  EXPECT_EQ(r.body["job"]["note"], "edited meanwhile");
  EXPECT_NE(stored_job("j-other"), nullptr);

  r = post("/queue/jobs/" + id + "/load", {{"remove", false}});
  ASSERT_EQ(r.status, 200);
  // The job itself and two "j-other" records, one added during the start and one during the load.
  EXPECT_EQ(Json::parse(read(dir_ / "job_queue.json"))["jobs"].size(), 3u);

  // a job deleted meanwhile is not brought back
  doomed = id;
  // The job exists when the request begins and is gone after the wait, so the second lookup must
  // answer as for an unknown job.
  EXPECT_EQ(call("POST", "/queue/jobs/" + id + "/start").body, err("Job not found"));
  EXPECT_EQ(stored_job(id), nullptr);
}

TEST_F(QueueRoutes, BindingFailuresDoNotStopLoadOrStart) {
  // fleet mode on with a network machine nobody answers (and a baud that is no number, which
  // reads as the default): the binding's sync fails
  Json machines = kMachines;
  // The fourth argument below turns fleet mode on, which the other tests leave off, so that this
  // connection comes into play.
  machines[0]["connection"] = {{"type", "network"}, {"ip", "127.0.0.1"}, {"baud", "fast"}};
  settings(true, "m1", machines, true);
  const std::string id = make_job({});
  edit_job(id, {{"assigned_machine_id", "m1"}});
  // The reply must be a success although the sync failed: the queue and the result do not depend
  // on reaching the machine.
  EXPECT_EQ(call("POST", "/queue/jobs/" + id + "/load").status, 200);
  EXPECT_EQ(call("POST", "/queue/jobs/" + id + "/start").status, 200);
}

// The writers of the open project's G-code result wait for the project lock, so no project
// load and no G-code save comes between their read and their write; load and start replace
// the result the project held, so G-code work begun before them is disowned, but not the
// project itself, whose uploads go on.
TEST_F(QueueRoutes, ResultWritersHoldTheProjectLock) {
  const std::string id = make_job({{"name", "Q"}});
  edit_job(id, {{"assigned_machine_id", "m1"}});
  // A result unlike the job's own sheet, so a write made too early shows in the file.
  set_result(Json::array({sheet("p", "G1 X9 S100")}));
  const fs::path file = project_store::parts_dir() / "gcode_result.json";
  // `replaces` tells whether the route puts other work in place of the saved result, as load and
  // start do, or only prepares the same work for the active machine.
  const struct {
    std::string path;
    bool replaces;
  } writers[] = {{"/queue/jobs/" + id + "/load", true},
                 {"/queue/jobs/" + id + "/start", true},
                 {"/fleet/prepare-active-run", false}};
  for (const auto& w : writers) {
    SCOPED_TRACE(w.path);
    // Two separate counters: one disowns G-code work begun earlier, the other stands for the
    // project as a whole.
    const std::uint64_t generation = project_store::gcode_result_generation();
    const std::uint64_t project = project_store::project_generation();
    async::run_main([&]() -> async::Awaitable<void> {
      async::AsyncMutex& lock = part_import::part_files_mutex();
      // The lock should be free at this point. Trying instead of waiting turns a lock left held by
      // the previous round into a failure and not a hang.
      if (!lock.try_lock()) {
        ADD_FAILURE() << "the project lock is held";
        co_return;
      }
      const std::string before = read(file);
      http::Request req;
      req.method = "POST";
      req.path = req.raw_path = "/api" + w.path;
      req.headers.set("Host", "127.0.0.1");
      int status = 0;
      auto request = [](http::Server* server, http::Request* r, int* out) -> async::Awaitable<void> {
        *out = (co_await server->dispatch(*r)).status;
      };
      // The request runs as its own task and should come to rest at the lock that this coroutine
      // holds. The loop below gives it up to 100 times 10 ms, about a second, to answer wrongly
      // and stops early if it does.
      async::Task task = async::spawn(request(server_.get(), &req, &status));
      // Watched for a while: never long enough to fail correct code.
      for (int i = 0; i < 100 && status == 0; ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(status, 0) << "answered while the project lock was held";
      EXPECT_EQ(read(file), before);
      // The counter must not move before the lock is had, or work still running under the lock
      // would be disowned too soon.
      EXPECT_EQ(project_store::gcode_result_generation(), generation);
      // Released before the wait on the task, since the request can finish only once it gets the
      // lock.
      lock.unlock();
      co_await task.wait();
      EXPECT_EQ(status, 200);
    }());
    // The counter must move for load and start and must stay for prepare-active-run, so both
    // directions are checked.
    EXPECT_EQ(project_store::gcode_result_generation() != generation, w.replaces);
    EXPECT_EQ(project_store::project_generation(), project);
  }
}

}  // namespace
