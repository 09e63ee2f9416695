// Part splitting: first byte "D" reads the rest as a DXF drawing, anything else as an SVG
// part file; the outlines are grouped by their boxes and written out as new part files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch.h"
#include "views/NestApiView/part_split/routes_part_split.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = fuzz::scratch() / "split";
  if (size == 0) return 0;
  const bool dxf = data[0] == 'D';
  const std::string name = dxf ? "source.dxf" : "source.svg";
  fs::remove_all(dir);
  fs::create_directories(dir / "parts");
  {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  try {
    views::NestApiView::part_split::split_source(dir / name, name, dir / "parts", Json::object());
  } catch (const std::exception&) {
  }
  fs::remove_all(dir);
  return 0;
}
