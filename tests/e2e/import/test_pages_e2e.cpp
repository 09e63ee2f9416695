// The workflow pages and the nest hand-off against the running program.
#include <array>
#include <cmath>
#include <vector>

#include "e2e/import/import_fixture.h"

using namespace dxf_fixture;

namespace {

// Wraps markup in a fixed 10 by 10 SVG. The result depends only on the argument, so the input
// route test can call it again and compare the served body byte for byte.
std::string svg_doc(const std::string& inner) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\">" + inner + "</svg>";
}

}  // namespace

// Starts from a project without parts, then writes the project files straight into storage and
// reloads the page. Nothing is uploaded, so the page has to judge each record from the list, the
// maps and the files on disk.
TEST_F(ImportE2E, ImportPageListsPresentPartsInOrder) {
  e2e::Reply empty = server_->get("/");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("<title>Upload &amp; Setup"), std::string::npos);
  Json d = page_data(empty.body);
  EXPECT_EQ(d["persisted_parts"], Json::array());
  EXPECT_EQ(d["last_settings"], Json::object());
  EXPECT_EQ(d["display_units"], "mm");
  EXPECT_EQ(d["step_upload_enabled"], false);
  EXPECT_EQ(d["conn_state"]["conn_text"], "Not connected");

  write(parts_dir() / "a.dxf", drawing({rect(0, 0, 2, 1)}));
  // The script inside this drawing is the probe for the checks on the page body below: it may
  // travel as escaped data, but never as live markup.
  write(parts_dir() / "sheet_auto_1.svg", svg_doc("<rect width=\"3\" height=\"3\"/><script>alert(1)</script>"));
  // The upper-case name and extension must be accepted as they stand; record 7 points here and has
  // to be listed.
  write(parts_dir() / "PLAIN.SVG", svg_doc("<rect width=\"3\" height=\"3\"/>"));
  // This file has to exist. Otherwise record 4 would be left out merely as missing, and the test
  // would not show that a path climbing out of the parts folder is refused.
  write(storage() / "active" / "outside.dxf", drawing({rect(0, 0, 2, 1)}));
  // Seven records, of which 1, 6 and 7 survive. Record 2 names no file, 3 names an absent one and
  // 4 leaves the folder. Record 5 shares a.dxf with record 1, which other tests here allow; what
  // sets it apart is the quantity text "2.5". The same kind of value as a number, 2.9 in record 6,
  // is kept and cut to 2.
  Json list = Json::array({
      {{"id", "1"}, {"name", "A"}, {"filename", "a.dxf"}, {"quantity", "4"}, {"offcut_mode", ""}, {"bed_reference", {1}}},
      {{"id", "2"}, {"filename", ""}},
      {{"id", "3"}, {"filename", "missing.dxf"}},
      {{"id", "4"}, {"filename", "../outside.dxf"}},
      {{"id", "5"}, {"filename", "a.dxf"}, {"quantity", "2.5"}},
      {{"id", "6"}, {"filename", "sheet_auto_1.svg"}, {"is_sheet", true}, {"quantity", 2.9}, {"offcut_mode", "laser_bed"}},
      {{"id", "7"}, {"filename", "PLAIN.SVG"}},
  });
  write(storage() / "active" / "parts.json", list.dump());
  // Both keys match part 1, one by its id and one by its file name. The page must take the entry
  // under the id, so "by name" may not show up. That entry is a bare object, and the page wraps it
  // into a list of one.
  write(storage() / "active" / "raster_map.json",
        Json({{"1", {{"kind", "by id"}}}, {"a.dxf", Json::array({{{"kind", "by name"}}})}}).dump());
  // No entry for id "1" here, so the lookup has to fall back to the file name.
  write(storage() / "active" / "text_map.json", Json({{"a.dxf", {{"t", 1}}}}).dump());
  e2e::Reply page = server_->get("/");
  Json parts = page_data(page.body)["persisted_parts"];
  ASSERT_EQ(parts.size(), 3u) << parts.dump().substr(0, 300);
  EXPECT_EQ(parts[0]["id"], "1");
  EXPECT_EQ(parts[0]["quantity"], 4);
  // An empty mode becomes "individual", and a bed reference that is a list instead of an object
  // becomes null; the text quantity "4" above arrives as a number.
  EXPECT_EQ(parts[0]["offcut_mode"], "individual");
  EXPECT_EQ(parts[0]["bed_reference"], nullptr);
  EXPECT_EQ(parts[0]["rasters"], Json::array({{{"kind", "by id"}}}));
  EXPECT_EQ(parts[0]["texts"], Json::array({{{"t", 1}}}));
  // No vector map has been written yet, and an absent map gives an empty list. That differs from a
  // damaged map, which is tried at the end of this test.
  EXPECT_EQ(parts[0]["vectors"], Json::array());
  EXPECT_EQ(parts[1]["id"], "6");
  EXPECT_EQ(parts[1]["quantity"], 2);
  EXPECT_EQ(parts[1]["offcut_mode"], "laser_bed");
  EXPECT_EQ(parts[2]["id"], "7");
  // Previews reach the page only in its page data, escaped (its script shows them as image
  // sources), and no part's script does.
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  // The escaped form of "<svg" proves that the previews are really in the page. Without it, the
  // check for the missing script would also pass on a page that had dropped them.
  EXPECT_NE(page.body.find("\\u003csvg"), std::string::npos);
  EXPECT_EQ(Json::parse(read(storage() / "active" / "parts.json")).size(), 7u);  // the page writes nothing

  // One damaged map empties the list.
  write(storage() / "active" / "vector_map.json", "{broken");
  // The list, the drawings and the other two maps are unchanged since the load that gave three
  // parts, so the empty list comes from the vector map alone.
  EXPECT_EQ(page_data(server_->get("/").body)["persisted_parts"], Json::array());
}

