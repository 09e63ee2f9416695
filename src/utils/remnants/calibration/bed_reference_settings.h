#pragma once
// The bed origin offsets from the zero plate centre, in bed_reference_settings.json of the
// storage folder. Read afresh at every call; saves merge, rewrite the whole file atomically and
// hold the module's lock over their read-modify-write.
#include "common/json.h"

namespace remnants {

// {"origin_from_plate_center_offset_x_mm": 0.0, "origin_from_plate_center_offset_y_mm": 0.0}
const Json& default_bed_reference_settings();

// Both offsets as floats; legacy origin_from_tl_offset_* keys are read when the new ones are
// missing; unconvertible values keep the default.
Json load_bed_reference_settings();
// Merges the known keys of `settings` (values that convert to a finite float) into the stored
// record and writes it. A number, boolean or null `settings` is a TypeError; a list or text
// contributes nothing.
Json save_bed_reference_settings(const Json& settings);

}  // namespace remnants
