// The nesting input: every part of a nest request in one SVG document, in millimetres, each
// in its own group laid out in rows, with its quantity and options as group attributes.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/xml/xml.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/layer_case.h"
#include "utils/dxf_processor/part_text.h"
#include "utils/gcode_generator/svg/svg_reader.h"
#include "utils/project_store/project_store.h"

namespace dxf_processor {

namespace fs = std::filesystem;

// Compared with local tag names, case included. Other elements yield no shape themselves, but
// _collect still walks through groups to their children.
const std::array<std::string_view, 7> DXFProcessor::DRAWABLE = {"path", "rect", "circle", "ellipse",
                                                                 "line", "polyline", "polygon"};

// ------------------------------------------------------------------ element collection

std::string DXFProcessor::_local(std::string_view tag) {
  // A namespaced name carries its namespace in braces: "{ns}path" gives "path", and a name without
  // a brace comes back whole.
  size_t brace = tag.rfind('}');
  return std::string(brace == std::string_view::npos ? tag : tag.substr(brace + 1));
}

// The first name that is not blank wins: data-layer, layer, label, then an attribute whose name
// ends in "label", then the parent's layer, and "0" at the top.
std::string DXFProcessor::_get_layer_name(const std::vector<std::pair<std::string, std::string>>& attrs,
                                          std::string_view parent_layer) {
  auto find = [&](std::string_view name) -> const std::string* {
    for (const auto& [k, v] : attrs)
      if (k == name) return &v;
    return nullptr;
  };
  for (const char* name : {"data-layer", "layer", "label"}) {
    if (const std::string* v = find(name)) {
      std::string t = pyvalue::strip(*v);
      if (!t.empty()) return t;
    }
  }
  for (const auto& [k, v] : attrs) {
    // The suffix test also accepts longer names such as aria-label.
    if (k.size() < 5 || k.compare(k.size() - 5, 5, "label") != 0) continue;
    std::string t = pyvalue::strip(v);
    if (!t.empty()) return t;
  }
  return parent_layer.empty() ? std::string("0") : std::string(parent_layer);
}

namespace {

// Their content is only drawn where something refers to it, and references are not followed.
bool never_drawn_container(std::string_view tag) {
  for (std::string_view t : {"defs", "clipPath", "mask", "symbol", "marker", "pattern"})
    if (tag == t) return true;
  return false;
}

// What the G-code reader engraves is engraved here too, whichever marker says so; a layer
// name that already reads ENGRAVE keeps its letters.
std::string layer_of(const xml::Element& e, const std::vector<std::pair<std::string, std::string>>& attrs,
                     std::string_view parent_layer) {
  std::string layer = DXFProcessor::_get_layer_name(attrs, parent_layer);
  if (gcode_generator::_is_engrave_elem(e) && layer_upper(layer) != "ENGRAVE") layer = "ENGRAVE";
  return layer;
}

// Makes values comparable: " None !important" becomes "none". The second strip removes the space
// left before the cut.
std::string css_keyword(std::string_view v) {
  std::string t = pyvalue::lower(pyvalue::strip(v));
  if (t.size() >= 10 && t.compare(t.size() - 10, 10, "!important") == 0) t = pyvalue::strip(t.substr(0, t.size() - 10));
  return t;
}

// Whether an element (attributes under local names) is not drawn, by its display.
bool display_none(const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::optional<std::string> display;
  for (const auto& [k, v] : attrs)
    if (k == "display") display = css_keyword(v);
  // A style declaration wins over the attribute; of several the last one counts.
  for (const auto& [k, v] : attrs) {
    // For "display:none; display:inline" the second declaration overwrites the first, so the
    // element is drawn.
    if (k != "style") continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view decl = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t colon = decl.find(':');
      if (colon == std::string_view::npos) continue;
      if (pyvalue::lower(pyvalue::strip(decl.substr(0, colon))) == "display")
        display = css_keyword(decl.substr(colon + 1));
    }
  }
  // Without a display the optional is empty and unequal to "none", so the element counts as drawn.
  return display == "none";
}

}  // namespace

