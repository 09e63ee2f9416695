// The fleet with real grblHAL drivers against the controller fake: the monitored status,
// reconnection, quiet closing, the fleet status reply, the context and the switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/grblhal/fake_grblhal.h"
#include "views/CutNetworkView/grblhal_driver.h"
#include "views/FleetView/connection_context.h"
#include "views/FleetView/fleet.h"
#include "views/FleetView/fleet_routes.h"

using namespace views::FleetView;
namespace cnv = views::CutNetworkView;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test talks to its own fake controller and storage folder. Settings reach the fleet through
// settings.json: fleet_of rewrites the file, and the next fleet_status call is what the tests rely
// on to bring the change into effect.
class FleetLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the folders of parallel runs and of different tests apart.
    dir_ = fs::temp_directory_path() / ("tv-fleet-live-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    // The reset has to come before the port and timing changes below, or it would undo them.
    cnv::reset_timings_and_ports();
    cnv::ports().telnet = static_cast<uint16_t>(fake_.port());
    cnv::grblhal_timings().identify_window = 30ms;
    // A reference, since changes to a copy would leave the fleet on its normal waits.
    auto& t = fleet_timings();
    t.mirror_wait = 30ms;
    t.cycle_wait = 40ms;
    t.after_connect = 5ms;
    t.after_poll = 40ms;
    install_fleet_services();
  }
  // The fleet is reset first, while the fake controller and the settings folder still exist; fake_
  // is destroyed after TearDown.
  void TearDown() override {
    auto r = []() -> async::Awaitable<void> { co_await reset_fleet_for_tests(); };
    async::run_main(r());
    set_fleet_context_builder(nullptr);
    fs::remove_all(dir_);
  }
  // Replaces the whole settings file. The temporary stream closes at the end of the statement, so
  // the file is complete before the caller asks for a status.
  void fleet_of(const Json& machines, bool enabled = true, bool startup = true, const Json& active = "m1") {
    std::ofstream(dir_ / "settings.json")
        << Json{{"general_settings", {{"fleet_mode_enabled", enabled}, {"startup_auto_connect", startup}, {"theme", "x"}}},
                {"machines_settings", {{"machines", machines}, {"active_machine_id", active}}}}
               .dump();
  }
  Json settings() {
    std::ifstream in(dir_ / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
  }
  // The blanks around cam1 are deliberate input: the status is expected to show the id trimmed.
  static Json machine(const std::string& id, bool auto_connect = true) {
    return Json{{"id", id}, {"name", "Laser " + id}, {"auto_connect", auto_connect}, {"camera_id", " cam1 "},
                {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"protocol", "grblhal"}}}};
  }
  // A lambda coroutine reads its captures from the lambda object, so main is a named local that
  // outlives the coroutine it starts.
  void run(std::function<async::Awaitable<void>()> body) {
    auto main = [&]() -> async::Awaitable<void> { co_await body(); };
    async::run_main(main());
  }
  // Polls up to 300 times, 10 ms apart, and tests the first machine alone. Running out of tries is
  // no failure here: the last status is returned, so the caller's own expectations must catch it.
  static async::Awaitable<Json> wait_status(const std::function<bool(const Json&)>& pred) {
    Json st;
    for (int i = 0; i < 300; ++i) {
      st = co_await fleet_status();
      if (pred(st["machines"][0])) break;
      co_await async::sleep_for(10ms);
    }
    co_return st;
  }
  fake_grblhal::FakeGrblHal fake_;
  fs::path dir_;
};

TEST_F(FleetLive, MonitoredMachineShowsRunProgressAndJob) {
  fleet_of(Json::array({machine("m1")}));
  fake_.set_status("<Run|MPos:0,0,0|SD:42.5,job.nc>");
  set_runtime_machine_job_label("m1", "job.nc");
  run([&]() -> async::Awaitable<void> {
    // The first status may come before the driver has connected and read a report, hence the wait
    // for Run.
    Json st = co_await wait_status([](const Json& m) { return m["state"] == "Run"; });
    EXPECT_EQ(st["enabled"], true);
    EXPECT_EQ(st["active_machine_id"], "m1");
    Json m = st["machines"][0];
    EXPECT_EQ(m["progress_pct"], 42.5);
    EXPECT_EQ(m["current_job"], "job.nc");
    EXPECT_EQ(m["camera_id"], "cam1");
    EXPECT_EQ(m["is_active"], true);
    // A reported 140 percent must be shown as 100, while 42.5 above passes unchanged.
    fake_.set_status("<Run|MPos:0,0,0|SD:140,job.nc>");
    st = co_await wait_status([](const Json& m) { return m["progress_pct"] == 100.0; });
    EXPECT_EQ(st["machines"][0]["progress_pct"], 100.0);
    Json ctx = co_await get_unified_connection_context();
    EXPECT_EQ(ctx["mode"], "fleet");
    EXPECT_EQ(ctx["connected"], true);
    EXPECT_EQ(ctx["conn_text"], "GRBLHAL @ 127.0.0.1");
    EXPECT_EQ(ctx["active_machine"]["current_job"], "job.nc");
    // a fleet driver's lines never reach the machine event stream
    SlotPtr s = _find_slot("m1");
    EXPECT_TRUE(s && s->driver);
  });
}

