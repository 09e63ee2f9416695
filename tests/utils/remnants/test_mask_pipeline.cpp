// The colour-similarity mask: seed sampling, component removal, hole filling, the summary
// file and the debug images.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "utils/remnants/masks/mask_pipeline.h"
#include "utils/remnants/marker_fixtures.h"
#include "utils/remnants/trace_fixtures.h"

using namespace remnants;
using trace_fixtures::exists;
using trace_fixtures::read_file;
using trace_fixtures::TempDir;

namespace {

// Sets no seed position, which leaves the seed at the image centre, as the (20, 15) of the 40 x 30
// photo below shows. All outputs go under work/, which is not created here, so a test can tell
// whether the pipeline got as far as writing. Marker exclusion is off to keep marker detection out
// of the plain colour tests.
ColorMaskParams params_for(const TempDir& d, const std::string& image) {
  ColorMaskParams p;
  p.image_path = image;
  p.out_mask_path = d / "work/mask.png";
  p.out_debug_dir = d / "work/debug";
  p.out_summary_json = d / "work/summary.json";
  p.seed_radius_px = 3;
  p.color_distance_threshold = 18.0;
  p.exclude_aruco_marker_region = false;
  return p;
}

// The first row sets the width, so there must be at least one row and all rows must have the same
// length.
cv::Mat mask_from(const std::vector<std::string>& rows) {
  cv::Mat m(int(rows.size()), int(rows[0].size()), CV_8UC1);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) m.at<uint8_t>(y, x) = rows[size_t(y)][size_t(x)] == '#' ? 255 : 0;
  return m;
}

// Any non-zero value prints as '#', so comparisons through this helper check the shape of a mask
// and not that selected pixels are 255.
std::vector<std::string> rows_of(const cv::Mat& m) {
  std::vector<std::string> out;
  for (int y = 0; y < m.rows; ++y) {
    std::string r;
    for (int x = 0; x < m.cols; ++x) r += m.at<uint8_t>(y, x) ? '#' : '.';
    out.push_back(r);
  }
  return out;
}

}  // namespace

TEST(MaskPipeline, SeedColourIsClippedAndAveraged) {
  cv::Mat lab(10, 10, CV_32FC3, cv::Scalar(0, 0, 0));
  lab.at<cv::Vec3f>(0, 9) = {90, 10, 20};
  // With radius 1 these two pixels share the patch with two zero ones: L = (90 + 30) / 4 = 30, a =
  // 20 / 4 = 5, b = 40 / 4 = 10.
  lab.at<cv::Vec3f>(1, 9) = {30, 10, 20};
  EXPECT_EQ(extract_seed_color_lab(lab, 50, -7, 0), cv::Vec3f(90, 10, 20));  // nearest border pixel
  EXPECT_EQ(extract_seed_color_lab(lab, 9, 0, -4), cv::Vec3f(90, 10, 20));   // negative acts as 0
  // Radius 1 around (9, 0) cuts to the 2 x 2 patch at the corner.
  EXPECT_EQ(extract_seed_color_lab(lab, 9, 0, 1), cv::Vec3f(30, 5, 10));
}

TEST(MaskPipeline, ComponentsAreEightConnectedAndHolesOnlyWhereEnclosed) {
  const cv::Mat diag = mask_from({"#....", ".#...", "..#..", ".....", "....#"});
  // The three diagonal pixels count as one component of area 3, and the minimum is inclusive: 3
  // keeps them and drops the lone pixel, 4 drops both.
  EXPECT_EQ(rows_of(remove_small_components(diag, 3)),
            (std::vector<std::string>{"#....", ".#...", "..#..", ".....", "....."}));
  EXPECT_EQ(cv::countNonZero(remove_small_components(diag, 0)), 4);
  EXPECT_EQ(cv::countNonZero(remove_small_components(diag, 4)), 0);

  // The top-left pixel is selected; an enclosed hole is filled, a notch open to the right edge
  // and a corner-to-corner gap are not, and neither is the background along the left edge.
  const cv::Mat m = mask_from({
      "##.......",
      "#######..",
      "#...#.###",
      "#...#....",
      "#####.###",
      "......#..",
  });
  // Only columns 1 to 3 of rows 2 and 3 change. The gap at column 5 of row 4 links the right-hand
  // bay to the background below, and the bay itself reaches the right edge along row 3.
  EXPECT_EQ(rows_of(fill_mask_holes(m)), (std::vector<std::string>{
                                             "##.......",
                                             "#######..",
                                             "#####.###",
                                             "#####....",
                                             "#####.###",
                                             "......#..",
                                         }));
}

