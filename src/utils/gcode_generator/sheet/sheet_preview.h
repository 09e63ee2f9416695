#pragma once
// The toolpath preview of one sheet: the sheet's own drawing, faded and made safe to show,
// under the raster previews, travel moves, engrave and cut paths in run order, start dots
// and the origin marker. All in sheet millimetres under the sheet's viewBox.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"

namespace gcode_generator {

// The preview document, lines joined with "\n", no line feed after the last one.
// `vb` is (x, y, width, height); empty engrave or overlay lists draw no group of their own.
std::string _build_toolpath_svg(std::string_view original_svg, const std::vector<Contour>& contours,
                                const std::array<double, 4>& vb, const Point& origin_anchor,
                                const std::vector<Contour>& engrave_contours = {},
                                const std::vector<std::string>& raster_overlays = {});

// The sheet drawing without its XML declaration, root start tag and root end tag, with
// scripts, event attributes, foreign content, comments, declarations and external references
// removed and its tags balanced. Clean sheet markup passes byte for byte.
std::string _toolpath_underlay(std::string_view original_svg);

}  // namespace gcode_generator
