// The combined laser-bed sheet: every readable sheet as one group of a new root, placed in
// the bed frame, written with namespaces a namespace-aware reader sees as they were.
#include <cmath>
#include <limits>
#include <map>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "views/NestApiView/sheet_geometry/sheet_geometry.h"

namespace views::NestApiView {

namespace {

// Merges several sheet SVGs into one document and serialises it. _combine_svg_sheets parses each
// sheet, works out its box in the bed frame, grows a common viewBox, and then moves each sheet's
// children into a group that may carry a translation. write_tree turns the result into text in two
// passes: the first collects namespaces in an NsTable, the second writes tags using the prefixes
// found. The order matters, because the root's start tag declares prefixes for names that occur
// deeper in the tree.
constexpr const char* kSvgNs = "http://www.w3.org/2000/svg";
constexpr const char* kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr const char* kXlinkNs = "http://www.w3.org/1999/xlink";

// Splits "{uri}local" into its two parts: "{u}rect" closes at 2 and gives "u" and "rect". A name
// without a leading brace, or with an unclosed one, is returned whole with an empty URI.
std::pair<std::string, std::string> split_name(const std::string& name) {
  if (name.empty() || name[0] != '{') return {"", name};
  auto close = name.find('}');
  if (close == std::string::npos) return {"", name};
  return {name.substr(1, close - 1), name.substr(close + 1)};
}

// Namespace prefixes for everything but the SVG namespace (the default one).
class NsTable {
 public:
  void note(const std::string& uri, bool attribute) {
    if (uri.empty() || uri == kXmlNs) return;
    // The default namespace does not apply to attributes in XML, so an attribute in the SVG
    // namespace still needs a prefix, while an element does not.
    if (uri == kSvgNs && !attribute) return;
    if (prefixes_.count(uri)) return;
    // The counter advances only for generated names, so they run ns0, ns1 and so on even when
    // xlink is registered between them.
    std::string p = uri == kXlinkNs ? "xlink" : "ns" + std::to_string(next_++);
    prefixes_[uri] = p;
    order_.push_back(uri);
  }
  // Needs an earlier note() for the same URI and the same attribute flag; at() throws for a URI
  // that was not registered.
  std::string qualify(const std::string& name, bool attribute) const {
    auto [uri, local] = split_name(name);
    if (uri.empty()) return local;
    if (uri == kXmlNs) return "xml:" + local;
    if (uri == kSvgNs && !attribute) return local;
    return prefixes_.at(uri) + ":" + local;
  }
  const std::vector<std::string>& order() const { return order_; }
  const std::string& prefix(const std::string& uri) const { return prefixes_.at(uri); }

