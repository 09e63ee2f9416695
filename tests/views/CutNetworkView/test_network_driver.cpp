// The driver base: input checks, base operations, the liveness probe and the SD-run
// completion monitor, on a scripted driver.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/async/async.h"
#include "platform/async/timeout.h"
#include "views/CutNetworkView/network_driver.h"

using namespace std::chrono_literals;
using views::CutNetworkView::NetworkDriver;
using views::CutNetworkView::ProbeResult;
using views::CutNetworkView::RunOutcome;
namespace cnv = views::CutNetworkView;

namespace {

// A driver whose transport is a list: commands are recorded; replies are scheduled.
class ScriptDriver : public NetworkDriver {
 public:
  explicit ScriptDriver(Json info = {{"ip", "192.0.2.7"}, {"protocol", "x"}}) : NetworkDriver(std::move(info)) {}
  std::vector<std::string> sent;
  bool fail_send = false;
  std::optional<async::Duration> answer_after;  // a line arrives this long after "?"
  async::Awaitable<void> send_command(std::string cmd) override {
    sent.push_back(cmd);
    if (fail_send) throw std::runtime_error("link down");
    if (answer_after) {
      auto self = std::static_pointer_cast<ScriptDriver>(shared_from_this());
      async::spawn(answer(self, *answer_after));
    }
    co_return;
  }
  static async::Awaitable<void> answer(std::shared_ptr<ScriptDriver> d, async::Duration after) {
    co_await async::sleep_for(after);
    d->_last_rx_ts = cnv::monotonic_s();
  }
};

// A driver whose link is up, as every run it follows starts on one.
std::shared_ptr<ScriptDriver> linked_driver() {
  auto d = std::make_shared<ScriptDriver>();
  d->connected = true;
  return d;
}

struct Env : ::testing::Test {
  void SetUp() override { cnv::reset_timings_and_ports(); }
  void TearDown() override { cnv::reset_timings_and_ports(); }
};

}  // namespace

TEST(Inputs, IpIsHostOrIpv4WithOptionalPort) {
  for (const char* ok : {"198.51.100.5", "198.51.100.5:8080", "fluidnc.local", "my-host", "a.b.c:80", "FLUID_1"}) {
    EXPECT_TRUE(cnv::parse_ip(ok)) << ok;
  }
  for (const char* bad : {"", "1.2.3", "256.1.1.1", "1.2.3.4:0", "1.2.3.4:70000", "1.2.3.4:", ":80", "host/path",
                          "h ost", "a\nb", "http://x", "-a.com", "a..b", "1.2.3.4:80:81", "[::1]"}) {
    EXPECT_FALSE(cnv::parse_ip(bad)) << bad;
  }
  auto hp = cnv::parse_ip("192.0.2.2:81");
  EXPECT_EQ(hp->host, "192.0.2.2");
  EXPECT_EQ(*hp->port, 81);
  EXPECT_EQ(cnv::http_base(*hp), "http://192.0.2.2:81");
  EXPECT_EQ(cnv::http_base(*cnv::parse_ip("192.0.2.2")), "http://192.0.2.2");
  cnv::ports().http = 8080;
  EXPECT_EQ(cnv::ws_base(*cnv::parse_ip("192.0.2.2")), "ws://192.0.2.2:8080");
  cnv::ports() = {};
  EXPECT_THROW(cnv::require_ip(Json{{"ip", 5}}), cnv::InvalidInput);
  EXPECT_THROW(cnv::require_ip(Json::object()), cnv::InvalidInput);
}

TEST(Inputs, FileNamesWithControlCharactersAreRefused) {
  EXPECT_TRUE(cnv::is_valid_filename("job 1 (é).nc"));
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("\x18"),
                          std::string("a\0b", 3), std::string("tab\t")}) {
    EXPECT_FALSE(cnv::is_valid_filename(bad));
    EXPECT_THROW(cnv::require_filename(bad), cnv::InvalidInput);
  }
}

TEST_F(Env, BaseOperationsWithoutBodies) {
  auto d = std::make_shared<NetworkDriver>(Json{{"ip", "192.0.2.1"}});
  EXPECT_EQ(d->_driver_id, "generic");
  EXPECT_EQ(d->_machine_state, "Unknown");
  async::run_main([&]() -> async::Awaitable<void> {
    EXPECT_FALSE(co_await d->run_file("a.nc"));
    EXPECT_FALSE(co_await d->download_file("a.nc"));
    bool threw = false;
    try {
      co_await d->send_command("?");
    } catch (const cnv::NotImplementedError& e) {
      threw = std::string(e.what()).empty();
    }
    EXPECT_TRUE(threw);
  }());
  EXPECT_FALSE(d->has_list_files());
  EXPECT_FALSE(d->has_stream_direct());
}

