// The project file: a deflate zip archive of the open project folder.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/json_text.h"
#include "utils/project_store/project_store.h"
#include "utils/project_store/swap_gate.h"

namespace project_store {
namespace {

ArchiveLimits g_limits;
bool g_two_renames = false;  // tests: the swap a file system without an atomic exchange gets

// The two files the program writes into every project itself (a save its metadata, a load
// its session state): the file caps leave them out on both sides, so a project file that
// opens can always be saved again.
bool own_bookkeeping(const std::string& rel) { return rel == "project.json" || rel == "gcode_workspace.json"; }

// The marker a load leaves in `active` is the storage folder's own record of that load: it
// is never saved into a project file, and one found in a project file is not unpacked, or
// start-up recovery would take it for proof of a load that never happened.
const std::string kMarker = ".active.load.";
bool is_marker_name(const std::string& top_level_name) { return top_level_name.rfind(kMarker, 0) == 0; }

// A project's JSON texts are records read through json_text, so they are held to its limits
// of depth and count: a text past them could never be read, and a project holding one is
// neither opened nor saved. Only their structure is looked at; a damaged text is its
// readers' to report, as before.
bool is_json_text(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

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

// Why a project file did not open: the server's own trouble (memory, a read or seek that
// failed) or, for every other reason, the file's.
[[noreturn]] void throw_open_failure(const fs::path& path, int code) {
  switch (code) {
    case ZIP_ER_MEMORY:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_INTERNAL:
      throw ArchiveError("Invalid project file: " + open_error_text(code));
    case ZIP_ER_NOENT:
      throw BadProjectFile("Project file not found: " + path.string());
    case ZIP_ER_EXISTS:  // what the consistency check finds for two entries of one name
      throw BadProjectFile("Invalid project file: two entries have the same name.");
    default:
      throw BadProjectFile("Invalid project file: " + open_error_text(code));
  }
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

void check_json_file(const fs::path& p, const std::string& name) {
  std::ifstream in(p, std::ios::binary);  // one that cannot be read fails when it is packed
  json_text::ShapeCheck shape;
  std::vector<char> buf(1 << 16);
  try {
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      shape.feed({buf.data(), static_cast<size_t>(in.gcount())});
  } catch (const json_text::LimitError& e) {
    throw ArchiveError("The project's " + name + " holds " + e.what() + ", more than a project file can open with.");
  }
}

// The project's metadata as the archive holds it, in place of the project.json in `active`.
struct MetaEntry {
  std::string text;
  bool added = false;
};

void add_meta(zip_t* za, MetaEntry& meta) {
  zip_source_t* src = zip_source_buffer(za, meta.text.data(), meta.text.size(), 0);
  if (!src) throw ArchiveError("Cannot add project.json: " + zip_error_text(za));
  zip_int64_t idx = zip_file_add(za, "project.json", src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    throw ArchiveError("Cannot add project.json: " + zip_error_text(za));
  }
  auto uidx = static_cast<zip_uint64_t>(idx);
  zip_set_file_compression(za, uidx, ZIP_CM_DEFLATE, 0);
  zip_file_set_mtime(za, uidx, ::time(nullptr), 0);
  zip_file_set_external_attributes(za, uidx, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFREG | 0600) << 16);
  meta.added = true;
}

// Depth first: a folder's own files (in listing order), then its sub-folders in listing
// order. An explicit stack, since an unpacked project can nest folders deeply. A project
// beyond what opening a project file accepts is refused here: a saved file that cannot be
// opened again is no copy of the project.
// With `meta`, that entry stands for the project.json of `top`.
void add_tree(zip_t* za, const fs::path& top, const cancel::Token& stop, MetaEntry* meta) {
  std::vector<std::pair<fs::path, std::string>> stack{{top, ""}};
  uint64_t files = 0, bytes = 0;
  while (!stack.empty()) {
    stop.throw_if_stopped();
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    std::vector<std::pair<fs::path, std::string>> subdirs;
    for (const auto& e : fs::directory_iterator(dir)) {
      const fs::path& p = e.path();
      auto own = fs::symlink_status(p).type();
      std::string name = rel.empty() ? p.filename().string() : rel + "/" + p.filename().string();
      if (rel.empty() && is_marker_name(name)) continue;
      if (meta && rel.empty() && name == "project.json") {
        add_meta(za, *meta);
        continue;
      }
      if (own == fs::file_type::directory) {
        subdirs.emplace_back(p, std::move(name));
        continue;
      }
      // A link to a file is stored as that file; links to folders and other kinds are not.
      if (!fs::is_regular_file(p)) continue;
      if (name.size() > g_limits.max_name_bytes ||
          static_cast<uint64_t>(std::count(name.begin(), name.end(), '/')) > g_limits.max_depth)
        throw ArchiveError("The project holds " + name + ", named longer or lying deeper than a project file can open with.");
      const uint64_t size = fs::file_size(p);
      bytes += size;
      if (size > project_text_cap(name))
        throw ArchiveError("The project's " + name + " is larger than " + std::to_string(project_text_cap(name) >> 20) +
                           " MiB, more than a project file can open with.");
      if (is_json_text(name)) check_json_file(p, name);
      if (!(rel.empty() && own_bookkeeping(name)) && ++files > g_limits.max_entries)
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

// libzip hands out entry names as C strings, so a name holding a NUL reaches us changed
// ("parts/x\0evil.svg" as "parts/x evil.svg", or cut short). The central directory is read here once more for the
// whole names: nullopt when no end record there leads to a directory of `names.size()`
// entries whose names agree with libzip's (`names`, as libzip read them), else the entry
// names, in directory order, that hold a NUL (in the name or its Unicode path field).
// Whether libzip's name is what it makes of the raw one: a NUL read as a space, or the name
// ending there.
bool read_as(std::string_view seen, const std::string& raw) {
  if (seen == std::string_view(raw).substr(0, raw.find('\0'))) return true;
  if (seen.size() != raw.size()) return false;
  for (size_t i = 0; i < raw.size(); ++i)
    if (seen[i] != (raw[i] == '\0' ? ' ' : raw[i])) return false;
  return true;
}

std::optional<std::vector<std::string>> names_with_nul(std::istream& in, uint64_t size,
                                                       const std::vector<std::string>& names) {
  auto u16 = [](const char* p) { return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8; };
  auto u32 = [&](const char* p) { return u16(p) | u16(p + 2) << 16; };
  auto u64 = [&](const char* p) { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; };
  auto read_at = [&](uint64_t at, size_t n, std::string& out) {
    out.resize(n);
    if (at > size || n > size - at) return false;
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(n)));
  };
  // Walks the directory at `offset` for `count` entries; nullopt where it does not hold them.
  auto walk = [&](uint64_t offset, uint64_t count) -> std::optional<std::vector<std::string>> {
    if (count != names.size()) return std::nullopt;
    std::vector<std::string> found;
    std::string head, name, extra;
    uint64_t at = offset;
    for (uint64_t i = 0; i < count; ++i) {
      if (!read_at(at, 46, head) || u32(head.data()) != 0x02014b50) return std::nullopt;
      const uint32_t name_len = u16(&head[28]), extra_len = u16(&head[30]), comment_len = u16(&head[32]);
      if (!read_at(at + 46, name_len, name) || !read_at(at + 46 + name_len, extra_len, extra)) return std::nullopt;
      // Info-ZIP Unicode path: version, CRC of the name, then the name libzip may use instead.
      std::optional<std::string> unicode;
      for (size_t e = 0; e + 4 <= extra.size();) {
        const uint32_t id = u16(&extra[e]), len = u16(&extra[e + 2]);
        if (e + 4 + len > extra.size()) break;
        if (id == 0x7075 && len >= 5) unicode = extra.substr(e + 9, len - 5);
        e += 4 + len;
      }
      if (!read_as(names[i], name) && !(unicode && read_as(names[i], *unicode))) return std::nullopt;
      if (name.find('\0') != std::string::npos) found.push_back(name);
      else if (unicode && unicode->find('\0') != std::string::npos) found.push_back(*unicode);
      at += 46 + uint64_t(name_len) + extra_len + comment_len;
    }
    return found;
  };
  std::string tail;
  const uint64_t span = std::min<uint64_t>(size, 22 + 0xffff);
  if (!read_at(size - span, span, tail)) return std::nullopt;
  // The end record is searched from the back, as a comment may hold its signature.
  for (size_t pos = tail.size() < 22 ? std::string::npos : tail.size() - 22; pos != std::string::npos; --pos) {
    const char* r = tail.data() + pos;
    if (u32(r) == 0x06054b50) {
      uint64_t count = u16(r + 10), offset = u32(r + 16);
      const uint64_t eocd = size - span + pos;
      std::string z;
      if ((count == 0xffff || offset == 0xffffffff) && eocd >= 20 && read_at(eocd - 20, 20, z) &&
          u32(z.data()) == 0x07064b50 && read_at(u64(&z[8]), 56, z) && u32(z.data()) == 0x06064b50) {
        count = u64(&z[32]);
        offset = u64(&z[48]);
      }
      if (auto found = walk(offset, count)) return found;
    }
    if (pos == 0) break;
  }
  return std::nullopt;
}

// Checks every entry before anything is written; throws on the first hostile one.
std::vector<Entry> check_entries(zip_t* za) {
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) throw BadProjectFile("Invalid project file: " + zip_error_text(za));
  // Files count as a save counts them; folder entries only against a looser bound on the
  // listing itself.
  auto too_many = [](uint64_t count) {
    return BadProjectFile("Project file has too many entries (" + std::to_string(count) + ").");
  };
  if (static_cast<uint64_t>(n) > 2 * g_limits.max_entries + 2) throw too_many(static_cast<uint64_t>(n));
  std::vector<Entry> out;
  uint64_t total = 0, files = 0;
  std::set<std::string> own_seen;
  // Each file's path as the folder resolves it ("parts//a.svg" and "./parts/./a.svg" are
  // "parts/a.svg"): two entries of one path would leave only one of them.
  std::set<std::string> paths;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, i, ZIP_FL_ENC_STRICT, &st) != 0)
      throw BadProjectFile("Invalid project file: " + zip_error_text(za));
    std::string name = st.name ? st.name : "";
    auto refuse = [&](const std::string& why) {
      throw BadProjectFile("Project file entry \"" + name + "\" refused: " + why + ".");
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
    if (name.size() > g_limits.max_name_bytes)
      refuse("a name longer than " + std::to_string(g_limits.max_name_bytes) + " bytes, longer than a project's");
    if (e.parts.size() - (e.is_dir ? 0 : 1) > g_limits.max_depth)
      refuse("more than " + std::to_string(g_limits.max_depth) + " folders deep, deeper than a project's files lie");
    if (!e.is_dir) {
      if (e.parts.size() == 1 && is_marker_name(e.parts[0])) continue;
      std::string rel = e.parts[0];
      for (size_t k = 1; k < e.parts.size(); ++k) rel += "/" + e.parts[k];
      if (!paths.insert(rel).second) refuse("another entry names the same file " + rel);
      const uint64_t cap = project_text_cap(rel);
      if (cap != kNoCap && st.size > cap)
        refuse("larger than " + std::to_string(cap >> 20) + " MiB, more than a project holds");
      const bool own = e.parts.size() == 1 && own_bookkeeping(e.parts[0]) && own_seen.insert(e.parts[0]).second;
      if (!own && ++files > g_limits.max_entries) throw too_many(files);
    }
    total += st.size;
    if (total > g_limits.max_total_bytes) throw BadProjectFile("Project file is too large to open.");
    out.push_back(std::move(e));
  }
  return out;
}

// Refuses a file whose entry names libzip would have cut at a NUL, or whose directory cannot
// be read again as libzip read it (then its names cannot be vouched for).
void check_whole_names(zip_t* za, const fs::path& path) {
  std::vector<std::string> names;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  // Past the entry cap the listing is refused next, before any name is read again.
  if (n < 0 || static_cast<uint64_t>(n) > 2 * g_limits.max_entries + 2) return;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    names.emplace_back(name ? name : "");
  }
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  std::optional<std::vector<std::string>> nul = ec ? std::nullopt : names_with_nul(in, size, names);
  if (!nul) throw BadProjectFile("Invalid project file: its directory cannot be read.");
  if (nul->empty()) return;
  std::string shown;
  for (char c : nul->front()) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  throw BadProjectFile("Project file entry \"" + shown + "\" refused: a NUL in its name.");
}

