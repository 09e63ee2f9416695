/*
 * Passes each conversion call to a hook from one process-wide set guarded by a mutex. Calls copy
 * the set under the lock and run the hook after releasing it; an empty hook yields false, 0, null
 * or an exception.
 */
#include "views/NestApiView/model_import/model_import.h"

#include <mutex>
#include <utility>

namespace model_import {

namespace {

// Installed once at start-up but read from worker threads, so guarded.
std::mutex& mu() {
  static std::mutex m;
  return m;
}
// Hold mu() while using the returned reference.
Converters& current() {
  static Converters c;
  return c;
}
// Copying lets a long conversion run unlocked, and keeps its hook alive if install() replaces the
// set meanwhile.
Converters snapshot() {
  std::lock_guard l(mu());
  return current();
}

}  // namespace

// Replaces the whole set, so a member left empty drops the hook installed before.
void install(Converters converters) {
  std::lock_guard l(mu());
  current() = std::move(converters);
}

void reset() { install({}); }

bool is_step_upload_enabled() {
  auto c = snapshot();
  return c.is_step_upload_enabled ? c.is_step_upload_enabled() : false;
}

void convert_step_to_dxf(const std::filesystem::path& step_file, const std::filesystem::path& output_dxf,
                         const cancel::Token& stop) {
  auto c = snapshot();
  if (!c.convert_step_to_dxf) throw StepPluginError(kStepNotInstalled);
  c.convert_step_to_dxf(step_file, output_dxf, stop);
}

std::string convert_mesh_to_dxf(const std::filesystem::path& mesh_file, const std::filesystem::path& output_dxf,
                                const cancel::Token& stop, MeshMemory* held) {
  auto c = snapshot();
  if (!c.convert_mesh_to_dxf) throw MeshConversionError(kMeshNotInstalled);
  return c.convert_mesh_to_dxf(mesh_file, output_dxf, stop, held);
}

uint64_t mesh_memory_estimate(std::string_view bytes, std::string_view extension) {
  auto c = snapshot();
  return c.mesh_memory_estimate ? c.mesh_memory_estimate(bytes, extension) : 0;
}

// Without a hook, `granted` is never called: test for null before waiting.
std::unique_ptr<MeshMemory> reserve_mesh_memory(uint64_t bytes, std::function<void()> granted) {
  auto c = snapshot();
  return c.reserve_mesh_memory ? c.reserve_mesh_memory(bytes, std::move(granted)) : nullptr;
}

}  // namespace model_import
