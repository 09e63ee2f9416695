/*
 * Serves a small FTP dialogue from memory, so a test can script the server and inspect what the
 * client did. The accept loop hands each control connection to session(), which splits the byte
 * stream into lines, records each one and answers by verb. PASV opens a data listener that a later
 * STOR or RETR uses up. Test threads call the public methods while a session runs, so options,
 * files, commands and the connection count are shared under mu_.
 */
#include "fakes/ftp/fake_ftp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "support/wait.h"

namespace fake_ftp {

using testkit::send_all;

FakeFtp::FakeFtp(Options opt) : opt_(std::move(opt)) {
  listener_ = testkit::Listener(opt_.host, opt_.port, 8, "fake ftp");
  // One control connection at a time, served on the accept thread.
  loop_.start(listener_, [this](int fd) {
    {
      // Counted before session() runs, so a test sees the connection while it is still open.
      std::lock_guard lk(mu_);
      ++connections_;
    }
    session(fd);
    ::close(fd);
  });
}

FakeFtp::~FakeFtp() { stop(); }

void FakeFtp::stop() {
  if (loop_.stop()) listener_.close();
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
  // An empty stored file looks the same as an absent one here; has_file() tells them apart.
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
  // pred runs without mu_ held, since the getters it calls lock that non-recursive mutex
  // themselves.
  return testkit::wait_for([&] { return pred(*this); }, timeout, std::chrono::milliseconds(5));
}

void FakeFtp::session(int fd) {
  // silent is read from this snapshot, so changing it affects only later connections.
  const Options o = opt();
  if (o.silent) {
    // Hold the connection without a word until the client gives up.
    char buf[512];
    // What arrives here is discarded and never reaches commands().
    while (testkit::wait_readable(fd, loop_.stop_event()) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return;
  }
  send_all(fd, "220 fake ftp ready\r\n");
  std::string pending;
  testkit::Listener data_listen;
  auto close_data = [&] { data_listen.close(); };
  // Takes one data connection and then closes the listener, so each transfer needs its own PASV. A
  // result of -1 becomes the 425 reply.
  auto accept_data = [&]() -> int {
    if (data_listen.fd() < 0 || testkit::wait_readable(data_listen.fd(), loop_.stop_event(), 5000) <= 0) return -1;
    int d = ::accept4(data_listen.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    close_data();
    return d;
  };
  char buf[4096];
  for (;;) {
    // One recv may bring part of a command or several: "USER a\r\nPA" yields "USER a" and leaves
    // "PA" pending.
    auto eol = pending.find("\r\n");
    if (eol == std::string::npos) {
      if (testkit::wait_readable(fd, loop_.stop_event()) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, eol);
    pending.erase(0, eol + 2);
    {
      // Recorded before the reply goes out, so a client that has its answer finds the command
      // already listed.
      std::lock_guard lk(mu_);
      commands_.push_back(line);
    }
    cv_.notify_all();
    auto sp = line.find(' ');
    // Without a space, sp is npos and the whole line is the verb. Matching is case-sensitive, so
    // "user" gets 502.
    std::string verb = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    // Read afresh for each command, so set_options() takes effect in mid-session.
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
      data_listen = testkit::Listener(cur.host, 0, 8, "fake ftp");
      const int dport = data_listen.port();
      std::string h = cur.pasv_host;
      for (auto& c : h)
        if (c == '.') c = ',';
      // The port travels as two decimal bytes: 50000 is sent as 195,80, because 195 * 256 + 80 =
      // 50000.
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
      // The client marks the end of the file by closing the data connection.
      while (testkit::wait_readable(d, loop_.stop_event(), 10000) > 0) {
        ssize_t n = ::recv(d, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      ::close(d);
      // The refusal comes after the data was read and leaves any earlier file of that name
      // untouched.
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
        // Copied under the lock so that the sending below runs without it.
        if (found) content = it->second;
      }
      if (!found) {
        // No transfer follows, so the listener of the preceding PASV is dropped too.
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
