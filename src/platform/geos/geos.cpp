/*
 * Wraps the GEOS C library so that a failed call becomes an Error carrying the library's own text.
 * The error handler stores the message in a string owned by the Context, and Context::fail turns
 * it into the exception. View borrows a geometry and caches its bounding box, which lets the
 * predicates reject many pairs without a library call; Geometry adds ownership. Both keep a
 * pointer to their Context, so it has to outlive them.
 */
#include "platform/geos/geos.h"

#include <utility>

namespace tvgeos {
namespace {

void on_error(const char* message, void* userdata) {
  *static_cast<std::string*>(userdata) = message ? message : "";
}
void on_notice(const char*, void*) {}

Envelope envelope_of(GEOSContextHandle_t h, const GEOSGeometry* g) {
  Envelope e;
  if (!g || GEOSisEmpty_r(h, g) != 0) return e;
  if (GEOSGeom_getXMin_r(h, g, &e.x0) && GEOSGeom_getYMin_r(h, g, &e.y0) &&
      GEOSGeom_getXMax_r(h, g, &e.x1) && GEOSGeom_getYMax_r(h, g, &e.y1)) {
    // Set only after all four bounds were read: if one call fails the box stays empty, and covers
    // then refuses it whatever was already written to it.
    e.empty = false;
  }
  return e;
}

thread_local const cancel::Token* interrupt_token = nullptr;
GEOSInterruptCallback* chained_interrupt = nullptr;

// GEOS calls this from whichever thread runs an operation; only a thread that asked for
// interrupts is stopped, by an exception the C API turns into a failed call.
void on_interrupt() {
  if (chained_interrupt) chained_interrupt();
  if (interrupt_token && interrupt_token->stop_requested()) throw cancel::Stopped();
}

}  // namespace

// Scopes nest per thread: each remembers the token it replaces and the destructor puts it back, so
// they must end in reverse order of creation. The token is held by pointer and must outlive the
// scope.
Interruptible::Interruptible(const cancel::Token& stop) : previous_(interrupt_token) {
  // The callback is process-wide, so the first scope on any thread registers it, once; a second
  // registration would hand on_interrupt back as its own chained callback and recurse without end.
  static const bool registered = [] {
    chained_interrupt = GEOS_interruptRegisterCallback(on_interrupt);
    return true;
  }();
  (void)registered;
  interrupt_token = &stop;
}

Interruptible::~Interruptible() { interrupt_token = previous_; }

Context::Context() : last_error_(std::make_unique<std::string>()) {
  h_ = GEOS_init_r();
  if (!h_) throw Error("GEOS context could not be created");
  GEOSContext_setErrorMessageHandler_r(h_, on_error, last_error_.get());
  GEOSContext_setNoticeMessageHandler_r(h_, on_notice, nullptr);
}

Context::~Context() { GEOS_finish_r(h_); }

// Clears the message before throwing, so that a later failure without text reports its own `what`
// and not this old one. The string sits behind a pointer, which lets a const method clear it.
void Context::fail(const char* what) const {
  std::string msg = last_error_->empty() ? std::string(what) : *last_error_;
  last_error_->clear();
  throw Error(msg);
}

View::View(const Context& ctx, const GEOSGeometry* g)
    : ctx_(&ctx), g_(g), env_(envelope_of(ctx.handle(), g)) {}

int View::type_id() const {
  int t = GEOSGeomTypeId_r(ctx_->handle(), g_);
  if (t < 0) ctx_->fail("GEOSGeomTypeId failed");
  return t;
}

bool View::is_empty() const {
  char r = GEOSisEmpty_r(ctx_->handle(), g_);
  if (r == 2) ctx_->fail("GEOSisEmpty failed");
  return r == 1;
}

bool View::is_valid() const {
  char r = GEOSisValid_r(ctx_->handle(), g_);
  if (r == 2) ctx_->fail("GEOSisValid failed");
  return r == 1;
}

double View::area() const {
  double a = 0.0;
  if (!GEOSArea_r(ctx_->handle(), g_, &a)) ctx_->fail("GEOSArea failed");
  return a;
}

Geometry View::buffer(double distance, int join_style, double mitre_limit, int quad_segs) const {
  GEOSGeometry* r = GEOSBufferWithStyle_r(ctx_->handle(), g_, distance, quad_segs,
                                          GEOSBUF_CAP_ROUND, join_style, mitre_limit);
  return Geometry(*ctx_, r);
}

bool View::contains(const View& other) const {
  // GEOS answers false whenever the box test fails; skipping the call keeps pair loops cheap.
  if (!env_.covers(other.env_)) return false;
  char r = GEOSContains_r(ctx_->handle(), g_, other.g_);
  if (r == 2) ctx_->fail("GEOSContains failed");
  return r == 1;
}

bool View::covers(const View& other) const {
  // With x ranges 0..10 here and 5..12 there, 10 >= 12 is false and no library call is made. An
  // empty geometry on either side also ends here.
  if (!env_.covers(other.env_)) return false;
  char r = GEOSCovers_r(ctx_->handle(), g_, other.g_);
  if (r == 2) ctx_->fail("GEOSCovers failed");
  return r == 1;
}

Point View::point_on_surface() const {
  Geometry p(*ctx_, GEOSPointOnSurface_r(ctx_->handle(), g_));
  if (p.is_empty()) throw Error("point on surface of an empty geometry");
  Point out;
  if (!GEOSGeomGetX_r(ctx_->handle(), p.get(), &out.x) ||
      !GEOSGeomGetY_r(ctx_->handle(), p.get(), &out.y)) {
    ctx_->fail("GEOSGeomGetX failed");
  }
  return out;
}

// The returned views borrow from this geometry and must not outlive it. Only one level is opened:
// a collection inside a collection comes back as a single view.
std::vector<View> View::parts() const {
  std::vector<View> out;
  int t = type_id();
  if (t == GEOS_MULTIPOINT || t == GEOS_MULTILINESTRING || t == GEOS_MULTIPOLYGON ||
      t == GEOS_GEOMETRYCOLLECTION) {
    int n = GEOSGetNumGeometries_r(ctx_->handle(), g_);
    if (n < 0) ctx_->fail("GEOSGetNumGeometries failed");
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      out.emplace_back(*ctx_, ctx_->check(GEOSGetGeometryN_r(ctx_->handle(), g_, i),
                                          "GEOSGetGeometryN failed"));
    }
  } else {
    out.emplace_back(*ctx_, g_);
  }
  return out;
}

