#pragma once
// Calling a reader on a named pipe: a reader that opens the pipe as a file would wait for a
// writer for good, so the call runs on its own thread and, past a generous deadline, the
// test fails and lets the reader go by opening the pipe's other end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace testkit {

inline void make_fifo(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

template <class F>
auto call_past_fifo(const std::filesystem::path& fifo, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << fifo << " blocked";
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);  // the reader sees the end of the pipe
    done.wait();
  }
  return done.get();
}

}  // namespace testkit
