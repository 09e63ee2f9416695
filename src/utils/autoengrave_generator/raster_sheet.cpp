// The synthetic raster sheet: one empty placed group per object, and the raster map that
// attaches the raster design to every group by its part id.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "utils/autoengrave_generator/autoengrave_generator.h"
#include "utils/autoengrave_generator/internal.h"

namespace autoengrave_generator {

using detail::member;
using detail::num_else;

// Takes the instances in the order of _instances_sorted and throws ValueError when the payload is
// no object, no positive size is found or no group results.
RasterSheet _build_raster_sheet_svg_and_map(const Json& session) {
  const std::vector<const Json*> instances = _instances_sorted(session);
  const Json& raw = member(session, "raster");
  // A falsy payload becomes an empty object, so a session without one can still take its size from
  // the template.
  const Json raster = pyvalue::truthy(raw) ? raw : Json::object();
  if (!raster.is_object()) throw ValueError("Missing raster design payload.");

  double width_mm = num_else(member(raster, "width_mm"), 0.0);
  double height_mm = num_else(member(raster, "height_mm"), 0.0);
  // One side that is not positive brings in the template for both, and the larger value wins per
  // side: raster 20 x 0 with template 30 x 40 gives 30 x 40.
  if (width_mm <= 0 || height_mm <= 0) {
    const Json& tpl = member(session, "template");
    width_mm = std::max(width_mm, num_else(member(tpl, "width_mm"), 0.0));
    height_mm = std::max(height_mm, num_else(member(tpl, "height_mm"), 0.0));
  }
  if (width_mm <= 0 || height_mm <= 0)
    throw ValueError("Invalid raster size. Set template or raster dimensions.");
  const DesignTransform tf = _layer_transform(raster, session);

  // A copy of the payload with the settled size. Offsets of minus half the size centre it on the
  // group's origin: 40 mm wide gives offset_x -20.
  Json design = raster;
  design["width_mm"] = width_mm;
  design["height_mm"] = height_mm;
  design["offset_x"] = -width_mm / 2.0;
  design["offset_y"] = -height_mm / 2.0;

  auto f6 = [](double v) { return pyvalue::format_fixed(v, 6); };
  // The bounds start inverted, so the first placed group sets them.
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  RasterSheet sheet;
  sheet.raster_map = Json::object();
  std::string elements;
  for (size_t idx = 0; idx < instances.size(); ++idx) {
    const Json& inst = *instances[idx];
    const Json& c0 = member(inst, "centroid_mm");
    const Json c = pyvalue::truthy(c0) ? c0 : Json::array({0.0, 0.0});
    // A text centroid passes the sort but is skipped here. The index still moves on, so part ids
    // may have gaps.
    if (!c.is_array() || c.size() < 2) continue;
    const double cx = pyvalue::to_float(c[0]), cy = pyvalue::to_float(c[1]);
    const double angle = num_else(member(inst, "angle_deg"), 0.0);
    const double r = angle * std::numbers::pi / 180.0;
    // The offset turns with the instance and so is measured in the part's own frame: offset (10,
    // 0) at 90 degrees on centroid (100, 50) lands on (100, 60).
    const double tx = cx + tf.offset_x_mm * std::cos(r) - tf.offset_y_mm * std::sin(r);
    const double ty = cy + tf.offset_x_mm * std::sin(r) + tf.offset_y_mm * std::cos(r);
    // The layer's rotation adds to the instance's angle but does not turn the offset above.
    const std::string rot = f6(angle + tf.rotation_deg);
    const std::string part_id = "auto-engrave-" + std::to_string(idx);
    sheet.raster_map[part_id] = design;
    if (!elements.empty()) elements += '\n';
    elements += "<g data-part-id=\"" + part_id + "\" data-rotation=\"" + rot +
                "\" transform=\"translate(" + f6(tx) + " " + f6(ty) + ") rotate(" + rot +
                ") translate(0 0)\"></g>";
    min_x = std::min(min_x, tx - width_mm / 2);
    min_y = std::min(min_y, ty - height_mm / 2);
    max_x = std::max(max_x, tx + width_mm / 2);
    max_y = std::max(max_y, ty + height_mm / 2);
  }
  // Also reached when there were instances but the loop skipped them.
  if (elements.empty()) throw ValueError("No accepted instances to engrave.");
  // Sides of at least 1 keep the view box from collapsing for a tiny design.
  sheet.svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" + f6(min_x) + " " +
              f6(min_y) + " " + f6(std::max(1.0, max_x - min_x)) + " " +
              f6(std::max(1.0, max_y - min_y)) + "\">\n" + elements + "\n</svg>";
  return sheet;
}

}  // namespace autoengrave_generator