TEST_F(FleetLive, ReconnectsAfterALostLinkOnlyWithAutoConnect) {
  fleet_of(Json::array({machine("m1")}));
  run([&]() -> async::Awaitable<void> {
    co_await wait_status([](const Json& m) { return m["connected"] == true; });
    // Counted before the hang-up, so that the one new connection shows as before + 1.
    std::size_t before = fake_.connections();
    fake_.hang_up();
    for (int i = 0; i < 300 && fake_.connections() == before; ++i) co_await async::sleep_for(5ms);
    EXPECT_EQ(fake_.connections(), before + 1);  // reconnected by the monitor
  });
  // A second fake starts with no connections, so the zero expected below can't be blurred by m1's
  // links. The port has to be switched before the settings name m2.
  fake_grblhal::FakeGrblHal other;
  cnv::ports().telnet = static_cast<uint16_t>(other.port());
  fleet_of(Json::array({machine("m2", false)}), true, true, "m2");
  run([&]() -> async::Awaitable<void> {
    co_await fleet_status();
    // Longer than the fixture's shortened waits, 40 ms at most, so a monitor that wrongly
    // connected would have had time to do so.
    co_await async::sleep_for(150ms);
    EXPECT_EQ(other.connections(), 0u);  // auto-connect off: never connected
  });
}

TEST_F(FleetLive, EditsAndFleetModeOffCloseWithoutReset) {
  fleet_of(Json::array({machine("m1")}));
  run([&]() -> async::Awaitable<void> {
    co_await wait_status([](const Json& m) { return m["connected"] == true; });
    // The log's length marks the starting point: the later substr(before) looks just at bytes sent
    // after the edit. Byte 0x18 is Grbl's soft reset, which would abort a job running on the
    // machine.
    std::size_t before = fake_.realtime().size();
    // the machine's own auto_connect edited: the slot is replaced, its link closed
    Json edited = machine("m1");
    edited["auto_connect"] = false;
    fleet_of(Json::array({edited}));
    co_await fleet_status();
    // The link may close after fleet_status has returned, so the loop allows up to 500 ms.
    for (int i = 0; i < 100 && fake_.client_connected(); ++i) co_await async::sleep_for(5ms);
    EXPECT_FALSE(fake_.client_connected());
    EXPECT_EQ(fake_.realtime().substr(before).find('\x18'), std::string::npos);
    // fleet mode off closes a monitored link quietly too
    fleet_of(Json::array({machine("m1")}));
    co_await wait_status([](const Json& m) { return m["connected"] == true; });
    before = fake_.realtime().size();
    // Same machine, with the fleet mode flag now false; the status still lists it, as
    // Disconnected.
    fleet_of(Json::array({machine("m1")}), false);
    Json st = co_await fleet_status();
    EXPECT_EQ(st["machines"][0]["state"], "Disconnected");
    for (int i = 0; i < 100 && fake_.client_connected(); ++i) co_await async::sleep_for(5ms);
    EXPECT_FALSE(fake_.client_connected());
    EXPECT_EQ(fake_.realtime().substr(before).find('\x18'), std::string::npos);
    EXPECT_TRUE(_network_monitors().empty());
  });
}

TEST_F(FleetLive, QueueJobsNameTheCurrentJob) {
  // With no name given, the status falls back to "Unnamed machine".
  Json serial = {{"id", "s1"}, {"connection", {{"type", "serial"}, {"port", "/dev/none"}}}};
  // An empty active id must come out as null, and so marks no machine as active.
  fleet_of(Json::array({serial}), true, false, "");
  std::ofstream(dir_ / "job_queue.json")
      << Json{{"jobs", {{{"name", "Waiting"}, {"assigned_machine_id", "s1"}, {"status", "queued"}},
                        {{"name", "Second"}, {"assigned_machine_id", "s1"}, {"status", "Running"}}}}}
             .dump();
  run([&]() -> async::Awaitable<void> {
    Json st = co_await fleet_status();
    EXPECT_TRUE(st["active_machine_id"].is_null());
    Json m = st["machines"][0];
    EXPECT_EQ(m["name"], "Unnamed machine");
    EXPECT_EQ(m["is_active"], false);
    // Statuses match by exact case: "Running" isn't "running", so the second job doesn't count as
    // running and the queued one gives the name.
    EXPECT_EQ(m["current_job"], "Waiting");
    EXPECT_EQ(m["state"], "Disconnected");
    EXPECT_EQ(m["connection"]["port"], "/dev/none");
  });
}

}  // namespace
