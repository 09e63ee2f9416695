// Engrave attachment routes and the text-engrave font list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/config/config.h"
#include "views/NestApiView/part_edit_fixture.h"

namespace fs = std::filesystem;
using namespace part_edit_fixture;

namespace {

class AttachmentRoutes : public PartProject {};

const Json kOk = {{"success", true}};

}  // namespace

TEST_F(AttachmentRoutes, StoreReplaceRemoveAndRead) {
  EXPECT_EQ(call("GET", "part-attachments"),
            std::make_pair(200, Json{{"success", true}, {"raster_map", Json::object()}, {"vector_map", Json::object()},
                                     {"text_map", Json::object()}}));
  Json two = Json::array({{{"data_url", "a"}}, "not a design"});
  EXPECT_EQ(call("POST", "update-part-raster", Json{{"filename", "a.svg"}, {"part_id", "p"}, {"rasters", two}}.dump()),
            std::make_pair(200, kOk));
  EXPECT_EQ(part_persistence::load_raster_map()["p"], two);
  EXPECT_EQ(call("POST", "update-part-raster", R"({"filename": "other.svg", "part_id": "p", "rasters": [{"x": 1}]})").first, 200);
  EXPECT_EQ(part_persistence::load_raster_map()["p"], Json::array({{{"x", 1}}}));
  EXPECT_EQ(call("POST", "update-part-vector", R"({"filename": "a", "part_id": "p", "vectors": {"svg": "<g/>"}})").first, 200);
  EXPECT_EQ(part_persistence::load_vector_map()["p"], Json::array({{{"svg", "<g/>"}}}));
  EXPECT_EQ(call("POST", "update-part-text", R"({"filename": "a", "part_id": "q", "texts": []})").first, 200);
  EXPECT_TRUE(fs::exists(part_persistence::get_text_map_path()));  // rewritten, still without the key
  EXPECT_EQ(part_persistence::load_text_map(), Json::object());
  EXPECT_EQ(call("POST", "update-part-raster", R"({"filename": "a", "part_id": "p", "rasters": null})").first, 200);
  EXPECT_EQ(part_persistence::load_raster_map(), Json::object());
  auto [status, all] = call("GET", "part-attachments");
  EXPECT_EQ(all["vector_map"]["p"][0]["svg"], "<g/>");
  for (const char* body : {R"({"filename": "", "part_id": "p"})", R"({"filename": "a"})", "{}"})
    EXPECT_EQ(call("POST", "update-part-text", body), std::make_pair(400, Json{{"error", "Missing filename or part_id"}}))
        << body;
  EXPECT_EQ(call("POST", "update-part-text", R"({"filename": "a", "part_id": ["x"], "texts": [1]})").first, 500);
}

TEST_F(AttachmentRoutes, FontsComeFromTheApplicationFolderNotTheWorkingFolder) {
  fs::path cwd = dir_ / "cwd";
  fs::create_directories(cwd / "www/lib/fonts/text-engrave");
  std::ofstream(cwd / "www/lib/fonts/text-engrave/Pacifico-Regular.ttf") << "x";
  fs::path before = fs::current_path();
  fs::current_path(cwd);
  auto [status, r] = call("GET", "text-engrave/fonts");
  fs::current_path(before);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(r["fonts_dir"], "www/lib/fonts/text-engrave");
  // listed only when the application folder holds the file
  const fs::path app = fs::path(config::current().BASE_PATH) / "www/lib/fonts/text-engrave/Pacifico-Regular.ttf";
  bool listed = std::find(r["fonts"].begin(), r["fonts"].end(), Json("Pacifico")) != r["fonts"].end();
  EXPECT_EQ(listed, fs::exists(app));
}
