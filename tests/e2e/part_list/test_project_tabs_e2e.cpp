// Two tabs on one open project, through HTTP: a page's token (the project it was loaded from
// and its revision) keeps a stale page from overwriting newer work, and a layout older than
// its parts says so before G-code is made of it.
#include <set>

#include "e2e/import/import_fixture.h"

namespace {

constexpr const char* kTokenHeader = "X-Tavolin-Project";
constexpr const char* kStale = "the project was changed in another tab: reload";

const char* const kPlate = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 50\"><rect width=\"100\" height=\"50\"/></svg>";

// A nested sheet placing one copy of each part.
std::string sheet_of(const std::vector<std::string>& ids) {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 300 200\" width=\"300mm\" height=\"200mm\">"
                  "<rect class=\"sheet-outline\" x=\"0\" y=\"0\" width=\"300\" height=\"200\" fill=\"none\" stroke=\"#000\"/>";
  double x = 10;
  for (const auto& id : ids) {
    s += "<g class=\"part-group\" data-part-id=\"" + id + "\" transform=\"translate(" + std::to_string(x) +
         " 10)\"><path d=\"M0 0 L100 0 L100 50 L0 50 Z\" fill=\"none\" stroke=\"#000\"/></g>";
    x += 110;
  }
  return s + "</svg>";
}

class ProjectTabsE2E : public ImportE2E {
 protected:
  static fs::path active() { return storage() / "active"; }
  static Json part(const std::string& id, const std::string& file, int qty = 1) {
    return Json{{"id", id}, {"name", "Part " + id}, {"filename", file}, {"width", 100}, {"height", 50}, {"quantity", qty}};
  }
  // Two plates, p1 and p2, each in a file of its own.
  static void two_parts() {
    write(parts_dir() / "p1.svg", kPlate);
    write(parts_dir() / "p2.svg", kPlate);
    write(active() / "parts.json", Json::array({part("p1", "p1.svg"), part("p2", "p2.svg")}).dump(2));
  }
  // The token a page of the import step was rendered with.
  static std::string page_token() {
    e2e::Reply r = server_->get("/");
    EXPECT_EQ(r.status, 200);
    const std::string tag = "<meta name=\"tavolin-project\" content=\"";
    size_t a = r.body.find(tag);
    if (a == std::string::npos) return "";
    a += tag.size();
    return r.body.substr(a, r.body.find('"', a) - a);
  }
  static e2e::Reply send(const std::string& path, const Json& body, const std::string& token = "") {
    std::map<std::string, std::string> headers;
    if (!token.empty()) headers[kTokenHeader] = token;
    return server_->post_json(path, body.dump(), headers);
  }
  static Json error_of(const e2e::Reply& r) {
    try {
      return Json::parse(r.body).value("error", Json(nullptr));
    } catch (...) {
      return nullptr;
    }
  }
  static Json nest_body(const Json& parts) {
    return Json{{"parts", parts}, {"sheet_width", 300}, {"sheet_height", 200}, {"spacing", 5}, {"border", 0},
                {"nesting_mode", "rectangular"}};
  }
  // The import page as a tab holds it: its token and its page data.
  struct Page {
    std::string token;
    Json data;
  };
  static Page open_page(const std::string& path = "/") {
    e2e::Reply r = server_->get(path);
    EXPECT_EQ(r.status, 200);
    Page p{"", page_data(r.body)};
    const std::string tag = "<meta name=\"tavolin-project\" content=\"";
    if (size_t a = r.body.find(tag); a != std::string::npos) {
      a += tag.size();
      p.token = r.body.substr(a, r.body.find('"', a) - a);
    }
    return p;
  }
  static const Json& part_of(const Page& page, const std::string& id) {
    for (const auto& p : page.data["persisted_parts"])
      if (p["id"] == id) return p;
    static const Json none;
    ADD_FAILURE() << "the page lists no part " << id;
    return none;
  }
  // The nest request the page sends of what it shows (static/pages/files.js, nestPayload).
  static Json page_nest_body(const Page& page, const std::string& mode = "rectangular") {
    Json parts = Json::array(), sheets = Json::array(), known = page.data.value("unlisted_part_ids", Json::array());
    for (const auto& p : page.data["persisted_parts"]) {
      if (p.contains("broken")) {
        if (!p["id"].is_null()) known.push_back(p["id"]);
        continue;
      }
      Json e = Json::object();
      for (const char* k : {"id", "name", "filename", "width", "height", "quantity", "grain_locked", "target_width",
                            "is_sheet", "offcut_mode", "bed_reference", "source_viewbox"})
        e[k] = p[k];
      if (p["is_sheet"] == true) {
        e["preview_svg"] = p["preview"];
        sheets.push_back(e);
      } else {
        parts.push_back(e);
      }
    }
    Json body = nest_body(parts);
    body["nesting_mode"] = mode;
    body["custom_sheets"] = sheets;
    body["known_part_ids"] = known;
    return body;
  }
  // A page's change of one part's designs of one kind, from the list it shows.
  static e2e::Reply store_designs(const Page& page, const std::string& id, const char* kind, const Json& list) {
    const Json& p = part_of(page, id);
    const std::string route = std::string("/api/update-part-") + (kind == std::string("texts") ? "text" : kind == std::string("rasters") ? "raster" : "vector");
    return send(route, {{"filename", p["filename"]}, {"part_id", id}, {"previous", p[kind]}, {kind, list}}, page.token);
  }
};

}  // namespace

