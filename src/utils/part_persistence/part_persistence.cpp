#include "utils/part_persistence/part_persistence.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/json_text.h"
#include "platform/async/async.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"

namespace part_persistence {
namespace fs = std::filesystem;
namespace {

bool has_dir(const Dir& d) { return d && !d->empty(); }

std::string in_dir(const Dir& d, const char* name, fs::path (*fallback)()) {
  if (has_dir(d)) return (fs::path(*d) / name).string();
  return fallback().string();
}

fs::path text_map_default() { return project_store::active_dir() / "text_map.json"; }
fs::path gcode_result_default() { return project_store::active_dir() / "gcode_result.json"; }

// A file past `max_bytes` fails as a damaged one does, with project_store::TextTooLarge.
Json load_file(const std::string& path, Json empty, std::uint64_t max_bytes = project_store::kNoCap) {
  if (!fs::exists(path)) return empty;
  const std::string text = project_store::read_text_file(path, max_bytes);
  // The JSON reader would skip a byte-order mark; a stored file that starts with one is damaged.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw std::invalid_argument("Unexpected UTF-8 BOM");
  return json_text::loads(text);
}

// A text past `max_bytes` (project_store::TextTooLarge, found while it is written) or past
// the reader's limits (project_store::NotLoadable) is not written and the file stays as it
// was: it would not load.
void save_file(const std::string& path, const Json& value, bool indented, std::uint64_t max_bytes = project_store::kNoCap) {
  json_text::Options o;
  o.ensure_ascii = false;
  if (indented) o.indent = 2;
  o.max_bytes = max_bytes;
  std::string text;
  try {
    text = project_store::json_text_to_store(path, value, o);
  } catch (const json_text::TooLarge&) {
    throw project_store::TextTooLarge(fs::path(path).filename().string() + " would be larger than " +
                                      std::to_string(max_bytes >> 20) + " MiB, more than a project holds: it is not saved.");
  }
  // Replaced by rename so a reader (or the G-code worker) never meets half a file.
  project_store::AtomicWriteOptions w;
  w.create_parent = false;
  w.mode = 0666;
  w.keep_mode = true;
  project_store::write_file_atomic(path, text, w);
}

// 0 or the errno of opening or flushing `p`.
int flush(const std::string& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Flushes at once, enough to keep a disk's queue full without a thread per file.
constexpr size_t kSyncLanes = 16;

}  // namespace

void sync_part_files(const std::vector<std::string>& paths) {
  std::vector<int> errs(paths.size(), 0);
  const size_t lanes = std::min(kSyncLanes, paths.size());
  std::vector<std::function<void()>> tasks;
  for (size_t lane = 0; lane < lanes; ++lane)
    tasks.emplace_back([&paths, &errs, lane, lanes] {
      for (size_t i = lane; i < paths.size(); i += lanes) errs[i] = flush(paths[i], O_RDONLY);
    });
  async::run_all_blocking(std::move(tasks));
  std::optional<fs::filesystem_error> first;
  auto failed = [&first](const std::string& p, int err) {
    if (!first) first.emplace("cannot sync", fs::path(p), std::error_code(err, std::generic_category()));
  };
  std::set<std::string> dirs;
  for (size_t i = 0; i < paths.size(); ++i) {
    dirs.insert(fs::path(paths[i]).parent_path().string());
    if (!errs[i]) continue;
    std::error_code ec;
    fs::remove(paths[i], ec);
    failed(paths[i], errs[i]);
  }
  // The folders last: their entries name files whose bytes are down already.
  for (const auto& d : dirs)
    if (int err = flush(d.empty() ? "." : d, O_RDONLY | O_DIRECTORY)) failed(d, err);
  if (first) throw *first;
}

std::string get_parts_json_path(const Dir& d) { return in_dir(d, "parts.json", project_store::parts_json_path); }
std::string get_raster_map_path(const Dir& d) { return in_dir(d, "raster_map.json", project_store::raster_map_path); }
std::string get_vector_map_path(const Dir& d) { return in_dir(d, "vector_map.json", project_store::vector_map_path); }
std::string get_text_map_path(const Dir& d) { return in_dir(d, "text_map.json", text_map_default); }
std::string get_gcode_result_path(const Dir& d) { return in_dir(d, "gcode_result.json", gcode_result_default); }

Json load_parts(const Dir& d) { return load_file(get_parts_json_path(d), Json::array(), project_store::kPartsListCap); }
Json load_raster_map(const Dir& d) { return load_file(get_raster_map_path(d), Json::object(), project_store::kRasterMapCap); }
Json load_vector_map(const Dir& d) { return load_file(get_vector_map_path(d), Json::object(), project_store::kVectorMapCap); }
Json load_text_map(const Dir& d) { return load_file(get_text_map_path(d), Json::object(), project_store::kTextMapCap); }
Json load_gcode_result(const Dir& d) { return load_file(get_gcode_result_path(d), Json::array()); }

void save_parts(const Dir& d, const Json& v) {
  save_file(get_parts_json_path(d), v, true, project_store::kPartsListCap);
  project_store::project_revised(false);
}
void save_raster_map(const Dir& d, const Json& v) { save_file(get_raster_map_path(d), v, true, project_store::kRasterMapCap); }
void save_vector_map(const Dir& d, const Json& v) { save_file(get_vector_map_path(d), v, true, project_store::kVectorMapCap); }
void save_text_map(const Dir& d, const Json& v) { save_file(get_text_map_path(d), v, true, project_store::kTextMapCap); }
void save_gcode_result(const Dir& d, const Json& v) { save_file(get_gcode_result_path(d), v, false); }

}  // namespace part_persistence
