// Marker detection of the auto-engrave workflow: the frame matrix, the zero-plate frame, the
// bed marker roles and scale, the overlay, and the detect-markers operation on synthetic photos.
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "utils/remnants/calibration/camera_calibration.h"
#include "utils/remnants/marker_fixtures.h"
#include "utils/remnants/markers/marker_profiles.h"
#include "views/NestApiView/autoengrave/autoengrave_markers.h"
#include "views/NestApiView/autoengrave/session_fixture.h"
#include "views/NestApiView/autoengrave/autoengrave_session.h"

using namespace views::NestApiView::autoengrave;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Multiplies in homogeneous coordinates and divides by the third component, so the helper also
// holds for a perspective homography, not just for the affine matrices whose last row is 0, 0, 1.
cv::Point2d apply(const cv::Matx33d& m, cv::Point2d p) {
  const cv::Vec3d r = m * cv::Vec3d(p.x, p.y, 1.0);
  return {r[0] / r[2], r[1] / r[2]};
}

// The default tolerance suits mappings worked out by plain arithmetic. Tests that measure a
// rendered photo pass 0.5 or 1.0 instead, since marker corners are found only to a fraction of a
// pixel.
void expect_near(cv::Point2d a, cv::Point2d b, double tol = 1e-9) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
}

// Builds a detection in the shape that known_markers returns, so the frame and overlay functions
// can be fed without running a detector.
Json det(int id, double x, double y) { return Json{{"id", id}, {"center", {x, y}}}; }

const Json kZeroIds = {{"tl", 201}, {"tr", 202}, {"br", 203}, {"bl", 204}};

}  // namespace

// ---------------------------------------------------------------- frame matrix

