#pragma once
// The HTTP layer: requests, responses, route groups, middleware, error handlers, static
// routes and streamed replies. Connection handling (accept, read, write, keep-alive) lives
// in server.cpp; handlers only see a Request and return a Response.
#include <boost/asio/awaitable.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"

namespace json_text {
class BuildBudget;
}

namespace http {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// Ordered name/value pairs (query args, form fields, url_for params).
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Header fields, names compared without regard to case; order kept.
class Headers {
 public:
  std::optional<std::string> get(std::string_view name) const;
  std::string get_or(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string> get_all(std::string_view name) const;
  // The first value of that name, in place (nullptr when absent).
  const std::string* find(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  void set(std::string_view name, std::string value);  // replaces every field of that name
  void add(std::string_view name, std::string value);
  void erase(std::string_view name);
  const Pairs& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  Pairs items_;
};

// ---- errors --------------------------------------------------------------------------

enum class ErrorKind { NotFound, Forbidden, MethodNotAllowed, ServerError };

// Throw from a handler to answer with a status. Errors of kind NotFound, Forbidden and
// MethodNotAllowed go to the error handler of that kind; every other status goes to the
// ServerError handler. With `direct`, the error handlers are skipped and the client gets
// {"error": message} with the status (used for 400 and 413 replies of JSON APIs).
struct HttpError : std::runtime_error {
  HttpError(int status, std::string message, bool direct = false)
      : std::runtime_error(std::move(message)), status(status), direct(direct) {}
  int status;
  bool direct;
  Headers headers;  // added to the error reply (e.g. Allow)
  ErrorKind kind() const;
};
struct NotFound : HttpError {
  explicit NotFound(std::string m = "Not Found") : HttpError(404, std::move(m)) {}
};
struct Forbidden : HttpError {
  explicit Forbidden(std::string m = "Forbidden") : HttpError(403, std::move(m)) {}
};
struct MethodNotAllowed : HttpError {
  MethodNotAllowed(std::string method, std::vector<std::string> allowed);
  std::vector<std::string> allowed;
};
// Answered directly with {"error": message} and 400.
struct BadRequest : HttpError {
  explicit BadRequest(std::string m) : HttpError(400, std::move(m), true) {}
};
struct PayloadTooLarge : HttpError {
  explicit PayloadTooLarge(std::string m) : HttpError(413, std::move(m), true) {}
};

// Fields and files of one form body, and pairs of one query string: each costs memory
// beyond its bytes, so a body of empty pairs could otherwise take many times its size.
inline constexpr std::size_t kMaxFormParts = 10000;
inline constexpr const char* kTooManyFormParts = "Too many form parts";

// A body up to this size is parsed as JSON on the loop when its handler asks for it; a
// larger one that may hold JSON is parsed on the worker pool before its handler runs,
// whatever its Content-Type says.
inline constexpr std::size_t kLoopJsonBytes = 64u * 1024u;

// A route's own cap on its request body: a longer body is answered 413 {"error": message},
// by its declared length before it is read, else once it is, and never parsed.
struct BodyCap {
  std::size_t bytes = SIZE_MAX;
  std::string message;
};

// ---- reply budget --------------------------------------------------------------------

// Reply bodies held in memory at once across a server's connections (ServerOptions::
// max_reply_bytes). A share is held by a ReplyHold and given back when the hold goes.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t cap) : cap_(cap) {}
  // The most bytes all replies may hold: a reply larger than this never fits.
  std::size_t cap() const { return cap_; }

 private:
  friend class ReplyHold;
  std::size_t cap_;
  std::atomic<std::size_t> used_{0};  // holds are taken on the worker pool too
};

// Bytes of a reply budget, given back when the last copy of the hold goes. One hold is used
// by one thread at a time (a handler's work on the pool, then the loop); the budget is
// shared by all threads.
class ReplyHold {
 public:
  // Takes `more` bytes besides those held; false (nothing taken) when they do not fit.
  bool add(const std::shared_ptr<ReplyBudget>& budget, std::size_t more);
  std::size_t bytes() const { return share_ ? share_->bytes : 0; }

