// The workspace session state through the router on the loop: the record read and written
// off the loop, and the cap on one posted entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "support/held_pipe.h"
#include "support/wait.h"
#include "views/ProjectApiView/ProjectApiView.h"

namespace fs = std::filesystem;
using async::Awaitable;

namespace {

class SessionState : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STORAGE_PATH", dir_.path().c_str(), 1);
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(views::ProjectApiView::make_project_api_bp());
    server_->get("/health", "health", [](http::Request&) -> Awaitable<http::Response> { co_return http::Response::empty(); });
  }
  Awaitable<http::Response> call(std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.set("Content-Type", "application/json");
    co_return co_await server_->dispatch(req);
  }
  fs::path file() const { return dir_.path() / "active" / "gcode_workspace.json"; }

  testkit::TempDir dir_{"tv-session-state-"};
  std::unique_ptr<http::Server> server_;
};

// A record of many large entries is read while the loop answers another request.
TEST_F(SessionState, RecordIsReadAndWrittenOffTheLoop) {
  struct Case {
    const char* method;
    std::string body;
    Json reply;
    Json stored;  // the file afterwards
  };
  const std::vector<Case> cases = {
      {"GET", "", Json{{"a", 1}}, Json{{"a", 1}}},
      {"POST", R"({"key": "b", "value": [2]})", Json{{"success", true}}, Json{{"a", 1}, {"b", {2}}}},
  };
  for (const Case& c : cases) {
    std::optional<testkit::HeldPipe> pipe(std::in_place, file(), R"({"a": 1})");
    async::run_main([&]() -> Awaitable<void> {
      std::optional<http::Response> r;
      auto request = [&]() -> Awaitable<void> { r = co_await call(c.method, "/api/project/session-state", c.body); };
      async::Task task = async::spawn(request(), "session state");
      EXPECT_TRUE(co_await pipe->reader_opened()) << c.method << ": the record was never opened";
      EXPECT_EQ((co_await call("GET", "/health")).status, 204);
      pipe->release();
      co_await task.wait();
      EXPECT_TRUE(r && r->status == 200) << c.method;
      if (r) EXPECT_EQ(Json::parse(r->body), c.reply) << c.method;
    }());
    EXPECT_FALSE(pipe->held_loop()) << c.method << ": the loop waited for the record";
    pipe.reset();
    if (c.stored.contains("b")) {
      std::ifstream in(file());
      EXPECT_EQ(Json::parse(in), c.stored);
    }
  }
}

// One posted entry is capped; an entry just below the cap is kept whole.
TEST_F(SessionState, OversizedEntryIsRefusedWith413) {
  async::run_main([&]() -> Awaitable<void> {
    const std::string below(4 * 1024 * 1024 - 64, 'x');
    http::Response ok = co_await call("POST", "/api/project/session-state", R"({"key": "k", "value": ")" + below + "\"}");
    EXPECT_EQ(ok.status, 200);
    for (const std::string& value : {std::string(4 * 1024 * 1024, 'y'), std::string(50 * 1000 * 1000, 'z')}) {
      http::Response big = co_await call("POST", "/api/project/session-state", R"({"key": "k", "value": ")" + value + "\"}");
      EXPECT_EQ(big.status, 413);
      EXPECT_EQ(Json::parse(big.body), (Json{{"error", "Session state value too large (limit 4 MiB)"}}));
    }
    http::Response got = co_await call("GET", "/api/project/session-state");
    EXPECT_EQ(Json::parse(got.body), (Json{{"k", below}}));
  }());
}

}  // namespace