// The page holds each preview once, in its page data (its script draws the rows from it),
// and a project of large drawings gives a page that fits the server's reply budget
// (128 MiB) five times over, so pages asked for at once, or by clients slow to read them,
// leave room for one another.
TEST_F(ImportE2E, TheImportPageHoldsEachPreviewOnceAndFitsTheReplyBudgetFiveTimes) {
  // A closed wavy ring around (150, 150) whose radius runs between 97 and 103. Its 200000 points
  // are what make the preview large: at some 3.8 MB, that is about 19 bytes a point.
  std::vector<std::array<double, 3>> vs;
  for (int i = 0; i < 200000; ++i) {
    const double a = 2 * M_PI * i / 200000, r = 100 + 3 * std::sin(40 * a);
    vs.push_back({150 + r * std::cos(a), 150 + r * std::sin(a), 0});
  }
  write(parts_dir() / "wide.dxf", drawing({lwpolyline(vs, true)}));  // a sheet's whole preview: some 3.8 MB
  Json list = Json::array();
  // Twelve records share the one file. With every preview whole they would come to about 45 MB,
  // well over a fifth of the reply budget, so the page cannot pass by sending them all in full.
  for (int i = 0; i < 12; ++i) list.push_back({{"id", "w" + std::to_string(i)}, {"filename", "wide.dxf"}, {"is_sheet", true}});
  write(storage() / "active" / "parts.json", list.dump());
  e2e::Reply page = server_->get("/");
  ASSERT_EQ(page.status, 200);
  const Json parts = page_data(page.body)["persisted_parts"];
  ASSERT_EQ(parts.size(), 12u);
  const std::string whole = parts[0]["preview"].get<std::string>();
  // Guards the test itself: if the drawing gave a small preview, the size limit below would hold
  // without proving anything.
  ASSERT_GT(whole.size(), 3000000u);
  std::size_t shown = 0;
  // Counts the rows whose preview equals the first one; each comparison adds 0 or 1. At least four
  // must be whole, about 15 MB together, while the others may carry something shorter.
  for (const Json& p : parts) shown += p["preview"] == whole;
  EXPECT_GE(shown, 4u);
  // A data URI in the body would mean that a preview had been written into the markup as well as
  // into the page data, which would add to the page size.
  EXPECT_EQ(page.body.find("data:image/svg+xml"), std::string::npos);
  // 128 MiB is 134217728 bytes, so the page may hold at most 26843545 of them. Multiplying the
  // size avoids the rounding that dividing the budget would bring.
  EXPECT_LT(page.body.size() * 5, std::size_t(128) << 20) << page.body.size();
}

