/*
 * Polls a caller's condition against a monotonic deadline, and ties a scratch folder's lifetime to
 * an object.
 */
#include "support/wait.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>
#include <thread>

namespace testkit {

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // Looked at after the condition, so even a zero timeout checks it once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

TempDir::TempDir(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "XXXXXX";
  if (!::mkdtemp(t.data())) throw std::runtime_error("test kit: cannot make " + t);
  path_ = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With `ec`, a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testkit
