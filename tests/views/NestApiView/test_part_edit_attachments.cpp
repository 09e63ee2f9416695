// Engrave attachment routes and the text-engrave font list; every route that reads or
// changes the maps does so off the loop, under the part-files lock, up to the maps' caps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/json_text.h"
#include "platform/config/config.h"
#include "platform/dxf/dxf_fixtures.h"
#include "views/NestApiView/part_edit_fixture.h"

namespace fs = std::filesystem;
using namespace part_edit_fixture;

namespace {

class AttachmentRoutes : public PartProject {
 protected:
  void SetUp() override {
    PartProject::SetUp();
    part_persistence::save_parts(std::nullopt, Json::array({part("p", "a.svg"), part("q", "b.svg"), part("p2", "c.svg")}));
  }
};

const Json kOk = {{"success", true}};

}  // namespace

TEST_F(AttachmentRoutes, StoreReplaceRemoveAndRead) {
  EXPECT_EQ(call("GET", "part-attachments"),
            std::make_pair(200, Json{{"success", true}, {"raster_map", Json::object()}, {"vector_map", Json::object()},
                                     {"text_map", Json::object()}}));
  Json two = Json::array({{{"data_url", "a"}}, "not a design"});
  EXPECT_EQ(call("POST", "update-part-raster", Json{{"filename", "a.svg"}, {"part_id", "p"}, {"rasters", two}}.dump()),
            std::make_pair(200, kOk));
  EXPECT_EQ(part_persistence::load_raster_map()["p"], two);
  EXPECT_EQ(call("POST", "update-part-raster", R"({"filename": "other.svg", "part_id": "p", "rasters": [{"x": 1}]})").first, 200);
  EXPECT_EQ(part_persistence::load_raster_map()["p"], Json::array({{{"x", 1}}}));
  EXPECT_EQ(call("POST", "update-part-vector", R"({"filename": "a", "part_id": "p", "vectors": {"svg": "<g/>"}})").first, 200);
  EXPECT_EQ(part_persistence::load_vector_map()["p"], Json::array({{{"svg", "<g/>"}}}));
  EXPECT_EQ(call("POST", "update-part-text", R"({"filename": "a", "part_id": "q", "texts": []})").first, 200);
  EXPECT_TRUE(fs::exists(part_persistence::get_text_map_path()));  // rewritten, still without the key
  EXPECT_EQ(part_persistence::load_text_map(), Json::object());
  EXPECT_EQ(call("POST", "update-part-raster", R"({"filename": "a", "part_id": "p", "rasters": null})").first, 200);
  EXPECT_EQ(part_persistence::load_raster_map(), Json::object());
  auto [status, all] = call("GET", "part-attachments");
  EXPECT_EQ(all["vector_map"]["p"][0]["svg"], "<g/>");
  for (const char* body : {R"({"filename": "", "part_id": "p"})", R"({"filename": "a"})", "{}"})
    EXPECT_EQ(call("POST", "update-part-text", body), std::make_pair(400, Json{{"error", "Missing filename or part_id"}}))
        << body;
  EXPECT_EQ(call("POST", "update-part-text", R"({"filename": "a", "part_id": ["x"], "texts": [1]})").first, 500);
}

// A design for a part that is gone (a stale tab after another deleted or split it) or never
// was is refused for every kind, and no map is written.
TEST_F(AttachmentRoutes, DesignsForAPartThatIsNotThereAreRefused) {
  for (const char* kind : {"raster", "vector", "text"}) {
    const std::string route = std::string("update-part-") + kind, field = std::string(kind) + "s";
    for (const char* id : {"gone", "p "}) {
      EXPECT_EQ(call("POST", route, Json{{"filename", "a.svg"}, {"part_id", id}, {field, Json::array({{{"x", 1}}})}}.dump()),
                std::make_pair(404, Json{{"error", "Part not found"}}))
          << route << " " << id;
    }
  }
  EXPECT_FALSE(fs::exists(part_persistence::get_raster_map_path()));
  EXPECT_FALSE(fs::exists(part_persistence::get_vector_map_path()));
  EXPECT_FALSE(fs::exists(part_persistence::get_text_map_path()));
}

TEST_F(AttachmentRoutes, FontsComeFromTheApplicationFolderNotTheWorkingFolder) {
  fs::path cwd = dir_ / "cwd";
  fs::create_directories(cwd / "www/lib/fonts/text-engrave");
  std::ofstream(cwd / "www/lib/fonts/text-engrave/Pacifico-Regular.ttf") << "x";
  fs::path before = fs::current_path();
  fs::current_path(cwd);
  auto [status, r] = call("GET", "text-engrave/fonts");
  fs::current_path(before);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(r["fonts_dir"], "www/lib/fonts/text-engrave");
  // listed only when the application folder holds the file
  const fs::path app = fs::path(config::current().BASE_PATH) / "www/lib/fonts/text-engrave/Pacifico-Regular.ttf";
  bool listed = std::find(r["fonts"].begin(), r["fonts"].end(), Json("Pacifico")) != r["fonts"].end();
  EXPECT_EQ(listed, fs::exists(app));
}

