// Connect, disconnect, the reader, line sends, realtime bytes and the state route, against the
// fake controller on a pseudo-terminal.
#include <limits.h>

#include <thread>

#include "views/CutSerialView/serial_fixture.h"

using namespace serial_test;

namespace {

// Each test drives the HTTP routes through the fixture's `post`, `post_raw` and `get` and checks
// three places: the JSON reply, the bytes the fake controller received, and the fields of
// `csv::single()`. A send books its bytes in `_tx_queue` and `_rx_buffer_current`, and the reader
// releases the oldest booking when an answer arrives. Replies and device effects are not
// simultaneous, so tests poll with `eventually` before they compare. Code that touches the
// bookings as a pair holds `_lock`.
class Connection : public SerialFixture {};

TEST_F(Connection, ConnectWritesSoftResetOnceAndAnswersAlready) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    // The padded port and the baud given as text are deliberate: the reply shows the name trimmed
    // and the baud turned into the number 9600.
    Reply r = co_await post("/api/serial/connect", J({{"port", " " + fake.device() + " "}, {"baud", "9600"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"port", fake.device()}, {"baud", 9600}}));
    EXPECT_TRUE(co_await eventually([&] { return fake.resets() == 1; }));
    // The greeting after the reset reaches the event stream.
    EXPECT_TRUE(co_await eventually([&] { return csv::response_queue()->size() >= 1; }));
    EXPECT_EQ(drain_events().at(0), "Grbl 1.1h ['$' for help]");

    // A planted value that tells a real reopening from a repeated connect: it must survive the
    // call with the same port and baud, and be back at 0 after the one with another baud.
    csv::single()._job_line_total = 5;
    r = co_await post("/api/serial/connect", J({{"port", fake.device()}, {"baud", 9600}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"port", fake.device()}, {"baud", 9600}, {"already", true}}));
    EXPECT_EQ(csv::single()._job_line_total, 5);

    r = co_await connect(fake, 115200);  // another baud rate: reopened, reset again
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"port", fake.device()}, {"baud", 115200}}));
    EXPECT_TRUE(co_await eventually([&] { return fake.resets() == 2; }));
    // Compares the whole input of the controller: one 0x18 for each of the two openings, and no
    // byte from the "already" call between them.
    EXPECT_EQ(fake.received(), std::string("\x18\x18"));
    EXPECT_EQ(csv::single()._job_line_total, 0);
  });
}

TEST_F(Connection, ConnectRefusesBadRequestsAndMissingDevices) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    // An empty body and a JSON null count as an empty object here, so they end in the same "port
    // required" as a port of blanks. Other non-object bodies get a different error.
    for (std::string body : {"", "{}", "null", R"({"port": "   "})"}) {
      Reply r = co_await post_raw("/api/serial/connect", body);
      EXPECT_EQ(r.status, 400) << body;
      EXPECT_EQ(r.body, (Json{{"error", "port required"}})) << body;
    }
    // The link is opened first so that the next request can show what a failed opening does to it:
    // a port that cannot be opened still costs the earlier connection, unlike an invalid argument,
    // which leaves it open.
    co_await connect(fake);
    Reply r = co_await post("/api/serial/connect", J({{"port", "/dev/does-not-exist-tv"}}));
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body["error"].get<std::string>().find("/dev/does-not-exist-tv"), std::string::npos);
    EXPECT_FALSE(csv::single().connected());
    // Anything that is not a terminal is refused.
    r = co_await post("/api/serial/connect", J({{"port", "/dev/null"}}));
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body["error"].get<std::string>().find("not a terminal"), std::string::npos);
    r = co_await connect(fake);  // the earlier port opens again
    EXPECT_EQ(r.status, 200);
    // Without "already" the reply proves that the port was really opened anew, so the failed
    // attempts had closed it.
    EXPECT_FALSE(r.body.contains("already"));
    EXPECT_TRUE(csv::single().connected());
  });
}

