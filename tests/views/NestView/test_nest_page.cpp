// GET /nest keeps what it read (the input's settings file, settings.json, the connection)
// only while it is unchanged: every change shows on the next request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/async/async.h"
#include "platform/dxf/dxf_fixtures.h"
#include "platform/http/http.h"
#include "support/wait.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/project_store/project_store.h"
#include "views/FleetView/connection_context.h"
#include "views/NestView/NestView.h"

using namespace views::NestView;
namespace fs = std::filesystem;

namespace {

class NestPage : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp" / "nest_input");
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    PageServices s;
    // The page's values as JSON instead of the page.
    s.render = [](http::Request&, const std::string&, const templates::Vars& vars) {
      Json out = Json::object();
      for (const auto& [k, v] : vars) out[k] = v.json();
      return out.dump();
    };
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(make_nest_view_bp(std::move(s)));
  }
  void TearDown() override {
    views::FleetView::set_single_serial_source(nullptr);
    LocalStorage::reset_storage_for_tests();
  }
  std::pair<int, Json> get(const std::string& query) {
    http::Request req;
    req.method = "GET";
    req.path = req.raw_path = "/nest";
    req.query_string = query;
    req.headers.set("Host", "127.0.0.1");
    http::Response r = async::run_main_value(server_->dispatch(req));
    Json j = nullptr;
    if (r.status == 200) j = Json::parse(r.body);
    return {r.status, j};
  }
  Json page(const std::string& query = "id=abc") {
    auto [status, vars] = get(query);
    EXPECT_EQ(status, 200) << query;
    return vars;
  }
  void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }
  fs::path input_settings(const std::string& id = "abc") { return dir_ / "tmp" / "nest_input" / (id + ".settings.json"); }

  testkit::TempDir tmp_{"tv-nest-page-"};
  const fs::path dir_ = tmp_.path();
  std::unique_ptr<http::Server> server_;
};

TEST_F(NestPage, TheInputSettingsFileIsReadAgainWhenItChanges) {
  EXPECT_EQ(page()["sheet_width"], 2000);  // no file: the defaults
  write(input_settings(), R"({"sheet_width": 1200, "spacing": 3})");
  EXPECT_EQ(page()["sheet_width"], 1200);
  write(input_settings(), R"({"sheet_width": 1300, "spacing": 3})");  // same size, same tick
  EXPECT_EQ(page()["sheet_width"], 1300);
  // Once the file has settled it is kept; a rewrite of the same size still shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(page()["sheet_width"], 1300);
  EXPECT_EQ(page()["sheet_width"], 1300);
  write(input_settings(), R"({"sheet_width": 1400, "spacing": 3})");
  EXPECT_EQ(page()["sheet_width"], 1400);
  EXPECT_EQ(page()["spacing"], 3);
  // Another input has its own file; the first one's values do not leak into it.
  write(input_settings("other"), R"({"border": 7})");
  Json other = page("id=other");
  EXPECT_EQ(other["border"], 7);
  EXPECT_EQ(other["sheet_width"], 2000);
  fs::remove(input_settings());
  EXPECT_EQ(page()["sheet_width"], 2000);
  write(input_settings(), "[1]");  // no record: the page fails as before
  EXPECT_EQ(get("id=abc").first, 500);
}

TEST_F(NestPage, InputIdsWithSlashesStayInsideTheInputFolder) {
  fs::create_directories(dir_ / "tmp" / "nest_input" / "sub");
  write(input_settings("sub/c"), R"({"sheet_width": 1500})");
  write(dir_ / "tmp" / "esc.settings.json", R"({"sheet_width": 1600})");
  EXPECT_EQ(page("id=sub/c")["sheet_width"], 1500);
  EXPECT_EQ(page("id=../esc")["sheet_width"], 2000);
  EXPECT_EQ(page("id=sub/../../esc")["sheet_width"], 2000);
}

TEST_F(NestPage, UnitsAndTheFleetSwitchFollowSettingsJson) {
  Json vars = page();
  EXPECT_EQ(vars["display_units"], "mm");
  EXPECT_EQ(vars["fleet_enabled"], false);
  write(dir_ / "settings.json", R"({"general_settings": {"units": " IN ", "fleet_mode_enabled": true}})");
  vars = page();
  EXPECT_EQ(vars["display_units"], "in");
  EXPECT_EQ(vars["fleet_enabled"], true);
  write(dir_ / "settings.json", "[]");  // no record: the page fails
  EXPECT_EQ(get("id=abc").first, 500);
  write(dir_ / "settings.json", R"({"general_settings": {"units": "mm"}})");
  vars = page();
  EXPECT_EQ(vars["display_units"], "mm");
  EXPECT_EQ(vars["fleet_enabled"], false);
}

