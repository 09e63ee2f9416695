// Job state and job control with a stand-in network API and the serial module on a fake
// controller; the path, name and header helpers.
#include "views/CutSerialView/serial_fixture.h"
#include "views/ProjectApiView/ProjectApiView.h"

using namespace serial_test;
namespace pav = views::ProjectApiView;

namespace {

// A network driver that records its commands and can fail on one of them.
class StubDriver : public pav::NetworkDriverHandle {
 public:
  bool is_connected = true;
  // Compared with the whole command; left empty, it matches none of the commands sent here.
  std::string fail_on;
  std::vector<std::string> sent;
  bool connected() const override { return is_connected; }
  http::Awaitable<void> send_command(const std::string& cmd) override {
    // Throws before the command is recorded, so sent holds only commands that went through.
    if (cmd == fail_on) throw std::runtime_error("channel closed");
    sent.push_back(cmd);
    co_return;
  }
};

// Puts the project API beside the serial fixture's server and replaces the network side with
// lambdas that read the fields below. A test changes those fields between requests to change what
// the network reports.
class ProjectApi : public SerialFixture {
 protected:
  void SetUp() override {
    // The base goes first, because the group is added to the server_ it provides.
    SerialFixture::SetUp();
    server_->add_group(pav::make_project_api_bp());
    driver = std::make_shared<StubDriver>();
    pav::NetworkApi api;
    // The state and snapshot hooks answer from the same body and throw on the same flag, so a test
    // holds whichever of the two a handler asks.
    api.state = [this](http::Request&) -> http::Awaitable<http::Response> {
      ++network_calls;
      if (network_throws) throw std::runtime_error("network state failed");
      co_return http::Response::bytes(network_body, "application/json");
    };
    api.snapshot = [this] {
      if (network_throws) throw std::runtime_error("network state failed");
      // With exceptions off, a body that is not JSON becomes a discarded value rather than a
      // throw, so the code under test has to notice it.
      return Json::parse(network_body, nullptr, false);
    };
    api.active_driver = [this] { return driver; };
    pav::set_network_api(api);
  }
  void TearDown() override {
    // The hooks capture this fixture, so they are dropped before it goes away; a later call would
    // otherwise reach a dead object.
    pav::set_network_api({});
    SerialFixture::TearDown();
  }
  std::string network_body = R"({"connected": false})";
  bool network_throws = false;
  int network_calls = 0;
  std::shared_ptr<StubDriver> driver;
};

// What a stop writes to a serial controller: feed hold, soft reset, spindle off.
const std::string kStopBytes("\x21\x18M5\n", 5);

// What the controller received, without the status requests ("?") that renew the state word.
std::string without_status_requests(std::string got) {
  // A "?" can land inside the stop sequence, as in "!", reset, "?", "M5"; with it removed the five
  // stop bytes stand together and a search for kStopBytes finds them.
  std::erase(got, '?');
  return got;
}

// The job state expected when neither the network nor a serial link is connected.
const Json kDefault = {{"connected", false}, {"transport", nullptr}, {"machine_state", "Unknown"}, {"running", false},
                       {"paused", false},    {"progress_pct", 0.0},  {"line_current", 0},       {"line_total", 0},
                       {"job_started_ts_ms", 0}};

TEST_F(ProjectApi, NetworkStateWinsAndItsFailuresFallThrough) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    // The values have mixed types on purpose: 1 becomes true, "12.5" becomes 12.5, 12.7 is cut to
    // 12 and "40" becomes 40. A machine_state that is present but null stays null.
    network_body = R"({"connected": true, "machine_state": null, "job_running": 1, "job_progress_pct": "12.5",
                       "job_line_current": 12.7, "job_line_total": "40"})";
    Reply r = co_await get("/api/project/job-state");
    EXPECT_EQ(r.body, (Json{{"connected", true}, {"transport", "network"}, {"machine_state", nullptr}, {"running", true},
                            {"paused", false}, {"progress_pct", 12.5}, {"line_current", 12}, {"line_total", 40},
                            {"job_started_ts_ms", 0}}));
    // A body that does not parse and a connected record whose progress is no number both make the
    // answer come from the serial link, which is still connected.
    for (const std::string& body : {std::string("not json"), std::string(R"({"connected": true, "job_progress_pct": "abc"})")}) {
      network_body = body;
      r = co_await get("/api/project/job-state");
      EXPECT_EQ(r.body["transport"], "serial") << body;
      EXPECT_EQ(r.body["machine_state"].is_string(), true);
    }
    network_throws = true;
    r = co_await get("/api/project/job-state");
    EXPECT_EQ(r.body["transport"], "serial");
    // With the network still throwing and the serial link closed, no source is left and the
    // default record comes back.
    co_await post("/api/serial/disconnect", J(Json::object()));
    r = co_await get("/api/project/job-state");
    EXPECT_EQ(r.body, kDefault);
  });
  // A missing machine_state gives "Unknown", unlike the explicit null above.
  EXPECT_EQ(pav::_job_state_record(Json{{"connected", true}}, "serial")["machine_state"], "Unknown");
}

