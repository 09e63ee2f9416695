// Tracing: number text, contour filters, the SVG writer's bytes, the mask-to-SVG pipeline and
// its summary, the scan region and the remnant segmentation.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "platform/image/image.h"
#include "utils/remnants/tracing/svg_tracing.h"
#include "utils/remnants/trace_fixtures.h"

using namespace remnants;
using trace_fixtures::exists;
using trace_fixtures::read_file;
using trace_fixtures::TempDir;

namespace {

// Stops inside the height attribute, so the caller goes on with the number and its unit.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<svg baseProfile=\"full\" height=\"";
// Starts by closing the width attribute, which is why the number must stand directly before it.
const std::string kNs =
    "mm\" xmlns=\"http://www.w3.org/2000/svg\" xmlns:ev=\"http://www.w3.org/2001/xml-events\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs />";

// Builds the whole expected document. The arguments are width then height, although the height is
// written first in the text; sizes are passed as text so that the number form is tested too.
std::string doc(const std::string& w, const std::string& h, const std::string& vb,
                const std::string& body) {
  return kHead + h + "mm\" version=\"1.1\" viewBox=\"" + vb + "\" width=\"" + w + kNs + body +
         "</svg>";
}
std::string poly(const std::string& pts) {
  return "<polygon fill=\"none\" points=\"" + pts +
         "\" stroke=\"#111111\" stroke-width=\"0.2\" />";
}

// Corners run top-left, bottom-left, bottom-right, top-right, the order in which the traced
// rectangle is expected further down. The area is that of the polygon through the points: 10 to 20
// on both axes gives 100, not 121.
PixelContour square(int x0, int y0, int x1, int y1) {
  return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
}

// Settings that let everything through: no minimum area and shapes at the border kept. Outputs go
// below out/, which does not exist yet, so the error tests can look for that folder.
MaskToSvgParams params_for(const TempDir& d, const std::string& mask) {
  MaskToSvgParams p;
  p.mask_image_path = mask;
  p.out_svg = d / "out/combined.svg";
  p.out_parts_dir = d / "out/parts";
  p.out_summary_json = d / "out/summary.json";
  p.out_debug_dir = d / "out/debug";
  p.min_area_px = 0.0;
  p.simplify_px = 2.0;
  p.keep_border_touching = true;
  p.border_margin_px = 2;
  p.mm_per_px = 0.5;
  p.preserve_holes = true;
  return p;
}

}  // namespace

