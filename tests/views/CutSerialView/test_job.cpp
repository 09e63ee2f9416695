// The server-side job feeder: streaming with character counting against the fake
// controller, progress markers, cancellation and the refusals around a running job.
#include <fmt/format.h>

#include "views/CutSerialView/internal.h"
#include "views/CutSerialView/serial_fixture.h"

using namespace serial_test;

namespace {

class Job : public SerialFixture {
 protected:
  // The program as the run page posts it: the text itself, the label in the query.
  async::Awaitable<Reply> post_program(std::string program, std::string query = {}) {
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = "/api/serial/run-file";
    req.query_string = std::move(query);
    req.body = std::move(program);
    req.headers.set("Host", "127.0.0.1");
    req.headers.set("Content-Type", "text/plain; charset=UTF-8");
    http::Response r = co_await server_->dispatch(req);
    co_return Reply{r.status, Json::parse(r.body, nullptr, false)};
  }
  static std::vector<std::string> markers(const std::vector<std::string>& lines) {
    std::vector<std::string> m;
    for (const auto& l : lines)
      if (l.rfind("[", 0) == 0) m.push_back(l);
    return m;
  }
};

TEST_F(Job, CleanLineRemovesOnlyComments) {
  struct Case {
    const char* raw;
    const char* line;
  };
  const Case cases[] = {
      {"G1 X10 ; feed", "G1 X10"}, {"G1 (c) X10", "G1 X10"},  {"(only a comment)", ""},
      {"; comment", ""},           {"G0X1(a)Y2", "G0X1Y2"},   {"G1 (a;b) X2", "G1 X2"},
      {"G1 X1 (open", "G1 X1"},    {"  M3 S100  ", "M3 S100"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv::_clean_job_line(c.raw), c.line) << c.raw;
}

// What a report's buffer field and a dwell line tell, whatever figures the controller or the
// program holds: a figure past any count of bytes is no figure.
TEST(JobReports, BufferFieldAndDwellFromAnyFigures) {
  namespace d = views::CutSerialView::detail;
  const std::pair<const char*, std::optional<int64_t>> reports[] = {
      {"<Idle|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0>", 128},
      {"<Run|Bf:0,7>", 7},
      {"<Idle|MPos:0,0,0>", std::nullopt},
      {"<Idle|Bf:15,99999999999999999999999999>", std::nullopt},
      {"<Idle|Bf:15,9223372036854775807>", INT64_MAX},
      {"<Idle|Bf:15,>", std::nullopt},
  };
  for (const auto& [line, free] : reports) EXPECT_EQ(d::report_rx_free(line), free) << line;
  // A dwell is a G4 word anywhere in the line, as GRBL reads words.
  const std::tuple<const char*, double, bool> dwells[] = {
      {"G4 P5", 5.0, true},          {"g04 p0.25", 0.25, true},    {"G4P.5", 0.5, true},
      {"N120 G4 P40", 40.0, true},   {"G90 G4 P40", 40.0, true},   {"M5 G4 P40", 40.0, true},
      {"G4", 0.0, true},             {"G 4 P 2", 2.0, true},       {"G1 X4 P5", 0.0, false},
      {"G40 P5", 0.0, false},        {"M3 S1000", 0.0, false},     {"N4 G1 X1 P2", 0.0, false},
      {"G1 X1 (G4 P5)", 0.0, false}, {"G1 X1 ; G4 P5", 0.0, false}, {"P5 G4", 5.0, true},
  };
  for (const auto& [line, s, dwell] : dwells) {
    EXPECT_DOUBLE_EQ(d::dwell_seconds(line), s) << line;
    EXPECT_EQ(d::is_dwell(line), dwell) << line;
  }
  EXPECT_TRUE(std::isinf(d::dwell_seconds("G4 P" + std::string(400, '9'))));
}

TEST_F(Job, TenThousandLinesStreamExactlyWithinTheBuffer) {
  fake_grbl::FakeGrbl fake({.reply_delay = 200us});  // the planner fills, so the receive buffer does
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    co_await eventually([&] { return fake.resets() == 1; });
    co_await eventually([&] { return drain_events().size() == 1; });
    Json lines = Json::array();
    std::string expected = "\x18";
    lines.push_back("; TAVOLIN_SHEET_BOUNDARY 0 0 600 400");
    for (int i = 0; i < 10000; ++i) {
      std::string code = fmt::format("G1 X{}.{} Y{} F{}", i, i % 10, (i * 7) % 400, 1000 + i % 3000);
      if (i % 500 == 0) {
        lines.push_back("(pass " + std::to_string(i) + ")");
        continue;
      }
      lines.push_back(i % 3 == 0 ? code + " ; note" : code);
      expected += code + "\n";
    }
    Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}, {"job_label", " Sheet 1 "}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"total", 10001}}));
    auto events = co_await collect_until_job_end();
    auto m = markers(events);
    CO_ASSERT(!m.empty());
    EXPECT_EQ(m.back(), "[JOB:done]");
    // report_every is 50: positions 0 (a header line, never sent), 50, 100, ... and the last.
    EXPECT_EQ(m.front(), "[LINE:51/10001]");
    EXPECT_NE(std::find(m.begin(), m.end(), "[LINE:10001/10001]"), m.end());
    EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const auto& s) { return s.rfind("[LINE:", 0) == 0; }), 200);
    EXPECT_TRUE(co_await eventually([&] { return without_status_requests(fake.received()).size() == expected.size(); }));
    EXPECT_EQ(without_status_requests(fake.received()), expected);
    EXPECT_LE(fake.peak_unacked(), 127u);
    EXPECT_GT(fake.peak_unacked(), 100u);  // the buffer was kept well filled
    EXPECT_FALSE(fake.overflowed());
    auto& L = csv::single();
    EXPECT_FALSE(L._job_running);
    EXPECT_EQ(L._job_line_current, 10001);
    EXPECT_EQ(L._job_progress_pct.load(), 100.0);
    EXPECT_EQ(L._current_job_label, "Sheet 1");
  });
}

