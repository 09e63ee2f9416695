/*
 * Builds marker metadata from two constant tables, one of reference cards with a marker in each
 * corner and one of the bed's own plates. Card lookups go by name or by the IDs seen, and the row
 * found is turned into marker positions in millimetres. The bed table is first validated and
 * normalised, also against the card IDs, and that layout is then expanded into one set of
 * positions per corner board. Both paths share square_markers, so cards and boards use the same
 * corner order. The tables are parsed once and not changed afterwards; callers get copies, except
 * from the accessor of the raw bed table.
 */
#include "utils/remnants/markers/marker_profiles.h"

#include <algorithm>
#include <set>

#include "common/errors.h"
#include "common/pyvalue.h"

namespace remnants {

namespace {

// The function-local static is parsed on the first call, under the language's thread-safe
// initialisation, and lives until exit, so references and iterators into it stay valid.
const Json& profile_table() {
  static const Json table = Json::parse(R"({
    "size30": {"name": "size30", "label": "30x30 mm", "reference_square_mm": 30.0,
               "marker_size_mm": 9, "marker_inset_mm": 2.0, "dictionary": "DICT_4X4_250",
               "ids": [11, 12, 13, 14]},
    "size50": {"name": "size50", "label": "50x50 mm", "reference_square_mm": 50.0,
               "marker_size_mm": 17.0, "marker_inset_mm": 3.0, "dictionary": "DICT_4X4_250",
               "ids": [51, 52, 53, 54]},
    "size100": {"name": "size100", "label": "100x100 mm", "reference_square_mm": 100.0,
                "marker_size_mm": 30.0, "marker_inset_mm": 6.0, "dictionary": "DICT_4X4_250",
                "ids": [101, 102, 103, 104]}
  })");
  return table;
}

// Sorting is by text, not by size: size100 comes before size30 because '1' sorts before '3'. This
// order also decides ties in detect_profile_by_ids.
std::vector<std::string> sorted_names() {
  std::vector<std::string> names;
  for (auto it = profile_table().begin(); it != profile_table().end(); ++it)
    names.push_back(it.key());
  std::sort(names.begin(), names.end());
  return names;
}

// Places markers of side m in a square of side s, inset by i, in the order of kCornerRoles. Each
// position is the marker's corner nearest the origin, so the far one is s - i - m. For size50 that
// is 50 - 3 - 17 = 30, giving (3,3), (30,3), (30,30), (3,30). The order of the IDs therefore
// decides which marker sits in which corner.
Json square_markers(const Json& ids, double s, double m, double i) {
  const double f = (s - i) - m;
  const double pos[4][2] = {{i, i}, {f, i}, {f, f}, {i, f}};
  Json markers = Json::array();
  // Fewer than four IDs give fewer markers, and IDs past the fourth are ignored.
  for (size_t k = 0; k < 4 && k < ids.size(); ++k)
    markers.push_back({{"id", pyvalue::to_int(ids[k])},
                       {"x_mm", pos[k][0]},
                       {"y_mm", pos[k][1]},
                       {"size_mm", m}});
  return markers;
}

}  // namespace

Json list_profiles() {
  Json out = Json::array();
  for (const auto& name : sorted_names()) out.push_back(profile_table().at(name));
  return out;
}

Json get_profile(const std::string& profile_name) {
  auto it = profile_table().find(profile_name);
  if (it == profile_table().end()) {
    std::string list;
    for (const auto& n : sorted_names()) list += (list.empty() ? "" : ", ") + n;
    throw ValueError("Unknown marker profile '" + profile_name + "'. Supported: " + list);
  }
  return *it;
}

// Scores each profile by how many of its own IDs were seen. IDs 11, 12 and 51 score 2 for size30,
// 1 for size50 and 0 for size100, so size30 wins. The set makes repeated detections of one ID
// count once.
std::optional<Json> detect_profile_by_ids(const std::vector<int64_t>& ids,
                                          const std::optional<std::string>& dictionary_name) {
  const std::set<int64_t> detected(ids.begin(), ids.end());
  std::optional<Json> best;
  int best_score = -1;
  for (const auto& profile : list_profiles()) {
    if (dictionary_name && !dictionary_name->empty() &&
        profile.at("dictionary").get<std::string>() != *dictionary_name)
      continue;
    std::set<int64_t> own;
    for (const auto& id : profile.at("ids")) own.insert(pyvalue::to_int(id));
    int score = 0;
    for (auto id : own) score += detected.count(id) ? 1 : 0;
    // The strict comparison keeps the earlier profile on a tie: IDs 11 and 101 score 1 each for
    // size30 and size100, and size100 is returned because it is visited first.
    if (score > best_score) {
      best = profile;
      best_score = score;
    }
  }
  // The score starts at -1, so even a profile without a match becomes best for a while. This check
  // turns that case, and the one where the dictionary filter removed every profile, into no
  // result.
  if (!best || best_score <= 0) return std::nullopt;
  return best;
}

