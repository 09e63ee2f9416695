// The part list routes against the running program, on a project whose part list, files
// and maps the test writes: field edits and deletion, attachments, duplication, the quarter
// turn with its designs, mirroring refusals, splitting and the parts library.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>
#include <tuple>

#include "e2e/import/import_fixture.h"

using namespace dxf_fixture;

namespace {

// Adds to ImportE2E shortcuts for the project's files on disk and for requests to the program. The
// tests below write parts.json and the maps straight into the active folder, call a route, then
// compare the reply and the files left behind, so a change to the stored format shows up here as
// well as a change to a reply.
class PartListE2E : public ImportE2E {
 protected:
  static fs::path active() { return storage() / "active"; }
  static Json read_json(const fs::path& p) { return Json::parse(read(p)); }
  static void write_json(const fs::path& p, const Json& v) { write(p, v.dump(2)); }
  // Sizes are taken as Json, so a test can store an integer or a fraction as it needs. The name
  // equals the file name unless a test overwrites it.
  static Json part(const std::string& id, const std::string& file, Json width = 100, Json height = 50) {
    return Json{{"id", id}, {"name", file}, {"filename", file}, {"width", width}, {"height", height}, {"quantity", 1}};
  }
  // Posts a body and returns status and parsed reply. A reply that is not JSON becomes null
  // instead of throwing, so a test can still check the status alone, as with the 500 for a
  // quantity of "2.5". Expected pairs are written with 200L because the status is a long.
  static std::pair<long, Json> call(const std::string& path, const Json& body) {
    e2e::Reply r = server_->post_json(path, body.dump());
    Json j = nullptr;
    try {
      j = Json::parse(r.body);
    } catch (...) {
    }
    return {r.status, j};
  }
  // A wrong status is recorded but does not stop the test, since a function that returns a value
  // cannot use ASSERT. The body is parsed either way, so a reply that is not JSON throws here.
  static Json get(const std::string& path, long status = 200) {
    e2e::Reply r = server_->get(path);
    EXPECT_EQ(r.status, status) << path << ": " << r.body.substr(0, 400);
    return Json::parse(r.body);
  }
};

// The viewBox gives the same 100 x 50 that part() records by default, so the file and its record
// agree.
const char* const kPlate = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 50\"><rect width=\"100\" height=\"50\"/></svg>";

}  // namespace

