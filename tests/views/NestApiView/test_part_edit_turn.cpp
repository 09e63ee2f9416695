// POST /api/rotate-part and /api/mirror-part-horizontal on a project the test writes.
#include <gtest/gtest.h>

#include "platform/dxf/dxf_fixtures.h"
#include "views/NestApiView/part_edit_fixture.h"
#include "views/NestApiView/part_list/part_list_routes.h"

namespace fs = std::filesystem;
using namespace dxf_fixture;
using namespace part_edit_fixture;
using views::NestApiView::_rotate_attachment_cfg_cw;

namespace {

const char* const kPlate = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 50\"><rect width=\"100\" height=\"50\"/></svg>";

class TurnRoutes : public PartProject {
 protected:
  std::pair<int, Json> rotate(const Json& id) { return post("rotate-part", Json{{"id", id}}.dump()); }
  std::pair<int, Json> mirror(const Json& id) { return post("mirror-part-horizontal", Json{{"id", id}}.dump()); }
};

}  // namespace

TEST(RotateAttachment, DesignTurnsWithThePart) {
  Json d = {{"width_mm", 20}, {"height_mm", 10}, {"offset_x", 5}, {"offset_y", 0}, {"rotation", 0},
            {"data_url", "x"}, {"params", {{"font", "Inter"}}}};
  Json t = _rotate_attachment_cfg_cw(d, 50.0);
  EXPECT_EQ(t, (Json{{"width_mm", 20}, {"height_mm", 10}, {"offset_x", 35.0}, {"offset_y", 10.0}, {"rotation", 90},
                     {"data_url", "x"}, {"params", {{"font", "Inter"}, {"offset_x", 35.0}, {"offset_y", 10.0}, {"rotation", 90}}}}));
  EXPECT_EQ(d["rotation"], 0);  // the given design is not changed
  struct Case {
    Json rotation;
    int want;
  } cases[] = {{300, 30}, {-120, 330}, {45.9, 135}, {"45", 135}, {nullptr, 90}, {270, 0}, {true, 91}};
  for (const auto& c : cases)
    EXPECT_EQ(_rotate_attachment_cfg_cw({{"rotation", c.rotation}}, 10)["rotation"], c.want) << c.rotation.dump();
  EXPECT_ANY_THROW(_rotate_attachment_cfg_cw({{"rotation", "45.5"}}, 10));
  EXPECT_ANY_THROW(_rotate_attachment_cfg_cw({{"offset_x", "left"}}, 10));
  EXPECT_EQ(_rotate_attachment_cfg_cw({{"offset_x", " 2.5 "}, {"params", "keep"}}, 10)["params"], "keep");
}

TEST_F(TurnRoutes, RotationExampleAndFourTurnsBack) {
  write(parts_ / "plate.svg", kPlate);
  Json rec = part("p1", "plate.svg");
  rec["target_width"] = 200;
  part_persistence::save_parts(std::nullopt, Json::array({rec}));
  const Json design = {{"width_mm", 20}, {"height_mm", 10}, {"offset_x", 5}, {"offset_y", 0}, {"rotation", 0}};
  part_persistence::save_raster_map(std::nullopt, Json{{"p1", Json::array({design})}});  // a stored list
  part_persistence::save_vector_map(std::nullopt, Json{{"p1", design}, {"other", design}});

  auto [status, r] = rotate("p1");
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(r["width"], 50);
  EXPECT_EQ(r["height"], 100);
  EXPECT_EQ(r["target_width"], 100.0);
  EXPECT_EQ(r["raster"][0]["offset_x"], 35.0);
  EXPECT_EQ(r["raster"][0]["offset_y"], 10.0);
  EXPECT_EQ(r["raster"][0]["rotation"], 90);
  EXPECT_EQ(r["vector"]["offset_x"], 35.0);
  EXPECT_TRUE(r["text"].is_null());
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "width", "height", "target_width", "preview", "id", "raster",
                                            "vector", "text"}));
  Json stored = part_persistence::load_parts()[0];
  EXPECT_EQ(stored["width"], 50);
  EXPECT_EQ(stored["preview"], r["preview"]);
  EXPECT_NE(r["preview"].get<std::string>().find("tavolin-preview-scope"), std::string::npos);
  EXPECT_NE(read(parts_ / "plate.svg").find("viewBox=\"0.0 0.0 50.0 100.0\""), std::string::npos);
  EXPECT_EQ(part_persistence::load_vector_map()["other"], design);

  for (int i = 0; i < 3; ++i) ASSERT_EQ(rotate("p1").first, 200);
  stored = part_persistence::load_parts()[0];
  EXPECT_EQ(stored["width"], 100);
  EXPECT_EQ(stored["height"], 50);
  Json back = part_persistence::load_raster_map()["p1"][0];
  EXPECT_NEAR(back["offset_x"].get<double>(), 5.0, 1e-9);
  EXPECT_NEAR(back["offset_y"].get<double>(), 0.0, 1e-9);
  EXPECT_EQ(back["rotation"], 0);
}