// A client's mistake in the connect arguments is a 400 with a short reply: no reply repeats
// an input longer than a device path, and the open link stays as it was.
TEST_F(Connection, ConnectRefusesBadArgumentsWithShortReplies) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    // 8 MiB, far beyond any path: a reply that quoted its input would show at once.
    const std::string huge(8u << 20, 'a');
    // The longest name accepted: PATH_MAX counts the terminating NUL, so 4096 leaves 4095
    // characters. The case below with PATH_MAX characters is one too long.
    const std::string longest(PATH_MAX - 1, 'a');
    const struct {
      std::string body;
      std::string error;
    } cases[] = {
        {"[1]", "request body must be a JSON object"},
        {"[\"/dev/ttyUSB0\", 115200]", "request body must be a JSON object"},
        {"\"/dev/ttyUSB0\"", "request body must be a JSON object"},
        {R"({"port": 5})", "port must be a text"},
        {R"({"port": ["/dev/ttyUSB0"]})", "port must be a text"},
        {R"({"port": "/dev/tty\u0000USB0"})", "port name holds a NUL character"},
        {Json{{"port", std::string(PATH_MAX, 'a')}}.dump(), "port name too long (at most 4095 bytes)"},
        {Json{{"port", "/dev/" + huge}}.dump(), "port name too long (at most 4095 bytes)"},
        {R"({"port": "/dev/x", "baud": "fast"})", "baud must be a whole number"},
        {Json{{"port", "/dev/x"}, {"baud", std::string(1u << 20, '9')}}.dump(), "baud must be a whole number"},
    };
    for (const auto& c : cases) {
      Reply r = co_await post_raw("/api/serial/connect", c.body);
      // Only the first 60 characters go into a failure message, because some bodies are megabytes
      // long.
      EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
      EXPECT_EQ(r.body, (Json{{"error", c.error}})) << c.body.substr(0, 60);
    }
    EXPECT_TRUE(csv::single().connected());
    // The longest name a path can hold is tried, and its failure named.
    Reply r = co_await post("/api/serial/connect", J({{"port", longest}}));
    EXPECT_EQ(r.status, 500);
    // Leaves room for the 4095-byte name once plus 200 bytes of wording; a reply that named the
    // port twice would exceed it.
    EXPECT_LT(r.body.dump().size(), longest.size() + 200);
    // The other line routes read their body the same way.
    r = co_await post_raw("/api/serial/send", "[\"G0\"]");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (Json{{"error", "request body must be a JSON object"}}));
    r = co_await connect(fake);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(csv::single().connected());
  });
}

TEST_F(Connection, DisconnectResetsTheLinkAndRaisesCancel) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    // Disconnecting with nothing open is no error, and it raises `_job_cancel` all the same. The
    // next successful connect has to lower the flag again, or a later job would start out
    // cancelled.
    Reply r = co_await post("/api/serial/disconnect", J(Json::object()));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    EXPECT_TRUE(csv::single()._job_cancel);
    co_await connect(fake);
    EXPECT_FALSE(csv::single()._job_cancel);
    {
      // Plants one unanswered line of 40 bytes, in the counter and in the queue alike, since the
      // counter is the sum of the queue. Disconnect must clear both: a leftover would take room
      // from the next connection for an answer that can no longer come.
      std::lock_guard<std::mutex> g(csv::single()._lock);
      csv::single()._rx_buffer_current = 40;
      csv::single()._tx_queue = {40};
    }
    csv::single()._machine_state.set("Idle");
    co_await post("/api/serial/disconnect", J(Json::object()));
    auto& L = csv::single();
    EXPECT_FALSE(L.connected());
    EXPECT_FALSE(L._port_name.get().has_value());
    EXPECT_EQ(L._machine_state.get(), "Unknown");
    EXPECT_EQ(L._rx_buffer_current, 0);
    EXPECT_TRUE(L._tx_queue.empty());
    EXPECT_EQ(L._baud, 115200);
  });
}

