// POST /api/rotate-part and /api/mirror-part-horizontal on a project the test writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "platform/dxf/dxf_fixtures.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "views/NestApiView/part_edit_fixture.h"
#include "views/NestApiView/part_list/part_list_routes.h"

namespace fs = std::filesystem;
using namespace dxf_fixture;
using namespace part_edit_fixture;
using views::NestApiView::_rotate_attachment_cfg_cw;

namespace {

// Drives the rotate and mirror routes against a project folder written by the test, then checks
// the reply, the stored part list, the design maps and the drawings on disk against one another. A
// turn writes its drawing under a new name before the record points to it, and the old file goes
// only when no other record names it, so most checks follow the file name kept in the record.
// Later tests stop a turn between its steps through a hook, put back the folder as it stood at
// that moment, run the start-up recovery and turn the part again.
const char* const kPlate = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 50\"><rect width=\"100\" height=\"50\"/></svg>";

// Both helpers return the status with the parsed body, so a refusal can be compared as one pair.
// The id is taken as Json, which lets a test send a number as well as a string.
class TurnRoutes : public PartProject {
 protected:
  std::pair<int, Json> rotate(const Json& id) { return post("rotate-part", Json{{"id", id}}.dump()); }
  std::pair<int, Json> mirror(const Json& id) { return post("mirror-part-horizontal", Json{{"id", id}}.dump()); }
};

}  // namespace

TEST(RotateAttachment, DesignTurnsWithThePart) {
  // The design box keeps its own width and height and turns about its centre. With a part height
  // of 50, the centre (5+10, 0+5) = (15, 5) moves to (50-5, 15) = (45, 15). Taking off half the
  // box, (10, 5), gives the new offsets 35 and 10.
  Json d = {{"width_mm", 20}, {"height_mm", 10}, {"offset_x", 5}, {"offset_y", 0}, {"rotation", 0},
            {"data_url", "x"}, {"params", {{"font", "Inter"}}}};
  Json t = _rotate_attachment_cfg_cw(d, 50.0);
  // The new offsets and rotation are also written into the params object, next to the font it
  // already held. Fields that have nothing to do with position come through as they were.
  EXPECT_EQ(t, (Json{{"width_mm", 20}, {"height_mm", 10}, {"offset_x", 35.0}, {"offset_y", 10.0}, {"rotation", 90},
                     {"data_url", "x"}, {"params", {{"font", "Inter"}, {"offset_x", 35.0}, {"offset_y", 10.0}, {"rotation", 90}}}}));
  EXPECT_EQ(d["rotation"], 0);  // the given design is not changed
  // The angle is cut to a whole number, raised by 90 and wrapped into 0 to 359: 300 gives 390 and
  // so 30, -120 gives -30 and so 330, 45.9 counts as 45. Null counts as 0 and true as 1.
  struct Case {
    Json rotation;
    int want;
  } cases[] = {{300, 30}, {-120, 330}, {45.9, 135}, {"45", 135}, {nullptr, 90}, {270, 0}, {true, 91}};
  for (const auto& c : cases)
    EXPECT_EQ(_rotate_attachment_cfg_cw({{"rotation", c.rotation}}, 10)["rotation"], c.want) << c.rotation.dump();
  // A fraction is cut off only when it arrives as a number; the same kind of value as text is
  // refused, as is an offset that is no number.
  EXPECT_ANY_THROW(_rotate_attachment_cfg_cw({{"rotation", "45.5"}}, 10));
  EXPECT_ANY_THROW(_rotate_attachment_cfg_cw({{"offset_x", "left"}}, 10));
  // Text with spaces around a number is accepted for an offset, and params that are not an object
  // are handed back untouched instead of being filled in.
  EXPECT_EQ(_rotate_attachment_cfg_cw({{"offset_x", " 2.5 "}, {"params", "keep"}}, 10)["params"], "keep");
}

