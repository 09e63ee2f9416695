// SVG document to DXF: path, polygon and polyline outlines as LWPOLYLINE entities, group
// transforms applied, Y up, one layer per data-layer.
#include "common/errors.h"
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

// Points the outlines of one exported document may have (about 40 MB of DXF text).
constexpr std::size_t kMaxExportPoints = 1'000'000;

struct Walk {
  dxf::Document& doc;
  Matrix44 output;

  void render(const PartPath& p, const std::optional<Matrix44>& m, const std::string& layer) {
    PartPath t = (m ? p.transform(*m) : p).transform(output);
    // A drawing beyond any sheet, or curves needing more points than the document's budget,
    // stop the export with a clear error instead of writing an enormous file.
    try {
      dxf::check_drawing_size(t);
    } catch (const dxf::DXFError&) {
      throw ValueError("Drawing too large: coordinates beyond the drawing size limit");
    }
    try {
      doc.render_lwpolylines({t}, 0.1, layer);
    } catch (const dxf::TooManyPoints&) {
      throw;
    } catch (const std::exception&) {
      // a layer name the writer refuses: the outline is left out, as before
    }
  }

  void visit(const xml::Element& elem, const std::optional<Matrix44>& m, const std::string& dxf_layer) {
    std::string_view name = elem.tag;
    if (auto brace = name.rfind('}'); brace != std::string_view::npos) name.remove_prefix(brace + 1);
    std::string tag = pyvalue::lower(name);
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
        std::vector<PartPath> paths;
        try {
          paths = DXFProcessor::_parse_svg_path_d(d);
        } catch (const std::exception&) {
        }
        for (const auto& sp : paths) render(sp, m, dxf_layer);
      }
    } else if (tag == "polygon" || tag == "polyline") {
      const std::string& pts_text = elem.get("points", std::string());
      if (!pts_text.empty()) {
        std::vector<Pt> pts;
        try {
          pts = parse_points(pts_text);
        } catch (const std::exception&) {
        }
        if (!pts.empty()) {
          PartPath p({pts[0].first, pts[0].second, 0});
          for (size_t i = 1; i < pts.size(); ++i) p.line_to({pts[i].first, pts[i].second, 0});
          if (tag == "polygon") p.close();
          render(p, m, dxf_layer);
        }
      }
    }
  }

  // Depth-first, each element before its children, without recursion: nesting depth comes
  // from the uploaded document.
  void traverse(const xml::Element& root) {
    struct Item {
      const xml::Element* elem;
      std::optional<Matrix44> parent;
      std::string parent_layer;
    };
    std::vector<Item> stack;
    stack.push_back({&root, std::nullopt, "0"});
    while (!stack.empty()) {
      Item it = std::move(stack.back());
      stack.pop_back();
      const xml::Element& elem = *it.elem;
      const std::string& own_layer = elem.get("data-layer", std::string());
      std::string layer = own_layer.empty() ? it.parent_layer : own_layer;
      std::optional<Matrix44> m = it.parent;
      const std::string& tf = elem.get("transform", std::string());
      if (!tf.empty()) {
        if (auto own = DXFProcessor::_parse_svg_transform(tf)) m = it.parent ? *own * *it.parent : *own;
      }
      visit(elem, m, layer_upper(layer));
      for (auto c = elem.children.rbegin(); c != elem.children.rend(); ++c) stack.push_back({c->get(), m, layer});
    }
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
  dxf::FlattenBudget budget(kMaxExportPoints);  // for the whole document
  try {
    walk.traverse(*root);
  } catch (const dxf::TooManyPoints&) {
    throw ValueError("Drawing too complex: its curves need more than " +
                     std::to_string(kMaxExportPoints) + " points");
  }
  return doc.to_text();
}

}  // namespace dxf_processor