TEST_F(Connection, ReaderTakesStateProgressAndAcknowledgements) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    auto& L = csv::single();
    // The greeting is taken out first, so that the count of 11 lines at the end holds only what
    // this test sends.
    EXPECT_TRUE(co_await eventually([&] { return drain_events().size() == 1; }));  // greeting

    fake.send_line("<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    EXPECT_TRUE(co_await eventually([&] { return L._machine_state.get() == "Idle"; }));
    EXPECT_EQ(L._job_progress_pct.load(), 0.0);
    // The state word ends at the colon, so "Hold:0" is stored as "Hold"; the SD field carries the
    // job's percentage.
    fake.send_line("<Hold:0|MPos:0,0,0|SD:42.5,job.nc>");
    EXPECT_TRUE(co_await eventually([&] { return L._job_progress_pct.load() == 42.5; }));
    EXPECT_EQ(L._machine_state.get(), "Hold");
    // An empty state word keeps the last known state, and a percentage above 100 is cut to 100.
    fake.send_line("<|SD:250>");
    EXPECT_TRUE(co_await eventually([&] { return L._job_progress_pct.load() == 100.0; }));
    EXPECT_EQ(L._machine_state.get(), "Hold");
    // "1.2.3" is not a number, so the progress stays at 100. The test waits for the state to
    // become "Run" because that change is the only sign that the line has been read.
    fake.send_line("<Run|SD:1.2.3>");
    EXPECT_TRUE(co_await eventually([&] { return L._machine_state.get() == "Run"; }));
    EXPECT_EQ(L._job_progress_pct.load(), 100.0);

    {
      std::lock_guard<std::mutex> g(L._lock);
      // Two lines outstanding, 20 + 35 = 55 bytes. Answers carry no line number, so one "ok"
      // releases the front entry: 20 goes and 35 stays.
      L._tx_queue = {20, 35};
      L._rx_buffer_current = 55;
    }
    auto ev = L._buffer_event.get();
    // Cleared before the answer is sent, so that finding the event set can only come from this
    // "ok". The trailing blanks in the answer must not keep it from being recognised.
    ev->clear();
    fake.send_line("ok  ");
    EXPECT_TRUE(co_await eventually([&] { return ev->is_set(); }));
    {
      std::lock_guard<std::mutex> g(L._lock);
      EXPECT_EQ(L._tx_queue, std::deque<int64_t>({35}));
      EXPECT_EQ(L._rx_buffer_current, 35);
    }
    // Not acknowledgements: nothing released.
    for (const char* l : {"ALARM:1", "okay", "OK"}) fake.send_line(l);
    // An error answers a line just as "ok" does: the controller is finished with it, so its 35
    // bytes are released as well.
    fake.send_line("error:20");
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard<std::mutex> g(L._lock);
      return L._tx_queue.empty() && L._rx_buffer_current == 0;
    }));
    ev->clear();
    fake.send_line("ok");  // nothing booked: the event is still set
    EXPECT_TRUE(co_await eventually([&] { return ev->is_set(); }));

    double before = L._last_rx_ts.load();
    fake.send_line("");  // a bare CR LF is no line
    // Two bytes that are not valid UTF-8. Each becomes U+FFFD (EF BF BD), so that the line can
    // still travel as JSON text.
    fake.send_line("\xff\xfe" "x");
    // Four reports, "ok  ", the three lines that are no acknowledgements, "error:20", "ok" and the
    // undecodable line make 11; the empty line adds none.
    EXPECT_TRUE(co_await eventually([&] { return csv::response_queue()->size() >= 11; }));
    auto lines = drain_events();
    EXPECT_EQ(lines.back(), "\xEF\xBF\xBD\xEF\xBF\xBDx");
    EXPECT_EQ(lines.at(0), "<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    EXPECT_EQ(lines.size(), 11u);
    EXPECT_GT(L._last_rx_ts.load(), before);
  });
}

TEST_F(Connection, ReaderEndsWhenThePortCloses) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    EXPECT_TRUE(co_await eventually([&] { return csv::response_queue()->size() == 1; }));
    // Closes the port underneath the link without going through the disconnect route, so the
    // reader has to notice it by itself.
    csv::single()._ser.get()->close();
    fake.send_line("ok");
    // Nothing is expected to happen, so there is no condition to poll for; the pause gives a
    // reader that was still running time to queue the "ok".
    co_await async::sleep_for(50ms);
    EXPECT_EQ(csv::response_queue()->size(), 1u);
    // The link still holds its handle; the port counts as closed.
    EXPECT_FALSE(csv::single().connected());
  });
}

