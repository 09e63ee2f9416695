// The tool's offset of a sheet's cut contours, and the contours it leaves without a path.
#include <cmath>

#include "common/pyvalue.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/router/router_gcode.h"

namespace gcode_generator {

RouterToolPaths _router_tool_paths(const std::vector<Contour>& cut, double tool_diameter, double radial_stock) {
  RouterToolPaths out;
  std::vector<std::size_t> from;  // per path, the cut contour it was made from
  out.paths = _apply_kerf(cut, tool_diameter, &from);
  const bool stock = std::abs(radial_stock) > 1e-06;
  if (stock) {
    std::vector<std::size_t> again;
    out.paths = _apply_kerf(out.paths, 2.0 * radial_stock, &again);
    for (std::size_t& k : again) k = from[k];
    from = std::move(again);
  }
  std::vector<bool> has_path(cut.size(), false);
  for (const std::size_t k : from) has_path[k] = true;
  std::string reason = "the " + pyvalue::repr_float(tool_diameter) + " mm tool";
  if (stock) reason += " with " + pyvalue::repr_float(radial_stock) + " mm of radial stock to leave";
  reason += " does not fit in it";
  for (std::size_t i = 0; i < cut.size(); ++i)
    if (!has_path[i]) out.skipped.push_back(RouterSkip{i, _contour_bbox(cut[i]), reason});
  return out;
}

}  // namespace gcode_generator
