/*
 * Clears up what interrupted runs left behind, in the storage folder and in the stores of the
 * other modules. Two sweeps delete by age: one takes whole job folders of the sheet detection, the
 * other single temporary files of the atomic writer. A third function asks each module in turn to
 * recover or remove its own unfinished work. Failures that arrive as standard exceptions are
 * logged and not passed on, so a caller can go on after a failed cleanup.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/logging/logging.h"
#include "app/shell.h"
#include "common/pyvalue.h"
#include "utils/project_store/project_store.h"
#include "utils/step_plugin/step_plugin.h"
#include "views/FleetView/queue_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_list/part_list_routes.h"
#include "views/NestApiView/part_split/routes_part_split.h"

namespace app {

namespace fs = std::filesystem;

// Deletes direct subfolders of the work folder that are at least max_age_seconds old by their own
// modification time. With 3600, a folder changed 3599 seconds ago stays and one changed 3600
// seconds ago goes; a time in the future gives a negative age and stays too. A missing work folder
// ends the call without a log line.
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
      // Only successful deletions count towards the limit; folders that are too young or could not
      // be removed do not use it up.
      if (deleted >= max_delete_count) break;
      // Links are never followed: a link to a folder is not a job folder.
      if (!it->is_directory() || it->is_symlink()) continue;
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0) {
        ++failed;
        continue;
      }
      // lstat gives seconds and nanoseconds on the system clock's scale, so the sum can be
      // subtracted from now_ts directly and keeps its fraction.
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

// Returns the number of files deleted. The counter lives outside the try block, so an exception
// halfway still reports what was removed before it.
long _cleanup_stale_atomic_tmp(Application& app, double min_age_seconds, long max_entries) {
  auto log = applog::get();
  long deleted = 0;
  try {
    fs::path root = pyvalue::str(app.config.at("STORAGE_PATH"));
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return 0;
    double now_ts =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    long seen = 0, failed = 0;
    // Links are never followed, so nothing outside the storage folder is touched.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    // The error code forms keep the walk from throwing on a folder it cannot read; an error from
    // increment ends the loop, and the summary below is still logged.
    for (; !ec && it != end; it.increment(ec)) {
      // Counts each entry met, folders and skipped files included, so max_entries bounds the
      // length of the walk and not the number of deletions.
      if (++seen > max_entries) break;
      // Entries directly in the storage folder have depth 0. A file inside eight nested folders
      // has depth 8 and is still looked at; anything deeper is skipped and not entered.
      if (it.depth() > 8) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code te;
      if (!it->is_regular_file(te) || it->is_symlink(te)) continue;
      // Only the atomic writer's marked name: a project's files (an imported one's too) and the
      // operator's stay, whatever they look like.
      if (!project_store::is_atomic_write_leftover(it->path().filename().string())) continue;
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
      if (now_ts - mtime < min_age_seconds) continue;  // a save of another instance in flight
      std::error_code rm;
      // remove also returns false, without an error, when the file has vanished in the meantime,
      // so that case is counted as failed.
      if (fs::remove(it->path(), rm))
        ++deleted;
      else
        ++failed;
    }
    if (deleted > 0 || failed > 0)
      log->info("Stale temporary files of interrupted saves: deleted={} failed={} path={}", deleted, failed,
                root.string());
  } catch (const std::exception& e) {
    log->warn("Temporary file cleanup skipped: {}", e.what());
  }
  return deleted;
}

// Each step has its own try block, so a failed recovery is logged and the next step still runs.
// The age limit goes to the project load, the queue jobs and the plug-in install; the turn, split
// and part file recoveries take none.
void _recover_interrupted_work(double min_age_seconds) {
  auto log = applog::get();
  try {
    // An empty outcome means there is nothing to report about a load. Removed folders and those
    // set aside are reported separately, the latter one by one with their names so that an
    // operator can find them.
    project_store::LoadRecovery r = project_store::recover_interrupted_load(min_age_seconds);
    if (!r.outcome.empty()) log->warn("An interrupted project load was {} at start-up.", r.outcome);
    if (r.removed > 0) log->info("Leftover project folders of interrupted loads removed: {}", r.removed);
    for (const auto& kept : r.set_aside)
      log->warn("A project folder of an interrupted load was kept aside: {}", kept);
  } catch (const std::exception& e) {
    log->error("Recovery of an interrupted project load failed: {}", e.what());
  }
  try {
    const std::string turn = views::NestApiView::recover_interrupted_turn();
    if (!turn.empty()) log->warn("An interrupted turn of a part was {} at start-up.", turn);
  } catch (const std::exception& e) {
    log->error("Recovery of an interrupted turn of a part failed: {}", e.what());
  }
  try {
    const std::string split = views::NestApiView::part_split::recover_interrupted_split();
    if (!split.empty()) log->warn("An interrupted split of a part was {} at start-up.", split);
  } catch (const std::exception& e) {
    log->error("Recovery of an interrupted split of a part failed: {}", e.what());
  }
  try {
    const std::string files = part_import::recover_interrupted_part_files();
    if (!files.empty()) log->warn("Part files of interrupted requests were settled at start-up: {}.", files);
  } catch (const std::exception& e) {
    log->error("Recovery of the part files of interrupted requests failed: {}", e.what());
  }
  // The last two steps only remove leftovers, and their failure is logged as a warning; a failed
  // recovery of project or part data above is logged as an error.
  try {
    int n = views::FleetView::_cleanup_interrupted_jobs(min_age_seconds);
    if (n > 0) log->info("Queue job folders of interrupted job changes removed: {}", n);
  } catch (const std::exception& e) {
    log->warn("Queue job folder cleanup skipped: {}", e.what());
  }
  try {
    int n = step_plugin::_cleanup_interrupted_install(min_age_seconds);
    if (n > 0) log->info("Leftovers of an interrupted plug-in install removed: {}", n);
  } catch (const std::exception& e) {
    log->warn("Plug-in install cleanup skipped: {}", e.what());
  }
}

}  // namespace app
