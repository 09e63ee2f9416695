// Row layout of panel outlines and the box SVG document.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/xml/xml.h"
#include "utils/BoxGenerator/BoxGenerator.h"

namespace box_generator {

SvgPanelExporter::SvgPanelExporter(double spacing, double margin)
    : spacing(spacing), margin(margin) {
  // A NaN or infinite distance would put "nan" into every coordinate of the file.
  if (!std::isfinite(spacing) || !std::isfinite(margin))
    throw ValueError("spacing and margin must be finite numbers");
}

// Panels go left to right in the order given, without sorting or turning, and a new row starts
// when the next one would pass the target width. The placements hold pointers into `outlines`, so
// that vector must stay alive and unchanged while they are used.
std::pair<std::vector<Placement>, Point> SvgPanelExporter::_layout(
    const std::vector<PanelOutline>& outlines) const {
  std::vector<BBox> boxes;
  boxes.reserve(outlines.size());
  for (const PanelOutline& o : outlines) boxes.push_back(o.bbox());
  double sum_widths = 0.0;
  double widest = 0.0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const double w = boxes[i].max_x - boxes[i].min_x;
    sum_widths += w;
    widest = i == 0 ? w : std::max(widest, w);
  }
  // Taking at least the widest panel lets each panel fit a row on its own. Widths 100, 100, 60, 60
  // sum to 320, so the target is 176. With margin 10 and spacing 5 the second panel would end at
  // 215, past 186, and opens a new row; the third ends at 175 and stays beside it.
  const double target_row_width = std::max(sum_widths * 0.55, widest);

  double cursor_x = margin, cursor_y = margin, row_height = 0.0, max_right = 0.0;
  std::vector<Placement> placements;
  for (size_t i = 0; i < outlines.size(); ++i) {
    const BBox& b = boxes[i];
    const double w = b.max_x - b.min_x;
    const double h = b.max_y - b.min_y;
    // The first test keeps the first panel of a row where it is, so a wrap never leaves an empty
    // row behind.
    if (cursor_x > margin && cursor_x + w > margin + target_row_width) {
      cursor_x = margin;
      cursor_y += row_height + spacing;
      row_height = 0.0;
    }
    // Subtracting the box minimum puts the corner of the box on the cursor even when the outline
    // does not start at 0: with min_x -3 and the cursor at 10 the shift is 13, and the point at -3
    // lands on 10.
    placements.push_back({&outlines[i], cursor_x - b.min_x, cursor_y - b.min_y});
    cursor_x += w + spacing;
    row_height = std::max(row_height, h);
    // The cursor already includes the gap after this panel, which is not part of the drawing.
    max_right = std::max(max_right, cursor_x - spacing);
  }
  return {std::move(placements), Point{max_right + margin, (cursor_y + row_height) + margin}};
}

std::string SvgPanelExporter::render(const std::vector<PanelOutline>& outlines) const {
  if (outlines.empty()) throw ValueError("No outlines to export");
  const auto [placements, size] = _layout(outlines);
  // Finite but huge dimensions can overflow the layout; never write "inf" or "nan" sizes.
  if (!std::isfinite(size.x) || !std::isfinite(size.y)) throw ValueError("Drawing is too large");
  using pyvalue::repr_float;
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
  // The size in mm and the viewBox carry the same numbers, so one drawing unit is one millimetre.
  // Changing only one of them would rescale the cut parts.
  out += "<svg baseProfile=\"full\" height=\"" + pyvalue::format_fixed(size.y, 3) +
         "mm\" version=\"1.1\" viewBox=\"0,0," + repr_float(size.x) + "," + repr_float(size.y) +
         "\" width=\"" + pyvalue::format_fixed(size.x, 3) +
         "mm\" xmlns=\"http://www.w3.org/2000/svg\" xmlns:ev=\"http://www.w3.org/2001/xml-events\""
         " xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs />";
  for (const Placement& p : placements) {
    const std::string name = xml::escape_attr(p.outline->name);
    out += "<g data-part=\"" + name + "\" id=\"" + name +
           "\"><polyline fill=\"rgba(59,130,246,0.12)\" points=\"";
    bool first = true;
    // A polyline draws no closing edge of its own, so an outline looks closed only if its last
    // point repeats the first.
    for (const Point& pt : p.outline->points) {
      if (!first) out += ' ';
      first = false;
      out += repr_float(pt.x + p.tx) + "," + repr_float(pt.y + p.ty);
    }
    out += "\" stroke=\"#60a5fa\" stroke-linejoin=\"round\" stroke-width=\"1.0\" /></g>";
  }
  out += "</svg>";
  return out;
}

std::filesystem::path SvgPanelExporter::export_(const std::vector<PanelOutline>& outlines,
                                                const std::filesystem::path& output_path) const {
  const std::string text = render(outlines);  // fails before the file system is touched
  // A bare file name has an empty parent path and needs no folder.
  if (output_path.has_parent_path()) std::filesystem::create_directories(output_path.parent_path());
  std::ofstream f(output_path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::filesystem::filesystem_error("cannot open file", output_path,
                                                  std::error_code(errno, std::generic_category()));
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered text, so a write that fails only at that point still shows in the
  // check below. Left to the destructor, it would go unnoticed.
  f.close();
  if (!f) throw std::filesystem::filesystem_error("cannot write file", output_path,
                                                  std::error_code(errno, std::generic_category()));
  return output_path;
}

std::filesystem::path generate_open_box_svg(const std::filesystem::path& output_path, double x,
                                            double y, double h, int64_t xn, int64_t yn,
                                            int64_t hn, double t, double spacing, double margin) {
  const BoxSpec spec{x, y, h, static_cast<double>(xn), static_cast<double>(yn),
                     static_cast<double>(hn), t};
  const std::vector<PanelSpec> panels = OpenBoxPanelFactory::create(spec);
  // The builder gets the same thickness as the spec, so joints and panels are worked out from one
  // value.
  const FingerJointPathBuilder builder(t);
  std::vector<PanelOutline> outlines;
  for (const PanelSpec& p : panels) outlines.push_back(builder.build(p));
  const SvgPanelExporter exporter(spacing, margin);
  return exporter.export_(outlines, output_path);
}

}  // namespace box_generator
