// ChArUco calibration, the board overlay, and the camera and bed reference stores on disk.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "utils/remnants/calibration/bed_reference_settings.h"
#include "utils/remnants/calibration/camera_calibration.h"
#include "utils/remnants/marker_fixtures.h"

using namespace remnants;
namespace fs = std::filesystem;

namespace {

// Returns a fixed text when f does not throw, so a missing error shows up as a readable difference
// in the comparison. Exceptions not derived from std::exception pass through.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Gives each test its own storage directory through STORAGE_PATH. The directory is only named
// here, not created, so tests can also check what the stores do when nothing exists yet.
class Storage : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // The process ID separates test processes running at the same time, and the test name
    // separates tests within one process.
    dir = fs::temp_directory_path() / ("markers_store_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was aborted may have left files under the same name; they would be read as
    // existing data.
    fs::remove_all(dir);
    ::setenv("STORAGE_PATH", dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode keeps the bytes as they are for exact comparisons. A missing file reads as an
  // empty string, not as an error.
  std::string read(const char* name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The directory may not exist yet, so it is created first. The temporary stream is closed at the
  // end of the statement, which means the text is on disk before the next call reads it.
  void write(const char* name, const std::string& text) const {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  // Throws if the directory does not exist. The iteration order is unspecified, so callers check
  // that there is exactly one copy before using the first.
  std::vector<std::string> broken_copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".broken-") != std::string::npos) out.push_back(e.path().filename());
    return out;
  }
};

}  // namespace

// ---------------------------------------------------------------- calibration

TEST(Charuco, SyntheticViewsRecoverThePinhole) {
  // No board settings are passed, so the default board reported below is used.
  const Json cal = calibrate_camera_from_images(fixtures::charuco_views(7));
  EXPECT_EQ(cal["num_images_used"], 7);
  EXPECT_LT(double(cal["rms_error"]), 1.0);
  // Both focal lengths have to come within 2 percent of the 1000 px expected for the synthetic
  // views.
  EXPECT_NEAR(double(cal["camera_matrix"][0][0]), 1000, 20);
  EXPECT_NEAR(double(cal["camera_matrix"][1][1]), 1000, 20);
  // The size is stored as width, then height, whereas cv::Mat takes rows first.
  EXPECT_EQ(cal["image_size"], Json::array({1280, 720}));
  EXPECT_EQ(cal["dist_coeffs"].size(), 5u);
  EXPECT_EQ(cal["board"].dump(),
            R"({"dictionary":"DICT_4X4_250","squares_x":8,"squares_y":6,"square_length_mm":30.0,"marker_length_mm":22.0})");
  std::vector<std::string> keys;
  // Iteration follows insertion order, so this fixes the order in which the keys are written as
  // well as their names.
  for (auto it = cal.begin(); it != cal.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("camera_matrix", "dist_coeffs", "image_size", "rms_error",
                                           "num_images_used", "num_images_size_mismatch_skipped",
                                           "num_images_detection_skipped", "board", "updated_at"));
}

TEST(Charuco, CountersAndTargetSize) {
  auto views = fixtures::charuco_views(2);
  const std::string blank = fixtures::encode(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(255, 255, 255)));
  const std::string small = fixtures::encode(cv::Mat(480, 640, CV_8UC3, cv::Scalar(255, 255, 255)));
  // Four photos are 1280 x 720 and one is 640 x 480, so the larger group sets the target size and
  // the small photo is a mismatch. The two blanks have the right size but no board, which leaves 2
  // usable. The empty string and the text do not decode and appear in no counter.
  std::vector<std::string> photos = {views[0], "", "not an image", blank, views[1], small, blank};
  EXPECT_EQ(message_of([&] { calibrate_camera_from_images(photos); }),
            "Calibration requires at least 3 good ChArUco photos at one consistent resolution "
            "(usable=2, target_size=1280x720, size_mismatch_skipped=1, detection_skipped=2).");
  // Sizes are chosen by count, then area, before any detection.
  const std::string big_blank = fixtures::encode(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(255, 255, 255)));
  // Both sizes occur twice, so the larger area decides for 1920 x 1080 and the two small photos
  // become mismatches, even though no photo shows a board.
  EXPECT_THAT(message_of([&] { calibrate_camera_from_images({small, small, big_blank, big_blank}); }),
              ::testing::HasSubstr("usable=0, target_size=1920x1080, size_mismatch_skipped=2"));
  // An empty list and a list in which nothing decodes are reported with different messages.
  EXPECT_EQ(message_of([] { calibrate_camera_from_images({}); }), "No calibration images provided");
  EXPECT_EQ(message_of([] { calibrate_camera_from_images({"", "xx"}); }),
            "Calibration failed: no valid images decoded");
  EXPECT_EQ(message_of([&] { calibrate_camera_from_images({blank}, Json{{"dictionary", "DICT_X"}}); }),
            "Unknown ArUco dictionary: DICT_X");
}

