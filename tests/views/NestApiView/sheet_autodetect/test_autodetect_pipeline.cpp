// Sheet autodetection: the choice rules as tables, the preview with injected services, and
// the add operation.
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "common/json_text.h"
#include "views/NestApiView/sheet_autodetect/autodetect_fakes.h"

using namespace sheet_autodetect;
using autodetect_fakes::TempStorage;

// Text fields are trimmed, a number given as text is read as a number, and a camera ID of blanks
// means no camera. The lines below separate values that fall back to a default from values that
// throw.
TEST(AutodetectRequest, Normalisation) {
  const auto r = normalize_request(Json::parse(
      R"({"data_url": "  data:image/png;base64,AA  ", "threshold": "35", "camera_id": "   ",
          "offcut_mode": " Laser_Bed "})"));
  EXPECT_EQ(r.data_url, "data:image/png;base64,AA");
  EXPECT_EQ(r.threshold, 35.0);
  EXPECT_FALSE(r.camera_id);
  EXPECT_EQ(r.requested_offcut_mode, "laser_bed");
  // A threshold of zero, empty text or null counts as not given and becomes 28. A null body and an
  // empty list are read like an empty object.
  for (const char* body : {R"({})", R"({"threshold": 0})", R"({"threshold": ""})",
                           R"({"threshold": null})", "null", "[]"}) {
    EXPECT_EQ(normalize_request(Json::parse(body)).threshold, 28.0) << body;
    EXPECT_EQ(normalize_request(Json::parse(body)).requested_offcut_mode, "auto") << body;
  }
  // Only "not given" brings in the default; a negative threshold is a value and is kept.
  EXPECT_EQ(normalize_request(Json::parse(R"({"threshold": -4})")).threshold, -4.0);
  // The mode is lenient: a number or an unknown word gives "auto".
  EXPECT_EQ(normalize_request(Json::parse(R"({"offcut_mode": 7})")).requested_offcut_mode, "auto");
  EXPECT_EQ(normalize_request(Json::parse(R"({"offcut_mode": "sheet"})")).requested_offcut_mode, "auto");
  EXPECT_EQ(*normalize_request(Json::parse(R"({"camera_id": " cam1 "})")).camera_id, "cam1");
  // Text that is no number, a data_url that is no text and a non-empty list as the body throw
  // instead of falling back.
  EXPECT_ANY_THROW(normalize_request(Json::parse(R"({"threshold": "many"})")));
  EXPECT_ANY_THROW(normalize_request(Json::parse(R"({"data_url": 5})")));
  EXPECT_ANY_THROW(normalize_request(Json::parse(R"([1])")));
}

