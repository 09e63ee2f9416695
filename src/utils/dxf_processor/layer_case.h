#pragma once
#include <string>
#include <string_view>

namespace dxf_processor {

// str.upper() of a layer name for the letters of Latin, Greek and Cyrillic scripts.
std::string layer_upper(std::string_view s);

}  // namespace dxf_processor