TEST_F(ProjectTabsE2E, StaleSaveWritesNothingAndACurrentSaveAsWorks) {
  const fs::path d_tvl = server_->root() / "D.tvl", a_tvl = server_->root() / "A.tvl";
  two_parts();
  // Tab 1 shows Delta and saves it; the reply gives the page its newer token.
  std::string tab1 = page_token();
  ASSERT_FALSE(tab1.empty());
  e2e::Reply saved = send("/api/project/save", {{"path", d_tvl.string()}, {"name", "Delta"}}, tab1);
  ASSERT_EQ(saved.status, 200) << saved.body;
  tab1 = saved.header("x-tavolin-project");
  ASSERT_FALSE(tab1.empty());
  ASSERT_EQ(send("/api/project/save", {{"path", d_tvl.string()}, {"name", "Delta"}}, tab1).status, 200);
  const std::string delta = read(d_tvl);

  // Tab 2 starts a new project and saves it (no token: as any other client, served).
  ASSERT_EQ(send("/api/project/new", Json::object()).status, 200);
  ASSERT_EQ(send("/api/project/save", {{"path", a_tvl.string()}, {"name", "Alpha"}}).status, 200);

  // Tab 1 presses Save: refused, D.tvl still holds Delta, the open project is untouched.
  const std::string meta = read(active() / "project.json");
  e2e::Reply stale = send("/api/project/save", {{"path", d_tvl.string()}, {"name", "Delta"}}, tab1);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_of(stale), kStale);
  EXPECT_EQ(read(d_tvl), delta);
  EXPECT_EQ(read(active() / "project.json"), meta);
  // ... and so is any change it makes to the parts of a project it does not show.
  e2e::Reply edit = send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 3}}, tab1);
  EXPECT_EQ(edit.status, 409);
  EXPECT_EQ(error_of(edit), kStale);

  // A page of the open project saves as a new name and path; a page loaded before that
  // rename would put the old name back, so its Save is refused.
  std::string tab3 = page_token(), tab4 = page_token();
  const fs::path b_tvl = server_->root() / "B.tvl";
  e2e::Reply as = send("/api/project/save", {{"path", b_tvl.string()}, {"name", "Beta"}}, tab3);
  ASSERT_EQ(as.status, 200) << as.body;
  EXPECT_TRUE(fs::exists(b_tvl));
  e2e::Reply renamed = send("/api/project/save", {{"path", a_tvl.string()}, {"name", "Alpha"}}, tab4);
  EXPECT_EQ(renamed.status, 409);
  EXPECT_EQ(Json::parse(read(active() / "project.json"))["name"], "Beta");
  // The saving page's own change keeps it current; part edits elsewhere do not make a Save stale.
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 2}}).status, 404);  // the new project has no parts
  EXPECT_EQ(send("/api/project/save", {{"path", b_tvl.string()}, {"name", "Beta"}}, as.header("x-tavolin-project")).status, 200);
}

