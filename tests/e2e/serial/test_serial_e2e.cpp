// The built server with the fake controller: connect over HTTP, read the machine event
// stream with a real HTTP client, run a small job and see its markers arrive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/grbl/fake_grbl.h"
#include "support/e2e.h"
#include "support/net.h"
#include "support/wait.h"

namespace {

TEST(SerialE2E, ConnectStreamAndRunAJob) {
  fake_grbl::FakeGrbl fake;
  e2e::Server server;
  testkit::StreamReader stream(server.port(), "/api/serial/events");
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(stream.wait_for("retry: 2000\n\n"));
  EXPECT_NE(stream.text().find("Content-Type: text/event-stream\r\n"), std::string::npos) << stream.text();
  EXPECT_NE(stream.text().find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_NE(stream.text().find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(stream.text().find("Cache-Control: no-cache\r\n"), std::string::npos);

  auto r = server.post_json("/api/serial/connect", nlohmann::json{{"port", fake.device()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"ok", true}, {"port", fake.device()}, {"baud", 115200}}));
  EXPECT_TRUE(stream.wait_for("data: {\"line\": \"Grbl 1.1h ['$' for help]\"}\n\n"));

  r = server.post_json("/api/serial/send-raw", R"({"raw": "?"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(stream.wait_for("data: {\"line\": \"<Idle|MPos:0.000,0.000,0.000|FS:0,0>\"}\n\n"));

  r = server.post_json("/api/serial/run-file", R"j({"lines": ["G21", "G0 X1 ; move", "(done)"]})j");
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"ok", true}, {"total", 3}}));
  EXPECT_TRUE(stream.wait_for("data: {\"line\": \"[JOB:done]\"}\n\n"));
  EXPECT_NE(stream.text().find("data: {\"line\": \"[LINE:2/3]\"}"), std::string::npos);
  EXPECT_TRUE(stream.wait_for(": keepalive\n\n"));
  // After its last line the job asks for reports until the controller shows it done.
  const std::string got = fake.received();
  EXPECT_EQ(got.substr(0, 12), "\x18?G21\nG0 X1\n");
  EXPECT_EQ(got.find_first_not_of('?', 12), std::string::npos) << got;

  r = server.get("/api/serial/state");
  auto st = nlohmann::json::parse(r.body);
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["job_line_current"], 3);
  r = server.post_json("/api/serial/disconnect", "{}");
  EXPECT_EQ(r.status, 200);
}

