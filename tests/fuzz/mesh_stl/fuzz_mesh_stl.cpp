// libFuzzer harness: the STL reader (binary and ASCII) and the sections and projections of
// what it read. An input that begins with "dup:<k>\n" has the faces of the STL after that
// line repeated to about k faces (at most 400,000), so shared edges of high degree and
// duplicated faces reach the sections although the input stays small.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/mesh_converter/mesh_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mesh_converter::Limits l;
  l.max_triangles = 400'000;
  mesh_converter::set_limits_for_tests(l);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t want = 0;
  if (in.starts_with("dup:")) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::from_chars(in.data() + 4, in.data() + nl, want);
    want = std::min<size_t>(want, l.max_triangles);
    in.remove_prefix(nl + 1);
  }
  try {
    auto m = mesh_converter::read_stl(in);
    const size_t n = m.faces.size();
    for (size_t i = 0; n > 0 && m.faces.size() < want; ++i) m.faces.push_back(m.faces[i % n]);
    for (int axis = 0; axis < 3; ++axis) {
      (void)mesh_converter::section(m, axis, 0.5);
      // GEOS unions are n log n with a large constant: keep them to small meshes.
      if (m.faces.size() <= 20'000) (void)mesh_converter::projection(m, axis);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