TEST_F(ProjectApi, NetworkJobControl) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);  // both transports connected: the network one gets the command
    network_body = R"({"connected": true})";
    // The capital letter checks that the action is matched without regard to case.
    Reply r = co_await post("/api/project/job-control", J({{"action", "Stop"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(driver->sent, (std::vector<std::string>{"!", "\x18", "M5"}));
    // Gives bytes sent to the serial port by mistake time to arrive, since the absence of "!" and
    // "M" proves nothing before that.
    co_await async::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake.received().find_first_of("!M"), std::string::npos) << fake.received();

    driver->sent.clear();
    // A failing "M5" comes after the hold and the reset have gone out, so the stop still counts as
    // done.
    driver->fail_on = "M5";
    r = co_await post("/api/project/job-control", J({{"action", "stop"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    EXPECT_EQ(driver->sent, (std::vector<std::string>{"!", "\x18"}));

    driver->sent.clear();
    // A failure of the very first command is an error, and the commands after it are not sent.
    driver->fail_on = "!";
    r = co_await post("/api/project/job-control", J({{"action", "stop"}}));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(driver->sent.empty());

    driver->fail_on.clear();
    r = co_await post("/api/project/job-control", J({{"action", "resume"}}));
    EXPECT_EQ(driver->sent, (std::vector<std::string>{"~"}));
    // The network state still says connected, but the driver does not: the answer is 409, and the
    // command does not fall back to the connected serial link.
    driver->is_connected = false;
    r = co_await post("/api/project/job-control", J({{"action", "pause"}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "Network machine not connected"}}));
    co_await post("/api/serial/disconnect", J(Json::object()));
  });
}

// The fleet's active serial machine runs its job on its own driver while the single port
// is closed: stop reaches that driver.
TEST_F(ProjectApi, StopReachesAFleetSerialJob) {
  use_fleet();
  fake_grbl::FakeGrbl fake;
  // Slows the answers so that the 200 lines are still running when the stop arrives.
  fake.set_reply_delay(std::chrono::milliseconds(20));
  run([&]() -> async::Awaitable<void> {
    Reply r = co_await connect(fake);
    // The plain ASSERT macros leave with a return statement, which a coroutine may not contain,
    // hence the CO_ forms.
    CO_ASSERT_EQ(r.status, 200);
    // The premise of the test: with the single port closed, a stop that works must have gone
    // through the fleet's driver.
    CO_ASSERT(!csv::single().connected());
    Json lines = Json::array();
    for (int i = 0; i < 200; ++i) lines.push_back("G1 X" + std::to_string(i));
    r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
    CO_ASSERT_EQ(r.status, 200);
    co_await eventually([&] { return fake.line_count() > 3; });
    r = co_await get("/api/project/job-state");
    EXPECT_EQ(r.body["transport"], "serial");
    EXPECT_EQ(r.body["running"], true);
    drain_events();
    r = co_await post("/api/project/job-control", J({{"action", "stop"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    bool ended = false;
    // The job ends some time after the reply to the stop, so its state is polled until running is
    // false or 30 seconds have passed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < end) {
      r = co_await get("/api/project/job-state");
      ended = r.body["running"] == false;
      if (!ended) co_await async::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended);
    // The fake's thread takes the stop bytes in on its own time.
    EXPECT_TRUE(co_await eventually([&] { return without_status_requests(fake.received()).find(kStopBytes) != std::string::npos; }, 30000ms));
    // Counted only after the stop bytes are in, because "M5" is itself a line and would otherwise
    // look like a line sent after the stop.
    const size_t sent_lines = fake.line_count();
    co_await async::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fake.line_count(), sent_lines);  // nothing after the stop
    const std::string got = without_status_requests(fake.received());
    // The stop bytes must be the very end of what was received; a G-code line behind them would
    // fail here.
    EXPECT_EQ(got.substr(got.size() - 5), kStopBytes);
    co_await post("/api/serial/disconnect", J(Json::object()));
  });
}

TEST_F(ProjectApi, StopEndsTheSingleConnectionsJobWithItsMarker) {
  fake_grbl::FakeGrbl fake;
  fake.set_reply_delay(std::chrono::milliseconds(20));
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    Json lines = Json::array();
    for (int i = 0; i < 200; ++i) lines.push_back("G1 Y" + std::to_string(i));
    co_await post("/api/serial/run-file", J({{"lines", lines}}));
    co_await eventually([&] { return fake.line_count() > 3; });
    // Clears earlier events, so the marker looked for below comes from this stop.
    drain_events();
    Reply r = co_await post("/api/project/job-control", J({{"action", "stop"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    std::vector<std::string> events;
    bool cancelled = co_await eventually([&] {
      // Events are kept across polls, because the marker may arrive in any one of several drains.
      for (auto& l : drain_events()) events.push_back(l);
      for (const auto& l : events)
        if (l.find("[JOB:cancelled]") != std::string::npos) return true;
      return false;
    });
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(co_await eventually([&] { return without_status_requests(fake.received()).find(kStopBytes) != std::string::npos; }, 30000ms));
    const std::string got = without_status_requests(fake.received());
    EXPECT_EQ(got.substr(got.size() - 5), kStopBytes);
    // The state is asked for at once (the reader may write "M5" first, on a quick banner).
    const std::string all = fake.received();
    // Searches the unfiltered bytes, since here the place of the "?" is what counts.
    EXPECT_TRUE(all.find(std::string("\x21\x18?", 3)) != std::string::npos ||
                all.find(std::string("\x21\x18M5\n?", 6)) != std::string::npos)
        << all;
    co_await post("/api/serial/disconnect", J(Json::object()));
  });
}

TEST_F(ProjectApi, PauseAndResumeOfASerialJobShowInItsState) {
  fake_grbl::FakeGrbl fake({.reply_delay = 20ms});
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    // Connecting resets the controller once; the job waits for that, as a reset during the job
    // would drop lines the controller holds.
    CO_ASSERT(co_await eventually([&] { return fake.resets() == 1; }));
    Json lines = Json::array();
    for (int i = 0; i < 300; ++i) lines.push_back("G1 X" + std::to_string(i) + " F900");
    Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
    CO_ASSERT_EQ(r.status, 200);
    CO_ASSERT(co_await eventually([&] { return fake.line_count() > 10; }));
    struct Step {
      const char* action;
      const char* word;
      bool paused;
    };
    for (const Step& step : {Step{"pause", "Hold", true}, Step{"resume", "Run", false}}) {
      r = co_await post("/api/project/job-control", J({{"action", step.action}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}})) << step.action;
      const auto end = async::Clock::now() + 10s;
      // The state word changes only once the controller has reported it, so it is polled. The loop
      // body runs at least once, which leaves a job state in r for the checks below rather than
      // the reply to the post.
      do {
        r = co_await get("/api/project/job-state");
        if (r.body["machine_state"] == step.word) break;
        co_await async::sleep_for(20ms);
      } while (async::Clock::now() < end);
      EXPECT_EQ(r.body["machine_state"], step.word) << step.action;
      EXPECT_EQ(r.body["paused"], step.paused) << step.action;
      // A paused job still counts as running.
      EXPECT_EQ(r.body["running"], true) << step.action;
    }
    r = co_await post("/api/project/job-control", J({{"action", "stop"}}));
    // Lets the job end before the port is closed.
    CO_ASSERT(co_await eventually([&] { return !csv::single()._job_running; }));
    co_await post("/api/serial/disconnect", J(Json::object()));
  });
}

// A line of `width` characters (at least 30): the receive buffer takes four of 30, one of 70
// beside another.
std::string gcode_line(int i, size_t width) {
  std::string l = "G1 X" + std::to_string(i) + " F1500 S800.";
  // The zeros extend the decimals of "S800.", so the value stays 800 at any width. For i = 0 the
  // text has 17 characters, and width 30 adds 13 zeros; a width below the text's length would cut
  // the command.
  l.resize(width, '0');
  return l;
}

// Pause, resume and stop write their bytes at once, whether or not the controller answers
// "?" or anything: job control never waits on the controller before a realtime command.
TEST_F(ProjectApi, JobControlWritesAtOnceWhateverTheControllerAnswers) {
  fake_grbl::FakeGrbl fake({.reply_delay = 20ms});
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await eventually([&] { return fake.resets() == 1; }));
    Json lines = Json::array();
    for (int i = 0; i < 300; ++i) lines.push_back("G1 X" + std::to_string(i) + " F900");
    Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
    CO_ASSERT_EQ(r.status, 200);
    CO_ASSERT(co_await eventually([&] { return fake.line_count() > 10; }));
    // Turned off only once the job is under way; from here on the controller no longer answers
    // "?".
    fake.set_status_reports(false);
    // Both waits are far longer than the 10 seconds allowed below, so a job control that waited
    // for a report or a probe would miss that limit and fail.
    csv::timings().report_wait = 60s;
    csv::timings().probe_timeout = 60s;
    csv::SerialLink& L = csv::single();
    struct Step {
      const char* action;
      char byte;
      bool silent_link;  // else a job runs whose last status report is old
    };
    // The order matters: resume follows a pause, and the first stop ends the job, so the second
    // one meets a link without a job.
    const Step steps[] = {{"pause", '!', false}, {"resume", '~', false}, {"stop", '\x18', false}, {"stop", '\x18', true}};
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.action) + (step.silent_link ? ", silent link" : ""));
      // A receive time of zero makes the link look as if nothing has come in for a long time.
      if (step.silent_link) L._last_rx_ts = 0.0;
      L._last_report_ts = 0.0;
      auto count = [&] {
        const std::string got = fake.realtime();
        return static_cast<size_t>(std::count(got.begin(), got.end(), step.byte));
      };
      // Counted anew for each step, because the reset byte is shared by both stops; only the
      // increase by one belongs to this step.
      const size_t sent = count();
      auto control = [&]() -> async::Awaitable<void> {
        r = co_await post("/api/project/job-control", J({{"action", step.action}}));
      };
      EXPECT_TRUE(co_await ends_within(control(), 10s));
      EXPECT_EQ(r.body, (Json{{"ok", true}}));
      EXPECT_TRUE(co_await eventually([&] { return count() == sent + 1; }));
    }
    co_await post("/api/serial/disconnect", J(Json::object()));
  });
}

