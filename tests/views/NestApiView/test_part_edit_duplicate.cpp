// POST /api/duplicate-part on a project the test writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"

namespace fs = std::filesystem;

namespace {

class DuplicateRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-dup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    LocalStorage::reset_storage_for_tests();
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(views::NestApiView::make_nest_api_bp());
  }
  void TearDown() override {
    LocalStorage::reset_storage_for_tests();
    fs::remove_all(dir_);
  }
  std::pair<int, Json> dup(const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = "/api/duplicate-part";
    req.headers.set("Host", "127.0.0.1");
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    http::Response r = async::run_main_value(server_->dispatch(req));
    return {r.status, Json::parse(r.body)};
  }
  fs::path dir_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace

TEST_F(DuplicateRoute, NamesPositionsAndOwnAttachments) {
  Json bracket = {{"id", "b"}, {"name", "Bracket"}, {"filename", "b.dxf"}, {"quantity", 3}, {"is_sheet", false}};
  Json panel = {{"id", "p"}, {"name", ""}, {"filename", "panel.dxf"}};
  Json bare = {{"id", "n"}};
  part_persistence::save_parts(std::nullopt, Json::array({bracket, panel, bare}));
  part_persistence::save_text_map(std::nullopt, Json{{"b", Json::array({{{"text", "Hi"}, {"offset_x", 1}}})}});

  auto [status, r] = dup(R"({"id": "b"})");
  ASSERT_EQ(status, 200) << r.dump();
  const std::string copy_id = r["part"]["id"];
  EXPECT_EQ(copy_id.size(), 36u);
  EXPECT_EQ(r["part"]["name"], "Bracket (copy)");
  EXPECT_EQ(r["part"]["filename"], "b.dxf");
  EXPECT_EQ(r["part"]["quantity"], 3);
  EXPECT_EQ(r["rasters"], Json::array());
  EXPECT_EQ(r["texts"][0]["text"], "Hi");
  EXPECT_FALSE(fs::exists(part_persistence::get_raster_map_path()));
  Json list = part_persistence::load_parts();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1]["id"], copy_id);  // right after its source
  EXPECT_EQ(dup(Json{{"id", copy_id}}.dump()).second["part"]["name"], "Bracket (copy) (copy)");
  EXPECT_EQ(dup(R"({"id": "p"})").second["part"]["name"], "panel.dxf (copy)");
  EXPECT_EQ(dup(R"({"id": "n"})").second["part"]["name"], "Part (copy)");
  EXPECT_EQ(part_persistence::load_parts().back()["name"], "Part (copy)");

  // the copy's designs are its own
  Json texts = part_persistence::load_text_map();
  texts[copy_id][0]["text"] = "Changed";
  part_persistence::save_text_map(std::nullopt, texts);
  EXPECT_EQ(part_persistence::load_text_map()["b"][0]["text"], "Hi");
}

TEST_F(DuplicateRoute, Refusals) {
  part_persistence::save_parts(std::nullopt, Json::array({{{"id", "7"}}}));
  for (const char* body : {"", "{}", R"({"id": ""})", R"({"id": 0})"})
    EXPECT_EQ(dup(body), std::make_pair(400, Json{{"error", "No source part ID provided"}})) << body;
  EXPECT_EQ(dup(R"({"id": 7})"), std::make_pair(404, Json{{"error", "Source part not found"}}));
  EXPECT_EQ(dup(R"({"id": "x"})"), std::make_pair(404, Json{{"error", "Source part not found"}}));
}