// An export writes the name it is given into the open project and packs that project under
// it: a page that shows another project, or a name changed since it was loaded, is refused.
TEST_F(ProjectTabsE2E, StaleExportIsRefusedAndWritesNothing) {
  two_parts();
  const std::string tab1 = page_token(), tab2 = page_token();
  // Tab 1 exports as Delta; the reply gives the page its newer token, with which it saves.
  e2e::Reply exported = send("/api/project/export", {{"name", "Delta"}}, tab1);
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.body.substr(0, 2), "PK");
  const std::string newer = exported.header("x-tavolin-project");
  ASSERT_FALSE(newer.empty());
  EXPECT_EQ(send("/api/project/save", {{"path", (server_->root() / "D.tvl").string()}, {"name", "Delta"}}, newer).status, 200);
  const std::string meta = read(active() / "project.json");
  EXPECT_EQ(Json::parse(meta)["name"], "Delta");

  // Tab 2, loaded before the rename, would put its old name back: refused.
  e2e::Reply renamed = send("/api/project/export", {{"name", "Alpha"}}, tab2);
  EXPECT_EQ(renamed.status, 409);
  EXPECT_EQ(error_of(renamed), kStale);
  EXPECT_EQ(read(active() / "project.json"), meta);

  // Another tab starts a new project: tab 1 would export it under Delta's name.
  ASSERT_EQ(send("/api/project/new", Json::object()).status, 200);
  const std::string fresh = read(active() / "project.json");
  e2e::Reply other = send("/api/project/export", {{"name", "Delta"}}, newer);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(error_of(other), kStale);
  EXPECT_EQ(read(active() / "project.json"), fresh);
}

TEST_F(ProjectTabsE2E, StaleNestIsRefusedAndEditsOfMissingPartsAre404) {
  two_parts();
  const std::string tab2 = page_token();
  // Tab 1 sets p1 to 5 copies and deletes p2.
  const std::string tab1 = page_token();
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 5}}, tab1).status, 200);
  ASSERT_EQ(send("/api/delete-part", {{"id", "p2"}}, tab1).status, 200);
  const std::string list = read(active() / "parts.json");

  // Tab 2, loaded before, nests its list: refused, nothing written back.
  e2e::Reply stale = send("/nest", nest_body(Json::array({part("p1", "p1.svg"), part("p2", "p2.svg")})), tab2);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(error_of(stale), kStale);
  EXPECT_EQ(read(active() / "parts.json"), list);
  // ... also with only the quantity it would put back.
  EXPECT_EQ(send("/nest", nest_body(Json::array({part("p1", "p1.svg")})), tab2).status, 409);
  EXPECT_EQ(read(active() / "parts.json"), list);
  // Tab 1 nests what it shows; a client without a token nests as before.
  e2e::Reply current = send("/nest", nest_body(Json::array({part("p1", "p1.svg", 5)})), tab1);
  EXPECT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(send("/nest", nest_body(Json::array({part("p1", "p1.svg", 4)}))).status, 200);
  EXPECT_EQ(parts_json()[0]["quantity"], 4);

  // An edit of a part that is not in the list answers 404, for every field.
  const struct {
    const char* route;
    Json body;
  } missing[] = {{"/api/update-part-qty", {{"id", "p2"}, {"quantity", 3}}},
                 {"/api/update-part-grain-lock", {{"id", "p2"}, {"grain_locked", true}}},
                 {"/api/update-part-sheet", {{"id", "p2"}, {"is_sheet", true}}},
                 {"/api/update-part-scale", {{"id", "p2"}, {"target_width", 20}}}};
  for (const auto& m : missing) {
    e2e::Reply r = send(m.route, m.body, tab1);
    EXPECT_EQ(r.status, 404) << m.route << ": " << r.body;
    EXPECT_EQ(error_of(r), "Part not found") << m.route;
  }
  EXPECT_EQ(parts_json().size(), 1u);
}

// A turn puts the part in a new file: a tab loaded before it would nest the part by its old
// file name, which no longer exists, and so leave it out. Refused as stale.
TEST_F(ProjectTabsE2E, StaleNestAfterATurnIsRefused) {
  two_parts();
  const std::string tab2 = page_token();
  ASSERT_EQ(send("/api/rotate-part", {{"id", "p1"}}, page_token()).status, 200);
  const Json turned = parts_json();
  ASSERT_NE(turned[0]["filename"], "p1.svg");
  e2e::Reply stale = send("/nest", nest_body(Json::array({part("p1", "p1.svg"), part("p2", "p2.svg")})), tab2);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(error_of(stale), kStale);
  EXPECT_EQ(parts_json(), turned);
  Json current = Json::array({turned[0], turned[1]});
  EXPECT_EQ(send("/nest", nest_body(current), page_token()).status, 200);
}

