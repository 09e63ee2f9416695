// Sheet autodetection through the running server: a bed photo without markers measured by
// its DPI, the refusals, and the accepted sheet added to the part list.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/image/image.h"
#include "support/e2e.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::string photo_url() {
  cv::Mat photo(600, 800, CV_8UC3, cv::Scalar(226, 228, 230));
  // A filled dark sheet on a light bed, nominally 400 x 300 px; the size checks in the preview
  // test rest on these corners.
  cv::rectangle(photo, cv::Point(150, 100), cv::Point(550, 400), cv::Scalar(55, 75, 115), -1);
  std::vector<unsigned char> buf;
  cv::imencode(".png", photo, buf);
  return "data:image/png;base64," +
         image::base64_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

bool no_work_folder(const e2e::Server& s) {
  const fs::path root = s.storage() / "tmp" / "remnants" / "sheet_autodetect";
  // A missing root counts as clean and has to be tested first, because is_empty throws on a path
  // that does not exist.
  return !fs::exists(root) || fs::is_empty(root);
}

}  // namespace

TEST(AutodetectE2E, PreviewThenAdd) {
  e2e::Server server;
  // As fractions of the 800 x 600 photo, the rectangle covers x 320 to 400 and y 240 to 300, well
  // inside the drawn sheet. The request names no DPI.
  const Json body{{"data_url", photo_url()}, {"rect", {{"x", 0.4}, {"y", 0.4}, {"w", 0.1}, {"h", 0.1}}}};
  const e2e::Reply r = server.post_json("/api/sheet-autodetect-preview", body.dump());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const Json reply = Json::parse(r.body);
  EXPECT_EQ(reply["dpi"], 150.0);
  EXPECT_EQ(reply["scale_source"], "dpi");
  ASSERT_EQ(reply["detected"].size(), 1u);
  const Json sheet = reply["detected"][0];
  // 400 px at 150 DPI are 67.73 mm and 300 px are 50.8 mm. The tolerance of 1.5 mm is about 9 px,
  // enough for a slightly shifted edge.
  EXPECT_NEAR(sheet["width"].get<double>(), 400 * 25.4 / 150, 1.5);
  EXPECT_NEAR(sheet["height"].get<double>(), 300 * 25.4 / 150, 1.5);
  EXPECT_TRUE(no_work_folder(server));

  // The detected sheet goes back just as the preview returned it, so this also checks that the two
  // routes agree on its form.
  const e2e::Reply added = server.post_json("/api/sheet-autodetect-add", Json{{"sheets", {sheet}}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const Json a = Json::parse(added.body);
  ASSERT_EQ(a["parts"].size(), 1u);
  EXPECT_EQ(a["parts"][0]["is_sheet"], true);
  EXPECT_EQ(a["parts"][0]["svg_preview"], sheet["svg_content"]);
  std::ifstream in(server.storage() / "active" / "parts.json");
  const Json stored = Json::parse(in);
  ASSERT_EQ(stored.size(), 1u);
  // The reply carries svg_preview, but the record on disk must not.
  EXPECT_FALSE(stored[0].contains("svg_preview"));
  EXPECT_FALSE(stored[0].contains("issues"));
  EXPECT_NEAR(stored[0]["width"].get<double>(), sheet["width"].get<double>(), 1e-9);
  EXPECT_TRUE(fs::exists(server.storage() / "active" / "parts" / stored[0]["filename"].get<std::string>()));

  // A request with a bad element stores nothing at all.
  const e2e::Reply bad = server.post_json("/api/sheet-autodetect-add", Json{{"sheets", {sheet, 5}}}.dump());
  EXPECT_EQ(bad.status, 500);
  // The rejected request held a good sheet before the 5. Had that sheet been written before the
  // failure, there would be two files here instead of the one from the first add.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(server.storage() / "active" / "parts")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(AutodetectE2E, RefusalsCreateNoWorkFolder) {
  e2e::Server server;
  // In order: a type that is no image, a data URL without a comma and data, and good base64 whose
  // bytes are no picture.
  const std::pair<std::string, std::string> cases[] = {
      {"data:text/plain;base64,AAAA", "Invalid image data."},
      {"data:image/png;base64", "Could not decode image: "},
      {"data:image/png;base64," + image::base64_encode("no image here"), "Could not decode image data."},
  };
  for (const auto& [url, error] : cases) {
    const e2e::Reply r = server.post_json("/api/sheet-autodetect-preview", Json{{"data_url", url}}.dump());
    EXPECT_EQ(r.status, 400) << url;
    // rfind from position 0 is a test for the beginning only, so a message such as "Could not
    // decode image: " may go on with details.
    EXPECT_EQ(Json::parse(r.body)["error"].get<std::string>().rfind(error, 0), 0u) << r.body;
  }
  // One server took all three refusals, so a folder left behind by any of them shows up here.
  EXPECT_TRUE(no_work_folder(server));
  const e2e::Reply none = server.post_json("/api/sheet-autodetect-add", R"({"sheets": []})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Json::parse(none.body)["error"], "No sheets provided.");
}
