// The client side of the network against loopback peers: a raw TCP listener and the fake
// FluidNC controller (HTTP and WebSocket).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fakes/fluidnc/fake_fluidnc.h"
#include "platform/async/async.h"
#include "platform/net/net.h"

using namespace std::chrono_literals;

namespace {

// A loopback listener that accepts one client and runs `serve(fd)` on it.
struct RawServer {
  int lfd = -1;
  int port = 0;
  std::thread th;
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reports. The
  // socket is already listening when the constructor returns, so a client may connect before the
  // thread reaches accept.
  explicit RawServer(std::function<void(int)> serve) {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The thread uses `this`, so the object must stay where it was built until the destructor has
    // joined.
    th = std::thread([this, serve] {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd >= 0) {
        serve(fd);
        ::close(fd);
      }
    });
  }
  // The shutdown wakes an accept that is still waiting, so the join ends even if no client came.
  // The descriptor is closed only after the join, so its number cannot be reused while the thread
  // still works with it. A running `serve` is waited for, so it has to return by itself.
  ~RawServer() {
    ::shutdown(lfd, SHUT_RDWR);
    th.join();
    ::close(lfd);
  }
};

// Takes a port from the kernel and releases it at once. The socket never listens, so the number
// serves for testing a refused connection.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether this process's end of the connection that `server_fd` accepted has TCP_NODELAY
// set: the client socket is the one whose local port is the server side's peer port.
int client_no_delay(int server_fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(server_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in local{};
    // getsockname overwrites the length, so it is set again for each descriptor. Closed
    // descriptors and ones that are not sockets make the call fail and are skipped.
    len = sizeof local;
    if (fd == server_fd || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    // Both ports are in network byte order and can be compared without conversion.
    if (local.sin_family != AF_INET || local.sin_port != peer.sin_port) continue;
    int v = 0;
    len = sizeof v;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) return -1;
    return v != 0;
  }
  return -1;
}

}  // namespace

TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"SD/config.yaml", "SD%2Fconfig.yaml"},
      {"SD/my config.yaml", "SD%2Fmy%20config.yaml"},
      {"[ESP401]P=a&V=b+c", "%5BESP401%5DP%3Da%26V%3Db%2Bc"},
      {"az-AZ_09.~", "az-AZ_09.~"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::percent_encode(c.in), c.out) << c.in;
  // A space becomes %20, not a plus sign, and the pairs keep the order they were given in.
  EXPECT_EQ(net::encode_query({{"path", "/a b"}, {"x", "1"}}), "path=%2Fa%20b&x=1");
}

TEST(Urls, ParseAndPathEncoding) {
  auto u = net::parse_url("http://192.0.2.5:8080/files/a b.nc?x=1");
  EXPECT_EQ(u.host, "192.0.2.5");
  EXPECT_EQ(u.port, 8080);
  // The space in the path is encoded while the query is passed on as written.
  EXPECT_EQ(u.target, "/files/a%20b.nc?x=1");
  EXPECT_EQ(u.host_header(), "192.0.2.5:8080");
  auto w = net::parse_url("ws://fluidnc.local/ws");
  EXPECT_EQ(w.port, 80);
  // The scheme's default port is left out of the header; 8080 above is kept.
  EXPECT_EQ(w.host_header(), "fluidnc.local");
  EXPECT_EQ(net::encode_path("/SD%2Fa.nc"), "/SD%2Fa.nc");  // an encoded part stays
  // A percent sign not followed by two hex digits is taken literally and encoded itself.
  EXPECT_EQ(net::encode_path("/100%.nc"), "/100%25.nc");
  EXPECT_EQ(net::encode_path("/a\r\nb"), "/a%0D%0Ab");
  // In turn: a foreign scheme, an empty host, port 0, a port above 65535, user information, and no
  // scheme at all.
  for (const char* bad : {"ftp://x/", "http://:80/", "http://h:0/", "http://h:99999/", "http://u@h/", "nohost"}) {
    EXPECT_THROW(net::parse_url(bad), net::NetError) << bad;
  }
}

