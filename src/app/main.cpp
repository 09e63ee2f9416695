// Minimal entry point until the application shell lands: serves /health on 127.0.0.1.
#include <cstdio>
#include <exception>

#include "platform/async/async.h"
#include "platform/http/http.h"

int main() {
  try {
    http::ServerOptions opt;
    opt.port = 12121;
    opt.handle_signals = true;
    auto server = std::make_unique<http::Server>(opt);
    try {
      server->bind();
    } catch (const std::exception&) {
      opt.port = 0;  // preferred port taken: any free one
      server = std::make_unique<http::Server>(opt);
      server->bind();
    }
    server->get("/health", "health", [](http::Request&) -> http::Awaitable<http::Response> {
      co_return http::Response::json({{"status", "ok"}});
    });
    server->after_start([]() -> http::Awaitable<void> {
      std::printf("READY\n");
      std::fflush(stdout);
      co_return;
    });
    std::printf("PORT:%u\n", static_cast<unsigned>(server->port()));
    std::fflush(stdout);
    async::run_main(server->run());
    return 0;
  } catch (const std::exception& e) {
    std::printf("ERROR: Backend startup failed: %s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
}