// Plain notation holds from 0.0001 up to just below 1e16; outside that range an exponent of at
// least two digits is used. Whole values keep their .0 and negative zero its sign.
TEST(NumberText, ShortestRoundTripWithPythonExponentRule) {
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"}, {2.5, "2.5"}, {0.25, "0.25"}, {0.0001, "0.0001"}, {1e-06, "1e-06"},
      {1.5e-07, "1.5e-07"}, {1e16, "1e+16"}, {1234567890123456.0, "1234567890123456.0"},
      {0.0, "0.0"}, {-0.0, "-0.0"}, {10.0 / 3.0, "3.3333333333333335"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(number_text(v), text) << v;
}

TEST(WriteSvgPaths, TriangleDocumentsByteForByte) {
  TempDir d;
  // The brace levels are the list, one group, one contour and its points; the first contour of a
  // group is the outer outline.
  const std::vector<ContourGroup> groups{{{{0, 0}, {10, 0}, {10, 5}}}};
  // The region is 20 x 10 and the triangle's box 10 x 5. The combined file takes its size from the
  // region, the part file from the box.
  const auto res = write_svg_paths(groups, d / "all.svg", d / "parts", 1.0, {0.0, 0.0, 20.0, 10.0});
  const std::string tri = poly("0.0,0.0 10.0,0.0 10.0,5.0");
  EXPECT_EQ(read_file(d / "all.svg"), doc("20.0", "10.0", "0.0,0.0,20.0,10.0", tri));
  EXPECT_EQ(read_file(d / "parts/part_001.svg"), doc("10.0", "5.0", "0.0,0.0,10.0,5.0", tri));
  ASSERT_EQ(res.size(), 1u);
  // The area is 10 * 5 / 2 = 25, with 3 points.
  EXPECT_EQ(res[0], (DetectionResult{1, 25.0, {0.0, 0.0, 10.0, 5.0}, 3, d / "parts/part_001.svg"}));
}

TEST(WriteSvgPaths, CoordinatesAreNotRoundedAndOffsetByTheRoi) {
  TempDir d;
  const std::vector<ContourGroup> groups{{{{0, 0}, {10, 0}, {10, 6}}}};
  // At 3 pixels per mm, x = 10 gives 10 / 3 in full double precision, and y = 6 gives 6 / 3 - 2 =
  // 0, because the region starts at y = -2.
  write_svg_paths(groups, d / "all.svg", d / "parts", 3.0, {0.0, -2.0, 10.0, 8.0});
  EXPECT_NE(read_file(d / "all.svg")
                .find(poly("0.0,-2.0 3.3333333333333335,-2.0 3.3333333333333335,0.0")),
            std::string::npos);
}

TEST(WriteSvgPaths, EmptyGroupsKeepTheirNumberAndNamesPadToThreeDigits) {
  TempDir d;
  // Of the 1000 groups 997 stay empty. An empty group yields neither a file nor a result, but its
  // number is used up, so that a part's number still points at its group.
  std::vector<ContourGroup> groups(1000);
  groups[0] = {square(0, 0, 4, 4)};
  groups[2] = {square(10, 10, 20, 20), square(12, 12, 14, 14)};
  // Position 999 becomes number 1000, one digit more than the padding; the name grows instead of
  // being cut.
  groups[999] = {square(30, 30, 31, 31)};
  const auto res = write_svg_paths(groups, d / "all.svg", d / "parts", 1.0, {0, 0, 50, 50});
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0].contour_index, 1);
  EXPECT_EQ(res[1].contour_index, 3);
  EXPECT_EQ(res[2].contour_index, 1000);
  EXPECT_TRUE(exists(d / "parts/part_001.svg"));
  EXPECT_FALSE(exists(d / "parts/part_002.svg"));
  EXPECT_TRUE(exists(d / "parts/part_003.svg"));
  EXPECT_TRUE(exists(d / "parts/part_1000.svg"));
  // A hole counts in the vertices and comes off the area; the box is the outer outline's.
  EXPECT_EQ(res[1].point_count, 8);
  // The outline is 10 x 10 and the hole 2 x 2, so 96 remain.
  EXPECT_DOUBLE_EQ(res[1].area_mm2, 100.0 - 4.0);
  EXPECT_EQ(res[1].bbox_mm, (std::array<double, 4>{10, 10, 20, 20}));
  // The part keeps the coordinates of the whole drawing; its viewBox starts at the outline's
  // corner (10, 10) instead of the points being moved to zero.
  EXPECT_EQ(read_file(d / "parts/part_003.svg"),
            doc("10.0", "10.0", "10.0,10.0,10.0,10.0",
                poly("10.0,10.0 10.0,20.0 20.0,20.0 20.0,10.0") +
                    poly("12.0,12.0 12.0,14.0 14.0,14.0 14.0,12.0")));
}

TEST(WriteSvgPaths, DegenerateSizes) {
  TempDir d;
  // A zero-width region gets 1e-06 in the combined document; a part has no lower limit.
  const std::vector<ContourGroup> groups{{{{5, 0}, {5, 4}, {5, 8}}}};
  // The three points lie on the line x = 5, so the part's box is 0 wide and 8 high, and the region
  // given here is 0 wide as well.
  write_svg_paths(groups, d / "all.svg", d / "parts", 1.0, {0, 0, 0, 10});
  EXPECT_NE(read_file(d / "all.svg").find("viewBox=\"0.0,0.0,1e-06,10.0\" width=\"1e-06mm\""),
            std::string::npos);
  EXPECT_NE(read_file(d / "parts/part_001.svg").find("viewBox=\"5.0,0.0,0.0,8.0\" width=\"0.0mm\""),
            std::string::npos);
}

