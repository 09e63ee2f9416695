// The camera, calibration and bed reference routes against the running program and the
// camera back-end fake, with synthetic board and bed photos.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "fakes/camera_backend/camera_backend.h"
#include "platform/image/image.h"
#include "support/e2e.h"
#include "support/png_data.h"
#include "utils/remnants/marker_fixtures.h"

namespace fs = std::filesystem;

namespace {

// The fake and the server get this same key, so the header check in SessionsThroughTheBackEnd and
// the leak search in TheKeyNeverShows look for one and the same text.
const char* kKey = "k-3xampl3-s3cret";

// Reads in binary so that comparisons with stored files are byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json body_of(const e2e::Reply& r) { return Json::parse(r.body); }

// The MIME type is only a label here and is not derived from the bytes, so a caller with a JPEG
// has to pass "image/jpeg" itself.
std::string data_url(const std::string& bytes, const char* mime = "image/png") {
  return std::string("data:") + mime + ";base64," + image::base64_encode(bytes);
}

// A JPEG whose JFIF header states `dpi` (unit 1).
std::string jpeg_with_dpi(const cv::Mat& img, int dpi) {
  // JFIF starts with two bytes of SOI, two of APP0 marker and two of length, which puts the
  // identifier at offset 6. The check guards the fixed offsets patched below: unit at 13,
  // horizontal density at 14 and 15, vertical at 16 and 17.
  std::string b = fixtures::encode(img, ".jpg", 90);
  EXPECT_EQ(b.substr(6, 4), "JFIF");
  b[13] = 1;
  // Densities are big-endian 16-bit values: 300 is 0x012C, stored as 1 and 44. Both axes get the
  // same value.
  b[14] = char(dpi >> 8), b[15] = char(dpi & 255), b[16] = char(dpi >> 8), b[17] = char(dpi & 255);
  return b;
}

// A PNG with a pHYs chunk of `ppm` pixels per metre, after IHDR.
std::string png_with_phys(const cv::Mat& img, uint32_t ppm) {
  // The chunk is built from the inside out: type and data first, then the CRC over exactly those
  // bytes, then the length in front and the CRC behind.
  std::string b = fixtures::encode(img, ".png");
  std::string chunk = "pHYs";
  // Two rounds, one for each axis, most significant byte first: 11811 becomes 00 00 2E 23 twice.
  for (int k = 0; k < 2; ++k)
    for (int s = 24; s >= 0; s -= 8) chunk += char((ppm >> s) & 255);
  // Unit 1 means metres; 0 would leave only an aspect ratio and no physical scale.
  chunk += char(1);
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size()));
  // The length 9 counts the data alone (4 + 4 + 1), not type or CRC. The explicit size 4 is needed
  // because the literal begins with NUL bytes and would otherwise give an empty string.
  std::string full = std::string("\0\0\0\x09", 4) + chunk;
  for (int s = 24; s >= 0; s -= 8) full += char((crc >> s) & 255);
  // IHDR takes 4 bytes of length, 4 of type, 13 of data and 4 of CRC. The new chunk thereby lands
  // ahead of the image data, where PNG requires pHYs to be.
  return b.insert(33, full);  // signature 8 + IHDR 25
}

// Every file goes under the field name "files" with the names p0.png, p1.png and so on, and is
// labelled image/png whatever its bytes are; tests rely on this to send text and TIFF as photos.
// The boundary must not occur inside a field or file.
std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::vector<std::string>& files) {
  std::string out;
  for (const auto& [k, v] : fields)
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  int n = 0;
  for (const auto& f : files)
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"p" + std::to_string(n++) +
           ".png\"\r\nContent-Type: image/png\r\n\r\n" + f + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

// The back end's address and key reach the program through its environment, so a different address
// or key needs a new server.
e2e::Options with_backend(const std::string& url, const std::string& key) {
  e2e::Options o;
  o.env["CAMERA_BACKEND_URL"] = url;
  o.env["CAMERA_BACKEND_API_KEY"] = key;
  return o;
}

// One fake and one server serve all tests of the suite, since the settings under test are fixed at
// start. SetUp clears what would carry over between tests: the fake's scripted replies and the two
// stored files. Requests recorded by the fake may come from earlier tests, so tests look at the
// last one or at the growth in number.
class CameraE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake has to be up first, because its address goes into the server's environment.
    fake_ = new fakes::CameraBackend(fakes::CameraBackend::Options{0, kKey, false});
    // The two extra slashes are there for SessionsThroughTheBackEnd, which expects the request
    // target to be a plain "/api/sessions".
    server_ = new e2e::Server(with_backend(fake_->base_url() + "//", kKey));
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order, so the server does not outlive the back end it talks to.
    delete server_;
    delete fake_;
  }
  // The files are removed while the server runs. Tests such as CameraRecordsAndTheirFile then
  // expect an empty camera list, so the server must follow the files and not an earlier state of
  // its own. Removing a file that is not there is no error.
  void SetUp() override {
    fake_->clear_scripts();
    fs::remove(server_->storage() / "camera_calibrations.json");
    fs::remove(server_->storage() / "bed_reference_settings.json");
  }
  static e2e::Reply post(const std::string& path, const std::string& json) { return server_->post_json(path, json); }
  static e2e::Reply get(const std::string& path) { return server_->get(path); }
  static e2e::Reply calibrate(const std::string& camera_id, const std::vector<std::string>& files) {
    // The same boundary must appear in the body and in the Content-Type header. Its mixed case
    // means a header value that was lower-cased on the way would no longer match the body.
    const std::string boundary = "XyZbOuNdArY42";
    return server_->request("POST", "/api/camera-calibration/calibrate",
                            multipart(boundary, {{"camera_id", camera_id}}, files),
                            {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }
  // `extra` is pasted unescaped behind the data URL, so it must start with a comma and hold
  // complete JSON members. The helper expects status 200; tests of refusals post directly instead.
  static Json preview(const std::string& url, const std::string& extra = "") {
    const e2e::Reply r = post("/api/bed-reference-preview", R"({"data_url": ")" + url + "\"" + extra + "}");
    // The body can carry a whole overlay image as base64, so a failure prints only its first 300
    // characters.
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return body_of(r);
  }
  static fakes::CameraBackend* fake_;
  static e2e::Server* server_;
};
fakes::CameraBackend* CameraE2E::fake_ = nullptr;
e2e::Server* CameraE2E::server_ = nullptr;

}  // namespace

