#pragma once
// The tables, blocks and objects of a new, empty R2010 drawing, one "code value" pair per
// line. Handles are fixed; new objects are numbered from $HANDSEED.
#include <string>

namespace dxf {

inline constexpr const char* kPlotStylePlaceholder = "F";

// DXF text of the template.
const std::string& template_r2010_text();

}  // namespace dxf
