#pragma once
// The test kit's loopback networking, shared by the fakes and the end-to-end tests: a
// listening socket, a stop signal poll() can wait on, an accept loop with its connection
// threads, and the client side (connect, send, read until a text).
#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testkit {

// A TCP socket listening on `host` (a loopback address) at `port` (0: any free port).
// Throws std::runtime_error("<who>: cannot listen on <host>:<port>").
class Listener {
 public:
  Listener() = default;
  Listener(const std::string& host, int port, int backlog, const std::string& who);
  ~Listener() { close(); }
  Listener(Listener&& o) noexcept { *this = std::move(o); }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A one-way stop signal (an eventfd): set once, seen by every poll() that waits on it.
class StopEvent {
 public:
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  // False when it was set already.
  bool set();
  bool is_set() const { return set_; }
  int fd() const { return fd_; }
  const std::atomic<bool>& flag() const { return set_; }

 private:
  int fd_ = -1;
  std::atomic<bool> set_{false};
};

// 1: `fd` readable (or hung up), 0: time-out, -1: stop set or poll failed. timeout_ms -1 waits
// without limit.
int wait_readable(int fd, const StopEvent& stop, int timeout_ms = -1);
// Without a stop signal: true when `fd` is readable within timeout_ms.
bool wait_readable(int fd, int timeout_ms);

// Accepts connections on listeners, each on a thread of its own, until stop(). Each
// connection is handed to `on_accept` on that thread; spawn() runs work on a further thread
// that stop() joins (one per connection, for fakes that serve several at once). start() may
// be called for several listeners; they share the one stop.
class AcceptLoop {
 public:
  AcceptLoop() = default;
  ~AcceptLoop() { stop(); }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  void start(const Listener& listener, std::function<void(int fd)> on_accept);
  void spawn(std::function<void()> work);
  // Stops accepting, then joins the accept threads and every spawned thread. False when it
  // was stopped already.
  bool stop();
  bool stopping() const { return stop_.is_set(); }
  const StopEvent& stop_event() const { return stop_; }
  const std::atomic<bool>& stop_flag() const { return stop_.flag(); }

 private:
  StopEvent stop_;
  std::vector<std::thread> accepting_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// A blocking TCP connection to host:port; -1 when refused. recv_timeout_s > 0 sets
// SO_RCVTIMEO. recv_buffer_bytes > 0 sets SO_RCVBUF before the connect (the window is fixed
// then), so what a client that does not read takes in stays that small whatever the
// system's buffer settings.
int connect_loopback(int port, double recv_timeout_s = 0, const std::string& host = "127.0.0.1",
                     int recv_buffer_bytes = 0);
// Sends every byte (MSG_NOSIGNAL); false when the peer went away.
bool send_all(int fd, std::string_view bytes);
// Reads into `buf` until it holds `needle`, `cap` bytes, the peer closes, or a read waits
// longer than timeout_ms (or `stop` is set). True when `needle` arrived.
bool read_until(int fd, std::string& buf, std::string_view needle, std::size_t cap, int timeout_ms,
                const StopEvent* stop = nullptr);
// A request written raw to 127.0.0.1:port; everything the server sends until it closes
// or is silent for timeout_s.
std::string raw_exchange(int port, std::string_view request, double timeout_s = 5);

// The stop of a fake run as a program: SIGINT and SIGTERM are blocked from construction on
// (so construct it before the fake starts its threads) and taken by wait().
class StopSignals {
 public:
  StopSignals();
  // Blocks until SIGINT or SIGTERM arrives; returns it.
  int wait();

 private:
  sigset_t set_;
};

// A GET of a streaming address (an event stream) on 127.0.0.1:port, read on demand.
class StreamReader {
 public:
  StreamReader(int port, const std::string& path, double recv_timeout_s = 10);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Reads until `needle` is in the text (true), or the peer closes or a read times out.
  bool wait_for(const std::string& needle);
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  std::string text_;
};

}  // namespace testkit
