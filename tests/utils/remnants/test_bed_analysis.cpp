// Clustering, corner roles, bed axes, zero plate and the bed marker layout analysis, on
// injected detections with the worked numbers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/remnants/markers/marker_detection.h"
#include "utils/remnants/markers/marker_profiles.h"

using namespace remnants;

namespace {

// The ID and centre come first. The default area of 16 is a tag of side 4 px, for which the
// clustering tests below work with a joining distance of 22 px.
TagDetection tag(int64_t id, double x, double y, double area = 16) { return {id, {x, y}, area}; }

// Reduces kept detections to their x values in output order, so a test can check both which tags
// survived and how they were grouped.
std::vector<double> xs(const std::vector<TagDetection>& v) {
  std::vector<double> out;
  for (const auto& t : v) out.push_back(t.center.x);
  return out;
}

// Corners run clockwise in the image from the top left: tl, tr, br, bl. The area is (2 * half)
// squared, so the default is 30 x 30 = 900 px, far above the 75 px minimum of a 1500 x 1000 photo.
Quad square(double cx, double cy, double half = 15) {
  return {{float(cx - half), float(cy - half)}, {float(cx + half), float(cy - half)},
          {float(cx + half), float(cy + half)}, {float(cx - half), float(cy + half)}};
}

// Each role owns several tag IDs. Scene::board uses the first two, and kCornerIds names the first
// one of each role.
const Json kRoles = Json::parse(R"({"tl": [221, 225, 229, 233], "tr": [222, 226, 230, 234],
                                    "br": [223, 227, 231, 235], "bl": [224, 228, 232, 236]})");
const Json kZero = Json::parse(R"({"tl": 201, "tr": 202, "br": 203, "bl": 204})");
const Json kCornerIds = Json::parse(R"({"tl": 221, "tr": 222, "br": 223, "bl": 224})");

// A corner board seen as its corner tag at `at` and its second tag 40 px towards `inward`.
struct Scene {
  std::vector<Quad> corners;
  std::vector<int> ids;
  // Two tags are placed because clustering with its default minimum drops a tag that stands alone.
  // `at` and `inward` must differ, otherwise n is 0 and the division below gives no usable
  // position. The role must be a key of kRoles, as a lookup in a const Json cannot add one.
  void board(const std::string& role, cv::Point2d at, cv::Point2d inward) {
    const int first = int(kRoles[role][0]), second = int(kRoles[role][1]);
    corners.push_back(square(at.x, at.y));
    // An ID belongs to the quad at the same index, so corners and ids have to grow together.
    ids.push_back(first);
    const cv::Point2d d = inward - at;
    const double n = std::hypot(d.x, d.y);
    corners.push_back(square(at.x + 40 * d.x / n, at.y + 40 * d.y / n));
    ids.push_back(second);
  }
  // Places four 20 x 20 px tags at 25 px left, right, above and below the centre lines, so their
  // mean is exactly c.
  void zero_plate(cv::Point2d c) {
    const double o = 25;
    const cv::Point2d pos[4] = {{c.x - o, c.y - o}, {c.x + o, c.y - o}, {c.x + o, c.y + o}, {c.x - o, c.y + o}};
    for (int i = 0; i < 4; ++i) {
      corners.push_back(square(pos[i].x, pos[i].y, 10));
      // The order of pos is tl, tr, br, bl, which matches IDs 201 to 204 in kZero. Reordering pos
      // alone would give the tags wrong roles.
      ids.push_back(201 + i);
    }
  }
  BedMarkerAnalysis run(double mm_per_px = 0.5, double dx = 0, double dy = 0, int w = 1500,
                        int h = 1000) const {
    // The image size goes in as height, then width, the reverse of the parameter order of run. The
    // offsets dx and dy are in mm.
    return analyze_bed_marker_layout(corners, ids, {h, w}, kRoles, kZero, mm_per_px, dx, dy,
                                     kCornerIds);
  }
};

const cv::Point2d kCentre(750, 500);

