#pragma once
// Client side of the network: TCP streams, WebSocket connections and HTTP requests on the
// loop, and the percent-encoding of URL parts. No Beast or Asio type leaves this header.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/async.h"

namespace net {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Raised for every failure of a connection or an exchange (refused, reset, time-out, bad
// reply); what() is the text a caller reports.
struct NetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// RFC 3986 percent-encoding: only letters, digits and "-", ".", "_", "~" stay; every other
// byte (so UTF-8 text byte by byte) becomes "%XX".
std::string percent_encode(std::string_view s);
// Encoding of a URL path as clients usually apply it: characters a path may carry stay
// (unreserved, sub-delims, ":", "@", "/" and existing "%XX"), everything else is encoded.
std::string encode_path(std::string_view path);
// "a=1&b=2" with every name and value percent-encoded.
std::string encode_query(const Pairs& query);

struct Url {
  std::string scheme;  // "http" or "ws"
  std::string host;
  uint16_t port = 0;
  std::string target;  // path (encoded) and query, never empty
  std::string host_header() const;  // host, with ":port" when not the default
};
// "http://host[:port]/path?query" or "ws://..."; throws NetError when it is no such URL.
Url parse_url(std::string_view url);

// ---- TCP ---------------------------------------------------------------------------------

class TcpStream {
 public:
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Resolves host (IPv4) and connects, within `timeout`.
  static async::Awaitable<std::shared_ptr<TcpStream>> connect(std::string host, uint16_t port,
                                                              async::Duration timeout);
  // The bytes up to and including the next LF, or what is left at the end of the stream
  // ("" when nothing is). A line longer than 1 MiB fails with NetError.
  async::Awaitable<std::string> read_line();
  // Whatever has arrived (at most max bytes); "" at the end of the stream.
  async::Awaitable<std::string> read_some(std::size_t max = 4096);
  bool at_eof() const;
  // Writes all bytes in one piece; concurrent writers queue, so writes never interleave.
  async::Awaitable<void> write(std::string bytes);
  // Closes both directions; pending reads end. Never fails.
  void close();
  bool is_open() const;

  struct Impl;

 private:
  TcpStream();
  std::unique_ptr<Impl> impl_;
};

// ---- WebSocket ---------------------------------------------------------------------------

struct WsMessage {
  enum class Kind { Text, Binary, Closed } kind = Kind::Closed;
  std::string data;
};

class WebSocket {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // "ws://host[:port]/path": TCP connect and a plain opening handshake (no subprotocol,
  // no extra header), all within `timeout`. Pings are answered automatically while reading.
  static async::Awaitable<std::shared_ptr<WebSocket>> connect(std::string url, async::Duration timeout,
                                                              std::size_t max_message = 16u << 20);
  // Next data message; Kind::Closed once the connection has closed from either side.
  // A failure of the connection also reads as Closed.
  async::Awaitable<WsMessage> read();
  // One text message; sends queue one after another.
  async::Awaitable<void> send_text(std::string text);
  // Closing handshake (bounded by `timeout`), then the socket is closed. Throws NetError
  // when the handshake fails; the socket is closed all the same.
  async::Awaitable<void> close(async::Duration timeout = std::chrono::seconds(2));
  bool is_open() const;

  struct Impl;

 private:
  WebSocket();
  std::unique_ptr<Impl> impl_;
};

// ---- HTTP --------------------------------------------------------------------------------

struct HttpReply {
  int status = 0;
  std::string content_type;  // "" when none
  std::string body;          // raw bytes
  std::string text() const;  // the body as UTF-8, invalid bytes replaced
};

struct FormPart {
  std::string name;
  std::string content;
  std::optional<std::string> filename;  // a file part when set
  std::string content_type;             // "" for a plain field
};

// A client session: requests go out one connection each (Content-Length bodies, never
// chunked); the whole exchange, from resolving to the last byte, has one time limit.
// Replies with chunked bodies are read as well. After close() every request fails.
class HttpSession {
 public:
  HttpSession() = default;
  async::Awaitable<HttpReply> get(const std::string& url, const Pairs& query, async::Duration timeout);
  async::Awaitable<HttpReply> post_multipart(const std::string& url, const std::vector<FormPart>& parts,
                                             async::Duration timeout);
  async::Awaitable<HttpReply> request(const std::string& method, const std::string& url,
                                      const std::string& body, const std::string& content_type,
                                      async::Duration timeout);
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

  // Largest reply body accepted.
  std::size_t max_body = 64u << 20;

 private:
  bool closed_ = false;
};

// The multipart/form-data body of parts with the boundary (exposed for tests).
std::string build_multipart(const std::vector<FormPart>& parts, const std::string& boundary);

}  // namespace net
