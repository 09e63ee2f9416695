// The files of an upload reach the disk before the part list names them, and they are
// flushed together once all are written, not one by one between the writes. Every fsync
// of this program passes through the stand-in below on its way to the kernel.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/async.h"
#include "platform/dxf/dxf_fixtures.h"
#include "platform/http/http.h"
#include "support/multipart.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"

namespace fs = std::filesystem;

namespace {

struct SyncLog {
  std::mutex mu;
  fs::path parts;                  // watched while not empty
  std::vector<fs::path> order;     // every path flushed, in order
  size_t fewest_written = SIZE_MAX;  // files with bytes in `parts` when one of them was flushed
};
SyncLog g_log;

size_t files_with_bytes(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file() && e.file_size() > 0;
  return n;
}

}  // namespace

extern "C" int fsync(int fd) {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  {
    std::lock_guard l(g_log.mu);
    if (!g_log.parts.empty() && !ec) {
      g_log.order.push_back(p);
      if (p.parent_path() == g_log.parts) g_log.fewest_written = std::min(g_log.fewest_written, files_with_bytes(g_log.parts));
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

TEST(UploadSync, FilesAreFlushedTogetherBeforeThePartListNamesThem) {
  const fs::path dir = fs::temp_directory_path() / ("tv-upload-sync-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::setenv("STORAGE_PATH", dir.c_str(), 1);
  LocalStorage::reset_storage_for_tests();
  const fs::path parts = fs::canonical(project_store::parts_dir());
  http::ServerOptions o;
  o.check_host = false;
  http::Server server(o);
  server.add_group(views::NestApiView::make_nest_api_bp());

  constexpr int kFiles = 12;
  std::vector<multipart::Part> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back({"files", "p" + std::to_string(i) + ".dxf", dxf_fixture::drawing({dxf_fixture::rect(0, 0, 2, 1)})});
  http::Request req;
  req.method = "POST";
  req.path = req.raw_path = "/api/upload";
  req.headers.set("Host", "127.0.0.1");
  req.headers.set("Content-Type", multipart::content_type());
  req.body = multipart::body(files);
  {
    std::lock_guard l(g_log.mu);
    g_log.parts = parts;
  }
  http::Response r = async::run_main_value(server.dispatch(req));
  std::vector<fs::path> order;
  size_t fewest = 0;
  {
    std::lock_guard l(g_log.mu);
    g_log.parts.clear();
    order = g_log.order;
    fewest = g_log.fewest_written;
  }
  ASSERT_EQ(r.status, 200) << r.body;
  const Json stored = part_persistence::load_parts();
  ASSERT_EQ(stored.size(), size_t(kFiles));

  EXPECT_EQ(fewest, size_t(kFiles)) << "a part file was flushed before the others were written";
  // The part list's own file (written aside, then renamed) comes after every file it names
  // and after their folder.
  auto list = std::find_if(order.begin(), order.end(), [](const fs::path& p) {
    return p.filename().string().rfind(".parts.json.", 0) == 0;
  });
  ASSERT_NE(list, order.end());
  auto flushed_before_list = [&](const fs::path& p) { return std::find(order.begin(), list, p) != list; };
  for (const auto& rec : stored) EXPECT_TRUE(flushed_before_list(parts / rec["filename"].get<std::string>())) << rec;
  EXPECT_TRUE(flushed_before_list(parts));
  LocalStorage::reset_storage_for_tests();
  fs::remove_all(dir);
}

}  // namespace
