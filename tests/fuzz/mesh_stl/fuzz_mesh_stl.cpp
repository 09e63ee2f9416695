// libFuzzer harness: the STL readers (binary and ASCII, from memory and from a file, which
// must agree) and the sections and projections of what they read. An input that begins with "dup:<k>\n" has the faces of the STL after that
// line repeated to about k faces (at most 400,000), so shared edges of high degree and
// duplicated faces reach the sections although the input stays small.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "scratch.h"
#include "utils/mesh_converter/mesh_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mesh_converter::Limits l;
  l.max_triangles = 400'000;
  l.max_projection_crossings = 10'000;  // a union past it stops: keeps each input to seconds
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
  // The file reader reads binary files in pieces: it must see what the memory reader sees.
  static const std::string path = (fuzz::scratch() / "in.stl").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(in.data(), static_cast<std::streamsize>(in.size()));
  long from_file = -1;
  try {
    from_file = static_cast<long>(mesh_converter::read_stl_file(path).faces.size());
  } catch (const std::exception&) {
  }
  try {
    auto m = mesh_converter::read_stl(in);
    const mesh_converter::Work work({}, 2.0);  // what a conversion of these faces may take, about
    if (from_file != static_cast<long>(m.faces.size())) std::abort();
    const size_t n = m.faces.size();
    for (size_t i = 0; n > 0 && m.faces.size() < want; ++i) m.faces.push_back(m.faces[i % n]);
    for (int axis = 0; axis < 3; ++axis) {
      (void)mesh_converter::section(m, axis, 0.5, work);
      // GEOS unions are n log n with a large constant: keep them to small meshes.
      if (m.faces.size() <= 20'000) (void)mesh_converter::projection(m, axis, work);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
