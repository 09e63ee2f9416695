// SVG document to DXF: path, polygon and polyline outlines as LWPOLYLINE entities, group
// transforms applied, Y up, one layer per data-layer.
#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/xml/xml.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/layer_case.h"

namespace dxf_processor {

namespace {

std::vector<Pt> parse_points(std::string_view s) {
  static const re::Regex num_re(R"([-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)");
  std::vector<double> v;
  for (const auto& m : num_re.finditer(s)) v.push_back(std::strtod(m.group().c_str(), nullptr));
  std::vector<Pt> out;
  for (size_t i = 0; i + 1 < v.size(); i += 2) out.emplace_back(v[i], v[i + 1]);
  return out;
}

struct Walk {
  dxf::Document& doc;
  Matrix44 output;

  void render(const PartPath& p, const std::optional<Matrix44>& m, const std::string& layer) {
    PartPath t = m ? p.transform(*m) : p;
    doc.render_lwpolylines({t.transform(output)}, 0.1, layer);
  }

  void traverse(const xml::Element& elem, const std::optional<Matrix44>& parent, const std::string& parent_layer) {
    const std::string& own_layer = elem.get("data-layer", std::string());
    std::string layer = own_layer.empty() ? parent_layer : own_layer;
    std::optional<Matrix44> m = parent;
    const std::string& tf = elem.get("transform", std::string());
    if (!tf.empty()) {
      if (auto own = DXFProcessor::_parse_svg_transform(tf)) m = parent ? *own * *parent : *own;
    }
    std::string_view name = elem.tag;
    if (auto brace = name.rfind('}'); brace != std::string_view::npos) name.remove_prefix(brace + 1);
    std::string tag = pyvalue::lower(name);
    std::string dxf_layer = layer_upper(layer);
    if (dxf_layer != "0") {
      try {
        doc.add_layer(dxf_layer);
      } catch (const std::exception&) {
        // already there, or a name the writer refuses
      }
    }
    if (tag == "path") {
      const std::string& d = elem.get("d", std::string());
      if (!d.empty()) {
        try {
          for (const auto& sp : DXFProcessor::_parse_svg_path_d(d)) render(sp, m, dxf_layer);
        } catch (const std::exception&) {
        }
      }
    } else if (tag == "polygon" || tag == "polyline") {
      const std::string& pts_text = elem.get("points", std::string());
      if (!pts_text.empty()) {
        try {
          auto pts = parse_points(pts_text);
          if (!pts.empty()) {
            PartPath p({pts[0].first, pts[0].second, 0});
            for (size_t i = 1; i < pts.size(); ++i) p.line_to({pts[i].first, pts[i].second, 0});
            if (tag == "polygon") p.close();
            render(p, m, dxf_layer);
          }
        } catch (const std::exception&) {
        }
      }
    }
    for (const auto& child : elem.children) traverse(*child, m, layer);
  }
};

}  // namespace

std::string DXFProcessor::svg_to_dxf_bytes(std::string_view svg_data, std::string_view output_unit) {
  dxf::Document doc = dxf::Document::new_r2010();
  bool inches = output_unit == "in";
  double s = inches ? 0.03937007874015748 : 1.0;
  doc.set_header_int("$INSUNITS", 70, inches ? 1 : 4);
  std::unique_ptr<xml::Element> root;
  try {
    static const re::Regex ns_re(R"(\sxmlns="[^"]+")");
    root = xml::parse(ns_re.sub(svg_data, "", 1));
  } catch (const std::exception&) {
    return {};
  }
  Walk walk{doc, Matrix44::scale(s, -s, 1)};
  walk.traverse(*root, std::nullopt, "0");
  return doc.to_text();
}

}  // namespace dxf_processor
