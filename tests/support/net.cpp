/*
 * Wraps sockets, polling and threads for the test kit's servers and clients. A Listener owns the
 * listening socket, and AcceptLoop waits on it together with a StopEvent, so that stop() wakes its
 * accept threads even when no client comes. The client helpers connect to a port, send, and
 * collect text until a wanted string, a time-out or the end of the stream. Failures to listen
 * throw, while client failures come back as -1, false or shortened text.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace testkit {

Listener::Listener(const std::string& host, int port, int backlog, const std::string& who) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // host must be a numeric IPv4 address, since inet_pton does not resolve names. The order
  // matters: a failed step skips the ones after it.
  if (fd_ < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
    close();
    throw std::runtime_error(who + ": cannot listen on " + host + ":" + std::to_string(port));
  }
  // For port 0 the system picks the port, so the real number is read back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    port_ = o.port_;
    // The moved-from object must not close the descriptor it gave away.
    o.fd_ = -1;
  }
  return *this;
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("test kit: no eventfd");
}

StopEvent::~StopEvent() { ::close(fd_); }

bool StopEvent::set() {
  // Only the first caller writes. No code here reads the counter back, so the descriptor stays
  // readable for every thread that polls it, now or later.
  if (set_.exchange(true)) return false;
  std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
  return true;
}

int wait_readable(int fd, const StopEvent& stop, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  int r = ::poll(p, 2, timeout_ms);
  if (r < 0 || (p[1].revents & POLLIN)) return -1;
  return r == 0 ? 0 : 1;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

void AcceptLoop::start(const Listener& listener, std::function<void(int fd)> on_accept) {
  // Only the descriptor number is captured, so the listener must stay open until stop() has joined
  // the thread.
  const int lfd = listener.fd();
  accepting_.emplace_back([this, lfd, on_accept = std::move(on_accept)] {
    while (!stop_.is_set()) {
      if (wait_readable(lfd, stop_, -1) < 0) return;
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // on_accept takes over fd and must see that it is closed; while it runs, this thread accepts
      // no one else.
      on_accept(fd);
    }
  });
}

void AcceptLoop::spawn(std::function<void()> work) {
  std::lock_guard l(mu_);
  workers_.emplace_back(std::move(work));
}

bool AcceptLoop::stop() {
  if (!stop_.set()) return false;
  // Accept threads go first, so none of them can spawn work after the list is taken. The workers
  // are then joined without mu_ held, so one that needs the lock cannot deadlock.
  for (auto& t : accepting_)
    if (t.joinable()) t.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard l(mu_);
    ws.swap(workers_);
  }
  for (auto& w : ws)
    if (w.joinable()) w.join();
  return true;
}

int connect_loopback(int port, double recv_timeout_s, const std::string& host, int recv_buffer_bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && recv_buffer_bytes > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buffer_bytes, sizeof recv_buffer_bytes) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (recv_timeout_s > 0) {
    // 2.5 splits into 2 seconds and 500000 microseconds.
    timeval tv{static_cast<time_t>(recv_timeout_s), static_cast<suseconds_t>((recv_timeout_s - static_cast<long>(recv_timeout_s)) * 1e6)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_until(int fd, std::string& buf, std::string_view needle, std::size_t cap, int timeout_ms,
                const StopEvent* stop) {
  char tmp[4096];
  // Text already in buf counts, and a last read can pass cap by up to 4095 bytes.
  while (buf.find(needle) == std::string::npos && buf.size() < cap) {
    if (stop ? wait_readable(fd, *stop, timeout_ms) <= 0 : !wait_readable(fd, timeout_ms)) return false;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return buf.find(needle) != std::string::npos;
}

std::string raw_exchange(int port, std::string_view request, double timeout_s) {
  int fd = connect_loopback(port, timeout_s);
  if (fd < 0) return {};
  (void)send_all(fd, request);
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return in;
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignals::wait() {
  int sig = 0;
  sigwait(&set_, &sig);
  return sig;
}

StreamReader::StreamReader(int port, const std::string& path, double recv_timeout_s)
    : fd_(connect_loopback(port, recv_timeout_s)) {
  if (fd_ >= 0) (void)send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

StreamReader::~StreamReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Searches all text received since the connection opened, so a needle seen before matches at once;
// after a failed connect nothing arrives and the result is false.
bool StreamReader::wait_for(const std::string& needle) {
  char buf[4096];
  while (text_.find(needle) == std::string::npos) {
    ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace testkit
