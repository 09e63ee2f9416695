// The mesh-memory budget calls its grant call-back on the thread that released memory,
// also after the wait has ended (its poll saw the grant, or its client left) and dropped
// its share of the wake-up queue. Built with the thread sanitizer: the queue must be
// touched and freed on the loop only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/cancel.h"
#include "platform/async/async.h"
#include "views/NestApiView/model_import/model_import.h"
#include "views/NestApiView/part_import/mesh_memory_wait.h"

namespace {

struct Ticket : model_import::MeshMemory {
  explicit Ticket(std::shared_ptr<std::atomic<bool>> g) : flag(std::move(g)) {}
  bool granted() const override { return flag->load(); }
  std::shared_ptr<std::atomic<bool>> flag;
};

// How the wait has ended when the budget calls back.
enum class Ended { PollSawTheGrant, ClientLeft, WokenByTheCall };

async::Awaitable<void> wait_then_call_back(Ended how) {
  auto flag = std::make_shared<std::atomic<bool>>(how == Ended::PollSawTheGrant);
  std::function<void()> callback;
  model_import::Converters c;
  c.reserve_mesh_memory = [&](uint64_t, std::function<void()> granted) -> std::unique_ptr<model_import::MeshMemory> {
    callback = std::move(granted);
    return std::make_unique<Ticket>(flag);
  };
  model_import::install(std::move(c));

  cancel::Source gone;
  if (how == Ended::ClientLeft) gone.request_stop();
  // The releasing thread: sets the grant, calls back, drops the call-back (for an ended
  // wait the last share of what it holds). `done` is relaxed, so the loop's look at it
  // orders nothing the sanitizer would see.
  std::atomic<bool> done{false};
  auto release = [&, flag](std::function<void()> cb) {
    flag->store(true);
    cb();
    cb = nullptr;
    done.store(true, std::memory_order_relaxed);
  };
  std::thread releasing;
  std::unique_ptr<model_import::MeshMemory> memory;
  if (how == Ended::WokenByTheCall) {
    auto wait = part_import::wait_for_mesh_memory(1, gone.token());
    // Started once the wait has reserved and gone to sleep on its queue.
    async::Task t = async::spawn(
        [](std::unique_ptr<model_import::MeshMemory>* out, decltype(wait) w) -> async::Awaitable<void> {
          *out = co_await std::move(w);
        }(&memory, std::move(wait)),
        "mesh-wait");
    while (!callback) co_await async::sleep_for(std::chrono::milliseconds(1));
    releasing = std::thread(release, std::move(callback));
    co_await t.wait();
    EXPECT_FALSE(t.error());
    EXPECT_TRUE(memory && memory->granted());
  } else {
    try {
      memory = co_await part_import::wait_for_mesh_memory(1, gone.token());
      EXPECT_EQ(how, Ended::PollSawTheGrant);
    } catch (const cancel::Stopped&) {
      EXPECT_EQ(how, Ended::ClientLeft);
    }
    releasing = std::thread(release, std::move(callback));
  }
  // What the call-back posted runs on the loop meanwhile.
  while (!done.load(std::memory_order_relaxed)) co_await async::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) co_await async::sleep_for(std::chrono::milliseconds(1));
  releasing.join();
  model_import::reset();
}

// One test each: the sanitizer reports a race at one place once per process.
TEST(MeshMemoryWait, CalledBackAfterThePollSawTheGrant) {
  async::run_main(wait_then_call_back(Ended::PollSawTheGrant));
}
TEST(MeshMemoryWait, CalledBackAfterTheClientLeft) { async::run_main(wait_then_call_back(Ended::ClientLeft)); }
TEST(MeshMemoryWait, CalledBackWhileTheWaitSleeps) { async::run_main(wait_then_call_back(Ended::WokenByTheCall)); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
