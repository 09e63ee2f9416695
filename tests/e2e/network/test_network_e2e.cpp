// The built server with the fake FluidNC controller: the state reply, connect, commands,
// a job followed to its end, SD download names, the machine event stream; and, inside a
// private network namespace, the controller on its real ports 80 and 23, a fleet's grblHAL
// machine stopped mid-job and given the next job at once, and controllers that stop
// answering, dropped with no page asking, alone and in a fleet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fluidnc/fake_fluidnc.h"
#include "fakes/grblhal/fake_grblhal.h"
#include "support/e2e.h"
#include "support/net.h"
#include "support/wait.h"

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const char* kDisconnected =
    R"({"connected": false, "machine": null, "driver": {"id": "unknown", "name": "Unknown", "sd_supported": false, "upload_supported": false}, "machine_state": "Unknown", "job_running": false, "job_paused": false, "job_progress_pct": 0.0, "job_line_current": 0, "job_line_total": 0, "job_started_ts_ms": 0})";

// Polls /responses until `want` arrives (bounded); returns every line taken.
std::vector<std::string> responses_until(e2e::Server& s, const std::string& want, double limit_s = 10) {
  std::vector<std::string> got;
  testkit::wait_for(
      [&] {
        Json body = Json::parse(s.get("/api/network/responses").body);
        for (const auto& l : body["responses"]) got.push_back(l.get<std::string>());
        return std::find(got.begin(), got.end(), want) != got.end();
      },
      std::chrono::milliseconds(static_cast<long>(limit_s * 1000)), 100ms);
  return got;
}

}  // namespace

TEST(NetworkE2E, FluidNCOverWebSocket) {
  fakes::FakeFluidNC fake;
  fake.set_run(1000, "Idle");
  e2e::Server server;
  testkit::StreamReader stream(server.port(), "/api/serial/events");
  ASSERT_TRUE(stream.wait_for("retry: 2000"));

  EXPECT_EQ(server.get("/api/network/state").body, kDisconnected);
  EXPECT_EQ(server.get("/api/network/state/").body, kDisconnected);
  auto r = server.post_json("/api/network/send", R"({"command": "?"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error": "Not connected"})");
  r = server.post_json("/api/network/connect", R"({"ip": ""})");
  EXPECT_EQ(r.body, R"({"error": "ip required"})");
  r = server.post_json("/api/network/connect", "[]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error": "JSON object required"})");

  r = server.post_json("/api/network/connect", Json{{"ip", fake.ip()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status": "connected", "machine": {"ip": ")" + fake.ip() +
                        R"(", "protocol": "fluidnc"}, "driver": {"id": "fluidnc", "name": "FluidNC", "sd_supported": true, "upload_supported": true}})");

  fake.push_text("hello controller\r\n");
  EXPECT_TRUE(stream.wait_for("hello controller"));
  r = server.post_json("/api/network/send", R"({"command": "?"})");
  EXPECT_EQ(r.body, R"({"status": "sent"})");
  r = server.post_json("/api/network/upload-run", R"({"gcode": "G0 X1\n", "filename": "dir/job.nc"})");
  EXPECT_EQ(r.body, R"({"status": "success"})");
  auto lines = responses_until(server, "[JOB:done]");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[JOB:sd_run]"), lines.end());
  EXPECT_EQ(lines.empty() ? "" : lines.back(), "[JOB:done]");
  auto st = Json::parse(server.get("/api/network/state").body);
  EXPECT_EQ(st["job_progress_pct"], 100.0);
  EXPECT_EQ(st["machine_state"], "Idle");

  fake.set_answer("/files/a\"b.nc", {200, "application/octet-stream", "G0\n"});
  r = server.get("/api/network/sd/download?filename=a%22b.nc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "G0\n");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"a\\\"b.nc\"");

  r = server.post_json("/api/network/disconnect", "");
  EXPECT_EQ(r.body, R"({"status": "disconnected"})");
  EXPECT_EQ(server.get("/api/network/state").body, kDisconnected);
  // Markers and the link-loss line never reach the machine event stream.
  r = server.post_json("/api/network/connect", Json{{"ip", fake.ip()}}.dump());
  fake.push_text("after reconnect\n");
  EXPECT_TRUE(stream.wait_for("after reconnect"));
  EXPECT_EQ(stream.text().find("[JOB:"), std::string::npos);
  EXPECT_EQ(stream.text().find("ALARM"), std::string::npos);
  server.post_json("/api/network/disconnect", "");
}

