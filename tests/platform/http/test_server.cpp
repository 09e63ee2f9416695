// The server over real loopback sockets, spoken to with libcurl.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

#include "common/json_text.h"
#include "platform/async/async.h"
#include "platform/async/timeout.h"
#include "platform/http/http.h"
#include "support/net.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using http::Awaitable;
using http::Request;
using http::Response;

namespace {

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
  long connects = -1;
};

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One blocking request; run it on the worker pool so the loop keeps serving.
Reply fetch(CURL* c, const std::string& method, const std::string& url,
            const std::string& body = {}, std::vector<std::string> extra = {}) {
  Reply r;
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // forget the body of an earlier request
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* hl = nullptr;
  extra.push_back("Expect:");
  for (auto& h : extra) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &r.connects);
  curl_slist_free_all(hl);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  return r;
}

struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() { curl_easy_cleanup(h); }
};

// Starts the server, runs `client` and stops the server again.
template <class F>
void serve(http::Server& server, F client) {
  server.bind();
  async::run_main([](http::Server& s, F& body) -> Awaitable<void> {
    auto running = async::spawn(s.run(), "server");
    co_await async::sleep_for(1ms);
    std::exception_ptr err;
    try {
      co_await body();
    } catch (...) {
      err = std::current_exception();
    }
    s.stop();
    co_await running.wait();
    if (err) std::rethrow_exception(err);
    if (running.error()) std::rethrow_exception(running.error());
  }(server, client));
}

std::string base(const http::Server& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// Every worker of the pool kept busy from `hold_all` until `release`, so work the loop hands
// to the pool waits.
struct PoolHold {
  std::atomic<int> busy{0};
  std::atomic<bool> released{false};
  std::vector<async::Task> holders;
  void hold_one() {
    ++busy;
    while (!released) std::this_thread::sleep_for(1ms);
  }
  Awaitable<void> hold_all() {
    const int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    for (int i = 0; i < threads; ++i)
      holders.push_back(async::spawn([](PoolHold& p) -> Awaitable<void> {
        auto fn = [&p] { p.hold_one(); };
        co_await async::run_blocking(fn);
      }(*this)));
    for (int i = 0; i < 60000 && busy < threads; ++i) co_await async::sleep_for(1ms);
    EXPECT_EQ(busy, threads);
  }
  Awaitable<void> release() {
    released = true;
    for (auto& t : holders) co_await t.wait();
    holders.clear();
  }
};

}  // namespace

TEST(Server, SseStreamReadLineByLineWhileOtherRequestsAreServed) {
  http::Server server;
  std::atomic<bool> client_gone{false};
  server.get("/ping", "ping", [](Request&) -> Awaitable<Response> {
    co_return Response::text("pong");
  });
  server.get("/events", "events", [&](Request&) -> Awaitable<Response> {
    co_return Response::sse([&](http::SseWriter& w) -> Awaitable<void> {
      try {
        co_await w.send("retry: 2000\n\n");
        for (int i = 0;; ++i) {
          co_await w.data("\"line " + std::to_string(i) + "\"");
          co_await async::sleep_for(20ms);
          co_await w.comment("keepalive");
        }
      } catch (...) {
        client_gone = true;
        throw;
      }
    });
  });
  server.on_response([](Request&, Response& r) -> Awaitable<void> {
    r.header("X-Content-Type-Options", "nosniff");
    co_return;
  });

  serve(server, [&]() -> Awaitable<void> {
    const std::string url = base(server);
    // The stream client stops after a few lines (its write callback refuses more).
    auto stream = [url]() {
      struct State {
        std::string buf;
        std::vector<std::string> lines;
      } st;
      Curl c;
      curl_easy_setopt(c.h, CURLOPT_URL, (url + "/events").c_str());
      curl_easy_setopt(c.h, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(c.h, CURLOPT_TIMEOUT, 10L);
      std::string headers;
      curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, collect);
      curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &headers);
      curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &st);
      curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION,
                       +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
                         auto* s = static_cast<State*>(ud);
                         s->buf.append(p, sz * n);
                         size_t nl;
                         while ((nl = s->buf.find('\n')) != std::string::npos) {
                           s->lines.push_back(s->buf.substr(0, nl));
                           s->buf.erase(0, nl + 1);
                         }
                         return s->lines.size() >= 12 ? 0 : sz * n;
                       });
      curl_easy_perform(c.h);
      st.lines.insert(st.lines.begin(), headers);
      return st.lines;
    };
    auto others = [url]() {
      Curl c;
      std::vector<std::string> bodies;
      for (int i = 0; i < 5; ++i) {
        bodies.push_back(fetch(c.h, "GET", url + "/ping").body);
        std::this_thread::sleep_for(10ms);
      }
      return bodies;
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto [lines, bodies] =
        co_await (async::run_blocking(stream) && async::run_blocking(others));
    EXPECT_EQ(bodies, std::vector<std::string>(5, "pong"));
    if (lines.size() < 6) {
      ADD_FAILURE() << "stream too short: " << lines.size();
      co_return;
    }
    EXPECT_NE(lines[0].find("text/event-stream"), std::string::npos);
    EXPECT_NE(lines[0].find("nosniff"), std::string::npos);
    EXPECT_EQ(lines[1], "retry: 2000");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "data: \"line 0\"");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], ": keepalive");
    // The handler notices the client has gone at its next wait or write.
    for (int i = 0; i < 100 && !client_gone; ++i) co_await async::sleep_for(10ms);
    EXPECT_TRUE(client_gone);
  });
}

TEST(Server, MixedReplaceStreamSendsParts) {
  http::Server server;
  server.get("/cam", "cam", [](Request&) -> Awaitable<Response> {
    co_return Response::multipart_stream("frame", [](http::MultipartWriter& w) -> Awaitable<void> {
      co_await w.part("image/jpeg", "JPEG1");
      co_await w.part("image/jpeg", "JPEG2");
    });
  });
  serve(server, [&]() -> Awaitable<void> {
    // g++ 12 destroys init-captures of a temporary lambda in a co_await twice: name it.
    auto get = [url = base(server)] {
      Curl c;
      return fetch(c.h, "GET", url + "/cam");
    };
    auto r = co_await async::run_blocking(get);
    EXPECT_NE(r.headers.find("multipart/x-mixed-replace; boundary=frame"), std::string::npos);
    EXPECT_EQ(r.body,
              "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\nJPEG1\r\n"
              "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\nJPEG2\r\n");
  });
}

