// Requests per second on a trivial JSON route from a loopback keep-alive client.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/async/async.h"
#include "platform/http/http.h"

namespace {

struct Backend {
  http::Server server;
  std::thread loop;

  Backend() {
    server.get("/ping", "ping", [](http::Request&) -> http::Awaitable<http::Response> {
      co_return http::Response::json({{"status", "ok"}});
    });
    server.bind();
    loop = std::thread([this] { async::run_main(server.run()); });
  }
  ~Backend() {
    async::post_to_loop([this] { server.stop(); });
    loop.join();
  }
};

// A blocking keep-alive client on one socket.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    request_ = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~Client() { ::close(fd_); }

  // Sends one request and reads its whole reply; returns the status code.
  int get() {
    if (::send(fd_, request_.data(), request_.size(), 0) < 0) return -1;
    std::string in;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in.append(buf, static_cast<size_t>(n));
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = in.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) return std::stoi(in.substr(9, 3));
    }
  }

 private:
  int fd_ = -1;
  std::string request_;
};

void BM_TrivialRouteKeepAlive(benchmark::State& state) {
  static auto backend = std::make_unique<Backend>();
  Client client(backend->server.port());
  for (auto _ : state) {
    if (client.get() != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrivialRouteKeepAlive)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
