// Object detection of the auto-engrave workflow: the marker board layout, the selection of a
// rectangle, and the detect-objects operation on a synthetic 4 px/mm bed photo.
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/autoengrave/bed_photo.h"
#include "utils/remnants/markers/marker_profiles.h"
#include "views/NestApiView/autoengrave/autoengrave_objects.h"
#include "views/NestApiView/autoengrave/session_fixture.h"
#include "views/NestApiView/autoengrave/autoengrave_session.h"

using namespace views::NestApiView::autoengrave;
using ::testing::StartsWith;

// ---------------------------------------------------------------- marker board layout

TEST(AutoengraveBoardLayout, BuiltInPlatesBoardsAndProfiles) {
  // The empty session adds nothing, so this layout comes from the bed markers and the profiles
  // alone.
  const auto layout = autoengrave_marker_board_layout(remnants::get_bed_reference_markers(),
                                                      remnants::list_profiles(), Json::object());
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->size(), 32u);
  // Positions are the marker's near corner on its own plate, not its centre: 50 - 18 - 4 = 28 mm
  // for the far side.
  EXPECT_EQ(layout->at(203), Json::parse(R"({"id": 203, "marker_x_mm": 28.0, "marker_y_mm": 28.0,
                                             "marker_size_mm": 18.0, "plate_size_mm": 50.0})"));
  // The IDs of a board go clockwise from the top left. The far coordinate is the plate size less
  // the marker and the margin: 30 - 9 - 2 = 19, 50 - 17 - 3 = 30 and 100 - 30 - 6 = 64.
  const struct {
    int64_t id;
    double x, y, marker, plate;
  } rows[] = {{221, 4, 4, 18, 50},  {225, 28, 4, 18, 50}, {229, 28, 28, 18, 50}, {233, 4, 28, 18, 50},
              {236, 4, 28, 18, 50}, {11, 2, 2, 9, 30},    {12, 19, 2, 9, 30},    {13, 19, 19, 9, 30},
              {14, 2, 19, 9, 30},   {52, 30, 3, 17, 50},  {54, 3, 30, 17, 50},   {102, 64, 6, 30, 100},
              {103, 64, 64, 30, 100}};
  for (const auto& r : rows) {
    const Json& e = layout->at(r.id);
    EXPECT_EQ(e["marker_x_mm"], r.x) << r.id;
    EXPECT_EQ(e["marker_y_mm"], r.y) << r.id;
    EXPECT_EQ(e["marker_size_mm"], r.marker) << r.id;
    EXPECT_EQ(e["plate_size_mm"], r.plate) << r.id;
  }
}