TEST_F(ProjectTabsE2E, ALayoutOlderThanItsPartsSaysSoAndIsNotCut) {
  two_parts();
  const Json both = Json::array({part("p1", "p1.svg"), part("p2", "p2.svg")});
  auto nest_and_save = [&](const std::function<void()>& meanwhile = {}) {
    e2e::Reply n = send("/nest", nest_body(both));
    EXPECT_EQ(n.status, 200) << n.body;
    if (meanwhile) meanwhile();
    e2e::Reply s = send("/api/nesting-sheets", {{"sheets", Json::array({sheet_of({"p1", "p2"})})},
                                                {"nesting_input_id", Json::parse(n.body)["nesting_input_id"]}});
    EXPECT_EQ(s.status, 200) << s.body;
  };
  auto stored = [&] { return Json::parse(server_->get("/api/nesting-sheets").body); };
  auto gcode = [&](const std::string& route) {
    Json sheets = Json::array();
    const Json reply = stored();
    for (const auto& s : reply["sheets"]) sheets.push_back(s["toolpath_svg"]);
    return send(route, {{"sheets", sheets}});
  };
  auto changes_of = [](const Json& reply) {
    std::set<std::string> out;
    for (const auto& c : reply.value("layout_changes", Json::array()))
      out.insert(c["id"].get<std::string>() + " " + c["change"].get<std::string>());
    return out;
  };

  nest_and_save();
  EXPECT_FALSE(stored().contains("layout_warning"));
  EXPECT_EQ(gcode("/api/gcode").status, 200);

  // p1 turned: the page and both G-code routes say which part, and nothing is made.
  ASSERT_EQ(send("/api/rotate-part", {{"id", "p1"}}).status, 200);
  Json reply = stored();
  EXPECT_EQ(changes_of(reply), (std::set<std::string>{"p1 changed"}));
  EXPECT_NE(reply.value("layout_warning", "").find("Part p1"), std::string::npos) << reply.value("layout_warning", "");
  EXPECT_NE(reply.value("layout_warning", "").find("Nest the parts again"), std::string::npos);
  for (const char* route : {"/api/gcode", "/api/gcode-job/start"}) {
    e2e::Reply r = gcode(route);
    EXPECT_EQ(r.status, 409) << route << ": " << r.body.substr(0, 300);
    EXPECT_EQ(changes_of(Json::parse(r.body)), (std::set<std::string>{"p1 changed"})) << route;
    EXPECT_EQ(error_of(r), reply["layout_warning"]) << route;
  }
  // p2 deleted (its file stays in the parts folder): never cut.
  ASSERT_EQ(send("/api/delete-part", {{"id", "p2"}}).status, 200);
  EXPECT_EQ(changes_of(stored()), (std::set<std::string>{"p1 changed", "p2 deleted"}));
  e2e::Reply only_p2 = send("/api/gcode", {{"sheets", Json::array({sheet_of({"p2"})})}});
  EXPECT_EQ(only_p2.status, 409);
  EXPECT_EQ(changes_of(Json::parse(only_p2.body)), (std::set<std::string>{"p2 deleted"}));
  // Sheets that place none of the layout's changed parts are made as they come.
  EXPECT_EQ(send("/api/gcode", {{"sheets", Json::array({sheet_of({"p9"})})}}).status, 200);

  // Nesting again makes the layout current; a part turned between the nest and the save of
  // its layout still counts, as the layout was made of the part before the turn.
  write(active() / "parts.json", Json::array({part("p1", "p1.svg"), part("p2", "p2.svg")}).dump(2));
  nest_and_save();
  EXPECT_FALSE(stored().contains("layout_changes"));
  nest_and_save([&] { ASSERT_EQ(send("/api/mirror-part-horizontal", {{"id", "p2"}}).status, 200); });
  EXPECT_EQ(changes_of(stored()), (std::set<std::string>{"p2 changed"}));
}

