// Entity transformation: geometry tags rewritten through the object coordinate systems of
// the old and the new extrusion; everything else untouched.
#include "platform/dxf/transform.h"

#include <cmath>
#include <cstdlib>

#include "common/pyvalue.h"

namespace dxf {

namespace {

constexpr double kTwoPi = 2 * M_PI;

// Falls back to def only when no number can be read at the start of the string; text after a
// leading number is ignored.
double num(const std::string& s, double def) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() ? def : v;
}

std::string text(double v) { return pyvalue::repr_float(v); }

// Applies only the upper three rows of the matrix and leaves out row 3, the translation. Axes,
// tangents and extrusions go through here, while positions go through Matrix44::transform.
Vec3 direction(const Matrix44& m, const Vec3& v) {
  return {v.x * m.get(0, 0) + v.y * m.get(1, 0) + v.z * m.get(2, 0),
          v.x * m.get(0, 1) + v.y * m.get(1, 1) + v.z * m.get(2, 1),
          v.x * m.get(0, 2) + v.y * m.get(1, 2) + v.z * m.get(2, 2)};
}

// Object coordinate system of an extrusion (the arbitrary axis algorithm).
struct Ocs {
  Vec3 ax{1, 0, 0}, ay{0, 1, 0}, az{0, 0, 1};
  bool identity = true;
  explicit Ocs(const Vec3& extrusion) {
    Vec3 n = extrusion.normalized();
    // A zero extrusion, or one within the tolerance of +z, keeps the default axes and the identity
    // flag, so coordinates pass through unrounded.
    if (n.length() == 0 || n.isclose({0, 0, 1})) return;
    identity = false;
    az = n;
    // Near the z axis the product of z and n would be almost zero and give an unstable x axis, so
    // y is used there instead. For n = (0, 0, -1) this gives ax = (-1, 0, 0) and ay = (0, 1, 0),
    // so the object point (5, 2, 0) lies at (-5, 2, 0) in the world.
    ax = (std::fabs(n.x) < 1.0 / 64 && std::fabs(n.y) < 1.0 / 64) ? Vec3{0, 1, 0}.cross(n) : Vec3{0, 0, 1}.cross(n);
    ax = ax.normalized();
    ay = n.cross(ax).normalized();
  }
  Vec3 to_wcs(const Vec3& p) const { return identity ? p : ax * p.x + ay * p.y + az * p.z; }
  // The three axes are orthonormal, so the dot products are the exact inverse of to_wcs and no
  // matrix has to be inverted.
  Vec3 from_wcs(const Vec3& w) const { return identity ? w : Vec3{w.dot(ax), w.dot(ay), w.dot(az)}; }
};

// A matrix seen from an entity's object coordinate system into the new one.
struct OcsTransform {
  // Held by reference, so the matrix must outlive this object.
  const Matrix44& m;
  // Declared before the two coordinate systems because members are initialised in declaration
  // order and new_ocs is built from new_extrusion.
  Vec3 old_extrusion, new_extrusion;
  Ocs old_ocs, new_ocs;
  OcsTransform(const Vec3& extrusion, const Matrix44& mat)
      : m(mat),
        old_extrusion(extrusion),
        new_extrusion(direction(mat, extrusion.normalized()).normalized()),
        old_ocs(extrusion),
        new_ocs(new_extrusion) {
    // Without a normal there is no plane to express the result in, and Ocs would silently take the
    // zero vector for +z.
    if (new_extrusion.length() == 0) throw DXFTypeError("the matrix flattens the entity's plane");
  }
  // Object coordinates go to the world, through the matrix, and into the new object system; dir
  // does the same without the translation.
  Vec3 point(const Vec3& p) const { return new_ocs.from_wcs(m.transform(old_ocs.to_wcs(p))); }
  Vec3 dir(const Vec3& d) const { return new_ocs.from_wcs(direction(m, old_ocs.to_wcs(d))); }
  // Maps the unit vector at this angle and measures where it lands, folded into one turn from 0.
  // Scaling x by -1 with a +z extrusion turns 0 into 180 and leaves 90 at 90.
  double angle_deg(double deg) const {
    double a = deg * M_PI / 180.0;
    Vec3 d = dir({std::cos(a), std::sin(a), 0});
    return pyvalue::floor_mod(std::atan2(d.y, d.x) * 180.0 / M_PI, 360.0);
  }
  // The in-plane mapping reverses orientation (a mirror).
  bool reversed() const {
    // The sign of the 2-D determinant of the mapped x and y axes tells whether counter-clockwise
    // became clockwise.
    Vec3 x = dir({1, 0, 0}), y = dir({0, 1, 0});
    return x.x * y.y - x.y * y.x < 0;
  }
  // Measures the x axis alone, so it stands for the whole plane only where uniform() holds.
  double length_factor() const { return dir({1, 0, 0}).length(); }
  // True when the mapped axes have equal length and stay perpendicular, both within a relative
  // 1e-9; only then does a circle remain a circle and a bulge an arc.
  bool uniform() const {
    Vec3 x = dir({1, 0, 0}), y = dir({0, 1, 0});
    double lx = x.length(), ly = y.length();
    return std::fabs(lx - ly) <= 1e-9 * std::max(lx, ly) && std::fabs(x.x * y.x + x.y * y.y) <= 1e-9 * lx * ly;
  }
  double thickness_factor() const { return direction(m, old_extrusion.normalized()).length(); }
};

// Tag edits on a copy of the entity; the copy replaces the entity only when all succeed.
struct Editor {
  // A reference to the caller's tags: each edit lands there at once. An insertion shifts later
  // tags, so positions from find must not be kept across one.
  Tags& t;

