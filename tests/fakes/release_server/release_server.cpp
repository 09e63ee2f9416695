#include "fakes/release_server/release_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace fakes {

ReleaseServer::ReleaseServer(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake release server: cannot listen on port " + std::to_string(port));
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ReleaseServer::~ReleaseServer() { stop(); }

void ReleaseServer::stop() {
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  ::close(listen_fd_);
}

std::string ReleaseServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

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

void ReleaseServer::serve() {
  for (;;) {
    if (stopping_) return;
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // A slow body must not hold up the next request.
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void ReleaseServer::handle(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string line = req.substr(0, req.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));
  FakeReply r;
  {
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
  auto send = [fd](const char* p, size_t len) {
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::send(fd, p + off, len - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  if (!send(head.data(), head.size()) || method == "HEAD") return;
  size_t step = r.chunk ? r.chunk : r.body.size();
  for (size_t off = 0; off < r.body.size(); off += step) {
    if (off && r.chunk_delay_ms) {
      for (int waited = 0; waited < r.chunk_delay_ms; waited += 10) {
        if (stopping_) return;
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
  std::string url = url_override.empty() ? "http://127.0.0.1:" + std::to_string(port_) + path : url_override;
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
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

}  // namespace fakes
