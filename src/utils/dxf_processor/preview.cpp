// The preview SVG of a DXF part: cut outlines filled per layer, everything else stroked.
#include <cmath>

#include "common/pyvalue.h"
#include "platform/xml/xml.h"
#include "utils/dxf_processor/dxf_processor.h"

namespace dxf_processor {

namespace {

constexpr const char* kSvgNs = "http://www.w3.org/2000/svg";

std::string style_text() {
  std::string s16(16, ' '), s20(20, ' ');
  return "\n" + s16 + "path { \n" + s20 + "vector-effect: non-scaling-stroke; \n" + s20 +
         "stroke-width: 1.5px; \n" + s16 + "}\n" + s16 + ".op-preview-outer { \n" + s20 +
         "fill: #60a5fa; \n" + s20 + "fill-opacity: 0.08; \n" + s20 + "fill-rule: evenodd; \n" + s20 +
         "stroke: #3b82f6;\n" + s16 + "}\n" + s16 + ".engrave-layer { fill: none; stroke: #a78bfa; }\n" +
         std::string(12, ' ');
}

// Attributes in ascending order of their names, an empty element closed by " />".
std::string element(const std::string& tag, std::vector<std::pair<std::string, std::string>> attrs) {
  std::sort(attrs.begin(), attrs.end());
  std::string out = "<" + tag;
  for (const auto& [k, v] : attrs) out += " " + k + "=\"" + xml::escape_attr(v) + "\"";
  return out + " />";
}

std::string preview(const std::string& path, const Json& settings) {
  dxf::Document doc = dxf::Document::readfile(path);
  Extents ext = DXFProcessor::get_extents(doc);
  double width = ext.max_x - ext.min_x, height = ext.max_y - ext.min_y;
  if (width <= 0 || height <= 0)
    return std::string("<svg width=\"100\" height=\"100\" xmlns=\"") + kSvgNs +
           "\"><text y=\"20\">Empty DXF</text></svg>";
  AffineMat m{1, 0, 0, -1, -ext.min_x + 5, ext.min_y + (height + 5)};

  std::vector<std::pair<std::string, std::vector<PartPath>>> cut_groups;
  std::vector<std::pair<PartPath, std::string>> engrave;
  for (const auto& p : DXFProcessor::_extract_merged_paths(doc, settings, true)) {
    PartPath t = p.transform(m);
    std::string layer = p.layer.value_or("0");
    if (p.is_closed() && DXFProcessor::_is_boundary_layer(layer, settings)) {
      auto it = std::find_if(cut_groups.begin(), cut_groups.end(), [&](const auto& g) { return g.first == layer; });
      if (it == cut_groups.end()) {
        cut_groups.push_back({layer, {}});
        it = cut_groups.end() - 1;
      }
      it->second.push_back(std::move(t));
    } else {
      engrave.emplace_back(std::move(t), layer);
    }
  }

  std::string out = std::string("<svg baseProfile=\"full\" height=\"100%\" version=\"1.1\" viewBox=\"0,0,") +
                    pyvalue::repr_float(width + 10) + "," + pyvalue::repr_float(height + 10) +
                    "\" width=\"100%\" xmlns=\"" + kSvgNs +
                    "\" xmlns:ev=\"http://www.w3.org/2001/xml-events\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                    "<defs><style type=\"text/css\"><![CDATA[" + style_text() + "]]></style></defs>";
  for (const auto& [layer, paths] : cut_groups) {
    std::string d;
    for (const auto& p : paths) {
      std::string one = DXFProcessor::_path_to_svg_d(p);
      if (one.empty()) continue;
      if (!d.empty()) d += " ";
      d += one;
    }
    if (d.empty()) continue;
    out += element("path", {{"class", "op-preview-outer"}, {"d", d}, {"data-layer", layer},
                            {"fill-rule", "evenodd"}, {"stroke", "#3b82f6"}, {"stroke-width", "1.0"}});
  }
  for (const auto& [p, layer] : engrave) {
    std::string d = DXFProcessor::_path_to_svg_d(p);
    if (d.empty()) continue;
    out += element("path", {{"class", "engrave-layer"}, {"d", d}, {"data-layer", layer},
                            {"fill", "none"}, {"stroke", "#a78bfa"}, {"stroke-width", "0.5"}});
  }
  return out + "</svg>";
}

}  // namespace

std::string DXFProcessor::generate_preview_svg(const std::string& dxf_file_path, const Json& settings) {
  try {
    return preview(dxf_file_path, settings);
  } catch (const std::exception& ex) {
    return std::string("<svg xmlns=\"") + kSvgNs + "\"><text y=\"20\">Preview error: " +
           xml::escape_text(ex.what()) + "</text></svg>";
  }
}

}  // namespace dxf_processor
