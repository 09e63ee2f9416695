// Sheet SVG reader: the whole document walk of the G-code generator (cut, engrave, modes,
// outlines, viewBox) on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/gcode_generator/svg/svg_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view svg(reinterpret_cast<const char*>(data), size);
  using namespace gcode_generator;
  try {
    _parse_svg_paths_tagged(svg, 0.5);
  } catch (const std::exception&) {
  }
  try {
    _parse_svg_paths_tagged_with_modes(svg, 0.5);
  } catch (const std::exception&) {
  }
  try {
    _parse_sheet_outline_paths(svg, 0.5);
  } catch (const std::exception&) {
  }
  try {
    _parse_viewbox(svg);
  } catch (const std::exception&) {
  }
  return 0;
}