TEST_F(TurnRoutes, RotationExampleAndFourTurnsBack) {
  write(parts_ / "plate.svg", kPlate);
  Json rec = part("p1", "plate.svg");
  // The target width is twice the part's width of 100. The turn keeps that ratio, so the new width
  // of 50 gives a target of 100.
  rec["target_width"] = 200;
  part_persistence::save_parts(std::nullopt, Json::array({rec}));
  const Json design = {{"width_mm", 20}, {"height_mm", 10}, {"offset_x", 5}, {"offset_y", 0}, {"rotation", 0}};
  // One map holds the design inside a list and the other holds it bare. The turn has to handle
  // both shapes and give each back in the shape it was stored in.
  part_persistence::save_raster_map(std::nullopt, Json{{"p1", Json::array({design})}});  // a stored list
  // The entry "other" belongs to no part in the list; it must survive the save of the map
  // unchanged.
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
  // The keys are gathered in the order they come and compared as a sequence, so moving a field in
  // the reply fails here too.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "width", "height", "target_width", "preview", "id", "raster",
                                            "vector", "text", "filename"}));
  Json stored = part_persistence::load_parts()[0];
  EXPECT_EQ(stored["width"], 50);
  EXPECT_EQ(stored["preview"], r["preview"]);
  EXPECT_NE(r["preview"].get<std::string>().find("tavolin-preview-scope"), std::string::npos);
  // the turned drawing is a new file, the old one gone
  EXPECT_EQ(stored["filename"], "plate_2.svg");
  EXPECT_EQ(r["filename"], "plate_2.svg");
  EXPECT_NE(read(parts_ / "plate_2.svg").find("viewBox=\"0.0 0.0 50.0 100.0\""), std::string::npos);
  EXPECT_FALSE(fs::exists(parts_ / "plate.svg"));
  EXPECT_EQ(part_persistence::load_vector_map()["other"], design);

  // With the turn above these make four. The height used for the designs alternates between 50 and
  // 100, and the centre goes (15, 5), (45, 15), (85, 45), (5, 85) and back to (15, 5).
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
  // This file really exists, so the 404 for the part "out" comes from where its name leads and not
  // from a missing file.
  write(dir_ / "outside.svg", kPlate);
  Json list = Json::array({part("p1", "plate.svg"), part("gone", "missing.svg"), part("out", "../outside.svg"),
                           part("flat", "flat.svg")});
  write(parts_ / "flat.svg", "<svg width=\"10\" height=\"10\"><rect/></svg>");
  part_persistence::save_parts(std::nullopt, list);
  // The raw text of the list is kept, so the comparison at the end also notices a refusal that
  // merely saved the same records again in another form.
  const std::string before = read(part_persistence::get_parts_json_path());
  // An id of 0 counts as no id at all and gets the 400, while the number 1 further down is looked
  // up and gets the 404.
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
  EXPECT_FALSE(fs::exists(parts_ / "flat_2.svg"));  // the new file claimed for it is gone
  // The journal of the refused turn must go as well, or the next start would find a turn to settle
  // that never took place.
  EXPECT_FALSE(fs::exists(dir_ / "active" / "part_turn.json"));
}

TEST_F(TurnRoutes, MirrorRefusesEngravedPartsOnly) {
  write(parts_ / "plate.svg", kPlate);
  // The texts on the record itself are enough to refuse the mirror, even with nothing in the
  // design maps.
  Json texted = part("t", "missing.svg");
  texted["texts"] = Json::array({1});
  Json with_text_field = part("q", "plate.svg");
  // A raster field that is plain text is not an attached design, so this part may still be
  // mirrored.
  with_text_field["raster"] = "not a design";
  part_persistence::save_parts(std::nullopt, Json::array({part("p1", "plate.svg"), part("p2", "plate.svg"), texted,
                                                          with_text_field}));
  // An entry in the map does not count by itself: the empty list leaves p1 free to be mirrored,
  // and the list with one object blocks p2.
  part_persistence::save_raster_map(std::nullopt, Json{{"p1", Json::array()}, {"p2", Json::array({{{"x", 1}}})}});
  const std::string refusal = "Mirror is allowed only for parts without attached engraves.";
  EXPECT_EQ(mirror("p2"), std::make_pair(400, Json{{"error", refusal}}));
  EXPECT_EQ(mirror("t"), std::make_pair(400, Json{{"error", refusal}}));  // before the file is looked for
  auto [status, r] = mirror("p1");
  ASSERT_EQ(status, 200) << r.dump();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "id", "width", "height", "target_width", "preview", "filename"}));
  EXPECT_EQ(r["width"], 100);
  EXPECT_TRUE(r["target_width"].is_null());
  // This part names the same plate.svg as p1, which has just been mirrored. It succeeds only
  // because the first mirror left the shared file in place.
  EXPECT_EQ(mirror("q").first, 200);
}

