// A started queue job follows only the machine jobs that run one of its sheets' programs, on a
// serial fleet machine (the GRBL fake on a pseudo-terminal) and on a network one (the grblHAL
// fake): done, stopped, failed, other jobs on the machine, a job of several sheets and one run
// again, runs the machine refuses, a second queue job on a busy machine, a sheet stored on the
// card and run from there; and the fleet status shows the machine's own state meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fakes/grbl/fake_grbl.h"
#include "fakes/grblhal/fake_grblhal.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutNetworkView/grblhal_driver.h"
#include "views/CutNetworkView/network_driver.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/FleetView/connection_context.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/fleet_routes.h"
#include "views/FleetView/queue_fixture.h"
#include "views/FleetView/queue_runs.h"
#include "views/ProjectApiView/ProjectApiView.h"

using namespace views::FleetView;
namespace cnv = views::CutNetworkView;
namespace csv = views::CutSerialView;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace queue_fixture;

namespace {

struct Reply {
  int status = 0;
  Json body;
};

Json program(int moves) {
  Json lines = Json::array();
  for (int i = 0; i < moves; ++i) lines.push_back("G1 X" + std::to_string(i % 50) + " F3000");
  return lines;
}
std::string text_of(const Json& lines) {
  std::string t;
  for (const auto& l : lines) t += l.get<std::string>() + "\n";
  return t;
}

class QueueRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_storage("tv-queue-runs-");
    csv::reset_for_tests();
    cnv::reset_timings_and_ports();
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(make_fleet_bp());
    server_->add_group(csv::make_cut_serial_bp());
    server_->add_group(cnv::make_cut_network_bp());
    server_->add_group(views::ProjectApiView::make_project_api_bp());
  }
  void TearDown() override {
    async::run_main([]() -> async::Awaitable<void> {
      if (auto d = cnv::_active_driver()) co_await d->close_link();
      cnv::_active_driver() = nullptr;
      co_await reset_fleet_for_tests();
    }());
    csv::reset_for_tests();
    cnv::reset_timings_and_ports();
    set_fleet_context_builder(nullptr);
    fs::remove_all(dir_);
  }
  void settings(const Json& machine) {
    write(dir_ / "settings.json",
          Json{{"general_settings", {{"fleet_mode_enabled", true}, {"job_queue_enabled", true}, {"startup_auto_connect", true}}},
               {"machines_settings", {{"machines", Json::array({machine})}, {"active_machine_id", machine["id"]}}}}
              .dump());
  }
  async::Awaitable<Reply> call(std::string method, std::string path, Json body = nullptr) {
    http::Request req;
    req.method = method;
    req.path = req.raw_path = path;
    req.headers.set("Host", "127.0.0.1");
    if (!body.is_null()) {
      req.headers.set("Content-Type", "application/json");
      req.body = body.dump();
    }
    http::Response r = co_await server_->dispatch(req);
    Reply out{r.status, nullptr};
    try {
      out.body = Json::parse(r.body);
    } catch (...) {
    }
    co_return out;
  }
  // A queue job of the given sheets, assigned to the machine and started on it.
  async::Awaitable<std::string> started_job(std::string name, Json sheets, std::string machine_id) {
    Json body{{"name", name}, {"sheets", sheets}};
    Reply r = co_await call("POST", "/api/queue/jobs", body);
    EXPECT_EQ(r.status, 201) << r.body.dump();
    const std::string id = r.body["job"]["id"];
    body = Json{{"machine_id", machine_id}};
    r = co_await call("POST", "/api/queue/jobs/" + id + "/assign", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    r = co_await call("POST", "/api/queue/jobs/" + id + "/start");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    co_return id;
  }
  async::Awaitable<Json> job(std::string id) {
    co_await _queue_runs_written();
    Reply r = co_await call("GET", "/api/queue/jobs/" + id + "/status");
    co_return r.body["job"];
  }
  // The job once `pred` holds for it (or after 15 s).
  async::Awaitable<Json> job_when(std::string id, std::function<bool(const Json&)> pred) {
    Json j;
    for (int i = 0; i < 1500; ++i) {
      j = co_await job(id);
      if (pred(j)) break;
      co_await async::sleep_for(10ms);
    }
    co_return j;
  }
  async::Awaitable<Json> machine_status() {
    Reply r = co_await call("GET", "/api/fleet/status");
    co_return r.body["machines"][0];
  }
  void run(std::function<async::Awaitable<void>()> body) {
    auto main = [&]() -> async::Awaitable<void> { co_await body(); };
    async::run_main(main());
  }
  static std::function<bool(const Json&)> status_is(std::string s) {
    return [s](const Json& j) { return j["status"] == s; };
  }
  static Json sheet(const std::string& name, const Json& lines) { return Json{{"name", name}, {"gcode", text_of(lines)}}; }
  static Json one_sheet(const Json& lines) { return Json::array({sheet("s", lines)}); }

  fs::path dir_;
  std::unique_ptr<http::Server> server_;
};