TEST_F(PartListE2E, FieldEditsConvertRefuseAndDeletionKeepsFilesAndMaps) {
  write(parts_dir() / "a.svg", kPlate);
  // The id p2 is there twice on purpose: an edit must change only its first record, while deletion
  // must take both.
  write_json(active() / "parts.json", Json::array({part("p1", "a.svg"), part("p2", "a.svg"), part("p2", "a.svg")}));
  // The map entry and the nesting result are planted for the end of the test, where the result
  // must be gone and the map entry must still be there.
  write_json(active() / "raster_map.json", Json{{"p1", Json::array({{{"data_url", "x"}}})}});
  write(active() / "nesting" / "last_results.json", "{}");

  // Each row must give exactly this status and reply. An empty id, the id 0 and a null value count
  // as missing, and a width must come out finite: "nan" is refused, and so is "1e400", which is
  // beyond the range of a double.
  const struct {
    const char* route;
    Json body;
    long status;
    Json reply;
  } refusals[] = {
      {"/api/update-part-qty", Json::object(), 400, {{"error", "Missing ID or quantity"}}},
      {"/api/update-part-qty", {{"id", ""}, {"quantity", 3}}, 400, {{"error", "Missing ID or quantity"}}},
      {"/api/update-part-grain-lock", {{"id", "p1"}}, 400, {{"error", "Missing id or grain_locked"}}},
      {"/api/update-part-sheet", {{"id", "p1"}, {"is_sheet", nullptr}}, 400, {{"error", "Missing id or is_sheet"}}},
      {"/api/update-part-sheet", {{"id", "nope"}, {"is_sheet", 1}}, 404, {{"error", "Part not found"}}},
      {"/api/update-part-scale", {{"id", "p1"}}, 400, {{"error", "Missing id or target_width"}}},
      {"/api/update-part-scale", {{"id", "p1"}, {"target_width", "wide"}}, 400, {{"error", "Invalid target_width"}}},
      {"/api/update-part-scale", {{"id", "p1"}, {"target_width", "nan"}}, 400, {{"error", "Invalid target_width"}}},
      {"/api/update-part-scale", {{"id", "p1"}, {"target_width", "1e400"}}, 400, {{"error", "Invalid target_width"}}},
      {"/api/update-part-scale", {{"id", "nope"}, {"target_width", 5}}, 404, {{"error", "Part not found"}}},
      {"/api/delete-part", {{"id", 0}}, 400, {{"error", "No part ID provided"}}},
  };
  // The raw text is kept, not the parsed list, so even a rewrite with the same content but another
  // layout would be noticed.
  const std::string untouched = read(active() / "parts.json");
  for (const auto& c : refusals) EXPECT_EQ(call(c.route, c.body), std::make_pair(c.status, c.reply)) << c.route << " " << c.body;
  EXPECT_EQ(read(active() / "parts.json"), untouched);
  // a quantity that cannot be converted fails the request and leaves the list as it was
  EXPECT_EQ(call("/api/update-part-qty", {{"id", "p1"}, {"quantity", "2.5"}}).first, 500);
  EXPECT_EQ(read(active() / "parts.json"), untouched);

  const Json ok = {{"success", true}};
  // Blanks around a number given as text are accepted.
  EXPECT_EQ(call("/api/update-part-qty", {{"id", "p1"}, {"quantity", " 3 "}}), std::make_pair(200L, ok));
  EXPECT_EQ(parts_json()[0]["quantity"], 3);
  // A fractional number is cut, not rounded: 2.9 becomes 2. The text "2.5" above fails instead.
  EXPECT_EQ(call("/api/update-part-qty", {{"id", "p2"}, {"quantity", 2.9}}), std::make_pair(200L, ok));
  EXPECT_EQ(parts_json()[1]["quantity"], 2);
  EXPECT_EQ(parts_json()[2]["quantity"], 1);  // only the first record of an id
  // The value is judged by being non-empty, so the text "false" is stored as true.
  EXPECT_EQ(call("/api/update-part-grain-lock", {{"id", "p1"}, {"grain_locked", "false"}}), std::make_pair(200L, ok));
  EXPECT_EQ(parts_json()[0]["grain_locked"], true);
  EXPECT_EQ(call("/api/update-part-sheet", {{"id", "p1"}, {"is_sheet", 1}}),
            std::make_pair(200L, Json{{"success", true}, {"id", "p1"}, {"is_sheet", true}}));
  // The width arrives as text and is answered as a number.
  EXPECT_EQ(call("/api/update-part-scale", {{"id", "p1"}, {"target_width", "150"}}),
            std::make_pair(200L, Json{{"success", true}, {"id", "p1"}, {"target_width", 150.0}}));
  // Looked up in the raw text because parsed JSON compares 150 and 150.0 as equal, and the file
  // must hold the fractional form.
  EXPECT_EQ(read(active() / "parts.json").find("\"target_width\": 150.0") != std::string::npos, true);

  EXPECT_EQ(call("/api/delete-part", {{"id", "p2"}}), std::make_pair(200L, ok));  // both records of the id
  ASSERT_EQ(parts_json().size(), 1u);
  // The word "all" in place of an id empties the list; the file then holds an empty array and is
  // not removed.
  EXPECT_EQ(call("/api/delete-part", {{"id", "all"}}), std::make_pair(200L, ok));
  EXPECT_EQ(parts_json(), Json::array());
  EXPECT_FALSE(fs::exists(active() / "nesting" / "last_results.json"));
  EXPECT_TRUE(fs::exists(parts_dir() / "a.svg"));
  // Deleting the parts leaves their map entries and part files alone, even when no record uses
  // them any more. The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(read_json(active() / "raster_map.json"), (Json{{"p1", Json::array({{{"data_url", "x"}}})}}));
}