 private:
  std::map<std::string, std::string> prefixes_;
  // Keeps URIs in the order first met, since the map would sort them; the root's declarations are
  // written in this order.
  std::vector<std::string> order_;
  int next_ = 0;
};

// Writes the tree without recursion. Elements outside any namespace switch the default
// namespace off (xmlns="") for themselves and their subtree.
std::string write_tree(const xml::Element& root) {
  NsTable ns;
  {
    std::vector<const xml::Element*> stack{&root};
    while (!stack.empty()) {
      const xml::Element* e = stack.back();
      stack.pop_back();
      ns.note(split_name(e->tag).first, false);
      for (const auto& a : e->attrs) ns.note(split_name(a.first).first, true);
      // The last child is popped first, so prefix numbers follow that visiting order and not
      // document order.
      for (const auto& c : e->children) stack.push_back(c.get());
    }
  }
  std::string out;
  // An element whose start tag is written and whose end tag is still due; next is the index of the
  // child to open next.
  struct Frame {
    const xml::Element* e;
    size_t next = 0;
    bool svg_default = true;  // default namespace in force for the children
    std::string tag;
  };
  std::vector<Frame> stack;
  auto open = [&](const xml::Element& e, bool parent_svg_default) {
    bool in_svg = split_name(e.tag).first == kSvgNs;
    bool in_none = split_name(e.tag).first.empty();
    std::string tag = ns.qualify(e.tag, false);
    out += '<';
    out += tag;
    bool svg_default = parent_svg_default;
    if (&e == &root) {
      for (const auto& uri : ns.order()) out += " xmlns:" + ns.prefix(uri) + "=\"" + xml::escape_attr(uri) + "\"";
    }
    // Compares the element with the default in force around it, so xmlns is written only where it
    // changes. An SVG element inside one without a namespace switches the default back on. An
    // element of another namespace carries a prefix and passes the default on unchanged.
    if (in_none && parent_svg_default) {
      out += " xmlns=\"\"";
      svg_default = false;
    } else if (in_svg && !parent_svg_default) {
      out += std::string(" xmlns=\"") + kSvgNs + "\"";
      svg_default = true;
    }
    for (const auto& [k, v] : e.attrs) {
      out += ' ';
      out += ns.qualify(k, true);
      out += "=\"";
      out += xml::escape_attr(v);
      out += '"';
    }
    // A childless, textless element is closed here and gets no frame, so its tail has to be
    // written here too.
    if (e.children.empty() && e.text.empty()) {
      out += " />";
      out += xml::escape_text(e.tail);
      return;
    }
    out += '>';
    out += xml::escape_text(e.text);
    stack.push_back({&e, 0, svg_default, tag});
  };
  // The root declares the SVG namespace itself as its first attribute.
  open(root, false);
  while (!stack.empty()) {
    // Fetched anew in each round, because open() may push a frame and reallocate the stack. For
    // the same reason next is advanced before the call, and f is not touched after it.
    Frame& f = stack.back();
    if (f.next < f.e->children.size()) {
      const xml::Element& child = *f.e->children[f.next++];
      open(child, f.svg_default);
      continue;
    }
    out += "</" + f.tag + ">";
    out += xml::escape_text(f.e->tail);
    stack.pop_back();
  }
  return out;
}

// A double from a metadata value; 0.0 for a missing or false one. Non-finite values count as
// values that cannot be converted.
double meta_number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !pyvalue::truthy(*it)) return 0.0;
  double v = pyvalue::to_float(*it);
  if (!std::isfinite(v)) throw ValueError("could not convert to a finite number: " + pyvalue::repr(*it));
  return v;
}

}  // namespace

