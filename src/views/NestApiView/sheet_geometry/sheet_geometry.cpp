// Sheet viewBox, local-coordinate test, visibility, shape walkers and bounds.
#include <cmath>
#include <limits>
#include <numbers>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "utils/gcode_generator/svg/svg_reader.h"
#include "views/NestApiView/sheet_geometry/sheet_geometry.h"

namespace views::NestApiView {

namespace gg = gcode_generator;

namespace {

// Reads geometry out of sheet SVG text: its viewBox, whether its coordinates ignore that viewBox's
// origin, and the visible shapes as polygons with their bounds. The two extract functions share
// walk_shapes, which parses the text, accumulates transforms down the tree and asks a gate which
// elements to convert. shape_step then turns one element into polygons, and _shape_bounds reduces
// a polygon list to a box. Unreadable SVG or shapes reduce the result and are not reported. The
// regular expression is compiled once and shared by the number scans for coordinates and point
// lists.
const re::Regex& number_re() {
  static const re::Regex r(R"([-+]?\d*\.?\d+(?:[eE][-+]?\d+)?)");
  return r;
}

// Needs no separators between numbers: "10-5.5.5" yields 10, -5.5 and 0.5. Other characters, such
// as path command letters, are passed over.
std::vector<double> numbers_in(std::string_view text) {
  std::vector<double> out;
  for (const auto& m : number_re().finditer(text)) out.push_back(pyvalue::parse_float(m.group(0)));
  return out;
}

// Cuts everything up to the last '}' and lowercases the rest, so "{u}Path" compares equal to
// "path".
std::string lower_local_name(std::string_view name) {
  auto pos = name.rfind('}');
  if (pos != std::string_view::npos) name = name.substr(pos + 1);
  return pyvalue::lower(name);
}

// Depth-first, each element before its children, without recursion.
template <class F>
void preorder(const xml::Element& root, F&& visit) {
  std::vector<const xml::Element*> stack{&root};
  while (!stack.empty()) {
    const xml::Element* e = stack.back();
    stack.pop_back();
    visit(*e);
    // Pushed in reverse so that the first child is popped first and document order is kept.
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) stack.push_back(it->get());
  }
}

}  // namespace

ViewBoxQuad _parse_viewbox(std::string_view svg_text) {
  // The same reading as the G-code job's, with this reader's own stand-in size.
  const gg::SheetSize size = gg::_read_sheet_size(svg_text);
  if (size.viewbox) return *size.viewbox;
  // Each side falls back separately: a width of 600 without a height gives 0, 0, 600, 1000.
  return {0.0, 0.0, size.width.value_or(1000.0), size.height.value_or(1000.0)};
}

// Gathers raw numbers from all elements, hidden ones included. For path data this takes in
// relative offsets, radii and arc flags too, so the list suits a statistical test and not a
// measurement.
std::vector<double> _extract_coord_numbers(const xml::Element& root) {
  static const std::vector<std::string> coord_attrs = {"x",  "y",  "x1", "y1", "x2", "y2",     "cx",
                                                       "cy", "r",  "rx", "ry", "points", "d"};
  std::vector<double> nums;
  preorder(root, [&](const xml::Element& e) {
    for (const auto& [name, value] : e.attrs) {
      if (value.empty()) continue;
      std::string local = lower_local_name(name);
      if (std::find(coord_attrs.begin(), coord_attrs.end(), local) == coord_attrs.end()) continue;
      for (double n : numbers_in(value)) nums.push_back(n);
    }
  });
  return nums;
}

// Guesses whether a sheet with an offset viewBox is drawn around 0,0, by counting numbers small
// enough to fit its size. For viewBox 600 0 400 300 the limit is 400 * 1.25 + 5 = 505, so
// coordinates from 0 to 400 count and those beyond 505 do not.
bool _looks_like_local_coords(const xml::Element& root, double vb_x, double vb_y, double vb_w, double vb_h) {
  // With the origin at 0,0 local and sheet coordinates coincide, so there is nothing to tell
  // apart.
  if (std::fabs(vb_x) <= 1e-6 && std::fabs(vb_y) <= 1e-6) return false;
  std::vector<double> nums = _extract_coord_numbers(root);
  // Too few numbers give no verdict. At the minimum of 16, 12 hits (0.75) pass and 11 (0.6875) do
  // not.
  if (nums.size() < 16) return false;
  double local_limit = std::max(10.0, std::max(vb_w, vb_h) * 1.25 + 5.0);
  size_t hits = 0;
  for (double n : nums)
    if (std::fabs(n) <= local_limit) ++hits;
  return static_cast<double>(hits) / static_cast<double>(nums.size()) >= 0.7;
}

// ---- visibility ----

