// The remnant photo pipeline on a synthetic bed photo: a size50 card as the reference square
// and a dark offcut beside it, seen through a known perspective.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "common/errors.h"
#include "common/json_text.h"
#include "utils/remnants/markers/marker_profiles.h"
#include "utils/remnants/tracing/svg_tracing.h"
#include "utils/remnants/trace_fixtures.h"

using namespace remnants;
using trace_fixtures::read_file;
using trace_fixtures::rect_mm;
using trace_fixtures::TempDir;

namespace {

// Card top-left at bed (275, 275): the card frame is the bed frame shifted by -275 mm.
constexpr double kCard = 275;

// Renders the photo and writes it, with the marker metadata, into a temporary folder of its own.
// The folder is removed with the scene, so its paths are good only while the scene lives.
struct Scene {
  TempDir d;
  std::string photo, meta;
  Scene() {
    fixtures::PhotoOptions o;
    o.width_px = 1500;
    o.height_px = 1500;
    o.background = cv::Scalar(226, 228, 230);
    const cv::Mat h = fixtures::bed_to_photo(
        600, 600, {cv::Point2d(40, 60), cv::Point2d(1460, 30), cv::Point2d(1430, 1450), cv::Point2d(70, 1470)});
    fixtures::BedPhoto p = fixtures::render(600, 600, fixtures::board(kCard, kCard, {51, 52, 53, 54}, 50, 17, 3), h, o);
    // The offcut: card-frame box (80, -100) to (230, 20).
    trace_fixtures::paint_mm(p, rect_mm(kCard + 80, kCard - 100, kCard + 230, kCard + 20), cv::Scalar(50, 70, 110));
    photo = d / "bed.png";
    cv::imwrite(photo, p.image);
    meta = d / "meta.json";
    // The unnamed stream closes at the end of this statement, so the metadata is complete on disk
    // before a test reads it.
    std::ofstream(meta) << json_text::dumps(build_metadata_from_profile("size50"));
  }
  // Every output goes below out/, which the scene does not create, so a run that wrote nothing can
  // be recognised by the absence of that one folder.
  RemnantPhotoParams params() const {
    RemnantPhotoParams r;
    r.image_path = photo;
    r.marker_metadata_path = meta;
    r.out_svg = d / "out/all.svg";
    r.out_parts_dir = d / "out/parts";
    r.out_summary_json = d / "out/summary.json";
    r.out_debug_dir = d / "out/debug";
    // An integer here and a double on the next line: the summary must show them as 6 and 250.0.
    r.px_per_mm = 6;
    // The region is the 50 mm card plus this margin on each side: 50 + 2 * 250 = 550 mm, or 3300
    // pixels at 6 per mm.
    r.scan_margin_mm = 250.0;
    r.min_area_mm2 = 400.0;
    r.simplify_mm = 0.5;
    r.blur_ksize = 3;
    r.morph_size = 3;
    r.adaptive_block_size = 11;
    r.adaptive_c = 8;
    r.invert_threshold = true;
    r.reject_border_touching = true;
    r.border_margin_px = 2;
    r.min_minor_axis_mm = 5.0;
    r.min_solidity = 0.5;
    r.min_compactness = 0.0;
    r.max_area_ratio = 0.9;
    r.reference_zone_pad_mm = 10.0;
    r.fill_closed_regions = true;
    r.edge_dilate_px = 2;
    return r;
  }
};

}  // namespace

TEST(RemnantPhoto, OffcutTracedToItsMillimetreBox) {
  Scene s;
  const Json out = process_remnants_photo(s.params());
  ASSERT_EQ(out["detected_count"], 1) << out.dump(1);
  const Json& part = out["parts"][0];
  // Left, top, right, bottom in the card frame: bed x 355 - 275 = 80, bed y 175 - 275 = -100.
  const double want[4] = {80, -100, 230, 20};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(part["bbox_mm"][i].get<double>(), want[i], 1.5) << part["bbox_mm"].dump();
  // The tolerance is 4 % of 18000 mm2, that is 720 mm2 either way.
  EXPECT_NEAR(part["area_mm2"].get<double>(), 150 * 120, 150 * 120 * 0.04);
  // Settings as passed: the integer density stays an integer; the bounds are the region's.
  const std::string text = read_file(s.d / "out/summary.json");
  // The comma ends the number, so a density printed as 6.0 would not match.
  EXPECT_NE(text.find("\"px_per_mm\": 6,"), std::string::npos);
  EXPECT_NE(text.find("\"scan_margin_mm\": 250.0,"), std::string::npos);
  EXPECT_EQ(json_text::dumps(out["roi_bounds_mm"]),
            R"({"x_min": -250.0, "y_min": -250.0, "x_max": 300.0, "y_max": 300.0})");
  EXPECT_EQ(out["input_resize_scale"], 1.0);
  EXPECT_EQ(out["max_process_longest_side_px"], 1500);
  // The reference square is blanked in the mask: 301 x 301 pixels from column 1500.
  const cv::Mat mask = cv::imread(s.d / "out/debug/03_mask.jpg", cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(mask.size(), cv::Size(3300, 3300));
  // The blanked square covers 1500 to 1800; this window covers 1502 to 1798 and the level is 127,
  // because JPEG compression smears the values near a sharp edge.
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(1502, 1502, 297, 297)) > 127), 0);
  for (const char* f : {"01_detected_markers.jpg", "02_rectified.jpg", "04_contours.jpg"})
    EXPECT_TRUE(trace_fixtures::exists(s.d / (std::string("out/debug/") + f))) << f;
  EXPECT_TRUE(trace_fixtures::exists(s.d / "out/parts/part_001.svg"));
}

TEST(RemnantPhoto, FailuresWriteNothing) {
  Scene s;
  auto p = s.params();
  p.image_path = s.d / "none.png";
  try {
    process_remnants_photo(p);
    ADD_FAILURE();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not read image: " + p.image_path);
  }
  p = s.params();
  std::ofstream(s.d / "bad_meta.json") << R"({"aruco": {}, "reference_square": {"size_mm": 50}})";
  p.marker_metadata_path = s.d / "bad_meta.json";
  try {
    process_remnants_photo(p);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid marker metadata: missing aruco.markers");
  }
  p = s.params();
  // The 550 mm region would need 5.5e8 pixels a side.
  p.px_per_mm = 1e6;  // a region side far above the cap
  EXPECT_THROW(process_remnants_photo(p), ValueError);
  // One check at the end covers all three failures, as they share the scene and its output folder.
  EXPECT_FALSE(trace_fixtures::exists(s.d / "out"));
}