// The reset drops what the controller held; "M5" goes once the controller has greeted and
// is booked like any line, and a new job of long lines right after the stop runs whole.
TEST_F(ProjectApi, AfterAStopTheNextJobRunsWhole) {
  fake_grbl::FakeGrbl fake({.reply_delay = 5ms});
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await eventually([&] { return fake.resets() == 1; }));
    csv::SerialLink& L = csv::single();
    Json first = Json::array(), second = Json::array();
    for (int i = 0; i < 300; ++i) first.push_back(gcode_line(i, 30));
    // The X values start at 1000, so these lines cannot be confused with those of the first job,
    // which end at 299.
    for (int i = 0; i < 100; ++i) second.push_back(gcode_line(1000 + i, 70));
    Reply r = co_await post("/api/serial/run-file", J({{"lines", first}}));
    CO_ASSERT_EQ(r.status, 200);
    CO_ASSERT(co_await eventually([&] { return fake.line_count() > 3; }));
    r = co_await post("/api/project/job-control", J({{"action", "stop"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    auto events = co_await collect_until_job_end(10s);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
    // "M5" alone follows the reset, and its answer frees its room.
    CO_ASSERT(co_await eventually([&] { return fake.resets() == 2 && !fake.lines().empty() && fake.lines().back() == "M5"; }));
    // The last reset mark is the number of lines received before that reset, so one more means a
    // single line came after it: with 12 lines before the reset, "M5" is the 13th and last.
    CO_ASSERT_EQ(fake.lines().size(), fake.reset_marks().back() + 1);
    // An empty queue and a count of zero show that the reset and the answer to "M5" released all
    // the booked room. Room left booked would shrink what the next job can use.
    EXPECT_TRUE(co_await eventually([&] {
      // The lock is held for one look only and released between polls, so the link's own work can
      // go on.
      std::lock_guard<std::mutex> g(L._lock);
      return L._tx_queue.empty() && L._rx_buffer_current == 0;
    }));
    // Marks where the second job begins in the fake's list: its line i must be at before + i.
    const size_t before = fake.line_count();
    r = co_await post("/api/serial/run-file", J({{"lines", second}}));
    EXPECT_EQ(r.status, 200);
    events = co_await collect_until_job_end(10s);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:done]");
    CO_ASSERT(co_await eventually([&] { return fake.line_count() == before + second.size(); }));
    const auto got = fake.lines();
    for (size_t i = 0; i < second.size(); ++i) EXPECT_EQ(got[before + i], second[i].get<std::string>()) << i;
    // Too little room booked would let the long lines overrun the controller's buffer, which the
    // line comparison alone might not reveal.
    EXPECT_FALSE(fake.overflowed());
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard<std::mutex> g(L._lock);
      return L._tx_queue.empty() && L._rx_buffer_current == 0;
    }));
    co_await post("/api/serial/disconnect", J(Json::object()));
  });
}

