// TCP, WebSocket and HTTP clients on the loop (Asio and Beast).
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <random>

#include "common/pyvalue.h"
#include "platform/async/timeout.h"
#include "platform/net/net.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation store its error in ec instead of throwing, so the caller can check
// for cancellation before it reports a failure.
inline auto use_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Throws the cancellation of the awaiting task, if any, so a cancelled caller never takes
// a failed operation for an ordinary error.
async::Awaitable<void> rethrow_if_cancelled() {
  bool cancelled = co_await async::detail::cancelled();
  if (cancelled) throw async::Cancelled();
  co_return;
}

// Shared by the waiting coroutine and the completion handler, since the handler may still run
// after the wait has timed out or been cancelled and the coroutine is gone.
struct ResolveState {
  std::optional<tcp::resolver::results_type> results;
  error_code ec;
  async::detail::Waiter waiter;
};
// A named handler: g++ 12 mishandles lambdas with captures created inside coroutines.
struct ResolveDone {
  std::shared_ptr<ResolveState> st;
  // Keeps the resolver alive until its handler has run.
  std::shared_ptr<tcp::resolver> keep;
  void operator()(error_code e, tcp::resolver::results_type r) const {
    // The outcome is stored before wake(), so the resumed coroutine finds it complete.
    st->ec = e;
    if (!e) st->results = std::move(r);
    st->waiter.wake();
  }
};

// Returns the connect error as a value. Under try_with_timeout an empty result then means that
// time ran out, while a present one holds the outcome of the connect. The socket is held by
// reference and must outlive the operation.
async::Awaitable<error_code> connect_op(tcp::socket& sock, tcp::resolver::results_type eps) {
  error_code ec;
  co_await asio::async_connect(sock, eps, use_ec(ec));
  co_return ec;
}

// IPv4 endpoints of host; a numeric address needs no lookup. The lookup is bounded by
// `timeout` (the resolver is cancelled when it runs out).
async::Awaitable<tcp::resolver::results_type> resolve_v4(const std::string& host, uint16_t port,
                                                         async::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  // Parsing doubles as the test for a numeric address: success yields a single endpoint at once,
  // and failure leads to the lookup.
  auto addr = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(addr, port), host, std::to_string(port));
  }
  auto st = std::make_shared<ResolveState>();
  auto resolver = std::make_shared<tcp::resolver>(ex);
  resolver->async_resolve(tcp::v4(), host, std::to_string(port), ResolveDone{st, resolver});
  auto res = co_await st->waiter.wait(timeout);
  if (res == async::detail::Waiter::Result::Cancelled) {
    // Cancelling only ends the lookup early; its handler still runs and writes into the shared
    // state it owns.
    resolver->cancel();
    throw async::Cancelled();
  }
  if (res == async::detail::Waiter::Result::TimedOut) {
    resolver->cancel();
    throw NetError("Timeout resolving " + host);
  }
  // A lookup that succeeds with no entries is a failure too, so callers get at least one endpoint.
  if (st->ec || !st->results || st->results->empty()) {
    throw NetError("Cannot resolve " + host + ": " + (st->ec ? st->ec.message() : "no address"));
  }
  co_return std::move(*st->results);
}

// Small writes (a real-time byte, a console line) go out at once instead of waiting for the
// peer's acknowledgement of the previous one.
void set_no_delay(tcp::socket& sock) {
  error_code ig;
  // The error is dropped because the connection works without the option, only with more delay.
  sock.set_option(tcp::no_delay(true), ig);
}

std::string conn_error(const std::string& host, uint16_t port, const error_code& ec) {
  // Beast's stream timer and the operating system report a timeout with different codes; both get
  // the same wording.
  if (ec == beast::error::timeout || ec == asio::error::timed_out) {
    return "Timeout connecting to " + host + ":" + std::to_string(port);
  }
  return "Cannot connect to host " + host + ":" + std::to_string(port) + " [" + ec.message() + "]";
}

}  // namespace

// ---- TCP ---------------------------------------------------------------------------------

struct TcpStream::Impl {
  explicit Impl(asio::any_io_executor ex) : sock(ex), buf(kMaxLine) {}
  // 1 << 20 is 1048576 bytes, the most the buffer holds and so the longest line read_line accepts.
  static constexpr std::size_t kMaxLine = 1u << 20;
  tcp::socket sock;
  // Holds bytes received beyond the last line returned; both read methods drain it before they
  // touch the socket.
  asio::streambuf buf;
  // Set once the peer has ended the stream. Buffered bytes may still be waiting then, so at_eof()
  // checks both.
  bool eof = false;
  async::AsyncMutex write_mu;
};

