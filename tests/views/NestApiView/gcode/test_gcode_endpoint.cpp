// The G-code endpoint run directly: machine keys, hydration, naming, laser-bed combination,
// progress and cancellation through the thread's hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json_text.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/gcode/gcode_jobs.h"

using namespace views::NestApiView;
namespace fs = std::filesystem;

namespace {

const std::string kSheet =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 100\" width=\"200mm\" height=\"100mm\">"
    "<rect class=\"sheet-outline\" x=\"0\" y=\"0\" width=\"200\" height=\"100\" fill=\"none\" stroke=\"#000\"/>"
    "<path d=\"M10 10 L60 10 L60 60 L10 60 Z\" fill=\"none\" stroke=\"#000\"/></svg>";

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tv-nest-gcode-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    _gcode_runtime_clear();
    fs::remove_all(dir_);
  }
  void write_settings(const Json& j) { std::ofstream(dir_ / "settings.json") << j.dump(); }
  fs::path dir_;
};

TEST_F(Endpoint, NoSheets) {
  for (Json body : {Json(nullptr), Json::object(), Json{{"sheets", Json::array()}}}) {
    GcodeReply r = generate_gcode(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (Json{{"error", "No sheets provided"}}));
  }
  EXPECT_FALSE(fs::exists(project_store::parts_dir() / "gcode_result.json"));
}

TEST_F(Endpoint, PerSheetEntriesNamesAndSave) {
  std::vector<std::pair<double, std::string>> reports;
  _gcode_runtime_set([&](double p, const std::string& m) { reports.emplace_back(p, m); }, {});
  Json body = {{"sheets", Json::array({kSheet, "", "<svg><path d=\"M0 0 L\"/></svg"})},
               {"sheet_meta", Json::array({Json{{"name", "  Lid "}}})}};
  GcodeReply r = generate_gcode(body);
  ASSERT_EQ(r.status, 200);
  const Json& sheets = r.body["sheets"];
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[0]["name"], "Lid");
  std::string gcode = sheets[0]["gcode"];
  // With a meta entry the sheet's own outline is not consulted: the boundary is its viewBox.
  EXPECT_EQ(gcode.rfind("; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=200.0 H=100.0\n; TAVOLIN_ORIGIN_ANCHOR X=0.0 Y=100.0\n; ",
                        0),
            0u)
      << gcode.substr(0, 300);
  EXPECT_FALSE(sheets[0]["toolpath_svg"].get<std::string>().empty());
  EXPECT_EQ(sheets[1], (Json{{"error", "Empty sheet SVG"}, {"gcode", ""}, {"toolpath_svg", ""}}));
  EXPECT_TRUE(sheets[2].contains("error"));
  EXPECT_EQ(sheets[2]["name"], "Sheet 3");
  EXPECT_EQ(sheets[2]["gcode"], "");
  EXPECT_EQ(part_persistence::load_gcode_result(project_store::parts_dir().string()), sheets);
  // Fixed steps, one "Processed" per non-empty sheet, 95 and 100 last.
  ASSERT_GE(reports.size(), 6u);
  EXPECT_EQ(reports[0], (std::pair<double, std::string>{1, "Preparing generation"}));
  EXPECT_EQ(reports[1], (std::pair<double, std::string>{5, "Loading generator"}));
  EXPECT_EQ(reports[2], (std::pair<double, std::string>{10, "Generating sheet 1/3"}));
  int processed = 0;
  for (const auto& [p, m] : reports) processed += m.rfind("Processed sheet", 0) == 0;
  EXPECT_EQ(processed, 2);
  EXPECT_EQ(reports[reports.size() - 2], (std::pair<double, std::string>{95, "Saving generated sheets"}));
  EXPECT_EQ(reports.back(), (std::pair<double, std::string>{100, "Done"}));
  for (const auto& [p, m] : reports) {
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 100);
  }
}

