#pragma once
// The STEP converter plug-in: its folder and manifest below the storage folder, the release
// lookup, install / update / uninstall from the release server, and the conversion run.
// Every operation is blocking (network, disk, child process): callers run them on the
// worker pool. Install, uninstall and conversions take one lock, so they run one at a time;
// status reads and `is_step_upload_enabled` never wait for it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"

namespace step_plugin {

namespace fs = std::filesystem;

inline constexpr const char* PLUGIN_TYPE = "step-to-dxf";
inline constexpr const char* _PLUGIN_VERSION_MANIFEST = "current.json";

// The family; the message is shown to the operator unchanged.
struct StepPluginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct StepPluginNotInstalledError : StepPluginError {
  using StepPluginError::StepPluginError;
};
struct StepPluginPlatformUnsupportedError : StepPluginError {
  using StepPluginError::StepPluginError;
};

// Waits and limits, shrinkable by tests.
struct Timings {
  std::chrono::milliseconds converter_timeout{180000};
  long lookup_timeout_s = 20;
  long download_connect_s = 15;
  long download_idle_s = 60;    // longest stall while downloading
  long download_total_s = 3600;  // the whole download
  uint64_t max_download_bytes = 1ull << 30;
  uint64_t max_archive_entries = 100000;
  uint64_t max_archive_bytes = 2ull << 30;  // unpacked, counted while inflating
  // Past the floor, the unpacked total may be at most this many times the archive's size.
  uint64_t archive_ratio_floor_bytes = 64ull << 20;
  uint64_t max_archive_ratio = 100;
  size_t max_output_bytes = 1 << 20;       // per captured stream of the converter
};
const Timings& timings();
void set_timings_for_tests(const Timings& t);

// --- storage and manifest ---
std::string _utc_now_iso();
fs::path _plugins_root();
fs::path _manifest_path();
Json _read_manifest();
void _write_manifest(const Json& data);
std::vector<fs::path> _legacy_manifest_candidates();
Json _adopt_legacy_manifest();
std::pair<fs::path, fs::path> _runtime_paths_from_manifest(const Json& manifest);
Json _require_installed_manifest();
std::pair<fs::path, fs::path> _find_runtime_paths(const fs::path& base_dir);
bool is_step_upload_enabled();
std::string _platform_key();
bool _platform_supported();

// --- conversion ---
// Once `stop` asks (the request's client left, SIGTERM), also while it waits for another
// operation to end, the converter is killed, a partial output is removed and
// cancel::Stopped is thrown.
void convert_step_to_dxf(const std::string& step_file_path, const std::string& output_dxf_path,
                         const cancel::Token& stop = {});
// The child's environment: an allow-list of the server's (PATH, HOME, USER, LOGNAME, LANG,
// LANGUAGE, LC_*, TZ, TMPDIR) plus LD_LIBRARY_PATH and PYTHONNOUSERSITE.
std::vector<std::pair<std::string, std::string>> _build_converter_env(const fs::path& runtime_dir,
                                                                      const fs::path& python_path);
std::vector<std::string> _find_pythonpath_entries(const fs::path& runtime_dir);

// --- release lookup and status ---
struct PluginRelease {
  std::string version;
  std::string download_url;
  std::string sha256;
  std::optional<double> size_mb;
  Json raw;
};
std::string _latest_release_url();
Json _fetch_json(const std::string& url);
PluginRelease _normalize_latest_release_payload(const Json& data);
PluginRelease fetch_latest_step_plugin_release();
std::vector<int64_t> _parse_version_tuple(const Json& version);
Json get_step_plugin_status(bool check_latest = false);

// --- install, update, uninstall ---
Json install_or_update_step_plugin();
Json uninstall_step_plugin(bool remove_all_versions = false);
std::string _archive_ext_from_url(const std::string& download_url);
std::string _sha256_file(const fs::path& path);
// Start-up: removes the downloads and staging folders an interrupted install left, and
// the folder an update moved aside (put back first when the manifest's runtime folder is
// missing because the update stopped between its renames). Only entries whose last change
// is at least `min_age_seconds` old are touched. Returns the number of entries removed.
int _cleanup_interrupted_install(double min_age_seconds = 60);
// Check every member first (nothing written when one is refused), then unpack.
void _safe_extract_zip(const fs::path& zip_path, const fs::path& dest_dir);
void _safe_extract_tar_gz(const fs::path& tar_path, const fs::path& dest_dir);

}  // namespace step_plugin