 private:
  struct Share {
    std::shared_ptr<ReplyBudget> budget;
    std::size_t bytes = 0;
    ~Share() { budget->used_ -= bytes; }
  };
  std::shared_ptr<Share> share_;
};

// ---- request -------------------------------------------------------------------------

struct UploadedFile {
  std::string name;  // the file name the client sent
  std::string type;  // its content type ("" when none)
  std::string body;  // the bytes
};

// Per-request values for handlers and middleware (any type under a name). A request
// holds about a dozen, so they sit side by side (a deque: what get() returned stays valid
// when more are set).
class Context {
 public:
  template <class T>
  void set(std::string_view key, T value) {
    if (std::any* slot = raw(key))
      *slot = std::move(value);
    else
      values_.emplace_back(std::string(key), std::move(value));
  }
  bool has(std::string_view key) const { return find(key) != nullptr; }
  void erase(std::string_view key) {
    std::erase_if(values_, [&](const auto& kv) { return kv.first == key; });
  }
  // nullptr when absent or of another type.
  template <class T>
  T* get(std::string_view key) {
    std::any* v = raw(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  template <class T>
  const T* get(std::string_view key) const {
    const std::any* v = find(key);
    return v ? std::any_cast<const T>(v) : nullptr;
  }
  template <class T>
  T get_or(std::string_view key, T fallback) const {
    const T* v = get<T>(key);
    return v ? *v : fallback;
  }
  std::any* raw(std::string_view key) {
    for (auto& [k, v] : values_)
      if (k == key) return &v;
    return nullptr;
  }

 private:
  const std::any* find(std::string_view key) const {
    for (const auto& [k, v] : values_)
      if (k == key) return &v;
    return nullptr;
  }
  std::deque<std::pair<std::string, std::any>> values_;
};

class Request {
 public:
  std::string method;        // upper case, as sent
  std::string path;          // percent-decoded path, without the query
  std::string raw_path;      // as sent, without the query
  std::string query_string;  // raw, without "?"
  Headers headers;
  std::string body;
  std::string remote_addr;
  std::uint16_t remote_port = 0;
  // Path parameters of the matched route (percent-decoded).
  std::map<std::string, std::string> params;
  // Full name of the matched route ("group.handler"), "" when none matched.
  std::string route_name;
  Context ctx;
  // Asks to stop once the client has closed its connection while the handler runs (and on
  // SIGTERM): long work on the worker pool checks it between steps.
  cancel::Token stop;
  // The server's reply budget (none outside a server).
  std::shared_ptr<ReplyBudget> reply_budget;
  // What the value json() builds may take, drawn from the server's request byte budget as it
  // is built (none outside a server).
  json_text::BuildBudget* json_budget = nullptr;

  // Holds `bytes` of the reply budget for a reply about to be built (megabytes built on the
  // worker pool, sized from what it is made of), so replies built side by side count from
  // the start; give the hold to the reply (Response::hold). Throws HttpError 503 with
  // Retry-After, answered directly, when the budget has no room.
  ReplyHold reserve_reply(std::size_t bytes) const;

  // Path parameter; throws std::out_of_range when the route has no such parameter.
  const std::string& param(const std::string& name) const;
  // Query args ("+" is a space, percent-decoded; blank values dropped as a browser form
  // parser does), in order.
  const Pairs& args() const;
  std::optional<std::string> arg(std::string_view name) const;  // first value
  std::string arg_or(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string> arg_all(std::string_view name) const;

  // The body parsed as JSON (NaN accepted); throws BadRequest when it is not JSON or nests
  // deeper than json_text allows, PayloadTooLarge when it holds more values than that allows
  // (both found before anything is built) or its value would take more than json_budget
  // gives (found as it is built; the budget may refuse with an HttpError of its own).
  // Running out of memory is a std::bad_alloc, as anywhere. An empty body gives null.
  const Json& json() const;
  // True while json() has yet to parse a body past kLoopJsonBytes that may hold JSON (after
  // white space it begins a JSON value): the router has such a body parsed on the worker
  // pool before the handler runs.
  bool json_due_off_loop() const;

  // Form fields and files of a multipart/form-data or urlencoded body, in body order;
  // repeated names kept. Throws BadRequest on a malformed multipart body.
  const Pairs& form() const;
  std::optional<std::string> form_value(std::string_view name) const;
  std::vector<std::string> form_values(std::string_view name) const;
  const std::vector<std::pair<std::string, UploadedFile>>& files() const;
  const UploadedFile* file(std::string_view name) const;  // first file of that name
  std::vector<const UploadedFile*> files_named(std::string_view name) const;

  std::optional<std::string> cookie(std::string_view name) const;
  std::string content_type() const;  // media type only, lower case ("" when none)
  std::string host() const;          // Host header as sent
  std::string scheme() const { return "http"; }
  std::string url() const;  // scheme://host + raw path + ?query

 private:
  struct Parsed;
  mutable std::shared_ptr<Parsed> parsed_;
  Parsed& parsed() const;
};

// ---- response ------------------------------------------------------------------------

// Writes to a streamed reply. Every call throws ClientGone once the client has gone away.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends raw bytes as one chunk and waits until they are written.
  virtual Awaitable<void> write(std::string_view data) = 0;
  virtual bool closed() const = 0;
};
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("client disconnected") {}
};

// Server-sent events: raw text the handler formats ("retry: 2000\n\n", "data: x\n\n",
// ": keepalive\n\n"), plus small helpers for the common lines.
class SseWriter {
 public:
  explicit SseWriter(StreamWriter& out) : out_(out) {}
  Awaitable<void> send(std::string_view raw) { return out_.write(raw); }
  Awaitable<void> data(std::string_view line);  // "data: <line>\n\n"
  Awaitable<void> comment(std::string_view text);  // ": <text>\n\n"
  bool closed() const { return out_.closed(); }