TEST_F(Job, ErrorRepliesReleaseRoomAndTheJobRunsOn) {
  fake_grbl::FakeGrbl fake;
  fake.set_error_for_line(3, 20);
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    co_await eventually([&] { return fake.resets() == 1; });
    Json lines = Json::array();
    for (int i = 0; i < 150; ++i) lines.push_back(fmt::format("G1 X{}", i));
    co_await post("/api/serial/run-file", J({{"lines", lines}}));
    auto events = co_await collect_until_job_end();
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:done]");
    // The feeder queues its markers at once, the reader's lines through the loop: a feeder
    // that never had to wait for room ends before the loop has queued the replies.
    auto q = csv::ensure_response_queue();
    const auto end = async::Clock::now() + 30000ms;
    while (std::find(events.begin(), events.end(), "error:20") == events.end() && async::Clock::now() < end)
      if (auto l = co_await q->pop_for(100ms)) events.push_back(*l);
    EXPECT_NE(std::find(events.begin(), events.end(), "error:20"), events.end());
    EXPECT_EQ(markers(events).size(), 151u);  // every line gets a marker below 400 lines
    EXPECT_TRUE(co_await eventually([&] { return fake.line_count() == 150; }));
  });
}

TEST_F(Job, CancelStopsTheFeederMidJob) {
  fake_grbl::FakeGrbl fake;
  fake.set_reply_delay(2ms);
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    Json lines = Json::array();
    for (int i = 0; i < 5000; ++i) lines.push_back(fmt::format("G1 X{}", i));
    co_await post("/api/serial/run-file", J({{"lines", lines}}));
    EXPECT_TRUE(co_await eventually([&] { return fake.line_count() >= 40; }));
    auto& L = csv::single();
    int64_t reported = L._job_line_current;
    Reply r = co_await post("/api/serial/cancel-job", J(Json::object()));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    auto events = co_await collect_until_job_end();
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
    EXPECT_FALSE(L._job_running);
    EXPECT_LT(fake.line_count(), 5000u);
    EXPECT_GE(L._job_line_current, reported);
    EXPECT_LT(L._job_progress_pct.load(), 100.0);
    // After the end marker a new job is accepted.
    r = co_await post("/api/serial/run-file", J({{"lines", {"G0 X0"}}}));
    EXPECT_EQ(r.status, 200);
    events = co_await collect_until_job_end();
    EXPECT_EQ(events.back(), "[JOB:done]");
  });
}

TEST_F(Job, DisconnectDuringAJobEndsItCancelled) {
  fake_grbl::FakeGrbl fake;
  fake.set_reply_delay(2ms);
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    Json lines = Json::array();
    for (int i = 0; i < 2000; ++i) lines.push_back(fmt::format("G1 X{}", i));
    co_await post("/api/serial/run-file", J({{"lines", lines}}));
    EXPECT_TRUE(co_await eventually([&] { return fake.line_count() >= 20; }));
    Reply r = co_await post("/api/serial/disconnect", J(Json::object()));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    auto events = co_await collect_until_job_end();
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
  });
}

