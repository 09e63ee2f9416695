/*
 * Accepts connections on an HTTP port and a telnet port and gives each one its own thread, which
 * either answers a single HTTP request, turns it into a WebSocket session, or reads telnet bytes.
 * Both console transports cut their input into commands and hand them to console(), which records
 * them, changes the simulated state and passes its answers to reply(). Behaviour settings, records
 * and the list of console clients are shared under mu_; each socket has its own write lock,
 * because answers, pushes and banners come from different threads. mu_ is not recursive, so code
 * holding it must not call reply(), http_answer() or the public setters and getters that lock it.
 */
#include "fakes/fluidnc/fake_fluidnc.h"

#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace fakes {

// One connection, shared by its serving thread, the clients_ list and whoever is pushing to it. ws
// chooses between framed and raw output; telnet only records which port it came in on, so a plain
// HTTP request has both false.
struct FakeFluidNC::Client {
  int fd = -1;
  bool ws = false;
  bool telnet = false;
  std::mutex write_mu;
  void send_raw(const std::string& bytes) {
    // Held for the whole buffer, so an answer, a push and a banner from different threads cannot
    // interleave inside a frame or a line.
    std::lock_guard l(write_mu);
    size_t off = 0;
    while (off < bytes.size()) {
      // send() may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a vanished
      // peer into an error return instead of a SIGPIPE that would end the process.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      // A failed write is dropped silently; the connection's own reading thread notices the loss
      // and cleans up.
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Builds one unfragmented, unmasked frame, as a server sends it, and writes it with a single
  // send_raw() call so that it stays whole. The length takes the shortest of three forms: 5 bytes
  // gives the single byte 5, 300 bytes gives 126, 0x01, 0x2C, and 65536 or more gives 127 and
  // eight bytes, high byte first.
  void send_frame(int opcode, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
      f.push_back(126);
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      f.push_back(127);
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff));
    }
    f += payload;
    send_raw(f);
  }
};

namespace {

// Reads what is there within 50 ms; false when the peer has gone.
bool read_more(int fd, std::string& buf, const std::atomic<bool>& stopping) {
  // A poll timeout only goes round to look at stopping again, so the call waits as long as it
  // takes for data, yet ends within about 50 ms of a stop. A stop also returns false, and callers
  // treat it like a lost peer.
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r == 0) continue;
    if (r < 0) return false;
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  return false;
}

