// POST /api/duplicate-part on a project the test writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "views/NestApiView/part_edit_fixture.h"

namespace fs = std::filesystem;
using namespace part_edit_fixture;

namespace {

// Posts ids to the duplicate route and compares each reply with what is then stored in the part
// list and the design maps. DuplicateRoute adds just a shorthand that takes the raw body, so empty
// or incomplete bodies can be sent too. Each test saves its own part list before the first
// request, and later duplicates work on the list as earlier ones left it.
class DuplicateRoute : public PartProject {
 protected:
  std::pair<int, Json> dup(const std::string& body) { return post("duplicate-part", body); }
};

}  // namespace

// The copy is named after the first non-empty one of name, filename and the word Part: panel has
// an empty name and becomes "panel.dxf (copy)", bare has just an id.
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
  // n was the last record, so a copy placed right after it ends the list.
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
  // The number 7 does not match the stored string "7", while 0 above counts as no id at all.
  EXPECT_EQ(dup(R"({"id": 7})"), std::make_pair(404, Json{{"error", "Source part not found"}}));
  EXPECT_EQ(dup(R"({"id": "x"})"), std::make_pair(404, Json{{"error", "Source part not found"}}));
}