// A marker's place on its plate follows from its role or its position in an ID list, in the order
// tl, tr, br, bl. The near offset is the inset, the far one is plate size minus marker size minus
// inset.
TEST(AutodetectLayout, BuiltInTablesGiveEveryBoardEntry) {
  const MarkerLayout L = build_marker_layout(autodetect_fakes::bed_markers(), autodetect_fakes::profile);
  // 4 zero-plate, 16 corner-board and 12 size-profile markers.
  ASSERT_EQ(L.marker_board_layout.size(), 32u);
  auto spec = [&](int64_t id) { return json_text::dumps(L.marker_board_layout.at(id)); };
  // 203 is the "br" marker, far on both axes: 50 - 18 - 4 = 28.
  EXPECT_EQ(spec(203), R"({"plate_size_mm": 50.0, "marker_size_mm": 18.0, "marker_x_mm": 28.0, "marker_y_mm": 28.0})");
  // 225 is second in the "tl" list, so it sits at the top right of the board in that corner: far
  // in x, near in y. The list names the bed corner, the position in it names the place on the
  // board.
  EXPECT_EQ(spec(225), R"({"plate_size_mm": 50.0, "marker_size_mm": 18.0, "marker_x_mm": 28.0, "marker_y_mm": 4.0})");
  EXPECT_EQ(spec(236), R"({"plate_size_mm": 50.0, "marker_size_mm": 18.0, "marker_x_mm": 4.0, "marker_y_mm": 28.0})");
  // 12 is second in size30: 30 - 9 - 2 = 19 in x and the bare inset of 2 in y.
  EXPECT_EQ(spec(12), R"({"plate_size_mm": 30.0, "marker_size_mm": 9.0, "marker_x_mm": 19.0, "marker_y_mm": 2.0})");
  EXPECT_EQ(spec(53), R"({"plate_size_mm": 50.0, "marker_size_mm": 17.0, "marker_x_mm": 30.0, "marker_y_mm": 30.0})");
  // 104 is fourth in size100: the inset of 6 in x and 100 - 30 - 6 = 64 in y.
  EXPECT_EQ(spec(104), R"({"plate_size_mm": 100.0, "marker_size_mm": 30.0, "marker_x_mm": 6.0, "marker_y_mm": 64.0})");
  std::vector<int64_t> want;
  // The required IDs come in ascending order, not grouped by corner.
  for (int64_t id = 221; id <= 236; ++id) want.push_back(id);
  EXPECT_EQ(L.laser_corner_ids_required, want);

  // Two IDs in a scale list: the layout places only the corner ID, the candidates keep both;
  // an unknown zero-plate role adds nothing; without zero-plate IDs the corner IDs stand in.
  Json cfg = autodetect_fakes::bed_markers();
  cfg["corner_scale_ids"]["tl"] = {221, 225};
  cfg.erase("zero_plate_corner_ids");
  cfg["zero_plate_corner_ids"] = {{"middle", 299}};
  const MarkerLayout two = build_marker_layout(cfg, autodetect_fakes::profile);
  EXPECT_EQ(two.role_candidate_ids("tl"), (std::vector<int64_t>{221, 225}));
  EXPECT_FALSE(two.marker_board_layout.count(225));
  EXPECT_FALSE(two.marker_board_layout.count(299));
  EXPECT_EQ(two.marker_board_layout.at(221)["marker_x_mm"], 4.0);
  // A size profile that cannot be read ends the profiles there.
  const MarkerLayout partial = build_marker_layout(autodetect_fakes::bed_markers(), [](const std::string& n) {
    if (n == "size50") throw std::runtime_error("broken");
    return autodetect_fakes::profile(n);
  });
  // The profiles are read from small to large: 11 was placed before the failure, 51 belongs to the
  // broken profile and 101 is never reached.
  EXPECT_TRUE(partial.marker_board_layout.count(11));
  EXPECT_FALSE(partial.marker_board_layout.count(51));
  EXPECT_FALSE(partial.marker_board_layout.count(101));
}

