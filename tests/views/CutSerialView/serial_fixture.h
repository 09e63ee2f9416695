#pragma once
// Shared set-up for the serial view tests: a fresh module state with short waits, the route
// group behind an in-process server, a fake GRBL controller, and loop-side helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "fakes/grbl/fake_grbl.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "views/CutSerialView/CutSerialView.h"

// A JSON value built in a lambda, so its literals stay out of the enclosing co_await.
#define J(...) ([&] { return Json(__VA_ARGS__); }())
// Assertions that end a coroutine test body.
#define CO_ASSERT(cond)                                     \
  do {                                                      \
    if (!(cond)) {                                          \
      ADD_FAILURE() << "assertion failed: " << #cond;       \
      co_return;                                            \
    }                                                       \
  } while (0)
#define CO_ASSERT_EQ(a, b) CO_ASSERT((a) == (b))
#define CO_ASSERT_NE(a, b) CO_ASSERT((a) != (b))

namespace serial_test {

namespace csv = views::CutSerialView;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  Json body;
};

class SerialFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    csv::reset_for_tests();
    auto& t = csv::timings();
    t.read_timeout = 20ms;
    t.keepalive = 50ms;
    t.send_max_wait = 200ms;
    t.feeder_event_wait = 100ms;
    t.probe_timeout = 30ms;
    t.reset_banner_wait = 5s;  // a busy machine may take long to read the banner
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(csv::make_cut_serial_bp());
  }
  void TearDown() override { csv::reset_for_tests(); }

  // Runs a test body on the loop.
  template <class F>
  void run(F body) {
    async::run_main(body());
  }

  async::Awaitable<Reply> call(std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    http::Response r = co_await server_->dispatch(req);
    Reply out;
    out.status = r.status;
    out.body = r.body.empty() ? Json() : Json::parse(r.body, nullptr, false);
    co_return out;
  }
  // Paths are plain pointers and bodies are built outside co_await expressions (J below):
  // g++ 12 cannot keep array temporaries of a co_await expression in the coroutine frame.
  async::Awaitable<Reply> post(const char* path, Json body) { return call("POST", path, body.dump()); }
  async::Awaitable<Reply> post_raw(const char* path, std::string body) { return call("POST", path, std::move(body)); }
  async::Awaitable<Reply> get(const char* path) { return call("GET", path); }

  async::Awaitable<Reply> connect(const fake_grbl::FakeGrbl& fake, long baud = 115200) {
    return post("/api/serial/connect", Json{{"port", fake.device()}, {"baud", baud}});
  }

  // Whether the controller's banner has answered the link's last reset.
  static std::function<bool()> banner_answered(csv::SerialLink& L) {
    return [&L] {
      std::lock_guard<std::mutex> g(L._lock);
      return !L._reset_awaiting_banner;
    };
  }

  // Connects, waits until the controller's banner has answered the connect's reset, then
  // silences the fake: a dead controller on a link ready for lines.
  async::Awaitable<Reply> connect_then_silence(fake_grbl::FakeGrbl& fake, csv::SerialLink& L = csv::single()) {
    Reply r = co_await connect(fake);
    co_await eventually(banner_answered(L));
    fake.set_silent(true);
    co_return r;
  }

  // Connects `L` (the single link, or the fleet's) with the response queue in place and waits
  // until the banner has answered the connect's reset, then drops the events so far: a link
  // ready for a job. False when the banner never came.
  async::Awaitable<bool> connect_ready(const fake_grbl::FakeGrbl& fake, csv::SerialLink& L) {
    csv::ensure_response_queue();
    co_await connect(fake);
    const bool ready = co_await eventually(banner_answered(L));
    drain_events();
    co_return ready;
  }

  // Waits on the loop until pred holds (bounded); false when it never did.
  static async::Awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 10000ms) {
    auto end = async::Clock::now() + limit;
    while (async::Clock::now() < end) {
      if (pred()) co_return true;
      co_await async::sleep_for(1ms);
    }
    co_return pred();
  }

  // Runs `call` and waits for it at most `limit`: false (and `call` cancelled) when it had not
  // ended by then. For replies that must not wait on the controller.
  static async::Awaitable<bool> ends_within(async::Awaitable<void> call, std::chrono::milliseconds limit) {
    auto done = std::make_shared<bool>(false);
    auto mark = [](async::Awaitable<void> c, std::shared_ptr<bool> d) -> async::Awaitable<void> {
      co_await std::move(c);
      *d = true;
    };
    async::Task task = async::spawn(mark(std::move(call), done), "bounded call");
    // A named predicate: g++ 12 destroys a lambda temporary of a co_await expression twice.
    std::function<bool()> is_done = [done] { return *done; };
    const bool ended = co_await eventually(is_done, limit);
    if (!ended) co_await task.cancel_and_wait();
    co_return ended;
  }

  // Collects event lines until "[JOB:" arrives (bounded).
  static async::Awaitable<std::vector<std::string>> collect_until_job_end(std::chrono::milliseconds limit = 60000ms) {
    std::vector<std::string> out;
    auto q = csv::ensure_response_queue();
    auto end = async::Clock::now() + limit;
    while (async::Clock::now() < end) {
      auto l = co_await q->pop_for(100ms);
      if (!l) continue;
      out.push_back(*l);
      if (l->rfind("[JOB:", 0) == 0) break;
    }
    co_return out;
  }

  // A case of a table starts afresh, as a test does, on the fleet's link or the single one.
  void start_case(bool fleet) {
    SetUp();
    if (fleet) use_fleet();
  }
  // Fleet mode with the serial machine "m1" active.
  static void use_fleet() {
    csv::FleetServices s;
    s.get_active_machine_connection = []() -> std::tuple<Json, Json, Json> {
      return {Json{{"id", "m1"}, {"connection", {{"type", "serial"}}}}, Json{{"enabled", true}},
              Json{{"type", "serial"}, {"port", ""}, {"baud", 115200}}};
    };
    s.update_active_machine_connection = [](const std::string&, const Json&, const Json&) {};
    s.set_runtime_machine_job_label = [](const Json&, const Json&) {};
    csv::set_fleet_services(s);
  }
  // The link that serves: the fleet machine's driver or the single connection.
  static csv::SerialLink& link(bool fleet) {
    return fleet ? static_cast<csv::SerialLink&>(*csv::_fleet_get_driver("m1")) : csv::single();
  }

  // What the controller received but the status requests, which the link writes outside the
  // line stream whenever it must know the machine's state (a job's end, a reset's course).
  static std::string without_status_requests(std::string bytes) {
    std::erase(bytes, '?');
    return bytes;
  }

  // The event lines queued so far, taken out of the queue.
  static std::vector<std::string> drain_events() {
    std::vector<std::string> out;
    if (auto q = csv::response_queue())
      while (auto l = q->try_pop()) out.push_back(*l);
    return out;
  }

  std::unique_ptr<http::Server> server_;
};

}  // namespace serial_test

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "platform/logging/logging.h"

namespace serial_test {

// Captures what the module logs on the server's root logger while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    applog::get()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = applog::get()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() {
    applog::get()->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace serial_test