std::string lower(std::string s) {
  // The unsigned char cast matters: tolower() is undefined for the negative values a plain char
  // can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes %XX, and '+' as a space when plus is set, which the caller asks for in queries but not
// in paths. "a%20b" becomes "a b"; a '%' without two hex digits after it, as in "100%", is kept as
// it stands.
std::string pct_decode(const std::string& s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (plus && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Computes the Sec-WebSocket-Accept value: the client's key joined to the protocol's fixed GUID,
// hashed with SHA-1 and base64-encoded. The 20-byte digest becomes 28 characters, which with the
// terminating zero fits easily in out.
std::string ws_accept(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Splits r.body into r.parts by walking from one boundary to the next. On each pass pos starts on
// a boundary; a missing boundary parameter or a part that is cut short ends the walk, keeping the
// parts already found.
void parse_multipart(HttpRecord& r) {
  auto ct = r.headers["content-type"];
  auto b = ct.find("boundary=");
  if (b == std::string::npos) return;
  std::string boundary = "--" + ct.substr(b + 9);
  const std::string& body = r.body;
  size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    // The closing boundary is followed by "--" where the others have a line end.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t hend = body.find("\r\n\r\n", pos);
    if (hend == std::string::npos) break;
    std::string head = body.substr(pos, hend - pos);
    // The line end before the next boundary belongs to the delimiter, so it is searched for
    // together with it and stays out of the content. Content with line ends of its own, or none at
    // all, comes through unchanged.
    size_t next = body.find("\r\n" + boundary, hend + 4);
    if (next == std::string::npos) break;
    HttpPart p;
    p.content = body.substr(hend + 4, next - hend - 4);
    auto nm = head.find("name=\"");
    if (nm != std::string::npos) p.name = head.substr(nm + 6, head.find('"', nm + 6) - nm - 6);
    auto fn = head.find("filename=\"");
    if (fn != std::string::npos) p.filename = head.substr(fn + 10, head.find('"', fn + 10) - fn - 10);
    // Lower-casing keeps the length, so an offset found in the copy is valid in head, from which
    // the value is taken with its case intact.
    auto ctp = lower(head).find("content-type:");
    if (ctp != std::string::npos) {
      size_t e = head.find("\r\n", ctp);
      std::string v = head.substr(ctp + 13, e == std::string::npos ? std::string::npos : e - ctp - 13);
      v.erase(0, v.find_first_not_of(' '));
      p.content_type = v;
    }
    r.parts.push_back(p);
    // Skips only the line end, leaving pos on the boundary itself as the top of the loop expects.
    pos = next + 2;
  }
}

}  // namespace

// The first match wins when a name is repeated. An absent name and a name without a value both
// give an empty string.
std::string HttpRecord::query_value(const std::string& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

FakeFluidNC::FakeFluidNC(Options o) : opt_(std::move(o)) {
  // Both ports are opened before either starts accepting, so no connection is served while the
  // other listener is still being set up.
  if (opt_.http) http_listener_ = testkit::Listener(opt_.host, opt_.http_port, 16, "fake FluidNC");
  if (opt_.telnet) telnet_listener_ = testkit::Listener(opt_.host, opt_.telnet_port, 16, "fake FluidNC");
  if (opt_.http) loop_.start(http_listener_, [this](int fd) { accepted(fd, false); });
  if (opt_.telnet) loop_.start(telnet_listener_, [this](int fd) { accepted(fd, true); });
}

FakeFluidNC::~FakeFluidNC() { stop(); }

void FakeFluidNC::stop() {
  // Runs from the destructor as well as from an explicit call; the listeners are closed only when
  // loop_.stop() returns true.
  if (!loop_.stop()) return;
  http_listener_.close();
  telnet_listener_.close();
}

std::string FakeFluidNC::ip() const { return opt_.host + ":" + std::to_string(http_listener_.port()); }

// Sets up a new connection and starts its thread. A telnet connection is a console client at once,
// while one on the HTTP port joins clients_ only if serve_http() upgrades it.
void FakeFluidNC::accepted(int fd, bool telnet) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_shared<Client>();
  c->fd = fd;
  c->telnet = telnet;
  std::lock_guard l(mu_);
  if (telnet) clients_.push_back(c);  // pushes reach it as soon as the client is connected
  loop_.spawn([this, c] {
    if (c->telnet) serve_telnet(c);
    else serve_http(c);
    {
      // Leaves clients_ under mu_ before the descriptor is closed. close_clients() works on the
      // list under the same lock, so it cannot shut down a number the system has already given to
      // another connection. For a plain HTTP request there is nothing to erase.
      std::lock_guard l2(mu_);
      std::erase(clients_, c);
    }
    ::close(c->fd);
  });
}

// ---- HTTP ------------------------------------------------------------------------------

HttpAnswer FakeFluidNC::http_answer(const HttpRecord& r) {
  // Taken here, so the caller must not hold mu_.
  std::lock_guard l(mu_);
  if (r.path == "/upload" && r.method == "POST") {
    // Each upload uses up one status in order. With {500} set, the first upload gets 500 and the
    // second 200.
    int st = upload_count_ < upload_statuses_.size() ? upload_statuses_[upload_count_] : 200;
    ++upload_count_;
    return HttpAnswer{st, "text/plain", st < 300 ? "{\"status\":\"ok\"}" : "error"};
  }
  if (r.path == "/command") return command_answer_;
  for (const auto& [k, v] : r.query) {
    // A key with a query pair is tried before the bare path, one pair at a time in the order sent,
    // so "/files?path=/" can have an answer different from "/files".
    auto it = answers_.find(r.path + "?" + k + "=" + v);
    if (it != answers_.end()) return it->second;
  }
  auto it = answers_.find(r.path);
  // A "/download" with a query must match a query key; it does not fall back to the bare path's
  // answer and gets 404 instead. Other paths do fall back.
  if (it != answers_.end() && (r.query.empty() || r.path != "/download")) return it->second;
  return HttpAnswer{404, "text/plain", "Not found"};
}

// Serves one request per connection: reads the head, then the body, records the request and
// answers it with "Connection: close". An accepted upgrade goes to serve_ws() instead and is not
// put in http_; a refused one is recorded there and gets 404.
void FakeFluidNC::serve_http(std::shared_ptr<Client> c) {
  std::string buf;
  size_t hend;
  while ((hend = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(c->fd, buf, loop_.stop_flag())) return;
  }
  HttpRecord r;
  std::string head = buf.substr(0, hend);
  // The read that completed the head may also have brought the start of the body, so these bytes
  // count towards it.
  std::string rest = buf.substr(hend + 4);
  size_t eol = head.find("\r\n");
  std::string first = head.substr(0, eol);
  // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      // Names are stored in lower case so that lookups need only one spelling; if a header is
      // repeated, the last value stays.
      r.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  auto q = r.target.find('?');
  // The query is cut off before decoding, so an encoded %3F in the path does not start one.
  r.path = pct_decode(r.target.substr(0, q), false);
  if (q != std::string::npos) {
    std::string qs = r.target.substr(q + 1);
    size_t i = 0;
    // Splits on '&' before decoding, so an encoded %26 stays inside its value. "path=%2F&x" gives
    // ("path", "/") and ("x", ""). When no '&' is left, amp is the end of the string and i passes
    // it, which ends the loop.
    while (i <= qs.size()) {
      size_t amp = qs.find('&', i);
      if (amp == std::string::npos) amp = qs.size();
      std::string item = qs.substr(i, amp - i);
      auto eq = item.find('=');
      if (!item.empty()) r.query.emplace_back(pct_decode(item.substr(0, eq), true),
                                              eq == std::string::npos ? "" : pct_decode(item.substr(eq + 1), true));
      i = amp + 1;
    }
  }
  size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  while (rest.size() < want) {
    if (!read_more(c->fd, rest, loop_.stop_flag())) return;
  }
  r.body = rest.substr(0, want);
  // Bytes beyond the body can already be WebSocket frames sent right behind the upgrade request.
  // They are handed to serve_ws(), which would otherwise lose them.
  std::string after = rest.substr(want);
  if (lower(r.headers["content-type"]).find("multipart/form-data") != std::string::npos) parse_multipart(r);

  bool upgrade = lower(r.headers["upgrade"]) == "websocket";
  if (upgrade) {
    bool ok;
    {
      // Each upgrade attempt is noted, accepted or not. A path missing from ws_paths_ is refused
      // just like one set to false.
      std::lock_guard l(mu_);
      ws_paths_tried_.push_back(r.path);
      auto it = ws_paths_.find(r.path);
      ok = it != ws_paths_.end() && it->second;
    }
    if (ok) {
      // Registered before the handshake reply, so a push right after the client's connect
      // reaches it.
      c->ws = true;
      {
        std::lock_guard l(mu_);
        clients_.push_back(c);
      }
      c->send_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + ws_accept(r.headers["sec-websocket-key"]) + "\r\n\r\n");
      serve_ws(c, after);
      return;
    }
  }
  {
    std::lock_guard l(mu_);
    http_.push_back(r);
  }
  HttpAnswer a = upgrade ? HttpAnswer{404, "text/plain", "Not found"} : http_answer(r);
  std::string reason = a.status == 200 ? "OK" : "Status";
  c->send_raw("HTTP/1.1 " + std::to_string(a.status) + " " + reason + "\r\nContent-Type: " + a.content_type +
              "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body);
  ::shutdown(c->fd, SHUT_WR);
  // Let the client read the reply before the socket closes.
  std::string drain;
  for (int i = 0; i < 20 && read_more(c->fd, drain, loop_.stop_flag());) {
  }
}

// Reads frames until the peer leaves, sends a close, or the loop stops. buf may hold less or more
// than one frame: each step reads until it has the bytes it needs, and whatever follows the frame
// stays for the next pass.
void FakeFluidNC::serve_ws(std::shared_ptr<Client> c, std::string buf) {
  std::string message;
  for (;;) {
    wait_while_frozen();
    // one frame
    while (buf.size() < 2) {
      if (!read_more(c->fd, buf, loop_.stop_flag())) return;
    }
    auto b0 = static_cast<unsigned char>(buf[0]), b1 = static_cast<unsigned char>(buf[1]);
    // The low seven bits are the length itself or a marker: 126 means two more length bytes and
    // 127 means eight, so the mask or payload starts at offset 4 or 10 instead of 2.
    size_t len = b1 & 0x7f, off = 2;
    if (len == 126) off = 4;
    if (len == 127) off = 10;
    bool masked = b1 & 0x80;
    while (buf.size() < off + (masked ? 4 : 0)) {
      if (!read_more(c->fd, buf, loop_.stop_flag())) return;
    }
    if (len == 126) len = (size_t(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
    if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
      std::memcpy(mask, buf.data() + off, 4);
      off += 4;
    }
    while (buf.size() < off + len) {
      if (!read_more(c->fd, buf, loop_.stop_flag())) return;
    }
    std::string payload = buf.substr(off, len);
    // An unmasked frame goes through the same loop, since XOR with the zero mask changes nothing.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    buf.erase(0, off + len);
    int opcode = b0 & 0x0f;
    bool fin = b0 & 0x80;
    if (opcode == 8) {
      // Echoes the status code, the first two bytes of a close payload, and drops the reason text.
      // Returning lets the connection's thread remove and close the client.
      c->send_frame(8, payload.substr(0, 2));
      return;
    }
    if (opcode == 9) {
      // A ping gets a pong with the same payload. Control frames may arrive between the fragments
      // of a message, so they are handled before message is touched.
      c->send_frame(10, payload);
      continue;
    }
    if (opcode == 10) continue;
    message += payload;
    if (!fin) continue;
    std::string text = std::move(message);
    message.clear();
    // A binary frame is neither recorded nor run as a command.
    if (opcode == 2) continue;
    {
      std::lock_guard l(mu_);
      ws_messages_.push_back(text);
    }
    // A realtime character stands alone; anything else is one or more lines.
    if (text == "?" || text == "!" || text == "~" || text == "\x18" || text == "\xC2\x85") {
      console(c, text);
      continue;
    }
    size_t i = 0;
    // "$I\\r\\n$G" gives the commands "$I" and "$G". The end of the message also ends a line,
    // unlike on telnet, where a line waits for its '\\n'. Blank lines are skipped.
    while (i < text.size()) {
      size_t nl = text.find('\n', i);
      std::string line = text.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) console(c, line);
      if (nl == std::string::npos) break;
      i = nl + 1;
    }
  }
}

// Turns a byte stream into commands. line outlives the individual reads, so a command split over
// several packets is put together before it runs.
void FakeFluidNC::serve_telnet(std::shared_ptr<Client> c) {
  std::string buf, line;
  for (;;) {
    wait_while_frozen();
    size_t before = buf.size();
    if (!read_more(c->fd, buf, loop_.stop_flag())) return;
    {
      std::lock_guard l(mu_);
      // Recorded before it is interpreted, so tcp_bytes() also holds line ends, partial lines and
      // commands that a reset then drops.
      tcp_bytes_ += buf.substr(before);
    }
    size_t i = 0;
    for (; i < buf.size(); ++i) {
      unsigned char ch = static_cast<unsigned char>(buf[i]);
      // Realtime characters count only at the start of a line: "?" alone is answered at once, but
      // in "G1?" it stays part of the text.
      if (line.empty() && (ch == '?' || ch == '!' || ch == '~' || ch == 0x18)) {
        console(c, std::string(1, static_cast<char>(ch)));
      } else if (line.empty() && ch == 0xC2 && i + 1 < buf.size() && static_cast<unsigned char>(buf[i + 1]) == 0x85) {
        console(c, "\xC2\x85");
        ++i;
      } else if (ch == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) console(c, line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(ch));
      }
    }
    buf.clear();
  }
}

// ---- console -----------------------------------------------------------------------------

void FakeFluidNC::reply(const std::shared_ptr<Client>& c, const std::string& line) {
  {
    std::lock_guard l(mu_);
    if (latency_.count() > 0) {
      late_.push_back({std::chrono::steady_clock::now() + latency_, c, line});
      // The sender thread is started by the first delayed answer and only once; it then serves all
      // clients.
      if (!std::exchange(late_thread_, true)) loop_.spawn([this] { send_late(); });
      late_cv_.notify_all();
      return;
    }
  }
  if (c->ws) c->send_frame(1, line + "\r\n");
  else c->send_raw(line + "\r\n");
}

// Only the front of the queue is looked at, so answers leave in the order they were queued.
void FakeFluidNC::send_late() {
  std::unique_lock l(mu_);
  while (!loop_.stopping()) {
    const auto now = std::chrono::steady_clock::now();
    if (late_.empty() || late_.front().due > now) {
      // Never waits more than 20 ms, so that a stop is noticed even when nothing is queued or the
      // next answer is far off.
      auto until = now + std::chrono::milliseconds(20);
      if (!late_.empty()) until = std::min(until, late_.front().due);
      late_cv_.wait_until(l, until);
      continue;
    }
    Late x = std::move(late_.front());
    late_.pop_front();
    // Released while sending, so that a slow client does not hold up everything else that needs
    // mu_.
    l.unlock();
    // The queue holds weak references: an answer whose client has gone is discarded.
    if (auto c = x.client.lock()) {
      if (c->ws) c->send_frame(1, x.line + "\r\n");
      else c->send_raw(x.line + "\r\n");
    }
    l.lock();
  }
}

// Also moves a job to its end: nothing else watches the clock, so the first report asked for after
// run_ms_ switches state_ to run_end_. Before that it adds the progress; 75 ms into a 300 ms run
// gives "|SD:25.00," and the file name.
std::string FakeFluidNC::status_report() {
  // mu_ held
  std::string sd;
  if (run_started_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *run_started_).count();
    if (ms >= run_ms_) {
      state_ = run_end_;
      run_started_.reset();
    } else {
      char pct[32];
      std::snprintf(pct, sizeof pct, "%.2f", 100.0 * double(ms) / double(std::max(1, run_ms_)));
      sd = std::string("|SD:") + pct + "," + run_file_;
    }
  }
  return "<" + state_ + "|MPos:0.000,0.000,0.000|FS:0,0" + sd + ">";
}