TEST(ExtractContours, FilterTable) {
  cv::Mat m(100, 80, CV_8UC1, cv::Scalar(0));
  // 10x10 square away from the edge (area 81 as a pixel polygon), and a bar at the left edge.
  cv::rectangle(m, cv::Rect(30, 30, 10, 10), cv::Scalar(255), -1);
  cv::rectangle(m, cv::Rect(0, 60, 40, 4), cv::Scalar(255), -1);
  // Each row turns on one filter, and the expected count tells which shape survives. The bar's
  // pixel polygon is 39 x 3 = 117 in area with perimeter 84, the square's 9 x 9 = 81 with
  // perimeter 36. Compactness as area / perimeter squared is then 0.0166 for the bar and 0.0625
  // for the square, so 0.05 parts them and 0.08 drops both.
  struct Case {
    const char* name;
    double min_area;
    bool reject_border;
    // Signed, since a negative margin is one of the inputs tested.
    int64_t margin;
    double minor, solidity, compact, ratio;
    size_t expected;
  } cases[] = {
      {"all kept", 0, false, 2, 0, 0, 0, 1, 2},
      {"area equal to the minimum passes", 81, false, 2, 0, 0, 0, 1, 2},
      {"area above square's", 82, false, 2, 0, 0, 0, 1, 1},
      {"border rejected", 0, true, 2, 0, 0, 0, 1, 1},
      {"margin 0 rejects nothing", 0, true, 0, 0, 0, 0, 1, 2},
      {"negative margin acts as 0", 0, true, -3, 0, 0, 0, 1, 2},
      {"minor axis 4 drops the bar", 0, false, 2, 4, 0, 0, 1, 1},
      {"compactness above 1/(4 pi) drops all", 0, false, 2, 0, 0, 0.08, 1, 0},
      {"compactness 0.05 keeps the square", 0, false, 2, 0, 0, 0.05, 1, 1},
      {"area ratio 0.012 drops the bar (117/8000)", 0, false, 2, 0, 0, 0, 0.012, 1},
      {"NaN bounds clamp to off", 0, false, 2, NAN, 0, NAN, NAN, 2},
  };
  for (const auto& c : cases) {
    // Only the number of contours is compared; the row's name in the message tells which filter
    // went wrong.
    const auto got = extract_contours(m, c.min_area, 2.0, c.reject_border, c.margin, c.minor,
                                      c.solidity, c.compact, c.ratio);
    EXPECT_EQ(got.size(), c.expected) << c.name;
  }
}

TEST(ExtractContourGroups, DiscWithHoleAndIsland) {
  const cv::Mat m = trace_fixtures::disc_with_hole_and_island();
  // The island's pixel polygon is 19 x 19 = 361, above the minimum of 100, so it forms a group of
  // its own.
  const auto with = extract_contour_groups(m, 100, 1.0, false, 2, 0, 0, 0, 1, true);
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0].size() + with[1].size(), 3u);  // disc + hole, and the island alone
  // The order of the groups is not relied on; the disc is the one with two contours.
  const auto& disc = with[0].size() == 2 ? with[0] : with[1];
  EXPECT_GT(std::abs(cv::contourArea(disc[0])), std::abs(cv::contourArea(disc[1])));
  // Without holes only the disc's outer outline is left: the island lies inside it and disappears
  // together with the hole.
  const auto without = extract_contour_groups(m, 100, 1.0, false, 2, 0, 0, 0, 1, false);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].size(), 1u);
  // The hole threshold is max(25, 1 % of min_area): a hole of ~5000 px^2 goes at min_area 6e5.
  cv::Mat big(1000, 1000, CV_8UC1, cv::Scalar(0));
  // The outline's area is 899 * 899 = 808201, above both minimum areas used below, so the group
  // itself stays in both calls.
  cv::rectangle(big, cv::Rect(10, 10, 900, 900), cv::Scalar(255), -1);
  cv::rectangle(big, cv::Rect(100, 100, 70, 70), cv::Scalar(0), -1);
  // One percent of 4e5 is 4000, below the hole's size, so the hole stays; one percent of 6e5 is
  // 6000 and it goes.
  EXPECT_EQ(extract_contour_groups(big, 4e5, 1.0, false, 2, 0, 0, 0, 1, true)[0].size(), 2u);
  EXPECT_EQ(extract_contour_groups(big, 6e5, 1.0, false, 2, 0, 0, 0, 1, true)[0].size(), 1u);
}

