// Field edits of the part list and deletion, on a project the test writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "views/NestApiView/part_edit_fixture.h"

namespace fs = std::filesystem;
using namespace part_edit_fixture;

namespace {

// Sends edits of quantity, flags, target width and deletions to their routes, then reads the saved
// part list back to see what was stored. The fixture starts every test with the ids a, b, a: the
// repeated id shows whether a route touches the first match or all of them. Refused edits are
// checked by comparing the raw text of the list before and after, so even a rewrite with other
// formatting would show.
class FieldRoutes : public PartProject {
 protected:
  void SetUp() override {
    PartProject::SetUp();
    part_persistence::save_parts(std::nullopt, Json::array({rec("a"), rec("b"), rec("a")}));
  }
  static Json rec(const std::string& id) { return Json{{"id", id}, {"name", id + ".dxf"}, {"quantity", 1}}; }
  std::string list_text() { return read(part_persistence::get_parts_json_path()); }
};

const Json kOk = {{"success", true}};

}  // namespace

TEST_F(FieldRoutes, QuantityConversions) {
  // Strings are trimmed and parsed as whole numbers, fractions are cut toward zero (2.9 gives 2,
  // -2.9 gives -2) and true counts as 1. Zero and negative quantities are stored as they are, with
  // no lower limit. The cases run in turn on the same record, each overwriting the last.
  struct Case {
    Json qty;
    Json stored;
  } cases[] = {{" 3 ", 3}, {2.9, 2}, {-2.9, -2}, {0, 0}, {-4, -4}, {true, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(post("update-part-qty", Json{{"id", "a"}, {"quantity", c.qty}}.dump()), std::make_pair(200, kOk));
    Json list = part_persistence::load_parts();
    EXPECT_EQ(list[0]["quantity"], c.stored) << c.qty.dump();
    EXPECT_EQ(list[2]["quantity"], 1);  // only the first record with the id
  }
  const std::string before = list_text();
  // A string must hold a whole number: "2.5" fails although the number 2.9 is accepted, and the
  // failure comes before the list is saved.
  EXPECT_EQ(post("update-part-qty", R"({"id": "a", "quantity": "2.5"})").first, 500);
  EXPECT_EQ(list_text(), before);
  // an id the list does not hold is not found, as for every field edit
  EXPECT_EQ(post("update-part-qty", R"({"id": "zz", "quantity": "many"})"), std::make_pair(404, Json{{"error", "Part not found"}}));
  EXPECT_EQ(list_text(), before);
  // An empty body and a bare 0 are treated like an object without fields, so they get the
  // missing-field message and not the one for a body of the wrong type.
  for (const char* body : {R"({"id": "a"})", R"({"id": "a", "quantity": null})", R"({"id": "", "quantity": 2})", "", "0"})
    EXPECT_EQ(post("update-part-qty", body), std::make_pair(400, Json{{"error", "Missing ID or quantity"}})) << body;
  // a value that is not an object is the client's mistake, refused before it is copied
  for (const char* body : {"[1]", "\"text\"", "7", "true", "[{}, {}]"})
    EXPECT_EQ(post("update-part-qty", body), std::make_pair(400, Json{{"error", "the request body must be a JSON object"}})) << body;
}

TEST_F(FieldRoutes, FlagsAndTargetWidth) {
  // Flags follow truthiness, not the text: the non-empty string "false" is stored as true. Null is
  // the exception, as it counts as a missing field further down.
  struct Case {
    Json v;
    bool stored;
  } flags[] = {{"false", true}, {0, false}, {false, false}, {1, true}};
  for (const auto& c : flags) {
    EXPECT_EQ(post("update-part-grain-lock", Json{{"id", "b"}, {"grain_locked", c.v}}.dump()), std::make_pair(200, kOk));
    EXPECT_EQ(part_persistence::load_parts()[1]["grain_locked"], c.stored) << c.v.dump();
    EXPECT_EQ(post("update-part-sheet", Json{{"id", "b"}, {"is_sheet", c.v}}.dump()),
              std::make_pair(200, Json{{"success", true}, {"id", "b"}, {"is_sheet", c.stored}}));
  }
  EXPECT_EQ(post("update-part-grain-lock", R"({"id": "b", "grain_locked": null})"),
            std::make_pair(400, Json{{"error", "Missing id or grain_locked"}}));
  EXPECT_EQ(post("update-part-sheet", R"({"id": "b"})"), std::make_pair(400, Json{{"error", "Missing id or is_sheet"}}));
  const std::string before = list_text();
  EXPECT_EQ(post("update-part-sheet", R"({"id": "zz", "is_sheet": true})"),
            std::make_pair(404, Json{{"error", "Part not found"}}));

  auto [status, r] = post("update-part-scale", R"({"id": "b", "target_width": "150"})");
  EXPECT_EQ(status, 200);
  // Comparing the dumped text also fixes the key order and shows that the string "150" comes back
  // as the floating-point number 150.0, which a comparison of values would not tell apart from
  // 150.
  EXPECT_EQ(r.dump(), R"({"success":true,"id":"b","target_width":150.0})");
  EXPECT_EQ(part_persistence::load_parts()[1]["target_width"], 150.0);
  // Zero is a valid width and must not be mistaken for a missing one.
  EXPECT_EQ(post("update-part-scale", R"({"id": "b", "target_width": 0})").second["target_width"], 0.0);
  const std::string scaled = list_text();
  // Each entry is pasted into the body as JSON text, so the quoted ones arrive as strings. "nan",
  // "inf" and "1e400", which overflows a double, must be refused because JSON has no way to write
  // a non-finite number.
  for (const char* bad : {R"("wide")", "[]", R"("nan")", R"("inf")", R"("1e400")"})
    EXPECT_EQ(post("update-part-scale", std::string(R"({"id": "b", "target_width": )") + bad + "}"),
              std::make_pair(400, Json{{"error", "Invalid target_width"}}))
        << bad;
  EXPECT_EQ(post("update-part-scale", R"({"id": "b", "target_width": null})"),
            std::make_pair(400, Json{{"error", "Missing id or target_width"}}));
  EXPECT_EQ(post("update-part-scale", R"({"id": "zz", "target_width": 5})"),
            std::make_pair(404, Json{{"error", "Part not found"}}));
  EXPECT_EQ(list_text(), scaled);
  (void)before;
}

// Deleting an unknown id succeeds and leaves the list alone, unlike the field edits, which answer
// 404.
TEST_F(FieldRoutes, Deletion) {
  fs::path part_file = project_store::parts_dir() / "a.dxf";
  std::ofstream(part_file) << "x";
  part_persistence::save_raster_map(std::nullopt, Json{{"a", Json::array({{{"x", 1}}})}});
  EXPECT_EQ(post("delete-part", R"({"id": "zz"})"), std::make_pair(200, kOk));
  EXPECT_EQ(part_persistence::load_parts().size(), 3u);
  EXPECT_EQ(post("delete-part", R"({"id": "a"})"), std::make_pair(200, kOk));
  EXPECT_EQ(part_persistence::load_parts(), Json::array({rec("b")}));  // both records with the id go
  EXPECT_EQ(post("delete-part", "{}"), std::make_pair(400, Json{{"error", "No part ID provided"}}));
  // The word that clears the list is matched by case: "ALL" is taken as an ordinary id that no
  // record has, so b stays.
  EXPECT_EQ(post("delete-part", R"({"id": "ALL"})"), std::make_pair(200, kOk));
  EXPECT_EQ(part_persistence::load_parts().size(), 1u);

  fs::path last = project_store::nesting_dir() / "last_results.json";
  std::ofstream(last) << "{}";
  EXPECT_EQ(post("delete-part", R"({"id": "all"})"), std::make_pair(200, kOk));
  EXPECT_EQ(part_persistence::load_parts(), Json::array());
  EXPECT_FALSE(fs::exists(last));
  EXPECT_TRUE(fs::exists(part_file));
  // Clearing the list removes the last nesting results but keeps the part file and the design map,
  // even for ids that no longer have a record.
  EXPECT_FALSE(part_persistence::load_raster_map()["a"].empty());
  EXPECT_EQ(post("delete-part", R"({"id": "all"})"), std::make_pair(200, kOk));  // nothing left to remove
}
