// Photo upload, session state and generation, on a session folder of their own.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "views/NestApiView/autoengrave/autoengrave_api.h"
#include "views/NestApiView/autoengrave/session_fixture.h"
#include "views/NestApiView/autoengrave/autoengrave_session.h"

using namespace views::NestApiView::autoengrave;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The functions under test get the folder as an argument, so STORAGE_PATH is left alone. file()
// reads bytes unchanged and returns an empty string for a file that does not exist, so an empty
// result does not prove that the file is there.
struct Session : ae_session_fixture::SessionFolder {
  Session() : SessionFolder("ae_api_", false) {}
  std::string file(const char* name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

const char* kSquare10 =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M0 0 L10 0 L10 10 L0 10 Z"/></svg>)";

// With the identity matrix one pixel equals one millimetre, so the contour's pixel numbers
// reappear unchanged in the outlines. The contour is a 20 mm square around the centroid (100, 50),
// and the instance is accepted and not rotated.
Json seeded_session() {
  return Json{{"h_img_to_mm", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
              {"instances",
               {Json{{"index", 0},
                     {"centroid_mm", {100, 50}},
                     {"angle_deg", 0.0},
                     {"contour_px", {{90, 40}, {110, 40}, {110, 60}, {90, 60}}},
                     {"accepted", true}}}}};
}

}  // namespace

// The last extension decides, in lower case: "a.tar.JPEG" is stored as photo.jpeg. A name without
// an extension falls back to jpg, and so does ".png", where the leading dot starts the name and
// not an extension. Dots in a directory part do not count.
TEST(AutoengraveUpload, ExtensionsAndDataUrls) {
  struct Row {
    const char* name;
    const char* stored;
    const char* mime;
  } rows[] = {
      {"Bed.PNG", "photo.png", "data:image/png;base64,"},
      {"scan", "photo.jpg", "data:image/jpeg;base64,"},
      {"", "photo.jpg", "data:image/jpeg;base64,"},
      {".png", "photo.jpg", "data:image/jpeg;base64,"},
      {"dir.d/x.webp", "photo.webp", "data:image/webp;base64,"},
      {"b.bmp", "photo.bmp", "data:image/bmp;base64,"},
      {"a.tar.JPEG", "photo.jpeg", "data:image/jpeg;base64,"},
  };
  for (const auto& row : rows) {
    Session s;
    const Reply r = autoengrave_upload_photo({row.name, "abc"}, s.dir);
    ASSERT_EQ(r.status, 200) << row.name;
    // Three bytes encode to four base64 characters without padding, so the URL is the prefix plus
    // exactly these four.
    EXPECT_EQ(r.body["photo_data_url"], std::string(row.mime) + "YWJj") << row.name;
    EXPECT_EQ(s.file(row.stored), "abc") << row.name;
    EXPECT_EQ(s.record()["photo_path"], (s.dir / row.stored).string());
  }
  Session s;
  // A photo of zero bytes is accepted, and its data URL ends right after the comma.
  EXPECT_EQ(autoengrave_upload_photo({"photo.png", ""}, s.dir).body["photo_data_url"], "data:image/png;base64,");
  EXPECT_EQ(no_photo_reply().body, Json({{"error", "No photo uploaded."}}));
}

// A refused upload must leave the record as it was, so the format has to be checked before
// anything is changed. An accepted one drops values tied to the previous photo, such as the marker
// data and the matrix, and empties the instances, while the mask path and the vector design stay.
TEST(AutoengraveUpload, RefusalAndReset) {
  Session s;
  Json before = seeded_session();
  for (const char* k : {"marker_profile", "marker_metadata", "mm_per_px", "expected_markers_mm",
                        "detected_markers_px", "bed_reference", "marker_overlay_path", "photo_source_path"})
    before[k] = "x";
  before["mask_path"] = "/m.png";
  before["vector_svg"] = kSquare10;
  s.seed(before);
  const Reply bad = autoengrave_upload_photo({"bed.gif", "GIF"}, s.dir);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, Json({{"error", "Unsupported photo format."}}));
  EXPECT_EQ(s.record(), before);

  ASSERT_EQ(autoengrave_upload_photo({"a.jpg", "1"}, s.dir).status, 200);
  ASSERT_EQ(autoengrave_upload_photo({"a.png", "2"}, s.dir).status, 200);
  const Json after = s.record();
  EXPECT_EQ(after["instances"], Json::array());
  EXPECT_EQ(after["mask_path"], "/m.png");
  EXPECT_EQ(after["vector_svg"], kSquare10);
  // Two extensions give two files in the folder, and the record names the one uploaded last.
  EXPECT_EQ(after["photo_path"], (s.dir / "photo.png").string());
  for (const char* k : {"marker_profile", "h_img_to_mm", "bed_reference", "marker_overlay_path", "photo_source_path"})
    EXPECT_FALSE(after.contains(k)) << k;
  EXPECT_EQ(s.file("photo.jpg"), "1");  // the older photo stays
}

// A folder without a record is not an error: the reply is a success with an empty session and null
// for both images.
TEST(AutoengraveSessionState, RecordAndImages) {
  Session s;
  Reply r = autoengrave_session_state(s.dir);
  EXPECT_EQ(r.body.dump(), R"({"success":true,"session":{},"photo_data_url":null,"marker_overlay_data_url":null})");
  autoengrave_upload_photo({"x.png", "P"}, s.dir);
  r = autoengrave_session_state(s.dir);
  EXPECT_EQ(r.body["photo_data_url"], "data:image/png;base64,UA==");
  // With the file gone the image turns null, yet the path stays in the record: reading the state
  // does not repair it.
  fs::remove(s.dir / "photo.png");
  r = autoengrave_session_state(s.dir);
  EXPECT_TRUE(r.body["photo_data_url"].is_null());
  EXPECT_EQ(r.body["session"]["photo_path"], (s.dir / "photo.png").string());
}

TEST(AutoengraveGenerate, ExactVectorProgramOutlinesAndResultFile) {
  Session s;
  s.seed(seeded_session());
  // The width given as text is stored as 10.0 and "Vector" as "vector". The empty instances list
  // in the body does not replace the stored one, which still has its single entry at the end.
  const Json body = {{"vector", {{"svg_content", kSquare10}}},
                     {"template", {{"width_mm", "10"}, {"height_mm", 10}}},
                     {"design_layers", {"Vector"}},
                     {"instances", Json::array()}};
  const Reply r = autoengrave_generate(body, s.dir);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::string gcode = r.body["gcode"];
  // The square from (95, 45) to (105, 55) (machine y up), engraved at 30 % of 1000, no cuts.
  const size_t date_end = gcode.find('\n', gcode.find('\n') + 1);
  // The second line of the program carries the date and is left out. The first line and everything
  // after the second line break are compared exactly.
  EXPECT_EQ(gcode.substr(0, gcode.find('\n')), "; Tavolin - GRBL G-code");
  // The 10 mm template is centred on the instance at (100, 50), so X runs from 95 to 105 and Y
  // from 45 to 55 with its sign flipped. Since the text is compared byte for byte, a change to the
  // header, the order of the passes or the number format shows up here.
  EXPECT_EQ(gcode.substr(date_end + 1),
            "; Cut: 1000.0 mm/min\n; Power: 800/1000 Passes: 1\n; Laser mode: M4 Air assist: OFF\n"
            "; Engrave: 3000.0 mm/min  Power: 300/1000  Passes: 1  Mode: M4\n;\n"
            "G90   ; Absolute positioning\nG21   ; Units: mm\nG0 Z0 ; Ensure Z is at 0 (motorized Z)\n"
            "M5    ; Laser off\n\n; --- ENGRAVE PASS ---\nM4 S0   ; Laser mode ON for engrave pass (power off)\n\n"
            "; --- Engrave Contour 1/1 ---\nG0 S0 X95 Y-45\nG1 F3000 S300\nG1 F3000 X105 Y-45\nG1 X105 Y-55\n"
            "G1 X95 Y-55\nG1 X95 Y-45\n\n; --- CUT PASS ---\n\nM5    ; Laser off\nG0 X0 Y0  ; Return to origin\n"
            "; Program end (M30 intentionally omitted to avoid controller reset)");
  // Unlike the program, the outlines keep Y positive. Their group has to be the last element of
  // the drawing, directly before its end.
  EXPECT_THAT(r.body["toolpath_svg"].get<std::string>(),
              HasSubstr("<g id=\"ae-part-outlines\"><polygon class=\"ae-part-outline\" points=\"90.000,40.000 "
                        "110.000,40.000 110.000,60.000 90.000,60.000\"/></g></svg>"));
  EXPECT_EQ(s.file("result.gcode"), gcode);
  const Json rec = s.record();
  EXPECT_EQ(rec["template"], Json({{"width_mm", 10.0}, {"height_mm", 10.0}}));
  // The body has no transform, and the record still gets one, filled with zeros.
  EXPECT_EQ(rec["design_transform"], Json({{"offset_x_mm", 0.0}, {"offset_y_mm", 0.0}, {"rotation_deg", 0.0}}));
  EXPECT_EQ(rec["design_layers"], Json({"vector"}));
  EXPECT_EQ(rec["instances"].size(), 1u);
}

// A program that moves without burning is still a 200 reply. It is marked by nothing_to_run and a
// warning, which a white raster and a vector at engrave power 0 both bring about, while their
// counterparts with black pixels or default power do not.
TEST(AutoengraveGenerate, ProgramThatBurnsNothingSaysSo) {
  // 2 x 2 px greyscale PNGs
  const char* white = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAADklEQVR4nGP4/5/h/"
                      "38AC/oD/eAlihAAAAAASUVORK5CYII=";
  const char* black = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAAC0lEQVR4nGNgAAEAAAYAAf"
                      "6MZ8gAAAAASUVORK5CYII=";
  const Json tpl = {{"width_mm", 10}, {"height_mm", 10}};
  struct Row {
    const char* name;
    Json body;
    bool idle;
  } rows[] = {
      {"white raster", {{"raster", {{"data_url", white}}}, {"design_layers", {"raster"}}, {"template", tpl}}, true},
      {"black raster", {{"raster", {{"data_url", black}}}, {"design_layers", {"raster"}}, {"template", tpl}}, false},
      {"vector at power 0",
       {{"vector_svg", kSquare10}, {"template", tpl}, {"settings", {{"engrave_power", 0}}}}, true},
      {"vector", {{"vector_svg", kSquare10}, {"template", tpl}}, false},
  };
  for (const auto& row : rows) {
    Session s;
    s.seed(seeded_session());
    const Reply r = autoengrave_generate(row.body, s.dir);
    ASSERT_EQ(r.status, 200) << row.name << ": " << r.body.dump();
    // The program text is not empty even when nothing burns, so a caller cannot tell the two apart
    // by its length and needs the flag.
    EXPECT_FALSE(r.body["gcode"].get<std::string>().empty()) << row.name;
    // A size of three rules out the flag and the warnings altogether, even as false or as an empty
    // list.
    if (!row.idle) {
      // a program that burns keeps its three members
      EXPECT_EQ(r.body.size(), 3u) << row.name << ": " << r.body.dump();
      continue;
    }
    EXPECT_EQ(r.body["nothing_to_run"], true) << row.name;
    ASSERT_TRUE(r.body["warnings"].is_array()) << row.name;
    EXPECT_THAT(r.body["warnings"][0].get<std::string>(),
                StartsWith("Nothing to engrave: no move of this program burns."));
  }
}

// The rows also pin the order of the checks. The first has neither objects nor a valid design_type
// and is told about the objects; the fourth has a bad raster and a bad vector and is told about
// the raster. Swapping two checks would change the message a caller sees.
TEST(AutoengraveGenerate, RefusalsInCheckOrderSaveNothing) {
  const Json vec = {{"svg_content", kSquare10}};
  struct Row {
    Json seed, body;
    const char* message;
  } rows[] = {
      {Json::object(), {{"design_type", "bogus"}}, "No detected objects. Run object detection first."},
      {{{"instances", Json::array()}}, {{"vector", vec}}, "No detected objects. Run object detection first."},
      {seeded_session(), {{"design_type", "gif"}}, "design_type must be 'raster', 'vector', or 'text'."},
      {seeded_session(), {{"raster", Json::object()}, {"vector", "x"}}, "Missing raster design data_url."},
      {seeded_session(), {{"raster", {{"data_url", "DATA:IMAGE/png;base64,"}}}}, "Missing raster design data_url."},
      {seeded_session(), {{"raster", {{"data_url", "data:text/plain;base64,"}}}}, "Missing raster design data_url."},
      {seeded_session(), {{"vector_svg", "plain text"}}, "vector_svg must contain SVG markup."},
      {seeded_session(), {{"vector", "x"}}, "vector payload must be an object."},
      {seeded_session(), {{"vector", Json::object()}}, "vector.svg_content must contain SVG markup."},
      {seeded_session(), {{"text", 5}}, "text payload must be an object."},
      {seeded_session(), {{"text", {{"svg_content", ""}}}}, "text.svg_content must contain SVG markup."},
      {seeded_session(), Json::object(), "Attach at least one design layer (raster, vector, or text)."},
  };
  for (const auto& row : rows) {
    Session s;
    s.seed(row.seed);
    // The file is compared as raw text, so a change in formatting alone would already show that
    // the record had been written again.
    const std::string before = s.file("session.json");
    const Reply r = autoengrave_generate(row.body, s.dir);
    EXPECT_EQ(r.status, 400) << row.message;
    EXPECT_EQ(r.body, Json({{"error", row.message}}));
    EXPECT_EQ(s.file("session.json"), before) << row.message;
  }
  // Removing the only design is refused and the stored raster survives.
  Session s;
  Json seed = seeded_session();
  seed["raster"] = {{"data_url", "data:image/png;base64,AA=="}};
  s.seed(seed);
  // A null raster asks for the stored one to be removed. Were the record saved before the check
  // for a remaining layer, the session would lose its only design.
  EXPECT_EQ(autoengrave_generate({{"raster", nullptr}}, s.dir).body["error"],
            "Attach at least one design layer (raster, vector, or text).");
  EXPECT_TRUE(s.record().contains("raster"));
}

// This request passes the checks that refuse without saving, so the design is stored before the
// build runs and remains when the build fails. The result file is replaced only by a successful
// build, so the old program is still there.
TEST(AutoengraveGenerate, FailedBuildKeepsTheDesign) {
  Session s;
  Json seed = seeded_session();
  seed["instances"][0]["accepted"] = false;
  s.seed(seed);
  std::ofstream(s.dir / "result.gcode") << "old";
  // The type is trimmed and put in lower case. In the layer list "TEXT" becomes "text", its repeat
  // is dropped, and the unknown name and the null are skipped, which leaves text and raster in the
  // order of first appearance. The attached vector is not among them, hence the error about a
  // missing design.
  const Json body = {{"vector_svg", kSquare10}, {"design_type", " VECTOR "},
                     {"design_layers", {"TEXT", "raster", "text", "bogus", nullptr}}};
  const Reply r = autoengrave_generate(body, s.dir);
  EXPECT_EQ(r.status, 400);
  // Only kinds without a design are named: nothing is left to engrave.
  EXPECT_EQ(r.body["error"],
            "Auto-engrave generation failed: No design attached. Add raster, vector, or text engrave design.");
  const Json rec = s.record();
  EXPECT_EQ(rec["vector_svg"], kSquare10);
  EXPECT_EQ(rec["design_type"], "vector");
  EXPECT_EQ(rec["design_layers"], Json({"text", "raster"}));
  EXPECT_EQ(s.file("result.gcode"), "old");
}

// The instance is rejected as in the test before, but now the design is not excluded by a layer
// list, so the build gets past that point and stops at the instances. Together the two tests show
// that a missing design is reported first.
TEST(AutoengraveGenerate, NoAcceptedObject) {
  Session s;
  Json seed = seeded_session();
  seed["instances"][0]["accepted"] = false;
  s.seed(seed);
  EXPECT_EQ(autoengrave_generate({{"vector_svg", kSquare10}}, s.dir).body["error"],
            "Auto-engrave generation failed: No accepted instances to engrave.");
}

TEST(AutoengraveGenerate, OutlineGroupRules) {
  Json s = seeded_session();
  // Of the three added instances only the last is drawn. The first is rejected, and the second has
  // two points, too few for a polygon. The last has no accepted member, which counts as accepted.
  s["instances"].push_back(Json{{"accepted", false}, {"contour_px", {{0, 0}, {1, 0}, {1, 1}}}});
  s["instances"].push_back(Json{{"contour_px", {{0, 0}, {10, 0}}}});
  s["instances"].push_back(Json{{"contour_px", {{0, 0}, {10, 0}, {10, 5}}}});
  EXPECT_EQ(_outline_group(s),
            "<g id=\"ae-part-outlines\"><polygon class=\"ae-part-outline\" points=\"90.000,40.000 110.000,40.000 "
            "110.000,60.000 90.000,60.000\"/><polygon class=\"ae-part-outline\" points=\"0.000,0.000 10.000,0.000 "
            "10.000,5.000\"/></g>");
  // Without a matrix the contours cannot be placed in millimetres and the group is empty text,
  // with no error. A matrix of the wrong shape, two by two here, throws instead.
  s.erase("h_img_to_mm");
  EXPECT_EQ(_outline_group(s), "");
  s["h_img_to_mm"] = {{1, 0}, {0, 1}};
  EXPECT_ANY_THROW(_outline_group(s));
}