// Opens the reset window and starts a thread that ends it. While reset_until_ has a value,
// console() executes nothing; the test is whether it is set, not what time it holds.
void FakeFluidNC::start_reset() {
  run_started_.reset();
  state_ = "Idle";
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reset_ms_);
  reset_until_ = until;
  const uint64_t gen = ++reset_gen_;
  // Raised before the thread exists, so resetting() is true from the moment the command is
  // handled.
  ++resets_pending_;
  loop_.spawn([this, gen, until] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{loop_.stop_event().fd(), POLLIN, 0};
    // poll() returning 0 means the time ran out undisturbed. Any other result, such as the stop
    // event becoming readable, leaves the reset without banner or follow-up.
    const bool due = left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0;
    std::lock_guard l(mu_);
    if (due && gen == reset_gen_) {
      // A later reset prints its own. The banner goes out, and the controller reads again,
      // in one step: no answer goes before the banner, and nothing after it is dropped.
      if (reset_banner_ && !frozen_) {
        ++banners_;
        const std::string banner = "Grbl 3.7.8 [FluidNC v3.7.8 (wifi) '$' for help]\r\n";
        for (auto& c : clients_) {
          if (c->ws) c->send_frame(1, banner);
          else c->send_raw(banner);
        }
      }
      if (resets_queued_ > 0) {
        --resets_queued_;
        // mu_ stays held and reset_until_ is replaced without being emptied, so no command slips
        // in between two resets. The new one also raises resets_pending_ before this one lowers
        // it. Two 0x18 kept during a reset make three resets in all.
        start_reset();  // the kept 0x18: the next reset begins as this one's banner goes
      } else {
        reset_until_.reset();
      }
    }
    --resets_pending_;
  });
}

