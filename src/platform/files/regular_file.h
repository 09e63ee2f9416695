#pragma once
// Reading a file whose path an operator can fill (the storage folder, the parts library):
// only a regular file is opened, and never in a way that blocks. A named pipe without a
// writer would hold the reader for good, a device such as /dev/zero has no end, and opening
// a serial device resets the board behind it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <istream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace regular_file {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();

// The file holds more than the reader's cap; nothing past the cap was kept.
struct TooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An open descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_ = -1;
};

struct Opened {
  Fd fd;
  struct stat st {};
};

// The file opened for reading (symbolic links followed). fs::filesystem_error "cannot open"
// with the system's error when it cannot be opened, "cannot read" (EISDIR) for a folder,
// "not a regular file" (EINVAL) for a pipe, socket or device, which is never opened.
Opened open_read(const fs::path& path);

// The rest of an opened file: TooLarge before reading when its size is over `max_bytes`, or
// as soon as more than that arrives (a file that grows while read).
std::string read_rest(const Opened& file, const fs::path& path, std::uint64_t max_bytes = kNoCap);

// open_read and read_rest in one.
std::string read(const fs::path& path, std::uint64_t max_bytes = kNoCap);

// An input stream on a file opened by open_read: like std::ifstream, it is failed from the
// start (`!stream`) when the file cannot be opened or is not a regular file; `error()` says
// why. It reads forward and seeks.
class Stream : public std::istream {
 public:
  explicit Stream(const fs::path& path);
  ~Stream() override;
  const std::string& error() const { return error_; }

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

   protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios::openmode which) override;

   private:
    int fd_;
    std::vector<char> buf_ = std::vector<char>(1 << 16);
  };
  Fd fd_;
  std::unique_ptr<Buf> buf_;
  std::string error_;
};

}  // namespace regular_file
