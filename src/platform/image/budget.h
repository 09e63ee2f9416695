#pragma once
// One budget for the decoded pictures of the whole process (photos, bitmaps, masks and their
// working copies). A job reserves what its picture will take before decoding it; a job that
// does not fit waits for others to finish, a bounded time, and is then refused. A picture
// larger than the whole budget is refused at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace image {

// A reservation the budget cannot grant. `status` is 413 when the picture alone is larger
// than the budget, 503 when the server was busy with other pictures for the whole wait.
struct BudgetRefused : std::runtime_error {
  BudgetRefused(int status, std::string message) : std::runtime_error(std::move(message)), status(status) {}
  int status;
};

// Bytes held by one job; given back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : bytes_(o.bytes_), owner_(o.owner_) { o.bytes_ = 0; }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }
  int64_t bytes() const { return bytes_; }
  void release();

 private:
  friend class Budget;
  Lease(int64_t bytes, std::thread::id owner) : bytes_(bytes), owner_(owner) {}
  int64_t bytes_ = 0;
  std::thread::id owner_;  // the thread that took it
};

class Budget {
 public:
  // 640 MB: with the server's own memory, the process stays under 1 GB.
  static constexpr int64_t kDefaultCapacity = int64_t(640) << 20;
  static constexpr std::chrono::seconds kDefaultWait{30};

  // The process's budget.
  static Budget& process();

  // Waits up to the budget's wait for `bytes` to be free; BudgetRefused otherwise.
  // `what` names the picture in the message ("photo", "bitmap", ...). A thread that already
  // holds a lease does not wait (two such threads could wait for each other): it gets the
  // bytes when they are free right now, else BudgetRefused 503.
  Lease reserve(int64_t bytes, std::string_view what);
  // `bytes` when free right now, else nothing (for optional extra work such as parallel passes).
  std::optional<Lease> try_reserve(int64_t bytes);
  // The lease changed to `bytes`: shrinking is immediate; growing takes the difference when
  // it is free, else gives the whole lease back and waits for the new size like reserve (so
  // no job waits while it holds a part of the budget).
  void resize(Lease& lease, int64_t bytes, std::string_view what);

  int64_t capacity() const;
  int64_t in_use() const;
  // Tests shrink these.
  void configure(int64_t capacity, std::chrono::milliseconds wait);

 private:
  friend class Lease;
  void give_back(int64_t bytes, std::thread::id owner);
};

// Reserves `bytes_per_pixel` bytes for each pixel of a w x h picture.
Lease reserve_pixels(int64_t w, int64_t h, int64_t bytes_per_pixel, std::string_view what);
// The same for encoded bytes, sized from their header (read_header: a format the platform
// does not read is a DecodeError before anything is reserved); `extra` bytes on top.
Lease reserve_for(std::string_view encoded, int64_t bytes_per_pixel, std::string_view what, int64_t extra = 0);

}  // namespace image
