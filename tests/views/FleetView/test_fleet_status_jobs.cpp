// The fleet status's job rules: the running and waiting queue jobs of a machine, its own
// state whatever the queue says, and the runtime label of a busy machine.
// The machine's status comes from a connected driver handed out as the network API's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/async/async.h"
#include "views/CutNetworkView/network_driver.h"
#include "views/FleetView/connection_context.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/fleet_routes.h"

using namespace views::FleetView;
namespace fs = std::filesystem;

namespace {

struct StillDriver : views::CutNetworkView::NetworkDriver {
  explicit StillDriver(Json info) : NetworkDriver(std::move(info)) {}
  async::Awaitable<void> connect() override { co_return; }
  async::Awaitable<void> disconnect() override {
    connected = false;
    co_return;
  }
  async::Awaitable<void> send_command(std::string) override { co_return; }
};

class FleetStatusJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-fleet-jobs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    const Json m1 = {{"id", "m1"}, {"name", "Laser"}, {"auto_connect", false},
                     {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"protocol", "grblhal"}}}};
    std::ofstream(dir_ / "settings.json")
        << Json{{"general_settings", {{"fleet_mode_enabled", true}, {"startup_auto_connect", false}}},
                {"machines_settings", {{"machines", Json::array({m1})}, {"active_machine_id", "m1"}}}}
               .dump();
    driver_ = std::make_shared<StillDriver>(Json{{"ip", "127.0.0.1"}, {"protocol", "grblhal"}});
    driver_->connected = true;
    set_network_api(NetworkApi{[this] { return driver_; }, [](DriverPtr) {}});
  }
  void TearDown() override {
    async::run_main([]() -> async::Awaitable<void> { co_await reset_fleet_for_tests(); }());
    fs::remove_all(dir_);
  }
  Json status_of_m1() {
    return async::run_main_value([]() -> async::Awaitable<Json> { co_return co_await fleet_status(); }())["machines"][0];
  }
  std::shared_ptr<StillDriver> driver_;
  fs::path dir_;
};

Json job(const char* name, const Json& machine, const char* status) {
  Json j{{"assigned_machine_id", machine}, {"status", status}};
  if (name) j["name"] = name;
  return j;
}

TEST_F(FleetStatusJobs, RunningAndWaitingJobsAndTheLabel) {
  struct Case {
    const char* word;
    double pct;
    bool job;  // the driver runs a job
    Json jobs;
    const char* label;
    const char* state;
    Json current;
  } cases[] = {
      // the state is the machine's own: a running queue job names the job of an idle
      // machine, never makes it busy
      {"Idle", 0, false, Json::array({job("R", "m1", "running")}), nullptr, "Idle", "R"},
      {"Idle", 0, false, Json::array({job("R", "m1", "running")}), "L", "Idle", "R"},
      {"", 0, false, Json::array({job("R", "m1", "running")}), "L", "Idle", "R"},
      // other states stay; a not-busy machine names its job, never the label
      {"Alarm", 0, false, Json::array({job("R", "m1", "running")}), "L", "Alarm", "R"},
      {"Hold", 0, false, Json::array({job("R", "m1", "running")}), "L", "Hold", "L"},
      {"Idle", 0, false, Json::array({job("Q", "m1", "queued")}), "L", "Idle", "Q"},
      {"Idle", 12.5, true, Json::array({job("Q", "m1", "queued")}), "L", "Idle", "L"},
      // a finished job's progress leaves the idle machine not busy
      {"Idle", 100, false, Json::array({job("Q", "m1", "queued")}), "L", "Idle", "Q"},
      // exact statuses and ids; the first stored job of a kind
      {"Idle", 0, false, Json::array({job("Cap", "m1", "Running"), job("Q", "m1", "queued")}), nullptr, "Idle", "Q"},
      {"Idle", 0, false, Json::array({job("Cap", "m1", "Assigned")}), nullptr, "Idle", nullptr},
      {"Idle", 0, false, Json::array({job("R1", "m1", "running"), job("R2", "m1", "running")}), nullptr, "Idle", "R1"},
      {"Idle", 0, false, Json::array({job("A", "m1", "assigned"), job("Q", "m1", "queued")}), nullptr, "Idle", "A"},
      {"Idle", 0, false, Json::array({job("O", "m2", "assigned"), job("T", " m1 ", "queued")}), nullptr, "Idle", nullptr},
      // a running job without a name hides the waiting one
      {"Idle", 0, false, Json::array({job("A", "m1", "assigned"), job(nullptr, "m1", "running")}), nullptr, "Idle", nullptr},
      {"Idle", 0, false, Json::array({job("A", "m1", "assigned"), job("", "m1", "running")}), nullptr, "Idle", nullptr},
      // a busy controller without a label names its job
      {"Run", 40, false, Json::array({job("Q", "m1", "queued")}), nullptr, "Run", "Q"},
      {"Jog", 0, false, Json::array(), "L", "Jog", "L"},
  };
  for (const auto& c : cases) {
    driver_->_machine_state = c.word;
    driver_->_job_progress_pct = c.pct;
    async::run_main([&]() -> async::Awaitable<void> {
      if (c.job) {
        driver_->_job_task = async::spawn(async::sleep_for(std::chrono::hours(1)), "still-job");
      } else if (driver_->_job_task.valid()) {
        co_await driver_->_job_task.cancel_and_wait();
        driver_->_job_task = async::Task();
      }
      co_return;
    }());
    std::ofstream(dir_ / "job_queue.json") << Json{{"jobs", c.jobs}}.dump();
    set_runtime_machine_job_label("m1", c.label ? Json(c.label) : Json());
    Json m = status_of_m1();
    EXPECT_EQ(m["state"], c.state) << c.word << " " << c.jobs.dump();
    EXPECT_EQ(m["current_job"], c.current) << c.word << " " << c.jobs.dump();
    EXPECT_EQ(m["connected"], true);
  }
  async::run_main([&]() -> async::Awaitable<void> {
    if (driver_->_job_task.valid()) co_await driver_->_job_task.cancel_and_wait();
  }());
}

}  // namespace
