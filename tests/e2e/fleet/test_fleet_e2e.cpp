// The fleet routes of the built server: the single-mode context, the active machine switch
// with its settings write-back, and the fleet status with fleet mode off.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "support/e2e.h"

using Json = nlohmann::ordered_json;

namespace {

void write_settings(const e2e::Server& s, const Json& j) { std::ofstream(s.storage() / "settings.json") << j.dump(); }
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
  Json machines = Json::array({{{"id", "a"}, {"name", "A"}, {"connection", {{"type", "serial"}, {"port", "/dev/a"}}}},
                               {{"id", "b"}, {"connection", {{"type", "network"}, {"ip", "127.0.0.9"}}}}});
  write_settings(s, {{"general_settings", {{"fleet_mode_enabled", false}, {"theme", "dark"}}},
                     {"camera_settings", {{"cameras", Json::array()}}},
                     {"machines_settings", {{"machines", machines}, {"active_machine_id", "b"}}}});
  auto r = s.post_json("/api/fleet/active-machine", R"({"machine_id": "zz"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json::parse(r.body), (Json{{"error", "Machine not found"}}));
  EXPECT_EQ(read_settings(s)["machines_settings"]["active_machine_id"], "b");

  r = s.post_json("/api/fleet/active-machine", "[1, 2]");  // not an object: empty body
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"active_machine_id", "a"}}));
  r = s.post_json("/api/fleet/active-machine", R"({"machine_id": "  b "})");
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"active_machine_id", "b"}}));
  Json st = read_settings(s);
  EXPECT_EQ(st["general_settings"], (Json{{"fleet_mode_enabled", false}, {"theme", "dark"}}));
  EXPECT_EQ(st["camera_settings"], (Json{{"cameras", Json::array()}}));
  EXPECT_EQ(st["machines_settings"], (Json{{"machines", machines}, {"active_machine_id", "b"}}));

  r = s.get("/api/fleet/status");
  EXPECT_EQ(r.status, 200);
  Json status = Json::parse(r.body);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["active_machine_id"], "b");
  ASSERT_EQ(status["machines"].size(), 2u);
  EXPECT_EQ(status["machines"][1]["name"], "Unnamed machine");
  EXPECT_EQ(status["machines"][1]["is_active"], true);
  for (const auto& m : status["machines"]) EXPECT_EQ(m["state"], "Disconnected");

  // fleet mode on with a serial active machine: the fleet context
  write_settings(s, {{"general_settings", {{"fleet_mode_enabled", "yes"}}},
                     {"machines_settings", {{"machines", machines}, {"active_machine_id", "a"}}}});
  Json ctx = Json::parse(s.get("/api/connection/context").body);
  EXPECT_EQ(ctx["mode"], "fleet");
  EXPECT_EQ(ctx["active_machine_id"], "a");
  EXPECT_EQ(ctx["transport"], "serial");
  EXPECT_EQ(ctx["conn_text"], "Not connected");
}

}  // namespace