// Boards are added in the order of the list, each with its second tag towards the photo centre. An
// unknown role makes at.at throw instead of yielding a board at (0, 0).
Scene rectangle(std::initializer_list<const char*> roles) {
  // The 1000 x 700 rectangle centred in a 1500 x 1000 photo.
  const std::map<std::string, cv::Point2d> at = {
      {"tl", {250, 150}}, {"tr", {1250, 150}}, {"br", {1250, 850}}, {"bl", {250, 850}}};
  Scene s;
  for (const char* r : roles) s.board(r, at.at(r), kCentre);
  return s;
}

}  // namespace

TEST(Clustering, WorkedExamples) {
  // The second result counts clusters before lone ones are dropped, so a single tag gives no kept
  // detections but a count of 1.
  EXPECT_EQ(cluster_marker_detections({}).second, 0);
  auto one = cluster_marker_detections({tag(1, 0, 0)});
  EXPECT_TRUE(one.first.empty());
  EXPECT_EQ(one.second, 1);
  // A minimum size below 1 acts like 1: even a lone tag is kept.
  for (int m : {1, 0, -3}) EXPECT_EQ(cluster_marker_detections({tag(1, 0, 0)}, m).first.size(), 1u);
  EXPECT_EQ(cluster_marker_detections({tag(1, 0, 0), tag(2, 100, 0), tag(3, 200, 0)}).second, 3);

  // Area 16: distance 22; the third is 30 px from the moved centre (10, 0).
  auto r = cluster_marker_detections({tag(1, 0, 0), tag(2, 20, 0), tag(3, 40, 0)});
  // The lone tag at 40 forms a second cluster, which is counted but left out of the kept output.
  EXPECT_THAT(xs(r.first), ::testing::ElementsAre(0, 20));
  EXPECT_EQ(r.second, 2);
  // At 31 it joins (21 px): centre becomes (17, 0), shown by a fourth tag 39 px out joining.
  auto j = cluster_marker_detections({tag(1, 0, 0), tag(2, 20, 0), tag(3, 31, 0), tag(4, 39, 0)});
  EXPECT_EQ(j.second, 1);

  // Median side 10 px: distance 45; exactly 45 joins, 45.01 does not.
  EXPECT_EQ(cluster_marker_detections({tag(1, 0, 0, 100), tag(2, 45, 0, 100)}).second, 1);
  EXPECT_EQ(cluster_marker_detections({tag(1, 0, 0, 100), tag(2, 45.01, 0, 100)}).second, 2);
  // Areas below 1 count as side 1.
  EXPECT_EQ(cluster_marker_detections({tag(1, 0, 0, 0), tag(2, 22, 0, -5)}).second, 1);

  // Equidistant: the earlier cluster; kept output grouped by cluster.
  auto e = cluster_marker_detections({tag(1, 0, 0), tag(2, 40, 0), tag(3, 20, 0)}, 1);
  // The tag at 20 is 20 px from both centres and joins the one at 0. It was given last but comes
  // out second, ahead of the tag at 40, because the output follows clusters and not input order.
  EXPECT_THAT(xs(e.first), ::testing::ElementsAre(0, 20, 40));
}

