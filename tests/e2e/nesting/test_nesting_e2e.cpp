// The nesting API against the running program: G-code generation with its header lines,
// background jobs, saved sheets and results, downloads.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/e2e.h"
#include "support/wait.h"
#include "support/gcode_checker.h"
#include "utils/gcode_generator/sheet/sheet_job.h"

using Json = nlohmann::ordered_json;

namespace {

// A 300 by 200 sheet with its outline, one engraved line and one closed shape to cut. The header
// lines expected in the tests below follow from these sizes.
const std::string kEngraveCut =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 300 200\" width=\"300mm\" height=\"200mm\">"
    "<rect class=\"sheet-outline\" x=\"0\" y=\"0\" width=\"300\" height=\"200\" fill=\"none\" stroke=\"#000\"/>"
    "<path class=\"engrave\" d=\"M20 20 L80 20\" fill=\"none\" stroke=\"#f00\"/>"
    "<path d=\"M10 10 L110 10 L110 90 L10 90 Z\" fill=\"none\" stroke=\"#000\"/></svg>";

// Splits at each line feed and keeps empty pieces, so "a\n" gives "a" and "". The loop runs while
// start is at most the size, which gives an empty text one empty line; the first element can
// therefore be read without a check.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The program without its header lines and without the dated comment line.
std::vector<std::string> body_lines(const std::string& gcode) {
  std::vector<std::string> out;
  // The date would make two runs of the same sheet differ. It is recognised by "Generated "
  // anywhere in the line, the header lines by their prefix at the start.
  for (auto& l : lines_of(gcode))
    if (l.rfind("; TAVOLIN_", 0) != 0 && l.find("Generated ") == std::string::npos) out.push_back(l);
  return out;
}

// All tests of the suite share one server and its storage, so saved sheets and results outlast the
// test that made them. A test that saves sheets has to delete them again, or the default names
// expected elsewhere change.
class NestingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new e2e::Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A wrong status is recorded but does not stop the test, and the body is still parsed, so an
  // answer that is not JSON throws here. An expected refusal is passed in as its status.
  static Json post(const std::string& path, const Json& body, long status = 200) {
    e2e::Reply r = server_->post_json(path, body.dump());
    EXPECT_EQ(r.status, status) << path << ": " << r.body.substr(0, 300);
    return Json::parse(r.body);
  }
  static Json get(const std::string& path, long status = 200) {
    e2e::Reply r = server_->get(path);
    EXPECT_EQ(r.status, status) << path << ": " << r.body.substr(0, 300);
    return Json::parse(r.body);
  }
  // Asks for the status every 10 ms for up to two minutes. The state is checked once more
  // afterwards, because the wait may also end by running out of time; then the failure is recorded
  // and null returned, so the caller's own checks fail too.
  static Json wait_final(const std::string& id) {
    auto ended = [](const Json& s) {
      const std::string st = s["status"];
      return st == "completed" || st == "failed" || st == "cancelled";
    };
    Json s = testkit::eventually([&] { return get("/api/gcode-job/" + id + "/status"); }, ended,
                                 std::chrono::seconds(120), std::chrono::milliseconds(10));
    if (ended(s)) return s;
    ADD_FAILURE() << "job " << id << " never ended";
    return Json();
  }
  static e2e::Server* server_;
};
e2e::Server* NestingE2E::server_ = nullptr;

}  // namespace

