#pragma once
// Which open project the process holds. Work that writes into the open project after a wait
// (a G-code run saving its result) notes the generation when it begins and writes only while
// it is unchanged; the check and the write happen under the project lock, which every
// replacement of the open project holds too, so nothing slips between them.
#include <cstdint>
#include <functional>

namespace project_store {

std::uint64_t project_generation();
// Called, with the project lock held, by whatever replaces the open project (a new project,
// a load, an import, a queued job loaded into it). Then calls each listener on this thread.
void open_project_replaced();
// Listeners learn that work of an older generation is disowned (to stop it early); they
// run on the thread of the replacement and must not throw.
void on_open_project_replaced(std::function<void()> listener);

}  // namespace project_store
