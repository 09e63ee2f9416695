// The marker vocabulary: size profiles, the bed reference layout and the metadata built from them.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "utils/remnants/markers/marker_profiles.h"

using namespace remnants;

namespace {
// Only std::exception types are caught; anything else leaves the helper and fails the test by
// itself. A call that throws nothing yields the sentinel text, so a missing error shows as a
// readable mismatch.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}
std::optional<std::string> detected(std::vector<int64_t> ids, std::optional<std::string> dict = {}) {
  auto p = detect_profile_by_ids(ids, dict);
  return p ? std::optional<std::string>((*p)["name"]) : std::nullopt;
}
}  // namespace

TEST(Profiles, ListGetAndDetect) {
  const Json all = list_profiles();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["name"], "size100");
  // dump() pins key order and number form as well as values: the marker size is the integer 9
  // here, whereas the metadata built from this profile writes 9.0.
  EXPECT_EQ(all[1].dump(),
            R"({"name":"size30","label":"30x30 mm","reference_square_mm":30.0,"marker_size_mm":9,"marker_inset_mm":2.0,"dictionary":"DICT_4X4_250","ids":[11,12,13,14]})");
  EXPECT_EQ(all[2]["name"], "size50");
  EXPECT_EQ(get_profile("size50")["reference_square_mm"], 50.0);
  for (const char* bad : {"SIZE50", "size40"})
    EXPECT_EQ(message_of([&] { get_profile(bad); }),
              std::string("Unknown marker profile '") + bad + "'. Supported: size100, size30, size50");
  EXPECT_EQ(detected({51, 52, 7}), "size50");
  // One hit each for size30 and size50: the tie goes to size30, which stands earlier in the list.
  EXPECT_EQ(detected({11, 51}), "size30");
  EXPECT_EQ(detected({51, 51, 51}), "size50");
  EXPECT_EQ(detected({}), std::nullopt);
  EXPECT_EQ(detected({200}), std::nullopt);
  // The IDs alone would match size50, but a different dictionary rules the profile out.
  EXPECT_EQ(detected({51, 52}, "DICT_5X5_50"), std::nullopt);
  EXPECT_EQ(detected({51, 52}, ""), "size50");
}

TEST(Profiles, MetadataGoldens) {
  // Far-side positions are square minus inset minus marker, 30 - 2 - 9 = 19, and the markers run
  // round the square: (2, 2), (19, 2), (19, 19), (2, 19).
  EXPECT_EQ(build_metadata_from_profile("size30").dump(),
            R"({"profile_name":"size30","reference_square":{"size_mm":30.0},"aruco":{"dictionary":"DICT_4X4_250","markers":[)"
            R"({"id":11,"x_mm":2.0,"y_mm":2.0,"size_mm":9.0},{"id":12,"x_mm":19.0,"y_mm":2.0,"size_mm":9.0},)"
            R"({"id":13,"x_mm":19.0,"y_mm":19.0,"size_mm":9.0},{"id":14,"x_mm":2.0,"y_mm":19.0,"size_mm":9.0}],"inset_mm":2.0}})");
  EXPECT_EQ(build_metadata_from_profile("size100")["aruco"]["markers"][2].dump(),
            R"({"id":103,"x_mm":64.0,"y_mm":64.0,"size_mm":30.0})");
  EXPECT_EQ(message_of([] { build_metadata_from_profile("x"); }),
            "Unknown marker profile 'x'. Supported: size100, size30, size50");
}

TEST(BedLayout, ShippedTable) {
  EXPECT_EQ(get_bed_reference_markers().dump(),
            R"({"dictionary":"DICT_4X4_250","marker_size_mm":18.0,"plate_size_mm":50.0,"plate_marker_inset_mm":4.0,)"
            R"("corner_plate_size_mm":50.0,"corner_plate_marker_inset_mm":4.0,)"
            R"("zero_plate_corner_ids":{"tl":201,"tr":202,"br":203,"bl":204},)"
            R"("corner_ids":{"tl":221,"tr":222,"br":223,"bl":224},)"
            R"("corner_redundant_ids":{"tl":225,"tr":226,"br":227,"bl":228},)"
            R"("corner_scale_ids":{"tl":[221,225,229,233],"tr":[222,226,230,234],"br":[223,227,231,235],"bl":[224,228,232,236]}})");
}

