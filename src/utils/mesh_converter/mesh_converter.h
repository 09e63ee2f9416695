#pragma once
// Triangle meshes (STL, 3MF) to a flat DXF outline: the largest section through the mesh
// centre along Z, X or Y, else the largest projection, moved to the origin and written as
// LWPOLYLINEs on the first cut layer of the general settings. Blocking; the only state
// is the memory budget that conversions running at once share.
#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"

namespace mesh_converter {

// The message is shown to the operator.
struct MeshConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A cap of the limits below was passed: the whole conversion ends (no other candidate is
// tried), with this text after "Mesh conversion failed: ".
struct WorkLimit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Limits {
  uint64_t max_file_bytes = 2ull << 30;    // STL file, 3MF model part (unpacked)
  uint64_t max_triangles = 40'000'000;     // all meshes together
  // Crossings of the edges a projection's union meets, counted before each of its merges:
  // its work and memory grow with them, not with the faces (WorkLimit past it; each costs
  // the union about 16 us).
  uint64_t max_projection_crossings = 100'000;
  // CPU time one whole conversion may take (reading, sections, projections and writing
  // together): this much and more for each face read. Checked as the reading goes (with
  // the faces read so far) and between steps that each stay small (WorkLimit past it).
  double max_conversion_cpu_seconds = 5.0;
  double conversion_cpu_seconds_per_face = 2e-6;
  // What the conversions running at once may hold together, as their estimates count it;
  // one that does not fit waits (a single larger one runs alone).
  uint64_t memory_budget_bytes = 512ull << 20;
};
const Limits& limits();
void set_limits_for_tests(const Limits& l);

// What one conversion may still spend: its stop request and, when given, the CPU time of
// the thread it runs on (one Work per thread). check() throws cancel::Stopped on a stop and
// WorkLimit once the CPU time is spent. A token alone gives a Work without a time limit.
class Work {
 public:
  Work(const cancel::Token& stop = {});  // NOLINT: a token is the usual Work
  // `cpu_seconds` from now on this thread.
  Work(const cancel::Token& stop, double cpu_seconds);
  // The thread's CPU time, in seconds.
  static double cpu_now();
  // Ends at `deadline` of cpu_now(); `budget` is the whole allowance the message names.
  static Work until(const cancel::Token& stop, double deadline, double budget);
  void check() const;
  // check() with the allowance grown by the share of `faces` faces read so far
  // (Limits::conversion_cpu_seconds_per_face each): what a reading checks as it goes.
  void check_reading(uint64_t faces) const;

 private:
  void check_after(double more) const;
  cancel::Token stop_;
  double deadline_ = 0;  // cpu_now() seconds; 0: none
  double budget_ = 0;
};

// check() every `every` calls of tick(), so a tight loop pays for it rarely.
class WorkChecker {
 public:
  explicit WorkChecker(const Work& w, unsigned every = 4096) : w_(w), every_(every) {}
  void tick() {
    if (++n_ >= every_) {
      n_ = 0;
      w_.check();
    }
  }

 private:
  const Work& w_;
  unsigned every_;
  unsigned n_ = 0;
};

// The byte budget shared by all conversions of the process (Limits::memory_budget_bytes).
// A conversion reserves its estimate before it reads (the mesh and the reading of it) and
// more before the projections; requests are served in order, the growth of a running
// conversion first. When every holder waits to grow, the first of them goes on, so the
// budget can never hold them all.
class MemoryBudget {
  struct Waiter;

 public:
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept;
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation();
    // Waits until `bytes` more fit; cancel::Stopped when `stop` asks first.
    void grow(uint64_t bytes, const cancel::Token& stop);
    // Gives back what it holds beyond `bytes` (what a growth added, once it is done).
    void shrink_to(uint64_t bytes);
    uint64_t bytes() const { return bytes_; }
    bool held() const { return budget_ != nullptr; }

   private:
    friend class MemoryBudget;
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // A place in the queue for a caller that must not block while it waits (the loop).
  // Destroying it withdraws a request not yet granted, or gives back one not taken.
  class Ticket {
   public:
    Ticket();
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket();
    bool granted() const;
    // The reservation once granted (std::logic_error before); the ticket is empty after.
    Reservation take();

   private:
    friend class MemoryBudget;
    void drop();
    MemoryBudget* budget_ = nullptr;
    std::unique_ptr<Waiter> w_;
  };

  // Waits until `bytes` fit (or nothing else is held); cancel::Stopped when `stop` asks
  // first.
  Reservation reserve(uint64_t bytes, const cancel::Token& stop);
  // Queues `bytes` in the same line as reserve() without waiting: `granted` is called
  // once they are held, inside this call when they fit at once, else on the thread whose
  // release made room. It must be quick and must not call into the budget.
  Ticket request(uint64_t bytes, std::function<void()> granted);
  uint64_t in_use() const;
  size_t waiting() const;

 private:
  void acquire(uint64_t bytes, bool growth, const cancel::Token& stop);
  void release(uint64_t bytes, bool holder);
  void enqueue_locked(Waiter* w);
  void erase_locked(Waiter* w);
  // Grants the waiters at the head of the queue that may go on; their callbacks are
  // added to `calls`, to be run once the lock is let go.
  void grant_locked(std::vector<std::function<void()>>& calls);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
  size_t holders_ = 0;
  size_t growing_ = 0;  // holders waiting to grow
  std::list<Waiter*> queue_;
};

// Always true; every failure is a MeshConversionError, except a stop request, which ends
// the work with cancel::Stopped (checked while waiting for the memory budget, while
// reading, between candidates and between the polygon unions) and writes nothing. The
// conversion's CPU time is bounded by Limits (past it: "Mesh conversion failed: the mesh
// takes more than N s of work to convert").
// `held`: memory reserved ahead (Ticket), used in place of waiting for the reading's
// estimate; the growth for the projections is added to it and given back afterwards.
// `note`, when given, is set to the operator's word when the section through the middle is
// not the mesh's outline seen along that axis (a part that does not lie flat), else cleared.
bool convert_mesh_to_dxf(const std::string& input_path, const std::string& output_dxf_path,
                         const cancel::Token& stop = {}, MemoryBudget::Reservation* held = nullptr,
                         std::string* note = nullptr);

MemoryBudget& memory_budget();

// What reading the file at `path` may cost in memory, from its size (and for 3MF the
// unpacked size of its model part); never throws.
uint64_t reading_estimate(const std::string& path);
// The same for a file's bytes, by its lower-cased extension (".3mf", else STL).
uint64_t reading_estimate(std::string_view bytes, std::string_view extension);

// --- the pieces, for tests and fuzzing ---

struct Mesh {
  std::vector<std::array<double, 3>> vertices;  // shared by the faces (equal points merged)
  std::vector<std::array<uint32_t, 3>> faces;   // no two with the same three corners
};
// A file holds one mesh (STL) or a scene: a table of named meshes (3MF).
struct Loaded {
  bool scene = false;
  std::vector<std::pair<std::string, Mesh>> meshes;
};

// Binary when the size is 84 + 50 * (the count at byte 80), even if it begins with
// "solid"; else ASCII. Throws std::runtime_error on a file that is neither, and on a point
// that is not finite. Every reader costs time in proportion to the file, whatever its
// points are, and checks `work` as it goes (Work::check_reading, with the faces read).
Mesh read_stl(std::string_view bytes, const Work& work = {});
// The same from a file (the size cap first); a binary file is read in pieces.
Mesh read_stl_file(const std::string& path, const Work& work = {});
Loaded read_3mf_file(const std::string& path, const Work& work = {});
Loaded read_3mf_bytes(std::string_view bytes, const Work& work = {});
Mesh join(const std::vector<std::pair<std::string, Mesh>>& meshes, const Work& work = {});

using P2 = std::array<double, 2>;
struct Outline {
  std::vector<std::vector<P2>> rings;   // closed curves (first point not repeated)
  std::vector<std::vector<P2>> chains;  // open curves
  double area = 0;                      // rings nested even-odd
};
// Axis 2 (Z): frame (x, y); axis 0 (X): (y, z); axis 1 (Y): (x, z). A vertex on the plane
// counts as above it. Linear in the faces (an edge shared by many faces included); the
// even-odd nesting of the rings gives up past a work limit (std::runtime_error).
Outline section(const Mesh& m, int axis, double at, const Work& work = {});
// The union of the faces projected along the axis, in the same frames, their coordinates
// rounded to 40 bits below the largest one. The union merges its pieces two by two and
// counts the crossings of each merge's edges first: WorkLimit once they pass
// Limits::max_projection_crossings in all. `work` is checked between the GEOS calls, never
// inside one (GEOS does not free all it built when an operation is interrupted).
// `reserve` hears of the bytes the pieces and the union hold whenever they pass what it
// heard last; it may wait, or throw to end the work.
Outline projection(const Mesh& m, int axis, const Work& work = {},
                   const std::function<void(uint64_t bytes)>& reserve = {});

struct Segment {
  P2 a, b;
};
// The pairs of segments that meet anywhere but at an end they share, counted up to `cap`
// (the count stops at cap + 1), in a quadtree: the work follows the segments and the pairs
// that lie close together, not the square of their number. WorkLimit when that work passes
// a bound set by the segments and the cap (many segments piled in one place).
uint64_t count_crossings(const std::vector<Segment>& segs, uint64_t cap, const Work& work = {});

}  // namespace mesh_converter
