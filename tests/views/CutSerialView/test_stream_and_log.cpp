// The event queue, the event stream over a real HTTP connection on loopback, and the wire
// log's printable form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "views/CutSerialView/internal.h"
#include "views/CutSerialView/serial_fixture.h"

using namespace serial_test;

namespace {

// Exercises the serial view's line queue from three sides: direct pushes, a fake controller whose
// answers arrive over a connection, and HTTP clients that read /api/serial/events. Coroutine
// bodies go through run(), while blocking socket reads sit on separate threads so that the loop
// stays free to serve them. Pushed lines land in one shared response queue, from which the event
// streams take them. The wire-log tests first compare escaped payloads, then search the captured
// log of a connection for both directions.
class Stream : public SerialFixture {};

// Two ways of adding to a full queue are told apart: push_event_line leaves it as it is, so l0 to
// l999 survive and "new" is lost, while push_drop_oldest gives up l0 to make room.
TEST_F(Stream, PushDropsWithoutAQueueOrWhenFull) {
  // With no queue yet the line is lost, and the push must not create a queue on its own, which the
  // next check confirms.
  csv::push_event_line("lost");
  EXPECT_FALSE(csv::response_queue());
  auto q = csv::ensure_response_queue();
  EXPECT_EQ(csv::ensure_response_queue(), q);
  for (int i = 0; i < 1000; ++i) csv::push_event_line("l" + std::to_string(i));
  csv::push_event_line("new");
  auto all = q->snapshot();
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), "l0");
  EXPECT_EQ(all.back(), "l999");
  q->push_drop_oldest("newest");
  all = q->snapshot();
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), "l1");
  EXPECT_EQ(all.back(), "newest");
  run([&]() -> async::Awaitable<void> { co_return; });  // runs the queued wake-ups
}

TEST_F(Stream, ReaderOnAFullQueueDropsTheOldest) {
  fake_grbl::FakeGrbl fake;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    // Connecting leaves one line in the queue. Waiting for it makes the count exact: that line
    // plus l1 to l999 is 1000, a full queue.
    co_await eventually([&] { return csv::response_queue()->size() == 1; });
    auto q = csv::response_queue();
    for (int i = 1; i < 1000; ++i) q->try_push("l" + std::to_string(i));
    fake.send_line("ok");
    // Looks at the newest line and not at the size, which is 1000 both before and after the answer
    // comes in.
    EXPECT_TRUE(co_await eventually([&] { return q->snapshot().back() == "ok"; }));
    EXPECT_EQ(q->size(), 1000u);
    // The line left by connecting was the oldest, so it is the one given up and l1 moves to the
    // front.
    EXPECT_EQ(q->snapshot().front(), "l1");
  });
}

