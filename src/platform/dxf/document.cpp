/*
 * Reads text DXF drawings into sections, edits them, writes them back and turns their entities
 * into geometry. Text flows from TagReader through parse_sections into flat tag lists, with
 * ENTITIES alone split into Entity objects; to_text walks the same sections in their stored order.
 * For geometry, emit translates one entity into start, line, arc and path calls on a Sink, and the
 * sink chosen decides whether a path, a bounding box or a point count comes out. Edits draw
 * handles from next_handle_, which parsing must first have raised past the handles in use, and
 * then copy it back into $HANDSEED.
 */
#include "platform/dxf/document.h"

#include <cerrno>
#include <climits>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "common/pyvalue.h"
#include "platform/dxf/spline_fit.h"
#include "platform/dxf/template_r2010.h"
#include "platform/files/regular_file.h"

namespace dxf {

// ------------------------------------------------------------------ tokenizer

namespace {

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = rtrim(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// strtod needs a terminated string and a view has no terminator, so the text is copied first, onto
// the stack when it is under 64 characters. Trailing text is ignored ("12.5x" gives 12.5), and
// only text without a leading number gives the default. strtod also accepts "nan" and "inf", which
// is why the geometry code tests for them.
double to_num(std::string_view s, double def) {
  std::string_view t = trim(s);
  if (t.empty()) return def;
  char small[64];
  std::string big;
  const char* c = small;
  if (t.size() < sizeof small) {
    t.copy(small, t.size());
    small[t.size()] = '\0';
  } else {
    big.assign(t);
    c = big.c_str();
  }
  char* end = nullptr;
  double v = std::strtod(c, &end);
  if (end == c) return def;
  return v;
}

// A group value read as an integer: truncated like a cast, NaN gives the default and
// values past the int range stop at its ends instead of an undefined conversion.
int to_int(double v, int def) {
  if (std::isnan(v)) return def;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}

// Handles are hexadecimal; one that does not fit stops at the largest handle.
constexpr long kMaxHandle = LONG_MAX;
// Text without hexadecimal digits gives 0, and "1F" gives 31. errno is cleared first because
// strtoull sets it on overflow but never resets it.
long parse_handle(std::string_view sv) {
  std::string s(sv);
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 16);
  if (errno == ERANGE || v > static_cast<unsigned long long>(kMaxHandle)) return kMaxHandle;
  return static_cast<long>(v);
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Reads (group code, value) pairs one at a time, so a drawing never holds all its tags at
// once. Drawings older than R2007 are in a code page; text that is not UTF-8 is read as Latin-1.
class TagReader {
 public:
  // The reader works on views: into the caller's text when it is valid UTF-8, otherwise into
  // converted_. Tags it hands out must therefore be copied before the text or the reader goes
  // away.
  explicit TagReader(std::string_view raw) {
    if (raw.substr(0, 18) == "AutoCAD Binary DXF") throw DXFError("binary DXF files are not supported");
    if (pyvalue::is_valid_utf8(raw)) {
      sv_ = raw;
    } else {
      // A Latin-1 byte has the same number as its code point, so byte E9 becomes the two UTF-8
      // bytes C3 A9.
      for (unsigned char c : raw) pyvalue::append_utf8(converted_, c);
      sv_ = converted_;
    }
    // A byte order mark left in place would become part of the first group code and make it
    // invalid.
    if (sv_.substr(0, 3) == "\xEF\xBB\xBF") sv_.remove_prefix(3);
    advance();
  }
  bool done() const { return !has_; }
  const TagView& peek() const { return cur_; }
  // The current tag; the next one becomes current.
  TagView take() {
    TagView t = cur_;
    advance();
    return t;
  }

 private:
  std::string converted_;
  std::string_view sv_;
  size_t pos_ = 0, line_no_ = 0;
  bool has_ = false, ended_ = false;
  TagView cur_;

  // Gives the next line without its "\n" or "\r\n". When the last line has no newline, pos_ ends
  // one past the size, which the first test accepts as the end.
  bool next_line(std::string_view& out) {
    if (pos_ >= sv_.size()) return false;
    size_t nl = sv_.find('\n', pos_);
    if (nl == std::string_view::npos) nl = sv_.size();
    out = sv_.substr(pos_, nl - pos_);
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    pos_ = nl + 1;
    ++line_no_;
    return true;
  }

  // Reads one tag ahead, so peek and done describe a tag that has already been checked. Malformed
  // text thus throws from the constructor or from the take before the bad tag.
  void advance() {
    has_ = false;
    if (ended_) return;
    std::string_view code_line, value_line;
    if (!next_line(code_line)) return;
    std::string_view c = trim(code_line);
    // A single blank line at the very end is the normal end of the data, not a group code lacking
    // its value.
    if (c.empty() && pos_ >= sv_.size()) return;
    if (!next_line(value_line)) throw DXFError("premature end of DXF data at line " + std::to_string(line_no_));
    char* end = nullptr;
    std::string cs(c);
    errno = 0;
    long code = std::strtol(cs.c_str(), &end, 10);
    // The end pointer must have reached the terminator, so "10x" is refused. Empty text needs its
    // own test, as strtol would give 0 for it with the pointer at the terminator. The reported
    // line is one back because the value line has already been read.
    if (cs.empty() || *end != '\0' || errno == ERANGE || code < INT_MIN || code > INT_MAX)
      throw DXFError("invalid group code \"" + cs + "\" at line " + std::to_string(line_no_ - 1));
    // values keep their blanks (texts may need them); structure names are trimmed
    cur_ = {static_cast<int>(code), code == 0 ? trim(value_line) : value_line};
    has_ = true;
    // The EOF tag itself is still delivered; only what follows it is left unread.
    if (code == 0 && cur_.value == "EOF") ended_ = true;
  }
};

}  // namespace

// Copies each value into its own string, so the result does not depend on the raw text.
Tags tokenize(std::string_view raw) {
  Tags tags;
  for (TagReader r(raw); !r.done();) {
    TagView t = r.take();
    tags.push_back({t.code, std::string(t.value)});
  }
  return tags;
}

// ------------------------------------------------------------------ tag lists

TagList::TagList(const Tags& tags) {
  recs_.reserve(tags.size());
  // Summing the sizes first lets all values go into one string with a single allocation.
  std::size_t bytes = 0;
  for (const auto& t : tags) bytes += t.value.size();
  text_.reserve(bytes);
  for (const auto& t : tags) push_back(t.code, t.value);
}

// Values are stored end to end in text_ and each record keeps only where its value ends: "LINE"
// followed by "10" gives the ends 4 and 6. The ends are 32-bit, hence the limit on the total size.
void TagList::push_back(int code, std::string_view value) {
  if (text_.size() + value.size() > UINT32_MAX) throw DXFError("drawing too large");
  text_.append(value);
  recs_.push_back({code, static_cast<uint32_t>(text_.size())});
}

// Changing a length moves each later value, so every end from i onwards is shifted. Replacing "9"
// by "10" adds 1 to each of them. The number of tags stays the same, so indexes held by the caller
// remain right.
void TagList::set_value(std::size_t i, std::string_view value) {
  TagView old = (*this)[i];
  if (text_.size() - old.value.size() + value.size() > UINT32_MAX) throw DXFError("drawing too large");
  const std::size_t from = recs_[i].end - old.value.size();
  const long shift = static_cast<long>(value.size()) - static_cast<long>(old.value.size());
  text_.replace(from, old.value.size(), value);
  for (std::size_t k = i; k < recs_.size(); ++k) recs_[k].end = static_cast<uint32_t>(recs_[k].end + shift);
}

// Replaces the half-open range from..to, so equal bounds insert without removing anything. The
// list is rebuilt rather than patched because the end offsets all depend on what precedes them.
// Views and later indexes taken before the call no longer apply.
void TagList::replace(std::size_t from, std::size_t to, const Tags& with) {
  TagList out;
  out.recs_.reserve(recs_.size() - (to - from) + with.size());
  out.text_.reserve(text_.size());
  for (std::size_t k = 0; k < from; ++k) out.push_back(recs_[k].code, (*this)[k].value);
  for (const auto& t : with) out.push_back(t.code, t.value);
  for (std::size_t k = to; k < recs_.size(); ++k) out.push_back(recs_[k].code, (*this)[k].value);
  *this = std::move(out);
}

Tags TagList::to_tags() const {
  Tags out;
  out.reserve(size());
  for (TagView t : *this) out.push_back({t.code, std::string(t.value)});
  return out;
}

void TagList::shrink_to_fit() {
  recs_.shrink_to_fit();
  text_.shrink_to_fit();
}

// ------------------------------------------------------------------ entities

std::optional<std::string> Entity::layer() const {
  auto v = find(8);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// An entity without tag 67 belongs to model space.
bool Entity::in_paperspace() const { return get_int(67, 0) == 1; }

// The first tag with the code wins, so codes that repeat, such as the vertices of an LWPOLYLINE,
// have to be read by walking the tags. The view points into this entity's own text.
std::optional<std::string_view> Entity::find(int code) const {
  for (TagView t : tags_)
    if (t.code == code) return t.value;
  return std::nullopt;
}

// The default serves both for a missing tag and for one that holds no number.
double Entity::get_double(int code, double def) const {
  auto v = find(code);
  return v ? to_num(*v, def) : def;
}

int Entity::get_int(int code, int def) const {
  auto v = find(code);
  return v ? to_int(to_num(*v, def), def) : def;
}

// The x tag alone decides whether the point exists. For code 11, y comes from 21 and z from 31,
// and either one counts as 0 when absent.
Vec3 Entity::get_vec(int code, const Vec3& def) const {
  auto x = find(code);
  if (!x) return def;
  return {to_num(*x, 0), get_double(code + 10, 0), get_double(code + 20, 0)};
}

namespace {

constexpr double kTwoPi = 2 * M_PI;

// Object coordinate system of an extrusion vector (the arbitrary axis algorithm), as the
// rows of a matrix: OCS (x, y, z) -> x*Ax + y*Ay + z*N.
Matrix44 ocs_matrix(const Vec3& extrusion) {
  Vec3 n = extrusion.normalized();
  if (n.isclose({0, 0, 1})) return Matrix44();
  // Crossing with the world z axis breaks down when n is almost parallel to it, so the y axis is
  // used there. For the extrusion (0, 0, -1) this gives Ax = (-1, 0, 0) and Ay = (0, 1, 0), so the
  // OCS point (2, 3, 0) lands at (-2, 3, 0).
  Vec3 ax = (std::fabs(n.x) < 1.0 / 64 && std::fabs(n.y) < 1.0 / 64) ? Vec3{0, 1, 0}.cross(n)
                                                                      : Vec3{0, 0, 1}.cross(n);
  ax = ax.normalized();
  Vec3 ay = n.cross(ax).normalized();
  Matrix44 m;
  m.set(0, 0, ax.x), m.set(0, 1, ax.y), m.set(0, 2, ax.z);
  m.set(1, 0, ay.x), m.set(1, 1, ay.y), m.set(1, 2, ay.z);
  m.set(2, 0, n.x), m.set(2, 1, n.y), m.set(2, 2, n.z);
  return m;
}

// Applies the rotation rows alone, for radius vectors, which have a direction and a length but no
// position.
Vec3 ocs_dir(const Matrix44& m, const Vec3& v) {
  return {v.x * m.get(0, 0) + v.y * m.get(1, 0) + v.z * m.get(2, 0),
          v.x * m.get(0, 1) + v.y * m.get(1, 1) + v.z * m.get(2, 1),
          v.x * m.get(0, 2) + v.y * m.get(1, 2) + v.z * m.get(2, 2)};
}

// Angles and parameters are taken to [0, 2 pi) before use; an arc reaching beyond this is
// refused, as are parameters that are not finite.
constexpr double kMaxParameter = 1e6;
constexpr const char* kBadParameters = "arc angles or parameters are not finite";

// An elliptical arc in world coordinates: c + u*cos t + v*sin t for t from a0 to a1.
struct Arc {
  Vec3 c, u, v;
  double a0, a1;
  std::optional<Vec3> exact_end;  // the vertex a bulge ends at, free of rounding
};

void check_parameters(const Arc& a) {
  // The comparisons are negated so that a NaN, which fails every comparison, is refused as well.
  // The sweep may be negative but must stay below four full turns.
  if (!(std::fabs(a.a1 - a.a0) < 8 * M_PI) || !(std::fabs(a.a0) < kMaxParameter)) throw DXFError(kBadParameters);
}

// Receives the pieces of an entity in drawing order.
struct Sink {
  virtual ~Sink() = default;
  virtual void start(const Vec3& p) = 0;
  virtual void line(const Vec3& p) = 0;
  virtual void arc(const Arc& a) = 0;
  virtual void path(const Path& p) = 0;  // Bezier pieces (splines)
};

struct PathSink : Sink {
  Path p;
  // emit calls start before it sends any piece; the flag covers a sink that receives an arc or a
  // path on its own.
  bool started = false;
  void start(const Vec3& q) override {
    p = Path(q);
    started = true;
  }
  void line(const Vec3& q) override { p.line_to(q); }
  void arc(const Arc& a) override {
    check_parameters(a);
    if (!started) start(a.c + a.u * std::cos(a.a0) + a.v * std::sin(a.a0));
    append_ellipse_arc(p, a.c, a.u, a.v, a.a0, a.a1, true);
    // The end computed from cosines can miss the stored vertex by rounding, so the vertex itself
    // replaces it and the next piece begins exactly there.
    if (a.exact_end) p.set_end(*a.exact_end);
  }
  void path(const Path& q) override {
    if (!started) start(q.start());
    // The pieces are appended to the current end, so q must begin there. emit ensures this by
    // passing p.start() to start just before.
    for (const auto& s : q.segments()) {
      if (s.kind == SegKind::Line)
        p.line_to(s.end);
      else if (s.kind == SegKind::Curve3)
        p.curve3_to(s.end, s.ctrl1);
      else
        p.curve4_to(s.end, s.ctrl1, s.ctrl2);
    }
  }
};

struct BoxSink : Sink {
  Box2 box;
  bool nan = false;  // min and max pass a NaN over, so it is noted on the way
  void add(const Vec3& p) {
    nan = nan || std::isnan(p.x) || std::isnan(p.y);
    box.extend(p.x, p.y);
  }
  void start(const Vec3& p) override { add(p); }
  void line(const Vec3& p) override { add(p); }
  // The ends alone do not bound an arc, so the points where x or y turns are added. For the unit
  // circle from 45 to 135 degrees the ends reach only y = 0.707, while the turning point at 90
  // degrees gives y = 1.
  void arc(const Arc& a) override {
    auto at = [&](double t) { return a.c + a.u * std::cos(t) + a.v * std::sin(t); };
    double lo = std::min(a.a0, a.a1), hi = std::max(a.a0, a.a1);
    for (double t : {a.a0, a.a1}) add(at(t));
    nan = nan || std::isnan(a.c.x) || std::isnan(a.c.y) || !std::isfinite(a.u.x + a.u.y + a.v.x + a.v.y);
    // The angle search is pointless on such values; entity_bbox sees the flag and throws the
    // coordinate error.
    if (nan) return;  // refused for its coordinates
    check_parameters(a);
    // x and y turn at base + k pi: a few k between the ends, counted
    for (double base : {std::atan2(a.v.x, a.u.x), std::atan2(a.v.y, a.u.y)}) {
      const double k0 = std::floor((lo - base) / M_PI);
      // k0 puts the first candidate at or before lo, and check_parameters has limited the sweep to
      // under 8 pi, so i = 9 already lies past hi and the fixed count misses no turning point.
      for (int i = 0; i <= 10; ++i) {
        double t = base + (k0 + i) * M_PI;
        if (t >= hi) break;
        if (t > lo) add(at(t));
      }
    }
  }
  void path(const Path& p) override {
    // Runs before the box is touched, because a NaN among the points could vanish in a minimum or
    // maximum.
    check_drawing_size(p);
    box.extend(p.bbox());
  }
};

// A bulge from p to q (both OCS) as an arc in world coordinates.
Arc bulge_arc(const Vec3& p, const Vec3& q, double bulge, const Matrix44& ocs) {
  double dx = q.x - p.x, dy = q.y - p.y;
  double chord = std::hypot(dx, dy);
  // The bulge is the tangent of a quarter of the swept angle, and its sign gives the direction.
  // From (0, 0) to (2, 0) with bulge 1, theta is pi, k is 0, the centre is (1, 0) and r is 1; the
  // arc runs from angle pi to 2 pi through (1, -1). A zero bulge would divide by zero, so
  // emit_polyline sends such segments as lines.
  double theta = 4.0 * std::atan(bulge);
  double k = (1.0 - bulge * bulge) / (4.0 * bulge);
  Vec3 centre{(p.x + q.x) / 2 - dy * k, (p.y + q.y) / 2 + dx * k, p.z};
  double r = chord * (1 + bulge * bulge) / (4.0 * std::fabs(bulge));
  double a0 = std::atan2(p.y - centre.y, p.x - centre.x);
  return {ocs.transform(centre), ocs_dir(ocs, {r, 0, 0}), ocs_dir(ocs, {0, r, 0}), a0, a0 + theta,
          ocs.transform(q)};
}

// An entity of more points than one flattening may give is refused before its path is made.
[[noreturn]] void too_many_vertices() {
  throw TooManyPoints("Drawing too complex: an entity has more than the limit of points");
}

struct Vertex {
  Vec3 p;
  double bulge = 0;
};

// Each vertex's bulge belongs to the segment that leaves it. An open list of four vertices gives
// three pieces; a closed one gives a fourth from the last vertex back to the first, using the last
// vertex's bulge. An empty list sends nothing at all, not even a start.
void emit_polyline(const std::vector<Vertex>& vs, bool closed, const Matrix44& ocs, Sink& sink) {
  if (vs.empty()) return;
  sink.start(ocs.transform(vs[0].p));
  size_t n = vs.size();
  size_t count = closed ? n : n - 1;
  for (size_t i = 0; i < count; ++i) {
    const Vertex& a = vs[i];
    const Vertex& b = vs[(i + 1) % n];
    // A bulge between coinciding points has no chord to build a circle on, so it is drawn as a
    // line.
    if (std::fabs(a.bulge) > 1e-12 && !a.p.isclose(b.p)) {
      Arc arc = bulge_arc(a.p, b.p, a.bulge, ocs);
      sink.arc(arc);
    } else {
      sink.line(ocs.transform(b.p));
    }
  }
}

// ---- splines

constexpr int kMaxSplineDegree = 25;

struct Spline {
  int degree = 3;
  std::vector<double> knots, weights;
  std::vector<Vec3> ctrl, fit;
  bool closed = false;
};

// Sorts the repeated tags into lists in file order. Counts stored in the entity are not consulted;
// spline_path compares the list sizes itself.
Spline read_spline(const Entity& e) {
  Spline s;
  s.degree = e.get_int(71, 3);
  s.closed = (e.get_int(70, 0) & 1) != 0;
  const TagList& t = e.tags();
  for (size_t i = 0; i < t.size(); ++i) {
    // A turn of the loop adds at most one entry to one list, so a test for equality catches the
    // limit before it is passed.
    if (std::max({s.knots.size(), s.weights.size(), s.ctrl.size(), s.fit.size()}) == kMaxFlattenPoints)
      too_many_vertices();
    switch (t[i].code) {
      case 40: s.knots.push_back(to_num(t[i].value, 0)); break;
      case 41: s.weights.push_back(to_num(t[i].value, 1)); break;
      case 10:
      case 11: {
        Vec3 p{to_num(t[i].value, 0), 0, 0};
        int base = t[i].code;
        // y and z are taken only when they directly follow their x, and are consumed here by
        // advancing i. A missing one stays 0, so a later point's coordinate is never picked up by
        // mistake.
        if (i + 1 < t.size() && t[i + 1].code == base + 10) p.y = to_num(t[++i].value, 0);
        if (i + 1 < t.size() && t[i + 1].code == base + 20) p.z = to_num(t[++i].value, 0);
        (base == 10 ? s.ctrl : s.fit).push_back(p);
        break;
      }
      default: break;
    }
  }
  return s;
}

// Blossom of a polynomial B-spline span: de Boor with one parameter per level.
Vec3 blossom(const Spline& s, size_t span, const std::vector<double>& params) {
  int p = s.degree;
  std::vector<Vec3> d(static_cast<size_t>(p) + 1);
  for (int j = 0; j <= p; ++j) d[j] = s.ctrl[span - p + j];
  for (int r = 1; r <= p; ++r) {
    double t = params[r - 1];
    // j runs downwards because d[j - 1] must still hold the previous level when d[j] is computed;
    // running upwards would mix two levels.
    for (int j = p; j >= r; --j) {
      size_t i = span - p + j;
      double den = s.knots[i + p - r + 1] - s.knots[i];
      // Repeated knots make the denominator zero, and the factor is then set to 0 rather than
      // dividing.
      double a = den == 0 ? 0 : (t - s.knots[i]) / den;
      d[j] = d[j - 1] * (1 - a) + d[j] * a;
    }
  }
  return d[p];
}

// Point of a (possibly rational) B-spline at t, in homogeneous form.
Vec3 spline_point(const Spline& s, double t, const std::vector<double>& w) {
  int p = s.degree;
  size_t n = s.ctrl.size();
  // the knot span holding t, within [p, n - 1]
  auto it = std::upper_bound(s.knots.begin() + p, s.knots.begin() + static_cast<long>(n), t);
  // upper_bound finds the first knot greater than t, and the span begins one before it. The search
  // stops at index n, so t at the very end of the curve falls into span n - 1 instead of running
  // past the control points.
  size_t span = std::max<size_t>(static_cast<size_t>(p), static_cast<size_t>(it - s.knots.begin()) - 1);
  // The fixed arrays avoid an allocation per point. They rely on spline_path having refused
  // degrees above kMaxSplineDegree.
  std::array<Vec3, kMaxSplineDegree + 1> d;
  std::array<double, kMaxSplineDegree + 1> dw;
  for (int j = 0; j <= p; ++j) {
    double wj = w[span - p + j];
    d[j] = s.ctrl[span - p + j] * wj;
    dw[j] = wj;
  }
  for (int r = 1; r <= p; ++r)
    for (int j = p; j >= r; --j) {
      size_t i = span - p + j;
      double den = s.knots[i + p - r + 1] - s.knots[i];
      double a = den == 0 ? 0 : (t - s.knots[i]) / den;
      d[j] = d[j - 1] * (1 - a) + d[j] * a;
      dw[j] = dw[j - 1] * (1 - a) + dw[j] * a;
    }
  // Dividing by the blended weight brings the homogeneous point back to ordinary coordinates; with
  // a zero weight there is nothing to divide by and the point is returned undivided.
  return dw[p] == 0 ? d[p] : d[p] * (1.0 / dw[p]);
}

// A spline stored by its fit points alone, with its stored end tangents.
Path fit_point_path(const Spline& s, const Entity& e) {
  // An absent tangent has to stay distinct from a zero vector, so the tag is looked up before it
  // is read.
  auto tangent = [&](int code) { return e.find(code) ? std::optional<Vec3>(e.get_vec(code)) : std::nullopt; };
  return interpolate_fit_points(s.fit, tangent(12), tangent(13));
}

// Picks one of four routes: interpolation when there are only fit points, straight lines when
// there are too few control points for the degree, fine chords for rational curves or degrees
// above 3, and otherwise exact Bezier pieces.
Path spline_path(const Entity& e) {
  Spline s = read_spline(e);
  if (s.ctrl.empty()) return fit_point_path(s, e);
  int p = std::max(1, s.degree);
  // evaluation costs grow with the square of the degree; real drawings stay far below this
  if (p > kMaxSplineDegree) throw DXFTypeError("unsupported SPLINE degree " + std::to_string(p));
  s.degree = p;
  size_t n = s.ctrl.size();
  // A curve of degree p needs p + 1 control points for a single span. With fewer, the control
  // points are simply joined by lines.
  if (n < static_cast<size_t>(p) + 1) {
    Path path(s.ctrl[0]);
    for (size_t i = 1; i < n; ++i) path.line_to(s.ctrl[i]);
    return path;
  }
  // A knot list of the wrong length would be indexed out of bounds, so it is replaced. Five
  // control points of degree 3 give 0 0 0 0 1 2 2 2 2, which starts and ends the curve on its
  // outer control points.
  if (s.knots.size() != n + p + 1) {  // clamped uniform knots
    s.knots.clear();
    for (size_t i = 0; i < n + p + 1; ++i) {
      if (i <= static_cast<size_t>(p)) s.knots.push_back(0);
      else if (i >= n) s.knots.push_back(static_cast<double>(n - p));
      else s.knots.push_back(static_cast<double>(i - p));
    }
  }
  bool rational = false;
  std::vector<double> w(n, 1.0);
  // Weights count only when there is one for each control point. If they are all equal they cancel
  // out, and the curve can keep the exact polynomial route.
  if (s.weights.size() == n) {
    w = s.weights;
    rational = std::any_of(w.begin(), w.end(), [&](double x) { return std::fabs(x - w[0]) > 1e-12; });
  }
  double t0 = s.knots[p], t1 = s.knots[n];
  if (rational || p > 3) {
    // no polynomial Bezier form: fine chords
    Path path(spline_point(s, t0, w));
    std::size_t steps = std::max<std::size_t>(64, n * 16);
    // each point costs (degree + 1)^2 de Boor steps: a spline may cost what the most
    // points of a cubic cost
    const std::size_t rounds = static_cast<std::size_t>(p + 1) * static_cast<std::size_t>(p + 1);
    // A cubic has 16 rounds, so it may use the full kMaxFlattenPoints steps; degree 7 has 64
    // rounds and may use a quarter of that.
    if (steps > kMaxFlattenPoints * 16 / rounds)
      throw TooManyPoints("Drawing too complex: a SPLINE needs more than the limit of points");
    // Charged before the first chord point is computed, so a refusal there comes ahead of the
    // costly loop.
    FlattenBudget::charge(steps);
    for (std::size_t i = 1; i <= steps; ++i)
      path.line_to(spline_point(s, t0 + (t1 - t0) * static_cast<double>(i) / static_cast<double>(steps), w));
    return path;
  }
  Path path;
  bool first = true;
  for (size_t span = static_cast<size_t>(p); span < n; ++span) {
    double a = s.knots[span], b = s.knots[span + 1];
    // Repeated knots give spans of zero length, which hold no piece of the curve. The negated test
    // also skips a span with a NaN knot.
    if (!(b > a)) continue;
    std::vector<Vec3> cp(static_cast<size_t>(p) + 1);
    // Bezier control point j is the blossom with p - j parameters at the span's start and j at its
    // end. For a cubic over a..b these are (a,a,a), (a,a,b), (a,b,b) and (b,b,b).
    for (int j = 0; j <= p; ++j) {
      std::vector<double> params;
      for (int k = 0; k < p - j; ++k) params.push_back(a);
      for (int k = 0; k < j; ++k) params.push_back(b);
      cp[j] = blossom(s, span, params);
    }
    if (first) {
      path = Path(cp[0]);
      first = false;
    }
    if (p == 1) path.line_to(cp[1]);
    else if (p == 2) path.curve3_to(cp[2], cp[1]);
    else path.curve4_to(cp[3], cp[1], cp[2]);
  }
  return path;
}

// Entities without a case here throw DXFTypeError, which entity_bbox catches, while other failures
// are plain DXFError. Changing which of the two is thrown changes what gets a bounding box.
void emit(const Entity& e, Sink& sink) {
  const std::string& type = e.dxftype();
  if (type == "LINE") {
    sink.start(e.get_vec(10));
    sink.line(e.get_vec(11));
  } else if (type == "CIRCLE" || type == "ARC") {
    Matrix44 ocs = ocs_matrix(e.extrusion());
    double r = e.get_double(40, 0);
    double a0 = 0, a1 = kTwoPi;
    if (type == "ARC") {
      a0 = e.get_double(50, 0) * M_PI / 180;
      a1 = e.get_double(51, 360) * M_PI / 180;
      // Checked before the modulo, which has no meaningful result for an infinite or NaN angle.
      if (!std::isfinite(a0) || !std::isfinite(a1)) throw DXFError(kBadParameters);
      a0 = pyvalue::floor_mod(a0, kTwoPi);
      a1 = pyvalue::floor_mod(a1, kTwoPi);
      // Arcs run counterclockwise, so an end at or before the start gets another turn: 270 to 90
      // degrees becomes 270 to 450. Equal angles, including 0 and 360 after the modulo, give a
      // full circle.
      if (a1 <= a0 + 1e-12) a1 += kTwoPi;
    }
    Arc arc{ocs.transform(e.get_vec(10)), ocs_dir(ocs, {r, 0, 0}), ocs_dir(ocs, {0, r, 0}), a0, a1, {}};
    sink.start(arc.c + arc.u * std::cos(a0) + arc.v * std::sin(a0));
    sink.arc(arc);
  } else if (type == "ELLIPSE") {
    Vec3 major = e.get_vec(11, {1, 0, 0});
    // Unlike arcs, an ellipse is read in world coordinates, so ocs_matrix is not used. The minor
    // axis is the major one turned a quarter about the extrusion and scaled: major (2, 0, 0),
    // ratio 0.5 and extrusion (0, 0, 1) give (0, 1, 0).
    Vec3 minor = e.extrusion().normalized().cross(major) * e.get_double(40, 1);
    double a0 = e.get_double(41, 0), a1 = e.get_double(42, kTwoPi);
    if (!std::isfinite(a0) || !std::isfinite(a1)) throw DXFError(kBadParameters);
    // Full turns are recognised before the wrap, which would lose them: 0 to 3 pi would otherwise
    // shrink to half a turn. Parameters here are in radians, whereas ARC angles are in degrees.
    if (std::fabs(a1 - a0) >= kTwoPi - 1e-12) {
      a0 = pyvalue::floor_mod(a0, kTwoPi);
      a1 = a0 + kTwoPi;
    } else {
      a0 = pyvalue::floor_mod(a0, kTwoPi);
      a1 = pyvalue::floor_mod(a1, kTwoPi);
      if (a1 <= a0 + 1e-12) a1 += kTwoPi;
    }
    Arc arc{e.get_vec(10), major, minor, a0, a1, {}};
    sink.start(arc.c + arc.u * std::cos(a0) + arc.v * std::sin(a0));
    sink.arc(arc);
  } else if (type == "LWPOLYLINE") {
    Matrix44 ocs = ocs_matrix(e.extrusion());
    double elevation = e.get_double(38, 0);
    std::vector<Vertex> vs;
    // Tag order carries the meaning: each 10 opens a vertex, and the 20 and 42 after it apply to
    // the latest one. A 20 or 42 ahead of the first vertex is ignored.
    for (TagView t : e.tags()) {
      if (t.code == 10 && vs.size() == kMaxFlattenPoints) too_many_vertices();
      if (t.code == 10) vs.push_back({{to_num(t.value, 0), 0, elevation}, 0});
      else if (t.code == 20 && !vs.empty()) vs.back().p.y = to_num(t.value, 0);
      else if (t.code == 42 && !vs.empty()) vs.back().bulge = to_num(t.value, 0);
    }
    emit_polyline(vs, (e.get_int(70, 0) & 1) != 0, ocs, sink);
  } else if (type == "POLYLINE") {
    int flags = e.get_int(70, 0);
    if (flags & 16) throw DXFTypeError("polygon mesh POLYLINE has no path");
    if (flags & 64) throw DXFTypeError("polyface mesh POLYLINE has no path");
    // Vertices of a 3D polyline are world points with their own z and no bulge. Those of a 2D one
    // lie in the extrusion's plane and all take their z from the POLYLINE's own point.
    bool is3d = (flags & 8) != 0;
    Matrix44 ocs = is3d ? Matrix44() : ocs_matrix(e.extrusion());
    double elevation = e.get_vec(10).z;
    std::vector<Vertex> vs;
    for (const auto& v : e.children()) {
      if (v.dxftype() != "VERTEX") continue;
      if (v.get_int(70, 0) & 16) continue;  // spline frame control point
      Vec3 p = v.get_vec(10);
      if (!is3d) p.z = elevation;
      vs.push_back({p, is3d ? 0.0 : v.get_double(42, 0)});
    }
    emit_polyline(vs, (flags & 1) != 0, ocs, sink);
  } else if (type == "SPLINE") {
    Path p = spline_path(e);
    sink.start(p.start());
    sink.path(p);
  } else {
    throw DXFTypeError("unsupported entity type " + type);
  }
}

}  // namespace

Path make_path(const Entity& e) {
  PathSink sink;
  emit(e, sink);
  // Every path handed out has passed the coordinate limit, control points included.
  check_drawing_size(sink.p);
  // sink.p is a member, not a local variable, so without std::move it would be copied.
  return std::move(sink.p);
}

namespace {

// Counts what a PathSink would build, as flattened points, without building them.
struct CountSink : Sink {
  explicit CountSink(double d) : distance(d) {}
  double distance;
  std::size_t total = 1;  // a path without a piece still flattens to its start
  bool started = false;
  // Stops at SIZE_MAX instead of wrapping round, since a wrapped total would look small and pass a
  // limit.
  void add(std::size_t k) { total = k > SIZE_MAX - total ? SIZE_MAX : total + k; }
  void start(const Vec3&) override {
    total = 1;
    started = true;
  }
  void line(const Vec3&) override { add(1); }
  void arc(const Arc& a) override {
    check_parameters(a);
    if (!started) start(a.c);
    // the arc alone (a few cubics), its start standing for a line that may join it
    Path q(a.c + a.u * std::cos(a.a0) + a.v * std::sin(a.a0));
    append_ellipse_arc(q, a.c, a.u, a.v, a.a0, a.a1, true);
    if (a.exact_end) q.set_end(*a.exact_end);
    add(q.flattening_bound(distance));
  }
  void path(const Path& q) override {
    if (!started) start(q.start());
    // The bound of q includes its start point, which start has already counted, so one is taken
    // off.
    add(q.flattening_bound(distance) - 1);
  }
};

}  // namespace

// Runs the same emit as make_path, so both refuse the same entity types and parameters. The path
// of a SPLINE is still built on the way; for the other types only single arcs are.
std::size_t flattening_bound(const Entity& e, double distance) {
  CountSink sink(distance);
  emit(e, sink);
  return sink.total;
}

void check_drawing_size(const Path& p) {
  auto ok = [](const Vec3& v) {
    return std::fabs(v.x) <= kMaxCoordinate && std::fabs(v.y) <= kMaxCoordinate &&
           std::fabs(v.z) <= kMaxCoordinate;  // also false for NaN
  };
  bool fine = ok(p.start());
  for (const auto& s : p.segments()) {
    if (!fine) break;
    // Only the control points a piece's kind uses are tested: none for a line, one for a quadratic
    // and two for a cubic.
    fine = ok(s.end) && (s.kind == SegKind::Line || (ok(s.ctrl1) && (s.kind == SegKind::Curve3 || ok(s.ctrl2))));
  }
  if (!fine) throw DXFError("coordinates beyond the drawing size limit");
}

namespace {
// A box beyond the drawing size limit (or not finite) would make every measure infinite.
Box2 checked(const Box2& b) {
  auto ok = [](double v) { return std::fabs(v) <= kMaxCoordinate; };  // also false for NaN
  // An empty box passes, so entities without an extent are not an error here.
  if (b.has_data && !(ok(b.min_x) && ok(b.min_y) && ok(b.max_x) && ok(b.max_y)))
    throw DXFError("coordinates beyond the drawing size limit");
  return b;
}
}  // namespace

// POINT, TEXT, MTEXT and INSERT count as their insertion point alone, so the extent of a text or a
// block's content is not included. Other types go through emit; one it does not support gives an
// empty box, except for polyline meshes.
Box2 entity_bbox(const Entity& e) {
  static const char* kPointTypes[] = {"POINT", "TEXT", "MTEXT", "INSERT"};
  for (const char* t : kPointTypes)
    if (e.dxftype() == t) {
      Box2 b;
      Vec3 p = e.get_vec(10);
      // Tested before the box is extended, because the comparisons inside would let a NaN pass
      // unnoticed.
      if (std::isnan(p.x) || std::isnan(p.y)) throw DXFError("coordinates beyond the drawing size limit");
      b.extend(p.x, p.y);
      return checked(b);
    }
  BoxSink sink;
  try {
    emit(e, sink);
  } catch (const DXFTypeError&) {
    // Face records of a polyface mesh carry flag 128 and list corner numbers instead of a point.
    // Without the skip they would read as (0, 0) and stretch the box to the origin.
    if (e.dxftype() == "POLYLINE")  // meshes: their vertices
      for (const auto& v : e.children())
        if (v.dxftype() == "VERTEX" && !(v.get_int(70, 0) & 128 && !v.find(10))) {
          Vec3 p = v.get_vec(10);
          if (std::isnan(p.x) || std::isnan(p.y)) throw DXFError("coordinates beyond the drawing size limit");
          sink.box.extend(p.x, p.y);
        }
  }
  if (sink.nan) throw DXFError("coordinates beyond the drawing size limit");
  return checked(sink.box);
}

// ------------------------------------------------------------------ document

namespace {

void write_tag(std::string& out, int code, std::string_view value) {
  char buf[16];
  // Group codes are padded to three columns, as is usual in DXF; TagReader trims them when reading
  // back.
  std::snprintf(buf, sizeof buf, "%3d\n", code);
  out += buf;
  out.append(value);
  out += '\n';
}

void write_tags(std::string& out, const TagList& tags) {
  for (TagView t : tags) write_tag(out, t.code, t.value);
}

std::string num(double v) { return pyvalue::repr_float(v); }

// Refuses names that are empty or only spaces, and those with reserved or control characters. A
// line break inside a name would split its tag and shift each pair after it.
bool valid_table_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : std::string_view("<>/\\\":;?*|=`"))
    if (name.find(c) != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20) return false;
  return name.find_first_not_of(' ') != std::string_view::npos;
}

}  // namespace

// Walks the SECTION ... ENDSEC blocks, keeping every section as tags except ENTITIES, and
// afterwards settles the next handle and the model space owner. Structure errors throw DXFError.
void Document::parse_sections(std::string_view text, const cancel::Token& stop) {
  TagReader in(text);
  std::size_t entities = 0;
  cancel::Checker check(stop, 4096);
  // new handles start past every handle in use, whatever $HANDSEED says
  auto see = [&](const TagView& t) {
    // Handles stand in group 5, and in group 105 for dimension styles. The step past the handle
    // stops at kMaxHandle, where h + 1 would overflow.
    if (t.code == 5 || t.code == 105) {
      long h = parse_handle(t.value);
      next_handle_ = std::max(next_handle_, h == kMaxHandle ? kMaxHandle : h + 1);
    }
  };
  // Tells whether the section ends at the current tag, without consuming it. Running out of data
  // or meeting EOF inside a section throws, so loops built on it cannot run past the end.
  auto body_end = [&] {
    if (in.done()) throw DXFError("invalid DXF structure: missing ENDSEC");
    const TagView& t = in.peek();
    if (t.code != 0) return false;
    if (t.value == "EOF") throw DXFError("invalid DXF structure: missing ENDSEC");
    return t.value == "ENDSEC";
  };
  // One entity: its tags up to the next structure tag.
  auto entity = [&](std::string type) {
    // VERTEX and SEQEND records come through here too, so they count towards the limit along with
    // their POLYLINE.
    if (++entities > kMaxEntities)
      throw DXFError("drawing has more than " + std::to_string(kMaxEntities) + " entities");
    check.tick();
    TagList tags;
    while (!body_end() && in.peek().code != 0) {
      see(in.peek());
      TagView t = in.take();
      tags.push_back(t.code, t.value);
    }
    tags.shrink_to_fit();
    return Entity(std::move(type), std::move(tags));
  };
  while (!in.done()) {
    TagView t = in.take();
    if (t.code == 0 && t.value == "EOF") break;
    if (t.code == 999) continue;  // comment
    if (t.code != 0 || t.value != "SECTION") throw DXFError("invalid DXF structure: expected SECTION");
    if (in.done() || in.peek().code != 2) throw DXFError("invalid DXF structure: section without name");
    Section sec;
    sec.name = std::string(in.take().value);
    if (sec.name == "ENTITIES") {
      while (!body_end() && in.peek().code != 0) see(in.take());  // tags before the first entity
      while (!body_end()) {
        Entity e = entity(std::string(in.take().value));
        // VERTEX records follow their POLYLINE as separate structure tags and are gathered as its
        // children. SEQEND is kept as the last child so that to_text writes the sequence out
        // complete.
        if (e.dxftype() == "POLYLINE")
          while (!body_end() && (in.peek().value == "VERTEX" || in.peek().value == "SEQEND")) {
            std::string sub(in.take().value);
            e.add_child(entity(sub));
            if (sub == "SEQEND") break;
          }
        sec.entities.push_back(std::move(e));
      }
      sec.entities.shrink_to_fit();
    } else {
      while (!body_end()) {
        see(in.peek());
        TagView b = in.take();
        sec.tags.push_back(b.code, b.value);
      }
      sec.tags.shrink_to_fit();
    }
    in.take();  // ENDSEC
    sections_.push_back(std::move(sec));
  }
  // The section is added when absent because add_lwpolyline uses it without testing for null.
  if (!section("ENTITIES")) sections_.push_back(Section{"ENTITIES", {}, {}});
  // The stored seed can only raise the counter: a seed lower than a handle already seen must not
  // cause duplicates.
  if (auto seed = header_var("$HANDSEED"); seed && !seed->empty())
    next_handle_ = std::max(next_handle_, parse_handle((*seed)[0].value));
  // the model space block record, owner of new entities
  if (const Section* tables = section("TABLES")) {
    const TagList& tt = tables->tags;
    for (size_t k = 0; k + 1 < tt.size(); ++k) {
      if (tt[k].code == 0 && tt[k].value == "BLOCK_RECORD") {
        // Handle and name are both collected before the comparison, so their order inside the
        // record does not matter. Without a matching record, model_space_record_ keeps its initial
        // value.
        std::string handle, name;
        for (size_t m = k + 1; m < tt.size() && tt[m].code != 0; ++m) {
          if (tt[m].code == 5) handle = tt[m].value;
          if (tt[m].code == 2) name = tt[m].value;
        }
        if (upper_ascii(name) == "*MODEL_SPACE") model_space_record_ = handle;
      }
    }
  }
}

Document Document::read_text(std::string_view text, const cancel::Token& stop) {
  Document doc;
  doc.parse_sections(text, stop);
  return doc;
}

Document Document::readfile(const std::string& path, const cancel::Token& stop) {
  std::string data;  // read once, at its size
  try {
    data = regular_file::read(path);
  } catch (const std::filesystem::filesystem_error&) {
    throw DXFError("cannot open file '" + path + "'");
  }
  if (data.find_first_not_of(" \t\r\n") == std::string::npos) throw DXFError("file '" + path + "' is empty");
  // data is freed on return, which is fine because parsing copied the values into the document's
  // own lists.
  return read_text(data, stop);
}

Document Document::new_r2010() {
  Document doc = read_text(template_r2010_text());
  // Only drawings made here get a plot style, and add_layer writes tag 390 only when there is one.
  doc.plot_style_ = kPlotStylePlaceholder;
  return doc;
}

const Document::Section* Document::section(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

Document::Section* Document::section(std::string_view name) {
  for (auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// The pointers lead into the ENTITIES vector, so adding an entity may leave them dangling. Collect
// them again after add_lwpolyline.
std::vector<Entity*> Document::modelspace() {
  std::vector<Entity*> out;
  if (Section* s = section("ENTITIES"))
    for (auto& e : s->entities)
      if (!e.in_paperspace()) out.push_back(&e);
  return out;
}

std::vector<const Entity*> Document::modelspace() const {
  std::vector<const Entity*> out;
  if (const Section* s = section("ENTITIES"))
    for (const auto& e : s->entities)
      if (!e.in_paperspace()) out.push_back(&e);
  return out;
}

// A variable is a 9 tag with its name followed by value tags up to the next 9. For 9 $INSUNITS, 70
// 4 the result is the one tag {70, "4"}; a missing variable gives nullopt, and one without values
// an empty list.
std::optional<Tags> Document::header_var(std::string_view name) const {
  const Section* h = section("HEADER");
  if (!h) return std::nullopt;
  const TagList& t = h->tags;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].code == 9 && t[i].value == name) {
      Tags out;
      for (size_t j = i + 1; j < t.size() && t[j].code != 9; ++j) out.push_back({t[j].code, std::string(t[j].value)});
      return out;
    }
  }
  return std::nullopt;
}

int Document::header_int(std::string_view name, int def) const {
  auto v = header_var(name);
  if (!v || v->empty()) return def;
  return to_int(to_num((*v)[0].value, def), def);
}

void Document::set_header_int(std::string_view name, int code, int value) {
  Section* h = section("HEADER");
  if (!h) {
    // Inserting at the front moves the other sections, so Section pointers obtained earlier are no
    // longer valid.
    sections_.insert(sections_.begin(), Section{"HEADER", {}, {}});
    h = &sections_.front();
  }
  TagList& t = h->tags;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].code == 9 && t[i].value == name) {
      size_t j = i + 1;
      while (j < t.size() && t[j].code != 9) ++j;
      // All the old value tags go, so a variable that held several ends up with exactly one.
      t.replace(i + 1, j, {Tag{code, std::to_string(value)}});
      return;
    }
  }
  t.push_back(9, name);
  t.push_back(code, std::to_string(value));
}

