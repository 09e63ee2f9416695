#pragma once
// Between the two renames of a swap without the atomic exchange `active` is missing: folder
// creation on other threads waits at this gate meanwhile, so none makes `active` anew.
#include <shared_mutex>

namespace project_store::detail {

std::shared_mutex& swap_gate();
// Set on the thread that holds the gate for a swap; its own folder getters pass.
extern thread_local bool t_swapping;

// Held around one folder creation.
class CreationGuard {
 public:
  CreationGuard() {
    if (!t_swapping) swap_gate().lock_shared();
  }
  ~CreationGuard() {
    if (!t_swapping) swap_gate().unlock_shared();
  }
  CreationGuard(const CreationGuard&) = delete;
  CreationGuard& operator=(const CreationGuard&) = delete;
};

}  // namespace project_store::detail