// A controller that floods "ok" lines while the loop is busy (a long request, many pages): the
// readers hand the loop at most one wake-up of each kind, whatever came meanwhile, and the
// lines wait in the bounded queues, so nothing grows with the flood. An open stream, too.
TEST_F(Stream, AFloodOfAnswersPilesNothingUpOnABusyLoop) {
  for (bool fleet : {false, true}) {
    SCOPED_TRACE(fleet ? "fleet driver" : "single connection");
    start_case(fleet);
    fake_grbl::FakeGrbl fake;
    run([&]() -> async::Awaitable<void> {
      auto q = csv::ensure_response_queue();
      co_await connect(fake);
      csv::SerialLink& L = link(fleet);
      CO_ASSERT(co_await eventually([&] { return !L._reset_awaiting_banner; }));
      fake.set_flood(true);
      // The loop still runs between these checks; 5000 lines show that the flood is under way
      // before the loop is held up.
      CO_ASSERT(co_await eventually([&] { return fake.flooded() > 5000; }));
      // The loop stays busy while the reader takes 50000 more lines.
      const size_t from = fake.flooded();
      // A plain yield loop without co_await keeps the loop's thread, so wake-ups posted meanwhile
      // cannot run. The limit ends the wait if the flood stalls, and the check after it then
      // reports the shortfall.
      const auto limit = std::chrono::steady_clock::now() + 30s;
      while (fake.flooded() < from + 50000 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      EXPECT_GE(fake.flooded(), from + 50000);
      // Has to be read before the next co_await: suspending would let the loop work off the
      // waiting posts and hide how many had gathered.
      EXPECT_LE(csv::detail::posts_due(), 4);
      EXPECT_LE(q->size(), csv::_MAX_QUEUE);
      fake.set_flood(false);
      co_await post("/api/serial/disconnect", J(Json::object()));
    });
  }
}

// A pop that gave up must not swallow a later line: after the 5 ms timeout, the line pushed next
// still reaches the second pop.
TEST_F(Stream, PopTimesOutWithoutTakingALine) {
  run([&]() -> async::Awaitable<void> {
    auto q = csv::ensure_response_queue();
    auto none = co_await q->pop_for(5ms);
    EXPECT_FALSE(none);
    // Joined at once, so the line is already queued when the second pop starts.
    std::thread([q] { q->try_push("from a thread"); }).join();
    auto line = co_await q->pop_for(1s);
    CO_ASSERT(line);
    EXPECT_EQ(*line, "from a thread");
  });
}

// Reads from a socket until `needle` was seen or the peer closed (bounded).
std::string read_until(int fd, const std::string& needle, std::string& acc) {
  char buf[4096];
  timeval tv{5, 0};
  // The five seconds apply to each recv, not to the whole call. A timeout returns -1 and a closed
  // peer 0, and both end the loop.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Searches all the text gathered so far, so a needle split over two receives is found, and one
  // already in acc returns without reading.
  while (acc.find(needle) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    acc.append(buf, static_cast<size_t>(n));
  }
  return acc;
}

// The six lines are queued before any stream opens, so they must arrive as a backlog, in order,
// after the retry line and before the first keepalive.
TEST_F(Stream, EventStreamOverHttp) {
  server_->options().host = "127.0.0.1";
  server_->options().check_host = false;
  uint16_t port = server_->bind();
  csv::ensure_response_queue();
  for (int i = 1; i <= 5; ++i) csv::push_event_line("line " + std::to_string(i));
  csv::push_event_line("caf\xC3\xA9");
  std::string got;
  // Needs its own thread, because connect and recv block and would hold up the loop that has to
  // answer them.
  std::thread client([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET /api/serial/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    // An event stream has no natural end, so the first keepalive serves as the mark to stop
    // reading.
    read_until(fd, ": keepalive\n\n", got);
    ::close(fd);
  });
  run([&]() -> async::Awaitable<void> {
    auto srv = [&]() -> async::Awaitable<void> { co_await server_->run(); };
    // Spawned and not awaited, so that this body can go on to wait for the client and then call
    // stop().
    async::spawn(srv(), "server");
    co_await eventually([&] { return !got.empty() && got.find(": keepalive") != std::string::npos; });
    server_->stop();
    co_await async::sleep_for(20ms);
  });
  client.join();
  auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got;
  std::string head = got.substr(0, head_end);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);
  // The body is chunked; take the event text out of it.
  std::string body = got.substr(head_end + 4);
  auto pos = [&](const std::string& s) { return body.find(s); };
  EXPECT_NE(pos("retry: 2000\n\n"), std::string::npos);
  EXPECT_LT(pos("retry: 2000"), pos("data: {\"line\": \"line 1\"}\n\n"));
  EXPECT_LT(pos("data: {\"line\": \"line 1\"}"), pos("data: {\"line\": \"line 5\"}"));
  // The two UTF-8 bytes C3 A9 are one character, U+00E9, and the JSON text carries it as an ASCII
  // escape.
  EXPECT_NE(pos("data: {\"line\": \"caf\\u00e9\"}\n\n"), std::string::npos);
  EXPECT_GT(pos(": keepalive\n\n"), pos("caf"));
  EXPECT_EQ(csv::response_queue()->size(), 0u);
}

// Text is escaped by code point and Bytes byte by byte: C3 A9 gives \xe9 as Text but \xc3\xa9 as
// Bytes. Code points above ff take four digits, as in \x2026. CR and LF keep their short forms, a
// tab becomes \x09, and a backslash stays single.
TEST(WireLog, SanitizedPayloads) {
  using csv::PayloadKind;
  struct Case {
    std::string payload;
    PayloadKind kind;
    std::string out;
  };
  const Case cases[] = {
      {"G0 X10\n", PayloadKind::Text, "G0 X10\\n"},
      {"\x18", PayloadKind::Bytes, "\\x18"},
      {"?", PayloadKind::Text, "?"},
      {"\r\n", PayloadKind::Bytes, "\\r\\n"},
      {"\t\\", PayloadKind::Bytes, "\\x09\\"},
      {"\xC3\xA9", PayloadKind::Bytes, "\\xc3\\xa9"},
      {"\xC3\xA9", PayloadKind::Text, "\\xe9"},
      {"\xC2\x85", PayloadKind::Text, "\\x85"},
      {"\xE2\x80\xA6", PayloadKind::Text, "\\x2026"},
      {"\xEF\xBF\xBD", PayloadKind::Text, "\\xfffd"},
      {"", PayloadKind::Bytes, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv::_sanitize_wire_payload(c.payload, c.kind), c.out) << c.payload;
  EXPECT_EQ(csv::_sanitize_wire_payload(Json()), "");
  EXPECT_EQ(csv::_sanitize_wire_payload(Json(5)), "5");
}

// The debug switch is a callable asked for its value. An empty one, or one that throws, reads as
// off, and the caller sees false instead of the exception.
TEST(WireLog, OffWithoutTheApplication) {
  csv::set_debug_source({});
  EXPECT_FALSE(csv::_debug_wire_enabled());
  csv::set_debug_source([]() -> bool { throw std::runtime_error("no app"); });
  EXPECT_FALSE(csv::_debug_wire_enabled());
  csv::set_debug_source([] { return true; });
  EXPECT_TRUE(csv::_debug_wire_enabled());
  csv::set_debug_source({});
}

}  // namespace