TEST(Server, SecurityBodyLimitHeadAndKeepAlive) {
  http::ServerOptions opt;
  opt.body_limit = 1000;
  http::Server server(opt);
  server.route("/echo", {"GET", "POST"}, "echo", [](Request& req) -> Awaitable<Response> {
    co_return Response::text("got " + std::to_string(req.body.size()) + " from " +
                             req.remote_addr);
  });
  std::vector<http::AccessLogEntry> log;
  server.set_access_log([&](const http::AccessLogEntry& e) { log.push_back(e); });
  serve(server, [&]() -> Awaitable<void> {
    auto requests = [url = base(server), port = server.port()] {
      Curl c;
      std::vector<Reply> out;
      out.push_back(fetch(c.h, "GET", url + "/echo"));
      out.push_back(fetch(c.h, "GET", url + "/echo"));  // same connection
      out.push_back(fetch(c.h, "GET", url + "/echo", "", {"Host: evil.example"}));
      out.push_back(fetch(c.h, "POST", url + "/echo", "x", {"Origin: http://evil.example"}));
      out.push_back(fetch(c.h, "POST", url + "/echo", "x",
                          {"Origin: http://127.0.0.1:" + std::to_string(port)}));
      out.push_back(fetch(c.h, "POST", url + "/echo", std::string(5000, 'a')));
      out.push_back(fetch(c.h, "HEAD", url + "/echo"));
      out.push_back(fetch(c.h, "GET", url + "/../../etc/passwd"));
      return out;
    };
    auto results = co_await async::run_blocking(requests);
    EXPECT_EQ(results[0].status, 200);
    EXPECT_EQ(results[0].body, "got 0 from 127.0.0.1");
    EXPECT_EQ(results[1].connects, 0);  // reused the kept-alive connection
    EXPECT_EQ(results[2].status, 403);
    EXPECT_EQ(results[3].status, 403);
    EXPECT_EQ(results[4].status, 200);
    EXPECT_EQ(results[4].body, "got 1 from 127.0.0.1");
    EXPECT_EQ(results[5].status, 413);
    EXPECT_NE(results[5].body.find("\"error\""), std::string::npos);
    EXPECT_EQ(results[6].status, 200);
    EXPECT_TRUE(results[6].body.empty());
    EXPECT_NE(results[6].headers.find("Content-Length: 20"), std::string::npos);
    EXPECT_EQ(results[7].status, 404);
    co_return;
  });
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].status, 200);
}

TEST(Server, ListenersRunInOrderAndAFailingOneFailsTheStart) {
  std::vector<std::string> trail;
  {
    http::Server server;
    server.before_start([&]() -> Awaitable<void> {
      trail.push_back("before");
      co_return;
    });
    server.after_start([&]() -> Awaitable<void> {
      trail.push_back("after1");
      co_return;
    });
    server.after_start([&]() -> Awaitable<void> {
      trail.push_back("after2");
      co_return;
    });
    server.after_stop([&]() -> Awaitable<void> {
      trail.push_back("stopped");
      co_return;
    });
    serve(server, [&]() -> Awaitable<void> {
      trail.push_back("serving");
      co_return;
    });
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"before", "after1", "after2", "serving", "stopped"}));

  http::Server failing;
  failing.before_start([]() -> Awaitable<void> {
    throw std::runtime_error("no templates");
    co_return;
  });
  failing.bind();
  EXPECT_THROW(async::run_main(failing.run()), std::runtime_error);
}

TEST(Server, StopLetsAnOpenRequestFinishAndEndsIdleConnections) {
  http::Server server;
  bool entered = false;
  server.get("/slow", "slow", [&entered](Request&) -> Awaitable<Response> {
    entered = true;
    co_await async::sleep_for(100ms);
    co_return Response::text("slow done");
  });
  serve(server, [&]() -> Awaitable<void> {
    // An idle keep-alive connection that never sends a request.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    Reply slow;
    auto request = [&]() -> Awaitable<void> {
      auto get = [url = base(server)] {
        Curl c;
        return fetch(c.h, "GET", url + "/slow");
      };
      slow = co_await async::run_blocking(get);
    };
    auto inflight = async::spawn(request());
    for (int i = 0; i < 2000 && !entered; ++i) co_await async::sleep_for(5ms);  // the request is open
    EXPECT_TRUE(entered);
    server.stop();
    co_await inflight.wait();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "slow done");
    auto read_eof = [fd] {
      char c;
      return ::recv(fd, &c, 1, 0);
    };
    EXPECT_EQ(co_await async::run_blocking(read_eof), 0);  // closed by the server
    ::close(fd);
  });
}

namespace {

int connect_to(std::uint16_t port) { return testkit::connect_loopback(port, 5); }

// Sends raw bytes and reads until the reply holds `until` (or the server closes).
std::string talk(int fd, const std::string& out, const std::string& until = "\r\n\r\n") {
  if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  while (in.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// True when the server has closed the connection (nothing more to read); false when it
// is still open after `wait_ms`.
bool closed_by_server(int fd, int wait_ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

std::string head_of(std::uint16_t port, const std::string& method, const std::string& path,
                    const std::string& extra = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + extra + "\r\n";
}

}  // namespace

TEST(Server, TransferEncodingOtherThanChunkedIsRefusedAndChunkedIsRead) {
  http::Server server;
  int handled = 0;
  server.route("/echo", {"POST"}, "echo", [&](Request& req) -> Awaitable<Response> {
    ++handled;
    co_return Response::text("got " + req.body);
  });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      std::vector<std::string> out;
      for (std::string te : {"gzip", "gzip, chunked", "identity", "chunked"}) {
        int fd = connect_to(port);
        out.push_back(talk(
            fd,
            head_of(port, "POST", "/echo", "Transfer-Encoding: " + te + "\r\n") +
                "3\r\nabc\r\n0\r\n\r\n",
            te == "chunked" ? "got abc" : "\r\n\r\n"));
        ::close(fd);
      }
      return out;
    };
    auto replies = co_await async::run_blocking(run);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(replies[i].rfind("HTTP/1.1 501", 0), 0u) << replies[i];
    }
    EXPECT_EQ(replies[3].rfind("HTTP/1.1 200", 0), 0u) << replies[3];
    EXPECT_EQ(handled, 1);
  });
}

TEST(Server, ConnectionStreamAndBufferedByteCapsAnswer503AndFreeUp) {
  http::ServerOptions opt;
  opt.max_connections = 3;
  opt.max_streams = 1;
  opt.max_buffered_bytes = 1000;
  http::Server server(opt);
  server.route("/echo", {"GET", "POST"}, "echo", [](Request& req) -> Awaitable<Response> {
    co_return Response::text("got " + std::to_string(req.body.size()));
  });
  server.get("/events", "events", [](Request&) -> Awaitable<Response> {
    co_return Response::sse([](http::SseWriter& w) -> Awaitable<void> {
      co_await w.send("retry: 2000\n\n");
      for (;;) co_await async::sleep_for(10ms);
    });
  });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      std::vector<std::string> out;
      // One stream is allowed, a second is refused while the first is open.
      int s1 = connect_to(port);
      out.push_back(talk(s1, head_of(port, "GET", "/events"), "retry"));
      int s2 = connect_to(port);
      out.push_back(talk(s2, head_of(port, "GET", "/events")));
      ::close(s2);
      // Two idle connections plus the stream fill the connection cap; a fourth client is
      // served all the same, and the connection idle for longest makes room for it.
      std::this_thread::sleep_for(50ms);
      int idle1 = connect_to(port);
      int idle2 = connect_to(port);
      std::this_thread::sleep_for(50ms);
      int over = connect_to(port);
      out.push_back(over < 0 ? "" : talk(over, head_of(port, "GET", "/echo"), "got 0"));
      out.push_back(closed_by_server(idle1) ? "closed" : "open");
      // An upload past the byte budget is refused before its body is read; one within it
      // (on a connection that is already open) is served.
      out.push_back(talk(idle2, head_of(port, "POST", "/echo", "Content-Length: 1001\r\n")));
      out.push_back(talk(over, head_of(port, "POST", "/echo", "Content-Length: 900\r\n") +
                                   std::string(900, 'x'),
                         "got 900"));
      // A chunked upload is counted as it arrives.
      ::close(idle1);
      ::close(idle2);
      ::close(s1);
      std::this_thread::sleep_for(50ms);
      int ch = connect_to(port);
      std::string chunk(600, 'y');
      out.push_back(talk(ch, head_of(port, "POST", "/echo", "Transfer-Encoding: chunked\r\n") +
                                     "258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
      ::close(ch);
      // Everything freed: a stream opens again.
      int s3 = connect_to(port);
      out.push_back(talk(s3, head_of(port, "GET", "/events"), "retry"));
      ::close(s3);
      ::close(over);
      return out;
    };
    auto r = co_await async::run_blocking(run);
    if (r.size() != 8u) {
      ADD_FAILURE() << r.size();
      co_return;
    }
    EXPECT_NE(r[0].find("retry: 2000"), std::string::npos) << r[0];
    EXPECT_EQ(r[1].rfind("HTTP/1.1 503", 0), 0u) << r[1];
    EXPECT_NE(r[2].find("got 0"), std::string::npos) << r[2];
    EXPECT_EQ(r[3], "closed");
    EXPECT_EQ(r[4].rfind("HTTP/1.1 503", 0), 0u) << r[4];
    EXPECT_NE(r[5].find("got 900"), std::string::npos) << r[5];
    EXPECT_EQ(r[6].rfind("HTTP/1.1 503", 0), 0u) << r[6];
    EXPECT_NE(r[7].find("retry: 2000"), std::string::npos) << r[7];
  });
}