TEST_F(Job, RefusalsAroundARunningJob) {
  fake_grbl::FakeGrbl fake;
  fake_grbl::FakeGrbl other;
  fake.set_silent(true);  // the job stalls with a full buffer
  run([&]() -> async::Awaitable<void> {
    Reply r = co_await post("/api/serial/run-file", J({{"lines", "x"}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "Not connected"}}));
    co_await connect(fake);
    r = co_await post("/api/serial/run-file", J({{"lines", "x"}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (Json{{"error", "lines must be array"}}));
    // A line the receive buffer can never take fails the start.
    r = co_await post("/api/serial/run-file", J({{"lines", {"G0", std::string(127, 'X') + " ; ok"}}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body["error"].get<std::string>().find("Line 2"), std::string::npos);
    EXPECT_FALSE(csv::single()._job_running);

    Json lines = Json::array();
    for (int i = 0; i < 100; ++i) lines.push_back(fmt::format("G1 X{}", i));
    r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
    EXPECT_EQ(r.status, 200);
    // Refused at once, before the feeder had a turn.
    r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "Job already running"}}));
    r = co_await connect(other);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "Job already running"}}));
    r = co_await connect(fake);  // same port and baud: nothing changes
    EXPECT_EQ(r.body["already"], true);
    co_await post("/api/serial/cancel-job", J(Json::object()));
    auto events = co_await collect_until_job_end();
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
    r = co_await connect(other);
    EXPECT_EQ(r.status, 200);
  });
}

TEST_F(Job, EmptyJobEndsDoneAtOnce) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    co_await eventually([&] { return drain_events().size() == 1; });
    Reply r = co_await post_raw("/api/serial/run-file", "");
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"total", 0}}));
    auto events = co_await collect_until_job_end();
    EXPECT_EQ(events, std::vector<std::string>{"[JOB:done]"});
    EXPECT_EQ(csv::single()._job_line_current, 0);
    EXPECT_EQ(csv::single()._job_progress_pct.load(), 0.0);
  });
}

TEST_F(Job, LastLineACommentStillEndsAtFullProgress) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    co_await eventually([&] { return drain_events().size() == 1; });
    co_await post("/api/serial/run-file", J({{"lines", {"G0 X1", "", "(end)"}}, {"tab_name", "   "}, {"job_label", "x"}}));
    auto events = co_await collect_until_job_end();
    EXPECT_EQ(markers(events), (std::vector<std::string>{"[LINE:1/3]", "[JOB:done]"}));
    EXPECT_EQ(csv::single()._job_line_current, 3);
    EXPECT_EQ(csv::single()._job_progress_pct.load(), 100.0);
    EXPECT_EQ(csv::single()._current_job_label, "");  // blank tab_name wins, then is stripped
  });
}

TEST_F(Job, AFullEventQueueNeverBlocksTheFeeder) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    auto q = csv::ensure_response_queue();
    for (int i = 0; i < 1000; ++i) q->try_push("old");
    co_await post("/api/serial/run-file", J({{"lines", {"G0 X1", "G0 X2"}}}));
    EXPECT_TRUE(co_await eventually([&] { return !csv::single()._job_running; }));
    auto all = q->snapshot();
    EXPECT_EQ(all.size(), 1000u);
    EXPECT_NE(std::find(all.begin(), all.end(), "[JOB:done]"), all.end());
  });
}

// A program posted as one text reaches the controller byte for byte as the same program
// posted as a list of lines: the text is split at each line feed, a final line feed ends the
// last line, and every piece counts in the total whether it is sent or not.
TEST_F(Job, ProgramTextStreamsExactlyAsItsLines) {
  std::vector<std::string> pieces = {"; TAVOLIN_SHEET_BOUNDARY 0 0 300 200", "G21", "", "(raster)"};
  std::string expected;
  for (int i = 0; i < 30000; ++i) {
    std::string code = fmt::format("{}X{}.{}S{}", i % 2700 == 0 ? "G1F3000" : "", i % 3000, i % 10, i % 3 ? 1000 : 0);
    pieces.push_back(i % 7 == 0 ? " " + code + " ; run\r" : i % 11 == 0 ? code + "\r" : code);
    expected += code + "\n";
  }
  pieces.push_back("M5");
  expected = "G21\n" + expected + "M5\n";
  std::string text;
  for (const auto& p : pieces) text += p + "\n";
  const int64_t total = static_cast<int64_t>(pieces.size());
  struct Case {
    const char* how;
    bool as_text;
    std::string program;  // as text
  };
  const Case cases[] = {{"text", true, text}, {"text without a final line feed", true, text.substr(0, text.size() - 1)},
                        {"lines", false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fake_grbl::FakeGrbl fake;
    run([&]() -> async::Awaitable<void> {
      co_await connect(fake);
      co_await eventually([&] { return fake.resets() == 1; });
      co_await eventually([&] { return drain_events().size() == 1; });
      Reply r;
      if (c.as_text) r = co_await post_program(c.program, "job_label=%20Sheet%201%20");
      else r = co_await post("/api/serial/run-file", J({{"lines", pieces}, {"job_label", " Sheet 1 "}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}, {"total", total}}));
      auto events = co_await collect_until_job_end();
      CO_ASSERT(!events.empty());
      EXPECT_EQ(events.back(), "[JOB:done]");
      EXPECT_NE(std::find(events.begin(), events.end(), fmt::format("[LINE:{}/{}]", total, total)), events.end());
      EXPECT_TRUE(co_await eventually([&] { return without_status_requests(fake.received()).size() == expected.size() + 1; }));
      EXPECT_EQ(without_status_requests(fake.received()), "\x18" + expected);
      EXPECT_EQ(csv::single()._current_job_label, "Sheet 1");
      csv::reset_for_tests();
    });
  }
}