  long find(int code, size_t from = 0) const {
    for (size_t i = from; i < t.size(); ++i)
      if (t[i].code == code) return static_cast<long>(i);
    return -1;
  }
  bool has(int code) const { return find(code) >= 0; }
  double get(int code, double def) const {
    long i = find(code);
    return i < 0 ? def : num(t[size_t(i)].value, def);
  }
  // Position before which a missing tag goes: before `marker` (a subclass marker whose
  // tags come later), else at the end.
  size_t insert_pos(const char* marker, int nth = 1) const {
    if (marker) {
      int seen = 0;
      for (size_t i = 0; i < t.size(); ++i)
        if (t[i].code == 100 && t[i].value == marker && ++seen == nth) return i;
    }
    return t.size();
  }
  void set(int code, double v, const char* marker = nullptr, int nth = 1) {
    long i = find(code);
    if (i >= 0) {
      t[size_t(i)].value = text(v);
      return;
    }
    t.insert(t.begin() + static_cast<long>(insert_pos(marker, nth)), Tag{code, text(v)});
  }
  // Only when the tag exists or the value differs from the default the tag stands for.
  void set_if(int code, double v, double def, const char* marker = nullptr, int nth = 1) {
    // An absent tag that would only state its default is not added, so an unrotated text stays
    // without a 50.
    if (has(code) || v != def) set(code, v, marker, nth);
  }
  Vec3 vec(int code, const Vec3& def = {}) const {
    long i = find(code);
    if (i < 0) return def;
    Vec3 v{num(t[size_t(i)].value, 0), 0, 0};
    // The y and z are searched from the x onwards, so an equal code earlier in the entity is not
    // mistaken for part of this point.
    long j = find(code + 10, size_t(i));
    long k = find(code + 20, size_t(i));
    if (j >= 0) v.y = num(t[size_t(j)].value, 0);
    if (k >= 0) v.z = num(t[size_t(k)].value, 0);
    return v;
  }
  // x and y always; z where the entity has it or where it is not 0.
  void set_vec(int code, const Vec3& v, const char* marker = nullptr, int nth = 1) {
    long i = find(code);
    if (i < 0) {
      size_t at = insert_pos(marker, nth);
      Tags add{{code, text(v.x)}, {code + 10, text(v.y)}};
      if (v.z != 0) add.push_back({code + 20, text(v.z)});
      t.insert(t.begin() + static_cast<long>(at), add.begin(), add.end());
      return;
    }
    t[size_t(i)].value = text(v.x);
    long j = find(code + 10, size_t(i));
    if (j >= 0) {
      t[size_t(j)].value = text(v.y);
    } else {
      t.insert(t.begin() + i + 1, Tag{code + 10, text(v.y)});
      j = i + 1;
    }
    // Searched only after a missing y may have been inserted, because that insertion moves the z
    // tag by one.
    long k = find(code + 20, size_t(i));
    if (k >= 0)
      t[size_t(k)].value = text(v.z);
    else if (v.z != 0)
      t.insert(t.begin() + j + 1, Tag{code + 20, text(v.z)});
  }
  void set_extrusion(const Vec3& n, const char* marker = nullptr, int nth = 1) {
    // A missing 210 stands for (0, 0, 1), so the tag is written only when it exists or the normal
    // differs from that.
    if (has(210) || !n.isclose({0, 0, 1})) set_vec(210, n, marker, nth);
  }
  // Every (code, code+10, code+20) triple in order, e.g. the control points of a spline.
  template <class F>
  void each_vec(int code, F&& f) {
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].code != code) continue;
      Vec3 v{num(t[i].value, 0), 0, 0};
      // The y and z count only when they directly follow their x; a wider search would borrow them
      // from the next point. A triple without z stays without one.
      bool has_y = i + 1 < t.size() && t[i + 1].code == code + 10;
      bool has_z = has_y && i + 2 < t.size() && t[i + 2].code == code + 20;
      if (has_y) v.y = num(t[i + 1].value, 0);
      if (has_z) v.z = num(t[i + 2].value, 0);
      Vec3 r = f(v);
      t[i].value = text(r.x);
      if (has_y) t[i + 1].value = text(r.y);
      if (has_z) t[i + 2].value = text(r.z);
    }
  }
};