// Appends one record per drawn shape to out, with the transform and layer gathered on the way down
// from the root. _read_svg_shapes then turns the records into paths.
void DXFProcessor::_collect(const xml::Element& root, std::vector<DrawableShape>& out) {
  // What a child inherits. The element is borrowed from the tree, and an empty matrix means that
  // no transform has applied so far.
  struct Item {
    const xml::Element* elem;
    std::optional<Matrix44> matrix;
    std::string layer;
  };
  // Depth first in document order with a stack of its own: a deeply nested document cannot
  // exhaust the call stack.
  std::vector<Item> stack;
  stack.push_back({&root, std::nullopt, "0"});
  while (!stack.empty()) {
    // Moved out before the pop, as the pop destroys the entry and the pushes below may reallocate
    // the stack.
    Item item = std::move(stack.back());
    stack.pop_back();
    const xml::Element& e = *item.elem;
    // attributes under their local names; a repeated local name keeps its first place
    std::vector<std::pair<std::string, std::string>> attrs;
    attrs.reserve(e.attrs.size());
    for (const auto& [k, v] : e.attrs) {
      std::string local = _local(k);
      // A repeated local name takes the later value.
      auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == local; });
      if (it == attrs.end())
        attrs.emplace_back(std::move(local), v);
      else
        it->second = v;
    }
    std::string tag = _local(e.tag);
    // Neither it nor anything inside it is drawn.
    if (display_none(attrs)) continue;
    std::optional<Matrix44> m = item.matrix;
    if (const std::string* tf = e.find("transform"); tf && !tf->empty()) {
      // The order of the factors matters: the element's own transform stands left of the inherited
      // one. One that yields no matrix leaves the inherited one in force.
      if (auto own = _parse_svg_transform(*tf)) m = m ? *own * *m : *own;
    }
    std::string layer = layer_of(e, attrs, item.layer);
    if (std::find(DRAWABLE.begin(), DRAWABLE.end(), tag) != DRAWABLE.end()) {
      DrawableShape s;
      s.tag = tag;
      for (auto& [k, v] : attrs) s.attrs[k] = v;
      // The settled layer travels with the record under a key of its own, since the shape's
      // attributes may lack it or name it differently.
      s.attrs["__tavolin_layer"] = layer;
      if (m) s.matrix = m->to_affine();
      out.push_back(std::move(s));
    }
    if (never_drawn_container(tag)) continue;
    // Pushed in reverse so that the first child is on top and popped next, which keeps document
    // order: children a, b are pushed as b, a.
    for (auto it = e.children.rbegin(); it != e.children.rend(); ++it) stack.push_back({it->get(), m, layer});
  }
}

// Parses the file, collects its drawn shapes and converts them to paths, with max_segments as the
// limit for the whole file.
std::vector<SvgShape> DXFProcessor::_read_svg_shapes(const std::string& file_path, std::size_t max_segments,
                                                    ArcForm arcs) {
  std::vector<DrawableShape> shapes;
  {
    // The inner scope frees the parsed tree before any path is built.
    const std::unique_ptr<xml::Element> root = xml::parse(read_part_bytes(file_path));
    _collect(*root, shapes);
  }
  // One record at a time, each counted as it is read, so a file of many small shapes (a
  // circle is 64 curves) or of one long path is refused before its paths fill the memory.
  std::vector<SvgShape> out;
  std::size_t segments = 0;
  std::vector<DrawableShape> one(1);
  for (auto& s : shapes) {
    one[0] = std::move(s);
    std::vector<std::pair<PartPath, std::string>> paths;
    try {
      // The conversion gets what is left: with a limit of 1000 and 900 segments used, the next
      // shape may take 100. It has to throw beyond that, or the unsigned difference would wrap on
      // the next round.
      paths = _convert_shapes_to_paths(one, arcs, max_segments - segments);
    } catch (const dxf::TooManyPoints&) {
      // The conversion was given just the remainder, so the error is thrown anew with the whole
      // limit.
      throw dxf::TooManyPoints("Drawing too complex: its shapes hold more than " + std::to_string(max_segments) +
                               " segments");
    }
    for (auto& [path, layer] : paths) {
      segments += path.size();
      // Worked out before the layer is moved into the record. place_svg picks the path's class by
      // this flag.
      const bool engrave = layer_upper(layer) == "ENGRAVE";
      out.push_back({std::move(path), std::move(layer), engrave});
    }
  }
  return out;
}

// ------------------------------------------------------------------ the document

namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Sorts the attributes by name, so the output does not depend on the caller's order. Values are
// escaped here, but content is inserted as it stands and must already be markup.
std::string element(const std::string& tag, Attrs attrs, const std::string& content = {}) {
  std::sort(attrs.begin(), attrs.end());
  std::string out = "<" + tag;
  for (const auto& [k, v] : attrs) out += " " + k + "=\"" + xml::escape_attr(v) + "\"";
  if (content.empty()) return out + " />";
  return out + ">" + content + "</" + tag + ">";
}

