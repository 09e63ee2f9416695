// Camera routes through the router on the scripted back end: status payload and binding,
// masking, sessions, USB listing from an injected video4linux folder, test-source checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CameraView/CameraView.h"
#include "views/CameraView/workers.h"
#include "views/FleetView/connection_context.h"

namespace fs = std::filesystem;
using namespace views::CameraView;

namespace {

// Each test gets its own folder and scripted back end, while the router in server_ is built once
// and shared by the whole suite. State set through module() or the FleetView setters lives outside
// the fixture object, so whatever TearDown does not undo must be undone by the test itself.
class CameraRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep runs that share the temp directory from
    // reading each other's settings.
    dir_ = fs::temp_directory_path() / ("tv-cam-routes-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a folder left by an aborted run could otherwise bring an old
    // settings.json into this test.
    fs::remove_all(dir_);
    // Creating the nested folder also creates dir_ itself, which settings() needs before it can
    // write.
    fs::create_directories(dir_ / "v4l");
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    set_video4linux_folder_for_tests(dir_ / "v4l");
    // The back end is replaced for each test, so script position and log start afresh. The 320x240
    // frame size is not arbitrary: the USB listing test expects it in the device label.
    module().set_backend(std::make_shared<capture::ScriptedBackend>(
        std::vector<capture::ScriptedOpen>{{true, {capture::test_frame(320, 240, 1)}, true, {}}}));
    // Only the first test builds the server. Later tests reuse its routes, so handlers must look
    // up the back end and the storage folder when called, not when the group is added.
    if (!server_) {
      http::ServerOptions o;
      o.check_host = false;
      server_ = std::make_unique<http::Server>(o);
      PageServices svc;
      // Page rendering is replaced by fixed text, so these tests need no template files.
      svc.render = [](http::Request&, const std::string&, const templates::Vars&) { return std::string("page"); };
      server_->add_group(make_camera_bp(svc));
    }
  }
  // Workers are shut down before the folder goes, and before the next SetUp installs another back
  // end, so no capture carries over from one test to the next.
  void TearDown() override {
    module().shutdown(std::chrono::milliseconds(2000));
    fs::remove_all(dir_);
  }
  // Replaces the whole file, so a second call in a test drops sections that it does not repeat.
  // The temporary stream closes at the end of the statement, which puts the text on disk before
  // the next request.
  void settings(const Json& s) { std::ofstream(dir_ / "settings.json") << s.dump(); }
  // Sends one request through dispatch() and runs the asynchronous handler to its end before
  // returning, so no socket is involved. An empty body comes back as a null Json; any other body
  // must be JSON, which makes this helper unsuitable for page or stream routes.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = {}) {
    http::Request req;
    req.method = method;
    req.path = req.raw_path = path;
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    http::Response r = async::run_main_value(server_->dispatch(req));
    return {r.status, r.body.empty() ? Json() : Json::parse(r.body)};
  }
  fs::path dir_;
  static inline std::unique_ptr<http::Server> server_;
};

// Carries a non-empty password on purpose, so that the status test can tell a blanked password
// from one that was never set.
Json cam(const std::string& id, const std::string& url) {
  return Json{{"id", id}, {"kind", "rtsp"}, {"url", url},
              {"auth", {{"type", "basic"}, {"username", "u"}, {"password", "pw"}}}};
}

}  // namespace

