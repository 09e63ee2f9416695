// The settings API and pages against the running program on a fresh storage folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/e2e.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Expected text of the general settings once "units" is set to "in" and nothing else. Replies are
// compared with it byte for byte, so the key order and the space after each colon and comma count.
// It holds 13 keys, the same number the defaults test expects.
const char* kGeneralIn =
    R"({"show_safety_warning_before_run": true, "warn_nonzero_origin_before_run": true, )"
    R"("check_soft_limits_before_run": false, "startup_behavior": "continue", "startup_auto_connect": false, )"
    R"("check_updates_on_startup": true, "units": "in", "fleet_mode_enabled": false, "job_queue_enabled": false, )"
    R"("file_import_auto_detect_quantity": true, "layer_mapping_cut": "CONTOUR, OUTLINE, CUT, 0", )"
    R"("layer_mapping_engrave": "ENGRAVE", "layer_mapping_other": "POCKET, DRILL"})";

// One server serves the whole suite, since starting it for each test would be repeated work; the
// tests are kept apart by deleting settings.json before each one while the server keeps running.
// That works only as long as the server takes its settings from the file on each request: values
// it held in memory would leak from one test into the next. A test therefore changes settings
// through the API or by writing the file, and can check the result on either side.
class SettingsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new e2e::Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Removing a file that does not exist is no error, so this also holds for the first test and
  // after tests that saved nothing.
  void SetUp() override { fs::remove(file()); }
  // Needs the running server for its storage folder, so it can be used only between suite set-up
  // and tear-down.
  static fs::path file() { return server_->storage() / "settings.json"; }
  // Gives an empty string when the file is missing, so a save that wrote nothing shows up as a
  // text mismatch.
  static std::string file_text() {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the next request. Any earlier content is replaced.
  static void write_file(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  static e2e::Server* server_;
};
e2e::Server* SettingsE2E::server_ = nullptr;

}  // namespace

