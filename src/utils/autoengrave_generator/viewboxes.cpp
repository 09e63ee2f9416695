// View boxes of contours and the extra engrave group added to a raster sheet.
#include <algorithm>
#include <limits>

#include "common/regex.h"
#include "utils/autoengrave_generator/autoengrave_generator.h"
#include "utils/autoengrave_generator/internal.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace autoengrave_generator {

namespace {

std::string f6(double v) { return pyvalue::format_fixed(v, 6); }

// Changes ASCII letters alone and keeps the length, so a position found in the lowered copy is
// valid in the original text. The searches below rely on that.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// First viewBox attribute: name, "=", a quote, a run without quotes, a quote; any case.
// Found by hand so the search is one linear pass.
bool find_viewbox_attr(const std::string& lower, size_t& begin, size_t& end) {
  size_t pos = 0;
  while ((pos = lower.find("viewbox=", pos)) != std::string::npos) {
    size_t q = pos + 8;
    if (q < lower.size() && (lower[q] == '"' || lower[q] == '\'')) {
      size_t close = lower.find_first_of("\"'", q + 1);
      if (close != std::string::npos) {
        // The range is half open and runs from the name to just past the closing quote, so the
        // caller can replace it whole.
        begin = pos;
        end = close + 1;
        return true;
      }
      // With no quote left in the text, a later candidate could not be closed either, so the
      // search ends.
      return false;
    }
    pos += 1;
  }
  return false;
}

}  // namespace

// Gives no box when the points span no area, as with a purely horizontal line.
std::optional<ViewBox> _viewbox_from_contours(const std::vector<Contour>& contours) {
  if (contours.empty()) return std::nullopt;
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (const Contour& c : contours) {
    for (const Point& p : c) {
      min_x = std::min(min_x, p.x);
      min_y = std::min(min_y, p.y);
      max_x = std::max(max_x, p.x);
      max_y = std::max(max_y, p.y);
    }
  }
  // Contours without points leave the infinities inverted, which fails this test too.
  if (!(max_x > min_x && max_y > min_y)) return std::nullopt;
  // A side shorter than 1 is widened from its minimum: x from 3 to 3.2 gives x 3, width 1.
  return ViewBox{min_x, min_y, std::max(1.0, max_x - min_x), std::max(1.0, max_y - min_y)};
}

// The union of two boxes, where a missing one yields the other: (0, 0, 10, 10) with (5, -5, 10,
// 10) gives (0, -5, 15, 15).
std::optional<ViewBox> _merge_viewboxes(const std::optional<ViewBox>& vb_a,
                                        const std::optional<ViewBox>& vb_b) {
  if (!vb_a) return vb_b;
  if (!vb_b) return vb_a;
  const auto [ax, ay, aw, ah] = *vb_a;
  const auto [bx, by, bw, bh] = *vb_b;
  const double min_x = std::min(ax, bx), min_y = std::min(ay, by);
  const double max_x = std::max(ax + aw, bx + bw), max_y = std::max(ay + ah, by + bh);
  return ViewBox{min_x, min_y, std::max(1.0, max_x - min_x), std::max(1.0, max_y - min_y)};
}

// Inserts the contours as one group and widens the view box to show them. Without contours or a
// closing svg tag the text comes back unchanged.
std::string _append_engrave_contours_to_svg(std::string_view svg_content,
                                            const std::vector<Contour>& contours) {
  if (contours.empty()) return std::string(svg_content);
  std::string group = R"(<g class="ae-extra-engrave-layer engrave-layer" data-layer="ENGRAVE">)";
  for (const Contour& c : contours) {
    // A single point draws no line.
    if (c.size() < 2) continue;
    group += R"(<polyline class="engrave-layer" data-layer="ENGRAVE" fill="none" points=")";
    for (size_t i = 0; i < c.size(); ++i) {
      if (i) group += ' ';
      group += f6(c[i].x);
      group += ',';
      group += f6(c[i].y);
    }
    group += "\"/>";
  }
  group += "</g>";

  const std::string lower = ascii_lower(svg_content);
  // The last closing tag belongs to the root, so the group does not end up in a nested svg.
  const size_t close = lower.rfind("</svg>");
  if (close == std::string::npos) return std::string(svg_content);
  std::string out;
  out.reserve(svg_content.size() + group.size());
  out.append(svg_content.substr(0, close));
  out += group;
  out.append(svg_content.substr(close));

  // The document's own box is one operand, so the result still covers it: 0 0 100 100 with
  // contours reaching x = 120 becomes 0 0 120 100.
  const auto base = gcode_generator::_parse_viewbox(svg_content);
  const auto merged =
      _merge_viewboxes(ViewBox{base.x, base.y, base.w, base.h}, _viewbox_from_contours(contours));
  if (!merged) return out;
  size_t b = 0, e = 0;
  // The attribute lies before the closing tag or after it; the inserted group holds none.
  const std::string out_lower = ascii_lower(out);
  // No attribute is added where there was none; the group stays in.
  if (!find_viewbox_attr(out_lower, b, e)) return out;
  const auto& m = *merged;
  const std::string attr =
      "viewBox=\"" + f6(m[0]) + " " + f6(m[1]) + " " + f6(m[2]) + " " + f6(m[3]) + "\"";
  return out.substr(0, b) + attr + out.substr(e);
}

}  // namespace autoengrave_generator