// What has been unpacked so far; the cap is checked against it while inflating, since
// the sizes an archive declares cannot be trusted.
struct Inflated {
  uint64_t total = 0;

  void add(uint64_t n) {
    total += n;
    if (total > g_limits.max_total_bytes) throw BadProjectFile("Project file is too large to open.");
  }
};

// The folders an extraction has made, so each is made once: per entry only its own file is
// opened, whatever the depth or the number of entries.
struct Made {
  std::set<fs::path> folders;

  void folder(const fs::path& p, const std::string& entry) {
    if (folders.count(p)) return;
    std::error_code ec;
    fs::create_directories(p, ec);
    // an earlier entry put a file where this one needs a folder
    if (ec == std::errc::not_a_directory || ec == std::errc::file_exists)
      throw BadProjectFile("Project file entry \"" + entry + "\" lies under a file of the same project.");
    if (ec == std::errc::filename_too_long)
      throw BadProjectFile("Project file entry \"" + entry + "\" refused: a name too long for a file.");
    if (ec) throw fs::filesystem_error("cannot create folder", p, ec);
    for (fs::path q = p; folders.insert(q).second && q.has_relative_path(); q = q.parent_path()) {
    }
  }
};

void check_shape(json_text::ShapeCheck& shape, std::string_view block, const std::string& name) {
  try {
    shape.feed(block);
  } catch (const json_text::LimitError& e) {
    throw BadProjectFile("Project file entry \"" + name + "\" refused: " + e.what() + ".");
  }
}