// The value parsed from a body counts against the request byte budget as it is built,
// whatever the body's type: a value that would pass the budget alone is refused with 413 as
// it is built, one that finds the budget held by another body with 503, and its share is
// given back (a body of most of the budget goes through next).
TEST(Server, ParsedBodiesCountTheirValueAgainstTheByteBudget) {
  http::ServerOptions opt;
  opt.max_buffered_bytes = 16u << 20;
  http::Server server(opt);
  server.route("/echo", {"POST"}, "echo", [](Request& req) -> Awaitable<Response> {
    if (req.content_type() == "application/octet-stream") co_return Response::text("bytes " + std::to_string(req.body.size()));
    co_return Response::text("items " + std::to_string(req.json().size()));
  });
  std::string empties = "[";  // 1.5 MB of text, about 30 MB built
  for (int i = 0; i < 500'000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";
  const std::string fits_alone = empties.substr(0, 600'000) + "]";  // about 14 MB at its peak
  const struct {
    std::string body;
    std::string type;
    std::string reply;
    bool held = false;  // another body holds 12 MiB of the budget meanwhile
  } cases[] = {
      {"{\"v\": \"" + std::string(400 * 1024, 'x') + "\"}", "application/json", "items 1"},
      {fits_alone, "text/plain", "items 200000"},
      {fits_alone, "text/plain", "503", true},
      {empties.substr(0, 60'000) + "]", "text/plain", "items 20000"},  // parsed on the loop
      {empties, "text/plain", "413"},
      {empties, "application/json", "413"},
      {empties, "", "413"},
      {std::string(15u << 20, 'x'), "application/octet-stream", "bytes 15728640"},
  };
  serve(server, [&]() -> Awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.type + " " + std::to_string(c.body.size()));
      auto run = [&, port = server.port()] {
        int holder = -1;
        if (c.held) {
          holder = connect_to(port);
          (void)talk(holder, head_of(port, "POST", "/echo", "Content-Length: 12582912\r\n") + "x", "");
          std::this_thread::sleep_for(200ms);  // its head is read and its length reserved
        }
        int fd = connect_to(port);
        std::string reply = talk(fd, head_of(port, "POST", "/echo", (c.type.empty() ? "" : "Content-Type: " + c.type + "\r\n") +
                                                                  "Connection: close\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n") + c.body,
                                 "\r\n\r\n");
        reply += talk(fd, "", "<until closed>");
        ::close(fd);
        if (holder >= 0) ::close(holder);
        return reply;
      };
      const std::string r = co_await async::run_blocking(run);
      if (c.reply == "503") {
        EXPECT_EQ(r.rfind("HTTP/1.1 503", 0), 0u) << r.substr(0, 300);
        EXPECT_NE(r.find("Retry-After: 1"), std::string::npos) << r;
        EXPECT_NE(r.find("{\"error\": \"Server busy: too many request bytes in flight\"}"), std::string::npos) << r;
      } else if (c.reply == "413") {
        EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r.substr(0, 300);
        EXPECT_NE(r.find("Failed when parsing body as json: JSON value would take more memory than it may"), std::string::npos) << r;
      } else {
        EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r.substr(0, 300);
        EXPECT_NE(r.find("\r\n\r\n" + c.reply), std::string::npos) << r.substr(0, 300);
      }
    }
  });
}

// A route's own cap on its body: a body declared longer is answered 413 with the route's
// message before it is sent, one that comes in chunks once it passes the cap; a body past the
// cap is never parsed, whatever its type, and its handler does not run.
TEST(Server, ARoutesBodyCapIsCheckedBeforeTheBodyIsReadOrParsed) {
  http::Server server;
  int handled = 0;
  http::Group g("g", "/api");
  g.post("/state", "state", [&](Request& req) -> Awaitable<Response> {
    ++handled;
    co_return Response::text(std::to_string(req.json().size()));
  }, http::BodyCap{1u << 20, "State too large (limit 1 MiB)"});
  server.add_group(std::move(g));
  std::string empties = "[";  // 1.5 MB
  for (int i = 0; i < 500'000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";
  // Without a socket: the body is there, and the cap comes before the parse.
  async::run_main([&]() -> Awaitable<void> {
    for (const char* type : {"text/plain", "application/json"}) {
      Request req;
      req.method = "POST";
      req.path = req.raw_path = "/api/state";
      req.headers.set("Host", "127.0.0.1:" + std::to_string(server.port()));
      req.headers.set("Content-Type", type);
      req.body = empties;
      json_text::ByteCap budget(SIZE_MAX);
      req.json_budget = &budget;
      const Response r = co_await server.dispatch(req);
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(r.body, "{\"error\": \"State too large (limit 1 MiB)\"}");
      EXPECT_EQ(budget.taken(), 0u);
    }
  }());
  EXPECT_EQ(handled, 0);
  serve(server, [&]() -> Awaitable<void> {
    auto run = [&, port = server.port()] {
      std::vector<std::string> out;
      int fd = connect_to(port);  // only the head: the reply comes without the body
      out.push_back(talk(fd, head_of(port, "POST", "/api/state", "Content-Length: 8388608\r\n"), "}"));
      ::close(fd);
      fd = connect_to(port);
      std::string chunked = head_of(port, "POST", "/api/state", "Transfer-Encoding: chunked\r\n");
      for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
      out.push_back(talk(fd, chunked, "}"));
      ::close(fd);
      fd = connect_to(port);
      const std::string fits = empties.substr(0, 30'000) + "]";
      out.push_back(talk(fd, head_of(port, "POST", "/api/state", "Content-Length: " + std::to_string(fits.size()) + "\r\n") + fits,
                         "\r\n\r\n10000"));
      ::close(fd);
      return out;
    };
    const auto r = co_await async::run_blocking(run);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(r[i].rfind("HTTP/1.1 413", 0), 0u) << r[i];
      EXPECT_NE(r[i].find("{\"error\": \"State too large (limit 1 MiB)\"}"), std::string::npos) << r[i];
    }
    EXPECT_EQ(r[2].rfind("HTTP/1.1 200", 0), 0u) << r[2];
  });
  EXPECT_EQ(handled, 1);
}

TEST(Server, ManyIdleSocketsOfOneClientDoNotLockOutTheNextRequest) {
  http::ServerOptions opt;
  opt.max_connections = 8;
  http::Server server(opt);
  bool release = false;
  server.get("/health", "health", [](Request&) -> Awaitable<Response> { co_return Response::text("OK"); });
  server.get("/hold", "hold", [&](Request&) -> Awaitable<Response> {
    while (!release) co_await async::sleep_for(5ms);
    co_return Response::text("held");
  });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      std::vector<std::string> out;
      // A client holds far more idle sockets than the cap allows, reopening them.
      std::vector<int> idle;
      for (int i = 0; i < 30; ++i) idle.push_back(connect_to(port));
      std::this_thread::sleep_for(50ms);
      for (int round = 0; round < 3; ++round) {
        int fd = connect_to(port);
        out.push_back(talk(fd, head_of(port, "GET", "/health"), "OK"));
        ::close(fd);
      }
      std::this_thread::sleep_for(200ms);
      int still_open = 0;
      for (int fd : idle) {
        // Refused (a 503, then the end) or closed to make room, or still reading a body.
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        still_open += n < 0 ? 1 : 0;
        ::close(fd);
      }
      out.push_back(std::to_string(still_open));
      return out;
    };
    auto r = co_await async::run_blocking(run);
    if (r.size() != 4u) {
      ADD_FAILURE() << r.size();
      co_return;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i].rfind("HTTP/1.1 200", 0), 0u) << r[i];
    EXPECT_LE(std::stoi(r[3]), 8);

    // Connections that are being answered are never dropped: past the cap, 503.
    auto busy = [port = server.port()] {
      std::vector<int> held;
      for (int i = 0; i < 8; ++i) {
        held.push_back(connect_to(port));
        std::string h = head_of(port, "GET", "/hold");
        (void)::send(held.back(), h.data(), h.size(), MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(100ms);
      int fd = connect_to(port);
      std::string refused = fd < 0 ? "" : talk(fd, head_of(port, "GET", "/health"));
      if (fd >= 0) ::close(fd);
      return std::make_pair(held, refused);
    };
    auto [held, refused] = co_await async::run_blocking(busy);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    release = true;
    auto finish = [held = held] {
      std::vector<std::string> out;
      for (int fd : held) {
        out.push_back(talk(fd, "", "held"));
        ::close(fd);
      }
      return out;
    };
    for (const auto& reply : co_await async::run_blocking(finish))
      EXPECT_NE(reply.find("held"), std::string::npos) << reply;
  });
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBodyOrRefusedAtOnce) {
  http::ServerOptions opt;
  opt.body_limit = 1000;
  opt.max_buffered_bytes = 900;
  http::Server server(opt);
  server.route("/echo", {"GET", "POST"}, "echo", [](Request& req) -> Awaitable<Response> {
    co_return Response::text("got " + req.body);
  });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      std::vector<std::string> out;
      const std::string expect = "Expect: 100-continue\r\n";
      // Accepted: "100 Continue" comes before the client sends the body.
      int fd = connect_to(port);
      out.push_back(talk(fd, head_of(port, "POST", "/echo", expect + "Content-Length: 5\r\n")));
      out.push_back(talk(fd, "hello", "got hello"));
      ::close(fd);
      // Refused: the final status comes at once, without the body ever being sent.
      const std::string p = std::to_string(port);
      for (std::string extra : std::vector<std::string>{"Content-Length: 5000\r\n",                                   // 413
                                "Content-Length: 950\r\n",                                    // 503
                                "Content-Length: 5\r\nOrigin: http://evil.example\r\n",     // 403
                                "Content-Length: 5\r\nHost: 127.0.0.1:" + p + "\r\n"}) {    // 400
        fd = connect_to(port);
        out.push_back(talk(fd, head_of(port, "POST", "/echo", expect + extra)));
        ::close(fd);
      }
      fd = connect_to(port);
      out.push_back(talk(fd, "POST /echo HTTP/1.1\r\nHost: evil.example\r\n" + expect +
                                 "Content-Length: 5\r\n\r\n"));
      ::close(fd);
      // A second Host header is refused on any request.
      fd = connect_to(port);
      out.push_back(talk(fd, head_of(port, "GET", "/echo", "Host: evil.example\r\n")));
      ::close(fd);
      return out;
    };
    auto r = co_await async::run_blocking(run);
    if (r.size() != 8u) {
      ADD_FAILURE() << r.size();
      co_return;
    }
    EXPECT_EQ(r[0], "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_NE(r[1].find("got hello"), std::string::npos) << r[1];
    const char* want[] = {"HTTP/1.1 413", "HTTP/1.1 503", "HTTP/1.1 403", "HTTP/1.1 400", "HTTP/1.1 403",
                          "HTTP/1.1 400"};
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r[2 + i].rfind(want[i], 0), 0u) << r[2 + i];
      EXPECT_EQ(r[2 + i].find("100 Continue"), std::string::npos) << r[2 + i];
    }
  });
}