TcpStream::TcpStream() = default;
TcpStream::~TcpStream() { close(); }

async::Awaitable<std::shared_ptr<TcpStream>> TcpStream::connect(std::string host, uint16_t port,
                                                               async::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  // Taken before the lookup, so lookup and connect share one budget: with 8 seconds allowed and 3
  // spent resolving, 5 remain for connecting.
  auto deadline = async::Clock::now() + timeout;
  auto eps = co_await resolve_v4(host, port, timeout);
  std::shared_ptr<TcpStream> s(new TcpStream());
  s->impl_ = std::make_unique<Impl>(ex);
  auto left = deadline - async::Clock::now();
  auto r = co_await async::try_with_timeout(connect_op(s->impl_->sock, eps), left);
  // Comes before both error checks, because a cancelled caller would otherwise be told of a
  // timeout or a failed connect.
  co_await rethrow_if_cancelled();
  if (!r) throw NetError("Timeout connecting to " + host + ":" + std::to_string(port));
  if (*r) throw NetError(conn_error(host, port, *r));
  set_no_delay(s->impl_->sock);
  co_return s;
}

// Returns one line with its newline. At the end of the stream it returns the unterminated rest,
// then empty strings. From "ab\ncd" followed by the end, the calls give "ab\n", "cd" and "".
async::Awaitable<std::string> TcpStream::read_line() {
  auto& im = *impl_;
  // After the end of the stream the socket is not read again.
  if (im.eof && im.buf.size() == 0) co_return std::string();
  error_code ec;
  // The streambuf's own limit makes an over-long line fail instead of growing without end.
  std::size_t n = co_await asio::async_read_until(im.sock, im.buf, '\n', use_ec(ec));
  // The buffer filled up without a newline in it.
  if (ec == asio::error::not_found) throw NetError("Line too long");
  if (ec && ec != asio::error::eof) {
    co_await rethrow_if_cancelled();
    throw NetError(ec.message());
  }
  std::string out;
  if (ec == asio::error::eof) {
    im.eof = true;
    // On an error async_read_until reports 0 bytes, so the length is replaced by all that is left
    // in the buffer.
    n = im.buf.size();
  }
  out.assign(asio::buffers_begin(im.buf.data()), asio::buffers_begin(im.buf.data()) + static_cast<long>(n));
  // Only the returned line is removed; bytes of later lines that came in the same read stay for
  // the next call.
  im.buf.consume(n);
  co_return out;
}

// Returns up to max bytes as soon as some are there. With max above zero, an empty string means
// the end of the stream.
async::Awaitable<std::string> TcpStream::read_some(std::size_t max) {
  auto& im = *impl_;
  // Bytes left behind by read_line come first, or the caller would receive data out of order. The
  // socket is not read in this case, even when fewer than max bytes are buffered.
  if (im.buf.size() > 0) {
    std::size_t n = std::min(max, im.buf.size());
    std::string out(asio::buffers_begin(im.buf.data()), asio::buffers_begin(im.buf.data()) + static_cast<long>(n));
    im.buf.consume(n);
    co_return out;
  }
  if (im.eof) co_return std::string();
  std::string out(max, '\0');
  error_code ec;
  std::size_t n = co_await im.sock.async_read_some(asio::buffer(out), use_ec(ec));
  if (ec == asio::error::eof) {
    im.eof = true;
    co_return std::string();
  }
  if (ec) {
    co_await rethrow_if_cancelled();
    throw NetError(ec.message());
  }
  // The string was sized for the largest read; cut it to what arrived.
  out.resize(n);
  co_return out;
}

bool TcpStream::at_eof() const { return impl_->eof && impl_->buf.size() == 0; }

// The bytes are taken by value so that they live in the coroutine frame until the write completes.
async::Awaitable<void> TcpStream::write(std::string bytes) {
  auto& im = *impl_;
  // async_write may send in several pieces, so the lock keeps the data of two concurrent writers
  // from mixing.
  auto guard = co_await im.write_mu.scoped();
  error_code ec;
  co_await asio::async_write(im.sock, asio::buffer(bytes), use_ec(ec));
  if (ec) {
    co_await rethrow_if_cancelled();
    throw NetError(ec.message());
  }
}

// Can be called repeatedly, and before connect() has created the implementation. Errors are
// dropped because the peer may already be gone. Operations still pending on the socket end with an
// error.
void TcpStream::close() {
  if (!impl_) return;
  error_code ig;
  impl_->sock.shutdown(tcp::socket::shutdown_both, ig);
  impl_->sock.close(ig);
}