TEST_F(Connection, SendLineBooksAndWritesWithOneLineFeed) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    Reply r = co_await post("/api/serial/send", J({{"line", "G0"}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "Not connected"}}));
    co_await connect_then_silence(fake);  // no ok: bookings stay
    auto& L = csv::single();
    // Lines that are empty once stripped, the last one being U+0085, a line-break character
    // outside ASCII. They are answered with ok, but nothing is written or booked.
    for (Json line : {Json(""), Json("   "), Json(nullptr), Json("\xC2\x85")}) {
      r = co_await post("/api/serial/send", J({{"line", line}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}}));
    }
    r = co_await post_raw("/api/serial/send", "");
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    EXPECT_EQ(L._rx_buffer_current, 0);
    r = co_await post("/api/serial/send", J({{"line", "G1 X10\r\n"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    // The line's own CR LF is stripped and a single LF added: 6 characters + 1 = 7 bytes.
    EXPECT_EQ(L._rx_buffer_current, 7);
    r = co_await post("/api/serial/send", J({{"line", "?"}}));
    // Sent as a line, "?" is booked with its line feed: 7 + 2 = 9. The raw route sends the same
    // character without booking it.
    EXPECT_EQ(L._rx_buffer_current, 9);
    EXPECT_TRUE(co_await eventually([&] { return fake.received() == std::string("\x18G1 X10\n?\n"); }));
    EXPECT_EQ(fake.realtime(), "\x18?");  // the fake saw '?' as a status request too

    // A line of 127 characters never fits; one of 126 fills the empty buffer exactly.
    {
      std::lock_guard<std::mutex> g(L._lock);
      L._rx_buffer_current = 0;
      L._tx_queue.clear();
    }
    // 127 characters and the line feed make 128 bytes against a limit of 127. Even an empty buffer
    // has no room for that, so the wait runs out.
    r = co_await post("/api/serial/send", J({{"line", std::string(127, 'G')}}));
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(r.body, (Json{{"error", "Buffer timeout"}}));
    r = co_await post("/api/serial/send", J({{"line", std::string(126, 'G')}}));
    EXPECT_EQ(r.status, 200);
    // 126 + 1. The exact figure also shows that the line refused before left no booking behind.
    EXPECT_EQ(L._rx_buffer_current, 127);
  });
}

TEST_F(Connection, SendWaitsForRoomUntilAnAcknowledgement) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect_then_silence(fake);
    auto& L = csv::single();
    {
      std::lock_guard<std::mutex> g(L._lock);
      L._rx_buffer_current = 120;
      L._tx_queue = {120};
    }
    // 5 characters and the line feed: 120 + 6 = 126, one byte below the limit.
    Reply r = co_await post("/api/serial/send", J({{"line", "G0 X1"}}));  // 6 bytes: fits
    EXPECT_EQ(L._rx_buffer_current, 126);
    // Long enough that the blocked send below cannot time out before the test releases it.
    csv::timings().send_max_wait = 5s;
    bool done = false;
    auto waiter = [&]() -> async::Awaitable<void> {
      r = co_await post("/api/serial/send", J({{"line", "G0 X10"}}));
      done = true;
    };
    // Runs beside the test, because awaiting the post directly would block before the "ok" could
    // be sent. The coroutine refers to locals of this one, so the test waits for `done` before it
    // goes on.
    async::spawn(waiter(), "waiter");
    co_await async::sleep_for(20ms);
    // "G0 X10" needs 7 bytes, and 126 + 7 = 133 is above 127.
    EXPECT_FALSE(done);
    fake.send_line("ok");  // frees 120
    EXPECT_TRUE(co_await eventually([&] { return done; }));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    // The "ok" releases the oldest booking, 120, which leaves 6; the waiting line then adds its 7.
    EXPECT_EQ(L._rx_buffer_current, 13);
  });
}

