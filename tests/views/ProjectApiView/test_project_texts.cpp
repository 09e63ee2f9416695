// The project's metadata and session record through the router on the loop: read off the
// loop and up to their caps; a new project swapped in whole as a load is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "support/held_pipe.h"
#include "support/wait.h"
#include "utils/project_store/project_store.h"
#include "views/ProjectApiView/ProjectApiView.h"

namespace fs = std::filesystem;
using async::Awaitable;

namespace {

std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) {
      std::ifstream in(e.path(), std::ios::binary);
      out.push_back(fs::relative(e.path(), dir).string() + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
    }
  std::sort(out.begin(), out.end());
  return out;
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class ProjectTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STORAGE_PATH", dir_.path().c_str(), 1);
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(views::ProjectApiView::make_project_api_bp());
    server_->get("/health", "health", [](http::Request&) -> Awaitable<http::Response> { co_return http::Response::empty(); });
  }
  void TearDown() override { project_store::set_load_step_hook_for_tests({}); }
  Awaitable<http::Response> call(std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.raw_path = path;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.set("Content-Type", "application/json");
    co_return co_await server_->dispatch(req);
  }
  fs::path active() const { return dir_.path() / "active"; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind(".active.", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }

  testkit::TempDir dir_{"tv-project-texts-"};
  std::unique_ptr<http::Server> server_;
};

// GET / and GET /recent read project.json while the loop answers another request.
TEST_F(ProjectTexts, MetadataIsReadOffTheLoop) {
  const struct {
    const char* path;
    Json reply;
  } cases[] = {
      {"/api/project/", Json{{"name", "Shelf"}, {"saved_path", "/p/shelf.tvl"}}},
      {"/api/project/recent", Json{{"recent", Json::array({Json{{"name", "Shelf"}, {"path", "/p/shelf.tvl"}, {"exists", false}}})}}},
  };
  for (const auto& c : cases) {
    std::optional<testkit::HeldPipe> pipe(std::in_place, active() / "project.json",
                                          R"({"name": "Shelf", "saved_path": "/p/shelf.tvl"})", std::chrono::seconds(5));
    async::run_main([&]() -> Awaitable<void> {
      std::optional<http::Response> r;
      auto request = [&]() -> Awaitable<void> { r = co_await call("GET", c.path); };
      async::Task task = async::spawn(request(), "metadata");
      EXPECT_TRUE(co_await pipe->reader_opened()) << c.path << ": project.json was never opened";
      EXPECT_EQ((co_await call("GET", "/health")).status, 204);
      pipe->release();
      co_await task.wait();
      EXPECT_TRUE(r && r->status == 200) << c.path;
      if (r) EXPECT_EQ(Json::parse(r->body), c.reply) << c.path;
    }());
    EXPECT_FALSE(pipe->held_loop()) << c.path << ": the loop waited for project.json";
  }
}

// Texts past their caps read as none; a change that would take the session record past its
// cap is refused and leaves the record as it was.
TEST_F(ProjectTexts, TextsPastTheirCapsAreNotRead) {
  write(active() / "project.json",
        R"({"name": "Big", "saved_path": "/p/big.tvl", "pad": ")" + std::string(project_store::kProjectMetaCap, ' ') + "\"}");
  // Stored as UTF-8, written back with ASCII escapes: 2 bytes on disk become 6.
  std::string e_acute;
  for (std::uint64_t i = 0; i < project_store::kWorkspaceCap / 6; ++i) e_acute += "\xC3\xA9";
  const std::string record = R"({"a": ")" + e_acute + "\"}";
  write(active() / "gcode_workspace.json", record);
  async::run_main([&]() -> Awaitable<void> {
    http::Response meta = co_await call("GET", "/api/project/");
    EXPECT_EQ(meta.status, 200);
    EXPECT_EQ(Json::parse(meta.body), Json::object());
    http::Response recent = co_await call("GET", "/api/project/recent");
    EXPECT_EQ(Json::parse(recent.body), (Json{{"recent", Json::array()}}));

    // A small entry more takes the record's written form past its cap.
    http::Response post = co_await call("POST", "/api/project/session-state", R"({"key": "b", "value": "more"})");
    EXPECT_EQ(post.status, 413);
    EXPECT_EQ(Json::parse(post.body), (Json{{"error", "Session state too large (limit 64 MiB)"}}));
    std::ifstream in(active() / "gcode_workspace.json", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == record) << "the record changed";
    http::Response drop = co_await call("POST", "/api/project/session-state", R"({"key": "a", "value": null})");
    EXPECT_EQ(drop.status, 200);

    write(active() / "gcode_workspace.json", "{}");
    fs::resize_file(active() / "gcode_workspace.json", project_store::kWorkspaceCap + 1);
    http::Response got = co_await call("GET", "/api/project/session-state");
    EXPECT_EQ(Json::parse(got.body), Json::object());
  }());
}

// A new project is prepared beside the open one and swapped in: until the swap the open
// project is whole, after it the new one holds exactly its two files; nothing is left over.
TEST_F(ProjectTexts, NewProjectIsSwappedInWhole) {
  // From a storage folder without an open project folder too.
  async::run_main([&]() -> Awaitable<void> { EXPECT_EQ((co_await call("POST", "/api/project/new", "{}")).status, 200); }());
  EXPECT_EQ(tree_of(active()).size(), 2u);
  write(active() / "project.json", R"({"name": "Old"})");
  write(active() / "parts.json", "[1, 2]");
  for (int i = 0; i < 30; ++i) write(active() / "parts" / ("p" + std::to_string(i) + ".svg"), "<svg/>");
  write(active() / "nesting" / "result_meta.json", "[]");
  const std::vector<std::string> old = tree_of(active());
  std::vector<std::string> open = old, steps;
  project_store::set_load_step_hook_for_tests([&](std::string_view s) {
    steps.emplace_back(s);
    if (s == "extracting" || s == "extracted") EXPECT_EQ(tree_of(active()), open) << s;
  });
  Json created;
  async::run_main([&]() -> Awaitable<void> {
    http::Response r = co_await call("POST", "/api/project/new", "{}");
    EXPECT_EQ(r.status, 200);
    created = Json::parse((co_await call("GET", "/api/project/")).body)["created_at"];
    open = tree_of(active());
    // A second one right after records the same creation: the swap's own folders leave
    // the storage folder's time as it was.
    EXPECT_EQ((co_await call("POST", "/api/project/new", "{}")).status, 200);
    EXPECT_EQ(Json::parse((co_await call("GET", "/api/project/")).body)["created_at"], created);
  }());
  project_store::set_load_step_hook_for_tests({});
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
            (std::vector<std::string>{"extracting", "extracting", "extracted"}));
  EXPECT_TRUE(created.is_number_float());
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(active())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gcode_workspace.json", "project.json"}));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