TEST_F(Endpoint, MachineKeysFromProfile) {
  write_settings(Json{{"machines_settings",
                       {{"active_machine_id", "nope"},
                        {"machines", Json::array({Json{{"id", "m1"}, {"name", "R"}, {"machine_type", " Router "},
                                                       {"max_feed_mm_min", 3000}, {"max_power_s", 255}}})}}}});
  GcodeReply r = generate_gcode(Json{{"sheets", Json::array({kSheet})}, {"settings", {{"machine_max_feed_mm_min", 500}}}});
  ASSERT_EQ(r.status, 200);
  // A router program has no laser power words.
  std::string gcode = r.body["sheets"][0].value("gcode", "");
  EXPECT_EQ(gcode.find(" S255"), std::string::npos) << r.body.dump().substr(0, 400);
}

TEST_F(Endpoint, HydratesMetaFromSavedNestingResult) {
  part_persistence::save_nesting_result(Json::array({kSheet}), Json::array({Json{{"name", "Saved"}}}));
  GcodeReply r = generate_gcode(Json{{"sheets", Json::array({kSheet, kSheet})}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["sheets"][0]["name"], "Saved");
  EXPECT_EQ(r.body["sheets"][1]["name"], "Sheet 2");
  // Without meta entries the generated outline gives the shape line.
  GcodeReply plain = generate_gcode(Json{{"sheets", Json::array({kSheet})}, {"sheet_meta", Json::array({5})}});
  std::string gcode = plain.body["sheets"][0]["gcode"];
  EXPECT_EQ(gcode.rfind("; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=200.0 H=100.0\n; TAVOLIN_ORIGIN_ANCHOR X=0.0 Y=100.0\n"
                        "; TAVOLIN_SHEET_SHAPE POINTS=0.0,0.0|200.0,0.0|200.0,100.0|0.0,100.0\n; ",
                        0),
            0u)
      << gcode.substr(0, 300);
}

TEST_F(Endpoint, LaserBedCombinesSheets) {
  Json meta = Json::array(
      {Json{{"offcut_mode", " Laser_Bed "},
            {"source_viewbox", {{"x", 100}, {"y", 50}, {"w", 200}, {"h", 100}}},
            {"bed_reference", {{"origin_mm", {5, 300}}, {"x_axis_unit", {1, 0}}, {"y_axis_unit", {0, -1}}}},
            {"source_outline_shapes",
             Json::array({Json{{"points", Json::array({Json{{"x", 100}, {"y", 50}}, Json{{"x", 300}, {"y", 50}},
                                                       Json{{"x", 300}, {"y", 150}}})}}})}},
       Json{{"offcut_mode", "individual"}}});
  GcodeReply r = generate_gcode(Json{{"sheets", Json::array({kSheet, kSheet})}, {"sheet_meta", meta}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["sheets"].size(), 1u);
  const Json& s = r.body["sheets"][0];
  EXPECT_EQ(s["name"], "Laser-bed combined setup");
  std::string gcode = s["gcode"];
  EXPECT_EQ(gcode.rfind("; TAVOLIN_SHEET_BOUNDARY X=100.0 Y=50.0 W=200.0 H=100.0\n"
                        "; TAVOLIN_ORIGIN_ANCHOR X=5.0 Y=300.0\n"
                        "; TAVOLIN_AXIS_BASIS XUX=1.0 XUY=0.0 YUX=0.0 YUY=-1.0\n"
                        "; TAVOLIN_SHEET_SHAPE POINTS=100.0,50.0|300.0,50.0|300.0,150.0\n",
                        0),
            0u)
      << gcode.substr(0, 400);
}

TEST_F(Endpoint, CancelCheckEndsTheRun) {
  int calls = 0;
  _gcode_runtime_set({}, [&] { return ++calls >= 3; });
  try {
    generate_gcode(Json{{"sheets", Json::array({kSheet, kSheet})}});
    FAIL() << "not cancelled";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GCODE_JOB_CANCELLED");
  }
  EXPECT_FALSE(fs::exists(project_store::parts_dir() / "gcode_result.json"));
}

// The client leaving mid-run ends the run where it is: the per-sheet path and the laser-bed
// path alike end with the stop, never with a reply whose sheets say "error", never with a
// fallback to more work, and nothing is saved.
TEST_F(Endpoint, StopEndsTheRunAndSavesNothing) {
  const Json laser_bed = Json::array({Json{{"offcut_mode", "laser_bed"}}});
  struct Case {
    Json body;
    std::string stop_at;  // a report of the generator
  };
  const std::vector<Case> cases = {
      {Json{{"sheets", Json::array({kSheet, kSheet, kSheet})}}, "Sheet 2/3: Preparing contour order"},
      {Json{{"sheets", Json::array({kSheet, kSheet})}, {"sheet_meta", laser_bed}}, "Combined sheet: Parsing SVG geometry"},
  };
  for (const Case& c : cases) {
    cancel::Source client;
    std::vector<std::string> reports;
    _gcode_runtime_set([&](double, const std::string& m) {
      reports.push_back(m);
      if (m == c.stop_at) client.request_stop();
    });
    EXPECT_THROW(generate_gcode(c.body, true, client.token()), cancel::Stopped) << c.stop_at;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), c.stop_at);
    EXPECT_FALSE(fs::exists(project_store::parts_dir() / "gcode_result.json"));
  }
}

