// SVG transform lists, path data, elliptical arcs, point lists and basic shapes as paths.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "platform/files/regular_file.h"

namespace dxf_processor {

namespace {

constexpr const char* kNumber = R"([-+]?(?:[0-9]*\.[0-9]+|[0-9]+)(?:[eE][-+]?[0-9]+)?)";

const re::Regex& number_re() {
  static const re::Regex r(kNumber);
  return r;
}

// Decimal conversion; out-of-range values become infinities of their sign.
double to_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

std::vector<double> numbers_in(std::string_view s) {
  std::vector<double> out;
  for (const auto& m : number_re().finditer(s)) out.push_back(to_double(m.group()));
  return out;
}

bool all_finite(const Matrix44& m) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (!std::isfinite(m.get(i, j))) return false;
  return true;
}

std::optional<std::string> read_text_file(const std::string& path) {
  regular_file::Stream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return pyvalue::decode_utf8_replace(ss.str());
}

}  // namespace

// ---------------------------------------------------------------- transform lists

std::optional<Matrix44> DXFProcessor::_parse_svg_transform(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  static const re::Regex item_re(R"((\w+)\(([^)]+)\))");
  std::vector<Matrix44> items;
  for (const auto& m : item_re.finditer(*s)) {
    std::string name = m.group(1);
    std::vector<double> v = numbers_in(m.group(2));
    if (name == "translate") {
      items.push_back(Matrix44::translate(v.size() > 0 ? v[0] : 0.0, v.size() > 1 ? v[1] : 0.0, 0));
    } else if (name == "rotate") {
      double a = v.empty() ? 0.0 : v[0];
      Matrix44 r = Matrix44::z_rotate(a * M_PI / 180.0);
      if (v.size() >= 3)
        r = Matrix44::translate(-v[1], -v[2], 0) * r * Matrix44::translate(v[1], v[2], 0);
      items.push_back(r);
    } else if (name == "scale") {
      double sx = v.empty() ? 1.0 : v[0];
      double sy = v.size() > 1 ? v[1] : sx;
      items.push_back(Matrix44::scale(sx, sy, 1));
    } else if (name == "matrix") {
      if (v.size() < 6) continue;
      Matrix44 t;
      t.set(0, 0, v[0]);
      t.set(0, 1, v[1]);
      t.set(1, 0, v[2]);
      t.set(1, 1, v[3]);
      t.set(3, 0, v[4]);
      t.set(3, 1, v[5]);
      items.push_back(t);
    } else if (name == "skewX" || name == "skewY") {
      if (v.empty()) continue;
      Matrix44 t;
      double k = std::tan(v[0] * M_PI / 180.0);
      if (name == "skewX")
        t.set(1, 0, k);
      else
        t.set(0, 1, k);
      items.push_back(t);
    }
  }
  if (items.empty()) return std::nullopt;
  Matrix44 m;
  for (auto it = items.rbegin(); it != items.rend(); ++it) m = m * *it;
  // A used value that does not fit a double makes the whole attribute unusable; the
  // element is then drawn without it rather than failing the document.
  if (!all_finite(m)) return std::nullopt;
  return m;
}

// ---------------------------------------------------------------- elliptical arcs

double DXFProcessor::ang(double ux, double uy, double vx, double vy) {
  double dot = ux * vx + uy * vy;
  double nu = std::hypot(ux, uy), nv = std::hypot(vx, vy);
  if (nu == 0.0 || nv == 0.0) return 0.0;
  // atan2 of |cross| and dot is the arc cosine of the clamped cosine, without its loss of
  // precision for nearly parallel vectors (tiny arcs would otherwise sweep nothing).
  double cross = ux * vy - uy * vx;
  double a = std::atan2(std::fabs(cross), dot);
  if (cross < 0) a = -a;
  return a;
}

