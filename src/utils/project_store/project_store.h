#pragma once
// The storage folder and the open project folder `active`: path getters, the atomic JSON
// helpers and the project archive.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace project_store {

namespace fs = std::filesystem;

// The configuration's storage folder, used when the environment has no STORAGE_PATH.
// The shell sets it whenever it loads the configuration.
void set_config_storage_path(std::string path);

// STORAGE_PATH from the environment when present (even empty), else the configuration value.
fs::path get_storage_path();
// Folder getters create their folder (and parents) on every call; file getters only form paths.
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
// Writes `content` to a new ".<name>.<random>.tmp" file beside `path`, syncs it and renames
// it over `path`; the temporary file never outlives a failure.
void write_file_atomic(const fs::path& path, std::string_view content,
                       const AtomicWriteOptions& opt = {});

// Project archive: every file below `active` as a deflated entry. The archive is written
// beside the target and renamed over it once complete.
void save_active_to_zip(const fs::path& target_tvl_path);
// Checks the whole archive and extracts it into a staging folder; only a complete
// extraction replaces `active`. Hostile entries are refused with ArchiveError.
void load_zip_to_active(const fs::path& source_tvl_path);

struct ArchiveLimits {
  uint64_t max_total_bytes = 2ull << 30;  // 2 GiB uncompressed
  uint64_t max_entries = 100000;
};
void set_archive_limits_for_tests(const ArchiveLimits& limits);

struct ArchiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Removes everything inside `dir` without following symbolic links out of it.
void empty_folder(const fs::path& dir);

}  // namespace project_store