void scale_thickness(Editor& ed, const OcsTransform& o) {
  if (ed.has(39)) ed.set(39, ed.get(39, 0) * o.thickness_factor());
}

void line_or_point(Entity& e, Editor& ed, const Matrix44& m) {
  Vec3 n = e.extrusion();
  // These points are stored in world coordinates, so the matrix applies directly; the object
  // system is needed only for thickness and extrusion.
  ed.set_vec(10, m.transform(ed.vec(10)));
  if (e.dxftype() == "LINE") ed.set_vec(11, m.transform(ed.vec(11)));
  OcsTransform o(n, m);
  scale_thickness(ed, o);
  ed.set_extrusion(o.new_extrusion);
}

void circle_or_arc(Entity& e, Editor& ed, const Matrix44& m) {
  OcsTransform o(e.extrusion(), m);
  if (!o.uniform()) throw DXFTypeError("a " + e.dxftype() + " cannot follow a non-uniform scaling");
  bool arc = e.dxftype() == "ARC";
  ed.set_vec(10, o.point(ed.vec(10)));
  ed.set(40, ed.get(40, 0) * o.length_factor());
  if (arc) {
    double a0 = o.angle_deg(ed.get(50, 0)), a1 = o.angle_deg(ed.get(51, 360));
    // Arcs run counter-clockwise from 50 to 51, so a mirror exchanges the ends. With x scaled by
    // -1, an arc from 0 to 90 maps to 180 and 90 and is stored as 90 to 180.
    if (o.reversed()) std::swap(a0, a1);
    ed.set(50, a0, "AcDbArc");
    ed.set(51, a1);
  }
  scale_thickness(ed, o);
  ed.set_extrusion(o.new_extrusion, arc ? "AcDbArc" : nullptr);
}