// GRBL ends a line at a CR as at an LF: a posted program, as text or as a list whose elements
// hold line breaks, and a console line or batch, go out split at CR, LF and CR LF alike, each
// line booked and answered by itself; an element of several lines counts once in the total
// and is reported once. A line too long for the receive buffer is refused before anything is
// sent, wherever its breaks are.
TEST_F(Job, LinesSplitAtEveryLineBreak) {
  struct Case {
    const char* name;
    bool as_text;
    std::string text;  // as text
    std::vector<std::string> list;
    int64_t total;
    std::vector<int> reported;  // the lines reported: every one sent, an element once
  };
  const std::vector<std::string> want = {"G21", "G0 X1", "G0 X2", "G0 X3"};
  const Case cases[] = {
      {"text, lone CRs", true, "G21\rG0 X1\rG0 X2\rG0 X3", {}, 4, {1, 2, 3, 4}},
      {"text, CR, LF and CR LF mixed", true, "G21\r\nG0 X1\rG0 X2\nG0 X3\r", {}, 4, {1, 2, 3, 4}},
      {"text, an empty line between CRs", true, "G21\r\rG0 X1\r\nG0 X2\nG0 X3\n", {}, 5, {1, 3, 4, 5}},
      {"list, breaks inside its elements", false, {}, {"G21\rG0 X1", "G0 X2\r\nG0 X3\n"}, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(false);
    fake_grbl::FakeGrbl fake;
    run([&]() -> async::Awaitable<void> {
      co_await connect(fake);
      CO_ASSERT(co_await eventually([&] { return !csv::single()._reset_awaiting_banner; }));
      drain_events();
      Reply r;
      if (c.as_text) r = co_await post_program(c.text);
      else r = co_await post("/api/serial/run-file", J({{"lines", c.list}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}, {"total", c.total}}));
      auto events = co_await collect_until_job_end();
      CO_ASSERT(!events.empty());
      EXPECT_EQ(events.back(), "[JOB:done]");
      EXPECT_EQ(fake.lines(), want);
      std::vector<std::string> expected_markers;
      for (int i : c.reported) expected_markers.push_back(fmt::format("[LINE:{}/{}]", i, c.total));
      expected_markers.push_back("[JOB:done]");
      EXPECT_EQ(markers(events), expected_markers);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
  start_case(false);
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await eventually([&] { return !csv::single()._reset_awaiting_banner; }));
    Reply r = co_await post("/api/serial/send", J({{"line", "G0 X5\rG0 X6"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    r = co_await post("/api/serial/send-batch", J({{"lines", {"G0 X7\r\nG0 X8", "G0 X9"}}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"sent", 2}}));
    const std::vector<std::string> sent = {"G0 X5", "G0 X6", "G0 X7", "G0 X8", "G0 X9"};
    EXPECT_TRUE(co_await eventually([&] { return fake.lines() == sent; }));
    // Every line had its own answer: nothing stays booked.
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard<std::mutex> g(csv::single()._lock);
      return csv::single()._tx_queue.empty() && csv::single()._rx_buffer_current == 0;
    }));
    // Too long between lone CRs: refused, nothing sent.
    const std::string longest(127, 'X');
    r = co_await post_program("G0\r" + longest + "\rG1 X1");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], "Line 2 is too long: 127 bytes, at most 126 fit the controller's receive buffer");
    r = co_await post("/api/serial/run-file", J({{"lines", {"G0", "G0\r" + longest}}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], "Line 2 is too long: 127 bytes, at most 126 fit the controller's receive buffer");
    EXPECT_FALSE(csv::single()._job_running);
    EXPECT_EQ(fake.lines(), sent);
    co_await post("/api/serial/disconnect", J(Json::object()));
  });
}