// Records an imported project may carry. Each bad one is listed as broken (with its reason
// in the preview and in "broken"); the good ones around it are listed as ever.
TEST_F(ImportE2E, ImportPageSurvivesAnyPartRecord) {
  // The expected rows follow the order of the list: "first", then the bad records, then the odd
  // ones, then "last". The checks below find rows by position, so adding or moving a record in
  // either table shifts the fixed indexes 7 and 19.
  write(parts_dir() / "a.dxf", drawing({rect(0, 0, 2, 1)}));
  write(parts_dir() / "b.svg", svg_doc("<rect width=\"3\" height=\"3\"/>"));
  // A folder with a drawing's name: the path exists but cannot be read as a drawing. Record o3
  // uses it to show that a failed preview alone does not make a part broken.
  fs::create_directories(parts_dir() / "folder.dxf");
  const std::vector<std::pair<std::string, std::string>> bad = {
      // (record as JSON text, reason)
      {"7", "the part record is not a record"},
      {"\"a.dxf\"", "the part record is not a record"},
      {"null", "the part record is not a record"},
      {"[]", "the part record is not a record"},
      {"[{\"filename\": \"a.dxf\"}]", "the part record is not a record"},
      {"true", "the part record is not a record"},
      {"{\"id\": \"f1\", \"filename\": 5}", "the part's file name is not text"},
      {"{\"id\": \"f2\", \"filename\": true}", "the part's file name is not text"},
      {"{\"id\": \"f3\", \"filename\": [\"a.dxf\"]}", "the part's file name is not text"},
      {"{\"id\": \"f4\", \"filename\": {\"a\": 1}}", "the part's file name is not text"},
      {"{\"id\": \"f5\", \"filename\": 1.5}", "the part's file name is not text"},
      {"{\"id\": \"w1\", \"filename\": \"a.dxf\", \"width\": \"wide\"}", "the part's width is not a number"},
      {"{\"id\": \"w2\", \"filename\": \"a.dxf\", \"width\": null}", "the part's width is not a number"},
      {"{\"id\": \"w3\", \"filename\": \"a.dxf\", \"width\": [1]}", "the part's width is not a number"},
      {"{\"id\": \"w4\", \"filename\": \"a.dxf\", \"width\": {}}", "the part's width is not a number"},
      {"{\"id\": \"w5\", \"filename\": \"missing.dxf\", \"width\": \"\"}", "the part's width is not a number"},
      {"{\"id\": \"h1\", \"filename\": \"b.svg\", \"height\": \"tall\"}", "the part's height is not a number"},
      {"{\"id\": \"i1\", \"filename\": \"a.dxf\", \"width\": Infinity}",
       "the part record holds a number that is not finite"},
      {"{\"id\": \"i2\", \"filename\": \"a.dxf\", \"fit_width\": -Infinity, \"bed_reference\": {\"x\": NaN}}",
       "the part record holds a number that is not finite"},
  };
  // Odd values the page can show: listed as parts.
  const std::vector<std::string> odd = {
      "{\"id\": \"o1\", \"filename\": \"a.dxf\", \"width\": \"12\", \"height\": true}",
      "{\"id\": {\"x\": 1}, \"name\": [1, 2], \"filename\": \"b.svg\", \"offcut_mode\": [1]}",
      "{\"id\": \"o3\", \"filename\": \"folder.dxf\"}",
      "{\"id\": \"o4\", \"filename\": \"a.dxf\", \"width\": \" inf \"}",
  };
  // The list is put together as text because Infinity and NaN are not JSON, and the library writes
  // such numbers as null when it dumps them.
  std::string list = "[{\"id\": \"first\", \"filename\": \"a.dxf\", \"width\": 2, \"height\": 1}";
  for (const auto& [rec, reason] : bad) list += ", " + rec;
  for (const auto& rec : odd) list += ", " + rec;
  // "gone" is well formed but its file is missing, so it is left out without a row. Record w5
  // names the same missing file and is still reported, which shows that a bad width counts before
  // the file is looked for.
  list += ", {\"id\": \"gone\", \"filename\": \"missing.dxf\"}, {\"id\": \"last\", \"filename\": \"b.svg\"}]";
  write(storage() / "active" / "parts.json", list);
  // The map holds a number that is not finite too, here for a record that is itself broken, and a
  // bare object for "last".
  write(storage() / "active" / "raster_map.json", "{\"f1\": [{\"scale\": Infinity}], \"last\": {\"kind\": \"one\"}}");

  e2e::Reply page = server_->get("/");
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
  Json parts = page_data(page.body)["persisted_parts"];
  // One for "first", 19 bad, 4 odd and one for "last" make 25 rows; "gone" adds none.
  ASSERT_EQ(parts.size(), 1 + bad.size() + odd.size() + 1) << parts.dump().substr(0, 600);
  EXPECT_EQ(parts.front()["id"], "first");
  EXPECT_FALSE(parts.front().contains("broken"));
  EXPECT_EQ(parts.back()["id"], "last");
  EXPECT_EQ(parts.back()["rasters"], Json::array({{{"kind", "one"}}}));
  for (size_t i = 0; i < bad.size(); ++i) {
    const Json& p = parts[1 + i];
    EXPECT_EQ(p["broken"], bad[i].second) << bad[i].first;
    EXPECT_NE(p["preview"].get<std::string>().find("Preview error: " + bad[i].second), std::string::npos);
    // Even a broken row needs a width that can be shown, so values such as null, a list or an
    // object must have been replaced.
    EXPECT_TRUE(p["width"].is_number() || p["width"].is_string()) << bad[i].first;
  }
  // Row 7 is bad[6], the record f1, since "first" takes row 0. Its file name, the number 5, is
  // sent as null, while its id still finds its raster entry, with Infinity turned into null.
  EXPECT_EQ(parts[7]["id"], "f1");
  EXPECT_EQ(parts[7]["filename"], nullptr);
  EXPECT_EQ(parts[7]["rasters"], Json::array({{{"scale", nullptr}}}));
  // Row 19 is bad[18], the record i2. Only the values that are not finite become null, also inside
  // nested objects; the object around them stays.
  EXPECT_EQ(parts[19]["fit_width"], nullptr);
  EXPECT_EQ(parts[19]["bed_reference"], Json({{"x", nullptr}}));
  for (size_t i = 0; i < odd.size(); ++i) EXPECT_FALSE(parts[1 + bad.size() + i].contains("broken")) << odd[i];
  // Row 22 is o3, the folder: its preview carries an error message, though the loop above has just
  // required that the row is not marked broken.
  EXPECT_NE(parts[1 + bad.size() + 2]["preview"].get<std::string>().find("Preview error: "), std::string::npos);
  // The reason also stands in an HTML attribute, where its apostrophe must be escaped.
  EXPECT_NE(page.body.find("data-broken=\"the part&#39;s file name is not text\""), std::string::npos);
  // Neither word may appear anywhere in the body, since page data holding them would not parse as
  // JSON.
  EXPECT_EQ(page.body.find("Infinity"), std::string::npos);
  EXPECT_EQ(page.body.find("NaN"), std::string::npos);
  EXPECT_EQ(read(storage() / "active" / "parts.json"), list);  // the page writes nothing
}

