// What the serial side holds of what a controller sends: the port's unfinished line, the
// reader's lines and the event queues stay bounded in bytes, and the link reads on.
#include <thread>

#include "views/CutSerialView/serial_fixture.h"

using namespace serial_test;

namespace {

constexpr std::size_t kCap = serial::SerialPort::kMaxLine;

class ReaderBounds : public SerialFixture {};

// Bytes without a line feed leave the port in parts of at most kCap bytes: it never holds more.
TEST_F(ReaderBounds, PortHandsOnUnendedBytesInParts) {
  fake_grbl::FakeGrbl fake;
  auto port = serial::SerialPort::open(fake.device(), 115200, 500ms);
  const std::size_t flood = (1u << 20) + 100;
  std::thread sender([&] { fake.send_raw(std::string(flood, 'A') + "\r\nok\r\n"); });
  std::size_t longest = 0, total = 0;
  std::string last;
  for (auto end = std::chrono::steady_clock::now() + 30s; last != "ok\r\n" && std::chrono::steady_clock::now() < end;) {
    std::string part = port->readline();
    longest = std::max(longest, part.size());
    total += part.size();
    if (!part.empty()) last = part;
  }
  sender.join();
  EXPECT_EQ(last, "ok\r\n");
  EXPECT_LE(longest, kCap);
  EXPECT_EQ(total, flood + 6);
}

// The reader drops a line too long for the port whole, up to its line end, says so once in the
// log, and reads the lines after it as usual.
TEST_F(ReaderBounds, ReaderDropsOverlongLines) {
  fake_grbl::FakeGrbl fake;
  LogCapture log;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    std::function<bool()> greeted = [] {
      std::lock_guard<std::mutex> g(csv::single()._lock);
      return !csv::single()._reset_awaiting_banner;
    };
    EXPECT_TRUE(co_await eventually(greeted));
    drain_events();
    const std::string fits(kCap - 2, 'f');
    std::thread sender([&] {
      fake.send_raw(std::string(3 * kCap + 7, 'A') + "\r\n" + fits + "\r\n" + std::string(kCap, 'B') + "\r\n");
      fake.send_line("[MSG:after]");
    });
    std::vector<std::string> got;
    std::function<bool()> after = [&] {
      for (auto& l : drain_events()) got.push_back(std::move(l));
      return !got.empty() && got.back() == "[MSG:after]";
    };
    EXPECT_TRUE(co_await eventually(after, 30000ms));
    sender.join();
    std::size_t longest = 0;
    for (const auto& l : got) longest = std::max(longest, l.size());
    EXPECT_TRUE(got == (std::vector<std::string>{fits, "[MSG:after]"})) << got.size() << " lines, longest " << longest;
    EXPECT_TRUE(csv::single()._ser.get() != nullptr);
  });
  const std::string text = log.text();
  const std::string note = "a received line longer than 65536 bytes was dropped";
  const auto at = text.find(note);
  EXPECT_NE(at, std::string::npos) << text.substr(0, 2000);
  EXPECT_EQ(text.find(note, at + 1), std::string::npos);  // once per port
}

// Both bounds of an event queue: past the bytes as past the count, the oldest lines go (or,
// for try_push, the new one is refused); lines taken out free their bytes.
TEST_F(ReaderBounds, EventQueueBoundInBytes) {
  run([&]() -> async::Awaitable<void> {
    csv::EventQueue q(1000, 1000);
    for (int i = 0; i < 30; ++i) q.push_drop_oldest(std::string(100, char('a' + i)));
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(q.bytes(), 1000u);
    EXPECT_EQ(q.snapshot().front(), std::string(100, char('a' + 20)));
    EXPECT_FALSE(q.try_push("x"));
    q.try_pop();
    EXPECT_TRUE(q.pop_oldest());
    EXPECT_EQ(q.bytes(), 800u);
    EXPECT_TRUE(q.try_push(std::string(200, 'y')));
    EXPECT_FALSE(q.try_push("x"));
    EXPECT_EQ(q.bytes(), 1000u);
    q.clear();
    EXPECT_EQ(q.bytes(), 0u);
    csv::EventQueue few(5, 1000);
    for (int i = 0; i < 10; ++i) few.push_drop_oldest("ok");
    EXPECT_EQ(few.size(), 5u);
    EXPECT_EQ(few.bytes(), 10u);
    // Long lines pushed while no stream is open stay within the shared queue's bytes.
    auto shared = csv::ensure_response_queue();
    for (int i = 0; i < 200; ++i) csv::push_event_line(std::string(60000, 'L'));
    EXPECT_LE(shared->bytes(), csv::_MAX_QUEUE_BYTES);
    co_return;
  });
}

}  // namespace
