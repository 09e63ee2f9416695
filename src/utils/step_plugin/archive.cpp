// Safe unpacking of plug-in archives: every member is checked before the first byte is
// written, and the writes never pass through a link.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "utils/step_plugin/internal.h"
#include "utils/step_plugin/step_plugin.h"

namespace step_plugin {

namespace {

// Reads the archive twice: check_members walks the headers and refuses bad names, kinds, links and
// sizes, then unpack opens the file again and writes the members. The second pass relies on the
// first, for instance by using split names without testing them again. Limits come from timings().
// Refused content raises StepPluginError, while damage and failed system calls raise
// std::runtime_error. If unpack throws, what it has written so far stays in the destination.
const char* kUnsafe = "Plugin archive contains unsafe paths.";
const char* kTooLarge = "Plugin archive is too large.";

enum class Format { Zip, TarGz };

// libarchive may have no text for an error.
std::string reader_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "damaged archive";
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

Reader open_archive(const fs::path& path, Format f) {
  Reader a(archive_read_new(), archive_read_free);
  if (!a) throw std::runtime_error("cannot create an archive reader");
  // Only the expected format is enabled, so a file of another kind fails to read instead of being
  // detected as something else.
  if (f == Format::TarGz) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip_seekable(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    throw std::runtime_error(std::string("Cannot read plugin archive: ") + reader_error(a.get()));
  return a;
}

// A member name as a list of components; nullopt when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> components(const char* name, bool allow_empty) {
  if (!name) return std::nullopt;
  std::string s = name;
  if (s.empty() || s[0] == '/') return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes s.size() so that a trailing slash ends cleanly: "a/" yields "a", then an
  // empty part that is skipped. "a//./b" becomes {a, b}, while "a/../b" is refused even though it
  // would not leave the folder.
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    std::string part = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // "./" leaves no components. That is fine for a member, where it means the destination, but not
  // for a link target.
  if (out.empty() && !allow_empty) return std::nullopt;
  return out;
}

// Gives one spelling per path, so that "a//b" and "a/./b" match the same entry in the sets of
// check_members.
std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

struct Member {
  std::string path;  // "" for the destination itself
  mode_t type = 0;
};

// First pass: names, kinds, links, counts and sizes. Throws before anything is written.
void check_members(const fs::path& archive_path, Format f) {
  Reader a = open_archive(archive_path, f);
  const Timings& t = timings();
  uint64_t count = 0, bytes = 0;
  // regular_so_far holds files and hard links already met, since a hard link can only be made to
  // something that unpack has created before it.
  std::set<std::string> regular_so_far, links;
  std::vector<std::string> all;
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    if (++count > t.max_archive_entries) throw StepPluginError(kTooLarge);
    // Adds up declared sizes only. Members that declare none are counted by Inflated while they
    // unpack.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) bytes += static_cast<uint64_t>(archive_entry_size(e));
    if (bytes > t.max_archive_bytes) throw StepPluginError(kTooLarge);
    auto parts = components(archive_entry_pathname(e), true);
    if (!parts) throw StepPluginError(kUnsafe);
    std::string path = joined(*parts);
    mode_t type = archive_entry_filetype(e);
    // Tested before the type, because a hard link entry may also report itself as a regular file.
    // unpack uses the same order.
    if (const char* hard = archive_entry_hardlink(e)) {
      auto target = components(hard, false);
      if (path.empty() || !target || !regular_so_far.count(joined(*target))) throw StepPluginError(kUnsafe);
      regular_so_far.insert(path);
    } else if (type == AE_IFLNK) {
      // The target must be relative and free of "..", so it points at or below the folder holding
      // the link.
      auto target = components(archive_entry_symlink(e), false);
      if (path.empty() || !target) throw StepPluginError(kUnsafe);
      links.insert(path);
    } else if (type == AE_IFREG) {
      if (path.empty()) throw StepPluginError(kUnsafe);
      regular_so_far.insert(path);
    } else if (type != AE_IFDIR) {
      throw StepPluginError(kUnsafe);  // devices, fifos, sockets
    }
    // Collected for the check after the loop, because a link may come later in the archive than a
    // member below it. With a link "a", the member "a/b/c" is refused through its prefix "a".
    all.push_back(path);
    archive_read_data_skip(a.get());
  }
  // Anything but a clean end of archive counts as damage, including a mere warning from
  // libarchive, which also ends the loop.
  if (rc != ARCHIVE_EOF) throw std::runtime_error(std::string("Cannot read plugin archive: ") + reader_error(a.get()));
  // No member may lie below a link member: unpacking it would write through the link.
  for (const auto& p : all)
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      if (links.count(p.substr(0, slash))) throw StepPluginError(kUnsafe);
}

// Creates the folders of `rel` below `dest`, refusing anything that is not a real folder.
void make_parents(const fs::path& dest, const std::vector<std::string>& parts, size_t count) {
  // Handles the first `count` components: {a, b, c} with 2 makes "a" and "a/b". dest itself is not
  // created, so it must exist.
  fs::path cur = dest;
  for (size_t i = 0; i < count; ++i) {
    cur /= parts[i];
    struct stat st {};
    // lstat reports a link to a folder as a link, so such a link is refused here.
    if (::lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw StepPluginError(kUnsafe);
      continue;
    }
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create " + cur.string() + ": " + std::strerror(errno));
  }
}

mode_t clean_mode(mode_t m, mode_t def) {
  m &= 0777;  // no setuid, setgid or sticky bit from an archive
  // 04755 becomes 0755. A mode of 0 takes the default, as the file would otherwise have no
  // permissions at all.
  return m ? m : def;
}

// Lets a later member replace an earlier one of the same name. A link is removed itself, not its
// target; a folder is never replaced.
void remove_existing(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw StepPluginError(kUnsafe);
  ::unlink(p.c_str());
}

// What has been unpacked: checked while inflating, since declared sizes cannot be trusted.
struct Inflated {
  uint64_t archive_bytes = 0;
  uint64_t total = 0;
  void add(uint64_t n) {
    const Timings& t = timings();
    total += n;
    if (total > t.max_archive_bytes) throw StepPluginError(kTooLarge);
    // The ratio counts only above the floor, so the limit is the larger of the two. With a floor
    // of 1000 and a ratio of 10, a 50-byte archive may grow to 1000 bytes and a 200-byte one to
    // 2000.
    if (total > t.archive_ratio_floor_bytes && total > t.max_archive_ratio * std::max<uint64_t>(archive_bytes, 1))
      throw StepPluginError(kTooLarge);
  }
};

void unpack(const fs::path& archive_path, const fs::path& dest, Format f) {
  Reader a = open_archive(archive_path, f);
  Inflated inflated;
  std::error_code size_ec;
  inflated.archive_bytes = fs::file_size(archive_path, size_ec);
  // An unknown size is treated as one byte in the ratio test, its strictest setting.
  if (size_ec) inflated.archive_bytes = 0;
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    auto parts = *components(archive_entry_pathname(e), true);
    if (parts.empty()) continue;  // the destination itself
    fs::path target = dest;
    for (const auto& p : parts) target /= p;
    mode_t type = archive_entry_filetype(e);
    const char* hard = archive_entry_hardlink(e);
    if (!hard && type == AE_IFDIR) {
      // Owner access (0700) is added to the folder's mode so that later members can still be
      // written into it. The folder may already exist if its contents came first.
      make_parents(dest, parts, parts.size());
      ::chmod(target.c_str(), clean_mode(archive_entry_perm(e), 0755) | 0700);
      continue;
    }
    make_parents(dest, parts, parts.size() - 1);
    // Must come before the three ways of creating the target, since link, symlink and an O_EXCL
    // open all fail on an existing name.
    remove_existing(target);
    if (hard) {
      fs::path src = dest;
      auto hard_parts = components(hard, false);
      for (const auto& p : *hard_parts) src /= p;
      if (::link(src.c_str(), target.c_str()) != 0)
        throw std::runtime_error("cannot link " + target.string() + ": " + std::strerror(errno));
      continue;
    }
    if (type == AE_IFLNK) {
      if (::symlink(archive_entry_symlink(e), target.c_str()) != 0)
        throw std::runtime_error("cannot create " + target.string() + ": " + std::strerror(errno));
      continue;
    }
    // O_EXCL makes the open fail if anything, even a dangling link, has taken the name since the
    // removal.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    clean_mode(archive_entry_perm(e), 0644));
    if (fd < 0) throw std::runtime_error("cannot create " + target.string() + ": " + std::strerror(errno));
    const void* buf;
    size_t size;
    la_int64_t offset;
    int r;
    const bool declared = archive_entry_size_is_set(e);
    const uint64_t declared_size = declared ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) : 0;
    uint64_t entry_bytes = 0;
    try {
      // Blocks carry their own offset, so pwrite leaves the gaps of a sparse member as holes. Both
      // size checks run before the write, and a short write counts as a failure.
      while ((r = archive_read_data_block(a.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
        entry_bytes += size;
        // A member that inflates past the size it declares is damaged or a bomb.
        if (declared && entry_bytes > declared_size) throw StepPluginError(kTooLarge);
        inflated.add(size);
        if (::pwrite(fd, buf, size, offset) != static_cast<ssize_t>(size))
          throw std::runtime_error("cannot write " + target.string());
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    // The loop also stops on a read error, so only ARCHIVE_EOF means the member is complete.
    if (r != ARCHIVE_EOF)
      throw std::runtime_error(std::string("Cannot read plugin archive: ") + reader_error(a.get()));
  }
  if (rc != ARCHIVE_EOF) throw std::runtime_error(std::string("Cannot read plugin archive: ") + reader_error(a.get()));
}

}  // namespace

// dest_dir must already exist. Both passes need the same format, and the check has to finish
// before unpacking starts.
void _safe_extract_zip(const fs::path& zip_path, const fs::path& dest_dir) {
  check_members(zip_path, Format::Zip);
  unpack(zip_path, dest_dir, Format::Zip);
}

void _safe_extract_tar_gz(const fs::path& tar_path, const fs::path& dest_dir) {
  check_members(tar_path, Format::TarGz);
  unpack(tar_path, dest_dir, Format::TarGz);
}

}  // namespace step_plugin
