// Part import against the running program: uploads, generated parts, vector engrave
// sources and the raster preview.
#include <unistd.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <thread>
#include <tuple>

#include "e2e/import/import_fixture.h"
#include "support/net.h"
#include "support/png_data.h"

using namespace dxf_fixture;

namespace {

// Two by one in a drawing whose unit is the inch, so the server must report 2 * 25.4 = 50.8 mm by
// 25.4 mm.
const std::string kInchDxf = drawing({rect(0, 0, 2, 1)}, 1);
// The only outline lies on the ENGRAVE layer: /api/upload stores such a drawing with an issue,
// /api/upload-vector refuses it.
const std::string kEngraveOnly = drawing({rect(0, 0, 10, 10, "ENGRAVE")});

// Json is nlohmann's ordered_json, which keeps insertion order, so comparing these lists checks
// the order of the fields as well as their names.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (const auto& [key, v] : o.items()) k.push_back(key);
  return k;
}

// The exact fields, in order, of an entry in parts.json. A reply for a stored part carries more,
// such as svg_preview and issues, which must not reach the file.
const std::vector<std::string> kCoreFields = {"id",         "name",          "filename", "width",    "height", "fit_width",
                                              "fit_height", "subpart_count", "quantity", "is_sheet", "status"};

// PNG is lossless, so the server sees exactly the pixel values set in the matrix; the tone and
// tracing tests depend on that.
std::string png_of(const cv::Mat& m) {
  std::vector<uchar> buf;
  cv::imencode(".png", m, buf);
  return std::string(buf.begin(), buf.end());
}
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit symbols. Testing i + 2 < size instead of i <
  // size - 2 keeps the unsigned size from wrapping on inputs shorter than two bytes. The casts to
  // unsigned char stop bytes above 127 from spreading their sign into the other symbols.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left gives two symbols and two pads, two bytes left give three symbols and one pad.
  // "Hi" is 0x486900 here, so the indices 18, 6 and 36 give "SGk=". An empty input meets neither
  // branch and stays empty.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}