// Every route that reads the maps does so on the worker pool, holding the part-files lock
// from the read to the save: while a raster map is slow to read the loop answers, and a
// change of another map waits for it. Neither change is lost.
TEST_F(AttachmentRoutes, MapsAreReadAndChangedOffTheLoopUnderThePartFilesLock) {
  server_->get("/health", "health", [](http::Request&) -> async::Awaitable<http::Response> {
    co_return http::Response::empty();
  });
  const Json design = {{"width_mm", 20}, {"height_mm", 10}, {"offset_x", 5}, {"offset_y", 0}, {"rotation", 0}};
  const struct Case {
    const char* method;
    const char* route;
    Json body;
    Json stored;  // the raster map, as the slow read gives it
    std::function<void(const Json& reply)> check;
  } cases[] = {
      {"GET", "part-attachments", nullptr, {{"p1", Json::array({design})}},
       [&](const Json& r) { EXPECT_EQ(r["raster_map"], (Json{{"p1", Json::array({design})}})); }},
      {"POST", "update-part-raster", {{"filename", "a"}, {"part_id", "p2"}, {"rasters", Json::array({design})}},
       {{"p1", Json::array({design})}},
       [&](const Json&) {
         EXPECT_EQ(part_persistence::load_raster_map(), (Json{{"p1", Json::array({design})}, {"p2", Json::array({design})}}));
       }},
      {"POST", "duplicate-part", {{"id", "p1"}}, {{"p1", Json::array({design})}},
       [&](const Json& r) {
         EXPECT_EQ(r["rasters"], Json::array({design}));
         EXPECT_EQ(part_persistence::load_raster_map()[r["part"]["id"].get<std::string>()], Json::array({design}));
       }},
      {"POST", "split-part", {{"id", "p1"}}, {{"p1", Json::array({design})}, {"p2", Json::array({design})}},
       [&](const Json&) { EXPECT_EQ(part_persistence::load_raster_map(), (Json{{"p2", Json::array({design})}})); }},
      {"POST", "rotate-part", {{"id", "p1"}}, {{"p1", design}},
       [&](const Json& r) {
         EXPECT_EQ(r["raster"]["offset_x"], 35.0);
         EXPECT_EQ(part_persistence::load_raster_map()["p1"], r["raster"]);
       }},
      {"POST", "mirror-part-horizontal", {{"id", "p1"}}, {{"p2", Json::array({design})}}, [](const Json&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    fs::remove_all(project_store::active_dir());
    parts_ = project_store::parts_dir();
    // two outlines side by side, 100 by 50 mm
    write(parts_ / "plate.dxf", dxf_fixture::drawing({dxf_fixture::rect(0, 0, 60, 50), dxf_fixture::rect(70, 0, 30, 30)}, 4));
    Json rec = part("p1", "plate.dxf");
    rec["subpart_count"] = 2;
    part_persistence::save_parts(std::nullopt, Json::array({rec, part("p2", "b.svg"), part("q", "c.svg")}));
    SlowFile slow(part_persistence::get_raster_map_path(), c.stored.dump());
    std::optional<http::Response> reply, other, health;
    async::run_main([&]() -> async::Awaitable<void> {
      async::Task route = async::spawn(send(server_.get(), c.method, c.route, c.body.is_null() ? "" : c.body.dump(), &reply));
      co_await send(server_.get(), "GET", "/health", "", &health);
      async::Task text = async::spawn(send(server_.get(), "POST", "update-part-text",
                                           R"({"filename": "a", "part_id": "q", "texts": [{"text": "B"}]})", &other));
      for (int i = 0; i < 20 && !other; ++i) co_await async::sleep_for(std::chrono::milliseconds(5));
      EXPECT_FALSE(reply) << "the route did not wait for its map";
      EXPECT_FALSE(other) << "a change of another map did not wait for the lock";
      slow.feed();
      co_await route.wait();
      co_await text.wait();
    }());
    EXPECT_FALSE(slow.late()) << "the map was read on the loop";
    EXPECT_EQ(health->status, 204);
    ASSERT_TRUE(reply && other);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(other->status, 200) << other->body;
    c.check(Json::parse(reply->body));
    EXPECT_EQ(part_persistence::load_text_map(), Json::parse(R"({"q": [{"text": "B"}]})"));
  }
}

// Each map is saved up to its cap, so designs of that size are kept; a change past it is
// refused with 413 and writes nothing, from no file and over a stored one, and a stored map
// past it (an older program's) is refused as well, not read.
TEST_F(AttachmentRoutes, MapsAreKeptUpToTheirCapsAndRefusedWith413Past) {
  const struct {
    const char* route;
    const char* field;
    std::uint64_t cap;
    std::string (*path)(const part_persistence::Dir&);
    void (*save)(const part_persistence::Dir&, const Json&);
  } kinds[] = {
      {"update-part-raster", "rasters", project_store::kRasterMapCap, part_persistence::get_raster_map_path,
       part_persistence::save_raster_map},
      {"update-part-vector", "vectors", project_store::kVectorMapCap, part_persistence::get_vector_map_path,
       part_persistence::save_vector_map},
      {"update-part-text", "texts", project_store::kTextMapCap, part_persistence::get_text_map_path,
       part_persistence::save_text_map},
  };
  const fs::path scratch = dir_ / "scratch";
  fs::create_directories(scratch);
  for (const auto& k : kinds) {
    const fs::path file = k.path(std::nullopt);
    SCOPED_TRACE(file.filename().string());
    // the map's size with an empty design: each byte of the design's data adds one
    k.save(scratch.string(), Json{{"p", Json::array({{{"d", ""}}})}});
    const std::uint64_t bare = fs::file_size(k.path(scratch.string()));
    auto post_sized = [&](std::uint64_t bytes) {
      Json body = {{"filename", "a"}, {"part_id", "p"}, {k.field, Json::array({{{"d", std::string(bytes - bare, 'x')}}})}};
      return post(k.route, body.dump());
    };
    const Json refused = {{"error", file.filename().string() + " would be larger than " + std::to_string(k.cap >> 20) +
                                        " MiB, more than a project holds: it is not saved."}};
    EXPECT_EQ(post_sized(k.cap + 1), std::make_pair(413, refused));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(post_sized(k.cap), std::make_pair(200, kOk));
    EXPECT_EQ(fs::file_size(file), k.cap);
    EXPECT_EQ(post_sized(k.cap + 1), std::make_pair(413, refused));
    EXPECT_EQ(fs::file_size(file), k.cap);
  }
  const fs::path raster = part_persistence::get_raster_map_path();
  fs::resize_file(raster, 3ull << 30);  // sparse: refused by its size, before a byte is read
  const std::pair<int, Json> unread = {
      413, {{"error", "raster_map.json is larger than 64 MiB, more than a project holds: it is not read."}}};
  EXPECT_EQ(call("GET", "part-attachments"), unread);
  EXPECT_EQ(post("update-part-raster", R"({"filename": "a", "part_id": "q", "rasters": null})"), unread);
  EXPECT_EQ(fs::file_size(raster), 3ull << 30);
}

// A design stored in a map lies two levels below the top (the map, the part's list): a single
// design as deep as a request may carry would be stored one level deeper than any load takes.
// Such a change is refused with 400 before anything is written, whatever the map held; one a
// level shallower is stored and read again.
TEST_F(AttachmentRoutes, ADesignTooDeepToBeReadAgainIsRefusedAndNothingIsStored) {
  auto nested = [](int depth) {
    Json d = 1;
    for (int i = 0; i < depth; ++i) d = Json{{"a", d}};
    return d;
  };
  const struct {
    const char* route;
    const char* field;
    std::string (*path)(const part_persistence::Dir&);
  } kinds[] = {{"update-part-raster", "rasters", part_persistence::get_raster_map_path},
               {"update-part-vector", "vectors", part_persistence::get_vector_map_path},
               {"update-part-text", "texts", part_persistence::get_text_map_path}};
  const std::vector<std::optional<std::string>> starts = {std::nullopt, "{}", R"({"q": [{"x": 1}]})"};
  for (const auto& k : kinds) {
    for (const auto& start : starts) {
      const fs::path file = k.path(std::nullopt);
      SCOPED_TRACE(file.filename().string() + " from " + start.value_or("no file"));
      fs::remove(file);
      if (start) write(file, *start);
      auto post_design = [&](const Json& design) {
        return post(k.route, Json{{"filename", "a"}, {"part_id", "p"}, {k.field, design}}.dump());
      };
      const auto refused = post_design(nested(31));
      EXPECT_EQ(refused.first, 400);
      EXPECT_NE(refused.second["error"].get<std::string>().find(file.filename().string() + " is not saved"),
                std::string::npos)
          << refused.second;
      EXPECT_EQ(fs::exists(file), start.has_value());
      if (start) EXPECT_EQ(read(file), *start);
      EXPECT_EQ(call("GET", "part-attachments").first, 200);
      // in a list it is one level deeper in the request, which its reader refuses
      EXPECT_EQ(post_design(Json::array({nested(31)})).first, 400);
      EXPECT_EQ(post_design(nested(30)), std::make_pair(200, kOk));
      EXPECT_EQ(call("GET", "part-attachments").first, 200);
      EXPECT_EQ(json_text::loads(read(file))["p"], Json::array({nested(30)}));
    }
  }
}
