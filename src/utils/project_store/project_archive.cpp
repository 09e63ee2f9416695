// The project file: a deflate zip archive of the open project folder.
#include <sys/stat.h>
#include <zip.h>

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

// A folder's own files first (in listing order), then its sub-folders in listing order.
void add_folder(zip_t* za, const fs::path& dir, const std::string& rel) {
  std::vector<fs::path> subdirs;
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::path& p = e.path();
    auto own = fs::symlink_status(p).type();
    std::string name = rel.empty() ? p.filename().string() : rel + "/" + p.filename().string();
    if (own == fs::file_type::directory) {
      subdirs.push_back(p);
      continue;
    }
    if (own == fs::file_type::symlink && !fs::is_regular_file(p)) continue;  // links to folders
    if (!fs::is_regular_file(p)) continue;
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
      zip_file_set_external_attributes(za, uidx, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(st.st_mode) << 16);
    }
  }
  for (const auto& d : subdirs)
    add_folder(za, d, rel.empty() ? d.filename().string() : rel + "/" + d.filename().string());
}

struct Entry {
  zip_uint64_t index;
  std::vector<std::string> parts;  // relative path components
  bool is_dir;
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
    Entry e{i, {}, name.back() == '/'};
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

void extract(zip_t* za, const Entry& e, const fs::path& root) {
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
  for (;;) {
    zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
    if (got < 0) {
      std::string why = zip_file_strerror(zf);
      zip_fclose(zf);
      throw ArchiveError("Damaged project file: " + why);
    }
    if (got == 0) break;
    out.write(buf.data(), got);
  }
  int rc = zip_fclose(zf);
  if (rc != 0) throw ArchiveError("Damaged project file: " + open_error_text(rc));
  out.close();
  if (!out) throw ArchiveError("Cannot write " + target.string());
}

}  // namespace

void set_archive_limits_for_tests(const ArchiveLimits& limits) { g_limits = limits; }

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
    add_folder(za, active, "");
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

void load_zip_to_active(const fs::path& source_tvl_path) {
  if (!fs::exists(source_tvl_path))
    throw ArchiveError("Project file not found: " + source_tvl_path.string());
  int err = 0;
  zip_t* za = zip_open(source_tvl_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) throw ArchiveError("Invalid project file: " + open_error_text(err));
  ZipCloser guard{za};
  std::vector<Entry> entries = check_entries(za);

  fs::path storage = get_storage_path();
  fs::path active = active_dir();
  fs::path staging = (storage.empty() ? fs::path(".") : storage) / (".active.staging." + random_tag());
  try {
    fs::create_directories(staging);
    for (const auto& e : entries) extract(za, e, staging);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
  // Swap the complete extraction in; the old project goes only once the new one is in place.
  fs::path old = (storage.empty() ? fs::path(".") : storage) / (".active.old." + random_tag());
  fs::rename(active, old);
  try {
    fs::rename(staging, active);
  } catch (...) {
    std::error_code ec;
    fs::rename(old, active, ec);
    fs::remove_all(staging, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(old, ec);
}

}  // namespace project_store