// A list of thousands of records the page cannot show costs it a bounded number of rows:
// the first hundred each with its reason, then one notice counting the rest; the parts
// among them are listed as ever.
TEST_F(ImportE2E, UnreadableRecordsPastAHundredCollapseIntoOneNotice) {
  write(parts_dir() / "a.dxf", drawing({rect(0, 0, 2, 1)}));
  const size_t n = 20000;
  std::string list = "[{\"id\": \"first\", \"filename\": \"a.dxf\"}";
  // Even positions get an object with a bad file name, odd ones an empty string, so both kinds of
  // reason turn up among the first hundred: row 1 is w0 and row 2 is the string from position 1.
  for (size_t i = 0; i < n; ++i) list += i % 2 ? ", \"\"" : ", {\"id\": \"w" + std::to_string(i) + "\", \"filename\": 5}";
  list += ", {\"id\": \"last\", \"filename\": \"a.dxf\"}]";
  write(storage() / "active" / "parts.json", list);
  e2e::Reply page = server_->get("/");
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
  Json parts = page_data(page.body)["persisted_parts"];
  // "first", a hundred broken rows, "last" and the notice make 103. The good part after 20000 bad
  // records must still be listed, so reading may not stop at the hundredth.
  ASSERT_EQ(parts.size(), 1 + 100 + 1 + 1);
  EXPECT_EQ(parts[0]["id"], "first");
  EXPECT_EQ(parts[1]["id"], "w0");
  EXPECT_EQ(parts[1]["broken"], "the part's file name is not text");
  EXPECT_EQ(parts[2]["broken"], "the part record is not a record");
  EXPECT_EQ(parts[100]["broken"], "the part record is not a record");
  EXPECT_EQ(parts[101]["id"], "last");
  // The notice comes after the last good part, though the records it counts stood before it. With
  // 20000 bad records and 100 shown, it reports 19900.
  const Json& notice = parts[102];
  EXPECT_EQ(notice["broken"], std::to_string(n - 100) + " more part records cannot be shown");
  EXPECT_EQ(notice["id"], nullptr);
  EXPECT_EQ(notice["rasters"], Json::array());
  EXPECT_NE(notice["preview"].get<std::string>().find("Preview error: "), std::string::npos);
  EXPECT_EQ(read(storage() / "active" / "parts.json"), list);  // the page writes nothing
}

