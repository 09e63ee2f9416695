// Project files refused for what they are or hold answer 400 with the reason, and change
// nothing: the open project, the session's auto-engrave work and the recent list stay.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "support/multipart.h"
#include "support/wait.h"
#include "support/zip_bytes.h"
#include "utils/project_store/project_store.h"
#include "views/ProjectApiView/ProjectApiView.h"

namespace fs = std::filesystem;

namespace {

// A file that is missing or can't be opened reads as an empty string, so a comparison with
// expected text fails instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, closed at the end of its statement, so the bytes are written out
// before a request reads the file. An existing file is replaced.
void write_file(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

using testkit::zip_of;

// One entry that declares 10 bytes and inflates to 1 MiB.
std::string bomb() {
  std::string z = zip_of({{"project.json", std::string(1u << 20, ' ')}});
  const uint32_t declared = 10;
  // The archive starts with the entry's local header, whose uncompressed size is the 4 bytes at
  // offset 22. The copy uses the host's byte order, which matches ZIP's on a little-endian
  // machine.
  std::memcpy(&z[22], &declared, 4);
  // The central directory repeats that size 24 bytes into its record. Both are patched so that the
  // headers agree with each other and only the inflated data, 1048576 bytes, contradicts them.
  std::memcpy(&z[z.find("PK\x01\x02") + 24], &declared, 4);
  return z;
}

// Builds the archive with two distinct names, then renames the second in place. The names are
// equally long, so no offset or length field moves, and the checksums cover the data, not the
// names.
std::string twice_named() {
  std::string z = zip_of({{"a.json", "1"}, {"b.json", "2"}});
  for (size_t at = z.find("b.json"); at != std::string::npos; at = z.find("b.json", at)) z[at] = 'a';
  return z;
}

// An entry named `name` with its "X" made a NUL, which a reader may take for a space or an end.
std::string nul_named(const std::string& name) {
  std::string z = zip_of({{name, "1"}});
  // The name stands in both the local header and the central directory, so each occurrence is
  // patched. In "parts/aXb.svg" the X is at index 7, and that byte becomes NUL. The patched text
  // no longer matches, which moves the search on; a `name` without an X would break both the index
  // and the loop's end.
  for (size_t at = z.find(name); at != std::string::npos; at = z.find(name, at)) z[at + name.find('X')] = '\0';
  return z;
}

// Gives each test its own storage folder, holding an open project and a session's work file, and a
// server called in-process through `dispatch`.
class ProjectRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STORAGE_PATH", storage_.path().c_str(), 1);
    http::ServerOptions o;
    // The requests built by `post` carry no Host header.
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(views::ProjectApiView::make_project_api_bp());
    write_file(active() / "project.json", R"({"name": "Kept"})");
    write_file(active() / "parts.json", R"([{"id": "kept"}])");
    // A successful load removes this file's folder, so its survival shows that a refusal came
    // before the session resets.
    write_file(session_work() / "photo.jpg", "auto-engrave work");
  }
  fs::path active() const { return storage_.path() / "active"; }
  fs::path session_work() const { return storage_.path() / "tmp" / "autoengrave" / "desktop_default_autoengrave"; }
  fs::path files() const { return storage_.path() / "files"; }

  // Runs the handler to its end before returning, so a test can inspect the folders straight
  // afterwards.
  http::Response post(const std::string& path, std::string body, std::string type = "application/json") {
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = path;
    req.body = std::move(body);
    req.headers.set("Content-Type", std::move(type));
    return async::run_main_value(server_->dispatch(req));
  }
  // What a refusal must leave as it was.
  void expect_unchanged(const std::string& what) {
    // Compared as text, not as parsed JSON, so even a rewrite with the same values in another
    // layout is noticed.
    EXPECT_EQ(read_file(active() / "parts.json"), R"([{"id": "kept"}])") << what;
    EXPECT_EQ(read_file(active() / "project.json"), R"({"name": "Kept"})") << what;
    EXPECT_TRUE(fs::exists(session_work() / "photo.jpg")) << what << ": the session resets ran";
    // `SetUp` never creates settings.json, so its mere presence means a write. This holds only
    // until a load succeeds in the same test.
    EXPECT_FALSE(fs::exists(storage_.path() / "settings.json")) << what << ": the recent list was written";
  }

  // Declared before the server, so the folder is destroyed after it.
  testkit::TempDir storage_{"tv-project-refusals-"};
  std::unique_ptr<http::Server> server_;
};