TEST(NetworkE2E, RealPortsInAPrivateNetworkNamespace) {
  if (std::getenv("TV_NETNS")) GTEST_SKIP() << "inner run";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cmd = "TV_NETNS=1 unshare -rn '" + self + "' --gtest_filter=NetworkE2EInner.*";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(NetworkE2EInner, FluidNCOnPorts80And23) {
  if (!std::getenv("TV_NETNS")) GTEST_SKIP() << "runs inside unshare -rn";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  fakes::FakeFluidNC::Options o;
  o.host = "127.0.0.2";
  o.http_port = 80;
  o.telnet_port = 23;
  fakes::FakeFluidNC fake(o);
  fake.set_answer("/SD/config.yaml", {200, "text/plain", "board: x\n"});
  e2e::Server server;
  auto r = server.post_json("/api/network/connect", R"({"ip": "127.0.0.2", "protocol": "fluidnc-tcp"})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = server.post_json("/api/network/send", R"({"command": "$I"})");
  EXPECT_EQ(r.body, R"({"status": "sent"})");
  auto lines = responses_until(server, "ok");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ok"), lines.end());
  EXPECT_NE(fake.tcp_bytes().find("$I\n"), std::string::npos);
  r = server.get("/api/network/fluidnc/config");
  EXPECT_EQ(r.body, R"({"content": "board: x\n", "filename": "config.yaml"})");
  server.post_json("/api/network/disconnect", "");
  // The fake records what its reader thread has taken in; give it a moment.
  testkit::wait_for([&] { return fake.tcp_bytes().find("\x18M5\n") != std::string::npos; }, 30s, 20ms);
  EXPECT_NE(fake.tcp_bytes().find("\x18M5\n"), std::string::npos);
}

namespace {
std::string numbered(const std::string& word, int n) {
  std::string g;
  for (int i = 1; i <= n; ++i) g += word + std::to_string(i) + "\n";
  return g;
}
}  // namespace

// Fleet mode, the active machine a grblHAL controller that drops what reaches it during its
// reset: Stop mid-job, then the next job at once. The controller gets "M5" and then the
// whole next job, nothing of the old one.
TEST(NetworkE2EInner, FleetGrblHALStopThenTheNextJobRunsWhole) {
  if (!std::getenv("TV_NETNS")) GTEST_SKIP() << "runs inside unshare -rn";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  fake_grblhal::Options o;
  o.host = "127.0.0.2";
  o.port = 23;
  o.ack_delay = std::chrono::milliseconds(3);
  o.reset_ms = std::chrono::milliseconds(40);
  fake_grblhal::FakeGrblHal fake(o);
  e2e::Server server;
  Json machine = {{"id", "g1"}, {"name", "Router"},
                  {"connection", {{"type", "network"}, {"ip", "127.0.0.2"}, {"protocol", "grblhal"}}}};
  std::ofstream(server.storage() / "settings.json")
      << Json{{"general_settings", {{"fleet_mode_enabled", true}, {"startup_auto_connect", false}}},
              {"machines_settings", {{"machines", Json::array({machine})}, {"active_machine_id", "g1"}}}}
             .dump();
  auto r = server.post_json("/api/network/connect", R"({"ip": "127.0.0.2", "protocol": "grblhal"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Long enough (3 ms a line) to be stopped mid-way however slowly the poll below runs.
  r = server.post_json("/api/network/stream-run", Json{{"gcode", numbered("G0 Y", 1000)}}.dump());
  ASSERT_EQ(r.body, R"({"status": "success"})");
  responses_until(server, "[LINE:10/1000]");
  r = server.post_json("/api/project/job-control", R"({"action": "stop"})");
  EXPECT_EQ(r.body, R"({"ok": true})");
  r = server.post_json("/api/network/stream-run", Json{{"gcode", numbered("G1 X", 100)}}.dump());
  EXPECT_EQ(r.body, R"({"status": "success"})");
  auto got = responses_until(server, "[JOB:done]", 20);
  EXPECT_EQ(got.empty() ? "" : got.back(), "[JOB:done]");
  const auto lines = fake.lines();
  auto m5 = std::find(lines.begin(), lines.end(), "M5");
  ASSERT_NE(m5, lines.end());
  const std::vector<std::string> after(m5 + 1, lines.end());
  ASSERT_EQ(after.size(), 100u);
  EXPECT_EQ(after.front(), "G1 X1");
  EXPECT_EQ(after.back(), "G1 X100");
  EXPECT_EQ(fake.dropped(), "");
  server.post_json("/api/network/disconnect", "");
}

// A controller that stops answering, its connection left open, with no page asking for the
// state: FluidNC over telnet frozen (as a board whose Wi-Fi died), grblHAL still reading but
// answering nothing (as a hung controller). The link's own timer probes it after 10 s of
// silence and drops it once three probes went unanswered: after about 16 s, said on the
// machine event stream.
TEST(NetworkE2EInner, AControllerThatStopsAnsweringIsDropped) {
  if (!std::getenv("TV_NETNS")) GTEST_SKIP() << "runs inside unshare -rn";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  e2e::Server server;
  // Nothing asks for the state meanwhile: the drop's line on the event stream is awaited.
  auto dropped_after = [&](const std::function<void()>& fall_quiet) {
    testkit::StreamReader stream(server.port(), "/api/serial/events", 40);
    EXPECT_TRUE(stream.wait_for("retry: 2000"));
    fall_quiet();
    const auto quiet = std::chrono::steady_clock::now();
    EXPECT_TRUE(stream.wait_for("The controller stopped answering"));
    return std::chrono::steady_clock::now() - quiet;
  };

  fakes::FakeFluidNC::Options fo;
  fo.host = "127.0.0.3";
  fo.http_port = 80;
  fo.telnet_port = 23;
  fakes::FakeFluidNC fluid(fo);
  auto r = server.post_json("/api/network/connect", R"({"ip": "127.0.0.3", "protocol": "fluidnc-tcp"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto took = dropped_after([&] { fluid.set_frozen(true); });
  EXPECT_GT(took, 14s);
  EXPECT_LT(took, 22s);
  // The line is said as the drop begins; the stop sequence to a frozen board takes its time.
  EXPECT_TRUE(testkit::wait_for(
      [&] { return Json::parse(server.get("/api/network/state").body)["connected"] == false; }, 10s, 50ms));
  auto lines = responses_until(server, "ALARM: Network connection lost");
  EXPECT_EQ(lines.empty() ? "" : lines.back(), "ALARM: Network connection lost");

  fake_grblhal::Options go;
  go.host = "127.0.0.4";
  go.port = 23;
  fake_grblhal::FakeGrblHal grbl(go);
  r = server.post_json("/api/network/connect", R"({"ip": "127.0.0.4", "protocol": "grblhal"})");
  ASSERT_EQ(r.status, 200) << r.body;
  took = dropped_after([&] { grbl.set_silent(true); });
  EXPECT_GT(took, 14s);
  EXPECT_LT(took, 22s);
  // The stop sequence went, without waiting for a banner that never comes.
  EXPECT_TRUE(grbl.wait_for([](const fake_grblhal::FakeGrblHal& f) { return !f.client_connected(); }, 10000ms));
  EXPECT_NE(grbl.received().find("M5\n", grbl.received().rfind('\x18')), std::string::npos);
}

// Fleet mode, seen by the fleet page alone: the active machine (bound to the network API)
// and another one its monitor keeps, both grblHAL, both hung with their connections open.
// Each is shown disconnected within about 16 s, and stays so when the monitor connects
// again to a board that accepts connections but says nothing.
TEST(NetworkE2EInner, FleetMachinesThatStopAnsweringReadDisconnected) {
  if (!std::getenv("TV_NETNS")) GTEST_SKIP() << "runs inside unshare -rn";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  fake_grblhal::Options oa, ob;
  oa.host = "127.0.0.5";
  ob.host = "127.0.0.6";
  oa.port = ob.port = 23;
  fake_grblhal::FakeGrblHal a(oa), b(ob);
  e2e::Server server;
  auto machine = [](const char* id, const char* ip) {
    return Json{{"id", id}, {"name", id}, {"auto_connect", true},
                {"connection", {{"type", "network"}, {"ip", ip}, {"protocol", "grblhal"}}}};
  };
  std::ofstream(server.storage() / "settings.json")
      << Json{{"general_settings", {{"fleet_mode_enabled", true}, {"startup_auto_connect", true}}},
              {"machines_settings",
               {{"machines", Json::array({machine("a", "127.0.0.5"), machine("b", "127.0.0.6")})},
                {"active_machine_id", "a"}}}}
             .dump();
  auto r = server.post_json("/api/network/connect", R"({"ip": "127.0.0.5", "protocol": "grblhal"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto status_of = [&] {
    std::map<std::string, Json> out;
    const Json reply = Json::parse(server.get("/api/fleet/status").body);
    for (const auto& m : reply["machines"]) out[m["id"].get<std::string>()] = m;
    return out;
  };
  EXPECT_TRUE(testkit::wait_for(
      [&] {
        auto s = status_of();
        return s["a"]["connected"] == true && s["b"]["connected"] == true;
      },
      20s, 200ms))
      << server.get("/api/fleet/status").body;
  a.set_silent(true);
  b.set_silent(true);
  const auto quiet = std::chrono::steady_clock::now();
  std::map<std::string, std::chrono::steady_clock::duration> took;
  testkit::wait_for(
      [&] {
        for (auto& [id, m] : status_of())
          if (m["connected"] == false && !took.count(id)) took[id] = std::chrono::steady_clock::now() - quiet;
        return took.size() == 2;
      },
      40s, 200ms);
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(took.count(id)) << id << " still shown connected";
    EXPECT_LT(took[id], 22s) << id;
  }
  // The monitor connects again; the board takes the connection and says nothing.
  const std::size_t before = b.connections();
  ASSERT_TRUE(b.wait_for([&](const fake_grblhal::FakeGrblHal& f) { return f.connections() > before; }, 20000ms));
  const std::size_t asked = b.realtime().size();
  ASSERT_TRUE(b.wait_for([&](const fake_grblhal::FakeGrblHal& f) { return f.realtime().size() >= asked + 2; }, 20000ms));
  auto s = status_of();
  EXPECT_EQ(s["b"]["connected"], false);
  EXPECT_EQ(s["b"]["state"], "Disconnected");
  server.post_json("/api/network/disconnect", "");
}