Json build_metadata_from_profile(const std::string& profile_name) {
  const Json p = get_profile(profile_name);
  const double s = pyvalue::to_float(p.at("reference_square_mm"));
  const double m = pyvalue::to_float(p.at("marker_size_mm"));
  const double i = pyvalue::to_float(p.at("marker_inset_mm"));
  return Json{{"profile_name", p.at("name")},
              {"reference_square", {{"size_mm", s}}},
              {"aruco",
               {{"dictionary", p.at("dictionary")},
                {"markers", square_markers(p.at("ids"), s, m, i)},
                {"inset_mm", i}}}};
}

// In each row of corner_scale_ids the first ID is that role's corner_ids entry and the second its
// corner_redundant_ids entry, such as 221 and 225 for tl. Keep the three in step when editing.
const Json& bed_reference_markers_table() {
  static const Json table = Json::parse(R"({
    "dictionary": "DICT_4X4_250",
    "marker_size_mm": 18.0,
    "plate_size_mm": 50.0,
    "plate_marker_inset_mm": 4.0,
    "corner_plate_size_mm": 50.0,
    "corner_plate_marker_inset_mm": 4.0,
    "zero_plate_corner_ids": {"tl": 201, "tr": 202, "br": 203, "bl": 204},
    "corner_ids": {"tl": 221, "tr": 222, "br": 223, "bl": 224},
    "corner_redundant_ids": {"tl": 225, "tr": 226, "br": 227, "bl": 228},
    "corner_scale_ids": {"tl": [221, 225, 229, 233], "tr": [222, 226, 230, 234],
                         "br": [223, 227, 231, 235], "bl": [224, 228, 232, 236]}
  })");
  return table;
}

Json get_bed_reference_markers() { return get_bed_reference_markers_from(bed_reference_markers_table()); }

