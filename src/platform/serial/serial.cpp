#include "platform/serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace serial {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

speed_t speed_of(long baud) {
  static const std::pair<long, speed_t> table[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& [b, s] : table)
    if (b == baud) return s;
  throw SerialError("Invalid baud rate: " + std::to_string(baud));
}

// Closes a descriptor unless released: a port that fails during set-up never leaks.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string read_first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  if (!in || !std::getline(in, s)) return {};
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::shared_ptr<SerialPort> SerialPort::open(const std::string& device, long baud,
                                             std::chrono::milliseconds read_timeout) {
  speed_t speed = speed_of(baud);
  FdGuard fd{::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    int e = errno;
    throw SerialError("could not open port " + device + ": " + errno_text(e));
  }
  if (!::isatty(fd.fd)) throw SerialError("could not open port " + device + ": not a terminal device");
  termios tio{};
  if (::tcgetattr(fd.fd, &tio) != 0) {
    int e = errno;
    throw SerialError("could not configure port " + device + ": " + errno_text(e));
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 || ::tcsetattr(fd.fd, TCSANOW, &tio) != 0) {
    int e = errno;
    throw SerialError("could not configure port " + device + ": " + errno_text(e));
  }
  FdGuard wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  if (wake.fd < 0) {
    int e = errno;
    throw SerialError("could not open port " + device + ": " + errno_text(e));
  }
  return std::shared_ptr<SerialPort>(new SerialPort(fd.release(), wake.release(), device, baud, read_timeout));
}

SerialPort::SerialPort(int fd, int wake_fd, std::string device, long baud, std::chrono::milliseconds timeout)
    : fd_(fd), wake_fd_(wake_fd), device_(std::move(device)), baud_(baud), timeout_(timeout) {}

SerialPort::~SerialPort() {
  close();
  ::close(wake_fd_);
}

void SerialPort::close() {
  std::lock_guard<std::mutex> g(fd_mu_);
  if (!open_.exchange(false)) return;
  ::close(fd_);
  fd_ = -1;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

std::string SerialPort::readline() {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::size_t scanned = 0;  // bytes of pending_ known to hold no line feed
  for (;;) {
    auto nl = pending_.find('\n', scanned);
    scanned = pending_.size();
    if (nl != std::string::npos && nl < kMaxLine) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    // A line too long is handed on in parts, never held without bound.
    if (pending_.size() >= kMaxLine) {
      std::string part = pending_.substr(0, kMaxLine);
      pending_.erase(0, kMaxLine);
      return part;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::exchange(pending_, {});
    int fd;
    {
      std::lock_guard<std::mutex> g(fd_mu_);
      if (!open_) throw SerialError("Attempting to use a port that is not open");
      fd = fd_;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      throw SerialError("read failed: " + errno_text(e));
    }
    if (r == 0) continue;
    std::lock_guard<std::mutex> g(fd_mu_);
    if (!open_) throw SerialError("Attempting to use a port that is not open");
    if (fds[0].revents & (POLLERR | POLLNVAL)) throw SerialError("device reports readiness to read but returned no data");
    char buf[512];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      // The time-out counts silence: a line still arriving is not cut at the call's deadline.
      deadline = std::chrono::steady_clock::now() + timeout_;
    } else if (n == 0 || (fds[0].revents & POLLHUP)) {
      // A terminal whose other end went away (unplugged adapter, closed pseudo-terminal).
      throw SerialError("device reports readiness to read but returned no data (device disconnected?)");
    } else if (errno != EAGAIN && errno != EINTR) {
      int e = errno;
      throw SerialError("read failed: " + errno_text(e));
    }
  }
}

void SerialPort::write(std::string_view bytes) {
  std::lock_guard<std::mutex> w(write_mu_);
  size_t done = 0;
  while (done < bytes.size()) {
    int fd;
    {
      std::lock_guard<std::mutex> g(fd_mu_);
      if (!open_) throw SerialError("Attempting to use a port that is not open");
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        int e = errno;
        throw SerialError("write failed: " + errno_text(e));
      }
      fd = fd_;
    }
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 100);
  }
}

std::vector<PortInfo> list_ports(const std::string& sys_root) {
  std::vector<PortInfo> out;
  std::error_code ec;
  fs::directory_iterator it(sys_root, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const fs::path dev_link = entry / "device";
    if (!fs::exists(dev_link, ec)) continue;
    // Legacy 8250 placeholders sit on the platform bus and answer nothing.
    fs::path subsystem = fs::read_symlink(dev_link / "subsystem", ec);
    if (!ec && subsystem.filename() == "platform") continue;
    ec.clear();
    PortInfo info;
    info.device = "/dev/" + entry.filename().string();
    fs::path dev = fs::canonical(dev_link, ec);
    if (!ec) {
      // USB adapters: the interface name, else the product of the USB device above it.
      std::string iface = read_first_line(dev / "interface");
      fs::path p = dev;
      for (int i = 0; i < 3 && info.description.empty(); ++i) {
        info.description = read_first_line(p / "product");
        p = p.parent_path();
      }
      if (info.description.empty()) info.description = iface;
    }
    ec.clear();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace serial
