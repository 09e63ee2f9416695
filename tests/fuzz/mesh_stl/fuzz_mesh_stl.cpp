// libFuzzer harness: the STL reader (binary and ASCII) and the sections of what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/mesh_converter/mesh_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mesh_converter::Limits l;
  l.max_triangles = 20000;
  mesh_converter::set_limits_for_tests(l);
  try {
    auto m = mesh_converter::read_stl(std::string_view(reinterpret_cast<const char*>(data), size));
    for (int axis = 0; axis < 3; ++axis) (void)mesh_converter::section(m, axis, 0.5);
  } catch (const std::exception&) {
  }
  return 0;
}