// Without a rectangle the selection is 0.3 of the photo in each direction, starting at 0.35, so
// its centre is the photo's centre. Then come the clamps on single fractions and the lower limits
// for a tiny selection.
TEST(AutodetectSelection, Table) {
  const Selection d = compute_selection(Json::object(), 4000, 3000);
  EXPECT_EQ(d.sel_w_px, 1200.0);
  EXPECT_EQ(d.sel_h_px, 900.0);
  EXPECT_EQ(d.sel_area_px, 1080000.0);
  // The expected seeds agree with centre x (size - 1), rounded half to even: 0.5 x 3999 = 1999.5
  // gives 2000 and 0.5 x 2999 = 1499.5 gives 1500.
  EXPECT_EQ(d.seed_x, 2000);
  EXPECT_EQ(d.seed_y, 1500);
  // In numbers, 405 is 0.45 of the 900 px side, 32400 is 3% of the selection's area and 86400 is
  // 8% of it.
  EXPECT_EQ(d.seed_radius_px, 405);
  EXPECT_EQ(d.min_component_area_px, 32400);
  EXPECT_EQ(d.min_trace_area_px, 86400.0);
  // The 900 px side is 152.4 mm at 150 DPI; 12% of that is about 18.3, so the lower limit of 20
  // applies. At 72 DPI the side is 317.5 mm and 12% gives 38.1.
  EXPECT_EQ(min_keep_dim_mm(d.sel_w_px, d.sel_h_px, 25.4 / 150.0), 20.0);
  EXPECT_EQ(min_keep_dim_mm(d.sel_w_px, d.sel_h_px, 25.4 / 72.0), 38.099999999999994);
  // 0.5 x 1001 = 500.5 rounds to the even 500; rounding half up would give 501.
  EXPECT_EQ(compute_selection(Json::object(), 1002, 100).seed_x, 500);
  // An x of 1.5 is cut to 1.0, which leaves no room for a width, so the smallest width of 0.01
  // applies. The seed is then 1.005 x 999 = 1003.995, rounded to 1004.
  const Selection right = compute_selection(Json{{"x", 1.5}}, 1000, 1000);
  EXPECT_EQ(right.rx, 1.0);
  EXPECT_EQ(right.rw, 0.01);
  EXPECT_EQ(right.seed_x, 1004);
  // Zero counts as not given and brings in the default, 0.35 for x and 0.3 for w. Negative numbers
  // are values and are clamped, x to 0 and w to 0.01.
  EXPECT_EQ(compute_selection(Json{{"x", 0}}, 100, 100).rx, 0.35);
  EXPECT_EQ(compute_selection(Json{{"x", -0.2}}, 100, 100).rx, 0.0);
  // The width is cut so that the rectangle ends at the photo's edge. The expectation is written as
  // a subtraction because 1.0 - 0.9 is not exactly 0.1 in floating point.
  EXPECT_EQ(compute_selection(Json{{"x", 0.9}, {"w", 0.5}}, 100, 100).rw, 1.0 - 0.9);
  EXPECT_EQ(compute_selection(Json{{"w", 0}}, 100, 100).rw, 0.3);
  EXPECT_EQ(compute_selection(Json{{"w", -1}}, 100, 100).rw, 0.01);
  // A selection of one pixel would make the limits vanish; the seed radius stops at 6, the
  // component area at 1200 and the trace area at 2500.
  const Selection tiny = compute_selection(Json{{"w", 0.01}, {"h", 0.01}}, 100, 100);
  EXPECT_EQ(tiny.sel_w_px, 1.0);
  EXPECT_EQ(tiny.seed_radius_px, 6);
  EXPECT_EQ(tiny.min_component_area_px, 1200);
  EXPECT_EQ(tiny.min_trace_area_px, 2500.0);
  EXPECT_ANY_THROW(compute_selection(Json{{"x", "left"}}, 100, 100));
  EXPECT_ANY_THROW(compute_selection(Json::array({1}), 100, 100));
}

TEST(AutodetectScale, BedMarkerSidesMeasureOnlyBedMarkers) {
  // The corners go round the square, so neighbouring points span a side and not a diagonal.
  auto square = [](float x, float y, float s) {
    return std::vector<cv::Point2f>{{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}};
  };
  // Two bed markers with 60 px sides, and a stray card marker (ID 5) with 100 px sides.
  const std::vector<std::vector<cv::Point2f>> corners{square(0, 0, 60), square(200, 0, 100),
                                                      square(400, 0, 60)};
  // IDs and corner lists belong together by position: the second square is the stray card.
  const std::vector<int> ids{201, 5, 221};
  const std::set<int64_t> bed{201, 202, 203, 204, 221, 222};
  // 18 mm over 60 px gives 0.3 mm per pixel, from 201 and 221 alone.
  EXPECT_NEAR(*bed_marker_side_scale(corners, ids, bed, 18.0), 0.3, 1e-12);
  // No bed marker in view, a marker size of zero and an outline with three corners each give no
  // value instead of an error.
  EXPECT_FALSE(bed_marker_side_scale(corners, {5, 6, 7}, bed, 18.0));
  EXPECT_FALSE(bed_marker_side_scale(corners, ids, bed, 0.0));
  EXPECT_FALSE(bed_marker_side_scale({{{0, 0}, {1, 1}, {2, 2}}}, {201}, bed, 18.0));
}

