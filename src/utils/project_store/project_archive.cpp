// The project file: a deflate zip archive of the open project folder.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "utils/project_store/project_store.h"

namespace project_store {
namespace {

ArchiveLimits g_limits;

std::string random_tag() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 10; ++i) s += hex[rng() % 16];
  return s;
}

std::string zip_error_text(zip_t* za) { return zip_strerror(za); }

std::string open_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

struct ZipCloser {
  zip_t* za;
  ~ZipCloser() {
    if (za) zip_discard(za);
  }
};

void add_file(zip_t* za, const fs::path& p, const std::string& name) {
  zip_source_t* src = zip_source_file(za, p.c_str(), 0, -1);
  if (!src) throw ArchiveError("Cannot read " + p.string() + ": " + zip_error_text(za));
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    throw ArchiveError("Cannot add " + name + ": " + zip_error_text(za));
  }
  auto uidx = static_cast<zip_uint64_t>(idx);
  zip_set_file_compression(za, uidx, ZIP_CM_DEFLATE, 0);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    zip_file_set_mtime(za, uidx, st.st_mtime, 0);
    zip_file_set_external_attributes(za, uidx, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(st.st_mode) << 16);
  }
}

// Depth first: a folder's own files (in listing order), then its sub-folders in listing
// order. An explicit stack, since an unpacked project can nest folders deeply. A project
// beyond what opening a project file accepts is refused here: a saved file that cannot be
// opened again is no copy of the project.
void add_tree(zip_t* za, const fs::path& top) {
  std::vector<std::pair<fs::path, std::string>> stack{{top, ""}};
  uint64_t files = 0, bytes = 0;
  while (!stack.empty()) {
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    std::vector<std::pair<fs::path, std::string>> subdirs;
    for (const auto& e : fs::directory_iterator(dir)) {
      const fs::path& p = e.path();
      auto own = fs::symlink_status(p).type();
      std::string name = rel.empty() ? p.filename().string() : rel + "/" + p.filename().string();
      if (own == fs::file_type::directory) {
        subdirs.emplace_back(p, std::move(name));
        continue;
      }
      // A link to a file is stored as that file; links to folders and other kinds are not.
      if (!fs::is_regular_file(p)) continue;
      bytes += fs::file_size(p);
      if (++files > g_limits.max_entries)
        throw ArchiveError("The project holds more than " + std::to_string(g_limits.max_entries) +
                           " files, more than a project file can open with.");
      if (bytes > g_limits.max_total_bytes)
        throw ArchiveError("The project holds more than " + std::to_string(g_limits.max_total_bytes >> 20) +
                           " MiB of files, more than a project file can open with.");
      add_file(za, p, name);
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
}

struct Entry {
  zip_uint64_t index;
  std::vector<std::string> parts;  // relative path components
  bool is_dir;
  std::string name;
  uint64_t declared_size = 0;
};

bool has_drive_prefix(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Checks every entry before anything is written; throws on the first hostile one.
std::vector<Entry> check_entries(zip_t* za) {
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) throw ArchiveError("Invalid project file: " + zip_error_text(za));
  if (static_cast<uint64_t>(n) > g_limits.max_entries)
    throw ArchiveError("Project file has too many entries (" + std::to_string(n) + ").");
  std::vector<Entry> out;
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, ZIP_FL_ENC_STRICT, &st) != 0)
      throw ArchiveError("Invalid project file: " + zip_error_text(za));
    std::string name = st.name ? st.name : "";
    auto refuse = [&](const std::string& why) {
      throw ArchiveError("Project file entry \"" + name + "\" refused: " + why + ".");
    };
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      refuse("encrypted entries are not supported");
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE)
      refuse("unsupported compression method");
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        has_drive_prefix(name))
      refuse("absolute or non-portable name");
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        S_ISLNK(attr >> 16))
      refuse("symbolic links are not allowed");
    Entry e{i, {}, name.back() == '/', name, (st.valid & ZIP_STAT_SIZE) ? st.size : 0};
    size_t start = 0;
    while (start <= name.size()) {
      size_t slash = name.find('/', start);
      if (slash == std::string::npos) slash = name.size();
      std::string part = name.substr(start, slash - start);
      if (part == "..") refuse("\"..\" leaves the project folder");
      if (!part.empty() && part != ".") e.parts.push_back(part);
      start = slash + 1;
    }
    if (e.parts.empty()) continue;
    total += st.size;
    if (total > g_limits.max_total_bytes) throw ArchiveError("Project file is too large to open.");
    out.push_back(std::move(e));
  }
  return out;
}

