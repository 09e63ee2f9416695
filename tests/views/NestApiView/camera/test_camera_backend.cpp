// The camera back-end client in-process: where the key may go, the connection flag, and the
// time-out against a silent back end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "fakes/camera_backend/camera_backend.h"
#include "views/NestApiView/camera/camera_backend.h"

using namespace views::NestApiView;

// Exercises the camera back-end client through its free functions: which addresses may carry the
// key, how the base address is read, how a session's JSON becomes a connection flag, and how a
// request ends when no answer comes. Address and key come from process-wide environment variables,
// so each test that depends on them sets or unsets both first.
TEST(CameraBackendClient, KeyOnlyOverHttpsOrToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://camera.example.com/api", true}, {"http://127.0.0.1:9/x", true},
      {"http://127.200.3.4/x", true},           {"http://localhost:8080", true},
      {"http://[::1]:80/", true},               {"http://camera.example.com/api", false},
      {"http://192.0.2.5/", false},              {"http://128.0.0.1/", false},
      {"http://127.0.0.1.evil.example/", false}, {"ftp://127.0.0.1/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_key_allowed(c.url), c.allowed) << c.url;

  // With a key and a plain http address elsewhere nothing is sent: the guard answers first.
  ::setenv("CAMERA_BACKEND_URL", "http://camera.example.com", 1);
  ::setenv("CAMERA_BACKEND_API_KEY", "secret-key", 1);
  const Json r = camera_backend_request_blocking("/api/sessions", "POST", Json::object());
  EXPECT_EQ(r["status_code"], 502);
  EXPECT_EQ(r["error"].get<std::string>().find("secret-key"), std::string::npos);
}

TEST(CameraBackendClient, ConfiguredAndBaseAddress) {
  ::unsetenv("CAMERA_BACKEND_API_KEY");
  ::unsetenv("CAMERA_BACKEND_URL");
  EXPECT_FALSE(_camera_backend_configured());
  // A missing address throws, whereas the guard's refusal comes back as a reply with status 502.
  EXPECT_THROW(camera_backend_request_blocking("/x", "GET", std::nullopt), std::runtime_error);
  ::setenv("CAMERA_BACKEND_URL", "   ", 1);
  EXPECT_FALSE(_camera_backend_configured());
  ::setenv("CAMERA_BACKEND_URL", "https://b.example/base///", 1);
  // Every trailing slash goes but the path stays, so appending "/api/sessions" gives no double
  // slash.
  EXPECT_EQ(camera_backend_base_url(), "https://b.example/base");
}

TEST(CameraBackendClient, ConnectionFlag) {
  struct Case {
    const char* json;
    bool connected;
  } cases[] = {
      {R"({"is_connected": false, "phone_connected": true})", false},
      {R"({"connected": "no"})", true},
      {R"({"status": "  UPLOADING "})", true},
      {R"({"status": "ready"})", true},
      {R"({"status": "waiting"})", false},
      {R"({"status": 5})", false},
      {R"({})", false},
      {R"([1])", false},
  };
  // An explicit is_connected outranks phone_connected, the non-empty string "no" counts as true,
  // and status is matched trimmed and without regard to case. A numeric status or a non-object
  // gives false instead of throwing.
  for (const auto& c : cases) EXPECT_EQ(_session_connected_from_backend(Json::parse(c.json)), c.connected) << c.json;
}

TEST(CameraBackendClient, SilentBackEndTimesOut) {
  fakes::CameraBackend fake;
  fakes::ScriptedReply silent;
  silent.mode = fakes::ScriptedReply::Mode::Silent;
  fake.script("GET", "/api/sessions/ab/status", silent);
  ::setenv("CAMERA_BACKEND_URL", fake.base_url().c_str(), 1);
  ::unsetenv("CAMERA_BACKEND_API_KEY");
  auto& t = camera_backend_timings();
  // A copy, while t refers to the shared timings that the request reads.
  const auto saved = t;
  t.connect_ms = 500;
  t.idle_ms = 400;
  const auto start = std::chrono::steady_clock::now();
  const Json r = camera_backend_request_blocking("/api/sessions/ab/status", "GET", std::nullopt);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t = saved;
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["status_code"], 502);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  // The limits set above add up to 0.9 s; the rest is slack for a slow machine.
  EXPECT_LT(secs, 5.0);
  // Exactly one request arrived, so the time-out was not followed by a retry.
  EXPECT_EQ(fake.requests().size(), 1u);
}
