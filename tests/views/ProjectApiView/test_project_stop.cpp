// Project work run for a request whose client has gone: the wait for the project lock ends,
// and an export, save or import under way stops, leaving no file behind and nothing changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include <zip.h>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "support/multipart.h"
#include "support/wait.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/ProjectApiView/ProjectApiView.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::Awaitable;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Entries of a folder whose name starts with `prefix`.
int count_named(const fs::path& dir, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

class ProjectStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STORAGE_PATH", storage_.path().c_str(), 1);
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(views::ProjectApiView::make_project_api_bp());
    fs::create_directories(active());
    std::ofstream(active() / "project.json") << R"({"name": "Kept"})";
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  fs::path active() const { return storage_.path() / "active"; }
  // The storage folder's work area, where an import or export keeps its project file.
  fs::path work() const { return storage_.path() / "tmp"; }
  static constexpr const char* kTempArchive = ".tavolin-project.tvl.";

  // A part file of `mb` MiB that does not compress, so packing it takes a while.
  void add_big_part(int mb) {
    fs::create_directories(active() / "parts");
    std::string bytes(static_cast<size_t>(mb) << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(active() / "parts" / "big.bin", std::ios::binary) << bytes;
  }

  http::Request request(const std::string& path, std::string body, const cancel::Source& stop,
                        std::string type = "application/json") {
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = path;
    req.body = std::move(body);
    req.headers.set("Content-Type", std::move(type));
    req.stop = stop.token();
    return req;
  }

  // Runs the request as a task; its reply, or the failure it ended with, lands in `out`.
  struct Call {
    http::Request req;
    std::optional<http::Response> reply;
    async::Task task;
  };
  static Awaitable<void> run(http::Server& s, Call& c) { c.reply = co_await s.dispatch(c.req); }
  void start(Call& c) { c.task = async::spawn(run(*server_, c), c.req.path); }

  testkit::TempDir storage_{"tv-project-stop-"};
  testkit::TempDir tmp_{"tv-project-stop-tmp-"};
  std::optional<std::string> old_tmpdir_;
  std::unique_ptr<http::Server> server_;
};

// The names of an archive's entries.
std::set<std::string> entries_of(const fs::path& archive) {
  std::set<std::string> out;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.insert(zip_get_name(za, i, 0));
  zip_discard(za);
  return out;
}

Awaitable<bool> until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await async::sleep_for(2ms);
  }
  co_return true;
}

// Requests waiting for the project lock behind work that holds it: those whose clients
// leave drop out while the lock is still held and change nothing; the one still waited
// for gets the lock as soon as it is free.
TEST_F(ProjectStop, WaitsForTheProjectLockEndWhenTheirClientsLeave) {
  const fs::path target = storage_.path() / "saved" / "p.tvl";
  async::run_main([&]() -> Awaitable<void> {
    auto& lock = part_import::part_files_mutex();
    co_await lock.lock();
    cancel::Source gone, staying;
    Call exp{request("/api/project/export", R"({"name": "Other"})", gone)};
    Call save{request("/api/project/save", R"({"path": ")" + target.string() + R"(", "name": "Other"})", gone)};
    Call imp{request("/api/project/import", multipart::body({{"file", "p.tvl", "not read"}}), gone,
                     multipart::content_type())};
    Call write{request("/api/project/session-state", R"({"key": "k", "value": 1})", staying)};
    for (Call* c : {&exp, &save, &imp, &write}) start(*c);
    co_await async::sleep_for(20ms);
    gone.request_stop();
    EXPECT_TRUE(co_await until([&] { return exp.task.done() && save.task.done() && imp.task.done(); }))
        << "the waits went on while the lock was held";
    EXPECT_FALSE(write.task.done());
    lock.unlock();
    co_await write.task.wait();
    for (Call* c : {&exp, &save, &imp}) {
      co_await c->task.wait();
      EXPECT_TRUE(async::is_cancellation(c->task.error())) << c->req.path;
      EXPECT_FALSE(c->reply) << c->req.path;
    }
    EXPECT_TRUE(write.reply && write.reply->status == 200);
  }());
  EXPECT_EQ(Json::parse(read_file(active() / "project.json")), (Json{{"name", "Kept"}}));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// An import keeps the uploaded archive in the storage folder's work area while it unpacks,
// under a name the start-up sweep removes should a kill leave it, never in the system's
// temporary folder; it is gone once the import answered.
TEST_F(ProjectStop, AnImportKeepsItsArchiveWhereTheStartUpSweepLooks) {
  project_store::save_active_to_zip(storage_.path() / "in.tvl");
  const std::string archive = read_file(storage_.path() / "in.tvl");
  fs::remove(storage_.path() / "in.tvl");
  std::vector<std::string> during;
  bool tmpdir_empty = false;
  project_store::set_load_step_hook_for_tests([&](std::string_view step) {
    if (step != "extracting") return;
    tmpdir_empty = fs::is_empty(tmp_.path());
    for (const auto& e : fs::directory_iterator(work())) during.push_back(e.path().filename().string());
  });
  cancel::Source staying;
  Call imp{request("/api/project/import", multipart::body({{"file", "p.tvl", archive}}), staying,
                   multipart::content_type())};
  async::run_main([&]() -> Awaitable<void> {
    start(imp);
    co_await imp.task.wait();
  }());
  project_store::set_load_step_hook_for_tests({});
  ASSERT_TRUE(imp.reply) << "no reply";
  EXPECT_EQ(imp.reply->status, 200) << imp.reply->body;
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].rfind(kTempArchive, 0), 0u) << during[0];
  EXPECT_TRUE(project_store::is_atomic_write_leftover(during[0])) << during[0];
  EXPECT_TRUE(tmpdir_empty);
  EXPECT_EQ(count_named(work(), kTempArchive), 0);
}

