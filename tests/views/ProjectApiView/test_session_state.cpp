// The workspace session state through the router on the loop: the record read and written
// off the loop, and the cap on one posted entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/json_text.h"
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
  Awaitable<http::Response> call(std::string method, std::string path, std::string body = {},
                                 std::string type = "application/json") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.set("Content-Type", type);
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

// An entry of a few hundred thousand keys, posted as plain text, is stored whole and in
// order, and the writes after it read it back.
TEST_F(SessionState, EntryOfManyKeysIsStoredAndKeptByLaterWrites) {
  constexpr int kKeys = 300'000;
  std::string members;
  for (int i = 0; i < kKeys; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 10);
  Json got;
  async::run_main([&]() -> Awaitable<void> {
    http::Response r = co_await call("POST", "/api/project/session-state",
                                     R"({"key": "many", "value": {)" + members + "}}", "text/plain");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const char* key : {"b", "c"}) {
      r = co_await call("POST", "/api/project/session-state", std::string(R"({"key": ")") + key + R"(", "value": 1})");
      EXPECT_EQ(r.status, 200) << r.body;
    }
    got = json_text::loads((co_await call("GET", "/api/project/session-state")).body);
  }());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.begin().key(), "many");
  EXPECT_EQ(got["c"], 1);
  const Json& many = got["many"];
  ASSERT_EQ(many.size(), static_cast<std::size_t>(kKeys));
  int i = 0;
  for (auto it = many.begin(); it != many.end(); ++it, ++i)
    ASSERT_TRUE(it.key() == "k" + std::to_string(i) && it.value() == i % 10) << "member " << i << " is " << it.key();
}

// One posted entry is capped, before its body is parsed; an entry just below the cap is kept
// whole.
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
    // Whatever its type, a body past the cap is refused before it is parsed.
    std::string empties = "[";
    for (int i = 0; i < 2'000'000; ++i) empties += i ? ",{}" : "{}";
    http::Request plain;
    plain.method = "POST";
    plain.path = plain.raw_path = "/api/project/session-state";
    plain.headers.set("Content-Type", "text/plain");
    plain.body = empties + "]";
    json_text::ByteCap budget(SIZE_MAX);
    plain.json_budget = &budget;
    http::Response refused = co_await server_->dispatch(plain);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(Json::parse(refused.body), (Json{{"error", "Session state value too large (limit 4 MiB)"}}));
    EXPECT_EQ(budget.taken(), 0u);
    http::Response got = co_await call("GET", "/api/project/session-state");
    EXPECT_EQ(Json::parse(got.body), (Json{{"k", below}}));
  }());
}

// An entry nests only as deep as a record does, found as the body is read, and the record
// is written only up to the cap its reads keep: either way what was stored stays.
TEST_F(SessionState, DeepOrSwellingEntriesAreRefusedAndTheRecordKept) {
  auto items = [](int depth, int count) {  // a list of `count` items of `depth` nested lists
    const std::string item = std::string(depth, '[') + std::string(depth, ']');
    std::string list = "[" + item;
    for (int i = 1; i < count; ++i) list += "," + item;
    return list + "]";
  };
  // Thirty lists deep fills the record's 32 levels with the entry's; 60,000 such items are
  // 3.7 MB posted and about 126 MB indented.
  const struct {
    std::string value;
    int status;
    const char* error;
  } cases[] = {
      {items(500, 100), 400, "Failed when parsing body as json: JSON nested more than 32 deep"},
      {items(31, 10), 400, "Failed when parsing body as json: JSON nested more than 32 deep"},
      {items(30, 60000), 413, "Session state too large (limit 64 MiB)"},
  };
  async::run_main([&]() -> Awaitable<void> {
    EXPECT_EQ((co_await call("POST", "/api/project/session-state", R"({"key": "a", "value": 1})")).status, 200);
    for (const auto& c : cases) {
      http::Response r = co_await call("POST", "/api/project/session-state", R"({"key": "k", "value": )" + c.value + "}");
      EXPECT_EQ(r.status, c.status) << c.value.size();
      EXPECT_EQ(Json::parse(r.body), (Json{{"error", c.error}}));
      http::Response got = co_await call("GET", "/api/project/session-state");
      EXPECT_EQ(Json::parse(got.body), (Json{{"a", 1}}));
    }
    http::Response fits = co_await call("POST", "/api/project/session-state", R"({"key": "k", "value": )" + items(30, 100) + "}");
    EXPECT_EQ(fits.status, 200);
  }());
}

}  // namespace
