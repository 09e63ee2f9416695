// libFuzzer harness: SVG part files from uploads, through the sanitiser, the text scans and
// edits (validation, extents, preview, viewBox, quarter turn, mirror) and the element walk
// of the nesting input.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/xml/xml.h"
#include "scratch.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/svg_sanitizer/svg_sanitizer.h"

using dxf_processor::DXFProcessor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)svg_sanitizer::sanitize_svg_markup(text);
  static const std::string path = (fuzz::scratch() / "part.svg").string();
  auto write = [&] { std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), long(text.size())); };
  write();
  (void)DXFProcessor::validate_svg(path);
  (void)DXFProcessor::get_svg_extents(path);
  (void)DXFProcessor::generate_preview_svg_from_svg(path);
  (void)DXFProcessor::get_largest_subpart_size_from_svg(path);
  try {
    DXFProcessor::rotate_svg_90_cw(path);
    write();
    DXFProcessor::mirror_svg_horizontal(path);
  } catch (const std::exception&) {
  }
  write();
  (void)DXFProcessor::set_svg_viewbox(path, 1, 2, 3, 4);
  try {
    auto root = xml::parse(text);
    std::vector<dxf_processor::DrawableShape> shapes;
    DXFProcessor::_collect(*root, shapes);
    (void)DXFProcessor::_convert_shapes_to_paths(shapes);
  } catch (const std::exception&) {
  }
  return 0;
}