// Executes one command from either transport. Answers are collected under mu_ and sent after it is
// released, because reply() locks it again.
void FakeFluidNC::console(const std::shared_ptr<Client>& c, const std::string& cmd) {
  wait_while_frozen();  // what a reader took in as the controller froze waits with it
  std::vector<std::string> out;
  {
    std::lock_guard l(mu_);
    if (reset_until_) {
      if (cmd == "\x18" && reset_repeats_) {
        console_lines_.push_back(cmd);
        ++resets_queued_;
      } else {
        dropped_.push_back(cmd);  // re-initialising: nothing is read
      }
      return;
    }
    console_lines_.push_back(cmd);
    if (cmd == "?") {
      out.push_back(status_report());
    } else if (cmd == "\x18") {
      start_reset();
    } else if (cmd == "!") {
      if (state_ == "Run") state_ = "Hold:0";
    } else if (cmd == "~") {
      if (state_.rfind("Hold", 0) == 0) state_ = "Run";
    } else if (cmd.rfind("[ESP220]", 0) == 0) {
      // The file name is whatever follows the eight characters of "[ESP220]". Progress is counted
      // from this moment.
      run_file_ = cmd.substr(8);
      run_started_ = std::chrono::steady_clock::now();
      state_ = "Run";
      out.push_back("ok");
    } else if (cmd.rfind("$SD/List", 0) == 0) {
      out = sd_lines_;
      if (sd_end_line_) out.push_back("[/sd/ Free:1.00MB Used:0.10MB Total:1.10MB]");
      out.push_back("ok");
    } else if (cmd.rfind("$ESP215=", 0) == 0) {
      // With DeleteReply::Never neither line applies and the command goes unanswered.
      if (delete_reply_ == DeleteReply::Ok) out.push_back("ok");
      if (delete_reply_ == DeleteReply::Error) out.push_back("error:8");
    } else if (cmd != "\xC2\x85") {
      // Any other command is acknowledged with "ok", whatever it says.
      out.push_back("ok");
    }
    // Only the answers are suppressed; the command has already been recorded and has changed the
    // state.
    if (!responding_) out.clear();
  }
  for (const auto& l : out) reply(c, l);
}