std::string unbase64(const std::string& in) {
  std::string out;
  // bits is the number of bits held beyond one whole byte, so it starts at -8. For "SGk=" the
  // first symbol brings it to -2 and the second to 4: a byte is ready, and (18 * 64 + 6) >> 4 = 72
  // is 'H'. Leftover bits at the end are dropped.
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = std::strchr(t, c);
    // Padding and foreign characters are skipped. The zero byte needs its own check, because
    // strchr finds the string's terminator for it and would yield index 64.
    if (!p || c == 0) continue;
    val = (val << 6) + int(p - t);
    bits += 6;
    if (bits >= 0) {
      out.push_back(char((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}
std::string data_url(const cv::Mat& m) { return "data:image/png;base64," + base64(png_of(m)); }

}  // namespace

TEST_F(ImportE2E, UploadMeasuresStoresAndReportsEachFile) {
  // Two files in one request, one of them no drawing: the request still answers 200 and each file
  // has its own entry, in the order sent. The folders in the first name must be dropped.
  e2e::Reply r = post_form("/api/upload", {{"files", "work/sub/bracket.dxf", kInchDxf}, {"files", "notes.txt", "hello"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json parts = json_of(r)["parts"];
  ASSERT_EQ(parts.size(), 2u);
  const Json& ok = parts[0];
  EXPECT_EQ(ok["name"], "bracket.dxf");
  EXPECT_EQ(ok["filename"], "bracket.dxf");
  EXPECT_DOUBLE_EQ(ok["width"].get<double>(), 50.8);
  EXPECT_DOUBLE_EQ(ok["height"].get<double>(), 25.4);
  EXPECT_EQ(ok["quantity"], 1);
  EXPECT_EQ(ok["issues"], Json::array());
  EXPECT_NE(ok["svg_preview"].get<std::string>().find("<svg"), std::string::npos);
  EXPECT_EQ(parts[1]["filename"], "notes.txt");
  EXPECT_EQ(parts[1]["status"], "error");
  EXPECT_FALSE(parts[1]["message"].get<std::string>().empty());
  // A refused file's entry has just these three fields, with no id and no measurements.
  EXPECT_EQ(keys_of(parts[1]), (std::vector<std::string>{"filename", "status", "message"}));

  Json stored = parts_json();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(keys_of(stored[0]), kCoreFields);
  EXPECT_EQ(stored[0]["id"], ok["id"]);
  EXPECT_FALSE(fs::exists(parts_dir() / "notes.txt"));  // a refused file leaves nothing
}

// An issue of severity "error" does not refuse the file: the status stays "success" and the part
// is listed.
TEST_F(ImportE2E, EngraveOnlyDrawingIsAddedWithItsIssue) {
  Json e = json_of(post_form("/api/upload", {{"files", "engrave.dxf", kEngraveOnly}}))["parts"][0];
  EXPECT_EQ(e["status"], "success");
  ASSERT_EQ(e["issues"].size(), 1u);
  EXPECT_EQ(e["issues"][0]["type"], "no_geometry");
  EXPECT_EQ(e["issues"][0]["severity"], "error");
  EXPECT_EQ(parts_json().size(), 1u);
}

TEST_F(ImportE2E, UploadsNeverOverwrite) {
  post_form("/api/upload", {{"files", "p.dxf", kInchDxf}});
  // Both files clash with the stored p.dxf and with each other, so the free name has to be looked
  // up again for each file of a request.
  Json second = json_of(post_form("/api/upload", {{"files", "p.dxf", drawing({rect(0, 0, 4, 4)})}, {"files", "p.dxf", kInchDxf}}));
  EXPECT_EQ(second["parts"][0]["filename"], "p_2.dxf");
  EXPECT_EQ(second["parts"][1]["filename"], "p_3.dxf");
  EXPECT_EQ(read(parts_dir() / "p.dxf"), kInchDxf);
  // A drawing made without a unit argument is taken in millimetres: 4 stays 4.0.
  EXPECT_DOUBLE_EQ(second["parts"][0]["width"].get<double>(), 4.0);
  Json stored = parts_json();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1]["filename"], "p_2.dxf");

  // Names that are no file in the folder are refused; the rest of the request goes on.
  const std::string long_name = std::string(300, 'a') + ".dxf";
  // The first two names leave no file name once their folders are dropped, and the third is 304
  // characters long, more than common file systems allow. ok.dxf comes last to show that earlier
  // refusals do not end the request.
  Json odd = json_of(post_form("/api/upload", {{"files", "..", kInchDxf}, {"files", "dir/", kInchDxf},
                                               {"files", long_name, kInchDxf}, {"files", "ok.dxf", kInchDxf}}));
  ASSERT_EQ(odd["parts"].size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(odd["parts"][i]["status"], "error");
  EXPECT_EQ(odd["parts"][2], Json({{"filename", long_name}, {"status", "error"}, {"message", "File name too long"}}));
  EXPECT_EQ(odd["parts"][3]["status"], "success");
  // Three parts from the uploads above plus ok.dxf.
  EXPECT_EQ(parts_json().size(), 4u);
}

TEST_F(ImportE2E, TransientAndConcurrentUploads) {
  // The flag is accepted with spaces around it and a capital letter. A transient upload writes its
  // drawing to the parts folder but leaves the part list alone, so parts.json is not even created.
  Json t = json_of(post_form("/api/upload", {{"transient", "", " Yes "}, {"files", "t.dxf", kInchDxf}}));
  EXPECT_EQ(t["parts"][0]["status"], "success");
  EXPECT_TRUE(fs::exists(parts_dir() / "t.dxf"));
  EXPECT_FALSE(fs::exists(storage() / "active" / "parts.json"));

  // "2" does not count as a yes, so this upload is listed; t.dxf stays unlisted.
  post_form("/api/upload", {{"transient", "", "2"}, {"files", "n.dxf", kInchDxf}});
  EXPECT_EQ(parts_json().size(), 1u);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] {
      // Every thread sends the same.dxf, so the four requests compete for one name as well as for
      // the part list.
      post_form("/api/upload", {{"files", "same.dxf", kInchDxf}, {"files", "c" + std::to_string(i) + ".dxf", kInchDxf}});
    });
  for (auto& th : threads) th.join();
  Json stored = parts_json();
  // n.dxf plus two files from each of four threads makes 9. A lost update of parts.json would
  // lower this count, and a name given out twice would shrink the set below.
  EXPECT_EQ(stored.size(), 9u);
  std::set<std::string> names;
  for (const auto& p : stored) names.insert(p["filename"].get<std::string>());
  EXPECT_EQ(names.size(), 9u);
}

// A client that uploads a drawing with a reply of megabytes and never reads it holds no
// other upload: the next one is answered while that reply still waits for its reader.
TEST_F(ImportE2E, AnUploadWhoseClientDoesNotReadHoldsNoOtherUpload) {
  std::vector<Pairs> outlines;  // 100 outlines of 5,000 points: a reply of some 10 MB
  for (int k = 0; k < 100; ++k) {
    std::vector<std::array<double, 3>> vs;
    for (int i = 0; i < 5000; ++i) {
      const double a = 2 * M_PI * i / 5000;
      // Circles of radius 10 on a ten by ten grid with a pitch of 30, so neighbours stay 10 apart
      // and none overlap. k / 10 is integer division and gives the row: k = 11 is centred at (40,
      // 40).
      vs.push_back({(k % 10) * 30 + 10 + 10 * std::cos(a), (k / 10) * 30 + 10 + 10 * std::sin(a), 0});
    }
    outlines.push_back(lwpolyline(vs, true));
  }
  const std::string body = multipart::body({{"files", "heavy.dxf", drawing(outlines)}});
  // The request is written by hand on a plain socket, so that the test can send it whole and then
  // leave the reply unread.
  const std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                           "\r\nContent-Type: " + multipart::content_type() +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const int idle = testkit::connect_loopback(server_->port(), 0, "127.0.0.1", 4096);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(testkit::send_all(idle, head + body));
  // Its part is listed before its reply is sent.
  for (int i = 0; i < 600 && !(fs::exists(storage() / "active" / "parts.json") && parts_json().size() == 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The wait above ends after 600 steps of 100 ms, about a minute, whether or not the part has
  // appeared; this check stops the test in the second case. The wait tests that the file exists
  // before parsing it, as a missing one would throw.
  ASSERT_EQ(parts_json().size(), 1u);
  // The first socket is still open and unread here and is closed only at the end; closing it
  // earlier would release the reply and prove nothing.
  e2e::Reply next = e2e::http("POST", server_->url("/api/upload"), multipart::body({{"files", "square.dxf", kInchDxf}}),
                              {{"Content-Type", multipart::content_type()}}, 30.0);
  EXPECT_EQ(next.status, 200) << next.body.substr(0, 300);
  EXPECT_EQ(parts_json().size(), 2u);
  ::close(idle);
}

TEST_F(ImportE2E, UploadRefusals) {
  // A JSON body in place of a form gets the same answer as a form without files.
  EXPECT_EQ(post("/api/upload", Json::object(), 400), Json({{"error", "No files uploaded"}}));
  e2e::Reply r = post_form("/api/upload", {{"transient", "", "1"}});
  EXPECT_EQ(r.status, 400);
  // A form the multipart reader refuses is answered with the reader's reason.
  std::vector<multipart::Part> many(10001, {"files", "a.dxf", "x"});
  std::string unended = multipart::body({{"files", "a.dxf", kInchDxf}});
  // The closing delimiter is a line break, two dashes, the boundary, two dashes and a line break:
  // the boundary's length plus 8. Cutting exactly that leaves the file's bytes complete but its
  // part without an end.
  unended.resize(unended.size() - std::string(multipart::kBoundary).size() - 8);
  const std::vector<std::tuple<std::string, long, std::string>> refused = {
      {multipart::body(many), 413, "Too many form parts"},
      {unended, 400, "Malformed multipart body: a part never ends"}};
  // Both upload routes must give the same status and reason for a form that cannot be read.
  for (const char* route : {"/api/upload", "/api/upload-vector"})
    for (const auto& [body, status, reason] : refused) {
      e2e::Reply bad = server_->request("POST", route, body, {{"Content-Type", multipart::content_type()}});
      EXPECT_EQ(bad.status, status) << route;
      EXPECT_EQ(json_of(bad), Json({{"error", reason}})) << route;
    }
  // The extension is recognised in capitals too, and the file is turned down for the absent
  // plugin, not as an unknown type.
  Json step = json_of(post_form("/api/upload", {{"files", "housing.STEP", "ISO-10303-21;"}}))["parts"][0];
  EXPECT_EQ(step["status"], "error");
  EXPECT_EQ(step["message"], "STEP plugin is not installed. Install it in Settings > Plugins.");
  EXPECT_FALSE(fs::exists(parts_dir() / "housing.STEP"));  // a refused file leaves nothing
  EXPECT_FALSE(fs::exists(parts_dir() / "housing.dxf"));
  // The list must exist and be empty; a missing parts.json would make the parse throw.
  EXPECT_EQ(parts_json(), Json::array());
}

TEST_F(ImportE2E, TooDetailedBitmapIsRefusedWithItsReason) {
  // A one-pixel checkerboard: a few kilobytes of PNG, millions of outlines once traced.
  cv::Mat board(3000, 3000, CV_8UC1);
  // Half of the 9,000,000 pixels are of one colour and each has four edges to the other colour or
  // the border: 4,500,000 * 4 = 18,000,000, the number the message must name.
  for (int y = 0; y < board.rows; ++y)
    for (int x = 0; x < board.cols; ++x) board.at<uint8_t>(y, x) = (x + y) % 2 ? 255 : 0;
  Json part = json_of(post_form("/api/upload", {{"files", "board.png", png_of(board)}}))["parts"][0];
  EXPECT_EQ(part["status"], "error");
  EXPECT_EQ(part["message"].get<std::string>().rfind("Bitmap too detailed to trace: its outlines run 18,000,000 pixel edges", 0), 0u)
      << part;
  EXPECT_EQ(parts_json(), Json::array());
  // Neither the image nor a trace or sidecar stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(parts_dir()), fs::directory_iterator()), 0);
  EXPECT_EQ(server_->get("/health").status, 200);
}

TEST_F(ImportE2E, GeneratedPartChecksInOrder) {
  // The order of the checks shows in bodies with more than one fault: a blank shape_type is
  // reported before the bad params beside it. An array or a string is refused as params, while
  // false counts as no params and fails later on the sizes. " BOX " is trimmed and lowercased
  // before it is matched.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "Missing shape_type."},
      {{{"shape_type", "  "}, {"params", 5}}, "Missing shape_type."},
      {{{"shape_type", "circle"}, {"params", {1}}}, "Invalid params."},
      {{{"shape_type", "circle"}, {"params", "r"}}, "Invalid params."},
      {{{"shape_type", " BOX "}, {"params", {{"xn", "2.5"}}}}, "Invalid box parameters."},
      {{{"shape_type", "box"}, {"params", {{"x", nullptr}}}}, "Invalid box parameters."},
      {{{"shape_type", "box"}, {"params", false}}, "x, y, h must be > 0"},
  };
  for (const auto& [body, error] : cases) EXPECT_EQ(post("/api/generate-part", body, 400)["error"], error) << body.dump();
  Json bad = post("/api/generate-part", {{"shape_type", "blob"}}, 400);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Unsupported shape_type 'blob'", 0), 0u);
  // The folder may be missing altogether, since SetUp removes it, and is_empty would throw on a
  // missing path.
  EXPECT_TRUE(!fs::exists(parts_dir()) || fs::is_empty(parts_dir()));
}

TEST_F(ImportE2E, GeneratedBoxAndShape) {
  // Sizes may come as numeric strings, and 2.9 passes as a count although the string "2.5" is
  // refused in the test above. The spacing of 99 must have no effect on the layout.
  Json box = {{"x", "120"}, {"y", 80}, {"h", 40}, {"xn", 2.9}, {"yn", 2}, {"hn", 2}, {"t", 3}, {"spacing", 99}};
  // The string "false" still asks for a preview: the reply describes no stored part, and neither a
  // file nor a list entry appears.
  Json preview = post("/api/generate-part", {{"shape_type", "box"}, {"params", box}, {"preview_only", "false"}}, 200);
  EXPECT_EQ(keys_of(preview), (std::vector<std::string>{"success", "shape_type", "name", "width", "height", "svg_preview"}));
  EXPECT_EQ(preview["name"], "Box");
  EXPECT_TRUE(fs::is_empty(parts_dir()));
  EXPECT_FALSE(fs::exists(storage() / "active" / "parts.json"));

  Json stored = post("/api/generate-part", {{"shape_type", "box"}, {"params", box}}, 200)["part"];
  // The reply holds the stored fields first and then the two that are sent but not saved.
  std::vector<std::string> want = kCoreFields;
  want.push_back("svg_preview");
  want.push_back("issues");
  EXPECT_EQ(keys_of(stored), want);
  const std::string file = stored["filename"];
  EXPECT_TRUE(std::regex_match(file, std::regex("box_[0-9a-f]{10}\\.svg"))) << file;
  std::smatch w, h;
  const std::string doc = read(parts_dir() / file);
  ASSERT_TRUE(std::regex_search(doc, w, std::regex("<svg[^>]* width=\"([0-9.]+)mm\"")));
  ASSERT_TRUE(std::regex_search(doc, h, std::regex("<svg[^>]* height=\"([0-9.]+)mm\"")));
  // The reported size must equal the one written in the file's own svg tag, so the list and the
  // drawing cannot disagree.
  EXPECT_DOUBLE_EQ(stored["width"].get<double>(), std::stod(w[1]));
  EXPECT_DOUBLE_EQ(stored["height"].get<double>(), std::stod(h[1]));
  EXPECT_DOUBLE_EQ(preview["width"].get<double>(), std::stod(w[1]));  // spacing and margin fixed at 10 mm
  EXPECT_DOUBLE_EQ(preview["width"].get<double>(), 282.0);  // 280 with the generator's own 8 mm

  Json star = post("/api/generate-part", {{"shape_type", "star"}, {"params", {{"n", 5}, {"d", 20}, {"D", 50}}}}, 200)["part"];
  EXPECT_TRUE(std::regex_match(star["filename"].get<std::string>(), std::regex("shape_star_[0-9a-f]{10}\\.svg")));
  EXPECT_EQ(star["name"].get<std::string>().rfind("Star_", 0), 0u);
  Json named = post("/api/generate-part", {{"shape_type", "circle"}, {"params", {{"D", 30}}}, {"name", "  Disc "}}, 200)["part"];
  EXPECT_EQ(named["name"], "Disc");
  Json list = parts_json();
  // Box, star and disc; the preview added nothing. The folder below holds three files too, so a
  // generated part brings no sidecar.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(keys_of(list[2]), kCoreFields);
  EXPECT_EQ(std::distance(fs::directory_iterator(parts_dir()), fs::directory_iterator()), 3);
}

TEST_F(ImportE2E, VectorSourceRepliesAndCleansUp) {
  // The reply is about the first file and ignores the second, which would be refused on its own.
  // Unlike /api/upload, this route keeps the folders in the reported name.
  Json dxf = json_of(post_form("/api/upload-vector", {{"files", "a/b/logo.dxf", kInchDxf}, {"file", "other.dxf", kEngraveOnly}}));
  EXPECT_EQ(dxf["status"], "success");
  EXPECT_EQ(dxf["name"], "a/b/logo.dxf");
  EXPECT_DOUBLE_EQ(dxf["width"].get<double>(), 50.8);
  EXPECT_DOUBLE_EQ(dxf["height"].get<double>(), 25.4);

  e2e::Reply engrave = post_form("/api/upload-vector", {{"file", "engrave.dxf", kEngraveOnly}});
  EXPECT_EQ(engrave.status, 400);
  EXPECT_EQ(json_of(engrave)["error"], "Uploaded vector file contains no usable geometry for vector engraving.");
  EXPECT_EQ(json_of(engrave)["issues"][0]["type"], "no_geometry");

  e2e::Reply text_svg = post_form(
      "/api/upload-vector",
      {{"file", "t.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 120 80\" width=\"240mm\"><text>Hi</text></svg>"}});
  EXPECT_EQ(text_svg.status, 400);
  EXPECT_EQ(json_of(text_svg)["error"].get<std::string>().rfind("SVG contains no path geometry.", 0), 0u);

  Json svg = json_of(post_form("/api/upload-vector", {{"file", "s.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 120 80\" "
                                                                        "width=\"240mm\"><rect width=\"5\" height=\"5\"/></svg>"}}));
  // The size comes from the viewBox, 120 by 80, and neither from the 240mm width attribute nor
  // from the 5 by 5 rectangle inside.
  EXPECT_EQ(svg["width"], 120.0);
  EXPECT_EQ(svg["height"], 80.0);

  e2e::Reply ai = post_form("/api/upload-vector", {{"file", "art.ai", "%PDF-1.4"}});
  EXPECT_EQ(ai.status, 400);
  e2e::Reply step = post_form("/api/upload-vector", {{"file", "HOUSING.STEP", "x"}});
  EXPECT_EQ(json_of(step), Json({{"error", "STEP plugin is not installed. Install it in Settings > Plugins."}}));
  EXPECT_EQ(post("/api/upload-vector", Json::object(), 400), Json({{"error", "No file uploaded"}}));

  // Checked after successes and refusals alike: either way the working folder is gone, and this
  // route never creates a part list.
  EXPECT_FALSE(fs::exists(storage() / "tmp" / "vector_tmp"));
  EXPECT_FALSE(fs::exists(storage() / "active" / "parts.json"));
}

TEST_F(ImportE2E, RasterPreviewSizes) {
  auto preview = [](const Json& body) -> cv::Mat {
    e2e::Reply r = server_->post_json("/api/raster-preview", body.dump());
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    // ASSERT cannot be used in a lambda that returns a value. An empty matrix is returned instead,
    // and the caller's size checks then fail as 0 by 0.
    if (r.status != 200) return {};
    std::string url = Json::parse(r.body)["data_url"];
    EXPECT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
    // 22 is the length of the prefix checked just above.
    std::string png = unbase64(url.substr(22));
    cv::Mat m = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(m.channels(), 3);
    return m;
  };
  cv::Mat wide(1000, 2000, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::Mat tall(2000, 100, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::Mat flat(100, 300, CV_8UC3, cv::Scalar(90, 90, 90));
  // One pixel wide and 200,000 high: eightfold enlargement would need 1,600,000 rows, so the
  // factor stops at 5, which gives exactly 1,000,000.
  cv::Mat thread(200000, 1, CV_8UC3, cv::Scalar(90, 90, 90));
  struct Case {
    Json body;
    int w, h;
  };
  // With both sizes given, the working picture has one pixel per line spacing, 0.1 mm if none is
  // sent: 50 by 20 mm is 500 by 200. A size of 0 falls back to the image's own pixels. Pictures
  // wider than 800 shrink to 800; narrower ones grow by a whole factor of at most 8, so 300 wide
  // becomes 600 and not 800.
  const std::vector<Case> cases = {
      {{{"data_url", data_url(wide)}}, 800, 400},
      {{{"data_url", data_url(tall)}}, 800, 16000},
      {{{"data_url", data_url(flat)}, {"width_mm", 50}, {"height_mm", 20}}, 500, 200},
      {{{"data_url", data_url(flat)}, {"width_mm", 10}, {"height_mm", 10}}, 800, 800},
      {{{"data_url", data_url(flat)}, {"width_mm", 50}, {"height_mm", 0}}, 600, 200},
      {{{"data_url", data_url(flat)}, {"width_mm", 2.5}, {"height_mm", 3.5}, {"line_spacing", 1}}, 16, 32},
      {{{"data_url", data_url(flat)}, {"rotation", 90}}, 800, 2400},
      {{{"data_url", data_url(flat)}, {"rotation", -270}}, 800, 2400},
      // enlarged only as far as a PNG's rows go
      {{{"data_url", data_url(thread)}}, 5, 1000000},
  };
  // The 2.5 by 3.5 mm case pins down rounding: halves go to the even number, giving 2 by 4 pixels
  // and 16 by 32 after enlargement. The two rotations are the same quarter turn, so 300 by 100
  // becomes 100 by 300 and then 800 by 2400.
  for (const auto& c : cases) {
    cv::Mat m = preview(c.body);
    EXPECT_EQ(m.cols, c.w) << c.body.dump().substr(0, 120);
    EXPECT_EQ(m.rows, c.h) << c.body.dump().substr(0, 120);
  }
}

TEST_F(ImportE2E, RasterPreviewToneModes) {
  // 416 working pixels wide: no display enlargement, so pixels can be counted.
  auto white_share = [](int grey, Json extra) {
    // One even grey all over, so the share of white depends on the tone settings alone. At 0.1 mm
    // a line, 41.6 mm gives the 416 pixels.
    cv::Mat img(8, 8, CV_8UC3, cv::Scalar(grey, grey, grey));
    Json body = {{"data_url", data_url(img)}, {"width_mm", 41.6}, {"height_mm", 41.6}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    e2e::Reply r = server_->post_json("/api/raster-preview", body.dump());
    std::string png = unbase64(Json::parse(r.body)["data_url"].get<std::string>().substr(22));
    cv::Mat m = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_GRAYSCALE);
    return double(cv::countNonZero(m)) / double(m.total());
  };
  // 416 is a multiple of 16, so a repeating pattern with sides of 4, 8 or 16 fits a whole number
  // of times and the share is exact.
  EXPECT_DOUBLE_EQ(white_share(128, {{"dithering", "bayer"}}), 9.0 / 16.0);
  // Together with the next line this fixes the default limit: a pixel turns white only above 128,
  // not at it.
  EXPECT_DOUBLE_EQ(white_share(128, {{"dithering", "threshold"}}), 0.0);
  EXPECT_DOUBLE_EQ(white_share(129, {{"dithering", "threshold"}}), 1.0);
  // The mode name is case-sensitive: "Bayer" falls back to the plain threshold, and 129 is below
  // 200.
  EXPECT_DOUBLE_EQ(white_share(129, {{"dithering", "Bayer"}, {"threshold", 200}}), 0.0);
  EXPECT_DOUBLE_EQ(white_share(1, {{"dithering", ""}, {"threshold", -5}}), 1.0);
  // The string "false" switches inversion on: 255 - 100 = 155, just above 154. Without inversion
  // the result would be all black.
  EXPECT_DOUBLE_EQ(white_share(100, {{"dithering", "x"}, {"invert", "false"}, {"threshold", 154}}), 1.0);
  // Brightness -1 takes full white down to 0, which is not above a threshold of 0.
  EXPECT_DOUBLE_EQ(white_share(255, {{"dithering", "x"}, {"brightness", -1}, {"threshold", 0}}), 0.0);
}

TEST_F(ImportE2E, RasterPreviewRefusals) {
  cv::Mat img(4, 4, CV_8UC3, cv::Scalar(0, 0, 0));
  // A missing, empty or non-image address is turned down before any decoding, and the prefix must
  // be in lower case.
  for (const Json& body : {Json::object(), Json{{"data_url", ""}}, Json{{"data_url", "data:text/plain;base64,aGk="}},
                           Json{{"data_url", "DATA:image/png;base64,aGk="}}})
    EXPECT_EQ(post("/api/raster-preview", body, 400), Json({{"error", "Invalid data_url"}})) << body.dump();
  // These pass the prefix check and fail later, with a different message: no comma, base64 that
  // holds no picture, and a single stray symbol.
  for (const char* url : {"data:image/png;base64", "data:image/png;base64,aGVsbG8gd29ybGQ=", "data:image/png;base64,a"}) {
    Json r = post("/api/raster-preview", {{"data_url", url}}, 400);
    EXPECT_EQ(r["error"].get<std::string>().rfind("Could not decode image: ", 0), 0u) << url;
  }
  // 1,000,000 mm at 0.01 mm a line would be 100,000,000 pixels on each side, so the size has to be
  // refused before a picture is allocated.
  Json huge = post("/api/raster-preview", {{"data_url", data_url(img)}, {"width_mm", 1e6}, {"height_mm", 1e6}, {"line_spacing", 0.01}}, 400);
  EXPECT_TRUE(huge.contains("error"));
  // A few pixels whose data inflates to many megabytes.
  const std::string bomb = png_data::file(png_data::ihdr(16, 16, 8, 2), png_data::deflated("", uint64_t(32) << 20));
  Json r = post("/api/raster-preview", {{"data_url", "data:image/png;base64," + base64(bomb)}}, 400);
  EXPECT_EQ(r["error"].get<std::string>().rfind("Could not decode image: corrupt picture", 0), 0u) << r.dump();
}

TEST_F(ImportE2E, SvgUploadIsMeasuredAndItsPreviewSanitised) {
  // The viewBox starts at 10, 10 and the rectangle fills it, so a size of 100 by 50 shows that the
  // origin is not added in.
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"10 10 100 50\" onload=\"alert(1)\">"
      "<script>alert(2)</script><rect x=\"10\" y=\"10\" width=\"100\" height=\"50\"/></svg>";
  Json e = json_of(post_form("/api/upload", {{"files", "Plate.SVG", svg}}))["parts"][0];
  ASSERT_EQ(e["status"], "success") << e.dump();
  EXPECT_DOUBLE_EQ(e["width"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(e["height"].get<double>(), 50.0);
  EXPECT_EQ(e["subpart_count"], 1);
  const std::string preview = e["svg_preview"];
  EXPECT_EQ(preview.find("<script"), std::string::npos);
  EXPECT_EQ(preview.find("onload"), std::string::npos);
  // The drawing itself must survive; an empty preview would pass the two checks above.
  EXPECT_NE(preview.find("<rect"), std::string::npos);
}

TEST_F(ImportE2E, BitmapsAreTracedAndMeasuredFromTheirContent) {
  cv::Mat logo(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  // The black block is 96 by 48 pixels inside a 200 by 100 image. At 96 pixels to 25.4 mm it
  // measures 25.4 by 12.7 mm, so the white margin is not counted.
  logo(cv::Rect(30, 20, 96, 48)).setTo(cv::Scalar(0, 0, 0));
  Json e = json_of(post_form("/api/upload", {{"files", "logo.png", png_of(logo)}}))["parts"][0];
  ASSERT_EQ(e["status"], "success") << e.dump().substr(0, 300);
  EXPECT_EQ(e["name"], "logo.png");
  // The part's file is the traced SVG, while its name stays that of the image; the image and a
  // sidecar with the pixel size and scale are kept beside it.
  EXPECT_EQ(e["filename"], "logo.svg");
  EXPECT_DOUBLE_EQ(e["width"].get<double>(), 25.4);
  EXPECT_DOUBLE_EQ(e["height"].get<double>(), 12.7);
  EXPECT_DOUBLE_EQ(e["fit_width"].get<double>(), 25.4);
  EXPECT_EQ(e["subpart_count"], 1);
  EXPECT_EQ(Json::parse(read(parts_dir() / "logo.svg.meta.json")), Json({{"px_w", 96}, {"px_h", 48}, {"scale_mm_w", 25.4}}));
  EXPECT_TRUE(fs::exists(parts_dir() / "logo.png"));

  // A second logo.png keeps the first image, trace and sidecar.
  Json again = json_of(post_form("/api/upload", {{"files", "logo.png", png_of(logo)}}))["parts"][0];
  // Image, trace and sidecar take the same new number, so that they stay together.
  EXPECT_EQ(again["name"], "logo_2.png");
  EXPECT_EQ(again["filename"], "logo_2.svg");
  EXPECT_TRUE(fs::exists(parts_dir() / "logo_2.svg.meta.json"));

  cv::Mat blank(30, 60, CV_8UC3, cv::Scalar(255, 255, 255));
  Json white = json_of(post_form("/api/upload", {{"files", "BLANK.PNG", png_of(blank)}}))["parts"][0];
  ASSERT_EQ(white["status"], "success") << white.dump().substr(0, 300);
  // With no dark content the full width counts: 60 * 25.4 / 96 = 15.875, rounded to two decimals.
  EXPECT_DOUBLE_EQ(white["width"].get<double>(), 15.88);  // the whole image: 60 px
  EXPECT_EQ(white["issues"][0]["type"], "no_geometry");

  Json v = json_of(post_form("/api/upload-vector", {{"file", "LOGO.PNG", png_of(logo)}}));
  EXPECT_EQ(v["status"], "success");
  EXPECT_DOUBLE_EQ(v["width"].get<double>(), 25.4);
  EXPECT_DOUBLE_EQ(v["height"].get<double>(), 12.7);
  e2e::Reply bv = post_form("/api/upload-vector", {{"file", "blank.png", png_of(blank)}});
  // The blank image that /api/upload accepted with an issue is an outright refusal here.
  EXPECT_EQ(bv.status, 400);
  EXPECT_EQ(json_of(bv)["error"], "Uploaded vector file contains no usable geometry for vector engraving.");
  EXPECT_FALSE(fs::exists(storage() / "tmp" / "vector_tmp"));
}