bool TcpStream::is_open() const { return impl_ && impl_->sock.is_open(); }

// ---- WebSocket ---------------------------------------------------------------------------

struct WebSocket::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(ex) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  async::AsyncMutex write_mu;
  // Set by the first failed read or by close(). From then on read() returns at once and
  // send_text() throws.
  bool closed = false;
};

WebSocket::WebSocket() = default;
// A destructor cannot await the closing handshake, so it only drops the socket; call close() for
// an orderly end.
WebSocket::~WebSocket() {
  if (impl_) {
    error_code ig;
    beast::get_lowest_layer(impl_->ws).socket().close(ig);
  }
}

async::Awaitable<std::shared_ptr<WebSocket>> WebSocket::connect(std::string url, async::Duration timeout,
                                                              std::size_t max_message) {
  auto ex = co_await asio::this_coro::executor;
  Url u = parse_url(url);
  if (u.scheme != "ws") throw NetError("Not a WebSocket URL: " + url);
  // One deadline covers the lookup, the TCP connect and the handshake.
  auto deadline = async::Clock::now() + timeout;
  auto eps = co_await resolve_v4(u.host, u.port, timeout);
  std::shared_ptr<WebSocket> s(new WebSocket());
  s->impl_ = std::make_unique<Impl>(ex);
  auto& ws = s->impl_->ws;
  auto& low = beast::get_lowest_layer(ws);
  // The stream's timer applies to operations started after it is set, so it must precede the
  // connect.
  low.expires_at(deadline);
  error_code ec;
  co_await low.async_connect(eps, use_ec(ec));
  if (ec) {
    co_await rethrow_if_cancelled();
    throw NetError(conn_error(u.host, u.port, ec));
  }
  set_no_delay(low.socket());
  low.expires_at(deadline);
  // Turns off the WebSocket layer's own handshake and idle timeouts and its keep-alive pings,
  // leaving the TCP stream's deadline as the only timer.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // A longer message fails the read, which read() treats as the end of the connection.
  ws.read_message_max(max_message);
  // Each message goes out as a single frame instead of being split.
  ws.auto_fragment(false);
  // The handshake is bounded by the stream's deadline (expires_at above).
  websocket::response_type res;
  co_await ws.async_handshake(res, u.host_header(), u.target, use_ec(ec));
  if (ec) {
    co_await rethrow_if_cancelled();
    if (ec == beast::error::timeout) throw NetError("Timeout during WebSocket handshake with " + url);
    // The HTTP status is included when the server answered but refused the upgrade; it stays 0,
    // and is left out, when no reply was parsed.
    throw NetError("WebSocket handshake failed for " + url + ": " +
                   (res.result_int() ? std::to_string(res.result_int()) + " " : std::string()) + ec.message());
  }
  // Without this the connect deadline would still apply and abort a later read or write.
  low.expires_never();
  co_return s;
}

// Waits for one whole message. The peer's close and any read error both come back as a
// default-constructed message, while cancellation throws. One read at a time: the buffer is shared
// between calls.
async::Awaitable<WsMessage> WebSocket::read() {
  auto& im = *impl_;
  for (;;) {
    if (im.closed) co_return WsMessage{};
    // async_read appends to the buffer, so the previous message must be removed first.
    im.buf.clear();
    error_code ec;
    co_await im.ws.async_read(im.buf, use_ec(ec));
    if (ec) {
      // Set before the cancellation check, which may throw, so that later calls still see the
      // connection as finished.
      im.closed = true;
      co_await rethrow_if_cancelled();
      co_return WsMessage{};
    }
    WsMessage m;
    m.kind = im.ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    m.data = beast::buffers_to_string(im.buf.data());
    co_return m;
  }
}

async::Awaitable<void> WebSocket::send_text(std::string text) {
  auto& im = *impl_;
  auto guard = co_await im.write_mu.scoped();
  // Checked after the lock is obtained, since the connection may have closed while this call
  // waited for it.
  if (im.closed) throw NetError("WebSocket is closed");
  // The message type is stream state that the next write uses, so it is set under the same lock.
  im.ws.text(true);
  error_code ec;
  co_await im.ws.async_write(asio::buffer(text), use_ec(ec));
  if (ec) {
    co_await rethrow_if_cancelled();
    throw NetError(ec.message());
  }
}

