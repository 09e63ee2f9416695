// The whole auto-engrave road through the built program on a synthetic 4 px/mm bed photo:
// upload, marker detection (mapping from the zero plate), object detection (four turned
// blocks), a vector job that burns only inside the objects, and calibrated marker runs.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/imgcodecs.hpp>

#include "e2e/autoengrave/bed_photo.h"
#include "support/e2e.h"
#include "support/multipart.h"

using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr double kBedW = 300, kBedH = 200;

e2e::Reply upload(e2e::Server& s, const std::string& png) {
  return s.request("POST", "/api/autoengrave/upload-photo", multipart::body({{"file", "bed.png", png}}),
                   {{"Content-Type", multipart::content_type()}});
}

Json body_of(const e2e::Reply& r) { return Json::parse(r.body); }

cv::Point2d apply(const Json& h, cv::Point2d p) {
  auto at = [&](int r, int c) { return h[r][c].get<double>(); };
  const double w = at(2, 0) * p.x + at(2, 1) * p.y + at(2, 2);
  return {(at(0, 0) * p.x + at(0, 1) * p.y + at(0, 2)) / w, (at(1, 0) * p.x + at(1, 1) * p.y + at(1, 2)) / w};
}

// Burn moves of a laser program: the end point of every G1 with a coordinate.
std::vector<cv::Point2d> burn_points(const std::string& gcode) {
  std::vector<cv::Point2d> out;
  std::istringstream in(gcode);
  std::string line;
  double x = 0, y = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    bool g1 = false, moved = false;
    while (words >> w) {
      if (w == "G1" || w == "G01") g1 = true;
      if (w[0] == 'X') x = std::stod(w.substr(1)), moved = true;
      if (w[0] == 'Y') y = std::stod(w.substr(1)), moved = true;
    }
    if (g1 && moved) out.emplace_back(x, y);
  }
  return out;
}

}  // namespace

