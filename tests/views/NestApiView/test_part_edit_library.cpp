// GET /api/library/sources, GET /api/library/browse and POST /api/library/add-parts over a
// library folder and settings the test writes.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>

#include "platform/dxf/dxf_fixtures.h"
#include "views/NestApiView/part_edit_fixture.h"

namespace fs = std::filesystem;
using namespace dxf_fixture;
using namespace part_edit_fixture;

namespace {

// Drives the library routes from settings to imported parts: sources are listed, a chosen folder
// is scanned, and selected files are copied into the project and added to its part list. The
// fixture builds a small library under the test's folder, and each test writes the settings it
// needs before calling a route, since without them no source is configured. Replies are compared
// with the saved list and the files on disk. This constant holds the keys of a stored record in
// the order they must appear.
const std::vector<std::string> kStored = {"id",         "name",          "filename", "width",    "height", "fit_width",
                                          "fit_height", "subpart_count", "quantity", "is_sheet", "status"};

// Keys come back in the object's own order. Comparing them with kStored, which is not
// alphabetical, therefore checks the order of the fields as well as their presence.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Lists folders and links as well as files, by path relative to dir. Comparing two results finds
// added, removed or renamed entries, but not changed contents.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

class LibraryRoutes : public PartProject {
 protected:
  void SetUp() override {
    PartProject::SetUp();
    lib_ = dir_ / "lib";
    // The _x3 ending matters: the scan and the import both take a default quantity of 3 from it.
    write(lib_ / "sub" / "panel_x3.dxf", drawing({rect(0, 0, 30, 20)}));
    write(lib_ / "bracket.dxf", drawing({rect(0, 0, 10, 5)}));
    write(lib_ / "notes.txt", "not a part");
    write(lib_ / "deep" / "er" / "gear.svg", "<svg viewBox=\"0 0 8 8\"><path d=\"M0 0 H8 V8 H0 Z\"/></svg>");
  }
  // Writes a file with library_settings as its one key, so nothing from an earlier call carries
  // over: a source or active_source needed later has to be given again.
  void settings(const Json& library) {
    write(project_store::settings_path(), Json{{"library_settings", library}}.dump());
  }
  std::pair<int, Json> add(const Json& body) { return post("library/add-parts", body.dump()); }
  fs::path lib_;
};

}  // namespace