// ---------------------------------------------------------------- camera records

TEST_F(CameraE2E, CameraRecordsAndTheirFile) {
  EXPECT_EQ(get("/api/cameras").body, R"({"default_camera_id": null, "cameras": []})");
  // Four ways to have no name: no body at all, no member, a null, and a name that is blank once
  // trimmed.
  for (const char* bad : {"", "{}", R"({"name": null})", R"({"name": "   "})"}) {
    const e2e::Reply r = post("/api/cameras", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error": "Camera name is required."})");
  }
  // A refused request must not create the store; SetUp removed it, so its presence would come from
  // the calls above.
  EXPECT_FALSE(fs::exists(server_->storage() / "camera_calibrations.json"));
  // The first camera becomes the default even though the request says 0, and its name is stored
  // without the outer blanks.
  const Json a = body_of(post("/api/cameras", R"({"name": "  Top cam  ", "is_default": 0})"))["camera"];
  EXPECT_EQ(a["name"], "Top cam");
  EXPECT_EQ(a["is_default"], true);
  const Json b = body_of(post("/api/cameras", R"({"name": "Side", "is_default": "false"})"))["camera"];
  EXPECT_EQ(b["is_default"], true);  // any non-empty text counts as true
  const std::string ida = a["id"], idb = b["id"];

  // An empty name in an update keeps the old one, while is_default takes the default back from the
  // second camera.
  e2e::Reply r = server_->request("PUT", "/api/cameras/" + ida, R"({"name": "", "is_default": 1})",
                                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(body_of(r)["camera"]["name"], "Top cam");
  EXPECT_EQ(body_of(r)["camera"]["is_default"], true);
  // Sending false for a camera that is not the default changes nothing about which one is.
  r = server_->request("PUT", "/api/cameras/" + idb, R"({"is_default": false})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(body_of(get("/api/cameras"))["default_camera_id"], ida);
  EXPECT_EQ(server_->request("PUT", "/api/cameras/nope", "{}", {{"Content-Type", "application/json"}}).body,
            R"({"error": "Camera not found."})");
  EXPECT_EQ(server_->request("DELETE", "/api/cameras/nope", "", {}).status, 404);
  // Removing the default camera passes the role to the remaining one, which shows as
  // default_camera_id in the file compared below.
  r = server_->request("DELETE", "/api/cameras/" + ida, "", {});
  EXPECT_EQ(r.body, R"({"success": true})");

  // The timestamps differ on each run, so they are taken from the API and put into the expected
  // text. The rest is compared literally: key order, two-space indent, no final newline, and the
  // default kept once at the top and not in each camera.
  const Json rec = body_of(get("/api/cameras"))["cameras"][0];
  const std::string file = slurp(server_->storage() / "camera_calibrations.json");
  EXPECT_EQ(file, "{\n  \"version\": 1,\n  \"default_camera_id\": \"" + idb + "\",\n  \"cameras\": [\n    {\n"
                  "      \"id\": \"" + idb + "\",\n      \"name\": \"Side\",\n      \"created_at\": \"" +
                  rec["created_at"].get<std::string>() + "\",\n      \"updated_at\": \"" +
                  rec["updated_at"].get<std::string>() + "\",\n      \"calibration\": null\n    }\n  ]\n}");
}

// ---------------------------------------------------------------- bed reference settings

TEST_F(CameraE2E, BedReferenceSettings) {
  Json g = body_of(get("/api/bed-reference-settings"));
  // Comparing the dumped text also pins the key order and the number type: 0.0 has to stay a
  // float, where an integer 0 would print differently.
  EXPECT_EQ(g["settings"].dump(), R"({"origin_from_plate_center_offset_x_mm":0.0,"origin_from_plate_center_offset_y_mm":0.0})");
  EXPECT_EQ(g["markers"]["corner_ids"].dump(), R"({"tl":221,"tr":222,"br":223,"bl":224})");
  // Text that reads as a number is converted, text that does not becomes 0.0, and the unknown
  // member "z" is dropped from both reply and file.
  const e2e::Reply r = post("/api/bed-reference-settings",
                            R"({"origin_from_plate_center_offset_x_mm": "12.5", "origin_from_plate_center_offset_y_mm": "abc", "z": 1})");
  EXPECT_EQ(r.body, R"({"success": true, "settings": {"origin_from_plate_center_offset_x_mm": 12.5, "origin_from_plate_center_offset_y_mm": 0.0}})");
  EXPECT_EQ(slurp(server_->storage() / "bed_reference_settings.json"),
            "{\n  \"origin_from_plate_center_offset_x_mm\": 12.5,\n  \"origin_from_plate_center_offset_y_mm\": 0.0\n}");
  // A save without values is accepted and leaves the stored 12.5 as it was.
  EXPECT_EQ(post("/api/bed-reference-settings", "").status, 200);
  EXPECT_EQ(body_of(get("/api/bed-reference-settings"))["settings"]["origin_from_plate_center_offset_x_mm"], 12.5);

  // A broken file reads as the defaults and is kept aside when the next save replaces it.
  std::ofstream(server_->storage() / "bed_reference_settings.json") << "{oops";
  EXPECT_EQ(body_of(get("/api/bed-reference-settings"))["settings"]["origin_from_plate_center_offset_x_mm"], 0.0);
  post("/api/bed-reference-settings", "{}");
  int copies = 0;
  // The copy's name ends in a part that varies, so it is found by its prefix.
  for (const auto& e : fs::directory_iterator(server_->storage()))
    if (e.path().filename().string().rfind("bed_reference_settings.json.broken-", 0) == 0) {
      ++copies;
      EXPECT_EQ(slurp(e.path()), "{oops");
      // SetUp removes only the two fixed file names, so the copy has to be cleared here or it
      // would stay in the shared storage.
      fs::remove(e.path());
    }
  EXPECT_EQ(copies, 1);
}

// ---------------------------------------------------------------- calibration

TEST_F(CameraE2E, OverlayIsTheBoardOnAFullHdCanvas) {
  // The width in the query has no effect on the size: the canvas is still 1920 x 1080.
  const Json r = body_of(get("/api/camera-calibration/charuco-overlay?width=10"));
  const std::string url = r["image_data_url"];
  ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
  // 22 is the length of the prefix checked just above, so what remains is pure base64.
  const std::string png = image::base64_decode(url.substr(22));
  const cv::Mat img = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_COLOR);
  ASSERT_EQ(img.size(), cv::Size(1920, 1080));
  // countNonZero takes a single channel, hence the reshape from BGR to plain values. Columns 239
  // and 1680 lie just outside a centred span of 1440 pixels (240 + 1440 = 1680), so any value
  // other than 255 there means the board is too wide or off centre.
  EXPECT_EQ(cv::countNonZero(img.col(239).reshape(1) != 255), 0);   // white band
  EXPECT_EQ(cv::countNonZero(img.col(1680).reshape(1) != 255), 0);  // white band
  EXPECT_GT(cv::countNonZero(img.col(260).reshape(1) != 255), 0);   // board
}

TEST_F(CameraE2E, CalibrateFromUploadedPhotos) {
  // The upload is checked in steps: first the trimmed camera id, then whether there are files,
  // then whether they have content. The camera "c" does not exist, yet the file errors win, so the
  // camera lookup comes later.
  EXPECT_EQ(calibrate("  ", fixtures::charuco_views(1)).body, R"({"error": "camera_id is required."})");
  EXPECT_EQ(calibrate("c", {}).body, R"({"error": "Upload at least one calibration photo."})");
  EXPECT_EQ(calibrate("c", {"", ""}).body, R"({"error": "Uploaded files are empty."})");
  const std::string id = body_of(post("/api/cameras", R"({"name": "Cam"})"))["camera"]["id"];
  // Two good views are one short of the minimum of three. The message reports both as usable and
  // nothing as skipped, so the count alone is the reason.
  e2e::Reply r = calibrate(id, fixtures::charuco_views(2));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"],
            "Calibration failed: Calibration requires at least 3 good ChArUco photos at one consistent "
            "resolution (usable=2, target_size=1280x720, size_mismatch_skipped=0, detection_skipped=0).");
  // The calibration's own message already says it failed: said once.
  EXPECT_EQ(calibrate(id, {"not a photo"}).body, R"({"error": "Calibration failed: no valid images decoded"})");
  const auto views = fixtures::charuco_views(6);
  // The photos are good here, so the 404 can only come from the camera id.
  r = calibrate("no-such-camera", views);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error": "Camera not found."})");
  r = calibrate(id, views);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = body_of(r);
  EXPECT_EQ(j["num_images_used"], 6);
  // The RMS error is a reprojection error in pixels; under one pixel shows that the synthetic
  // views were fitted and not merely accepted.
  EXPECT_LT(double(j["rms_error"]), 1.0);
  EXPECT_EQ(j["image_size"], Json::array({1280, 720}));
  EXPECT_EQ(j["camera"]["has_calibration"], true);
  EXPECT_EQ(j["camera"]["calibration"]["num_images_used"], 6);
  const Json stored = Json::parse(slurp(server_->storage() / "camera_calibrations.json"));
  // Element [0][0] is the horizontal focal length in pixels, here allowed to be 2 % off 1000.
  // Index 0 is the camera made in this test, since SetUp emptied the store.
  EXPECT_NEAR(double(stored["cameras"][0]["calibration"]["camera_matrix"][0][0]), 1000, 20);
}

