#include "utils/project_store/project_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/config/config.h"
#include "platform/files/regular_file.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/swap_gate.h"

namespace project_store {

namespace detail {
std::shared_mutex& swap_gate() {
  static std::shared_mutex m;
  return m;
}
thread_local bool t_swapping = false;
}  // namespace detail

namespace {

fs::path folder(const fs::path& p) {
  detail::CreationGuard gate;
  fs::create_directories(p);
  return p;
}

// The temporary name's random part starts with a mark no ordinary name carries, so the
// start-up sweep can tell a killed write's file from a project's or the operator's own
// ".<name>.<word>.tmp".
constexpr std::string_view kTempMark = "~tvw-";
constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomLength = 12;

std::string random_part() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(kTempMark);
  for (size_t i = 0; i < kRandomLength; ++i) s += kRandomAlphabet[rng() % kRandomAlphabet.size()];
  return s;
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// A new ".<name>.~tvw-<random>.tmp" in `dir`, opened for writing; its path in `tmp`.
int open_temp_file(const fs::path& dir, const std::string& name, unsigned mode, fs::path& tmp) {
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir.empty() ? fs::path(".") : dir) / ("." + name + "." + random_part() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) throw_errno("cannot create temporary file", tmp);
  }
  if (fd < 0) throw_errno("cannot create temporary file", tmp);
  return fd;
}

}  // namespace

void set_config_storage_path(std::string path) { config::set_storage_path(std::move(path)); }

fs::path get_storage_path() {
  if (const char* env = std::getenv("STORAGE_PATH")) return fs::path(env);
  return fs::path(config::storage_path());
}

fs::path active_dir() { return folder(get_storage_path() / "active"); }
fs::path parts_dir() { return folder(active_dir() / "parts"); }
fs::path parts_json_path() { return active_dir() / "parts.json"; }
fs::path raster_map_path() { return active_dir() / "raster_map.json"; }
fs::path vector_map_path() { return active_dir() / "vector_map.json"; }
fs::path nesting_dir() { return folder(active_dir() / "nesting"); }
fs::path gcode_dir() { return folder(active_dir() / "gcode"); }
fs::path autoengrave_dir() { return folder(active_dir() / "autoengrave"); }
fs::path remnants_dir() { return folder(active_dir() / "remnants"); }
fs::path gcode_tabs_path() { return gcode_dir() / "tabs.json"; }
fs::path nesting_sheets_dir() { return folder(nesting_dir() / "result_sheets"); }
fs::path settings_path() { return get_storage_path() / "settings.json"; }

std::uint64_t project_text_cap(std::string_view rel) {
  // A part record of an upload is about 300 bytes (bench/project), so a 6,000-part list
  // about 2 MiB and one at the file cap 30 MiB; a session entry is at most 4 MiB (its POST
  // cap) and the pages keep a few; the metadata holds a name and a path.
  // The last nest settings and nesting input id, a few numbers and an id, which the import
  // page reads on the loop: only an archive could bring a large one. A raster design is its
  // image file as a data URL, a third larger: a 24-megapixel photo about 15 MiB; vector and
  // text designs are a drawing or a few words.
  if (rel == "project.json" || rel == "nesting/settings.json" || rel == "nesting/last_id.json") return kProjectMetaCap;
  if (rel == "parts.json") return kPartsListCap;
  if (rel == "gcode_workspace.json") return kWorkspaceCap;
  if (rel == "nesting/result_meta.json") return kNestingListCap;
  if (rel == "raster_map.json") return kRasterMapCap;
  if (rel == "vector_map.json") return kVectorMapCap;
  if (rel == "text_map.json") return kTextMapCap;
  return kNoCap;
}