TEST(TcpStream, LinesEndOnlyAtLineFeedAndTheLastLineNeedsNone) {
  RawServer srv([](int fd) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::string got(buf, n > 0 ? size_t(n) : 0);
    // The reply holds a bare CR inside a line, the client's own bytes as the second line, and a
    // tail that only the closing of the connection ends.
    std::string out = "ok\rok\n" + got + "\nlast";
    ::send(fd, out.data(), out.size(), 0);
  });
  async::run_main([&]() -> async::Awaitable<void> {
    auto s = co_await net::TcpStream::connect("127.0.0.1", uint16_t(srv.port), 2s);
    // C2 85 is the UTF-8 form of U+0085, a line break to some text splitters; here it must stay
    // inside the line.
    co_await s->write("\xC2\x85?");
    EXPECT_EQ(co_await s->read_line(), "ok\rok\n");
    EXPECT_EQ(co_await s->read_line(), "\xC2\x85?\n");
    EXPECT_EQ(co_await s->read_line(), "last");
    EXPECT_TRUE(s->at_eof());
    // Reading past the end gives an empty string again and does not throw.
    EXPECT_EQ(co_await s->read_line(), "");
    s->close();
  }());
}

TEST(TcpStream, RefusedConnectionFailsWithItsText) {
  int port = free_port();
  async::run_main([&]() -> async::Awaitable<void> {
    try {
      co_await net::TcpStream::connect("127.0.0.1", uint16_t(port), 2s);
      ADD_FAILURE() << "connected";
    } catch (const net::NetError& e) {
      // The message has to name the address and port that were tried.
      EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
    }
  }());
}