// Reads all sheets first and builds the groups second, since the root's viewBox needs the union of
// all boxes.
std::optional<std::string> _combine_svg_sheets(const Json& svg_list, const Json& meta_list) {
  struct Parsed {
    std::unique_ptr<xml::Element> root;
    ViewBoxQuad vb;
    std::optional<std::pair<double, double>> force;
  };
  std::vector<Parsed> parsed;
  const double inf = std::numeric_limits<double>::infinity();
  double min_x = inf, min_y = inf, max_x = -inf, max_y = -inf;
  if (!svg_list.is_array()) return std::nullopt;
  for (size_t i = 0; i < svg_list.size(); ++i) {
    const Json& text = svg_list[i];
    // Skipped sheets do not shift the metadata, which is looked up by i. The group index counts
    // readable sheets only: if sheet 0 fails to parse, sheet 1 uses meta_list[1] but is written as
    // data-sheet-index 0.
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) continue;
    const std::string& svg = text.get_ref<const std::string&>();
    std::unique_ptr<xml::Element> root;
    try {
      root = xml::parse(svg);
    } catch (const std::exception&) {
      continue;
    }
    ViewBoxQuad vb = _parse_viewbox(svg);
    const Json* entry = meta_list.is_array() && i < meta_list.size() ? &meta_list[i] : nullptr;
    const Json* src_vb = nullptr;
    if (entry && entry->is_object()) {
      auto it = entry->find("source_viewbox");
      if (it != entry->end()) src_vb = &*it;
    }
    bool vb_local_origin = std::fabs(vb[0]) <= 1e-6 && std::fabs(vb[1]) <= 1e-6;
    bool src_has_offset = src_vb && src_vb->is_object() &&
                          (std::fabs(meta_number(*src_vb, "x")) > 1e-6 || std::fabs(meta_number(*src_vb, "y")) > 1e-6);
    std::optional<std::pair<double, double>> force;
    ViewBoxQuad eff = vb;
    // A sheet whose viewBox starts at 0,0 but whose metadata records an offset is shifted to that
    // offset. With viewBox 0 0 500 300 and source x 120, y 40, w 0, h 300, the effective box is
    // 120, 40, 500, 300: a size that is not positive is replaced by the viewBox's own.
    if (src_has_offset && vb_local_origin) {
      try {
        double sx = meta_number(*src_vb, "x"), sy = meta_number(*src_vb, "y");
        double sw = meta_number(*src_vb, "w"), sh = meta_number(*src_vb, "h");
        force = std::make_pair(sx, sy);
        eff = {sx, sy, sw > 0 ? sw : vb[2], sh > 0 ? sh : vb[3]};
      } catch (const std::exception&) {
        // A width or height that cannot be converted drops the shift as well, so box and
        // translation stay consistent.
        force.reset();
        eff = vb;
      }
    }
    // Grows the union: boxes 0 0 500 300 and 600 0 400 300 give 0 0 1000 300.
    if (eff[0] < min_x) min_x = eff[0];
    if (eff[1] < min_y) min_y = eff[1];
    if (eff[0] + eff[2] > max_x) max_x = eff[0] + eff[2];
    if (eff[1] + eff[3] > max_y) max_y = eff[1] + eff[3];
    parsed.push_back({std::move(root), vb, force});
  }
  if (parsed.empty()) return std::nullopt;
  // Comparisons with NaN are false, so boxes made of NaN leave the infinities in place; a fixed
  // box then keeps them out of the output.
  if (!(min_x < inf && min_y < inf && max_x > -inf && max_y > -inf)) {
    min_x = 0.0;
    min_y = 0.0;
    max_x = 1000.0;
    max_y = 1000.0;
  }
  using pyvalue::repr_float;
  xml::Element out_root;
  out_root.tag = std::string("{") + kSvgNs + "}svg";
  out_root.attrs.emplace_back("viewBox", repr_float(min_x) + " " + repr_float(min_y) + " " +
                                             repr_float(max_x - min_x) + " " + repr_float(max_y - min_y));
  for (size_t k = 0; k < parsed.size(); ++k) {
    Parsed& p = parsed[k];
    auto group = std::make_unique<xml::Element>();
    group->tag = std::string("{") + kSvgNs + "}g";
    group->attrs.emplace_back("data-sheet-index", std::to_string(k));
    // The metadata shift takes precedence. Without one, a drawing that seems to use local
    // coordinates is moved by its own viewBox origin. This test reads the sheet's tree, so it has
    // to run before the children are moved out below.
    if (p.force) {
      group->attrs.emplace_back("transform", "translate(" + repr_float(p.force->first) + " " +
                                                 repr_float(p.force->second) + ")");
    } else if (_looks_like_local_coords(*p.root, p.vb[0], p.vb[1], p.vb[2], p.vb[3])) {
      group->attrs.emplace_back("transform", "translate(" + repr_float(p.vb[0]) + " " + repr_float(p.vb[1]) + ")");
    }
    // Only the children move over; attributes and text of the sheet's own root element are not
    // carried into the group.
    for (auto& child : p.root->children) group->children.push_back(std::move(child));
    // Moving leaves null pointers in the old list, and clearing removes them.
    p.root->children.clear();
    out_root.children.push_back(std::move(group));
  }
  return write_tree(out_root);
}

}  // namespace views::NestApiView
