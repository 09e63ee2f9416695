#include "utils/project_store/project_generation.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace project_store {
namespace {

std::atomic<std::uint64_t> g_generation{0};

struct Listeners {
  std::mutex m;
  std::vector<std::function<void()>> fns;
};
Listeners& listeners() {
  static Listeners l;
  return l;
}

}  // namespace

std::uint64_t project_generation() { return g_generation.load(std::memory_order_acquire); }

void open_project_replaced() {
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(listeners().m);
    fns = listeners().fns;
  }
  for (const auto& fn : fns) fn();
}

void on_open_project_replaced(std::function<void()> listener) {
  std::lock_guard lock(listeners().m);
  listeners().fns.push_back(std::move(listener));
}

}  // namespace project_store