namespace {

std::string cap_text(std::uint64_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

namespace {
std::mutex g_read_hook_mu;
std::function<void(const fs::path&)> g_read_hook;
}  // namespace

void set_read_hook_for_tests(std::function<void(const fs::path&)> hook) {
  std::lock_guard<std::mutex> lock(g_read_hook_mu);
  g_read_hook = std::move(hook);
}

std::string read_text_file(const fs::path& path, std::uint64_t max_bytes) {
  const regular_file::Opened file = regular_file::open_read(path);
  {
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard<std::mutex> lock(g_read_hook_mu);
      hook = g_read_hook;
    }
    if (hook) hook(path);
  }
  try {
    return regular_file::read_rest(file, path, max_bytes);
  } catch (const regular_file::TooLarge&) {
    throw TextTooLarge(path.filename().string() + " is larger than " + cap_text(max_bytes) +
                       ", more than a project holds: it is not read.");
  }
}

namespace {

// The settings file has a cap of its own whoever reads or writes it: many subsystems read it
// by its path.
std::uint64_t cap_for(const fs::path& path, std::uint64_t max_bytes) {
  if (path == settings_path()) return std::min(max_bytes, kSettingsCap);
  return max_bytes;
}

// Once per file and size: readers of the settings file come with every request.
void warn_too_large(const fs::path& path, std::uint64_t cap) {
  static std::mutex mu;
  static std::string last;
  struct stat st {};
  const std::string key = path.string() + "\n" + (::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "");
  {
    std::lock_guard<std::mutex> lock(mu);
    if (key == last) return;
    last = key;
  }
  spdlog::warn("{} is larger than {}: it is not read, and counts as a damaged file", path.string(), cap_text(cap));
}

}  // namespace

Json load_json(const fs::path& path, const std::optional<Json>& def, std::uint64_t max_bytes) {
  Json fallback = def ? *def : Json::object();
  // An error other than absence (a parent we may not search) reaches the caller.
  if (!fs::exists(path)) return fallback;
  try {
    const std::string text = read_text_file(path, cap_for(path, max_bytes));
    if (text.rfind("\xEF\xBB\xBF", 0) == 0 || !pyvalue::is_valid_utf8(text)) return fallback;
    return json_text::loads(text);
  } catch (const TextTooLarge&) {
    warn_too_large(path, cap_for(path, max_bytes));
    return fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

namespace {
std::atomic<std::uint64_t> g_files_written{0};
}  // namespace

std::uint64_t files_written() { return g_files_written.load(std::memory_order_acquire); }

void write_file_atomic(const fs::path& path, std::string_view content,
                       const AtomicWriteOptions& opt) {
  fs::path dir = path.parent_path();
  if (opt.create_parent && !dir.empty()) {
    detail::CreationGuard gate;
    fs::create_directories(dir);
  }
  unsigned mode = opt.mode;
  bool kept = false;
  if (opt.keep_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      kept = true;
    }
  }
  fs::path tmp;
  int fd = open_temp_file(dir, path.filename().string(), mode, tmp);
  if (kept) ::fchmod(fd, mode);  // umask must not narrow a kept mode; a new file obeys it
  try {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("write failed", tmp);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) throw_errno("sync failed", tmp);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw_errno("close failed", tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno("rename failed", path);
    g_files_written.fetch_add(1, std::memory_order_release);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

fs::path create_temp_file(const fs::path& dir, const std::string& name) {
  fs::path tmp;
  if (::close(open_temp_file(dir, name, 0600, tmp)) != 0) throw_errno("close failed", tmp);
  return tmp;
}

bool is_atomic_write_leftover(std::string_view name) {
  constexpr std::string_view end = ".tmp";
  // "." + a target of at least one character + "." + the mark and random part + ".tmp"
  const size_t tail = 1 + kTempMark.size() + kRandomLength + end.size();
  if (name.size() < 2 + tail || name[0] != '.' || name.substr(name.size() - end.size()) != end) return false;
  std::string_view part = name.substr(name.size() - tail);
  return part[0] == '.' && part.substr(1, kTempMark.size()) == kTempMark &&
         part.substr(1 + kTempMark.size(), kRandomLength).find_first_not_of(kRandomAlphabet) == std::string_view::npos;
}

std::string json_text_to_store(const fs::path& path, const Json& data, const json_text::Options& form) {
  std::string text = json_text::dumps(data, form);
  // The reader's own check over the very text: what it passes here, every load passes.
  json_text::ShapeCheck check;
  try {
    check.feed(text);
  } catch (const json_text::LimitError& e) {
    throw NotLoadable(path.filename().string() + " is not saved: it could not be read again (" + e.what() + ")",
                      e.too_many_values);
  }
  return text;
}

void save_json(const fs::path& path, const Json& data, std::uint64_t max_bytes) {
  json_text::Options form;
  form.indent = 2;
  form.max_bytes = cap_for(path, max_bytes);
  write_file_atomic(path, json_text_to_store(path, data, form), {});
}

fs::path project_meta_path() { return active_dir() / "project.json"; }

void save_project_meta(const Json& meta) {
  // The same document is not written again: the revision record would take the new file
  // for a change it missed.
  if (load_json(project_meta_path(), Json(nullptr), kProjectMetaCap) == meta) return;
  save_json(project_meta_path(), meta);
  project_revised(true);
}

}  // namespace project_store