TEST(MaskPipeline, SummaryFileByteForByteWithClampsReported) {
  TempDir d;
  // One flat colour puts each pixel at distance zero from the seed, so all 40 x 30 = 1200 are
  // selected and coverage is 1.0.
  cv::Mat photo(30, 40, CV_8UC3, cv::Scalar(60, 120, 180));
  cv::imwrite(d / "photo.png", photo);
  auto p = params_for(d, d / "photo.png");
  // The summary reports the even blur size as 5 and both morphology sizes as 1, the values after
  // clamping. The negative area and radius below are reported as given.
  p.pre_blur_ksize = 4;
  p.mask_open_size = 0;
  p.mask_close_size = -2;
  p.min_component_area_px = -7;
  p.seed_radius_px = -3;
  p.marker_padding_px = 16;
  p.marker_board_padding_px = 22;
  const Json s = prepare_color_similarity_mask(p);
  // Pins the two-space indent, the key order and the absence of a final newline.
  const std::string expected =
      "{\n  \"mode\": \"mask-only\",\n  \"image\": \"" + p.image_path + "\",\n  \"mask\": \"" +
      p.out_mask_path + "\",\n  \"debug_dir\": \"" + p.out_debug_dir +
      "\",\n  \"seed\": {\n    \"x\": 20,\n    \"y\": 15,\n    \"radius_px\": -3\n  },\n"
      "  \"settings\": {\n    \"color_distance_threshold\": 18.0,\n    \"pre_blur_ksize\": 5,\n"
      "    \"mask_open_size\": 1,\n    \"mask_close_size\": 1,\n"
      "    \"min_component_area_px\": -7,\n    \"fill_holes\": false,\n"
      "    \"exclude_aruco_marker_region\": false,\n    \"aruco_dictionary\": \"DICT_4X4_250\",\n"
      "    \"marker_padding_px\": 16,\n    \"suppress_marker_board\": true,\n"
      "    \"marker_board_padding_px\": 22\n  },\n  \"marker_suppression\": {\n"
      "    \"markers_detected\": 0,\n    \"marker_ids\": [],\n"
      "    \"board_region_suppressed\": false\n  },\n  \"stats\": {\n    \"width_px\": 40,\n"
      "    \"height_px\": 30,\n    \"selected_px\": 1200,\n    \"total_px\": 1200,\n"
      "    \"coverage\": 1.0\n  }\n}";
  EXPECT_EQ(read_file(p.out_summary_json), expected);
  EXPECT_EQ(s["stats"]["coverage"], 1.0);
  for (const char* f : {"01_input.jpg", "02_distance.jpg", "03_raw_mask.jpg", "04_clean_mask.jpg",
                        "05_overlay.jpg"})
    EXPECT_TRUE(exists(p.out_debug_dir + "/" + f)) << f;
  // Every pixel at the same distance: an all-black distance picture.
  EXPECT_EQ(cv::countNonZero(cv::imread(p.out_debug_dir + "/02_distance.jpg", cv::IMREAD_GRAYSCALE) > 8), 0);
}

TEST(MaskPipeline, SelectsTheSeedColourAndFillsEnclosedHoles) {
  TempDir d;
  cv::Mat photo(120, 160, CV_8UC3, cv::Scalar(215, 220, 225));  // light bed
  cv::rectangle(photo, cv::Rect(30, 20, 90, 70), cv::Scalar(40, 70, 110), -1);  // dark board
  cv::rectangle(photo, cv::Rect(60, 40, 20, 20), cv::Scalar(215, 220, 225), -1);  // a hole
  cv::circle(photo, {140, 100}, 3, cv::Scalar(40, 70, 110), -1);  // a speck of the same colour
  cv::imwrite(d / "photo.png", photo);
  auto p = params_for(d, d / "photo.png");
  p.seed_x = 40;
  p.seed_y = 30;
  // Lies between the areas of the speck (radius 3, around 30 px) and the board, so that only the
  // speck goes.
  p.min_component_area_px = 100;
  const Json s = prepare_color_similarity_mask(p);
  cv::Mat mask = cv::imread(p.out_mask_path, cv::IMREAD_GRAYSCALE);
  EXPECT_EQ(mask.at<uint8_t>(80, 100), 255);
  EXPECT_EQ(mask.at<uint8_t>(50, 70), 0);   // the hole stays open
  EXPECT_EQ(mask.at<uint8_t>(100, 140), 0); // the speck is removed
  EXPECT_EQ(mask.at<uint8_t>(5, 5), 0);
  // The blur softens about a pixel along every edge of the board and the hole.
  EXPECT_LE(s["stats"]["selected_px"].get<int>(), 90 * 70 - 400);
  // The board's outline is 2 * (90 + 70) = 320 px and the hole's 80 px, 400 px of edge in all.
  // Allowing two pixels of loss along it gives a range of 5100 to 5900.
  EXPECT_GE(s["stats"]["selected_px"].get<int>(), 90 * 70 - 400 - 2 * 400);
  p.fill_holes = true;
  prepare_color_similarity_mask(p);
  mask = cv::imread(p.out_mask_path, cv::IMREAD_GRAYSCALE);
  EXPECT_EQ(mask.at<uint8_t>(50, 70), 255);
  EXPECT_EQ(mask.at<uint8_t>(5, 5), 0);
  // The overlay tints the selection and draws the seed circle in red.
  const cv::Mat overlay = cv::imread(p.out_debug_dir + "/05_overlay.jpg");
  const cv::Vec3b tinted = overlay.at<cv::Vec3b>(80, 100);
  // A 65 % tint with green 220 over the board's green of 70 gives 24.5 + 143, cut to 167; the
  // tolerance covers JPEG loss.
  EXPECT_NEAR(tinted[1], int(0.35 * 70 + 0.65 * 220), 12);
}

