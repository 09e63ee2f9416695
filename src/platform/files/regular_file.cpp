#include "platform/files/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace regular_file {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void check_kind(const struct stat& st, const fs::path& p) {
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, "cannot read", p);
  throw_errno(EINVAL, "not a regular file", p);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Opened open_read(const fs::path& path) {
  Opened f;
  // Looked at before it is opened, so no device is ever opened; then looked at again through
  // the descriptor, as another file may have taken the name meanwhile. Without blocking: a
  // pipe put there in between must not hold the open.
  if (::stat(path.c_str(), &f.st) != 0) throw_errno(errno, "cannot open", path);
  check_kind(f.st, path);
  f.fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd.get() < 0) throw_errno(errno, "cannot open", path);
  if (::fstat(f.fd.get(), &f.st) != 0) throw_errno(errno, "cannot read", path);
  check_kind(f.st, path);
  return f;
}

std::string read_rest(const Opened& file, const fs::path& path, std::uint64_t max_bytes) {
  auto too_large = [&] { return TooLarge(path.filename().string() + " is larger than the reader takes"); };
  const std::uint64_t size = static_cast<std::uint64_t>(file.st.st_size);
  if (size > max_bytes) throw too_large();
  // One byte past the size, so a file that grew since shows at once; then doubled, never
  // past one byte over the cap.
  const std::uint64_t ceiling = max_bytes == kNoCap ? kNoCap : max_bytes + 1;
  std::string out;
  out.resize(static_cast<size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(size + 1, 4096), ceiling)));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_bytes) throw too_large();
      out.resize(static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(got) * 2, ceiling)));
    }
    const ssize_t n = ::read(file.fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > max_bytes) throw too_large();
  }
  out.resize(got);
  return out;
}

std::string read(const fs::path& path, std::uint64_t max_bytes) { return read_rest(open_read(path), path, max_bytes); }

Stream::Stream(const fs::path& path) : std::istream(nullptr) {
  try {
    Opened f = open_read(path);
    fd_ = std::move(f.fd);
    buf_ = std::make_unique<Buf>(fd_.get());
    rdbuf(buf_.get());
  } catch (const fs::filesystem_error& e) {
    error_ = e.what();
    setstate(std::ios::failbit);
  }
}

Stream::~Stream() { rdbuf(nullptr); }

Stream::Buf::int_type Stream::Buf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    // Thrown, so the stream reads it as bad() as a file stream would.
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read");
    if (n == 0) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(*gptr());
  }
}

Stream::Buf::pos_type Stream::Buf::seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) {
  // The descriptor stands past what the buffer still holds.
  if (dir == std::ios::cur) off -= egptr() - gptr();
  const off_t at = ::lseek(fd_, off, dir == std::ios::beg ? SEEK_SET : dir == std::ios::cur ? SEEK_CUR : SEEK_END);
  setg(buf_.data(), buf_.data(), buf_.data());
  return at < 0 ? pos_type(off_type(-1)) : pos_type(at);
}

Stream::Buf::pos_type Stream::Buf::seekpos(pos_type pos, std::ios::openmode which) {
  return seekoff(off_type(pos), std::ios::beg, which);
}

}  // namespace regular_file