TEST_F(PartListE2E, AttachmentsDuplicateAndTheRotationExample) {
  write(parts_dir() / "plate.svg", kPlate);
  // A file that exists but can be neither turned nor mirrored, unlike missing.svg in the list
  // below, which is never written.
  write(parts_dir() / "flat.svg", "<svg width=\"10\" height=\"10\"><rect/></svg>");
  Json plate = part("p1", "plate.svg");
  plate["name"] = "Plate";
  // Twice the file's width of 100, so the part is shown at scale 2; the rotation must keep that
  // scale.
  plate["target_width"] = 200;
  write_json(active() / "parts.json", Json::array({plate, part("flat", "flat.svg"), part("gone", "missing.svg")}));

  const Json design = {{"width_mm", 20}, {"height_mm", 10}, {"offset_x", 5}, {"offset_y", 0}, {"rotation", 0}};
  EXPECT_EQ(call("/api/update-part-raster", {{"filename", "plate.svg"}, {"part_id", "p1"}, {"rasters", {{{"data_url", "old"}}}}}).first,
            200);
  EXPECT_EQ(call("/api/update-part-raster", {{"filename", "plate.svg"}, {"part_id", "p1"}, {"rasters", Json::array({design})}}).first,
            200);  // replaces
  EXPECT_EQ(call("/api/update-part-vector", {{"filename", "plate.svg"}, {"part_id", "p1"}, {"vectors", design}}).first, 200);
  EXPECT_EQ(call("/api/update-part-text", {{"filename", "plate.svg"}, {"part_id", "p1"}, {"texts", {{{"text", "A"}}}}}).first, 200);
  // Sending an empty list takes the part's entry out of the map, so text_map ends as an empty
  // object and not as p1 with an empty list.
  EXPECT_EQ(call("/api/update-part-text", {{"filename", "plate.svg"}, {"part_id", "p1"}, {"texts", Json::array()}}).first, 200);
  Json maps = get("/api/part-attachments");
  EXPECT_EQ(maps["raster_map"], (Json{{"p1", Json::array({design})}}));
  EXPECT_EQ(maps["vector_map"], (Json{{"p1", Json::array({design})}}));  // one object is stored as a list
  EXPECT_EQ(maps["text_map"], Json::object());

  // The copy gets its own id and its own entries in the maps but names the same file as its
  // source, which is what the rotation below puts to the test.
  auto [dstatus, dup] = call("/api/duplicate-part", {{"id", "p1"}});
  ASSERT_EQ(dstatus, 200) << dup;
  const std::string dup_id = dup["part"]["id"].get<std::string>();
  EXPECT_EQ(dup["part"]["name"], "Plate (copy)");
  EXPECT_EQ(dup["rasters"], Json::array({design}));
  Json list = parts_json();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1]["id"], dup_id);  // right after its source
  EXPECT_EQ(list[1]["filename"], "plate.svg");
  EXPECT_EQ(read_json(active() / "raster_map.json")[dup_id], Json::array({design}));

  // the rotation example; the duplicate keeps the file as it was
  auto [status, r] = call("/api/rotate-part", {{"id", "p1"}});
  ASSERT_EQ(status, 200) << r;
  EXPECT_EQ(r["width"], 50);
  EXPECT_EQ(r["height"], 100);
  // The scale of 2 is kept: the new width is 50, so the target width goes from 200 to 100.
  EXPECT_EQ(r["target_width"], 100.0);
  // Offsets are in the file's own size, not the scaled one, and belong to the design's box before
  // its rotation. The design is 20 x 10 at (5, 0), so its centre is (15, 5). A quarter turn of the
  // 50 high plate takes that to (50 - 5, 15) = (45, 15), and taking off half the box, (10, 5),
  // gives (35, 10).
  EXPECT_EQ(r["raster"][0]["offset_x"], 35.0);
  EXPECT_EQ(r["raster"][0]["offset_y"], 10.0);
  EXPECT_EQ(r["raster"][0]["rotation"], 90);
  EXPECT_EQ(r["vector"][0]["offset_x"], 35.0);
  list = parts_json();
  // The turned part must name another file: the duplicate still names plate.svg, which has to stay
  // byte for byte the same.
  EXPECT_NE(list[0]["filename"], "plate.svg");
  EXPECT_EQ(list[1]["filename"], "plate.svg");
  EXPECT_EQ(read(parts_dir() / "plate.svg"), kPlate);
  EXPECT_EQ(read_json(active() / "raster_map.json")[dup_id], Json::array({design}));
  // Three more turns complete the circle. The centre goes from (45, 15) to (85, 45), (5, 85) and
  // back to (15, 5), with the plate's height alternating between 100 and 50, so everything must
  // return to its start and the rotation to 0, not 360.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call("/api/rotate-part", {{"id", "p1"}}).first, 200);
  list = parts_json();
  EXPECT_EQ(list[0]["width"], 100);
  EXPECT_EQ(list[0]["height"], 50);
  EXPECT_NEAR(list[0]["target_width"].get<double>(), 200.0, 1e-9);
  Json back = read_json(active() / "raster_map.json")["p1"][0];
  EXPECT_NEAR(back["offset_x"].get<double>(), 5.0, 1e-9);
  EXPECT_NEAR(back["offset_y"].get<double>(), 0.0, 1e-9);
  EXPECT_EQ(back["rotation"], 0);

  // p1 has lost its text but still holds a raster and a vector design, which is enough to refuse
  // it. The id is Json so that a row can send null.
  const struct {
    Json id;
    long status;
    std::string error;
  } mirrors[] = {{"p1", 400, "Mirror is allowed only for parts without attached engraves."},
                 {"nope", 404, "Part not found"},
                 {"gone", 404, "Source file not found"},
                 {"flat", 400, "Part file cannot be mirrored."},
                 {nullptr, 400, "Missing id"}};
  const std::string before = read(active() / "parts.json");
  for (const auto& m : mirrors)
    EXPECT_EQ(call("/api/mirror-part-horizontal", {{"id", m.id}}), std::make_pair(m.status, Json{{"error", m.error}})) << m.id;
  EXPECT_EQ(call("/api/rotate-part", {{"id", "flat"}}), std::make_pair(400L, Json{{"error", "Part file cannot be rotated."}}));
  EXPECT_EQ(read(active() / "parts.json"), before);
}