// The mask is the float-Lab distance test pixel for pixel, and the blur works on a copy: the
// input picture is the photo itself.
TEST(MaskPipeline, MaskIsTheFloatLabDistanceAndTheInputStaysUnblurred) {
  TempDir d;
  cv::Mat photo(60, 80, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(photo, cv::RNG::UNIFORM, 40, 200);
  cv::rectangle(photo, cv::Rect(10, 10, 40, 30), cv::Scalar(90, 120, 150), -1);
  cv::imwrite(d / "photo.png", photo);
  auto p = params_for(d, d / "photo.png");
  p.seed_x = 25;
  p.seed_y = 20;
  p.seed_radius_px = 4;
  p.pre_blur_ksize = 5;
  p.color_distance_threshold = 21.5;
  // Sizes of 1 and a minimum area of 1 make the clean-up steps leave the mask alone, so the file
  // can be compared with the bare threshold.
  p.mask_open_size = 1;
  p.mask_close_size = 1;
  p.min_component_area_px = 1;
  prepare_color_similarity_mask(p);

  cv::Mat blurred, lab8, lab;
  cv::GaussianBlur(photo, blurred, cv::Size(5, 5), 0);
  // The conversion goes through 8-bit Lab, where L spans 0 to 255 and a and b are shifted by 128.
  // Converting a float image instead would give another scale, and the threshold of 21.5 would
  // select other pixels.
  cv::cvtColor(blurred, lab8, cv::COLOR_BGR2Lab);
  lab8.convertTo(lab, CV_32F);
  const cv::Vec3f seed = extract_seed_color_lab(lab, 25, 20, 4);
  cv::Mat expected(photo.size(), CV_8UC1), dist(photo.size(), CV_32FC1);
  for (int y = 0; y < lab.rows; ++y)
    for (int x = 0; x < lab.cols; ++x) {
      const cv::Vec3f v = lab.at<cv::Vec3f>(y, x) - seed;
      dist.at<float>(y, x) = std::sqrt(v.dot(v));
      expected.at<uint8_t>(y, x) = double(dist.at<float>(y, x)) <= 21.5 ? 255 : 0;
    }
  // Guards against a trivial match: more than the 40 x 30 = 1200 px of the rectangle must be
  // selected, and more than 1000 of the 4800 px must not be.
  ASSERT_GT(cv::countNonZero(expected), 1200);
  ASSERT_LT(cv::countNonZero(expected), 60 * 80 - 1000);
  const cv::Mat mask = cv::imread(p.out_mask_path, cv::IMREAD_GRAYSCALE);
  EXPECT_EQ(cv::countNonZero(mask != expected), 0);

  std::vector<uchar> jpg;
  // The photo passes through the same JPEG encoding, so both sides carry the same loss and can be
  // compared exactly.
  cv::imencode(".jpg", photo, jpg);
  const cv::Mat input = cv::imread(p.out_debug_dir + "/01_input.jpg");
  // countNonZero accepts a single channel only, hence the reshape.
  EXPECT_EQ(cv::countNonZero(cv::Mat(input != cv::imdecode(jpg, cv::IMREAD_COLOR)).reshape(1)), 0);
  // The distance picture: min to max stretched over 0..255, truncated.
  cv::Mat norm, pic(dist.size(), CV_8UC1);
  cv::normalize(dist, norm, 0, 255, cv::NORM_MINMAX);
  for (int y = 0; y < norm.rows; ++y)
    for (int x = 0; x < norm.cols; ++x)
      pic.at<uint8_t>(y, x) = uint8_t(std::clamp(norm.at<float>(y, x), 0.0f, 255.0f));
  cv::imencode(".jpg", pic, jpg);
  const cv::Mat dist_pic = cv::imread(p.out_debug_dir + "/02_distance.jpg", cv::IMREAD_GRAYSCALE);
  EXPECT_EQ(cv::countNonZero(dist_pic != cv::imdecode(jpg, cv::IMREAD_GRAYSCALE)), 0);
}

TEST(MaskPipeline, UnreadableImageFailsBeforeAnythingIsWritten) {
  TempDir d;
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // pipeline opens the file.
  std::ofstream(d / "broken.png") << "not an image";
  for (const std::string img : {d / "missing.png", d / "broken.png"}) {
    auto p = params_for(d, img);
    try {
      prepare_color_similarity_mask(p);
      ADD_FAILURE() << img;
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not read image: " + img);
    }
    // Holds only if the image is read before the output directories are created.
    EXPECT_FALSE(exists(d / "work"));
  }
}

TEST(MaskPipeline, BedPhotoWithCardAndBedMarkers) {
  using trace_fixtures::rect_mm;
  TempDir d;
  fixtures::PhotoOptions o;
  o.background = cv::Scalar(228, 230, 232);
  const cv::Mat h = fixtures::bed_to_photo(
      600, 400, {cv::Point2d(60, 50), cv::Point2d(1450, 80), cv::Point2d(1420, 960), cv::Point2d(90, 930)});
  auto markers = fixtures::bed_layout(600, 400, cv::Point2d(500, 300));
  const auto card = fixtures::board(200, 150, {51, 52, 53, 54}, 50, 17, 3);
  markers.insert(markers.end(), card.begin(), card.end());
  fixtures::BedPhoto photo = fixtures::render(600, 400, markers, h, o);
  // The card is white and lies on the material; the enclosed hole is bed-coloured, the bay
  // opens onto the bed at the material's right edge.
  cv::Mat card_white = photo.image.clone();
  // The rectangles in braces are left out of the paint. The last runs to 451, 1 mm past the
  // material's edge at 450, so that no thin strip of material closes the bay.
  trace_fixtures::paint_mm(photo, rect_mm(150, 100, 450, 330), cv::Scalar(60, 80, 120),
                           {rect_mm(200, 150, 250, 200), rect_mm(350, 200, 400, 250),
                            rect_mm(420, 150, 451, 200)});
  trace_fixtures::paint_mm(photo, rect_mm(350, 200, 400, 250), o.background);
  cv::imwrite(d / "photo.png", photo.image);

  auto p = params_for(d, d / "photo.png");
  const cv::Point seed = trace_fixtures::px_of(photo, 300, 280);
  p.seed_x = seed.x;
  p.seed_y = seed.y;
  p.seed_radius_px = 8;
  p.color_distance_threshold = 28.0;
  p.min_component_area_px = 1200;
  p.fill_holes = true;
  p.exclude_aruco_marker_region = true;
  p.marker_board_layout = MarkerBoardLayout{};
  // Marker offsets within the card, in the ID order given to the board fixture: 3 on the near side
  // and 50 - 3 - 17 = 30 on the far side.
  const double pos[4][2] = {{3, 3}, {30, 3}, {30, 30}, {3, 30}};
  for (int i = 0; i < 4; ++i)
    (*p.marker_board_layout)[51 + i] = Json{{"plate_size_mm", 50.0}, {"marker_size_mm", 17.0},
                                            {"marker_x_mm", pos[i][0]}, {"marker_y_mm", pos[i][1]}};
  const Json s = prepare_color_similarity_mask(p);
  const cv::Mat mask = cv::imread(p.out_mask_path, cv::IMREAD_GRAYSCALE);
  auto at = [&](double x, double y) { return mask.at<uint8_t>(trace_fixtures::px_of(photo, x, y)); };
  EXPECT_EQ(at(300, 300), 255);  // material
  EXPECT_EQ(at(375, 225), 255);  // the enclosed hole, filled
  EXPECT_EQ(at(440, 175), 0);    // the bay reaches the bed: not a hole
  // The material surrounds the card on all sides, so hole filling alone would select it. The zero
  // shows that marker suppression wins over the filling.
  EXPECT_EQ(at(225, 175), 0);    // the card, erased with its plate
  EXPECT_EQ(at(50, 50), 0);      // bed
  const Json ids = s["marker_suppression"]["marker_ids"];
  // Tests containment rather than equality, since the bed's own markers are in the photo too and
  // may be listed.
  for (int id : {51, 52, 53, 54})
    EXPECT_NE(std::find(ids.begin(), ids.end(), Json(id)), ids.end()) << id;
  EXPECT_EQ(s["marker_suppression"]["board_region_suppressed"], true);
}