void ellipse(Entity& e, Editor& ed, const Matrix44& m) {
  // Normalised so that the cross product below has the length of the major axis, and ratio alone
  // sets the minor one.
  Vec3 n = e.extrusion().normalized();
  Vec3 major = ed.vec(11, {1, 0, 0});
  double ratio = ed.get(40, 1);
  Vec3 minor = n.cross(major) * ratio;
  Vec3 M = direction(m, major), mi = direction(m, minor);
  double lm = M.length(), ln = mi.length();
  if (lm == 0 || ln == 0) throw DXFTypeError("the matrix collapses the ELLIPSE");
  // A shear leaves the mapped axes oblique, and they would no longer be the axes of the resulting
  // ellipse.
  if (std::fabs(M.dot(mi)) > 1e-9 * lm * ln) throw DXFTypeError("an ELLIPSE cannot follow a shear");
  double shift = 0;
  if (ln > lm) {  // the minor axis became the longer one: it is the new major axis
    Vec3 old = M;
    M = mi;
    // Major and minor turn together by a quarter, so the same point has a parameter smaller by
    // pi/2. Major (2, 0, 0) with ratio 0.5 and y scaled by 4 gives axes of 2 and 4: the new major
    // is (0, 4, 0), the new minor (-2, 0, 0), the ratio 0.5, and the old parameter pi/2 becomes 0.
    mi = old * -1.0;
    std::swap(lm, ln);
    shift = -M_PI / 2;
  }
  ed.set_vec(10, m.transform(ed.vec(10)));
  ed.set_vec(11, M);
  ed.set(40, ln / lm);
  if (shift != 0) {
    double p0 = ed.get(41, 0), p1 = ed.get(42, kTwoPi);
    // Both ends of a full ellipse would fold to the same value and leave an empty sweep, so a full
    // turn is written as 0 to 2 pi again.
    bool full = std::fabs(p1 - p0) >= kTwoPi - 1e-12;
    ed.set(41, full ? 0.0 : pyvalue::floor_mod(p0 + shift, kTwoPi));
    ed.set(42, full ? kTwoPi : pyvalue::floor_mod(p1 + shift, kTwoPi));
  }
  // the extrusion follows the axes, so the parameters keep their meaning under a mirror
  ed.set_extrusion(M.cross(mi).normalized());
}

void lwpolyline(Entity& e, Editor& ed, const Matrix44& m) {
  OcsTransform o(e.extrusion(), m);
  if (!o.uniform()) throw DXFTypeError("an LWPOLYLINE with bulges cannot follow a non-uniform scaling");
  double elevation = ed.get(38, 0);
  double new_elevation = elevation;
  bool first = true;
  bool reversed = o.reversed();
  double f = o.length_factor();
  Tags& t = ed.t;
  Tags out;  // built anew: a y added in place would move every later tag
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    Tag tag = std::move(t[i]);
    if (tag.code == 10) {
      // A vertex holds only x and y; its z is the elevation shared by the whole polyline.
      Vec3 p{num(tag.value, 0), 0, elevation};
      bool has_y = i + 1 < t.size() && t[i + 1].code == 20;
      if (has_y) p.y = num(t[++i].value, 0);
      Vec3 q = o.point(p);
      // The first vertex supplies the new elevation. The object z axis need not map onto the new
      // one, so scaling the old elevation would not be enough.
      if (first) new_elevation = q.z;
      first = false;
      out.push_back({10, text(q.x)});
      out.push_back({20, text(q.y)});
      continue;
    }
    // A bulge is a signed ratio: uniform scaling leaves it alone and a mirror flips its sign.
    // Widths are lengths and take the factor.
    if (tag.code == 42 && reversed) {
      tag.value = text(-num(tag.value, 0));
    } else if (tag.code == 40 || tag.code == 41 || tag.code == 43) {
      tag.value = text(num(tag.value, 0) * f);
    }
    out.push_back(std::move(tag));
  }
  t = std::move(out);
  // Must follow the swap of the tag list, as it edits the new one. Without vertices the elevation
  // is left as it was.
  if (!first) ed.set_if(38, new_elevation, 0.0);
  scale_thickness(ed, o);
  ed.set_extrusion(o.new_extrusion);
}