TEST(AutodetectRuns, FallbackChoice) {
  // The count and the total area are set separately and the sheets are empty objects, since only
  // these two figures vary between the cases.
  auto run = [](size_t n, double area) {
    Detected d;
    for (size_t i = 0; i < n; ++i) d.sheets.push_back(Json::object());
    d.total_area_mm2 = area;
    return d;
  };
  const struct {
    Detected rect, base;
    bool use_base;
  } cases[] = {
      {run(1, 1000), run(1, 1100.5), true},  {run(1, 1000), run(1, 1100), false},
      {run(1, 1000), run(2, 950), true},     {run(1, 1000), run(2, 949.9), false},
      {run(0, 0), run(1, 0.5), true},        {run(0, 0), run(0, 0), false},
  };
  // With equal counts the unrectified run must beat the other's area by more than 10%: 1100.5
  // against 1000 wins, 1100 does not. With more sheets it needs at least 95% of the area: 950
  // wins, 949.9 does not. Against an empty run one small sheet is enough, and two empty runs keep
  // the rectified one.
  for (const auto& c : cases)
    EXPECT_EQ(prefer_unrectified(c.rect, c.base), c.use_base) << c.base.total_area_mm2;
}

// The rows vary the size limit, the box and the area to show which parts count as sheets; a second
// summary then checks the numbering and the format of a kept sheet.
TEST(AutodetectSheets, KeepFilterRows) {
  TempStorage t;
  const auto svg = (t.path / "p.svg").string();
  // The file has to exist, because a part without its SVG is skipped before its size could matter.
  std::ofstream(svg) << "<svg/>";
  auto part = [&](double w, double h, double area) {
    // The box starts at zero, so its far corner is also its width and height.
    return Json{{"svg_path", svg}, {"bbox_mm", {0, 0, w, h}}, {"area_mm2", area}};
  };
  const struct {
    double keep, w, h, area;
    bool kept;
  } rows[] = {
      {20, 19.9, 300, 900, true},  {20, 30, 25, 720, false},  {100, 99, 99, 9000, false},
      {100, 120, 120, 3900, false}, {100, 200, 200, 5000, false}, {100, 250, 200, 5000, true},
      {20, 100, 100, -5, false},
  };
  // A short side of 19.9 passes a limit of 20 when the other side is 300, whereas 99 x 99 fails a
  // limit of 100 on both sides. Area counts too: 720 fails although both sides exceed 20. The two
  // rows with an area of 5000 differ only in the longer side, and 250 is kept where 200 is not.
  for (const auto& r : rows) {
    const Json summary{{"parts", {part(r.w, r.h, r.area)}}};
    EXPECT_EQ(build_detected(summary, r.keep, "individual").sheets.size(), r.kept ? 1u : 0u)
        << r.keep << " " << r.w << "x" << r.h << " " << r.area;
  }
  // Missing files and boxes are skipped but keep their numbers; integers become floats.
  const Json summary{{"parts",
                      {Json{{"svg_path", (t.path / "gone.svg").string()}}, Json{{"svg_path", svg}},
                       Json{{"svg_path", svg}, {"bbox_mm", {0, 0, 100, 50}}, {"area_mm2", 4000}}}}};
  const Detected d = build_detected(summary, 20, "laser_bed");
  ASSERT_EQ(d.sheets.size(), 1u);
  // Comparing the text fixes the key order and the ".0" of numbers that came in as integers. The
  // fill ratio is the area over the box, 4000 / (100 x 50) = 0.8.
  EXPECT_EQ(json_text::dumps(d.sheets[0]),
            R"({"name": "Detected Sheet 3", "width": 100.0, "height": 50.0, "area_mm2": 4000.0, )"
            R"("fill_ratio": 0.8, "bbox_mm": [0.0, 0.0, 100.0, 50.0], "svg_content": "<svg/>", )"
            R"("offcut_mode": "laser_bed", "bed_reference": null})");
  EXPECT_EQ(d.total_area_mm2, 4000.0);
  // A summary without a parts list means nothing was detected and is no error.
  EXPECT_TRUE(build_detected(Json::object(), 20, "x").sheets.empty());
}

