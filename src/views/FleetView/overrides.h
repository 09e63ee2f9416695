#pragma once
// Per-machine G-code overrides: S (power) and/or F (feed) words scaled by the machine's
// percentage, S held within 0 and the machine's maximum, F at 1 or more. Pure functions.
#include <string>
#include <string_view>

#include "common/json.h"

namespace views::FleetView {

double _machine_override_pct(const Json& machine);         // 1 ... 300
std::string _machine_override_mode(const Json& machine);   // "power", "feed" or "both"
double _machine_max_power(const Json& machine);            // >= 1

std::string _apply_power_override_to_gcode(const Json& gcode_text, double pct, double max_power_s);
std::string _apply_feed_override_to_gcode(const Json& gcode_text, double pct);
// The same list when the percentage is 100; else new sheets with the markers set.
Json _apply_machine_override_to_sheets(const Json& sheets, const Json& machine);

// Preparation of sheets for a machine that never compounds: the first override keeps the
// un-overridden G-code under "_fleet_source_gcode" and every later preparation starts from
// it again (any machine, any percentage, 100 included).
Json _prepare_sheets_for_machine(const Json& sheets, const Json& machine);

// The number form of a rewritten word: an integer within 1e-6, else "%.3f" trimmed.
std::string _override_number(double v);

}  // namespace views::FleetView
