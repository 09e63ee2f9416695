// A full disk under the storage folder: a small tmpfs mounted in a private mount namespace
// (unshare -rm), so no root and no real file system is needed. JSON routes answer a JSON
// error naming the cause, and a failed write leaves nothing behind.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/dxf/dxf_fixtures.h"
#include "support/e2e.h"
#include "support/multipart.h"

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInner = "TV_MOUNTNS";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `root` (but the filler) with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel == "filler") continue;
    out[rel] = e.is_directory() ? "<dir>" : read(e.path());
  }
  return out;
}

// A tmpfs of 1 MiB on a fresh folder, unmounted before the folder goes.
class SmallDisk {
 public:
  SmallDisk() {
    fs::create_directories(dir_);
    ok_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }

  // Writes the filler until the disk is full.
  void fill() {
    int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  // Frees exactly one page of the filler.
  void free_one_page() {
    const auto page = static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
    const std::uintmax_t pages = (fs::file_size(dir_ / "filler") + page - 1) / page;
    fs::resize_file(dir_ / "filler", (pages - 1) * page);
  }
  void empty() { fs::remove(dir_ / "filler"); }

 private:
  testkit::TempDir tmp_{"tv-diskfull-"};
  fs::path dir_ = tmp_ / "storage";
  bool ok_ = false;
};

e2e::Reply upload(const e2e::Server& s, const std::string& name, const std::string& bytes) {
  return s.request("POST", "/api/upload", multipart::body({{"files", name, bytes}}),
                   {{"Content-Type", multipart::content_type()}});
}

const Json kSheets = {{"sheets", Json::array({{{"name", "s1"}, {"gcode", "G0 X1\nG1 X2 F900"}}})}};

void expect_disk_full(const e2e::Reply& r) {
  EXPECT_EQ(r.status, 500) << r.body.substr(0, 300);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", "No space left on device"}}));
}

}  // namespace

TEST(DiskFull, RunsInAPrivateMountNamespace) {
  if (std::getenv(kInner)) GTEST_SKIP() << "inner run";
  if (std::system("unshare -rm /bin/true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string cmd = std::string(kInner) + "=1 unshare -rm '" + self + "' --gtest_filter=DiskFullInner.*";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(DiskFullInner, JsonRoutesNameTheCauseAndLeaveNothingBehind) {
  if (!std::getenv(kInner)) GTEST_SKIP() << "runs inside unshare -rm";
  SmallDisk disk;
  ASSERT_TRUE(disk.ok()) << "tmpfs mount refused";
  e2e::Options o;
  o.set_storage_path = false;
  o.env["STORAGE_PATH"] = disk.dir().string();
  e2e::Server s(o);
  using namespace dxf_fixture;
  const std::string part = drawing({rect(0, 0, 40, 20)});

  ASSERT_EQ(s.post_json("/api/settings/general", R"({"job_queue_enabled": true})").status, 200);
  ASSERT_EQ(upload(s, "base.dxf", part).status, 200);
  ASSERT_EQ(s.post_json("/api/queue/jobs", kSheets.dump()).status, 201);
  const auto before = files_below(disk.dir());

  disk.fill();
  expect_disk_full(upload(s, "new.dxf", part));
  expect_disk_full(s.request("POST", "/api/upload",
                             multipart::body({{"transient", "", "1"}, {"files", "t.dxf", part}}),
                             {{"Content-Type", multipart::content_type()}}));
  expect_disk_full(s.post_json("/api/settings/general", R"({"units": "in"})"));
  expect_disk_full(s.post_json("/api/settings/materials", R"([{"name": "Birch"}])"));
  expect_disk_full(s.post_json("/api/queue/jobs", kSheets.dump()));
  expect_disk_full(s.post_json("/api/project/session-state", R"({"key": "tab", "value": "run"})"));
  EXPECT_EQ(files_below(disk.dir()), before);

  // Room for the new file but not for the list that would name it: the list is left as it
  // was, and the stored file goes with the failure, as no record names it.
  const std::string log_file = (s.root() / "app.log").string();
  disk.free_one_page();
  expect_disk_full(s.post_json("/api/queue/jobs", kSheets.dump()));
  EXPECT_NE(read(log_file).find("/.job_queue.json."), std::string::npos);
  EXPECT_EQ(files_below(disk.dir()), before);
  disk.free_one_page();  // the upload's journal takes one
  expect_disk_full(upload(s, "one.dxf", part));
  EXPECT_NE(read(log_file).find("/.parts.json."), std::string::npos);
  EXPECT_EQ(files_below(disk.dir()), before);

  // The failures hold no name: with room again the same upload goes on under its own.
  disk.empty();
  e2e::Reply r = upload(s, "one.dxf", part);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["parts"][0]["filename"], "one.dxf");
  EXPECT_EQ(s.post_json("/api/settings/general", R"({"units": "in"})").status, 200);
}