// A part's copies or grain lock changed since the nest: the layout says so and is not cut, as
// after a turn. A layout that placed fewer copies than asked from the start (they did not fit)
// is cut as it is.
TEST_F(ProjectTabsE2E, ALayoutSaysWhenCopiesOrGrainChanged) {
  two_parts();
  auto nest_and_save = [&](const Json& parts, const std::string& sheet) {
    e2e::Reply n = send("/nest", nest_body(parts));
    ASSERT_EQ(n.status, 200) << n.body;
    e2e::Reply s = send("/api/nesting-sheets",
                        {{"sheets", Json::array({sheet})}, {"nesting_input_id", Json::parse(n.body)["nesting_input_id"]}});
    ASSERT_EQ(s.status, 200) << s.body;
  };
  auto changes = [&] {
    std::set<std::string> out;
    for (const auto& c : Json::parse(server_->get("/api/nesting-sheets").body).value("layout_changes", Json::array()))
      out.insert(c["id"].get<std::string>() + " " + c["change"].get<std::string>());
    return out;
  };
  const std::string sheet = sheet_of({"p1", "p2"});
  auto generate = [&] { return send("/api/gcode", {{"sheets", Json::array({sheet})}}).status; };

  nest_and_save(Json::array({part("p1", "p1.svg"), part("p2", "p2.svg")}), sheet);
  ASSERT_EQ(changes(), std::set<std::string>{});
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 4}}).status, 200);
  EXPECT_EQ(changes(), (std::set<std::string>{"p1 quantity"}));
  EXPECT_EQ(generate(), 409);
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 1}}).status, 200);
  ASSERT_EQ(send("/api/update-part-grain-lock", {{"id", "p2"}, {"grain_locked", true}}).status, 200);
  EXPECT_EQ(changes(), (std::set<std::string>{"p2 grain"}));
  EXPECT_EQ(generate(), 409);
  ASSERT_EQ(send("/api/update-part-grain-lock", {{"id", "p2"}, {"grain_locked", false}}).status, 200);
  EXPECT_EQ(generate(), 200);

  // three copies of p1 asked, one placed: what the nest made of the parts as they are; the
  // copies of p2 come with the nest request (which stores them), as the layout is made of them
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 3}}).status, 200);
  nest_and_save(Json::array({part("p1", "p1.svg", 3), part("p2", "p2.svg", 2)}), sheet);
  ASSERT_EQ(parts_json()[1]["quantity"], 2);
  EXPECT_EQ(changes(), std::set<std::string>{});
  EXPECT_EQ(generate(), 200);
  // as many asked as were placed: the layout is what is asked; fewer, it is not
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 1}}).status, 200);
  EXPECT_EQ(changes(), std::set<std::string>{});
  EXPECT_EQ(generate(), 200);
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 2}}).status, 200);
  EXPECT_EQ(changes(), (std::set<std::string>{"p1 quantity"}));
}

// A saved program made of parts since deleted or changed says so when read back, also after a
// page posts the programs back (as auto-engrave does), and keeps saying it has nothing to run.
TEST_F(ProjectTabsE2E, ASavedProgramSaysWhenItsPartsChanged) {
  two_parts();
  const std::string sheet = sheet_of({"p1", "p2"});
  ASSERT_EQ(send("/api/gcode", {{"sheets", Json::array({sheet, sheet_of({"p1"})})}}).status, 200);
  auto programs = [&] { return Json::parse(server_->get("/api/gcode-result").body)["sheets"]; };
  Json saved = programs();
  ASSERT_EQ(saved.size(), 2u);
  for (const auto& s : saved) EXPECT_FALSE(s.contains("layout_warning")) << s.dump().substr(0, 200);

  ASSERT_EQ(send("/api/delete-part", {{"id", "p2"}}).status, 200);
  // p1: one copy asked, two placed (one on each sheet); now three asked
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 3}}).status, 200);
  for (int round = 0; round < 2; ++round) {
    saved = programs();
    ASSERT_EQ(saved.size(), 2u) << round;
    EXPECT_NE(saved[0].value("layout_warning", "").find("Part p2 (deleted)"), std::string::npos) << round << saved[0].value("layout_warning", "");
    EXPECT_NE(saved[0].value("layout_warning", "").find("Part p1 (quantity 1, now 3)"), std::string::npos) << round;
    EXPECT_NE(saved[1].value("layout_warning", "").find("Part p1 (quantity 1, now 3)"), std::string::npos) << round;
    EXPECT_EQ(saved[1].value("layout_warning", "").find("Part p2"), std::string::npos) << round;
    // as the run page's auto-engrave hands a program over: the list read, one added, posted back
    saved.push_back(Json{{"name", "Idle"}, {"gcode", "G0 X1\n"}, {"nothing_to_run", true}});
    ASSERT_EQ(send("/api/gcode-result", {{"sheets", saved}}).status, 200);
    EXPECT_EQ(programs().back().value("nothing_to_run", false), true);
    saved.erase(saved.size() - 1);
    ASSERT_EQ(send("/api/gcode-result", {{"sheets", saved}}).status, 200);
  }
  // one program of the whole laser bed records the parts of all its sheets: p1 with three
  // copies asked, one placed; then one asked (as placed), then two
  const Json bed = Json{{"offcut_mode", "laser_bed"}};
  ASSERT_EQ(send("/api/gcode", {{"sheets", Json::array({sheet_of({"p9"}), sheet_of({"p1"})})},
                                {"sheet_meta", Json::array({bed, bed})}}).status, 200);
  saved = programs();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].contains("layout_warning"));
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 1}}).status, 200);
  EXPECT_FALSE(programs()[0].contains("layout_warning")) << programs()[0].value("layout_warning", "");
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 2}}).status, 200);
  EXPECT_NE(programs()[0].value("layout_warning", "").find("Part p1 (quantity 3, now 2)"), std::string::npos)
      << programs()[0].dump().substr(0, 300);
}

