// A request's stop token: set when the client closes its connection while the handler
// works, left alone while the client waits, sends more bytes or gets its reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "support/net.h"

using namespace std::chrono_literals;
using http::Awaitable;
using http::Request;
using http::Response;

namespace {

int connect_to(std::uint16_t port) { return testkit::connect_loopback(port, 30); }

std::string request_text(std::uint16_t port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Waits on the pool, as long work does, until the token asks or `limit` passed.
struct Work {
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> release{false};
  bool run(const cancel::Token& stop, std::chrono::milliseconds limit) {
    ++started;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !release) {
      if (stop.stop_requested()) {
        ++stopped;
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

bool wait_for(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

TEST(ClientGone, LongWorkSeesTheClientLeave) {
  http::Server server;
  Work work;
  server.get("/work", "work", [&](Request& req) -> Awaitable<Response> {
    auto job = [&work, stop = req.stop] { return work.run(stop, 120s); };
    bool stopped = co_await async::run_blocking(job);
    co_return Response::text(stopped ? "stopped" : "done");
  });
  server.bind();
  const std::uint16_t port = server.port();
  std::thread loop([&] { async::run_main(server.run()); });

  // A client that leaves mid-work: the work is asked to stop.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string req = request_text(port, "/work");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(wait_for([&] { return work.started == 1; }));
  ::close(fd);
  EXPECT_TRUE(wait_for([&] { return work.stopped == 1; }));

  // A client that waits gets its answer, and its token was never set.
  fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(wait_for([&] { return work.started == 2; }));
  std::this_thread::sleep_for(50ms);
  work.release = true;
  std::string in;
  char buf[4096];
  while (in.find("done") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(in.find("200 OK"), std::string::npos) << in;
  EXPECT_NE(in.find("done"), std::string::npos) << in;
  EXPECT_EQ(work.stopped, 1);
  ::close(fd);

  async::post_to_loop([&] { server.stop(); });
  loop.join();
}
