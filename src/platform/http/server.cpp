// Connection handling in one place: accept, read, dispatch, write, keep-alive, streams and
// the graceful stop. Handlers never see Beast.
#include <cxxabi.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "common/json_text.h"
#include "platform/async/async.h"
#include "platform/http/http.h"
#include "platform/http/router.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::string type_name(const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : ti.name();
  std::free(d);
  return out;
}

ErrorInfo describe(std::exception_ptr e) {
  ErrorInfo info;
  info.error = e;
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& he) {
    info.status = he.status;
    info.message = he.what();
    info.type = type_name(typeid(he));
  } catch (const std::exception& ex) {
    info.status = 500;
    info.message = ex.what();
    info.type = type_name(typeid(ex));
  } catch (...) {
    info.status = 500;
    info.message = "unknown error";
    info.type = "unknown";
  }
  return info;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ASCII case folding for header names and values (no locale look-up per character).
constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether `hay` holds `needle` (lower case) in any case, without a lowered copy.
bool icontains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && fold(hay[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

std::optional<std::time_t> parse_http_date(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  return timegm(&tm);
}

}  // namespace

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// Cancels the socket's operations once the time is up, unless it was destroyed first (for
// the rare replies that go out on a socket the sweeper does not watch).
class SocketGuard {
 public:
  SocketGuard(tcp::socket& s, Clock::duration d) : timer_(s.get_executor(), d) {
    timer_.async_wait([&s, alive = alive_](const boost::system::error_code& ec) {
      if (ec || !*alive) return;
      boost::system::error_code ignored;
      s.cancel(ignored);
    });
  }
  ~SocketGuard() { *alive_ = false; }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  asio::steady_timer timer_;
};

struct Connection {
  std::uint64_t id = 0;
  asio::cancellation_signal signal;
  tcp::socket* socket = nullptr;
  // When the current read or write must have finished: the server's sweeper cancels the
  // socket of a connection past it (one timer for all connections, where a timer per
  // read and write cost every request two timer waits and their cancellations).
  Clock::time_point deadline = kNever;
  // Whether the deadline is that of a write: a client that stopped reading.
  bool writing = false;
  void expires_after(Clock::duration d) {
    deadline = Clock::now() + d;
    writing = false;
  }
  void write_expires_after(Clock::duration d) {
    deadline = Clock::now() + d;
    writing = true;
  }
  void expires_never() {
    deadline = kNever;
    writing = false;
  }
  bool write_timed_out() const { return writing && deadline <= Clock::now(); }
  bool busy = false;
  // Waiting for the next request with nothing of it received: the first to go when the
  // connection cap is reached.
  bool idle = false;
  bool evicted = false;
  std::chrono::steady_clock::time_point idle_since;
  // Reading a request body: since when, and how much of it has come. A body behind the
  // minimum rate may be closed at the connection cap like an idle connection.
  bool in_body = false;
  Clock::time_point body_since;
  std::size_t body_received = 0;
  // The current window of the rate rule: since when it runs, and what had come before it.
  Clock::time_point window_since;
  std::size_t window_base = 0;
  std::string remote_addr;
  std::uint16_t remote_port = 0;
};

// Chunked writes on the socket of a streamed reply. Each write has a deadline: a client
// that reads nothing lets the socket buffers fill, the write stalls and the sweeper ends it.
class ChunkWriter : public StreamWriter {
 public:
  ChunkWriter(tcp::socket& s, Connection& conn, Clock::duration timeout)
      : sock_(s), conn_(conn), timeout_(timeout) {}
  Awaitable<void> write(std::string_view data) override {
    if (closed_) throw ClientGone();
    if (data.empty()) co_return;  // an empty chunk would end the reply
    conn_.write_expires_after(timeout_);
    auto [ec, n] = co_await asio::async_write(
        sock_, bhttp::make_chunk(asio::const_buffer(data.data(), data.size())), tuple_awaitable);
    (void)n;
    if (ec) {
      closed_ = true;
      throw ClientGone();
    }
    conn_.expires_never();
  }
  bool closed() const override { return closed_; }
  void mark_closed() { closed_ = true; }

 private:
  tcp::socket& sock_;
  Connection& conn_;
  Clock::duration timeout_;
  bool closed_ = false;
};

struct Server::Impl {
  ServerOptions opt;
  detail::Router router;
  std::vector<RequestMiddleware> request_mw;
  std::vector<ResponseMiddleware> response_mw;
  std::map<ErrorKind, ErrorHandler> error_handlers;
  std::vector<Listener> before, after, after_stop;
  std::function<void(const AccessLogEntry&)> access_log;
  std::function<void(const std::string&)> failure_log;

  // Says what went wrong outside any handler; saying it may fail as well (memory ran out).
  void report_failure(const char* what, const std::exception_ptr& e) noexcept {
    try {
      if (!failure_log) return;
      std::string text = what;
      try {
        if (e) std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        text += std::string(": ") + ex.what();
      } catch (...) {
      }
      failure_log(text);
    } catch (...) {
    }
  }

  std::optional<tcp::acceptor> acceptor;
  std::uint16_t bound_port = 0;
  bool is_running = false;
  bool stopping = false;
  // A stop asked for while no run() is under way is kept for the next one, so a stop that
  // reaches the loop before run() has started still ends it.
  bool in_run = false;
  bool stop_pending = false;
  std::shared_ptr<async::detail::Waiter> stop_waiter;
  std::map<std::uint64_t, std::shared_ptr<Connection>> conns;
  std::uint64_t next_conn = 1;
  bool accept_done = true;

  std::uint16_t port() const { return bound_port ? bound_port : opt.port; }

  // ---- security baseline ---------------------------------------------------------------

  // The Host and Origin values of this server, made once the port is known.
  struct Allowed {
    std::uint16_t port = 0;
    std::string hosts[3], origins[3];
  };
  mutable Allowed allowed;
  const Allowed& allowed_for_port() const {
    if (allowed.port != port() || allowed.hosts[0].empty()) {
      const std::string p = std::to_string(port());
      const char* names[] = {"127.0.0.1:", "localhost:", "[::1]:"};
      for (int i = 0; i < 3; ++i) {
        allowed.hosts[i] = names[i] + p;
        allowed.origins[i] = "http://" + allowed.hosts[i];
      }
      allowed.port = port();
    }
    return allowed;
  }

  static bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (fold(a[i]) != fold(b[i])) return false;
    return true;
  }
  static bool one_of(std::string_view v, const std::string (&set)[3]) {
    return iequal(v, set[0]) || iequal(v, set[1]) || iequal(v, set[2]);
  }

  bool host_allowed(const Request& req) const {
    const std::string* host = req.headers.find("Host");
    return host && one_of(*host, allowed_for_port().hosts);
  }

  // Why a request comes from another site, or nothing when it does not: an Origin that is
  // not this server, or the browser saying the fetch was started by another site.
  std::optional<std::string> foreign_origin(const Request& req) const {
    if (const std::string* origin = req.headers.find("Origin"))
      if (!one_of(*origin, allowed_for_port().origins)) return "Cross-origin request refused";
    if (const std::string* site = req.headers.find("Sec-Fetch-Site"))
      if (iequal(*site, "cross-site") || iequal(*site, "same-site")) return "Cross-site request refused";
    return std::nullopt;
  }

  static bool is_read(const Request& req) {
    return req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  }

  static bool is_api_path(const std::string& path) {
    return path == "/api" || path.rfind("/api/", 0) == 0;
  }

  struct Rejection {
    int status;
    std::string why;
  };

  // A second Host or Origin header: which one would the checks believe?
  static std::optional<Rejection> duplicate_header(const Request& req) {
    if (req.headers.count("Host") > 1) return Rejection{400, "More than one Host header"};
    if (req.headers.count("Origin") > 1) return Rejection{400, "More than one Origin header"};
    return std::nullopt;
  }

  // Checked before routing: a duplicated Host or Origin header, a foreign Host always, a
  // foreign origin for anything that changes state and for reads of the API.
  std::optional<Rejection> security_rejection(const Request& req) const {
    if (auto dup = duplicate_header(req)) return dup;
    if (!opt.check_host) return std::nullopt;
    if (!host_allowed(req)) return Rejection{403, "Host not allowed"};
    if (is_read(req) && !is_api_path(req.path)) return std::nullopt;
    if (auto why = foreign_origin(req)) return Rejection{403, *why};
    return std::nullopt;
  }

  // Checked on the reply of a read: another site may show our pages and static files,
  // but may not read machine state, so JSON and streamed replies are refused too.
  std::optional<std::string> cross_site_read_rejection(const Request& req,
                                                       const Response& resp) const {
    if (!opt.check_host || !is_read(req)) return std::nullopt;
    if (!resp.is_stream()) {
      const std::string* type = resp.headers.find("Content-Type");
      if (!type || !icontains(*type, "json")) return std::nullopt;
    }
    return foreign_origin(req);
  }

  // ---- dispatch ------------------------------------------------------------------------

  Awaitable<std::optional<Response>> run_request_mw(Request& req) {
    for (auto& mw : request_mw) {
      auto r = co_await mw(req);
      if (r) co_return r;
    }
    co_return std::nullopt;
  }

  // Files up to this size are read into the reply at once (one write); larger ones stay
  // on disk and go out in blocks of kFileBlock as the client takes them.
  static constexpr std::uint64_t kInlineFileBytes = 64 * 1024;
  static constexpr std::size_t kFileBlock = 128 * 1024;

  static std::size_t read_at(int fd, char* to, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

  // Opens the file of a file reply (its size is fixed from here) and sets the headers;
  // a small file is read into the body, a large one is left open for the writer.
  Awaitable<void> finish_file(Request& req, Response& resp) {
    namespace fs = std::filesystem;
    detail::FileBody& fb = *resp.file_body();
    if (fb.fd >= 0) co_return;  // finished already
    const fs::path& p = fb.path;
    std::error_code ec;
    if (fb.conditional) {
      if (!fs::is_regular_file(p, ec)) throw NotFound();
      auto mtime = fs::last_write_time(p, ec);
      if (!ec) {
        std::string lm = http_date(mtime);
        resp.headers.set("Last-Modified", lm);
        if (auto ims = req.headers.get("If-Modified-Since")) {
          auto since = parse_http_date(*ims);
          auto have = parse_http_date(lm);
          if (since && have && *have <= *since) {
            resp.status = 304;
            resp.body.clear();
            co_return;
          }
        }
      }
    }
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw NotFound();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw NotFound();
    }
    fb.fd = fd;
    fb.size = static_cast<std::uint64_t>(st.st_size);
    if (fb.remove) {
      // The open descriptor keeps the bytes; nothing is left behind however the reply ends.
      fs::remove(p, ec);
      fb.remove = false;
    }
    if (req.method == "HEAD") {
      resp.headers.set("Content-Length", std::to_string(fb.size));
      co_return;
    }
    resp.body.clear();
    if (fb.size <= kInlineFileBytes) read_file_body(fb, resp.body);
  }

  // The rest of the file into the body, and the file closed (small files, and replies made
  // without a socket).
  static void read_file_body(detail::FileBody& fb, std::string& body) {
    body.resize(static_cast<std::size_t>(fb.size));
    body.resize(read_at(fb.fd, body.data(), body.size(), 0));
    ::close(fb.fd);
    fb.fd = -1;
  }

  // Whether the body of this reply still lies on disk.
  static bool file_pending(const Request& req, const Response& resp) {
    const auto& fb = resp.file_body();
    return fb && fb->fd >= 0 && req.method != "HEAD" && !no_body_status(resp.status);
  }

  Awaitable<Response> handle_error(Request& req, std::exception_ptr e, bool& mw_ran) {
    ErrorInfo info = describe(e);
    bool direct = false;
    Headers extra;
    ErrorKind kind = ErrorKind::ServerError;
    try {
      std::rethrow_exception(e);
    } catch (const HttpError& he) {
      direct = he.direct;
      extra = he.headers;
      kind = he.kind();
    } catch (...) {
    }
    if (direct) {
      Response r = Response::json(Json{{"error", info.message}}, info.status);
      for (const auto& [k, v] : extra.items()) r.headers.set(k, v);
      co_return r;
    }
    std::exception_ptr failure;
    try {
      // Error pages see the same request context as handlers.
      if (!mw_ran) {
        mw_ran = true;
        if (auto early = co_await run_request_mw(req)) co_return std::move(*early);
      }
      const ErrorHandler* h = nullptr;
      if (auto it = error_handlers.find(kind); it != error_handlers.end())
        h = &it->second;
      else if (auto it2 = error_handlers.find(ErrorKind::ServerError); it2 != error_handlers.end())
        h = &it2->second;
      if (!h) {
        Response r = Response::json(Json{{"error", info.message}}, info.status);
        for (const auto& [k, v] : extra.items()) r.headers.set(k, v);
        co_return r;
      }
      co_return co_await (*h)(req, info);
    } catch (...) {
      failure = std::current_exception();
    }
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    std::string text = "Internal Server Error";
    if (opt.debug) text += "\n\n" + describe(failure).message;
    co_return Response::text(text, 500);
  }

  Awaitable<Response> dispatch(Request& req) {
    Response resp;
    bool mw_ran = false;
    std::exception_ptr failure;
    bool rejected = false;
    if (auto why = security_rejection(req)) {
      resp = Response::json(Json{{"error", why->why}}, why->status);
      rejected = true;
    }
    if (!rejected) {
      try {
        std::optional<detail::Match> m;
        try {
          m = router.match(req.method, req.raw_path);
        } catch (const HttpError&) {
          failure = std::current_exception();
        }
        if (m) {
          req.params = std::move(m->params);
          req.route_name = m->route ? m->route->name : m->static_route->name;
          mw_ran = true;
          if (auto early = co_await run_request_mw(req)) {
            resp = std::move(*early);
          } else if (m->route) {
            resp = co_await m->route->handler(req);
          } else {
            resp = Response::file(m->file);
          }
          if (resp.is_file()) co_await finish_file(req, resp);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) {
        if (auto why = cross_site_read_rejection(req, resp)) {
          resp = Response::json(Json{{"error", *why}}, 403);
          rejected = true;
        }
      }
      if (failure) {
        if (async::is_cancellation(failure)) std::rethrow_exception(failure);
        resp = co_await handle_error(req, failure, mw_ran);
        if (resp.is_file()) {
          std::exception_ptr f2;
          try {
            co_await finish_file(req, resp);
          } catch (...) {
            f2 = std::current_exception();
          }
          if (f2) resp = Response::text("Internal Server Error", 500);
        }
      }
    }
    std::exception_ptr mw_failure;
    try {
      for (auto& mw : response_mw) co_await mw(req, resp);
    } catch (...) {
      mw_failure = std::current_exception();
    }
    if (mw_failure) {
      if (async::is_cancellation(mw_failure)) std::rethrow_exception(mw_failure);
      std::string text = "Internal Server Error";
      if (opt.debug) text += "\n\n" + describe(mw_failure).message;
      resp = Response::text(text, 500);
    }
    co_return resp;
  }

  // ---- connections ---------------------------------------------------------------------

  // The request line and header fields; the body is added once it has been read.
  // Filled in place: a Request is costly to move (its context's deque allocates anew).
  static void head_request(Request& req, const bhttp::request<bhttp::string_body>& msg, const Connection& conn) {
    req.method = std::string(msg.method_string());
    std::string_view target = msg.target();
    size_t q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query_string = std::string(target.substr(q + 1));
    req.path = percent_decode(req.raw_path);
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.remote_addr = conn.remote_addr;
    req.remote_port = conn.remote_port;
  }

  static bool no_body_status(int s) { return s == 204 || s == 304 || (s >= 100 && s < 200); }

  // The common reply (a body, no Connection or Transfer-Encoding of the handler's own) in
  // one gathered write, laid out byte for byte as Beast's serializer lays it out: the
  // status line, the handler's fields in order, "Connection: close" when the connection
  // ends, then Content-Length.
  static bool plain_layout(const Request& req, const Response& resp) {
    return !no_body_status(resp.status) && req.method != "HEAD" && !resp.headers.contains("Connection") &&
           !resp.headers.contains("Transfer-Encoding");
  }

  // The head of a reply with a known length; the framing headers are the server's own.
  static std::string head_of(const Response& resp, bool keep, std::uint64_t length) {
    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(resp.status);
    head += ' ';
    head += bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status));
    head += "\r\n";
    for (const auto& [k, v] : resp.headers.items()) {
      if (iequal(k, "Content-Length") || iequal(k, "Transfer-Encoding") || iequal(k, "Connection")) continue;
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (!keep) head += "Connection: close\r\n";
    head += "Content-Length: ";
    head += std::to_string(length);
    head += "\r\n\r\n";
    return head;
  }

  // `conn` (when the socket belongs to one) gets the write's deadline, and lets go of it once
  // the reply is written: a slow write that finished is no client that stopped reading.
  Awaitable<std::size_t> write_plain(tcp::socket& stream, Connection* conn, const Request& req,
                                     Response& resp, bool keep) {
    if (conn) conn->write_expires_after(opt.write_timeout);
    std::size_t n = co_await write_reply(stream, conn, req, resp, keep);
    if (conn) conn->expires_never();
    co_return n;
  }

  Awaitable<std::size_t> write_reply(tcp::socket& stream, Connection* conn, const Request& req, Response& resp,
                                     bool keep) {
    if (file_pending(req, resp)) co_return co_await write_file(stream, conn, resp, keep);
    if (plain_layout(req, resp)) {
      std::string head = head_of(resp, keep, resp.body.size());
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(resp.body)};
      co_await asio::async_write(stream, bufs, use_awaitable);
      co_return resp.body.size();
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), 11};
    for (const auto& [k, v] : resp.headers.items()) res.insert(k, v);
    res.keep_alive(keep);
    std::size_t n = resp.body.size();
    if (no_body_status(resp.status)) {
      res.erase(bhttp::field::content_length);
    } else if (req.method == "HEAD") {
      if (!resp.headers.contains("Content-Length"))
        res.set(bhttp::field::content_length, std::to_string(n));
      bhttp::response<bhttp::empty_body> head{res.base()};
      bhttp::response_serializer<bhttp::empty_body> sr{head};
      sr.split(true);
      co_await bhttp::async_write_header(stream, sr, use_awaitable);
      co_return 0;
    } else {
      res.body() = std::move(resp.body);
      res.prepare_payload();
    }
    co_await bhttp::async_write(stream, res, use_awaitable);
    co_return n;
  }

  // A block of a file reply: read on the loop when the page cache holds it (RWF_NOWAIT
  // refuses a read that would wait for the disk), else on the worker pool, one reply at a
  // time, so downloads from a slow disk cannot crowd out the pool's other work.
  async::AsyncMutex pool_file_reads;
  Awaitable<std::size_t> read_block(int fd, std::string& block, std::uint64_t offset) {
    iovec io{block.data(), block.size()};
    ssize_t cached = ::preadv2(fd, &io, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (cached > 0) co_return static_cast<std::size_t>(cached);
    auto turn = co_await pool_file_reads.scoped();
    auto read = [fd, &block, offset] { return read_at(fd, block.data(), block.size(), offset); };
    co_return co_await async::run_blocking(read);
  }

  // A file reply from disk: the head with the file's size, then the file block by block, so
  // a client that reads slowly holds one block, not the file. Each block has the whole write
  // time-out, as each chunk of a stream has: a download read steadily never meets it. A file
  // that shrank meanwhile ends the connection (the length was promised).
  Awaitable<std::size_t> write_file(tcp::socket& stream, Connection* conn, Response& resp, bool keep) {
    detail::FileBody& fb = *resp.file_body();
    std::string head = head_of(resp, keep, fb.size);
    std::string block;
    std::uint64_t offset = 0;
    while (offset < fb.size) {
      block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileBlock, fb.size - offset)));
      std::size_t got = co_await read_block(fb.fd, block, offset);
      if (got == 0) throw std::runtime_error("file shrank while it was sent: " + fb.path.string());
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(block.data(), got)};
      if (conn) conn->write_expires_after(opt.write_timeout);
      co_await asio::async_write(stream, bufs, use_awaitable);
      head.clear();
      offset += got;
    }
    if (!head.empty()) co_await asio::async_write(stream, asio::buffer(head), use_awaitable);
    co_return static_cast<std::size_t>(fb.size);
  }

  // Runs the handler while watching the socket: a client that closes its end (or resets)
  // before the reply asks the request's work to stop through req.stop. Bytes from the
  // client (a pipelined request) end the watch without a verdict. The watch is started
  // by a step posted to the loop, which runs only once the handler has suspended: a reply
  // made without waiting (most of them) costs no socket wait and no second coroutine.
  struct Watch {
    cancel::Source gone;
    bool answered = false;
    bool armed = false;
  };

  static void arm_watch(const std::shared_ptr<Watch>& w, tcp::socket& sock) {
    w->armed = true;
    sock.async_wait(tcp::socket::wait_read, [w, &sock](const boost::system::error_code& ec) {
      // Once answered the socket may be gone: it is not touched again.
      if (w->answered || ec == asio::error::operation_aborted) return;
      char c;
      ssize_t n = ec ? -1 : ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm_watch(w, sock);
        return;
      }
      w->gone.request_stop();
    });
  }

  Awaitable<Response> dispatch_watched(tcp::socket& sock, Request& req) {
    auto w = std::make_shared<Watch>();
    req.stop = w->gone.token();
    asio::post(sock.get_executor(), [w, &sock] {
      if (!w->answered) arm_watch(w, sock);
    });
    // Ends the watch however the handler ends (a reply, or the connection's cancellation).
    struct EndWatch {
      Watch& w;
      tcp::socket& sock;
      ~EndWatch() {
        w.answered = true;
        if (w.armed) {
          boost::system::error_code ec;
          sock.cancel(ec);
        }
      }
    } end_watch{*w, sock};
    co_return co_await dispatch(req);
  }

  static Awaitable<void> watch_close(tcp::socket& s) {
    char buf[512];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
      (void)n;
      if (ec) co_return;
    }
  }

  Awaitable<void> write_stream(tcp::socket& stream, Connection& conn, const Request& req, Response& resp) {
    conn.write_expires_after(opt.stream_write_timeout);  // the head, like every write after it
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), 11};
    for (const auto& [k, v] : resp.headers.items()) res.insert(k, v);
    // The connection ends with the stream either way; a stream that names its own
    // Connection header (event streams say keep-alive) keeps it on the wire.
    if (!resp.headers.contains("Connection")) res.keep_alive(false);
    if (req.method == "HEAD") {
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      co_await bhttp::async_write_header(stream, sr, use_awaitable);
      co_return;
    }
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    co_await bhttp::async_write_header(stream, sr, use_awaitable);
    conn.expires_never();
    tcp::socket& sock = stream;
    ChunkWriter writer(sock, conn, opt.stream_write_timeout);
    StreamHandler handler = resp.stream_handler();
    std::exception_ptr err;
    auto run_handler = [&]() -> Awaitable<void> {
      try {
        co_await handler(writer);
      } catch (...) {
        err = std::current_exception();
      }
    };
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first wins: the handler, or the client going away (which cancels
    // the handler at its current wait).
    co_await (run_handler() || watch_close(sock));
    if (!writer.closed()) {
      conn.write_expires_after(opt.stream_write_timeout);
      auto [ec, n] = co_await asio::async_write(sock, bhttp::make_chunk_last(), tuple_awaitable);
      (void)ec;
      (void)n;
    }
  }

  // Request bytes held in memory across connections: bodies, and the values parsed from
  // them (those on the worker pool, hence atomic). A reservation gives its share back when
  // the request is done.
  std::atomic<std::size_t> buffered{0};
  struct BodyReservation : json_text::BuildBudget {
    BodyReservation(std::atomic<std::size_t>& total, std::size_t cap) : total(total), cap(cap) {}
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    ~BodyReservation() override { total -= bytes; }
    // Takes `more` bytes of the budget; false (nothing taken) when they do not fit. One
    // thread at a time per reservation, any thread.
    bool add(std::size_t more) {
      std::size_t used = total.load();
      do {
        if (more > cap || used > cap - more) return false;
      } while (!total.compare_exchange_weak(used, used + more));
      bytes += more;
      return true;
    }
    // The parsed value's share: a request that would pass the whole budget alone is too
    // large (413); one that finds it held by others is 503.
    bool take(std::size_t more) override {
      if (more > cap || bytes > cap - more) return false;
      if (add(more)) return true;
      HttpError busy(503, "Server busy: too many request bytes in flight", true);
      busy.headers.set("Retry-After", "1");
      throw busy;
    }
    std::atomic<std::size_t>& total;
    const std::size_t cap;
    std::size_t bytes = 0;
  };
  // Reply bytes held in memory across connections (bodies over kUncountedReplyBytes); made
  // at the first request, once the options are set.
  std::shared_ptr<ReplyBudget> replies;
  const std::shared_ptr<ReplyBudget>& reply_budget() {
    if (!replies) replies = std::make_shared<ReplyBudget>(opt.max_reply_bytes);
    return replies;
  }
  std::size_t open_streams = 0;
  static constexpr std::size_t kBodyReadBlock = 64 * 1024;

  static bool reserve(BodyReservation& r, std::size_t more) { return r.add(more); }
  // A reply body waits in memory until the client has read it; past the budget the reply
  // is refused, so clients that do not read cannot pile replies up.
  // A handler may have reserved before it built the body: only what the body holds beyond
  // that is taken here.
  bool reserve_reply(Response& resp) {
    if (resp.body.size() <= kUncountedReplyBytes) return true;
    ReplyHold& held = resp.reply_hold();
    return resp.body.size() <= held.bytes() || held.add(reply_budget(), resp.body.size() - held.bytes());
  }

  // A reply the server makes itself (refusals, time-outs, requests it cannot parse) passes
  // the response middleware like any other, so it carries the same headers. Without a
  // request head the middleware sees a bare GET.
  Awaitable<Response> server_made(Request* req, Response r) {
    Request bare;
    bare.method = "GET";
    Request& q = req ? *req : bare;
    std::exception_ptr failure;
    try {
      for (auto& mw : response_mw) co_await mw(q, r);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && async::is_cancellation(failure)) std::rethrow_exception(failure);
    co_return r;  // a failing middleware leaves the reply as it got it
  }

  // The rate rule for request bodies: after the grace, each window must bring its share.
  // A share that has come starts the next window at once, so bytes sent early earn no
  // credit: a body sent fast and then stalled is ended one window after its grace.
  std::size_t window_share() const {
    const double secs = std::chrono::duration<double>(opt.body_rate_window).count();
    return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(opt.min_body_rate) * secs));
  }
  void start_body(Connection& c) const {
    c.in_body = true;
    c.body_since = Clock::now();
    c.body_received = 0;
    c.window_base = 0;
    c.window_since = c.body_since + opt.body_rate_grace;
    if (opt.min_body_rate > 0) c.deadline = c.window_since + opt.body_rate_window;
  }
  void body_progress(Connection& c, std::size_t received) const {
    c.body_received = received;
    if (!c.in_body || opt.min_body_rate == 0) return;
    const auto now = Clock::now();
    // What came in the grace earns no credit in the first window after it either.
    if (now < c.window_since) {
      c.window_base = received;
      return;
    }
    if (received - c.window_base < window_share()) return;
    c.window_base = received;
    c.window_since = now;
    c.deadline = c.window_since + opt.body_rate_window;
  }
  // How many bytes a body past its grace is behind the rate in its current window; 0 for one
  // that keeps up or is still in its grace. Bytes are seen a read at a time and a window
  // starts with none, so a body is behind only once it is short by more than a read block:
  // one that keeps up is not taken for a slow one between its reads.
  double body_shortfall(const Connection& c, Clock::time_point now) const {
    if (!c.in_body || c.evicted || opt.min_body_rate == 0 || now < c.window_since) return 0;
    const double due = static_cast<double>(opt.min_body_rate) * std::chrono::duration<double>(now - c.window_since).count();
    return std::max(0.0, due - static_cast<double>(c.body_received - c.window_base) - static_cast<double>(kBodyReadBlock));
  }

  void evict(Connection& c) {
    c.evicted = true;
    ++evicted_pending;
    cancel(c);
  }

  // The request byte budget is full: bodies behind the rate (past their grace) are closed
  // first, and the bytes they held waited for a moment, before a request is refused.
  Awaitable<bool> reserve_making_room(BodyReservation& r, std::size_t more, const Connection& self) {
    if (reserve(r, more)) co_return true;
    const auto now = Clock::now();
    bool closed = false;
    for (auto& [id, c] : conns)
      if (c.get() != &self && body_shortfall(*c, now) > 0) {
        evict(*c);
        closed = true;
      }
    for (int i = 0; closed && i < 100; ++i) {
      co_await async::sleep_for(std::chrono::milliseconds(10));
      if (reserve(r, more)) co_return true;
    }
    co_return false;
  }

  // The body cap of the route a request with a body goes to, when it has one: a body past it
  // is refused before it is read. A request the checks before routing refuse, and one that
  // finds no route, is left to dispatch.
  const BodyCap* body_cap(const Request& req) const {
    if (security_rejection(req)) return nullptr;
    try {
      const detail::Match m = router.match(req.method, req.raw_path);
      if (m.route && m.route->cap.bytes != SIZE_MAX) return &m.route->cap;
    } catch (const HttpError&) {
    }
    return nullptr;
  }

  static Response too_large_reply(const BodyCap& cap) { return Response::json(Json{{"error", cap.message}}, 413); }

  static Response out_of_memory_reply() { return Response::json(Json{{"error", "Out of memory"}}, 500); }

  static Response busy_reply(const std::string& why) {
    Response r = Response::json(Json{{"error", why}}, 503);
    r.headers.set("Retry-After", "1");
    return r;
  }

  // Ends a connection whose request is refused before its body was read: the reply goes
  // out, then what the client still sends is read and dropped for a moment so the reply
  // is not lost to a reset.
  Awaitable<void> refuse(tcp::socket& stream, Connection* conn, Response r) {
    if (conn) conn->expires_never();  // the guards below bound this socket's time
    Request dummy;
    dummy.method = "POST";
    std::exception_ptr failure;
    try {
      SocketGuard write_guard(stream, std::chrono::seconds(60));
      co_await write_plain(stream, nullptr, dummy, r, false);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && async::is_cancellation(failure)) std::rethrow_exception(failure);
    if (failure) co_return;
    boost::system::error_code ec;
    stream.shutdown(tcp::socket::shutdown_send, ec);
    SocketGuard drain_guard(stream, std::chrono::seconds(1));
    std::string buf(4096, '\0');
    for (;;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), tuple_awaitable);
      (void)n;
      if (rec) break;
    }
  }

  // Takes the memory the body's next read needs, here on the coroutine, where running out of
  // it can be answered (inside the read it would end the process): the whole declared body at
  // once, else room for one more read block. False when there is no such memory.
  bool make_body_room(bhttp::request_parser<bhttp::string_body>& parser, const beast::flat_buffer& buffer) {
    std::string& body = parser.get().body();
    try {
      if (auto len = parser.content_length()) {
        if (*len <= opt.body_limit) body.reserve(static_cast<std::size_t>(*len));
      } else if (body.capacity() - body.size() < buffer.capacity() + kBodyReadBlock) {
        body.reserve(std::min<std::uint64_t>(std::max(body.capacity() * 2, body.size() + buffer.capacity() + kBodyReadBlock),
                                             opt.body_limit));
      }
    } catch (const std::bad_alloc&) {
      report_failure("A request body could not be held", std::current_exception());
      return false;
    }
    return true;
  }

  static bool only_chunked(std::string_view te) {
    while (!te.empty() && (te.front() == ' ' || te.front() == '\t')) te.remove_prefix(1);
    while (!te.empty() && (te.back() == ' ' || te.back() == '\t')) te.remove_suffix(1);
    return lower(std::string(te)) == "chunked";
  }

  static bool expects_continue(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    return head.version() >= 11 && lower(std::string(head[bhttp::field::expect])) == "100-continue";
  }

  Awaitable<void> session(std::shared_ptr<Connection> conn, tcp::socket sock) {
    tcp::socket& stream = sock;
    conn->socket = &stream;
    // However the session ends, the sweeper lets go of its socket; and a client that
    // stopped reading gets a reset: a closing handshake would wait behind the bytes it
    // never takes, and the kernel would keep them meanwhile.
    struct SessionEnd {
      Connection& c;
      tcp::socket& s;
      ~SessionEnd() {
        c.socket = nullptr;
        if (!c.write_timed_out()) return;
        boost::system::error_code ec;
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);  // here: the socket's destructor would take the linger back
      }
    } session_end{*conn, stream};
    {
      boost::system::error_code ec;
      auto ep = stream.remote_endpoint(ec);
      if (!ec) {
        conn->remote_addr = ep.address().to_string();
        conn->remote_port = ep.port();
      }
    }
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(opt.body_limit);
      parser.header_limit(64 * 1024);
      conn->expires_after(opt.keep_alive_timeout);
      BodyReservation reservation(buffered, opt.max_buffered_bytes);
      conn->idle = buffer.size() == 0;
      conn->idle_since = std::chrono::steady_clock::now();
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
      (void)n;
      conn->idle = false;
      std::size_t reads = 0;
      std::optional<Request> head;
      if (!ec) {
        head_request(head.emplace(), parser.get(), *conn);
        auto te = parser.get()[bhttp::field::transfer_encoding];
        if (!te.empty() && !only_chunked(te)) {
          // A coding we cannot undo: never run the handler on a body it cannot see.
          Response r = Response::json(Json{{"error", std::string("Transfer-Encoding not supported")}}, 501);
          r = co_await server_made(&*head, std::move(r));
          co_await refuse(stream, conn.get(), std::move(r));
          break;
        }
        if (duplicate_header(*head) ||
            (expects_continue(parser) && !parser.is_done() && security_rejection(*head))) {
          // Refused whatever the body holds: say so before the client sends it.
          Response r = co_await dispatch(*head);
          co_await refuse(stream, conn.get(), std::move(r));
          break;
        }
        const BodyCap* cap = parser.is_done() ? nullptr : body_cap(*head);
        if (cap && parser.content_length() && *parser.content_length() > cap->bytes) {
          Response r = co_await server_made(&*head, too_large_reply(*cap));
          co_await refuse(stream, conn.get(), std::move(r));
          break;
        }
        bool room = true;
        if (auto len = parser.content_length(); len && *len > 0)
          room = co_await reserve_making_room(reservation, static_cast<std::size_t>(*len), *conn);
        if (!room) {
          Response r = co_await server_made(&*head, busy_reply(std::string("Server busy: too many request bytes in flight")));
          co_await refuse(stream, conn.get(), std::move(r));
          break;
        }
        if (!parser.is_done()) {
          if (expects_continue(parser)) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                        tuple_awaitable);
            (void)wn;
            if (wec) break;
          }
          // Bodies are read in large blocks (beast reads what the buffer has room for).
          buffer.reserve(kBodyReadBlock);
          // From here the body must keep up with the minimum rate.
          start_body(*conn);
        }
        bool over = false;
        bool capped = false;
        bool too_slow = false;
        bool no_memory = !parser.is_done() && !make_body_room(parser, buffer);
        while (!no_memory && !parser.is_done()) {
          auto [rec, rn] = co_await bhttp::async_read_some(stream, buffer, parser, tuple_awaitable);
          (void)rn;
          ++reads;
          if (rec) {
            too_slow = rec == asio::error::operation_aborted && conn->in_body && opt.min_body_rate > 0 &&
                       conn->deadline <= Clock::now() && !conn->evicted && !stopping;
            ec = rec;
            break;
          }
          std::size_t now = parser.get().body().size();
          if (cap && now > cap->bytes) {
            capped = true;
            break;
          }
          if (now > reservation.bytes) {
            const bool more = co_await reserve_making_room(reservation, now - reservation.bytes, *conn);
            if (!more) {
              over = true;
              break;
            }
          }
          body_progress(*conn, now);
          no_memory = !parser.is_done() && !make_body_room(parser, buffer);
        }
        conn->in_body = false;
        if (no_memory) {
          Response r = co_await server_made(&*head, out_of_memory_reply());
          co_await refuse(stream, conn.get(), std::move(r));
          break;
        }
        if (capped) {
          Response r = co_await server_made(&*head, too_large_reply(*cap));
          co_await refuse(stream, conn.get(), std::move(r));
          break;
        }
        if (over) {
          Response r = co_await server_made(&*head, busy_reply(std::string("Server busy: too many request bytes in flight")));
          co_await refuse(stream, conn.get(), std::move(r));
          break;
        }
        if (too_slow) {
          Response r = Response::json(Json{{"error", std::string("Request body arrived too slowly")}}, 408);
          r = co_await server_made(&*head, std::move(r));
          co_await refuse(stream, conn.get(), std::move(r));
          break;
        }
      }
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          Request dummy;
          dummy.method = "POST";
          Response r = Response::json(
              Json{{"error", "Request body exceeds the limit of " + std::to_string(opt.body_limit) + " bytes"}},
              413);
          r = co_await server_made(head ? &*head : nullptr, std::move(r));
          co_await write_plain(stream, conn.get(), dummy, r, false);
        } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
                   ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                   ec != asio::error::eof && buffer.size() > 0) {
          Request dummy;
          dummy.method = "GET";
          Response r = co_await server_made(nullptr, Response::text("Bad Request", 400));
          co_await write_plain(stream, conn.get(), dummy, r, false);
        }
        break;
      }
      conn->expires_never();
      conn->busy = true;
      auto started = std::chrono::steady_clock::now();
      bool keep = parser.get().keep_alive();
      Request& req = *head;
      req.body = std::move(parser.get().body());
      if (buffer.capacity() > kBodyReadBlock && buffer.size() == 0) buffer.shrink_to_fit();
      req.reply_budget = reply_budget();
      req.json_budget = &reservation;
      Response resp = co_await dispatch_watched(stream, req);
      if (resp.is_stream() && open_streams >= opt.max_streams)
        resp = co_await server_made(&req, busy_reply(std::string("Too many open streams")));
      else if (!resp.is_stream() && !reserve_reply(resp))
        resp = co_await server_made(&req, busy_reply(std::string("Server busy: too many reply bytes in flight")));
      std::size_t bytes = 0;
      if (resp.is_stream()) {
        conn->busy = false;
        ++open_streams;
        std::exception_ptr stream_failure;
        try {
          co_await write_stream(stream, *conn, req, resp);
        } catch (...) {
          stream_failure = std::current_exception();
        }
        --open_streams;
        if (stream_failure) std::rethrow_exception(stream_failure);
        keep = false;
      } else {
        keep = keep && !stopping;
        bytes = co_await write_plain(stream, conn.get(), req, resp, keep);
        conn->busy = false;
      }
      if (access_log) {
        AccessLogEntry e{req.method, req.raw_path + (req.query_string.empty() ? "" : "?" + req.query_string),
                         req.remote_addr, resp.status, bytes,
                         std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - started)
                             .count(),
                         reads};
        access_log(e);
      }
      if (!keep) break;
    }
    boost::system::error_code ec;
    stream.shutdown(tcp::socket::shutdown_send, ec);
  }

  std::size_t evicted_pending = 0;  // evicted connections whose session has not ended yet

  void start_session(tcp::socket sock) {
    auto conn = std::make_shared<Connection>();
    conn->id = next_conn++;
    conn->idle = true;  // nothing received yet
    conn->idle_since = std::chrono::steady_clock::now();
    conns[conn->id] = conn;
    try {
      asio::co_spawn(async::loop(), session(conn, std::move(sock)),
                     asio::bind_cancellation_slot(conn->signal.slot(),
                                                  [this, conn](std::exception_ptr) {
                                                    if (conn->evicted) --evicted_pending;
                                                    conns.erase(conn->id);
                                                  }));
    } catch (...) {
      conns.erase(conn->id);  // no session took it: the socket closes with this frame
      throw;
    }
  }

  // At the connection cap the connection idle for longest makes room: a client that holds
  // many idle sockets cannot lock out the next request. Without one, the request body
  // furthest behind the minimum rate past its grace goes: sockets that trickle bodies
  // cannot either, while a body that has just begun is never taken for a slow one.
  bool evict_one() {
    Connection* oldest = nullptr;
    for (auto& [id, c] : conns)
      if (c->idle && !c->evicted && (!oldest || c->idle_since < oldest->idle_since)) oldest = c.get();
    if (!oldest) {
      const auto now = Clock::now();
      double worst = 0;
      for (auto& [id, c] : conns) {
        const double behind = body_shortfall(*c, now);
        if (behind > worst) {
          worst = behind;
          oldest = c.get();
        }
      }
    }
    if (!oldest) return false;
    evict(*oldest);
    return true;
  }

  // Past the connection cap a new client gets a short 503 and the socket is closed.
  std::size_t refusing = 0;
  void refuse_connection(tcp::socket sock) {
    if (refusing >= 64) return;  // closing the socket is answer enough under a flood
    ++refusing;
    try {
      asio::co_spawn(
          async::loop(),
          [](Impl* self, tcp::socket s) -> Awaitable<void> {
            Response r = co_await self->server_made(nullptr, busy_reply(std::string("Too many open connections")));
            co_await self->refuse(s, nullptr, std::move(r));
          }(this, std::move(sock)),
          [this](std::exception_ptr) { --refusing; });
    } catch (...) {
      --refusing;
      throw;
    }
  }

  // Cancels the socket operations of connections past their deadline (they end as a read
  // or write that timed out does), checked a few times per shortest time-out and at
  // least once a second.
  asio::steady_timer* sweep_timer = nullptr;
  bool sweep_done = true;
  Clock::duration sweep_tick() const {
    auto shortest = std::min({opt.keep_alive_timeout, opt.write_timeout, opt.stream_write_timeout});
    if (opt.min_body_rate > 0) shortest = std::min({shortest, opt.body_rate_grace, opt.body_rate_window});
    return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  }
  void sweep() {
    const auto now = Clock::now();
    for (auto& [id, c] : conns)
      if (c->deadline <= now && c->socket) {
        boost::system::error_code ec;
        c->socket->cancel(ec);
      }
  }
  Awaitable<void> sweep_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    sweep_timer = &timer;
    while (!stopping) {
      timer.expires_after(sweep_tick());
      auto [ec] = co_await timer.async_wait(tuple_awaitable);
      (void)ec;
      if (stopping) break;
      sweep();
    }
    sweep_timer = nullptr;
    sweep_done = true;
  }

  // Only the stop ends it: a connection that cannot be taken on (no descriptor left, memory
  // ran out) is dropped, and the next is taken after a pause; the ones it could not take
  // are said in the log.
  Awaitable<void> accept_loop() {
    while (acceptor && acceptor->is_open()) {
      bool pause = false;
      try {
        auto [ec, sock] = co_await acceptor->async_accept(tuple_awaitable);
        if (ec) {
          if (stopping || ec == asio::error::operation_aborted) break;
          pause = true;  // e.g. out of descriptors
        } else {
          boost::system::error_code ignored;  // a client that reset at once is still served or closed below
          sock.set_option(tcp::no_delay(true), ignored);
          if (conns.size() - evicted_pending >= opt.max_connections && !evict_one())
            refuse_connection(std::move(sock));
          else
            start_session(std::move(sock));
        }
      } catch (...) {
        report_failure("A connection could not be taken on", std::current_exception());
        pause = true;
      }
      if (pause) {
        try {
          co_await async::sleep_for(std::chrono::milliseconds(50));
        } catch (...) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no memory even for the timer
        }
      }
    }
    accept_done = true;
  }

  std::uint16_t bind() {
    if (acceptor) return bound_port;
    tcp::endpoint ep(asio::ip::make_address(opt.host), opt.port);
    tcp::acceptor a(async::loop());
    a.open(ep.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(ep);
    a.listen(asio::socket_base::max_listen_connections);
    bound_port = a.local_endpoint().port();
    acceptor.emplace(std::move(a));
    return bound_port;
  }

  void close_acceptor() {
    if (acceptor) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
  }

  static void cancel(Connection& c) {
    c.signal.emit(asio::cancellation_type::terminal);
    if (c.socket) {
      boost::system::error_code ec;
      c.socket->cancel(ec);
    }
  }

  Awaitable<void> shutdown() {
    stopping = true;
    close_acceptor();
    if (sweep_timer) sweep_timer->cancel();  // the stop bounds every connection from here
    // Idle and streaming connections end now; busy ones get the grace period.
    for (auto& [id, c] : std::map(conns))
      if (!c->busy) cancel(*c);
    auto deadline = std::chrono::steady_clock::now() + opt.graceful_timeout;
    while (!conns.empty() && std::chrono::steady_clock::now() < deadline) {
      co_await async::sleep_for(std::chrono::milliseconds(10));
      // a connection that finished its request meanwhile waits for the next one: end it
      for (auto& [id, c] : std::map(conns))
        if (!c->busy) cancel(*c);
    }
    for (auto& [id, c] : std::map(conns)) cancel(*c);
    for (int i = 0; i < 200 && (!conns.empty() || !accept_done || !sweep_done || refusing > 0); ++i)
      co_await async::sleep_for(std::chrono::milliseconds(10));
  }

  void request_stop() {
    if (in_run && stop_waiter)
      stop_waiter->wake();
    else
      stop_pending = true;
  }

  Awaitable<void> run() {
    if (in_run) throw std::logic_error("http::Server::run() is already running");
    in_run = true;
    struct RunScope {
      Impl* self;
      ~RunScope() {
        self->in_run = false;
        self->stop_waiter.reset();
      }
    } scope{this};
    stop_waiter = std::make_shared<async::detail::Waiter>();
    if (std::exchange(stop_pending, false)) stop_waiter->wake();
    auto waiter = stop_waiter;
    bind();
    stopping = false;
    std::optional<asio::signal_set> signals;
    if (opt.handle_signals) {
      signals.emplace(async::loop(), SIGINT, SIGTERM);
      signals->async_wait([this](const boost::system::error_code& ec, int) {
        // Long work on the worker pool ends at its next check, so the stop is prompt.
        if (!ec) cancel::request_process_stop();
        if (!ec && stop_waiter) stop_waiter->wake();
      });
    }
    std::exception_ptr failure;
    try {
      for (auto& l : before) co_await l();
      is_running = true;
      // Marked as running before they start, so a stop that comes first still waits for them.
      accept_done = sweep_done = false;
      asio::co_spawn(async::loop(), accept_loop(), asio::detached);
      asio::co_spawn(async::loop(), sweep_loop(), asio::detached);
      for (auto& l : after) co_await l();
      co_await waiter->wait();
    } catch (...) {
      failure = std::current_exception();
    }
    if (signals) {
      boost::system::error_code ec;
      signals->cancel(ec);
    }
    co_await shutdown();
    is_running = false;
    if (failure) std::rethrow_exception(failure);
    for (auto& l : after_stop) co_await l();
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
}
Server::~Server() {
  if (impl_) impl_->close_acceptor();
}

ServerOptions& Server::options() { return impl_->opt; }

Server& Server::route(std::string path, std::vector<std::string> methods,
                      std::string handler_name, Handler handler) {
  impl_->router.add(std::move(handler_name), std::move(path), std::move(methods),
                    std::move(handler));
  return *this;
}
Server& Server::get(std::string path, std::string handler_name, Handler handler) {
  return route(std::move(path), {"GET"}, std::move(handler_name), std::move(handler));
}
Server& Server::add_group(Group group) {
  impl_->router.add_group(group, "");
  return *this;
}
Server& Server::add_static(std::string prefix, std::filesystem::path folder, std::string name) {
  impl_->router.add_static(std::move(name), std::move(prefix), std::move(folder), true);
  return *this;
}
Server& Server::add_static_file(std::string path, std::filesystem::path file, std::string name) {
  impl_->router.add_static(std::move(name), std::move(path), std::move(file), false);
  return *this;
}
Server& Server::on_request(RequestMiddleware mw) {
  impl_->request_mw.push_back(std::move(mw));
  return *this;
}
Server& Server::on_response(ResponseMiddleware mw) {
  impl_->response_mw.push_back(std::move(mw));
  return *this;
}
Server& Server::set_error_handler(ErrorKind kind, ErrorHandler handler) {
  impl_->error_handlers[kind] = std::move(handler);
  return *this;
}
Server& Server::before_start(Listener l) {
  impl_->before.push_back(std::move(l));
  return *this;
}
Server& Server::after_start(Listener l) {
  impl_->after.push_back(std::move(l));
  return *this;
}
Server& Server::after_stop(Listener l) {
  impl_->after_stop.push_back(std::move(l));
  return *this;
}
void Server::set_access_log(std::function<void(const AccessLogEntry&)> log) {
  impl_->access_log = std::move(log);
}
void Server::set_failure_log(std::function<void(const std::string&)> log) {
  impl_->failure_log = std::move(log);
}
std::string Server::url_for(std::string_view name, const Pairs& params) const {
  return impl_->router.url_for(name, params);
}
std::uint16_t Server::bind() { return impl_->bind(); }
std::uint16_t Server::port() const { return impl_->port(); }
Awaitable<void> Server::run() { return impl_->run(); }
void Server::stop() { impl_->request_stop(); }
bool Server::running() const { return impl_->is_running; }
Awaitable<Response> Server::dispatch(Request& req) {
  if (!req.reply_budget) req.reply_budget = impl_->reply_budget();
  Response r = co_await impl_->dispatch(req);
  if (Impl::file_pending(req, r)) Impl::read_file_body(*r.file_body(), r.body);
  co_return r;
}

}  // namespace http
