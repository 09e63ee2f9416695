#pragma once
// Stop requests for long work on worker threads, checked at safe points (between steps,
// before anything is written): the client of a request went away, or the process is
// shutting down (SIGTERM). Copies of a token share the flag; everything is thread-safe.
#include <atomic>
#include <memory>
#include <stdexcept>

namespace cancel {

// Thrown by work that ended on a stop request. Callers treat it as a cancellation, never
// as a result.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("the work was stopped (the request was cancelled or the server is stopping)") {}
};

namespace detail {
inline std::atomic<bool> process_stop{false};
}
// From SIGTERM on, every token reports a stop.
inline void request_process_stop() { detail::process_stop.store(true, std::memory_order_relaxed); }
inline bool process_stop_requested() { return detail::process_stop.load(std::memory_order_relaxed); }

class Token {
 public:
  Token() = default;  // stops only with the process
  bool stop_requested() const {
    return process_stop_requested() || (flag_ && flag_->load(std::memory_order_relaxed));
  }
  void throw_if_stopped() const {
    if (stop_requested()) throw Stopped();
  }

 private:
  friend class Source;
  explicit Token(std::shared_ptr<const std::atomic<bool>> f) : flag_(std::move(f)) {}
  std::shared_ptr<const std::atomic<bool>> flag_;
};

class Source {
 public:
  void request_stop() { flag_->store(true, std::memory_order_relaxed); }
  bool stop_requested() const { return flag_->load(std::memory_order_relaxed); }
  Token token() const { return Token(flag_); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// Checks every `every` calls of tick(), so a tight loop pays for the atomic read rarely.
class Checker {
 public:
  explicit Checker(const Token& t, unsigned every = 4096) : t_(t), every_(every) {}
  void tick() {
    if (++n_ >= every_) {
      n_ = 0;
      t_.throw_if_stopped();
    }
  }

 private:
  const Token& t_;
  unsigned every_;
  unsigned n_ = 0;
};

}  // namespace cancel
