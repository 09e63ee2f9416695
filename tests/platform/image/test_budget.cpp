// The process's picture budget: leases, refusals with their status, waiting for a lease
// given back, and no waiting while holding one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/image/budget.h"
#include "platform/image/image.h"

using image::Budget;
using image::BudgetRefused;

namespace {

class BudgetTest : public ::testing::Test {
 protected:
  // A generous wait: the tests that wait are woken by a release, never by the clock.
  void SetUp() override { Budget::process().configure(1000, std::chrono::seconds(60)); }
  void TearDown() override { Budget::process().configure(Budget::kDefaultCapacity, Budget::kDefaultWait); }
};

int status_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const BudgetRefused& e) {
    return e.status;
  }
  return 0;
}

}  // namespace

TEST_F(BudgetTest, LeasesAreCountedAndGivenBack) {
  auto& b = Budget::process();
  {
    image::Lease a = b.reserve(600, "photo");
    image::Lease c = b.reserve(400, "photo");
    EXPECT_EQ(b.in_use(), 1000);
    EXPECT_FALSE(b.try_reserve(1));
    image::Lease moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 600);
    EXPECT_EQ(a.bytes(), 0);
    moved.release();
    EXPECT_EQ(b.in_use(), 400);
  }
  EXPECT_EQ(b.in_use(), 0);
  EXPECT_EQ(b.reserve(0, "photo").bytes(), 0);
}

TEST_F(BudgetTest, APictureLargerThanTheWholeBudgetIsRefusedWith413) {
  try {
    Budget::process().reserve(1001, "calibration photo");
    FAIL();
  } catch (const BudgetRefused& e) {
    EXPECT_EQ(e.status, 413);
    EXPECT_EQ(std::string(e.what()),
              "The calibration photo is too large to process: it needs 1 MB of picture memory, the server has 1 MB.");
  }
  EXPECT_EQ(Budget::process().in_use(), 0);
}

TEST_F(BudgetTest, AJobWaitsForALeaseGivenBackThenRunsOrIsRefusedWith503) {
  auto& b = Budget::process();
  image::Lease held = b.reserve(700, "photo");
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    image::Lease l = b.reserve(500, "photo");
    granted = true;
  });
  // The waiter cannot run until the lease is given back.
  while (b.in_use() != 700) std::this_thread::yield();
  EXPECT_FALSE(granted);
  held.release();
  waiter.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(b.in_use(), 0);

  b.configure(1000, std::chrono::milliseconds(0));
  image::Lease again = b.reserve(700, "photo");
  std::thread busy([&] { EXPECT_EQ(status_of([&] { b.reserve(500, "photo"); }), 503); });
  busy.join();
}

TEST_F(BudgetTest, AThreadHoldingALeaseIsRefusedInsteadOfWaiting) {
  auto& b = Budget::process();
  image::Lease other;
  std::thread t([&] { other = b.reserve(600, "photo"); });
  t.join();
  image::Lease mine = b.reserve(300, "photo");
  // Waiting here could wait on a job that waits on this one.
  EXPECT_EQ(status_of([&] { b.reserve(200, "mask"); }), 503);
  image::Lease fits = b.reserve(100, "mask");
  EXPECT_EQ(b.in_use(), 1000);
}

TEST_F(BudgetTest, ResizeShrinksAtOnceAndGrowsWhenFree) {
  auto& b = Budget::process();
  image::Lease l = b.reserve(800, "bitmap");
  b.resize(l, 300, "bitmap");
  EXPECT_EQ(b.in_use(), 300);
  b.resize(l, 900, "bitmap");
  EXPECT_EQ(l.bytes(), 900);
  EXPECT_EQ(b.in_use(), 900);
  EXPECT_EQ(status_of([&] { b.resize(l, 1200, "bitmap"); }), 413);
}

TEST_F(BudgetTest, EncodedPicturesAreSizedFromTheirHeader) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x0a\0\0\0\x05", 24);
  image::Lease l = image::reserve_for(png, 4, "bitmap", 7);
  EXPECT_EQ(l.bytes(), 10 * 5 * 4 + 7);
  // TIFF and other formats the platform does not read are refused before anything is held.
  EXPECT_THROW(image::reserve_for(std::string("II*\0\x08\0\0\0", 8), 4, "photo"), image::DecodeError);
}