namespace {

// An endpoint arc in its centre form: the point at parameter t is
// (c*rx*cos t - s*ry*sin t + cx, s*rx*cos t + c*ry*sin t + cy), t from th1 over dth.
struct ArcCentre {
  double cx, cy, rx, ry, c, s, th1, dth;
  Pt at(double t) const {
    return {c * rx * std::cos(t) - s * ry * std::sin(t) + cx, s * rx * std::cos(t) + c * ry * std::sin(t) + cy};
  }
};

// Radii too small for the chord are scaled up; nullopt for an arc drawn as a line (the same
// point at both ends, a zero radius).
std::optional<ArcCentre> arc_centre(double x0, double y0, double rx, double ry, double phi_deg, int fa, int fs,
                                    double x1, double y1) {
  if ((std::fabs(x0 - x1) < 1e-9 && std::fabs(y0 - y1) < 1e-9) || rx == 0.0 || ry == 0.0) return std::nullopt;
  double phi = pyvalue::floor_mod(phi_deg, 360.0) * M_PI / 180.0;
  double c = std::cos(phi), s = std::sin(phi);
  double dx2 = (x0 - x1) / 2.0, dy2 = (y0 - y1) / 2.0;
  double x1p = c * dx2 + s * dy2;
  double y1p = -s * dx2 + c * dy2;
  // Normalised half chord: lam = (x1p/rx)^2 + (y1p/ry)^2. Working with the ratios keeps
  // the centre on the arc for tiny chords, where the products of squares lose all weight.
  double ax = x1p / rx, ay = y1p / ry;
  double lam = ax * ax + ay * ay;
  if (lam > 1.0) {
    double k = std::sqrt(lam);
    rx *= k;
    ry *= k;
    ax /= k;
    ay /= k;
    lam = ax * ax + ay * ay;
  }
  if (!(lam > 0.0)) return std::nullopt;
  double sign = fa == fs ? -1.0 : 1.0;
  double coef = sign * std::sqrt(std::max(0.0, (1.0 - lam) / lam));
  double cxp = coef * rx * y1p / ry;
  double cyp = -coef * ry * x1p / rx;
  double cx = c * cxp - s * cyp + (x0 + x1) / 2.0;
  double cy = s * cxp + c * cyp + (y0 + y1) / 2.0;
  double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
  double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
  double th1 = DXFProcessor::ang(1.0, 0.0, ux, uy);
  double dth = DXFProcessor::ang(ux, uy, vx, vy);
  if (fs == 0 && dth > 0)
    dth -= 2 * M_PI;
  else if (fs == 1 && dth < 0)
    dth += 2 * M_PI;
  return ArcCentre{cx, cy, rx, ry, c, s, th1, dth};
}

// A cubic of at most this angle stays within 7e-8 of its radius on the unit circle, so
// within 7e-8 of the ellipse's major radius after any affine transform: far under any
// cutting tolerance for parts of metres.
constexpr double kCubicArcStep = M_PI / 8;

}  // namespace

std::vector<Pt> DXFProcessor::_arc_pts(double x0, double y0, double rx, double ry,
                                       double phi_deg, int fa, int fs, double x1, double y1,
                                       int n) {
  const std::optional<ArcCentre> a = arc_centre(x0, y0, rx, ry, phi_deg, fa, fs, x1, y1);
  if (!a) return {{x0, y0}, {x1, y1}};
  double steps = std::trunc(std::fabs(a->dth) / (2 * M_PI) * n);
  int segs = std::isfinite(steps) ? std::max(2, static_cast<int>(steps) + 2) : 2;
  std::vector<Pt> out;
  out.reserve(static_cast<size_t>(segs) + 1);
  for (int i = 0; i <= segs; ++i) out.push_back(a->at(a->th1 + a->dth * (static_cast<double>(i) / segs)));
  return out;
}

