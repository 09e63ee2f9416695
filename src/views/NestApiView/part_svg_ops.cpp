/*
 * Measures, validates, sanitises and previews part files by handing them to DXFProcessor and
 * svg_sanitizer. The drawn area of a bitmap is worked out here instead, from a file read whole,
 * decoded and scanned pixel by pixel. No state is kept between calls.
 */
#include "views/NestApiView/part_svg_ops.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/image/image.h"
#include "platform/xml/xml.h"
#include "utils/svg_sanitizer/svg_sanitizer.h"

namespace part_import::svg_ops {

namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string preview_error_svg(const std::string& message) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\"><text y=\"20\">Preview error: " + xml::escape_text(message) +
         "</text></svg>";
}

dxf_processor::Extents get_svg_extents(const fs::path& file) {
  return dxf_processor::DXFProcessor::get_svg_extents(file.string());
}

dxf_processor::ValidationResult validate_svg(const fs::path& file) {
  return dxf_processor::DXFProcessor::validate_svg(file.string());
}

std::string sanitize_svg_text(const std::string& text) { return svg_sanitizer::sanitize_svg_markup(text); }

std::string generate_preview_svg_from_svg(const fs::path& file) {
  return dxf_processor::DXFProcessor::generate_preview_svg_from_svg(file.string());
}

void convert_bitmap_to_svg(const fs::path&, const fs::path&) {
  throw std::runtime_error("Bitmap tracing is not available");
}

std::array<long long, 4> get_bitmap_content_bbox_px(const fs::path& image) {
  image::Decoded d = image::decode(read_text(image));
  const image::Gray& g = d.gray;
  // The box starts inside out, so the first drawn pixel sets all four sides.
  long long l = g.width, t = g.height, r = 0, b = 0;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      // With an alpha channel only opacity counts, so opaque white is drawn; without one, gray 244
      // is drawn and 245 is background.
      bool drawn = d.alpha ? d.alpha->at(x, y) > 10 : g.at(x, y) < 245;
      if (!drawn) continue;
      l = std::min<long long>(l, x);
      t = std::min<long long>(t, y);
      // Right and bottom are exclusive: one drawn pixel at (3, 5) gives {3, 5, 4, 6}.
      r = std::max<long long>(r, x + 1);
      b = std::max<long long>(b, y + 1);
    }
  // Any drawn pixel makes r at least 1, so 0 means a blank image, which yields its full size.
  if (r == 0) return {0, 0, g.width, g.height};
  return {l, t, r, b};
}

void generate_combined_svg(const Json&, const fs::path&, double, double, double) {
  throw std::runtime_error("nesting input assembly is not available");
}

}  // namespace part_import::svg_ops