void extract(zip_t* za, const Entry& e, const fs::path& root, Inflated& inflated, Made& made, const cancel::Token& stop) {
  fs::path target = root;
  for (const auto& p : e.parts) target /= p;
  if (e.is_dir) {
    made.folder(target, e.name);
    return;
  }
  made.folder(target.parent_path(), e.name);
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (!zf) throw BadProjectFile("Cannot read project file entry \"" + e.name + "\": " + zip_error_text(za));
  // A later entry of the same name wins; nothing in the staging folder is a link.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    zip_fclose(zf);
    if (err == ENAMETOOLONG) throw BadProjectFile("Project file entry \"" + e.name + "\" refused: a name too long for a file.");
    if (err == EISDIR) throw BadProjectFile("Project file entry \"" + e.name + "\" collides with a folder of the same name.");
    throw ArchiveError("Cannot write " + target.string() + ": " + std::strerror(err));
  }
  auto write_all = [&](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw ArchiveError("Cannot write " + target.string() + ": " + std::strerror(errno));
      p += w;
      n -= static_cast<size_t>(w);
    }
  };
  std::vector<char> buf(1 << 16);
  uint64_t got_total = 0;
  std::optional<json_text::ShapeCheck> shape;
  if (is_json_text(e.parts.back())) shape.emplace();
  try {
    for (;;) {
      stop.throw_if_stopped();
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) throw BadProjectFile(std::string("Damaged project file: ") + zip_file_strerror(zf));
      if (got == 0) break;
      got_total += static_cast<uint64_t>(got);
      // The reader goes on past the declared size; an entry that does is damaged or a bomb.
      if (got_total > e.declared_size)
        throw BadProjectFile("Damaged project file: entry \"" + e.name + "\" is larger than it declares.");
      inflated.add(static_cast<uint64_t>(got));
      if (shape) check_shape(*shape, {buf.data(), static_cast<size_t>(got)}, e.name);
      write_all(buf.data(), static_cast<size_t>(got));
    }
  } catch (...) {
    zip_fclose(zf);
    ::close(fd);
    throw;
  }
  int rc = zip_fclose(zf);
  if (::close(fd) != 0) {
    const int err = errno;
    throw ArchiveError("Cannot write " + target.string() + ": " + std::strerror(err));
  }
  if (rc != 0) throw BadProjectFile("Damaged project file: " + open_error_text(rc));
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
void set_two_rename_swap_for_tests(bool on) { g_two_renames = on; }

