/*
 * Runs coroutines on a single io_context, hands blocking work to a thread pool beside it, and
 * builds cancellable waits on top. run_main drives the loop, and spawn starts further coroutines
 * there, tying each to a state that its Task handles share. Task::wait and both AsyncMutex::lock
 * calls suspend on a detail::Waiter, a timer that wake() cuts short; AsyncSharedMutex is an
 * AsyncMutex plus a count. Task, waiter and lock state has no mutex of its own, so it must be
 * touched on the loop thread.
 */
#include "platform/async/async.h"

#include "common/cancel.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace async {

asio::io_context& loop() {
  // The hint 1 tells Asio that one thread runs the loop; posting from other threads stays allowed.
  static asio::io_context ctx{1};
  return ctx;
}

namespace {
asio::thread_pool& pool() {
  // hardware_concurrency() may return 0 when the count is unknown: 0 or 1 gives 2 threads here, 8
  // gives 8.
  static asio::thread_pool p(std::max(2u, std::thread::hardware_concurrency()));
  return p;
}
}  // namespace

void post_to_loop(std::function<void()> fn) { asio::post(loop(), std::move(fn)); }

void run_all_blocking(std::vector<std::function<void()>> tasks) {
  // Shared ownership, because a posted job may get its turn after run_all_blocking has returned.
  struct Shared {
    std::vector<std::function<void()>> tasks;
    std::vector<std::exception_ptr> errors;
    std::unique_ptr<std::atomic<bool>[]> claimed;
    std::mutex m;
    std::condition_variable done_cv;
    size_t done = 0;
    void run(size_t i) {
      // One thread wins index i; the loser leaves without touching done, so a task runs once and
      // counts once.
      if (claimed[i].exchange(true)) return;
      try {
        tasks[i]();
      } catch (...) {
        errors[i] = std::current_exception();
      }
      tasks[i] = nullptr;  // its captures go with the caller's frame
      std::lock_guard lk(m);
      if (++done == tasks.size()) done_cv.notify_all();
    }
  };
  const size_t n = tasks.size();
  if (n == 0) return;
  auto sh = std::make_shared<Shared>();
  sh->tasks = std::move(tasks);
  sh->errors.resize(n);
  sh->claimed = std::make_unique<std::atomic<bool>[]>(n);
  // Index 0 is not posted, as the caller starts with it. With n = 3 and a busy pool the caller
  // runs 0, 1 and 2 itself, done reaches 3, and the two posted jobs later find their claims taken.
  for (size_t i = 1; i < n; ++i) asio::post(pool(), [sh, i] { sh->run(i); });
  for (size_t i = 0; i < n; ++i) sh->run(i);
  {
    // What is left now was claimed by pool threads. Taking the mutex also makes the errors they
    // stored visible to this thread.
    std::unique_lock lk(sh->m);
    sh->done_cv.wait(lk, [&] { return sh->done == n; });
  }
  for (auto& e : sh->errors)
    if (e) std::rethrow_exception(e);
}