TEST(AutoengraveBoardLayout, SessionMetadataAndOddConfigurations) {
  // Marker 12 is already in the built-in layout, here with another y. Marker 7 is new and gives
  // its ID as text. The last three entries have a non-numeric ID, no ID, or are no object.
  const Json session = Json::parse(R"({"marker_metadata": {"reference_square": {"size_mm": 30},
      "aruco": {"markers": [{"id": 12, "x_mm": 2, "y_mm": 19, "size_mm": 9},
                            {"id": "7", "x_mm": null, "marker_x_mm": 5, "size_mm": 4, "plate_size_mm": 44},
                            {"id": "abc", "x_mm": 1}, {"x_mm": 1}, 5]}}})");
  auto layout = autoengrave_marker_board_layout(remnants::get_bed_reference_markers(), remnants::list_profiles(),
                                                session);
  ASSERT_TRUE(layout);
  // One more than the built-in 32: marker 7 is added, marker 12 replaces its built-in entry, and
  // the three unusable entries are passed over.
  EXPECT_EQ(layout->size(), 33u);
  // Comparing the text also fixes the key order and the number types. The original keys stay as
  // given, and the derived ones follow as floating-point values. The plate size 30 comes from the
  // reference square, as the marker has none of its own.
  EXPECT_EQ(layout->at(12).dump(),
            R"({"id":12,"x_mm":2,"y_mm":19,"size_mm":9,"marker_x_mm":2.0,"marker_y_mm":19.0,"marker_size_mm":9.0,"plate_size_mm":30.0})");
  EXPECT_EQ(layout->at(7)["marker_x_mm"], 0.0);  // "x_mm" is present, so "marker_x_mm" is not read
  // The marker's own plate size takes precedence over the reference square's 30 mm.
  EXPECT_EQ(layout->at(7)["plate_size_mm"], 44.0);

  // A zero plate without "br", a board given as text, a profile without size: fewer entries.
  const Json bed = {{"zero_plate_corner_ids", {{"tl", 1}, {"tr", 2}, {"bl", "x"}}},
                    {"corner_scale_ids", {{"tl", "221"}, {"tr", {5, 6, 7, 8, 9}}}}};
  // Either size being zero drops the whole profile, so neither 60 nor 61 appears below.
  const Json profiles = Json::parse(R"([{"reference_square_mm": 0, "marker_size_mm": 9, "ids": [60]},
                                        {"reference_square_mm": 30, "marker_size_mm": 0, "ids": [61]}])");
  layout = autoengrave_marker_board_layout(bed, profiles, Json::object());
  ASSERT_TRUE(layout);
  std::vector<int64_t> ids;
  for (const auto& [id, e] : *layout) ids.push_back(id);
  // Roles of the zero plate stand alone, so 1 and 2 survive without br and with an unreadable bl.
  // A board has four places, so the fifth ID, 9, is left out. The text "221" is not taken as a
  // list of one.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 5, 6, 7, 8}));
  // With nothing to lay out the result is no layout at all, not an empty one, so callers have to
  // test it before use.
  EXPECT_FALSE(autoengrave_marker_board_layout(Json::object(), Json::array(), Json::object()));

  // Not passed over: a profile ID or a metadata size that is no number.
  EXPECT_ANY_THROW(autoengrave_marker_board_layout(
      Json::object(), Json::parse(R"([{"reference_square_mm": 30, "marker_size_mm": 9, "ids": ["x"]}])"),
      Json::object()));
  // A metadata ID that is no number is skipped, but a position that is no number throws.
  EXPECT_ANY_THROW(autoengrave_marker_board_layout(
      Json::object(), Json::array(), Json::parse(R"({"marker_metadata": {"aruco": {"markers": [{"id": 1, "x_mm": "w"}]}}})")));
}

// ---------------------------------------------------------------- selection

TEST(AutoengraveSelection, RectangleValues) {
  // The seed is the rectangle's centre times (size - 1), with ties going to the even number: for
  // 998 x 100 px, 0.5 x 997 = 498.5 gives 498 and 0.5 x 99 = 49.5 gives 50. The radius is 12% of
  // the shorter side, kept within 6 to 20: 100 px gives 12, 40 px gives 6. The smallest area is 2%
  // of the rectangle but at least 150: 998 x 100 gives 1996, while 100 x 40 would give only 80.
  const struct {
    const char* rect;
    int w, h;
    int64_t sx, sy, radius, min_area;
    std::array<double, 4> px;
  } rows[] = {
      {R"({"x": 0.2, "y": 0.3, "w": 0.1, "h": 0.05})", 1000, 800, 250, 260, 6, 150, {200, 240, 100, 40}},
      {R"({"x": 0.1, "y": 0.1, "w": 0.5, "h": 0.5})", 2000, 1500, 700, 525, 20, 15000, {200, 150, 1000, 750}},
      {R"({"x": 0, "w": 1, "h": 1})", 998, 100, 498, 50, 12, 1996, {0, 0, 998, 100}},
      {R"({})", 1000, 800, 5, 4, 6, 150, {0, 0, 10, 8}},
      {R"({"x": -0.5, "w": 2, "h": 0.5})", 1000, 800, 500, 200, 20, 8000, {0, 0, 1000, 400}},
      {R"({"x": 1.0, "y": "0.25", "h": null})", 1000, 800, 1004, 204, 6, 150, {1000, 200, 10, 8}},
  };
  for (const auto& r : rows) {
    // The rows also cover odd input. An absent or null width or height becomes 1% of the picture,
    // a negative x becomes 0 and a width above 1 becomes 1. The seed is not clipped to the
    // picture: x = 1.0 in a 1000 px wide photo gives 1004.
    const ObjectSelection s = rect_selection(Json::parse(r.rect), r.w, r.h);
    EXPECT_EQ(s.seed_x, r.sx) << r.rect;
    EXPECT_EQ(s.seed_y, r.sy) << r.rect;
    EXPECT_EQ(s.seed_radius_px, r.radius) << r.rect;
    EXPECT_EQ(s.min_component_area_px, r.min_area) << r.rect;
    // Has to stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(s.seed_rect_px);
    EXPECT_EQ(*s.seed_rect_px, r.px) << r.rect;
  }
  // Text that is no number and a list both throw; the operation reports such a rectangle as
  // "Invalid rect format."
  EXPECT_ANY_THROW(rect_selection(Json::parse(R"({"x": "abc"})"), 100, 100));
  EXPECT_ANY_THROW(rect_selection(Json::parse(R"({"w": [1]})"), 100, 100));
}