void polyline(Entity& e, Editor& ed, const Matrix44& m, std::vector<Entity>& vertices) {
  int flags = e.get_int(70, 0);
  // A 3-D polyline (8), a mesh (16) or a polyface mesh (64) has its vertices in world coordinates;
  // otherwise they lie in the object system at one elevation.
  bool planar = !(flags & (8 | 16 | 64));
  if (!planar) {
    for (auto& v : vertices) {
      if (v.dxftype() != "VERTEX") continue;
      int vf = v.get_int(70, 0);
      if ((vf & 128) && !(vf & 64)) continue;  // a polyface face record: indices, no place
      Tags vt = v.tags().to_tags();
      Editor ve{vt};
      ve.set_vec(10, m.transform(ve.vec(10)));
      v.set_tags(vt);
    }
    return;
  }
  OcsTransform o(e.extrusion(), m);
  if (!o.uniform()) throw DXFTypeError("a POLYLINE with bulges cannot follow a non-uniform scaling");
  double elevation = ed.vec(10).z;
  bool reversed = o.reversed();
  double f = o.length_factor();
  // Mapped from the plane's origin so that a polyline without vertices still gets an elevation;
  // with vertices, the last one sets it.
  double new_elevation = o.point({0, 0, elevation}).z;
  for (auto& v : vertices) {
    if (v.dxftype() != "VERTEX") continue;
    Tags vt = v.tags().to_tags();
    Editor ve{vt};
    Vec3 p = ve.vec(10);
    p.z = elevation;
    Vec3 q = o.point(p);
    new_elevation = q.z;
    // Passing 0 for a vertex without a z tag keeps set_vec from adding one.
    ve.set_vec(10, {q.x, q.y, ve.has(30) ? q.z : 0.0});
    if (reversed && ve.has(42)) ve.set(42, -ve.get(42, 0));
    for (int code : {40, 41})
      if (ve.has(code)) ve.set(code, ve.get(code, 0) * f);
    v.set_tags(vt);
  }
  Vec3 own = ed.vec(10);
  ed.set_vec(10, {own.x, own.y, new_elevation});
  for (int code : {40, 41})
    if (ed.has(code)) ed.set(code, ed.get(code, 0) * f);
  scale_thickness(ed, o);
  ed.set_extrusion(o.new_extrusion);
}

void spline(Editor& ed, const Matrix44& m) {
  // An affine map of the control points maps the curve itself, so knots and weights stay as they
  // are. Tangents are directions and leave out the translation.
  ed.each_vec(10, [&](const Vec3& p) { return m.transform(p); });
  ed.each_vec(11, [&](const Vec3& p) { return m.transform(p); });
  for (int code : {12, 13})
    if (ed.has(code)) ed.set_vec(code, direction(m, ed.vec(code)));
  if (ed.has(210)) ed.set_vec(210, direction(m, ed.vec(210)).normalized());
}

void text_entity(Entity& e, Editor& ed, const Matrix44& m) {
  OcsTransform o(e.extrusion(), m);
  ed.set_vec(10, o.point(ed.vec(10)));
  if (ed.has(11)) ed.set_vec(11, o.point(ed.vec(11)));
  double r = ed.get(50, 0) * M_PI / 180.0;
  // The stretch is measured along the text's own baseline and across it, not along the plane's
  // axes. Unrotated text with x scaled by 2 gives xs = 2 and ys = 1: the height stays and a width
  // factor of 1 becomes 2.
  double xs = o.dir({std::cos(r), std::sin(r), 0}).length();
  double ys = o.dir({-std::sin(r), std::cos(r), 0}).length();
  if (xs == 0 || ys == 0) throw DXFTypeError("the matrix collapses the TEXT");
  ed.set_if(50, o.angle_deg(ed.get(50, 0)), 0.0, "AcDbText", 2);
  ed.set(40, ed.get(40, 1) * ys);
  if (ed.has(41) || xs != ys) ed.set(41, ed.get(41, 1) * xs / ys, "AcDbText", 2);
  scale_thickness(ed, o);
  ed.set_extrusion(o.new_extrusion, "AcDbText", 2);
}

