#pragma once
// The loop and the small concurrency kit every module builds on. Everything here is used
// from the loop thread unless a function says otherwise (push_threadsafe, post_to_loop).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/cancel.h"

namespace boost::asio {
class io_context;
}

namespace async {

namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::steady_clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The one io_context of the process, run on the main thread.
asio::io_context& loop();

// Runs fn on the loop thread later (safe from any thread).
void post_to_loop(std::function<void()> fn);

// Runs the loop until `main` has finished; rethrows its exception. The loop is restarted
// afterwards so it can be run again (tests do). Throws std::logic_error while another
// thread runs it.
void run_main(Awaitable<void> main);

template <class T>
T run_main_value(Awaitable<T> main) {
  std::optional<T> out;
  run_main([&]() -> Awaitable<void> { out.emplace(co_await std::move(main)); }());
  return std::move(*out);
}

// Waits for d on the loop; cancellation-aware (throws boost::system::system_error with
// operation_aborted when cancelled).
Awaitable<void> sleep_for(Duration d);

// Thrown by with_timeout (timeout.h) and by the waits below when the time ran out.
struct TimedOut : std::runtime_error {
  TimedOut() : std::runtime_error("timed out") {}
};

// Thrown by waits whose coroutine was cancelled. Also matches asio's own
// operation_aborted errors through is_cancellation().
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};
// True for Cancelled, cancel::Stopped and boost::system::system_error with operation_aborted.
bool is_cancellation(std::exception_ptr e);

namespace detail {
// Runs work on the worker pool and resumes on the loop once it returned.
Awaitable<void> run_on_pool(std::function<void()> work);

// A one-shot wake-up point for one waiting coroutine (loop thread only).
class Waiter {
 public:
  enum class Result { Woken, TimedOut, Cancelled };
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  void wake();
  bool woken() const { return woken_; }
  // Waits until woken, the time-out (if any) or cancellation of the awaiting coroutine.
  Awaitable<Result> wait(std::optional<Duration> timeout = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool woken_ = false;
};

// True when the awaiting coroutine's cancellation state has been triggered.
Awaitable<bool> cancelled();
}  // namespace detail

// Runs fn() on the worker pool (size: hardware concurrency) and resumes the awaiting
// coroutine on the loop with its value, or rethrows its exception there.
template <class F>
auto run_blocking(F fn) -> Awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::exception_ptr err;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on_pool([&] {
      try {
        fn();
      } catch (...) {
        err = std::current_exception();
      }
    });
    if (err) std::rethrow_exception(err);
  } else {
    std::optional<R> result;
    co_await detail::run_on_pool([&] {
      try {
        result.emplace(fn());
      } catch (...) {
        err = std::current_exception();
      }
    });
    if (err) std::rethrow_exception(err);
    co_return std::move(*result);
  }
}

// Runs every task, on the worker pool and in the calling thread, and returns once all have
// finished; the first task's exception (in task order) is rethrown. Callable from any thread,
// pool threads included: the caller runs every task no pool thread has started yet, so it
// never waits on a pool that is busy with others.
void run_all_blocking(std::vector<std::function<void()>> tasks);

// A handle on a coroutine spawned on the loop. Copies share the same task.
class Task {
 public:
  Task() = default;
  bool valid() const { return bool(state_); }
  // Unique for the process; 0 for an empty handle.
  std::uint64_t id() const;
  const std::string& name() const;
  bool done() const;
  bool cancelled() const;  // cancel() was called
  // Requests cancellation: the coroutine's current and next waits throw.
  void cancel();
  // Waits until the coroutine has ended (normally, with an error or cancelled).
  Awaitable<void> wait() const;
  Awaitable<void> cancel_and_wait();
  // The exception the coroutine ended with, if any (cancellation included).
  std::exception_ptr error() const;

  struct State;

 private:
  friend Task spawn(Awaitable<void>, std::string);
  std::shared_ptr<State> state_;
};

// Starts coro on the loop; it runs until it ends or is cancelled through the handle.
// Exceptions end the coroutine and are kept in the handle (never rethrown into the loop).
Task spawn(Awaitable<void> coro, std::string name = {});

