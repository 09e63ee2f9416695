// Capture workers on the scripted back end, the worker tables and the overview sessions.
#include <gtest/gtest.h>

#include <thread>

#include "views/CameraView/workers.h"

using namespace views::CameraView;
using namespace std::chrono_literals;

namespace {

// Shortens the worker's pauses to 40 ms at most, so that several retries fit well inside the 3000
// ms that eventually() allows by default.
Timings fast() {
  Timings t;
  t.open_retry = 40ms;
  t.no_frame = 20ms;
  t.encode_retry = 5ms;
  t.after_frame = 5ms;
  t.error_pause = 20ms;
  t.watchdog_period = 20ms;
  return t;
}

// Polls until the condition holds or the limit passes. The condition is called many times on the
// test's own thread, so it must be repeatable and free of side effects.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, for a condition that became true during the final sleep.
  return f();
}

std::string last_error(const WorkerPtr& w) { return w->get_status()["last_error"]; }

}  // namespace

// After each test every capture thread must have ended within 3 s, so a test that forgets to stop
// its worker fails here instead of disturbing the next one.
class Worker : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(wait_for_capture_threads(3000ms)); }
};

TEST_F(Worker, PicturesErrorsAndSizeRequests) {
  auto frame = capture::test_frame(320, 240, 1);
  // Opens fail once, then a capture gives two frames and ends, then one that throws.
  auto b = std::make_shared<capture::ScriptedBackend>(std::vector<capture::ScriptedOpen>{
      {false, {}, true, {}}, {true, {frame, frame}, false, {}}, {true, {}, true, "device vanished"}});
  auto w = std::make_shared<CameraWorker>(CaptureSource(2), b, fast());
  // get_frame() gives null until the first picture has been encoded, so the test has to wait
  // before it can dereference the result.
  EXPECT_TRUE(eventually([&] { return w->get_frame() != nullptr; }));
  auto pic = w->get_frame();
  EXPECT_EQ(pic->substr(0, 2), "\xFF\xD8");  // a JPEG
  EXPECT_TRUE(eventually([&] { return last_error(w) == "device vanished"; }));
  // Compares the bytes, not the pointers. Both scripted frames are the same image, so it does not
  // matter which of them was encoded last.
  EXPECT_TRUE(*w->get_frame() == *pic);  // the last good picture stays
  w->stop();
  EXPECT_TRUE(w->wait_ended(2000ms));
  auto log = b->log();
  // A lower bound, because the worker goes on retrying until stop() and the number of further
  // opens depends on timing.
  ASSERT_GE(log.opens.size(), 3u);
  EXPECT_EQ(log.sizes, (std::vector<std::pair<int, int>>{{640, 480}, {640, 480}}));  // after each successful open
}

TEST_F(Worker, AddressesGetNoSizeRequestAndErrorsLoseCredentials) {
  std::string addr = "rtsp://u:secret@h/s";
  // The scripted error quotes the full address, password included, as a real capture library
  // might; last_error has to have it removed.
  auto b = std::make_shared<capture::ScriptedBackend>(
      std::vector<capture::ScriptedOpen>{{true, {}, true, "cannot read " + addr}});
  auto w = std::make_shared<CameraWorker>(CaptureSource(addr), b, fast());
  EXPECT_TRUE(eventually([&] { return !last_error(w).empty(); }));
  EXPECT_EQ(last_error(w).find("secret"), std::string::npos);
  // The size request is made for device indexes such as the 2 in the test above, not for network
  // addresses.
  EXPECT_TRUE(b->log().sizes.empty());
  w->stop();
  EXPECT_TRUE(w->wait_ended(2000ms));
}

TEST_F(Worker, UnopenableSourceAndStopDuringPause) {
  Timings t = fast();
  // A retry pause far longer than the test makes the result clear: ending within 1 s is possible
  // only if stop() interrupts the pause.
  t.open_retry = 10s;
  auto b = std::make_shared<capture::ScriptedBackend>(std::vector<capture::ScriptedOpen>{{false, {}, true, {}}});
  auto w = std::make_shared<CameraWorker>(CaptureSource(0), b, t);
  // Waiting for the error text ensures that the open has already failed before stop() is called.
  EXPECT_TRUE(eventually([&] { return last_error(w) == "Unable to open camera source"; }));
  auto t0 = std::chrono::steady_clock::now();
  w->stop();
  // Stopping twice must be harmless.
  w->stop();
  EXPECT_TRUE(w->wait_ended(2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(b->log().opens.size(), 1u);
}

// Uses its own CameraModule with hand-driven clocks, so ages and timeouts can be tested to the
// exact second without sleeping.
class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.set_timings(fast());
    m_.set_backend(std::make_shared<capture::ScriptedBackend>(
        std::vector<capture::ScriptedOpen>{{true, {capture::test_frame(64, 48, 1)}, true, {}}}));
    m_.set_clocks([this] { return wall_; }, [this] { return mono_; });
  }
  // Shutting down here, while the fixture is still whole, matters because the clock functions read
  // wall_ and mono_, and those members are destroyed before m_.
  void TearDown() override { m_.shutdown(2000ms); }
  Json camera(const std::string& url) {
    return Json{{"kind", "mjpeg"}, {"url", url}, {"usb_index", 0},
                {"auth", {{"type", "none"}, {"username", ""}, {"password", ""}, {"token", ""}, {"query_param", "token"}}}};
  }
  CameraModule m_;
  // Both count seconds. wall_ dates the test workers, so 1000.0 appears as 1000000 ms in their
  // ids; mono_ ages the sessions.
  double wall_ = 1000.0, mono_ = 50.0;
};

