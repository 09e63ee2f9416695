// Memory running out inside a handler of the assembled application: the handler's values are
// torn down as the failure unwinds, and the JSON library's destructor takes memory of its own
// to do so. The request fails with a 500, and the process goes on serving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "app/memory_reserve.h"
#include "app/shell.h"
#include "platform/async/async.h"
#include "platform/config/config.h"

namespace fs = std::filesystem;

namespace {

// Once an allocation of at least `run_out_from` bytes is asked for on `loop_thread`, memory
// is out there: every allocation fails, as at a memory cap, until the new-handler gives
// memory back.
std::atomic<std::size_t> run_out_from{0};
std::atomic<bool> out{false};
std::atomic<std::thread::id> loop_thread{};
std::atomic<int> failures{0};

}  // namespace

void* operator new(std::size_t n) {
  for (;;) {
    bool fail = false;
    if (run_out_from.load(std::memory_order_relaxed) != 0 && std::this_thread::get_id() == loop_thread.load()) {
      if (n >= run_out_from) out = true;
      fail = out;
    }
    if (!fail) {
      if (void* p = std::malloc(n ? n : 1)) return p;
    } else {
      failures.fetch_add(1);
    }
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    const std::size_t before = app::memory_reserve::given_back();
    h();
    if (app::memory_reserve::given_back() > before) {  // memory is back
      out = false;
      run_out_from = 0;
    }
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

class OutOfMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char t[] = "/tmp/tv-oom-XXXXXX";
    storage = mkdtemp(t);
    ::setenv("STORAGE_PATH", storage.c_str(), 1);
    ::setenv("LOG_FILE", (storage / "app.log").c_str(), 1);
    config::load();
    app = &app::assemble();
    app->server.options().port = 12121;
  }
  static void TearDownTestSuite() { fs::remove_all(storage); }

  // One request through the application, memory running out at the first allocation of
  // `run_out` bytes or more (none with 0).
  static http::Response post(const std::string& path, const std::string& body, std::size_t run_out) {
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = path;
    req.headers.set("Host", "127.0.0.1:12121");
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    return async::run_main_value([](http::Request r, std::size_t from) -> http::Awaitable<http::Response> {
      loop_thread = std::this_thread::get_id();
      run_out_from = from;
      http::Response reply = co_await app->server.dispatch(r);
      run_out_from = 0;
      out = false;
      co_return reply;
    }(std::move(req), run_out));
  }
  static inline fs::path storage;
  static inline app::Application* app = nullptr;
};

// The machines are saved: their text is built as the list's values are still held, and
// memory runs out there, again and again, more often than memory is kept back for it.
TEST_F(OutOfMemory, AHandlerThatRunsOutIsAnswered500AndTheServerGoesOn) {
  Json machines = Json::array();
  for (int i = 0; i < 150; ++i) machines.push_back(Json{{"id", "m" + std::to_string(i)}, {"name", "Laser"}});
  const std::string body = Json{{"machines", machines}}.dump();
  for (std::size_t round = 0; round < app::memory_reserve::kChunks + 2; ++round) {
    SCOPED_TRACE(round);
    failures = 0;
    const std::size_t given = app::memory_reserve::given_back();
    const http::Response r = post("/api/settings/machines", body, 64u << 10);
    EXPECT_GT(failures.load(), 0);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("bad_alloc"), std::string::npos) << r.body;
    EXPECT_GT(app::memory_reserve::given_back(), given);  // the unwinding took memory
  }
  const http::Response r = post("/api/settings/machines", body, 0);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(Json::parse(r.body)["settings"]["machines"].size(), 150u);
}

}  // namespace
