// libFuzzer harness: the 3MF reader (zip package, relationships, model XML).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/mesh_converter/mesh_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mesh_converter::Limits l;
  l.max_triangles = 20000;
  l.max_file_bytes = 1 << 24;
  mesh_converter::set_limits_for_tests(l);
  try {
    auto loaded = mesh_converter::read_3mf_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)mesh_converter::join(loaded.meshes);
  } catch (const std::exception&) {
  }
  return 0;
}