// Tab X, loaded before tab Y added a text to p1, adds its own: refused, and Y's text stays; X
// changes another part's designs, or p1's from a page loaded since, and that is all it changes.
TEST_F(ProjectTabsE2E, StaleDesignsNeverReplaceAnotherTabs) {
  two_parts();
  const Json from_y = {{"text", "FROM-Y"}, {"width_mm", 30}, {"height_mm", 10}, {"offset_x", 1}, {"offset_y", 2}, {"rotation", 0}};
  const Json from_x = {{"text", "FROM-X"}, {"width_mm", 30}, {"height_mm", 10}, {"offset_x", 5}, {"offset_y", 5}, {"rotation", 0}};
  const Page tab_x = open_page(), tab_y = open_page();
  e2e::Reply y = store_designs(tab_y, "p1", "texts", Json::array({from_y}));
  ASSERT_EQ(y.status, 200) << y.body;
  const std::string map = read(active() / "text_map.json");

  e2e::Reply x = store_designs(tab_x, "p1", "texts", Json::array({from_x}));
  EXPECT_EQ(x.status, 409) << x.body;
  EXPECT_EQ(error_of(x), kStale);
  EXPECT_EQ(read(active() / "text_map.json"), map);
  // Removing what it shows would take Y's text away as well.
  EXPECT_EQ(store_designs(tab_x, "p1", "texts", Json::array()).status, 409);
  EXPECT_EQ(read(active() / "text_map.json"), map);

  // Its change of a part Y did not touch goes through and leaves p1's text alone.
  ASSERT_EQ(store_designs(tab_x, "p2", "texts", Json::array({from_x})).status, 200);
  Json texts = Json::parse(read(active() / "text_map.json"));
  EXPECT_EQ(texts["p1"], Json::array({from_y}));
  EXPECT_EQ(texts["p2"], Json::array({from_x}));
  // So does one of p1's from a page that shows Y's text; a client without the list it
  // changed replaces as before.
  ASSERT_EQ(store_designs(open_page(), "p1", "texts", Json::array({from_y, from_x})).status, 200);
  EXPECT_EQ(Json::parse(read(active() / "text_map.json"))["p1"], Json::array({from_y, from_x}));
  EXPECT_EQ(send("/api/update-part-text", {{"filename", "p1.svg"}, {"part_id", "p1"}, {"texts", Json::array({from_x})}}).status, 200);
  EXPECT_EQ(Json::parse(read(active() / "text_map.json"))["p1"], Json::array({from_x}));
}