TEST(Charuco, UnreadableAndOversizedPhotosAreSkippedUncounted) {
  // A photo above the pixel cap is not decoded: passed over like text, and the three board
  // photos calibrate alone.
  const std::string big = fixtures::encode(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(255, 255, 255)));
  std::vector<std::string> photos = fixtures::charuco_views(3);
  // Inserted after the first board photo, so the skipped entries also have to leave the photos
  // behind them unaffected.
  photos.insert(photos.begin() + 1, {big, "plain text"});
  // The cap is inclusive: the board photos have exactly 1280 * 720 = 921600 px and are still
  // decoded, while 1920 x 1080 is 2073600 px.
  const Json cal = calibrate_camera_from_images(photos, std::nullopt, 1280 * 720);
  EXPECT_EQ(cal["num_images_used"], 3);
  // The large photo was never decoded, so it does not count as a size mismatch either.
  EXPECT_EQ(cal["num_images_size_mismatch_skipped"], 0);
  EXPECT_EQ(cal["num_images_detection_skipped"], 0);
  EXPECT_EQ(message_of([&] { calibrate_camera_from_images({big, big}, std::nullopt, 1280 * 720); }),
            "Calibration failed: no valid images decoded");
}

TEST(Charuco, TiffBoardPhotosCalibrate) {
  // Board photos written as 8-bit TIFF (grey and colour) are read as OpenCV reads them; a TIFF
  // without a board counts as a photo without one.
  std::vector<std::string> photos;
  int k = 0;
  for (const std::string& png : fixtures::charuco_views(4)) {
    const std::vector<uchar> buf(png.begin(), png.end());
    // Alternates the formats: the first and third views are stored in colour, the second and
    // fourth in grey.
    const cv::Mat view = cv::imdecode(buf, k++ % 2 ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
    std::vector<uchar> tiff;
    ASSERT_TRUE(cv::imencode(".tiff", view, tiff));
    photos.emplace_back(tiff.begin(), tiff.end());
  }
  std::vector<uchar> blank;
  ASSERT_TRUE(cv::imencode(".tif", cv::Mat(720, 1280, CV_8UC3, cv::Scalar(255, 255, 255)), blank));
  photos.emplace_back(blank.begin(), blank.end());
  const Json cal = calibrate_camera_from_images(photos);
  EXPECT_EQ(cal["num_images_used"], 4);
  // The blank has the same size as the views, so it gets as far as detection and is counted there.
  EXPECT_EQ(cal["num_images_detection_skipped"], 1);
  EXPECT_EQ(cal["image_size"], Json::array({1280, 720}));
  EXPECT_NEAR(double(cal["camera_matrix"][0][0]), 1000, 20);
}

TEST(Charuco, OverlayPlacesTheBoardBetweenBands) {
  // The fields are the requested size, then the expected canvas, the board size and the left and
  // top bands. The square side is the smaller of width / squares_x and height / squares_y: for 8 x
  // 6 on 1920 x 1080 it is 180 px, the board is 1440 wide and the left band is (1920 - 1440) / 2 =
  // 240. A 640 x 480 request is raised to 800 x 600. Fractions are cut: 603 / 2 = 301.5 px per
  // square gives 904 for three, and a band of 548.
  struct Case {
    std::optional<Json> cfg;
    double w, h;
    int cw, ch, bw, bh, left, top;
  } cases[] = {
      {std::nullopt, 1920, 1080, 1920, 1080, 1440, 1080, 240, 0},
      {std::nullopt, 800, 600, 800, 600, 800, 600, 0, 0},
      {std::nullopt, 640, 480, 800, 600, 800, 600, 0, 0},
      {std::nullopt, 800, 1200, 800, 1200, 800, 600, 0, 300},
      {std::nullopt, 1921, 1080, 1921, 1080, 1440, 1080, 240, 0},
      {Json{{"squares_x", 6}, {"squares_y", 8}}, 1920, 1080, 1920, 1080, 810, 1080, 555, 0},
      {Json{{"squares_x", 3}, {"squares_y", 2}}, 2000, 603, 2000, 603, 904, 603, 548, 0},
  };
  for (const auto& c : cases) {
    const cv::Mat img = generate_charuco_overlay_png(c.cfg, c.w, c.h);
    ASSERT_EQ(img.size(), cv::Size(c.cw, c.ch)) << c.w << "x" << c.h;
    cv::Mat gray, nonwhite;
    cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
    // Marks every pixel darker than pure white, so the bounding box also takes in grey edge
    // pixels.
    cv::compare(gray, 255, nonwhite, cv::CMP_LT);
    const cv::Rect box = cv::boundingRect(nonwhite);
    // The board's outer squares are black, so its extent is the non-white extent (the
    // library may leave one rounding pixel white at an edge).
    EXPECT_NEAR(box.x, c.left, 1) << c.w << "x" << c.h;
    EXPECT_NEAR(box.y, c.top, 1);
    EXPECT_NEAR(box.width, c.bw, 1);
    EXPECT_NEAR(box.height, c.bh, 1);
  }
}

// ---------------------------------------------------------------- camera store

TEST_F(Storage, CamerasCreateListDefaultAndFile) {
  EXPECT_EQ(list_cameras_public().dump(), R"({"default_camera_id":null,"cameras":[]})");
  // Listing an empty store must not create the file.
  EXPECT_FALSE(fs::exists(dir / "camera_calibrations.json"));
  const Json a = create_camera("  Beta  ");
  EXPECT_EQ(a["name"], "Beta");
  EXPECT_EQ(a["is_default"], true);  // the first camera becomes the default
  EXPECT_EQ(a["created_at"], a["updated_at"]);
  EXPECT_THAT(a["created_at"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_THAT(a["id"].get<std::string>(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const Json b = create_camera("alpha");
  const Json c = create_camera("   ");
  // The leading blanks are trimmed before the name is cut to 120 characters; cutting first would
  // leave 115 letters. A name of blanks alone gets the fallback name.
  const Json d = create_camera(std::string(5, ' ') + std::string(200, 'x') + "\u00e9");
  EXPECT_EQ(c["name"], "Unnamed Camera");
  EXPECT_EQ(d["name"], std::string(120, 'x'));
  std::vector<std::string> names;
  // The result is held in a variable because a range-for directly over
  // list_cameras_public()["cameras"] would refer into a temporary that is already destroyed.
  const Json listed = list_cameras_public();
  for (const auto& cam : listed["cameras"]) names.push_back(cam["name"]);
  EXPECT_THAT(names, ::testing::ElementsAre("Beta", "alpha", "Unnamed Camera", std::string(120, 'x')));

  const std::string id = a["id"];
  const std::string file = read("camera_calibrations.json");
  // The fixed text around the ID is 45 characters: 42 before it and 3 after it.
  EXPECT_EQ(file.substr(0, 41 + id.size() + 4),
            "{\n  \"version\": 1,\n  \"default_camera_id\": \"" + id + "\",\n");
  EXPECT_THAT(file, ::testing::HasSubstr("\n      \"calibration\": null\n    },\n"));
  EXPECT_EQ(file.back(), '}');

  // Non-ASCII names are written as \u escapes and read back unchanged.
  update_camera(b["id"], Json("Kam\u00e9ra"));
  // In this raw string the escape is a backslash followed by five characters, as it stands in the
  // file, while the ordinary literals around it hold the letter itself.
  EXPECT_THAT(read("camera_calibrations.json"), ::testing::HasSubstr(R"("name": "Kam\u00e9ra")"));
  EXPECT_EQ(get_camera(b["id"])->at("name"), "Kam\u00e9ra");
}

TEST_F(Storage, ListingOrder) {
  // The default first, then by name ignoring case; equal names keep their file order.
  const std::string g = create_camera("gamma")["id"];
  create_camera("cam");
  create_camera("Beta");
  create_camera("Cam");
  create_camera("alpha");
  std::vector<std::string> names;
  const Json listed = list_cameras_public();
  for (const auto& cam : listed["cameras"]) names.push_back(cam["name"]);
  // "cam" and "Cam" are equal when case is ignored, so the one created earlier stays in front.
  EXPECT_THAT(names, ::testing::ElementsAre("gamma", "alpha", "Beta", "cam", "Cam"));
  EXPECT_EQ(listed["default_camera_id"], g);
  EXPECT_FALSE(get_camera_calibration("no-such-id"));
}

TEST_F(Storage, CamerasUpdateDeleteAndCalibration) {
  const std::string a = create_camera("A")["id"], b = create_camera("B")["id"], c = create_camera("C")["id"];
  // A blank name keeps the old one, and a number is turned into text. Passing false leaves the
  // default with A.
  EXPECT_EQ(update_camera(b, Json("  "))->at("name"), "B");
  EXPECT_EQ(update_camera(b, Json(1), false)->at("name"), "1");
  EXPECT_EQ(load_camera_store()["default_camera_id"], a);
  // No name is given, so just the default moves.
  update_camera(c, std::nullopt, true);
  EXPECT_EQ(load_camera_store()["default_camera_id"], c);
  EXPECT_FALSE(update_camera("nope", Json("x")));

  const std::string before = read("camera_calibrations.json");
  EXPECT_FALSE(delete_camera("nope"));
  // A failed delete must leave the file byte for byte as it was.
  EXPECT_EQ(read("camera_calibrations.json"), before);
  EXPECT_TRUE(delete_camera(c));  // the default passes to the first remaining record
  // C was the default; of the remaining A and B, A stands first in the file.
  EXPECT_EQ(load_camera_store()["default_camera_id"], a);
  EXPECT_TRUE(delete_camera(b));
  EXPECT_TRUE(delete_camera(a));
  EXPECT_TRUE(load_camera_store()["default_camera_id"].is_null());

  const std::string d = create_camera("D")["id"];
  // Loads the store, blanks the default and saves it in one expression. This makes a state with a
  // camera but no default, so that a lookup without an ID finds nothing.
  save_camera_store([&] { Json s = load_camera_store(); s["default_camera_id"] = ""; return s; }());
  EXPECT_FALSE(get_camera_calibration(std::nullopt));
  EXPECT_FALSE(get_camera_calibration(""));
  const Json pub = *set_camera_calibration(d, Json{{"rms_error", "0.4"}, {"num_images_used", 6.7}, {"image_size", {10, 20}}});
  EXPECT_EQ(pub["is_default"], true);  // no default before: this camera takes it
  // The public summary converts values: the text "0.4" becomes a number and 6.7 is cut to 6. A
  // missing updated_at is written as null.
  EXPECT_EQ(pub["calibration"].dump(), R"({"rms_error":0.4,"num_images_used":6,"image_size":[10,20],"updated_at":null})");
  // The stored calibration itself keeps the value as it was given, here still a string.
  EXPECT_EQ(get_camera_calibration(d)->at("rms_error"), "0.4");
  // A stored value that is no number summarises as null / 0 instead of failing.
  const Json bad = *set_camera_calibration(d, Json{{"rms_error", nullptr}, {"num_images_used", "x"}});
  EXPECT_EQ(bad["calibration"]["rms_error"], nullptr);
  EXPECT_EQ(bad["calibration"]["num_images_used"], 0);
  // An empty object counts as a calibration, unlike the null a new camera starts with.
  const Json empty = *set_camera_calibration(d, Json::object());
  EXPECT_EQ(empty["has_calibration"], true);
  EXPECT_EQ(empty["calibration"].dump(), R"({"rms_error":null,"num_images_used":0,"image_size":null,"updated_at":null})");
  EXPECT_FALSE(set_camera_calibration("nope", Json::object()));
}

TEST_F(Storage, BrokenCameraFileIsKeptAside) {
  // Three ways to be unusable: valid JSON that is not an object, a syntax error, and bytes that
  // are not valid UTF-8.
  for (const char* text : {"[]", "{broken", "\xff\xfe{}"}) {
    // Starts each round without the copy from the round before, which would otherwise be counted
    // again.
    fs::remove_all(dir);
    write("camera_calibrations.json", text);
    // Reading treats the broken file as an empty store instead of failing. After the write that
    // follows, exactly one copy with the original bytes must exist.
    EXPECT_EQ(list_cameras_public()["cameras"].size(), 0u);
    create_camera("New");
    const auto copies = broken_copies();
    ASSERT_EQ(copies.size(), 1u) << text;
    EXPECT_EQ(read(copies[0].c_str()), text);
    EXPECT_EQ(load_camera_store()["cameras"].size(), 1u);
  }
  // A byte-order mark is accepted and no copy is made.
  fs::remove_all(dir);
  write("camera_calibrations.json", "\xEF\xBB\xBF{\"default_camera_id\": \"x\", \"cameras\": [{\"id\": \"x\", \"name\": \"Cam\"}, 5]}");
  EXPECT_EQ(list_cameras_public()["cameras"][0]["is_default"], true);
  EXPECT_TRUE(delete_camera("x"));
  EXPECT_TRUE(broken_copies().empty());
  // The entry 5 is no camera record. It is kept in the file but cannot become the default, so the
  // default is null after the one real camera is deleted. The version is added although the input
  // had none.
  EXPECT_EQ(read("camera_calibrations.json"), "{\n  \"version\": 1,\n  \"default_camera_id\": null,\n  \"cameras\": [\n    5\n  ]\n}");
}

// ---------------------------------------------------------------- bed reference settings

TEST_F(Storage, BedReferenceSettingsFileAndMerges) {
  EXPECT_EQ(load_bed_reference_settings().dump(),
            R"({"origin_from_plate_center_offset_x_mm":0.0,"origin_from_plate_center_offset_y_mm":0.0})");
  EXPECT_FALSE(fs::exists(dir / "bed_reference_settings.json"));
  // Saving an empty object still writes the file, with both offsets at their defaults.
  save_bed_reference_settings(Json::object());
  EXPECT_EQ(read("bed_reference_settings.json"),
            "{\n  \"origin_from_plate_center_offset_x_mm\": 0.0,\n  \"origin_from_plate_center_offset_y_mm\": 0.0\n}");
  EXPECT_EQ(save_bed_reference_settings(Json{{"origin_from_plate_center_offset_x_mm", "12.5"}})
                ["origin_from_plate_center_offset_x_mm"], 12.5);
  // A value that is no number keeps the stored one, so x stays 12.5 from the call before. The
  // older tl key is not taken over when saving.
  const Json r = save_bed_reference_settings(Json{{"origin_from_plate_center_offset_x_mm", "abc"},
                                                  {"origin_from_plate_center_offset_y_mm", 3},
                                                  {"origin_from_tl_offset_x_mm", 99}});
  EXPECT_EQ(r.dump(), R"({"origin_from_plate_center_offset_x_mm":12.5,"origin_from_plate_center_offset_y_mm":3.0})");
  // These texts can be read as floating-point values but are not finite, so the stored 3.0 stays.
  for (const char* v : {"nan", "inf", "-Infinity"})
    EXPECT_EQ(save_bed_reference_settings(Json{{"origin_from_plate_center_offset_y_mm", v}})
                  ["origin_from_plate_center_offset_y_mm"], 3.0) << v;
  EXPECT_EQ(save_bed_reference_settings(Json{{"origin_from_plate_center_offset_x_mm", true}})
                ["origin_from_plate_center_offset_x_mm"], 1.0);
  // A plain number or null is refused with TypeError, whereas the array below is accepted and
  // changes nothing.
  EXPECT_THROW(save_bed_reference_settings(Json(5)), TypeError);
  EXPECT_THROW(save_bed_reference_settings(Json(nullptr)), TypeError);
  EXPECT_EQ(save_bed_reference_settings(Json::array({1}))["origin_from_plate_center_offset_y_mm"], 3.0);
}

TEST_F(Storage, BedReferenceSettingsLegacyAndBrokenFiles) {
  // The older tl keys are used when the newer ones are absent, and the newer one wins when both
  // are there: 2 and not 5. Null, text that is no number, and files whose root is not an object
  // give 0.
  struct Case {
    const char* text;
    double x, y;
  } cases[] = {
      {R"({"origin_from_tl_offset_x_mm": 5, "origin_from_tl_offset_y_mm": "7.5"})", 5.0, 7.5},
      {R"({"origin_from_tl_offset_x_mm": 5, "origin_from_plate_center_offset_x_mm": 2})", 2.0, 0.0},
      {R"({"origin_from_plate_center_offset_x_mm": null, "origin_from_plate_center_offset_y_mm": "abc", "z": 1})", 0.0, 0.0},
      {"\xEF\xBB\xBF{\"origin_from_plate_center_offset_x_mm\": 4}", 4.0, 0.0},
      {"[1, 2]", 0.0, 0.0},
      {"7", 0.0, 0.0},
      {"{broken", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    write("bed_reference_settings.json", c.text);
    const Json s = load_bed_reference_settings();
    // Exactly two keys come back, so older or unknown ones such as "z" do not get through.
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s["origin_from_plate_center_offset_x_mm"], c.x) << c.text;
    EXPECT_EQ(s["origin_from_plate_center_offset_y_mm"], c.y) << c.text;
  }
  save_bed_reference_settings(Json::object());  // the last case was broken: kept aside
  const auto copies = broken_copies();
  // A single copy after the whole loop shows that loading the earlier files, including "[1, 2]"
  // and "7", left none behind.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read(copies[0].c_str()), "{broken");
}