std::vector<ArcCubic> DXFProcessor::_arc_cubics(double x0, double y0, double rx, double ry, double phi_deg, int fa,
                                                int fs, double x1, double y1) {
  const std::optional<ArcCentre> a = arc_centre(x0, y0, rx, ry, phi_deg, fa, fs, x1, y1);
  if (!a || !std::isfinite(a->dth) || !std::isfinite(a->th1)) return {};
  const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(a->dth) / kCubicArcStep)));
  const double step = a->dth / n;
  // Control points along the tangents, 4/3 tan(step/4) of the radius from each end.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  auto tangent = [&](double t) {
    return Pt{-a->c * a->rx * std::sin(t) - a->s * a->ry * std::cos(t),
              -a->s * a->rx * std::sin(t) + a->c * a->ry * std::cos(t)};
  };
  std::vector<ArcCubic> out;
  out.reserve(static_cast<size_t>(n));
  Pt from = {x0, y0};
  for (int i = 0; i < n; ++i) {
    const double t0 = a->th1 + step * i, t1 = i + 1 == n ? a->th1 + a->dth : t0 + step;
    const Pt to = i + 1 == n ? Pt{x1, y1} : a->at(t1);
    const Pt d0 = tangent(t0), d1 = tangent(t1);
    out.push_back({{from.first + k * d0.first, from.second + k * d0.second},
                   {to.first - k * d1.first, to.second - k * d1.second},
                   to});
    from = to;
  }
  return out;
}

namespace {

// An arc from the end of `p` as cubics; a line where the arc is drawn as one.
void append_arc_cubics(PartPath& p, double rx, double ry, double phi_deg, int fa, int fs, double x1, double y1) {
  const dxf::Vec3 from = p.end();
  const std::vector<ArcCubic> cubics = DXFProcessor::_arc_cubics(from.x, from.y, rx, ry, phi_deg, fa, fs, x1, y1);
  if (cubics.empty()) p.line_to({x1, y1, 0});
  for (const ArcCubic& q : cubics)
    p.curve4_to({q.end.first, q.end.second, 0}, {q.c1.first, q.c1.second, 0}, {q.c2.first, q.c2.second, 0});
}

}  // namespace

// ---------------------------------------------------------------- path data

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The next token of path data from `at` on, as the matches of
// ([MmLlCcZzHhVvSsQqTtAa])|([-+]?(?:\d*\.\d+|\d+)(?:[eE][-+]?\d+)?) come left to right:
// a command letter in `cmd`, or a number's text in `num`; what lies between is skipped.
// False at the end of the text. One token at a time, so the tokens of a long path never
// all live at once.
bool next_path_token(std::string_view d, std::size_t& at, char& cmd, std::string_view& num) {
  static constexpr std::string_view kCommands = "MmLlCcZzHhVvSsQqTtAa";
  for (; at < d.size(); ++at) {
    const char c = d[at];
    if (kCommands.find(c) != std::string_view::npos) {
      cmd = c;
      num = {};
      ++at;
      return true;
    }
    std::size_t j = at + (c == '-' || c == '+' ? 1 : 0);
    std::size_t k = j;
    while (k < d.size() && is_digit(d[k])) ++k;
    std::size_t end;
    if (k + 1 < d.size() && d[k] == '.' && is_digit(d[k + 1])) {
      end = k + 2;
      while (end < d.size() && is_digit(d[end])) ++end;
    } else if (k > j) {
      end = k;
    } else {
      continue;
    }
    if (end < d.size() && (d[end] == 'e' || d[end] == 'E')) {
      std::size_t e = end + 1;
      if (e < d.size() && (d[e] == '-' || d[e] == '+')) ++e;
      if (e < d.size() && is_digit(d[e])) {
        while (e < d.size() && is_digit(d[e])) ++e;
        end = e;
      }
    }
    cmd = 0;
    num = d.substr(at, end - at);
    at = end;
    return true;
  }
  return false;
}

}  // namespace

