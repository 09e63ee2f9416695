/*
 * Checks that holding tabs leave some cut between neighbours, counting a gap of 1e-6 mm or less as
 * none. Automatic tabs are thinned out until they fit, while manual ones are never moved, only
 * accepted or refused with a ValueError. Both treat the contour as a loop, so the stretch from the
 * last tab round to the first matters as well.
 */
#include "utils/gcode_generator/contour/contour_tabs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/pyvalue.h"

namespace gcode_generator {
namespace {

std::string mm_text(double v) { return pyvalue::repr_float(pyvalue::round_to(v, 2)); }

}  // namespace

// With width 5, spacing 5.1 and a 52 mm loop, a count of 10 leaves 52 / 11 = 4.73 mm per tab,
// which is crowded; the estimate gives 11 - 2 = 9, and 5.2 mm fits. A count of 0 or 1 is returned
// as it is.
int64_t _fitting_tab_count(double spacing, double width, double total_len, int64_t count) {
  if (spacing - width <= 1e-6)
    throw ValueError("Tab spacing (" + mm_text(spacing) + " mm) must be larger than the tab width (" +
                     mm_text(width) + " mm): tabs that close together leave nothing cut between them");
  auto crowded = [&](int64_t n) { return n > 1 && total_len / static_cast<double>(n + 1) - width <= 1e-6; };
  if (!crowded(count)) return count;
  // crowded means total_len / width <= count + 1, so this stays small
  count = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(total_len / (width + 1e-6))) - 2, 1, count);
  while (crowded(count)) --count;
  return count;
}

void _check_manual_tabs(const std::vector<double>& t_values, double width, double total_len, std::size_t idx) {
  if (t_values.empty() || width <= 1e-6) return;
  const std::string contour = "cut contour " + std::to_string(idx + 1);
  if (total_len - width <= 1e-6)
    throw ValueError("A tab " + mm_text(width) + " mm wide covers the whole of " + contour + " (" +
                     mm_text(total_len) + " mm around): nothing of it would be cut through");
  // positions on the loop: 0 and 1 are both its first point
  std::vector<double> sorted;
  for (double t : t_values) sorted.push_back(t >= 1.0 ? 0.0 : t);
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> at;  // within 1e-6 of the last one kept: the same tab
  for (double t : sorted)
    if (at.empty() || t - at.back() > 1e-6) at.push_back(t);
  // Sorting parts two tabs that meet across the start point, so the last is dropped when it
  // coincides with the first.
  if (at.size() > 1 && (at.front() + 1.0 - at.back()) * total_len <= 1e-6) at.pop_back();
  for (std::size_t k = 0; at.size() > 1 && k < at.size(); ++k) {
    // The last tab is compared with the first one lap later: on a 100 mm loop, tabs at 0.02 and
    // 0.97 are 5 mm apart, too close for a width of 6.
    const double a = at[k], b = k + 1 < at.size() ? at[k + 1] : at.front() + 1.0;
    if ((b - a) * total_len - width > 1e-6) continue;
    auto pct = [](double t) { return mm_text(pyvalue::floor_mod(t, 1.0) * 100.0) + "%"; };
    throw ValueError("Tabs of " + contour + " at " + pct(a) + " and " + pct(b) +
                     " of its length are closer than the tab width (" + mm_text(width) +
                     " mm): nothing would be cut between them");
  }
}

}  // namespace gcode_generator