TEST_F(CameraE2E, PhotosThatDoNotDecodeAreSkipped) {
  // Board photos among photos without a board (a TIFF among them) and a text file: the set
  // calibrates from the board photos, the others counted as they come (no board) or not at
  // all (no decodable picture).
  std::vector<uchar> tiff;
  ASSERT_TRUE(cv::imencode(".tiff", cv::Mat(720, 1280, CV_8UC3, cv::Scalar(255, 255, 255)), tiff));
  const std::string tiff_bytes(tiff.begin(), tiff.end());
  // Same 1280 x 720 as the board views, so these photos fail for want of a board and not for their
  // size; that is why the size mismatch count below stays 0.
  const std::string blank = fixtures::encode(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(255, 255, 255)));
  std::vector<std::string> photos = fixtures::charuco_views(8);
  // Of the 13 files, 8 are used and 4 are counted as skipped in detection (three blanks and the
  // TIFF). The text file appears in neither number.
  photos.insert(photos.end(), {blank, blank, blank, tiff_bytes, "a text file, not a photo\n"});
  const std::string id = body_of(post("/api/cameras", R"({"name": "Mixed"})"))["camera"]["id"];
  const e2e::Reply cal = calibrate(id, photos);
  ASSERT_EQ(cal.status, 200) << cal.body;
  EXPECT_EQ(body_of(cal)["num_images_used"], 8);
  const Json stored = Json::parse(slurp(server_->storage() / "camera_calibrations.json"));
  const Json& c = stored["cameras"][0]["calibration"];
  EXPECT_EQ(c["num_images_detection_skipped"], 4);
  EXPECT_EQ(c["num_images_size_mismatch_skipped"], 0);

  // The same TIFF that calibration decodes is refused by the preview route, even under its correct
  // MIME type.
  const e2e::Reply preview =
      post("/api/bed-reference-preview", R"({"data_url": "data:image/tiff;base64,)" + image::base64_encode(tiff_bytes) + "\"}");
  EXPECT_EQ(preview.status, 400);
  EXPECT_EQ(preview.body, R"({"error": "Could not decode image data."})");
}

