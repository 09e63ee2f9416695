// G-code work of one open project never lands in the next: a new project, a load or an
// import while a G-code run of the old project is still going disowns that run, and result
// requests served after the replacement change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "platform/async/async.h"
#include "platform/dxf/dxf_fixtures.h"
#include "platform/http/http.h"
#include "support/multipart.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/gcode/gcode_jobs.h"
#include "views/NestApiView/model_import/model_import.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/ProjectApiView/ProjectApiView.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/fleet_routes.h"

using namespace views::NestApiView;
namespace fs = std::filesystem;
using async::Awaitable;

namespace {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
  void open() {
    std::lock_guard l(m);
    opened = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return opened; });
  }
};

Json sheets_named(const std::string& gcode) {
  return Json::array({Json{{"gcode", gcode}, {"toolpath_svg", ""}, {"name", "Sheet 1"}}});
}

class ProjectSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tv-project-switch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", (dir_ / "storage").c_str(), 1);
    _reset_gcode_jobs();
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(make_nest_api_bp());
    server_->add_group(views::ProjectApiView::make_project_api_bp());
    server_->add_group(views::FleetView::make_fleet_bp());
    // Project B, saved with a G-code result of its own.
    part_persistence::save_gcode_result(project_store::parts_dir().string(), sheets_named("B"));
    project_store::save_active_to_zip(dir_ / "b.tvl");
    project_store::empty_folder(project_store::active_dir());
    part_persistence::save_gcode_result(project_store::parts_dir().string(), sheets_named("A before"));
  }
  void TearDown() override {
    async::run_main([]() -> Awaitable<void> { co_await views::FleetView::reset_fleet_for_tests(); }());
    _set_gcode_job_endpoint({});
    model_import::reset();
    fs::remove_all(dir_);
  }

  // `form`: a multipart upload, else JSON.
  Awaitable<http::Response> call(std::string method, std::string path, std::string body = {}, bool form = false) {
    http::Request req;
    req.method = method;
    req.path = req.raw_path = path;
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", form ? multipart::content_type() : "application/json");
    co_return co_await server_->dispatch(req);
  }
  Awaitable<Json> call_json(std::string method, std::string path, std::string body = {}, int status = 200,
                            bool form = false) {
    http::Response r = co_await call(method, path, body, form);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    co_return Json::parse(r.body);
  }
  Awaitable<Json> poll(const std::string& id, const std::string& status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      Json s = co_await call_json("GET", "/api/gcode-job/" + id + "/status");
      if (s["status"] == status) co_return s;
      co_await async::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << id << " never became " << status;
    co_return Json();
  }
  // The request that replaces the open project the way `how` names.
  struct Replacement {
    std::string path;
    std::string body;
    bool form = false;
  };
  Replacement replacement(const std::string& how) {
    if (how == "new") return {"/api/project/new", "", false};
    if (how == "load") return {"/api/project/load", Json{{"path", (dir_ / "b.tvl").string()}}.dump(), false};
    return {"/api/project/import", upload_body(), true};
  }
  std::string upload_body() {
    std::ifstream in(dir_ / "b.tvl", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return multipart::body({{"file", "b.tvl", bytes}});
  }
  Json stored() { return part_persistence::load_gcode_result(project_store::parts_dir().string()); }
  void enable_job_queue() {
    std::ofstream(dir_ / "storage" / "settings.json")
        << Json{{"general_settings", {{"job_queue_enabled", true}}},
                {"machines_settings", {{"machines", Json::array({{{"id", "m1"}, {"name", "Laser"}}})},
                                       {"active_machine_id", "m1"}}}}
               .dump();
  }

  fs::path dir_;
  std::unique_ptr<http::Server> server_;
};