// Needs a project without saved nesting sheets: the request carries no sheet_meta, and saved names
// would replace "Sheet 1".
TEST_F(NestingE2E, EngraveAndCutSheet) {
  Json r = post("/api/gcode", Json{{"sheets", Json::array({kEngraveCut})}});
  ASSERT_EQ(r["sheets"].size(), 1u);
  const Json& s = r["sheets"][0];
  EXPECT_EQ(s["name"], "Sheet 1");
  std::string gcode = s["gcode"];
  std::vector<std::string> lines = lines_of(gcode);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=300.0 H=200.0");
  // Without a bed reference the anchor is the lower left corner of the sheet. SVG's y axis points
  // down, so that is y = 0 + 200.
  EXPECT_EQ(lines[1], "; TAVOLIN_ORIGIN_ANCHOR X=0.0 Y=200.0");
  EXPECT_EQ(lines[2], "; TAVOLIN_SHEET_SHAPE POINTS=0.0,0.0|300.0,0.0|300.0,200.0|0.0,200.0");
  EXPECT_TRUE(gcode_check::check_program(gcode).empty());
  // Below the header the program is the sheet job's own, with the machine defaults merged.
  Json settings = {{"machine_type", "laser"},       {"machine_max_feed_mm_min", 8000.0},
                   {"machine_max_laser_power_s", 1000.0}, {"rotary_axis", "Y"},
                   {"rotary_mode", "chuck"},        {"rotary_dir_invert", false},
                   {"rotary_steps_per_rev", 3200.0}, {"rotary_linear_steps_mm", 80.0},
                   {"rotary_roller_diameter_mm", 20.0}, {"origin_mode", "viewbox"}};
  // Runs the generator inside the test with settings that must equal the defaults the server
  // merges in. If a default changes there, it has to change in this list as well.
  auto direct = gcode_generator::GCodeGenerator::generate_sheet(kEngraveCut, settings, 0);
  EXPECT_EQ(body_lines(gcode), body_lines(direct.gcode));
  // The toolpath is compared whole, as nothing in it is expected to differ between two runs.
  EXPECT_EQ(s["toolpath_svg"], direct.toolpath_svg);
  // The result is saved in the project.
  Json saved = get("/api/gcode-result");
  EXPECT_EQ(saved["sheets"], r["sheets"]);
}

TEST_F(NestingE2E, LaserBedSheetWithOriginAndAxes) {
  // The source viewbox deliberately differs in position from the sheet's own, which starts at 0,
  // 0. The boundary line must show 100 and 50, and the anchor must be the given origin instead of
  // a corner.
  Json meta = Json::array({Json{{"name", "Offcut"},
                                {"offcut_mode", "laser_bed"},
                                {"source_viewbox", {{"x", 100}, {"y", 50}, {"w", 300}, {"h", 200}}},
                                {"bed_reference",
                                 {{"origin_mm", {12.5, 398.75}}, {"x_axis_unit", {1, 0}}, {"y_axis_unit", {0, -1}}}}}});
  Json r = post("/api/gcode", Json{{"sheets", Json::array({kEngraveCut})}, {"sheet_meta", meta}});
  ASSERT_EQ(r["sheets"].size(), 1u);
  // In laser bed mode the fixed title takes the place of the given name "Offcut".
  EXPECT_EQ(r["sheets"][0]["name"], "Laser-bed combined setup");
  std::vector<std::string> lines = lines_of(r["sheets"][0]["gcode"]);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "; TAVOLIN_SHEET_BOUNDARY X=100.0 Y=50.0 W=300.0 H=200.0");
  EXPECT_EQ(lines[1], "; TAVOLIN_ORIGIN_ANCHOR X=12.5 Y=398.75");
  EXPECT_EQ(lines[2], "; TAVOLIN_AXIS_BASIS XUX=1.0 XUY=0.0 YUX=0.0 YUY=-1.0");
  // Here the axis line takes the third place and no shape line follows, so the fourth line already
  // belongs to the program.
  EXPECT_NE(lines[3].rfind("; TAVOLIN_", 0), 0u);
  EXPECT_TRUE(gcode_check::check_program(r["sheets"][0]["gcode"].get<std::string>()).empty());
}