namespace {

constexpr double kStaleSaveSeconds = 600;
constexpr int kStaleScanLimit = 100000;

bool is_tag(std::string_view s) {
  return s.size() == 10 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ".<target>.<tag>.tmp", the file a save to `target` writes before renaming it over its
// target, and ".<target>.<tag>.tmp.<6 letters or digits>", the one libzip writes before
// renaming it to the first.
bool is_save_tmp_of(std::string_view name, const std::string& target) {
  const std::string prefix = "." + target + ".";
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.size() < 14 || !is_tag(rest.substr(0, 10)) || rest.substr(10, 4) != ".tmp") return false;
  rest.remove_prefix(14);
  if (rest.empty()) return true;
  return rest.size() == 7 && rest[0] == '.' && std::all_of(rest.begin() + 1, rest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// What saves to `target` left beside it when the process was killed: files of that save's
// own name pattern (the folder is the operator's: other names are not ours), never links,
// only this user's, and only once nothing has written to them for long enough that no save
// is still at work on them.
void remove_stale_save_files(const fs::path& dir, const std::string& target) {
  const double now = now_seconds();
  std::error_code ec;
  int seen = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && ++seen <= kStaleScanLimit; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_save_tmp_of(p.filename().string(), target)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (now - mtime_of(st) < kStaleSaveSeconds) continue;
    ::unlink(p.c_str());
  }
}

// libzip asks while it compresses and writes the entries (in zip_close).
int stop_requested(zip_t*, void* stop) { return static_cast<const cancel::Token*>(stop)->stop_requested() ? 1 : 0; }

}  // namespace

void save_active_to_zip(const fs::path& target_tvl_path, const cancel::Token& stop, const std::optional<Json>& meta) {
  stop.throw_if_stopped();
  fs::path active = active_dir();
  std::optional<MetaEntry> meta_entry;
  if (meta) {
    json_text::Options form;
    form.indent = 2;
    form.max_bytes = kProjectMetaCap;
    try {
      meta_entry.emplace(MetaEntry{json_text_to_store("project.json", *meta, form)});
    } catch (const json_text::TooLarge&) {
      throw ArchiveError("The project's project.json would be larger than " + std::to_string(kProjectMetaCap >> 20) +
                         " MiB, more than a project file can open with.");
    }
  }
  fs::path dir = target_tvl_path.parent_path();
  if (dir.empty()) dir = ".";
  remove_stale_save_files(dir, target_tvl_path.filename().string());
  fs::path tmp = dir / ("." + target_tvl_path.filename().string() + "." + random_tag() + ".tmp");
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!za) throw ArchiveError("Cannot create project file: " + open_error_text(err));
  try {
    ZipCloser guard{za};
    zip_register_cancel_callback_with_state(za, stop_requested, nullptr, const_cast<cancel::Token*>(&stop));
    add_tree(za, active, stop, meta_entry ? &*meta_entry : nullptr);
    if (meta_entry && !meta_entry->added) add_meta(za, *meta_entry);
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
      if (zip_close(za) != 0) {
        if (zip_error_code_zip(zip_get_error(za)) == ZIP_ER_CANCELLED) throw cancel::Stopped();
        throw ArchiveError("Cannot write project file: " + zip_error_text(za));
      }
      guard.za = nullptr;
    }
    fs::rename(tmp, target_tvl_path);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

namespace {

const std::string kStaging = ".active.staging.", kOld = ".active.old.", kTrash = ".active.trash.",
                  kAside = ".active.aside.";

std::string tag_of(const StagedProject& staged) { return staged.staging.filename().string().substr(kStaging.size()); }

[[noreturn]] void throw_rename(const char* what, const fs::path& from, const fs::path& to, int err) {
  throw fs::filesystem_error(what, from, to, std::error_code(err, std::generic_category()));
}

// Renames `from` to `to`. Should `to` have come back after it was moved away (a writer
// that made its folder anew), what stands there holds that writer's files and no project:
// it goes to the trash and the rename is tried again.
void rename_over_stray(const fs::path& from, const fs::path& to) {
  std::vector<fs::path> strays;
  for (int attempt = 0;; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) break;
    const int err = errno;
    if ((err != ENOTEMPTY && err != EEXIST) || attempt == 3) throw_rename("cannot rename", from, to, err);
    strays.push_back(storage_base() / (kTrash + random_tag()));
    if (::rename(to.c_str(), strays.back().c_str()) != 0) throw_rename("cannot move aside", to, strays.back(), errno);
  }
  for (const auto& p : strays) remove_tree_quietly(p);  // a few folders a writer just made
}

// The two-rename swap, for file systems without an atomic exchange: `active` is missing
// between the renames. False when the replaced project could not be moved to the trash.
bool swap_by_two_renames(const StagedProject& staged, const fs::path& active) {
  std::unique_lock gate(detail::swap_gate());
  detail::t_swapping = true;
  struct Reset {
    ~Reset() { detail::t_swapping = false; }
  } reset;
  try {
    fs::rename(active, staged.old);
  } catch (...) {
    remove_tree_quietly(staged.staging);
    throw;
  }
  step("moved-active");
  try {
    rename_over_stray(staged.staging, active);
  } catch (...) {
    // When even this fails, the project stays in `old` for start-up recovery to put back.
    try {
      rename_over_stray(staged.old, active);
    } catch (...) {
    }
    remove_tree_quietly(staged.staging);
    throw;
  }
  step("moved-staging");
  return ::rename(staged.old.c_str(), staged.trash.c_str()) == 0;
}

bool is_load_marker(const fs::path& p) {
  std::error_code ec;
  return p.filename().string().rfind(kMarker, 0) == 0 && fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Markers of earlier loads whose replaced project could not go to the trash prove that it
// was replaced; they go with `active` into the project that replaces it, or the proof would
// leave with the trash.
void carry_markers(const fs::path& active, const fs::path& staging) {
  std::error_code ec;
  for (fs::directory_iterator it(active, ec), end; !ec && it != end; it.increment(ec))
    if (is_load_marker(it->path())) std::ofstream(staging / it->path().filename()).close();
}

}  // namespace

void empty_folder(const fs::path& dir) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
  for (const auto& p : entries) {
    if (is_load_marker(p)) continue;  // start-up recovery's proof, as in a swap
    // symlink_status: a link is removed as a link, never followed
    if (fs::symlink_status(p).type() == fs::file_type::directory) fs::remove_all(p);
    else fs::remove(p);
  }
}