TEST(ProcessMaskToSvg, EmptyMaskWritesTheEmptyDocumentAndTheSummaryByteForByte) {
  TempDir d;
  const std::string mask = d / "mask.png";
  // cv::Mat takes rows before columns, so this mask is 2000 wide and 1000 high, or 1000 x 500 mm
  // at 0.5 mm per pixel.
  cv::imwrite(mask, cv::Mat(1000, 2000, CV_8UC1, cv::Scalar(127)));  // 127 is background
  auto p = params_for(d, mask);
  // No such file exists. With automatic scaling off the path is only reported in the summary, so
  // the run must still succeed.
  p.scale_image_path = "photo ü.jpg";
  const Json s = process_mask_to_svg(p);
  EXPECT_EQ(read_file(p.out_svg), doc("1000.0", "500.0", "0.0,0.0,1000.0,500.0", ""));
  // The parts folder is made even when there is no part to put in it.
  EXPECT_TRUE(std::filesystem::is_directory(p.out_parts_dir));
  EXPECT_TRUE(exists(d / "out/debug/01_mask_binary.png"));
  EXPECT_TRUE(exists(d / "out/debug/02_mask_contours.png"));
  // The comparison is byte for byte, so key order, indentation, 0.0 against 0, null for the unset
  // marker file and the missing final newline all count.
  const std::string expected =
      "{\n  \"mode\": \"mask-to-svg\",\n  \"mask_image\": \"" + mask +
      "\",\n  \"output_svg\": \"" + p.out_svg + "\",\n  \"output_parts_dir\": \"" +
      p.out_parts_dir + "\",\n  \"debug_dir\": \"" + p.out_debug_dir +
      "\",\n  \"detected_count\": 0,\n  \"mask_shape_px\": {\n    \"width\": 2000,\n"
      "    \"height\": 1000\n  },\n  \"settings\": {\n    \"min_area_px\": 0.0,\n"
      "    \"simplify_px\": 2.0,\n    \"keep_border_touching\": true,\n"
      "    \"border_margin_px\": 2,\n    \"mm_per_px\": 0.5,\n    \"scale_source\": \"manual\",\n"
      "    \"auto_scale_from_markers\": false,\n    \"scale_image\": \"photo \\u00fc.jpg\",\n"
      "    \"scale_marker_meta\": null,\n    \"marker_profile\": \"auto\",\n"
      "    \"preserve_holes\": true\n  },\n  \"parts\": []\n}";
  EXPECT_EQ(read_file(p.out_summary_json), expected);
  // The file holds the letter as an ASCII escape, while the returned value keeps the original
  // text.
  EXPECT_EQ(s["settings"]["scale_image"], "photo ü.jpg");
}