TEST(AutodetectFrame, ProjectionsOfTheBedReference) {
  // All cases share the origin pixel (100, 50), so the expected positions differ only through the
  // frame.
  auto ref = [](Json x, Json y) {
    return Json{{"axis_from_corner_markers", true}, {"origin_px", {100, 50}},
                {"x_axis_unit", x}, {"y_axis_unit", y}};
  };
  Json a = ref({2, 0}, {1, 1});
  // Without rectification pixels are just scaled: 100 x 0.5 = 50 and 50 x 0.5 = 25. The X axis (2,
  // 0) is brought to unit length, and Y loses its part along X, which turns (1, 1) into (0, 1).
  complete_bed_reference(a, Frame{false, cv::Matx33d::eye(), 0.5});
  EXPECT_EQ(json_text::dumps(a["origin_mm"]), "[50.0, 25.0]");
  EXPECT_EQ(a["mm_per_px"], 0.5);
  EXPECT_EQ(json_text::dumps(a["x_axis_unit"]), "[1.0, 0.0]");
  EXPECT_EQ(json_text::dumps(a["y_axis_unit"]), "[0.0, 1.0]");

  Json b = ref({1, 0}, {0, 1});
  // The origin goes through the homography first and is scaled afterwards: 2 x 100 + 10 = 210 px,
  // divided by 6, is 35 mm, and 2 x 50 + 20 = 120 px is 20 mm.
  complete_bed_reference(b, Frame{true, cv::Matx33d(2, 0, 10, 0, 2, 20, 0, 0, 1), 1.0 / 6.0});
  EXPECT_NEAR(b["origin_mm"][0].get<double>(), 35.0, 1e-9);
  EXPECT_NEAR(b["origin_mm"][1].get<double>(), 20.0, 1e-9);
  EXPECT_EQ(json_text::dumps(b["x_axis_unit"]), "[1.0, 0.0]");

  Json c = ref({1, 0}, {0, 1});
  // This matrix turns the picture by a quarter: (1, 0) becomes (0, 1) and (0, 1) becomes (-1, 0).
  // The shift of 1000 must not show up in the axes, since they are directions and not points.
  complete_bed_reference(c, Frame{true, cv::Matx33d(0, -1, 1000, 1, 0, 0, 0, 0, 1), 1.0});
  EXPECT_EQ(json_text::dumps(c["x_axis_unit"]), "[0.0, 1.0]");
  EXPECT_EQ(json_text::dumps(c["y_axis_unit"]), "[-1.0, 0.0]");

  Json par = ref({1, 0}, {2, 0});
  // A Y axis parallel to X has nothing left once its X part is taken away. The origin is still
  // set, but the axis stays as it came in, which the integers in "[2, 0]" show.
  complete_bed_reference(par, Frame{false, cv::Matx33d::eye(), 0.5});
  EXPECT_TRUE(par.contains("origin_mm"));
  EXPECT_EQ(json_text::dumps(par["y_axis_unit"]), "[2, 0]");

  // An origin with a single coordinate is no point, so no millimetre origin is added.
  Json none = Json{{"origin_px", {100}}};
  complete_bed_reference(none, Frame{false, cv::Matx33d::eye(), 0.5});
  EXPECT_FALSE(none.contains("origin_mm"));
}

