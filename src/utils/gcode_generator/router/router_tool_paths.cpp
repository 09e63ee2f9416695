// The tool's offset of a sheet's cut contours, and the contours it leaves without a path.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "common/pyvalue.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/router/router_gcode.h"
#include "utils/gcode_generator/router/router_material.h"

namespace gcode_generator {
namespace {

std::string mm(double v) { return pyvalue::repr_float(pyvalue::round_to(v, 2)); }

// Contours are numbered from 1 in messages, from 0 everywhere else. The box is min X, min Y, max
// X, max Y, so its differences give the size and its means the centre.
std::string place(std::size_t contour, const BBox& b) {
  return "contour " + std::to_string(contour + 1) + " (" + mm(b[2] - b[0]) + " x " + mm(b[3] - b[1]) +
         " mm at X " + mm((b[0] + b[2]) / 2.0) + ", Y " + mm((b[1] + b[3]) / 2.0) + ")";
}

}  // namespace

// Offsets the contours by the tool, then by the stock, and reports what found no path or cuts into
// a neighbour. Throughout, from[k] must name the source contour of out.paths[k], so whatever
// replaces the paths has to replace from as well.
RouterToolPaths _router_tool_paths(const std::vector<Contour>& cut, double tool_diameter, double radial_stock) {
  RouterToolPaths out;
  std::vector<std::size_t> from;  // per path, the cut contour it was made from
  out.paths = _apply_kerf(cut, tool_diameter, &from);
  // How far the tool's centre keeps from the contour: a 6 mm tool with 0.5 mm of stock gives 3.5.
  const double clearance = tool_diameter / 2.0 + radial_stock;
  std::shared_ptr<RouterMaterial> material;
  if (SHAPELY() && !cut.empty()) material = std::make_shared<RouterMaterial>(cut, clearance);
  const bool stock = std::abs(radial_stock) > 1e-06;
  if (stock) {
    std::vector<std::size_t> again;
    if (material) {
      // Each path moves to its own contour's side (outlines' paths out, holes' in): where
      // parts lie close their paths overlap, and the paths' own nesting would misjudge that.
      std::vector<Contour> moved;
      for (std::size_t k = 0; k < out.paths.size(); ++k) {
        // The kerf is a full width, like the tool's diameter, so the stock is doubled: 0.5 mm
        // gives 1.0 for an outline and -1.0 for a hole.
        const double kerf = material->is_hole(from[k]) ? -2.0 * radial_stock : 2.0 * radial_stock;
        for (Contour& c : _apply_kerf({out.paths[k]}, kerf)) {
          moved.push_back(std::move(c));
          // One path can come back as several or none, so the source is recorded for each result.
          again.push_back(from[k]);
        }
      }
      out.paths = std::move(moved);
    } else {
      out.paths = _apply_kerf(out.paths, 2.0 * radial_stock, &again);
      // At this point again holds positions in the previous paths. They are translated through the
      // old from, which must happen before from is overwritten below.
      for (std::size_t& k : again) k = from[k];
    }
    from = std::move(again);
  }
  std::vector<bool> has_path(cut.size(), false);
  // A contour that no remaining path names was lost in one of the offsets and is reported as
  // skipped.
  for (const std::size_t k : from) has_path[k] = true;
  std::string tool = "the " + pyvalue::repr_float(tool_diameter) + " mm tool";
  if (stock) tool += " with " + pyvalue::repr_float(radial_stock) + " mm of radial stock to leave";
  for (std::size_t i = 0; i < cut.size(); ++i)
    if (!has_path[i]) out.skipped.push_back(RouterSkip{i, _contour_bbox(cut[i]), tool + " does not fit in it"});

  if (!material || clearance <= RouterMaterial::kGougeTol) return out;
  // Two parts can reach into each other through several paths. Ordering each pair by index and
  // keeping a set gives one message per pair.
  std::set<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t k = 0; k < out.paths.size(); ++k) {
    _raise_if_stopped();
    std::vector<std::size_t> reached = material->reached(out.paths[k]);
    if (reached.empty()) continue;
    // Rounding the corners may be enough to free the path, so it is tried before any crowding is
    // recorded. The reached parts are then asked for again, since the earlier answer belongs to
    // the old path.
    if (auto mended = material->rounded_corners(from[k], out.paths[k])) {
      out.paths[k] = std::move(*mended);
      reached = material->reached(out.paths[k]);
    }
    const auto own = material->part_of(from[k]);
    for (const std::size_t q : reached)
      if (own && q != *own) pairs.insert(std::minmax(*own, q));
  }
  for (const auto& [a, b] : pairs) {
    RouterCrowding c;
    c.contours = {a, b};
    c.boxes = {material->box(a), material->box(b)};
    c.message = "The parts of " + place(a, c.boxes[0]) + " and " + place(b, c.boxes[1]) + " lie too close together for " + tool +
                ": its cut between them reaches into a part.";
    out.crowded.push_back(std::move(c));
  }
  // Handed over last, because the loop above still reads the boxes from it.
  out.material = std::move(material);
  return out;
}

}  // namespace gcode_generator
