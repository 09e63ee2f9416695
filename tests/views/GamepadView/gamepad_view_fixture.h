/*
 * Feeds requests straight into a server object and runs each dispatch coroutine to completion, so
 * a test reads like blocking code and gets back a status with parsed JSON. The application object
 * is shared by the tests of a process, so set-up clears the service in its context and tear-down
 * stops it, clears it again and empties the settings loader and machine ops. A test that needs a
 * service puts one into that context before it calls a route.
 */
#pragma once
// The gamepad routes (and, for the end-to-end test, the serial routes) behind an in-process
// server, with the application object whose context holds the service.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/application.h"
#include "common/json.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "utils/gamepad_service/gamepad_fixture.h"
#include "views/GamepadView/GamepadView.h"

namespace gamepad_view_test {

using namespace std::chrono_literals;
namespace gs = gamepad_service;

struct Reply {
  int status = 0;
  Json body;
};

class ViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    app_ = app::get_app() ? app::get_app() : &app::create_app();
    app_->ctx.gamepad_service.reset();
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(views::GamepadView::make_gamepad_bp());
  }
  void TearDown() override {
    if (auto svc = app_->ctx.gamepad_service) async::run_main(svc->stop());
    app_->ctx.gamepad_service.reset();
    gs::set_settings_loader({});
    gs::set_machine_ops({});
  }

  // The strings are taken by value because get() and post() hand the coroutine back before it has
  // finished, when references to their temporaries would dangle.
  async::Awaitable<Reply> call(std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.body = body;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    req.ctx.set("app", app_);
    http::Response r = co_await server_->dispatch(req);
    Reply out;
    out.status = r.status;
    // Text that is not JSON becomes a discarded value instead of an exception, so the test fails
    // at its own comparison; an empty body becomes null.
    out.body = r.body.empty() ? Json() : Json::parse(r.body, nullptr, false);
    co_return out;
  }
  async::Awaitable<Reply> get(const char* path) { return call("GET", path); }
  async::Awaitable<Reply> post(const char* path, std::string body) { return call("POST", path, std::move(body)); }

  Reply sync(async::Awaitable<Reply> a) { return async::run_main_value(std::move(a)); }

  // Waits on the loop until pred holds (bounded); false when it never did.
  static async::Awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = async::Clock::now() + limit;
    while (async::Clock::now() < end) {
      if (pred()) co_return true;
      co_await async::sleep_for(2ms);
    }
    // One more look after the deadline counts a predicate that turned true during the last sleep.
    co_return pred();
  }
  static void wait_until(std::function<bool()> pred, std::chrono::milliseconds limit = 5000ms) {
    EXPECT_TRUE(async::run_main_value(eventually(std::move(pred), limit)));
  }
  static void pause_for(std::chrono::milliseconds d) { async::run_main(async::sleep_for(d)); }

  app::Application* app_ = nullptr;
  std::unique_ptr<http::Server> server_;
};

}  // namespace gamepad_view_test