TEST(Server, LargeBodiesAreReadInLargeBlocks) {
  http::Server server;
  server.route("/up", {"POST"}, "up", [](Request& req) -> Awaitable<Response> {
    co_return Response::text(std::to_string(req.body.size()));
  });
  std::vector<http::AccessLogEntry> log;
  server.set_access_log([&](const http::AccessLogEntry& e) { log.push_back(e); });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      const std::size_t size = 1430000;
      int fd = connect_to(port);
      std::string reply = talk(fd, head_of(port, "POST", "/up", "Content-Length: " + std::to_string(size) + "\r\n") +
                                       std::string(size, 'b'),
                               "1430000");
      ::close(fd);
      return reply;
    };
    std::string reply = co_await async::run_blocking(run);
    EXPECT_NE(reply.find("1430000"), std::string::npos) << reply;
  });
  ASSERT_EQ(log.size(), 1u);
  // Reads of 512 bytes would take 2,793 of them.
  EXPECT_LT(log[0].reads, 400u);
}

TEST(Server, LargeJsonBodiesAndRepliesAreHandledOffTheLoop) {
  http::Server server;
  server.route("/big", {"POST"}, "big", [](Request& req) -> Awaitable<Response> {
    const Json& in = req.json();  // parsed before the handler, on the pool
    Json out = {{"items", in.size()}, {"echo", in}};
    co_return co_await Response::json_off_loop(std::move(out), 201);
  });
  serve(server, [&]() -> Awaitable<void> {
    Json arr = Json::array();
    for (int i = 0; i < 40000; ++i) arr.push_back("item " + std::to_string(i));
    auto run = [url = base(server), body = arr.dump()] {
      Curl c;
      std::vector<Reply> out;
      out.push_back(fetch(c.h, "POST", url + "/big", body, {"Content-Type: application/json"}));
      out.push_back(fetch(c.h, "POST", url + "/big", body.substr(0, body.size() - 1),
                          {"Content-Type: application/json"}));
      // Past the reader's depth: refused on the pool, before a value is built.
      const std::string deep = std::string(33, '[') + "\"" + std::string(300000, 'x') + "\"" + std::string(33, ']');
      out.push_back(fetch(c.h, "POST", url + "/big", deep, {"Content-Type: application/json"}));
      return out;
    };
    auto r = co_await async::run_blocking(run);
    EXPECT_EQ(r[0].status, 201);
    EXPECT_EQ(r[0].body, json_text::dumps(Json{{"items", 40000}, {"echo", arr}}));
    EXPECT_NE(r[0].headers.find("application/json"), std::string::npos);
    EXPECT_EQ(r[1].status, 400);
    EXPECT_EQ(r[1].body, "{\"error\": \"Failed when parsing body as json\"}");
    EXPECT_EQ(r[2].status, 400);
    EXPECT_EQ(r[2].body, "{\"error\": \"Failed when parsing body as json: JSON nested more than 32 deep\"}");
  });
}