bool _geom_elem_is_visible(const xml::Element* elem) {
  if (!elem) return false;
  std::vector<std::pair<std::string, std::string>> style_map;
  std::string style = elem->get("style", "");
  if (!style.empty()) {
    size_t start = 0;
    // A style ending in ';' causes one more round with an empty piece, which has no colon and is
    // skipped. After the last piece start is size + 1, which ends the loop.
    while (start <= style.size()) {
      size_t end = style.find(';', start);
      if (end == std::string::npos) end = style.size();
      std::string_view piece(style.data() + start, end - start);
      start = end + 1;
      auto colon = piece.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = pyvalue::lower(pyvalue::strip(piece.substr(0, colon)));
      std::string value = pyvalue::lower(pyvalue::strip(piece.substr(colon + 1)));
      if (key.empty()) continue;
      bool replaced = false;
      // A repeated property overwrites the earlier value, so the last declaration in the style
      // wins.
      for (auto& kv : style_map)
        if (kv.first == key) {
          kv.second = value;
          replaced = true;
        }
      if (!replaced) style_map.emplace_back(std::move(key), std::move(value));
    }
  }
  auto prop = [&](std::string_view name) -> std::string {
    if (const std::string* a = elem->find(name)) {
      std::string t = pyvalue::strip(*a);
      if (!t.empty()) return pyvalue::lower(t);
    }
    for (const auto& kv : style_map)
      if (kv.first == name) return kv.second;
    return {};
  };
  // The text has to match as a plain number in full. Something like "50%" or an infinite value
  // yields the default, and the rest is clamped to 0..1.
  auto opacity = [&](std::string_view name, double def) {
    static const re::Regex num(R"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)");
    std::string t = prop(name);
    if (t.empty() || !num.fullmatch(t)) return def;
    double v = pyvalue::parse_float(t);
    if (!std::isfinite(v)) return def;
    return std::clamp(v, 0.0, 1.0);
  };
  if (prop("display") == "none") return false;
  std::string vis = prop("visibility");
  if (vis == "hidden" || vis == "collapse") return false;
  if (opacity("opacity", 1.0) <= 0.0) return false;
  std::string fill = prop("fill");
  // An unset property arrives as an empty string and counts as painted. An element is therefore
  // dropped here only when both fill and stroke are explicitly ruled out by value or opacity.
  bool fill_painted = fill != "none" && fill != "transparent" && opacity("fill-opacity", 1.0) > 0.0;
  std::string stroke = prop("stroke");
  bool stroke_painted = stroke != "none" && stroke != "transparent" && opacity("stroke-opacity", 1.0) > 0.0;
  return fill_painted || stroke_painted;
}

// ---- shape walkers ----

