#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "app/logging.h"
#include "app/shell.h"
#include "common/pyvalue.h"

namespace app {

namespace fs = std::filesystem;

void _cleanup_stale_sheet_autodetect_tmp(Application& app, double max_age_seconds, long max_delete_count) {
  auto log = applog::get();
  try {
    fs::path work = fs::path(pyvalue::str(app.config.at("STORAGE_PATH"))) / "tmp" / "remnants" / "sheet_autodetect";
    std::error_code ec;
    if (!fs::is_directory(work, ec)) return;
    double now_ts =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    long deleted = 0, failed = 0;
    for (fs::directory_iterator it(work), end; it != end; ++it) {
      if (deleted >= max_delete_count) break;
      // Links are never followed: a link to a folder is not a job folder.
      if (!it->is_directory() || it->is_symlink()) continue;
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0) {
        ++failed;
        continue;
      }
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      if (now_ts - mtime < max_age_seconds) continue;
      std::error_code rm;
      fs::remove_all(it->path(), rm);
      if (rm)
        ++failed;
      else
        ++deleted;
    }
    if (deleted > 0 || failed > 0)
      log->info("Sheet autodetect tmp cleanup: deleted={} failed={} path={}", deleted, failed, work.string());
  } catch (const std::exception& e) {
    log->warn("Sheet autodetect tmp cleanup skipped: {}", e.what());
  }
}

}  // namespace app