 private:
  StreamWriter& out_;
};

// multipart/x-mixed-replace: one part per frame.
class MultipartWriter {
 public:
  MultipartWriter(StreamWriter& out, std::string boundary)
      : out_(out), boundary_(std::move(boundary)) {}
  // "--boundary\r\nContent-Type: ...\r\nContent-Length: n\r\n\r\n<bytes>\r\n"
  Awaitable<void> part(std::string_view content_type, std::string_view bytes);
  bool closed() const { return out_.closed(); }
  const std::string& boundary() const { return boundary_; }

 private:
  StreamWriter& out_;
  std::string boundary_;
};

using SseHandler = std::function<Awaitable<void>(SseWriter&)>;
using MultipartHandler = std::function<Awaitable<void>(MultipartWriter&)>;
using StreamHandler = std::function<Awaitable<void>(StreamWriter&)>;

namespace detail {
// A reply body that stays on disk: the file is opened when the reply is made and sent in
// blocks as the client reads it, so a large file never sits in memory whole.
struct FileBody {
  std::filesystem::path path;
  bool conditional = true;  // Last-Modified and If-Modified-Since (a file of the site)
  bool remove = false;      // made for this reply: removed once opened, or with the reply
  int fd = -1;
  std::uint64_t size = 0;
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};
}  // namespace detail

class Response {
 public:
  int status = 200;
  Headers headers;  // Content-Type lives here too
  std::string body;

  static Response json(const Json& value, int status = 200);
  // The same reply, serialised on the worker pool so a large value does not hold the loop.
  static Awaitable<Response> json_off_loop(Json value, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200);  // text/plain; charset=utf-8
  static Response bytes(std::string body, std::string content_type, int status = 200);
  // A file sent when the reply goes out: Content-Type by extension (or the one given),
  // Last-Modified, 304 on a matching If-Modified-Since, no body for HEAD. A missing file
  // is a NotFound. With download_name: Content-Disposition attachment.
  static Response file(std::filesystem::path path, std::string content_type = {},
                       std::string download_name = {});
  // The bytes of a file the handler made for this reply (an export), sent from disk like
  // bytes() sends them from memory (no Last-Modified, no 304). The reply owns the file: it
  // is removed once opened, or with the reply when it never goes out.
  static Response temp_file(std::filesystem::path path, std::string content_type, int status = 200);
  static Response redirect(std::string location, int status = 302);
  static Response empty(int status = 204);
  // Streamed replies: the handler runs after the headers are sent, beside other requests,
  // and is cancelled when the client goes away.
  static Response sse(SseHandler handler);
  static Response multipart_stream(std::string boundary, MultipartHandler handler);
  static Response stream(std::string content_type, StreamHandler handler);

