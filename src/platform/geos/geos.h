#pragma once
// RAII over the reentrant GEOS C API. One Context per call chain (it is not shared between
// threads); geometries remember their context and free themselves.
#include <geos_c.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/geometry.h"

namespace tvgeos {

// A GEOS operation failed; the message is the library's own.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  GEOSContextHandle_t handle() const { return h_; }
  // Throws Error with the library's last message (or `what` when it gave none).
  [[noreturn]] void fail(const char* what) const;
  // Returns p, or throws when the library answered null.
  template <typename T>
  T* check(T* p, const char* what) const {
    if (!p) fail(what);
    return p;
  }

 private:
  GEOSContextHandle_t h_ = nullptr;
  std::unique_ptr<std::string> last_error_;
};

// Bounding box of a geometry; `empty` for an empty geometry.
struct Envelope {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty = true;
  bool covers(const Envelope& o) const {
    return !empty && !o.empty && x0 <= o.x0 && y0 <= o.y0 && x1 >= o.x1 && y1 >= o.y1;
  }
};

constexpr int kJoinRound = GEOSBUF_JOIN_ROUND;
constexpr int kJoinMitre = GEOSBUF_JOIN_MITRE;
constexpr int kJoinBevel = GEOSBUF_JOIN_BEVEL;
constexpr double kDefaultMitreLimit = 5.0;
constexpr int kDefaultQuadSegs = 16;

class Geometry;

// While one lives on a thread, the GEOS operations of that thread end early once `stop`
// asks (GEOS checks for interrupts inside its long loops): the operation fails with an
// Error, and the caller's own check of the token tells the stop from a failure. GEOS 3.11
// does not free everything an interrupted operation built (its noders' split edges, for
// one), so this is for rare stops only: work that must end often is bounded before each
// call and checked between calls.
class Interruptible {
 public:
  explicit Interruptible(const cancel::Token& stop);
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  const cancel::Token* previous_;
};

// A geometry that is not owned (a member of a collection, or any owned geometry).
class View {
 public:
  View() = default;
  View(const Context& ctx, const GEOSGeometry* g);

  explicit operator bool() const { return g_ != nullptr; }
  const GEOSGeometry* get() const { return g_; }
  const Context& context() const { return *ctx_; }

  int type_id() const;  // GEOS_POLYGON, GEOS_MULTIPOLYGON, ...
  bool is_empty() const;
  bool is_valid() const;
  double area() const;
  const Envelope& envelope() const { return env_; }

  // Buffer with the given join style; round caps, 16 segments per quarter circle.
  Geometry buffer(double distance, int join_style = kJoinMitre,
                  double mitre_limit = kDefaultMitreLimit, int quad_segs = kDefaultQuadSegs) const;
  // Predicates; both reject at once when the other's box is not inside this box.
  bool contains(const View& other) const;
  bool covers(const View& other) const;
  Point point_on_surface() const;

  // Members of a collection in the library's order; a single geometry yields itself.
  std::vector<View> parts() const;
  // Exterior ring coordinates of a polygon as GEOS stores them (closed).
  std::vector<Point> exterior_ring() const;

 protected:
  const Context* ctx_ = nullptr;
  const GEOSGeometry* g_ = nullptr;
  Envelope env_;
};

// An owned geometry.
class Geometry : public View {
 public:
  Geometry() = default;
  // Takes ownership of g; throws Error when g is null.
  Geometry(const Context& ctx, GEOSGeometry* g);
  ~Geometry();
  Geometry(Geometry&& o) noexcept;
  Geometry& operator=(Geometry&& o) noexcept;
  Geometry(const Geometry&) = delete;
  Geometry& operator=(const Geometry&) = delete;

  GEOSGeometry* release();

  // Polygon with the points as its shell and no holes; the ring is closed with a copy of
  // the first point when the last differs. An empty list gives an empty polygon. Throws
  // Error when the ring has fewer than 4 coordinates after closing, or GEOS refuses it.
  static Geometry polygon(const Context& ctx, std::span<const Point> shell);
  static Geometry point(const Context& ctx, double x, double y);
};

}  // namespace tvgeos
