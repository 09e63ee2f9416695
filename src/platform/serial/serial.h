#pragma once
// Serial ports on POSIX: open a terminal device raw 8N1 at a baud rate with no flow control,
// read lines with a short time-out, write bytes, close, and list the ports the system has.
// One thread may read while another writes or closes; close() wakes a waiting read.
#include <chrono>
#include <memory>
#include <mutex>
#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace serial {

// Failures of the port layer; the message is meant for the operator.
struct SerialError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PortInfo {
  std::string device;       // "/dev/ttyUSB0"
  std::string description;  // product name when the system knows one, else ""
};

class SerialPort {
 public:
  // Opens `device` (O_NOCTTY) at `baud`, raw 8N1, no flow control. Refuses anything that is
  // not a terminal device. Throws SerialError; a port that fails half-way is closed again.
  static std::shared_ptr<SerialPort> open(const std::string& device, long baud,
                                          std::chrono::milliseconds read_timeout = std::chrono::milliseconds(100));
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  bool is_open() const { return open_.load(); }
  const std::string& device() const { return device_; }
  long baud() const { return baud_; }

  // The bytes up to and including the next line feed, or what came before the read
  // time-out (possibly nothing); the time-out restarts with every byte that arrives, so
  // only a line that stalls is returned in parts, and a line of kMaxLine bytes or more
  // before its line feed (a wrong baud rate, a device gone wrong) in parts of kMaxLine
  // bytes without one, so the port never holds more. Throws SerialError once the port is
  // closed or failed.
  std::string readline();
  static constexpr std::size_t kMaxLine = 64u << 10;
  // Writes every byte (blocking until the driver took them). Throws SerialError.
  void write(std::string_view bytes);
  // Idempotent; wakes a reader waiting in readline().
  void close();

 private:
  SerialPort(int fd, int wake_fd, std::string device, long baud, std::chrono::milliseconds timeout);
  int fd_;
  int wake_fd_;
  std::string device_;
  long baud_;
  std::chrono::milliseconds timeout_;
  std::atomic<bool> open_{true};
  std::mutex fd_mu_;     // guards the descriptor against close during a read or write call
  std::mutex write_mu_;  // one writer at a time, so a line is never interleaved
  std::string pending_;  // bytes read past the last line feed (reader thread only)
};

// The ports under /sys/class/tty that stand for a device (USB adapters, on-board UARTs, ACM
// modems), in directory order. `sys_root` lets tests point at a fake tree.
std::vector<PortInfo> list_ports(const std::string& sys_root = "/sys/class/tty");

}  // namespace serial