// Returns the current number in hexadecimal and then advances: 31 gives "1F" and leaves 32. The
// test beforehand keeps the counter from overflowing.
std::string Document::new_handle() {
  if (next_handle_ >= kMaxHandle) throw DXFError("no free handle left in the drawing");
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lX", next_handle_++);
  return buf;
}

// Compares without regard to ASCII case, so "Walls" and "WALLS" are the same layer and add_layer
// refuses the second.
bool Document::has_layer(std::string_view name) const {
  const Section* tables = section("TABLES");
  if (!tables) return false;
  std::string want = upper_ascii(name);
  const TagList& t = tables->tags;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].code == 0 && t[i].value == "LAYER")
      for (size_t j = i + 1; j < t.size() && t[j].code != 0; ++j)
        if (t[j].code == 2 && upper_ascii(t[j].value) == want) return true;
  return false;
}

void Document::add_layer(std::string_view name) {
  if (!valid_table_name(name)) throw DXFError("invalid layer name '" + std::string(name) + "'");
  if (has_layer(name)) throw DXFError("layer '" + std::string(name) + "' already exists");
  Section* tables = section("TABLES");
  if (!tables) throw DXFError("drawing has no TABLES section");
  TagList& t = tables->tags;
  // the LAYER table: "0 TABLE / 2 LAYER" ... "0 ENDTAB"
  size_t start = t.size();
  for (size_t i = 0; i + 1 < t.size(); ++i)
    if (t[i].code == 0 && t[i].value == "TABLE" && t[i + 1].code == 2 && t[i + 1].value == "LAYER") {
      start = i;
      break;
    }
  if (start == t.size()) throw DXFError("drawing has no LAYER table");
  // the table's own tags run up to its first entry
  std::string table_handle;
  // Skips the "0 TABLE" and "2 LAYER" tags. The tags up to the next 0 describe the table itself;
  // its handle becomes the new entry's owner and its 70 tag holds the entry count.
  size_t end = start + 2;
  long count_pos = -1;
  for (; end < t.size() && t[end].code != 0; ++end) {
    if (t[end].code == 5) table_handle = t[end].value;
    if (t[end].code == 70) count_pos = static_cast<long>(end);
  }
  while (end < t.size() && !(t[end].code == 0 && t[end].value == "ENDTAB")) ++end;
  // set_value keeps the number of tags, so end still points at ENDTAB afterwards. The sum is done
  // in long long because a stored count may already be INT_MAX.
  if (count_pos >= 0)
    t.set_value(static_cast<size_t>(count_pos),
                std::to_string(static_cast<long long>(to_int(to_num(t[count_pos].value, 0), 0)) + 1));
  Tags entry = {{0, "LAYER"},
                {5, new_handle()},
                {330, table_handle},
                {100, "AcDbSymbolTableRecord"},
                {100, "AcDbLayerTableRecord"},
                {2, std::string(name)},
                {70, "0"},
                {62, "7"},
                {6, "Continuous"},
                {370, "-3"}};
  if (!plot_style_.empty()) entry.push_back({390, plot_style_});
  // Equal bounds insert the entry just before ENDTAB, after the existing layers.
  t.replace(end, end, entry);
  fix_handseed();
}