// A job of project A still running when B replaces it (or a queued job replaces its
// result) ends cancelled and leaves B's result alone; a job queued behind it never runs; a
// job started in B saves as usual.
TEST_F(ProjectSwitch, JobsOfTheReplacedProjectAreDisowned) {
  enable_job_queue();
  for (const std::string& how : std::vector<std::string>{"new", "load", "import", "queue"}) {
    SCOPED_TRACE(how);
    _reset_gcode_jobs();
    project_store::empty_folder(project_store::active_dir());
    part_persistence::save_gcode_result(project_store::parts_dir().string(), sheets_named("A before"));
    Gate gate;
    _set_gcode_job_endpoint([&](const Json& payload, const cancel::Token&) {
      if (payload["tag"] == "A") gate.wait();  // past its last cancellation check
      return GcodeReply{200, Json{{"sheets", sheets_named(payload["tag"])}}};
    });
    Json expected_b = how == "new" ? Json::array() : sheets_named("B");
    const std::string made = Json{{"sheets", sheets_named("Q")}}.dump();
    async::run_main([&]() -> Awaitable<void> {
      const Json job = co_await call_json("POST", "/api/queue/jobs", made, 201);
      const std::string running =
          (co_await call_json("POST", "/api/gcode-job/start", R"({"sheets": ["<svg/>"], "tag": "A"})"))["job_id"];
      const std::string queued =
          (co_await call_json("POST", "/api/gcode-job/start", R"({"sheets": ["<svg/>"], "tag": "A2"})"))["job_id"];
      const std::string queue_load = "/api/queue/jobs/" + job["job"]["id"].get<std::string>() + "/load";
      const Replacement swap = how == "queue" ? Replacement{queue_load} : replacement(how);
      co_await call_json("POST", swap.path, swap.body, 200, swap.form);
      if (how == "queue") expected_b = stored();  // the job's sheets, named for it
      Json q = co_await call_json("GET", "/api/gcode-job/" + queued + "/status");
      EXPECT_EQ(q["status"], "cancelled");
      EXPECT_TRUE(q["started_at"].is_null());
      EXPECT_EQ((co_await call_json("GET", "/api/gcode-job/" + running + "/status"))["status"], "cancelling");
      gate.open();
      co_await poll(running, "cancelled");
      EXPECT_EQ(stored(), expected_b);
      Json r = co_await call_json("GET", "/api/gcode-job/" + running + "/result", "", 409);
      EXPECT_EQ(r["error"], "Job was cancelled");

      const std::string own =
          (co_await call_json("POST", "/api/gcode-job/start", R"({"sheets": ["<svg/>"], "tag": "B2"})"))["job_id"];
      co_await poll(own, "completed");
      EXPECT_EQ(stored(), sheets_named("B2"));
    }());
  }
}

// A direct generation, a posted result and a clear made for the open project, served once
// another project replaced it (while they generated or waited for the project lock), answer
// 409 and leave the new project's result alone; with the project kept they do their work.
TEST_F(ProjectSwitch, ResultRequestsOfTheReplacedProjectChangeNothing) {
  const std::string sheet =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 20 20\"><path d=\"M2 2 h10 v10 h-10 Z\"/></svg>";
  const struct {
    const char* method;
    const char* path;
    std::string body;
    const char* error;
  } requests[] = {
      {"POST", "/api/gcode", Json{{"sheets", Json::array({sheet})}}.dump(),
       "The open project was replaced while its G-code was generated: the result was not saved"},
      {"POST", "/api/gcode-result", Json{{"sheets", sheets_named("A")}}.dump(),
       "The open project was replaced before this request was served: its G-code result was not changed"},
      {"DELETE", "/api/gcode-result", "",
       "The open project was replaced before this request was served: its G-code result was not changed"},
  };
  for (const auto& q : requests) {
    SCOPED_TRACE(std::string(q.method) + " " + q.path);
    async::run_main([&]() -> Awaitable<void> {
      async::AsyncMutex& lock = part_import::part_files_mutex();
      if (!lock.try_lock()) {
        ADD_FAILURE() << "the project lock is held";
        co_return;
      }
      http::Response reply;
      auto request = [](auto* self, std::string m, std::string path, std::string b,
                        http::Response* out) -> Awaitable<void> { *out = co_await self->call(m, path, b); };
      async::Task task = async::spawn(request(this, q.method, q.path, q.body, &reply));
      // Lets the handler start: it notes the project before its first wait.
      for (int i = 0; i < 10; ++i) co_await async::sleep_for(std::chrono::milliseconds(1));
      // What a load does under the project lock.
      part_persistence::save_gcode_result(project_store::parts_dir().string(), sheets_named("B"));
      project_store::open_project_replaced();
      lock.unlock();
      co_await task.wait();
      EXPECT_EQ(reply.status, 409) << reply.body;
      EXPECT_EQ(Json::parse(reply.body), (Json{{"error", q.error}}));
      EXPECT_EQ(stored(), sheets_named("B"));

      co_await call_json(q.method, q.path, q.body);
      EXPECT_NE(stored(), sheets_named("B"));
    }());
  }
}

