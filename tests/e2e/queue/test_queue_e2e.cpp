// The job queue through the built server: the switch, the storage kept from a hand-edited
// id, and, inside a private network namespace with a grblHAL controller on 127.0.0.2 port 23,
// jobs added, ordered, assigned, loaded and started on the monitored machine, whose runs then
// stream the job's overridden G-code and end the job; a serial fleet machine's runs end
// theirs too.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/grbl/fake_grbl.h"
#include "fakes/grblhal/fake_grblhal.h"
#include "support/e2e.h"
#include "support/wait.h"

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write_settings(const e2e::Server& s, const Json& j) { std::ofstream(s.storage() / "settings.json") << j.dump(); }
Json body(const e2e::Reply& r) { return Json::parse(r.body); }
Json err(const char* m) { return Json{{"error", m}}; }

TEST(QueueE2E, SwitchAndHandEditedIds) {
  e2e::Server s;
  write_settings(s, {{"general_settings", {{"job_queue_enabled", "off"}}}});
  auto r = s.post_json("/api/queue/jobs", R"({"sheets": [{"gcode": "G0"}]})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body(r), err("Job queue is disabled in Settings."));
  EXPECT_EQ(s.get("/api/queue/jobs").status, 403);
  EXPECT_EQ(s.request("DELETE", "/api/queue/jobs/x", "", {}).status, 403);
  EXPECT_FALSE(fs::exists(s.storage() / "job_queue.json"));

  write_settings(s, {{"general_settings", {{"job_queue_enabled", true}}}});
  r = s.post_json("/api/queue/jobs", R"({"name": "Keep", "sheets": [{"gcode": "G0 X1"}]})");
  ASSERT_EQ(r.status, 201);
  const std::string keep = body(r)["job"]["id"];
  // a queue file edited by hand: ids that are no folder names
  Json q = Json::parse(read(s.storage() / "job_queue.json"));
  q["jobs"].push_back({{"id", ".."}, {"name", "Dots"}, {"sheet_files", {"../settings.json"}}});
  std::ofstream(s.storage() / "job_queue.json") << q.dump();
  r = s.post_json("/api/queue/jobs/%2E%2E/assign", R"({"machine_id": "m"})");
  EXPECT_EQ(body(r), err("Machine not found"));
  r = s.request("DELETE", "/api/queue/jobs/%2E%2E", "", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r), (Json{{"ok", true}}));
  EXPECT_TRUE(fs::exists(s.storage() / "settings.json"));
  EXPECT_TRUE(fs::exists(s.storage() / "jobs" / keep / "sheet_1.json"));
  EXPECT_EQ(body(s.get("/api/queue/jobs"))["jobs"].size(), 1u);
}

