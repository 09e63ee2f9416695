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
#include "common/json_text.h"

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

// Caps of a project's JSON texts, far above what a real project holds (the README gives
// the measured sizes): a text past its cap is damaged or hostile. They bound reading (the
// size is looked at before a byte is read, and reading stops past it) and opening a project
// file (an archive whose entry is past its cap is refused).
inline constexpr std::uint64_t kNoCap = UINT64_MAX;
inline constexpr std::uint64_t kProjectMetaCap = 1u << 20;   // project.json, nesting/{settings,last_id}.json
inline constexpr std::uint64_t kPartsListCap = 64u << 20;    // parts.json
inline constexpr std::uint64_t kWorkspaceCap = 64u << 20;    // gcode_workspace.json
inline constexpr std::uint64_t kNestingListCap = 64u << 20;  // nesting/result_meta.json
inline constexpr std::uint64_t kSessionStoreCap = 64u << 20; // the session store (storage folder)
// The engrave attachment maps: raster designs carry their image files as data URLs, vector
// and text designs a drawing or a few words; all three together fit one reply of 96 MiB.
inline constexpr std::uint64_t kRasterMapCap = 64u << 20;    // raster_map.json
inline constexpr std::uint64_t kVectorMapCap = 16u << 20;    // vector_map.json
inline constexpr std::uint64_t kTextMapCap = 16u << 20;      // text_map.json
// settings.json: a real one holds tens of kilobytes; every settings field has a length cap
// of its own, so 200 machines and 100 cameras at those caps stay far below this. The file
// is read (load_json) and written (save_json) under it whatever cap the caller names.
inline constexpr std::uint64_t kSettingsCap = 16u << 20;
// The cap of a project's file by its name relative to `active` ("/" between folders), or
// kNoCap for a file without one of its own.
std::uint64_t project_text_cap(std::string_view relative_name);

// A text past its cap; the message names the file and the cap.
struct TextTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The whole file in one buffer: TextTooLarge, before anything is read, for a file whose size
// is past `max_bytes`, and as soon as one that grows while read passes it; other failures
// as fs::filesystem_error. Only a regular file (a link to one too) is read: a named pipe,
// a device or a folder is a filesystem_error at once, and opening never blocks.
std::string read_text_file(const fs::path& path, std::uint64_t max_bytes = kNoCap);
// Tests only: called with the path of every file read_text_file reads, once it is open and
// found regular, before a byte is read (a stand-in for a slow disk). Empty: none.
void set_read_hook_for_tests(std::function<void(const fs::path&)> hook);

// The document at `path`, or `def` (an empty object when absent) when the file is missing,
// unreadable, past `max_bytes` (settings.json: kSettingsCap unless the caller names less),
// not a regular file, not UTF-8, starts with a byte-order mark or is not valid JSON. A file
// past its cap is logged as a warning (once while it stays the same), never read whole.
Json load_json(const fs::path& path, const std::optional<Json>& def = std::nullopt,
               std::uint64_t max_bytes = kNoCap);
// Replaces the document atomically: indent 2, pure ASCII, owner-only permissions. A text
// that would pass `max_bytes` (settings.json: kSettingsCap at most) is json_text::TooLarge,
// found while it is written, and one
// that the reader would refuse is NotLoadable; either way the file stays as it was.
void save_json(const fs::path& path, const Json& data, std::uint64_t max_bytes = kNoCap);

// A JSON text the reader would refuse (nested past json_text::kMaxDepth or holding more than
// json_text::kMaxLoadValues values), so it is not stored: no load would take the file again.
// The message names the file; `too_many_values` tells the count from the depth.
struct NotLoadable : std::invalid_argument {
  NotLoadable(const std::string& what, bool too_many_values)
      : std::invalid_argument(what), too_many_values(too_many_values) {}
  bool too_many_values;
};
// The text of `data` to be stored at `path` (json_text::dumps with `form`, so TooLarge past
// its max_bytes), held to the reader's limits: NotLoadable when a load would refuse it.
// Every writer of a JSON file makes its text here.
std::string json_text_to_store(const fs::path& path, const Json& data, const json_text::Options& form);