// Samples single pixels where rings, dot and arrows must be. Mat::at takes the row first, so a
// point (x, y) is read as at(y, x).
TEST(AutodetectOverlay, RingsLabelsAndAxesWhereThePartSaysTheyGo) {
  cv::Mat img(300, 400, CV_8UC3, cv::Scalar(0, 0, 0));
  OverlayInput in;
  // The centre (50.4, 60.5) is drawn at the whole pixel (50, 60), so a ring of radius 10 crosses
  // row 60 at column 60.
  in.markers = {{221, {50.4, 60.5}}, {7, {300, 250}}};
  in.role_ids = {{"tl", {221, 225}}, {"tr", {222}}, {"br", {223}}, {"bl", {224}}};
  in.draw_axes = true;
  in.origin_px = cv::Point2d(100, 50);
  EXPECT_TRUE(draw_markers_and_axes(img, in));
  EXPECT_EQ(img.at<cv::Vec3b>(60, 60), cv::Vec3b(255, 0, 0));     // ring of a "tl" marker, r 10
  EXPECT_EQ(img.at<cv::Vec3b>(250, 310), cv::Vec3b(0, 165, 255)); // a marker of no role
  // Sampled to the left of the centre, because the X arrow leaves the dot to the right and would
  // cover it there.
  EXPECT_EQ(img.at<cv::Vec3b>(50, 94), cv::Vec3b(0, 0, 255));     // the origin dot, r 8
  // No axes were given, so the arrows follow the image's own axes, 80 px to the right and 80 px
  // down from the origin.
  EXPECT_EQ(img.at<cv::Vec3b>(50, 180), cv::Vec3b(0, 255, 0));    // on the X arrow
  EXPECT_EQ(img.at<cv::Vec3b>(130, 100), cv::Vec3b(255, 120, 0)); // on the Y arrow
  cv::Mat blank(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
  // With no markers and no axes there is nothing to draw, and the result tells the caller so.
  EXPECT_FALSE(draw_markers_and_axes(blank, OverlayInput{}));

  // The auto-engrave form: an origin outside the window falls back to the mapping's axes.
  OverlayStyle windowed;
  windowed.origin_window_px = 40;
  cv::Mat w(300, 400, CV_8UC3, cv::Scalar(0, 0, 0));
  // The window reaches 40 px past the photo, up to 440 for a width of 400, so an origin at 441 is
  // refused. The homography then supplies the origin: the pixel it maps to (0, 0) is (100, 200).
  OverlayInput far;
  far.draw_axes = true;
  far.origin_px = cv::Point2d(441, 50);  // one pixel beyond the window
  far.fallback_h_img_to_mm = cv::Matx33d(1, 0, -100, 0, 1, -200, 0, 0, 1);  // bed origin at (100, 200)
  EXPECT_TRUE(draw_markers_and_axes(w, far, windowed));
  EXPECT_EQ(w.at<cv::Vec3b>(200, 94), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(w.at<cv::Vec3b>(200, 150), cv::Vec3b(0, 255, 0));     // X to (180, 200)
  // From here the Y arrow goes up the photo, unlike the image-axis form above, where it goes down.
  EXPECT_EQ(w.at<cv::Vec3b>(150, 100), cv::Vec3b(255, 120, 0));   // Y to (100, 120): bed -y
  EXPECT_EQ(w.at<cv::Vec3b>(50, 430)[2], 0);                       // nothing at the far origin
}

namespace {

cv::Mat sheet_photo() {
  cv::Mat photo(600, 800, CV_8UC3, cv::Scalar(235, 235, 235));
  cv::rectangle(photo, cv::Rect(200, 150, 400, 300), cv::Scalar(60, 90, 140), -1);
  return photo;
}

// A trace that writes one 60 x 40 mm part file and reports it.
Json injected_trace(const TraceRun& run) {
  // Everything goes under the request's work folder, which is gone once the preview returns; the
  // reply can therefore hold only the files' text, not their paths.
  const auto parts = run.work_dir / "parts";
  std::filesystem::create_directories(parts);
  const auto svg = (parts / "part_001.svg").string();
  std::ofstream(svg) << "<svg>part</svg>";
  std::ofstream(run.work_dir / "detected_combined.svg") << "<svg>all</svg>";
  // debug_dir is named but never created, so the preview finds no mask there and has to manage
  // without one. The area of 2400 fills the 60 x 40 box exactly, which gives a fill ratio of 1.
  return Json{{"debug_dir", (run.work_dir / "debug").string()},
              {"output_svg", (run.work_dir / "detected_combined.svg").string()},
              {"parts", {Json{{"svg_path", svg}, {"bbox_mm", {10, 20, 70, 60}}, {"area_mm2", 2400.0}}}}};
}

}  // namespace

// Runs the whole preview with only the trace replaced and pins the reply down to its key order and
// number format. It also shows that a failed marker scale is reported in the reply while the DPI
// scale is used.
TEST(AutodetectPreview, NineteenKeyReplyWithAnInjectedTrace) {
  TempStorage t;
  auto svc = autodetect_fakes::no_marker_services(t.path);
  svc.run_mask_trace = injected_trace;
  const Json body{{"data_url", autodetect_fakes::data_url(sheet_photo())}, {"camera_id", " "}};
  const Reply r = sheet_autodetect_preview(body, svc);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "success", "detected", "preview_images", "threshold", "mm_per_px", "dpi",
                      "scale_source", "marker_size_mm", "marker_scale_error", "detected_tag_count",
                      "detected_marker_count", "offcut_mode", "laser_corner_markers_required",
                      "laser_corner_markers_detected", "bed_reference", "rectification_applied",
                      "rectification_error", "camera_id", "calibration_used"}));
  // These two are taken out to keep the expected text readable; the preview images are checked one
  // by one further down.
  Json rest = r.body;
  rest.erase("preview_images");
  rest.erase("laser_corner_markers_required");
  EXPECT_EQ(json_text::dumps(rest),
            R"({"success": true, "detected": [{"name": "Detected Sheet 1", "width": 60.0, )"
            R"("height": 40.0, "area_mm2": 2400.0, "fill_ratio": 1.0, "bbox_mm": [10.0, 20.0, 70.0, 60.0], )"
            R"("svg_content": "<svg>part</svg>", "offcut_mode": "individual", "bed_reference": )"
            R"({"axis_from_corner_markers": false, "origin_source": "none", "x_axis_unit": null, )"
            R"("y_axis_unit": null, "origin_px": null, "corner_role_ids": {"tl": 221, "tr": 222, "br": 223, "bl": 224}}}], )"
            R"("threshold": 28.0, "mm_per_px": 0.16933333333333334, "dpi": 150.0, "scale_source": "dpi", )"
            R"("marker_size_mm": null, "marker_scale_error": "Could not auto-recognize marker profile )"
            R"(from IDs. Provide --scale-marker-meta or --marker-profile.", "detected_tag_count": 0, )"
            R"("detected_marker_count": 0, "offcut_mode": "individual", "laser_corner_markers_detected": [], )"
            R"("bed_reference": {"axis_from_corner_markers": false, "origin_source": "none", )"
            R"("x_axis_unit": null, "y_axis_unit": null, "origin_px": null, "corner_role_ids": )"
            R"({"tl": 221, "tr": 222, "br": 223, "bl": 224}}, "rectification_applied": false, )"
            R"("rectification_error": null, "camera_id": null, "calibration_used": false})");
  const Json& p = r.body["preview_images"];
  EXPECT_EQ(p["source_data_url"], body["data_url"]);
  EXPECT_TRUE(p["markers_axes_data_url"].is_null());
  EXPECT_TRUE(p["mask_data_url"].is_null());  // the injected trace wrote no mask
  EXPECT_TRUE(p["contours_overlay_data_url"].is_null());
  // This text comes from the file named by output_svg, so it must be read before the work folder
  // is removed.
  EXPECT_EQ(p["contours_svg_content"], "<svg>all</svg>");
  EXPECT_TRUE(t.no_work_folder());
}

