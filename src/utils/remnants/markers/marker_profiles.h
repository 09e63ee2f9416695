#pragma once
// The marker vocabulary of the camera work: the marker size profiles (square reference cards
// with a marker in each corner), the bed reference marker layout (zero plate and four corner
// boards) and the marker metadata built from them. Constant tables; every result is a copy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace remnants {

inline constexpr const char* kCornerRoles[4] = {"tl", "tr", "br", "bl"};

// Copies of the profile rows in name order: size100, size30, size50.
Json list_profiles();
// A copy of the named profile; ValueError "Unknown marker profile '...'. Supported: ...".
Json get_profile(const std::string& profile_name);
// The profile sharing the most distinct IDs with `ids` (first in name order on ties) among
// those of `dictionary_name` (all when absent or empty); nothing when none shares an ID.
std::optional<Json> detect_profile_by_ids(const std::vector<int64_t>& ids,
                                          const std::optional<std::string>& dictionary_name = {});
// The size-profile MarkerMetadata: the four IDs at (i,i), (f,i), (f,f), (i,f), f = S - i - m.
Json build_metadata_from_profile(const std::string& profile_name);

// The shipped bed layout table (not validated).
const Json& bed_reference_markers_table();
// The validated BedReferenceMarkerLayout of the shipped table; ValueError on a broken table.
Json get_bed_reference_markers();
Json get_bed_reference_markers_from(const Json& table);

// The bed corner scale MarkerMetadata: every board in its own frame, one scale group each.
Json build_bed_corner_scale_metadata();
Json build_bed_corner_scale_metadata_from(const Json& layout);

}  // namespace remnants