TEST_F(PartListE2E, SplitOfADxfPlateWithHoleAndIslandBesideASecondOutline) {
  // inches: a 4 x 2 plate with a hole high in it, an island in the hole, a 1 x 1 square beside
  write(parts_dir() / "plate.dxf",
        drawing({rect(0, 0, 4, 2), rect(0.5, 1, 2, 0.75), rect(1, 1.25, 0.5, 0.25), rect(5, 0, 1, 1)}, 1));
  // A valid plate outside the parts folder. The record "out" names it by climbing up with
  // "../../", and the split must answer that there is no such file.
  write(storage() / "outside.dxf", read(parts_dir() / "plate.dxf"));
  Json src = part("src", "plate.dxf");
  src["name"] = "Plate";
  // A split is refused unless the record counts more than one subpart; "a" has no count and gets
  // that refusal below.
  src["subpart_count"] = 2;
  src["quantity"] = 3;
  Json out = part("out", "../../outside.dxf");
  out["subpart_count"] = 2;
  write_json(active() / "parts.json", Json::array({part("a", "a.svg"), src, out}));
  // The empty entry of "a" must survive the split while those of "src" go. No vector map is
  // written, to see that the split creates one.
  write_json(active() / "raster_map.json", Json{{"src", Json::array({{{"data_url", "x"}}})}, {"a", Json::array()}});
  write_json(active() / "text_map.json", Json{{"src", Json::array({{{"text", "A"}}})}});

  EXPECT_EQ(call("/api/split-part", {{"id", "out"}}),
            std::make_pair(404L, Json{{"error", "Source file not found in session storage"}}));
  EXPECT_EQ(call("/api/split-part", {{"id", "a"}}), std::make_pair(400L, Json{{"error", "Part has no subparts to split"}}));
  auto [status, r] = call("/api/split-part", {{"id", "src"}});
  ASSERT_EQ(status, 200) << r;
  EXPECT_EQ(r["removed_part_id"], "src");
  ASSERT_EQ(r["parts"].size(), 2u);
  Json list = parts_json();
  // Three records less the source plus two pieces. The pieces take the source's place, so "a"
  // stays first and "out" last.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], "a");
  EXPECT_EQ(list[3]["id"], "out");
  // Inches become millimetres: 4 x 2 gives 101.6 x 50.8, and the 1 x 1 square 25.4 x 25.4. The
  // island in the hole stays with the plate and is classed as a hole too, which is why there are
  // two pieces and not three.
  const struct {
    double w, h;
    std::vector<std::string> classes;
  } want[] = {{101.6, 50.8, {"op-outer", "op-hole", "op-hole"}}, {25.4, 25.4, {"op-outer"}}};
  for (size_t i = 0; i < 2; ++i) {
    const Json& s = list[i + 1];
    EXPECT_EQ(s["name"], "Plate - part " + std::to_string(i + 1));
    EXPECT_EQ(s["id"], r["parts"][i]["id"]);
    // Each piece takes over the full quantity of the source; it is not shared out between them.
    EXPECT_EQ(s["quantity"], 3);
    EXPECT_EQ(s["subpart_count"], 1);
    EXPECT_FALSE(s.contains("svg_preview"));
    EXPECT_EQ(r["parts"][i]["issues"], Json::array());
    EXPECT_NEAR(s["width"].get<double>(), want[i].w, 1e-9);
    EXPECT_NEAR(s["height"].get<double>(), want[i].h, 1e-9);
    const std::string file = s["filename"].get<std::string>();
    // The random-looking tail is six hexadecimal digits, so only the shape of the name can be
    // checked.
    EXPECT_TRUE(std::regex_match(file, std::regex("plate_part_" + std::to_string(i + 1) + "_[0-9a-f]{6}\\.svg"))) << file;
    const std::string text = read(parts_dir() / file);
    char head[200];
    std::snprintf(head, sizeof head,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.4fmm\" "
                  "height=\"%.4fmm\" viewBox=\"0 0 %.4f %.4f\">\n",
                  want[i].w, want[i].h, want[i].w, want[i].h);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix:
    // the declaration and a size in millimetres with four decimals, the viewBox repeating the same
    // numbers.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 200);
    std::vector<std::string> classes;
    // The path data may hold only M, L and Z commands with numbers. A path with a curve or another
    // attribute order would not match and would be missing from the classes compared below.
    static const std::regex line(R"re(\n  <path d="M [-0-9. LZ]+" class="(op-outer|op-hole)" fill="none" stroke="black" stroke-width="0.2"/>)re");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) classes.push_back((*it)[1]);
    EXPECT_EQ(classes, want[i].classes);
    // Seven characters are the line break and the closing tag, so nothing may follow the tag, not
    // even a line break.
    EXPECT_EQ(text.substr(text.size() - 7), "\n</svg>");
  }
  // the square sits in its own file at the origin, y flipped into SVG order
  const std::string square = read(parts_dir() / list[2]["filename"].get<std::string>());
  for (const char* corner : {"0.0000 0.0000", "25.4000 0.0000", "25.4000 25.4000", "0.0000 25.4000"})
    EXPECT_NE(square.find(corner), std::string::npos) << corner;
  EXPECT_EQ(read_json(active() / "raster_map.json"), (Json{{"a", Json::array()}}));
  EXPECT_EQ(read_json(active() / "vector_map.json"), Json::object());  // written though it was absent
  EXPECT_EQ(read_json(active() / "text_map.json"), Json::object());
  // The split leaves the source file in place even though its record is gone.
  EXPECT_TRUE(fs::exists(parts_dir() / "plate.dxf"));
}