TEST(BedLayout, ValidationMessages) {
  // A null value removes the key and any other value replaces it. The table is copied on each
  // call, so one case cannot disturb the next.
  auto with = [](const char* key, Json v) {
    Json t = bed_reference_markers_table();
    if (v.is_null()) t.erase(key);
    else t[key] = v;
    return t;
  };
  auto scale = [](const char* role, Json v) {
    Json t = bed_reference_markers_table();
    t["corner_scale_ids"][role] = v;
    return t;
  };
  const std::string count_tr = "BED_REFERENCE_MARKERS.corner_scale_ids[tr] must contain exactly 4 IDs";
  // Some rows break two rules at once to fix the order of the checks. With both tr and br
  // malformed, tr is reported; with 51 (a size50 ID) and 201 (a zero plate ID) in one group, the
  // duplicate is reported before the overlap with the size markers.
  struct Case {
    Json table;
    std::string message;
  } cases[] = {
      {with("zero_plate_corner_ids", nullptr), "BED_REFERENCE_MARKERS.zero_plate_corner_ids must be defined"},
      {with("corner_redundant_ids", 5), "BED_REFERENCE_MARKERS.corner_redundant_ids must be defined"},
      {with("corner_scale_ids", nullptr), "BED_REFERENCE_MARKERS.corner_scale_ids must be defined"},
      {scale("tr", {1, 2, 3}), count_tr},
      {scale("tr", {222, 226, 230, 234, 1}), count_tr},
      {scale("tr", 222), count_tr},
      {[&] { Json t = scale("tr", {1}); t["corner_scale_ids"]["br"] = 5; return t; }(), count_tr},
      {[] { Json t = bed_reference_markers_table(); t["corner_scale_ids"].erase("bl"); return t; }(),
       "BED_REFERENCE_MARKERS.corner_scale_ids[bl] must contain exactly 4 IDs"},
      {scale("tl", {201, 225, 229, 233}), "Marker IDs must be unique across zero plate and all corner marker boards"},
      {scale("tl", {51, 225, 229, 233}), "Marker IDs for bed reference markers must not overlap size marker IDs"},
      {[] { Json t = bed_reference_markers_table(); t["corner_scale_ids"]["tl"] = {51, 201, 229, 233}; return t; }(),
       "Marker IDs must be unique across zero plate and all corner marker boards"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { get_bed_reference_markers_from(c.table); }), c.message) << c.table.dump();

  Json t = bed_reference_markers_table();
  // A group may hold numeric strings; the result has them as integers.
  t["corner_scale_ids"]["tl"] = {"321", 325, 329, 333};
  // This value is overridden: corner_ids and corner_redundant_ids are taken from the first and
  // second entries of the scale group, so tl becomes 321 and 325.
  t["corner_ids"] = {{"tl", 1}};
  // A missing size falls back to 18.0, while the explicit zero set next is kept.
  t.erase("marker_size_mm");
  t["plate_size_mm"] = 0;
  const Json r = get_bed_reference_markers_from(t);
  EXPECT_EQ(r["corner_scale_ids"]["tl"], Json::array({321, 325, 329, 333}));
  EXPECT_EQ(r["corner_ids"]["tl"], 321);
  EXPECT_EQ(r["corner_redundant_ids"]["tl"], 325);
  EXPECT_EQ(r["marker_size_mm"], 18.0);
  EXPECT_EQ(r["plate_size_mm"], 0.0);
}

TEST(BedLayout, CornerScaleMetadata) {
  const Json m = build_bed_corner_scale_metadata();
  EXPECT_EQ(m["profile_name"], "bed_corner_scale");
  EXPECT_EQ(m["reference_square"].dump(), R"({"size_mm":50.0})");
  EXPECT_EQ(m["aruco"]["inset_mm"], 4.0);
  EXPECT_EQ(m["aruco"]["scale_groups"].dump(),
            "[[221,225,229,233],[222,226,230,234],[223,227,231,235],[224,228,232,236]]");
  ASSERT_EQ(m["aruco"]["markers"].size(), 16u);
  // Index 4 opens the second group, as each corner contributes four markers. Its coordinates start
  // again at the 4 mm inset, so they are local to the corner's own plate rather than to the bed.
  EXPECT_EQ(m["aruco"]["markers"][4].dump(), R"({"id":222,"x_mm":4.0,"y_mm":4.0,"size_mm":18.0})");
  // Far corner of the plate: 50 - 4 - 18 = 28.
  EXPECT_EQ(m["aruco"]["markers"][2].dump(), R"({"id":229,"x_mm":28.0,"y_mm":28.0,"size_mm":18.0})");
  Json layout = get_bed_reference_markers();
  // A zero inset is not taken literally here: the metadata comes out with 4.0.
  layout["corner_plate_marker_inset_mm"] = 0.0;
  EXPECT_EQ(build_bed_corner_scale_metadata_from(layout)["aruco"]["inset_mm"], 4.0);
}
