// The part list, part-file measuring and sanitising services of the add operation.
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "utils/svg_sanitizer/svg_sanitizer.h"
#include "views/NestApiView/sheet_autodetect/sheet_autodetect.h"

namespace sheet_autodetect {

// Fills the AddServices table, the set of callables through which the add operation reaches
// storage, SVG measuring and sanitising. Each slot is a thin lambda or function that adapts
// argument and result types. sanitize_sheet_svg serves as the sanitize_svg slot: it finds where an
// XML declaration ends and hands only the remainder to the sanitiser. A declaration with no
// closing "?>" leaves the split at 0, so the whole text is sanitised.
std::string sanitize_sheet_svg(const std::string& text) {
  // The XML declaration of a traced outline is kept; everything after it is sanitised.
  size_t start = 0;
  if (text.rfind("<?xml", 0) == 0) {
    const size_t end = text.find("?>");
    if (end != std::string::npos) {
      // Steps past "?>" and then past line breaks: in "<?xml?>\n<svg/>" the match is at 5, start
      // goes to 7 and then 8, and the sanitiser gets "<svg/>".
      start = end + 2;
      while (start < text.size() && (text[start] == '\n' || text[start] == '\r')) ++start;
    }
  }
  return text.substr(0, start) + svg_sanitizer::sanitize_svg_markup(std::string_view(text).substr(start));
}

AddServices default_add_services() {
  using dxf_processor::DXFProcessor;
  AddServices s;
  // Evaluated once, while the table is built; the lambdas below do their work at each call.
  s.upload_dir = project_store::parts_dir();
  s.load_parts = [] { return part_persistence::load_parts(); };
  s.save_parts = [](const Json& parts) { part_persistence::save_parts(std::nullopt, parts); };
  s.get_svg_extents = [](const fs::path& p) {
    const auto e = DXFProcessor::get_svg_extents(p.string());
    // The order is two corners, min then max, not a corner with width and height.
    return std::array<double, 4>{e.min_x, e.min_y, e.max_x, e.max_y};
  };
  s.get_largest_subpart_size = [](const fs::path& p) {
    const auto r = DXFProcessor::get_largest_subpart_size_from_svg(p.string());
    return std::tuple<double, double, int64_t>{r.largest_width, r.largest_height,
                                               int64_t(r.subpart_count)};
  };
  s.sanitize_svg = sanitize_sheet_svg;
  s.new_uuid = [] { return uuid4(); };
  return s;
}

}  // namespace sheet_autodetect
