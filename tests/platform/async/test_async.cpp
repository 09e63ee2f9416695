/*
 * Checks the coroutine layer: the loop runner, blocking work sent off the loop, the queue, both
 * mutexes, task handles and time-outs. Nearly every test hands one coroutine to async::run_main
 * and spawns further tasks from it on the same loop. Those tasks refer to locals of that
 * coroutine, so it waits for them before it ends. Steps are put in order by letting the loop turn
 * with settle() between a spawn and the event under test; without that pause a waiter might not be
 * in line yet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include "platform/async/async.h"
#include "platform/async/timeout.h"

using namespace std::chrono_literals;
using async::Awaitable;

namespace {

// Coroutine lambdas must outlive their frames: spawned bodies are named lambdas or plain
// functions taking their state as parameters.
Awaitable<void> locker(async::AsyncMutex& m, std::vector<int>& order, int i) {
  // The guard lives across the sleep below, so the mutex stays taken while the loop runs the other
  // waiters.
  auto g = co_await m.scoped();
  order.push_back(i);
  co_await async::sleep_for(1ms);
}

// The token comes by value, so the coroutine frame keeps its own; the mutex and the vector are
// references and must outlive the task.
Awaitable<void> stoppable_locker(async::AsyncMutex& m, std::vector<int>& order, int i, cancel::Token stop) {
  // A stop makes this await throw, which skips the push: a number absent from order shows that its
  // waiter never held the lock.
  auto g = co_await m.scoped(stop);
  order.push_back(i);
}

// An exception_ptr shows its type only when rethrown. An empty one, from a task that ended
// normally, gives false, and so does an exception of another type.
bool stopped(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const cancel::Stopped&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Lets every ready coroutine on the loop run once.
Awaitable<void> settle() { co_await async::sleep_for(5ms); }

}  // namespace

// A second thread may not run the loop while one does; once the first is done, it may.
TEST(RunMain, RefusesASecondThreadWhileTheLoopRuns) {
  // Atomics, because the test thread and the loop thread both use them: running says that the loop
  // is taken, release lets the first coroutine end.
  std::atomic<bool> running{false}, release{false};
  std::thread first([&] {
    // The closure is a temporary, but it lives to the end of this full expression, thus until
    // run_main returns, so the coroutine can use its captures throughout.
    async::run_main([&]() -> Awaitable<void> {
      running = true;
      while (!release) co_await async::sleep_for(1ms);
    }());
  });
  while (!running) std::this_thread::sleep_for(1ms);
  EXPECT_THROW(async::run_main([]() -> Awaitable<void> { co_return; }()), std::logic_error);
  // Must come before the join: the first coroutine sleeps in a loop until it sees this flag.
  release = true;
  first.join();
  bool ran = false;
  async::run_main([&]() -> Awaitable<void> {
    ran = true;
    co_return;
  }());
  EXPECT_TRUE(ran);
}

TEST(RunBlocking, ValueComesBackOnTheLoopThread) {
  auto loop_thread = std::this_thread::get_id();
  async::run_main([&]() -> Awaitable<void> {
    std::thread::id worker;
    int v = co_await async::run_blocking([&] {
      // Runs off the loop thread; the value is read below only after the await has come back.
      worker = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  }());
}

TEST(RunBlocking, ExceptionIsRethrownInTheCoroutine) {
  async::run_main([&]() -> Awaitable<void> {
    bool caught = false;
    try {
      // The return type is spelled out because a lambda that only throws would be deduced as void,
      // and this case is meant for a job with a result.
      co_await async::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(caught);
    co_await async::run_blocking([] {});  // void works too
  }());
}

TEST(RunAllBlocking, EveryTaskRunsOnceAndTheFirstFailureComesBack) {
  // Sized once and never grown, since atomics can be neither copied nor moved.
  std::vector<std::atomic<int>> runs(16);
  std::vector<std::function<void()>> tasks;
  // The index is captured by value: by reference, every task would use the loop's variable after
  // it had changed or gone.
  for (size_t i = 0; i < runs.size(); ++i) tasks.push_back([&, i] { ++runs[i]; });
  async::run_all_blocking(std::move(tasks));
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

  // Two of the three tasks fail. The one earlier in the list must come back, whichever ends first;
  // a logic_error would escape the catch below and fail the test.
  std::vector<std::function<void()>> failing = {[] {}, [] { throw std::runtime_error("second"); },
                                                [] { throw std::logic_error("third"); }};
  try {
    async::run_all_blocking(std::move(failing));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  // An empty list has to return at once, with nothing to wait for.
  async::run_all_blocking({});
}

TEST(RunAllBlocking, FromEveryPoolThreadAtOnceWithoutWaitingOnThePool) {
  // Every worker is busy in a job that itself runs tasks: their callers run them.
  const unsigned jobs = std::max(2u, std::thread::hardware_concurrency()) * 2;
  std::atomic<int> done{0};
  async::run_main([&]() -> Awaitable<void> {
    std::vector<async::Task> all;
    auto job = [&]() -> Awaitable<void> {
      auto work = [&] {
        // Four copies of one task, so each job adds 4. With 8 hardware threads there are 16 jobs
        // and done ends at 64; were the thread count unknown (0), 4 jobs would give 16.
        std::vector<std::function<void()>> tasks(4, [&] { ++done; });
        async::run_all_blocking(std::move(tasks));
      };
      co_await async::run_blocking(work);
    };
    // The closure job is a named local because its coroutines use it after this line; the waits
    // below keep it alive long enough.
    for (unsigned i = 0; i < jobs; ++i) all.push_back(async::spawn(job(), "job"));
    for (auto& t : all) co_await t.wait();
  }());
  EXPECT_EQ(done.load(), int(jobs * 4));
}

TEST(AsyncQueue, PopTimesOutThenGetsPushedItems) {
  async::run_main([]() -> Awaitable<void> {
    async::AsyncQueue<int> q;
    auto none = co_await q.pop_for(10ms);
    EXPECT_FALSE(none);
    auto producer = [&]() -> Awaitable<void> {
      co_await async::sleep_for(5ms);
      q.push(1);
      q.push(2);
    };
    auto task = async::spawn(producer());
    // The producer first sleeps 5 ms, so this pop really waits. Both pushes then happen without a
    // suspension between them, and the items come out in the order they went in.
    EXPECT_EQ(*co_await q.pop_for(1s), 1);
    EXPECT_EQ(co_await q.pop(), 2);
    co_await task.wait();
  }());
}

TEST(AsyncQueue, CancelledPopNeverLosesTheItem) {
  async::run_main([]() -> Awaitable<void> {
    async::AsyncQueue<int> q;
    bool cancelled = false;
    auto body = [&]() -> Awaitable<void> {
      try {
        co_await q.pop();
      } catch (...) {
        // The cancellation is caught here and not passed on, so the task itself ends normally and
        // the flag carries the result.
        cancelled = async::is_cancellation(std::current_exception());
      }
    };
    auto popper = async::spawn(body());
    // Lets the popper reach its wait; otherwise the push would find no waiter and the race would
    // not be tested.
    co_await settle();
    // The wake-up and the cancellation reach the waiter in the same turn of the loop.
    q.push(7);
    popper.cancel();
    co_await popper.wait();
    EXPECT_TRUE(cancelled);
    // The woken popper gave up without taking 7, so the item must still be queued.
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.try_pop(), std::optional<int>(7));
  }());
}

TEST(AsyncQueue, WakeUpOfACancelledWaiterPassesToTheNext) {
  async::run_main([]() -> Awaitable<void> {
    async::AsyncQueue<int> q;
    std::optional<int> got;
    auto pop1 = [&]() -> Awaitable<void> { co_await q.pop(); };
    auto pop2 = [&]() -> Awaitable<void> { got = co_await q.pop_for(1s); };
    auto first = async::spawn(pop1());
    auto second = async::spawn(pop2());
    // Both poppers are now waiting, first ahead of second.
    co_await settle();
    q.push(5);
    // The push is meant to wake first, which is cancelled before it can run. If that wake-up were
    // lost, second would sleep on although 5 is queued.
    first.cancel();
    co_await second.wait();
    EXPECT_EQ(got, 5);
    co_await first.wait();
  }());
}

TEST(AsyncQueue, ThreadsafePushAndDropOldest) {
  async::run_main([]() -> Awaitable<void> {
    async::AsyncQueue<int> q;
    std::thread t([&] {
      for (int i = 0; i < 100; ++i) q.push_threadsafe(i);
    });
    int sum = 0;
    for (int i = 0; i < 100; ++i) sum += *co_await q.pop_for(2s);
    t.join();
    // 0 + 1 + ... + 99 = 4950, so no push from the other thread was lost or counted twice.
    EXPECT_EQ(sum, 4950);

    // Holds two items: pushing 3 onto 1 and 2 drops 1, counts one drop and leaves 2 at the front.
    async::AsyncQueue<int> bounded(2);
    bounded.push(1);
    bounded.push(2);
    bounded.push(3);
    EXPECT_EQ(bounded.size(), 2u);
    EXPECT_EQ(bounded.dropped(), 1u);
    EXPECT_EQ(*bounded.try_pop(), 2);
  }());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  async::run_main([]() -> Awaitable<void> {
    async::AsyncMutex m;
    // Taken by hand, without a guard, so that all four lockers queue up; the unlock below is what
    // starts them.
    co_await m.lock();
    std::vector<int> order;
    std::vector<async::Task> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(async::spawn(locker(m, order, i)));
      // One pause per spawn fixes the arrival order as 0, 1, 2, 3.
      co_await settle();
    }
    tasks[2].cancel();  // a cancelled waiter leaves the line without taking the lock
    co_await settle();
    m.unlock();
    for (auto& t : tasks) co_await t.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
    EXPECT_FALSE(m.locked());
  }());
}

// A waiter whose stop is asked for leaves the line with cancel::Stopped, taking nothing;
// a stop asked for before the call throws even when the mutex is free.
TEST(AsyncMutex, AStopEndsTheWaitAndTakesNothing) {
  async::run_main([]() -> Awaitable<void> {
    async::AsyncMutex m;
    std::vector<int> order;
    cancel::Source early;
    early.request_stop();
    async::Task refused = async::spawn(stoppable_locker(m, order, 0, early.token()));
    co_await refused.wait();
    EXPECT_TRUE(stopped(refused.error()));
    EXPECT_FALSE(m.locked());

    co_await m.lock();
    cancel::Source leaving;
    std::vector<async::Task> tasks;
    // The empty token never asks for a stop, so waiters 1 and 3 stay in line around waiter 2,
    // which can be stopped.
    tasks.push_back(async::spawn(stoppable_locker(m, order, 1, {})));
    tasks.push_back(async::spawn(stoppable_locker(m, order, 2, leaving.token())));
    tasks.push_back(async::spawn(stoppable_locker(m, order, 3, {})));
    co_await settle();
    leaving.request_stop();
    co_await tasks[1].wait();  // while the lock is still held
    EXPECT_TRUE(tasks[1].done());
    m.unlock();
    // Task 1 is waited on a second time here: waiting on a finished task returns.
    for (auto& t : tasks) co_await t.wait();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_TRUE(stopped(tasks[1].error()));
    EXPECT_FALSE(tasks[0].error());
    EXPECT_FALSE(m.locked());
  }());
}

// An exclusive holder waits for the shared ones and keeps later ones out until it lets go;
// a stop ends its wait with nothing taken.
TEST(AsyncSharedMutex, ExclusiveWaitsForSharedHoldersAndKeepsNewOnesOut) {
  async::run_main([]() -> Awaitable<void> {
    async::AsyncSharedMutex m;
    std::vector<std::string> order;
    auto first = co_await m.shared();
    auto alone = [&]() -> Awaitable<void> {
      auto g = co_await m.exclusive();
      order.push_back("exclusive");
      // Keeps the exclusive hold for a few turns, time in which the later shared request could
      // slip in if it were not kept out.
      co_await settle();
    };
    auto later = [&]() -> Awaitable<void> {
      auto g = co_await m.shared();
      order.push_back("later shared");
    };
    async::Task a = async::spawn(alone());
    co_await settle();
    // Spawned only once the exclusive request is waiting. The mutex is held shared at this moment,
    // so it is the waiting request alone that holds this one back.
    async::Task b = async::spawn(later());
    co_await async::sleep_for(50ms);
    EXPECT_TRUE(order.empty());
    first.release();
    co_await a.wait();
    co_await b.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"exclusive", "later shared"}));
    EXPECT_EQ(m.holders(), 0);

    auto held = co_await m.shared();
    cancel::Source leaving;
    async::Task gone = async::spawn([&]() -> Awaitable<void> { co_await m.exclusive(leaving.token()); }());
    co_await settle();
    leaving.request_stop();
    co_await gone.wait();
    EXPECT_TRUE(stopped(gone.error()));
    // Must go before the last request, which would otherwise wait for this shared holder.
    held.release();
    auto after = co_await m.exclusive();  // the stopped wait took nothing
  }());
}

TEST(Task, CancelStopsAWaitAndIsNotSuccess) {
  async::run_main([]() -> Awaitable<void> {
    bool finished = false;
    auto body = [&]() -> Awaitable<void> {
      co_await async::sleep_for(10s);
      finished = true;
    };
    auto t = async::spawn(body(), "sleeper");
    auto other = async::spawn([]() -> Awaitable<void> { co_return; }());
    EXPECT_NE(t.id(), other.id());
    EXPECT_EQ(t.name(), "sleeper");
    co_await settle();
    EXPECT_FALSE(t.done());
    co_await t.cancel_and_wait();
    EXPECT_TRUE(t.done());
    EXPECT_TRUE(t.cancelled());
    EXPECT_FALSE(finished);
    // A cancelled task keeps the cancellation as its error, so an empty error() is left to mean
    // success.
    EXPECT_TRUE(async::is_cancellation(t.error()));
  }());
}

TEST(Task, ErrorIsKeptInTheHandle) {
  async::run_main([]() -> Awaitable<void> {
    auto t = async::spawn([]() -> Awaitable<void> {
      co_await async::sleep_for(1ms);
      throw std::logic_error("bad");
    }());
    // Waiting does not rethrow what the task threw; a caller has to look at error() to learn of
    // it.
    co_await t.wait();
    EXPECT_TRUE(t.error());
    EXPECT_FALSE(async::is_cancellation(t.error()));
  }());
}

TEST(Timeout, OpOrTimer) {
  async::run_main([]() -> Awaitable<void> {
    bool timed_out = false;
    try {
      co_await async::with_timeout(async::sleep_for(10s), 10ms);
    } catch (const async::TimedOut&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    auto quick = []() -> Awaitable<int> { co_return 3; };
    EXPECT_EQ(co_await async::with_timeout(quick(), 1s), 3);
    auto slow = []() -> Awaitable<int> {
      co_await async::sleep_for(10s);
      co_return 1;
    };
    EXPECT_FALSE(co_await async::try_with_timeout(slow(), 10ms));
    // A queue pop under a time-out keeps the item for the next pop.
    async::AsyncQueue<int> q;
    // The time-out abandons this pop while the queue is empty. Had its waiter stayed in line, it
    // could swallow the 9 pushed next.
    EXPECT_FALSE(co_await async::try_with_timeout(q.pop(), 5ms));
    q.push(9);
    EXPECT_EQ(q.size(), 1u);
  }());
}
