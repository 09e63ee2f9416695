// Vector and text design layers: the design's outlines read once, scaled to the design size
// about the centre of its viewBox, then turned and moved onto every accepted object.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "utils/autoengrave_generator/autoengrave_generator.h"
#include "utils/autoengrave_generator/internal.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace autoengrave_generator {

using detail::member;
using detail::num_else;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

struct Bounds {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  void add(const Contour& c) {
    for (const Point& p : c) {
      min_x = std::min(min_x, p.x);
      min_y = std::min(min_y, p.y);
      max_x = std::max(max_x, p.x);
      max_y = std::max(max_y, p.y);
    }
  }
  ViewBox box() const {
    return {min_x, min_y, std::max(1.0, max_x - min_x), std::max(1.0, max_y - min_y)};
  }
};

// A design's outlines scaled to its size, and the viewBox centre they are scaled about.
struct ScaledDesign {
  std::vector<Contour> contours;
  double cx = 0.0, cy = 0.0;
};

ScaledDesign scale_design(std::string_view svg, double target_w, double target_h,
                          const char* no_contours_message) {
  // A design that marks shapes as engrave is those shapes; one that marks none is all of its
  // shapes, each engraved as drawn: open strokes, lines and rects too.
  const auto root = gcode_generator::_load_sheet_document(svg);
  std::vector<Contour> unmarked, base;
  // `unmarked` only satisfies the call and is not read here, so it does not matter that a second
  // pass adds to it.
  gcode_generator::_traverse_tagged(*root, AffineMat{}, unmarked, base, false, 0.5);
  if (base.empty()) gcode_generator::_traverse_tagged(*root, AffineMat{}, unmarked, base, true, 0.5);
  if (base.empty()) throw ValueError(no_contours_message);
  const auto vb = gcode_generator::_parse_viewbox(svg);
  ScaledDesign d;
  d.cx = vb.x + vb.w / 2.0;
  d.cy = vb.y + vb.h / 2.0;
  // Each axis scales on its own, so a design can be stretched. A viewBox of 0 0 200 100 with a 50
  // by 50 target gives factors 0.25 and 0.5 about the centre (100, 50), which moves the point (0,
  // 0) to (75, 25). A target of zero or less, or an almost flat viewBox, leaves that axis at its
  // drawn size and avoids dividing by nearly zero.
  const double sx = (target_w > 0 && vb.w > 1e-9) ? target_w / vb.w : 1.0;
  const double sy = (target_h > 0 && vb.h > 1e-9) ? target_h / vb.h : 1.0;
  d.contours.reserve(base.size());
  for (const Contour& c : base) d.contours.push_back(_scale_points(c, sx, sy, d.cx, d.cy));
  return d;
}

// Places one copy of the design on an object at (X, Y) with angle θ: the offset turns with θ,
// the design with θ + rot.
void place_on_object(const ScaledDesign& d, double X, double Y, double inst_angle,
                     const DesignTransform& tf, std::vector<Contour>& out, Bounds& bounds) {
  // Only the object's own angle turns the offset: an object at (50, 20) turned by 90 degrees with
  // offset (10, 0) gets its design centre at (50, 30), whatever rotation_deg says.
  const double r = inst_angle * kDeg;
  const double tx = X + tf.offset_x_mm * std::cos(r) - tf.offset_y_mm * std::sin(r);
  const double ty = Y + tf.offset_x_mm * std::sin(r) + tf.offset_y_mm * std::cos(r);
  const double angle = inst_angle + tf.rotation_deg;
  for (const Contour& c : d.contours) {
    // Skipping empty contours means that a non-empty result holds at least one point, which the
    // callers rely on before they ask for the bounds.
    if (c.empty()) continue;
    Contour placed = _rotate_translate_points(c, angle, tx, ty, d.cx, d.cy);
    bounds.add(placed);
    out.push_back(std::move(placed));
  }
}

bool has_svg_tag(const std::string& s) { return pyvalue::lower(s).find("<svg") != std::string::npos; }

}  // namespace

