// Detection, layouts, homography, layout recognition and the marker scale on synthetic photos.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "platform/aruco/aruco.h"
#include "platform/image/budget.h"
#include "utils/remnants/markers/marker_detection.h"
#include "utils/remnants/markers/marker_profiles.h"
#include "utils/remnants/marker_fixtures.h"

using namespace remnants;
using fixtures::PlacedMarker;
namespace fs = std::filesystem;

namespace {

// 20 markers spread over a 600 x 400 mm bed.
std::vector<PlacedMarker> twenty_markers(double size_mm = 18) {
  std::vector<PlacedMarker> out;
  // Row by row, so index k holds ID 10 + k: IDs 10 to 29. At the default size the last marker ends
  // at 490 + 18 = 508 mm and 315 + 18 = 333 mm, inside the bed.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c)
      out.push_back({10 + r * 5 + c, 30 + c * 115.0, 30 + r * 95.0, size_mm});
  return out;
}

// The four points are where the bed's corners land in the photo, clockwise from the top left. The
// sides are not parallel, so the markers are seen in perspective and not just scaled.
cv::Mat tilted(double w, double h) {
  return fixtures::bed_to_photo(w, h, {cv::Point2d(160, 90), cv::Point2d(1390, 140),
                                       cv::Point2d(1450, 930), cv::Point2d(60, 880)});
}

// Turns a throw into its text so that a test can compare wording. A call that does not throw gives
// "(no error)", which then fails the comparison instead of passing unnoticed.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A directory that lives as long as the object. The process ID keeps test processes running side
// by side apart, since an unseeded rand() gives the same sequence in each of them.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("markers_test_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(rand()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary: it is closed at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

}  // namespace

struct Degradation {
  // Becomes the end of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* name;
  fixtures::PhotoOptions opt;
};

class DetectionUnder : public ::testing::TestWithParam<Degradation> {};

TEST_P(DetectionUnder, EveryMarkerWithinOnePixel) {
  const auto markers = twenty_markers();
  const auto photo = fixtures::render(600, 400, markers, tilted(600, 400), GetParam().opt);
  const MarkerDetections d = detect_aruco_markers_safe(photo.image, "DICT_4X4_250");
  // Every placed marker is found where it is; a misread extra ID elsewhere is not checked.
  for (size_t k = 0; k < markers.size(); ++k) {
    // An ID may occur more than once; the first entry is taken, which by the merge rules is the
    // largest marker of that ID.
    auto it = std::find(d.ids.begin(), d.ids.end(), markers[k].id);
    // Has to stop the test here: the end iterator would index past the corners on the next line.
    ASSERT_NE(it, d.ids.end()) << markers[k].id;
    const Quad& q = d.corners[size_t(it - d.ids.begin())];
    ASSERT_EQ(q.size(), 4u);
    cv::Point2d found(0, 0), truth(0, 0);
    for (int i = 0; i < 4; ++i) {
      // Four corners weighted 0.25 each give the centre. Found and true centres are summed the
      // same way, so their difference is the mean shift of the corners.
      found += cv::Point2d(q[size_t(i)].x, q[size_t(i)].y) * 0.25;
      truth += photo.corners_px[k][size_t(i)] * 0.25;
      // Corner order is the printed pattern's: top-left first, clockwise.
      const auto t = photo.corners_px[k][size_t(i)];
      // An order turned by one corner would be off by a whole marker side, about 37 px near the
      // top of this bed, so 3 px settles the order as well as the place.
      EXPECT_LT(std::hypot(q[size_t(i)].x - t.x, q[size_t(i)].y - t.y), 3.0);
    }
    // Tighter than the corner limit because it catches a common shift: four corners all 2 px to
    // the right pass the check above and fail here.
    EXPECT_LT(std::hypot(found.x - truth.x, found.y - truth.y), 1.0) << "marker " << markers[k].id;
  }
}