TEST_F(Env, ProbeAnswersSkipsAndMisses) {
  cnv::timings().probe_step = 5ms;
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = std::make_shared<ScriptDriver>();
    // Not connected: alive, nothing sent.
    EXPECT_EQ(co_await d->probe_alive(0.05), ProbeResult::Alive);
    EXPECT_TRUE(d->sent.empty());
    d->connected = true;
    d->_last_rx_ts = cnv::monotonic_s();  // a line from before the probe does not count
    EXPECT_EQ(co_await d->probe_alive(0.05), ProbeResult::Missed);
    d->answer_after = 10ms;
    EXPECT_EQ(co_await d->probe_alive(0.5), ProbeResult::Alive);
    // A second probe while one runs is skipped, not answered.
    d->answer_after.reset();
    auto first = async::spawn(
        [](std::shared_ptr<ScriptDriver> dd) -> async::Awaitable<void> { co_await dd->probe_alive(0.1); }(d));
    co_await async::sleep_for(1ms);
    EXPECT_TRUE(d->_probing);
    EXPECT_EQ(co_await d->probe_alive(0.1), ProbeResult::Skipped);
    co_await first.wait();
    d->fail_send = true;
    EXPECT_EQ(co_await d->probe_alive(5.0), ProbeResult::Missed);
    EXPECT_FALSE(d->_probing);
    EXPECT_EQ(d->sent, (std::vector<std::string>{"?", "?", "?", "?"}));
  }());
}

TEST_F(Env, StatusReportsSetStateAndProgress) {
  auto d = std::make_shared<ScriptDriver>();
  struct Case {
    std::string line;
    std::string state;
    double pct;
  } cases[] = {
      {"<Idle|MPos:0,0,0|SD:12.5,/a.nc>", "Idle", 12.5},
      {"<Hold:1|MPos:0,0,0>", "Hold", 12.5},
      {"<Run|SD:150>", "Run", 100.0},
      {"<Run|SD:1.2.3>", "Run", 100.0},
      {"ok |SD:5", "Run", 100.0},
  };
  for (const auto& c : cases) {
    d->_apply_status_report(c.line);
    EXPECT_EQ(d->_machine_state, c.state) << c.line;
    EXPECT_EQ(d->_job_progress_pct, c.pct) << c.line;
  }
}

namespace {

// Plays states on the driver, each held for one tick, half a tick out of phase with the
// monitor's samples; the last state stays.
async::Awaitable<void> play(std::shared_ptr<NetworkDriver> d, std::vector<std::string> states, async::Duration tick) {
  co_await async::sleep_for(tick / 2);
  for (size_t i = 0; i < states.size(); ++i) {
    d->_machine_state = states[i];
    d->_last_status_ts = cnv::monotonic_s();
    if (i + 1 < states.size()) co_await async::sleep_for(tick);
  }
}

struct MonitorRun {
  RunOutcome outcome;
  std::vector<std::string> markers;
  double progress;
  double seconds;
};

MonitorRun run_monitor(std::vector<std::string> states, double run_s, double idle_s,
                       std::function<void(NetworkDriver&)> setup = {}) {
  const auto tick = cnv::timings().monitor_tick;
  auto d = std::make_shared<ScriptDriver>();
  d->connected = true;
  d->_last_status_ts = cnv::monotonic_s() + 100;  // no status polls in these runs
  if (setup) setup(*d);
  MonitorRun out{};
  auto t0 = std::chrono::steady_clock::now();
  async::run_main([&]() -> async::Awaitable<void> {
    auto player = async::spawn(play(d, states, tick));
    out.outcome = co_await d->_wait_for_run_then_idle(run_s, idle_s);
    player.cancel();
    co_await player.wait();
  }());
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.progress = d->_job_progress_pct;
  return out;
}

}  // namespace

TEST_F(Env, RunThenIdleOutcomes) {
  cnv::timings().monitor_tick = 40ms;
  const double t = 0.04;
  struct Case {
    const char* name;
    std::vector<std::string> states;
    double run_s, idle_s;
    RunOutcome want;
  } cases[] = {
      {"idle three times after the run", {"Run", "Run", "Idle"}, 10 * t, 100 * t, RunOutcome::Finished},
      {"never started", {"Unknown"}, 5 * t, 100 * t, RunOutcome::NotStarted},
      {"alarm before the start", {"Unknown", "Alarm"}, 10 * t, 100 * t, RunOutcome::NotStarted},
      {"alarm after the start", {"Run", "Alarm"}, 10 * t, 100 * t, RunOutcome::Alarm},
      {"no end within the idle time", {"Run"}, 10 * t, 8 * t, RunOutcome::TimedOut},
      {"a run word breaks the idle count", {"Run", "Idle", "Idle", "Run", "Idle", "Idle", "Hold", "Idle", "Idle",
                                            "Unknown", "Idle", "Idle", "Run"}, 10 * t, 30 * t, RunOutcome::TimedOut},
  };
  for (const auto& c : cases) {
    auto r = run_monitor(c.states, c.run_s, c.idle_s);
    EXPECT_EQ(r.outcome, c.want) << c.name;
  }
  // Below one tick the run wait makes no pass at all.
  auto r = run_monitor({"Unknown"}, 0.01, 1.0);
  EXPECT_EQ(r.outcome, RunOutcome::NotStarted);
  EXPECT_LT(r.seconds, 0.03);
}

