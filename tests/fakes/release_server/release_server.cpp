/*
 * Answers HTTP requests on loopback from a table of prepared replies, to play a release and
 * download server. The setters fill the table by path, also while the server runs, and
 * publish_plugin() ties an archive to the JSON that announces it. Each connection gets a thread in
 * which handle() reads one request, logs it, copies the matching reply and sends it, in delayed
 * chunks if asked. The table and the log share mu_.
 */
#include "fakes/release_server/release_server.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace fakes {

ReleaseServer::ReleaseServer(int port) : listener_("127.0.0.1", port, 16, "fake release server") {
  // A slow body must not hold up the next request.
  loop_.start(listener_, [this](int fd) {
    loop_.spawn([this, fd] {
      handle(fd);
      ::close(fd);
    });
  });
}

ReleaseServer::~ReleaseServer() { stop(); }

void ReleaseServer::stop() {
  if (loop_.stop()) listener_.close();
}

// Ends in a slash, so callers append paths without a leading one. The port is the listener's,
// which also holds when 0 was asked for.
std::string ReleaseServer::base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

void ReleaseServer::set(const std::string& path, FakeReply reply) {
  std::lock_guard l(mu_);
  replies_[path] = std::move(reply);
}

void ReleaseServer::set_latest_linux(const std::string& json_body, int status) {
  FakeReply r;
  r.status = status;
  r.body = json_body;
  set("/api/releases/latest/linux", r);
}

std::vector<std::string> ReleaseServer::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void ReleaseServer::handle(int fd) {
  std::string req;
  if (!testkit::read_until(fd, req, "\r\n\r\n", 65536, 2000) && req.size() < 65536) return;
  std::string line = req.substr(0, req.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The lookup ignores the query while the log keeps it: "/a?x=1" finds the reply for "/a".
  std::string path = target.substr(0, target.find('?'));
  FakeReply r;
  {
    // The reply is copied under the lock and sent without it, so a slow body blocks neither the
    // setters nor other requests, and a later set() does not change a reply under way.
    std::lock_guard l(mu_);
    requests_.push_back(method + " " + target);
    auto it = replies_.find(path);
    if (it != replies_.end())
      r = it->second;
    else
      r = FakeReply{404, "text/plain", "not found", {}};
  }
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Fake\r\nContent-Type: " + r.content_type +
                     "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  auto send = [fd](const char* p, size_t len) { return testkit::send_all(fd, {p, len}); };
  // HEAD gets the same headers, with the length of the body it does not receive.
  if (!send(head.data(), head.size()) || method == "HEAD") return;
  // A chunk of 0 sends the body in one piece. An empty body makes step 0 too, but then the loop
  // does not run.
  size_t step = r.chunk ? r.chunk : r.body.size();
  for (size_t off = 0; off < r.body.size(); off += step) {
    // No delay before the first chunk. The wait goes in 10 ms slices so that a stop is noticed
    // soon; a delay of 25 takes three slices, about 30 ms.
    if (off && r.chunk_delay_ms) {
      for (int waited = 0; waited < r.chunk_delay_ms; waited += 10) {
        if (loop_.stopping()) return;
        ::usleep(10000);
      }
    }
    if (!send(r.body.data() + off, std::min(step, r.body.size() - off))) return;
  }
}

void ReleaseServer::set_plugin_linux(const std::string& json_body, int status) {
  FakeReply r;
  r.status = status;
  r.body = json_body;
  set("/api/releases/plugins/step-to-dxf/latest/linux", r);
}

void ReleaseServer::set_redirect(const std::string& path, const std::string& to, int status) {
  FakeReply r{status, "text/plain", "moved", {{"Location", to}}};
  set(path, r);
}

void ReleaseServer::publish_plugin(const std::string& version, const std::string& path, const std::string& bytes,
                                   const std::string& url_override) {
  set(path, FakeReply{200, "application/octet-stream", bytes, {}});
  // An override changes only the announced address; the bytes stay available at path, which must
  // start with a slash.
  std::string url = url_override.empty() ? "http://127.0.0.1:" + std::to_string(listener_.port()) + path : url_override;
  // The values go into the JSON unescaped, so version and url must hold no quotes or backslashes.
  // The size is a string with six decimals: 524288 bytes give "0.500000".
  set_plugin_linux("{\"latest_release\": {\"version\": \"" + version + "\", \"download_url_linux\": \"" + url +
                   "\", \"sha256_linux\": \"" + sha256_hex(bytes) + "\", \"size_linux_mb\": \"" +
                   std::to_string(static_cast<double>(bytes.size()) / 1048576.0) + "\"}}");
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0xAF gives "af", and the 32 digest bytes give 64 characters.
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

}  // namespace fakes
