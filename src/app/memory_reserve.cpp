#include "app/memory_reserve.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace app::memory_reserve {

namespace {

std::atomic<void*> chunks[kChunks];
std::atomic<std::size_t> given{0};
std::atomic<bool> installed{false};

// Pages touched, so the chunk is memory the process holds, not only addresses.
void* take_chunk() {
  void* p = std::malloc(kChunkBytes);
  if (p) std::memset(p, 0, kChunkBytes);
  return p;
}

void on_out_of_memory() {
  if (std::uncaught_exceptions() > 0) {
    for (auto& c : chunks) {
      if (void* p = c.exchange(nullptr)) {
        std::free(p);
        given.fetch_add(1);
        return;  // the allocation is tried again
      }
    }
  }
  throw std::bad_alloc();
}

}  // namespace

void install() {
  if (installed.exchange(true)) return;
  refill();
  std::set_new_handler(on_out_of_memory);
}

void refill() {
  for (auto& c : chunks) {
    if (c.load(std::memory_order_relaxed)) continue;
    void* p = take_chunk();
    if (!p) return;  // still short: the next request tries again
    void* expected = nullptr;
    if (!c.compare_exchange_strong(expected, p)) std::free(p);
  }
}

std::size_t given_back() { return given.load(); }

}  // namespace app::memory_reserve
