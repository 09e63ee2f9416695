#pragma once
// The storage folder and the open project folder `active`: path getters, the atomic JSON
// helpers and the project archive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"

namespace project_store {

namespace fs = std::filesystem;

// The configuration's storage folder, used when the environment has no STORAGE_PATH.
// The shell sets it whenever it loads the configuration.
void set_config_storage_path(std::string path);

// STORAGE_PATH from the environment when present (even empty), else the configuration value.
fs::path get_storage_path();
// Folder getters create their folder (and parents) on every call; file getters only form paths.
// Called on another thread while a swap without the atomic exchange has `active` moved away,
// they wait until the new project is in place (write_file_atomic's folder creation too).
fs::path active_dir();
fs::path parts_dir();
fs::path parts_json_path();
fs::path raster_map_path();
fs::path vector_map_path();
fs::path nesting_dir();
fs::path gcode_dir();
fs::path autoengrave_dir();
fs::path remnants_dir();
fs::path gcode_tabs_path();
fs::path nesting_sheets_dir();
fs::path settings_path();

// The document at `path`, or `def` (an empty object when absent) when the file is missing,
// unreadable, not UTF-8, starts with a byte-order mark or is not valid JSON.
Json load_json(const fs::path& path, const std::optional<Json>& def = std::nullopt);
// Replaces the document atomically: indent 2, pure ASCII, owner-only permissions.
void save_json(const fs::path& path, const Json& data);

struct AtomicWriteOptions {
  bool create_parent = true;
  // permission bits of a new file; an existing target's bits are kept when keep_mode is set
  unsigned mode = 0600;
  bool keep_mode = false;
};
// Writes `content` to a new ".<name>.~tvw-<12 of a-z 0-9>.tmp" file beside `path`, syncs it
// and renames it over `path`; the temporary file never outlives a failure.
void write_file_atomic(const fs::path& path, std::string_view content,
                       const AtomicWriteOptions& opt = {});
// Whether a file name is that of write_file_atomic's temporary file (what a killed write
// leaves behind). Names of the earlier ".<name>.<8 of a-z 0-9 _>.tmp" form are not: a
// project's or the operator's files take that form too.
bool is_atomic_write_leftover(std::string_view file_name);
// How many atomic writes have completed in this process (a cache of a file's contents
// compares it to know that no write of this process came in between).
std::uint64_t files_written();

// Project archive: every file below `active` as a deflated entry. The archive is written
// beside the target and renamed over it once complete; what earlier saves to the same target
// left beside it when they were killed (".<target>.<tag>.tmp" and libzip's
// ".<target>.<tag>.tmp.<6>", untouched for ten minutes) is removed first. The project's own "project.json" and
// "gcode_workspace.json" do not count against the file cap, on either side. Blocking:
// callers on the loop run it on the worker pool. A stop asked for through `stop` ends it
// with cancel::Stopped (checked between files and while they are compressed); the target
// is then untouched.
void save_active_to_zip(const fs::path& target_tvl_path, const cancel::Token& stop = {});
// Checks the whole archive and extracts it into a staging folder; only a complete
// extraction replaces `active`. Hostile entries are refused with ArchiveError.
// The same as stage_zip_for_active, swap_in_staged and remove_tree_quietly in a row.
void load_zip_to_active(const fs::path& source_tvl_path);

// A load in its three steps, so the unpacking can run off the loop while the swap runs on
// it. All folders lie in the storage folder and share one tag; the staging folder carries
// a marker file ".active.load.<tag>" that stays inside `active` until the replaced project
// is in the trash, which is what start-up recovery relies on.
struct StagedProject {
  fs::path staging;  // ".active.staging.<tag>": the complete extraction
  fs::path old;      // ".active.old.<tag>": the open project between the renames of a two-rename swap
  fs::path trash;    // ".active.trash.<tag>": where the replaced project ends, for the caller to remove
};
// Blocking. Checks and extracts; on failure nothing is left behind. A stop asked for through
// `stop` ends it (checked between blocks of the entries) with cancel::Stopped.
StagedProject stage_zip_for_active(const fs::path& source_tvl_path, const cancel::Token& stop = {});
// One atomic exchange of `active` and the staging folder (or, where the file system has no
// exchange, two renames: `active` to `old`, `staging` to `active`, with a folder a writer
// made anew at `active` meanwhile moved to the trash), then the replaced project to
// `trash`. On failure the open project is put back and the staging folder removed, and the
// error reaches the caller.
void swap_in_staged(const StagedProject& staged);
// Blocking; ignores every failure; never follows links.
void remove_tree_quietly(const fs::path& dir);

// Start-up: an interrupted load is finished (its complete staging folder and the moved
// project present, `active` missing or made anew by a writer) or undone (only the moved
// project present and `active` without the marker of its load). A moved project is removed
// only when a later load is proven to have replaced it (its marker in `active`, whatever its
// age); otherwise it is put back or kept as ".active.aside.<tag>", as is a folder that stood
// at `active` when a project is put back or a load finished.
// Leftover ".active.old.*" (replaced), ".active.staging.*" and ".active.trash.*" folders
// whose last change is at least `min_age_seconds` old are removed. Creates nothing when
// there is no storage folder.
struct LoadRecovery {
  std::string outcome;                  // "", "rolled forward" or "rolled back"
  int removed = 0;                      // leftover folders removed
  std::vector<std::string> set_aside;   // folders kept aside, for the log
};
LoadRecovery recover_interrupted_load(double min_age_seconds = 60);

// Tests only: called with the name of each step of a load as it is reached ("extracting",
// "extracted", "exchanged" or "moved-active" and "moved-staging", "removed-old").
void set_load_step_hook_for_tests(std::function<void(std::string_view)> hook);
// Tests only: swap by two renames even where the file system can exchange.
void set_two_rename_swap_for_tests(bool on);

// The same caps bound a save and a load, so whatever saves also opens: a project's G-code
// and SVG deflate by a factor of hundreds, so no bound on that factor can hold.
struct ArchiveLimits {
  uint64_t max_total_bytes = 2ull << 30;  // 2 GiB unpacked, counted while inflating
  uint64_t max_entries = 100000;
};
void set_archive_limits_for_tests(const ArchiveLimits& limits);

struct ArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Removes everything inside `dir` without following symbolic links out of it, except the
// markers of earlier loads (".active.load.<tag>"), which start-up recovery needs.
void empty_folder(const fs::path& dir);

}  // namespace project_store