TEST_F(Env, SdSignalsCountFromTheRequestOn) {
  cnv::timings().monitor_tick = 40ms;
  double now = cnv::monotonic_s();
  // Stream connected after the request counts as started; disconnected ends the run.
  auto r = run_monitor({"Idle"}, 0.4, 4.0, [&](NetworkDriver& d) {
    d._sd_run_requested_ts = now;
    d._sd_stream_connected_ts = now + 0.001;
    auto self = d.shared_from_this();
    async::spawn([](std::shared_ptr<NetworkDriver> dd) -> async::Awaitable<void> {
      co_await async::sleep_for(100ms);
      dd->_sd_stream_disconnected_ts = cnv::monotonic_s();
    }(self));
  });
  EXPECT_EQ(r.outcome, RunOutcome::Finished);
  EXPECT_LT(r.seconds, 1.0);
  // Signals from before the request count for nothing; an error line after it ends the wait.
  r = run_monitor({"Unknown"}, 2.0, 4.0, [&](NetworkDriver& d) {
    d._sd_run_requested_ts = now;
    d._sd_stream_connected_ts = now - 1;
    d._sd_run_error_ts = now + 0.001;
  });
  EXPECT_EQ(r.outcome, RunOutcome::NotStarted);
  EXPECT_LT(r.seconds, 0.5);
}

TEST_F(Env, MonitorMarkersPollingAndCancellation) {
  cnv::timings().monitor_tick = 20ms;
  cnv::timings().monitor_status_poll = 50ms;
  cnv::timings().monitor_run_timeout_s = 0.3;
  cnv::timings().monitor_idle_timeout_s = 0.3;
  async::run_main([&]() -> async::Awaitable<void> {
    // Nobody polls: the monitor asks for status itself and sees the run start and end.
    auto d = std::make_shared<ScriptDriver>();
    d->connected = true;
    d->_machine_state = "Unknown";
    d->_start_monitor();
    EXPECT_TRUE(d->job_running());
    co_await async::sleep_for(120ms);
    EXPECT_FALSE(d->sent.empty());
    EXPECT_EQ(d->sent.front(), "?");
    d->_apply_status_report("<Run|SD:50.0>");
    co_await async::sleep_for(60ms);
    d->_apply_status_report("<Idle>");
    co_await d->_job_task.wait();
    EXPECT_EQ(d->response_queue.try_pop(), "[JOB:done]");
    EXPECT_EQ(d->_job_progress_pct, 100.0);
    EXPECT_FALSE(d->_job_task.valid());

    // A run that ends in Alarm, one that never ends and one that never starts are
    // cancelled, not done, each with the reason.
    const std::pair<const char*, const char*> ends[] = {
        {"Alarm", "error: SD run ended in Alarm"},
        {"Run", "error: SD run did not end in time"},
        {"Idle", "error: SD run did not start (no active state/stream connect)"}};
    for (const auto& [last, why] : ends) {
      auto e = linked_driver();
      e->_machine_state = std::string(last) == "Idle" ? "Idle" : "Run";
      e->_start_monitor();
      co_await async::sleep_for(30ms);
      e->_apply_status_report(std::string("<") + last + ">");
      co_await e->_job_task.wait();
      EXPECT_EQ(e->response_queue.try_pop(), why) << last;
      EXPECT_EQ(e->response_queue.try_pop(), "[JOB:cancelled]") << last;
      EXPECT_EQ(e->_job_progress_pct, 0.0);
    }

    // Cancelled: the marker, and a newer job task is left alone.
    auto f = linked_driver();
    f->_machine_state = "Run";
    f->_start_monitor();
    auto old = f->_job_task;
    f->_start_monitor();
    auto newer = f->_job_task;
    old.cancel();
    co_await old.wait();
    EXPECT_EQ(f->response_queue.try_pop(), "[JOB:cancelled]");
    EXPECT_EQ(f->_job_task.id(), newer.id());
    newer.cancel();
    co_await newer.wait();
    EXPECT_FALSE(f->_job_task.valid());
  }());
}