TEST(Hooks, UnsetThreadDoesNothing) {
  EXPECT_NO_THROW(_gcode_runtime_progress(50));
  EXPECT_FALSE(_gcode_runtime_cancelled());
  _gcode_runtime_set([](double, const std::string&) { throw std::runtime_error("x"); },
                     [] () -> bool { throw std::runtime_error("y"); });
  EXPECT_NO_THROW(_gcode_runtime_progress(1, "m"));
  EXPECT_NO_THROW(_gcode_runtime_raise_if_cancelled());
  _gcode_runtime_set({}, [] { return true; });
  EXPECT_THROW(_gcode_runtime_raise_if_cancelled(), std::runtime_error);
  _gcode_runtime_clear();
  EXPECT_FALSE(_gcode_runtime_cancelled());
}

}  // namespace

// A raster design whose placement cannot be read is left out of the program, and the sheet's
// entry says so, naming the part.
// Slots narrower than the router's tool are left out of the program, each named.
TEST_F(Endpoint, ContoursTheRouterToolDoesNotFitAreWarnings) {
  std::string sheet =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 100\" width=\"200mm\" height=\"100mm\">"
      "<path d=\"M10 10 H190 V90 H10 Z\"/><path d=\"M20 20 h5 v40 h-5 Z\"/>";
  for (int i = 0; i < 10; ++i)
    sheet += "<path d=\"M" + std::to_string(40 + 10 * i) + " 20 h1.5 v20 h-1.5 Z\"/>";
  sheet += "</svg>";
  const Json settings = {{"machine_type", "router"}, {"router_tool_diameter", 3}, {"material_thickness", 6}};
  GcodeReply r = generate_gcode(Json{{"sheets", Json::array({sheet})}, {"settings", settings}});
  ASSERT_EQ(r.status, 200);
  const Json& entry = r.body["sheets"][0];
  ASSERT_FALSE(entry.contains("error")) << entry.dump();
  ASSERT_EQ(entry["warnings"].size(), 10u) << entry.dump();
  EXPECT_EQ(entry["warnings"][0],
            "Contour 3 (1.5 x 20.0 mm at X 40.75, Y 30.0) was not cut: the 3.0 mm tool does not fit in it.");
  EXPECT_EQ(entry["warnings"][9],
            "Contour 12 (1.5 x 20.0 mm at X 130.75, Y 30.0) was not cut: the 3.0 mm tool does not fit in it.");
  // The 5 mm slot is cut: the plate and it are the program's two contours.
  const std::string gcode = entry["gcode"];
  EXPECT_NE(gcode.find("; ==== Contour 2/2"), std::string::npos);
  EXPECT_EQ(gcode.find("; ==== Contour 3/"), std::string::npos);
}