// A stop from job control, or a soft reset from the console, during a job, and at once the
// next request: the reset dropped what the controller held, so nothing waits for its "ok";
// the controller drops what reaches it before its banner, so nothing but realtime bytes goes
// until then, and then the stop's "M5" first.
TEST(SerialE2E, AfterAStopOrACtrlXTheNextJobRunsWhole) {
  fake_grbl::Options o;
  o.reply_delay = std::chrono::milliseconds(10);
  o.reset_delay = std::chrono::milliseconds(40);
  fake_grbl::FakeGrbl fake(o);
  e2e::Server server;
  ASSERT_EQ(server.post_json("/api/serial/connect", nlohmann::json{{"port", fake.device()}}.dump()).status, 200);
  ASSERT_TRUE(testkit::wait_for([&] { return fake.resets() == 1; }));
  // Lines of `width` characters: the receive buffer takes four of 30, one of 70 beside another.
  auto program = [](int from, int n, size_t width) {
    nlohmann::json lines = nlohmann::json::array();
    for (int i = from; i < from + n; ++i) {
      std::string l = "G1 X" + std::to_string(i) + " F1500 S800.";
      l.resize(width, '0');
      lines.push_back(l);
    }
    return lines;
  };
  struct Case {
    const char* name;
    const char* route;
    const char* body;
  };
  const Case cases[] = {{"stop", "/api/project/job-control", R"({"action": "stop"})"},
                        {"Ctrl-X", "/api/serial/send-raw", R"({"raw": "\u0018"})"}};
  int from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t sent = fake.line_count();
    auto r = server.post_json("/api/serial/run-file", nlohmann::json{{"lines", program(from, 300, 30)}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(testkit::wait_for([&] { return fake.line_count() > sent + 3; }));
    r = server.post_json(c.route, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const nlohmann::json line = program(from + 500, 1, 70)[0];
    r = server.post_json("/api/serial/send", nlohmann::json{{"line", line}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const nlohmann::json next = program(from + 1000, 60, 70);
    r = server.post_json("/api/serial/run-file", nlohmann::json{{"lines", next}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto st = testkit::eventually([&] { return nlohmann::json::parse(server.get("/api/serial/state").body); },
                                  [](const nlohmann::json& s) { return s["job_progress_pct"] == 100.0; });
    EXPECT_EQ(st["job_line_current"], 60) << st.dump();
    EXPECT_EQ(st["job_progress_pct"], 100.0) << st.dump();
    ASSERT_TRUE(testkit::wait_for([&] { return fake.lines().size() >= 61 && fake.lines().back() == next.back(); }));
    const auto got = fake.lines();
    EXPECT_EQ(got[got.size() - 61], line.get<std::string>());
    if (std::string(c.name) == "stop") EXPECT_EQ(got[got.size() - 62], "M5");
    for (size_t i = 0; i < next.size(); ++i) EXPECT_EQ(got[got.size() - 60 + i], next[i].get<std::string>()) << i;
    // The job is done once the controller has run it.
    st = testkit::eventually([&] { return nlohmann::json::parse(server.get("/api/serial/state").body); },
                             [](const nlohmann::json& s) { return s["job_running"] == false; });
    EXPECT_EQ(st["job_running"], false) << st.dump();
    from += 2000;
  }
  EXPECT_FALSE(fake.overflowed());
}

// A controller that greets 6 s after Connect (an Arduino with a slow bootloader) and after a
// Stop, past the link's 5 s wait: nothing of a job started at once reaches it before it has
// greeted; the event stream says the job waits, then the job runs whole (after the stop's M5).
TEST(SerialE2E, AControllerGreetingSixSecondsLateGetsTheJobWhole) {
  fake_grbl::Options o;
  o.reply_delay = std::chrono::milliseconds(2);
  o.boot_delay = std::chrono::milliseconds(6000);
  o.reset_delay = std::chrono::milliseconds(6000);
  fake_grbl::FakeGrbl fake(o);
  e2e::Server server;
  auto program = [](int from, int n) {
    nlohmann::json lines = nlohmann::json::array();
    for (int i = from; i < from + n; ++i) lines.push_back("G1 X" + std::to_string(i) + " F1500");
    return lines;
  };
  auto taken_since = [&](size_t from) {
    const auto all = fake.lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  };
  auto texts = [](const nlohmann::json& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.get<std::string>());
    return out;
  };
  testkit::StreamReader stream(server.port(), "/api/serial/events");
  ASSERT_TRUE(stream.connected());
  ASSERT_EQ(server.post_json("/api/serial/connect", nlohmann::json{{"port", fake.device()}}.dump()).status, 200);
  const nlohmann::json first = program(0, 40);
  auto r = server.post_json("/api/serial/run-file", nlohmann::json{{"lines", first}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(stream.wait_for("data: {\"line\": \"Waiting for the controller to start\"}"));
  EXPECT_TRUE(stream.wait_for("data: {\"line\": \"The controller has not answered since its reset; nothing is sent until it does\"}"));
  EXPECT_TRUE(stream.wait_for("data: {\"line\": \"[JOB:done]\"}"));
  EXPECT_EQ(fake.lines(), texts(first));

  // Stopped mid-job, and the next job at once.
  r = server.post_json("/api/serial/run-file", nlohmann::json{{"lines", program(100, 3000)}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(testkit::wait_for([&] { return fake.line_count() > 60; }));
  testkit::StreamReader after(server.port(), "/api/serial/events");
  ASSERT_TRUE(after.connected());
  ASSERT_TRUE(after.wait_for("retry: 2000"));
  ASSERT_EQ(server.post_json("/api/project/job-control", R"({"action": "stop"})").status, 200);
  ASSERT_TRUE(testkit::wait_for([&] { return fake.resetting(); }));
  const size_t at_stop = fake.reset_marks().back();
  const nlohmann::json next = program(5000, 60);
  for (int i = 0; i < 100; ++i) {  // the stopped job's end comes first
    r = server.post_json("/api/serial/run-file", nlohmann::json{{"lines", next}}.dump());
    if (r.status != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(after.wait_for("data: {\"line\": \"The controller has not answered since its reset; nothing is sent until it does\"}"));
  EXPECT_TRUE(after.wait_for("data: {\"line\": \"[JOB:done]\"}"));
  EXPECT_NE(after.text().find("data: {\"line\": \"[JOB:cancelled]\"}"), std::string::npos);
  std::vector<std::string> want = {"M5"};
  for (const auto& l : texts(next)) want.push_back(l);
  EXPECT_TRUE(testkit::wait_for([&] { return fake.line_count() >= at_stop + want.size(); }));
  EXPECT_EQ(taken_since(at_stop), want);
  EXPECT_FALSE(fake.overflowed());
}

// A controller that freezes with no page asking for the serial state: idle, on a fleet machine
// whose fleet page alone polls, the fleet status shows it disconnected within about 15 s; in
// the middle of a job on the single connection, with no page at all, the job ends within about
// 20 s, saying why, and the state reads Unknown, not connected, no job.
TEST(SerialE2E, AFrozenControllerIsDroppedByTheServerItself) {
  using Clock = std::chrono::steady_clock;
  {
    SCOPED_TRACE("fleet machine, idle, the fleet page polling");
    fake_grbl::FakeGrbl fake;
    e2e::Server server;
    nlohmann::json machine = {{"id", "m1"}, {"name", "M1"}, {"connection", {{"type", "serial"}, {"port", fake.device()}}}};
    std::ofstream(server.storage() / "settings.json")
        << nlohmann::json{{"general_settings", {{"fleet_mode_enabled", true}}},
                          {"machines_settings", {{"machines", {machine}}, {"active_machine_id", "m1"}}}}
               .dump();
    ASSERT_EQ(server.post_json("/api/serial/connect", nlohmann::json{{"port", fake.device()}}.dump()).status, 200);
    auto fleet_machine = [&] { return nlohmann::json::parse(server.get("/api/fleet/status").body)["machines"][0]; };
    ASSERT_TRUE(testkit::wait_for([&] { return fake.resets() == 1 && !fake.resetting(); }));
    nlohmann::json m = testkit::eventually(fleet_machine, [](const nlohmann::json& e) { return e["connected"] == true; });
    ASSERT_EQ(m["connected"], true) << m.dump();
    // A status report came: the controller has started (the fleet page's reads ask for one).
    auto word = [&] { return nlohmann::json::parse(server.get("/api/serial/state").body)["machine_state"]; };
    ASSERT_EQ(testkit::eventually(
                  [&] {
                    fleet_machine();
                    return word();
                  },
                  [](const nlohmann::json& w) { return w == "Idle"; }),
              "Idle");
    fake.set_frozen(true);
    const auto frozen = Clock::now();
    // The page polls once a second.
    m = testkit::eventually(fleet_machine, [](const nlohmann::json& e) { return e["connected"] == false; },
                            std::chrono::seconds(40), std::chrono::seconds(1));
    EXPECT_EQ(m["connected"], false) << m.dump();
    EXPECT_EQ(m["state"], "Disconnected") << m.dump();
    // The last answer may have come a few seconds before the freeze: an idle link is asked
    // only once it has been silent for 2 s.
    EXPECT_GE(Clock::now() - frozen, std::chrono::seconds(8));
  }
  {
    SCOPED_TRACE("single connection, mid-job, no page");
    fake_grbl::Options o;
    o.reply_delay = std::chrono::milliseconds(200);
    fake_grbl::FakeGrbl fake(o);
    e2e::Server server;
    testkit::StreamReader stream(server.port(), "/api/serial/events", 60);
    ASSERT_TRUE(stream.connected());
    ASSERT_EQ(server.post_json("/api/serial/connect", nlohmann::json{{"port", fake.device()}}.dump()).status, 200);
    ASSERT_TRUE(stream.wait_for("Grbl 1.1h"));
    nlohmann::json lines = nlohmann::json::array();
    for (int i = 0; i < 300; ++i) lines.push_back("G1 X" + std::to_string(i) + " F600");
    ASSERT_EQ(server.post_json("/api/serial/run-file", nlohmann::json{{"lines", lines}}.dump()).status, 200);
    ASSERT_TRUE(testkit::wait_for([&] { return fake.line_count() > 20; }));
    fake.set_frozen(true);
    const auto frozen = Clock::now();
    EXPECT_TRUE(stream.wait_for("data: {\"line\": \"[JOB:cancelled]\"}"));
    const auto said =
        stream.text().find("data: {\"line\": \"Job cancelled: the controller stopped answering and its port was closed\"}");
    EXPECT_LT(said, stream.text().find("data: {\"line\": \"[JOB:cancelled]\"}"));
    EXPECT_GE(Clock::now() - frozen, std::chrono::seconds(16));
    EXPECT_LT(Clock::now() - frozen, std::chrono::seconds(40));
    auto st = nlohmann::json::parse(server.get("/api/serial/state").body);
    EXPECT_EQ(st["connected"], false) << st.dump();
    EXPECT_EQ(st["machine_state"], "Unknown") << st.dump();
    EXPECT_EQ(st["job_running"], false) << st.dump();
  }
}

// A job paused and resumed: while it still sends, the camera overview shows it running again
// (its acknowledgements carry no state); once it is done and the machine idle, the overview
// shows the machine idle without its job, like the state route, although only the overview
// asks; in fleet mode the fleet status no longer counts the finished job's progress as busy.
TEST(SerialE2E, OverviewStateAfterAPausedJob) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet mode" : "single mode");
    fake_grbl::Options o;
    o.reply_delay = std::chrono::milliseconds(150);
    fake_grbl::FakeGrbl fake(o);
    e2e::Server server;
    if (fleet) {
      nlohmann::json machine = {{"id", "m1"}, {"name", "M1"}, {"connection", {{"type", "serial"}, {"port", fake.device()}}}};
      std::ofstream(server.storage() / "settings.json")
          << nlohmann::json{{"general_settings", {{"fleet_mode_enabled", true}}},
                            {"machines_settings", {{"machines", {machine}}, {"active_machine_id", "m1"}}}}
                 .dump();
    }
    testkit::StreamReader stream(server.port(), "/api/serial/events");
    ASSERT_TRUE(stream.connected());
    ASSERT_EQ(server.post_json("/api/serial/connect", nlohmann::json{{"port", fake.device()}}.dump()).status, 200);
    // long lines, two to the controller's buffer: the job sends for seconds after the resume
    nlohmann::json lines = {"G21"};
    for (int i = 0; i < 40; ++i) lines.push_back("G1 X" + std::to_string(i) + ".0000000000 Y1.0000000000 Z0.0000000000 F100.0000000000");
    auto r = server.post_json("/api/serial/run-file", nlohmann::json{{"lines", lines}, {"job_label", "Sheet 1"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(server.post_json("/api/project/job-control", R"({"action": "pause"})").status, 200);
    server.post_json("/api/serial/send-raw", R"({"raw": "?"})");  // as the run page asks
    auto overview = [&] { return nlohmann::json::parse(server.get("/api/camera-overview/status").body)["machines"][0]; };
    auto eventually = [&](const std::function<bool(const nlohmann::json&)>& ok) {
      return testkit::eventually(overview, ok, std::chrono::seconds(30));
    };
    nlohmann::json m = eventually([](const nlohmann::json& e) { return e["state"] == "Hold"; });
    EXPECT_EQ(m["state"], "Hold");
    EXPECT_EQ(m["current_job"], "Sheet 1");
    ASSERT_EQ(server.post_json("/api/project/job-control", R"({"action": "resume"})").status, 200);
    m = eventually([](const nlohmann::json& e) { return e["state"] != "Hold"; });
    EXPECT_EQ(m["state"], "Run") << m.dump();
    EXPECT_EQ(m["current_job"], "Sheet 1");
    ASSERT_TRUE(stream.wait_for("data: {\"line\": \"[JOB:done]\"}"));
    m = eventually([](const nlohmann::json& e) { return e["state"] == "Idle" && e["current_job"].is_null(); });
    EXPECT_EQ(m["state"], "Idle") << m.dump();
    EXPECT_EQ(m["current_job"], nullptr) << m.dump();
    if (fleet) {
      nlohmann::json st = nlohmann::json::parse(server.get("/api/fleet/status").body)["machines"][0];
      EXPECT_EQ(st["state"], "Idle");
      EXPECT_EQ(st["current_job"], nullptr);
    }
    EXPECT_EQ(nlohmann::json::parse(server.get("/api/serial/state").body)["machine_state"], "Idle");
  }
}

}  // namespace