TEST(AutodetectPreview, MaskPreviewsTreat127AsBackground) {
  TempStorage t;
  auto svc = autodetect_fakes::no_marker_services(t.path);
  svc.run_mask_trace = [](const TraceRun& run) {
    // The mask is filled with the highest value that still counts as background, and one 10 x 10
    // corner has the lowest value that counts as foreground.
    cv::Mat mask(run.image_bgr.size(), CV_8UC1, cv::Scalar(127));
    mask(cv::Rect(0, 0, 10, 10)).setTo(128);
    std::filesystem::create_directories(run.work_dir / "debug");
    // The preview looks for the mask under this very name in debug_dir; with another name the
    // overlay would be null.
    cv::imwrite((run.work_dir / "debug" / "01_mask_binary.png").string(), mask);
    return Json{{"debug_dir", (run.work_dir / "debug").string()}, {"parts", Json::array()}};
  };
  const Reply r = sheet_autodetect_preview(
      Json{{"data_url", autodetect_fakes::data_url(cv::Mat(40, 60, CV_8UC3, cv::Scalar(0, 0, 0)))}}, svc);
  ASSERT_EQ(r.status, 200);
  const Json& p = r.body["preview_images"];
  ASSERT_TRUE(p["mask_overlay_data_url"].is_string());
  EXPECT_EQ(p["mask_data_url"], p["mask_overlay_data_url"]);
  // 23 is the length of "data:image/jpeg;base64,".
  const std::string b64 = p["mask_overlay_data_url"].get<std::string>().substr(23);
  const std::string jpg = image::base64_decode(b64);
  const cv::Mat over = cv::imdecode(std::vector<unsigned char>(jpg.begin(), jpg.end()), cv::IMREAD_COLOR);
  // JPEG is lossy, so the test uses wide limits and samples well away from the edge between the
  // two areas.
  EXPECT_GT(over.at<cv::Vec3b>(4, 4)[2], 80);   // tinted red (0.42 x 255 = 107)
  EXPECT_LT(over.at<cv::Vec3b>(30, 45)[2], 20); // 127 stays background
  EXPECT_TRUE(r.body["detected"].empty());
}