  Response& header(std::string_view name, std::string value) {
    headers.set(name, std::move(value));
    return *this;
  }
  std::string content_type() const { return headers.get_or("Content-Type"); }
  bool is_stream() const { return bool(stream_); }
  bool is_file() const { return bool(file_); }
  const std::filesystem::path& file_path() const;
  const std::shared_ptr<detail::FileBody>& file_body() const { return file_; }
  const StreamHandler& stream_handler() const { return stream_; }
  // Reply bytes reserved before the body was built; the server counts only what the body
  // holds beyond them.
  Response& hold(ReplyHold h) {
    hold_ = std::move(h);
    return *this;
  }
  ReplyHold& reply_hold() { return hold_; }
  // Kept until the reply has gone out or is dropped: what its body stands for elsewhere.
  Response& keep(std::shared_ptr<void> v) {
    kept_ = std::move(v);
    return *this;
  }

 private:
  std::shared_ptr<detail::FileBody> file_;
  StreamHandler stream_;
  ReplyHold hold_;
  std::shared_ptr<void> kept_;
};

// MIME type by file extension ("application/octet-stream" when unknown).
std::string mime_type_for(const std::filesystem::path& path);

// ---- routing -------------------------------------------------------------------------

using Handler = std::function<Awaitable<Response>(Request&)>;
// Returning a response ends the request there (later middleware and the handler are
// skipped; response middleware still runs).
using RequestMiddleware = std::function<Awaitable<std::optional<Response>>(Request&)>;
using ResponseMiddleware = std::function<Awaitable<void>(Request&, Response&)>;
// Gets the request and the failure; returns the error reply.
struct ErrorInfo {
  int status = 500;
  std::string message;       // the failure's message
  std::string type;          // a short name of the failure's type
  std::exception_ptr error;  // the failure itself
};
using ErrorHandler = std::function<Awaitable<Response>(Request&, const ErrorInfo&)>;
using Listener = std::function<Awaitable<void>()>;

// Route path syntax: literal segments and parameters "<name>", "<name:int>",
// "<name:float>", "<name:str>", "<name:path>" (may hold "/"), "<name:uuid>", or
// "<name:REGEX>" (PCRE2, e.g. "<job_id:[a-f0-9]+>").
class Group {
 public:
  explicit Group(std::string name = {}, std::string prefix = {});

  // Registers a route; methods like {"GET", "POST"}. `handler_name` forms the route
  // name "<group>.<handler_name>" used by url_for.
  Group& route(std::string path, std::vector<std::string> methods, std::string handler_name,
               Handler handler, BodyCap cap = {});
  Group& get(std::string path, std::string handler_name, Handler handler);
  Group& post(std::string path, std::string handler_name, Handler handler, BodyCap cap = {});
  Group& put(std::string path, std::string handler_name, Handler handler, BodyCap cap = {});
  Group& patch(std::string path, std::string handler_name, Handler handler, BodyCap cap = {});
  Group& del(std::string path, std::string handler_name, Handler handler);
  // A member group: keeps its own name; its prefix goes below this group's prefix.
  Group& add(Group member);

  const std::string& name() const { return name_; }
  const std::string& prefix() const { return prefix_; }

  struct RouteDef {
    std::string path;
    std::vector<std::string> methods;
    std::string handler_name;
    Handler handler;
    BodyCap cap;
  };
  const std::vector<RouteDef>& routes() const { return routes_; }
  const std::vector<Group>& members() const { return members_; }

