/*
 * Counts the picture memory in use across the process, in one State guarded by one mutex.
 * Reserving adds to the total and to the calling thread's share, and returns a Lease that carries
 * both the size and that thread's id. Releasing the lease subtracts the same amounts and wakes the
 * waiting threads. Nothing is allocated here: the numbers only bind callers that reserve before
 * they decode.
 */
#include "platform/image/budget.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/image/image.h"

namespace image {

namespace {

struct State {
  std::mutex m;
  std::condition_variable freed;
  int64_t capacity = Budget::kDefaultCapacity;
  int64_t used = 0;
  std::map<std::thread::id, int64_t> held;  // bytes per thread that took them
  std::chrono::milliseconds wait = Budget::kDefaultWait;
};

State& state() {
  static State s;
  return s;
}

// Rounds up, so a single byte reads as 1 MB and not 0 MB.
std::string megabytes(int64_t bytes) { return fmt::format("{} MB", (bytes + (1 << 20) - 1) >> 20); }

}  // namespace

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The old bytes go back before the new ones are taken over; otherwise they would stay counted
    // for good.
    release();
    bytes_ = o.bytes_;
    owner_ = o.owner_;
    o.bytes_ = 0;
  }
  return *this;
}

void Lease::release() {
  if (bytes_ > 0) Budget::process().give_back(bytes_, owner_);
  bytes_ = 0;
}

Budget& Budget::process() {
  static Budget b;
  return b;
}

Lease Budget::reserve(int64_t bytes, std::string_view what) {
  if (bytes <= 0) return Lease();
  State& s = state();
  std::unique_lock lk(s.m);
  // Checked before waiting, because no release could ever make room for this request.
  if (bytes > s.capacity)
    throw BudgetRefused(413, fmt::format("The {} is too large to process: it needs {} of picture memory, the "
                                         "server has {}.",
                                         what, megabytes(bytes), megabytes(s.capacity)));
  const auto self = std::this_thread::get_id();
  // With a lease already held the deadline is now, so the loop below gives up at its first
  // timeout.
  const bool nested = s.held.count(self) > 0;
  const auto deadline = std::chrono::steady_clock::now() + (nested ? std::chrono::milliseconds(0) : s.wait);
  while (s.used + bytes > s.capacity) {
    // Room may appear just as the wait times out, so the sum is tested again before refusing.
    if (s.freed.wait_until(lk, deadline) == std::cv_status::timeout && s.used + bytes > s.capacity)
      throw BudgetRefused(503, fmt::format("The server is busy with other pictures; the {} was not processed. "
                                           "Try again in a moment.",
                                           what));
    // configure may have lowered the capacity during the wait.
    if (bytes > s.capacity) throw BudgetRefused(413, fmt::format("The {} is too large to process.", what));
  }
  s.used += bytes;
  s.held[self] += bytes;
  return Lease(bytes, self);
}

std::optional<Lease> Budget::try_reserve(int64_t bytes) {
  if (bytes <= 0) return Lease();
  State& s = state();
  std::lock_guard lk(s.m);
  if (s.used + bytes > s.capacity) return std::nullopt;
  const auto self = std::this_thread::get_id();
  s.used += bytes;
  s.held[self] += bytes;
  return Lease(bytes, self);
}

void Budget::resize(Lease& lease, int64_t bytes, std::string_view what) {
  bytes = std::max<int64_t>(0, bytes);
  const int64_t held = lease.bytes_;
  if (bytes <= held) {
    if (bytes < held) {
      give_back(held - bytes, lease.owner_);
      lease.bytes_ = bytes;
    }
    return;
  }
  // Growth is charged to the lease's owner, not to the calling thread, so that give_back later
  // subtracts from the same entry. An empty lease has no owner and goes straight to reserve.
  if (held > 0) {
    State& s = state();
    std::lock_guard lk(s.m);
    if (s.used + bytes - held <= s.capacity) {
      s.used += bytes - held;
      s.held[lease.owner_] += bytes - held;
      lease.bytes_ = bytes;
      return;
    }
  }
  // With 640 MB of capacity and 600 in use, growing a lease from 100 to 200 would need 700, so its
  // 100 are returned first and the full 200 requested. If reserve then throws, the lease stays
  // empty.
  lease.release();
  lease = reserve(bytes, what);
}

void Budget::give_back(int64_t bytes, std::thread::id owner) {
  State& s = state();
  {
    std::lock_guard lk(s.m);
    s.used -= bytes;
    auto it = s.held.find(owner);
    // An entry at zero must go: reserve takes its mere presence as a sign that the thread holds a
    // lease.
    if (it != s.held.end() && (it->second -= bytes) <= 0) s.held.erase(it);
  }
  // Waiters want different sizes, so all of them wake and test their own.
  s.freed.notify_all();
}

int64_t Budget::capacity() const {
  std::lock_guard lk(state().m);
  return state().capacity;
}

int64_t Budget::in_use() const {
  std::lock_guard lk(state().m);
  return state().used;
}

void Budget::configure(int64_t capacity, std::chrono::milliseconds wait) {
  {
    std::lock_guard lk(state().m);
    state().capacity = capacity;
    state().wait = wait;
  }
  // Wakes waiters to test against the new capacity; their deadlines keep the old wait.
  state().freed.notify_all();
}

Lease reserve_pixels(int64_t w, int64_t h, int64_t bytes_per_pixel, std::string_view what) {
  return Budget::process().reserve(std::max<int64_t>(0, w) * std::max<int64_t>(0, h) * bytes_per_pixel, what);
}

Lease reserve_for(std::string_view encoded, int64_t bytes_per_pixel, std::string_view what, int64_t extra) {
  // Both checks precede the reservation, so an exception from either leaves the budget unchanged.
  const HeaderInfo h = read_header(encoded);
  check_pixels(h.width, h.height);
  return Budget::process().reserve(h.width * h.height * bytes_per_pixel + std::max<int64_t>(0, extra), what);
}

}  // namespace image
