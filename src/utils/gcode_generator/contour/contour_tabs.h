#pragma once
// The holding-tab rule shared by the laser and router programs: tabs must leave a cut
// between every two neighbours, so a contour is cut through somewhere between them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gcode_generator {

// Auto tabs: `count` (floor(total_len / spacing)) spread at total_len / (count + 1), made
// fewer on a short loop until neighbours no longer touch. Throws ValueError when the spacing
// is not above the width: such tabs would join on any loop. Width above 1e-6 only.
int64_t _fitting_tab_count(double spacing, double width, double total_len, int64_t count);

// Manual tabs, placed as given at fractions of total_len (0 and 1 are the same point):
// throws ValueError when a tab covers the whole loop or two are not more than the width
// apart. `idx` names the cut contour (from 0) in the message.
void _check_manual_tabs(const std::vector<double>& t_values, double width, double total_len, std::size_t idx);

}  // namespace gcode_generator