// What has been unpacked so far; the caps are checked against it while inflating, since
// the sizes an archive declares cannot be trusted.
struct Inflated {
  uint64_t archive_bytes = 0;
  uint64_t total = 0;

  void add(uint64_t n) {
    total += n;
    if (total > g_limits.max_total_bytes) throw ArchiveError("Project file is too large to open.");
    if (total > g_limits.ratio_floor_bytes && total > g_limits.max_ratio * std::max<uint64_t>(archive_bytes, 1))
      throw ArchiveError("Project file is too large to open: it unpacks to more than " +
                         std::to_string(g_limits.max_ratio) + " times its own size.");
  }
};

void extract(zip_t* za, const Entry& e, const fs::path& root, Inflated& inflated) {
  fs::path target = root;
  for (const auto& p : e.parts) target /= p;
  if (e.is_dir) {
    fs::create_directories(target);
    return;
  }
  fs::create_directories(target.parent_path());
  if (fs::is_directory(fs::symlink_status(target)))
    throw ArchiveError("Project file entry collides with a folder: " + target.string());
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (!zf) throw ArchiveError("Cannot read project file entry: " + zip_error_text(za));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    zip_fclose(zf);
    throw ArchiveError("Cannot write " + target.string());
  }
  std::vector<char> buf(1 << 16);
  uint64_t got_total = 0;
  try {
    for (;;) {
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) throw ArchiveError(std::string("Damaged project file: ") + zip_file_strerror(zf));
      if (got == 0) break;
      got_total += static_cast<uint64_t>(got);
      // The reader goes on past the declared size; an entry that does is damaged or a bomb.
      if (got_total > e.declared_size)
        throw ArchiveError("Damaged project file: entry \"" + e.name + "\" is larger than it declares.");
      inflated.add(static_cast<uint64_t>(got));
      out.write(buf.data(), got);
    }
  } catch (...) {
    zip_fclose(zf);
    throw;
  }
  int rc = zip_fclose(zf);
  if (rc != 0) throw ArchiveError("Damaged project file: " + open_error_text(rc));
  out.close();
  if (!out) throw ArchiveError("Cannot write " + target.string());
}

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void step(std::string_view name) {
  if (step_hook()) step_hook()(name);
}

fs::path storage_base() {
  fs::path storage = get_storage_path();
  return storage.empty() ? fs::path(".") : storage;
}

}  // namespace