TEST_F(CameraRoutes, SingleStatusBindingAndMasking) {
  // The chosen id is written with spaces around it and must still match camera "b", so it has to
  // be trimmed before the lookup.
  settings({{"camera_settings", {{"cameras", {cam("a", "rtsp://h/a"), cam("b", "rtsp://x:old@h/b?token=zz")}}}},
            {"general_settings", {{"camera_id", " b "}}},
            {"machines_settings", {{"machines", {{{"id", "m1"}, {"camera_id", "a"}}}}, {"active_machine_id", "m1"}}}});
  auto [st, s] = call("GET", "/api/camera-overview/status");
  EXPECT_EQ(st, 200);
  Json m = s["machines"][0];
  EXPECT_EQ(s["fleet_enabled"], false);
  // With fleet mode off the payload holds one made-up machine under this fixed id, and the stored
  // "m1" does not show through.
  EXPECT_EQ(s["active_machine_id"], "single-active");
  EXPECT_EQ(m["camera_id"], "b");  // the explicit choice wins over the active machine
  EXPECT_EQ(m["camera"]["auth"]["password"], "");
  // Both secrets in the address are hidden, the password before the host and the token value,
  // while the user name, host and path stay readable.
  EXPECT_EQ(m["camera"]["url"], "rtsp://x:********@h/b?token=********");
  EXPECT_EQ(m["state"], "Disconnected");
  EXPECT_EQ(m["connection"], (Json{{"type", "serial"}, {"protocol", "serial"}, {"ip", ""}, {"port", ""}, {"baud", 115200}}));

  // An open port marks the machine connected and supplies its state. The reported baud of 0 counts
  // as unknown, so the reply falls back to 115200.
  views::FleetView::set_single_serial_source(
      [] { return Json{{"is_open", true}, {"_port_name", "/dev/ttyUSB0"}, {"_baud", 0}, {"_machine_state", "Run"}}; });
  m = call("GET", "/api/camera-overview/status").second["machines"][0];
  EXPECT_EQ(m["connected"], true);
  EXPECT_EQ(m["state"], "Run");
  EXPECT_EQ(m["connection"]["port"], "/dev/ttyUSB0");
  EXPECT_EQ(m["connection"]["baud"], 115200);
  // The serial source is still set and open here, so this also checks that a connected network
  // source takes precedence. Its empty protocol becomes "network" and its empty state becomes
  // "Idle", because the machine is connected.
  views::FleetView::set_single_network_source([] {
    return Json{{"connected", true}, {"machine_info", {{"ip", "192.0.2.5"}, {"protocol", ""}}}, {"_machine_state", ""}};
  });
  m = call("GET", "/api/camera-overview/status").second["machines"][0];
  EXPECT_EQ(m["state"], "Idle");
  EXPECT_EQ(m["connection"], (Json{{"type", "network"}, {"protocol", "network"}, {"ip", "192.0.2.5"}, {"port", ""}, {"baud", 0}}));
  // TearDown does not clear these sources, so the test must. The checks above are EXPECT, which
  // carry on after a failure; an ASSERT would return early and leave the sources set for later
  // tests.
  views::FleetView::set_single_network_source(nullptr);
  views::FleetView::set_single_serial_source(nullptr);

  // Nothing is chosen in the general settings and the active machine m1 names no camera, so the
  // binding of m2 is used ahead of camera "a", although "a" is listed first.
  settings({{"camera_settings", {{"cameras", {cam("a", "rtsp://h/a"), cam("c", "rtsp://h/c")}}}},
            {"machines_settings", {{"machines", {{{"id", "m1"}}, {{"id", "m2"}, {"camera_id", "c"}}}}, {"active_machine_id", "m1"}}}});
  EXPECT_EQ(call("GET", "/api/camera-overview/status").second["machines"][0]["camera_id"], "c");  // any machine's
  settings({{"camera_settings", {{"cameras", {cam("a", "rtsp://h/a")}}}}});
  EXPECT_EQ(call("GET", "/api/camera-overview/status").second["machines"][0]["camera_id"], "a");  // the first camera
  EXPECT_EQ(call("GET", "/api/camera-overview/has").second, (Json{{"has_cameras", true}, {"count", 1}}));
}