// The open project's metadata, "project.json". Its one writer: saved as save_json saves, and
// a change of it (the name, the saved path) is a new revision of the project.
fs::path project_meta_path();
void save_project_meta(const Json& meta);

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
// A new empty file (mode 0600) in `dir`, named as write_file_atomic names its temporary
// file for `name`: what a kill leaves of it, the start-up sweep removes. For work files
// that must not outlive their request.
fs::path create_temp_file(const fs::path& dir, const std::string& name);
// Whether a file name is that of write_file_atomic's temporary file (what a killed write
// leaves behind) or of a create_temp_file. Names of the earlier ".<name>.<8 of a-z 0-9 _>.tmp"
// form are not: a project's or the operator's files take that form too.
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
// is then untouched. With `meta`, the archive holds that document as its project.json (in
// save_json's form) instead of the one in `active`, which stays as it is: a save records its
// name and path in the project only once the file is written.
void save_active_to_zip(const fs::path& target_tvl_path, const cancel::Token& stop = {},
                        const std::optional<Json>& meta = std::nullopt);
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
// Blocking. Checks and extracts; on failure nothing is left behind. A file that is missing,
// a folder, no zip archive, damaged or hostile is BadProjectFile; the server's own failures
// (writing the staging folder) are other errors. A stop asked for through `stop` ends it
// (checked between blocks of the entries) with cancel::Stopped.
StagedProject stage_zip_for_active(const fs::path& source_tvl_path, const cancel::Token& stop = {});
// One atomic exchange of `active` and the staging folder (or, where the file system has no
// exchange, two renames: `active` to `old`, `staging` to `active`, with a folder a writer
// made anew at `active` meanwhile moved to the trash), then the replaced project to
// `trash`. On failure the open project is put back and the staging folder removed, and the
// error reaches the caller.
void swap_in_staged(const StagedProject& staged);
// Blocking; ignores every failure; never follows links.
void remove_tree_quietly(const fs::path& dir);

// A new project goes through the same three steps as a load: its staging folder holds only
// `files` (names relative to `active`, each written by save_json) and the load's marker, so
// a kill at any step leaves the old project whole or the new one complete, and start-up
// recovery tells them apart as for a load. Blocking; on failure nothing is left behind.
StagedProject stage_new_project(const std::vector<std::pair<std::string, Json>>& files);
// stage_new_project, swap_in_staged and remove_tree_quietly in a row.
void new_project_to_active(const std::vector<std::pair<std::string, Json>>& files);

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

// Tests only: called with the name of each step of a load or a new project as it is
// reached ("extracting", "extracted", "exchanged" or "moved-active" and "moved-staging",
// "removed-old").
void set_load_step_hook_for_tests(std::function<void(std::string_view)> hook);
// Tests only: swap by two renames even where the file system can exchange.
void set_two_rename_swap_for_tests(bool on);

// The same caps bound a save and a load, so whatever saves also opens: a project's G-code
// and SVG deflate by a factor of hundreds, so no bound on that factor can hold.
// The files a project file holds at most, its own bookkeeping aside.
inline constexpr uint64_t kMaxProjectFiles = 100000;
struct ArchiveLimits {
  uint64_t max_total_bytes = 2ull << 30;  // 2 GiB unpacked, counted while inflating
  uint64_t max_entries = kMaxProjectFiles;
  // A project's files lie a few folders deep under short names.
  uint64_t max_name_bytes = 1024;
  uint64_t max_depth = 16;  // folders above an entry
};
void set_archive_limits_for_tests(const ArchiveLimits& limits);

struct ArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A project file refused for what it holds or is (missing, a folder, not a zip archive,
// damaged, hostile entries, past a cap): the fault lies with the file, not the server.
struct BadProjectFile : ArchiveError {
  using ArchiveError::ArchiveError;
};

// Removes everything inside `dir` without following symbolic links out of it, except the
// markers of earlier loads (".active.load.<tag>"), which start-up recovery needs.
void empty_folder(const fs::path& dir);

}  // namespace project_store
