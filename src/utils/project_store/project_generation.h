#pragma once
// Which open project, and which G-code result of it, the process holds. Work that writes
// into the open project after a wait notes the generation it needs when it begins and
// writes only while it is unchanged; the check and the write happen under the project lock,
// which every replacement holds too, so nothing slips between them.
//
// Two counters, as a queued job loaded or started replaces the G-code result but not the
// project or its parts: uploads check the project's, G-code work checks the result's.
#include <cstdint>
#include <functional>

namespace project_store {

// Bumped by a new project, a load and an import.
std::uint64_t project_generation();
// Bumped by all of those and by a queued job's sheets stored as the G-code result.
std::uint64_t gcode_result_generation();
// Called, with the project lock held, by whatever empties or replaces the open project (a
// new project, a load, an import): bumps both counters and calls each listener on this thread.
void open_project_replaced();
// Called, with the project lock held, by whatever replaces only the G-code result (a queued
// job loaded or started): bumps its counter alone and calls each listener on this thread.
void gcode_result_replaced();
// Listeners learn that G-code work of an older result generation is disowned (to stop it
// early); they run on the thread of the replacement and must not throw.
void on_gcode_result_replaced(std::function<void()> listener);

}  // namespace project_store