TEST(AutoengravePhotoE2E, MarkersObjectsAndAVectorJob) {
  e2e::Server s;
  auto r = s.post_json("/api/autoengrave/detect-markers", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "Upload a photo first.");

  const cv::Mat photo = ae_photo::render(kBedW, kBedH, ae_photo::four_blocks());
  ASSERT_EQ(upload(s, fixtures::encode(photo, ".png")).status, 200);
  r = s.post_json("/api/autoengrave/detect-objects", R"({"rect": {}})");
  EXPECT_EQ(body_of(r)["error"], "Run marker detection first.");

  r = s.post_json("/api/autoengrave/detect-markers", R"({"marker_profile": "auto"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json out = body_of(r);
  const Json h = out["h_img_to_mm"];
  // The zero plate's frame: its centre is the origin, 0.25 mm per pixel, bed Y down the photo.
  for (const auto& [i, j, want] : {std::tuple{0, 0, 0.25}, {1, 1, 0.25}})
    EXPECT_NEAR(h[i][j].get<double>(), want, want * 0.01) << h;
  EXPECT_NEAR(h[0][1].get<double>(), 0.0, 0.0025);
  EXPECT_NEAR(h[1][0].get<double>(), 0.0, 0.0025);
  const cv::Point2d o = apply(h, {ae_photo::kPlateCentreX * 4, ae_photo::kPlateCentreY * 4});
  EXPECT_NEAR(o.x, 0.0, 0.5);
  EXPECT_NEAR(o.y, 0.0, 0.5);
  EXPECT_THAT(out["preview_images"]["markers_axes_data_url"].get<std::string>(), StartsWith("data:image/jpeg;base64,"));
  r = s.get("/api/autoengrave/session");
  EXPECT_THAT(body_of(r)["marker_overlay_data_url"].get<std::string>(), StartsWith("data:image/jpeg;base64,"));

  r = s.post_json("/api/autoengrave/detect-objects", R"({"seed_x": 10})");
  EXPECT_EQ(body_of(r)["error"], "rect or seed_x/seed_y are required.");
  r = s.post_json("/api/autoengrave/detect-objects", "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "request body must be a JSON object");

  const auto rect = ae_photo::rect_around(ae_photo::four_blocks()[0], kBedW, kBedH);
  r = s.post_json("/api/autoengrave/detect-objects",
                  Json{{"rect", {{"x", rect[0]}, {"y", rect[1]}, {"w", rect[2]}, {"h", rect[3]}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  out = body_of(r);
  const Json instances = out["instances"];
  ASSERT_EQ(instances.size(), 4u) << instances;
  std::vector<std::vector<cv::Point2f>> outlines_mm;
  for (size_t i = 0; i < 4; ++i) {
    const auto& b = ae_photo::four_blocks()[i];
    const Json& inst = instances[i];
    EXPECT_NEAR(inst["centroid_mm"][0].get<double>(), b.cx - ae_photo::kPlateCentreX, 1.0) << inst["centroid_mm"];
    EXPECT_NEAR(inst["centroid_mm"][1].get<double>(), b.cy - ae_photo::kPlateCentreY, 1.0) << inst["centroid_mm"];
    // A plain block has no front: its angle is known up to a half turn.
    const double turn = std::fmod(inst["angle_deg"].get<double>() - b.angle_deg + 720.0, 180.0);
    EXPECT_LT(std::min(turn, 180.0 - turn), 1.5) << inst["angle_deg"];
    std::vector<cv::Point2f> poly;
    for (const Json& p : inst["contour_px"]) {
      const cv::Point2d q = apply(h, {p[0].get<double>(), p[1].get<double>()});
      poly.emplace_back(float(q.x), float(q.y));
    }
    outlines_mm.push_back(poly);
  }
  EXPECT_THAT(out["mask_data_url"].get<std::string>(), StartsWith("data:image/png;base64,"));

  // A 10 x 10 mm square on every block: each burn lies inside a detected outline.
  const std::string square =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M0 0 L10 0 L10 10 L0 10 Z"/></svg>)";
  r = s.post_json("/api/autoengrave/generate",
                  Json{{"vector", {{"svg_content", square}}}, {"template", {{"width_mm", 10}, {"height_mm", 10}}}}
                      .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto burns = burn_points(body_of(r)["gcode"].get<std::string>());
  ASSERT_EQ(burns.size(), 4u * 4u);  // four sides of each square
  for (const auto& p : burns) {
    // The program's Y runs the other way from the bed's (origin at the top of the viewBox).
    const cv::Point2f bed(float(p.x), float(-p.y));
    bool inside = false;
    for (const auto& poly : outlines_mm) inside = inside || cv::pointPolygonTest(poly, bed, false) > 0;
    EXPECT_TRUE(inside) << p;
  }
}

TEST(AutoengravePhotoE2E, CalibratedRunsAreRepeatable) {
  e2e::Server s;
  // A camera with a mild barrel distortion, written where the camera store reads it.
  const Json store = Json::parse(R"({"version": 1, "default_camera_id": "cam1", "cameras": [
      {"id": "cam1", "name": "Bed", "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
       "calibration": {"camera_matrix": [[1100, 0, 600], [0, 1100, 400], [0, 0, 1]],
                       "dist_coeffs": [0.04, 0, 0, 0, 0], "image_size": [1200, 800]}}]})");
  fs::create_directories(s.storage());
  std::ofstream(s.storage() / "camera_calibrations.json") << store.dump(2);

  ASSERT_EQ(upload(s, fixtures::encode(ae_photo::render(kBedW, kBedH, ae_photo::four_blocks()), ".png")).status, 200);
  auto first = s.post_json("/api/autoengrave/detect-markers", R"({"camera_id": "cam1"})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = s.post_json("/api/autoengrave/detect-markers", R"({"camera_id": "cam1"})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(body_of(second)["h_img_to_mm"], body_of(first)["h_img_to_mm"]);
  EXPECT_EQ(body_of(second)["preview_images"]["source_data_url"], body_of(first)["preview_images"]["source_data_url"]);
  const Json session = body_of(s.get("/api/autoengrave/session"))["session"];
  EXPECT_EQ(fs::path(session["photo_path"].get<std::string>()).filename(), "photo_undistorted.jpg");
  EXPECT_EQ(fs::path(session["photo_source_path"].get<std::string>()).filename(), "photo.png");

  // A new upload forgets the corrected photo with the marker results.
  ASSERT_EQ(upload(s, fixtures::encode(ae_photo::render(kBedW, kBedH, {}), ".png")).status, 200);
  const Json fresh = body_of(s.get("/api/autoengrave/session"))["session"];
  EXPECT_FALSE(fresh.contains("photo_source_path"));
  EXPECT_FALSE(fresh.contains("h_img_to_mm"));
}
