// The server when memory runs out: the request that met it fails with an error, the failure
// is logged, and the server goes on serving. Allocations are made to fail on purpose by the
// operator new of this program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using http::Awaitable;
using http::Request;
using http::Response;

namespace {

// While `fail_from` is set, allocations of at least that many bytes fail on `fail_thread`
// (on every thread with `fail_anywhere`); while `fail_next` is positive, that many of its
// next allocations fail, whatever their size. Every allocation is counted.
std::atomic<std::size_t> fail_from{0};
std::atomic<int> fail_next{0};
std::atomic<std::thread::id> fail_thread{};
std::atomic<bool> fail_anywhere{false};
std::atomic<int> failures{0};
std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t from = fail_from.load(std::memory_order_relaxed);
  if ((from != 0 || fail_next.load(std::memory_order_relaxed) > 0) &&
      (fail_anywhere || fail_thread.load() == std::this_thread::get_id())) {
    if ((from != 0 && n >= from) || fail_next.fetch_sub(1) > 0) {
      failures.fetch_add(1);
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// One request on a connection of its own; the whole reply as sent, or "" when the server
// closed without one (or sent nothing within the time).
std::string send_request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

std::string get(int port, const std::string& path) {
  return send_request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n");
}

bool answered(const std::string& reply, int status) {
  return reply.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0;
}

std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The server on a loop thread of its own, so the test thread can be its client.
class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.get("/health", "health", [](Request&) -> Awaitable<Response> { co_return Response::text("OK"); });
    server_.get("/handler", "handler", [](Request&) -> Awaitable<Response> {
      throw std::bad_alloc();
      co_return Response::text("never");
    });
    server_.get("/pool", "pool", [](Request&) -> Awaitable<Response> {
      auto job = []() -> int { throw std::bad_alloc(); };
      co_return Response::text(std::to_string(co_await async::run_blocking(job)));
    });
    server_.route("/items", {"POST"}, "items",
                  [](Request& r) -> Awaitable<Response> { co_return Response::text(std::to_string(r.json().size())); });
    server_.route("/echo", {"POST"}, "echo",
                  [](Request& r) -> Awaitable<Response> { co_return Response::text(std::to_string(r.body.size())); });
    server_.set_failure_log([this](const std::string& what) {
      std::lock_guard l(log_mu_);
      log_.push_back(what);
    });
    port_ = server_.bind();
    loop_ = std::thread([this] {
      loop_id_ = std::this_thread::get_id();
      async::run_main(server_.run());
    });
    ASSERT_TRUE(testkit::wait_for([this] { return answered(get(port_, "/health"), 200); }));
  }
  void TearDown() override {
    fail_from = 0;
    fail_anywhere = false;
    async::post_to_loop([this] { server_.stop(); });
    loop_.join();
  }
  std::vector<std::string> log() {
    std::lock_guard l(log_mu_);
    return log_;
  }

  http::Server server_;
  int port_ = 0;
  std::thread loop_;
  std::atomic<std::thread::id> loop_id_{};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(OutOfMemory, AHandlerOrPoolJobThatRunsOutAnswers500AndTheServerServesOn) {
  for (const char* path : {"/handler", "/pool"}) {
    SCOPED_TRACE(path);
    const std::string reply = get(port_, path);
    EXPECT_TRUE(answered(reply, 500)) << reply;
    EXPECT_NE(body_of(reply).find("bad_alloc"), std::string::npos) << reply;
    EXPECT_TRUE(answered(get(port_, "/health"), 200));
  }
}

// Memory runs out while a body is read, before any handler runs: the request is answered
// 500 {"error": "Out of memory"}, said in the log, and the next request is served.
TEST_F(OutOfMemory, ABodyThatCannotBeHeldIsAnswered500) {
  const std::string body(8 << 20, 'x');
  fail_thread = loop_id_.load();
  fail_from = 1 << 20;
  const std::string reply = send_request(port_, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  fail_from = 0;
  EXPECT_GT(failures.load(), 0);
  EXPECT_TRUE(answered(reply, 500)) << reply.substr(0, 200);
  EXPECT_EQ(body_of(reply), "{\"error\": \"Out of memory\"}");
  auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("bad_alloc"), std::string::npos) << lines[0];
  EXPECT_EQ(body_of(send_request(port_, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")),
            "5");
}

std::string post(int port, const std::string& path, const std::string& body, const std::string& type = "text/plain") {
  return send_request(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// [0,0,...] of `n` items.
std::string zeros(int n) {
  std::string t = "[";
  for (int i = 0; i < n; ++i) t += i ? ",0" : "0";
  return t + "]";
}

// Memory runs out while a body is parsed, on the loop (a small body) or on the worker pool (a
// large one), and stays out while the half-built value is torn down: a 500 like any
// handler's failure, never a 400 for the body, and the same body is read whole next time.
TEST_F(OutOfMemory, ABodyWhoseValueCannotBeBuiltIsAnswered500) {
  const struct {
    int items;
    std::size_t fail_from;  // above the body's own size: only the value's buffers fail
    bool anywhere;          // the pool's threads too
  } cases[] = {{30'000, 256u << 10, false}, {1'000'000, 8u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    const std::string body = zeros(c.items);
    failures = 0;
    fail_thread = loop_id_.load();
    fail_anywhere = c.anywhere;
    fail_from = c.fail_from;
    const std::string reply = post(port_, "/items", body);
    fail_from = 0;
    fail_anywhere = false;
    EXPECT_GT(failures.load(), 0);
    EXPECT_TRUE(answered(reply, 500)) << reply.substr(0, 300);
    EXPECT_NE(body_of(reply).find("bad_alloc"), std::string::npos) << reply.substr(0, 300);
    EXPECT_EQ(body_of(post(port_, "/items", body)), std::to_string(c.items));
  }
}

// A body is parsed only for the route it goes to: one for a path without a route is
// answered 404 with no value built, whatever its size and type.
TEST_F(OutOfMemory, ABodyForAPathWithoutARouteIsNotParsed) {
  std::string empties = "[";  // 3 MB of text, a million values
  for (int i = 0; i < 1'000'000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";
  for (const char* type : {"application/json", "text/plain"}) {
    SCOPED_TRACE(type);
    const long before = allocations;
    const std::string reply = post(port_, "/nowhere", empties, type);
    EXPECT_TRUE(answered(reply, 404)) << reply.substr(0, 300);
    EXPECT_LT(allocations - before, 10'000);
  }
}

// The loop's first allocation for a new client fails (the connection's own record): that
// connection is lost, but the server keeps taking the next ones, and says so in the log.
TEST_F(OutOfMemory, ConnectionsAreTakenOnAgainOnceMemoryIsBack) {
  failures = 0;
  fail_thread = loop_id_.load();
  fail_next = 1;
  EXPECT_EQ(get(port_, "/health"), "");
  fail_next = 0;
  EXPECT_EQ(failures.load(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answered(get(port_, "/health"), 200)) << i;
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "A connection could not be taken on: std::bad_alloc");
}

}  // namespace