TEST(ProjectHelpers, PathTextAndDownloadNames) {
  // Only the text is worked on: doubled slashes, "." parts and a trailing slash go, while "~" and
  // ".." stay as written and a lone "/" is kept.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/a//b/./c/", "/a/b/c"}, {"~/p/../q.tvl", "~/p/../q.tvl"}, {"./x.tvl", "x.tvl"}, {"rel//a", "rel/a"}, {"/", "/"}};
  for (const auto& [in, want] : paths) EXPECT_EQ(pav::_normalize_path_text(in), want) << in;
  EXPECT_EQ(pav::_download_name(" <a>:|?*\"/\\b\t "), "ab");
  EXPECT_EQ(pav::_download_name("???"), "My Project");
  // A name that fits Latin-1 is sent in that encoding, so the two UTF-8 bytes of the é become the
  // single byte E9.
  EXPECT_EQ(pav::_content_disposition("Caf\xC3\xA9"), "attachment; filename=\"Caf\xE9.tvl\"");
  // The check mark has no Latin-1 form: the plain name shows "_" for it, and filename* carries the
  // full name as percent-encoded UTF-8.
  EXPECT_EQ(pav::_content_disposition("\xE2\x9C\x93 ok"), "attachment; filename=\"_ ok.tvl\"; filename*=UTF-8''%E2%9C%93%20ok.tvl");
}

}  // namespace