std::vector<Point> View::exterior_ring() const {
  std::vector<Point> out;
  if (is_empty()) return out;
  const GEOSGeometry* ring =
      ctx_->check(GEOSGetExteriorRing_r(ctx_->handle(), g_), "GEOSGetExteriorRing failed");
  const GEOSCoordSequence* seq =
      ctx_->check(GEOSGeom_getCoordSeq_r(ctx_->handle(), ring), "GEOSGeom_getCoordSeq failed");
  unsigned int n = 0;
  if (!GEOSCoordSeq_getSize_r(ctx_->handle(), seq, &n)) ctx_->fail("GEOSCoordSeq_getSize failed");
  out.resize(n);
  for (unsigned int i = 0; i < n; ++i) {
    if (!GEOSCoordSeq_getXY_r(ctx_->handle(), seq, i, &out[i].x, &out[i].y)) {
      ctx_->fail("GEOSCoordSeq_getXY failed");
    }
  }
  return out;
}

Geometry::Geometry(const Context& ctx, GEOSGeometry* g)
    : View(ctx, ctx.check(g, "GEOS operation failed")) {}

Geometry::~Geometry() {
  if (g_) GEOSGeom_destroy_r(ctx_->handle(), const_cast<GEOSGeometry*>(g_));
}

// The base copy takes pointer, context and box; clearing the source's pointer leaves one owner, so
// the geometry is freed once.
Geometry::Geometry(Geometry&& o) noexcept : View(o) {
  o.g_ = nullptr;
}

Geometry& Geometry::operator=(Geometry&& o) noexcept {
  if (this != &o) {
    // The old geometry goes first, while ctx_ is still the context it was made with; the next line
    // replaces both.
    if (g_) GEOSGeom_destroy_r(ctx_->handle(), const_cast<GEOSGeometry*>(g_));
    static_cast<View&>(*this) = o;
    o.g_ = nullptr;
  }
  return *this;
}

// The caller must destroy the result or hand it to an owner; the destructor here then skips it.
GEOSGeometry* Geometry::release() {
  auto* g = const_cast<GEOSGeometry*>(g_);
  g_ = nullptr;
  return g;
}

Geometry Geometry::polygon(const Context& ctx, std::span<const Point> shell) {
  GEOSContextHandle_t h = ctx.handle();
  if (shell.empty()) return Geometry(ctx, GEOSGeom_createEmptyPolygon_r(h));
  const bool close = !(shell.front() == shell.back());
  // Three distinct corners give 3 + 1 = 4 and pass; three points whose last repeats the first stay
  // at 3 and are refused.
  const auto n = static_cast<unsigned int>(shell.size() + (close ? 1 : 0));
  // GEOS would build such a ring and only call it invalid later; refuse it here.
  if (n < 4) throw Error("A linearring requires at least 4 coordinates.");
  GEOSCoordSequence* seq = ctx.check(GEOSCoordSeq_create_r(h, n, 2), "GEOSCoordSeq_create failed");
  for (unsigned int i = 0; i < shell.size(); ++i) {
    if (!GEOSCoordSeq_setXY_r(h, seq, i, shell[i].x, shell[i].y)) {
      // No geometry owns the sequence yet, so it must be destroyed before fail throws.
      GEOSCoordSeq_destroy_r(h, seq);
      ctx.fail("GEOSCoordSeq_setXY failed");
    }
  }
  if (close) GEOSCoordSeq_setXY_r(h, seq, n - 1, shell.front().x, shell.front().y);
  // Both constructors take ownership of their argument, also when they fail.
  GEOSGeometry* ring = ctx.check(GEOSGeom_createLinearRing_r(h, seq), "invalid linear ring");
  return Geometry(ctx, GEOSGeom_createPolygon_r(h, ring, nullptr, 0));
}

Geometry Geometry::point(const Context& ctx, double x, double y) {
  return Geometry(ctx, GEOSGeom_createPointFromXY_r(ctx.handle(), x, y));
}

}  // namespace tvgeos