// Refusals of a program text: its lines are checked before anything is sent, and a second
// start is refused while the first is still being prepared.
TEST_F(Job, ProgramTextRefusals) {
  fake_grbl::FakeGrbl fake;
  fake.set_silent(true);
  run([&]() -> async::Awaitable<void> {
    Reply r = co_await post_program("G0 X0\n");
    EXPECT_EQ(r.status, 409);
    co_await connect(fake);
    r = co_await post_program("G0\n" + std::string(127, 'X') + "\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(csv::single()._job_running);
    std::string big;
    for (int i = 0; i < 200000; ++i) big += fmt::format("G1 X{}\n", i);
    int first_status = 0;
    auto start_big = [&]() -> async::Awaitable<void> { first_status = (co_await post_program(big)).status; };
    auto first = async::spawn(start_big());
    EXPECT_TRUE(co_await eventually([&] { return csv::single()._job_running; }));
    r = co_await post_program("G0 X1\n");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "Job already running"}}));
    co_await first.wait();
    EXPECT_EQ(first_status, 200);
    co_await post("/api/serial/cancel-job", J(Json::object()));
    auto events = co_await collect_until_job_end();
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
  });
}

// The port vanishing mid-job (a pulled cable): the log says so with its cause, the link reads
// as not connected at once, and the job ends cancelled saying why.
TEST_F(Job, ALostPortIsLoggedAndEndsTheJobSayingWhy) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet driver" : "single connection");
    if (fleet) use_fleet();
    LogCapture log;
    fake_grbl::FakeGrbl fake({.reply_delay = 5ms});
    run([&]() -> async::Awaitable<void> {
      co_await connect(fake);
      csv::SerialLink& L = link(fleet);
      Json lines = Json::array();
      for (int i = 0; i < 2000; ++i) lines.push_back(fmt::format("G1 X{} Y{}", i, i % 7));
      Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
      CO_ASSERT_EQ(r.status, 200);
      CO_ASSERT(co_await eventually([&] { return fake.line_count() > 10; }));
      fake.set_planner_blocks(0);  // the machine stalls: the job waits for room when the cable goes
      co_await async::sleep_for(50ms);
      const std::string port = fake.device();
      fake.hang_up();
      auto events = co_await collect_until_job_end(5s);
      CO_ASSERT(events.size() >= 2);
      EXPECT_EQ(events.back(), "[JOB:cancelled]");
      EXPECT_EQ(events[events.size() - 2].rfind("Job cancelled: the serial port was lost (", 0), 0u) << events[events.size() - 2];
      EXPECT_FALSE(L.connected());
      r = co_await get("/api/serial/state");
      EXPECT_EQ(r.body["connected"], false);
      EXPECT_NE(log.text().find("Serial port " + port + " lost: "), std::string::npos) << log.text();
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// A link that dies while the machine still runs the job's last lines (every line answered,
// the planner at work): the job ends saying why, and the link reads at once as a machine in an
// unknown state that runs nothing, not as the "Run" of its last report.
TEST_F(Job, ALinkThatDiesInThePlannersTailEndsTheJobAndRunsNothing) {
  struct Case {
    const char* name;
    bool fleet;
    bool silent;  // the controller goes silent (the liveness watch closes the port), else the cable goes
    const char* reason;
  };
  const Case cases[] = {{"cable pulled", false, false, "Job cancelled: the serial port was lost ("},
                        {"fleet: cable pulled", true, false, "Job cancelled: the serial port was lost ("},
                        {"controller silent", false, true, "Job cancelled: the controller stopped answering and its port was closed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.fleet);
    auto& t = csv::timings();
    t.liveness_tick = 20ms;
    t.liveness_stale = 100ms;
    t.silence_busy = 500ms;
    fake_grbl::FakeGrbl fake({.reply_delay = 300ms});
    run([&]() -> async::Awaitable<void> {
      csv::SerialLink& L = link(c.fleet);
      CO_ASSERT(co_await connect_ready(fake, L));
      Json lines = Json::array();
      for (int i = 0; i < 20; ++i) lines.push_back(fmt::format("G1 X{} F600", i));
      Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
      CO_ASSERT_EQ(r.status, 200);
      std::function<bool()> all_answered = [&] {
        std::lock_guard<std::mutex> g(L._lock);
        return fake.line_count() == 20 && L._tx_queue.empty();
      };
      CO_ASSERT(co_await eventually(all_answered, 5000ms));
      Reply st = co_await get("/api/serial/state");
      EXPECT_EQ(st.body["job_running"], true) << st.body.dump();
      EXPECT_EQ(st.body["machine_state"], "Run") << st.body.dump();
      if (c.silent) {
        fake.set_silent(true);
        // The page asks for the state as it follows the job; the liveness watch closes the silent port.
        for (const auto end = async::Clock::now() + 10s; st.body["connected"] == true && async::Clock::now() < end;) {
          co_await async::sleep_for(20ms);
          st = co_await get("/api/serial/state");
        }
      } else {
        fake.hang_up();
        CO_ASSERT(co_await eventually([&] { return !L.connected(); }, 5000ms));
        st = co_await get("/api/serial/state");
      }
      // The first state that finds the link gone, before the job's end is seen.
      EXPECT_EQ(st.body["connected"], false) << st.body.dump();
      EXPECT_EQ(st.body["machine_state"], "Unknown") << st.body.dump();
      EXPECT_EQ(st.body["job_running"], false) << st.body.dump();
      auto events = co_await collect_until_job_end(5s);
      CO_ASSERT(events.size() >= 2);
      EXPECT_EQ(events.back(), "[JOB:cancelled]");
      EXPECT_EQ(events[events.size() - 2].rfind(c.reason, 0), 0u) << events[events.size() - 2];
      co_await async::sleep_for(200ms);
      st = co_await get("/api/serial/state");
      EXPECT_EQ(st.body["machine_state"], "Unknown") << st.body.dump();
      EXPECT_EQ(st.body["job_running"], false) << st.body.dump();
      EXPECT_EQ(csv::get_runtime_snapshot()["job_running"], false);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// GRBL answers a move when it enters its planner and a dwell when it ends, reporting Idle
// while it dwells: a job is done only once every line has been answered and a report asked
// for after the last answer shows the machine idle. Until then it runs at 100 % of its lines
// sent, on the state route too.
TEST_F(Job, AJobIsDoneOnlyWhenTheControllerIsDone) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::chrono::milliseconds runs;  // how long the machine works on it
  };
  std::vector<std::string> moves;
  for (int i = 0; i < 25; ++i) moves.push_back(fmt::format("G1 X{} F600", i));
  const Case cases[] = {{"a dwell alone", {"G4 P0.4"}, 400ms},
                        {"spindle, dwell, spindle off", {"M3 S12000", "G4 P0.3", "M5"}, 300ms},
                        {"25 moves of 40 ms on a 15-block planner", moves, 1000ms}};
  for (bool fleet : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(fleet ? "fleet driver: " : "single connection: ") + c.name);
      start_case(fleet);
      fake_grbl::FakeGrbl fake({.reply_delay = 40ms});
      run([&]() -> async::Awaitable<void> {
        csv::ensure_response_queue();
        co_await connect(fake);
        CO_ASSERT(co_await eventually([&] { return !link(fleet)._reset_awaiting_banner; }));
        drain_events();
        const auto start = async::Clock::now();
        Reply r = co_await post("/api/serial/run-file", J({{"lines", c.lines}}));
        CO_ASSERT_EQ(r.status, 200);
        const std::string last = fmt::format("[LINE:{}/{}]", c.lines.size(), c.lines.size());
        std::vector<std::string> events;
        auto q = csv::ensure_response_queue();
        while (std::find(events.begin(), events.end(), last) == events.end() && async::Clock::now() - start < 10s)
          if (auto l = co_await q->pop_for(100ms)) events.push_back(*l);
        CO_ASSERT(std::find(events.begin(), events.end(), last) != events.end());
        // Every line sent, the machine still at work.
        Reply st = co_await get("/api/serial/state");
        EXPECT_EQ(st.body["job_running"], true) << st.body.dump();
        EXPECT_EQ(st.body["job_progress_pct"], 100.0);
        for (const auto& l : co_await collect_until_job_end(10s)) events.push_back(l);
        const auto took = async::Clock::now() - start;
        EXPECT_EQ(events.back(), "[JOB:done]");
        EXPECT_GE(took, c.runs);
        EXPECT_LT(took, c.runs + 2s);
        EXPECT_EQ(fake.lines(), c.lines);
        st = co_await get("/api/serial/state");
        EXPECT_EQ(st.body["job_running"], false) << st.body.dump();
        EXPECT_EQ(st.body["machine_state"], "Idle");
        co_await post("/api/serial/disconnect", J(Json::object()));
      });
    }
  }
}

// While the machine finishes a job, pause, resume and stop work as while it streams.
TEST_F(Job, PauseResumeAndStopWhileTheMachineFinishes) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await eventually([&] { return !csv::single()._reset_awaiting_banner; }));
    drain_events();
    const auto start = async::Clock::now();
    co_await post("/api/serial/run-file", J({{"lines", {"G4 P0.6"}}}));
    CO_ASSERT(co_await eventually([&] { return fake.line_count() == 1; }));
    co_await post("/api/serial/send-raw", J({{"raw", "!"}}));
    co_await async::sleep_for(500ms);
    Reply st = co_await get("/api/serial/state");
    EXPECT_EQ(st.body["machine_state"], "Hold");
    EXPECT_EQ(st.body["job_running"], true);
    EXPECT_EQ(st.body["job_paused"], true);
    co_await post("/api/serial/send-raw", J({{"raw", "~"}}));
    auto events = co_await collect_until_job_end(10s);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:done]");
    // The dwell stood still while held: 0.6 s of dwell and about 0.5 s held, less what the
    // fake's reader took to see the "!" (without the hold it ends at 0.6 s).
    EXPECT_GE(async::Clock::now() - start, 1000ms);

    co_await post("/api/serial/run-file", J({{"lines", {"G4 P30"}}}));
    CO_ASSERT(co_await eventually([&] { return fake.line_count() == 2; }));
    co_await async::sleep_for(300ms);
    csv::stop_machine(csv::single());
    events = co_await collect_until_job_end(5s);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
  });
}