StagedProject stage_zip_for_active(const fs::path& source_tvl_path, const cancel::Token& stop) {
  std::error_code ec;
  const fs::file_status kind = fs::status(source_tvl_path, ec);
  if (kind.type() == fs::file_type::not_found)
    throw BadProjectFile("Project file not found: " + source_tvl_path.string());
  if (kind.type() == fs::file_type::directory)
    throw BadProjectFile("Not a project file: " + source_tvl_path.string() + " is a folder.");
  int err = 0;
  zip_t* za = zip_open(source_tvl_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) throw_open_failure(source_tvl_path, err);
  ZipCloser guard{za};
  check_whole_names(za, source_tvl_path);
  std::vector<Entry> entries = check_entries(za);
  Inflated inflated;

  const std::string tag = random_tag();
  const fs::path base = storage_base();
  StagedProject staged{base / (kStaging + tag), base / (kOld + tag), base / (kTrash + tag)};
  try {
    fs::create_directories(staged.staging);
    Made made;
    made.folders.insert(staged.staging);
    for (const auto& e : entries) {
      extract(za, e, staged.staging, inflated, made, stop);
      step("extracting");
    }
    // Inside `active` after the swap, this tells start-up recovery that `active` is this
    // load's result; it goes once the replaced project is in the trash.
    std::ofstream marker(staged.staging / (kMarker + tag));
    marker.close();
    if (!marker) throw ArchiveError("Cannot write " + (staged.staging / (kMarker + tag)).string());
  } catch (...) {
    remove_tree_quietly(staged.staging);
    throw;
  }
  step("extracted");
  return staged;
}