TEST(ProcessMaskToSvg, RectanglePartSummaryRoundsToThreeDecimals) {
  TempDir d;
  const std::string mask = d / "mask.png";
  cv::Mat m(100, 120, CV_8UC1, cv::Scalar(0));
  // Given as two points, the rectangle includes both corners: 50 x 30 pixels, whose outline
  // through pixel centres measures 49 x 29.
  cv::rectangle(m, cv::Point(10, 20), cv::Point(59, 49), cv::Scalar(128), -1);  // 128 is material
  cv::imwrite(mask, m);
  auto p = params_for(d, mask);
  p.mm_per_px = 0.3;
  const Json s = process_mask_to_svg(p);
  ASSERT_EQ(s["detected_count"], 1);
  const std::string part = p.out_parts_dir + "/part_001.svg";
  // 49 x 29 px at 0.3 mm/px: the area double is 127.88999..., the box 17.699999...
  const std::string text = read_file(p.out_summary_json);
  // Only the end of the file is compared. The corners follow from the scale: 10 * 0.3 = 3.0 and 59
  // * 0.3 = 17.7 across, 20 * 0.3 = 6.0 and 49 * 0.3 = 14.7 down.
  const std::string tail =
      "  \"parts\": [\n    {\n      \"index\": 1,\n      \"area_mm2\": 127.89,\n"
      "      \"bbox_mm\": [\n        3.0,\n        6.0,\n        17.7,\n        14.7\n      ],\n"
      "      \"point_count\": 4,\n      \"svg_path\": \"" + part + "\"\n    }\n  ]\n}";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(read_file(p.out_svg),
            doc("36.0", "30.0", "0.0,0.0,36.0,30.0",
                poly("3.0,6.0 3.0,14.7 17.7,14.7 17.7,6.0")));
  // The overlay shows the outline in red on the white material.
  const cv::Mat vis = cv::imread(d / "out/debug/02_mask_contours.png");
  // at() takes the row first, so this is the corner x = 10, y = 20. OpenCV stores blue, green,
  // red, and PNG is lossless, so exact colours can be compared.
  EXPECT_EQ(vis.at<cv::Vec3b>(20, 10), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(vis.at<cv::Vec3b>(35, 35), cv::Vec3b(255, 255, 255));
}

TEST(ProcessMaskToSvg, ErrorsWriteNothing) {
  TempDir d;
  const std::string mask = d / "mask.png";
  // A readable mask with valid settings around it, so each case fails only through its own edit.
  cv::imwrite(mask, cv::Mat(20, 20, CV_8UC1, cv::Scalar(0)));
  struct Case {
    const char* name;
    std::function<void(MaskToSvgParams&)> edit;
    std::string message;
  } cases[] = {
      {"missing mask", [&](auto& p) { p.mask_image_path = d / "nope.png"; },
       "Could not read mask image: " + (d / "nope.png")},
      {"zero scale", [](auto& p) { p.mm_per_px = 0.0; }, "mask-mm-per-px must be > 0"},
      {"negative scale", [](auto& p) { p.mm_per_px = -1.0; }, "mask-mm-per-px must be > 0"},
      {"NaN scale", [](auto& p) { p.mm_per_px = NAN; }, "mask-mm-per-px must be > 0"},
      {"infinite scale", [](auto& p) { p.mm_per_px = INFINITY; }, "mask-mm-per-px must be > 0"},
      {"auto scale without image",
       [](auto& p) {
         p.auto_scale_from_markers = true;
         p.mm_per_px = 1.0;
       },
       "--scale-image is required with --mask-auto-scale"},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, so that one edit does not carry over into the next.
    auto p = params_for(d, mask);
    c.edit(p);
    try {
      process_mask_to_svg(p);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    // Checked after each case, so that the case which first wrote something is named.
    EXPECT_FALSE(exists(d / "out")) << c.name << ": something was written";
  }
}

TEST(ProcessMaskToSvg, MaskAboveThePixelCapIsRefusedFromItsHeader) {
  TempDir d;
  // A PNG header claiming 30000 x 30000 pixels, with no pixel data behind it.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                               'I', 'H', 'D', 'R', 0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30,
                               8, 0, 0, 0, 0, 0x3b, 0x0b, 0x5c, 0x7e};
  // Binary mode keeps the newline bytes as they are, and sizeof gives the full length because png
  // is an array here, not a pointer. The stream closes with the statement.
  std::ofstream(d / "huge.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  auto p = params_for(d, d / "huge.png");
  // The exception type matters: with no pixel data in the file, an attempt to decode it would fail
  // in another way.
  EXPECT_THROW(process_mask_to_svg(p), image::TooLarge);
  EXPECT_FALSE(exists(d / "out"));
}

TEST(ScanRoi, WorkedExampleAndTheMappingBackToMillimetres) {
  cv::Mat photo(600, 800, CV_8UC3, cv::Scalar(40, 40, 40));
  // Photo pixels to mm: a rotation by 10 degrees, 0.5 mm per px, shifted.
  const double c = std::cos(0.1745329), s = std::sin(0.1745329);
  const cv::Matx33d h(0.5 * c, -0.5 * s, -100.0, 0.5 * s, 0.5 * c, -80.0, 0, 0, 1);
  // The side is (50 + 2 * 250) * 6 = 3300 pixels, and the region runs from -250 to 50 + 250 = 300
  // mm.
  const ScanRoi roi = warp_to_scan_roi(photo, h, 50.0, 6.0, 250.0);
  EXPECT_EQ(roi.rectified.size(), cv::Size(3300, 3300));
  EXPECT_EQ(roi.roi_bounds_mm, (RoiBounds{-250, -250, 300, 300}));
  const cv::Vec3d px(321.0, 123.0, 1.0);
  // The same photo pixel goes two ways: straight to millimetres through h, and to a region pixel
  // through the returned matrix. Dividing the region pixel by 6 and adding the start of -250 must
  // give the same millimetres. Both vectors are homogeneous, hence the division by the third
  // component.
  const cv::Vec3d mm = h * px, uv = roi.h_img_to_roi_px * px;
  EXPECT_NEAR(-250 + uv[0] / uv[2] / 6.0, mm[0] / mm[2], 1e-9);
  EXPECT_NEAR(-250 + uv[1] / uv[2] / 6.0, mm[1] / mm[2], 1e-9);
  // Outside the photo the region is white.
  EXPECT_EQ(roi.rectified.at<cv::Vec3b>(3299, 3299), cv::Vec3b(255, 255, 255));
}

TEST(ScanRoi, SideRoundingFloorAndCaps) {
  const cv::Mat photo(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
  const cv::Matx33d id = cv::Matx33d::eye();
  // Halves round to the even neighbour: 2500.5 goes down to 2500 and 2501.5 up to 2502. A side of
  // 5 comes out as 10.
  EXPECT_EQ(warp_to_scan_roi(photo, id, 2500.5, 1.0, 0.0).rectified.cols, 2500);
  EXPECT_EQ(warp_to_scan_roi(photo, id, 2501.5, 1.0, 0.0).rectified.cols, 2502);
  EXPECT_EQ(warp_to_scan_roi(photo, id, 5.0, 1.0, 0.0).rectified.size(), cv::Size(10, 10));
  // Non-finite values must be refused, and also finite ones that ask for too much: a margin of
  // 2000 gives (50 + 2 * 2000) * 6 = 24300 pixels a side.
  for (auto [density, margin] : {std::pair{NAN, 10.0}, {INFINITY, 10.0}, {6.0, NAN},
                                 {6.0, 2000.0}, {1e300, 1.0}}) {
    EXPECT_THROW(warp_to_scan_roi(photo, id, 50.0, density, margin), ValueError)
        << density << " " << margin;
  }
}

TEST(SegmentRemnants, FillModeGivesOnlyEnclosedAreas) {
  cv::Mat img(120, 160, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(img, cv::Rect(20, 20, 60, 60), cv::Scalar(0, 0, 0), 3);  // a closed outline
  // An open bracket against the right edge: the background it bounds reaches the border.
  cv::line(img, {120, 30}, {159, 30}, cv::Scalar(0, 0, 0), 3);
  cv::line(img, {120, 30}, {120, 90}, cv::Scalar(0, 0, 0), 3);
  cv::line(img, {120, 90}, {159, 90}, cv::Scalar(0, 0, 0), 3);
  // With filling off the mask marks the drawn lines themselves: the outline is set and its inside
  // is empty.
  const cv::Mat structure = segment_remnants(img, 1, 1, 15, 10, true, false, 0);
  EXPECT_EQ(structure.at<uint8_t>(20, 50), 255);
  EXPECT_EQ(structure.at<uint8_t>(50, 50), 0);
  // With filling on the result is the reverse for the closed outline: the inside is set, the line
  // is not.
  const cv::Mat filled = segment_remnants(img, 1, 1, 15, 10, true, true, 0);
  EXPECT_EQ(filled.at<uint8_t>(50, 50), 255);   // inside the outline
  EXPECT_EQ(filled.at<uint8_t>(20, 50), 0);     // the outline itself
  EXPECT_EQ(filled.at<uint8_t>(60, 140), 0);    // bounded only with the help of the edge
  EXPECT_EQ(filled.at<uint8_t>(5, 5), 0);
  // The top-left pixel on the structure no longer makes everything enclosed.
  cv::rectangle(img, cv::Rect(0, 0, 8, 8), cv::Scalar(0, 0, 0), -1);
  // The block covers pixel (0, 0), so the background cannot be found by starting from that corner
  // alone. The open area must still count as outside, and the inside of the outline as enclosed.
  const cv::Mat corner = segment_remnants(img, 1, 1, 15, 10, true, true, 3);
  EXPECT_EQ(corner.at<uint8_t>(100, 100), 0);
  EXPECT_EQ(corner.at<uint8_t>(50, 50), 255);
}

TEST(ReferenceSquare, ClearsInclusiveCornersAndZoneTestIsInclusive) {
  cv::Mat mask(3300, 3300, CV_8UC1, cv::Scalar(255));
  const RoiBounds roi{-250, -250, 300, 300};
  // The card runs from 0 to 50 mm, so its pixels run from (0 + 250) * 6 = 1500 to (50 + 250) * 6 =
  // 1800. Both ends are cleared, which makes 301 a side.
  mask_out_reference_square(mask, roi, 50.0, 6.0);
  EXPECT_EQ(cv::countNonZero(mask), 3300 * 3300 - 301 * 301);
  EXPECT_EQ(mask.at<uint8_t>(1500, 1500), 0);
  EXPECT_EQ(mask.at<uint8_t>(1800, 1800), 0);
  EXPECT_EQ(mask.at<uint8_t>(1801, 1800), 255);
  // A square wholly outside the mask leaves it unchanged.
  cv::Mat small(10, 10, CV_8UC1, cv::Scalar(255));
  mask_out_reference_square(small, {-250, -250, 300, 300}, 50.0, 6.0);
  EXPECT_EQ(cv::countNonZero(small), 100);

  // Region pixel = 1 mm, bounds start at -10: pixel 10 is 0 mm.
  const RoiBounds r{-10, -10, 60, 60};
  // Two equal points, so that the mean of the contour is exactly (u, v).
  auto at = [](int u, int v) { return PixelContour{{u, v}, {u, v}}; };
  EXPECT_TRUE(is_inside_reference_zone(at(5, 5), 1.0, r, 50.0, 5.0));      // -5 = -pad
  EXPECT_TRUE(is_inside_reference_zone(at(65, 65), 1.0, r, 50.0, 5.0));    // 55 = 50 + pad
  // Pixel 4 is -6 mm, just beyond the pad of 5.
  EXPECT_FALSE(is_inside_reference_zone(at(4, 30), 1.0, r, 50.0, 5.0));
  // Pixel 5 is -5 mm; with the pad taken as 0 the zone begins at 0 mm.
  EXPECT_FALSE(is_inside_reference_zone(at(5, 30), 1.0, r, 50.0, -3.0));   // pad acts as 0
  EXPECT_FALSE(is_inside_reference_zone({}, 1.0, r, 50.0, 5.0));
  // The plain mean of the points (75 mm), not the box centre (50 mm).
  const PixelContour crowd{{10, 30}, {110, 30}, {110, 31}, {110, 32}};
  // The mean of x is (10 + 3 * 110) / 4 = 85 pixels, or 75 mm, outside the zone; the box centre of
  // 60 pixels, or 50 mm, would still count as inside.
  EXPECT_FALSE(is_inside_reference_zone(crowd, 1.0, r, 50.0, 0.0));
}