// Must see no saved settings, so it depends on the file having been deleted in SetUp.
TEST_F(SettingsE2E, DefaultsOnAFreshFolder) {
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/settings/machines", R"({"machines": [], "active_machine_id": null})"},
      {"/api/settings/cameras", R"({"cameras": []})"},
      {"/api/settings/library", R"({"sources": [], "active_source": "", "scan_subdirectories": true})"},
      {"/api/settings/materials", "[]"},
  };
  for (const auto& c : cases) {
    e2e::Reply r = server_->get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_NE(r.header("content-type").find("application/json"), std::string::npos) << c.path;
  }
  Json general = Json::parse(server_->get("/api/settings/general").body);
  EXPECT_EQ(general.size(), 13u);
  EXPECT_EQ(general["units"], "mm");
  Json gamepad = Json::parse(server_->get("/api/settings/gamepad").body);
  EXPECT_EQ(gamepad["deadzone"], 0.15);
  // dump() writes compact JSON without spaces, unlike the server's replies; the ordered type keeps
  // "index" before "modifier" as they arrived.
  EXPECT_EQ(gamepad["buttons"]["dpad_right"].dump(), R"({"index":15,"modifier":false})");
  // Reading defaults must not write them: after six GET requests there is still no settings file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsE2E, SaveReplyAndFileText) {
  // "camera_id" is not a general setting: it is dropped, and the 12 keys that were not sent come
  // back with their defaults.
  e2e::Reply r = server_->post_json("/api/settings/general", R"({"units": "in", "camera_id": "x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"({"success": true, "settings": )") + kGeneralIn + "}");
  // On disk the layout differs from the reply: two spaces of indent for each level and no newline
  // at the end.
  EXPECT_EQ(file_text(),
            "{\n  \"general_settings\": {\n    \"show_safety_warning_before_run\": true,\n"
            "    \"warn_nonzero_origin_before_run\": true,\n    \"check_soft_limits_before_run\": false,\n"
            "    \"startup_behavior\": \"continue\",\n    \"startup_auto_connect\": false,\n"
            "    \"check_updates_on_startup\": true,\n    \"units\": \"in\",\n    \"fleet_mode_enabled\": false,\n"
            "    \"job_queue_enabled\": false,\n    \"file_import_auto_detect_quantity\": true,\n"
            "    \"layer_mapping_cut\": \"CONTOUR, OUTLINE, CUT, 0\",\n    \"layer_mapping_engrave\": \"ENGRAVE\",\n"
            "    \"layer_mapping_other\": \"POCKET, DRILL\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server_->get("/api/settings/general").body, kGeneralIn);

  // The name loses its outer spaces, the unknown key "x" is dropped, and with no active source
  // sent, the only source becomes the active one.
  r = server_->post_json("/api/settings/library", R"({"sources": [{"name": " Parts ", "path": "/srv/parts", "x": 1}]})");
  EXPECT_EQ(r.body, R"({"success": true, "settings": {"sources": [{"name": "Parts", "path": "/srv/parts"}], "active_source": "Parts", "scan_subdirectories": true}})");
  r = server_->post_json("/api/settings/machines", R"({"machines": [{"id": "m1", "name": "Laser", "connection": {"type": "network", "ip": "127.0.0.9"}}]})");
  Json machines = Json::parse(r.body);
  // No active machine was sent, so the one in the list is chosen; its missing range is filled in
  // with 600.
  EXPECT_EQ(machines["settings"]["active_machine_id"], "m1");
  EXPECT_EQ(machines["settings"]["machines"][0]["range_x_mm"], 600.0);
  r = server_->post_json("/api/settings/gamepad", R"({"deadzone": "0.3", "modifier": {"index": 99}})");
  Json gamepad = Json::parse(r.body)["settings"];
  // The deadzone was sent as the string "0.3" and must come back as a number, as a JSON string
  // would not equal 0.3. The index 99 is cut to the upper limit, 63.
  EXPECT_EQ(gamepad["deadzone"], 0.3);
  EXPECT_EQ(gamepad["modifier"]["index"], 63);
  // Materials are kept as they came, even the bare 3 among the objects, and the reply carries no
  // settings.
  r = server_->post_json("/api/settings/materials", R"([{"name": "Birch 4 mm", "power": 80}, 3])");
  EXPECT_EQ(r.body, R"({"success": true})");
  EXPECT_EQ(server_->get("/api/settings/materials").body, R"([{"name": "Birch 4 mm", "power": 80}, 3])");

  // Every section saved above is still there, in the order of the saves.
  Json data = Json::parse(file_text());
  // The order can be checked because the file is parsed into the ordered JSON type; the plain one
  // would sort the keys by name.
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"general_settings", "library_settings", "machines_settings",
                                            "gamepad_settings", "materials"}));
}

// A password leaves the server only as eight asterisks, in the save reply, the API and the page,
// while the file keeps the real one. A masked value posted back must therefore mean "unchanged",
// or saving the page untouched would overwrite the password with asterisks.
TEST_F(SettingsE2E, CameraSecretsNeverLeave) {
  e2e::Reply r = server_->post_json(
      "/api/settings/cameras",
      R"({"cameras": [{"id": "cam-a", "url": "http://127.0.0.1:9/s", "auth": {"type": "basic", "username": "op", "password": "hunter2"}}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
  std::string masked = server_->get("/api/settings/cameras").body;
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  EXPECT_NE(masked.find(R"("password": "********")"), std::string::npos);
  // The page posts back what it got: the stored password stays.
  r = server_->post_json("/api/settings/cameras", masked);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(file_text())["camera_settings"]["cameras"][0]["auth"]["password"], "hunter2");
  EXPECT_EQ(server_->get("/settings/cameras").body.find("hunter2"), std::string::npos);
}

