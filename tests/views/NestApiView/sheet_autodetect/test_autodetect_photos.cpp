// The preview on synthetic bed photos with the real vision services: scale from the photo's
// DPI, a rectified top view from a size50 card, and the bed frame from corner boards.
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "utils/remnants/marker_fixtures.h"
#include "views/NestApiView/sheet_autodetect/autodetect_fakes.h"

using namespace sheet_autodetect;
using autodetect_fakes::TempStorage;

namespace {
// The settings stores find the storage folder through STORAGE_PATH.
struct StorageEnv {
  // The variable holds for the whole process, so keep one StorageEnv alive at a time. Declare it
  // after the TempStorage: it is then destroyed first, while the folder it points to still exists.
  // The destructor removes the variable and does not bring back an earlier value.
  explicit StorageEnv(const fs::path& p) { ::setenv("STORAGE_PATH", p.c_str(), 1); }
  ~StorageEnv() { ::unsetenv("STORAGE_PATH"); }
};
}  // namespace

namespace {

// Channels are in OpenCV's BGR order: a nearly white bed and a dark brown board, which gives the
// mask a strong contrast.
const cv::Scalar kBed(226, 228, 230), kBoard(55, 75, 115);

// Sends each corner through the photo's own homography, so the rectangle gets the same perspective
// as the rendered bed. The corners must go round the outline in order, because fillConvexPoly
// joins them as given.
void paint_mm(fixtures::BedPhoto& p, double x0, double y0, double x1, double y1, cv::Scalar c) {
  std::vector<cv::Point> poly;
  for (auto q : {cv::Point2d(x0, y0), cv::Point2d(x1, y0), cv::Point2d(x1, y1), cv::Point2d(x0, y1)}) {
    const auto r = fixtures::apply_h(p.mm_to_px, q);
    poly.emplace_back(int(std::lround(r.x)), int(std::lround(r.y)));
  }
  cv::fillConvexPoly(p.image, poly, c);
}

// The selection rectangle (fractions) around a bed-millimetre point.
Json rect_around(const fixtures::BedPhoto& p, double x, double y) {
  // The selection reaches 30 px to each side of the point and is divided by the photo size, as the
  // request expects fractions: 60 px of a 1500 px wide photo are 0.04.
  const auto c = fixtures::apply_h(p.mm_to_px, {x, y});
  const double w = p.image.cols, h = p.image.rows;
  return Json{{"x", (c.x - 30) / w}, {"y", (c.y - 30) / h}, {"w", 60 / w}, {"h", 60 / h}};
}

}  // namespace

TEST(AutodetectPhotos, NoMarkersMeasuresByTheDpi) {
  TempStorage t;
  StorageEnv env(t.path);
  cv::Mat photo(600, 800, CV_8UC3, kBed);
  cv::rectangle(photo, cv::Point(150, 100), cv::Point(550, 400), kBoard, -1);  // 400 x 300 px
  // The selection starts at pixel (320, 240) and is 80 x 60 px, so it lies wholly on the board.
  const Reply r = sheet_autodetect_preview(
      Json{{"data_url", autodetect_fakes::data_url(photo)},
           {"rect", {{"x", 0.4}, {"y", 0.4}, {"w", 0.1}, {"h", 0.1}}}},
      default_services(t.path));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["dpi"], 150.0);
  EXPECT_EQ(r.body["scale_source"], "dpi");
  // At 150 DPI one pixel is about 0.169 mm, which makes the board about 67.7 x 50.8 mm.
  EXPECT_EQ(r.body["mm_per_px"], 25.4 / 150.0);
  EXPECT_EQ(r.body["offcut_mode"], "individual");
  ASSERT_EQ(r.body["detected"].size(), 1u);
  const Json& s = r.body["detected"][0];
  // cv::rectangle paints both corner points, so the board is 401 x 301 px; the tolerance takes in
  // that extra pixel.
  EXPECT_NEAR(s["width"].get<double>(), 400 * 25.4 / 150, 1.5);
  EXPECT_NEAR(s["height"].get<double>(), 300 * 25.4 / 150, 1.5);
  EXPECT_TRUE(r.body["preview_images"]["mask_overlay_data_url"].get<std::string>().rfind("data:image/jpeg;base64,", 0) == 0);
  EXPECT_TRUE(r.body["preview_images"]["contours_svg_content"].is_string());
  EXPECT_TRUE(t.no_work_folder());
}