TEST_F(TurnRoutes, SharedFileIsCopiedForTheTurnedPartAndZeroWidthKeepsTheTarget) {
  write(parts_ / "logo.svg", kPlate);
  write(parts_ / "logo.svg.meta.json", "{\"px_w\": 100, \"scale_mm_w\": 25}");
  // The part has a width of 0, so there is no ratio between target and width to carry over, and
  // the target of 80 has to stay as it is.
  Json a = part("a", "logo.svg", 0, 50);
  a["target_width"] = 80;
  part_persistence::save_parts(std::nullopt, Json::array({a, part("b", "logo.svg")}));
  auto [status, r] = rotate("a");
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(r["target_width"], 80);  // nothing to keep the ratio to
  Json list = part_persistence::load_parts();
  // Part b still names logo.svg, so the turn of a may neither overwrite nor remove it. The sidecar
  // is copied along under the new name, byte for byte.
  EXPECT_EQ(list[0]["filename"], "logo_2.svg");
  EXPECT_EQ(list[1]["filename"], "logo.svg");
  EXPECT_EQ(read(parts_ / "logo.svg"), kPlate);
  EXPECT_NE(read(parts_ / "logo_2.svg").find("rotate(90"), std::string::npos);
  EXPECT_EQ(read(parts_ / "logo_2.svg.meta.json"), "{\"px_w\": 100, \"scale_mm_w\": 25}");
  // the next turn moves it to another new file and removes the one only it named
  ASSERT_EQ(rotate("a").first, 200);
  // The name goes on to 3 because logo_2.svg is still there while the new file is claimed; it is
  // removed afterwards.
  EXPECT_EQ(part_persistence::load_parts()[0]["filename"], "logo_3.svg");
  EXPECT_FALSE(fs::exists(parts_ / "logo_2.svg"));
  EXPECT_FALSE(fs::exists(parts_ / "logo_2.svg.meta.json"));
  EXPECT_EQ(read(parts_ / "logo_3.svg.meta.json"), "{\"px_w\": 100, \"scale_mm_w\": 25}");
  EXPECT_EQ(read(parts_ / "logo.svg"), kPlate);
}

// A turn, a mirror and a split read and save the part list off the loop: while the list is
// slow to read, the loop answers, and the route goes on once it is read.
TEST_F(TurnRoutes, TheListIsReadAndSavedOffTheLoop) {
  server_->get("/health", "health", [](http::Request&) -> async::Awaitable<http::Response> {
    co_return http::Response::empty();
  });
  // The split case needs a part recorded with two subparts and a drawing with two separate
  // outlines, and it ends with two records where the other routes keep one.
  Json two = part("p1", "plate.svg");
  two["subpart_count"] = 2;
  const std::string pair = "<svg><polygon points=\"0,0 10,0 10,10\"/><polygon points=\"20,0 30,0 30,10\"/></svg>";
  const struct {
    const char* route;
    Json rec;
    std::string drawing;
  } cases[] = {{"rotate-part", part("p1", "plate.svg"), kPlate},
               {"mirror-part-horizontal", part("p1", "plate.svg"), kPlate},
               {"split-part", two, pair}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    write(parts_ / "plate.svg", c.drawing);
    std::optional<http::Response> reply, health;
    {
      // The list's text is held back until feed() is called. The inner block ends the life of this
      // object before the stored list is read again below.
      SlowFile slow(part_persistence::get_parts_json_path(), Json::array({c.rec}).dump());
      async::run_main([&]() -> async::Awaitable<void> {
        // The route is started first and the health request is awaited on the same loop. A route
        // that read the list on the loop would keep the health reply from coming before feed() is
        // reached.
        async::Task route = async::spawn(send(server_.get(), "POST", c.route, R"({"id": "p1"})", &reply));
        co_await send(server_.get(), "GET", "/health", "", &health);
        EXPECT_FALSE(reply) << "the route did not wait for the list";
        slow.feed();
        co_await route.wait();
      }());
      EXPECT_FALSE(slow.late()) << "the list was read on the loop";
    }
    ASSERT_TRUE(reply && health);
    EXPECT_EQ(health->status, 204);
    ASSERT_EQ(reply->status, 200) << reply->body;
    // every record names a file that is there, none the one a turn replaced
    const Json stored = part_persistence::load_parts();
    EXPECT_EQ(stored.size(), std::string(c.route) == "split-part" ? 2u : 1u);
    for (const Json& r : stored) EXPECT_TRUE(fs::is_regular_file(parts_ / r["filename"].get<std::string>())) << r;
    fs::remove_all(parts_);
  }
}