// The page is read on the loop: a last input id past what a project holds is not read.
TEST_F(NestPage, TheLastInputIdIsReadUpToItsCap) {
  const fs::path last = project_store::nesting_dir() / "last_id.json";
  write(last, R"({"id": "abc"})");
  EXPECT_EQ(get("").first, 200);
  write(last, R"({"id": "abc")" + std::string(project_store::kProjectMetaCap, ' ') + "}");
  EXPECT_EQ(get("").first, 302);
}

TEST_F(NestPage, TheConnectionShowsOnTheNextPage) {
  Json serial = Json{{"is_open", false}};
  views::FleetView::set_single_serial_source([&serial] { return serial; });
  EXPECT_EQ(page()["conn_state"]["conn_text"], "Not connected");
  serial = Json{{"is_open", true}, {"_port_name", "/dev/ttyUSB1"}, {"_baud", 9600}};
  Json conn = page()["conn_state"];
  EXPECT_EQ(conn.dump(),
            R"({"transport":"serial","connected":true,"ip":"","protocol":"grblhal","port":"/dev/ttyUSB1","baud":9600,"conn_text":"/dev/ttyUSB1 @ 9600"})");
  serial["_baud"] = 57600;
  EXPECT_EQ(page()["conn_state"]["baud"], 57600);
  serial = Json{{"is_open", false}};
  EXPECT_EQ(page()["conn_state"]["connected"], false);
}

}  // namespace

// The parts the page names as not read when the input has no outline of theirs: those the
// nest request would have asked for, whose files are older than the input.
TEST_F(NestPage, RequestedPartsAreThoseTheInputWasMadeFrom) {
  const fs::path parts = dir_ / "active" / "parts";
  fs::create_directories(parts);
  for (const char* f : {"a.svg", "sheet.svg", "none.svg", "later.svg"}) write(parts / f, "<svg/>");
  write(dir_ / "active" / "parts.json", Json::array({
      {{"id", "a"}, {"name", "A part"}, {"filename", "a.svg"}, {"quantity", "3"}},
      {{"id", "s"}, {"name", "Stock"}, {"filename", "sheet.svg"}, {"quantity", 1}, {"is_sheet", true}},
      {{"id", "z"}, {"name", "None asked"}, {"filename", "none.svg"}, {"quantity", "0"}},
      {{"id", "m"}, {"name", "Missing"}, {"filename", "gone.svg"}, {"quantity", 2}},
      {{"id", "o"}, {"name", "Outside"}, {"filename", "../parts.json"}, {"quantity", 2}},
      {{"name", "No id"}, {"filename", "none.svg"}},
      {{"id", "l"}, {"name", "Added later"}, {"filename", "later.svg"}, {"quantity", 1}}}).dump());
  const auto now = fs::file_time_type::clock::now();
  for (const char* f : {"a.svg", "sheet.svg", "none.svg"}) fs::last_write_time(parts / f, now - std::chrono::minutes(2));
  write(dir_ / "tmp" / "nest_input" / "abc.svg", "<svg/>");
  fs::last_write_time(dir_ / "tmp" / "nest_input" / "abc.svg", now - std::chrono::minutes(1));
  EXPECT_EQ(page()["requested_parts"],
            Json::parse(R"([{"key": "a", "name": "A part", "quantity": 3}, {"key": "none.svg", "name": "No id", "quantity": 1}])"));
  EXPECT_EQ(page("id=unknown")["requested_parts"], Json::array());  // no input: nothing asked
}