std::vector<PartPath> DXFProcessor::_parse_svg_path_d(std::string_view d, ArcForm arcs, std::size_t max_segments) {
  enum class Ctrl { None, Cubic, Quad };
  std::vector<PartPath> subpaths;
  PartPath p;
  char curr = 0;
  std::vector<double> coords;
  Ctrl last_kind = Ctrl::None;
  dxf::Vec3 last_ctrl;

  auto cur_end = [&] { return p.end(); };
  std::size_t kept = 0;  // segments of the paths handed over
  auto flush = [&] {
    kept += p.size();
    if (p.size() > 0) subpaths.push_back(std::move(p));
    p = PartPath();
  };
  auto need = [](char up) -> size_t {
    switch (up) {
      case 'M': case 'L': case 'T': return 2;
      case 'H': case 'V': return 1;
      case 'C': return 6;
      case 'S': case 'Q': return 4;
      case 'A': return 7;
      default: return 0;
    }
  };
  auto flag_of = [](double v) {
    if (!std::isfinite(v)) throw ValueError("cannot convert float infinity to integer");
    return std::trunc(v) != 0.0 ? 1 : 0;
  };

  // Segments are counted as they are added, so a path past the cap is refused before it
  // is built whole.
  auto count = [&] {
    if (kept + p.size() > max_segments)
      throw dxf::TooManyPoints("Path too complex: it holds more than " + std::to_string(max_segments) + " segments");
  };
  // The pending numbers are coords[head...]; a group takes its numbers from the front.
  std::size_t head = 0;
  auto pending = [&] { return coords.size() - head; };
  // At most one group for each number that came.
  auto group = [&] {
    if (!curr || curr == 'Z' || curr == 'z') return;
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(curr)));
    bool rel = curr != up;
    size_t k = need(up);
    if (k == 0 || pending() < k) return;
    const double* g = coords.data() + head;
    head += k;
    dxf::Vec3 base = cur_end();
    auto pt = [&](size_t i) {
      return rel ? dxf::Vec3{base.x + g[i], base.y + g[i + 1], 0} : dxf::Vec3{g[i], g[i + 1], 0};
    };
    switch (up) {
      case 'M': {
        dxf::Vec3 target = pt(0);
        flush();
        p.move_to(target);
        curr = rel ? 'l' : 'L';
        last_kind = Ctrl::None;
        break;
      }
      case 'L':
        p.line_to(pt(0));
        last_kind = Ctrl::None;
        break;
      case 'H':
        p.line_to({rel ? base.x + g[0] : g[0], base.y, 0});
        last_kind = Ctrl::None;
        break;
      case 'V':
        p.line_to({base.x, rel ? base.y + g[0] : g[0], 0});
        last_kind = Ctrl::None;
        break;
      case 'C': {
        dxf::Vec3 c2 = pt(2);
        p.curve4_to(pt(4), pt(0), c2);
        last_ctrl = c2;
        last_kind = Ctrl::Cubic;
        break;
      }
      case 'S': {
        dxf::Vec3 c1 = last_kind == Ctrl::Cubic ? base * 2.0 - last_ctrl : base;
        dxf::Vec3 c2 = pt(0);
        p.curve4_to(pt(2), c1, c2);
        last_ctrl = c2;
        last_kind = Ctrl::Cubic;
        break;
      }
      case 'Q': {
        dxf::Vec3 c = pt(0);
        p.curve3_to(pt(2), c);
        last_ctrl = c;
        last_kind = Ctrl::Quad;
        break;
      }
      case 'T': {
        dxf::Vec3 c = last_kind == Ctrl::Quad ? base * 2.0 - last_ctrl : base;
        p.curve3_to(pt(0), c);
        last_ctrl = c;
        last_kind = Ctrl::Quad;
        break;
      }
      case 'A': {
        int fa = flag_of(g[3]), fs = flag_of(g[4]);
        dxf::Vec3 e = pt(5);
        if (arcs == ArcForm::Cubics) {
          append_arc_cubics(p, std::fabs(g[0]), std::fabs(g[1]), g[2], fa, fs, e.x, e.y);
          last_kind = Ctrl::None;
          break;
        }
        auto pts = _arc_pts(base.x, base.y, std::fabs(g[0]), std::fabs(g[1]), g[2], fa, fs, e.x, e.y);
        for (size_t i = 1; i < pts.size(); ++i) p.line_to({pts[i].first, pts[i].second, 0});
        last_kind = Ctrl::None;
        break;
      }
    }
    count();
    if (head == coords.size()) {
      coords.clear();
      head = 0;
    } else if (head > 4096 && head > coords.size() / 2) {
      coords.erase(coords.begin(), coords.begin() + static_cast<long>(head));
      head = 0;
    }
  };

  std::size_t at = 0;
  char cmd = 0;
  std::string_view num;
  while (next_path_token(d, at, cmd, num)) {
    if (cmd) {
      curr = cmd;
      if (curr == 'Z' || curr == 'z') {
        p.close();
        count();
        last_kind = Ctrl::None;
      }
      continue;
    }
    // Arc flags are single characters in the grammar: "0110" after the rotation is the
    // two flags 0 and 1 followed by the number 10.
    while ((curr == 'A' || curr == 'a') && (pending() % 7 == 3 || pending() % 7 == 4) && num.size() > 1 &&
           (num[0] == '0' || num[0] == '1') && is_digit(num[1])) {
      coords.push_back(num[0] - '0');
      num.remove_prefix(1);  // the rest of the digits is the next number
      group();
    }
    coords.push_back(to_double(std::string(num)));
    group();
  }
  flush();
  return subpaths;
}