StagedProject stage_new_project(const std::vector<std::pair<std::string, Json>>& files) {
  const std::string tag = random_tag();
  const fs::path base = storage_base();
  StagedProject staged{base / (kStaging + tag), base / (kOld + tag), base / (kTrash + tag)};
  try {
    fs::create_directories(staged.staging);
    for (const auto& [name, doc] : files) {
      save_json(staged.staging / name, doc);
      step("extracting");
    }
    // As for a load: the marker comes last, and stays in `active` until the replaced
    // project is in the trash.
    const fs::path marker = staged.staging / (kMarker + tag);
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::close(fd) != 0) throw ArchiveError("Cannot write " + marker.string());
  } catch (...) {
    remove_tree_quietly(staged.staging);
    throw;
  }
  step("extracted");
  return staged;
}

void swap_in_staged(const StagedProject& staged) {
  const fs::path active = active_dir();
  carry_markers(active, staged.staging);
  bool released = false;
  // One atomic exchange where the file system has it: `active` is never missing, so no
  // folder getter running meanwhile can make it anew.
  if (!g_two_renames &&
      ::renameat2(AT_FDCWD, staged.staging.c_str(), AT_FDCWD, active.c_str(), RENAME_EXCHANGE) == 0) {
    step("exchanged");
    // The staging path now holds the replaced project.
    released = ::rename(staged.staging.c_str(), staged.trash.c_str()) == 0;
  } else if (g_two_renames || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    released = swap_by_two_renames(staged, active);
  } else {
    const int err = errno;
    remove_tree_quietly(staged.staging);
    throw_rename("cannot swap in the project", staged.staging, active, err);
  }
  // Without the release the marker stays: start-up recovery then knows the load finished.
  if (released) {
    std::error_code ec;
    fs::remove(active / (kMarker + tag_of(staged)), ec);
  }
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
  return now_seconds() - mtime_of(st);
}

