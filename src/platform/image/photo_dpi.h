#pragma once
// The resolution a PNG or JPEG file states, read from its metadata without decoding pixels.
#include <optional>
#include <string_view>
#include <utility>

namespace image {

// (horizontal, vertical) dots per inch: JPEG from the JFIF header (unit 1 as stated, unit 2
// dots per centimetre times 2.54), else from EXIF XResolution/YResolution (ResolutionUnit 3
// times 2.54; EXIF without a usable unit or resolution counts as 72); PNG from its pHYs chunk
// in pixels per metre times 0.0254. Nothing for other formats, a file that states none, or
// a header that cannot be read.
std::optional<std::pair<double, double>> read_dpi(std::string_view bytes);

// The horizontal DPI when stated and above 1, else `fallback`; clamped to lo..hi.
double photo_dpi(std::string_view bytes, double fallback = 150.0, double lo = 72.0,
                 double hi = 600.0);

}  // namespace image