// ---------------------------------------------------------------- point lists

std::vector<Pt> DXFProcessor::_pts(std::string_view s) {
  std::vector<double> v = numbers_in(s);
  std::vector<Pt> out;
  for (size_t i = 0; i + 1 < v.size(); i += 2) out.emplace_back(v[i], v[i + 1]);
  return out;
}

void DXFProcessor::_append_point(std::vector<Pt>& points, double px, double py) {
  if (!points.empty() && std::fabs(points.back().first - px) <= 1e-09 &&
      std::fabs(points.back().second - py) <= 1e-09)
    return;
  points.emplace_back(px, py);
}

// ---------------------------------------------------------------- SVG files by text scan

std::vector<PartPath> DXFProcessor::_extract_paths_from_svg_file(const std::string& file_path) {
  std::vector<PartPath> result;
  std::optional<std::string> text;
  try {
    text = read_text_file(file_path);
  } catch (...) {
    text.reset();
  }
  if (!text) return result;

  static const re::Regex path_re(R"(<path\b([^>]*?)/?>)", re::IGNORECASE);
  static const re::Regex d_re(R"(\bd=["']([^"']+)["'])");
  static const re::Regex tf_re(R"(\btransform=["']([^"']+)["'])");
  static const re::Regex pts_re(R"(\bpoints=["']([^"']+)["'])");

  for (const auto& m : path_re.finditer(*text)) {
    std::string attrs = m.group(1);
    auto dm = d_re.search(attrs);
    if (!dm) continue;
    auto tm = tf_re.search(attrs);
    std::optional<Matrix44> mat = _parse_svg_transform(tm ? std::optional(tm->group(1)) : std::nullopt);
    try {
      for (auto& sp : _parse_svg_path_d(dm->group(1)))
        result.push_back(mat ? sp.transform(*mat) : std::move(sp));
    } catch (const std::exception&) {
      // this element is abandoned; the scan goes on
    }
  }
  for (const char* name : {"polygon", "polyline"}) {
    re::Regex tag_re(std::string("<") + name + R"(\b([^>]*?)/?>)", re::IGNORECASE);
    bool closed = std::string_view(name) == "polygon";
    for (const auto& m : tag_re.finditer(*text)) {
      std::string attrs = m.group(1);  // matches keep views into their subject
      auto pm = pts_re.search(attrs);
      if (!pm) continue;
      auto pts = _pts(pm->group(1));
      if (pts.size() < 2) continue;
      PartPath p({pts[0].first, pts[0].second, 0});
      for (size_t i = 1; i < pts.size(); ++i) p.line_to({pts[i].first, pts[i].second, 0});
      if (closed) p.close();
      result.push_back(std::move(p));
    }
  }
  return result;
}

