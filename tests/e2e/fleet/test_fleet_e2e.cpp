// The fleet routes of the built server: the single-mode context, the active machine switch
// with its settings write-back, and the fleet status with fleet mode off.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/grbl/fake_grbl.h"
#include "fakes/grblhal/fake_grblhal.h"
#include "support/e2e.h"
#include "support/net.h"
#include "support/wait.h"

using Json = nlohmann::ordered_json;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// next request can make the server read it. The whole file is replaced.
void write_settings(const e2e::Server& s, const Json& j) { std::ofstream(s.storage() / "settings.json") << j.dump(); }
// Reads the file from disk instead of asking a route, so the tests see what the server really
// stored.
Json read_settings(const e2e::Server& s) {
  std::ifstream in(s.storage() / "settings.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

TEST(FleetE2E, SingleModeContext) {
  e2e::Server s;
  auto r = s.get("/api/connection/context");
  EXPECT_EQ(r.status, 200);
  // ordered_json keeps the order of its keys and compares it too, so this fixes the order of the
  // reply as well as its values.
  EXPECT_EQ(Json::parse(r.body),
            Json({{"mode", "single"},
                  {"fleet_enabled", false},
                  {"active_machine_id", "single-active"},
                  {"active_machine",
                   {{"id", "single-active"}, {"name", "Active machine"}, {"is_active", true}, {"state", "Disconnected"},
                    {"connected", false}, {"progress_pct", 0.0}, {"current_job", nullptr}, {"camera_id", nullptr},
                    {"connection", {{"type", "serial"}, {"protocol", "grblhal"}, {"ip", ""}, {"port", ""}, {"baud", 115200}}}}},
                  {"connected", false},
                  {"transport", "serial"},
                  {"conn_text", "Not connected"}}));
}

TEST(FleetE2E, ActiveMachineSwitchAndStatus) {
  e2e::Server s;
  // Machine "a" has no baud and "b" has no name. The status reply must fill in such gaps, while
  // the stored records stay as they are.
  Json machines = Json::array({{{"id", "a"}, {"name", "A"}, {"connection", {{"type", "serial"}, {"port", "/dev/a"}}}},
                               {{"id", "b"}, {"connection", {{"type", "network"}, {"ip", "127.0.0.9"}}}}});
  write_settings(s, {{"general_settings", {{"fleet_mode_enabled", false}, {"theme", "dark"}}},
                     {"camera_settings", {{"cameras", Json::array()}}},
                     {"machines_settings", {{"machines", machines}, {"active_machine_id", "b"}}}});
  auto r = s.post_json("/api/fleet/active-machine", R"({"machine_id": "zz"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json::parse(r.body), (Json{{"error", "Machine not found"}}));
  // A refused switch leaves the stored choice alone.
  EXPECT_EQ(read_settings(s)["machines_settings"]["active_machine_id"], "b");

  r = s.post_json("/api/fleet/active-machine", "[1, 2]");  // not an object: empty body
  EXPECT_EQ(r.status, 200);
  // Without a machine id the first machine in the list is taken, so the active one changes from
  // "b" to "a".
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"active_machine_id", "a"}}));
  // Blanks around the id are trimmed: "  b " selects "b".
  r = s.post_json("/api/fleet/active-machine", R"({"machine_id": "  b "})");
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"active_machine_id", "b"}}));
  // The switch rewrites the settings file, so the other sections and the machine list must come
  // back unchanged.
  Json st = read_settings(s);
  EXPECT_EQ(st["general_settings"], (Json{{"fleet_mode_enabled", false}, {"theme", "dark"}}));
  EXPECT_EQ(st["camera_settings"], (Json{{"cameras", Json::array()}}));
  EXPECT_EQ(st["machines_settings"], (Json{{"machines", machines}, {"active_machine_id", "b"}}));

  r = s.get("/api/fleet/status");
  EXPECT_EQ(r.status, 200);
  Json status = Json::parse(r.body);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["active_machine_id"], "b");
  // This has to stop the test on a mismatch, since indexing a missing element below would quietly
  // add a null one.
  ASSERT_EQ(status["machines"].size(), 2u);
  // The default name appears in the reply only. The stored list compared above still has no name
  // for "b".
  EXPECT_EQ(status["machines"][1]["name"], "Unnamed machine");
  EXPECT_EQ(status["machines"][1]["is_active"], true);
  for (const auto& m : status["machines"]) EXPECT_EQ(m["state"], "Disconnected");

  // fleet mode on with a serial active machine: the fleet context
  write_settings(s, {{"general_settings", {{"fleet_mode_enabled", "yes"}}},
                     {"machines_settings", {{"machines", machines}, {"active_machine_id", "a"}}}});
  // The stored flag is the string "yes", which counts as on.
  Json ctx = Json::parse(s.get("/api/connection/context").body);
  EXPECT_EQ(ctx["mode"], "fleet");
  EXPECT_EQ(ctx["active_machine_id"], "a");
  EXPECT_EQ(ctx["transport"], "serial");
  EXPECT_EQ(ctx["conn_text"], "Not connected");
}