 private:
  std::string name_;
  std::string prefix_;
  std::vector<RouteDef> routes_;
  std::vector<Group> members_;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::size_t body_limit = 256u * 1024u * 1024u;
  std::chrono::milliseconds keep_alive_timeout{15000};
  std::chrono::milliseconds graceful_timeout{5000};
  // Host and Origin checks of the security baseline.
  bool check_host = true;
  // Stop on SIGINT/SIGTERM.
  bool handle_signals = false;
  bool debug = false;  // last-resort 500 reply names the failure
  // Caps that keep one client from exhausting the process: open connections, open
  // streamed replies, and request bytes held in memory at once across connections (bodies
  // and the values parsed from them). Past each, 503 (a parsed value that would pass
  // max_buffered_bytes alone, 413); at the connection cap the longest-idle keep-alive
  // connection is closed first to make room.
  std::size_t max_connections = 256;
  std::size_t max_streams = 32;
  std::size_t max_buffered_bytes = 512u * 1024u * 1024u;
  // Reply bodies held in memory at once across connections (a client that does not read
  // holds its reply until the write time-out). Bodies up to kUncountedReplyBytes are not
  // counted (the connection cap bounds them); a larger one that does not fit is a 503.
  // Files go out from disk in blocks and hold no budget.
  std::size_t max_reply_bytes = 128u * 1024u * 1024u;
  // A reply must be written within write_timeout (a file reply: each of its blocks); each
  // write of a streamed reply within stream_write_timeout, so a stream nobody reads gives
  // its slot back.
  std::chrono::milliseconds write_timeout{60000};
  std::chrono::milliseconds stream_write_timeout{10000};
  // After a start of body_rate_grace, a request body must bring min_body_rate bytes per
  // second in every body_rate_window (bytes sent in the grace or beyond one window's share
  // earn no credit), or it is ended with 408. A body behind that rate past its grace (by more
  // than a read block of its window's share so far) is closed to make room at the
  // connection cap, or at once when the request byte budget is full.
  std::size_t min_body_rate = 64u * 1024u;
  std::chrono::milliseconds body_rate_grace{10000};
  std::chrono::milliseconds body_rate_window{10000};
};

inline constexpr std::size_t kUncountedReplyBytes = 256u * 1024u;

struct AccessLogEntry {
  std::string method;
  std::string target;
  std::string remote_addr;
  int status = 0;
  std::size_t bytes = 0;
  double millis = 0;
  std::size_t reads = 0;  // socket reads that brought the body
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ServerOptions& options();

  // Routes registered on the server itself are named by their handler name ("health").
  Server& route(std::string path, std::vector<std::string> methods, std::string handler_name,
                Handler handler);
  Server& get(std::string path, std::string handler_name, Handler handler);
  Server& add_group(Group group);
  // Folder route: prefix + "/<relative path>" serves files below folder (GET, HEAD).
  // url_for(name, {{"filename", "a/b.css"}}) builds its links.
  Server& add_static(std::string prefix, std::filesystem::path folder, std::string name);
  // Single-file route.
  Server& add_static_file(std::string path, std::filesystem::path file, std::string name);

  Server& on_request(RequestMiddleware mw);
  Server& on_response(ResponseMiddleware mw);
  Server& set_error_handler(ErrorKind kind, ErrorHandler handler);
  Server& before_start(Listener l);
  Server& after_start(Listener l);
  Server& after_stop(Listener l);
  void set_access_log(std::function<void(const AccessLogEntry&)> log);
  // Told, as one line, of each failure no handler answered: a connection the server could
  // not take on, a request body there was no memory for.
  void set_failure_log(std::function<void(const std::string&)> log);

  // Reverse routing: "group.handler" (or a server route's name) with its path parameters;
  // parameters the path does not use become the query string. Throws std::invalid_argument
  // for an unknown name or a missing parameter.
  std::string url_for(std::string_view name, const Pairs& params = {}) const;

  // Binds the listening socket now (so the port is known before run); returns the port.
  std::uint16_t bind();
  std::uint16_t port() const;
  // Binds if needed, runs the before-start listeners, accepts connections, runs the
  // after-start listeners and serves until stop(); then the after-stop listeners.
  // A listener's exception ends run() with that exception.
  Awaitable<void> run();
  // Graceful stop: no new connections, open requests finish (up to graceful_timeout),
  // streams are cancelled. Safe to call from the loop at any time; a stop asked for while
  // no run() is under way (before it started, or between two runs) ends the next run as
  // soon as its start-up is done.
  void stop();
  bool running() const;

  // Answers one request without a socket (the same path as a real connection, minus I/O;
  // a stream reply comes back unstarted).
  Awaitable<Response> dispatch(Request& req);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Helpers shared with other modules.
std::string percent_decode(std::string_view s, bool plus_as_space = false);
std::string percent_encode(std::string_view s, std::string_view safe = "");
// More than `max_items` pairs is PayloadTooLarge.
Pairs parse_query(std::string_view qs, bool keep_blank = false, std::size_t max_items = kMaxFormParts);
std::string http_date(std::filesystem::file_time_type t);

}  // namespace http