// The reset's state from every step: a line asked for while the 0x18 is still being written
// waits for the banner or, with none, for the end of the banner wait; a failed write holds
// nothing; a banner with no reset awaited ends the running job.
TEST_F(Env, ResetStateFromEveryStep) {
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = linked_driver();
    auto waiter = [](std::shared_ptr<ScriptDriver> dr) -> async::Awaitable<void> { co_await dr->_wait_until_ready(); };
    for (bool banner : {false, true}) {
      // With a banner the wait is long: only the banner can end it in time.
      cnv::timings().reset_banner_wait = banner ? std::chrono::duration_cast<async::Duration>(60s) : 80ms;
      d->_reset_writing();
      EXPECT_EQ(d->reset_state(), cnv::ResetState::Written);
      auto held = async::spawn(waiter(d));
      co_await async::sleep_for(10ms);
      EXPECT_FALSE(held.done());
      d->_reset_written(true);
      EXPECT_EQ(d->reset_state(), cnv::ResetState::Waiting);
      if (banner) d->_on_banner();
      EXPECT_TRUE(co_await async::try_with_timeout(held.wait(), 10s)) << banner;
      EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);
      // The held line is told once; the wait's end without an answer is told too.
      EXPECT_EQ(d->response_queue.try_pop(), cnv::kWaitingForStart) << banner;
      if (!banner) EXPECT_EQ(d->response_queue.try_pop(), cnv::kNoAnswerSinceReset);
      EXPECT_FALSE(d->response_queue.try_pop()) << banner;
    }
    d->_reset_writing();
    d->_reset_written(false);
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);

    d->_machine_state = "Run";
    d->_start_monitor();
    d->_on_banner();
    co_await d->_job_task.wait();
    EXPECT_EQ(d->response_queue.try_pop(), "error: controller reset - job stopped");
    EXPECT_EQ(d->response_queue.try_pop(), "[JOB:cancelled]");
  }());
}

// Resets counted: the link is ready once every 0x18 written has its banner, or once the
// wait after the last 0x18 or banner ended. Banners still owed then come late: they show
// that what went out meanwhile was lost (a running job ends, an "M5" is written again) and
// hold lines again while more are owed. A fresh reset after a ready link counts afresh.
TEST_F(Env, ResetsAreCountedAgainstTheirBanners) {
  cnv::timings().reset_banner_wait = 400ms;  // wide margins: sleeps overshoot under load
  async::run_main([&]() -> async::Awaitable<void> {
    auto d = linked_driver();
    auto write_resets = [&](int n) {
      d->_reset_writing(n);
      d->_reset_written(true, n);
    };
    // Two 0x18 in one write, and a third while the first two are awaited.
    write_resets(2);
    write_resets(1);
    EXPECT_EQ(d->resets_unanswered(), 3);
    d->_on_banner();
    d->_on_banner();
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Waiting);
    d->_on_banner();
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);
    EXPECT_EQ(d->resets_unanswered(), 0);

    // One banner for two resets: the wait restarts at the banner, then the link is ready
    // with one banner owed. An "M5" written then is written again when that banner comes.
    write_resets(1);
    write_resets(1);
    co_await async::sleep_for(250ms);
    d->_on_banner();
    co_await async::sleep_for(250ms);  // past the wait after the last reset, not after the banner
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Waiting);
    co_await async::sleep_for(300ms);
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);
    EXPECT_EQ(d->resets_unanswered(), 1);
    d->_line_leaving("M5");
    EXPECT_EQ(d->response_queue.try_pop(), cnv::kNoAnswerSinceReset);
    d->_machine_state = "Run";
    d->_start_monitor();
    d->_on_banner();
    co_await d->_job_task.wait();
    EXPECT_EQ(d->response_queue.try_pop(), "error: controller reset - job stopped");
    EXPECT_EQ(d->response_queue.try_pop(), "[JOB:cancelled]");
    co_await async::sleep_for(10ms);
    auto m5s = [&] { return std::count(d->sent.begin(), d->sent.end(), "M5"); };
    EXPECT_EQ(m5s(), 1);
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);

    // Late with more owed: lines wait again. A new reset after a ready link counts afresh.
    write_resets(3);
    co_await async::sleep_for(450ms);
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);
    d->_on_banner();
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Waiting);
    co_await async::sleep_for(450ms);
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);
    write_resets(1);
    EXPECT_EQ(d->resets_unanswered(), 1);
    d->_on_banner();
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);
    // A banner beyond the count is the controller's own reset; nothing is written again.
    d->_on_banner();
    co_await async::sleep_for(10ms);
    EXPECT_EQ(m5s(), 1);

    // A banner while a 0x18 is still being written counts for it; its end then finds
    // every reset answered. A failed write awaits nothing.
    d->_reset_writing();
    d->_on_banner();
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Written);
    d->_reset_written(true);
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);
    d->_reset_writing(2);
    d->_reset_written(false, 2);
    EXPECT_EQ(d->reset_state(), cnv::ResetState::Ready);
    EXPECT_EQ(d->resets_unanswered(), 0);
  }());
}
