/*
 * Puts the SVG and bitmap operations of part import behind free functions that take filesystem
 * paths. Most pass straight to DXFProcessor with the path turned into a string, while text
 * sanitising goes to svg_sanitizer. Combined sheet drawings are the exception: they first look for
 * a replacement held in a static shared by the whole process, and otherwise add the stored
 * settings to the call.
 */
#include "views/NestApiView/part_import/part_svg_ops.h"

#include <stdexcept>

#include "platform/xml/xml.h"
#include "utils/project_store/project_store.h"
#include "utils/svg_sanitizer/svg_sanitizer.h"

namespace part_import::svg_ops {


// The message is escaped, so a "<" or "&" in an error text cannot break the document around it.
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

void convert_bitmap_to_svg(const fs::path& image, const fs::path& output_svg, const cancel::Token& stop) {
  dxf_processor::DXFProcessor::convert_bitmap_to_svg(image.string(), output_svg.string(), "binary", stop);
}

std::array<long long, 4> get_bitmap_content_bbox_px(const fs::path& image, const cancel::Token& stop) {
  auto e = dxf_processor::DXFProcessor::get_bitmap_content_bbox_px(image.string(), stop);
  // Each cast drops a fraction toward zero, so 12.9 would become 12; whole pixel edges pass
  // unchanged.
  return {static_cast<long long>(e.min_x), static_cast<long long>(e.min_y), static_cast<long long>(e.max_x),
          static_cast<long long>(e.max_y)};
}

namespace {
// Built on first use and returned by reference, so the setter and generate_combined_svg work on
// the same object.
CombinedSvgFn& combined_override() {
  static CombinedSvgFn fn;
  return fn;
}
}  // namespace

void set_generate_combined_svg_for_tests(CombinedSvgFn fn) { combined_override() = std::move(fn); }

void generate_combined_svg(const Json& parts_data, const fs::path& output_svg, double sheet_width,
                           double sheet_height, double sheet_border) {
  // An override takes the whole call: neither DXFProcessor nor the settings file is touched.
  if (combined_override()) return combined_override()(parts_data, output_svg, sheet_width, sheet_height, sheet_border);
  // The settings are loaded on each call, so a changed value applies to the next drawing.
  dxf_processor::DXFProcessor::generate_combined_svg(parts_data, output_svg.string(), sheet_width, sheet_height,
                                                     sheet_border,
                                                     project_store::load_json(project_store::settings_path()));
}

}  // namespace part_import::svg_ops