// The class names must match those that place_svg, place_dxf and group_attrs write. CDATA lets the
// rules stand unescaped.
std::string style_element() {
  const std::string indent(12, ' ');
  std::string css = "\n";
  for (const char* rule : {".op-outer { stroke: #60a5fa; fill: #60a5fa; fill-opacity: 0.1; stroke-width: 0.5; }",
                           ".op-hole { stroke: #34d399; fill: #34d399; fill-opacity: 0.1; stroke-width: 0.5; }",
                           ".part-group:hover .op-outer { stroke-width: 1.0; fill-opacity: 0.2; }",
                           ".engrave-layer { stroke: #a78bfa; fill: none; stroke-width: 0.5; }"})
    css += indent + rule + "\n";
  css += std::string(8, ' ');
  return "<defs><style type=\"text/css\"><![CDATA[" + css + "]]></style></defs>";
}

// One requested part, whichever form it came in. After read_entry the scale is positive and
// finite, and part_id and raster stay null unless given.
struct Entry {
  std::string path;
  bool has_path = false;  // a text naming a file
  Json qty = 1;
  double scale = 1.0;
  bool grain_locked = false;
  Json part_id;
  Json raster;
};

// Accepts an object with named keys or an array in the order path, qty, scale, grain_locked,
// part_id, such as ["a.dxf", 3, 0.5]. A raster can be given in the object form alone. A missing
// path key or a shorter array throws.
Entry read_entry(const Json& e) {
  Entry out;
  Json path, scale = 1.0;
  if (e.is_object()) {
    auto it = e.find("path");
    if (it == e.end()) throw KeyError("'path'");
    path = *it;
    if (auto q = e.find("qty"); q != e.end()) out.qty = *q;
    if (auto s = e.find("scale"); s != e.end()) scale = *s;
    if (auto g = e.find("grain_locked"); g != e.end()) out.grain_locked = pyvalue::truthy(*g);
    if (auto p = e.find("part_id"); p != e.end()) out.part_id = *p;
    if (auto r = e.find("raster"); r != e.end()) out.raster = *r;
  } else if (e.is_array() && e.size() >= 2) {
    path = e[0];
    out.qty = e[1];
    if (e.size() > 2) scale = e[2];
    if (e.size() > 3) out.grain_locked = pyvalue::truthy(e[3]);
    if (e.size() > 4) out.part_id = e[4];
  } else {
    throw TypeError("a part entry is neither a mapping nor a sequence of at least two items");
  }
  out.scale = pyvalue::to_float(scale);
  // not finite would put every later part at NaN
  if (!(out.scale > 0.0) || !std::isfinite(out.scale)) out.scale = 1.0;
  // A path that is not text is no error here; Layout::place passes over the entry.
  out.has_path = path.is_string();
  if (out.has_path) out.path = path.get<std::string>();
  return out;
}

// Millimetres per drawing unit by $INSUNITS.
double unit_factor(int64_t insunits) {
  // Codes not listed, among them 0 for no unit and 4 for millimetres, leave the size as drawn.
  switch (insunits) {
    case 1: return 25.4;
    case 2: return 304.8;
    case 3: return 1609344.0;
    case 5: return 10.0;
    case 6: return 1000.0;
    default: return 1.0;
  }
}

// Millimetres per pixel for a part that has a sidecar file: px_w 800 and scale_mm_w 200 give 0.25.
// A missing or unreadable sidecar counts as 1.
double sidecar_scale(const std::string& part_path) {
  const std::string sidecar = part_path + ".meta.json";
  try {
    if (!fs::exists(sidecar)) return 1.0;
    Json meta = json_text::loads(pyvalue::decode_utf8_replace(read_part_bytes(sidecar)));
    if (!meta.is_object()) return 1.0;
    // A missing or falsy entry reads as 0, which the test for positive values below turns down.
    auto number = [&](const char* key) {
      auto it = meta.find(key);
      if (it == meta.end() || !pyvalue::truthy(*it)) return 0.0;
      return pyvalue::to_float(*it);
    };
    double px = number("px_w"), mm = number("scale_mm_w");
    if (px > 0 && mm > 0 && std::isfinite(px) && std::isfinite(mm)) return mm / px;
  } catch (const std::exception&) {
  }
  return 1.0;
}

std::string fmt4(double v) { return pyvalue::format_fixed(v, 4); }

