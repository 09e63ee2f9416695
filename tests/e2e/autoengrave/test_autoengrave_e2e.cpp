// The auto-engrave routes through the built program: upload, session state and generation
// on a pre-seeded session (identity mapping, one object at (100, 50) mm).
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/e2e.h"
#include "support/multipart.h"

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

e2e::Server& server() {
  // Started on the first call and shared by the tests of this program, so the session folder and
  // its photo carry over from one test to the next when they run in one process.
  static e2e::Server s;
  return s;
}

e2e::Reply upload(const std::vector<multipart::Part>& parts) {
  // The content type has to travel with the body because it names the boundary that separates the
  // parts.
  return server().request("POST", "/api/autoengrave/upload-photo", multipart::body(parts),
                          {{"Content-Type", multipart::content_type()}});
}

// The one session folder (made by the first auto-engrave request).
fs::path session_dir() {
  // The iterator throws if the root does not exist, so an auto-engrave request must come first. An
  // existing root without a folder gives an empty path.
  const fs::path root = server().storage() / "tmp" / "autoengrave";
  for (const auto& e : fs::directory_iterator(root))
    if (e.is_directory()) return e.path();
  return {};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// In a raw string the backslashes stay in the text. They are wanted, because this SVG is pasted
// into a JSON string where its quotes must be escaped.
const char* kSquare10 =
    R"(<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><path d=\"M0 0 L10 0 L10 10 L0 10 Z\"/></svg>)";

}  // namespace

TEST(AutoengraveE2E, UploadStateAndRefusals) {
  auto r = upload({{"note", "", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"], "No photo uploaded.");

  // The first "files" part wins over the second and over "file". Its extension is lowered for the
  // stored name, and the base64 in the reply is the word "first", so the bytes are kept as sent.
  r = upload({{"files", "Bed.PNG", "first"}, {"files", "b.jpg", "second"}, {"file", "c.jpg", "third"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["photo_data_url"], "data:image/png;base64,Zmlyc3Q=");
  EXPECT_EQ(slurp(session_dir() / "photo.png"), "first");

  r = upload({{"file", "bed.gif", "GIF"}});
  EXPECT_EQ(Json::parse(r.body)["error"], "Unsupported photo format.");

  // The refused GIF must leave the session alone: it still names photo.png and returns the first
  // upload.
  r = server().get("/api/autoengrave/session");
  ASSERT_EQ(r.status, 200);
  const Json state = Json::parse(r.body);
  EXPECT_EQ(state["session"]["photo_path"], (session_dir() / "photo.png").string());
  EXPECT_EQ(state["photo_data_url"], "data:image/png;base64,Zmlyc3Q=");
  EXPECT_TRUE(state["marker_overlay_data_url"].is_null());
}

TEST(AutoengraveE2E, GenerateOnSeededSession) {
  // Makes the session folder in case this test runs by itself.
  server().get("/api/autoengrave/session");
  const fs::path dir = session_dir();
  ASSERT_FALSE(dir.empty());
  // The stream is a temporary, closed at the end of this statement, so the seeded session is
  // complete on disk before the next request reads it.
  std::ofstream(dir / "session.json")
      << R"({"h_img_to_mm": [[1, 0, 0], [0, 1, 0], [0, 0, 1]], "instances": [{"index": 0, "centroid_mm": [100, 50],
         "angle_deg": 0.0, "contour_px": [[90, 40], [110, 40], [110, 60], [90, 60]], "accepted": true}]})";

  auto r = server().post_json("/api/autoengrave/generate",
                              std::string(R"({"vector": {"svg_content": ")") + kSquare10 +
                                  R"("}, "template": {"width_mm": 10, "height_mm": 10}})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json out = Json::parse(r.body);
  const std::string gcode = out["gcode"];
  // The 10 mm square is centred on the object at (100, 50), so it spans X 95 to 105 and Y 45 to
  // 55. The program writes Y negated, which makes the first corner X95 Y-45.
  EXPECT_THAT(gcode, HasSubstr("; --- Engrave Contour 1/1 ---\nG0 S0 X95 Y-45\nG1 F3000 S300\nG1 F3000 X105 Y-45\n"
                               "G1 X105 Y-55\nG1 X95 Y-55\nG1 X95 Y-45\n"));
  // The outline repeats the seeded contour; with the identity mapping pixels equal millimetres,
  // and Y is not negated here.
  EXPECT_THAT(out["toolpath_svg"].get<std::string>(),
              HasSubstr("<g id=\"ae-part-outlines\"><polygon class=\"ae-part-outline\" points=\"90.000,40.000 "
                        "110.000,40.000 110.000,60.000 90.000,60.000\"/></g></svg>"));
  // The file kept in the session must be the same program as the one in the reply.
  EXPECT_EQ(slurp(dir / "result.gcode"), gcode);

  // A text job: the same square as outlined lettering, 4 mm on the object.
  r = server().post_json("/api/autoengrave/generate",
                         std::string(R"({"vector": null, "text": {"svg_content": ")") + kSquare10 +
                             R"(", "width_mm": 4, "height_mm": 4}, "design_layers": ["text"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Half of 4 mm is 2, so the first corner lies at 100 - 2 = 98 and 50 - 2 = 48, with Y negated
  // again.
  EXPECT_THAT(Json::parse(r.body)["gcode"].get<std::string>(), HasSubstr("G0 S0 X98 Y-48"));

  // A raster job: one placed image per object through the sheet job.
  r = server().post_json(
      "/api/autoengrave/generate",
      R"({"raster": {"data_url": "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAAC0lEQVR4nGNgAAEAAAYAAf6MZ8gAAAAASUVORK5CYII=", "width_mm": 20, "height_mm": 20}, "design_layers": ["raster"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Json::parse(r.body)["gcode"].get<std::string>(), HasSubstr("; Raster: auto-engrave-0"));

  // A failed build keeps the design that was sent.
  r = server().post_json("/api/autoengrave/generate",
                         R"({"raster": null, "design_layers": ["text"],
                             "text": {"svg_content": "<svg><text>Hi</text></svg>", "width_mm": 5, "height_mm": 5}})");
  EXPECT_EQ(r.status, 400);
  // A plain text element has no outline to burn; lettering has to arrive as paths, like the square
  // in the text job above.
  EXPECT_EQ(Json::parse(r.body)["error"], "Auto-engrave generation failed: Text SVG has no usable contours.");
  const Json saved = Json::parse(slurp(dir / "session.json"));
  EXPECT_EQ(saved["text"]["svg_content"], "<svg><text>Hi</text></svg>");
  // The null in this request must leave no raster key, although the job before it sent a raster.
  EXPECT_FALSE(saved.contains("raster"));
}