TEST_F(PartListE2E, LibraryThroughTheSettingsPage) {
  // What the program answers before a library has been set up: no sources, with subfolders scanned
  // by default.
  EXPECT_EQ(get("/api/library/sources"),
            (Json{{"success", true}, {"sources", Json::array()}, {"active_source", ""}, {"scan_subdirectories", true}}));
  EXPECT_EQ(get("/api/library/browse", 400), (Json{{"error", "Library source not configured."}}));

  const fs::path lib = server_->root() / "library";
  // The "_x3" in the name is read as a quantity of three, and the subfolder is reached only
  // because subfolders are scanned.
  write(lib / "sub" / "panel_x3.dxf", drawing({rect(0, 0, 30, 20)}));
  write(lib / "notes.txt", "no part");
  // The picture is 120 wide and 60 high, with a black block 96 wide in it. The two widths differ
  // so that the traced size shows which was measured: 96 px give 25.4 mm, the whole picture would
  // give 31.75 mm.
  cv::Mat img(60, 120, CV_8UC3, cv::Scalar(255, 255, 255));
  img(cv::Rect(10, 10, 96, 40)).setTo(cv::Scalar(0, 0, 0));
  ASSERT_TRUE(cv::imwrite((lib / "logo.png").string(), img));
  // A day back, so that a copy keeping the file's time can be told from one stamped when it was
  // made.
  const auto old_time = fs::last_write_time(lib / "sub" / "panel_x3.dxf") - std::chrono::hours(24);
  fs::last_write_time(lib / "sub" / "panel_x3.dxf", old_time);
  // With no active source named, the first one is expected to be reported as active. The second
  // points to a folder that does not exist.
  EXPECT_EQ(call("/api/settings/library", {{"sources", Json::array({{{"name", "Shop"}, {"path", lib.string()}},
                                                                    {{"name", "Old"}, {"path", (lib / "gone").string()}}})},
                                           {"active_source", ""},
                                           {"scan_subdirectories", true}})
                .first,
            200);
  Json sources = get("/api/library/sources");
  EXPECT_EQ(sources["active_source"], "Shop");
  EXPECT_EQ(sources["sources"][1]["exists"], false);
  // Source names are matched with their case, so "shop" does not find "Shop".
  EXPECT_EQ(get("/api/library/browse?source=shop", 400), (Json{{"error", "Library source not configured."}}));
  Json browse = get("/api/library/browse?source=Shop");
  // The drawing and the picture; notes.txt is not counted.
  EXPECT_EQ(browse["scan"]["file_count"], 2);
  // A missing folder is no failed request: the status is 200 and the scan carries a warning.
  EXPECT_EQ(get("/api/library/browse?source=Old")["scan"]["warnings"],
            Json::array({"Library path does not exist or is not a directory."}));

  EXPECT_EQ(call("/api/library/add-parts", {{"source", "Shop"}, {"items", Json::array()}}),
            std::make_pair(400L, Json{{"error", "No library items selected."}}));
  // Both slashes are accepted, so the first two items are one file. The last four each meet a
  // different refusal: a path climbing out, one with nothing left after the slash, a folder, and a
  // file with an unsupported extension.
  Json items = Json::array({{{"path", "sub\\panel_x3.dxf"}}, {{"path", "sub/panel_x3.dxf"}, {"quantity", 5}},
                            {{"path", "logo.png"}}, {{"path", "../library/../x.dxf"}}, {{"path", "/"}},
                            {{"path", "sub"}}, {{"path", "notes.txt"}}});
  auto [status, r] = call("/api/library/add-parts", {{"source", "Shop"}, {"items", items}});
  ASSERT_EQ(status, 200) << r;
  EXPECT_EQ(r["errors"], (Json::array({{{"path", "../library/../x.dxf"}, {"error", "Invalid part path."}},
                                       {{"path", "/"}, {"error", "Missing part path."}},
                                       {{"path", "sub"}, {"error", "Library part not found."}},
                                       {{"path", "notes.txt"}, {"error", "Unsupported part extension."}}})));
  // Bad items do not hold back the good ones: four errors and three added parts come in one reply
  // with status 200.
  ASSERT_EQ(r["added_parts"].size(), 3u);
  Json list = parts_json();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["quantity"], 3);  // from the name
  // A quantity sent with the item wins over the three in the file's name.
  EXPECT_EQ(list[1]["quantity"], 5);
  EXPECT_NE(list[0]["filename"], list[1]["filename"]);  // two copies of one file
  EXPECT_EQ(fs::last_write_time(parts_dir() / list[0]["filename"].get<std::string>()), old_time);
  // This drawing was made without a unit argument, so 30 stays 30, unlike the plate in inches of
  // the split test.
  EXPECT_DOUBLE_EQ(list[0]["width"].get<double>(), 30.0);
  // the bitmap is traced: the record names the trace, sized from its drawn pixels
  EXPECT_EQ(list[2]["name"], "logo.png");
  EXPECT_TRUE(std::regex_match(list[2]["filename"].get<std::string>(), std::regex("logo_[0-9a-f]{8}\\.svg")));
  EXPECT_EQ(list[2]["width"], 25.4);  // 96 px at 96 dpi
  EXPECT_TRUE(fs::exists(parts_dir() / (list[2]["filename"].get<std::string>() + ".meta.json")));
  // The record has exactly this many fields; adding or dropping one means changing this number.
  EXPECT_EQ(list[0].size(), 11u);
}

