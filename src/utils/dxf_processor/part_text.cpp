/*
 * Reads a part file whole, in chunks of up to 64 KiB, and passes replacement content to the
 * project store's atomic writer. The text read builds on the byte read, so both share one size cap
 * and the same error texts. No state is kept between calls.
 */
#include "utils/dxf_processor/part_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/pyvalue.h"
#include "utils/project_store/project_store.h"
#include "platform/files/regular_file.h"

namespace dxf_processor {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& path) {
  throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                           pyvalue::repr_string(path));
}

}  // namespace

std::string read_part_bytes(const std::string& path) {
  int fd = -1;
  try {
    // release() takes the descriptor from its owner, so the exits below close it by hand.
    fd = regular_file::open_read(path).fd.release();
  } catch (const std::filesystem::filesystem_error& e) {
    throw_errno(e.code().value(), path);
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      throw_errno(err, path);
    }
    if (n == 0) break;
    // Tested before appending, on bytes actually read: a file of exactly the cap still passes.
    if (data.size() + static_cast<size_t>(n) > kMaxPartFileBytes) {
      ::close(fd);
      throw std::runtime_error("File too large: " + pyvalue::repr_string(path));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
      continue;
    }
    out += '\n';
    // The LF of a CR LF pair is skipped, so "a\r\n\rb" becomes "a\n\nb".
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

std::string read_part_text(const std::string& path, bool universal_newlines) {
  std::string text = pyvalue::decode_utf8_replace(read_part_bytes(path));
  return universal_newlines ? to_lf(text) : text;
}

std::string lower_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  size_t dot = name.rfind('.');
  // For "..svg" first is 2 and dot is 1, so there is no extension; "part.v2.DXF" has 0 and 7 and
  // gives ".dxf".
  if (dot == std::string_view::npos || dot < first) return {};
  return pyvalue::lower(name.substr(dot));
}

void replace_part_file(const std::string& path, std::string_view content) {
  project_store::AtomicWriteOptions opt;
  opt.create_parent = false;
  opt.keep_mode = true;
  opt.mode = 0644;
  project_store::write_file_atomic(path, content, opt);
}

}  // namespace dxf_processor