// ---- a serial fleet machine -----------------------------------------------------------------

class SerialQueueRuns : public QueueRuns {
 protected:
  void SetUp() override {
    QueueRuns::SetUp();
    fake_grbl::Options fo;
    fo.reply_delay = 2ms;
    fo.buffer_field = true;
    fake_ = std::make_unique<fake_grbl::FakeGrbl>(fo);
    auto& t = csv::timings();
    t.read_timeout = 20ms;
    t.status_poll = 50ms;
    settings(Json{{"id", "s1"}, {"name", "Diode"}, {"connection", {{"type", "serial"}, {"port", fake_->device()}}}});
  }
  void TearDown() override {
    QueueRuns::TearDown();
    fake_.reset();
  }
  async::Awaitable<void> connect() {
    Json body{{"port", fake_->device()}, {"baud", 115200}};
    Reply r = co_await call("POST", "/api/serial/connect", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
  }
  async::Awaitable<Reply> run_file(Json lines, std::string label) {
    Json body{{"lines", lines}};
    if (!label.empty()) body["job_label"] = label;
    co_return co_await call("POST", "/api/serial/run-file", body);
  }
  // Runs `lines` to their end on machine s1, and a moment more for the queue's write.
  async::Awaitable<void> run_to_end(Json lines, std::string label) {
    Reply r = co_await run_file(std::move(lines), std::move(label));
    EXPECT_EQ(r.status, 200);
    for (int i = 0; i < 500 && csv::get_fleet_serial_snapshot("s1").value_or(Json())["job_running"] != false; ++i)
      co_await async::sleep_for(5ms);
    co_await async::sleep_for(100ms);
  }
  async::Awaitable<void> stop_when_lines(std::size_t n) {
    for (int i = 0; i < 1000 && fake_->line_count() < n; ++i) co_await async::sleep_for(5ms);
    Json body{{"action", "stop"}};
    Reply r = co_await call("POST", "/api/project/job-control", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
  }
  std::unique_ptr<fake_grbl::FakeGrbl> fake_;
};

TEST_F(SerialQueueRuns, AStartedJobTakesTheEndOfItsRun) {
  run([&]() -> async::Awaitable<void> {
    co_await connect();

    // run to its end: done, and the fleet shows the idle machine, with no job
    std::string id = co_await started_job("Plate", one_sheet(program(30)), "s1");
    EXPECT_EQ((co_await job(id))["status"], "assigned");  // nothing runs yet
    Reply r = co_await run_file(program(30), "Plate");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    Json j = co_await job_when(id, status_is("done"));
    EXPECT_EQ(j["status"], "done");
    EXPECT_TRUE(j["finished_at"].is_number_integer());
    EXPECT_TRUE(j["started_at"].is_number_integer());
    EXPECT_GE(j["finished_at"].get<int64_t>(), j["started_at"].get<int64_t>());
    EXPECT_TRUE(j["error"].is_null());
    Json m = co_await machine_status();
    EXPECT_EQ(m["state"], "Idle");
    EXPECT_TRUE(m["current_job"].is_null());

    // stopped mid-run: cancelled
    id = co_await started_job("Long", one_sheet(program(400)), "s1");
    r = co_await run_file(program(400), "Long");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    co_await stop_when_lines(20);
    j = co_await job_when(id, status_is("cancelled"));
    EXPECT_EQ(j["status"], "cancelled");
    EXPECT_TRUE(j["finished_at"].is_number_integer());
    m = co_await machine_status();
    EXPECT_NE(m["state"], "Run");
    EXPECT_TRUE(m["current_job"].is_null());

    // a line lost on the wire, proved by the controller's reports: failed, saying why
    id = co_await started_job("Lossy", one_sheet(program(12)), "s1");
    // the stop's "M5" is the first line since its reset: the job's 5th goes missing
    for (int i = 0; i < 400 && (fake_->lines().empty() || fake_->lines().back() != "M5"); ++i)
      co_await async::sleep_for(5ms);
    fake_->lose_line(6);
    r = co_await run_file(program(12), "");  // unnamed: the open project's program
    EXPECT_EQ(r.status, 200) << r.body.dump();
    j = co_await job_when(id, status_is("failed"));
    EXPECT_EQ(j["status"], "failed");
    EXPECT_EQ(j["error"].get<std::string>().rfind("Job failed", 0), 0u) << j["error"];
  });
}

TEST_F(SerialQueueRuns, SheetsOtherJobsAndARunAgain) {
  run([&]() -> async::Awaitable<void> {
    co_await connect();
    const Json two = Json::array({sheet("a", program(10)), sheet("b", program(200))});
    const std::string id = co_await started_job("Two", two, "s1");

    Json j;
    // jobs of other programs on the machine are not the queue job's, whatever their name
    co_await run_to_end(program(5), "Other");
    co_await run_to_end(program(6), "Two - 1");
    j = co_await job(id);
    EXPECT_EQ(j["status"], "assigned");

    // its first sheet done: the second is still to run
    co_await run_to_end(program(10), "Two - 1");
    j = co_await job(id);
    EXPECT_EQ(j["status"], "running");

    // the second stopped, then run again to its end
    Reply r = co_await run_file(program(200), "Two - 2");
    EXPECT_EQ(r.status, 200);
    co_await stop_when_lines(fake_->line_count() + 10);
    j = co_await job_when(id, status_is("cancelled"));
    EXPECT_EQ(j["status"], "cancelled");
    r = co_await run_file(program(200), "Two - 2");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    j = co_await job(id);
    EXPECT_EQ(j["status"], "running");
    EXPECT_TRUE(j["finished_at"].is_null());
    j = co_await job_when(id, status_is("done"));
    EXPECT_EQ(j["status"], "done");

    // a job left between its sheets by the start of another on the machine: cancelled
    const std::string three = co_await started_job("Three", two, "s1");
    co_await run_to_end(program(10), "Three - 1");
    EXPECT_EQ((co_await job(three))["status"], "running");
    co_await started_job("Four", one_sheet(program(3)), "s1");
    j = co_await job(three);
    EXPECT_EQ(j["status"], "cancelled");
    EXPECT_EQ(j["error"], "Another queue job was started on this machine");
    EXPECT_EQ((co_await job(id))["status"], "done");
  });
}

// Runs the machine refuses change nothing; a second queue job on a busy machine is refused;
// the end of a machine job is its own queue job's, also when two jobs' sheets have one name.
TEST_F(SerialQueueRuns, RefusedRunsAndABusyMachine) {
  run([&]() -> async::Awaitable<void> {
    // not connected: the run is refused and the job waits as it was
    const std::string a = co_await started_job("Q5", one_sheet(program(20)), "s1");
    Reply r = co_await run_file(program(20), "Q5");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"], "Not connected");
    Json j = co_await job(a);
    EXPECT_EQ(j["status"], "assigned");
    EXPECT_TRUE(j["started_at"].is_null());

    co_await connect();
    co_await run_to_end(program(20), "Q5");
    EXPECT_EQ((co_await job_when(a, status_is("done")))["status"], "done");

    // another job runs: a queue start there is refused, and so is a run of the done sheet
    r = co_await run_file(program(400), "Other");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    Json body{{"name", "Q5"}, {"sheets", one_sheet(program(25))}};
    r = co_await call("POST", "/api/queue/jobs", body);
    const std::string b = r.body["job"]["id"];
    body = Json{{"machine_id", "s1"}};
    co_await call("POST", "/api/queue/jobs/" + b + "/assign", body);
    r = co_await call("POST", "/api/queue/jobs/" + b + "/start");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"], "Diode is running a job: start this one when it has ended.");
    r = co_await run_file(program(20), "Q5");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body["error"], "Job already running");
    co_await stop_when_lines(fake_->line_count() + 10);
    for (int i = 0; i < 500 && csv::get_fleet_serial_snapshot("s1").value_or(Json())["job_running"] != false; ++i)
      co_await async::sleep_for(5ms);
    EXPECT_EQ((co_await job(a))["status"], "done");
    EXPECT_EQ((co_await job(b))["status"], "assigned");

    // both named Q5, b started last: a's sheet run again is no longer followed, b's is b's
    r = co_await call("POST", "/api/queue/jobs/" + b + "/start");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    co_await run_to_end(program(20), "Q5");
    EXPECT_EQ((co_await job(a))["status"], "done");
    EXPECT_EQ((co_await job(b))["status"], "assigned");
    r = co_await run_file(program(25), "Q5");
    EXPECT_EQ(r.status, 200);
    j = co_await job_when(b, status_is("done"));
    EXPECT_EQ(j["status"], "done");
  });
}

// ---- a network fleet machine ------------------------------------------------------------------

class NetworkQueueRuns : public QueueRuns {
 protected:
  void SetUp() override {
    QueueRuns::SetUp();
    fake_grblhal::Options fo;
    fo.planner_blocks = 4;
    fo.move_ms = 5ms;
    fake_ = std::make_unique<fake_grblhal::FakeGrblHal>(fo);
    cnv::ports().telnet = static_cast<uint16_t>(fake_->port());
    cnv::grblhal_timings().identify_window = 30ms;
    auto& t = fleet_timings();
    t.mirror_wait = 30ms;
    t.cycle_wait = 40ms;
    t.after_connect = 5ms;
    t.after_poll = 20ms;
    settings(Json{{"id", "m1"}, {"name", "Laser"}, {"auto_connect", false},
                  {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"protocol", "grblhal"}}}});
  }
  void TearDown() override {
    QueueRuns::TearDown();
    fake_.reset();
  }
  async::Awaitable<void> connect() {
    Json body{{"ip", "127.0.0.1"}, {"protocol", "grblhal"}};
    Reply r = co_await call("POST", "/api/network/connect", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
  }
  async::Awaitable<Reply> stream(Json lines, std::string label) {
    Json body{{"gcode", text_of(lines)}, {"job_label", label}};
    co_return co_await call("POST", "/api/network/stream-run", body);
  }
  std::unique_ptr<fake_grblhal::FakeGrblHal> fake_;
};

