// The camera routes of the running server against the fake MJPEG camera: stream headers and
// parts, shared workers, captures with streams on and off, Basic and token cameras, the test
// routes, refused and forbidden addresses, a stream ending with its session, no secrets out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fakes/mjpeg_camera/mjpeg_camera.h"
#include "support/e2e.h"
#include "support/net.h"
#include "support/wait.h"

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// A raw GET that reads until `parts` picture parts arrived, the peer closed or the time ran out.
struct StreamRead {
  // Everything up to the first blank line goes to head and what follows goes to body. Without a
  // blank line the whole text counts as head and body stays empty.
  std::string head, body;
  // Counts boundary lines, so a part counts as soon as its boundary has arrived, even if its
  // picture is still incomplete.
  int parts = 0;
  // Stays false when the read ended because enough parts came or the time ran out, which is how a
  // test tells a stream the server ended from one it left itself. A read error sets it too.
  bool closed = false;
};

// A failed connect returns the defaults: empty texts, no parts, closed false.
StreamRead read_stream(int port, const std::string& path, int parts, double timeout_s) {
  StreamRead r;
  int fd = testkit::connect_loopback(port);
  if (fd < 0) return r;
  testkit::send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  std::string all;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    // The short wait brings the loop back to its deadline while the server is silent. A plain read
    // would block past it.
    if (!testkit::wait_readable(fd, 50)) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    all.append(buf, static_cast<size_t>(n));
    size_t count = 0;
    // The whole text is searched again after each read, because a boundary can be split across two
    // reads and a count per chunk would miss it.
    for (size_t at = all.find("--frame\r\n"); at != std::string::npos; at = all.find("--frame\r\n", at + 1)) ++count;
    r.parts = static_cast<int>(count);
    if (r.parts >= parts) break;
  }
  ::close(fd);
  auto split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  r.body = split == std::string::npos ? "" : all.substr(split + 4);
  return r;
}

class CameraE2E : public ::testing::Test {
 protected:
  // Each test gets a server of its own, so settings, sessions and camera workers do not carry
  // over.
  void SetUp() override { server_ = std::make_unique<e2e::Server>(); }
  // Replaces the whole settings file under a server that is already running. Without a chosen id,
  // no camera_id is stored at all.
  void cameras(const Json& list, const std::string& chosen = "") {
    Json s{{"camera_settings", {{"cameras", list}}}};
    if (!chosen.empty()) s["general_settings"] = {{"camera_id", chosen}};
    std::ofstream(server_->storage() / "settings.json") << s.dump();
  }
  // The HTTP status is not looked at here, and a body that is not JSON throws and fails the test.
  // Where the status matters, the tests call the server directly.
  Json post(const std::string& path, const Json& body) {
    return Json::parse(server_->post_json(path, body.dump()).body);
  }
  // The session id is fixed, so a call with false ends the session that the call with true began.
  void session(bool active) { post("/api/camera-overview/session", {{"session_id", "page-1"}, {"active", active}}); }
  // Joins both log files so that one search covers them. A file that does not exist adds nothing.
  std::string logs() {
    std::string out;
    for (const char* f : {"app.log", "stderr.log"}) {
      std::ifstream in(server_->root() / f);
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
    return out;
  }
  std::unique_ptr<e2e::Server> server_;
};

// The id doubles as the display name.
Json mjpeg(const std::string& id, const std::string& url, Json auth = Json{{"type", "none"}}) {
  return Json{{"id", id}, {"name", id}, {"kind", "mjpeg"}, {"url", url}, {"auth", auth}};
}

}  // namespace