// ---------------------------------------------------------------- the operation

namespace {

// The same list draws the photo and supplies the expected positions, so the two cannot drift
// apart.
const std::vector<ae_photo::Block>& kBlocks = ae_photo::four_blocks();

cv::Mat objects_photo() { return ae_photo::render(300, 200, kBlocks); }

struct Session : ae_session_fixture::SessionFolder {
  Session() : SessionFolder("ae_objects_", true) {}
};

// The photo has 4 px/mm, so one pixel is 0.25 mm. The origin is the photo's top left corner, which
// lets the results be compared directly with the block positions.
const Json kQuarter = Json::parse("[[0.25, 0, 0], [0, 0.25, 0], [0, 0, 1]]");

// Writes the photo and returns a record as marker detection would leave it, so these tests do not
// depend on that step. Nothing is saved here: the caller may alter the record and then has to seed
// it.
Json photo_session(const Session& s) {
  // Rendered once and shared by all tests; each session writes its own copy to disk.
  static const cv::Mat photo = objects_photo();
  cv::imwrite((s.dir / "photo.png").string(), photo);
  return Json{{"photo_path", (s.dir / "photo.png").string()},
              {"h_img_to_mm", kQuarter},
              {"marker_metadata", remnants::build_metadata_from_profile("size50")}};
}

}  // namespace

TEST(AutoengraveDetectObjects, RefusalsInCheckOrderSaveNothing) {
  Session s;
  // Gives an empty string when the reply has no error, so an unexpected success fails the
  // comparison instead of throwing.
  const auto err = [&](const Json& body) { return autoengrave_detect_objects(body, s.dir).body.value("error", ""); };
  // Each of the first three requests has more than one thing wrong, and the message shows which
  // check comes first: photo present, photo readable, mapping present, and only then the
  // rectangle.
  EXPECT_EQ(err(Json{{"rect", {{"x", "abc"}}}}), "Upload a photo first.");
  std::ofstream(s.dir / "photo.jpg") << "JPEG?";
  s.seed({{"photo_path", (s.dir / "photo.jpg").string()}, {"h_img_to_mm", {{"x"}}}});
  EXPECT_EQ(err(nullptr), "Could not read uploaded photo.");
  const Json good = photo_session(s);
  Json no_h = good;
  no_h.erase("h_img_to_mm");
  s.seed(no_h);
  EXPECT_EQ(err(Json{{"rect", {{"x", "abc"}}}}), "Run marker detection first.");
  s.seed(good);
  // A rect that is no object, or a seed with a null coordinate, counts as not given. An empty rect
  // object is valid and uses the defaults, which is how the later rows get as far as the mask and
  // detection steps.
  const struct {
    const char* body;
    const char* error;
  } rows[] = {
      {R"({"rect": {"x": "abc"}})", "Invalid rect format."},
      {R"({"rect": [0, 0, 10, 10]})", "rect or seed_x/seed_y are required."},
      {R"({"seed_x": 5, "seed_y": null})", "rect or seed_x/seed_y are required."},
      {R"({"rect": {}, "pre_blur_ksize": "x"})", "Mask preparation failed: invalid literal for int() with base 10: 'x'"},
      {R"({"seed_x": 0, "seed_y": 0, "color_distance_threshold": "far"})",
       "Mask preparation failed: could not convert string to float: 'far'"},
      {R"({"rect": {}, "area_ratio_tolerance": "big"})",
       "Object detection failed: could not convert string to float: 'big'"},
  };
  for (const auto& r : rows) {
    const Reply rep = autoengrave_detect_objects(Json::parse(r.body), s.dir);
    EXPECT_EQ(rep.status, 400) << r.body;
    EXPECT_EQ(rep.body, Json({{"error", r.error}})) << r.body;
  }
  // Seed coordinates are converted outside the steps that turn failures into replies, so text here
  // reaches the caller as an exception.
  EXPECT_ANY_THROW(autoengrave_detect_objects(Json::parse(R"({"seed_x": "left", "seed_y": 1})"), s.dir));
  Json bad_h = good;
  // A 2 x 2 matrix passes the check that a mapping is present and lets the mask be made. It fails
  // only when the objects are measured.
  bad_h["h_img_to_mm"] = Json::parse("[[1, 0], [0, 1]]");
  s.seed(bad_h);
  EXPECT_THAT(err(Json{{"seed_x", 200}, {"seed_y", 160}}), StartsWith("Object detection failed: "));
  // The mask file stays on disk, but the session record is untouched, so a failed run does not
  // refer to its own leftovers.
  EXPECT_EQ(s.record(), bad_h);
  EXPECT_TRUE(fs::exists(s.dir / "mask.png"));  // the mask step had run
}

