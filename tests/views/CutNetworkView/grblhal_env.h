/*
 * Connects a GrblHALDriver to an in-process controller fake and reads back what the driver queues.
 * Env shrinks the timings, then sets the telnet port, then builds the driver; the order matters
 * because shrink_timings also resets the ports. Env::run connects and executes a test body on the
 * async loop, and the destructor disconnects on a loop run of its own. The free functions work on
 * the driver's response queue: they gather lines up to a stop condition, pick out the marker
 * lines, or empty it. Timings and ports are process-wide, so one Env at a time owns them.
 */
#pragma once
// A grblHAL driver connected to the controller fake on loopback, with every wait shrunk.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/ftp/fake_ftp.h"
#include "fakes/grblhal/fake_grblhal.h"
#include "platform/async/async.h"
#include "views/CutNetworkView/grblhal_driver.h"

namespace grblhal_test {

namespace cnv = views::CutNetworkView;
using namespace std::chrono_literals;

// Starts from default values so that nothing set by an earlier test survives; a port chosen before
// this call is lost.
inline void shrink_timings() {
  cnv::reset_timings_and_ports();
  auto& t = cnv::grblhal_timings();
  t = cnv::GrblHALTimings{};
  t.identify_window = 150ms;
  t.sd_probe_window = 400ms;
  t.sd_probe_poll = 10ms;
  t.ortur_prep_pause = 5ms;
  t.ortur_start_window = 400ms;
  t.ortur_stable_window = 150ms;
  t.ortur_poll = 10ms;
  t.ortur_retry_pause = 15ms;
  t.upload_ack_timeout = 300ms;
  t.ftp_timeout = 2s;
  auto& d = cnv::timings();
  d.sd_list_deadline = 600ms;
  d.sd_delete_deadline = 300ms;
  d.download_timeout = 2s;
  d.monitor_tick = 20ms;
  d.monitor_status_poll = 100ms;
  d.monitor_run_timeout_s = 0.6;
  d.monitor_idle_timeout_s = 5.0;
}

// Matches at position 0 only. The space in "error: " counts, so "error:9" is not a marker while
// "error: 9" is.
inline bool is_marker(const std::string& l) {
  for (const char* p : {"[LINE:", "[JOB:", "[SDRUN:", "[UPLOAD:", "error: "})
    if (l.rfind(p, 0) == 0) return true;
  return false;
}

// Takes lines from the driver's response queue until `stop` holds for one (included) or
// `timeout` passes.
inline async::Awaitable<std::vector<std::string>> collect(cnv::NetworkDriver& d,
                                                          std::function<bool(const std::string&)> stop,
                                                          async::Duration timeout = 5s) {
  std::vector<std::string> out;
  // Fixed once, and each pop gets only what is left of it, so a steady stream of lines can't
  // stretch the wait beyond `timeout`.
  auto deadline = async::Clock::now() + timeout;
  while (async::Clock::now() < deadline) {
    auto l = co_await d.response_queue.pop_for(deadline - async::Clock::now());
    if (!l) break;
    out.push_back(*l);
    if (stop(*l)) break;
  }
  co_return out;
}

inline bool job_end(const std::string& l) { return l == "[JOB:done]" || l == "[JOB:cancelled]"; }

inline std::vector<std::string> markers(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (is_marker(l)) out.push_back(l);
  return out;
}

// Takes what is queued now and doesn't wait for more, so a line that arrives later stays in the
// queue.
inline async::Awaitable<void> drain(cnv::NetworkDriver& d) {
  while (d.response_queue.try_pop()) {
  }
  co_return;
}

struct Env {
  explicit Env(fake_grblhal::Options opt = {}) : fake(std::move(opt)) {
    shrink_timings();
    cnv::ports().telnet = fake.port();
    driver = std::make_shared<cnv::GrblHALDriver>(Json{{"ip", "127.0.0.1"}, {"protocol", "grblhal"}});
  }
  ~Env() {
    if (driver) {
      // The lambda is a named local because the coroutine reads its captures through it while
      // run_main drives it.
      auto bye = [this]() -> async::Awaitable<void> { co_await driver->disconnect(); };
      async::run_main(bye());
    }
  }
  // Runs body on the loop with the driver connected.
  void run(std::function<async::Awaitable<void>(cnv::GrblHALDriver&)> body, bool connect = true) {
    auto main = [&]() -> async::Awaitable<void> {
      if (connect) co_await driver->connect();
      co_await body(*driver);
    };
    async::run_main(main());
  }
  // Bytes the fake received after identification.
  std::string received_after(std::size_t from) const { return fake.received().substr(from); }

  // Declared before driver so that it is built first, its port being needed in the constructor,
  // and destroyed last.
  fake_grblhal::FakeGrblHal fake;
  std::shared_ptr<cnv::GrblHALDriver> driver;
};

}  // namespace grblhal_test