TEST_F(NestingE2E, EmptySheetAndBadPathData) {
  // One bad sheet does not fail the request: the answer is still 200, and each sheet carries its
  // own error. The second path ends in an L without coordinates. The metadata is matched by
  // position, null standing for none, and " Lid " is trimmed.
  Json r = post("/api/gcode", Json{{"sheets", Json::array({"", "<svg viewBox=\"0 0 10 10\"><path d=\"M0 0 L\"/></svg>"})},
                                   {"sheet_meta", Json::array({nullptr, Json{{"name", " Lid "}}})}});
  ASSERT_EQ(r["sheets"].size(), 2u);
  EXPECT_EQ(r["sheets"][0], (Json{{"error", "Empty sheet SVG"}, {"gcode", ""}, {"toolpath_svg", ""}}));
  const Json& bad = r["sheets"][1];
  EXPECT_EQ(bad["name"], "Lid");
  EXPECT_EQ(bad["gcode"], "");
  EXPECT_EQ(bad["error"], "Expected number in path");
  EXPECT_EQ(post("/api/gcode", Json::object(), 400), (Json{{"error", "No sheets provided"}}));
}

TEST_F(NestingE2E, BackgroundJobCompletesAndAnotherIsCancelled) {
  Json started = post("/api/gcode-job/start", Json{{"sheets", Json::array({kEngraveCut, kEngraveCut})}});
  EXPECT_EQ(started["ok"], true);
  std::string id = started["job_id"];
  Json done = wait_final(id);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result_count"], 2);
  EXPECT_EQ(done["progress_pct"], 100.0);
  Json result = get("/api/gcode-job/" + id + "/result");
  ASSERT_EQ(result["sheets"].size(), 2u);
  // Looks at the second sheet, since each one must begin with header lines of its own.
  EXPECT_EQ(lines_of(result["sheets"][1]["gcode"])[0], "; TAVOLIN_SHEET_BOUNDARY X=0.0 Y=0.0 W=300.0 H=200.0");

  // Many dense sheets keep the second job busy long enough to cancel it on the way.
  std::string dense = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 600 400\">";
  // 40 columns by 10 rows of circles, 14 apart with radius 5. The centres reach from 10 to 556
  // across and from 10 to 136 down, so the circles neither touch nor leave the 600 by 400 sheet.
  for (int i = 0; i < 400; ++i)
    dense += "<circle cx=\"" + std::to_string(10 + (i % 40) * 14) + "\" cy=\"" + std::to_string(10 + (i / 40) * 14) +
             "\" r=\"5\" fill=\"none\" stroke=\"#000\"/>";
  dense += "</svg>";
  Json many = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back(dense);
  Json big = post("/api/gcode-job/start", Json{{"sheets", many}});
  std::string big_id = big["job_id"];
  // Waits until the job is past 10 percent, so that the cancel meets a worker in the middle of its
  // sheets and not one that has yet to start.
  testkit::wait_for([&] { return get("/api/gcode-job/" + big_id + "/status")["progress_pct"].get<double>() > 10.0; },
                    std::chrono::seconds(60), std::chrono::milliseconds(5));
  Json c = post("/api/gcode-job/" + big_id + "/cancel", Json::object());
  // The cancel request only asks the worker to stop and answers at once; "cancelled" is reached
  // later, which is why the final state is waited for below.
  EXPECT_EQ(c["status"], "cancelling");
  EXPECT_EQ(c["cancel_requested"], true);
  // The loop keeps answering while the worker runs.
  EXPECT_EQ(server_->get("/health").status, 200);
  Json end = wait_final(big_id);
  EXPECT_EQ(end["status"], "cancelled");
  EXPECT_EQ(end["message"], "Cancelled");
  // A cancelled job is still known, so its result is refused with 409 and not reported as missing.
  EXPECT_EQ(get("/api/gcode-job/" + big_id + "/result", 409)["error"], "Job was cancelled");
  // The cancelled job saved nothing: the project keeps the first job's sheets.
  EXPECT_EQ(get("/api/gcode-result")["sheets"], result["sheets"]);
  e2e::Reply upper = server_->get("/api/gcode-job/ABC/status");
  EXPECT_EQ(upper.status, 404);
}