// ---------------------------------------------------------------- back end

TEST_F(CameraE2E, SessionsThroughTheBackEnd) {
  e2e::Reply r = post("/api/sheet-photo/session-create", R"({"ignored": 1})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = body_of(r);
  // Keys are gathered in the order of the reply, so ElementsAre checks the order as well as that
  // no other member slips through.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("success", "session_id", "upload_url", "upload_path", "qr_data_url", "expires_at"));
  const std::string sid = j["session_id"];

  // The list is copied first so that the reference to its last entry stays valid while the fake
  // goes on recording. The client's own body must not be passed on: the back end gets "{}".
  const auto reqs = fake_->requests();
  const auto& create = reqs.back();
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, "/api/sessions");  // the base's trailing slashes are gone
  EXPECT_EQ(create.body, "{}");
  EXPECT_EQ(create.headers.at("content-type"), "application/json");
  EXPECT_EQ(create.headers.at("accept"), "application/json");
  EXPECT_EQ(create.headers.at("authorization"), std::string("Bearer ") + kKey);

  // Field values are given to the fake as raw JSON, hence the inner quotes. Outer blanks and mixed
  // case in the status must still count as uploaded, and an uploaded photo as a connected phone.
  fake_->set_session_field(sid, "status", R"("  UpLoaded ")");
  j = body_of(get("/api/sheet-photo/session-status/" + sid));
  EXPECT_EQ(j["connected"], true);
  const fakes::RecordedRequest status_req = fake_->requests().back();
  EXPECT_EQ(status_req.target, "/api/sessions/" + sid + "/status");
  EXPECT_FALSE(status_req.has_body);
  EXPECT_EQ(status_req.headers.count("content-type"), 0u);
  // An explicit is_connected of false outweighs both phone_connected and the uploaded status set
  // before.
  fake_->set_session_field(sid, "is_connected", "false");
  fake_->set_session_field(sid, "phone_connected", "true");
  EXPECT_EQ(body_of(get("/api/sheet-photo/session-status/" + sid))["connected"], false);
  EXPECT_EQ(get("/api/sheet-photo/session-status/ABC").status, 404);  // no route for capitals

  j = body_of(post("/api/camera-calibration/session-create", ""));
  const std::string cid = j["session_id"];
  j = body_of(get("/api/camera-calibration/session-status/" + cid));
  EXPECT_EQ(j["image_count"], 0);
  EXPECT_EQ(j["connected"], false);  // "waiting"
}