TEST_F(PartListE2E, RefusalsOfAttachmentsDuplicationAndSplitting) {
  write(parts_dir() / "one.svg", "<svg><polygon points=\"0,0 10,0 10,10\"/></svg>");
  // A single open line: a readable file with no closed outline in it, so the split finds nothing
  // to cut apart.
  write(parts_dir() / "lines.svg", "<svg><line x1=\"0\" y1=\"0\" x2=\"10\" y2=\"10\"/></svg>");
  // Text stands where a DXF group code, a number, is due, so parsing must fail.
  write(parts_dir() / "bad.dxf", "0\nSECTION\nnot a group code\n");
  Json list = Json::array();
  // Each record gets past the checks before its own. "single" stops at the count, "blank" at the
  // file name, "gone" at the missing file, "lines" and "bad" only at what is in the file.
  for (auto [id, file, count] : {std::tuple{"single", "one.svg", 1}, {"blank", " ", 2}, {"gone", "missing.dxf", 2},
                                 {"lines", "lines.svg", 2}, {"bad", "bad.dxf", 2}}) {
    Json p = part(id, file);
    p["subpart_count"] = count;
    list.push_back(p);
  }
  write_json(active() / "parts.json", list);
  const std::string before = read(active() / "parts.json");
  // Bodies are kept as text, not Json, so that broken JSON can be sent as well. A null body is
  // treated like one without an id, while an array is refused as not being an object.
  const struct {
    const char* route;
    std::string body;
    long status;
    std::string error;  // empty: not a JSON reply of the route
  } cases[] = {
      {"/api/update-part-raster", R"({"part_id": "single", "rasters": []})", 400, "Missing filename or part_id"},
      {"/api/update-part-vector", R"({"filename": "one.svg", "part_id": 0})", 400, "Missing filename or part_id"},
      {"/api/update-part-text", R"({"filename": "", "part_id": "single"})", 400, "Missing filename or part_id"},
      {"/api/update-part-raster", R"({"filename": "one.svg", "part_id": ["single"], "rasters": []})", 500, ""},
      {"/api/duplicate-part", "{}", 400, "No source part ID provided"},
      {"/api/duplicate-part", R"({"id": 1})", 404, "Source part not found"},
      {"/api/split-part", "null", 400, "No source part ID provided"},
      {"/api/split-part", R"({"id": "nope"})", 404, "Source part not found"},
      {"/api/split-part", R"({"id": "single"})", 400, "Part has no subparts to split"},
      {"/api/split-part", R"({"id": "blank"})", 400, "Missing source filename"},
      {"/api/split-part", R"({"id": "gone"})", 404, "Source file not found in session storage"},
      {"/api/split-part", R"({"id": "lines"})", 400, "No closed subparts found in source file"},
      {"/api/split-part", "{not json", 400, ""},
      {"/api/split-part", "[1]", 400, "the request body must be a JSON object"},
  };
  for (const auto& c : cases) {
    e2e::Reply r = server_->post_json(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << ": " << r.body;
    // Rows without an error text are checked by status alone; their body is not parsed.
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(r.body), (Json{{"error", c.error}})) << c.route << " " << c.body;
    }
  }
  // Kept out of the table because only the start of the message is fixed; the parser's own words
  // follow it.
  auto [status, bad] = call("/api/split-part", {{"id", "bad"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Failed to parse source: ", 0), 0u) << bad;
  EXPECT_EQ(read(active() / "parts.json"), before);
  // No refused request may even create a map file.
  EXPECT_FALSE(fs::exists(active() / "raster_map.json"));
}

// A packaged program looks for the text-engrave fonts beside itself, not in its working folder.
TEST(PartListPackagedE2E, FontsComeFromTheApplicationFolder) {
  // beside the build's binary: a hard link needs one file system
  const fs::path real = e2e::server_binary();
  // The process id keeps runs at the same time from sharing a folder.
  const fs::path app = real.parent_path().parent_path() / ("e2e-packaged-" + std::to_string(::getpid()));
  fs::remove_all(app);
  fs::create_directories(app / "bin" / "www" / "lib" / "fonts" / "text-engrave");
  std::error_code ec;
  fs::create_hard_link(real, app / "bin" / "tavolin-backend", ec);
  if (ec) fs::copy_file(real, app / "bin" / "tavolin-backend");
  const char* src = std::getenv("TV_SOURCE_DIR");
  // Links are enough here, and the clean-up at the end removes only the links, not the source
  // folders they lead to.
  for (const char* d : {"views", "static", "svgnest"})
    if (src && fs::exists(fs::path(src) / d)) fs::create_directory_symlink(fs::path(src) / d, app / "bin" / d);
  // The content is no real font: the listing is expected to take the family "Oswald" from the file
  // name.
  std::ofstream(app / "bin" / "www" / "lib" / "fonts" / "text-engrave" / "Oswald-Bold.ttf") << "font";

  const char* before = std::getenv("TV_BINARY_DIR");
  // Copied before the variable is changed, because setenv may invalidate the text that getenv
  // returned. The old pointer is later used only to tell whether the variable was set.
  const std::string saved = before ? before : "";
  ::setenv("TV_BINARY_DIR", app.c_str(), 1);
  Json fonts;
  {
    // The server lives in this inner block so that it is gone before the variable is restored and
    // its folder deleted.
    e2e::Options o;
    o.env["TAVOLIN_PACKAGED"] = "1";
    e2e::Server s(o);
    // the working folder holds a font the program must not list
    fs::create_directories(s.root() / "www" / "lib" / "fonts" / "text-engrave");
    // Another family name than in the application folder, so a listing from the wrong place shows
    // up as "Inter".
    std::ofstream(s.root() / "www" / "lib" / "fonts" / "text-engrave" / "Inter-Regular.ttf") << "font";
    e2e::Reply r = s.get("/api/text-engrave/fonts");
    EXPECT_EQ(r.status, 200) << r.body;
    fonts = Json::parse(r.body);
  }
  if (before) ::setenv("TV_BINARY_DIR", saved.c_str(), 1);
  else ::unsetenv("TV_BINARY_DIR");
  fs::remove_all(app);
  // Compared whole: one family, without its style, and the folder given as a relative path.
  EXPECT_EQ(fonts, (Json{{"success", true}, {"fonts", Json::array({"Oswald"})}, {"fonts_dir", "www/lib/fonts/text-engrave"}}));
}

// A stock install has one text-engrave family: Debian's JetBrains Mono, linked into the font
// folder by the build and served to the page that draws the texts.
TEST(FontsE2E, JetBrainsMonoOnAStockInstall) {
  const fs::path debian = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf";
  // Stops the test here, since asking for the size of a missing file below would throw.
  ASSERT_TRUE(fs::exists(debian)) << "scripts/install-deps.sh installs fonts-jetbrains-mono";
  e2e::Server s;
  const Json fonts = Json::parse(s.get("/api/text-engrave/fonts").body);
  // Looks for the family in the list instead of comparing the list, so other installed fonts do
  // not fail the test.
  EXPECT_NE(std::find(fonts["fonts"].begin(), fonts["fonts"].end(), Json("JetBrains Mono")), fonts["fonts"].end())
      << fonts.dump();
  for (const char* style : {"Regular", "Bold", "Italic", "BoldItalic"}) {
    const std::string name = std::string("JetBrainsMono-") + style + ".ttf";
    e2e::Reply r = s.get("/www/lib/fonts/text-engrave/" + name);
    EXPECT_EQ(r.status, 200) << name;
    // The size must equal that of Debian's file, which shows that the font itself is served and
    // not, say, the text of a link or an empty reply.
    EXPECT_EQ(r.body.size(), fs::file_size(debian.parent_path() / name)) << name;
  }
}