void run_main(Awaitable<void> main) {
  // Two threads running the one loop take each other's completions: one of them can wait
  // forever for a wake-up the other has already run.
  static std::atomic<std::thread::id> runner{};
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id idle{};
  // On failure idle receives the present runner. If that is this same thread, the call is nested
  // and goes ahead, but leaves clearing runner to the outermost call.
  const bool outermost = runner.compare_exchange_strong(idle, self);
  if (!outermost && idle != self) throw std::logic_error("the event loop already runs on another thread");
  struct Release {
    bool outermost;
    ~Release() {
      if (outermost) runner.store(std::thread::id{});
    }
  } release{outermost};
  auto& ctx = loop();
  // An io_context that ran out of work stays stopped, and run_one would return 0 at once.
  if (ctx.stopped()) ctx.restart();
  // The worker threads are made now, not at the first job: made while memory is short, a
  // thread the pool could not start would leave it waiting on the others for ever, the
  // loop with it.
  pool();
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(ctx, std::move(main), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  // Stepping one handler at a time ends the call with main, even while other coroutines are
  // pending; their work stays queued for a later run.
  while (!done) {
    if (ctx.run_one() == 0) {
      ctx.restart();
      throw std::runtime_error("event loop stopped before the main coroutine ended");
    }
  }
  if (err) std::rethrow_exception(err);
}

Awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Rethrows to learn the type. A system_error with another code, such as a refused connection, is
// an ordinary failure, and so is a null pointer no cancellation.
bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (const cancel::Stopped&) {
    return true;
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

// The reference to work holds because this coroutine's frame stays suspended until the handler is
// posted back. work must keep its exceptions to itself, as run_blocking's wrappers do, since it
// runs bare on a pool thread.
Awaitable<void> run_on_pool(std::function<void()> work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&work](auto handler) {
        auto ex = asio::get_associated_executor(handler, loop().get_executor());
        // Counts as work on the loop while the job is on the pool; otherwise run_one could find
        // nothing to do, return 0 and make run_main throw.
        auto guard = asio::make_work_guard(ex);
        asio::post(pool(), [&work, h = std::move(handler), g = std::move(guard)]() mutable {
          work();
          auto back = g.get_executor();
          asio::post(back, std::move(h));
          g.reset();
        });
      },
      asio::use_awaitable);
}

struct Waiter::Impl {
  std::optional<asio::steady_timer> timer;
};

Waiter::Waiter() : impl_(std::make_unique<Impl>()) {}
Waiter::~Waiter() = default;

void Waiter::wake() {
  // The flag stays set, so a wake() that comes before wait() is not lost.
  woken_ = true;
  if (impl_->timer) impl_->timer->cancel();
}

// A wake-up and a cancellation both abort the timer with the same error code, so the cancellation
// state and woken_ are asked first, and the code then tells a time-out apart. The timer is made
// anew on each call, which lets a waiter that timed out wait again.
Awaitable<Waiter::Result> Waiter::wait(std::optional<Duration> timeout) {
  if (woken_) co_return Result::Woken;
  impl_->timer.emplace(co_await asio::this_coro::executor);
  impl_->timer->expires_after(timeout ? *timeout : Duration(std::chrono::hours(24 * 365)));
  boost::system::error_code ec;
  bool thrown = false;
  try {
    co_await impl_->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (const boost::system::system_error&) {
    // a coroutine already cancelled throws at the wait itself
    thrown = true;
  }
  // Cancellation wins over a wake-up that arrived in the same turn: the caller hands the
  // wake-up on instead of taking an item or a lock it could not use.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (thrown || cs.cancelled() != asio::cancellation_type::none) co_return Result::Cancelled;
  if (woken_) co_return Result::Woken;
  if (!ec) co_return Result::TimedOut;
  co_return Result::Cancelled;
}

Awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

// ---- Task ------------------------------------------------------------------------------

struct Task::State {
  std::uint64_t id = 0;
  std::string name;
  asio::cancellation_signal signal;
  bool done = false;
  // Records the request, not the outcome: the coroutine may still end normally.
  bool cancel_requested = false;
  std::exception_ptr error;
  std::vector<std::shared_ptr<detail::Waiter>> waiters;
};

namespace {
std::atomic<std::uint64_t> next_task_id{1};
const std::string empty_name;
}  // namespace

Task spawn(Awaitable<void> coro, std::string name) {
  Task t;
  auto st = std::make_shared<Task::State>();
  st->id = next_task_id++;
  st->name = std::move(name);
  t.state_ = st;
  // The completion handler holds st, so the coroutine can finish and store its result after the
  // last handle is gone.
  asio::co_spawn(loop(), std::move(coro),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   st->done = true;
                   st->error = e;
                   auto waiters = std::move(st->waiters);
                   for (auto& w : waiters) w->wake();
                 }));
  return t;
}

std::uint64_t Task::id() const { return state_ ? state_->id : 0; }
const std::string& Task::name() const { return state_ ? state_->name : empty_name; }
bool Task::done() const { return !state_ || state_->done; }
bool Task::cancelled() const { return state_ && state_->cancel_requested; }
std::exception_ptr Task::error() const { return state_ ? state_->error : nullptr; }

