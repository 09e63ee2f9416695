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
Converters& current() {
  static Converters c;
  return c;
}
Converters snapshot() {
  std::lock_guard l(mu());
  return current();
}

}  // namespace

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

void convert_mesh_to_dxf(const std::filesystem::path& mesh_file, const std::filesystem::path& output_dxf,
                         const cancel::Token& stop) {
  auto c = snapshot();
  if (!c.convert_mesh_to_dxf) throw MeshConversionError(kMeshNotInstalled);
  c.convert_mesh_to_dxf(mesh_file, output_dxf, stop);
}

}  // namespace model_import