PlacedContours _build_vector_contours(const Json& session) {
  // The layer's own SVG wins over the session-level one. The design is parsed and scaled once, and
  // then only the placing is repeated per object.
  const Json vector_cfg = detail::object_or_empty(member(session, "vector"));
  const Json& own = member(vector_cfg, "svg_content");
  const Json& legacy = member(session, "vector_svg");
  const std::string text = pyvalue::truthy(own)      ? pyvalue::str(own)
                           : pyvalue::truthy(legacy) ? pyvalue::str(legacy)
                                                     : std::string();
  if (pyvalue::strip(text).empty()) throw ValueError("Missing vector SVG design for auto-engrave.");
  const Json& tpl = member(session, "template");
  // Width and height fall back separately: the layer's value, then the template's, then 0, which
  // scale_design takes as "keep the drawn size".
  auto size_of = [&](const char* key) {
    const Json& v = member(vector_cfg, key);
    if (pyvalue::truthy(v)) return pyvalue::to_float(v);
    return num_else(member(tpl, key), 0.0);
  };
  const double target_w = size_of("width_mm");
  const double target_h = size_of("height_mm");
  const ScaledDesign design = scale_design(text, target_w, target_h, "Vector SVG has no usable contours.");
  const DesignTransform tf = _layer_transform(vector_cfg, session);

  PlacedContours result;
  Bounds bounds;
  for (const Json* inst : _instances_sorted(session)) {
    const Json& c0 = member(*inst, "centroid_mm");
    // An accepted object with an empty centroid is placed at the sheet origin instead of being
    // dropped.
    const Json c = pyvalue::truthy(c0) ? c0 : Json::array({0.0, 0.0});
    if (!c.is_array() || c.size() < 2) continue;
    place_on_object(design, pyvalue::to_float(c[0]), pyvalue::to_float(c[1]),
                    num_else(member(*inst, "angle_deg"), 0.0), tf, result.contours, bounds);
  }
  // This has to come before box(), which would return infinite corners if nothing had been placed.
  if (result.contours.empty()) throw ValueError("No accepted instances to engrave.");
  result.vb = bounds.box();
  return result;
}

