#pragma once
// The SVG and bitmap part operations the import routes call, in one place, so the routes
// do not depend on where each one lives.
#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "common/cancel.h"
#include "common/json.h"
#include "utils/dxf_processor/dxf_processor.h"

namespace part_import::svg_ops {

namespace fs = std::filesystem;

dxf_processor::Extents get_svg_extents(const fs::path& file);
dxf_processor::ValidationResult validate_svg(const fs::path& file);
// Sanitised preview text; never throws (a "Preview error: " document instead).
std::string generate_preview_svg_from_svg(const fs::path& file);
// Sanitised text of an SVG document (for files shown as they are).
std::string sanitize_svg_text(const std::string& text);
// A stop asked for through `stop` ends these with cancel::Stopped.
void convert_bitmap_to_svg(const fs::path& image, const fs::path& output_svg, const cancel::Token& stop = {});
// (left, top, right, bottom), right and bottom exclusive.
std::array<long long, 4> get_bitmap_content_bbox_px(const fs::path& image, const cancel::Token& stop = {});
void generate_combined_svg(const Json& parts_data, const fs::path& output_svg, double sheet_width,
                           double sheet_height, double sheet_border);
// Tests replace the assembly (an empty function restores it).
using CombinedSvgFn = std::function<void(const Json&, const fs::path&, double, double, double)>;
void set_generate_combined_svg_for_tests(CombinedSvgFn fn);
// The small document a failed preview shows.
std::string preview_error_svg(const std::string& message);

}  // namespace part_import::svg_ops