void mtext(Entity& e, Editor& ed, const Matrix44& m) {
  Vec3 n = e.extrusion();
  OcsTransform o(n, m);
  ed.set_vec(10, m.transform(ed.vec(10)));
  // A direction vector in 11 is in world coordinates and carries the rotation; the angle in 50 is
  // updated only when there is none.
  if (ed.has(11)) {
    ed.set_vec(11, direction(m, ed.vec(11)));
  } else {
    ed.set_if(50, o.angle_deg(ed.get(50, 0)), 0.0);
  }
  double f = o.length_factor();
  if (ed.has(40)) ed.set(40, ed.get(40, 0) * f);
  if (ed.has(41)) ed.set(41, ed.get(41, 0) * f);
  ed.set_extrusion(o.new_extrusion);
}

void insert(Entity& e, Editor& ed, const Matrix44& m) {
  OcsTransform o(e.extrusion(), m);
  double sx = ed.get(41, 1), sy = ed.get(42, 1), sz = ed.get(43, 1);
  double r = ed.get(50, 0) * M_PI / 180.0;
  // The block's scaled and rotated axes are mapped as vectors, and rotation and scales are then
  // read back from the results.
  Vec3 X = o.dir(Vec3{std::cos(r), std::sin(r), 0} * sx);
  Vec3 Y = o.dir(Vec3{-std::sin(r), std::cos(r), 0} * sy);
  double lx = X.length(), ly = Y.length();
  if (lx == 0 || ly == 0) throw DXFTypeError("the matrix collapses the INSERT");
  if (std::fabs(X.x * Y.x + X.y * Y.y) > 1e-9 * lx * ly) throw DXFTypeError("an INSERT cannot follow a shear");
  double r2 = std::atan2(X.y, X.x);
  // The x scale is a length and so positive, which leaves a mirror to show in the sign of the y
  // scale. With x scaled by -1 on a plain insert, X = (-1, 0) gives a rotation of 180 and Y = (0,
  // 1) gives sy2 = -1.
  double sy2 = Y.x * -std::sin(r2) + Y.y * std::cos(r2);
  ed.set_vec(10, o.point(ed.vec(10)));
  ed.set_if(41, lx, 1.0);
  ed.set_if(42, sy2, 1.0);
  ed.set_if(43, sz * o.thickness_factor(), 1.0);
  ed.set_if(50, pyvalue::floor_mod(r2 * 180.0 / M_PI, 360.0), 0.0);
  for (int code : {44, 45})
    if (ed.has(code)) ed.set(code, ed.get(code, 0) * o.length_factor());
  ed.set_extrusion(o.new_extrusion);
}

}  // namespace

// All edits go to a copy of the entity and a separate tag list, including the children of a
// POLYLINE. The tags are put back and the copy moved over the original only after the handler
// returns, so a throw from any handler leaves e unchanged.
void transform_entity(Entity& e, const Matrix44& m) {
  const std::string type = e.dxftype();
  Entity copy = e;
  Tags tags = copy.tags().to_tags();
  Editor ed{tags};
  if (type == "LINE" || type == "POINT") line_or_point(copy, ed, m);
  else if (type == "CIRCLE" || type == "ARC") circle_or_arc(copy, ed, m);
  else if (type == "ELLIPSE") ellipse(copy, ed, m);
  else if (type == "LWPOLYLINE") lwpolyline(copy, ed, m);
  else if (type == "POLYLINE") polyline(copy, ed, m, copy.children());
  else if (type == "SPLINE") spline(ed, m);
  else if (type == "TEXT") text_entity(copy, ed, m);
  else if (type == "MTEXT") mtext(copy, ed, m);
  else if (type == "INSERT") insert(copy, ed, m);
  else throw DXFTypeError("cannot transform entity type " + type);
  copy.set_tags(tags);
  e = std::move(copy);
}

}  // namespace dxf