// A large body that may hold JSON is parsed on the worker pool before its handler runs,
// whatever its Content-Type: with every pool thread held, /health is answered while the
// body waits for its parse, and its handler has not run yet.
TEST(Server, LargeBodiesOfAnyTypeAreParsedOffTheLoop) {
  http::Server server;
  std::atomic<bool> arrived{false}, handled{false};
  server.on_request([&](Request& req) -> Awaitable<std::optional<Response>> {
    if (req.path == "/state") arrived = true;
    co_return std::nullopt;
  });
  server.route("/state", {"POST"}, "state", [&](Request& req) -> Awaitable<Response> {
    handled = true;
    co_return Response::text(std::to_string(req.json().size()));
  });
  server.route("/health", {"GET"}, "health", [](Request&) -> Awaitable<Response> { co_return Response::text("ok"); });
  auto object_of = [](int keys) {  // {"k0": 0, ...}
    std::string t = "{";
    for (int i = 0; i < keys; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return t + "}";
  };
  const struct {
    const char* type;
    int keys;
  } cases[] = {{"Content-Type: text/plain", 100'000}, {"Content-Type: application/json", 10'000}, {"Content-Type:", 100'000}};
  serve(server, [&]() -> Awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.type);
      const std::string body = "\n " + object_of(c.keys);
      EXPECT_GT(body.size(), http::kLoopJsonBytes);
      arrived = handled = false;
      PoolHold pool;
      co_await pool.hold_all();
      Reply state, health;
      std::atomic<bool> state_done{false}, health_done{false};
      std::thread poster([&, url = base(server)] {
        Curl curl;
        state = fetch(curl.h, "POST", url + "/state", body, {c.type});
        state_done = true;
      });
      for (int i = 0; i < 60000 && !arrived; ++i) co_await async::sleep_for(1ms);
      std::thread getter([&, url = base(server)] {
        Curl curl;
        health = fetch(curl.h, "GET", url + "/health");
        health_done = true;
      });
      for (int i = 0; i < 60000 && !health_done; ++i) co_await async::sleep_for(1ms);
      EXPECT_TRUE(arrived);
      EXPECT_EQ(health.status, 200);
      EXPECT_FALSE(handled);  // still waiting for the pool
      co_await pool.release();
      for (int i = 0; i < 60000 && !state_done; ++i) co_await async::sleep_for(1ms);
      poster.join();
      getter.join();
      EXPECT_EQ(state.status, 200);
      EXPECT_EQ(state.body, std::to_string(c.keys));
    }
  });
}

// A large body that cannot be JSON (a form, a file) is not parsed ahead of its handler.
TEST(Server, LargeBodiesThatCannotBeJsonAreLeftToTheirHandler) {
  const std::string filler(http::kLoopJsonBytes, 'x');
  const struct {
    std::string body;
    bool due;
  } cases[] = {
      {"--boundary\r\n" + filler, false},
      {"PK\x03\x04" + filler, false},
      {"<svg>" + filler, false},
      {"{" + filler, true},
      {" \n[" + filler, true},
      {"-1" + filler, true},
      {"-Infinity" + filler, true},
      {std::string(8192, ' ') + "<" + filler, true},
      {"{\"a\": 1}", false},  // small: parsed where it is asked for
  };
  for (const auto& c : cases) {
    Request req;
    req.body = c.body;
    EXPECT_EQ(req.json_due_off_loop(), c.due) << c.body.substr(0, 12);
  }
  Request done;
  done.body = "[" + filler + "]";
  EXPECT_THROW((void)done.json(), http::HttpError);
  EXPECT_FALSE(done.json_due_off_loop());
}

// A stop that reaches the loop before run() has started (a server torn down right after it
// was made), or while its start-up listeners still run, ends that run; so does one asked
// for between two runs. Each run is given a generous deadline so a lost stop fails the
// test instead of hanging it.
TEST(Server, StopBeforeOrDuringStartUpEndsRun) {
  auto ends = [](http::Server& s) {
    return async::run_main_value(async::try_with_timeout(s.run(), 60s));
  };
  {
    http::Server server;
    server.bind();
    async::post_to_loop([&] { server.stop(); });  // queued ahead of run()
    EXPECT_TRUE(ends(server));
    EXPECT_FALSE(server.running());
    server.stop();  // between runs
    EXPECT_TRUE(ends(server));
  }
  {
    http::Server server;
    int after_start = 0;
    server.before_start([&]() -> Awaitable<void> {
      server.stop();
      co_await async::sleep_for(1ms);
    });
    server.after_start([&]() -> Awaitable<void> {
      ++after_start;
      co_return;
    });
    EXPECT_TRUE(ends(server));
    EXPECT_EQ(after_start, 1);  // the start-up completes, then the stop takes effect
  }
}

// The keep-alive time-out ends a connection that sends nothing, one whose request head
// stalls half-way (without a reply: there is no request to answer) and one that waits
// after a reply, while a connection in use is served.
TEST(Server, KeepAliveTimeOutClosesStalledConnections) {
  http::Server server;
  server.options().keep_alive_timeout = 100ms;
  server.get("/ping", "ping", [](Request&) -> Awaitable<Response> { co_return Response::text("pong"); });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      int silent = connect_to(port), stalled = connect_to(port), served = connect_to(port);
      (void)::send(stalled, "GET /ping HTTP/1.1\r\nHo", 22, MSG_NOSIGNAL);
      std::string reply = talk(served, head_of(port, "GET", "/ping"), "pong");
      std::vector<bool> closed{closed_by_server(silent, 30000), closed_by_server(stalled, 30000),
                               closed_by_server(served, 30000)};
      for (int fd : {silent, stalled, served}) ::close(fd);
      return std::make_pair(reply, closed);
    };
    auto [reply, closed] = co_await async::run_blocking(run);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(closed, (std::vector<bool>{true, true, true}));
  });
}

