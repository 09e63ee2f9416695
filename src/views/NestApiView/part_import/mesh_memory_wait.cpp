#include "views/NestApiView/part_import/mesh_memory_wait.h"

#include <chrono>

namespace part_import {

async::Awaitable<std::unique_ptr<model_import::MeshMemory>> wait_for_mesh_memory(uint64_t bytes,
                                                                                 const cancel::Token& stop) {
  // Shared with the budget's call-back, which runs on the thread that released memory, also
  // after this wait has ended: it hands its share to what it posts, so the queue is touched
  // and freed on the loop only.
  auto granted = std::make_shared<async::AsyncQueue<bool>>();
  auto call_back = [granted]() mutable {
    async::post_to_loop([queue = std::move(granted)] { queue->push(true); });
  };
  std::unique_ptr<model_import::MeshMemory> memory = model_import::reserve_mesh_memory(bytes, call_back);
  // The client's leaving is only a flag: looked at again every so often.
  while (memory && !memory->granted()) {
    stop.throw_if_stopped();
    co_await granted->pop_for(std::chrono::milliseconds(100));
  }
  co_return memory;
}

}  // namespace part_import
