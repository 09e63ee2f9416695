#pragma once
// The wait for the mesh converter's memory, on the loop. Apart from the rest of the part
// files so that the thread-sanitizer test builds it with the async kit alone.
#include <cstdint>
#include <memory>

#include "common/cancel.h"
#include "platform/async/async.h"
#include "views/NestApiView/model_import/model_import.h"

namespace part_import {

// Waits on the loop, holding no worker thread, until the mesh converter's memory budget
// holds `bytes` for the conversions to come; they then run on the pool without waiting.
// Null when no converter keeps a budget. Waits in the budget's one line; a stop request
// or the coroutine's cancellation withdraws it (cancel::Stopped, async::Cancelled).
async::Awaitable<std::unique_ptr<model_import::MeshMemory>> wait_for_mesh_memory(uint64_t bytes,
                                                                                 const cancel::Token& stop);

}  // namespace part_import