TEST_F(LibraryRoutes, SourceListFallsBackAndReportsMissingFolders) {
  EXPECT_EQ(call("GET", "library/sources"),
            std::make_pair(200, Json{{"success", true}, {"sources", Json::array()}, {"active_source", ""},
                                     {"scan_subdirectories", true}}));
  EXPECT_EQ(call("GET", "library/browse"), std::make_pair(400, Json{{"error", "Library source not configured."}}));

  const char* home = std::getenv("HOME");
  // Copied before HOME is changed, because the pointer from getenv may no longer be valid after
  // setenv.
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", dir_.c_str(), 1);
  // Mixes usable and unusable entries: names and paths are trimmed, while an empty name, a plain
  // string and values that are not strings are dropped. A folder that does not exist stays in the
  // list, marked as such.
  settings({{"sources", Json::array({{{"name", " Shop "}, {"path", " " + lib_.string() + " "}},
                                     {{"name", ""}, {"path", "x"}},
                                     "junk",
                                     {{"name", "Gone"}, {"path", (dir_ / "deleted").string()}},
                                     {{"name", "Home"}, {"path", "~/lib"}},
                                     {{"name", 7}, {"path", false}}})},
            {"active_source", "Nope"},
            {"scan_subdirectories", nullptr}});
  auto [status, r] = call("GET", "library/sources");
  ASSERT_EQ(status, 200);
  // The home path is returned as written, "~/lib", but its existence is tested with the tilde
  // expanded, which is why HOME points at the test's folder.
  EXPECT_EQ(r["sources"], (Json::array({{{"name", "Shop"}, {"path", lib_.string()}, {"exists", true}},
                                        {{"name", "Gone"}, {"path", (dir_ / "deleted").string()}, {"exists", false}},
                                        {{"name", "Home"}, {"path", "~/lib"}, {"exists", true}}})));
  EXPECT_EQ(r["active_source"], "Shop");  // a name that is not listed gives way to the first source
  // A stored null turns the subfolder scan off, whereas a missing setting, as in the first call,
  // leaves it on.
  EXPECT_EQ(r["scan_subdirectories"], false);
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(LibraryRoutes, BrowseSelectsByRequestOrActiveSourceOnly) {
  settings({{"sources", Json::array({{{"name", "Shop"}, {"path", lib_.string()}},
                                     {{"name", "Gone"}, {"path", (dir_ / "deleted").string()}}})}});
  // no request and no stored active source: no fallback to the first source
  EXPECT_EQ(call("GET", "library/browse"), std::make_pair(400, Json{{"error", "Library source not configured."}}));
  auto [status, r] = call("GET", "library/browse?source=Shop");
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(r["source"], (Json{{"name", "Shop"}, {"path", lib_.string()}}));
  // The library holds four files; notes.txt is left out because its extension is not a part's.
  EXPECT_EQ(r["scan"]["file_count"], 3);
  std::vector<std::string> paths;
  for (const auto& f : r["scan"]["files"]) paths.push_back(f["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"bracket.dxf", "deep/er/gear.svg", "sub/panel_x3.dxf"}));
  EXPECT_EQ(r["scan"]["files"][2]["default_qty"], 3);

  // A configured source whose folder is gone is not an error: the reply is 200 with an empty list
  // and a warning.
  auto gone = call("GET", "library/browse?source=Gone");
  ASSERT_EQ(gone.first, 200);
  EXPECT_EQ(gone.second["scan"]["files"], Json::array());
  EXPECT_EQ(gone.second["scan"]["warnings"], Json::array({"Library path does not exist or is not a directory."}));

  settings({{"sources", Json::array({{{"name", "Shop"}, {"path", lib_.string()}}})},
            {"active_source", "Shop"},
            {"scan_subdirectories", false}});
  auto active = call("GET", "library/browse");
  ASSERT_EQ(active.first, 200);
  EXPECT_EQ(active.second["scan"]["file_count"], 1);  // the root only
  // a requested name that matches nothing is not replaced by the active source; case counts
  EXPECT_EQ(call("GET", "library/browse?source=shop").first, 400);
}

TEST_F(LibraryRoutes, AddPartsCopiesImportsAndReportsEachItem) {
  // Missing items, items that are not a list and an empty list are refused alike. No source is
  // configured yet, so this also shows that the items are checked before the source.
  for (const Json& body : {Json::object(), Json{{"items", "sub/panel_x3.dxf"}}, Json{{"items", Json::array()}}})
    EXPECT_EQ(add(body), std::make_pair(400, Json{{"error", "No library items selected."}})) << body.dump();
  EXPECT_EQ(add({{"items", Json::array({{{"path", "bracket.dxf"}}})}}),
            std::make_pair(400, Json{{"error", "Library source not configured."}}));
  EXPECT_FALSE(fs::exists(part_persistence::get_parts_json_path()));

  settings({{"sources", Json::array({{{"name", "Shop"}, {"path", lib_.string()}}})}, {"active_source", "Shop"}});
  write(dir_ / "outside.dxf", drawing({rect(0, 0, 1, 1)}));
  // The link's own path lies inside the library but its target does not, so the import must
  // resolve links before deciding whether a path is inside.
  fs::create_symlink(dir_ / "outside.dxf", lib_ / "link.dxf");
  fs::permissions(lib_ / "bracket.dxf", fs::perms(0640), fs::perm_options::replace);
  // An age of two days cannot be confused with the time of the copy, so the later check proves
  // that the modification time is carried over.
  const auto old_time = fs::last_write_time(lib_ / "bracket.dxf") - std::chrono::hours(48);
  fs::last_write_time(lib_ / "bracket.dxf", old_time);
  part_persistence::save_parts(std::nullopt, Json::array({part("keep", "keep.svg")}));
  const auto library_before = files_below(lib_);

  // Of the twelve items, the first three name no path and are skipped without an error, the next
  // three are imported, and the last six each give one error. Backslashes count as separators and
  // paths are trimmed. Quantities are cut to whole numbers and raised to at least 1, so 2.7 gives
  // 2 and -5 gives 1.
  Json items = Json::array({"junk", {{"path", "  "}}, {{"quantity", 4}},
                            {{"path", "sub\\panel_x3.dxf"}},                  // 3 from the name
                            {{"path", " bracket.dxf "}, {"quantity", 2.7}},  // 2
                            {{"path", "bracket.dxf"}, {"quantity", -5}},     // 1
                            {{"path", "sub/../../outside.dxf"}}, {{"path", "link.dxf"}}, {{"path", "/"}},
                            {{"path", "sub"}}, {{"path", "notes.txt"}}, {{"path", "bracket.dxf"}, {"quantity", "2.5"}}});
  auto [status, r] = add({{"items", items}});
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["errors"], (Json::array({{{"path", "sub/../../outside.dxf"}, {"error", "Invalid part path."}},
                                       {{"path", "link.dxf"}, {"error", "Invalid part path."}},
                                       {{"path", "/"}, {"error", "Missing part path."}},
                                       {{"path", "sub"}, {"error", "Library part not found."}},
                                       {{"path", "notes.txt"}, {"error", "Unsupported part extension."}},
                                       {{"path", "bracket.dxf"}, {"error", "invalid literal for int() with base 10: '2.5'"}}})));
  const Json& added = r["added_parts"];
  ASSERT_EQ(added.size(), 3u);
  Json list = part_persistence::load_parts();
  ASSERT_EQ(list.size(), 4u);
  // Imports are appended, so added[i] matches list[i + 1] in the loop below.
  EXPECT_EQ(list[0]["id"], "keep");
  const struct {
    const char* name;
    int qty;
    double width;
  } want[] = {{"panel_x3.dxf", 3, 30}, {"bracket.dxf", 2, 10}, {"bracket.dxf", 1, 10}};
  std::set<std::string> ids, copies;
  for (size_t i = 0; i < 3; ++i) {
    const Json& a = added[i];
    const Json& s = list[i + 1];
    EXPECT_EQ(keys_of(s), kStored);
    // The reply carries the stored fields plus a preview and issues; the exact key check above
    // shows that those two are not saved.
    for (const auto& k : kStored) EXPECT_EQ(a[k], s[k]) << k;
    EXPECT_TRUE(a.contains("svg_preview") && a.contains("issues"));
    EXPECT_EQ(s["name"], want[i].name);
    EXPECT_EQ(s["quantity"], want[i].qty);
    EXPECT_DOUBLE_EQ(s["width"].get<double>(), want[i].width);
    // Drops the four characters of ".dxf"; the copy's name is this stem, an underscore and eight
    // hex digits, which keeps repeated imports apart.
    const std::string stem = std::string(want[i].name).substr(0, std::strlen(want[i].name) - 4);
    EXPECT_TRUE(std::regex_match(s["filename"].get<std::string>(), std::regex(stem + "_[0-9a-f]{8}\\.dxf"))) << s["filename"];
    ids.insert(s["id"].get<std::string>());
    copies.insert(s["filename"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(copies.size(), 3u);  // the same library file twice: two copies
  // list[2] is the first bracket import, after keep and the panel.
  const fs::path copy = parts_ / list[2]["filename"].get<std::string>();
  EXPECT_EQ(read(copy), read(lib_ / "bracket.dxf"));
  EXPECT_EQ(fs::last_write_time(copy), old_time);
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0640));
  // the item whose quantity failed left its copy behind, unlisted; the library is unchanged
  size_t bracket_copies = 0;
  // rfind with position 0 tests for a prefix, and each match adds 1. Two copies belong to the
  // imported brackets and the third to the item with quantity "2.5", since the file is copied
  // before its quantity is converted.
  for (const auto& e : fs::directory_iterator(parts_)) bracket_copies += e.path().filename().string().rfind("bracket_", 0) == 0;
  EXPECT_EQ(bracket_copies, 3u);
  EXPECT_EQ(files_below(lib_), library_before);

  // only skipped items: success, nothing added, the list written back unchanged
  const std::string before = read(part_persistence::get_parts_json_path());
  EXPECT_EQ(add({{"source", "Shop"}, {"items", Json::array({1, {{"path", ""}}})}}),
            std::make_pair(200, Json{{"success", true}, {"added_parts", Json::array()}, {"errors", Json::array()}}));
  EXPECT_EQ(read(part_persistence::get_parts_json_path()), before);
}

TEST_F(LibraryRoutes, BitmapsAreTracedAsUploadsAre) {
  // Mat takes rows before columns, so the image is 200 px wide and 100 px high, with a black
  // rectangle of 100 by 50 px on white.
  cv::Mat img(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  img(cv::Rect(50, 20, 100, 50)).setTo(cv::Scalar(0, 0, 0));
  ASSERT_TRUE(cv::imwrite((lib_ / "Logo.PNG").string(), img));
  settings({{"sources", Json::array({{{"name", "Shop"}, {"path", lib_.string()}}})}});
  // The source is named in the request because these settings have no active one.
  auto [status, r] = add({{"source", "Shop"}, {"items", Json::array({{{"path", "Logo.PNG"}}})}});
  ASSERT_EQ(status, 200) << r.dump();
  ASSERT_EQ(r["errors"], Json::array());
  ASSERT_EQ(r["added_parts"].size(), 1u);
  const Json& p = r["added_parts"][0];
  EXPECT_EQ(p["name"], "Logo.PNG");
  const std::string trace = p["filename"].get<std::string>();
  // The part refers to the traced SVG, not to the bitmap; the upper-case extension is still
  // recognised, and the bitmap's copy gets it in lower case.
  ASSERT_TRUE(std::regex_match(trace, std::regex("Logo_[0-9a-f]{8}\\.svg"))) << trace;
  EXPECT_TRUE(fs::exists(parts_ / (trace.substr(0, trace.size() - 4) + ".png")));  // the copy keeps its bitmap
  EXPECT_NE(read(parts_ / trace).find("<svg"), std::string::npos);
  // The size is that of the traced shape, not of the whole image: 100 / 96 * 25.4 = 26.458,
  // rounded to 26.46, and 50 px give 13.23.
  EXPECT_EQ(p["width"], 26.46);  // 100 px at 96 dpi
  EXPECT_EQ(p["height"], 13.23);
  Json meta = Json::parse(read(parts_ / (trace + ".meta.json")));
  EXPECT_EQ(meta, (Json{{"px_w", 100}, {"px_h", 50}, {"scale_mm_w", 26.46}}));
  EXPECT_EQ(part_persistence::load_parts()[0]["filename"], trace);
}