namespace {

// Reads until the server closes the connection (or a read waits 5 s).
std::string read_all(int fd) {
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// Sends a request and waits until the first bytes of the reply have arrived, then leaves
// them unread: a client that never reads. Its receive buffer is a few KiB, so however
// large the system lets socket buffers grow, the server cannot finish writing a reply of
// megabytes to it.
int request_unread(std::uint16_t port, const std::string& path) {
  int fd = testkit::connect_loopback(port, 30, "127.0.0.1", 8 * 1024);
  std::string h = head_of(port, "GET", path);
  (void)::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
  char c;
  (void)::recv(fd, &c, 1, MSG_PEEK);
  return fd;
}

// One request on a connection of its own, the reply read until the server closes it.
std::string fetch_closed(std::uint16_t port, const std::string& path) {
  int fd = connect_to(port);
  std::string h = head_of(port, "GET", path, "Connection: close\r\n");
  (void)::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

}  // namespace

// Replies waiting for clients that do not read hold memory until the write time-out: their
// bytes count against a budget and a reply past it is a 503, while small replies and files
// (sent from disk in blocks) go on; a client that leaves gives its share back.
TEST(Server, ReplyBytesHeldForClientsThatDoNotReadAreBounded) {
  http::ServerOptions opt;
  opt.max_reply_bytes = 40u << 20;
  http::Server server(opt);
  testkit::TempDir dir("tv-http-files-");
  std::filesystem::create_directories(dir / "site");
  std::string file(3 * 128 * 1024 * 40 + 17, '\0');  // not a whole number of blocks
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + (i * 7919) % 26);
  {
    std::ofstream out(dir / "site" / "big.bin", std::ios::binary);
    out << file;
  }
  server.add_static("/site", dir / "site", "site");
  server.get("/big", "big", [](Request&) -> Awaitable<Response> {
    co_return Response::bytes(std::string(16u << 20, 'r'), "application/octet-stream");
  });
  server.get("/health", "health", [](Request&) -> Awaitable<Response> { co_return Response::text("OK"); });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      std::vector<std::string> out;
      // Two replies of 16 MiB wait for readers: 32 of the 40 MiB.
      int hold1 = request_unread(port, "/big"), hold2 = request_unread(port, "/big");
      int fd = connect_to(port);
      out.push_back(talk(fd, head_of(port, "GET", "/big")));
      ::close(fd);
      fd = connect_to(port);
      out.push_back(talk(fd, head_of(port, "GET", "/health"), "OK"));
      ::close(fd);
      // Files take nothing of the budget: three readers that stall, one that reads.
      std::vector<int> file_holds;
      for (int i = 0; i < 3; ++i) file_holds.push_back(request_unread(port, "/site/big.bin"));
      out.push_back(fetch_closed(port, "/site/big.bin"));
      // The first client leaves: its share comes back.
      ::close(hold1);
      std::string again;
      for (int tries = 0; tries < 600 && again.rfind("HTTP/1.1 200", 0) != 0; ++tries) {
        if (tries) std::this_thread::sleep_for(50ms);
        again = fetch_closed(port, "/big");
      }
      out.push_back(again);
      for (int f : file_holds) ::close(f);
      ::close(hold2);
      return out;
    };
    auto r = co_await async::run_blocking(run);
    EXPECT_EQ(r[0].rfind("HTTP/1.1 503", 0), 0u) << r[0].substr(0, 200);
    EXPECT_NE(r[0].find("Retry-After"), std::string::npos);
    EXPECT_EQ(r[1].rfind("HTTP/1.1 200", 0), 0u) << r[1].substr(0, 200);
    EXPECT_EQ(r[2].rfind("HTTP/1.1 200", 0), 0u) << r[2].substr(0, 200);
    EXPECT_NE(r[2].find("Content-Length: " + std::to_string(file.size())), std::string::npos);
    EXPECT_TRUE(body_of(r[2]) == file) << body_of(r[2]).size() << " of " << file.size();
    EXPECT_EQ(r[3].rfind("HTTP/1.1 200", 0), 0u) << r[3].substr(0, 200);
    EXPECT_EQ(body_of(r[3]).size(), 16u << 20);
  });
}

// A file made for one reply goes out from disk and is gone afterwards, also when its
// reply sends no body.
TEST(Server, TempFileRepliesAreSentAndRemoved) {
  http::Server server;
  testkit::TempDir dir("tv-http-temp-");
  const std::string bytes(300000, 'e');
  int made = 0;
  server.route("/export", {"GET", "POST"}, "export", [&](Request&) -> Awaitable<Response> {
    auto p = dir / ("export-" + std::to_string(++made) + ".bin");
    std::ofstream(p, std::ios::binary) << bytes;
    co_return Response::temp_file(p, "application/octet-stream");
  });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      std::vector<std::string> out;
      out.push_back(fetch_closed(port, "/export"));
      int fd = connect_to(port);
      out.push_back(talk(fd, head_of(port, "HEAD", "/export")));
      ::close(fd);
      return out;
    };
    auto r = co_await async::run_blocking(run);
    EXPECT_EQ(r[0].rfind("HTTP/1.1 200", 0), 0u) << r[0].substr(0, 200);
    EXPECT_TRUE(body_of(r[0]) == bytes) << body_of(r[0]).size();
    EXPECT_NE(r[1].find("Content-Length: 300000"), std::string::npos) << r[1];
    EXPECT_EQ(r[1].find("Last-Modified"), std::string::npos) << r[1];
  });
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A body that arrives below the minimum rate is answered 408 once its grace is over, and
// at the connection cap a trickling body makes room for the next client, while a body
// that keeps up is read whole.
TEST(Server, BodiesBelowTheMinimumRateEndAndMakeRoomAtTheCap) {
  auto echo_server = [](std::chrono::milliseconds grace) {
    http::ServerOptions opt;
    opt.min_body_rate = 100000;
    opt.body_rate_grace = grace;
    opt.body_rate_window = 300ms;
    auto server = std::make_unique<http::Server>(opt);
    server->route("/echo", {"POST"}, "echo", [](Request& req) -> Awaitable<Response> {
      co_return Response::text("got " + std::to_string(req.body.size()));
    });
    return server;
  };
  // A short grace, so the stalled body is ended soon.
  auto strict = echo_server(300ms);
  serve(*strict, [&]() -> Awaitable<void> {
    auto run = [port = strict->port()] {
      std::vector<std::string> out;
      int slow = connect_to(port);
      out.push_back(talk(slow, head_of(port, "POST", "/echo", "Content-Length: 100000\r\n") + "0123456789"));
      out.push_back(closed_by_server(slow, 30000) ? "closed" : "open");
      ::close(slow);
      return out;
    };
    auto r = co_await async::run_blocking(run);
    EXPECT_EQ(r[0].rfind("HTTP/1.1 408", 0), 0u) << r[0];
    EXPECT_EQ(r[1], "closed");
  });
  // The same rate with a grace that a busy machine's client thread meets for sure.
  auto lenient = echo_server(10s);
  serve(*lenient, [&]() -> Awaitable<void> {
    auto run = [port = lenient->port()] {
      int fast = testkit::connect_loopback(port, 30);
      std::string reply = talk(fast, head_of(port, "POST", "/echo", "Content-Length: 2000000\r\n") +
                                         std::string(2000000, 'f'),
                               "got 2000000");
      ::close(fast);
      return reply;
    };
    auto r = co_await async::run_blocking(run);
    EXPECT_NE(r.find("got 2000000"), std::string::npos) << r.substr(0, 200);
  });

  http::ServerOptions capped;
  capped.max_connections = 4;
  capped.body_rate_grace = 200ms;
  capped.body_rate_window = 60s;  // no 408 here: only the cap ends them
  http::Server server2(capped);
  server2.route("/echo", {"POST"}, "echo", [](Request& req) -> Awaitable<Response> {
    co_return Response::text("got " + std::to_string(req.body.size()));
  });
  server2.get("/health", "health", [](Request&) -> Awaitable<Response> { co_return Response::text("OK"); });
  serve(server2, [&]() -> Awaitable<void> {
    auto run = [port = server2.port()] {
      std::vector<int> trickle;
      for (int i = 0; i < 12; ++i) {
        int fd = connect_to(port);
        std::string h = head_of(port, "POST", "/echo", "Content-Length: 100000\r\n") + "x";
        (void)::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        trickle.push_back(fd);
      }
      std::vector<std::string> out;
      // Once the bodies are past their grace, each new client makes room.
      for (int i = 0; i < 3; ++i) {
        std::string got;
        for (int tries = 0; tries < 600 && got.rfind("HTTP/1.1 200", 0) != 0; ++tries) {
          if (tries) std::this_thread::sleep_for(50ms);
          got = fetch_closed(port, "/health");
        }
        out.push_back(got);
      }
      int still_open = 0;
      for (int fd : trickle) {
        // Refused (a 503, then the end) or closed to make room, or still reading a body.
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        still_open += n < 0 ? 1 : 0;
        ::close(fd);
      }
      out.push_back(std::to_string(still_open));
      return out;
    };
    auto r = co_await async::run_blocking(run);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i].rfind("HTTP/1.1 200", 0), 0u) << r[i];
    EXPECT_LE(std::stoi(r[3]), 4);
  });
}

