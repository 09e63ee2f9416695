// What the network readers hold of what a controller sends: an unfinished line and the queue
// of received lines stay bounded in bytes, whatever arrives, and the link reads on.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fakes/fluidnc/fake_fluidnc.h"
#include "grblhal_env.h"
#include "views/CutNetworkView/fluidnc_driver.h"

using namespace grblhal_test;
using fakes::FakeFluidNC;

namespace {

constexpr std::size_t kCap = cnv::NetworkDriver::kRxLineCap;

std::size_t longest(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n = std::max(n, l.size());
  return n;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Waits on the loop until pred holds, within a limit generous for a loaded machine.
async::Awaitable<bool> eventually(std::function<bool()> pred, async::Duration limit = 20s) {
  auto end = async::Clock::now() + limit;
  while (!pred() && async::Clock::now() < end) co_await async::sleep_for(2ms);
  co_return pred();
}

// Lines of `n` bytes each, CR LF ended, then "[MSG:end]".
std::string long_lines(std::size_t count, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += std::string(n - 1, 'L') + char('a' + i % 26) + "\r\n";
  return out + "[MSG:end]\r\n";
}

}  // namespace

TEST(ResponseQueueBounds, OldestLinesGoPastEitherBound) {
  cnv::ResponseQueue q(100, 1000);
  for (int i = 0; i < 30; ++i) q.push(std::string(100, char('a' + i)));
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(q.bytes(), 1000u);
  EXPECT_EQ(*q.try_pop(), std::string(100, char('a' + 20)));  // the newest ten stay
  // Lines taken out free their bytes for new ones.
  for (int i = 0; i < 4; ++i) q.try_pop();
  EXPECT_EQ(q.bytes(), 500u);
  for (int i = 0; i < 5; ++i) q.push(std::string(100, 'z'));
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(q.bytes(), 1000u);
  // The count bound still holds for short lines, and the tally follows it.
  for (int i = 0; i < 250; ++i) q.push("ok");
  EXPECT_EQ(q.size(), 100u);
  EXPECT_EQ(q.bytes(), 200u);
  q.clear();
  EXPECT_EQ(q.bytes(), 0u);
  q.push("ok");
  EXPECT_EQ(q.bytes(), 2u);
}

// Bytes without a line end: the reader holds at most kCap of them, drops the line, and reads
// the lines after it (or the end of the link) as usual.
TEST(GrblHALReaderBounds, UnendedBytesAreDroppedNotHeld) {
  for (bool hang_up : {false, true}) {
    Env env;
    env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
      co_await drain(d);
      std::thread flood([&] {
        env.fake.send_raw(std::string(4u << 20, 'A'));
        if (hang_up) env.fake.hang_up();
        else env.fake.send_raw("\xC3\xA9\r\n[MSG:after]\r\n");
      });
      const std::string last = hang_up ? "ALARM: Network connection lost" : "[MSG:after]";
      auto got = co_await collect(d, [&](const std::string& l) { return l == last; }, 30s);
      flood.join();
      EXPECT_TRUE(has(got, last)) << hang_up;
      EXPECT_LE(d._rx_held_peak, kCap);
      EXPECT_LE(longest(got), 40u) << hang_up;  // the long line reached nobody
      if (hang_up) co_return;
      co_await d.send_command("G0 X1");
      got = co_await collect(d, [](const std::string& l) { return l == "ok"; });
      EXPECT_TRUE(has(got, "ok"));
    });
  }
}

// Long lines nobody reads: the response queue keeps the newest within its bytes.
TEST(GrblHALReaderBounds, ResponseQueueBoundInBytes) {
  Env env;
  env.run([&](cnv::GrblHALDriver& d) -> async::Awaitable<void> {
    bool end = false;
    d._push_to_global_sse = [&](const std::string& l) { end = end || l == "[MSG:end]"; };
    const std::size_t count = 2 * cnv::NetworkDriver::kResponseQueueBytes / 60000;
    std::thread flood([&] { env.fake.send_raw(long_lines(count, 60000)); });
    EXPECT_TRUE(co_await eventually([&] { return end; }));
    flood.join();
    EXPECT_LE(d.response_queue.bytes(), cnv::NetworkDriver::kResponseQueueBytes);
    EXPECT_LT(d.response_queue.size(), count);
    std::string newest;
    while (auto l = d.response_queue.try_pop()) newest = *l;
    EXPECT_EQ(newest, "[MSG:end]");
  });
}

struct FluidNCBounds : ::testing::Test {
  FakeFluidNC fake;
  void SetUp() override {
    cnv::reset_timings_and_ports();
    cnv::ports().telnet = uint16_t(fake.telnet_port());
  }
  void TearDown() override { cnv::reset_timings_and_ports(); }
  std::shared_ptr<cnv::FluidNCDriver> driver(const std::string& protocol) {
    return std::make_shared<cnv::FluidNCDriver>(Json{{"ip", fake.ip()}, {"protocol", protocol}});
  }
  // Pushes `text` from another thread (a long push waits for the reader) and takes lines
  // until `last`.
  async::Awaitable<std::vector<std::string>> push_until(cnv::NetworkDriver& d, std::string text, std::string last) {
    std::thread push([&] { fake.push_text(text); });
    auto got = co_await collect(d, [&](const std::string& l) { return l == last; }, 30s);
    push.join();
    co_return got;
  }
};

// Telnet: a line longer than the cap, ended or not yet, is dropped; the link reads on.
TEST_F(FluidNCBounds, TelnetDropsOverlongLines) {
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver("fluidnc-tcp");
    co_await d->connect();
    EXPECT_TRUE(co_await eventually([&] { return fake.telnet_clients() >= 1; }));
    const std::string fits(kCap - 2, 'f');
    auto got = co_await push_until(*d, std::string(3u << 20, 'A') + "\r\n" + fits + "\r\nok\r\n", "ok");
    EXPECT_TRUE(has(got, "ok"));
    EXPECT_TRUE(has(got, fits));  // a line within the cap is whole
    EXPECT_LE(longest(got), fits.size());
    EXPECT_LE(d->_rx_held_peak, kCap);
    EXPECT_TRUE(d->connected);
    co_await d->disconnect();
  }());
}

// WebSocket: a message is read whole up to its cap (lines in it over the line cap are
// dropped); a larger one ends the link instead of being held.
TEST_F(FluidNCBounds, WebSocketMessageAndLineCaps) {
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = driver("fluidnc");
    co_await d->connect();
    EXPECT_TRUE(d->_ws != nullptr);
    auto got = co_await push_until(*d, std::string(kCap + 1, 'A') + "\nok\n", "ok");
    EXPECT_TRUE(has(got, "ok"));
    EXPECT_LE(longest(got), 40u);
    got = co_await push_until(*d, std::string(cnv::FluidNCDriver::kWsMessageCap + 1, 'B'), "ALARM: Network connection lost");
    EXPECT_TRUE(has(got, "ALARM: Network connection lost"));
    EXPECT_LE(longest(got), 40u);
    EXPECT_FALSE(d->connected);
    co_await d->disconnect();
  }());
}