// Performs the closing handshake if the stream is still open, then releases the socket in either
// case. An error is thrown only after that, so a failed handshake leaves no open socket behind.
async::Awaitable<void> WebSocket::close(async::Duration timeout) {
  auto& im = *impl_;
  auto& low = beast::get_lowest_layer(im.ws);
  error_code ec;
  if (im.ws.is_open()) {
    // The close frame is a write as well, and Beast allows one write at a time, so a message in
    // progress is finished first.
    auto guard = co_await im.write_mu.scoped();
    low.expires_after(timeout);
    co_await im.ws.async_close(websocket::close_code::normal, use_ec(ec));
  }
  im.closed = true;
  error_code ig;
  low.socket().shutdown(tcp::socket::shutdown_both, ig);
  low.socket().close(ig);
  // An already closed connection and an aborted operation count as closed.
  if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
    throw NetError("WebSocket close failed: " + ec.message());
  }
}

bool WebSocket::is_open() const { return impl_ && !impl_->closed && impl_->ws.is_open(); }

// ---- HTTP --------------------------------------------------------------------------------

std::string HttpReply::text() const { return pyvalue::decode_utf8_replace(body); }

// Opens a new connection for each call and reads the whole reply into memory. An error status such
// as 404 is returned in the reply, not thrown; NetError stands for a failed exchange, a bad scheme
// or a closed session.
async::Awaitable<HttpReply> HttpSession::request(const std::string& method, const std::string& url,
                                                 const std::string& body, const std::string& content_type,
                                                 async::Duration timeout) {
  if (closed_) throw NetError("Session is closed");
  auto ex = co_await asio::this_coro::executor;
  Url u = parse_url(url);
  if (u.scheme != "http") throw NetError("Not an HTTP URL: " + url);
  auto deadline = async::Clock::now() + timeout;
  auto eps = co_await resolve_v4(u.host, u.port, timeout);
  beast::tcp_stream stream(ex);
  // One deadline for the whole exchange: the stream's timer covers every later operation.
  stream.expires_at(deadline);
  error_code ec;
  co_await stream.async_connect(eps, use_ec(ec));
  if (ec) {
    co_await rethrow_if_cancelled();
    throw NetError(conn_error(u.host, u.port, ec));
  }
  set_no_delay(stream.socket());
  // 11 is Beast's notation for HTTP/1.1.
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), u.target, 11};
  req.set(bhttp::field::host, u.host_header());
  req.set(bhttp::field::user_agent, "Tavolin");
  req.set(bhttp::field::accept, "*/*");
  // The connection is not reused, so the server is told to close it after the reply.
  req.set(bhttp::field::connection, "close");
  if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
  // A GET without a body carries no length header, while a POST with an empty body still states a
  // length of 0.
  if (method != "GET" || !body.empty()) {
    req.body() = body;
    req.prepare_payload();  // Content-Length, never chunked
  }
  co_await bhttp::async_write(stream, req, use_ec(ec));
  if (ec) {
    co_await rethrow_if_cancelled();
    throw NetError(ec == beast::error::timeout ? "Timeout sending request to " + url : ec.message());
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // Must be set before reading; a longer body ends the read with an error instead of filling
  // memory.
  parser.body_limit(max_body);
  co_await bhttp::async_read(stream, buf, parser, use_ec(ec));
  if (ec) {
    co_await rethrow_if_cancelled();
    throw NetError(ec == beast::error::timeout ? "Timeout reading reply from " + url : ec.message());
  }
  // The reply is already complete, so a failing shutdown does not matter.
  error_code ig;
  stream.socket().shutdown(tcp::socket::shutdown_both, ig);
  auto& res = parser.get();
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  if (auto it = res.find(bhttp::field::content_type); it != res.end()) out.content_type = std::string(it->value());
  out.body = std::move(res.body());
  co_return out;
}

async::Awaitable<HttpReply> HttpSession::get(const std::string& url, const Pairs& query, async::Duration timeout) {
  std::string full = url;
  // A URL that already has a query is extended: "/s?a=1" with b=2 becomes "/s?a=1&b=2".
  if (!query.empty()) full += (url.find('?') == std::string::npos ? "?" : "&") + encode_query(query);
  co_return co_await request("GET", full, {}, {}, timeout);
}

async::Awaitable<HttpReply> HttpSession::post_multipart(const std::string& url, const std::vector<FormPart>& parts,
                                                        async::Duration timeout) {
  // One generator per thread, seeded once, so that no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The same boundary must separate the parts and appear in the header. The random 64-bit number
  // makes it very unlikely to occur inside a part.
  std::string boundary = "----TavolinBoundary" + std::to_string(rng());
  std::string body = build_multipart(parts, boundary);
  co_return co_await request("POST", url, body, "multipart/form-data; boundary=" + boundary, timeout);
}

}  // namespace net
