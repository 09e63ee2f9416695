// libFuzzer harness: the memory estimate read from a package's sizes, the 3MF reader (zip
// package, relationships, model XML), the joined meshes and their sections. A package
// unpacks to at most 100 times its size (or a MiB): up to a million triangles, duplicated
// faces included, reach the sections.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/mesh_converter/mesh_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mesh_converter::Limits l;
  l.max_triangles = 1'000'000;
  l.max_file_bytes = 1 << 26;
  mesh_converter::set_limits_for_tests(l);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)mesh_converter::reading_estimate(bytes, ".3mf");
  try {
    auto loaded = mesh_converter::read_3mf_bytes(bytes);
    auto m = mesh_converter::join(loaded.meshes);
    for (int axis = 0; axis < 3; ++axis) (void)mesh_converter::section(m, axis, 0.5);
  } catch (const std::exception&) {
  }
  return 0;
}