void set_archive_limits_for_tests(const ArchiveLimits& limits) { g_limits = limits; }
void set_load_step_hook_for_tests(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

void save_active_to_zip(const fs::path& target_tvl_path) {
  fs::path active = active_dir();
  fs::path dir = target_tvl_path.parent_path();
  fs::path tmp = (dir.empty() ? fs::path(".") : dir) /
                 ("." + target_tvl_path.filename().string() + "." + random_tag() + ".tmp");
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!za) throw ArchiveError("Cannot create project file: " + open_error_text(err));
  try {
    ZipCloser guard{za};
    add_tree(za, active);
    // libzip writes nothing for an archive without entries; an empty project is still a file.
    if (zip_get_num_entries(za, 0) == 0) {
      guard.za = nullptr;
      zip_discard(za);
      static const char kEmptyZip[22] = {'P', 'K', 5, 6};
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(kEmptyZip, sizeof kEmptyZip);
      out.close();
      if (!out) throw ArchiveError("Cannot write project file " + tmp.string());
    } else {
      if (zip_close(za) != 0) throw ArchiveError("Cannot write project file: " + zip_error_text(za));
      guard.za = nullptr;
    }
    fs::rename(tmp, target_tvl_path);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

StagedProject stage_zip_for_active(const fs::path& source_tvl_path) {
  if (!fs::exists(source_tvl_path))
    throw ArchiveError("Project file not found: " + source_tvl_path.string());
  int err = 0;
  zip_t* za = zip_open(source_tvl_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) throw ArchiveError("Invalid project file: " + open_error_text(err));
  ZipCloser guard{za};
  std::vector<Entry> entries = check_entries(za);
  Inflated inflated;
  std::error_code size_ec;
  inflated.archive_bytes = fs::file_size(source_tvl_path, size_ec);
  if (size_ec) inflated.archive_bytes = 0;

  const std::string tag = random_tag();
  StagedProject staged{storage_base() / (".active.staging." + tag), storage_base() / (".active.old." + tag)};
  try {
    fs::create_directories(staged.staging);
    for (const auto& e : entries) {
      extract(za, e, staged.staging, inflated);
      step("extracting");
    }
  } catch (...) {
    remove_tree_quietly(staged.staging);
    throw;
  }
  step("extracted");
  return staged;
}

void swap_in_staged(const StagedProject& staged) {
  fs::path active = active_dir();
  // The old project goes only once the new one is in place.
  try {
    fs::rename(active, staged.old);
  } catch (...) {
    remove_tree_quietly(staged.staging);
    throw;
  }
  step("moved-active");
  try {
    fs::rename(staged.staging, active);
  } catch (...) {
    std::error_code ec;
    fs::rename(staged.old, active, ec);
    remove_tree_quietly(staged.staging);
    throw;
  }
  step("moved-staging");
}

void remove_tree_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // removes a link itself, never what it points to
}

namespace {

// Seconds since a folder's own last change (what tests can set back, unlike ctime).
double changed_ago(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  double m = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - m;
}

bool real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

LoadRecovery recover_interrupted_load(double min_age_seconds) {
  LoadRecovery out;
  const fs::path base = storage_base();
  if (!real_folder(base)) return out;
  std::map<std::string, fs::path> olds, stagings;  // by tag
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".active.old.", 0) == 0) olds[name.substr(12)] = it->path();
    else if (name.rfind(".active.staging.", 0) == 0) stagings[name.substr(16)] = it->path();
  }
  const fs::path active = base / "active";
  if (!fs::exists(fs::symlink_status(active, ec))) {
    // Between the two renames of a load. A staging folder whose project was moved aside
    // under the same tag is complete (the move comes after the extraction): finish the load.
    // Otherwise put the newest moved-aside project back.
    std::optional<std::string> forward, back;
    for (const auto& [tag, path] : olds) {
      if (!real_folder(path)) continue;
      if (stagings.count(tag) && real_folder(stagings[tag])) forward = tag;
      if (!back || changed_ago(path) < changed_ago(olds[*back])) back = tag;
    }
    if (forward) {
      fs::rename(stagings[*forward], active);
      stagings.erase(*forward);
      out.outcome = "rolled forward";
    } else if (back) {
      fs::rename(olds[*back], active);
      olds.erase(*back);
      out.outcome = "rolled back";
    }
    // What is left belongs to no load in flight: nothing runs before start-up recovery.
    min_age_seconds = 0;
  }
  for (const auto* group : {&olds, &stagings})
    for (const auto& [tag, path] : *group) {
      if (changed_ago(path) < min_age_seconds) continue;  // another instance's load in flight
      std::error_code rm;
      fs::remove_all(path, rm);
      if (!rm) ++out.removed;
    }
  return out;
}

void load_zip_to_active(const fs::path& source_tvl_path) {
  StagedProject staged = stage_zip_for_active(source_tvl_path);
  swap_in_staged(staged);
  remove_tree_quietly(staged.old);
  step("removed-old");
}

}  // namespace project_store