// Lays parts out left to right in rows. The cursor and the row height are shared state: row_rule
// must run before the cursor is read for a position, and advance after the group is written. The
// settings are held by reference and must outlive the object.
class Layout {
 public:
  Layout(double sheet_width, const Json& settings) : sheet_width_(sheet_width), settings_(settings) {}

  void place(const Entry& e) {
    // A skipped entry takes no room in the row.
    if (!e.has_path || !fs::exists(e.path)) return;
    std::string ext = lower_extension(e.path);
    try {
      if (ext == ".svg")
        place_svg(e);
      else
        place_dxf(e);
    } catch (const std::exception&) {
      // the part is left out and the next one follows at the same place
    }
  }

  // Callable on an expiring Layout, because it moves the text out.
  std::string body() && { return std::move(body_); }

 private:
  double sheet_width_;
  const Json& settings_;
  double current_x_ = 0, current_y_ = 0, max_row_h_ = 0;
  static constexpr double kMargin = 10;
  std::string body_;

  // Starts a new row when the part would cross the sheet's width: at x 70 on a sheet of 100, a
  // part 40 wide goes to x 0, below the tallest part of the row plus the margin. A part wider than
  // the sheet is still placed.
  void row_rule(double part_w) {
    if (current_x_ + part_w > sheet_width_) {
      current_x_ = 0;
      current_y_ += max_row_h_ + kMargin;
      max_row_h_ = 0;
    }
  }
  void advance(double part_w, double part_h) {
    current_x_ += part_w + kMargin;
    max_row_h_ = std::max(max_row_h_, part_h);
  }

  // The file name stands in for a falsy part_id, so two parts from equally named files share that
  // value unless they bring ids. The raster is added as JSON text when there is one.
  Attrs group_attrs(const Entry& e) const {
    std::string name = fs::path(e.path).filename().string();
    Attrs a = {{"class", "part-group"},
               {"id", "part_" + name},
               {"data-quantity", pyvalue::str(e.qty)},
               {"data-name", name},
               {"data-part-id", pyvalue::truthy(e.part_id) ? pyvalue::str(e.part_id) : name},
               {"data-grain-locked", e.grain_locked ? "true" : "false"}};
    if (pyvalue::truthy(e.raster)) a.emplace_back("data-raster", json_text::dumps(e.raster));
    return a;
  }

  void place_svg(const Entry& e) {
    // Multiplies with the requested scale: 2 on a bitmap of 0.25 mm per pixel gives 0.5.
    double bitmap_scale = sidecar_scale(e.path);
    Extents ext = DXFProcessor::get_svg_extents(e.path);
    double w = ext.max_x - ext.min_x, h = ext.max_y - ext.min_y;
    // Written with negations so that NaN is turned down too. These returns come before row_rule,
    // so a part left out here does not move the cursor.
    if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return;
    double s = e.scale * bitmap_scale;
    double part_w = w * s, part_h = h * s;
    std::vector<SvgShape> shapes;
    try {
      shapes = DXFProcessor::_read_svg_shapes(e.path);
    } catch (const xml::ParseError&) {
      return;
    }
    if (shapes.empty()) return;
    row_rule(part_w);
    // Brings the scaled minimum corner to the cursor: min_x 5, scale 2 and cursor 30 give tx 20,
    // and 5 * 2 + 20 is 30.
    double tx = current_x_ - ext.min_x * s, ty = current_y_ - ext.min_y * s;
    Attrs attrs = group_attrs(e);
    // A part of scale 1 that would move by no more than 0.1 in both directions gets no transform.
    bool scaled = std::fabs(s - 1.0) > 1e-06;
    if (scaled || std::fabs(tx) > 0.1 || std::fabs(ty) > 0.1) {
      std::string t = "translate(" + fmt4(tx) + "," + fmt4(ty) + ")";
      // SVG applies the rightmost transform first, so points are scaled and then moved, as tx and
      // ty assume.
      if (scaled) t += " scale(" + pyvalue::format_fixed(s, 6) + ")";
      attrs.emplace_back("transform", t);
    }
    // The group goes into the document only once all its paths are written: a part
    // without its holes would be cut.
    std::string content;
    for (const auto& [path, layer, engrave] : shapes) {
      std::string d = DXFProcessor::_path_to_svg_d(path);
      if (d.empty()) continue;
      if (engrave)
        content += element("path", {{"class", "engrave-layer"}, {"d", d}, {"data-layer", "ENGRAVE"}, {"fill", "none"}});
      else
        content += element("path", {{"class", "op-outer"}, {"d", d}, {"data-layer", layer}, {"fill-rule", "evenodd"}});
    }
    body_ += element("g", std::move(attrs), content);
    advance(part_w, part_h);
  }