TEST_F(Module, SlotsReuseReplaceAndStop) {
  // A worker is filed under its machine id and reused while the camera record is unchanged.
  // Another id gets its own worker even for the same address, and a changed address stops and
  // replaces the old one. Holding the pointers lets the test ask a replaced worker whether it
  // stopped.
  WorkerPtr a = m_._get_or_create_worker("m1", camera("http://h/a"));
  EXPECT_EQ(m_._get_or_create_worker("m1", camera("http://h/a")), a);
  EXPECT_NE(m_._get_or_create_worker("m2", camera("http://h/a")), a);
  WorkerPtr b = m_._get_or_create_worker("m1", camera("http://h/b"));
  EXPECT_NE(b, a);
  EXPECT_TRUE(a->stopped());
  // The empty address is rejected before the slot is touched, so a bad edit does not end the
  // running worker.
  EXPECT_THROW(m_._get_or_create_worker("m1", camera("")), std::invalid_argument);
  EXPECT_FALSE(b->stopped());  // the filed worker stays
  auto [tid, tw] = m_._make_test_worker(camera("http://h/t"));
  m_._stop_all_camera_workers();
  EXPECT_TRUE(b->stopped());
  EXPECT_FALSE(tw->stopped());  // tests are not touched
  EXPECT_EQ(m_._get_test_worker(tid), tw);
  EXPECT_NE(m_._get_or_create_worker("m1", camera("http://h/b")), b);
}

TEST_F(Module, TestIdsEvictionAndAge) {
  std::vector<std::pair<std::string, WorkerPtr>> made;
  // The ninth worker exceeds the limit of eight, so the oldest, made[0], is stopped and removed.
  // The clock stands still during the loop, so the ids need more than the time to differ.
  for (int i = 0; i < 9; ++i) made.push_back(m_._make_test_worker(camera("http://h/" + std::to_string(i))));
  EXPECT_EQ(made[0].first.rfind("test-1000000-", 0), 0u);
  EXPECT_NE(made[0].first, made[1].first);  // same millisecond, still unique
  EXPECT_EQ(m_.test_count(), 8u);
  EXPECT_TRUE(made[0].second->stopped());
  EXPECT_EQ(m_._get_test_worker(made[0].first), nullptr);
  EXPECT_TRUE(m_._stop_test_worker(made[8].first));
  EXPECT_FALSE(m_._stop_test_worker(made[8].first));
  // Exactly 120.0 s old survives; older expires (at the next test, or the watchdog's pass).
  wall_ += 120.0;
  m_._make_test_worker(camera("http://h/x"));
  EXPECT_NE(m_._get_test_worker(made[1].first), nullptr);
  wall_ += 0.5;
  // made[1] to made[7] are now 120.5 s old and expire, which gives 7. made[8] was stopped by hand,
  // and the worker added above is only 0.5 s old and stays.
  EXPECT_EQ(m_.expire_tests(), 7u);
  EXPECT_TRUE(made[5].second->stopped());
  EXPECT_FALSE(m_._stop_test_worker("test-nope"));
}

TEST_F(Module, SessionsDriveTheSwitch) {
  EXPECT_EQ(m_._touch_camera_overview_session(" s1 ", true), 1u);
  EXPECT_TRUE(m_._is_camera_streams_enabled());
  WorkerPtr w = m_._get_or_create_worker("m1", camera("http://h/a"));
  EXPECT_EQ(m_._touch_camera_overview_session("s2"), 2u);
  // Ending s1 leaves s2, so the switch stays on; it follows the number of live sessions, not the
  // last call.
  EXPECT_EQ(m_._touch_camera_overview_session("s1", false), 1u);
  EXPECT_TRUE(m_._is_camera_streams_enabled());
  // s2 was last touched at 50.0, so at 65.0 it is exactly at the limit and at 65.01 it is past it.
  // Losing the last session turns the switch off and stops the filed workers.
  mono_ += 15.0;
  EXPECT_EQ(m_._sync_stream_state_with_sessions(), 1u);  // exactly 15.0 s: still live
  mono_ += 0.01;
  EXPECT_EQ(m_._sync_stream_state_with_sessions(), 0u);
  EXPECT_FALSE(m_._is_camera_streams_enabled());
  EXPECT_TRUE(w->stopped());
  // A blank id is not recorded as a session; the call just returns the current count.
  EXPECT_EQ(m_._touch_camera_overview_session("   "), 0u);
}

TEST_F(Module, WatchdogAndShutdown) {
  // Turned on directly, with no session behind it, so the first watchdog pass has a reason to turn
  // it off again.
  m_._set_camera_streams_enabled(true);
  WorkerPtr w = m_._get_or_create_worker("m1", camera("http://h/a"));
  m_.start_watchdog();
  EXPECT_TRUE(eventually([&] { return !m_._is_camera_streams_enabled(); }));  // no session: off
  EXPECT_TRUE(w->stopped());
  auto [tid, tw] = m_._make_test_worker(camera("http://h/t"));
  auto t0 = std::chrono::steady_clock::now();
  m_.shutdown(2000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(tw->stopped());
  // A zero wait succeeds only if the thread has already ended, so shutdown() must wait for its
  // workers and not merely signal them.
  EXPECT_TRUE(tw->wait_ended(0ms));
}