TEST_F(CameraRoutes, FleetStatus) {
  // Machine m1 has a name, a padded camera id and a waiting job; m2 has none of these and shows
  // the defaults.
  settings({{"general_settings", {{"fleet_mode_enabled", true}}},
            {"camera_settings", {{"cameras", {cam("a", "rtsp://u:pw@h/a")}}}},
            {"machines_settings",
             {{"machines", {{{"id", "m1"}, {"name", "Laser"}, {"camera_id", " a "}, {"connection", {{"type", "serial"}}}},
                            {{"id", "m2"}, {"connection", {{"type", "serial"}}}}}},
              {"active_machine_id", "m2"}}}});
  // The finished job belongs to m2 and must not appear as its current job, hence the null expected
  // below. The queued one is matched to m1 by assigned_machine_id, not by its position in the
  // list.
  std::ofstream(dir_ / "job_queue.json")
      << R"({"jobs": [{"name": "Other", "assigned_machine_id": "m2", "status": "done"},
                      {"name": "Box", "assigned_machine_id": "m1", "status": "queued"}]})";
  auto [st, s] = call("GET", "/api/camera-overview/status");
  ASSERT_EQ(st, 200) << s;
  EXPECT_EQ(s["fleet_enabled"], true);
  EXPECT_EQ(s["active_machine_id"], "m2");
  // This has to be an ASSERT, since the next lines index both entries.
  ASSERT_EQ(s["machines"].size(), 2u);
  Json m1 = s["machines"][0], m2 = s["machines"][1];
  EXPECT_EQ(m1["name"], "Laser");
  EXPECT_EQ(m1["state"], "Disconnected");
  EXPECT_EQ(m1["current_job"], "Box");  // assigned or queued shows while idle
  EXPECT_EQ(m1["camera_id"], "a");
  EXPECT_EQ(m1["camera"]["url"], "rtsp://u:********@h/a");
  EXPECT_EQ(m1["local_stream_url"], "/api/camera-overview/stream/m1");
  EXPECT_EQ(m2["name"], "Machine");
  EXPECT_EQ(m2["current_job"], nullptr);
  EXPECT_EQ(m2["camera"]["kind"], "none");
}

TEST_F(CameraRoutes, SessionsAndSwitch) {
  EXPECT_EQ(call("POST", "/api/camera-overview/session", "{}").first, 400);
  // Leaving out "active" means the session is active. The id is sent with spaces but closed below
  // as "p1", so the count reaches 0 only if both are trimmed to the same key.
  auto [st, on] = call("POST", "/api/camera-overview/session", R"({"session_id": " p1 "})");
  EXPECT_EQ(on, (Json{{"ok", true}, {"active", true}, {"active_sessions", 1}, {"streams_enabled", true}}));
  EXPECT_EQ(call("POST", "/api/camera-overview/streams/state", R"({"enabled": false})").second["enabled"], false);
  auto [st2, off] = call("POST", "/api/camera-overview/session", R"({"session_id": "p1", "active": false})");
  EXPECT_EQ(off["active_sessions"], 0);
  EXPECT_EQ(off["streams_enabled"], false);
  // The camera exists but its address is empty, which separates two failures: an unknown machine
  // id gives 404, while the known "single-active" reports that its source is not configured.
  settings({{"camera_settings", {{"cameras", {cam("a", "")}}}}});
  EXPECT_EQ(call("GET", "/api/camera-overview/capture/nope").first, 404);
  EXPECT_EQ(call("GET", "/api/camera-overview/capture/single-active").second["error"], "Camera source is not configured");
}

TEST_F(CameraRoutes, UsbListingFromTheKernelFolder) {
  // Empty plain files are enough, because the device number comes from the file name. The gap at
  // video1 shows that indexes are not list positions: devices[1] has index 2.
  std::ofstream(dir_ / "v4l" / "video0") << "";
  std::ofstream(dir_ / "v4l" / "video2") << "";
  auto [st, r] = call("GET", "/api/camera-overview/usb-devices");
  EXPECT_EQ(st, 200);
  ASSERT_EQ(r["devices"].size(), 2u);
  EXPECT_EQ(r["devices"][1], (Json{{"index", 2}, {"label", "USB Camera 2 (320x240)"}, {"backend", "V4L2"}}));
  // Index 1 is absent from the folder, so the request is refused, yet the reply still carries the
  // two devices that can be picked instead.
  auto [s1, absent] = call("POST", "/api/camera-overview/test-source", R"({"camera": {"kind": "usb", "usb_index": 1}})");
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(absent["devices"].size(), 2u);
  auto [s2, ok] = call("POST", "/api/camera-overview/test-source", R"({"camera": {"kind": "usb", "usb_index": 2}})");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(ok["stream_url"], "/api/camera-overview/test-stream/" + ok["test_id"].get<std::string>());
}