// ---------------------------------------------------------------- shapes to paths

namespace {

const std::string* attr(const DrawableShape& s, const char* name) {
  auto it = s.attrs.find(name);
  return it == s.attrs.end() ? nullptr : &it->second;
}

double num_attr(const DrawableShape& s, const char* name) {
  const std::string* v = attr(s, name);
  return v ? pyvalue::parse_float(*v) : 0.0;
}

// Rectangle radii: an empty value counts as 0 as well.
double radius_attr(const DrawableShape& s, const char* name) {
  const std::string* v = attr(s, name);
  return v && !v->empty() ? pyvalue::parse_float(*v) : 0.0;
}

// Points per rounded corner grow with the radius; absurd radii are held to this many.
constexpr double kMaxCornerSteps = 4096;

// The rounded outline with each corner a quarter arc drawn as cubics.
PartPath rounded_rect_cubics(double x, double y, double w, double h, double rx, double ry) {
  PartPath p({x + rx, y, 0});
  auto line = [&p](double px, double py) {
    if (std::fabs(p.end().x - px) > 1e-09 || std::fabs(p.end().y - py) > 1e-09) p.line_to({px, py, 0});
  };
  auto corner = [&](double ex, double ey) { append_arc_cubics(p, rx, ry, 0, 0, 1, ex, ey); };
  line(x + w - rx, y);
  corner(x + w, y + ry);
  line(x + w, y + h - ry);
  corner(x + w - rx, y + h);
  line(x + rx, y + h);
  corner(x, y + h - ry);
  line(x, y + ry);
  corner(x + rx, y);
  p.close();
  return p;
}

std::vector<PartPath> rect_paths(const DrawableShape& s, ArcForm arcs) {
  double x = num_attr(s, "x"), y = num_attr(s, "y");
  double w = num_attr(s, "width"), h = num_attr(s, "height");
  if (!(w > 0 && h > 0)) return {};
  double rx = radius_attr(s, "rx"), ry = radius_attr(s, "ry");
  if (rx <= 0 && ry > 0)
    rx = ry;
  else if (ry <= 0 && rx > 0)
    ry = rx;
  rx = std::max(0.0, std::min(rx, w / 2.0));
  ry = std::max(0.0, std::min(ry, h / 2.0));
  if (!(rx > 0 && ry > 0)) {
    PartPath p({x, y, 0});
    p.line_to({x + w, y, 0});
    p.line_to({x + w, y + h, 0});
    p.line_to({x, y + h, 0});
    p.close();
    return {p};
  }
  if (arcs == ArcForm::Cubics) return {rounded_rect_cubics(x, y, w, h, rx, ry)};
  int n = static_cast<int>(std::max(6.0, std::min(kMaxCornerSteps, std::ceil(std::max(rx, ry) * 0.8))));
  std::vector<Pt> points;
  auto corner = [&](double cx, double cy, double a0) {
    for (int i = 1; i <= n; ++i) {
      double t = static_cast<double>(i) / n;
      double th = a0 + t * M_PI / 2;
      DXFProcessor::_append_point(points, cx + rx * std::cos(th), cy + ry * std::sin(th));
    }
  };
  DXFProcessor::_append_point(points, x + rx, y);
  DXFProcessor::_append_point(points, x + w - rx, y);
  corner(x + w - rx, y + ry, -M_PI / 2);
  DXFProcessor::_append_point(points, x + w, y + h - ry);
  corner(x + w - rx, y + h - ry, 0.0);
  DXFProcessor::_append_point(points, x + rx, y + h);
  corner(x + rx, y + h - ry, M_PI / 2);
  DXFProcessor::_append_point(points, x, y + ry);
  corner(x + rx, y + ry, M_PI);
  PartPath p({points[0].first, points[0].second, 0});
  for (size_t i = 1; i < points.size(); ++i) p.line_to({points[i].first, points[i].second, 0});
  p.close();
  return {p};
}

// The paths of one shape, refused (dxf::TooManyPoints) past `max_segments` before they are
// built whole: path data and point lists have no bound of their own.
std::vector<PartPath> shape_paths(const DrawableShape& s, ArcForm arcs, std::size_t max_segments) {
  const std::string& tag = s.tag;
  if (tag == "path") {
    const std::string* d = attr(s, "d");
    return d ? DXFProcessor::_parse_svg_path_d(*d, arcs, max_segments) : std::vector<PartPath>{};
  }
  if (tag == "rect") return rect_paths(s, arcs);
  if (tag == "circle") {
    double cx = num_attr(s, "cx"), cy = num_attr(s, "cy"), r = num_attr(s, "r");
    if (!(r > 0)) return {};
    return {dxf::unit_circle(64).transform(AffineMat{r, 0, 0, r, cx, cy})};
  }
  if (tag == "ellipse") {
    double cx = num_attr(s, "cx"), cy = num_attr(s, "cy");
    double rx = num_attr(s, "rx"), ry = num_attr(s, "ry");
    if (!(rx > 0 && ry > 0)) return {};
    return {dxf::unit_circle(64).transform(AffineMat{rx, 0, 0, ry, cx, cy})};
  }
  if (tag == "polygon" || tag == "polyline") {
    const std::string* pts_text = attr(s, "points");
    if (!pts_text) return {};
    auto pts = DXFProcessor::_pts(*pts_text);
    if (pts.empty()) return {};
    if (pts.size() - 1 > max_segments)
      throw dxf::TooManyPoints("Shape too complex: it holds more than " + std::to_string(max_segments) + " segments");
    PartPath p({pts[0].first, pts[0].second, 0});
    for (size_t i = 1; i < pts.size(); ++i) p.line_to({pts[i].first, pts[i].second, 0});
    if (tag == "polygon") p.close();
    return {p};
  }
  if (tag == "line") {
    PartPath p({num_attr(s, "x1"), num_attr(s, "y1"), 0});
    p.line_to({num_attr(s, "x2"), num_attr(s, "y2"), 0});
    return {p};
  }
  return {};
}

}  // namespace