TEST(AutodetectPhotos, CardGivesARectifiedTopViewAndTrueSizes) {
  TempStorage t;
  StorageEnv env(t.path);
  fixtures::PhotoOptions o;
  o.width_px = 1500;
  o.height_px = 1100;
  o.background = kBed;
  o.px_per_mm_flat = 10;
  const cv::Mat h = fixtures::top_view(600, 440, o);
  // The card repeats the size50 profile: its IDs 51 to 54, a 50 mm plate, 17 mm markers and a 3 mm
  // inset. The scale comes from these measures, so a card that differed from the profile would
  // give wrong sheet sizes.
  fixtures::BedPhoto p = fixtures::render(600, 440, fixtures::board(275, 200, {51, 52, 53, 54}, 50, 17, 3), h, o);
  // Two sheets near the card (whose four markers alone fix the top view).
  paint_mm(p, 150, 120, 260, 190, kBoard);  // 110 x 70 mm
  paint_mm(p, 340, 210, 460, 300, kBoard);  // 120 x 90 mm
  // The selection is centred at (200, 150), on the first sheet, yet the second one has to be found
  // too.
  const Reply r = sheet_autodetect_preview(
      Json{{"data_url", autodetect_fakes::data_url(p.image)}, {"rect", rect_around(p, 200, 150)}},
      default_services(t.path));
  ASSERT_EQ(r.status, 200) << r.body.dump().substr(0, 400);
  EXPECT_EQ(r.body["rectification_applied"], true) << r.body["rectification_error"];
  EXPECT_EQ(r.body["scale_source"], "marker-rectified");
  // The rectified view has 6 px to the millimetre whatever the camera's distance, so the value is
  // compared exactly.
  EXPECT_EQ(r.body["mm_per_px"], 1.0 / 6.0);
  EXPECT_EQ(r.body["marker_size_mm"], 50.0);
  ASSERT_EQ(r.body["detected"].size(), 2u);
  std::vector<std::pair<double, double>> sizes;
  for (const auto& s : r.body["detected"]) sizes.emplace_back(s["width"], s["height"]);
  // The order of detection is not under test; sorting by width lines the results up with `want`.
  std::sort(sizes.begin(), sizes.end());
  const std::pair<double, double> want[] = {{110, 70}, {120, 90}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(sizes[i].first, want[i].first, 1.5) << i;
    EXPECT_NEAR(sizes[i].second, want[i].second, 1.5) << i;
  }
  EXPECT_TRUE(t.no_work_folder());
}

TEST(AutodetectPhotos, CornerBoardsGiveTheBedFrameWithTheOriginOffsets) {
  fixtures::PhotoOptions o;
  o.width_px = 1500;
  o.height_px = 1000;
  o.background = kBed;
  const cv::Mat h = fixtures::top_view(600, 400, o);
  fixtures::BedPhoto p = fixtures::render(600, 400, fixtures::bed_layout(600, 400), h, o);
  paint_mm(p, 150, 100, 450, 300, kBoard);
  const Json body{{"data_url", autodetect_fakes::data_url(p.image)}, {"rect", rect_around(p, 300, 200)}};
  // Runs the same photo against a fresh storage folder each time, so the two replies can differ
  // only through the offsets in the settings file.
  auto preview = [&](double dx, double dy) {
    TempStorage t;
    StorageEnv env(t.path);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the preview reads it.
    std::ofstream(t.path / "bed_reference_settings.json")
        << Json{{"origin_from_plate_center_offset_x_mm", dx}, {"origin_from_plate_center_offset_y_mm", dy}}.dump();
    const Reply r = sheet_autodetect_preview(body, default_services(t.path));
    EXPECT_TRUE(t.no_work_folder());
    return r;
  };
  // The runs follow one another, and each drops its STORAGE_PATH before the next one sets its own.
  const Reply plain = preview(0, 0), offset = preview(40, 30);
  ASSERT_EQ(offset.status, 200) << offset.body.dump().substr(0, 400);
  EXPECT_EQ(offset.body["offcut_mode"], "laser_bed");
  EXPECT_EQ(offset.body["scale_source"], "marker");
  EXPECT_EQ(offset.body["rectification_error"], "Rectification skipped for bed_corner_scale metadata");
  // Four corner boards with four markers each, IDs 221 to 236.
  EXPECT_EQ(offset.body["laser_corner_markers_detected"].size(), 16u);
  const Json& br = offset.body["bed_reference"];
  ASSERT_TRUE(br.is_object());
  EXPECT_EQ(br["origin_source"], "corner_bl_offset");
  EXPECT_NEAR(br["x_axis_unit"][0].get<double>(), 1.0, 0.01);
  // Image rows grow downwards, so a bed Y axis that points up the photo has a negative second
  // component.
  EXPECT_NEAR(br["y_axis_unit"][1].get<double>(), -1.0, 0.01);
  // The offsets are converted with the photo's final (marker) scale, so the origin moves by
  // exactly the set millimetres: 40 along +X and 30 along +Y, which points up the photo.
  const Json& base = plain.body["bed_reference"];
  EXPECT_NEAR(br["origin_mm"][0].get<double>() - base["origin_mm"][0].get<double>(), 40.0, 0.01);
  EXPECT_NEAR(br["origin_mm"][1].get<double>() - base["origin_mm"][1].get<double>(), -30.0, 0.01);
  ASSERT_GE(offset.body["detected"].size(), 1u);
  // A sheet carries the same bed reference as the reply, so it can be placed on the bed without
  // the rest of the reply.
  EXPECT_EQ(offset.body["detected"][0]["bed_reference"], br);
  EXPECT_TRUE(offset.body["preview_images"]["markers_axes_data_url"].is_string());
}