TEST(WebSocket, TextFramesBothWaysBinaryKeptApartAndRefusedPath) {
  fakes::FakeFluidNC fake;
  fake.set_ws_path("/websocket", false);
  async::run_main([&]() -> async::Awaitable<void> {
    bool refused = false;
    try {
      co_await net::WebSocket::connect("ws://" + fake.ip() + "/websocket", 2s);
    } catch (const net::NetError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    auto ws = co_await net::WebSocket::connect("ws://" + fake.ip() + "/ws", 2s);
    co_await ws->send_text("?");
    auto m = co_await ws->read();
    EXPECT_EQ(m.kind, net::WsMessage::Kind::Text);
    EXPECT_EQ(m.data.rfind("<Idle|", 0), 0u) << m.data;
    // The two bytes must come back as a Binary message and not be mixed into the text.
    fake.push_binary("\x01\x02");
    m = co_await ws->read();
    EXPECT_EQ(m.kind, net::WsMessage::Kind::Binary);
    co_await ws->close();
    // After closing, a read reports Closed instead of throwing.
    m = co_await ws->read();
    EXPECT_EQ(m.kind, net::WsMessage::Kind::Closed);
  }());
  EXPECT_EQ(fake.ws_messages(), std::vector<std::string>{"?"});
}

TEST(HttpSession, QueryValuesArriveIntactAndMultipartIsExact) {
  fakes::FakeFluidNC fake;
  fake.set_answer("/files/a b.nc", {200, "text/plain", "G1 X1\n"});
  async::run_main([&]() -> async::Awaitable<void> {
    net::HttpSession s;
    auto base = "http://" + fake.ip();
    // The value contains =, &, + and a space, each of which would split or alter the query if sent
    // unencoded.
    const net::Pairs q{{"commandText", "[ESP401]P=a b&V=1+2"}}, none;
    auto r = co_await s.get(base + "/command", q, 2s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    r = co_await s.get(base + "/files/a b.nc", none, 2s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "G1 X1\n");
    r = co_await s.get(base + "/missing", none, 2s);
    EXPECT_EQ(r.status, 404);
    // The explicit length of 5 keeps the zero byte and the CR LF, which resembles the line ends
    // around a multipart boundary. The second part has no filename, which must arrive as absent.
    std::vector<net::FormPart> parts{{"file", std::string("a\0b\r\n", 5), "job.nc", "text/plain"},
                                     {"path", "/SD", std::nullopt, ""}};
    r = co_await s.post_multipart(base + "/upload", parts, 2s);
    EXPECT_EQ(r.status, 200);
    s.close();
    bool failed = false;
    try {
      // A closed session refuses further requests; the count of four below shows that this one
      // never reached the server.
      co_await s.get(base + "/x", none, 2s);
    } catch (const net::NetError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  }());
  auto reqs = fake.http_requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].query_value("commandText"), "[ESP401]P=a b&V=1+2");
  EXPECT_EQ(reqs[1].path, "/files/a b.nc");
  ASSERT_EQ(reqs[3].parts.size(), 2u);
  EXPECT_EQ(reqs[3].parts[0].name, "file");
  EXPECT_EQ(reqs[3].parts[0].filename, "job.nc");
  EXPECT_EQ(reqs[3].parts[0].content_type, "text/plain");
  EXPECT_EQ(reqs[3].parts[0].content, std::string("a\0b\r\n", 5));
  EXPECT_EQ(reqs[3].parts[1].content, "/SD");
  EXPECT_FALSE(reqs[3].parts[1].filename);
  EXPECT_EQ(reqs[3].headers.count("transfer-encoding"), 0u);
  // The length is declared up front and matches the body exactly, with no chunked transfer.
  EXPECT_EQ(reqs[3].headers["content-length"], std::to_string(reqs[3].body.size()));
}

TEST(HttpSession, OneTimeLimitCoversTheWholeExchange) {
  // The peer accepts and then answers a byte at a time, too slowly to finish.
  RawServer srv([](int fd) {
    char buf[1024];
    ::recv(fd, buf, sizeof buf, 0);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    // 40 header bytes and 100 body bytes at 20 ms each take about 2.8 s. A limit restarted with
    // every received byte would never expire, as each arrives well within 300 ms; only a limit on
    // the whole exchange ends it before the 2 s bound below.
    for (char c : reply + std::string(100, 'x')) {
      // Once the client gives up, send fails; MSG_NOSIGNAL turns that into an error return instead
      // of a SIGPIPE that would end the test process. Returning here also lets the destructor's
      // join finish early.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  async::run_main([&]() -> async::Awaitable<void> {
    net::HttpSession s;
    bool timed_out = false;
    try {
      const net::Pairs none;
      co_await s.get("http://127.0.0.1:" + std::to_string(srv.port) + "/", none, 300ms);
    } catch (const net::NetError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Each client's first bytes are on the wire once its option is set; a small write (a real-time
// byte, a console line) then never waits for the peer's acknowledgement of the one before.
TEST(Clients, EveryTcpConnectionSetsNoDelay) {
  for (const char* kind : {"tcp", "websocket", "http"}) {
    // -2 stays if no bytes arrived, -1 means the client's socket was not found or could not be
    // queried, 0 that the option is off.
    int seen = -2;
    RawServer srv([&](int fd) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) > 0) seen = client_no_delay(fd);
    });
    const std::string host = "127.0.0.1:" + std::to_string(srv.port);
    async::run_main([&]() -> async::Awaitable<void> {
      // The server closes without answering, so an exchange may fail with NetError; that is
      // ignored, because only the option seen on the socket matters.
      try {
        if (std::string(kind) == "tcp") {
          auto t = co_await net::TcpStream::connect("127.0.0.1", uint16_t(srv.port), 2s);
          co_await t->write("?");
          // Waits for the server to close, which keeps the client's socket open while the server
          // looks it up.
          co_await t->read_some();
        } else if (std::string(kind) == "websocket") {
          co_await net::WebSocket::connect("ws://" + host + "/ws", 2s);
        } else {
          net::HttpSession s;
          co_await s.get("http://" + host + "/", {}, 2s);
        }
      } catch (const net::NetError&) {
      }
    }());
    EXPECT_EQ(seen, 1) << kind;
  }
}