std::vector<std::pair<PartPath, std::string>> DXFProcessor::_convert_shapes_to_paths(
    const std::vector<DrawableShape>& shapes, ArcForm arcs, std::size_t max_segments) {
  std::vector<std::pair<PartPath, std::string>> result;
  std::size_t segments = 0;
  for (const auto& s : shapes) {
    try {
      const std::string* layer_attr = attr(s, "__tavolin_layer");
      std::string layer = layer_attr ? *layer_attr : "0";
      std::vector<PartPath> paths = shape_paths(s, arcs, max_segments - segments);
      std::vector<std::pair<PartPath, std::string>> mine;
      std::size_t added = 0;
      for (auto& p : paths) {
        added += p.size();
        mine.emplace_back(s.matrix ? p.transform(*s.matrix) : std::move(p), layer);
      }
      if (added > max_segments - segments)
        throw dxf::TooManyPoints("Drawing too complex: its shapes hold more than " + std::to_string(max_segments) +
                                 " segments");
      segments += added;
      for (auto& pr : mine) result.push_back(std::move(pr));
    } catch (const dxf::TooManyPoints&) {
      throw;  // the shapes are past their cap: none of them is read, not the rest alone
    } catch (const std::bad_alloc&) {
      throw;  // a reading that ran out of memory failed, whatever it had read
    } catch (const std::exception&) {
      // the record is dropped; the others are still converted
    }
  }
  return result;
}

}  // namespace dxf_processor