// Checks the table before building anything, so a caller gets a full layout or an exception. The
// three ID maps must be objects, and each role needs a board of exactly four IDs.
Json get_bed_reference_markers_from(const Json& table) {
  auto member = [&](const char* key) -> const Json* {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &*it;
  };
  const Json* zero = member("zero_plate_corner_ids");
  const Json* redundant = member("corner_redundant_ids");
  const Json* scale = member("corner_scale_ids");
  if (!zero || !zero->is_object())
    throw ValueError("BED_REFERENCE_MARKERS.zero_plate_corner_ids must be defined");
  if (!redundant || !redundant->is_object())
    throw ValueError("BED_REFERENCE_MARKERS.corner_redundant_ids must be defined");
  if (!scale || !scale->is_object())
    throw ValueError("BED_REFERENCE_MARKERS.corner_scale_ids must be defined");

  // Boards and zero_ids are filled in kCornerRoles order, and the output loop relies on that when
  // it pairs index r with a role name.
  std::vector<std::vector<int64_t>> boards;
  for (const char* role : kCornerRoles) {
    auto it = scale->find(role);
    if (it == scale->end() || !it->is_array() || it->size() != 4)
      throw ValueError(std::string("BED_REFERENCE_MARKERS.corner_scale_ids[") + role +
                       "] must contain exactly 4 IDs");
    std::vector<int64_t> board;
    for (const auto& v : *it) board.push_back(pyvalue::to_int(v));
    boards.push_back(board);
  }
  std::vector<int64_t> zero_ids;
  for (const char* role : kCornerRoles) {
    auto it = zero->find(role);
    if (it == zero->end()) throw KeyError(std::string("'") + role + "'");
    zero_ids.push_back(pyvalue::to_int(*it));
  }
  std::vector<int64_t> all = zero_ids;
  for (const auto& b : boards) all.insert(all.end(), b.begin(), b.end());
  // Four zero plate IDs and four boards of four make 20 values; a set smaller than the list means
  // that some ID occurs twice, which would leave its position ambiguous.
  if (std::set<int64_t>(all.begin(), all.end()).size() != all.size())
    throw ValueError("Marker IDs must be unique across zero plate and all corner marker boards");
  std::set<int64_t> profile_ids;
  for (const auto& row : list_profiles())
    if (row.contains("ids"))
      for (const auto& v : row.at("ids")) profile_ids.insert(pyvalue::to_int(v));
  // An ID shared with a card would let detect_profile_by_ids count a bed marker as evidence for
  // that card.
  for (auto id : all)
    if (profile_ids.count(id))
      throw ValueError("Marker IDs for bed reference markers must not overlap size marker IDs");

  const Json* dict = member("dictionary");
  if (!dict) throw KeyError("'dictionary'");
  // The default applies only when the key is absent; a zero given in the table is passed on.
  auto size = [&](const char* key, double def) {
    const Json* v = member(key);
    return v ? pyvalue::to_float(*v) : def;
  };
  Json out;
  out["dictionary"] = pyvalue::str(*dict);
  out["marker_size_mm"] = size("marker_size_mm", 18.0);
  out["plate_size_mm"] = size("plate_size_mm", 50.0);
  out["plate_marker_inset_mm"] = size("plate_marker_inset_mm", 4.0);
  out["corner_plate_size_mm"] = size("corner_plate_size_mm", 50.0);
  out["corner_plate_marker_inset_mm"] = size("corner_plate_marker_inset_mm", 4.0);
  Json zmap = Json::object(), cmap = Json::object(), rmap = Json::object(), smap = Json::object();
  for (int r = 0; r < 4; ++r) {
    zmap[kCornerRoles[r]] = zero_ids[r];
    // Main and redundant corner IDs are derived from the first two entries of each board, so they
    // agree with corner_scale_ids in the output.
    cmap[kCornerRoles[r]] = boards[r][0];
    rmap[kCornerRoles[r]] = boards[r][1];
    smap[kCornerRoles[r]] = boards[r];
  }
  out["zero_plate_corner_ids"] = zmap;
  out["corner_ids"] = cmap;
  out["corner_redundant_ids"] = rmap;
  out["corner_scale_ids"] = smap;
  return out;
}

Json build_bed_corner_scale_metadata() {
  return build_bed_corner_scale_metadata_from(get_bed_reference_markers());
}

// Every board starts again at its own origin, so the same four positions recur: with the shipped
// sizes the far one is 50 - 4 - 18 = 28. Distances between markers therefore mean something only
// within one scale group.
Json build_bed_corner_scale_metadata_from(const Json& layout) {
  // Absent, null and zero all fall back to the default here.
  auto size = [&](const char* key, double def) {
    auto it = layout.find(key);
    if (it == layout.end() || it->is_null()) return def;
    const double v = pyvalue::to_float(*it);
    return v == 0.0 ? def : v;
  };
  const std::string dictionary = pyvalue::str(layout.at("dictionary"));
  const double m = size("marker_size_mm", 18.0);
  const double s = size("corner_plate_size_mm", 50.0);
  const double i = size("corner_plate_marker_inset_mm", 4.0);
  Json scale_ids = Json::object();
  if (auto it = layout.find("corner_scale_ids"); it != layout.end() && pyvalue::truthy(*it))
    scale_ids = *it;
  Json markers = Json::array(), groups = Json::array();
  for (const char* role : kCornerRoles) {
    if (!scale_ids.is_object() || !scale_ids.contains(role)) continue;
    const Json& ids = scale_ids.at(role);
    // A role with a short or missing board is skipped without an error, so a hand-made layout can
    // yield fewer groups, or none.
    if (!ids.is_array() || ids.size() < 4) continue;
    Json board = square_markers(ids, s, m, i);
    Json group = Json::array();
    for (auto& mk : board) {
      group.push_back(mk.at("id"));
      // The same marker goes into the flat list with its position and into its group by ID only.
      // The shipped table gives 16 markers in four groups.
      markers.push_back(mk);
    }
    if (group.size() >= 2) groups.push_back(group);
  }
  return Json{{"profile_name", "bed_corner_scale"},
              {"reference_square", {{"size_mm", s}}},
              {"aruco",
               {{"dictionary", dictionary},
                {"markers", markers},
                {"inset_mm", i},
                {"scale_groups", groups}}}};
}

}  // namespace remnants