// A report after the last answer that shows an Alarm fails the job, saying so.
TEST_F(Job, AnAlarmAfterTheLastLineFailsTheJob) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await eventually([&] { return !csv::single()._reset_awaiting_banner; }));
    fake.set_status_reports(false);  // the test answers "?"
    drain_events();
    co_await post("/api/serial/run-file", J({{"lines", {"G1 X5 F100"}}}));
    std::vector<std::string> events;  // the feeder's, without the controller's lines
    const auto end = async::Clock::now() + 5s;
    while ((events.empty() || events.back().rfind("[JOB:", 0) != 0) && async::Clock::now() < end) {
      fake.send_line("<Alarm|MPos:0.000,0.000,0.000|FS:0,0>");
      co_await async::sleep_for(50ms);
      for (const auto& l : drain_events())
        if (l[0] != '<' && l != "ok") events.push_back(l);
    }
    CO_ASSERT(events.size() >= 2);
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
    EXPECT_EQ(events[events.size() - 2], "Job failed: the controller reports Alarm after the job's last line");
  });
}

// A controller that answers every line but no "?" never shows the job done: after a long
// silence the job says so, and waits on until it is cancelled.
TEST_F(Job, NoReportAfterTheLastAnswerIsSaid) {
  csv::timings().answer_silence = 300ms;
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    CO_ASSERT(co_await eventually([&] { return !csv::single()._reset_awaiting_banner; }));
    fake.set_status_reports(false);
    drain_events();
    co_await post("/api/serial/run-file", J({{"lines", {"G1 X5 F100"}}}));
    std::vector<std::string> events;
    const std::string note = "Waiting for the controller: every line has been answered but no status report has come for 0.3 s";
    std::function<bool()> noted = [&] {
      for (const auto& l : drain_events()) events.push_back(l);
      return std::find(events.begin(), events.end(), note) != events.end();
    };
    EXPECT_TRUE(co_await eventually(noted, 5000ms));
    EXPECT_TRUE(csv::single()._job_running);
    co_await post("/api/serial/cancel-job", J(Json::object()));
    events = co_await collect_until_job_end(5s);
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back(), "[JOB:cancelled]");
  });
}