TEST(CornerGeometry, UnitCompleteAndAxes) {
  // The length of (3, 4) is 5, hence (0.6, 0.8). A length of exactly 1e-09 still counts as zero;
  // the vector must be longer than that to have a direction.
  EXPECT_EQ(*_unit_from_vec({3, 4}), cv::Point2d(0.6, 0.8));
  EXPECT_FALSE(_unit_from_vec({0, 0}));
  EXPECT_FALSE(_unit_from_vec({1e-09, 0}));
  EXPECT_TRUE(_unit_from_vec({2e-09, 0}));

  // The missing corner follows from the parallelogram rule: bl = tl + br - tr = (100 + 500 - 500,
  // 100 + 400 - 100) = (100, 400). It is appended after the given roles.
  auto q = _complete_role_quad({{"tl", {100, 100}}, {"tr", {500, 100}}, {"br", {500, 400}}});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->back().first, "bl");
  EXPECT_EQ(q->back().second, cv::Point2d(100, 400));
  // Here br = tr + bl - tl = (500, 400). With two roles there is no unique fourth point, so the
  // result is empty.
  auto q2 = _complete_role_quad({{"tl", {100, 100}}, {"tr", {500, 100}}, {"bl", {100, 400}}});
  EXPECT_EQ(*role_find(*q2, "br"), cv::Point2d(500, 400));
  EXPECT_FALSE(_complete_role_quad({{"tl", {1, 1}}, {"tr", {2, 1}}}));

  // The y axis is the x axis turned a quarter turn, pointing up in the image where y grows
  // downwards: x (0.6, 0.8) gives y (0.8, -0.6). The third case has bl and br on one point, so the
  // zero-length bottom edge is passed over for the top edge. A diagonal pair shares no edge and
  // gives no axes.
  struct Case {
    RoleMap m;
    std::optional<cv::Point2d> x, y;
    std::optional<std::string> src;
  } cases[] = {
      {{{"bl", {100, 400}}, {"br", {500, 400}}}, cv::Point2d(1, 0), cv::Point2d(0, -1), "bottom_edge"},
      {{{"bl", {100, 100}}, {"br", {103, 104}}}, cv::Point2d(0.6, 0.8), cv::Point2d(0.8, -0.6), "bottom_edge"},
      {{{"tl", {0, 0}}, {"tr", {9, 0}}, {"bl", {5, 5}}, {"br", {5, 5}}}, cv::Point2d(1, 0), cv::Point2d(0, -1), "top_edge"},
      {{{"tl", {100, 100}}, {"bl", {100, 400}}}, cv::Point2d(1, 0), cv::Point2d(0, -1), "left_edge"},
      {{{"tr", {500, 100}}, {"br", {500, 400}}}, cv::Point2d(1, 0), cv::Point2d(0, -1), "right_edge"},
      {{{"tl", {0, 0}}, {"br", {5, 5}}}, std::nullopt, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const EdgeAxes a = _infer_axes_from_edge_pair(c.m);
    EXPECT_EQ(a.source, c.src);
    // This must stop the test on a mismatch, since the lines below dereference the optionals.
    ASSERT_EQ(bool(a.x_unit), bool(c.x));
    if (!c.x) continue;
    EXPECT_NEAR(a.x_unit->x, c.x->x, 1e-12);
    EXPECT_NEAR(a.x_unit->y, c.x->y, 1e-12);
    EXPECT_NEAR(a.y_unit->x, c.y->x, 1e-12);
    EXPECT_NEAR(a.y_unit->y, c.y->y, 1e-12);
  }
}

TEST(ZeroPlate, NearestToTheImageCentrePerRole) {
  std::vector<TagDetection> d = {tag(201, 100, 100), tag(201, 450, 350), tag(202, 550, 350),
                                 tag(203, 550, 450), tag(204, 450, 450)};
  // Tag 201 is seen twice; (450, 350) is nearer to the image centre (500, 400) than (100, 100), so
  // it is used. The mean of the four is then (500, 400); with the far tag it would be (412.5,
  // 337.5).
  EXPECT_EQ(*_compute_zero_plate_center(1000, 800, kZero, d), cv::Point2d(500, 400));
  // Removes tag 204. Three of the four plate tags are not enough for a centre.
  d.pop_back();
  EXPECT_FALSE(_compute_zero_plate_center(1000, 800, kZero, d));
  EXPECT_FALSE(_compute_zero_plate_center(1000, 800, Json{{"tl", 201}, {"tr", 202}, {"bl", 204}}, d));
}