TEST(AutoengraveDetectObjects, RectangleFindsEveryBlock) {
  Session s;
  s.seed(photo_session(s));
  // On the 300 x 200 mm bed the rectangle spans x 27 to 75 mm and y 28 to 52 mm, which is just the
  // block at (50, 40). The other three have to be found by their likeness to it.
  const Reply r =
      autoengrave_detect_objects(Json::parse(R"({"rect": {"x": 0.09, "y": 0.14, "w": 0.16, "h": 0.12}})"), s.dir);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rec = s.record();
  ASSERT_EQ(rec["instances"].size(), 4u) << rec["instances"];
  EXPECT_EQ(r.body["instances"], rec["instances"]);
  EXPECT_EQ(rec["mask_path"], (s.dir / "mask.png").string());
  EXPECT_EQ(r.body["h_img_to_mm"], Json::parse("[[0.25, 0.0, 0.0], [0.0, 0.25, 0.0], [0.0, 0.0, 1.0]]"));
  EXPECT_THAT(r.body["mask_data_url"].get<std::string>(), StartsWith("data:image/png;base64,"));
  EXPECT_THAT(r.body["photo_data_url"].get<std::string>(), StartsWith("data:image/png;base64,"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec["instances"][0].items()) keys.push_back(k);
  // Compares the key order too, as it is part of what gets written to the session file.
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "centroid_mm", "angle_deg", "bbox_mm", "contour_px", "area_mm2",
                                            "accepted"}));
  // Sorted by y then x: (50, 40), (230, 50), (50, 150), (140, 160).
  for (size_t i = 0; i < 4; ++i) {
    // Matching instance i with block i works only while the block list is itself ordered by y,
    // then x. A new block has to be inserted at its sorted place.
    const Json& inst = rec["instances"][i];
    EXPECT_EQ(inst["index"], int(i));
    EXPECT_NEAR(inst["centroid_mm"][0].get<double>(), kBlocks[i].cx, 1.0) << inst["centroid_mm"];
    EXPECT_NEAR(inst["centroid_mm"][1].get<double>(), kBlocks[i].cy, 1.0) << inst["centroid_mm"];
    // Allows 5% of the 800 mm2, since the area is measured from pixel contours.
    EXPECT_NEAR(inst["area_mm2"].get<double>(), 800.0, 40.0);
    EXPECT_TRUE(inst["accepted"].get<bool>());
    // A plain block has no front: its angle is known up to a half turn.
    const double turn = std::fmod(inst["angle_deg"].get<double>() - kBlocks[i].angle_deg + 720.0, 180.0);
    // The difference wraps at 180 degrees: a turn of 179.5 is only 0.5 away. Adding 720 before the
    // remainder keeps the value from going negative.
    EXPECT_LT(std::min(turn, 180.0 - turn), 1.0) << inst["angle_deg"];
  }
  // The plates are blanked out of the mask: no marker is left as an object.
  EXPECT_FALSE(fs::is_empty(s.dir / "debug"));
  EXPECT_TRUE(fs::exists(s.dir / "mask_summary.json"));
}

TEST(AutoengraveDetectObjects, SeedPointAndAnEmptyMask) {
  Session s;
  s.seed(photo_session(s));
  // The seed (920, 200) px is (230, 50) mm, the centre of the second block. A radius of zero is
  // accepted and still finds all four.
  Reply r = autoengrave_detect_objects(Json::parse(R"({"seed_x": 920, "seed_y": 200, "seed_radius_px": 0})"), s.dir);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["instances"].size(), 4u);
  // The photo has only 1200 x 800 = 960000 pixels, so no component can reach this area and the
  // mask ends up empty.
  r = autoengrave_detect_objects(Json::parse(R"({"seed_x": 920, "seed_y": 200, "min_component_area_px": 100000000})"),
                                 s.dir);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["instances"], Json::array());
  // Finding nothing is a success and is saved: the empty list replaces the four instances of the
  // run before.
  EXPECT_EQ(s.record()["instances"], Json::array());
}