// A line that vanished on the wire is never answered: the reports then show the controller
// idle with its receive buffer empty while one line is booked, which proves it lost.
TEST_F(Job, ALineLostOnTheWireFailsTheJob) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet driver" : "single connection");
    if (fleet) use_fleet();
    fake_grbl::FakeGrbl fake({.reply_delay = 1ms, .buffer_field = true});
    fake.lose_line(100);
    run([&]() -> async::Awaitable<void> {
      csv::ensure_response_queue();
      co_await connect(fake);
      CO_ASSERT(co_await eventually([&] { return !link(fleet)._reset_awaiting_banner; }));
      drain_events();
      Json lines = Json::array();
      for (int i = 0; i < 200; ++i) lines.push_back(fmt::format("G1 X{} Y{}", i, i % 9));
      co_await post("/api/serial/run-file", J({{"lines", lines}}));
      auto events = co_await collect_until_job_end(10s);
      CO_ASSERT(events.size() >= 2);
      EXPECT_EQ(events.back(), "[JOB:cancelled]");
      EXPECT_EQ(events[events.size() - 2],
                "Job failed: the controller is idle with its receive buffer empty but a sent line never got an answer; "
                "it was lost");
      EXPECT_EQ(fake.line_count(), 199u);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// GRBL reports without the buffer field by default: a line lost on the wire then leaves the
// controller idle, every other line answered, and nothing proves the loss (the answers carry no
// line number). Within a few seconds the job says that it waits for an answer that may have
// been lost, naming the line after the last answer (GRBL answers in order), and, when an
// earlier line may be the lost one, from which line on; it waits on until it is stopped.
TEST_F(Job, AnIdleControllerOwingAnAnswerIsSaidWithinSeconds) {
  struct Case {
    const char* name;
    bool fleet;
    int total;
    int lost;
  };
  const Case cases[] = {{"44 lines, the 12th lost", false, 44, 12},
                        {"200 lines, the 100th lost", false, 200, 100},
                        {"200 lines, the last lost", false, 200, 200},
                        {"fleet: 200 lines, the 100th lost", true, 200, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.fleet);
    fake_grbl::FakeGrbl fake({.reply_delay = 1ms});
    fake.lose_line(static_cast<size_t>(c.lost));
    run([&]() -> async::Awaitable<void> {
      csv::SerialLink& L = link(c.fleet);
      CO_ASSERT(co_await connect_ready(fake, L));
      std::vector<std::string> lines;
      for (int i = 0; i < c.total; ++i) lines.push_back(fmt::format("G1 X{} Y{}", i, i % 9));
      const auto start = async::Clock::now();
      Reply r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
      CO_ASSERT_EQ(r.status, 200);
      std::string note;
      auto q = csv::ensure_response_queue();
      while (note.empty() && async::Clock::now() - start < 10s) {
        auto l = co_await q->pop_for(100ms);
        CO_ASSERT(!l || l->rfind("[JOB:", 0) != 0);
        if (l && l->rfind("Waiting for the controller: ", 0) == 0) note = *l;
      }
      EXPECT_LT(async::Clock::now() - start, 6s);
      const std::string head = "Waiting for the controller: it is idle but has not answered a line sent for ";
      EXPECT_EQ(note.rfind(head, 0), 0u) << note;
      // Every line went, and all answers but one came: the one after them is the last line.
      const std::string tail = fmt::format("; the line may have been lost on the wire (line {} \"{}\"", c.total,
                                           lines[static_cast<size_t>(c.total - 1)]);
      const auto at = note.find(tail);
      CO_ASSERT(at != std::string::npos);
      const std::string rest = note.substr(at + tail.size());
      if (rest != ")") {
        const std::string before = ", or one sent before it from line ";
        CO_ASSERT(rest.rfind(before, 0) == 0);
        const int from = std::atoi(rest.c_str() + before.size());
        EXPECT_GE(from, 1);
        EXPECT_LE(from, c.lost) << note;
        EXPECT_EQ(rest, fmt::format("{}{} \"{}\" on)", before, from, lines[static_cast<size_t>(from - 1)]));
      }
      EXPECT_TRUE(L._job_running);  // it waits on: nothing proves the loss
      csv::stop_machine(L);
      auto events = co_await collect_until_job_end(5s);
      CO_ASSERT(!events.empty());
      EXPECT_EQ(events.back(), "[JOB:cancelled]");
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// Healthy jobs on which the controller reports Idle while it still owes an answer (a dwell, a
// spindle start), works long on each move, or answers "?" late: none is said to have lost a
// line, nor failed, with the buffer field in the reports or without it.
TEST_F(Job, AHealthyJobIsNeverSaidToHaveLostALine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    fake_grbl::Options fake;
  };
  std::vector<std::string> moves;
  for (int i = 0; i < 30; ++i) moves.push_back(fmt::format("G1 X{} F600", i));
  const Case cases[] = {
      {"dwells", {"G1 X1 F600", "G4 P1.2", "G1 X2", "G4 P0.8", "M5"}, {.reply_delay = 2ms}},
      {"spindle start and its dwell", {"M3 S1000", "G4 P1", "G1 X5 F600", "M5"}, {.reply_delay = 2ms}},
      {"a slow planner", moves, {.reply_delay = 100ms}},
      {"slow status answers", {"G1 X1 F600", "G4 P1", "G1 X2"}, {.reply_delay = 2ms, .status_delay = 300ms}}};
  for (bool buffer_field : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (buffer_field ? ", Bf: in the reports" : ""));
      start_case(false);
      auto& t = csv::timings();
      t.lost_suspect = 200ms;
      t.status_poll = 50ms;
      fake_grbl::Options o = c.fake;
      o.buffer_field = buffer_field;
      fake_grbl::FakeGrbl fake(o);
      run([&]() -> async::Awaitable<void> {
        co_await connect(fake);
        CO_ASSERT(co_await eventually([&] { return !csv::single()._reset_awaiting_banner; }));
        drain_events();
        Reply r = co_await post("/api/serial/run-file", J({{"lines", c.lines}}));
        CO_ASSERT_EQ(r.status, 200);
        const auto events = co_await collect_until_job_end(20s);
        CO_ASSERT(!events.empty());
        EXPECT_EQ(events.back(), "[JOB:done]");
        for (const auto& e : events) {
          EXPECT_EQ(e.find("lost"), std::string::npos) << e;
          EXPECT_NE(e.rfind("Job ", 0), 0u) << e;
        }
        EXPECT_EQ(fake.lines(), c.lines);
        co_await post("/api/serial/disconnect", J(Json::object()));
      });
    }
  }
}

}  // namespace
