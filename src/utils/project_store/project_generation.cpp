#include "utils/project_store/project_generation.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace project_store {
namespace {

std::atomic<std::uint64_t> g_project{0};
std::atomic<std::uint64_t> g_gcode_result{0};

struct Listeners {
  std::mutex m;
  std::vector<std::function<void()>> fns;
};
Listeners& listeners() {
  static Listeners l;
  return l;
}

void notify() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(listeners().m);
    fns = listeners().fns;
  }
  for (const auto& fn : fns) fn();
}

}  // namespace

std::uint64_t project_generation() { return g_project.load(std::memory_order_acquire); }
std::uint64_t gcode_result_generation() { return g_gcode_result.load(std::memory_order_acquire); }

void open_project_replaced() {
  g_project.fetch_add(1, std::memory_order_acq_rel);
  g_gcode_result.fetch_add(1, std::memory_order_acq_rel);  // the new project's result is its own
  notify();
}

void gcode_result_replaced() {
  g_gcode_result.fetch_add(1, std::memory_order_acq_rel);
  notify();
}

void on_gcode_result_replaced(std::function<void()> listener) {
  std::lock_guard lock(listeners().m);
  listeners().fns.push_back(std::move(listener));
}

}  // namespace project_store