// An export, save or import under way stops once its client has gone: no reply, no file
// left in the temporary folder or beside the saved file, the saved file and the open
// project as they were.
TEST_F(ProjectStop, RunningProjectWorkStopsWhenItsClientLeaves) {
  add_big_part(48);
  const fs::path target = storage_.path() / "saved" / "p.tvl";
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << "the good file";
  std::string archive;
  {
    // A project file of the same project for the import.
    project_store::save_active_to_zip(storage_.path() / "in.tvl");
    archive = read_file(storage_.path() / "in.tvl");
    fs::remove(storage_.path() / "in.tvl");
  }
  struct Case {
    std::string path, body, type;
    std::function<bool()> under_way;  // the work has begun
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"/api/project/export", "{}", json, [&] { return count_named(work(), kTempArchive) > 0; }},
      {"/api/project/save", R"({"path": ")" + target.string() + "\"}", json,
       [&] { return count_named(target.parent_path(), ".p.tvl.") > 0; }},
      {"/api/project/import", multipart::body({{"file", "p.tvl", archive}}), multipart::content_type(),
       [&] { return count_named(storage_.path(), ".active.staging.") > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    async::run_main([&]() -> Awaitable<void> {
      cancel::Source gone;
      Call call{request(c.path, c.body, gone, c.type)};
      start(call);
      EXPECT_TRUE(co_await until(c.under_way)) << "the work never began";
      gone.request_stop();
      co_await call.task.wait();
      EXPECT_TRUE(async::is_cancellation(call.task.error()));
      EXPECT_FALSE(call.reply) << call.reply->status;
    }());
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
    EXPECT_EQ(count_named(work(), kTempArchive), 0);
    EXPECT_EQ(read_file(target), "the good file");
    EXPECT_EQ(count_named(target.parent_path(), "."), 0);
    EXPECT_EQ(count_named(storage_.path(), ".active."), 0);
    EXPECT_TRUE(fs::exists(active() / "parts" / "big.bin"));
  }
}

// A save or an export waits for uploads still writing their files (their hold on the parts
// folder), so it packs no part file without the record that names it; those whose clients
// leave meanwhile drop out and write nothing.
TEST_F(ProjectStop, SavesAndExportsWaitForUploadsStillWriting) {
  const fs::path saved = storage_.path() / "saved";
  const fs::path target = saved / "p.tvl";
  cancel::Source gone, staying;
  Call save{request("/api/project/save", R"({"path": ")" + target.string() + R"("})", staying)};
  Call exp{request("/api/project/export", "{}", staying)};
  async::run_main([&]() -> Awaitable<void> {
    // What an upload holds while it stores its files outside the project lock.
    std::optional<async::AsyncSharedMutex::Guard> upload = co_await part_import::parts_folder_writers().shared();
    std::ofstream(active() / "parts.json") << "[]";
    fs::create_directories(active() / "parts");
    std::ofstream(active() / "parts" / "u.dxf") << "stored, not yet named";
    Call left_save{request("/api/project/save", R"({"path": ")" + (saved / "q.tvl").string() + R"("})", gone)};
    Call left_exp{request("/api/project/export", "{}", gone)};
    for (Call* c : {&save, &exp, &left_save, &left_exp}) start(*c);
    co_await async::sleep_for(20ms);
    gone.request_stop();
    EXPECT_TRUE(co_await until([&] { return left_save.task.done() && left_exp.task.done(); }))
        << "the waits went on while the upload wrote";
    for (Call* c : {&left_save, &left_exp}) {
      EXPECT_TRUE(async::is_cancellation(c->task.error())) << c->req.path;
      EXPECT_FALSE(c->reply) << c->req.path;
    }
    EXPECT_FALSE(save.task.done() || exp.task.done()) << "packed while an upload wrote";
    // The upload names its file, then lets go.
    std::ofstream(active() / "parts.json") << R"([{"filename": "u.dxf"}])";
    upload.reset();
    co_await save.task.wait();
    co_await exp.task.wait();
  }());
  ASSERT_TRUE(save.reply && exp.reply);
  EXPECT_EQ(save.reply->status, 200) << save.reply->body;
  ASSERT_EQ(exp.reply->status, 200) << exp.reply->body;
  // A small export comes back read into the reply.
  const fs::path exported = storage_.path() / "exported.tvl";
  std::ofstream(exported, std::ios::binary) << exp.reply->body;
  for (const fs::path& archive : {target, exported}) {
    SCOPED_TRACE(archive.string());
    const std::set<std::string> names = entries_of(archive);
    EXPECT_TRUE(names.count("parts/u.dxf") && names.count("parts.json"));
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    ASSERT_TRUE(za);
    zip_file_t* f = zip_fopen(za, "parts.json", 0);
    std::string text(256, '\0');
    text.resize(f ? static_cast<size_t>(std::max<zip_int64_t>(0, zip_fread(f, text.data(), text.size()))) : 0);
    if (f) zip_fclose(f);
    zip_discard(za);
    EXPECT_EQ(Json::parse(text), Json::parse(R"([{"filename": "u.dxf"}])"));
  }
  EXPECT_FALSE(fs::exists(saved / "q.tvl"));
}

}  // namespace