// Reads GET /api/serial/events for a while and keeps what arrived.
std::string read_events(int port, std::chrono::milliseconds how_long) {
  int fd = testkit::connect_loopback(port, 0.2);
  std::string text;
  if (fd >= 0) {
    testkit::send_all(fd, "GET /api/serial/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    auto end = std::chrono::steady_clock::now() + how_long;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      // A receive that brings nothing does not end the loop. Only the deadline does, so text
      // arriving after a quiet spell is still collected.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  return text;
}

// Makes a new request on each call, so it can be polled. An id that is not in the list gives a
// null value.
Json machine_status(const e2e::Server& s, const std::string& id) {
  Json st = Json::parse(s.get("/api/fleet/status").body);
  for (const auto& m : st["machines"])
    if (m["id"] == id) return m;
  return Json();
}

// Polls the machine's status until pred holds. The time limit is 300 ms for each try: 30 s by
// default, 15 s for 50 tries and 9 s for 30. Callers check the returned value again themselves.
template <class P>
Json wait_status(const e2e::Server& s, const std::string& id, P pred, int tries = 100) {
  return testkit::eventually([&] { return machine_status(s, id); }, pred, std::chrono::milliseconds(300) * tries);
}

TEST(FleetE2E, SerialMachineConnectedThroughTheSerialRoutes) {
  fake_grbl::Options fo;
  // Slow replies keep the job running long enough to be seen. At 150 ms each, 20 lines answered
  // one after another take about 3 s.
  fo.reply_delay = std::chrono::milliseconds(150);
  fake_grbl::FakeGrbl fake(fo);
  // Declared after the fake, so it is destroyed first and the server ends while its serial device
  // still exists.
  e2e::Server s;
  // The stored connection names no port, so the port found in the settings after connecting can
  // only come from the connect request.
  const Json s1 = {{"id", "s1"}, {"name", "Diode"}, {"connection", {{"type", "serial"}}}};
  write_settings(s, {{"general_settings", {{"fleet_mode_enabled", true}}},
                     {"machines_settings", {{"machines", Json::array({s1})}, {"active_machine_id", "s1"}}}});
  auto r = s.post_json("/api/serial/connect", Json{{"port", fake.device()}, {"baud", 115200}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // the active machine keeps the connection it was given
  Json conn = read_settings(s)["machines_settings"]["machines"][0]["connection"];
  EXPECT_EQ(conn["port"], fake.device());
  Json ctx = Json::parse(s.get("/api/connection/context").body);
  EXPECT_EQ(ctx["connected"], true);
  EXPECT_EQ(ctx["transport"], "serial");
  EXPECT_EQ(ctx["conn_text"], fake.device() + " @ 115200");
  Json m = machine_status(s, "s1");
  EXPECT_EQ(m["connected"], true);
  // No job has been started yet, and the field is null rather than an empty text.
  EXPECT_EQ(m["current_job"], nullptr);

  Json lines = Json::array();
  for (int i = 0; i < 20; ++i) lines.push_back("G1 X" + std::to_string(i) + " F600");
  // The label has blanks at both ends, and the status must show it trimmed as "Plate 7".
  r = s.post_json("/api/serial/run-file", Json{{"lines", lines}, {"job_label", " Plate 7 "}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  m = wait_status(s, "s1", [](const Json& m) { return m["current_job"] == "Plate 7"; }, 50);
  EXPECT_EQ(m["current_job"], "Plate 7");  // while busy: the job's label
  EXPECT_GT(m["progress_pct"].get<double>(), 0.0);
  // The connection context must name the same running job as the fleet status.
  ctx = Json::parse(s.get("/api/connection/context").body);
  EXPECT_EQ(ctx["active_machine"]["current_job"], "Plate 7");
  // Waits until the fake has received all 20 lines, so the run is not cut off by the end of the
  // test.
  ASSERT_TRUE(fake.wait_for([](const auto& f) { return f.line_count() >= 20; }, std::chrono::milliseconds(15000)));
}

// The link is opened before any fleet machine is stored. Once the settings name its port, the
// machine there must show as connected although another machine is the active one.
TEST(FleetE2E, SingleSerialLinkProbedForAFleetMachineOnItsPort) {
  fake_grbl::FakeGrbl fake;
  e2e::Server s;
  auto r = s.post_json("/api/serial/connect", Json{{"port", fake.device()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The blanks around the port must not keep it from matching the device of the open link.
  const Json s1 = {{"id", "s1"}, {"connection", {{"type", "serial"}, {"port", " " + fake.device() + " "}}}};
  const Json s2 = {{"id", "s2"}, {"connection", {{"type", "serial"}, {"port", "/dev/tv-other"}}}};
  write_settings(s, {{"general_settings", {{"fleet_mode_enabled", true}}},
                     {"machines_settings", {{"machines", Json::array({s1, s2})}, {"active_machine_id", "s2"}}}});
  Json m = wait_status(s, "s1", [](const Json& m) { return m["connected"] == true; }, 30);
  EXPECT_EQ(m["connected"], true);
  EXPECT_EQ(m["state"], "Idle");
  // The active machine names another port, so it must not be credited with this link.
  EXPECT_EQ(machine_status(s, "s2")["connected"], false);
}

// Runs the inner test again from this same binary as root of a new user and network namespace.
// That allows the fake to listen on port 23, which ordinary users normally may not, and keeps it
// apart from the host's network.
TEST(FleetE2E, RealPortsInAPrivateNetworkNamespace) {
  if (std::getenv("TV_NETNS")) GTEST_SKIP() << "inner run";
  // The link gives the path of the running binary, whatever the working directory is.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd = "TV_NETNS=1 unshare -rn '" + self + "' --gtest_filter=FleetE2EInner.*";
  // The exit status is 0 only if the inner run had no failure, so a failed check in there fails
  // this test too.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(FleetE2EInner, MonitoredGrblHALOnPort23) {
  if (!std::getenv("TV_NETNS")) GTEST_SKIP() << "runs inside unshare -rn";
  // The loopback interface of a new network namespace starts out down, and neither the fake nor
  // the server could be reached before it is up.
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  fake_grblhal::Options o;
  o.host = "127.0.0.2";
  // The stored machine has an address but no port, so the server must come to port 23 by itself.
  o.port = 23;
  fake_grblhal::FakeGrblHal fake(o);
  // The number after SD: is the progress of the file in percent, and the status is expected to
  // report it as 42.5.
  fake.set_status("<Run|MPos:0,0,0|SD:42.5,job.nc>");
  e2e::Server s;
  Json m1 = {{"id", "m1"}, {"name", "Laser"}, {"auto_connect", true},
             {"connection", {{"type", "network"}, {"ip", "127.0.0.2"}, {"protocol", "grblhal"}}}};
  // Writes settings that differ only in the machine record and the fleet flag. The active id "x"
  // matches no machine, so m1 is a monitored machine and not the active one. startup_auto_connect
  // stays on, so a link that closes does so because of one of the two arguments.
  auto settings = [&](const Json& machine, bool fleet) {
    write_settings(s, {{"general_settings", {{"fleet_mode_enabled", fleet}, {"startup_auto_connect", true}}},
                       {"machines_settings", {{"machines", Json::array({machine})}, {"active_machine_id", "x"}}}});
  };
  settings(m1, true);
  Json m = wait_status(s, "m1", [](const Json& m) { return m["state"] == "Run"; });
  EXPECT_EQ(m["state"], "Run");
  EXPECT_EQ(m["progress_pct"], 42.5);
  // Progress is capped: 140 must be reported as 100.
  fake.set_status("<Run|MPos:0,0,0|SD:140,job.nc>");
  m = wait_status(s, "m1", [](const Json& m) { return m["progress_pct"] == 100.0; });
  EXPECT_EQ(m["progress_pct"], 100.0);
  // none of the monitored machine's lines reach the machine event stream
  EXPECT_EQ(read_events(s.port(), std::chrono::milliseconds(2500)).find("<Run"), std::string::npos);

  // a dropped link is made again by the monitor, 1.6 s later
  auto before = fake.connections();
  fake.hang_up();
  // Both conditions are needed. The higher count proves a new connection and not the old one still
  // being counted as open, and the second shows that the new one stands.
  EXPECT_TRUE(fake.wait_for([&](const auto& f) { return f.connections() > before && f.client_connected(); },
                            std::chrono::milliseconds(8000)));

  // the machine's own auto_connect edited: the link closes without a reset
  auto rt = fake.realtime().size();
  Json off = m1;
  off["auto_connect"] = false;
  settings(off, true);
  s.get("/api/fleet/status");
  EXPECT_TRUE(fake.wait_for([](const auto& f) { return !f.client_connected(); }, std::chrono::milliseconds(5000)));
  // Only realtime bytes sent since the mark are searched. 0x18 is the soft reset of GRBL, which
  // would abort the job running on the machine.
  EXPECT_EQ(fake.realtime().substr(rt).find('\x18'), std::string::npos);
  // Longer than the 1.6 s after which the monitor makes a dropped link again, so an unwanted
  // reconnect would show by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_FALSE(fake.client_connected());  // never again with auto-connect off

  // fleet mode off closes a monitored link without a reset as well
  settings(m1, true);
  EXPECT_TRUE(fake.wait_for([&](const auto& f) {
    s.get("/api/fleet/status");
    return f.client_connected();
  }, std::chrono::milliseconds(8000)));
  // The mark is taken again after the reconnect, so bytes from the earlier link are left out of
  // the search.
  rt = fake.realtime().size();
  // The machine's own auto_connect is still on here, so the fleet flag alone has to close the
  // link.
  settings(m1, false);
  s.get("/api/fleet/status");
  EXPECT_TRUE(fake.wait_for([](const auto& f) { return !f.client_connected(); }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(fake.realtime().substr(rt).find('\x18'), std::string::npos);
}

}  // namespace

namespace {

// One machine's stored baud that is no number ("fast") spoils no other machine: the context,
// the fleet status, the camera overview and the pages still show the healthy active machine.
TEST(FleetE2E, ABadStoredBaudSpoilsNoOtherMachine) {
  fake_grbl::FakeGrbl fake;
  e2e::Server s;
  Json machines = Json::array({{{"id", "good"}, {"name", "Good"}, {"connection", {{"type", "serial"}, {"port", fake.device()}}}},
                               {{"id", "bad"}, {"connection", {{"type", "serial"}, {"port", "/dev/none"}, {"baud", "fast"}}}}});
  write_settings(s, {{"general_settings", {{"fleet_mode_enabled", true}}},
                     {"machines_settings", {{"machines", machines}, {"active_machine_id", "good"}}}});
  // The request names no baud, so the link must open at the default of 115200 that the text below
  // expects.
  ASSERT_EQ(s.post_json("/api/serial/connect", Json{{"port", fake.device()}}.dump()).status, 200);
  const std::string text = fake.device() + " @ 115200";

  auto r = s.get("/api/connection/context");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  Json ctx = Json::parse(r.body);
  EXPECT_EQ(ctx["connected"], true);
  EXPECT_EQ(ctx["conn_text"], text);

  r = s.get("/api/fleet/status");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  Json status = Json::parse(r.body)["machines"];
  // The size is checked first because both elements are indexed below.
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["connected"], true);
  EXPECT_EQ(status[1]["connection"]["baud"], 115200);  // the bad value reads as the default

  EXPECT_EQ(s.get("/api/camera-overview/status").status, 200);
  for (const char* page : {"/", "/generate", "/execute"}) {
    r = s.get(page);
    EXPECT_EQ(r.status, 200) << page;
    // The pages carry the connection context as JSON text, and the search includes the blank after
    // the colon, so it depends on that exact spelling.
    EXPECT_NE(r.body.find("\"conn_text\": \"" + text + "\""), std::string::npos) << page;
  }
}

}  // namespace
