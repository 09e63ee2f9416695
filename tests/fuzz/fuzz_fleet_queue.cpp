// The job queue's readers of outside text: the first byte picks the input. 'G': the rest is
// G-code through the S and F word rewrites and the program fingerprint; otherwise the input is JSON (a queue file, a
// body or a G-code result) through queue order, priorities, suitable ids, sheet naming and
// the non-compounding preparation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_text.h"
#include "views/FleetView/overrides.h"
#include "views/FleetView/queue_runs.h"
#include "views/FleetView/queue_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace views::FleetView;
  if (!in.empty() && in[0] == 'G') {
    const Json text = std::string(in.substr(1));
    _apply_power_override_to_gcode(text, 120.0, 1000.0);
    _apply_feed_override_to_gcode(text, 0.5);
    _apply_power_override_to_gcode(text, 300.0, 1e300);
    _program_fingerprint(in.substr(1));
    return 0;
  }
  Json raw;
  try {
    raw = json_text::loads(in);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    _sorted_jobs(raw);
  } catch (const std::exception&) {
  }
  const Json jobs = raw.is_object() && raw.contains("jobs") ? raw["jobs"] : raw;
  if (jobs.is_array())
    for (const auto& j : jobs) _job_priority(j);
  _normalise_job_machine_ids(raw, raw);
  Json named = _with_job_named_sheets(raw, raw.is_array() && !raw.empty() ? raw[0] : Json());
  const Json machine = raw.is_array() && !raw.empty() && raw[0].is_object() ? raw[0] : Json{{"override_pct", 150}};
  Json once = _prepare_sheets_for_machine(named, machine);
  Json twice = _prepare_sheets_for_machine(once, Json{{"override_pct", 40}, {"override_mode", "both"}});
  json_text::dumps(twice);
  for (const auto& s : named)
    if (s.is_object()) _sheet_file_text(s);
  return 0;
}