// Each lambda changes one option and leaves the others at their defaults, so the name of a failing
// case points to a single kind of damage.
INSTANTIATE_TEST_SUITE_P(
    Photos, DetectionUnder,
    ::testing::Values(Degradation{"clean", {}},
                      Degradation{"blurred", [] { fixtures::PhotoOptions o; o.blur_sigma = 1.5; return o; }()},
                      Degradation{"noisy", [] { fixtures::PhotoOptions o; o.noise_sigma = 8; return o; }()},
                      Degradation{"jpeg75", [] { fixtures::PhotoOptions o; o.jpeg_quality = 75; return o; }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Detection, EmptyResultsAndErrors) {
  const cv::Mat blank(400, 600, CV_8UC3, cv::Scalar(255, 255, 255));
  EXPECT_TRUE(detect_aruco_markers_safe(blank, "DICT_4X4_250").ids.empty());
  EXPECT_TRUE(detect_aruco_markers_safe(cv::Mat(), "DICT_4X4_250").ids.empty());
  const auto photo = fixtures::render(600, 400, twenty_markers(), tilted(600, 400));
  // The same photo is full of markers, so the empty result comes from the unknown dictionary name.
  // The "safe" call reports it as nothing found, while detect_markers below throws.
  EXPECT_TRUE(detect_aruco_markers_safe(photo.image, "DICT_FOO").ids.empty());
  EXPECT_EQ(message_of([&] { detect_markers(blank, "DICT_4X4_250"); }),
            "No ArUco markers detected in image");
  // The names are sorted as text and not by size, which is why 100 and 1000 come before 250 and
  // 50.
  EXPECT_EQ(message_of([&] { detect_markers(photo.image, "DICT_FOO"); }),
            "Unknown dictionary 'DICT_FOO'. Try one of: DICT_4X4_100, DICT_4X4_1000, "
            "DICT_4X4_250, DICT_4X4_50, DICT_5X5_100, DICT_5X5_1000, DICT_5X5_250, DICT_5X5_50, "
            "DICT_6X6_100, DICT_6X6_1000, DICT_6X6_250, DICT_6X6_50");
  // This is the number that SameAsTheFourBgrVariantsMerged hands straight to aruco::detect; the
  // two must agree.
  EXPECT_EQ(get_dictionary("DICT_4X4_250"), 2);
}

TEST(Detection, GreyPhotoIsSearchedToo) {
  const auto photo = fixtures::render(600, 400, twenty_markers(), tilted(600, 400));
  cv::Mat gray;
  cv::cvtColor(photo.image, gray, cv::COLOR_BGR2GRAY);
  // An exact count: unlike the photo tests above, an extra misread ID would fail here.
  EXPECT_EQ(detect_aruco_markers_safe(gray, "DICT_4X4_250").ids.size(), 20u);
}

// The passes are the photo, its equalised copy and the 1.5x and 2x enlargements, each as the
// BGR image the detector is given, merged in that order: the result is theirs to the last bit.
TEST(Detection, SameAsTheFourBgrVariantsMerged) {
  fixtures::PhotoOptions o;
  o.blur_sigma = 1.2;
  o.noise_sigma = 6;
  o.jpeg_quality = 80;
  const auto photo = fixtures::render(600, 400, twenty_markers(12), tilted(600, 400), o);
  // These settings must match those the search itself uses. The comparison below is exact, so a
  // value changed on one side alone can move a corner or lose a marker. The threshold windows run
  // from 3 to 43 in steps of 10: 3, 13, 23, 33 and 43.
  aruco::DetectorParams dp;
  dp.adaptive_thresh_win_size_min = 3;
  dp.adaptive_thresh_win_size_max = 43;
  dp.adaptive_thresh_win_size_step = 10;
  dp.min_marker_perimeter_rate = 0.015;
  dp.max_marker_perimeter_rate = 5.0;
  dp.polygonal_approx_accuracy_rate = 0.05;
  dp.min_corner_distance_rate = 0.02;
  dp.min_distance_to_border = 2;
  dp.corner_refine_subpix = true;
  cv::Mat gray, eq, eq_bgr, big15, big2;
  cv::cvtColor(photo.image, gray, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(gray, eq);
  cv::cvtColor(eq, eq_bgr, cv::COLOR_GRAY2BGR);
  cv::resize(photo.image, big15, cv::Size(), 1.5, 1.5, cv::INTER_CUBIC);
  cv::resize(photo.image, big2, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
  std::vector<SingleDetection> all;
  // The second value is the enlargement of the variant. The order of the list matters, because the
  // merge keeps the earlier of two equally large duplicates.
  for (const auto& [img, f] : std::vector<std::pair<cv::Mat, double>>{
           {photo.image, 1.0}, {eq_bgr, 1.0}, {big15, 1.5}, {big2, 2.0}}) {
    const aruco::Detection d = aruco::detect(img, 2, dp);
    for (size_t k = 0; k < d.ids.size(); ++k) {
      SingleDetection s{d.ids[k], {}};
      // Brings corners back to photo pixels before the merge: x = 300 in the 2x variant is 150
      // here. Without it the copies of one marker would lie too far apart to count as duplicates.
      // The factor is a double, so the division is not rounded to float.
      for (int i = 0; i < 4; ++i)
        s.pts[size_t(i)] = {d.corners[k][size_t(i)].x / f, d.corners[k][size_t(i)].y / f};
      all.push_back(s);
    }
  }
  const MarkerDetections want = _merge_single_detections(all);
  const MarkerDetections got = detect_aruco_markers_safe(photo.image, "DICT_4X4_250");
  // Two empty results would also be equal, so the comparison means something only once the twenty
  // markers are there.
  ASSERT_GE(want.ids.size(), 20u);
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_EQ(got.corners, want.corners);
  const MarkerDetections one_by_one = _detect_aruco_markers_one_by_one(photo.image, "DICT_4X4_250");
  EXPECT_EQ(one_by_one.ids, want.ids);
  EXPECT_EQ(one_by_one.corners, want.corners);
}

TEST(Detection, SideBySideAndOneByOneFindTheSameOnALargePhoto) {
  // Enlarged variants above 4 MP: one after another their threshold windows run in turn,
  // side by side the detector's threads may take them; the detections are the same.
  fixtures::PhotoOptions o;
  // 3.84 MP as it stands; the 1.5x variant has 8.64 MP and the 2x variant 15.36 MP.
  o.width_px = 2400;
  o.height_px = 1600;
  o.noise_sigma = 4;
  o.jpeg_quality = 85;
  // tilted() has fixed pixel corners, so the bed still ends at x = 1450 and y = 930 in this larger
  // frame. The 12 mm markers stay about 25 px wide, however large the photo.
  const auto photo = fixtures::render(600, 400, twenty_markers(12), tilted(600, 400), o);
  const MarkerDetections side = detect_aruco_markers_safe(photo.image, "DICT_4X4_250");
  const MarkerDetections one = _detect_aruco_markers_one_by_one(photo.image, "DICT_4X4_250");
  ASSERT_GE(one.ids.size(), 20u);
  EXPECT_EQ(side.ids, one.ids);
  EXPECT_EQ(side.corners, one.corners);
}

// Every schedule of the search finds what one pass after another finds, to the last bit: the
// enlarged one with a plain and with a speckled equalised copy, and above 2800 px the passes
// in turn or, with a picture budget too small for their windows, side by side.
struct Schedule {
  // Used as the end of the test's name, under the same rules as in Degradation.
  const char* name;
  int width, height;
  double noise;
  int64_t budget_mb;  // 0: the default budget
};

// The picture budget belongs to the whole process, so a small one set by a case would also hold
// for the tests that run after it. TearDown puts the defaults back, and runs even when an ASSERT
// has left the test early.
class ScheduledSearch : public ::testing::TestWithParam<Schedule> {
 protected:
  void TearDown() override {
    image::Budget::process().configure(image::Budget::kDefaultCapacity, image::Budget::kDefaultWait);
  }
};

TEST_P(ScheduledSearch, FindsWhatOneAfterAnotherFinds) {
  const Schedule& s = GetParam();
  fixtures::PhotoOptions o;
  o.width_px = s.width;
  o.height_px = s.height;
  o.noise_sigma = s.noise;
  o.jpeg_quality = 85;
  // Scales the corners that tilted() uses with the photo: at 3000 x 2000 both factors are 2 and
  // (160, 90) becomes (320, 180). The bed fills the same share of the frame in all cases.
  const double fx = s.width / 1500.0, fy = s.height / 1000.0;
  const auto photo = fixtures::render(
      600, 400, twenty_markers(), fixtures::bed_to_photo(600, 400, {cv::Point2d(160 * fx, 90 * fy),
                                                                    cv::Point2d(1390 * fx, 140 * fy),
                                                                    cv::Point2d(1450 * fx, 930 * fy),
                                                                    cv::Point2d(60 * fx, 880 * fy)}),
      o);
  // Set after the photo is rendered and before either search, so both run under it. 100 << 20 is
  // 104,857,600; a case with 0 leaves the budget as it is.
  if (s.budget_mb > 0)
    image::Budget::process().configure(s.budget_mb << 20, image::Budget::kDefaultWait);
  const MarkerDetections scheduled = detect_aruco_markers_safe(photo.image, "DICT_4X4_250");
  const MarkerDetections one = _detect_aruco_markers_one_by_one(photo.image, "DICT_4X4_250");
  ASSERT_GE(one.ids.size(), 20u);
  EXPECT_EQ(scheduled.ids, one.ids);
  EXPECT_EQ(scheduled.corners, one.corners);
}

// 1500 px stays below the 2800 px limit and 3000 px is above it. The last case is large_in_turn
// with nothing but the budget changed, so the two take different schedules on the same photo.
INSTANTIATE_TEST_SUITE_P(
    Photos, ScheduledSearch,
    ::testing::Values(Schedule{"enlarged_plain", 1500, 1000, 0, 0},
                      Schedule{"enlarged_speckled", 1500, 1000, 4, 0},
                      Schedule{"large_in_turn", 3000, 2000, 0, 0},
                      Schedule{"large_speckled_in_turn", 3000, 2000, 3, 0},
                      Schedule{"large_side_by_side", 3000, 2000, 0, 100}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
// Corners clockwise from the top left, so corner 0 has x = cx - half. The merge test reads that
// value to tell which square survived.
SingleDetection square(int id, double cx, double cy, double half) {
  return {id, {cv::Point2d(cx - half, cy - half), cv::Point2d(cx + half, cy - half),
               cv::Point2d(cx + half, cy + half), cv::Point2d(cx - half, cy + half)}};
}
}  // namespace

TEST(Detection, MergeRules) {
  // Groups in first-seen order; within a group the largest first; 8.0 px is a duplicate.
  auto d = _merge_single_detections({square(12, 100, 100, 10), square(11, 300, 100, 10),
                                     square(12, 100, 100, 12), square(11, 308, 100, 11),
                                     square(13, 500, 100, 10), square(12, 108.01, 100, 9)});
  // The squares of ID 12 are taken by size: half 12 is kept, half 10 at the same centre is
  // dropped, half 9 at 8.01 px is kept. ID 11 follows because it was seen second, although its
  // larger square came later in the input.
  EXPECT_THAT(d.ids, ::testing::ElementsAre(12, 12, 11, 13));
  EXPECT_FLOAT_EQ(d.corners[0][0].x, 88.f);     // the larger 12 (half 12) at 100
  EXPECT_FLOAT_EQ(d.corners[1][0].x, 99.01f);   // 8.01 px away: a second marker 12
  EXPECT_FLOAT_EQ(d.corners[2][0].x, 297.f);    // the larger 11 (at 308) wins, 300 dropped
  // Equal areas keep the earlier variant.
  auto e = _merge_single_detections({square(5, 50, 50, 10), square(5, 52, 50, 10)});
  // The centres are 2 px apart, so one square goes. A left edge of 40 = 50 - 10 belongs to the
  // first; the second would give 42.
  ASSERT_EQ(e.ids.size(), 1u);
  EXPECT_FLOAT_EQ(e.corners[0][0].x, 40.f);
  EXPECT_TRUE(_merge_single_detections({}).ids.empty());
}

TEST(Layouts, LoadMetadataAndCentres) {
  TempDir tmp;
  // An empty marker list counts as present, so the complaint is about the reference square. The
  // next file lacks both and is told of aruco.markers, which shows that this check comes first.
  EXPECT_EQ(message_of([&] { load_metadata(tmp.write("a.json", R"({"aruco": {"markers": []}})")); }),
            "Invalid marker metadata: missing reference_square.size_mm");
  EXPECT_EQ(message_of([&] { load_metadata(tmp.write("b.json", R"({"x": 1})")); }),
            "Invalid marker metadata: missing aruco.markers");
  // A missing file has an exception type of its own, so callers can tell it from a file with bad
  // content.
  EXPECT_THROW(load_metadata((tmp.path / "missing.json").string()), FileNotFoundError);
  // Numbers may come as text, and 12.9 is cut to 12, so the second entry overwrites the first. Its
  // centre is 0 + 2 / 2 = 1 in both directions; that of ID 11 is 2 + 9 / 2 = 6.5.
  const Json m = load_metadata(tmp.write("c.json", R"({"profile_name": "x", "extra": [1],
      "reference_square": {"size_mm": 30}, "aruco": {"markers": [
        {"id": "12", "x_mm": 19, "y_mm": "2", "size_mm": 9},
        {"id": 12.9, "x_mm": 0, "y_mm": 0, "size_mm": 2},
        {"id": 11, "x_mm": 2, "y_mm": 2, "size_mm": 9}]}})"));
  EXPECT_EQ(m["extra"], Json::array({1}));
  const CenterMap c = expected_marker_centers_mm(m);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.items()[0].first, 12);  // first position, last value
  EXPECT_EQ(c.items()[0].second, cv::Point2d(1, 1));
  EXPECT_EQ(c.items()[1].second, cv::Point2d(6.5, 6.5));

  // Two quads against three IDs: pairing ends with the shorter list, so ID 9 gets no centre.
  const CenterMap d = detected_marker_centers_px(
      {Quad{{10, 10}, {20, 10}, {20, 20}, {10, 20}}, Quad{{0, 0}, {2, 0}, {2, 2}, {0, 2}}},
      {7, 8, 9});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(*d.find(7), cv::Point2d(15, 15));
}

namespace {
// Copies the positions the photo is rendered from, so the layout and the true homography share one
// origin and can be compared in millimetres.
Json layout_of(const std::vector<PlacedMarker>& markers) {
  Json list = Json::array();
  for (const auto& m : markers)
    list.push_back({{"id", m.id}, {"x_mm", m.x_mm}, {"y_mm", m.y_mm}, {"size_mm", m.size_mm}});
  return {{"reference_square", {{"size_mm", 600}}},
          {"aruco", {{"dictionary", "DICT_4X4_250"}, {"markers", list}}}};
}
}  // namespace

TEST(Homography, WithinHalfAMillimetreOfTheTruth) {
  const auto markers = twenty_markers();
  fixtures::PhotoOptions o;
  o.jpeg_quality = 75;
  const auto photo = fixtures::render(600, 400, markers, tilted(600, 400), o);
  // The layout knows 8 of the markers; the fit must place every point of the bed.
  std::vector<PlacedMarker> known;
  // Indices into the 4 x 5 grid, here IDs 10, 12, 14, 17, 22, 25, 27 and 29. They include the four
  // corners of the grid.
  for (int k : {0, 2, 4, 7, 12, 15, 17, 19}) known.push_back(markers[size_t(k)]);
  const auto r = estimate_homography_image_to_mm(photo.image, layout_of(known));
  // The expected list holds just the layout's markers; the detected one also holds those the
  // layout does not know.
  EXPECT_EQ(r.expected.size(), 8u);
  EXPECT_GE(r.detected.size(), 20u);
  for (double x : {0.0, 150.0, 300.0, 450.0, 600.0})
    for (double y : {0.0, 200.0, 400.0}) {
      // Millimetres go to pixels by the true matrix and back by the estimated one, so what remains
      // is the error of the fit. Points on the bed's edge lie outside the known markers, where a
      // small error of the fit grows.
      const cv::Point2d px = fixtures::apply_h(photo.mm_to_px, {x, y});
      const cv::Point2d mm = fixtures::apply_h(r.h_img_to_mm, px);
      EXPECT_LT(std::hypot(mm.x - x, mm.y - y), 0.5) << x << "," << y;
    }
}

TEST(Homography, TooFewKnownMarkers) {
  const auto photo = fixtures::render(
      200, 150, fixtures::board(20, 20, {51, 52, 53, 7}, 50, 17, 3),
      fixtures::top_view(200, 150, {}));
  // Four markers are in the photo, but 7 is not in the size50 profile and does not count. None of
  // the four is in size100, hence 0 there.
  EXPECT_EQ(message_of([&] { estimate_homography_image_to_mm(photo.image, build_metadata_from_profile("size50")); }),
            "Need at least 4 known markers, found 3. Check marker IDs/dictionary and image quality.");
  EXPECT_EQ(message_of([&] { estimate_homography_image_to_mm(photo.image, build_metadata_from_profile("size100")); }),
            "Need at least 4 known markers, found 0. Check marker IDs/dictionary and image quality.");
}

namespace {
// Markers on a 300 x 200 mm bed, 18 mm each, spaced over a grid.
cv::Mat photo_with_ids(const std::vector<int>& ids) {
  std::vector<PlacedMarker> m;
  for (size_t k = 0; k < ids.size(); ++k)
    m.push_back({ids[k], 10 + double(k % 7) * 40, 10 + double(k / 7) * 45, 18});
  return fixtures::render(300, 200, m, fixtures::top_view(300, 200, {})).image;
}
// Gives the profile name or the error text, so one table can hold both outcomes.
std::string recognised(const std::vector<int>& ids) {
  try {
    return resolve_marker_metadata(photo_with_ids(ids), std::nullopt, "auto")["profile_name"];
  } catch (const std::exception& e) {
    return e.what();
  }
}
}  // namespace

TEST(Resolution, AutoRecognition) {
  const std::string fail =
      "Could not auto-recognize marker profile from IDs. Provide --scale-marker-meta or "
      "--marker-profile.";
  std::vector<int> all_boards;
  for (int id = 221; id <= 236; ++id) all_boards.push_back(id);
  std::vector<int> boards_and_card = all_boards;
  boards_and_card.insert(boards_and_card.end(), {11, 12, 13, 14});
  // Sixteen board IDs outweigh the four of the card. With four against four, or one against one,
  // the card wins. Three IDs of size50 are enough to recognise it.
  struct Case {
    std::vector<int> ids;
    std::string profile;
  } cases[] = {
      {{51, 52, 53}, "size50"},
      {boards_and_card, "bed_corner_scale"},
      {{11, 12, 13, 14, 221, 225, 229, 233}, "size30"},
      {{11, 221}, "size30"},
      {{7}, fail},
      {{}, fail},
  };
  for (const auto& c : cases) EXPECT_EQ(recognised(c.ids), c.profile) << ::testing::PrintToString(c.ids);
}

TEST(Resolution, FileAndNamedProfile) {
  TempDir tmp;
  // These two IDs belong to the corner boards, so a size50 or size30 result below cannot come from
  // recognising the photo.
  const cv::Mat photo = photo_with_ids({221, 225});
  // A path that does not exist is passed over in favour of the named profile. A file that exists
  // but is invalid, as below, is an error even though a profile is named.
  EXPECT_EQ(resolve_marker_metadata(photo, (tmp.path / "none.json").string(), "size50")["profile_name"], "size50");
  const std::string broken = tmp.write("m.json", R"({"aruco": {"markers": []}})");
  EXPECT_EQ(message_of([&] { resolve_marker_metadata(photo, broken, "size50"); }),
            "Invalid marker metadata: missing reference_square.size_mm");
  EXPECT_EQ(resolve_marker_metadata(photo, std::nullopt, "size30")["profile_name"], "size30");
  // The keyword is "auto" in lower case; any other spelling is looked up as a profile name.
  EXPECT_EQ(message_of([&] { resolve_marker_metadata(photo, std::nullopt, "Auto"); }),
            "Unknown marker profile 'Auto'. Supported: size100, size30, size50");
}

TEST(Scale, LargePhotoOfTheSize30Card) {
  // 3000 x 2000 px at 20 px/mm: centres 17 mm = 340 px apart, 170 px after the reduction.
  TempDir tmp;
  fixtures::PhotoOptions o;
  o.width_px = 3000;
  o.height_px = 2000;
  o.px_per_mm_flat = 20;
  // 20 px per mm, moved by (1200, 700): the 30 mm card covers 600 px and sits in the middle of the
  // photo.
  const cv::Mat h = (cv::Mat_<double>(3, 3) << 20, 0, 1200, 0, 20, 700, 0, 0, 1);
  const auto photo = fixtures::render(150, 100, fixtures::board(0, 0, {11, 12, 13, 14}, 30, 9, 2), h, o);
  const std::string path = (tmp.path / "card.png").string();
  cv::imwrite(path, photo.image);
  // The result is for the full-size photo, 17 mm / 340 px = 0.05. The halved picture alone would
  // give 17 / 170 = 0.1, so the reduction has to be undone.
  EXPECT_NEAR(estimate_mm_per_px_from_markers(path, std::nullopt), 0.05, 0.0005);
  EXPECT_NEAR(estimate_mm_per_px_from_markers(path, std::nullopt, "size30"), 0.05, 0.0005);
}

TEST(Scale, BedCornerBoardsPairOnlyWithinABoard) {
  TempDir tmp;
  // Two boards far apart at 3 px/mm: pairs across boards would give nonsense ratios.
  const auto photo = fixtures::render(
      400, 250, [] {
        // IDs 221 and 222 are on different boards, hypot(320, 170) = 362 mm apart or about 1087 px
        // here.
        auto a = fixtures::board(10, 10, {221, 225, 229, 233});
        auto b = fixtures::board(330, 180, {222, 226, 230, 234});
        a.insert(a.end(), b.begin(), b.end());
        return a;
      }(),
      (cv::Mat_<double>(3, 3) << 3, 0, 20, 0, 3, 20, 0, 0, 1));
  const std::string path = (tmp.path / "boards.png").string();
  cv::imwrite(path, photo.image);
  EXPECT_NEAR(estimate_mm_per_px_from_markers(path, std::nullopt), 1.0 / 3, 0.003);

  // Two known markers are enough to start, but they sit on different boards, so there is no pair
  // to measure and the error is another one than for too few markers.
  const auto lone = fixtures::render(400, 250, {{221, 20, 20, 18}, {222, 200, 150, 18}},
                                     (cv::Mat_<double>(3, 3) << 3, 0, 20, 0, 3, 20, 0, 0, 1));
  cv::imwrite(path, lone.image);
  EXPECT_EQ(message_of([&] { estimate_mm_per_px_from_markers(path, std::nullopt); }),
            "Could not derive mm/px from detected marker distances");
  // Two markers are visible, but 51 is not part of size30, which leaves a single one.
  const auto one = fixtures::render(400, 250, {{11, 20, 20, 9}, {51, 200, 150, 17}},
                                    (cv::Mat_<double>(3, 3) << 3, 0, 20, 0, 3, 20, 0, 0, 1));
  cv::imwrite(path, one.image);
  EXPECT_EQ(message_of([&] { estimate_mm_per_px_from_markers(path, std::nullopt, "size30"); }),
            "Need at least 2 markers to estimate mask scale");
  EXPECT_EQ(message_of([&] { estimate_mm_per_px_from_markers((tmp.path / "x.png").string(), std::nullopt); }),
            "Could not read scale image: " + (tmp.path / "x.png").string());
}
