// The single-machine connection context is shared while its sources read the same: every
// change of the sources or of the fleet switch shows on the very next read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/async/async.h"
#include "support/wait.h"
#include "views/FleetView/connection_context.h"

using namespace views::FleetView;
namespace fs = std::filesystem;

namespace {

// Feeds the connection context from two replaceable sources, a network record and a serial record
// held by the fixture, and from a settings.json in a temporary storage folder. The callbacks
// return the fixture's current fields, so a test changes an input by assigning to network_ or
// serial_ and then reads again. TearDown takes the callbacks out because they capture the fixture,
// which ends with the test.
class ConnectionContext : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    set_single_network_source([this] { return network_; });
    set_single_serial_source([this] {
      ++serial_reads_;
      return serial_;
    });
  }
  void TearDown() override {
    set_single_network_source(nullptr);
    set_single_serial_source(nullptr);
  }
  // Hands out the pointer itself, so that a test can tell a reused record from an equal new one.
  static std::shared_ptr<const Json> shared() { return async::run_main_value(unified_connection_context_shared()); }
  static Json context() { return async::run_main_value(get_unified_connection_context()); }

  testkit::TempDir tmp_{"tv-conn-ctx-"};
  const fs::path dir_ = tmp_.path();
  Json network_ = nullptr;
  Json serial_ = Json{{"is_open", false}};
  // Counts calls of the serial source, which shows whether the port was looked at.
  int serial_reads_ = 0;
};

TEST_F(ConnectionContext, EveryChangeOfTheSourcesShowsOnTheNextRead) {
  auto first = shared();
  EXPECT_EQ((*first)["conn_text"], "Not connected");
  EXPECT_EQ(shared(), first) << "unchanged sources share one record";

  serial_ = Json{{"is_open", true}, {"_port_name", "/dev/ttyUSB0"}, {"_baud", 57600}, {"_machine_state", "Run"}};
  Json ctx = context();
  EXPECT_EQ(ctx["conn_text"], "/dev/ttyUSB0 @ 57600");
  EXPECT_EQ(ctx["active_machine"]["state"], "Run");

  // Equal as JSON, printed differently: each is its own record.
  serial_["_machine_state"] = 1;
  EXPECT_EQ(context()["active_machine"]["state"], "1");
  // 1 and 1.0 compare equal as JSON, so a reuse test by value alone would still answer "1" here.
  serial_["_machine_state"] = 1.0;
  EXPECT_EQ(context()["active_machine"]["state"], "1.0");
  serial_["_job_progress_pct"] = 0.0;
  EXPECT_EQ(context()["active_machine"]["progress_pct"], 0.0);
  serial_["_job_progress_pct"] = 12.5;
  EXPECT_EQ(context()["active_machine"]["progress_pct"], 12.5);

  serial_ = Json{{"is_open", false}};
  EXPECT_EQ(context()["conn_text"], "Not connected");
}

// A connected network settles the lookup: the serial count stays 0 over two reads, reaches 2 over
// the two reads without a network, and stays there once the network is back.
TEST_F(ConnectionContext, TheSerialPortIsReadOnlyWhenTheNetworkIsNoConnection) {
  serial_ = Json{{"is_open", true}, {"_port_name", "/dev/ttyACM0"}};
  network_ = Json{{"connected", true}, {"machine_info", {{"ip", "192.0.2.9"}, {"protocol", "fluidnc"}}}};
  EXPECT_EQ(context()["conn_text"], "FLUIDNC @ 192.0.2.9");
  EXPECT_EQ(context()["conn_text"], "FLUIDNC @ 192.0.2.9");
  EXPECT_EQ(serial_reads_, 0);

  network_["connected"] = false;
  // The serial record names no baud rate, so the text shows the default of 115200.
  EXPECT_EQ(context()["conn_text"], "/dev/ttyACM0 @ 115200");
  EXPECT_EQ(context()["conn_text"], "/dev/ttyACM0 @ 115200");
  EXPECT_EQ(serial_reads_, 2);  // read on every call while it is the one looked at

  network_["connected"] = true;
  network_["machine_info"]["ip"] = "192.0.2.10";
  EXPECT_EQ(context()["conn_text"], "FLUIDNC @ 192.0.2.10");
  EXPECT_EQ(serial_reads_, 2);
}

TEST_F(ConnectionContext, TheFleetSwitchShowsOnTheNextRead) {
  EXPECT_EQ(context()["mode"], "single");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the next read.
  std::ofstream(dir_ / "settings.json")
      << Json{{"general_settings", {{"fleet_mode_enabled", "yes"}}},
              {"machines_settings", {{"machines", Json::array({{{"id", "m1"}, {"name", "Laser"}}})}, {"active_machine_id", "m1"}}}}
             .dump();
  Json ctx = context();
  EXPECT_EQ(ctx["mode"], "fleet");
  EXPECT_EQ(ctx["active_machine_id"], "m1");
  std::ofstream(dir_ / "settings.json") << Json{{"general_settings", {{"fleet_mode_enabled", "off"}}}}.dump();
  EXPECT_EQ(context()["mode"], "single");
}

// An array as root, a section that is no object, a missing key and the number 0 all read as off.
// Text is trimmed and compared without case, so " On " is on.
TEST(FleetModeEnabled, ReadsTheSwitchOfTheGeneralSettings) {
  EXPECT_FALSE(fleet_mode_enabled(Json::array()));
  EXPECT_FALSE(fleet_mode_enabled(Json{{"general_settings", "on"}}));
  EXPECT_FALSE(fleet_mode_enabled(Json{{"general_settings", Json::object()}}));
  EXPECT_TRUE(fleet_mode_enabled(Json{{"general_settings", {{"fleet_mode_enabled", " On "}}}}));
  EXPECT_FALSE(fleet_mode_enabled(Json{{"general_settings", {{"fleet_mode_enabled", 0}}}}));
}

}  // namespace