TEST_F(CameraE2E, BackEndFailures) {
  const std::string path = "/api/sessions";
  // One back-end reply with the status and error text the client should see.
  struct Case {
    const char* name;
    fakes::ScriptedReply reply;
    int status;
    std::string error;  // empty: only the status is checked
  };
  auto reply = [](int status, std::string body, fakes::ScriptedReply::Mode mode = fakes::ScriptedReply::Mode::Normal) {
    fakes::ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.mode = mode;
    return r;
  };
  // If the server followed this redirect it would leave the fake, so the request count alone
  // cannot tell; the expected 502 covers that side.
  fakes::ScriptedReply redirect = reply(302, "");
  redirect.headers["Location"] = "http://127.0.0.1:1/elsewhere";
  // The cases follow one pattern. An error status is passed on, with the back end's error, its
  // plain text or a fallback message. A 200 whose body is no usable object becomes 502. An object
  // that reports failure may name its own status, as 418 does here.
  const Case cases[] = {
      {"404 empty", reply(404, ""), 404, "HTTP 404"},
      {"404 object", reply(404, R"({"error": "gone"})"), 404, "gone"},
      {"503 object without error", reply(503, R"({"x": 1})"), 503, "Failed to create upload session."},
      {"500 text", reply(500, "<html>down</html>"), 500, "<html>down</html>"},
      {"error status says success", reply(409, R"({"success": true, "error": "busy"})"), 409, "busy"},
      {"200 empty", reply(200, ""), 502, "Invalid backend response"},
      {"200 not JSON", reply(200, "hello"), 502, "Invalid backend response"},
      {"200 array", reply(200, "[1]"), 502, "Invalid backend response"},
      {"200 without success", reply(200, R"({"session_id": "ab"})"), 502, "Failed to create upload session."},
      {"200 own status", reply(200, R"({"success": false, "status_code": 418, "error": "teapot"})"), 418, "teapot"},
      {"redirect", redirect, 502, ""},
      {"cut short", reply(200, R"({"success": tr)", fakes::ScriptedReply::Mode::CutShort), 502, ""},
  };
  for (const auto& c : cases) {
    fake_->script("POST", path, c.reply);
    // Taken before the call because the fake's list already holds the requests of earlier cases.
    const size_t before = fake_->requests().size();
    const e2e::Reply r = post("/api/sheet-photo/session-create", "");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const Json j = body_of(r);
    // A failure reply holds the error and nothing else, so no member of the back end's object
    // leaks through.
    EXPECT_EQ(j.size(), 1u) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error) << c.name;
    }
    EXPECT_EQ(fake_->requests().size(), before + 1) << c.name;  // one request, no redirect followed
  }
}

