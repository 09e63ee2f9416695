// Path data and transform lists, as both readers take them: the G-code generator's and
// the part geometry's. The first line is the transform list, the rest the path data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/dxf_processor/dxf_processor.h"
#include "utils/gcode_generator/svg/svg_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view tf = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view d = nl == std::string_view::npos ? in : in.substr(nl + 1);
  using dxf_processor::DXFProcessor;
  try {
    auto m = gcode_generator::_parse_transform_mat(tf);
    auto contours = gcode_generator::_parse_path_d(d, 0.5);
    for (const auto& c : contours) gcode_generator::_apply_mat(m, c);
  } catch (const std::exception&) {
  }
  try {
    auto m = DXFProcessor::_parse_svg_transform(std::string(tf));
    for (auto arcs : {dxf_processor::ArcForm::Chords, dxf_processor::ArcForm::Cubics})
      for (auto& p : DXFProcessor::_parse_svg_path_d(std::string(d), arcs)) {
        dxf::FlattenBudget budget(200000);
        if (m) p = p.transform(*m);
        p.flattening(0.1);
      }
  } catch (const std::exception&) {
  }
  return 0;
}
