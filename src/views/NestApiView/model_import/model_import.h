#pragma once
// STEP and mesh conversion for part import, as an installable hook. The 3D import module
// installs the real converters at assembly; until then the stand-in answers that nothing
// is installed. No HTTP types: library code may install and call these.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "common/cancel.h"

namespace model_import {

// Failure of the STEP plug-in; its text is shown to the operator as it stands. Converters
// may throw subtypes (plug-in missing, platform not supported).
struct StepPluginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Failure of the STL / 3MF conversion; its text is shown as it stands.
struct MeshConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Memory reserved for a mesh conversion ahead of it, so the wait for it needs no worker
// thread. The assembly gives the mesh converter's own subtype and finds it again in the
// conversion.
struct MeshMemory {
  virtual ~MeshMemory() = default;
  virtual bool granted() const = 0;
};

struct Converters {
  // True when STEP files may be uploaded; may throw (callers take that as false).
  std::function<bool()> is_step_upload_enabled;
  // Leave a non-empty DXF at the output path or throw StepPluginError; cancel::Stopped when
  // `stop` asked first. Blocking: callers run them on the worker pool.
  std::function<void(const std::filesystem::path& step_file, const std::filesystem::path& output_dxf,
                     const cancel::Token& stop)>
      convert_step_to_dxf;
  // Leave a DXF at the output path or throw MeshConversionError; cancel::Stopped when `stop`
  // asked first. `held`, when not null, is memory reserve_mesh_memory granted: the
  // conversion uses it instead of waiting for its own.
  // Returns the operator's word on the outline it made (empty: none).
  std::function<std::string(const std::filesystem::path& mesh_file, const std::filesystem::path& output_dxf,
                            const cancel::Token& stop, MeshMemory* held)>
      convert_mesh_to_dxf;
  // What converting a mesh of these bytes (lower-cased extension, dot included) holds.
  std::function<uint64_t(std::string_view bytes, std::string_view extension)> mesh_memory_estimate;
  // Queues `bytes` of the conversions' memory budget without blocking: `granted` is called
  // once they are held (inside the call when they fit at once, else on another thread) and
  // must be quick. Destroying the result withdraws the request or gives the memory back.
  std::function<std::unique_ptr<MeshMemory>(uint64_t bytes, std::function<void()> granted)> reserve_mesh_memory;
};

// Replaces the converters; an empty member keeps the stand-in for that call. Call at
// assembly (or in tests) before requests are served.
void install(Converters converters);
// Back to the stand-ins.
void reset();

bool is_step_upload_enabled();
void convert_step_to_dxf(const std::filesystem::path& step_file, const std::filesystem::path& output_dxf,
                         const cancel::Token& stop = {});
// The converter's word on the outline it made, or empty.
std::string convert_mesh_to_dxf(const std::filesystem::path& mesh_file, const std::filesystem::path& output_dxf,
                                const cancel::Token& stop = {}, MeshMemory* held = nullptr);
// 0 when no converter keeps a budget.
uint64_t mesh_memory_estimate(std::string_view bytes, std::string_view extension);
// Null when no converter keeps a budget (the conversion then needs none); else as the hook.
std::unique_ptr<MeshMemory> reserve_mesh_memory(uint64_t bytes, std::function<void()> granted);

// The stand-ins' texts.
inline constexpr const char* kStepNotInstalled = "STEP plugin is not installed. Install it in Settings > Plugins.";
inline constexpr const char* kMeshNotInstalled = "Mesh conversion failed: no mesh converter is installed.";

}  // namespace model_import