// A streamed reply that its client does not read stalls once the socket buffers are full;
// past the write deadline the stream is dropped and its slot serves the next client.
TEST(Server, StreamsNobodyReadsAreDroppedAtTheWriteDeadline) {
  http::ServerOptions opt;
  opt.max_streams = 1;
  opt.stream_write_timeout = 200ms;
  http::Server server(opt);
  int gone = 0;
  server.get("/frames", "frames", [&](Request&) -> Awaitable<Response> {
    co_return Response::multipart_stream("frame", [&](http::MultipartWriter& w) -> Awaitable<void> {
      const std::string jpeg(64 * 1024, 'j');
      try {
        for (;;) {
          co_await w.part("image/jpeg", jpeg);
          co_await async::sleep_for(1ms);
        }
      } catch (const http::ClientGone&) {
        ++gone;
        throw;
      }
    });
  });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      int stalled = request_unread(port, "/frames");
      std::string next;
      for (int tries = 0; tries < 600 && next.rfind("HTTP/1.1 200", 0) != 0; ++tries) {
        if (tries) std::this_thread::sleep_for(50ms);
        int fd = connect_to(port);
        next = talk(fd, head_of(port, "GET", "/frames", "Connection: close\r\n"), "--frame");
        ::close(fd);
      }
      // The stalled client's connection was closed (its unread bytes aside).
      pollfd p{stalled, POLLRDHUP, 0};
      bool dropped = ::poll(&p, 1, 30000) > 0;
      ::close(stalled);
      return std::make_pair(next, dropped);
    };
    auto [next, dropped] = co_await async::run_blocking(run);
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next.substr(0, 200);
    EXPECT_TRUE(dropped);
  });
  EXPECT_GE(gone, 1);
}

// Replies the server makes itself (refusals, time-outs, requests it cannot parse) pass the
// response middleware, so they carry the headers every other reply gets; a request with
// two Origin headers is refused like one with two Host headers.
TEST(Server, ServerMadeRepliesPassTheResponseMiddlewareAndTwoOriginsAreRefused) {
  http::ServerOptions opt;
  opt.body_limit = 1000;
  opt.max_buffered_bytes = 900;
  opt.body_rate_grace = 200ms;
  opt.body_rate_window = 200ms;
  http::Server server(opt);
  int handled = 0;
  server.route("/echo", {"GET", "POST"}, "echo", [&](Request&) -> Awaitable<Response> {
    ++handled;
    co_return Response::text("handled");
  });
  server.on_response([](Request&, Response& r) -> Awaitable<void> {
    r.header("X-Frame-Options", "DENY");
    co_return;
  });
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      const std::string p = std::to_string(port);
      const std::string same = "Origin: http://127.0.0.1:" + p + "\r\n";
      std::vector<std::pair<std::string, std::string>> cases = {
          {"HTTP/1.1 413", head_of(port, "POST", "/echo", "Content-Length: 5000\r\n")},
          {"HTTP/1.1 501", head_of(port, "POST", "/echo", "Transfer-Encoding: gzip\r\n") + "0\r\n\r\n"},
          {"HTTP/1.1 400", "NOT HTTP AT ALL\r\n\r\n"},
          {"HTTP/1.1 503", head_of(port, "POST", "/echo", "Content-Length: 950\r\n")},
          {"HTTP/1.1 408", head_of(port, "POST", "/echo", "Content-Length: 500\r\n") + "abc"},
          {"HTTP/1.1 400", head_of(port, "GET", "/echo", same + same)},
          {"HTTP/1.1 400", head_of(port, "POST", "/echo",
                                   same + "Origin: http://evil.example\r\nExpect: 100-continue\r\nContent-Length: 5\r\n")},
      };
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& [want, request] : cases) {
        int fd = connect_to(port);
        out.emplace_back(want, talk(fd, request));
        ::close(fd);
      }
      return out;
    };
    for (const auto& [want, reply] : co_await async::run_blocking(run)) {
      SCOPED_TRACE(want);
      EXPECT_EQ(reply.rfind(want, 0), 0u) << reply;
      EXPECT_NE(reply.find("X-Frame-Options: DENY"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
    }
    EXPECT_EQ(handled, 0);
  });
}

namespace {

// POST /echo answers "got <body size>".
void add_echo(http::Server& server) {
  server.route("/echo", {"POST"}, "echo", [](Request& req) -> Awaitable<Response> {
    co_return Response::text("got " + std::to_string(req.body.size()));
  });
}

// A file of `size` bytes that do not repeat in step with the block size.
std::string write_pattern_file(const std::filesystem::path& p, std::size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::ofstream(p, std::ios::binary) << bytes;
  return bytes;
}

}  // namespace

// A download read steadily, but slower than its size in one write time-out, is sent whole:
// the deadline holds for each block, not for the file.
TEST(Server, FileReadSteadilyOutlastsTheWriteTimeOut) {
  http::ServerOptions opt;
  opt.write_timeout = 500ms;
  http::Server server(opt);
  testkit::TempDir dir("tv-http-steady-");
  std::filesystem::create_directories(dir / "site");
  // Far more than the socket buffers hold, so most of it goes out while the client reads.
  const std::string file = write_pattern_file(dir / "site" / "big.bin", 16u << 20);
  server.add_static("/site", dir / "site", "site");
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      int fd = testkit::connect_loopback(port, 30, "127.0.0.1", 64 * 1024);
      std::string h = head_of(port, "GET", "/site/big.bin", "Connection: close\r\n");
      (void)::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
      // 64 KiB every 10 ms: a block of 128 KiB takes a few reads, the file several seconds.
      std::string in;
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(10ms);
      }
      ::close(fd);
      return in;
    };
    std::string reply = co_await async::run_blocking(run);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    EXPECT_TRUE(body_of(reply) == file) << body_of(reply).size() << " of " << file.size();
  });
}

// File replies do not wait for the worker pool: a download completes while every pool
// thread is taken by other work.
TEST(Server, FileRepliesGoOutWhileThePoolIsBusy) {
  http::Server server;
  testkit::TempDir dir("tv-http-busy-pool-");
  std::filesystem::create_directories(dir / "site");
  const std::string file = write_pattern_file(dir / "site" / "big.bin", 3u << 20);
  server.add_static("/site", dir / "site", "site");
  serve(server, [&]() -> Awaitable<void> {
    PoolHold pool;
    co_await pool.hold_all();
    std::atomic<bool> done{false};
    std::string reply;
    std::thread client([&, port = server.port()] {
      int fd = testkit::connect_loopback(port, 30);
      std::string h = head_of(port, "GET", "/site/big.bin", "Connection: close\r\n");
      (void)::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
      reply = read_all(fd);
      ::close(fd);
      done = true;
    });
    for (int i = 0; i < 60000 && !done; ++i) co_await async::sleep_for(1ms);
    co_await pool.release();
    client.join();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    EXPECT_TRUE(body_of(reply) == file) << body_of(reply).size() << " of " << file.size();
  });
}