TEST_F(CameraE2E, SessionApplyCalibratesFromPhonePhotos) {
  EXPECT_EQ(post("/api/camera-calibration/session-apply", R"({"camera_id": "x"})").body,
            R"({"error": "camera_id and session_id are required."})");
  const std::string id = body_of(post("/api/cameras", R"({"name": "Phone cam"})"))["camera"]["id"];
  // The session id goes out as one percent-encoded segment.
  post("/api/camera-calibration/session-apply", R"({"camera_id": "x", "session_id": "a/b?c d\u00e9"})");
  // The slash, question mark and blank are escaped so they cannot alter the path or start a query.
  // The é is two bytes in UTF-8, C3 A9, and each is escaped on its own.
  EXPECT_EQ(fake_->requests().back().target, "/api/calibration-sessions/a%2Fb%3Fc%20d%C3%A9/images");
  // Neither camera nor session exists, and the session's error is the one reported: photos are
  // fetched before the camera is looked up.
  e2e::Reply r = post("/api/camera-calibration/session-apply", R"({"camera_id": "x", "session_id": "feed"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error": "Session not found"})");

  fake_->add_calibration_images("c0ffee", {});
  fakes::ScriptedReply junk;
  // Three entries that give no photo in different ways: a number, a text without a comma, and a
  // data URL with broken base64. They are dropped one by one, and the error arises because nothing
  // is left.
  junk.body = R"({"success": true, "image_data_urls": [3, "no comma", "data:image/png;base64,@@@=x"]})";
  fake_->script("GET", "/api/calibration-sessions/c0ffee/images", junk);
  EXPECT_EQ(post("/api/camera-calibration/session-apply", R"({"camera_id": "x", "session_id": "c0ffee"})").body,
            R"({"error": "No valid calibration photos found in phone session."})");
  fake_->clear_scripts();

  // A TIFF without a board among the phone's photos is counted as one, as in an upload.
  std::vector<uchar> tiff;
  ASSERT_TRUE(cv::imencode(".tiff", cv::Mat(720, 1280, CV_8UC3, cv::Scalar(255, 255, 255)), tiff));
  std::vector<std::string> phone = fixtures::charuco_views(6);
  // Placed among the board views and not at the end, so photos after it must still be used. The
  // session then holds 7 images, of which 6 are used.
  phone.insert(phone.begin() + 2, std::string(tiff.begin(), tiff.end()));
  fake_->add_calibration_images("beef01", phone);
  r = post("/api/camera-calibration/session-apply", R"({"camera_id": "unknown", "session_id": "beef01"})");
  EXPECT_EQ(r.status, 404);  // after the calibration ran
  // The blanks around the session id are trimmed before the request, otherwise they would go out
  // as %20 and find no session.
  r = post("/api/camera-calibration/session-apply", R"({"camera_id": ")" + id + R"(", "session_id": " beef01 "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["num_images_used"], 6);
  EXPECT_EQ(body_of(get("/api/camera-calibration/session-status/beef01"))["image_count"], 7);
}

TEST_F(CameraE2E, TheKeyNeverShows) {
  // One call that succeeds and one that fails, so the search covers what is logged on either path.
  post("/api/sheet-photo/session-create", "");
  fakes::ScriptedReply r;
  r.status = 500;
  r.body = "";
  fake_->script("POST", "/api/sessions", r);
  const std::string reply = post("/api/sheet-photo/session-create", "").body;
  EXPECT_EQ(reply.find(kKey), std::string::npos);
  // Either log may be absent, so only those that exist are searched.
  for (const char* log : {"app.log", "stderr.log"})
    if (fs::exists(server_->root() / log)) {
      EXPECT_EQ(slurp(server_->root() / log).find(kKey), std::string::npos) << log;
    }
}

// ---------------------------------------------------------------- preview

namespace {
// A straight top view of a 300 x 200 mm bed at 5 px/mm (1500 x 1000): 18 mm markers are 90 px.
cv::Mat bed_photo(const std::vector<fixtures::PlacedMarker>& markers) {
  // A pure scaling without rotation or perspective: a bed point (x, y) in mm lands on pixel (5x,
  // 5y), and the true scale is 0.2 mm per pixel.
  const cv::Mat h = (cv::Mat_<double>(3, 3) << 5, 0, 0, 0, 5, 0, 0, 0, 1);
  return fixtures::render(300, 200, markers, h).image;
}
}  // namespace