TEST_F(Connection, BatchSendsInOrderAndStopsAtTheFirstFailure) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    // The same body is sent before and after connecting: the connection is checked first (409),
    // the type of `lines` only after that (400).
    Reply r = co_await post("/api/serial/send-batch", J({{"lines", "G0"}}));
    EXPECT_EQ(r.status, 409);
    co_await connect(fake);
    r = co_await post("/api/serial/send-batch", J({{"lines", "G0"}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (Json{{"error", "lines must be array"}}));
    r = co_await post("/api/serial/send-batch", J({{"lines", {"G0 X0", "", nullptr, "G0 X10"}}}));
    // Empty and null entries are skipped and not counted, so four entries give 2 sent.
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"sent", 2}}));
    EXPECT_TRUE(co_await eventually([&] { return fake.lines() == std::vector<std::string>{"G0 X0", "G0 X10"}; }));
    fake.set_silent(true);
    // The bookings of the first batch must be gone before the next one, whose figures assume an
    // empty buffer.
    co_await eventually([&] {
      std::lock_guard<std::mutex> g(csv::single()._lock);
      return csv::single()._rx_buffer_current == 0;
    });
    // The two long lines book 61 bytes each, 122 together. "G1 X10" needs 7 more, which makes 129
    // and times out. "G1" would still fit with 3, but a batch must not overtake its failed line.
    r = co_await post("/api/serial/send-batch", J({{"lines", {std::string(60, 'A'), std::string(60, 'B'), "G1 X10", "G1"}}}));
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(r.body, (Json{{"error", "Buffer timeout"}, {"sent", 2}}));
    // Two lines of the first batch and two of this one.
    EXPECT_TRUE(co_await eventually([&] { return fake.line_count() == 4; }));
    co_await async::sleep_for(10ms);
    EXPECT_EQ(fake.line_count(), 4u);  // nothing after the failing line
  });
}

TEST_F(Connection, FailedWriteReleasesItsBooking) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    co_await eventually([&] { return fake.resets() == 1; });
    // The wire log asks for the debug switch right before the line's write, under `_lock`:
    // the controller vanishes there, so the write fails before the reader can close the port.
    const auto loop = std::this_thread::get_id();
    bool hung_up = false;
    csv::set_debug_source([&] {
      // The source is asked from other threads too; only a call on the loop's thread belongs to
      // the send. `hung_up` lets the hang-up happen once.
      if (std::this_thread::get_id() != loop || hung_up) return false;
      hung_up = true;
      fake.hang_up();
      return false;
    });
    Reply r = co_await post("/api/serial/send", J({{"line", "G0 X1"}}));
    // The source refers to locals of this coroutine, so it is taken out before they go away.
    csv::set_debug_source({});
    EXPECT_TRUE(hung_up);
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.body["error"].get<std::string>().empty());
    std::lock_guard<std::mutex> g(csv::single()._lock);
    // The bytes were booked before the write. Had the failure left them there, no answer would
    // ever release them.
    EXPECT_EQ(csv::single()._rx_buffer_current, 0);
    EXPECT_TRUE(csv::single()._tx_queue.empty());
  });
}

TEST_F(Connection, RealtimeBytesGoOutUnchangedAndUncounted) {
  fake_grbl::FakeGrbl fake;
  fake.set_silent(true);
  run([&]() -> async::Awaitable<void> {
    Reply r = co_await post("/api/serial/send-raw", J({{"raw", "?"}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "Not connected"}}));
    // Even an empty body is refused while disconnected: the connection is checked before the
    // content.
    r = co_await post_raw("/api/serial/send-raw", "");
    EXPECT_EQ(r.status, 409);
    co_await connect(fake);
    struct Case {
      Json raw;
      std::string bytes;
    };
    // Each character up to U+00FF goes out as the one byte of that value, so C2 85 in UTF-8
    // arrives as 0x85. The number 5 is sent as its text, and an empty text is accepted without
    // writing anything.
    const Case cases[] = {{"?", "?"}, {"\x18", "\x18"}, {"\xC2\x85", "\x85"}, {"!~", "!~"}, {"G0X1", "G0X1"}, {5, "5"}, {"", ""}};
    // Starts with the soft reset that connecting writes.
    std::string expected = "\x18";
    for (const auto& c : cases) {
      r = co_await post("/api/serial/send-raw", J({{"raw", c.raw}}));
      EXPECT_EQ(r.body, (Json{{"ok", true}})) << c.raw;
      expected += c.bytes;
    }
    // U+20AC lies above U+00FF and has no single-byte form. The request fails as a whole, and
    // `expected` gains nothing from it.
    r = co_await post("/api/serial/send-raw", J({{"raw", "\xE2\x82\xAC"}}));  // the euro sign
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body["error"].get<std::string>().find("codec"), std::string::npos);
    EXPECT_TRUE(co_await eventually([&] { return fake.received() == expected; }));
    EXPECT_EQ(fake.received(), expected);
    EXPECT_EQ(csv::single()._rx_buffer_current, 0);
    EXPECT_TRUE(fake.held() == false);  // "!" then "~"
  });
}