// A body sent fast and then stalled earns no credit for what it sent: past its grace it
// must keep bringing bytes, and when the request byte budget is full the stalled bodies
// make room for the next request.
TEST(Server, StalledBodiesGiveWayWhenTheRequestBudgetIsFull) {
  struct Case {
    const char* what;
    std::size_t sent;  // of each stalled body of 3 MiB
    std::chrono::milliseconds window;
  };
  const std::vector<Case> cases = {
      // Two thirds sent at once: without credit it is behind within a window.
      {"sent fast, then stalled", (2u << 20) + 16 * 1024, 4s},
      // No 408 within the test: only closing the stalled bodies makes room.
      {"barely begun, then stalled", 16, 600s},
      // Sent nearly whole in its grace, less than a window's share: what came in the grace
      // earns no credit either, so it is behind as soon as its grace is over.
      {"sent nearly whole in its grace, then stalled", (3u << 20) - 16 * 1024, 600s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::ServerOptions opt;
    opt.max_buffered_bytes = 7u << 20;  // the two stalled bodies hold 6 MiB of it
    opt.body_rate_grace = 200ms;
    opt.body_rate_window = c.window;
    http::Server server(opt);
    add_echo(server);
    serve(server, [&]() -> Awaitable<void> {
      auto run = [port = server.port(), &c] {
        std::vector<int> stalled;
        for (int i = 0; i < 2; ++i) {
          int fd = connect_to(port);
          testkit::send_all(fd, head_of(port, "POST", "/echo", "Content-Length: 3145728\r\n") + std::string(c.sent, 's'));
          stalled.push_back(fd);
        }
        std::string reply;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (reply.find("got 2097152") == std::string::npos && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(50ms);
          int fd = connect_to(port);
          reply = talk(fd, head_of(port, "POST", "/echo", "Content-Length: 2097152\r\n") + std::string(2u << 20, 'n'),
                       "got 2097152");
          ::close(fd);
        }
        // Each was closed to make room, or answered 408 and closed. The second body's grace
        // ends a little later than the first's: requests for the whole budget go on until
        // it is behind too.
        std::vector<bool> ended(stalled.size());
        const auto patience = std::chrono::steady_clock::now() + 30s;
        for (;;) {
          for (std::size_t i = 0; i < stalled.size(); ++i) {
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(stalled[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            ended[i] = ended[i] || n == 0 || errno != EAGAIN;  // the end, or a reset
          }
          if (std::count(ended.begin(), ended.end(), true) == 2 || std::chrono::steady_clock::now() > patience) break;
          int fd = connect_to(port);
          talk(fd, head_of(port, "POST", "/echo", "Content-Length: 7340032\r\nExpect: 100-continue\r\n"));
          ::close(fd);
          std::this_thread::sleep_for(50ms);
        }
        for (int fd : stalled) ::close(fd);
        return std::make_pair(reply, static_cast<int>(std::count(ended.begin(), ended.end(), true)));
      };
      auto [reply, closed] = co_await async::run_blocking(run);
      EXPECT_NE(reply.find("got 2097152"), std::string::npos) << reply.substr(0, 200);
      EXPECT_EQ(closed, 2);
    });
  }
}

// When the request byte budget is full, a body that keeps its rate is not closed to make
// room, between its reads or just after a window began, nor is a body still in its grace:
// the new request is refused and the body is read whole.
TEST(Server, BodiesKeepingTheirRateOrInTheirGraceAreNotClosedForRoom) {
  struct Case {
    const char* what;
    std::chrono::milliseconds grace;
    std::size_t min_rate;
    bool paced;  // else sent at once, half of it, and stalled for a while
  };
  const std::vector<Case> cases = {
      // Five times the rate in small pieces: many windows begin while others want room.
      {"keeping its rate", 200ms, 64 * 1024, true},
      // Far behind a high rate, were the grace not counted.
      {"stalled in its grace", 60s, 64u << 20, false},
  };
  constexpr std::size_t kBody = 1u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::ServerOptions opt;
    opt.max_buffered_bytes = kBody;  // the body holds all of it
    opt.body_rate_grace = c.grace;
    opt.body_rate_window = 1s;
    opt.min_body_rate = c.min_rate;
    http::Server server(opt);
    add_echo(server);
    serve(server, [&]() -> Awaitable<void> {
      auto run = [port = server.port(), &c] {
        int fd = connect_to(port);
        // The server's "100 Continue" says the body holds its share from here.
        std::string cont = talk(fd, head_of(port, "POST", "/echo", "Content-Length: 1048576\r\nExpect: 100-continue\r\n"));
        // The last piece goes once the probes are over: a body read whole gives its share back.
        std::atomic<bool> last{false}, probed{false};
        std::thread sender([&] {
          const std::string piece(8 * 1024, 'b');
          for (std::size_t at = 0; at < kBody; at += piece.size()) {
            if (c.paced) std::this_thread::sleep_for(25ms);
            if (!c.paced && at == kBody / 2) std::this_thread::sleep_for(500ms);
            if (at + piece.size() == kBody) {
              last = true;
              while (!probed) std::this_thread::sleep_for(1ms);
            }
            testkit::send_all(fd, piece);
          }
        });
        int refused = 0, probes = 0;
        while (!last) {
          int p = connect_to(port);
          refused += talk(p, head_of(port, "POST", "/echo", "Content-Length: 10\r\n") + "0123456789").rfind("HTTP/1.1 503", 0) == 0;
          ++probes;
          ::close(p);
          std::this_thread::sleep_for(10ms);
        }
        probed = true;
        sender.join();
        std::string reply = talk(fd, "", "got 1048576");
        ::close(fd);
        return std::make_tuple(cont, refused, probes, reply);
      };
      auto [cont, refused, probes, reply] = co_await async::run_blocking(run);
      EXPECT_NE(cont.find("100 Continue"), std::string::npos) << cont;
      EXPECT_GT(probes, 0);
      EXPECT_EQ(refused, probes);
      EXPECT_NE(reply.find("got 1048576"), std::string::npos) << reply.substr(0, 200);
    });
  }
}

// At the connection cap a body still in its grace is not taken for a slow one: the new
// client is refused and the bodies go on.
TEST(Server, BodiesInTheirGraceAreNotClosedAtTheConnectionCap) {
  http::ServerOptions opt;
  opt.max_connections = 2;
  opt.body_rate_grace = 60s;
  http::Server server(opt);
  add_echo(server);
  serve(server, [&]() -> Awaitable<void> {
    auto run = [port = server.port()] {
      std::vector<int> bodies;
      for (int i = 0; i < 2; ++i) {
        int fd = connect_to(port);
        // The server's "100 Continue" says the body is being read from here.
        talk(fd, head_of(port, "POST", "/echo", "Content-Length: 6\r\nExpect: 100-continue\r\n"));
        testkit::send_all(fd, "abc");
        bodies.push_back(fd);
      }
      std::this_thread::sleep_for(20ms);  // far behind the rate, were the grace not counted
      std::string refused = fetch_closed(port, "/echo");
      std::vector<std::string> finished;
      for (int fd : bodies) {
        finished.push_back(talk(fd, "def", "got 6"));
        ::close(fd);
      }
      return std::make_pair(refused, finished);
    };
    auto [refused, finished] = co_await async::run_blocking(run);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused.substr(0, 200);
    for (const auto& f : finished) EXPECT_NE(f.find("got 6"), std::string::npos) << f;
  });
}