// A sheet only stored on the card cuts nothing: the job waits, and the card run of its file
// is followed. A start the driver refuses while another job runs leaves the job as it was.
TEST_F(NetworkQueueRuns, ACardSheetRunsFromItsFileAndARefusedStartChangesNothing) {
  run([&]() -> async::Awaitable<void> {
    co_await connect();
    const std::string id = co_await started_job("Card", one_sheet(program(5)), "m1");
    Json body{{"gcode", text_of(program(5))}, {"job_label", "Card"}, {"filename", "card.nc"}, {"run", false}};
    Reply r = co_await call("POST", "/api/network/upload-run", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    Json j = co_await job(id);
    EXPECT_EQ(j["status"], "assigned");
    body = Json{{"filename", "card.nc"}};
    r = co_await call("POST", "/api/network/sd/run", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    j = co_await job_when(id, status_is("done"));
    EXPECT_EQ(j["status"], "done");
    EXPECT_TRUE(j["started_at"].is_number_integer());

    // another program stored under that name: its run is no queue job's
    body = Json{{"gcode", text_of(program(7))}, {"filename", "card.nc"}, {"run", false}};
    r = co_await call("POST", "/api/network/upload-run", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    fake_->set_planner(4, 30ms);
    r = co_await stream(program(200), "Other");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    // a run of the done sheet while that job runs: refused, and the job stays done
    r = co_await stream(program(5), "Card");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], "Job already running");
    body = Json{{"action", "stop"}};
    r = co_await call("POST", "/api/project/job-control", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    auto idle = [&]() -> async::Awaitable<void> {
      for (int i = 0; i < 1000 && cnv::_active_driver() && cnv::_active_driver()->job_running(); ++i)
        co_await async::sleep_for(5ms);
    };
    co_await idle();
    fake_->set_planner(4, 5ms);
    body = Json{{"filename", "card.nc"}};
    r = co_await call("POST", "/api/network/sd/run", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    co_await idle();
    j = co_await job(id);
    EXPECT_EQ(j["status"], "done");
    EXPECT_TRUE(j["error"].is_null());
  });
}

TEST_F(NetworkQueueRuns, AStartedJobTakesTheEndOfItsRun) {
  run([&]() -> async::Awaitable<void> {
    co_await connect();

    // streamed to its end: done; the fleet shows the idle machine
    std::string id = co_await started_job("Net", one_sheet(program(20)), "m1");
    Reply r = co_await stream(program(20), "Net");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    Json j = co_await job_when(id, status_is("done"));
    EXPECT_EQ(j["status"], "done");
    EXPECT_TRUE(j["error"].is_null());
    EXPECT_TRUE(j["finished_at"].is_number_integer());
    Json m = co_await machine_status();
    EXPECT_EQ(m["state"], "Idle");
    EXPECT_TRUE(m["current_job"].is_null());

    // stopped mid-run: cancelled
    fake_->set_planner(4, 30ms);
    id = co_await started_job("Stopped", one_sheet(program(200)), "m1");
    r = co_await stream(program(200), "Stopped");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    for (int i = 0; i < 1000 && fake_->blocks_done() < 3; ++i) co_await async::sleep_for(5ms);
    Json body{{"action", "stop"}};
    r = co_await call("POST", "/api/project/job-control", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    j = co_await job_when(id, status_is("cancelled"));
    EXPECT_EQ(j["status"], "cancelled");
    m = co_await machine_status();
    EXPECT_TRUE(m["current_job"].is_null());

    // a card run that never starts: failed, with the driver's word
    fake_grblhal::RunScript never;
    never.never_starts = true;
    fake_->set_run_script(never);
    cnv::timings().monitor_run_timeout_s = 0.5;
    id = co_await started_job("Card", one_sheet(program(5)), "m1");
    body = Json{{"gcode", text_of(program(5))}, {"job_label", "Card"}, {"filename", "card.nc"}};
    r = co_await call("POST", "/api/network/upload-run", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    j = co_await job_when(id, status_is("failed"));
    EXPECT_EQ(j["status"], "failed");
    EXPECT_EQ(j["error"].get<std::string>().rfind("error: SD run did not start", 0), 0u) << j["error"];
  });
}

TEST_F(NetworkQueueRuns, ADroppedMachineIsNeverShownRunning) {
  fake_->set_status("<Run|MPos:0,0,0|SD:40,job.nc>");
  run([&]() -> async::Awaitable<void> {
    const std::string id = co_await started_job("Net", one_sheet(program(3)), "m1");
    co_await connect();
    Json m;
    const Json ask{{"command", "?"}};
    for (int i = 0; i < 300; ++i) {
      co_await call("POST", "/api/network/send", ask);
      m = co_await machine_status();
      if (m["state"] == "Run") break;
      co_await async::sleep_for(10ms);
    }
    EXPECT_EQ(m["state"], "Run");
    // the monitor has mirrored the running machine, and its next look is far off: the
    // status must not wait for it
    co_await async::sleep_for(100ms);
    fleet_timings().mirror_wait = 20s;
    co_await async::sleep_for(100ms);
    DriverPtr d = cnv::_active_driver();
    fake_->hang_up();
    for (int i = 0; i < 500 && d && d->connected; ++i) co_await async::sleep_for(5ms);
    m = co_await machine_status();
    EXPECT_EQ(m["connected"], false);
    EXPECT_EQ(m["state"], "Disconnected");
    EXPECT_EQ(m["current_job"], "Net");  // the job waiting for it
    const Json j = co_await job(id);
    EXPECT_EQ(j["status"], "assigned");  // no run of it started
  });
}

}  // namespace
