// Adding detected sheets to the part list: sizes, names, modes, the stored files and records.
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "views/NestApiView/sheet_autodetect/autodetect_fakes.h"

using namespace sheet_autodetect;
using autodetect_fakes::TempStorage;

namespace {

// A 60 x 40 mm rectangle whose viewBox starts at (5, 6), not at zero. Tests compare the stored
// file and the preview with this text byte for byte, so it has to be in the form that the add
// operation leaves unchanged.
const std::string kOutline =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<svg baseProfile=\"full\" height=\"40.0mm\" "
    "version=\"1.1\" viewBox=\"5.0,6.0,60.0,40.0\" width=\"60.0mm\" "
    "xmlns=\"http://www.w3.org/2000/svg\" xmlns:ev=\"http://www.w3.org/2001/xml-events\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><defs /><polygon fill=\"none\" "
    "points=\"5.0,6.0 65.0,6.0 65.0,46.0 5.0,46.0\" stroke=\"#111111\" stroke-width=\"0.2\" /></svg>";

// Plays the project's part store: load_parts hands out `parts`, save_parts keeps the list it was
// given in `saved`. `saved` is null until the first save, which lets a test tell "never saved"
// from "saved an empty list".
struct Project {
  TempStorage t;
  Json saved = nullptr;
  Json parts = Json::array();
  int uuids = 0;
  // The callbacks capture `this`, so the Project must outlive the services it returns. What is not
  // replaced here stays as default_add_services set it.
  AddServices svc() {
    AddServices s = default_add_services();
    s.upload_dir = t.path / "parts";
    s.load_parts = [this] { return parts; };
    s.save_parts = [this](const Json& p) { saved = p; };
    return s;
  }
  size_t files() const {
    size_t n = 0;
    // directory_iterator throws on a missing folder, so a folder that was never created has to be
    // counted as zero files.
    if (fs::exists(t.path / "parts"))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path / "parts")) ++n;
    return n;
  }
};

}  // namespace

// Five sheets go in and four parts come out: the first has blank markup and is dropped. The other
// four take their size in turn from source_viewbox, from bbox_mm, and twice from the outline
// itself, once because the box is unusable and once because there is none.
TEST(AutodetectAdd, SizesNamesModesAndRecords) {
  Project p;
  p.parts = Json::array({Json{{"id", "old"}}});
  const Json body = Json::parse(R"({"offcut_mode": " LASER_BED ", "sheets": [
      {"svg_content": "   "},
      {"svg_content": "SVG", "source_viewbox": {"x": 10, "y": 20, "w": 300, "h": 200},
       "bed_reference": {"k": 1}},
      {"svg_content": "SVG", "source_viewbox": {"x": "left"}, "bbox_mm": [5, 5, 105, 55],
       "offcut_mode": "individual", "name": "  Offcut A  "},
      {"svg_content": "SVG", "bbox_mm": [10, 20, 5, 60], "offcut_mode": "weird"},
      {"svg_content": "SVG"}]})");
  Json b = body;
  // The outline holds quotes and a line break, so it is put in after parsing instead of being
  // escaped inside the JSON text. The blanks and the newline around it have to be trimmed off
  // again.
  for (auto& s : b["sheets"])
    if (s["svg_content"] == "SVG") s["svg_content"] = "  " + kOutline + "\n";
  const Reply r = sheet_autodetect_add(b, p.svc());
  ASSERT_EQ(r.status, 200);
  const Json& added = r.body["parts"];
  ASSERT_EQ(added.size(), 4u);
  // The dropped blank sheet still uses up number 1, since default names count positions in the
  // request.
  EXPECT_EQ(added[0]["name"], "Detected Sheet 2");
  EXPECT_EQ(added[0]["width"], 300.0);
  EXPECT_EQ(added[0]["height"], 200.0);
  EXPECT_EQ(json_text::dumps(added[0]["source_viewbox"]), R"({"x": 10.0, "y": 20.0, "w": 300.0, "h": 200.0})");
  // The request's " LASER_BED " is trimmed, put in lower case and used for sheets that name no
  // mode of their own.
  EXPECT_EQ(added[0]["offcut_mode"], "laser_bed");
  EXPECT_EQ(added[0]["bed_reference"], (Json{{"k", 1}}));
  EXPECT_EQ(added[1]["name"], "Offcut A");
  // An x of "left" makes the viewbox unreadable, so bbox_mm [5, 5, 105, 55] takes over: 105 - 5 =
  // 100 wide and 55 - 5 = 50 high.
  EXPECT_EQ(json_text::dumps(added[1]["source_viewbox"]), R"({"x": 5.0, "y": 5.0, "w": 100.0, "h": 50.0})");
  EXPECT_EQ(added[1]["width"], 100.0);
  EXPECT_EQ(added[1]["offcut_mode"], "individual");
  // A box without width measures from the file's viewBox.
  EXPECT_EQ(json_text::dumps(added[2]["source_viewbox"]), R"({"x": 10.0, "y": 20.0, "w": 0.0, "h": 40.0})");
  // The box runs from x 10 to x 5; that negative width is reported as 0, while the height is 60 -
  // 20 = 40. The part then takes the outline's 60 x 40.
  EXPECT_EQ(added[2]["width"], 60.0);
  EXPECT_EQ(added[2]["height"], 40.0);
  // The unknown mode "weird" gives way to the request's mode and is no error.
  EXPECT_EQ(added[2]["offcut_mode"], "laser_bed");
  EXPECT_EQ(added[3]["name"], "Detected Sheet 5");
  EXPECT_TRUE(added[3]["source_viewbox"].is_null());
  EXPECT_EQ(added[3]["fit_width"], 60.0);
  EXPECT_EQ(added[3]["subpart_count"], 1);

  // Comparing vectors fixes the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : added[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "filename", "width", "height", "fit_width",
                                            "fit_height", "subpart_count", "quantity", "is_sheet",
                                            "offcut_mode", "bed_reference", "source_viewbox", "status",
                                            "svg_preview", "issues"}));
  EXPECT_EQ(added[0]["svg_preview"], kOutline);  // trimmed, and clean markup passes unchanged
  EXPECT_NE(added[0]["filename"], added[1]["filename"]);
  EXPECT_NE(added[0]["id"], added[1]["id"]);
  EXPECT_EQ(added[0]["filename"].get<std::string>().size(), 25u);
  EXPECT_EQ(autodetect_fakes::read_file(p.t.path / "parts" / added[0]["filename"].get<std::string>()), kOutline);
  // The project's own part stays in front and the four new ones follow it.
  ASSERT_EQ(p.saved.size(), 5u);
  EXPECT_EQ(p.saved[0]["id"], "old");
  // The markup and the issue list belong to the reply only and are kept out of the saved record.
  EXPECT_FALSE(p.saved[1].contains("svg_preview"));
  EXPECT_FALSE(p.saved[1].contains("issues"));
  EXPECT_EQ(p.saved[1]["quantity"], 1);
  EXPECT_EQ(p.saved[1]["is_sheet"], true);
}

