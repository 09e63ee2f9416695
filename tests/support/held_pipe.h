#pragma once
// A stored file whose reads wait, to show that its reader leaves the loop free (the storage
// reader's test hook: a real pipe is no longer read). The content can be read only once the
// test has seen the loop answer something else while the reader waits. A reader on the loop
// holds the loop, so the test cannot answer: the read then goes on after `patience` and
// `held_loop()` says so.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/async/async.h"
#include "utils/project_store/project_store.h"

namespace testkit {

class HeldPipe {
 public:
  HeldPipe(std::filesystem::path path, std::string content, std::chrono::seconds patience = std::chrono::seconds(30))
      : path_(std::move(path)), patience_(patience) {
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    project_store::set_read_hook_for_tests([this](const std::filesystem::path& read) {
      if (read != path_) return;
      std::unique_lock l(mu_);
      if (opened_once_) return;
      opened_once_ = true;
      opened_.push_threadsafe(true);
      late_ = !cv_.wait_for(l, patience_, [&] { return released_; });
    });
  }
  ~HeldPipe() {
    release();
    project_store::set_read_hook_for_tests({});
  }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;

  // On the loop: true once a reader has opened the file, false when none came in time.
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
  std::filesystem::path path_;
  std::chrono::seconds patience_;
  async::AsyncQueue<bool> opened_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool late_ = false;
  bool opened_once_ = false;
};

}  // namespace testkit
