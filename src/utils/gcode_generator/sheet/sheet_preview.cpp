// The toolpath preview document and the safe underlay it is drawn over.
#include "utils/gcode_generator/sheet/sheet_preview.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "common/pyvalue.h"
#include "common/regex.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/svg_sanitizer/svg_sanitizer.h"

namespace gcode_generator {
namespace {

constexpr std::string_view kSvgNs = "http://www.w3.org/2000/svg";

// ---- numbers and paths ----------------------------------------------------------------------

void append_coord(std::string& out, double v) {
  // The longest finite double needs 309 digits before the point, plus a sign, the point and three
  // decimals, so 512 characters always suffice and the result code needs no test. 12.34567 is
  // written as 12.346.
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  out.append(buf, res.ptr);
}

void append_xy(std::string& out, const Point& p) {
  append_coord(out, p.x);
  out += ',';
  append_coord(out, p.y);
}

// Points at most 0.01 apart count as the same place, which avoids drawing travel moves and closing
// lines of no visible length.
bool far_apart(const Point& a, const Point& b) { return std::hypot(b.x - a.x, b.y - a.y) > 0.01; }

std::string travel(const Point& from, const Point& to) {
  std::string d = "M";
  append_xy(d, from);
  d += " L";
  append_xy(d, to);
  return d;
}

// The contour must not be empty, because its first point is read at once; walk passes only those
// with two points or more. With close_gap an open square (0,0), (10,0), (10,10), (0,10) gets a
// final line back to 0.000,0.000.
std::string path_data(const Contour& c, bool close_gap) {
  std::string d = "M";
  append_xy(d, c.front());
  for (size_t i = 1; i < c.size(); ++i) {
    d += " L";
    append_xy(d, c[i]);
  }
  if (close_gap && far_apart(c.back(), c.front())) {
    d += " L";
    append_xy(d, c.front());
  }
  return d;
}

std::string dot(const Point& p, const char* colour) {
  std::string s = "<circle cx=\"";
  append_coord(s, p.x);
  s += "\" cy=\"";
  append_coord(s, p.y);
  s += "\" r=\"2.5\" fill=\"";
  s += colour;
  s += "\" opacity=\"0.9\"/>";
  return s;
}

// travels and paths hold bare path data that append_paths wraps later, while dots are complete
// elements, one for each path.
struct Walk {
  std::vector<std::string> travels, paths, dots;
};

// Follows the contours in the order given and collects their drawing. pen is read and updated, so
// a second call continues where the first one ended.
void walk(const std::vector<Contour>& contours, Point& pen, bool close_gap, const char* colour, Walk& w) {
  cancel::Checker stop(_current_stop(), 256);
  for (const Contour& c : contours) {
    stop.tick();
    // A skipped contour leaves the pen where it was, so the next travel line starts from the last
    // contour drawn.
    if (c.size() < 2) continue;
    const Point& start = c.front();
    if (far_apart(pen, start)) w.travels.push_back(travel(pen, start));
    w.paths.push_back(path_data(c, close_gap));
    w.dots.push_back(dot(start, colour));
    pen = c.back();
  }
}

void append_paths(std::vector<std::string>& parts, const std::vector<std::string>& ds, const char* style) {
  // style must begin with the quote that closes the d attribute and must end the element.
  for (const std::string& d : ds) parts.push_back("<path d=\"" + d + style);
}

}  // namespace

// Reduces the sheet's SVG to its inner markup, so it can sit inside the preview's own root and use
// that root's viewBox.
std::string _toolpath_underlay(std::string_view original_svg) {
  static const re::Regex decl(R"(<\?xml[^>]*\?>)", re::IGNORECASE);
  static const re::Regex root_start(R"(<svg\b[^>]*>)", re::IGNORECASE);
  static const re::Regex root_end(R"(</svg\s*>)", re::IGNORECASE);
  // An XML declaration is only allowed at the very start of a document, and here the text lands in
  // the middle of one.
  std::string s = decl.sub(original_svg, "");
  // Only the first start tag goes, to pair with the last end tag below: an outer svg holding a
  // nested one keeps the nested pair whole.
  s = root_start.sub(s, "", 1);
  // Only the root's own end tag: nested svg elements keep theirs.
  const auto ends = root_end.finditer(s);
  if (!ends.empty()) s.erase(static_cast<size_t>(ends.back().start()),
                             static_cast<size_t>(ends.back().end() - ends.back().start()));
  // Runs last, on exactly the text that gets embedded.
  return svg_sanitizer::sanitize_svg_markup(s);
}

std::string _build_toolpath_svg(std::string_view original_svg, const std::vector<Contour>& contours,
                                const std::array<double, 4>& vb, const Point& origin_anchor,
                                const std::vector<Contour>& engrave_contours,
                                const std::vector<std::string>& raster_overlays) {
  // The drawing starts at the origin and does the engraving before the cuts. Both walks share this
  // pen, so swapping them would change the travel lines.
  Point pen = origin_anchor;
  Walk engrave, cut;
  walk(engrave_contours, pen, false, "#a78bfa", engrave);
  walk(contours, pen, true, "#00ff88", cut);

  std::string view;
  for (size_t i = 0; i < 4; ++i) {
    if (i) view += ' ';
    // The viewBox keeps its full precision, unlike the coordinates, which are rounded to three
    // decimals.
    view += pyvalue::repr_float(vb[i]);
  }

  std::vector<std::string> parts;
  parts.reserve(16 + 2 * (engrave.paths.size() + cut.paths.size()) + engrave.travels.size() +
                cut.travels.size() + raster_overlays.size());
  parts.push_back("<svg xmlns=\"" + std::string(kSvgNs) + "\" viewBox=\"" + view +
                  "\" width=\"100%\" height=\"100%\" style=\"background:#111827\">");
  // SVG paints in document order, so the underlay has to come first to lie beneath the toolpaths.
  // It also takes no pointer events.
  parts.push_back("<g opacity=\"0.7\" style=\"pointer-events:none\">");
  parts.push_back(_toolpath_underlay(original_svg));
  parts.push_back("</g>");
  // The raster and engraving groups are left out when empty; the travel, cut and start groups are
  // always written.
  if (!raster_overlays.empty()) {
    parts.push_back("<g id=\"raster-overlays\">");
    parts.insert(parts.end(), raster_overlays.begin(), raster_overlays.end());
    parts.push_back("</g>");
  }
  static const char* kTravel =
      "\" fill=\"none\" stroke=\"#f97316\" stroke-width=\"0.6\" stroke-dasharray=\"4,3\" opacity=\"0.75\"/>";
  parts.push_back("<g id=\"travel-moves\">");
  append_paths(parts, engrave.travels, kTravel);
  append_paths(parts, cut.travels, kTravel);
  parts.push_back("</g>");
  if (!engrave.paths.empty()) {
    parts.push_back("<g id=\"engrave-moves\">");
    append_paths(parts, engrave.paths, "\" fill=\"none\" stroke=\"#a78bfa\" stroke-width=\"0.7\" opacity=\"0.95\"/>");
    parts.push_back("</g>");
  }
  parts.push_back("<g id=\"cut-moves\">");
  append_paths(parts, cut.paths, "\" fill=\"none\" stroke=\"#22d3ee\" stroke-width=\"0.9\" opacity=\"0.95\"/>");
  parts.push_back("</g>");
  parts.push_back("<g id=\"start-points\">");
  parts.insert(parts.end(), engrave.dots.begin(), engrave.dots.end());
  parts.insert(parts.end(), cut.dots.begin(), cut.dots.end());
  parts.push_back("</g>");
  parts.push_back("<g id=\"origin-marker\">");
  {
    std::string s = "<circle cx=\"";
    append_coord(s, origin_anchor.x);
    s += "\" cy=\"";
    append_coord(s, origin_anchor.y);
    s += "\" r=\"3\" fill=\"#ff4444\" opacity=\"0.95\"/>";
    parts.push_back(std::move(s));
    s = "<text x=\"";
    // The label sits 6 units right of the marker and 2 above it, as y grows downwards: an origin
    // of (0, 200) puts it at (6, 198).
    append_coord(s, origin_anchor.x + 6);
    s += "\" y=\"";
    append_coord(s, origin_anchor.y - 2);
    s += "\" font-size=\"6\" fill=\"#ffaaaa\">Origin</text>";
    parts.push_back(std::move(s));
  }
  parts.push_back("</g>");
  parts.push_back("</svg>");

  size_t total = 0;
  // The extra character is for the line feed between parts, so the joined text fits without
  // growing.
  for (const auto& p : parts) total += p.size() + 1;
  std::string doc;
  doc.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) doc += '\n';
    doc += parts[i];
  }
  return doc;
}

}  // namespace gcode_generator