TEST_F(CameraE2E, PreviewScaleFromTheFile) {
  const cv::Mat blank(600, 800, CV_8UC3, cv::Scalar(240, 240, 240));
  Json j = preview(data_url(fixtures::encode(blank)));
  // Without a density in the file the scale falls back to 150 dpi: 25.4 / 150 = 0.1693. The dumped
  // text pins the exact double.
  EXPECT_EQ(j["mm_per_px"].dump(), "0.16933333333333334");
  EXPECT_EQ(j["scale_source"], "dpi");
  EXPECT_EQ(j["detected_marker_ids"], Json::array());
  EXPECT_EQ(j["detected_corner_marker_ids"], Json::array());
  EXPECT_EQ(j["detected_tag_count"], 0);
  EXPECT_EQ(j["calibration_used"], false);
  EXPECT_EQ(j["bed_reference"]["origin_source"], "none");
  EXPECT_EQ(j["offsets_mm"].dump(), R"({"x":0.0,"y":0.0})");
  // The four densities show the limits. 300 is used as it stands (25.4 / 300), 1200 is held to 600
  // (25.4 / 600 = 0.0423), 50 is raised to 72 (25.4 / 72 = 0.3528), and 1 counts as no density at
  // all and gives the fallback of 150.
  struct Case {
    std::string bytes;
    const char* mime;
    const char* want;
  } cases[] = {
      {jpeg_with_dpi(blank, 300), "image/jpeg", "0.08466666666666667"},
      {jpeg_with_dpi(blank, 1200), "image/jpeg", "0.042333333333333334"},
      {jpeg_with_dpi(blank, 50), "image/jpeg", "0.35277777777777775"},
      {jpeg_with_dpi(blank, 1), "image/jpeg", "0.16933333333333334"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview(data_url(c.bytes, c.mime))["mm_per_px"].dump(), c.want) << c.want;
  // PNG pHYs: 11811 pixels per metre.
  EXPECT_DOUBLE_EQ(double(preview(data_url(png_with_phys(blank, 11811)))["mm_per_px"]), 25.4 / (11811 * 0.0254));
}

TEST_F(CameraE2E, PreviewFromBedMarkers) {
  // Four corner boards, a size30 card (other marker size) that must not sway the scale.
  auto markers = fixtures::bed_layout(300, 200);
  markers.push_back({11, 140, 90, 9});
  // The header's 300 dpi would mean 0.085 mm per pixel; the expected 0.2 shows that measured
  // markers outrank the file.
  Json j = preview(data_url(jpeg_with_dpi(bed_photo(markers), 300), "image/jpeg"));
  EXPECT_EQ(j["scale_source"], "bed_marker_size");
  EXPECT_NEAR(double(j["mm_per_px"]), 0.2, 0.002);
  // The IDs come grouped by corner in the order tl, tr, br, bl. Within a corner they rise by 4
  // from its first ID, so tl has 221, 225, 229 and 233.
  EXPECT_EQ(j["detected_corner_marker_ids"],
            Json::parse("[221,225,229,233,222,226,230,234,223,227,231,235,224,228,232,236]"));
  EXPECT_EQ(j["detected_tag_count"], 16);
  EXPECT_EQ(j["detected_marker_count"], 4);  // the card's marker is no bed marker: filtered out
  const Json& ref = j["bed_reference"];
  EXPECT_EQ(ref["axis_from_corner_markers"], true);
  EXPECT_EQ(ref["origin_source"], "corner_bl_offset");
  EXPECT_NEAR(double(ref["x_axis_unit"][0]), 1.0, 1e-3);
  // Image rows grow downwards while the bed's y axis points up, hence -1.
  EXPECT_NEAR(double(ref["y_axis_unit"][1]), -1.0, 1e-3);
  EXPECT_EQ(j["detection_confidence"]["role_count"], 4);
  // The overlay is a JPEG, whose data URL prefix is 23 characters, one more than for PNG.
  const std::string jpg = image::base64_decode(j["overlay_data_url"].get<std::string>().substr(23));
  const cv::Mat overlay = cv::imdecode(std::vector<uchar>(jpg.begin(), jpg.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(overlay.size(), cv::Size(1500, 1000));

  // The zero plate gives the origin; request offsets serve this preview only.
  auto with_plate = fixtures::bed_layout(300, 200, cv::Point2d(125, 75));
  j = preview(data_url(fixtures::encode(bed_photo(with_plate))), R"(, "origin_from_plate_center_offset_x_mm": "4")");
  EXPECT_EQ(j["bed_reference"]["origin_source"], "zero_plate_center");
  // The origin (750, 500) is (150, 100) mm at 5 px/mm, the centre of the bed. The requested offset
  // of 4 mm would be 20 pixels, far beyond the tolerance, so it must be reported without moving
  // this point.
  EXPECT_NEAR(double(j["bed_reference"]["origin_px"][0]), 750, 1.5);
  EXPECT_NEAR(double(j["bed_reference"]["origin_px"][1]), 500, 1.5);
  EXPECT_EQ(j["offsets_mm"].dump(), R"({"x":4.0,"y":0.0})");
  EXPECT_THAT(j["detected_marker_ids"].get<std::vector<int>>(), ::testing::IsSupersetOf({201, 202, 203, 204}));
  EXPECT_EQ(j["detected_corner_marker_ids"].size(), 16u);  // the plate's IDs are no corner IDs
  // Offsets sent with a preview must not end up in the stored settings.
  EXPECT_FALSE(fs::exists(server_->storage() / "bed_reference_settings.json"));
}

TEST_F(CameraE2E, PreviewWithACalibratedCamera) {
  const std::string id = body_of(post("/api/cameras", R"({"name": "Cal"})"))["camera"]["id"];
  ASSERT_EQ(calibrate(id, fixtures::charuco_views(6)).status, 200);
  // Same size as the calibration photos.
  const cv::Mat photo(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
  EXPECT_EQ(preview(data_url(fixtures::encode(photo)), R"(, "camera_id": ")" + id + "\"")["calibration_used"], true);
  EXPECT_EQ(preview(data_url(fixtures::encode(photo)), R"(, "camera_id": "  ")")["calibration_used"], false);
  // The calibrated camera is the only one and therefore the default, so a fallback to the default
  // would show here.
  EXPECT_EQ(preview(data_url(fixtures::encode(photo)))["calibration_used"], false);  // never the default camera
}

TEST_F(CameraE2E, PreviewRefusals) {
  struct Case {
    std::string url;
    std::string error;  // a prefix
  } cases[] = {
      {"", "Invalid image data."},
      {"DATA:IMAGE/PNG;base64,AAAA", "Invalid image data."},
      {"data:text/plain;base64,AAAA", "Invalid image data."},
      {"data:image/png", "Could not decode image: "},
      {"data:image/png;base64,aGVsbG8=", "Could not decode image data."},
  };
  for (const auto& c : cases) {
    const e2e::Reply r = post("/api/bed-reference-preview", R"({"data_url": ")" + c.url + "\"}");
    EXPECT_EQ(r.status, 400) << c.url;
    EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind(c.error, 0), 0u) << r.body;
  }
  // A header claiming 100000 x 100000 pixels is refused before decoding.
  std::string png = fixtures::encode(cv::Mat(4, 4, CV_8UC3, cv::Scalar(0, 0, 0)));
  // Width starts at byte 16 (8 of signature, 4 of length, 4 of type) and height at 20. 100000 is
  // 0x000186A0, written big-endian. The chunk's CRC is left as it was, so the size has to be
  // refused from the header alone.
  for (int off : {16, 20}) png[off] = 0, png[off + 1] = 1, png[off + 2] = char(0x86), png[off + 3] = char(0xA0);
  const e2e::Reply r = post("/api/bed-reference-preview", R"({"data_url": ")" + data_url(png) + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, ::testing::HasSubstr("above the cap"));
  EXPECT_EQ(post("/api/bed-reference-preview", "[1]").status, 400);
}

// A photo the decoder reads but the preview cannot work on, and one whose data inflates far
// past its rows, are refused like any undecodable photo, never with the library's own error.
TEST_F(CameraE2E, PreviewOfAPhotoThatCannotBeWorkedOn) {
  // One row of 200000 pixels is small in area; it is the extreme width that sets it apart.
  const std::string thin = fixtures::encode(cv::Mat(1, 200000, CV_8UC3, cv::Scalar(90, 90, 90)));
  // A 16 x 16 picture at 8 bits in three channels needs 16 x (1 + 48) = 784 bytes of row data,
  // while this stream inflates to about 64 MiB.
  const std::string bomb = png_data::file(png_data::ihdr(16, 16, 8, 2), png_data::deflated("", uint64_t(64) << 20));
  // Only the first element has to name std::pair; it fixes the list's type as string and const
  // char*, which the second then converts to.
  for (const auto& [bytes, error] : {std::pair{thin, "Could not decode image"}, {bomb, "Could not decode image data."}}) {
    const e2e::Reply r = post("/api/bed-reference-preview", R"({"data_url": ")" + data_url(bytes) + "\"}");
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind(error, 0), 0u) << r.body.substr(0, 300);
  }
}