// An upload still converting when the project is emptied or replaced finishes into the
// project it was made for: the next project gets none of its files, and a part file of the
// same name there keeps its own bytes.
TEST_F(ProjectSwitch, UploadsFinishBeforeTheProjectIsReplaced) {
  const fs::path parts = project_store::parts_dir();
  project_store::empty_folder(project_store::active_dir());
  fs::create_directories(parts);
  std::ofstream(parts / "b.dxf", std::ios::binary) << "B's own drawing";
  project_store::save_active_to_zip(dir_ / "b.tvl");
  std::atomic<bool> converting{false};
  Gate gate;
  model_import::Converters c;
  c.is_step_upload_enabled = [] { return true; };
  c.convert_step_to_dxf = [&](const fs::path&, const fs::path& out, const cancel::Token&) {
    converting = true;
    gate.wait();
    std::ofstream(out, std::ios::binary) << dxf_fixture::drawing({dxf_fixture::rect(0, 0, 2, 1)});
  };
  model_import::install(std::move(c));
  for (const std::string& how : std::vector<std::string>{"new", "load", "import"}) {
    SCOPED_TRACE(how);
    project_store::empty_folder(project_store::active_dir());
    converting = false;
    gate.opened = false;
    http::Response upload, replaced;
    async::run_main([&]() -> Awaitable<void> {
      auto send = [](auto* self, std::string path, std::string body, bool form,
                     http::Response* out) -> Awaitable<void> { *out = co_await self->call("POST", path, body, form); };
      async::Task up = async::spawn(
          send(this, "/api/upload", multipart::body({{"files", "b.step", "ISO-10303-21;"}}), true, &upload));
      for (int i = 0; i < 3000 && !converting; ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(converting);
      const Replacement r = replacement(how);
      async::Task swap = async::spawn(send(this, r.path, r.body, r.form, &replaced));
      co_await async::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(swap.done()) << "the project was replaced under a converting upload";
      gate.open();
      co_await up.wait();
      co_await swap.wait();
    }());
    EXPECT_EQ(upload.status, 200) << upload.body;
    EXPECT_EQ(replaced.status, 200) << replaced.body;
    std::set<std::string> files;
    std::error_code ec;  // a new project has no parts folder yet
    for (fs::directory_iterator it(parts, ec), end; !ec && it != end; it.increment(ec))
      files.insert(it->path().filename().string());
    if (how == "new") {
      EXPECT_EQ(files, std::set<std::string>());
    } else {
      EXPECT_EQ(files, std::set<std::string>{"b.dxf"});
      std::ifstream in(parts / "b.dxf", std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "B's own drawing");
    }
  }
}

// A queued job loaded or started replaces the G-code result, not the project: an upload
// still converting meanwhile adds its parts, and a save made meanwhile waits for it and
// holds every part file with its record.
TEST_F(ProjectSwitch, AQueuedJobLeavesUploadsAlone) {
  enable_job_queue();
  std::atomic<bool> converting{false};
  Gate gate;
  model_import::Converters c;
  c.is_step_upload_enabled = [] { return true; };
  c.convert_step_to_dxf = [&](const fs::path&, const fs::path& out, const cancel::Token&) {
    converting = true;
    gate.wait();
    std::ofstream(out, std::ios::binary) << dxf_fixture::drawing({dxf_fixture::rect(0, 0, 2, 1)});
  };
  model_import::install(std::move(c));
  const fs::path saved = dir_ / "saved.tvl";
  const std::string load = Json{{"path", saved.string()}}.dump();  // the save's body and the load's
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 9 9\"><path d=\"M0 0 L9 0 L9 9 Z\"/></svg>";
  const std::string upload_form = multipart::body({{"files", "a.svg", svg}, {"files", "b.step", "ISO-10303-21;"}});
  http::Response upload, save;
  async::run_main([&]() -> Awaitable<void> {
    const std::string new_job = Json{{"sheets", sheets_named("Q")}}.dump();
    const Json made = co_await call_json("POST", "/api/queue/jobs", new_job, 201);
    const std::string job = made["job"]["id"];
    auto send = [](auto* self, std::string path, std::string body, bool form,
                   http::Response* out) -> Awaitable<void> { *out = co_await self->call("POST", path, body, form); };
    async::Task up = async::spawn(send(this, "/api/upload", upload_form, true, &upload));
    for (int i = 0; i < 3000 && !converting; ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(converting);
    const std::uint64_t project = project_store::project_generation();
    co_await call_json("POST", "/api/queue/jobs/" + job + "/load");
    co_await call_json("POST", "/api/queue/jobs/" + job + "/start");
    EXPECT_EQ(project_store::project_generation(), project);
    async::Task packing = async::spawn(send(this, "/api/project/save", load, false, &save));
    co_await async::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(packing.done()) << "saved while an upload stored its files";
    gate.open();
    co_await up.wait();
    co_await packing.wait();
  }());
  ASSERT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(save.status, 200) << save.body;
  Json parts = part_persistence::load_parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["filename"], "a.svg");
  EXPECT_EQ(parts[1]["filename"], "b.dxf");
  Json result = stored();
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["gcode"], "Q");
  // The saved project, opened again, holds the parts with their records and no stray file.
  project_store::empty_folder(project_store::active_dir());
  async::run_main([&]() -> Awaitable<void> { co_await call_json("POST", "/api/project/load", load); }());
  EXPECT_EQ(part_persistence::load_parts(), parts);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(project_store::parts_dir())) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"a.svg", "b.step", "b.dxf", "gcode_result.json"}));
}

}  // namespace