TEST_F(CameraE2E, StreamsCapturesAndSessions) {
  fakes::MjpegCamera cam(fakes::MjpegCameraOptions{});
  cameras(Json::array({mjpeg("c1", cam.url("/video"))}));
  std::this_thread::sleep_for(300ms);  // the watchdog's first pass: no session, streams off
  e2e::Reply off = server_->get("/api/camera-overview/stream/single-active");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(Json::parse(off.body)["error"], "Camera streams are currently stopped");
  e2e::Reply cap_off = server_->get("/api/camera-overview/capture/single-active");  // a temporary worker
  EXPECT_EQ(cap_off.status, 200);
  EXPECT_EQ(cap_off.header("content-type"), "image/jpeg");

  session(true);
  Json status = Json::parse(server_->get("/api/camera-overview/status").body);
  EXPECT_EQ(status["streams_enabled"], true);
  EXPECT_EQ(status["machines"][0]["local_stream_url"], "/api/camera-overview/stream/single-active");
  EXPECT_EQ(status["machines"][0]["camera_id"], "c1");

  StreamRead a = read_stream(server_->port(), "/api/camera-overview/stream/single-active", 3, 10);
  StreamRead b = read_stream(server_->port(), "/api/camera-overview/stream/single-active", 2, 10);
  EXPECT_NE(a.head.find("multipart/x-mixed-replace; boundary=frame"), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_GE(a.parts, 3);
  EXPECT_GE(b.parts, 2);
  EXPECT_NE(a.body.find("Content-Type: image/jpeg\r\nContent-Length: "), std::string::npos);
  // Two clients (and the capture) share one worker: one connection to the camera since the
  // temporary capture's.
  e2e::Reply cap_on = server_->get("/api/camera-overview/capture/single-active");
  EXPECT_EQ(cap_on.status, 200);
  int connections = 0;
  // The fake camera's request log is filtered for 200 answers, and each match adds one.
  for (const auto& r : cam.requests()) connections += r.find(" 200") != std::string::npos;
  // One connection is the temporary worker of the capture made before the session, the other the
  // worker that both stream reads and the later capture used. A worker for each client would give
  // more.
  EXPECT_EQ(connections, 2);

  // An open stream ends once its session has ended (its worker is stopped).
  std::thread ender([this] {
    // The delay lets the read below open its stream and receive a picture before the session ends.
    std::this_thread::sleep_for(500ms);
    session(false);
  });
  // With 1000 parts asked for, the read is not meant to end by its count. It should end by the
  // server closing, well before the 8 s are over.
  StreamRead c = read_stream(server_->port(), "/api/camera-overview/stream/single-active", 1000, 8);
  // The thread must be joined before it goes out of scope, or the program would terminate.
  ender.join();
  EXPECT_TRUE(c.closed);
  EXPECT_GE(c.parts, 1);
}

TEST_F(CameraE2E, CredentialsTestsAndRefusals) {
  fakes::MjpegCameraOptions basic_opt;
  basic_opt.user = "op";
  // The space and the @ would have to be escaped inside an address, so this password shows that
  // credentials reach the camera intact.
  basic_opt.password = "pa ss@1";
  fakes::MjpegCamera basic(basic_opt);
  fakes::MjpegCameraOptions token_opt;
  token_opt.token = "s3cr3t";
  fakes::MjpegCamera token(token_opt);
  // The list also holds a camera that cannot be reached and one with a file address. Neither may
  // disturb the chosen camera "b".
  cameras(Json::array({mjpeg("b", basic.url("/video"), {{"type", "basic"}, {"username", "op"}, {"password", "pa ss@1"}}),
                       mjpeg("t", token.url("/video?x=1"), {{"type", "token"}, {"token", "s3cr3t"}}),
                       mjpeg("dead", "http://127.0.0.1:1/video"), mjpeg("file", "file:///etc/passwd")}),
          "b");
  session(true);
  EXPECT_EQ(server_->get("/api/camera-overview/capture/single-active").status, 200);  // Basic camera

  Json t = post("/api/camera-overview/test-source", {{"camera", mjpeg("t", token.url("/video?x=1"), {{"type", "token"}, {"token", "s3cr3t"}})}});
  ASSERT_EQ(t["ok"], true) << t.dump();
  std::string id = t["test_id"];
  // rfind with position 0 only matches at the start, so this checks the prefix.
  EXPECT_EQ(id.rfind("test-", 0), 0u);
  StreamRead ts = read_stream(server_->port(), t["stream_url"].get<std::string>(), 2, 10);
  EXPECT_GE(ts.parts, 2);
  e2e::Reply img = server_->get(t["image_url"].get<std::string>());
  EXPECT_EQ(img.status, 200);
  // The first DELETE ends the test source. After that its id is unknown, so the second DELETE and
  // the image route both answer 404.
  EXPECT_EQ(server_->request("DELETE", t["stream_url"].get<std::string>(), "", {}).status, 200);
  EXPECT_EQ(server_->request("DELETE", t["stream_url"].get<std::string>(), "", {}).status, 404);
  EXPECT_EQ(server_->get(t["image_url"].get<std::string>()).status, 404);

  // The test source is accepted and gets its routes although its camera cannot be reached. The
  // failure shows only as a missing picture.
  Json dead = post("/api/camera-overview/test-source", {{"camera", mjpeg("d", "http://127.0.0.1:1/video")}});
  // no picture yet: the stream sends nothing a browser would take for a broken image
  StreamRead ds = read_stream(server_->port(), dead["stream_url"].get<std::string>(), 1, 1.5);
  EXPECT_NE(ds.head.find("multipart/x-mixed-replace; boundary=frame"), std::string::npos) << ds.head;
  EXPECT_EQ(ds.body, "");
  e2e::Reply dead_img = server_->get("/api/camera-overview/test-image/" + dead["test_id"].get<std::string>());
  EXPECT_EQ(dead_img.status, 503);

  e2e::Reply bad = server_->post_json("/api/camera-overview/test-source", Json{{"camera", mjpeg("f", "file:///etc/passwd")}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["error"], "Camera address must use http, https or rtsp");

  // No secret in the status reply or the logs.
  std::string status = server_->get("/api/camera-overview/status").body;
  // The password is looked for as typed and in its percent-encoded form, which is how it would
  // appear inside an address.
  EXPECT_EQ(status.find("pa ss"), std::string::npos);
  EXPECT_EQ(status.find("pa%20ss"), std::string::npos);
  EXPECT_EQ(status.find("s3cr3t"), std::string::npos);
  std::string log = logs();
  EXPECT_EQ(log.find("pa%20ss"), std::string::npos);
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}