// A whole element and a single attribute have to disappear, while the rect that carried the
// attribute stays; removing too much fails the test just as removing too little does.
TEST(AutodetectAdd, StoredSvgIsSanitised) {
  Project p;
  const std::string bad = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">"
                          "<script>alert(1)</script><rect width=\"10\" height=\"10\" onclick=\"x()\"/></svg>";
  const Reply r = sheet_autodetect_add(Json{{"sheets", {Json{{"svg_content", bad}}}}}, p.svc());
  ASSERT_EQ(r.status, 200);
  const std::string stored = r.body["parts"][0]["svg_preview"];
  EXPECT_EQ(stored.find("script"), std::string::npos);
  EXPECT_EQ(stored.find("onclick"), std::string::npos);
  EXPECT_NE(stored.find("<rect"), std::string::npos);
}

TEST(AutodetectAdd, BadRequestsLeaveNoFile) {
  Project p;
  // An empty list, an object in place of the list, a missing key and a null body all count as "no
  // sheets" and get the same reply.
  for (const char* body : {R"({"sheets": []})", R"({"sheets": {}})", R"({})", "null"}) {
    const Reply r = sheet_autodetect_add(Json::parse(body), p.svc());
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, (Json{{"error", "No sheets provided."}}));
  }
  // A later element that is not an object, or whose name is not text, fails the request
  // before any file is written.
  for (const Json& second : {Json(5), Json{{"svg_content", kOutline}, {"name", 7}}}) {
    // The first sheet is valid on purpose: if sheets were checked and written one at a time, its
    // file would already be on disk when the second one fails.
    EXPECT_ANY_THROW(sheet_autodetect_add(Json{{"sheets", {Json{{"svg_content", kOutline}}, second}}}, p.svc()));
    EXPECT_EQ(p.files(), 0u);
    EXPECT_TRUE(p.saved.is_null());
  }
  // A sheet whose outline cannot be measured is left out, its file removed.
  auto svc = p.svc();
  // The size is measured from the stored file, so this fake can recognise the sheet by reading it
  // back. Throwing here makes the sheet fail after its file was written, which is the case that
  // needs a removal.
  svc.get_largest_subpart_size = [](const fs::path& f) -> std::tuple<double, double, int64_t> {
    if (autodetect_fakes::read_file(f).find("broken") != std::string::npos) throw std::runtime_error("bad");
    return {1.0, 1.0, 1};
  };
  const Reply r = sheet_autodetect_add(
      Json{{"sheets", {Json{{"svg_content", "<svg id=\"broken\"/>"}}, Json{{"svg_content", kOutline}}}}}, svc);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["parts"].size(), 1u);
  EXPECT_EQ(r.body["parts"][0]["name"], "Detected Sheet 2");
  EXPECT_EQ(p.files(), 1u);
}

TEST(AutodetectAdd, UnreadableOutlinesAreLeftOutWithTheirReason) {
  // Markup that does not parse (or is no SVG) cannot be measured; the fallback would store a
  // 100 x 100 mm sheet of an empty drawing.
  Project p;
  const Reply r = sheet_autodetect_add(
      Json{{"sheets", {Json{{"svg_content", "<svg><notclosed"}, {"name", "bad"}},
                       Json{{"svg_content", "<html><body/></html>"}},
                       Json{{"svg_content", kOutline}, {"name", "good"}}}}},
      p.svc());
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["parts"].size(), 1u);
  EXPECT_EQ(r.body["parts"][0]["name"], "good");
  // A skipped sheet is reported under its own name or, without one, under the default name of its
  // position, here the second.
  ASSERT_EQ(r.body["skipped"].size(), 2u);
  EXPECT_EQ(r.body["skipped"][0]["name"], "bad");
  EXPECT_NE(r.body["skipped"][0]["reason"].get<std::string>().find("not well-formed"), std::string::npos);
  EXPECT_EQ(r.body["skipped"][1]["name"], "Detected Sheet 2");
  EXPECT_EQ(r.body["skipped"][1]["reason"], "The outline is not an SVG document.");
  // One file and one record remain and belong to the same sheet, so a skipped outline leaves
  // neither.
  EXPECT_EQ(p.files(), 1u);
  ASSERT_EQ(p.saved.size(), 1u);
  EXPECT_EQ(p.saved[0]["name"], "good");
}