TEST(QueueE2E, RealPortsInAPrivateNetworkNamespace) {
  if (std::getenv("TV_NETNS")) GTEST_SKIP() << "inner run";
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string cmd = "TV_NETNS=1 unshare -rn '" + self + "' --gtest_filter=QueueE2EInner.*";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

Json machine_status(const e2e::Server& s, const std::string& id) {
  const Json st = body(s.get("/api/fleet/status"));
  for (const auto& m : st["machines"])
    if (m["id"] == id) return m;
  return Json();
}

TEST(QueueE2EInner, AddOrderAssignLoadStartOnGrblHAL) {
  if (!std::getenv("TV_NETNS")) GTEST_SKIP() << "runs inside unshare -rn";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  fake_grblhal::Options o;
  o.host = "127.0.0.2";
  o.port = 23;
  fake_grblhal::FakeGrblHal fake(o);
  e2e::Server s;
  const Json machines = Json::array(
      {{{"id", "m1"}, {"name", "Laser"}, {"auto_connect", true}, {"override_pct", 120}, {"override_mode", "power"},
        {"max_power_s", 1000}, {"connection", {{"type", "network"}, {"ip", "127.0.0.2"}, {"protocol", "grblhal"}}}},
       {{"id", "m2"}, {"name", "Router"}, {"connection", {{"type", "serial"}, {"port", "/dev/tv-none"}}}}});
  write_settings(s, {{"general_settings",
                      {{"job_queue_enabled", "yes"}, {"fleet_mode_enabled", true}, {"startup_auto_connect", true}}},
                     {"machines_settings", {{"machines", machines}, {"active_machine_id", "m2"}}}});

  // add: one job from the project's saved result, one from the body
  auto r = s.post_json("/api/gcode-result",
                       Json{{"sheets", Json::array({{{"name", "s1"}, {"gcode", "G0 X0\nM3 S400\nG1 X5 F900\nM5"}}})}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  r = s.post_json("/api/queue/jobs", "");
  ASSERT_EQ(r.status, 201) << r.body;
  const Json a = body(r)["job"];
  r = s.post_json("/api/queue/jobs", Json{{"name", "Plate B"},
                                          {"priority", 5},
                                          {"suitable_machine_ids", {"m1"}},
                                          {"sheets", Json::array({{{"name", "x"}, {"gcode", "G0 X0\nM3 S500\nG1 X10 F1000\nM5"}},
                                                                  {{"name", "y"}, {"gcode", "G0 X0\nG1 X20 S250\nM5"}}})}}
                                         .dump());
  ASSERT_EQ(r.status, 201);
  const Json b = body(r)["job"];
  const std::string aid = a["id"], bid = b["id"];

  // order: priority 5 first
  Json list = body(s.get("/api/queue/jobs"))["jobs"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], bid);
  EXPECT_EQ(list[1]["id"], aid);

  // assign: only a suitable machine
  r = s.post_json("/api/queue/jobs/" + bid + "/assign", R"({"machine_id": "m2"})");
  EXPECT_EQ(body(r), err("Job is not suitable for the selected machine"));
  r = s.post_json("/api/queue/jobs/" + bid + "/assign", R"({"machine_id": "m1"})");
  EXPECT_EQ(body(r)["job"]["status"], "assigned");

  // load: the unassigned job goes to the active machine and stays queued as assigned
  r = s.post_json("/api/queue/jobs/" + aid + "/load", R"({"remove": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["active_machine_id"], "m2");
  EXPECT_EQ(body(r)["job"]["assigned_machine_id"], "m2");
  Json sheets = body(s.get("/api/gcode-result"))["sheets"];
  EXPECT_EQ(sheets[0]["name"], a["name"]);
  EXPECT_EQ(sheets[0]["gcode"], "G0 X0\nM3 S400\nG1 X5 F900\nM5");

  // the monitor links the network machine
  Json m = testkit::eventually([&] { return machine_status(s, "m1"); }, [](const Json& j) { return j["connected"] == true; },
                               std::chrono::seconds(30));
  ASSERT_EQ(m["connected"], true);

  // start: the machine becomes active, its driver the network API's, the result is named
  // and overridden, the job runs
  r = s.post_json("/api/queue/jobs/" + bid + "/start", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["redirect"], "/execute");
  EXPECT_EQ(body(r)["job"]["status"], "assigned");  // until a machine job of it starts
  EXPECT_EQ(Json::parse(read(s.storage() / "settings.json"))["machines_settings"]["active_machine_id"], "m1");
  const Json st = body(s.get("/api/network/state"));
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["machine"]["ip"], "127.0.0.2");
  sheets = body(s.get("/api/gcode-result"))["sheets"];
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0]["name"], "Plate B - 1");
  EXPECT_EQ(sheets[1]["name"], "Plate B - 2");
  EXPECT_EQ(sheets[0]["gcode"], "G0 X0\nM3 S600\nG1 X10 F1000\nM5");
  EXPECT_EQ(sheets[1]["gcode"], "G0 X0\nG1 X20 S300\nM5");
  // a second preparation changes nothing
  r = s.post_json("/api/fleet/prepare-active-run", "");
  EXPECT_EQ(body(r), (Json{{"ok", true}, {"count", 2}, {"machine_id", "m1"}, {"machine_name", "Laser"},
                           {"power_override_pct", 120.0}}));
  EXPECT_EQ(body(s.get("/api/gcode-result"))["sheets"], sheets);

  // the run page streams the first sheet to the machine
  r = s.post_json("/api/network/stream-run",
                  Json{{"gcode", sheets[0]["gcode"]}, {"job_label", "Plate B - 1"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fake.wait_for([](const auto& f) {
    for (const auto& l : f.lines())
      if (l == "M3 S600") return true;
    return false;
  }));
  // the first sheet done, the job still has one to run; then the second: done, and the
  // machine is shown as it is, idle, with no job
  auto job_status = [&] { return body(s.get("/api/queue/jobs/" + bid + "/status"))["job"]; };
  auto network_idle = [&] {
    return testkit::eventually([&] { return body(s.get("/api/network/state")); },
                               [](const Json& j) { return j["job_running"] == false; }, std::chrono::seconds(20));
  };
  network_idle();
  EXPECT_EQ(job_status()["status"], "running");
  r = s.post_json("/api/network/stream-run", Json{{"gcode", sheets[1]["gcode"]}, {"job_label", "Plate B - 2"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json done = testkit::eventually(job_status, [](const Json& j) { return j["status"] == "done"; },
                                        std::chrono::seconds(20));
  EXPECT_EQ(done["status"], "done");
  EXPECT_TRUE(done["finished_at"].is_number_integer());
  EXPECT_TRUE(done["error"].is_null());
  m = machine_status(s, "m1");
  EXPECT_EQ(m["state"], "Idle");
  EXPECT_TRUE(m["current_job"].is_null()) << m;
}

// A serial fleet machine: a queue job stopped mid-run is cancelled, one run to its end is
// done, and the fleet shows the idle machine without the old job.
TEST(QueueE2E, SerialMachineJobsEndTheirQueueJobs) {
  fake_grbl::Options fo;
  fo.reply_delay = std::chrono::milliseconds(5);
  fake_grbl::FakeGrbl fake(fo);
  e2e::Server s;
  const Json s1 = {{"id", "s1"}, {"name", "Diode"}, {"connection", {{"type", "serial"}, {"port", fake.device()}}}};
  write_settings(s, {{"general_settings", {{"job_queue_enabled", true}, {"fleet_mode_enabled", true}}},
                     {"machines_settings", {{"machines", Json::array({s1})}, {"active_machine_id", "s1"}}}});
  auto r = s.post_json("/api/serial/connect", Json{{"port", fake.device()}, {"baud", 115200}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string gcode;
  for (int i = 0; i < 300; ++i) gcode += "G1 X" + std::to_string(i % 40) + " F3000\n";
  auto start = [&](const std::string& name) {
    auto c = s.post_json("/api/queue/jobs", Json{{"name", name}, {"sheets", Json::array({{{"gcode", gcode}}})}}.dump());
    const std::string id = body(c)["job"]["id"];
    s.post_json("/api/queue/jobs/" + id + "/assign", R"({"machine_id": "s1"})");
    c = s.post_json("/api/queue/jobs/" + id + "/start", "");
    EXPECT_EQ(c.status, 200) << c.body;
    c = s.request("POST", "/api/serial/run-file?job_label=" + name, gcode, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(c.status, 200) << c.body;
    return id;
  };
  auto status_of = [&](const std::string& id) { return body(s.get("/api/queue/jobs/" + id + "/status"))["job"]; };

  const std::string stopped = start("Stopped");
  ASSERT_TRUE(fake.wait_for([](const auto& f) { return f.line_count() >= 30; }, std::chrono::milliseconds(15000)));
  r = s.post_json("/api/project/job-control", R"({"action": "stop"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = testkit::eventually([&] { return status_of(stopped); }, [](const Json& j) { return j["status"] == "cancelled"; },
                               std::chrono::seconds(10));
  EXPECT_EQ(j["status"], "cancelled");
  Json m = machine_status(s, "s1");
  EXPECT_NE(m["state"], "Run");
  EXPECT_TRUE(m["current_job"].is_null()) << m;

  const std::string whole = start("Whole");
  j = testkit::eventually([&] { return status_of(whole); }, [](const Json& j) { return j["status"] == "done"; },
                          std::chrono::seconds(20));
  EXPECT_EQ(j["status"], "done");
  m = machine_status(s, "s1");
  EXPECT_EQ(m["state"], "Idle");
  EXPECT_TRUE(m["current_job"].is_null()) << m;
}

}  // namespace