// Parts closer together than the router's tool are cut and named.
TEST_F(Endpoint, PartsTooCloseForTheRouterToolAreWarnings) {
  const std::string sheet =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 100\" width=\"200mm\" height=\"100mm\">"
      "<path d=\"M10 10 H50 V50 H10 Z\"/><path d=\"M52 10 H90 V50 H52 Z\"/></svg>";
  const Json settings = {{"machine_type", "router"}, {"router_tool_diameter", 3}, {"material_thickness", 6}};
  GcodeReply r = generate_gcode(Json{{"sheets", Json::array({sheet})}, {"settings", settings}});
  ASSERT_EQ(r.status, 200);
  const Json& entry = r.body["sheets"][0];
  ASSERT_EQ(entry["warnings"].size(), 1u) << entry.dump();
  EXPECT_EQ(entry["warnings"][0],
            "The parts of contour 1 (40.0 x 40.0 mm at X 30.0, Y 30.0) and contour 2 (38.0 x 40.0 mm at X 71.0, "
            "Y 30.0) lie too close together for the 3.0 mm tool: its cut between them reaches into a part.");
  EXPECT_NE(std::string(entry["gcode"]).find("; ==== Contour 2/2"), std::string::npos);
}

TEST_F(Endpoint, SkippedRasterDesignsAreWarnings) {
  part_persistence::save_parts(std::nullopt, Json::array({Json{{"id", "p1"}, {"name", "Lid"}}}));
  const std::string png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAAC0lEQVR4nGNgAAEAAAYAAf6MZ8gAAAAASUVORK5CYII=";
  const Json design = {{"data_url", png}, {"width_mm", 4}, {"height_mm", 4}, {"line_spacing", 1}};
  Json logo = design;
  logo["name"] = "logo";
  const std::string sheet =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 100\">"
      "<g data-part-id=\"p1\" transform=\"translate(20,30)\"><path d=\"M0 0 H30 V20 H0 Z\"/></g>"
      "<g data-part-id=\"p2\" transform=\"rotate(5)\"><path d=\"M100 10 H130 V30 H100 Z\"/></g>"
      "<g data-part-id=\"p3\" transform=\"translate(150 30)\"><path d=\"M0 0 H30 V20 H0 Z\"/></g></svg>";
  Json body = {{"sheets", Json::array({sheet})},
               {"raster_map", {{"p1", logo}, {"p2", design}, {"p3", design}}}};
  GcodeReply r = generate_gcode(body);
  ASSERT_EQ(r.status, 200);
  const Json& entry = r.body["sheets"][0];
  ASSERT_FALSE(entry.contains("error")) << entry.dump();
  EXPECT_NE(entry["gcode"].get<std::string>().find("; RASTER SKIPPED (p1): placement error"), std::string::npos);
  EXPECT_NE(entry["gcode"].get<std::string>().find("; Raster: p3"), std::string::npos);
  EXPECT_EQ(entry["warnings"],
            Json::array({"Raster design \"logo\" of part \"Lid\" was not engraved: its placement (transform "
                         "\"translate(20,30)\") cannot be read.",
                         "A raster design of part p2 was not engraved: its placement (transform \"rotate(5)\") "
                         "cannot be read."}));
  // A sheet without skips keeps the three keys of a generated entry.
  GcodeReply plain = generate_gcode(Json{{"sheets", Json::array({kSheet})}});
  EXPECT_FALSE(plain.body["sheets"][0].contains("warnings"));
}

namespace {

// A sheet as the nest page saves it: its outline, then placed copies of parts.
std::string nested_sheet(const std::string& copies, int w = 300, int h = 200) {
  const std::string W = std::to_string(w), H = std::to_string(h);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + W + " " + H + "\" width=\"" + W + "mm\" height=\"" +
         H + "mm\"><path class=\"sheet-outline\" data-sheet-outline=\"1\" d=\"M 0 0 L " + W + " 0 L " + W + " " + H +
         " L 0 " + H + " Z\" fill=\"none\" stroke=\"#64748b\"/>" + copies + "</svg>";
}
// The plate of a part file 60 x 40 mm with its engraved label 5 mm left of its outline, placed
// at (x, y) with its outline's corner there.
std::string labelled_copy(double x, double y) {
  return "<g class=\"part-group\" data-part-id=\"p1\" transform=\"translate(" + std::to_string(x) + " " +
         std::to_string(y) + ") rotate(0)\"><g transform=\"translate(-20 0)\">"
         "<path class=\"op-outer\" d=\"M 20 0 L 60 0 L 60 40 L 20 40 Z\" fill-rule=\"evenodd\" data-layer=\"0\"/>"
         "<path class=\"engrave-layer\" d=\"M 0 20 L 15 20\" fill=\"none\" data-layer=\"ENGRAVE\"/></g></g>";
}

}  // namespace