namespace {

// A missing or empty attribute reads as 0. An exception from parsing ends up in shape_step, which
// then drops the whole shape.
double shape_number(const xml::Element& e, std::string_view name) {
  const std::string* v = e.find(name);
  if (!v) return 0.0;
  if (v->empty()) return 0.0;
  return pyvalue::parse_float(*v);
}

// The only place that adds to the output, so each polygon there has at least three points. A
// transform that throws loses this polygon alone.
void append_transformed(std::vector<Polygon>& out, const Polygon& points, const AffineMat& mat) {
  if (points.size() < 3) return;
  Polygon transformed;
  try {
    transformed = gg::_apply_mat(mat, points);
  } catch (const std::exception&) {
    return;
  }
  if (transformed.size() >= 3) out.push_back(std::move(transformed));
}

// Tags without a branch here add nothing. The outline walk relies on that, because its gate does
// not look at the tag name.
void shape_step(const xml::Element& e, const std::string& tag, const AffineMat& mat, std::vector<Polygon>& out) {
  try {
    if (tag == "path") {
      std::string d = e.get("d", "");
      if (d.empty()) return;
      for (const auto& c : gg::_parse_path_d(d, 0.8))
        if (c.size() >= 3) append_transformed(out, c, mat);
    } else if (tag == "polygon" || tag == "polyline") {
      std::string pts = e.get("points", "");
      if (pts.empty()) return;
      std::vector<double> nums = numbers_in(pts);
      Polygon poly;
      // Pairs the numbers up and ignores an odd one at the end: seven numbers give three points.
      for (size_t i = 0; i + 1 < nums.size(); i += 2) poly.push_back({nums[i], nums[i + 1]});
      append_transformed(out, poly, mat);
    } else if (tag == "rect") {
      double x = shape_number(e, "x"), y = shape_number(e, "y");
      double w = shape_number(e, "width"), h = shape_number(e, "height");
      // Corner radii are not read, so a rounded rectangle becomes its four outer corners.
      if (w > 0 && h > 0) append_transformed(out, {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, mat);
    } else if (tag == "circle" || tag == "ellipse") {
      double cx = shape_number(e, "cx"), cy = shape_number(e, "cy");
      double rx, ry;
      if (tag == "circle") {
        rx = ry = shape_number(e, "r");
      } else {
        rx = shape_number(e, "rx");
        ry = shape_number(e, "ry");
      }
      // Written as a negation so that NaN radii are turned away as well.
      if (!(rx > 0 && ry > 0)) return;
      Polygon poly;
      // 72 points at 5 degree steps, without repeating the first. Steps 0, 18, 36 and 54 fall on
      // the axes, so an untransformed ellipse keeps its full extent up to rounding.
      for (int i = 0; i < 72; ++i) {
        double a = 2.0 * std::numbers::pi * i / 72.0;
        poly.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
      }
      append_transformed(out, poly, mat);
    }
  } catch (const std::exception&) {
    // A shape that cannot be read contributes nothing; the walk goes on.
  }
}

bool is_geometry_tag(const std::string& tag) {
  return tag == "path" || tag == "polygon" || tag == "polyline" || tag == "rect" || tag == "circle" ||
         tag == "ellipse";
}

// Visits elements in document order with an explicit stack. The gate decides about one element
// only: children of a refused element are still visited, so a hidden group does not hide what is
// inside it. Empty or unparsable text gives an empty list.
template <class Gate>
std::vector<Polygon> walk_shapes(std::string_view svg_text, Gate&& gate) {
  std::vector<Polygon> out;
  if (svg_text.empty()) return out;
  std::unique_ptr<xml::Element> root;
  try {
    root = xml::parse(svg_text);
  } catch (const std::exception&) {
    return out;
  }
  struct Item {
    const xml::Element* elem;
    AffineMat parent;
  };
  std::vector<Item> stack{{root.get(), AffineMat{}}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const xml::Element& e = *it.elem;
    std::string tag = lower_local_name(e.tag);
    // Combined before the gate is asked, because the children need this matrix even when the
    // element itself is refused.
    AffineMat mat = gg::_matmul(it.parent, gg::_parse_transform_mat(e.get("transform", "")));
    if (gate(e, tag)) shape_step(e, tag, mat, out);
    for (auto c = e.children.rbegin(); c != e.children.rend(); ++c) stack.push_back({c->get(), mat});
  }
  return out;
}

}  // namespace

std::vector<Polygon> _extract_sheet_outline_shapes(std::string_view svg_text) {
  return walk_shapes(svg_text, [](const xml::Element& e, const std::string&) {
    return gg::_is_sheet_outline_elem(e) && _geom_elem_is_visible(&e);
  });
}

std::vector<Polygon> _extract_all_svg_geometry_shapes(std::string_view svg_text) {
  return walk_shapes(svg_text, [](const xml::Element& e, const std::string& tag) {
    return is_geometry_tag(tag) && _geom_elem_is_visible(&e);
  });
}

// ---- bounds ----

namespace {

// Running bounds shared by both _shape_bounds overloads, so typed and JSON input follow the same
// rules.
struct BoundsAcc {
  // The other limits derive from min_x, which works because members are initialised in declaration
  // order; min_x has to stay first.
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  size_t count = 0;
  void add(double x, double y) {
    // One non-finite coordinate discards the whole point, so it neither widens the box nor adds to
    // count.
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
    ++count;
  }
  std::optional<ViewBoxQuad> result() const {
    // Points are counted over all shapes together, repeats included. Fewer than three, or a box
    // with no width or height, gives no bounds; (0,0), (10,0) and (10,5) give 0, 0, 10, 5.
    if (count < 3) return std::nullopt;
    double w = max_x - min_x, h = max_y - min_y;
    if (w <= 0 || h <= 0) return std::nullopt;
    return ViewBoxQuad{min_x, min_y, w, h};
  }
};

}  // namespace

std::optional<ViewBoxQuad> _shape_bounds(const std::vector<Polygon>& shapes) {
  BoundsAcc acc;
  for (const auto& poly : shapes)
    for (const auto& p : poly) acc.add(p.x, p.y);
  return acc.result();
}

// Malformed polygons and points are skipped one by one, so the remaining points still count.
// Entries after the second in a point are ignored.
std::optional<ViewBoxQuad> _shape_bounds(const Json& shapes) {
  BoundsAcc acc;
  if (!shapes.is_array()) return std::nullopt;
  for (const auto& poly : shapes) {
    if (!poly.is_array()) continue;
    for (const auto& p : poly) {
      if (!p.is_array() || p.size() < 2) continue;
      auto x = pyvalue::try_to_float(p[0]);
      auto y = pyvalue::try_to_float(p[1]);
      if (!x || !y) continue;
      acc.add(*x, *y);
    }
  }
  return acc.result();
}

}  // namespace views::NestApiView