TEST_F(TurnRoutes, DxfPartsGetTheDxfPreview) {
  // The extension is in capitals on purpose: the file must still be treated as a DXF drawing. The
  // mirror keeps the size of 30 by 10 and the rotation then makes the width 10.
  write(parts_ / "bracket.DXF", drawing({rect(0, 0, 30, 10)}));
  part_persistence::save_parts(std::nullopt, Json::array({part("d", "bracket.DXF", 30, 10)}));
  auto [status, r] = mirror("d");
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_NE(r["preview"].get<std::string>().find("op-preview-outer"), std::string::npos);
  EXPECT_EQ(rotate("d").first, 200);
  EXPECT_EQ(part_persistence::load_parts()[0]["width"], 10);
}

namespace {

using dxf_processor::DXFProcessor;
using views::NestApiView::set_turn_step_hook_for_tests;

// Thrown out of the step hook to break off a turn where a kill would; the route answers it with a
// 500.
struct Killed : std::runtime_error {
  Killed() : std::runtime_error("killed") {}
};

// The bounds of every outline of a DXF part, sorted: where its plate and hole lie.
std::vector<std::array<double, 4>> outline_bounds(const fs::path& file) {
  // Paths without bounds are skipped. Sorting makes the comparison independent of the order in
  // which the drawing yields its outlines.
  std::vector<std::array<double, 4>> out;
  for (const auto& p : DXFProcessor::_extract_merged_paths(dxf::Document::readfile(file.string()), Json::object())) {
    auto b = DXFProcessor::_path_bounds(p);
    if (b) out.push_back({b->min_x, b->min_y, b->max_x, b->max_y});
  }
  std::sort(out.begin(), out.end());
  return out;
}

void expect_near(const std::vector<std::array<double, 4>>& a, const std::vector<std::array<double, 4>>& b,
                 const std::string& what) {
  // A different count ends this helper before the loop could read past the shorter list. It ends
  // only the helper; the calling test goes on.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(a[i][k], b[i][k], 1e-9) << what << " outline " << i;
}

class TurnKills : public TurnRoutes {
 protected:
  // The hook is not part of the fixture and its lambda refers to locals of the test, so it has to
  // be cleared even when a failed assertion leaves the test early.
  void TearDown() override {
    set_turn_step_hook_for_tests({});
    TurnRoutes::TearDown();
  }
  fs::path active() const { return dir_ / "active"; }
  // Every record names a file that is there and whose drawing its size and preview describe.
  void expect_records_match_files(const std::string& what) {
    for (const Json& r : part_persistence::load_parts()) {
      const fs::path file = parts_ / r["filename"].get<std::string>();
      ASSERT_TRUE(fs::is_regular_file(file)) << what << ": " << r.dump();
      // The size is measured from the file anew, so a record saved before or after its drawing
      // shows up as width and height swapped.
      auto ext = DXFProcessor::get_extents(dxf::Document::readfile(file.string()));
      EXPECT_NEAR(r["width"].get<double>(), ext.max_x - ext.min_x, 1e-9) << what << " " << r["id"];
      EXPECT_NEAR(r["height"].get<double>(), ext.max_y - ext.min_y, 1e-9) << what << " " << r["id"];
      // A turn stores a preview and the records start without one. A record with a preview must
      // match one freshly built from its file; a record without one must still name the original
      // drawing, byte for byte.
      if (r.contains("preview"))
        EXPECT_EQ(r["preview"], DXFProcessor::generate_preview_svg(file.string(), Json::object())) << what << " " << r["id"];
      else
        EXPECT_EQ(read(file), kBracket) << what << ": a record not yet turned names a turned file";
    }
  }
  // The second rectangle lies off centre. A half turn keeps the size of 80 by 50 but moves that
  // rectangle, which the outline bounds notice and the size alone would not.
  static inline const std::string kBracket = drawing({rect(0, 0, 80, 50), rect(10, 10, 10, 10)});
};

}  // namespace

