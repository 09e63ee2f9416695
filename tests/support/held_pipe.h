#pragma once
// A named pipe standing in for a stored file, to show that its reader leaves the loop free.
// The content goes out only once the test has seen the loop answer something else while the
// reader waits in the pipe. A reader on the loop holds the loop, so the test cannot answer:
// the content then goes out after `patience` and `held_loop()` says so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/async/async.h"

namespace testkit {

class HeldPipe {
 public:
  HeldPipe(std::filesystem::path path, std::string content, std::chrono::seconds patience = std::chrono::seconds(30))
      : path_(std::move(path)), content_(std::move(content)), patience_(patience) {
    std::filesystem::create_directories(path_.parent_path());
    std::filesystem::remove(path_);
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
    writer_ = std::thread([this] { write(); });
  }
  ~HeldPipe() {
    release();
    writer_.join();
  }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;

  // On the loop: true once a reader has opened the pipe, false when none came in time.
  async::Awaitable<bool> reader_opened() {
    auto v = co_await opened_.pop_for(patience_);
    co_return v.has_value();
  }
  // The loop answered meanwhile: the content may go.
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // True when the content went out only because the patience ran out.
  bool held_loop() const {
    std::lock_guard l(mu_);
    return late_;
  }

 private:
  void write() {
    const auto end = std::chrono::steady_clock::now() + patience_;
    int fd = -1;
    // A write end opened without waiting succeeds only while a reader has the pipe open.
    while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    opened_.push_threadsafe(true);
    {
      std::unique_lock l(mu_);
      late_ = !cv_.wait_for(l, patience_, [&] { return released_; });
    }
    for (std::size_t off = 0; off < content_.size();) {
      ssize_t n = ::write(fd, content_.data() + off, content_.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  std::filesystem::path path_;
  std::string content_;
  std::chrono::seconds patience_;
  async::AsyncQueue<bool> opened_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool late_ = false;
  std::thread writer_;
};

}  // namespace testkit