namespace {

TEST_F(Stream, WireLogInDebugMode) {
  fake_grbl::FakeGrbl fake;
  LogCapture log;
  csv::set_debug_source([] { return true; });
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    co_await post("/api/serial/send", J({{"line", "G0 X10"}}));
    co_await post("/api/serial/send-raw", J({{"raw", "\xC2\x85"}}));
    // The controller's answer is logged apart from the send request, so it may come after the post
    // has returned and has to be waited for.
    EXPECT_TRUE(co_await eventually([&] { return log.text().find("[RX] ok") != std::string::npos; }));
  });
  csv::reset_for_tests();  // no reader logs into the capture after this
  const std::string label = "[WIRE][serial][single:" + fake.device() + "]";
  std::string text = log.text();
  EXPECT_NE(text.find(label + "[TX] \\x18\n"), std::string::npos) << text;
  // The first \n is the escaped newline that the send route added to "G0 X10"; the second is the
  // real one that ends the log line. The raw send below shows no added newline.
  EXPECT_NE(text.find(label + "[TX] G0 X10\\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find(label + "[TX] \\x85\n"), std::string::npos) << text;
  EXPECT_NE(text.find(label + "[RX] Grbl 1.1h ['$' for help]\n"), std::string::npos) << text;
}

TEST_F(Stream, WireLogOffWritesNothing) {
  fake_grbl::FakeGrbl fake;
  LogCapture log;
  csv::set_debug_source([] { return false; });
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    co_await post("/api/serial/send", J({{"line", "G0 X10"}}));
    // Waits until the controller has received the line, since an empty log proves something only
    // if there was traffic to log.
    co_await eventually([&] { return fake.line_count() == 1; });
  });
  csv::reset_for_tests();
  EXPECT_EQ(log.text().find("[WIRE]"), std::string::npos);
}

}  // namespace

namespace {

// Sends the request and returns without reading the answer. The caller owns the returned
// descriptor and must close it; on a failed connect it is closed here and -1 comes back.
int open_stream(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET /api/serial/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  return fd;
}

}  // namespace

// New lines go to each stream open at the time, whereas a line kept from before goes only to the
// first stream that takes it.
TEST_F(Stream, EveryOpenStreamGetsEveryLine) {
  server_->options().check_host = false;
  uint16_t port = server_->bind();
  csv::ensure_response_queue();
  csv::push_event_line("kept while nobody listened");
  std::string first, second;
  std::atomic<int> ready{0};
  int fd1 = open_stream(port);
  ASSERT_GE(fd1, 0);
  std::thread c1([&] {
    // Seeing the retry line shows that the stream is answered. The second call goes on in the same
    // string, so nothing read so far is lost.
    read_until(fd1, "retry: 2000", first);
    ++ready;
    read_until(fd1, "[JOB:done]", first);
  });
  run([&]() -> async::Awaitable<void> {
    auto srv = [&]() -> async::Awaitable<void> { co_await server_->run(); };
    async::spawn(srv(), "server");
    co_await eventually([&] { return ready == 1; });
    // The second page opens once the first has taken the kept line.
    co_await eventually([&] { return first.find("kept while") != std::string::npos; });
    int fd2 = open_stream(port);
    std::thread c2([&] {
      read_until(fd2, "retry: 2000", second);
      ++ready;
      read_until(fd2, "[JOB:done]", second);
    });
    co_await eventually([&] { return ready == 2; });
    co_await async::sleep_for(50ms);  // both streams subscribed
    for (int i = 1; i <= 20; ++i) csv::push_event_line("[LINE:" + std::to_string(i) + "/20]");
    // Pushed last because both readers stop at it: with the order kept, its arrival means that the
    // twenty lines before it have come too.
    csv::push_event_line("[JOB:done]");
    co_await eventually([&] {
      return first.find("[JOB:done]") != std::string::npos && second.find("[JOB:done]") != std::string::npos;
    });
    server_->stop();
    co_await async::sleep_for(20ms);
    // The thread is local to this body and must be joined before it ends, since destroying a
    // joinable std::thread terminates the program.
    c2.join();
    ::close(fd2);
  });
  c1.join();
  ::close(fd1);
  for (int i = 1; i <= 20; ++i) {
    std::string ev = "data: {\"line\": \"[LINE:" + std::to_string(i) + "/20]\"}";
    EXPECT_NE(first.find(ev), std::string::npos) << i;
    EXPECT_NE(second.find(ev), std::string::npos) << i;
  }
  EXPECT_NE(first.find("[JOB:done]"), std::string::npos);
  EXPECT_NE(second.find("[JOB:done]"), std::string::npos);
  EXPECT_EQ(second.find("kept while"), std::string::npos);  // already delivered to the first
  EXPECT_EQ(csv::response_queue()->size(), 0u);
}