// Writes an open polyline of x and y only; z is dropped. Group 90 must equal the number of 10/20
// pairs that follow, so it is taken from the same vector.
void Document::add_lwpolyline(const std::vector<Vec3>& vertices, std::string_view layer) {
  if (!valid_table_name(layer)) throw DXFError("invalid layer name '" + std::string(layer) + "'");
  Tags tags = {{5, new_handle()},
               {330, model_space_record_},
               {100, "AcDbEntity"},
               {8, std::string(layer)},
               {100, "AcDbPolyline"},
               {90, std::to_string(vertices.size())},
               {70, "0"}};
  for (const auto& v : vertices) {
    tags.push_back({10, num(v.x)});
    tags.push_back({20, num(v.y)});
  }
  section("ENTITIES")->entities.emplace_back("LWPOLYLINE", std::move(tags));
  fix_handseed();
}

void Document::render_lwpolylines(const std::vector<Path>& paths, double distance,
                                  std::string_view layer) {
  for (const auto& p : paths) {
    // An empty path adds no entity and uses up no handle.
    if (p.size() == 0) continue;
    add_lwpolyline(p.flattening(distance, 4), layer);
  }
}

// Must follow every new_handle so that the saved seed stays above all handles given out. Without a
// HEADER or a $HANDSEED variable nothing is written; parsing finds the next handle from the
// entities anyway.
void Document::fix_handseed() {
  Section* h = section("HEADER");
  if (!h) return;
  for (size_t i = 0; i + 1 < h->tags.size(); ++i)
    if (h->tags[i].code == 9 && h->tags[i].value == "$HANDSEED") {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%lX", next_handle_);
      h->tags.set_value(i + 1, buf);
      return;
    }
}

std::string Document::to_text() const {
  std::string out;
  for (const auto& s : sections_) {
    write_tag(out, 0, "SECTION");
    write_tag(out, 2, s.name);
    if (s.name == "ENTITIES") {
      for (const auto& e : s.entities) {
        write_tag(out, 0, e.dxftype());
        write_tags(out, e.tags());
        // Children come straight after their parent's tags, the order in which parse_sections
        // gathers them again.
        for (const auto& c : e.children()) {
          write_tag(out, 0, c.dxftype());
          write_tags(out, c.tags());
        }
      }
    } else {
      write_tags(out, s.tags);
    }
    write_tag(out, 0, "ENDSEC");
  }
  write_tag(out, 0, "EOF");
  return out;
}

// Replaces whatever the file held. Binary mode writes the line ends just as to_text produced them.
void Document::saveas(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw DXFError("cannot write file '" + path + "'");
  std::string text = to_text();
  out.write(text.data(), static_cast<long>(text.size()));
  if (!out) throw DXFError("cannot write file '" + path + "'");
}

}  // namespace dxf