  // Unlike place_svg, writes final coordinates into the paths, so the group needs no transform.
  void place_dxf(const Entry& e) {
    dxf::Document doc = dxf::Document::readfile(e.path);
    // A file without the header variable keeps 0, which gives the factor 1.
    int64_t insunits = 0;
    if (auto v = doc.header_var("$INSUNITS"); v && !v->empty()) insunits = pyvalue::parse_int((*v)[0].value);
    double s = e.scale * unit_factor(insunits);
    Extents ext = DXFProcessor::get_extents(doc);
    double part_w = (ext.max_x - ext.min_x) * s, part_h = (ext.max_y - ext.min_y) * s;
    std::vector<PartPath> merged = DXFProcessor::_extract_merged_paths(doc, settings_, true);
    if (merged.empty()) return;
    auto layer_of = [](const PartPath& p) { return p.layer && !p.layer->empty() ? *p.layer : std::string("0"); };
    // Closed paths on a boundary layer become outlines and holes. The rest, closed paths on other
    // layers included, is drawn as engraving.
    std::vector<PartPath> closed, open;
    for (auto& p : merged) {
      if (p.is_closed() && DXFProcessor::_is_boundary_layer(layer_of(p), settings_))
        closed.push_back(std::move(p));
      else
        open.push_back(std::move(p));
    }
    auto polygons = closed.empty() ? std::vector<std::vector<PartPath>>{} : dxf::group_paths(closed);
    row_rule(part_w);
    // DXF has y pointing up and SVG down, hence the factor -s. For y from 0 to 20 at scale 1 and
    // cursor 10, 0 lands on 30 and 20 on 10. It reads the cursor and so must follow row_rule.
    const AffineMat place{s, 0, 0, -s, current_x_ - s * ext.min_x, current_y_ + part_h + s * ext.min_y};
    std::string content;
    auto add = [&](const PartPath& p, const char* cls) {
      std::string d = DXFProcessor::_path_to_svg_d(p.transform(place));
      if (d.empty()) return;
      content += element("path", {{"class", cls}, {"d", d}, {"data-layer", layer_of(p)}});
    };
    for (const auto& poly : polygons)
      for (size_t i = 0; i < poly.size(); ++i) {
        const std::string layer = layer_of(poly[i]);
        // The first path of a polygon is its outline. An inner one is a hole unless its layer is
        // for engraving or other work.
        const char* cls = i == 0 ? "op-outer"
                          : DXFProcessor::_is_engrave_layer(layer, settings_) ||
                                    DXFProcessor::_is_other_layer(layer, settings_)
                              ? "engrave-layer"
                              : "op-hole";
        add(poly[i], cls);
      }
    for (const auto& p : open) add(p, "engrave-layer");
    body_ += element("g", group_attrs(e), content);
    advance(part_w, part_h);
  }
};

}  // namespace

// Writes the document even if parts were left out, so it can hold fewer groups than there are
// entries. Sheet height and border have no effect here.
void DXFProcessor::generate_combined_svg(const Json& parts_data, const std::string& output_svg_path,
                                         double sheet_width, double /*sheet_height*/, double /*sheet_border*/,
                                         const Json& settings) {
  fs::path out(output_svg_path);
  // A bare file name has no folder to create.
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  if (!parts_data.is_array()) throw TypeError("parts_data is not a list");
  // Every entry is read before any part is placed: an unreadable one ends the call.
  std::vector<Entry> entries;
  entries.reserve(parts_data.size());
  for (const auto& e : parts_data) entries.push_back(read_entry(e));
  Layout layout(sheet_width, settings);
  // Parts are placed in the order of the request, without sorting by size.
  for (const auto& e : entries) layout.place(e);
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<svg baseProfile=\"full\" height=\"100%\" version=\"1.1\" width=\"100%\" "
      "xmlns=\"http://www.w3.org/2000/svg\" xmlns:ev=\"http://www.w3.org/2001/xml-events\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\">" +
      style_element() + std::move(layout).body() + "</svg>";
  // The folder was made above, so the writer need not create it.
  project_store::AtomicWriteOptions opt;
  opt.create_parent = false;
  opt.mode = 0644;
  project_store::write_file_atomic(out, doc, opt);
}

}  // namespace dxf_processor