// What a page is given of designs stored in older forms is what it may change them from.
TEST_F(ProjectTabsE2E, APageChangesDesignsStoredInOlderForms) {
  const Json design = {{"text", "T"}, {"width_mm", 10}, {"height_mm", 5}, {"params", {{"b", 1}, {"a", 2}}}};
  const struct {
    const char* what;
    Json map;
  } cases[] = {
      {"under the part's file name", {{"p1.svg", Json::array({design})}}},
      {"one design that is no list", {{"p1", design}}},
      {"no designs", Json::object()},
  };
  for (const auto& c : cases) {
    two_parts();
    write(active() / "text_map.json", c.map.dump());
    const Page page = open_page();
    Json shown = part_of(page, "p1")["texts"];
    // a browser may give the keys of a design back in another order
    for (auto& d : shown)
      if (d.contains("params")) d["params"] = Json{{"a", 2}, {"b", 1}};
    e2e::Reply r = send("/api/update-part-text",
                        {{"filename", "p1.svg"}, {"part_id", "p1"}, {"previous", shown}, {"texts", Json::array({design, design})}},
                        page.token);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(Json::parse(read(active() / "text_map.json"))["p1"], Json::array({design, design})) << c.what;
  }
}

// Tab X, stale, nests what it shows after tab Y changed a thing the nest uses: refused, and the
// part list is as Y left it. A page loaded after the change nests.
TEST_F(ProjectTabsE2E, AStaleNestIsRefusedWhateverTheNestUsesChanged) {
  const struct {
    const char* what;
    std::string route;
    Json body;
    std::string mode = "rectangular";
  } changes[] = {
      {"grain locked", "/api/update-part-grain-lock", {{"id", "p1"}, {"grain_locked", true}}},
      {"target width", "/api/update-part-scale", {{"id", "p1"}, {"target_width", 40}}},
      {"copies", "/api/update-part-qty", {{"id", "p2"}, {"quantity", 3}}},
      {"marked as sheet", "/api/update-part-sheet", {{"id", "p2"}, {"is_sheet", true}}},
      {"sheet unmarked", "/api/update-part-sheet", {{"id", "s1"}, {"is_sheet", false}}},
      {"part added", "/api/duplicate-part", {{"id", "p1"}}},
      {"part deleted", "/api/delete-part", {{"id", "p2"}}},
      {"sheet's copies", "/api/update-part-qty", {{"id", "s1"}, {"quantity", 2}}, "custom"},
      {"sheet's width", "/api/update-part-scale", {{"id", "s1"}, {"target_width", 150}}, "custom"},
  };
  for (const auto& c : changes) {
    two_parts();
    write(parts_dir() / "s1.svg", kPlate);
    Json list = parts_json();
    Json sheet = part("s1", "s1.svg");
    sheet["is_sheet"] = true;
    list.push_back(sheet);
    write(active() / "parts.json", list.dump(2));
    const Page stale = open_page();
    e2e::Reply y = send(c.route, c.body, open_page().token);
    ASSERT_EQ(y.status, 200) << c.what << ": " << y.body;
    const std::string stored = read(active() / "parts.json");
    e2e::Reply x = send("/nest", page_nest_body(stale, c.mode), stale.token);
    EXPECT_EQ(x.status, 409) << c.what << ": " << x.body;
    EXPECT_EQ(error_of(x), kStale) << c.what;
    EXPECT_EQ(read(active() / "parts.json"), stored) << c.what;
    const Page fresh = open_page();
    e2e::Reply now = send("/nest", page_nest_body(fresh, c.mode), fresh.token);
    EXPECT_EQ(now.status, 200) << c.what << ": " << now.body;
  }
}

// Changes the nest does not read, and records the page shows no part row of, never make a
// page's nest stale.
TEST_F(ProjectTabsE2E, ANestIsNotRefusedForWhatItDoesNotUse) {
  two_parts();
  write(parts_dir() / "s1.svg", kPlate);
  write(parts_dir() / "bad.svg", kPlate);
  write(parts_dir() / "odd.svg", kPlate);
  Json list = parts_json();
  Json sheet = part("s1", "s1.svg");
  sheet["is_sheet"] = true;
  Json broken = part("bad", "bad.svg");
  broken["width"] = "wide";  // listed as unreadable
  Json unlisted = part("odd", "odd.svg");
  unlisted["quantity"] = nullptr;  // the page lists no row of it
  for (const Json& r : {sheet, broken, unlisted}) list.push_back(r);
  write(active() / "parts.json", list.dump(2));
  const Page page = open_page();
  EXPECT_EQ(page.data["unlisted_part_ids"], Json::array({"odd"}));
  // A rectangular nest reads no more of a sheet than that it is one.
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "s1"}, {"quantity", 7}}, open_page().token).status, 200);
  e2e::Reply r = send("/nest", page_nest_body(page), page.token);
  EXPECT_EQ(r.status, 200) << r.body;
  // The page's own quantity, saved before its nest, is its own.
  ASSERT_EQ(send("/api/update-part-qty", {{"id", "p1"}, {"quantity", 2}}, page.token).status, 200);
  Json body = page_nest_body(page);
  body["parts"][0]["quantity"] = 2;
  EXPECT_EQ(send("/nest", body, page.token).status, 200);
}

