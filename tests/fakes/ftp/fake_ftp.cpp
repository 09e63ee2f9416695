#include "fakes/ftp/fake_ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace fake_ftp {
namespace {

int listen_on(const std::string& host, int want_port, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(want_port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw std::runtime_error("fake ftp: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Waits for fd to be readable or the stop event; false on stop or time-out.
bool wait_readable(int fd, int stop_fd, int timeout_ms = -1) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  int r = ::poll(p, 2, timeout_ms);
  return r > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

FakeFtp::FakeFtp(Options opt) : opt_(std::move(opt)) {
  listen_fd_ = listen_on(opt_.host, opt_.port, &port_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FakeFtp::~FakeFtp() { stop(); }

void FakeFtp::stop() {
  if (stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void FakeFtp::set_options(const Options& opt) {
  std::lock_guard lk(mu_);
  opt_ = opt;
}
Options FakeFtp::opt() const {
  std::lock_guard lk(mu_);
  return opt_;
}
void FakeFtp::put_file(const std::string& name, const std::string& bytes) {
  std::lock_guard lk(mu_);
  files_[name] = bytes;
}
std::string FakeFtp::file(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(name);
  return it == files_.end() ? std::string() : it->second;
}
bool FakeFtp::has_file(const std::string& name) const {
  std::lock_guard lk(mu_);
  return files_.count(name) > 0;
}
std::vector<std::string> FakeFtp::commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}
std::size_t FakeFtp::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}
bool FakeFtp::wait_for(const std::function<bool(const FakeFtp&)>& pred,
                       std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred(*this)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeFtp::serve() {
  while (!stopping_) {
    if (!wait_readable(listen_fd_, stop_fd_)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lk(mu_);
      ++connections_;
    }
    session(fd);
    ::close(fd);
  }
}

void FakeFtp::session(int fd) {
  const Options o = opt();
  if (o.silent) {
    // Hold the connection without a word until the client gives up.
    char buf[512];
    while (wait_readable(fd, stop_fd_) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return;
  }
  send_all(fd, "220 fake ftp ready\r\n");
  std::string pending;
  int data_listen = -1;
  auto close_data = [&] {
    if (data_listen >= 0) ::close(data_listen);
    data_listen = -1;
  };
  auto accept_data = [&]() -> int {
    if (data_listen < 0 || !wait_readable(data_listen, stop_fd_, 5000)) return -1;
    int d = ::accept4(data_listen, nullptr, nullptr, SOCK_CLOEXEC);
    close_data();
    return d;
  };
  char buf[4096];
  for (;;) {
    auto eol = pending.find("\r\n");
    if (eol == std::string::npos) {
      if (!wait_readable(fd, stop_fd_)) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, eol);
    pending.erase(0, eol + 2);
    {
      std::lock_guard lk(mu_);
      commands_.push_back(line);
    }
    cv_.notify_all();
    auto sp = line.find(' ');
    std::string verb = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    const Options cur = opt();
    if (verb == "USER") {
      send_all(fd, cur.refuse_login ? "530 Login incorrect.\r\n" : "331 Password please.\r\n");
    } else if (verb == "PASS") {
      send_all(fd, cur.refuse_login ? "530 Login incorrect.\r\n" : "230 Logged in.\r\n");
    } else if (verb == "PWD") {
      send_all(fd, "257 \"/\" is the current directory\r\n");
    } else if (verb == "TYPE") {
      send_all(fd, "200 Type set.\r\n");
    } else if (verb == "EPSV") {
      send_all(fd, "502 EPSV not implemented.\r\n");
    } else if (verb == "PASV") {
      close_data();
      int dport = 0;
      data_listen = listen_on(cur.host, 0, &dport);
      std::string h = cur.pasv_host;
      for (auto& c : h)
        if (c == '.') c = ',';
      send_all(fd, "227 Entering Passive Mode (" + h + "," + std::to_string(dport / 256) + "," +
                       std::to_string(dport % 256) + ").\r\n");
    } else if (verb == "SIZE") {
      std::lock_guard lk(mu_);
      auto it = files_.find(arg);
      send_all(fd, it == files_.end() ? "550 No such file.\r\n"
                                      : "213 " + std::to_string(it->second.size()) + "\r\n");
    } else if (verb == "STOR") {
      send_all(fd, "150 Ready for data.\r\n");
      int d = accept_data();
      if (d < 0) {
        send_all(fd, "425 No data connection.\r\n");
        continue;
      }
      std::string data;
      while (wait_readable(d, stop_fd_, 10000)) {
        ssize_t n = ::recv(d, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      ::close(d);
      if (cur.refuse_after_store) {
        send_all(fd, "550 Cannot store file.\r\n");
      } else {
        {
          std::lock_guard lk(mu_);
          files_[arg] = data;
        }
        send_all(fd, "226 Transfer complete.\r\n");
      }
    } else if (verb == "RETR") {
      std::string content;
      bool found;
      {
        std::lock_guard lk(mu_);
        auto it = files_.find(arg);
        found = it != files_.end();
        if (found) content = it->second;
      }
      if (!found) {
        close_data();
        send_all(fd, "550 No such file.\r\n");
        continue;
      }
      send_all(fd, "150 Sending data.\r\n");
      int d = accept_data();
      if (d < 0) {
        send_all(fd, "425 No data connection.\r\n");
        continue;
      }
      send_all(d, content);
      ::close(d);
      send_all(fd, "226 Transfer complete.\r\n");
    } else if (verb == "QUIT") {
      send_all(fd, "221 Bye.\r\n");
      break;
    } else {
      send_all(fd, "502 Command not implemented.\r\n");
    }
  }
  close_data();
}

}  // namespace fake_ftp