TEST_F(NestingE2E, NestingSheetsAndResultsReadBack) {
  // The blank second sheet is not stored, hence the count of 1. The metadata list may be shorter
  // than the list of sheets.
  Json saved = post("/api/nesting-sheets", Json{{"sheets", Json::array({kEngraveCut, "  "})},
                                                {"sheet_meta", Json::array({Json{{"name", "Plate"}, {"offcut_mode", "individual"}}})}});
  EXPECT_EQ(saved, (Json{{"ok", true}, {"count", 1}}));
  Json got = get("/api/nesting-sheets");
  ASSERT_EQ(got["sheets"].size(), 1u);
  EXPECT_EQ(got["sheets"][0]["name"], "Plate");
  // The stored SVG comes back under the name toolpath_svg, unchanged.
  EXPECT_EQ(got["sheets"][0]["toolpath_svg"], kEngraveCut);
  // Without sheet_meta the endpoint takes the names from the saved nesting result.
  Json r = post("/api/gcode", Json{{"sheets", Json::array({kEngraveCut})}});
  EXPECT_EQ(r["sheets"][0]["name"], "Plate");
  // Fields left out are filled in on saving: an empty toolpath and the name "Sheet 1". The flag
  // sent as 0 must come back as false, which the comparison tells apart from the number.
  Json set = post("/api/gcode-result", Json{{"sheets", Json::array({Json{{"gcode", "G0 X1\n"}, {"_autoEngrave", 0}}})}});
  EXPECT_EQ(set["count"], 1);
  EXPECT_EQ(get("/api/gcode-result")["sheets"][0],
            (Json{{"gcode", "G0 X1\n"}, {"toolpath_svg", ""}, {"name", "Sheet 1"}, {"_autoEngrave", false}}));
  EXPECT_EQ(server_->request("DELETE", "/api/gcode-result", "", {}).status, 200);
  EXPECT_EQ(get("/api/gcode-result")["sheets"], Json::array());
  // Without this, the name "Plate" would stay in the shared project and be given to sheets that
  // other tests send without metadata.
  EXPECT_EQ(server_->request("DELETE", "/api/nesting-sheets", "", {}).status, 200);
  EXPECT_EQ(get("/api/nesting-sheets")["sheets"], Json::array());
}

TEST_F(NestingE2E, Downloads) {
  e2e::Reply svg = server_->post_json("/api/download-svg", Json{{"sheets", Json::array({kEngraveCut})}}.dump());
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.body, kEngraveCut);
  EXPECT_EQ(svg.header("content-type"), "image/svg+xml");
  EXPECT_EQ(svg.header("content-disposition"), "attachment; filename=\"Nesting_Sheet.svg\"");
  // With a single sheet this route answers with the DXF itself instead of an archive.
  e2e::Reply dxf = server_->post_json("/api/download-zip", Json{{"sheets", Json::array({kEngraveCut})}}.dump());
  EXPECT_EQ(dxf.status, 200);
  EXPECT_EQ(dxf.header("content-type"), "application/dxf");
  EXPECT_NE(dxf.body.find("LWPOLYLINE"), std::string::npos);
  // The quote is taken out of the requested name, as it would end the quoted file name in the
  // header early. The cleaned name also serves for the entries, numbered from 1.
  e2e::Reply zip = server_->post_json(
      "/api/download-zip", Json{{"sheets", Json::array({kEngraveCut, kEngraveCut})}, {"filename", "Plate\"x"}}.dump());
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("content-type"), "application/zip");
  EXPECT_EQ(zip.header("content-disposition"), "attachment; filename=\"Platex.zip\"");
  zip_error_t err;
  // The 0 leaves the memory with the caller: libzip reads straight from zip.body, which must
  // therefore live until the archive is closed.
  zip_source_t* src = zip_source_buffer_create(zip.body.data(), zip.body.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 2);
  EXPECT_STREQ(zip_get_name(za, 0, 0), "Platex_1.dxf");
  EXPECT_STREQ(zip_get_name(za, 1, 0), "Platex_2.dxf");
  // Closing also releases the source, which the archive took over when it was opened.
  zip_close(za);
  e2e::Reply none = server_->post_json("/api/download-zip", "{}");
  EXPECT_EQ(none.status, 400);
}
