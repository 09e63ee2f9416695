#pragma once
// SVG markup from outside (part files, sheet drawings) made safe to show in a page.
#include <string>
#include <string_view>

namespace svg_sanitizer {

// The markup with scripts, event attributes, foreign content (foreignObject and every
// element that is not a plain SVG drawing element), comments, declarations, processing
// instructions, javascript: and external references removed, and its tags balanced.
// Clean element markup passes byte for byte.
std::string sanitize_svg_markup(std::string_view markup);

}  // namespace svg_sanitizer