// First-in first-out mutex for coroutines.
class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits in arrival order; cancellation while waiting throws and takes nothing.
  Awaitable<void> lock();
  // The same wait, also ended by a stop asked for through `stop` (a request whose client
  // left): it throws cancel::Stopped and takes nothing. A stop asked for before the call
  // throws at once, even when the mutex is free; the lock is never handed to a stopped waiter.
  Awaitable<void> lock(cancel::Token stop);
  bool try_lock();
  void unlock();
  bool locked() const { return locked_; }
  std::size_t waiting() const { return waiters_.size(); }

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };
  // co_await m.scoped() -> a guard that unlocks when it goes out of scope.
  Awaitable<Guard> scoped();
  Awaitable<Guard> scoped(cancel::Token stop);

 private:
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
};

// Held by many at once, or by one alone: `exclusive` lets no new holder in while it waits
// for the present ones to let go. Both waits end (cancel::Stopped) once `stop` asks.
class AsyncSharedMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : shared_(std::exchange(o.shared_, nullptr)), alone_(std::move(o.alone_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        shared_ = std::exchange(o.shared_, nullptr);
        alone_ = std::move(o.alone_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (shared_) --std::exchange(shared_, nullptr)->shared_;
      alone_.release();
    }

   private:
    friend class AsyncSharedMutex;
    AsyncSharedMutex* shared_ = nullptr;
    AsyncMutex::Guard alone_;
  };
  Awaitable<Guard> shared(cancel::Token stop = {});
  Awaitable<Guard> exclusive(cancel::Token stop = {});
  int holders() const { return shared_; }

 private:
  AsyncMutex turnstile_;  // an exclusive holder keeps it, so shared holders queue behind
  int shared_ = 0;
};

// A queue between producers and coroutines. push() on the loop; push_threadsafe() from
// any thread. With a capacity, a push into a full queue drops the oldest item.
// An item is never lost: a pop that times out or is cancelled after an item was handed to
// it puts the item back at the front.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity = 0) : capacity_(capacity) {}

  void push(T item) {
    items_.push_back(std::move(item));
    if (capacity_ && items_.size() > capacity_) {
      items_.pop_front();
      ++dropped_;
    }
    wake_one();
  }
  // From another thread: hands the item to the loop.
  void push_threadsafe(T item) {
    auto alive = alive_;
    post_to_loop([this, alive, item = std::move(item)]() mutable {
      if (*alive) push(std::move(item));
    });
  }
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Waits for an item; throws on cancellation.
  Awaitable<T> pop() {
    auto v = co_await pop_impl(std::nullopt);
    co_return std::move(*v);
  }
  // Waits at most `timeout`; nullopt when it ran out.
  Awaitable<std::optional<T>> pop_for(Duration timeout) { return pop_impl(timeout); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::size_t dropped() const { return dropped_; }
  void clear() { items_.clear(); }

  ~AsyncQueue() { *alive_ = false; }

 private:
  void wake_one() {
    while (!waiters_.empty()) {
      auto w = waiters_.front();
      waiters_.pop_front();
      if (!w->woken()) {
        w->wake();
        return;
      }
    }
  }
  Awaitable<std::optional<T>> pop_impl(std::optional<Duration> timeout) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    for (;;) {
      // Items stay queued until a coroutine takes them here, so no wake-up loses one.
      if (auto v = try_pop()) co_return v;
      std::optional<Duration> left;
      if (deadline) {
        left = *deadline - Clock::now();
        if (*left <= Duration::zero()) co_return std::nullopt;
      }
      auto w = std::make_shared<detail::Waiter>();
      waiters_.push_back(w);
      auto res = co_await w->wait(left);
      std::erase(waiters_, w);
      if (res == detail::Waiter::Result::Cancelled) {
        if (w->woken()) wake_one();  // pass the wake-up on to the next waiter
        throw Cancelled();
      }
    }
  }

  std::size_t capacity_;
  std::size_t dropped_ = 0;
  std::deque<T> items_;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace async