TEST(BedAnalysis, NoTags) {
  const auto a = analyze_bed_marker_layout({}, {}, {1000, 1500}, kRoles, kZero, 0.5);
  EXPECT_TRUE(a.detections.empty());
  EXPECT_EQ(a.detected_marker_count, 0);
  // The text comparison also fixes the key order, and that unknown values are written as null
  // rather than left out.
  EXPECT_EQ(a.bed_reference.dump(),
            R"({"axis_from_corner_markers":false,"origin_source":"none","x_axis_unit":null,"y_axis_unit":null,"origin_px":null,"corner_role_ids":{}})");
  EXPECT_EQ(a.detection_confidence.dump(),
            R"({"role_count":0,"corner_ids_complete":false,"min_marker_area_px":75.0})");
  // The minimum tag area grows with the photo but has a floor: 1000 x 1500 px gives 75, while 100
  // x 100 px stays at 20.
  EXPECT_EQ(analyze_bed_marker_layout({}, {}, {100, 100}, kRoles, kZero, 0.5)
                .detection_confidence["min_marker_area_px"], 20.0);
}

TEST(BedAnalysis, FourCornersOffsetsAndPlate) {
  auto a = rectangle({"tl", "tr", "br", "bl"}).run();
  EXPECT_TRUE(a.corner_ids_complete);
  // Four boards of two tags make 8 tags but 4 markers, as a marker is a cluster.
  EXPECT_EQ(a.detected_tag_count, 8);
  EXPECT_EQ(a.detected_marker_count, 4);
  EXPECT_EQ(a.bed_reference["x_axis_unit"], Json::array({1.0, 0.0}));
  EXPECT_EQ(a.bed_reference["y_axis_unit"], Json::array({0.0, -1.0}));
  // The origin is the centre of the corner tag of bl itself, not the middle between the two tags
  // of its board.
  EXPECT_EQ(a.bed_reference["origin_px"], Json::array({250.0, 850.0}));
  EXPECT_EQ(a.bed_reference["origin_source"], "corner_bl_offset");
  EXPECT_EQ(a.bed_reference["corner_role_ids"], kCornerIds);

  // Offsets in mm are divided by mm_per_px and taken along the axes: 10 / 0.5 = 20 px along x
  // gives 270, and 5 / 0.5 = 10 px along the upward y gives 850 - 10 = 840.
  EXPECT_EQ(rectangle({"tl", "tr", "br", "bl"}).run(0.5, 10, 5).bed_reference["origin_px"],
            Json::array({270.0, 840.0}));
  // With a scale of 0 the offsets cannot be turned into pixels, so the origin stays on the corner.
  EXPECT_EQ(rectangle({"tl", "tr", "br", "bl"}).run(0.0, 10, 5).bed_reference["origin_px"],
            Json::array({250.0, 850.0}));

  Scene s = rectangle({"tl", "tr", "br", "bl"});
  s.zero_plate({700, 600});
  auto z = s.run(0.5, 10, 5);
  // A visible plate takes precedence over the bl corner, and its centre is used without adding the
  // offsets.
  EXPECT_EQ(z.bed_reference["origin_source"], "zero_plate_center");
  EXPECT_EQ(z.bed_reference["origin_px"], Json::array({700.0, 600.0}));
}

TEST(BedAnalysis, ThreeCornersCompleteTheFourth) {
  auto a = rectangle({"tl", "tr", "br"}).run();
  EXPECT_EQ(a.detection_confidence["role_count"], 3);
  EXPECT_FALSE(a.corner_ids_complete);
  // The completed bl serves the origin but is not entered in the map, so role_center_map still
  // tells which corners were really seen.
  EXPECT_EQ(a.role_center_map.size(), 3u);
  EXPECT_EQ(a.bed_reference["origin_source"], "corner_bl_offset");
  EXPECT_EQ(a.bed_reference["origin_px"], Json::array({250.0, 850.0}));
}

TEST(BedAnalysis, EdgePairsAndSingleCorner) {
  auto top = rectangle({"tl", "tr"}).run();
  EXPECT_EQ(top.bed_reference["axis_from_corner_markers"], true);
  // The top edge gives directions, but without bl there is no point to start from, so the origin
  // stays null.
  EXPECT_EQ(top.bed_reference["origin_source"], "axis_only_top_edge");
  EXPECT_TRUE(top.bed_reference["origin_px"].is_null());

  auto bottom = rectangle({"bl", "br"}).run(0.5, 10, 5);
  EXPECT_EQ(bottom.bed_reference["origin_source"], "corner_bl_offset");
  EXPECT_EQ(bottom.bed_reference["origin_px"], Json::array({270.0, 840.0}));

  Scene one = rectangle({"tl"});
  one.zero_plate({700, 600});
  auto single = one.run();
  // One corner gives no direction, and the visible zero plate does not help: without axes the
  // origin source stays "none".
  EXPECT_EQ(single.bed_reference["axis_from_corner_markers"], false);
  EXPECT_EQ(single.bed_reference["origin_source"], "none");
}