TEST_F(Connection, StateReportsTheJobRule) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    Reply r = co_await get("/api/serial/state");
    EXPECT_EQ(r.body.size(), 11u);
    EXPECT_EQ(r.body["connected"], false);
    EXPECT_EQ(r.body["port"], nullptr);
    co_await connect(fake);
    auto& L = csv::single();
    // A job's figures are planted without running one, so that the state word alone decides what
    // the route reports.
    L._job_line_total = 250;
    L._job_started_ts_ms = 1234;
    L._current_job_label = "sheet 1";
    struct Case {
      const char* word;
      bool running;
    };
    // With a line total set, "Run" and "Cycle" count as a running job, "Idle" and "Jog" do not.
    // Start time and label are reported only while it runs, although the link keeps both.
    for (auto c : {Case{"Run", true}, Case{"Cycle", true}, Case{"Idle", false}, Case{"Jog", false}}) {
      L._machine_state.set(c.word);
      L._last_report_ts = csv::monotonic_s();  // a fresh report: the word is not asked for again
      r = co_await get("/api/serial/state");
      EXPECT_EQ(r.body["job_running"], c.running) << c.word;
      EXPECT_EQ(r.body["job_started_ts_ms"], c.running ? 1234 : 0) << c.word;
      EXPECT_EQ(r.body["job_label"], c.running ? "sheet 1" : "") << c.word;
    }
    // Without a line total there is no job to be running, yet "Hold" still reads as paused: the
    // two flags are worked out separately.
    L._job_line_total = 0;
    L._machine_state.set("Hold");
    r = co_await get("/api/serial/state");
    EXPECT_EQ(r.body["job_running"], false);
    EXPECT_EQ(r.body["job_paused"], true);
    EXPECT_EQ(csv::get_runtime_snapshot(),
              (Json{{"connected", true}, {"machine_state", "Hold"}, {"job_running", false}, {"job_paused", true}}));
    for (const char* w : {"Home", "Homing cycle"}) {
      L._machine_state.set(w);
      r = co_await get("/api/serial/state");
      // While the machine is homing the reply shrinks to these three fields, without a state word
      // or job figures, so a reader of the route cannot count on the others being there.
      EXPECT_EQ(r.body, (Json{{"connected", true}, {"port", fake.device()}, {"baud", 115200}})) << w;
    }
  });
}

TEST_F(Connection, PortListIsSortedByDevice) {
  run([&]() -> async::Awaitable<void> {
    Reply r = co_await get("/api/serial/ports");
    EXPECT_EQ(r.status, 200);
    // GoogleTest's own ASSERT macros contain a plain `return`, which a coroutine may not have, so
    // a check that must stop the test uses this form. The list may be empty on a machine without
    // ports; the checks below then hold trivially.
    CO_ASSERT(r.body["ports"].is_array());
    std::vector<std::string> devices;
    for (const auto& p : r.body["ports"]) {
      devices.push_back(p["device"]);
      EXPECT_FALSE(p["description"].get<std::string>().empty());
    }
    EXPECT_TRUE(std::is_sorted(devices.begin(), devices.end()));
  });
}

}  // namespace