// Parts past ten thousand rows (records may share a file) are counted into the same notice,
// with the unreadable records past a hundred.
TEST_F(ImportE2E, PartsPastTenThousandRowsAreCountedIntoTheNotice) {
  write(parts_dir() / "a.svg", svg_doc("<rect width=\"3\" height=\"3\"/>"));
  // One bad record, 10002 good ones and 100 more bad ones: each kind goes past its own limit, the
  // parts by two and the unreadable records by one.
  std::string list = "[7";
  for (int i = 0; i < 10002; ++i) list += ", {\"id\": \"p" + std::to_string(i) + "\", \"filename\": \"a.svg\"}";
  for (int i = 0; i < 100; ++i) list += ", null";
  list += "]";
  write(storage() / "active" / "parts.json", list);
  e2e::Reply page = server_->get("/");
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
  Json parts = page_data(page.body)["persisted_parts"];
  // The two limits are counted apart: 100 broken rows and 10000 parts, then the notice, 10101 rows
  // in all. The leading 7 takes none of the room for parts, so p9999 is still shown.
  ASSERT_EQ(parts.size(), 100 + 10000 + 1);
  EXPECT_EQ(parts[0]["broken"], "the part record is not a record");
  EXPECT_EQ(parts[1]["id"], "p0");
  EXPECT_EQ(parts[10000]["id"], "p9999");
  EXPECT_EQ(parts[10001]["broken"], "the part record is not a record");
  // Two parts (p10000 and p10001) and the last null give 3.
  EXPECT_EQ(parts.back()["broken"], "3 more part records cannot be shown");
}

