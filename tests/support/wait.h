#pragma once
// The test kit's waiting and scratch folders: tests wait for a condition with a generous
// deadline, never for a fixed time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace testkit {

// Polls `cond` every `step` until it holds (true) or `timeout` has passed (false).
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30),
              std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Polls `get` until `ok` accepts its value or `timeout` passes; the last value either way.
template <class Get, class Ok>
auto eventually(Get get, Ok ok, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  auto v = get();
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ok(v) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(step);
    v = get();
  }
  return v;
}

// A fresh folder below /tmp ("<prefix>XXXXXX"), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tv-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