// ---- behaviour and records ----------------------------------------------------------------

void FakeFluidNC::set_ws_path(const std::string& path, bool upgrade) {
  std::lock_guard l(mu_);
  ws_paths_[path] = upgrade;
}
void FakeFluidNC::set_answer(const std::string& key, HttpAnswer a) {
  std::lock_guard l(mu_);
  answers_[key] = std::move(a);
}
void FakeFluidNC::set_upload_statuses(std::vector<int> s) {
  std::lock_guard l(mu_);
  upload_statuses_ = std::move(s);
  // A new list starts from its first entry, however many uploads came before.
  upload_count_ = 0;
}
void FakeFluidNC::set_command_answer(HttpAnswer a) {
  std::lock_guard l(mu_);
  command_answer_ = std::move(a);
}
void FakeFluidNC::set_sd_listing(std::vector<std::string> lines, bool end_line) {
  std::lock_guard l(mu_);
  sd_lines_ = std::move(lines);
  sd_end_line_ = end_line;
}
void FakeFluidNC::set_delete_reply(DeleteReply r) {
  std::lock_guard l(mu_);
  delete_reply_ = r;
}
void FakeFluidNC::set_run(int run_ms, std::string end_state) {
  std::lock_guard l(mu_);
  // Read when a status report is made, so a change also affects a job already running.
  run_ms_ = run_ms;
  run_end_ = std::move(end_state);
}
void FakeFluidNC::set_responding(bool on) {
  std::lock_guard l(mu_);
  responding_ = on;
}
// Atomic rather than under mu_, since the reading threads poll it while they hold no lock.
void FakeFluidNC::set_frozen(bool on) { frozen_ = on; }
void FakeFluidNC::set_latency(std::chrono::milliseconds ms) {
  std::lock_guard l(mu_);
  latency_ = ms;
}
void FakeFluidNC::wait_while_frozen() {
  while (frozen_ && !loop_.stop_flag()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
void FakeFluidNC::set_reset(int reset_ms, bool banner, bool repeats) {
  std::lock_guard l(mu_);
  // The length is read when a reset starts, the banner flag when it ends and the repeat flag when
  // a 0x18 arrives, so a change during a reset affects only the last two.
  reset_ms_ = reset_ms;
  reset_banner_ = banner;
  reset_repeats_ = repeats;
}
std::vector<std::string> FakeFluidNC::dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}
bool FakeFluidNC::resetting() const {
  std::lock_guard l(mu_);
  return resets_pending_ > 0;
}
int FakeFluidNC::banners() const {
  std::lock_guard l(mu_);
  return banners_;
}
void FakeFluidNC::set_state(const std::string& s) {
  std::lock_guard l(mu_);
  // Does not cancel a running job: the report that finds its time up still overwrites this state.
  state_ = s;
}
std::string FakeFluidNC::state() const {
  std::lock_guard l(mu_);
  // The stored state, not a fresh one: after a job's time is up it still says "Run" until a "?" is
  // handled.
  return state_;
}

void FakeFluidNC::push_text(const std::string& text) {
  std::vector<std::shared_ptr<Client>> cs;
  {
    std::lock_guard l(mu_);
    // The copy keeps the clients alive and lets the sending happen without mu_. The text goes out
    // as given, with no line end added.
    cs = clients_;
  }
  for (auto& c : cs) {
    if (c->ws) c->send_frame(1, text);
    else c->send_raw(text);
  }
}
void FakeFluidNC::push_binary(const std::string& bytes) {
  std::vector<std::shared_ptr<Client>> cs;
  {
    std::lock_guard l(mu_);
    cs = clients_;
  }
  for (auto& c : cs)
    if (c->ws) c->send_frame(2, bytes);
}
void FakeFluidNC::close_clients() {
  std::lock_guard l(mu_);
  // Only shuts the sockets down. Each serving thread then sees the end of its stream, leaves
  // clients_ and closes its own descriptor.
  for (auto& c : clients_) ::shutdown(c->fd, SHUT_RDWR);
}

std::vector<std::string> FakeFluidNC::ws_messages() const {
  std::lock_guard l(mu_);
  return ws_messages_;
}
std::string FakeFluidNC::tcp_bytes() const {
  std::lock_guard l(mu_);
  return tcp_bytes_;
}
std::vector<std::string> FakeFluidNC::console_lines() const {
  std::lock_guard l(mu_);
  return console_lines_;
}
std::vector<HttpRecord> FakeFluidNC::http_requests() const {
  std::lock_guard l(mu_);
  return http_;
}
std::vector<std::string> FakeFluidNC::ws_paths_tried() const {
  std::lock_guard l(mu_);
  return ws_paths_tried_;
}
int FakeFluidNC::console_clients() const {
  std::lock_guard l(mu_);
  // Counts WebSocket and telnet clients together; plain HTTP connections are never in the list.
  return static_cast<int>(clients_.size());
}
int FakeFluidNC::telnet_clients() const {
  std::lock_guard l(mu_);
  return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->telnet; }));
}
void FakeFluidNC::clear_records() {
  // Empties the records only. Settings, the state, the upload position and the banner count carry
  // on, so compare banners() with an earlier value rather than with zero.
  std::lock_guard l(mu_);
  ws_messages_.clear();
  tcp_bytes_.clear();
  console_lines_.clear();
  dropped_.clear();
  http_.clear();
  ws_paths_tried_.clear();
}

}  // namespace fakes