void Task::cancel() {
  if (!state_ || state_->done) return;
  state_->cancel_requested = true;
  // Coroutines started by co_spawn react by default to terminal cancellation alone; a milder type
  // would be filtered out.
  state_->signal.emit(asio::cancellation_type::terminal);
}

// Returns normally even when the task failed; the caller looks at error(). Cancelling the waiting
// coroutine ends this wait and leaves the task running.
Awaitable<void> Task::wait() const {
  auto st = state_;
  if (!st || st->done) co_return;
  auto w = std::make_shared<detail::Waiter>();
  st->waiters.push_back(w);
  auto res = co_await w->wait();
  if (res == detail::Waiter::Result::Cancelled) {
    std::erase(st->waiters, w);
    throw Cancelled();
  }
}

Awaitable<void> Task::cancel_and_wait() {
  cancel();
  co_await wait();
}

// ---- AsyncMutex ------------------------------------------------------------------------

AsyncMutex::AsyncMutex() = default;
AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the longest waiter: nobody can barge in between.
  auto w = waiters_.front();
  waiters_.pop_front();
  // locked_ stays true through the hand-over, so try_lock keeps failing until the new owner has
  // resumed and unlocked.
  w->wake();
}

Awaitable<void> AsyncMutex::lock() {
  if (try_lock()) co_return;
  auto w = std::make_shared<detail::Waiter>();
  waiters_.push_back(w);
  auto res = co_await w->wait();
  // woken() means the lock is already ours, whatever res says; a cancelled owner must pass it on
  // or the queue behind it would stall.
  if (w->woken()) {
    if (res == detail::Waiter::Result::Cancelled) {
      unlock();
      throw Cancelled();
    }
    co_return;
  }
  // Leaves the queue, or a later unlock() would hand the lock to a coroutine that is gone.
  std::erase(waiters_, w);
  throw Cancelled();
}

// A stop token has no wake-up of its own: the wait looks at it this often.
constexpr Duration kStopPoll = std::chrono::milliseconds(50);

Awaitable<void> AsyncMutex::lock(cancel::Token stop) {
  stop.throw_if_stopped();
  if (try_lock()) co_return;
  auto w = std::make_shared<detail::Waiter>();
  waiters_.push_back(w);
  // A poll that times out keeps its place in the queue. A lock freed after 120 ms is reached by
  // two time-outs, at about 50 and 100 ms, and then the wake-up.
  for (;;) {
    auto res = co_await w->wait(kStopPoll);
    if (w->woken()) {
      // Handed over as the stop came: passed on to the next waiter.
      if (res == detail::Waiter::Result::Cancelled || stop.stop_requested()) {
        unlock();
        if (res == detail::Waiter::Result::Cancelled) throw Cancelled();
        throw cancel::Stopped();
      }
      co_return;
    }
    if (res == detail::Waiter::Result::Cancelled || stop.stop_requested()) {
      std::erase(waiters_, w);
      if (res == detail::Waiter::Result::Cancelled) throw Cancelled();
      throw cancel::Stopped();
    }
  }
}

Awaitable<AsyncMutex::Guard> AsyncMutex::scoped() {
  co_await lock();
  co_return Guard(this);
}

Awaitable<AsyncMutex::Guard> AsyncMutex::scoped(cancel::Token stop) {
  co_await lock(std::move(stop));
  co_return Guard(this);
}

Awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::shared(cancel::Token stop) {
  co_await turnstile_.lock(std::move(stop));
  turnstile_.unlock();
  // No wait lies between the unlock and this count, so an exclusive waiter just woken sees the new
  // holder when it resumes.
  ++shared_;
  Guard g;
  g.shared_ = this;
  co_return g;
}

Awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::exclusive(cancel::Token stop) {
  Guard g;
  // Holding the turnstile stops new shared holders while the present ones drain. If the stop or a
  // cancellation throws below, g releases it.
  g.alone_ = co_await turnstile_.scoped(stop);
  // Holders let go on the loop with no wake-up of their own; they are few and short.
  while (shared_ > 0) {
    stop.throw_if_stopped();
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  co_return g;
}

}  // namespace async