bool real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

LoadRecovery recover_interrupted_load(double min_age_seconds) {
  LoadRecovery out;
  const fs::path base = storage_base();
  if (!real_folder(base)) return out;
  std::map<std::string, fs::path> olds, stagings, trashes;  // by tag
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::pair<const std::string*, std::map<std::string, fs::path>*> groups[] = {
        {&kOld, &olds}, {&kStaging, &stagings}, {&kTrash, &trashes}};
    for (auto [prefix, group] : groups)
      if (name.rfind(*prefix, 0) == 0) (*group)[name.substr(prefix->size())] = it->path();
  }
  const fs::path active = base / "active";
  auto complete_staging = [&](const std::string& tag) { return stagings.count(tag) && real_folder(stagings[tag]); };
  auto newest = [&](const std::vector<std::string>& tags) {
    return *std::min_element(tags.begin(), tags.end(),
                             [&](const auto& a, const auto& b) { return changed_ago(olds[a]) < changed_ago(olds[b]); });
  };
  // A moved-aside project without proof that a later load replaced it is never removed:
  // it is put back or kept under a name nothing removes.
  auto set_aside = [&](const fs::path& p) {
    const fs::path to = base / (kAside + random_tag());
    fs::rename(p, to);
    out.set_aside.push_back(to.string());
  };
  std::optional<std::string> forward;
  std::vector<std::string> unproven;
  if (!present(active)) {
    // Between the two renames of a load. A staging folder whose project was moved aside
    // under the same tag is complete (the move comes after the extraction): finish the load.
    // Otherwise put the newest moved-aside project back.
    for (const auto& [tag, path] : olds) {
      if (!real_folder(path)) continue;
      if (complete_staging(tag)) forward = tag;
      else unproven.push_back(tag);
    }
    // What is left belongs to no load in flight: nothing runs before start-up recovery.
    min_age_seconds = 0;
  } else {
    // `active` alone does not prove that a load finished: a writer may have made it anew
    // after the project went aside. The marker of the load inside `active` does.
    // The marker proves the load finished whatever its age; without it, a young one may be
    // another instance's load in flight.
    for (const auto& [tag, path] : olds) {
      if (!real_folder(path) || present(active / (kMarker + tag))) continue;
      if (changed_ago(path) < min_age_seconds) continue;
      if (complete_staging(tag)) forward = tag;
      else unproven.push_back(tag);
    }
    if (forward) {
      // The staging folder had not arrived yet. What stands at `active` is a writer's, or
      // work done after a start-up that left this load alone: kept.
      set_aside(active);
    } else if (!unproven.empty()) {
      // Perhaps a writer's folder, perhaps a load of an older build that finished: kept.
      set_aside(active);
    }
  }
  if (forward) {
    fs::rename(stagings[*forward], active);
    stagings.erase(*forward);
    out.outcome = "rolled forward";
  } else if (!unproven.empty()) {
    const std::string back = newest(unproven);
    fs::rename(olds[back], active);
    olds.erase(back);
    unproven.erase(std::find(unproven.begin(), unproven.end(), back));
    out.outcome = "rolled back";
  }
  for (const auto& tag : unproven) {
    set_aside(olds[tag]);
    olds.erase(tag);
  }
  for (const auto* group : {&olds, &stagings, &trashes})
    for (const auto& [tag, path] : *group) {
      const bool replaced = group == &olds && present(active / (kMarker + tag));
      if (!replaced && changed_ago(path) < min_age_seconds) continue;  // another instance's load in flight
      std::error_code rm;
      fs::remove_all(path, rm);
      if (!rm) ++out.removed;
    }
  // Markers of loads that are over: their moved-aside project is gone.
  std::vector<fs::path> markers;
  if (real_folder(active))
    for (fs::directory_iterator it(active, ec), end; !ec && it != end; it.increment(ec))
      if (is_load_marker(it->path()) && !present(base / (kOld + it->path().filename().string().substr(kMarker.size()))))
        markers.push_back(it->path());
  for (const auto& m : markers) {
    std::error_code rm;
    fs::remove(m, rm);
  }
  return out;
}

void load_zip_to_active(const fs::path& source_tvl_path) {
  StagedProject staged = stage_zip_for_active(source_tvl_path);
  swap_in_staged(staged);
  remove_tree_quietly(staged.trash);
  step("removed-old");
}

void new_project_to_active(const std::vector<std::pair<std::string, Json>>& files) {
  StagedProject staged = stage_new_project(files);
  swap_in_staged(staged);
  remove_tree_quietly(staged.trash);
  step("removed-old");
}

}  // namespace project_store