TEST_F(NestPage, PartDrawingsAreServedAsTextFromThePartsFolderOnly) {
  fs::create_directories(dir_ / "active" / "parts");
  write(dir_ / "active" / "parts" / "a.svg", "<svg><script>x</script></svg>");
  write(dir_ / "active" / "parts" / "a.dxf", "0\nEOF\n");
  write(dir_ / "active" / "b.svg", "<svg/>");
  auto fetch = [&](const std::string& p) {
    http::Request req;
    req.method = "GET";
    req.path = req.raw_path = p;
    req.headers.set("Host", "127.0.0.1");
    return async::run_main_value(server_->dispatch(req));
  };
  http::Response ok = fetch("/nest/part/a.svg");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "<svg><script>x</script></svg>");
  EXPECT_EQ(ok.content_type(), "text/plain; charset=utf-8");
  for (const char* p : {"/nest/part/a.dxf", "/nest/part/missing.svg", "/nest/part/..%2Fb.svg", "/nest/part/.."})
    EXPECT_EQ(fetch(p).status, 404) << p;
}

// The import page fits the reply budget whatever the drawings weigh: a part's drawing is
// drawn at the page's resolution; a sheet keeps its whole preview (the nest takes a custom
// sheet's shape from it) unless that is past one part's share or what the page has left,
// when a notice stands in.
TEST_F(NestPage, TheImportPageOfDenseDrawingsFitsTheReplyBudget) {
  using namespace dxf_fixture;
  auto dense = [](int n) {
    std::vector<std::array<double, 3>> vs;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * M_PI * i / n, r = 100 + 3 * std::sin(40 * a);
      vs.push_back({150 + r * std::cos(a), 150 + r * std::sin(a), 0});
    }
    return drawing({lwpolyline(vs, true)});
  };
  const fs::path parts = dir_ / "active" / "parts";
  fs::create_directories(parts);
  write(parts / "part.dxf", dense(250000));
  write(parts / "big_sheet.dxf", dense(250000));
  write(parts / "sheet.dxf", dense(40000));
  write(parts / "small.dxf", dxf_fixture::drawing({rect(0, 0, 2, 1)}));
  write(parts / "wide_sheet.dxf", dense(200000));  // a whole preview of some 3.8 MB
  Json list = Json::array({
      {{"id", "p"}, {"filename", "part.dxf"}},
      {{"id", "b"}, {"filename", "big_sheet.dxf"}, {"is_sheet", true}},
      {{"id", "s"}, {"filename", "sheet.dxf"}, {"is_sheet", true}},
      {{"id", "m"}, {"filename", "small.dxf"}},
  });
  for (int i = 0; i < 8; ++i) list.push_back({{"id", "w" + std::to_string(i)}, {"filename", "wide_sheet.dxf"}, {"is_sheet", true}});
  write(dir_ / "active" / "parts.json", list.dump());
  server_->options().max_reply_bytes = 6u << 20;  // smaller than the whole previews of the first two
  http::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/";
  req.headers.set("Host", "127.0.0.1");
  http::Response r = async::run_main_value(server_->dispatch(req));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  const Json listed = Json::parse(r.body)["persisted_parts"];
  ASSERT_EQ(listed.size(), 12u);
  auto whole = [&](const char* name) {
    return dxf_processor::DXFProcessor::generate_preview_svg((parts / name).string(), Json::object());
  };
  const std::string part = listed[0]["preview"].get<std::string>();
  EXPECT_LT(part.size(), 400000u);
  EXPECT_GT(whole("part.dxf").size() + whole("big_sheet.dxf").size(), 6u << 20);
  EXPECT_TRUE(part ==
              dxf_processor::DXFProcessor::generate_display_preview_svg((parts / "part.dxf").string(), Json::object()));
  EXPECT_NE(listed[1]["preview"].get<std::string>().find("Preview too large to show (5 MiB)"), std::string::npos)
      << listed[1]["preview"].get<std::string>().substr(0, 200);
  EXPECT_EQ(listed[1]["is_sheet"], true);
  EXPECT_FALSE(listed[1].contains("broken"));
  EXPECT_TRUE(listed[2]["preview"] == whole("sheet.dxf")) << "a sheet's preview is whole";
  EXPECT_EQ(listed[3]["preview"], whole("small.dxf"));
  // Five of the wide sheets fill the page's 20 MiB of previews, counted as the page data
  // holds them (escaped); the others are notices.
  for (int i = 4; i < 9; ++i) EXPECT_TRUE(listed[i]["preview"] == whole("wide_sheet.dxf")) << i;
  for (int i = 9; i < 12; ++i)
    EXPECT_NE(listed[i]["preview"].get<std::string>().find("Preview not shown: the page holds 20 MiB of previews at most"),
              std::string::npos)
        << i;
}