// Every burning move outside the sheet is named in the sheet's warnings with the place it
// burns, whichever tool burns it; moves on the sheet and a rotary object's turns are not.
TEST_F(Endpoint, BurnsOutsideTheSheetAreWarnings) {
  const Json laser = Json::object();
  GcodeReply r = generate_gcode(Json{{"sheets", Json::array({nested_sheet(labelled_copy(1, 1))})}, {"settings", laser}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body["sheets"][0]["gcode"].get<std::string>().find("X-19 Y179"), std::string::npos);
  EXPECT_EQ(r.body["sheets"][0]["warnings"],
            Json::array({"1 burning move (15.0 x 0.0 mm at X -11.5, Y 21.0) lies outside the sheet: it burns past its "
                         "edge."}));
  // the same copy placed with its label on the sheet
  GcodeReply on = generate_gcode(Json{{"sheets", Json::array({nested_sheet(labelled_copy(21, 1))})}});
  EXPECT_FALSE(on.body["sheets"][0].contains("warnings")) << on.body["sheets"][0].dump().substr(0, 300);

  // a router cuts a copy 30 mm left of the sheet
  const Json router = {{"machine_type", "router"}, {"router_tool_diameter", 3}, {"material_thickness", 6}};
  const std::string beside = "<path d=\"M -40 10 H -10 V 40 H -40 Z\"/><path d=\"M 40 10 H 70 V 40 H 40 Z\"/>";
  GcodeReply cut = generate_gcode(Json{{"sheets", Json::array({nested_sheet(beside)})}, {"settings", router}});
  const Json& w = cut.body["sheets"][0]["warnings"];
  ASSERT_EQ(w.size(), 1u) << cut.body["sheets"][0].dump().substr(0, 300);
  EXPECT_THAT(w[0].get<std::string>(),
              testing::MatchesRegex("[0-9]+ cutting moves \\(3[0-9.]+ x 3[0-9.]+ mm at X -2[0-9.]+, Y 2[0-9.]+\\) lie outside the "
                                    "sheet: they cut past its edge\\."));

  // rotary about Y: an engraving far along the turning axis burns on the object; one past
  // the sheet's width along X does not
  const Json rotary = {{"machine_type", "rotary"}, {"rotary_axis", "Y"}, {"rotary_object_diameter", 20}};
  const std::string long_mark = "<path class=\"engrave-layer\" d=\"M 10 10 L 10 180 L 40 -90\" fill=\"none\"/>";
  GcodeReply turned = generate_gcode(
      Json{{"sheets", Json::array({nested_sheet(long_mark, 100, 50)})}, {"settings", rotary}});
  EXPECT_FALSE(turned.body["sheets"][0].contains("warnings")) << turned.body["sheets"][0].dump().substr(0, 300);
  const std::string wide_mark = "<path class=\"engrave-layer\" d=\"M 90 10 L 130 20\" fill=\"none\"/>";
  GcodeReply wide = generate_gcode(
      Json{{"sheets", Json::array({nested_sheet(wide_mark, 100, 50)})}, {"settings", rotary}});
  ASSERT_TRUE(wide.body["sheets"][0].contains("warnings")) << wide.body["sheets"][0].dump().substr(0, 300);
  // out along the line and back: the part past x 100
  EXPECT_EQ(wide.body["sheets"][0]["warnings"],
            Json::array({"2 burning moves (30.0 x 7.5 mm at X 115.0, Y 16.25) lie outside the sheet: they burn past "
                         "its edge."}));
}

// A program with no burning (or cutting) move says so first among its warnings, on every
// machine type; one that burns carries neither.
TEST_F(Endpoint, ProgramsThatBurnNothingSaySo) {
  const std::string plain_part = "<path d=\"M 40 10 H 70 V 40 H 40 Z\"/>";
  const std::string engraved = plain_part + "<path class=\"engrave-layer\" d=\"M 45 20 L 60 20\" fill=\"none\"/>";
  const Json laser = Json::object(), no_power = {{"laser_power", 0}, {"engrave_power", 0}};
  const Json rotary = {{"machine_type", "rotary"}, {"rotary_object_diameter", 50}};
  const Json router = {{"machine_type", "router"}, {"router_tool_diameter", 3}, {"material_thickness", 6}};
  const char* burns_nothing = "Nothing to cut or engrave: no move of this program burns.";
  const char* engraves_nothing = "Nothing to engrave: no move of this program burns. A rotary program burns only the "
                                 "designs and engrave lines of the parts, not their outlines.";
  struct Row {
    Json settings;
    std::string copies;
    const char* warning;  // null: the program burns
  } rows[] = {
      {laser, plain_part, nullptr},         {laser, "", burns_nothing},
      {no_power, engraved, burns_nothing},  {rotary, plain_part, engraves_nothing},
      {rotary, engraved, nullptr},          {router, plain_part, nullptr},
      {router, "", "Nothing to cut: no move of this program cuts into the material."},
  };
  for (const Row& row : rows) {
    GcodeReply r = generate_gcode(Json{{"sheets", Json::array({nested_sheet(row.copies)})}, {"settings", row.settings}});
    ASSERT_EQ(r.status, 200);
    const Json& entry = r.body["sheets"][0];
    ASSERT_FALSE(entry.contains("error")) << entry.dump().substr(0, 300);
    EXPECT_FALSE(entry["gcode"].get<std::string>().empty());
    if (!row.warning) {
      EXPECT_FALSE(entry.contains("warnings")) << row.settings.dump() << entry.dump().substr(0, 300);
      EXPECT_FALSE(entry.contains("nothing_to_run"));
      continue;
    }
    EXPECT_EQ(entry.value("warnings", Json()), Json::array({row.warning})) << row.settings.dump() << " " << row.copies;
    EXPECT_EQ(entry.value("nothing_to_run", Json()), true);
  }
}

// A picture that overhangs its part at the sheet's edge: the rows' overscan stops at the edge
// (the sheet's corner is the machine's origin, so no move goes below X 0) and the sheet's
// warnings say the overscan was shortened; with room for it nothing is said.
TEST_F(Endpoint, RasterOverscanShortenedAtTheSheetsEdgeIsSaid) {
  const std::string png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAAAAABX3VL4AAAAC0lEQVR4nGNgAAEAAAYAAf6MZ8gAAAAASUVORK5CYII=";
  const Json design = {{"data_url", png}, {"width_mm", 40}, {"height_mm", 20}, {"offset_x", -5}, {"line_spacing", 0.5}};
  auto copy = [](int x) {
    return "<g class=\"part-group\" data-part-id=\"p1\" data-rotation=\"0\" transform=\"translate(" + std::to_string(x) +
           " 30)\"><path d=\"M0 0 H30 V20 H0 Z\"/></g>";
  };
  for (int x : {2, 60}) {
    GcodeReply r = generate_gcode(Json{{"sheets", Json::array({nested_sheet(copy(x))})}, {"raster_map", {{"p1", design}}}});
    ASSERT_EQ(r.status, 200);
    const Json& entry = r.body["sheets"][0];
    const std::string gcode = entry["gcode"];
    const size_t from = gcode.find("; --- RASTER PASS ---");
    ASSERT_NE(from, std::string::npos);
    const std::string raster = gcode.substr(from, gcode.find("; --- Contour") - from);
    EXPECT_EQ(raster.find("X-"), std::string::npos) << raster.substr(0, 600);
    if (x == 60) {
      EXPECT_FALSE(entry.contains("warnings")) << entry.value("warnings", Json()).dump();
      continue;
    }
    ASSERT_EQ(entry.value("warnings", Json()).size(), 1u) << entry.dump().substr(0, 300);
    EXPECT_THAT(entry["warnings"][0].get<std::string>(),
                testing::MatchesRegex("The raster overscan stops at the sheet's edge on [0-9]+ rows, shorter than set: "
                                      "the burns there may start and end less evenly\\."));
  }
}