// What the storage folder holds when a step of a turn is reached is what a kill there
// leaves: it is put back as the open project and turned on. The part's record and the file
// it names agree at every step, from a part with its own file, one that shares its file
// with a duplicate and one turned before; and four turns give the first coordinates back.
TEST_F(TurnKills, AKillAtAnyStepLeavesEachRecordMatchingItsFile) {
  const Json design = {{"width_mm", 20}, {"height_mm", 10}, {"offset_x", 5}, {"offset_y", 0}, {"rotation", 0}};
  // "own" starts with a file only this part names, "shared" with one a duplicate names too, and
  // "turned" with a part that has been through the route once. The step is where the turn is
  // broken off; maps-saved appears only with rotations, as a part with designs cannot be mirrored.
  const struct {
    const char* start;
    bool rotate;
    const char* step;
  } cases[] = {
      {"own", true, "journal-written"},    {"own", true, "file-written"},      {"own", true, "record-saved"},
      {"own", true, "maps-saved"},         {"own", false, "journal-written"},  {"own", false, "file-written"},
      {"own", false, "record-saved"},      {"shared", true, "journal-written"}, {"shared", true, "file-written"},
      {"shared", true, "record-saved"},    {"shared", true, "maps-saved"},      {"shared", false, "record-saved"},
      {"turned", true, "file-written"},    {"turned", true, "record-saved"},    {"turned", true, "maps-saved"},
      {"turned", false, "file-written"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.start) + (c.rotate ? " rotate at " : " mirror at ") + c.step;
    fs::remove_all(active());
    parts_ = project_store::parts_dir();
    write(parts_ / "bracket.dxf", kBracket);
    Json list = Json::array({part("p", "bracket.dxf", 80, 50)});
    if (std::string(c.start) == "shared") list.push_back(part("dup", "bracket.dxf", 80, 50));
    part_persistence::save_parts(std::nullopt, list);
    // Only rotations get a design. With one attached, a mirror would be refused with a 400 and
    // never reach the step.
    if (c.rotate) part_persistence::save_vector_map(std::nullopt, Json{{"p", design}});
    if (std::string(c.start) == "turned") ASSERT_EQ(post(c.rotate ? "rotate-part" : "mirror-part-horizontal", R"({"id": "p"})").first, 200);
    const Json before = part_persistence::load_parts()[0];
    const Json designs_before = part_persistence::load_vector_map();

    // The folder is copied before the throw, because the route tidies up after an error and a kill
    // would not. The copy is what recovery gets to see.
    set_turn_step_hook_for_tests([&](std::string_view step) {
      if (step != c.step) return;
      fs::copy(active(), dir_ / "killed", fs::copy_options::recursive);
      throw Killed();
    });
    EXPECT_EQ(post(c.rotate ? "rotate-part" : "mirror-part-horizontal", R"({"id": "p"})").first, 500) << what;
    set_turn_step_hook_for_tests({});
    // What the failed route left is thrown away and the copy takes its place. Moving the copy also
    // frees its name for the next case.
    fs::remove_all(active());
    fs::rename(dir_ / "killed", active());
    EXPECT_NE(views::NestApiView::recover_interrupted_turn(), "") << what;  // the start-up
    // The first call reports what it settled; the second must find nothing, so a repeated start
    // does no further work.
    EXPECT_EQ(views::NestApiView::recover_interrupted_turn(), "") << what;
    expect_records_match_files(what);
    // the designs turned with the record, or neither did
    const Json now = part_persistence::load_parts()[0];
    // The drawing is not square, so a changed width means the record was turned, and the design
    // must then be turned by the height from before. From "own" that height is 50 and the offsets
    // go from (5, 0) to (35, 10); from "turned" it is 80 and they go from (35, 10) to (55, 40).
    Json designs_now = designs_before;
    if (c.rotate && now["width"] != before["width"])
      designs_now["p"] = _rotate_attachment_cfg_cw(designs_before["p"], before["height"].get<double>());
    EXPECT_EQ(part_persistence::load_vector_map(), designs_now) << what;
    // no file is left that no record names
    std::set<std::string> named, present;
    for (const Json& r : part_persistence::load_parts()) named.insert(r["filename"].get<std::string>());
    for (const auto& e : fs::directory_iterator(parts_)) present.insert(e.path().filename().string());
    EXPECT_EQ(present, named) << what;

    // Turned on from there, it stays matched, and four turns (two mirrors) come back.
    const auto at_restart = outline_bounds(parts_ / now["filename"].get<std::string>());
    for (int i = 0; i < (c.rotate ? 4 : 2); ++i)
      ASSERT_EQ(post(c.rotate ? "rotate-part" : "mirror-part-horizontal", R"({"id": "p"})").first, 200) << what;
    expect_records_match_files(what + ", then turned on");
    const Json last = part_persistence::load_parts()[0];
    expect_near(outline_bounds(parts_ / last["filename"].get<std::string>()), at_restart, what);
    EXPECT_EQ(last["width"], now["width"]) << what;
  }
  // Four turns of an untouched part give its first coordinates back.
  fs::remove_all(active());
  parts_ = project_store::parts_dir();
  write(parts_ / "bracket.dxf", kBracket);
  part_persistence::save_parts(std::nullopt, Json::array({part("p", "bracket.dxf", 80, 50)}));
  const auto first = outline_bounds(parts_ / "bracket.dxf");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(rotate("p").first, 200);
  expect_near(outline_bounds(parts_ / part_persistence::load_parts()[0]["filename"].get<std::string>()), first, "four turns");
}