TEST_F(TurnRoutes, Refusals) {
  write(parts_ / "plate.svg", kPlate);
  write(dir_ / "outside.svg", kPlate);
  Json list = Json::array({part("p1", "plate.svg"), part("gone", "missing.svg"), part("out", "../outside.svg"),
                           part("flat", "flat.svg")});
  write(parts_ / "flat.svg", "<svg width=\"10\" height=\"10\"><rect/></svg>");
  part_persistence::save_parts(std::nullopt, list);
  const std::string before = read(part_persistence::get_parts_json_path());
  for (const std::string& body : {std::string(), std::string("{}"), std::string("{\"id\": 0}"), std::string("null")})
    EXPECT_EQ(post("rotate-part", body), std::make_pair(400, Json{{"error", "Missing id"}})) << body;
  // a value that is not an object is the client's mistake, refused before it is copied
  for (const char* body : {"[1]", "\"text\"", "7", "true", "[{}, {}]"})
    EXPECT_EQ(post("rotate-part", body), std::make_pair(400, Json{{"error", "the request body must be a JSON object"}})) << body;
  EXPECT_EQ(rotate("nope"), std::make_pair(404, Json{{"error", "Part not found"}}));
  EXPECT_EQ(rotate(1), std::make_pair(404, Json{{"error", "Part not found"}}));
  for (const char* id : {"gone", "out"}) {
    EXPECT_EQ(rotate(id), std::make_pair(404, Json{{"error", "Source file not found"}})) << id;
    EXPECT_EQ(mirror(id), std::make_pair(404, Json{{"error", "Source file not found"}})) << id;
  }
  EXPECT_EQ(read(dir_ / "outside.svg"), kPlate);
  // a file the operation cannot turn: refused, record and file as they were
  EXPECT_EQ(rotate("flat"), std::make_pair(400, Json{{"error", "Part file cannot be rotated."}}));
  EXPECT_EQ(mirror("flat"), std::make_pair(400, Json{{"error", "Part file cannot be mirrored."}}));
  EXPECT_EQ(read(part_persistence::get_parts_json_path()), before);
}

TEST_F(TurnRoutes, MirrorRefusesEngravedPartsOnly) {
  write(parts_ / "plate.svg", kPlate);
  Json texted = part("t", "missing.svg");
  texted["texts"] = Json::array({1});
  Json with_text_field = part("q", "plate.svg");
  with_text_field["raster"] = "not a design";
  part_persistence::save_parts(std::nullopt, Json::array({part("p1", "plate.svg"), part("p2", "plate.svg"), texted,
                                                          with_text_field}));
  part_persistence::save_raster_map(std::nullopt, Json{{"p1", Json::array()}, {"p2", Json::array({{{"x", 1}}})}});
  const std::string refusal = "Mirror is allowed only for parts without attached engraves.";
  EXPECT_EQ(mirror("p2"), std::make_pair(400, Json{{"error", refusal}}));
  EXPECT_EQ(mirror("t"), std::make_pair(400, Json{{"error", refusal}}));  // before the file is looked for
  auto [status, r] = mirror("p1");
  ASSERT_EQ(status, 200) << r.dump();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "id", "width", "height", "target_width", "preview"}));
  EXPECT_EQ(r["width"], 100);
  EXPECT_TRUE(r["target_width"].is_null());
  EXPECT_EQ(mirror("q").first, 200);
}

TEST_F(TurnRoutes, SharedFileIsCopiedForTheTurnedPartAndZeroWidthKeepsTheTarget) {
  write(parts_ / "logo.svg", kPlate);
  write(parts_ / "logo.svg.meta.json", "{\"px_w\": 100, \"scale_mm_w\": 25}");
  Json a = part("a", "logo.svg", 0, 50);
  a["target_width"] = 80;
  part_persistence::save_parts(std::nullopt, Json::array({a, part("b", "logo.svg")}));
  auto [status, r] = rotate("a");
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(r["target_width"], 80);  // nothing to keep the ratio to
  Json list = part_persistence::load_parts();
  EXPECT_EQ(list[0]["filename"], "logo_2.svg");
  EXPECT_EQ(list[1]["filename"], "logo.svg");
  EXPECT_EQ(read(parts_ / "logo.svg"), kPlate);
  EXPECT_NE(read(parts_ / "logo_2.svg").find("rotate(90"), std::string::npos);
  EXPECT_EQ(read(parts_ / "logo_2.svg.meta.json"), "{\"px_w\": 100, \"scale_mm_w\": 25}");
  // now that it has a file of its own, a second turn changes that file in place
  ASSERT_EQ(rotate("a").first, 200);
  EXPECT_EQ(part_persistence::load_parts()[0]["filename"], "logo_2.svg");
}

TEST_F(TurnRoutes, DxfPartsGetTheDxfPreview) {
  write(parts_ / "bracket.DXF", drawing({rect(0, 0, 30, 10)}));
  part_persistence::save_parts(std::nullopt, Json::array({part("d", "bracket.DXF", 30, 10)}));
  auto [status, r] = mirror("d");
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_NE(r["preview"].get<std::string>().find("op-preview-outer"), std::string::npos);
  EXPECT_EQ(rotate("d").first, 200);
  EXPECT_EQ(part_persistence::load_parts()[0]["width"], 10);
}