// Unusable photos get status 400, errors during the work get 500, and neither may leave a work
// folder behind.
TEST(AutodetectPreview, FailureReplies) {
  TempStorage t;
  const auto svc = autodetect_fakes::no_marker_services(t.path);
  // The length is passed because the header contains zero bytes, at which a plain C string would
  // end. No pixel data follows, so the size error can only come from reading the header before any
  // decoding.
  const std::string png_header_huge = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x75\x30\0\0\x75\x30\x08\x02\0\0\0", 29);
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"DATA:IMAGE/png;base64,AAAA", "Invalid image data."},
      {"data:text/plain;base64,AAAA", "Invalid image data."},
      {"data:image/png;base64", "Could not decode image: not enough values to unpack (expected 2, got 1)"},
      {"data:image/png;base64," + image::base64_encode("plain text, no image"), "Could not decode image data."},
      {"data:image/png;base64," + image::base64_encode(png_header_huge),
       "Could not decode image: photo of 30000 x 30000 pixels is above the cap of 64000000 pixels"},
  };
  // The prefix is matched in lower case only, and a type that is no image fails the same way. A
  // URL without a comma, a payload that is no picture and a photo above the size cap each get
  // their own message.
  for (const auto& c : cases) {
    const Reply r = sheet_autodetect_preview(Json{{"data_url", c.url}}, svc);
    EXPECT_EQ(r.status, 400) << c.url;
    EXPECT_EQ(r.body, (Json{{"error", c.error}})) << c.url;
  }
  EXPECT_TRUE(t.no_work_folder());
  // Copies the services so that one callback can be replaced while the shared set stays as it is.
  auto failing = svc;
  failing.run_mask_trace = [](const TraceRun&) -> Json { throw std::runtime_error("Could not read mask image: x"); };
  const Reply r = sheet_autodetect_preview(Json{{"data_url", autodetect_fakes::data_url(sheet_photo())}}, failing);
  // The trace's own message is passed on behind a fixed prefix.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, (Json{{"error", "Autodetection failed: Could not read mask image: x"}}));
  EXPECT_TRUE(t.no_work_folder());
  // An error outside the guarded steps still leaves no work folder.
  auto broken = svc;
  // A marker scale and matching metadata lead this run past the DPI path that the other cases
  // take.
  broken.estimate_mm_per_px_from_markers = [](const std::string&) -> double { return 0.5; };
  broken.resolve_marker_metadata = [](const cv::Mat&) -> Json {
    return Json{{"profile_name", "size50"}, {"reference_square", {{"size_mm", 50}}}};
  };
  // The trace itself succeeds, but its parts are text and not a list, so the error arises
  // afterwards, when the result is read.
  broken.run_mask_trace = [](const TraceRun&) -> Json { return Json{{"parts", "not a list"}}; };
  EXPECT_EQ(sheet_autodetect_preview(Json{{"data_url", autodetect_fakes::data_url(sheet_photo())}}, broken).status, 500);
  EXPECT_TRUE(t.no_work_folder());
}