TEST(AutoengraveFrame, MatrixAndMappedPoints) {
  // The axes (2, 0) and (0, -3) count only by direction: 20 px to the right gives 20 x 0.5 = 10
  // mm, not 20. The second row is the y axis negated, so with an axis pointing up the photo the
  // millimetre Y grows downwards: the point 20 px above the origin gets -10.
  auto h = _autoengrave_h_img_to_mm_from_frame({100, 50}, {2, 0}, {0, -3}, 0.5);
  ASSERT_TRUE(h);
  EXPECT_EQ(matrix_rows(*h), Json::parse("[[0.5, 0.0, -50.0], [-0.0, 0.5, -25.0], [0.0, 0.0, 1.0]]"));
  expect_near(apply(*h, {100, 50}), {0, 0});
  expect_near(apply(*h, {120, 50}), {10, 0});
  expect_near(apply(*h, {100, 30}), {0, -10});
  expect_near(apply(*h, {100, 70}), {0, 10});

  // Shows the lenient input: a third origin value is ignored, and numbers may come as text. The
  // axes normalise to (0.6, 0.8) and (0.8, -0.6). With scale 2 the first row is (1.2, 1.6) with
  // offset -(1.2 x 10 + 1.6 x 20) = -44, and the second is (-1.6, 1.2) with offset 16 - 24 = -8.
  h = _autoengrave_h_img_to_mm_from_frame({10, 20, 99}, {3, 4}, {"4", -3}, "2.0");
  ASSERT_TRUE(h);
  const double want[9] = {1.2, 1.6, -44.0, -1.6, 1.2, -8.0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR((*h)(i / 3, i % 3), want[i], 1e-12);
  expect_near(apply(*h, {13, 24}), {10, 0}, 1e-12);
  expect_near(apply(*h, {14, 17}), {0, -10}, 1e-12);

  // Parallel axes still give a (singular) matrix.
  EXPECT_TRUE(_autoengrave_h_img_to_mm_from_frame({0, 0}, {1, 0}, {-1, 0}, 1.0));
  // Just above the smallest scale: 2e-9 passes here, while 1e-9 is refused in the next test.
  EXPECT_TRUE(_autoengrave_h_img_to_mm_from_frame({0, 0}, {1, 0}, {0, 1}, 2e-9));
  EXPECT_TRUE(_autoengrave_h_img_to_mm_from_frame({"12.5", 0}, {1, 0}, {0, 1}, 1.0));
}

TEST(AutoengraveFrame, RefusedFrames) {
  // Each row spoils one argument and leaves the other three usable, so a refusal can be traced to
  // that argument. The scale must exceed 1e-9, an axis needs a usable length (1e-10 is too short),
  // and a boolean does not pass as a number although numeric text does.
  const struct {
    Json origin, xu, yu, s;
  } rows[] = {
      {{0, 0}, {1, 0}, {0, 1}, 1e-9},      {{0, 0}, {1, 0}, {0, 1}, 0},
      {{0, 0}, {1, 0}, {0, 1}, -1},        {{0, 0}, {0, 0}, {0, 1}, 1},
      {{0, 0}, {1, 0}, {1e-10, 0}, 1},     {{5}, {1, 0}, {0, 1}, 1},
      {nullptr, {1, 0}, {0, 1}, 1},        {"0,0", {1, 0}, {0, 1}, 1},
      {{0, 0}, {1, 0}, {0, 1}, "abc"},     {{"x", 0}, {1, 0}, {0, 1}, 1},
      {{0, 0}, {true, 0}, {0, 1}, 1},      {{0, 0}, {1, 0}, Json::object(), 1},
  };
  for (const auto& r : rows)
    EXPECT_FALSE(_autoengrave_h_img_to_mm_from_frame(r.origin, r.xu, r.yu, r.s))
        << r.origin << r.xu << r.yu << r.s;

  // A complete reference as the baseline; the cases below change one thing each.
  const Json ref = {{"axis_from_corner_markers", true}, {"origin_px", {100, 50}},
                    {"x_axis_unit", {1, 0}}, {"y_axis_unit", {0, -1}}};
  EXPECT_TRUE(_autoengrave_h_img_to_mm_from_bed_reference(ref, 0.5));
  Json off = ref;
  // The flag decides by itself: with it off there is no mapping, even though the origin and both
  // axes are still usable.
  off["axis_from_corner_markers"] = false;
  EXPECT_FALSE(_autoengrave_h_img_to_mm_from_bed_reference(off, 0.5));
  Json no_origin = ref;
  no_origin["origin_px"] = nullptr;
  EXPECT_FALSE(_autoengrave_h_img_to_mm_from_bed_reference(no_origin, 0.5));
  // The function takes the bare reference object. The session stores it one level deeper, under
  // bed_reference inside bed_reference, so a caller has to unwrap it first; passing the wrapper
  // gives no mapping rather than an error.
  EXPECT_FALSE(_autoengrave_h_img_to_mm_from_bed_reference(Json::array({ref}), 0.5));
  EXPECT_FALSE(_autoengrave_h_img_to_mm_from_bed_reference(Json{{"bed_reference", ref}}, 0.5));
}

// ---------------------------------------------------------------- zero-plate frame

TEST(AutoengraveZeroPlate, FrameFromFourCentres) {
  // An empty profile selects the default plate size and marker inset.
  const Json profile = Json::object();
  // The origin is the mean of the four centres, here (150, 150). The centres of the default plate
  // lie 24 mm apart (50 mm less an inset of 13 mm on both sides) and 100 px in the picture, hence
  // 24 / 100 = 0.24 mm per pixel. The y axis runs from bl to tl, so it points up.
  Json f = _autoengrave_zero_plate_frame(
      {det(201, 100, 100), det(202, 200, 100), det(203, 200, 200), det(204, 100, 200)}, kZeroIds, {400, 300},
      profile);
  EXPECT_EQ(f, Json::parse(R"({"origin_px": [150.0, 150.0], "x_axis_unit": [1.0, 0.0],
                               "y_axis_unit": [0.0, -1.0], "mm_per_px": 0.24})"));
  f = _autoengrave_zero_plate_frame(
      {det(201, 100, 100), det(202, 220, 100), det(203, 220, 200), det(204, 100, 200)}, kZeroIds, {400, 300},
      profile);
  // Unequal sides are reduced to one length: 120, 100, 120 and 100 px give 110 px, so a single
  // scale serves both directions.
  EXPECT_DOUBLE_EQ(f["mm_per_px"].get<double>(), 24.0 / 110.0);
  EXPECT_EQ(f["origin_px"], Json::array({160.0, 150.0}));

  // Two "tl" markers 50 px from the image centre (150, 150): the earlier one; a farther one loses.
  const Json a = det(201, 120, 110), b = det(201, 110, 120);
  const Json rest[3] = {det(202, 220, 110), det(203, 220, 210), det(204, 120, 210)};
  // The origin reveals which tl marker was taken. With b the mean is ((110 + 220 + 220 + 120) / 4,
  // (120 + 110 + 210 + 210) / 4) = (167.5, 162.5); with a it is (170, 160). Swapping the first two
  // detections must therefore swap the result.
  EXPECT_EQ(_autoengrave_zero_plate_frame({b, a, rest[0], rest[1], rest[2]}, kZeroIds, {300, 300}, profile)["origin_px"],
            Json::array({167.5, 162.5}));
  EXPECT_EQ(_autoengrave_zero_plate_frame({a, b, rest[0], rest[1], rest[2]}, kZeroIds, {300, 300}, profile)["origin_px"],
            Json::array({170.0, 160.0}));
  // Here the far marker at (10, 10) comes first in the list, so distance to the image centre has
  // to outrank list order.
  EXPECT_EQ(_autoengrave_zero_plate_frame({det(201, 10, 10), a, rest[0], rest[1], rest[2]}, kZeroIds, {300, 300},
                                          profile)["origin_px"],
            Json::array({170.0, 160.0}));
}

TEST(AutoengraveZeroPlate, MissingRolesAndImplausibleGeometry) {
  const Json four = {det(201, 100, 100), det(202, 200, 100), det(203, 200, 200), det(204, 100, 200)};
  // All four roles are required. A role without an ID, an ID map that is no object and a null
  // detection list each give a null frame instead of an exception.
  Json no_br = kZeroIds;
  no_br.erase("br");
  EXPECT_TRUE(_autoengrave_zero_plate_frame(four, no_br, {400, 300}, Json::object()).is_null());
  EXPECT_TRUE(_autoengrave_zero_plate_frame(four, Json::array(), {400, 300}, Json::object()).is_null());
  EXPECT_TRUE(_autoengrave_zero_plate_frame(nullptr, kZeroIds, {400, 300}, Json::object()).is_null());
  // Unusable centres and a missing id are skipped.
  Json bad = {Json{{"id", 201}}, Json{{"id", 201}, {"center", {5}}}, Json{{"id", 201}, {"center", "x"}},
              Json{{"center", {100, 100}}}, det(202, 200, 100), det(203, 200, 200), det(204, 100, 200)};
  // Only tl is left without a usable entry. The detection without an ID sits exactly where tl
  // belongs, so accepting it would complete the square and produce a frame.
  EXPECT_TRUE(_autoengrave_zero_plate_frame(bad, kZeroIds, {400, 300}, Json::object()).is_null());
  // The y axis (bl -> tl) along (-0.8, -0.6) against x (1, 0): |cos| 0.8 refused; 0.6 passes.
  EXPECT_TRUE(_autoengrave_zero_plate_frame(
                  {det(201, 100, 100), det(202, 200, 100), det(203, 280, 160), det(204, 180, 160)}, kZeroIds,
                  {400, 300}, Json::object())
                  .is_null());
  EXPECT_TRUE(_autoengrave_zero_plate_frame(
                  {det(201, 100, 100), det(202, 200, 100), det(203, 260, 180), det(204, 160, 180)}, kZeroIds,
                  {400, 300}, Json::object())
                  .is_object());
  // Profile values: a zero inset takes the default; a 40 mm plate spans 14 mm; 26 mm none.
  EXPECT_DOUBLE_EQ(_autoengrave_zero_plate_frame(four, kZeroIds, {400, 300},
                                                 {{"plate_marker_inset_mm", 0}})["mm_per_px"].get<double>(),
                   0.24);
  // The inset stays at its default: 40 - 2 x 13 = 14 mm over 100 px gives 0.14.
  EXPECT_DOUBLE_EQ(
      _autoengrave_zero_plate_frame(four, kZeroIds, {400, 300}, {{"plate_size_mm", 40}})["mm_per_px"].get<double>(),
      0.14);
  // 26 - 2 x 13 leaves no distance between the centres, so no scale can be formed.
  EXPECT_TRUE(_autoengrave_zero_plate_frame(four, kZeroIds, {400, 300}, {{"plate_size_mm", 26}}).is_null());
  // An ID that is present but not numeric throws, unlike an absent ID, which is skipped. Callers
  // cannot rely on a null frame for this input.
  EXPECT_THROW(_autoengrave_zero_plate_frame({det(201, 1, 1), Json{{"id", "abc"}}}, kZeroIds, {400, 300}, Json::object()),
               std::exception);
}

// ---------------------------------------------------------------- roles and scale

TEST(AutoengraveMarkerRoles, CandidatesKnownIdsAndScale) {
  // Works on a copy of the built-in profile and damages its entries one by one, so the roles that
  // were left alone keep their built-in IDs.
  Json profile = remnants::get_bed_reference_markers();
  profile["corner_scale_ids"]["tr"] = Json::array();
  profile["corner_scale_ids"]["br"] = "x";
  profile["corner_scale_ids"]["bl"] = {221, 900};  // also a "tl" candidate
  profile.erase("zero_plate_corner_ids");
  const BedMarkerRoles roles = bed_marker_roles(profile);
  // An empty list and a value that is no list both fall back to the single corner ID of that role.
  EXPECT_EQ(roles.role_candidate_ids("tr"), std::vector<int64_t>{222});
  EXPECT_EQ(roles.role_candidate_ids("br"), std::vector<int64_t>{223});
  // An ID listed under two roles belongs to the earlier one: 221 stays tl, and bl keeps only 900
  // for itself.
  EXPECT_EQ(roles.marker_role(221), "tl");
  EXPECT_EQ(roles.marker_role(900), "bl");
  EXPECT_FALSE(roles.marker_role(201));
  // Without zero plate IDs the corner IDs stand in.
  EXPECT_EQ(roles.zero_plate_role_ids, profile["corner_ids"]);
  // 224 remains known although the bl list no longer names it, because the corner IDs, standing in
  // for the zero plate, are part of the set as well.
  EXPECT_EQ(roles.known_ids(), (std::set<int64_t>{221, 222, 223, 224, 225, 229, 233, 900}));
  // The corner IDs have no fallback: a profile without them raises KeyError instead of yielding
  // empty roles.
  EXPECT_THROW(bed_marker_roles(Json{{"corner_scale_ids", {}}}), KeyError);

  // A known marker seen twice gives two entries and eight sides; other IDs count for nothing.
  const BedMarkerRoles bed = bed_marker_roles(remnants::get_bed_reference_markers());
  const remnants::Quad q20 = {{0, 0}, {20, 0}, {20, 20}, {0, 20}}, q40 = {{100, 0}, {140, 0}, {140, 40}, {100, 40}};
  remnants::MarkerDetections m;
  // The quads and IDs pair up by index. Marker 51 is not a bed marker; if its 40 px sides were
  // counted, there would be eight sides of each length, the median would be 30 px and the scale
  // 0.6 instead of 0.9.
  m.corners = {q20, q40, q20, q40};
  m.ids = {201, 51, 201, 202};
  const KnownMarkers k = known_markers(m, bed);
  EXPECT_EQ(k.detections, Json::parse(R"([{"id": 201, "center": [10.0, 10.0]}, {"id": 201, "center": [10.0, 10.0]},
                                           {"id": 202, "center": [120.0, 20.0]}])"));
  EXPECT_DOUBLE_EQ(k.mm_per_px, 18.0 / 20.0);  // median of 8 x 20 and 4 x 40
  // With no known marker there is no side to measure, and the scale is a fixed 0.1 rather than
  // zero or an error.
  EXPECT_DOUBLE_EQ(known_markers({}, bed).mm_per_px, 0.1);
}

// ---------------------------------------------------------------- overlay

TEST(AutoengraveOverlay, AxesFromReferenceOrMapping) {
  const cv::Mat photo(300, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  const BedMarkerRoles roles = bed_marker_roles(remnants::get_bed_reference_markers());
  // Takes x before y, while cv::Mat::at wants the row first. The swap is done here so the probes
  // below read as picture coordinates.
  const auto px = [](const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x); };
  // OpenCV stores pixels as blue, green, red, so red is the last component. The other colours
  // below follow the same order.
  const cv::Vec3b red(0, 0, 255);
  // Puts the mapping's origin at (300, 200), far from the reference origin at (100, 100), so a
  // probe near either point tells which source the axes were drawn from.
  const auto h = _autoengrave_h_img_to_mm_from_frame({300, 200}, {1, 0}, {0, -1}, 0.5);

  // Reference axes at (100, 100); the zero-plate marker 201 has no role: orange ring.
  Json ref = {{"axis_from_corner_markers", true}, {"origin_px", {100, 100}}};
  cv::Mat o = draw_marker_overlay(photo, Json::array({det(201, 50, 250)}), roles, ref, h);
  // The dot where no arrow covers it (up-left of the origin; the mapping's Y goes up).
  EXPECT_EQ(px(o, 95, 95), red);
  // Five pixels left of and below the mapping's origin. White means its dot was not drawn, so the
  // reference replaces the mapping rather than adding to it.
  EXPECT_EQ(px(o, 295, 205), cv::Vec3b(255, 255, 255));
  // Nine pixels to the right of the marker centre (50, 250), which is on the ring and not inside
  // it.
  EXPECT_EQ(px(o, 59, 250), cv::Vec3b(0, 165, 255));
  EXPECT_EQ(px(o, 160, 100), cv::Vec3b(0, 255, 0));  // X to the right by default
  EXPECT_EQ(px(o, 100, 160), cv::Vec3b(255, 120, 0));  // Y down by default
  // Assigning a cv::Mat shares its pixels, so the overlay has to draw on a real copy. Otherwise
  // the caller's photo would carry the markings.
  EXPECT_EQ(px(photo, 100, 100), cv::Vec3b(255, 255, 255));

  // The window reaches 40 px beyond the picture; one further out the mapping takes over.
  ref["origin_px"] = {-40, 100};
  o = draw_marker_overlay(photo, Json::array(), roles, ref, h);
  // The dot itself is outside the picture at x = -40, so the probe looks for the X arrow, which
  // runs into view along y = 100.
  EXPECT_EQ(px(o, 50, 100), cv::Vec3b(0, 255, 0));
  EXPECT_NE(px(o, 295, 205), red);
  ref["origin_px"] = {-41, 100};
  o = draw_marker_overlay(photo, Json::array(), roles, ref, h);
  EXPECT_EQ(px(o, 295, 205), red);
  EXPECT_NE(px(o, 50, 100), cv::Vec3b(0, 255, 0));
  // A broken reference falls back to the mapping too; no mapping, no axes.
  ref["origin_px"] = {1, 2, 3};
  EXPECT_EQ(px(draw_marker_overlay(photo, Json::array(), roles, ref, h), 295, 205), red);
  // A norm of zero means that no pixel differs from the input.
  EXPECT_EQ(cv::norm(draw_marker_overlay(photo, Json::array(), roles, ref, std::nullopt), photo), 0.0);
}

// ---------------------------------------------------------------- the operation

namespace {

struct Session : ae_session_fixture::SessionFolder {
  Session() : SessionFolder("ae_markers_", true) {}
  // Stores the image and changes only photo_path in the existing record. Results of an earlier
  // detection stay in place, which FailuresKeepTheEarlierResults needs. With the default name a
  // second call overwrites the first picture. PNG is lossless, so the rendered pixels reach the
  // detector unchanged.
  void photo(const cv::Mat& img, const char* name = "photo.png") const {
    cv::imwrite((dir / name).string(), img);
    Json r = record();
    r["photo_path"] = (dir / name).string();
    _save_autoengrave_session(dir, r);
  }
};

// A 4 px/mm top view of a 300 x 200 mm bed, no perspective.
cv::Mat bed_photo(const std::vector<fixtures::PlacedMarker>& markers) {
  // 300 x 200 mm at 4 px/mm fill exactly 1200 x 800 px. The photo size and the matrix below have
  // to change together.
  fixtures::PhotoOptions o;
  o.width_px = 1200, o.height_px = 800;
  const cv::Mat mm_to_px = (cv::Mat_<double>(3, 3) << 4, 0, 0, 0, 4, 0, 0, 0, 1);
  return fixtures::render(300, 200, markers, mm_to_px, o).image;
}

// Takes the first list by value and appends to that copy, so the shared board constants are not
// altered.
std::vector<fixtures::PlacedMarker> plus(std::vector<fixtures::PlacedMarker> a,
                                         const std::vector<fixtures::PlacedMarker>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads the nine values row by row: index 5, for example, is row 1, column 2.
cv::Matx33d stored_h(const Json& rec) {
  cv::Matx33d m;
  for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = rec["h_img_to_mm"][i / 3][i % 3].get<double>();
  return m;
}

// The 50 mm plate starts at (100, 60) mm, so its centre is at (125, 85) mm, which is pixel (500,
// 340). The tests below probe that pixel.
const auto kZeroPlate = fixtures::board(100, 60, {201, 202, 203, 204});
// The card's geometry has to agree with the size50 profile: 17 mm markers, 3 mm from the edge of a
// 50 mm card. Its corner at (200, 120) mm appears at pixel (800, 480).
const auto kCard50 = fixtures::board(200, 120, {51, 52, 53, 54}, 50, 17, 3);

}  // namespace

TEST(AutoengraveDetectMarkers, RefusalsBeforeDetection) {
  Session s;
  EXPECT_EQ(autoengrave_detect_markers(nullptr, s.dir).body, Json({{"error", "Upload a photo first."}}));
  // The temporary stream is destroyed at the semicolon, which closes the file, so the text is on
  // disk before the operation reads it.
  std::ofstream(s.dir / "photo.jpg") << "not an image";
  _save_autoengrave_session(s.dir, {{"photo_path", (s.dir / "photo.jpg").string()}});
  EXPECT_EQ(autoengrave_detect_markers({}, s.dir).body, Json({{"error", "Could not read uploaded photo."}}));
  // A PNG whose header claims 10000 x 7000 pixels is refused before decoding.
  const std::string png_header = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x27\x10\0\0\x1b\x58\x08\x02\0\0\0", 29);
  // The session already names this path, so replacing the file is enough. Binary mode keeps the
  // line-end bytes of the header as they are.
  std::ofstream(s.dir / "photo.jpg", std::ios::binary) << png_header << std::string(64, '\0');
  EXPECT_EQ(autoengrave_detect_markers({}, s.dir).body, Json({{"error", "Could not read uploaded photo."}}));
  // The record still names the photo, but the file is gone. That counts as no photo, not as an
  // unreadable one.
  fs::remove(s.dir / "photo.jpg");
  EXPECT_EQ(autoengrave_detect_markers({}, s.dir).body, Json({{"error", "Upload a photo first."}}));
}

TEST(AutoengraveDetectMarkers, ZeroPlateFrameWinsWithoutCornerAxes) {
  Session s;
  s.photo(bed_photo(plus(kZeroPlate, kCard50)));
  // A blank profile name means automatic choice, and a null camera means no lens correction.
  const Reply r = autoengrave_detect_markers({{"marker_profile", "   "}, {"camera_id", nullptr}}, s.dir);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rec = s.record();
  EXPECT_EQ(rec["marker_profile"], "auto");
  EXPECT_EQ(rec["marker_metadata"]["aruco"]["dictionary"], "DICT_4X4_250");
  EXPECT_EQ(r.body["h_img_to_mm"], rec["h_img_to_mm"]);
  // The plate centre (125, 85) mm is the origin; 0.25 mm per pixel, Y down the photo.
  const cv::Matx33d h = stored_h(rec);
  // Pixel (500, 340) is the plate centre. Had the card's homography been used instead, the same
  // pixel would be (125 - 200, 85 - 120) = (-75, -35) mm, so this check separates the two sources.
  expect_near(apply(h, {500, 340}), {0, 0}, 0.5);
  // 400 px at 0.25 is 100 mm. The wider tolerance fits the one percent allowed for the scale
  // below, which amounts to 1 mm at this distance.
  expect_near(apply(h, {900, 340}), {100, 0}, 1.0);
  expect_near(apply(h, {500, 740}), {0, 100}, 1.0);
  EXPECT_NEAR(rec["mm_per_px"].get<double>(), 0.25, 0.0025);
  // All eight markers are detected, four on the plate and four on the card, but the expected
  // positions cover only the four of the chosen profile.
  EXPECT_EQ(r.body["detected_marker_count"], 8);
  EXPECT_EQ(rec["expected_markers_mm"].size(), 4u);
  EXPECT_EQ(rec["detected_markers_px"].size(), 8u);
  EXPECT_FALSE(rec["bed_reference"]["bed_reference"]["axis_from_corner_markers"].get<bool>());
  EXPECT_EQ(r.body["bed_reference"], rec["bed_reference"]);
  EXPECT_EQ(rec["marker_overlay_path"], (s.dir / "markers_overlay.jpg").string());
  EXPECT_THAT(r.body["preview_images"]["source_data_url"].get<std::string>(), StartsWith("data:image/png;base64,"));
  EXPECT_THAT(r.body["preview_images"]["markers_axes_data_url"].get<std::string>(),
              StartsWith("data:image/jpeg;base64,"));
  // The origin dot is drawn at the plate centre (seen below left of it, clear of the arrows).
  const cv::Mat overlay = cv::imread((s.dir / "markers_overlay.jpg").string());
  const cv::Vec3b c = overlay.at<cv::Vec3b>(345, 495);
  // The overlay is a JPEG, whose compression shifts colours slightly, so red is tested by ranges
  // and not by equality.
  EXPECT_TRUE(c[2] > 200 && c[1] < 60 && c[0] < 60) << c;
}

TEST(AutoengraveDetectMarkers, CornerAxesWinThenLayoutHomography) {
  Session s;
  // Corner boards and the zero plate: the corner axes give the mapping.
  s.photo(bed_photo(fixtures::bed_layout(300, 200, cv::Point2d(100, 60))));
  Reply r = autoengrave_detect_markers({}, s.dir);
  ASSERT_EQ(r.status, 200) << r.body;
  Json rec = s.record();
  // A reference into rec, which is assigned again further down. It must not be used after that
  // point.
  const Json& ref = rec["bed_reference"]["bed_reference"];
  ASSERT_TRUE(ref["axis_from_corner_markers"].get<bool>()) << ref;
  // Rebuilds the mapping from the stored reference and scale. The exact comparison that follows
  // also requires both to survive the session file without rounding.
  const cv::Matx33d want = *_autoengrave_h_img_to_mm_from_bed_reference(ref, rec["mm_per_px"]);
  EXPECT_EQ(rec["h_img_to_mm"], matrix_rows(want));
  expect_near(apply(stored_h(rec), {500, 340}), {0, 0}, 0.5);  // origin: the zero plate centre

  // Only the size50 card: the layout homography, in the card's own millimetres.
  s.photo(bed_photo(kCard50));
  // The same session is used again, so the corner reference and mapping of the first run must not
  // leak into this one.
  r = autoengrave_detect_markers({}, s.dir);
  ASSERT_EQ(r.status, 200) << r.body;
  rec = s.record();
  expect_near(apply(stored_h(rec), {800, 480}), {0, 0}, 0.5);
  // 200 px to the right of the card's corner is 50 mm, the full width of the card.
  expect_near(apply(stored_h(rec), {1000, 480}), {50, 0}, 0.5);
}

TEST(AutoengraveDetectMarkers, FailuresKeepTheEarlierResults) {
  Session s;
  s.photo(bed_photo(plus(kZeroPlate, kCard50)));
  ASSERT_EQ(autoengrave_detect_markers({}, s.dir).status, 200);
  const Json before = s.record();
  // Three of the card's markers: the layout homography needs four.
  s.photo(bed_photo(std::vector<fixtures::PlacedMarker>(kCard50.begin(), kCard50.begin() + 3)));
  Json expected = before;
  // The photo helper writes this key itself, so it is taken from the current record. Everything
  // else has to match the earlier successful run.
  expected["photo_path"] = s.record()["photo_path"];
  Reply r = autoengrave_detect_markers({{"marker_profile", "size50"}}, s.dir);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"],
            "Marker detection failed: Need at least 4 known markers, found 3. Check marker IDs/dictionary and "
            "image quality.");
  r = autoengrave_detect_markers({}, s.dir);
  EXPECT_THAT(r.body["error"].get<std::string>(), StartsWith("Marker detection failed: "));
  // An unknown profile name is reported with the same prefix as a failed detection, and no
  // exception leaves the operation.
  r = autoengrave_detect_markers({{"marker_profile", "size77"}}, s.dir);
  EXPECT_THAT(r.body["error"].get<std::string>(), StartsWith("Marker detection failed: Unknown marker profile"));
  // Compared once after all three failures, so any partial write by one of them would show up
  // here.
  EXPECT_EQ(s.record(), expected);
}

TEST(AutoengraveDetectMarkers, CalibratedRunsStartFromTheUpload) {
  Session s;
  const Json cam = remnants::create_camera(std::string("bed"));
  const std::string id = cam["id"];
  // The principal point (600, 400) is the centre of a 1200 x 800 picture, the size bed_photo
  // renders. Only the first radial coefficient is set, which is enough to make the corrected photo
  // differ from the upload.
  remnants::set_camera_calibration(
      id, {{"camera_matrix", {{1100, 0, 600}, {0, 1100, 400}, {0, 0, 1}}},
           {"dist_coeffs", {0.04, 0, 0, 0, 0}},
           {"image_size", {1200, 800}}});
  s.photo(bed_photo(plus(kZeroPlate, kCard50)));
  // Kept now because a calibrated run points photo_path at the corrected picture.
  const std::string upload = s.record()["photo_path"];

  // An unknown camera corrects nothing.
  ASSERT_EQ(autoengrave_detect_markers({{"camera_id", "nope"}}, s.dir).status, 200);
  EXPECT_FALSE(fs::exists(s.dir / "photo_undistorted.jpg"));

  // The spaces around the ID check that it is trimmed before the camera is looked up.
  Reply first = autoengrave_detect_markers({{"camera_id", " " + id + " "}}, s.dir);
  ASSERT_EQ(first.status, 200) << first.body;
  Json rec = s.record();
  EXPECT_EQ(rec["photo_path"], (s.dir / "photo_undistorted.jpg").string());
  EXPECT_EQ(rec["photo_source_path"], upload);
  // By now photo_path names the corrected picture. The run has to start from photo_source_path;
  // correcting the corrected picture again would shift the markers, and the equal mapping and
  // preview below would not hold.
  const Reply second = autoengrave_detect_markers({{"camera_id", id}}, s.dir);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["h_img_to_mm"], first.body["h_img_to_mm"]);
  EXPECT_EQ(second.body["preview_images"]["source_data_url"], first.body["preview_images"]["source_data_url"]);

  // Without the camera the upload is measured, and object detection will use it.
  ASSERT_EQ(autoengrave_detect_markers({}, s.dir).status, 200);
  rec = s.record();
  EXPECT_EQ(rec["photo_path"], upload);
  EXPECT_FALSE(rec.contains("photo_source_path"));
}