// Two nest pages, X and Y, loaded before either saved: Y saves, and X, stale, is refused with
// the stored layout Y's, from every stored result they may start from. Y saves on with the
// stamp its save gave it, a page loaded since saves, and a request without a stamp saves.
TEST_F(ProjectTabsE2E, AStaleNestPageNeverSavesOverANewerLayout) {
  const fs::path list = active() / "nesting" / "result_meta.json";
  const struct {
    const char* what;
    std::string list;  // the stored list, none when empty
  } starts[] = {
      {"no stored result", ""},
      {"an empty result", "[]"},
      {"a result saved before layouts were stamped", R"([{"name": "Old", "file": "sheet_0.svg"}])"},
  };
  const std::string from_x = sheet_of({"p1"}), from_y = sheet_of({"p1", "p2"});
  for (const auto& start : starts) {
    fs::remove_all(active() / "nesting");
    two_parts();
    if (!start.list.empty()) {
      write(list, start.list);
      write(active() / "nesting" / "result_sheets" / "sheet_0.svg", sheet_of({"p2"}));
    }
    e2e::Reply n = send("/nest", nest_body(Json::array({part("p1", "p1.svg"), part("p2", "p2.svg")})));
    ASSERT_EQ(n.status, 200) << start.what << ": " << n.body;
    const std::string nest_page = "/nest?id=" + Json::parse(n.body)["nesting_input_id"].get<std::string>();
    auto save = [&](const Page& page, const std::string& sheet, const Json& stamp) {
      Json body = {{"sheets", Json::array({sheet})}, {"nesting_input_id", page.data.at("nesting_input_id")}};
      if (!stamp.is_null()) body["layout_stamp"] = stamp;
      return send("/api/nesting-sheets", body, page.token);
    };
    auto stamp_of = [](const Page& page) { return page.data.value("layout_stamp", Json(nullptr)); };
    auto stored_sheet = [&] { return Json::parse(server_->get("/api/nesting-sheets").body)["sheets"][0]["toolpath_svg"]; };

    const Page x = open_page(nest_page), y = open_page(nest_page);
    e2e::Reply by_y = save(y, from_y, stamp_of(y));
    ASSERT_EQ(by_y.status, 200) << start.what << ": " << by_y.body;
    const std::string saved = read(list);
    for (int attempt = 0; attempt < 2; ++attempt) {
      e2e::Reply by_x = save(x, from_x, stamp_of(x));
      EXPECT_EQ(by_x.status, 409) << start.what << ": " << by_x.body;
      EXPECT_EQ(error_of(by_x), kStale) << start.what;
      EXPECT_EQ(read(list), saved) << start.what;
      EXPECT_EQ(stored_sheet(), from_y) << start.what;
    }

    const Json y_stamp = Json::parse(by_y.body)["layout_stamp"];
    e2e::Reply again = save(y, from_x, y_stamp);
    ASSERT_EQ(again.status, 200) << start.what << ": " << again.body;
    EXPECT_NE(Json::parse(again.body)["layout_stamp"], y_stamp) << start.what;
    EXPECT_EQ(stored_sheet(), from_x) << start.what;
    const Page reloaded = open_page(nest_page);
    EXPECT_EQ(save(reloaded, from_y, stamp_of(reloaded)).status, 200) << start.what;
    EXPECT_EQ(save(y, from_x, Json::parse(again.body)["layout_stamp"]).status, 409) << start.what;
    EXPECT_EQ(stored_sheet(), from_y) << start.what;
    EXPECT_EQ(save(y, from_x, nullptr).status, 200) << start.what;
    EXPECT_EQ(stored_sheet(), from_x) << start.what;
    EXPECT_EQ(save(reloaded, from_y, 5).status, 400) << start.what;
    EXPECT_EQ(stored_sheet(), from_x) << start.what;
  }
}