PlacedContours _build_text_contours(const Json& session) {
  const Json& text_raw = member(session, "text");
  // An empty payload passes this test and is refused by the "<svg" check further down.
  if (pyvalue::truthy(text_raw) && !text_raw.is_object()) throw ValueError("Missing text design payload.");
  const Json text_cfg = detail::object_or_empty(text_raw);
  const Json params = detail::object_or_empty(member(text_cfg, "params"));
  const Json& mode_v = member(params, "mode");
  const std::string mode =
      pyvalue::lower(pyvalue::strip(pyvalue::truthy(mode_v) ? pyvalue::str(mode_v) : "static"));
  const std::string base_svg = detail::text_else_empty(member(text_cfg, "svg_content"));
  const double base_w = num_else(member(text_cfg, "width_mm"), 0.0);
  const double base_h = num_else(member(text_cfg, "height_mm"), 0.0);
  if (!has_svg_tag(base_svg)) throw ValueError("Invalid text SVG payload.");
  const Json variants = detail::object_or_empty(member(text_cfg, "variable_variants"));
  // The sorted order decides which object gets which text in variable mode, so changing the sort
  // would move the texts to other objects.
  const std::vector<const Json*> instances = _instances_sorted(session);
  if (instances.empty()) throw ValueError("No accepted instances to engrave.");

  // Variable texts as runs (text, count), so a huge quantity is compared with the object
  // count before anything is repeated.
  const bool variable = mode == "variable";
  std::vector<std::pair<std::string, int64_t>> runs;
  if (variable) {
    const Json& items = member(params, "variable_items");
    if (!items.is_array() || items.empty())
      throw ValueError("Variable text mode requires variable_items.");
    const int64_t n = static_cast<int64_t>(instances.size());
    int64_t total = 0;
    bool too_many = false;
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      const Json& q = member(item, "qty");
      // A missing, zero or negative quantity counts as one.
      const int64_t qty = std::max<int64_t>(1, pyvalue::truthy(q) ? pyvalue::to_int(q) : 1);
      const std::string txt = pyvalue::strip(detail::text_else_empty(member(item, "text")));
      // An item with blank text takes up no objects, whatever its quantity.
      if (txt.empty()) continue;
      // Comparing with what is left, instead of adding first, cannot overflow, because `total`
      // never exceeds `n`. With 5 objects, quantities 2 and 3 fill the count exactly, and one more
      // item of 1 exceeds the 0 left.
      if (qty > n - total) too_many = true;
      if (too_many) continue;
      total += qty;
      runs.emplace_back(txt, qty);
    }
    // An exact match is what keeps runs[run] in range in the placing loop, which takes one text
    // per object.
    if (too_many || total != n)
      throw ValueError("Variable text quantity must match detected object count.");
  }

  // Each distinct design is parsed and scaled once. The key alone is enough, since within one call
  // the same key leads to the same SVG and size. References into a std::map stay valid as entries
  // are added, so the lambda can return one.
  std::map<std::string, ScaledDesign> cache;
  auto contours_for_key = [&](const std::string& key, const std::string& svg, double w,
                              double h) -> const ScaledDesign& {
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    return cache.emplace(key, scale_design(svg, w, h, "Text SVG has no usable contours.")).first->second;
  };
  const DesignTransform tf = _layer_transform(text_cfg, session);

  PlacedContours result;
  Bounds bounds;
  size_t run = 0;
  int64_t used_in_run = 0;
  for (const Json* inst : instances) {
    std::string text_value;
    if (variable) {
      // With runs (A, 2) and (B, 1), the first two objects take A and the third takes B. The
      // counter moves before the centroid check, so an object skipped there still uses up its
      // text.
      text_value = runs[run].first;
      if (++used_in_run == runs[run].second) {
        ++run;
        used_in_run = 0;
      }
    }
    const Json& c0 = member(*inst, "centroid_mm");
    const Json c = pyvalue::truthy(c0) ? c0 : Json::array({0.0, 0.0});
    if (!c.is_array()) continue;

    const std::string* svg_use = &base_svg;
    // Declared outside the branch because `svg_use` may point to it until the design has been
    // looked up.
    std::string variant_svg;
    double w_use = base_w, h_use = base_h;
    std::string cache_key = "_base";
    if (variable) {
      const Json& var_cfg = member(variants, text_value.c_str());
      // Without a variant that contains an SVG tag, the object keeps the base SVG, its size and
      // its cache entry.
      if (var_cfg.is_object() && !var_cfg.empty()) {
        variant_svg = detail::text_else_empty(member(var_cfg, "svg_content"));
        if (has_svg_tag(variant_svg)) {
          svg_use = &variant_svg;
          w_use = num_else(member(var_cfg, "width_mm"), base_w);
          h_use = num_else(member(var_cfg, "height_mm"), base_h);
          // The prefix keeps a text that reads "_base" apart from the base design's entry.
          cache_key = "var:" + text_value;
        }
      }
    }
    // If either side is unusable, both come from the template, so a width and a height from
    // different sources are not mixed. Unlike the vector layer, text has no fallback to its drawn
    // size.
    if (w_use <= 0 || h_use <= 0) {
      const Json& tpl = member(session, "template");
      if (pyvalue::truthy(tpl) && !tpl.is_object()) throw TypeError("template is not an object");
      w_use = num_else(member(tpl, "width_mm"), 0.0);
      h_use = num_else(member(tpl, "height_mm"), 0.0);
    }
    if (w_use <= 0 || h_use <= 0)
      throw ValueError("Invalid text size. Set text size before generating.");
    const ScaledDesign& design = contours_for_key(cache_key, *svg_use, w_use, h_use);
    place_on_object(design, pyvalue::to_float(detail::element_at(c, 0)),
                    pyvalue::to_float(detail::element_at(c, 1)),
                    num_else(member(*inst, "angle_deg"), 0.0), tf, result.contours, bounds);
  }
  if (result.contours.empty()) throw ValueError("No accepted instances to engrave.");
  result.vb = bounds.box();
  return result;
}

}  // namespace autoengrave_generator