// ---------------------------------------------------------------- other back-end set-ups

TEST(CameraBackEndSetups, NotConfiguredWithoutAnAddress) {
  e2e::Options o;
  // Both variables are unset explicitly so that values in the environment of whoever runs the
  // tests cannot reach the program.
  o.unset_env = {"CAMERA_BACKEND_URL", "CAMERA_BACKEND_API_KEY"};
  e2e::Server s(o);
  for (const char* p : {"/api/sheet-photo/session-create", "/api/camera-calibration/session-create",
                        "/api/camera-calibration/session-apply"}) {
    // The bodies are empty, yet session-apply answers 503 and not its message about missing ids:
    // the configuration is checked before the arguments.
    const e2e::Reply r = s.post_json(p, "");
    EXPECT_EQ(r.status, 503) << p;
    EXPECT_EQ(r.body, R"({"error": "Camera backend not configured."})");
  }
  EXPECT_EQ(s.get("/api/sheet-photo/session-status/ab").status, 503);
  EXPECT_EQ(s.get("/api/camera-calibration/session-status/ab").status, 503);
}

TEST(CameraBackEndSetups, ClosedPortAndSelfSignedCertificate) {
  fakes::CameraBackend tls(fakes::CameraBackend::Options{0, "", true});
  // A port bound and never listened on refuses every connection, and no other test's server
  // can take it meanwhile (a port merely freed may be).
  const int closed_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed_fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is zero, so the system picks a free one; getsockname then tells which.
  ASSERT_EQ(::bind(closed_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(closed_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int closed_port = ntohs(addr.sin_port);
  // Each address needs its own server. Both failures must come out as 502: a certificate that
  // cannot be verified, and a connection refused.
  for (const std::string& url : {tls.base_url(), "http://127.0.0.1:" + std::to_string(closed_port)}) {
    e2e::Server s(with_backend(url, ""));
    const e2e::Reply r = s.post_json("/api/camera-calibration/session-create", "");
    EXPECT_EQ(r.status, 502) << url << " " << r.body;
    // The error's wording depends on how the connection failed, so only its presence is checked.
    EXPECT_FALSE(Json::parse(r.body)["error"].get<std::string>().empty());
  }
  ::close(closed_fd);
}