// A journal that a project file brought, naming files outside the parts folder, removes
// nothing there.
TEST_F(TurnKills, AJournalNeverReachesOutsideThePartsFolder) {
  write(dir_ / "outside.dxf", kBracket);
  write(parts_ / "bracket.dxf", kBracket);
  part_persistence::save_parts(std::nullopt, Json::array({part("p", "bracket.dxf", 80, 50)}));
  // From the parts folder, "../../outside.dxf" climbs to the test's own folder, where the file
  // exists. The third journal uses an absolute path, has no id and gives a number as the old name,
  // so recovery must also cope with fields of the wrong type.
  for (const Json& j : {Json{{"id", "p"}, {"file", "../../outside.dxf"}, {"old", "bracket.dxf"}},
                        Json{{"id", "p"}, {"file", "bracket.dxf"}, {"old", "../../outside.dxf"}},
                        Json{{"file", (dir_ / "outside.dxf").string()}, {"old", 3}}}) {
    write(active() / "part_turn.json", j.dump());
    EXPECT_NE(views::NestApiView::recover_interrupted_turn(), "") << j;
    EXPECT_TRUE(fs::exists(dir_ / "outside.dxf")) << j;
    // The record still names bracket.dxf, so it must stay although two of the journals list it as
    // the new or the old file.
    EXPECT_TRUE(fs::exists(parts_ / "bracket.dxf")) << j;
    // A journal that could not be followed is removed all the same, so it is not met again at the
    // next start.
    EXPECT_FALSE(fs::exists(active() / "part_turn.json"));
  }
}