// A refused request must leave the file as it was, so a machine is saved first to have something
// to lose.
TEST_F(SettingsE2E, BadInput) {
  server_->post_json("/api/settings/machines", R"({"machines": [{"id": "keep"}]})");
  std::string before = file_text();
  for (const char* path : {"/api/settings/general", "/api/settings/gamepad", "/api/settings/library",
                           "/api/settings/machines", "/api/settings/cameras", "/api/settings/materials"}) {
    e2e::Reply r = server_->post_json(path, "{");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_TRUE(Json::parse(r.body).contains("error")) << path << r.body;
  }
  // "{}" and "null" are valid JSON but not arrays; the empty body gets the same message.
  for (const char* body : {"{}", "", "null"}) {
    e2e::Reply r = server_->post_json("/api/settings/materials", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error": "Expected a JSON array"})");
  }
  EXPECT_EQ(file_text(), before);
  // Comes after the file comparison because this save succeeds: an array where an object is
  // expected counts as empty settings, and the machine "keep" is gone from the reply.
  e2e::Reply r = server_->post_json("/api/settings/machines", "[1, 2]");
  EXPECT_EQ(r.body, R"({"success": true, "settings": {"machines": [], "active_machine_id": null}})");
}

// The file is valid JSON but its top level is an array, so no section can be found in it. Reads
// fall back to defaults, and the next save replaces the array with an object holding just the
// saved section.
TEST_F(SettingsE2E, ForeignTopLevelReadsAsDefaults) {
  write_file("[1, 2, 3]");
  EXPECT_EQ(server_->get("/api/settings/machines").body, R"({"machines": [], "active_machine_id": null})");
  EXPECT_EQ(server_->get("/settings/general").status, 200);
  e2e::Reply r = server_->post_json("/api/settings/cameras", R"({"cameras": []})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(file_text(), "{\n  \"camera_settings\": {\n    \"cameras\": []\n  }\n}");
}

TEST_F(SettingsE2E, PagesShowTheirValues) {
  // The units differ from the default "mm", so a page showing "in" has read the saved value. The
  // angle brackets test escaping in an attribute.
  server_->post_json("/api/settings/general", R"({"units": "in", "layer_mapping_engrave": "MARK <b>"})");
  struct Page {
    const char* path;
    const char* title;
  } pages[] = {
      {"/settings/general", "General"},       {"/settings/plugins", "Plugins"},
      {"/settings/materials", "Materials"},   {"/settings/library", "Library"},
      {"/settings/machines", "Machines"},     {"/settings/cameras", "Cameras"},
      {"/settings/gamepad", "Gamepad"},       {"/settings/z-probe", "Z-Probe"},
      {"/settings/grbl", "GRBL Parameters"},  {"/settings/camera-calibration", "Camera Calibration"},
      {"/settings/bed-reference", "Bed References"},
  };
  for (const auto& p : pages) {
    e2e::Reply r = server_->get(p.path);
    ASSERT_EQ(r.status, 200) << p.path << r.body;
    EXPECT_NE(r.header("content-type").find("text/html"), std::string::npos) << p.path;
    EXPECT_NE(r.body.find(std::string("<h2>") + p.title + "</h2>"), std::string::npos) << p.path;
    EXPECT_NE(r.body.find(std::string("<title>") + p.title + " - Settings - Tavolin</title>"), std::string::npos) << p.path;
    EXPECT_NE(r.body.find("<b id=\"display-units\">in</b>"), std::string::npos) << p.path;
    // Nothing in this suite connects to a controller, so each page must show this text.
    EXPECT_NE(r.body.find(">Not connected</span>"), std::string::npos) << p.path;
  }
  std::string general = server_->get("/settings/general").body;
  EXPECT_NE(general.find("value=\"MARK &lt;b&gt;\""), std::string::npos);
  EXPECT_NE(general.find("<option value=\"in\" selected>"), std::string::npos);
  EXPECT_NE(general.find("src=\"/static/settings/general.js\""), std::string::npos);

  e2e::Reply board = server_->get("/settings/camera-calibration-board");
  EXPECT_EQ(board.status, 200);
  EXPECT_NE(board.body.find("<h1>ChArUco Board</h1>"), std::string::npos);
  // The 302 itself is checked, so this relies on the test client not following redirects.
  e2e::Reply redirect = server_->get("/settings");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("location"), "/settings/general");
  for (const char* asset : {"/static/settings/settings.js", "/static/settings/settings.css", "/static/settings/general.js"})
    EXPECT_EQ(server_->get(asset).status, 200) << asset;
}