TEST(BedAnalysis, QuadrilateralLimits) {
  // The top edge is level and the bottom edge tilted, so an accepted quadrilateral gives
  // x_axis_unit (1, 0) while the bottom-edge fallback gives a tilted one.
  struct Case {
    const char* name;
    cv::Point2d y_vec;  // tl - bl
    double width;       // tr - tl
    bool accepted;
  };
  // Builds tl - bl with the given length, pointing up, so that its cosine against the level top
  // edge (1, 0) is exactly c.
  auto at_cos = [](double c, double len) { return cv::Point2d(len * c, -len * std::sqrt(1 - c * c)); };
  // The cases bracket each limit from both sides: a cosine between 0.619 and 0.621, a side ratio
  // of 5 (750 / 150 passes, 753 / 150 = 5.02 does not), and a diagonal between 220 * sqrt(2) = 311
  // and 240 * sqrt(2) = 339 px.
  const Case cases[] = {
      {"ortho 0.619", at_cos(0.619, 400), 800, true},
      {"ortho 0.621", at_cos(0.621, 400), 800, false},
      {"45 degrees", at_cos(0.7071, 400), 800, false},
      {"aspect 5.0", {0, -150}, 750, true},
      {"aspect 5.02", {0, -150}, 753, false},
      {"aspect 0.2", {0, -750}, 150, true},
      {"span 339", {0, -240}, 240, true},
      {"span 311", {0, -220}, 220, false},
  };
  for (const auto& k : cases) {
    // Chosen so that the parallelogram of bl, tl and tr has its middle at (750, 500), the photo
    // centre.
    const cv::Point2d bl(750 - (k.width + k.y_vec.x) / 2, 500 - k.y_vec.y / 2), tl = bl + k.y_vec, tr = tl + cv::Point2d(k.width, 0);
    // The 12 px drop tilts the bottom edge. Without it both ways would give (1, 0) and the check
    // below could not tell them apart.
    const cv::Point2d br = bl + cv::Point2d(k.width, 12);
    const cv::Point2d mid = kCentre;
    Scene sc;
    sc.board("tl", tl, mid);
    sc.board("tr", tr, mid);
    sc.board("br", br, mid);
    sc.board("bl", bl, mid);
    const auto a = sc.run();
    // All four corners must have been found, so that a rejection comes from the shape and not from
    // a missing board.
    ASSERT_EQ(a.role_center_map.size(), 4u) << k.name;
    EXPECT_EQ(double(a.bed_reference["x_axis_unit"][1]) == 0.0, k.accepted) << k.name;
  }
}

TEST(BedAnalysis, FiltersTagsAndLoneTags) {
  Scene s = rectangle({"tl", "tr", "br", "bl"});
  // A lone corner tag far from everything is clustered away but counted.
  s.corners.push_back(square(750, 500));
  s.ids.push_back(229);
  // An unexpected ID and a tiny tag are filtered before clustering.
  s.corners.push_back(square(260, 160));
  s.ids.push_back(7);
  // An 8 x 8 px tag has an area of 64, below the minimum of 75 for this photo size.
  s.corners.push_back(square(1240, 160, 4));
  s.ids.push_back(230);
  s.ids.push_back(999);  // surplus ID without corners
  auto a = s.run();
  // The count covers the tags of the kept clusters, so the lone 229 is missing here although its
  // cluster raises the marker count to 5.
  EXPECT_EQ(a.detected_tag_count, 8);
  EXPECT_EQ(a.detected_marker_count, 5);
  EXPECT_FALSE(a.detected_ids_set.count(229));
  EXPECT_FALSE(a.detected_ids_set.count(7));
}