TEST_F(ProjectRefusals, HostileOrDamagedFilesAreTheClientsError) {
  const std::string not_zip = "plain text";
  // Depth cases sit past their limits: a to q makes 17 folders against 16, and 40 nested lists
  // stand against 32.
  const struct {
    const char* what;
    std::string bytes;
    std::string error;  // after "Failed to load project file: "
  } cases[] = {
      {"not a zip", not_zip, "Invalid project file: Not a zip archive"},
      {"dot-dot", zip_of({{"../x.json", "1"}}), "Project file entry \"../x.json\" refused: \"..\" leaves the project folder."},
      {"absolute", zip_of({{"/etc/x.json", "1"}}), "Project file entry \"/etc/x.json\" refused: absolute or non-portable name."},
      {"link", zip_of({{"parts.json", "/etc/passwd"}}, true),
       "Project file entry \"parts.json\" refused: symbolic links are not allowed."},
      {"too deep", zip_of({{"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/x.svg", "1"}}),
       "Project file entry \"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/x.svg\" refused: more than 16 folders deep, deeper than a "
       "project's files lie."},
      {"json too deep", zip_of({{"parts.json", std::string(40, '[') + std::string(40, ']')}}),
       "Project file entry \"parts.json\" refused: JSON nested more than 32 deep."},
      {"NUL then dot-dot", nul_named("parts/xX/../../../evil.txt"),
       "Project file entry \"parts/x\\0/../../../evil.txt\" refused: a NUL in its name."},
      {"NUL in a name", nul_named("parts/aXb.svg"), "Project file entry \"parts/a\\0b.svg\" refused: a NUL in its name."},
      {"same name twice", twice_named(), "Invalid project file: two entries have the same name."},
      {"inflates past its size", bomb(), "Damaged project file: entry \"project.json\" is larger than it declares."},
      {"file under a file", zip_of({{"parts", "1"}, {"parts/a.svg", "2"}}),
       "Project file entry \"parts/a.svg\" lies under a file of the same project."},
  };
  for (const auto& c : cases) {
    write_file(files() / "p.tvl", c.bytes);
    // Each archive goes in both ways, by path from disk and as an upload, and must give the same
    // status and message.
    for (const bool upload : {false, true}) {
      http::Response r = upload ? post("/api/project/import", multipart::body({{"files", "p.tvl", c.bytes}}),
                                       multipart::content_type())
                                : post("/api/project/load", Json{{"path", (files() / "p.tvl").string()}}.dump());
      EXPECT_EQ(r.status, 400) << c.what << (upload ? " (import)" : " (load)") << ": " << r.body;
      // Parsing without exceptions turns a reply that is not JSON into a failed comparison, so the
      // remaining cases still run.
      EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", "Failed to load project file: " + c.error}})) << c.what;
      expect_unchanged(c.what);
    }
  }
  // More entries than a project holds (the cap made small here).
  project_store::set_archive_limits_for_tests({2ull << 30, 2});
  const std::string many = zip_of({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  http::Response r = post("/api/project/import", multipart::body({{"files", "p.tvl", many}}), multipart::content_type());
  // The limits outlive the request, so they are put back before anything else is loaded.
  project_store::set_archive_limits_for_tests({});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body), Json({{"error", "Failed to load project file: Project file has too many entries (3)."}}));
  expect_unchanged("too many entries");

  // A sound file opens, and only then are the session's things reset.
  const std::string sound = zip_of({{"parts.json", "[]"}, {"project.json", R"({"name": "New"})"}});
  write_file(files() / "p.tvl", sound);
  r = post("/api/project/load", Json{{"path", (files() / "p.tvl").string()}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_file(active() / "parts.json"), "[]");
  // The whole work folder must go, not just the photo in it.
  EXPECT_FALSE(fs::exists(session_work()));
}

// A body of another kind than an object is the client's mistake, refused before any change.
TEST_F(ProjectRefusals, ABodyThatIsNoObjectIsTheClientsMistake) {
  for (const char* path : {"/api/project/save", "/api/project/load", "/api/project/export",
                           "/api/project/job-control", "/api/project/session-state"}) {
    // Each body is valid JSON, so the refusal rests on its kind and not on a parse error.
    for (const char* body : {"[1]", "[{}, {}]", "\"text\"", "7", "true"}) {
      http::Response r = post(path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", "the request body must be a JSON object"}})) << path;
      expect_unchanged(path);
    }
  }
}

// A recent project deleted or moved after the list was shown, or a path naming a folder.
TEST_F(ProjectRefusals, MissingFilesAndFoldersAreNamed) {
  // The folder bears a project file's extension, so its name alone can't give it away. This call
  // also creates the parent, leaving gone.tvl as the only missing part of the other path.
  fs::create_directories(files() / "folder.tvl");
  const std::string missing = (files() / "gone.tvl").string(), folder = (files() / "folder.tvl").string();
  const struct {
    std::string path, error;
  } cases[] = {
      {missing, "Project file not found: " + missing},
      {folder, "Failed to load project file: Not a project file: " + folder + " is a folder."},
  };
  for (const auto& c : cases) {
    http::Response r = post("/api/project/load", Json{{"path", c.path}}.dump());
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", c.error}}));
    expect_unchanged(c.path);
  }
}

}  // namespace
