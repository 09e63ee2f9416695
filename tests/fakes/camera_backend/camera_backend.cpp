/*
 * Accepts loopback connections, plain or TLS, and reads one HTTP request from each, answers it and
 * closes. The socket work is in handle(), while answer() picks the reply: a scripted one first,
 * then the key check, then the built-in session routes. Test code and connection threads share the
 * scripts, sessions, fields, images and request log, so these are touched only under mu_. The TLS
 * context and listener must exist before the accept loop starts, and the loop must have ended
 * before they are released.
 */
#include "fakes/camera_backend/camera_backend.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace fakes {

namespace {

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Standard base64 with padding: three bytes become four characters of six bits each. "Man" gives
// "TWFu", "Ma" gives "TWE=", "M" gives "TQ==" and an empty input gives an empty string.
std::string b64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = unsigned(uint8_t(in[i])) << 16 | unsigned(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = unsigned(uint8_t(in[i])) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = unsigned(uint8_t(in[i])) << 16 | unsigned(uint8_t(in[i + 1])) << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

std::string json_str(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Makes a fresh key and certificate for each call; the caller owns the context. The certificate is
// valid from an hour ago until a day ahead. Version value 2 means X.509 v3.
SSL_CTX* make_tls_context() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. The signature
  // covers the fields, so signing has to come after they are all set.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both objects, so the local ones can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

// Owns the socket and the TLS session, so each return from handle() closes both. SSL_shutdown
// still sends on the socket and must therefore run before close.
struct CameraBackend::Conn {
  int fd;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
  long read(char* buf, size_t n) { return ssl ? SSL_read(ssl, buf, int(n)) : ::recv(fd, buf, n, 0); }
  bool write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // Either call may take only part of the data, so the loop resumes at off. MSG_NOSIGNAL turns
      // a vanished client into an error return instead of a SIGPIPE that would end the process.
      const long w = ssl ? SSL_write(ssl, s.data() + off, int(s.size() - off))
                         : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += size_t(w);
    }
    return true;
  }
};

CameraBackend::CameraBackend(Options opt) : opt_(std::move(opt)) {
  if (opt_.tls) ssl_ctx_ = make_tls_context();
  listener_ = testkit::Listener("127.0.0.1", opt_.port, 32, "fake camera back end");
  loop_.start(listener_, [this](int fd) { loop_.spawn([this, fd] { handle(fd); }); });
}

CameraBackend::~CameraBackend() { stop(); }

void CameraBackend::stop() {
  // The destructor calls this again after an explicit stop(). The early return is what keeps the
  // context from being freed twice, so it relies on loop_.stop() returning false on a repeat.
  if (!loop_.stop()) return;
  listener_.close();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string CameraBackend::base_url() const {
  return std::string(opt_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(listener_.port());
}

void CameraBackend::script(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard l(mu_);
  scripts_[method + " " + path] = std::move(reply);
}

void CameraBackend::clear_scripts() {
  std::lock_guard l(mu_);
  scripts_.clear();
}

void CameraBackend::add_calibration_images(const std::string& id, const std::vector<std::string>& bytes,
                                           const std::string& mime) {
  std::lock_guard l(mu_);
  // emplace leaves a known id with its present kind, and repeated calls add to its images.
  sessions_.emplace(id, "calibration");
  for (const auto& b : bytes) images_[id].push_back("data:" + mime + ";base64," + b64(b));
}

void CameraBackend::set_session_field(const std::string& id, const std::string& key, const std::string& json_value) {
  std::lock_guard l(mu_);
  // The value is pasted into the record as raw JSON, so a string must bring its own quotes.
  fields_[id][key] = json_value;
}

std::vector<RecordedRequest> CameraBackend::requests() const {
  // The copy is made under the lock, so the caller can read it while other requests arrive.
  std::lock_guard l(mu_);
  return requests_;
}

// The built-in back end: sessions, their status and the calibration photos.
std::string CameraBackend::answer(const RecordedRequest& req, ScriptedReply& out) {
  std::string path = req.target.substr(0, req.target.find('?'));
  std::lock_guard l(mu_);
  // Scripts are looked up before the key check, so a scripted reply is given even to a request
  // without the key.
  if (auto it = scripts_.find(req.method + " " + path); it != scripts_.end()) {
    out = it->second;
    return out.body;
  }
  if (!opt_.key.empty()) {
    auto a = req.headers.find("authorization");
    if (a == req.headers.end() || a->second != "Bearer " + opt_.key) {
      out.status = 401;
      return out.body = R"({"success": false, "error": "Unauthorized"})";
    }
  }
  // Runs with mu_ already held by answer(), so it must not lock again.
  auto record = [&](const std::string& id, const std::string& kind) {
    std::string s = R"({"success": true, "session_id": )" + json_str(id) +
                    R"(, "upload_url": "https://phone.example/u/)" + id + R"(", "upload_path": "/u/)" + id +
                    R"(", "qr_data_url": "data:image/png;base64,iVBORw0KGgo=", "expires_at": "2030-01-01T00:00:00Z")";
    if (kind == "calibration") s += R"(, "image_count": )" + std::to_string(images_[id].size());
    s += R"(, "status": "waiting", "updated_at": "2030-01-01T00:00:00Z")";
    for (const auto& [k, v] : fields_[id]) s += ", " + json_str(k) + ": " + v;
    return s + "}";
  };
  auto create = [&](const std::string& kind) {
    char id[32];
    // The counter is raised first, so the first id is 0abc0001beef and the next 0abc0002beef.
    std::snprintf(id, sizeof id, "%08x%04x", 0xabc0000u + unsigned(++next_id_), 0xbeefu);
    sessions_[id] = kind;
    return record(id, kind);
  };
  if (req.method == "POST" && path == "/api/sessions") return out.body = create("photo");
  if (req.method == "POST" && path == "/api/calibration-sessions") return out.body = create("calibration");
  auto starts = [&](const std::string& p) { return path.rfind(p, 0) == 0; };
  auto ends = [&](const std::string& s) { return path.size() > s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0; };
  for (const auto& [prefix, kind] : {std::pair{std::string("/api/sessions/"), std::string("photo")},
                                      std::pair{std::string("/api/calibration-sessions/"), std::string("calibration")}}) {
    if (req.method != "GET" || !starts(prefix)) continue;
    for (const std::string suffix : {"/status", "/images"}) {
      if (!ends(suffix)) continue;
      // For /api/sessions/0abc0001beef/status the length is 33; taking off 14 for the prefix and 7
      // for the suffix leaves the 12 characters of the id.
      const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
      auto s = sessions_.find(id);
      // A session asked for under the other kind's path counts as unknown and ends in the 404
      // below.
      if (s == sessions_.end() || s->second != kind) break;
      if (suffix == "/status") return out.body = record(id, kind);
      if (kind != "calibration") break;
      std::string list;
      for (const auto& u : images_[id]) list += (list.empty() ? "" : ", ") + json_str(u);
      return out.body = R"({"success": true, "image_data_urls": [)" + list + "]}";
    }
  }
  out.status = 404;
  return out.body = R"({"success": false, "error": "Session not found"})";
}

void CameraBackend::handle(int fd) {
  Conn c{fd};
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    // The receive timeout keeps a client that stalls in the handshake from holding this thread,
    // and so stop(), indefinitely.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(c.ssl) <= 0) return;  // the client refused our certificate
  }
  std::string buf;
  char tmp[65536];
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Bytes that TLS has already decrypted do not show up in poll, so SSL_pending is asked first.
    // The 100 ms limit lets an idle connection notice a stop.
    if (!(c.ssl && SSL_pending(c.ssl) > 0) && ::poll(&p, 1, 100) <= 0) {
      if (loop_.stopping()) return;
      continue;
    }
    const long n = c.read(tmp, sizeof tmp);
    if (n <= 0) return;
    buf.append(tmp, size_t(n));
    header_end = buf.find("\r\n\r\n");
    // Headers that have not ended after 1 MiB drop the connection.
    if (buf.size() > (1u << 20) && header_end == std::string::npos) return;
  }
  RecordedRequest req;
  const std::string head = buf.substr(0, header_end);
  // The last read may have brought part of the body along, so it is kept here.
  std::string rest = buf.substr(header_end + 4);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  // The target lies between the first and last space: "GET /a?b=1 HTTP/1.1" has them at 3 and 10,
  // which gives the six characters "/a?b=1".
  const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      // A repeated header keeps only its last value.
      req.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
    const size_t want = std::stoul(cl->second);
    req.has_body = true;
    while (rest.size() < want) {
      const long n = c.read(tmp, sizeof tmp);
      // A client that stops early still has its request answered and recorded, with the body as
      // far as it came.
      if (n <= 0) break;
      rest.append(tmp, size_t(n));
    }
    req.body = rest.substr(0, want);
  }
  ScriptedReply reply;
  answer(req, reply);
  {
    // Recording comes before the reply is written, so a client that has its reply will find its
    // request in requests().
    std::lock_guard l(mu_);
    requests_.push_back(req);
  }
  if (reply.mode == ScriptedReply::Mode::Silent) {
    while (!loop_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // CutShort promises 100 bytes more than it sends, so a 20-byte body is declared as 120 and the
  // client sees the connection end too soon.
  const size_t declared = reply.mode == ScriptedReply::Mode::CutShort ? reply.body.size() + 100 : reply.body.size();
  out += "Content-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n" + reply.body;
  c.write(out);
}

}  // namespace fakes