TEST_F(ImportE2E, NestHandOffRefusals) {
  for (const char* path : {"/nest", "/api/prepare"}) {
    // An empty body and null count as an empty request, so they get the same answer as {}: there
    // are no parts to nest.
    for (const std::string& body : {std::string(), std::string("null"), std::string("{}")}) {
      e2e::Reply r = server_->post_json(path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(Json::parse(r.body), Json({{"error", "No valid parts available to assemble the nesting input."}}));
    }
    // A body of another kind is the client's mistake.
    for (const char* body : {"[1]", "\"text\"", "7", "true"}) {
      e2e::Reply r = server_->post_json(path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(Json::parse(r.body),
                Json({{"error", "Failed to prepare nesting input: the nest request must be a JSON object"}}));
    }
  }
  // This request has no parts either, yet the answer is about the sheets, so in custom mode the
  // sheet check comes before the one for parts.
  e2e::Reply custom = server_->post_json("/nest", Json({{"nesting_mode", "custom"}, {"custom_sheets", {{{"id", "s"}}}}}).dump());
  EXPECT_EQ(Json::parse(custom.body)["error"], "Custom sheet mode requires at least one part marked as sheet.");
}

TEST_F(ImportE2E, NestPageChoosesItsSettings) {
  // With no id in the query and none remembered by the project there is no input to open, so the
  // page sends the visitor back to the start.
  e2e::Reply none = server_->get("/nest");
  EXPECT_EQ(none.status, 302);
  EXPECT_EQ(none.header("location"), "/");

  auto nest = [](const std::string& query) {
    e2e::Reply r = server_->get("/nest" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body.substr(0, 300);
    return page_data(r.body);
  };
  // An id without stored settings is not an error: the page opens with that id and the defaults.
  Json d = nest("?id=unknown");
  EXPECT_EQ(d["nesting_input_id"], "unknown");
  for (const auto& [k, v] : std::vector<std::pair<std::string, Json>>{
           {"sheet_width", 2000}, {"sheet_height", 1000}, {"border", 0}, {"spacing", 5}, {"nesting_mode", "rectangular"}})
    EXPECT_EQ(d[k], v) << k;
  EXPECT_EQ(d["custom_sheets"], Json::array());
  EXPECT_EQ(d["now"], nullptr);
  EXPECT_EQ(d["display_units"], "mm");  // the page shows its sizes in them

  const fs::path in = storage() / "tmp" / "nest_input";
  // Stored settings replace the defaults one by one. The text "1220" is read as a number, the
  // empty mode falls back to the default, and the sizes left out keep theirs.
  write(in / "X.settings.json", Json({{"sheet_width", "1220"}, {"border", 7.9}, {"nesting_mode", ""}}).dump());
  d = nest("?id=X");
  EXPECT_EQ(d["sheet_width"], 1220);
  EXPECT_EQ(d["border"], 7.9);  // as entered: the page nests with it
  EXPECT_EQ(d["nesting_mode"], "rectangular");
  // Query values win over stored ones, but only if usable. The width 1500.9 and the border -3
  // replace 1220 and 7.9; "abc" and "inf" are passed over, and as X stores no height or spacing,
  // the defaults 1000 and 5 apply. The mode is matched without regard to case.
  d = nest("?id=X&w=1500.9&h=abc&border=-3&spacing=inf&mode=Custom");
  EXPECT_EQ(d["sheet_width"], 1500.9);
  EXPECT_EQ(d["sheet_height"], 1000);
  EXPECT_EQ(d["border"], -3);
  EXPECT_EQ(d["spacing"], 5);
  EXPECT_EQ(d["nesting_mode"], "custom");
  // A mode the page does not know becomes "rectangular", and a width of nan must not keep the page
  // from answering.
  EXPECT_EQ(nest("?id=X&mode=irregular&w=nan")["nesting_mode"], "rectangular");

  // Settings that cannot be parsed count as absent.
  write(in / "B.settings.json", "{broken");
  EXPECT_EQ(nest("?id=B")["sheet_width"], 2000);

  // The open project's remembered id is the last resort.
  write(storage() / "active" / "nesting" / "last_id.json", Json({{"id", "from-project"}}).dump());
  EXPECT_EQ(nest("")["nesting_input_id"], "from-project");

  // The id reaches the page escaped.
  e2e::Reply hostile = server_->get("/nest?id=%3Cscript%3Ex");
  EXPECT_EQ(hostile.body.find("<script>x"), std::string::npos);
}

TEST_F(ImportE2E, NestingInputRoute) {
  const fs::path in = storage() / "tmp" / "nest_input";
  // The names match what remains once every ".svg" is taken out of the requested name and one is
  // put back: "abc.svg.svg" leads to abc.svg, and "x.svgy.svg" to xy.svg.
  write(in / "abc.svg", svg_doc(""));
  write(in / "xy.svg", svg_doc("<g/>"));
  e2e::Reply r = server_->get("/input/abc.svg.svg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, svg_doc(""));
  EXPECT_EQ(r.header("content-type"), "image/svg+xml");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_NE(r.header("last-modified").find(" GMT"), std::string::npos);
  EXPECT_EQ(server_->get("/input/x.svgy.svg").body, svg_doc("<g/>"));
  // The first path fails although abc.svg exists, because the request itself must end in .svg; the
  // second is well formed but names no file.
  for (const char* p : {"/input/abc", "/input/nothing.svg"}) {
    e2e::Reply nf = server_->get(p);
    EXPECT_EQ(nf.status, 404) << p;
    EXPECT_EQ(nf.body, "Not Found");
  }
  // The encoded slashes are decoded before the check. No secret.svg was written here, so the 403
  // instead of a 404 shows that the path is refused before the file is looked for.
  e2e::Reply up = server_->get("/input/..%2F..%2Fsecret.svg");
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(up.body, "Forbidden");
}

TEST_F(ImportE2E, GenerateAndRunPages) {
  // Settings edited by hand are read leniently: " IN " is trimmed and lower-cased, and "yes"
  // counts as true.
  write(storage() / "settings.json", Json({{"general_settings", {{"units", " IN "}, {"fleet_mode_enabled", "yes"}}}}).dump());
  e2e::Reply g = server_->get("/generate");
  ASSERT_EQ(g.status, 200);
  EXPECT_NE(g.body.find("<title>Generate"), std::string::npos);
  Json d = page_data(g.body);
  EXPECT_EQ(d["display_units"], "in");
  EXPECT_EQ(d["fleet_enabled"], true);
  EXPECT_EQ(d["step_upload_enabled"], false);
  Json run = page_data(server_->get("/execute").body);
  EXPECT_EQ(run["title"], "Run & Burn");
  // Both sides are turned into plain nlohmann::json, which sorts its keys, so the order of the
  // fields does not matter here.
  EXPECT_EQ(nlohmann::json(run["conn_state"]), nlohmann::json({{"transport", "serial"}, {"connected", false}, {"ip", ""}, {"protocol", "grblhal"},
                                     {"port", nullptr}, {"baud", 115200}, {"conn_text", "Not connected"}}));
  // A section of the wrong kind is replaced by an empty object, but when the whole file is a list
  // instead of an object, the page answers 500.
  write(storage() / "settings.json", Json({{"general_settings", Json::array()}}).dump());
  EXPECT_EQ(page_data(server_->get("/").body)["general_settings"], Json::object());
  write(storage() / "settings.json", "[]");
  EXPECT_EQ(server_->get("/generate").status, 500);
  // Leaves no unusable settings behind in this storage.
  fs::remove(storage() / "settings.json");
}

TEST_F(ImportE2E, NestHandOffPreparesTheInput) {
  // The part has to be uploaded first: the server gives out the id that the request below must
  // name.
  Json up = json_of(post_form("/api/upload", {{"files", "p.dxf", drawing({rect(0, 0, 2, 1)}, 1)}}))["parts"][0];
  const std::string pid = up["id"];
  // Numbers are sent partly as text, the mode is unknown, and height and spacing are left out. The
  // stored settings below show the outcome: 1200.5 as a number, "rectangular", and 0.0 for both
  // missing sizes.
  Json req = {{"parts", {{{"id", pid}, {"filename", "p.dxf"}, {"quantity", "3"}, {"target_width", 101.6}}}},
              {"sheet_width", "1200.5"}, {"border", 2}, {"nesting_mode", "spiral"}};
  Json r = post("/nest", req, 200);
  const std::string id = r["nesting_input_id"];
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(r, Json({{"success", true}, {"nesting_input_id", id}, {"redirect", "/nest?id=" + id}}));
  const fs::path in = storage() / "tmp" / "nest_input";
  // Compared as text, not as JSON, so the order of the keys, the spaces and the ".0" of whole
  // numbers are all fixed.
  EXPECT_EQ(read(in / (id + ".settings.json")),
            "{\"sheet_width\": 1200.5, \"sheet_height\": 0.0, \"spacing\": 0.0, \"border\": 2.0, "
            "\"nesting_mode\": \"rectangular\", \"custom_sheets\": []}");
  EXPECT_TRUE(fs::exists(in / (id + ".svg")));
  const fs::path nesting = storage() / "active" / "nesting";
  // The project's own copy has the same sizes and mode but no custom_sheets.
  EXPECT_EQ(Json::parse(read(nesting / "settings.json")),
            Json({{"sheet_width", 1200.5}, {"sheet_height", 0.0}, {"spacing", 0.0}, {"border", 2.0}, {"nesting_mode", "rectangular"}}));
  // The id is remembered twice, in the project and in the local state; the request for /nest
  // without an id below relies on it being remembered.
  EXPECT_EQ(Json::parse(read(nesting / "last_id.json")), Json({{"id", id}}));
  EXPECT_EQ(Json::parse(read(storage() / "local_state.json"))["last_nesting_id"], id);
  EXPECT_EQ(parts_json()[0]["quantity"], 3);
  EXPECT_EQ(server_->get("/input/" + id + ".svg").status, 200);

  // The nest page without an id opens the latest input, with its stored settings.
  Json d = page_data(server_->get("/nest").body);
  EXPECT_EQ(d["nesting_input_id"], id);
  EXPECT_EQ(d["sheet_width"], 1200.5);
  EXPECT_EQ(d["border"], 2);
  EXPECT_EQ(page_data(server_->get("/").body)["last_settings"]["sheet_width"], 1200.5);

  // The same request gives a new input each time. This route's redirect carries no id, so the page
  // it leads to must find the input through the remembered one.
  Json second = post("/api/prepare", req, 200);
  EXPECT_EQ(second["redirect"], "/nest");
  EXPECT_NE(second["nesting_input_id"], id);
  EXPECT_EQ(page_data(server_->get("/nest").body)["nesting_input_id"], second["nesting_input_id"]);
  // each input: its SVG, its settings and what its parts were
  EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), 6);
  EXPECT_TRUE(fs::exists(in / (id + ".parts.json")));
}

TEST_F(ImportE2E, CustomSheetsGoToTheInputSettings) {
  Json a = json_of(post_form("/api/upload", {{"files", "a.dxf", drawing({rect(0, 0, 20, 10)})}}))["parts"][0];
  Json s = json_of(post_form("/api/upload", {{"files", "s.dxf", drawing({rect(0, 0, 200, 100)})}}))["parts"][0];
  // The first sheet lacks a name and has the quantity "x", so it becomes "Custom sheet" with
  // quantity 1. Its scale is the target width over the width, 50 / 100 = 0.5. The second has no
  // preview and is dropped.
  Json req = {{"nesting_mode", " Custom "},
              {"parts", {{{"id", a["id"]}, {"filename", "a.dxf"}}, {{"id", s["id"]}, {"filename", "s.dxf"}}}},
              {"custom_sheets", {{{"id", s["id"]}, {"preview_svg", "<svg/>"}, {"width", 100}, {"target_width", 50}, {"quantity", "x"}},
                                 {{"id", "skipped"}, {"name", "no preview"}}}}};
  Json r = post("/nest", req, 200);
  Json settings = Json::parse(read(storage() / "tmp" / "nest_input" / (r["nesting_input_id"].get<std::string>() + ".settings.json")));
  EXPECT_EQ(settings["nesting_mode"], "custom");
  EXPECT_EQ(settings["custom_sheets"], Json::array({{{"id", s["id"]}, {"name", "Custom sheet"}, {"quantity", 1},
                                                     {"offcut_mode", "individual"}, {"bed_reference", nullptr},
                                                     {"source_viewbox", nullptr}, {"svg_preview", "<svg/>"}, {"scale", 0.5}}}));
  // The fields must also stand in this order in the stored settings.
  std::vector<std::string> keys;
  for (const auto& [k, v] : settings["custom_sheets"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "quantity", "offcut_mode", "bed_reference", "source_viewbox",
                                            "svg_preview", "scale"}));
}
