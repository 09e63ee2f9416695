// Path data: tokenizer, command interpreter and curve flattening.
#include <cmath>
#include <numbers>
#include <string>

#include "common/errors.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/svg/svg_internal.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace gcode_generator {

using svg_detail::check_cap;

// Group 1 is a command letter and group 2 a number. The letter "e" is not a command, so exponents
// cannot be mistaken for one. number_at has to accept exactly what group 2 accepts on ASCII text.
const re::Regex& _CMD_RE() {
  static const re::Regex rx(
      R"(([MmZzLlHhVvCcSsQqTtAa])|([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?))");
  return rx;
}

namespace {

constexpr std::string_view kCommandLetters = "MmZzLlHhVvCcSsQqTtAa";

struct Token {
  char cmd = 0;  // 0 for a number
  double value = 0.0;
};

bool is_digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Length of the number alternative of the token pattern anchored at i (ASCII text), or 0.
size_t number_at(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  if (is_digit(s, j)) {
    while (is_digit(s, j)) ++j;
    // Unlike the points grammar, a trailing dot belongs to the number here: "10." has length 3.
    if (j < s.size() && s[j] == '.') {
      ++j;
      while (is_digit(s, j)) ++j;
    }
  } else if (j < s.size() && s[j] == '.' && is_digit(s, j + 1)) {
    j += 1;
    while (is_digit(s, j)) ++j;
  } else {
    return 0;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    // The exponent is scanned with a separate index and j moves only once a digit is found, so
    // "2e" has length 1.
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (is_digit(s, k)) {
      while (is_digit(s, k)) ++k;
      j = k;
    }
  }
  return j - i;
}

void push_number(std::vector<Token>& out, std::string_view text) {
  double v = svg_detail::token_value(text);
  // Only overflow is refused here; a number too small for a double arrives as zero and is kept.
  if (!std::isfinite(v)) throw ValueError("Number out of range in path: " + std::string(text));
  out.push_back({0, v});
}

// Text that is neither a command letter nor a number is dropped, so it merely separates tokens. A
// sign also starts a new number: "M10-5" gives M, 10, -5.
std::vector<Token> tokenize(std::string_view d) {
  std::vector<Token> out;
  bool ascii = true;
  for (char c : d)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (!ascii) {
    for (const auto& m : _CMD_RE().finditer(d)) {
      if (m.matched(1))
        out.push_back({m.group(1)[0], 0.0});
      else
        push_number(out, m.group(2));
    }
    return out;
  }
  out.reserve(d.size() / 3);
  for (size_t i = 0; i < d.size();) {
    char c = d[i];
    if (kCommandLetters.find(c) != std::string_view::npos) {
      out.push_back({c, 0.0});
      ++i;
      continue;
    }
    size_t len = number_at(d, i);
    if (len == 0) {
      ++i;
      continue;
    }
    push_number(out, d.substr(i, len));
    i += len;
  }
  return out;
}

// Interprets the tokens with a current point (cx_, cy_), a subpath start (sx_, sy_) and the
// contour being built, cur_. Each step reads its numbers, appends absolute points, then moves the
// current point. An instance serves one run, because run consumes the tokens and moves the
// contours out.
class PathParser {
 public:
  PathParser(std::string_view d, double tol) : toks_(tokenize(d)), tol_(tol) {}

  std::vector<Contour> run() {
    cancel::Checker stop(_current_stop());
    while (pos_ < toks_.size()) {
      stop.tick();
      char cmd;
      if (toks_[pos_].cmd) {
        cmd = toks_[pos_].cmd;
        ++pos_;
      } else {
        // Numbers without a letter repeat the previous command, so "L 1 2 3 4" draws two lines.
        cmd = prev_cmd_;
        // Numbers right after a close belong to no command; skip them so the parse ends.
        if (cmd == 'Z' || cmd == 'z') {
          ++pos_;
          continue;
        }
      }
      step(cmd);
    }
    // A subpath that is still open when the data ends is kept as an open contour.
    if (!cur_.empty()) finish();
    return std::move(contours_);
  }

 private:
  // Letters met while a command still needs numbers are passed over: "L 5 H 6" gives the point (5,
  // 6).
  double next_num() {
    while (pos_ < toks_.size() && toks_[pos_].cmd) ++pos_;
    if (pos_ >= toks_.size()) throw ValueError("Expected number in path");
    return toks_[pos_++].value;
  }

  void finish() {
    contours_.push_back(std::move(cur_));
    cur_.clear();
  }

  void add(const Point& p) {
    // points_ runs over the whole path and is not reset per contour, so many small subpaths count
    // towards the same cap.
    check_cap(static_cast<double>(++points_), kMaxPathPoints, "Points of one path");
    // Finite numbers can still add up to infinity through relative offsets or reflected control
    // points, so the result is tested as well.
    if (!svg_detail::finite_point(p)) throw ValueError("Coordinate out of range in path");
    cur_.push_back(p);
  }

  void add_tail(const std::vector<Point>& pts) {
    // The first point of a flattened curve is the current point, which an open subpath already
    // holds. Adding it again would duplicate it.
    for (size_t i = 1; i < pts.size(); ++i) add(pts[i]);
  }

  void step(char cmd) {
    bool rel = cmd >= 'a' && cmd <= 'z';
    // Relative commands are offset from the point where the command began; all pairs of one curve
    // share that origin.
    double ox = rel ? cx_ : 0.0, oy = rel ? cy_ : 0.0;
    char up = static_cast<char>(rel ? cmd - 32 : cmd);
    // An empty command (data not starting with a letter) reads as a moveto.
    if (cmd == 0 || up == 'M') {
      double x = next_num() + ox;
      double y = next_num() + oy;
      // A moveto ends the open contour without joining it to its start.
      if (!cur_.empty()) finish();
      add({x, y});
      closed_ = false;
      cx_ = sx_ = x;
      cy_ = sy_ = y;
      prev_ctrl_.reset();
      // Further pairs after a moveto are lines of the same kind: "m 10 10 5 0" gives (10, 10) and
      // (15, 10).
      prev_cmd_ = cmd == 'M' ? 'L' : 'l';
      return;
    }
    if (up == 'Z') {
      closed_ = true;
      // With no open contour, as in a repeated "Z", nothing is emitted.
      if (!cur_.empty()) {
        add({sx_, sy_});
        finish();
      }
      // Drawing goes on from the subpath start, so a relative command after the close is measured
      // from there.
      cx_ = sx_;
      cy_ = sy_;
      prev_ctrl_.reset();
      prev_cmd_ = cmd;
      return;
    }
    // After a close, the next drawing command starts a new contour at the subpath start.
    bool reopen = cur_.empty() && closed_;
    // Called once the numbers are read and before the first new point. "M0 0 L5 0 Z L9 9"
    // therefore yields a second contour of (0, 0) and (9, 9).
    auto begin = [&] {
      if (reopen) add({cx_, cy_});
    };
    switch (up) {
      case 'L': {
        double x = next_num() + ox, y = next_num() + oy;
        begin();
        add({x, y});
        cx_ = x;
        cy_ = y;
        break;
      }
      case 'H': {
        double x = next_num() + ox;
        begin();
        add({x, cy_});
        cx_ = x;
        break;
      }
      case 'V': {
        double y = next_num() + oy;
        begin();
        add({cx_, y});
        cy_ = y;
        break;
      }
      case 'C':
      case 'S': {
        // An "S" that does not follow a cubic command keeps this default, its first control point
        // lying on the current point.
        Point c1{cx_, cy_};
        if (up == 'C') {
          double x1 = next_num() + ox, y1 = next_num() + oy;
          c1 = {x1, y1};
        } else if (prev_ctrl_ &&
                   std::string_view("CcSs").find(prev_cmd_) != std::string_view::npos) {
          // Mirrors the last control point through the current point: from (10, 0) with control
          // (8, 3) it is (12, -3). The command test is needed because quadratics store their
          // control in the same field.
          c1 = {2 * cx_ - prev_ctrl_->x, 2 * cy_ - prev_ctrl_->y};
        }
        double x2 = next_num() + ox, y2 = next_num() + oy;
        double x = next_num() + ox, y = next_num() + oy;
        begin();
        add_tail(_cubic_pts({cx_, cy_}, c1, {x2, y2}, {x, y}, tol_));
        prev_ctrl_ = Point{x2, y2};
        cx_ = x;
        cy_ = y;
        break;
      }
      case 'Q':
      case 'T': {
        Point q{cx_, cy_};
        if (up == 'Q') {
          double x1 = next_num() + ox, y1 = next_num() + oy;
          q = {x1, y1};
        } else if (prev_ctrl_ &&
                   std::string_view("QqTt").find(prev_cmd_) != std::string_view::npos) {
          q = {2 * cx_ - prev_ctrl_->x, 2 * cy_ - prev_ctrl_->y};
        }
        double x = next_num() + ox, y = next_num() + oy;
        begin();
        // Quadratics are raised to cubics so that one flattener, with its tolerance and caps,
        // serves both.
        auto cubic = _quad_to_cubic({cx_, cy_}, q, {x, y});
        add_tail(_cubic_pts({cx_, cy_}, cubic[1], cubic[2], cubic[3], tol_));
        // The control is stored even when it was itself mirrored, so each "T" in a chain reflects
        // the one before it.
        prev_ctrl_ = q;
        cx_ = x;
        cy_ = y;
        break;
      }
      case 'A': {
        // Radii and rotation are sizes, not positions, so they take no relative offset.
        double rx = next_num(), ry = next_num(), phi = next_num();
        double fa = std::trunc(next_num()), fs = std::trunc(next_num());
        double x = next_num() + ox, y = next_num() + oy;
        begin();
        add_tail(_arc_pts(cx_, cy_, rx, ry, phi, fa, fs, x, y, tol_));
        cx_ = x;
        cy_ = y;
        break;
      }
      default:
        return;
    }
    // Lines and arcs leave no control point to mirror.
    if (std::string_view("CcSsQqTt").find(cmd) == std::string_view::npos) prev_ctrl_.reset();
    prev_cmd_ = cmd;
  }

  std::vector<Token> toks_;
  double tol_;
  size_t pos_ = 0;
  double cx_ = 0.0, cy_ = 0.0, sx_ = 0.0, sy_ = 0.0;
  char prev_cmd_ = 0;
  bool closed_ = false;
  // Absolute position of the last curve's final control point; empty after any command that is not
  // a curve.
  std::optional<Point> prev_ctrl_;
  Contour cur_;
  std::vector<Contour> contours_;
  int64_t points_ = 0;
};

// Signed angle in radians from u to v, the sign taken from the cross product: (1, 0) to (0, -1) is
// -pi/2. A vector of almost no length gives 0.
double angle(double ux, double uy, double vx, double vy) {
  double n = std::hypot(ux, uy) * std::hypot(vx, vy);
  if (n < 1e-12) return 0.0;
  double q = (ux * vx + uy * vy) / n;
  // Rounding can push the cosine slightly past 1, where acos would return NaN.
  if (q > 1.0) q = 1.0;
  if (q < -1.0) q = -1.0;
  double a = std::acos(q);
  return ux * vy - uy * vx < 0 ? -a : a;
}

// Arcs needing more uniform steps than this are flattened adaptively.
constexpr double kAdaptiveArcSteps = 4096;

// Pieces of the arc are halved until the curve point at the middle of a piece lies within
// `tol` of its chord; without recursion and within the arc's step cap.
template <class At>
std::vector<Point> adaptive_arc(const At& at, double th1, double dth, double tol) {
  struct Piece {
    double t0, t1;
    Point a, b;
    int depth;
  };
  // Starts with one piece per pi/8 of sweep and at least four, so a half turn begins with 8. A
  // single midpoint test over a long sweep could miss the curve's bulge.
  const int first = std::max(4, static_cast<int>(std::ceil(std::fabs(dth) / (std::numbers::pi / 8))));
  std::vector<Point> out{at(th1)};
  std::vector<Piece> stack;
  // Pieces are pushed last to first, so the stack hands them out from the start of the arc to its
  // end.
  for (int i = first; i >= 1; --i) {
    double t0 = th1 + dth * (i - 1) / first, t1 = th1 + dth * i / first;
    stack.push_back({t0, t1, at(t0), i == first ? at(th1 + dth) : at(t1), 0});
  }
  while (!stack.empty()) {
    Piece p = stack.back();
    stack.pop_back();
    double tm = (p.t0 + p.t1) / 2;
    Point m = at(tm);
    double dev = std::hypot(m.x - (p.a.x + p.b.x) / 2, m.y - (p.a.y + p.b.y) / 2);
    // The depth limit ends the halving even where rounding keeps the deviation above the
    // tolerance.
    if (p.depth < 30 && dev > tol) {
      // The later half goes on first, so the earlier one is handled next and points come out in
      // order.
      stack.push_back({tm, p.t1, m, p.b, p.depth + 1});
      stack.push_back({p.t0, tm, p.a, m, p.depth + 1});
      continue;
    }
    out.push_back(p.b);
    check_cap(static_cast<double>(out.size()), kMaxArcSteps, "Segments of one arc");
  }
  return out;
}

double sq(double v) {
  double r = v * v;
  // Stops the centre calculation before an infinite square can spread through it.
  if (std::isinf(r)) throw ValueError("Number out of range in path arc");
  return r;
}

}  // namespace

std::vector<Contour> _parse_path_d(std::string_view d, double tol) {
  return PathParser(d, tol).run();
}

Point _lerp(const Point& a, const Point& b, double t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// Halves the curve at its middle until each piece is flat, using an explicit stack rather than
// recursion. The tolerance must be positive: the flatness test is strict, so with zero no piece
// passes and the depth cap throws.
std::vector<Point> _cubic_pts(const Point& p0, const Point& p1, const Point& p2, const Point& p3,
                              double tol) {
  struct Piece {
    Point a, b, c, d;
    int depth;
  };
  auto is_flat = [tol](const Piece& p) {
    double dx = p.d.x - p.a.x, dy = p.d.y - p.a.y;
    double d1, d2;
    if (dx == 0.0 && dy == 0.0) {
      // A piece that returns to its start: measure the controls from that point, so a loop
      // is split instead of vanishing.
      d1 = std::hypot(p.b.x - p.a.x, p.b.y - p.a.y);
      d2 = std::hypot(p.c.x - p.a.x, p.c.y - p.a.y);
    } else {
      double dlen = std::hypot(dx, dy) + 1e-9;
      // The cross product over the chord length is the control point's distance from the chord
      // line. For (0,0), (0,10), (10,10), (10,0) both distances are about 10, and their sum of 20
      // is far above a tolerance of 0.5, so the curve is split.
      d1 = std::fabs((p.b.x - p.a.x) * dy - (p.b.y - p.a.y) * dx) / dlen;
      d2 = std::fabs((p.c.x - p.a.x) * dy - (p.c.y - p.a.y) * dx) / dlen;
    }
    return d1 + d2 < tol;
  };
  std::vector<Point> out{p0};
  std::vector<Piece> work{{p0, p1, p2, p3, 0}};
  while (!work.empty()) {
    Piece p = work.back();
    work.pop_back();
    if (is_flat(p)) {
      check_cap(static_cast<double>(out.size()), kMaxCurvePoints, "Points of one curve");
      out.push_back(p.d);
      continue;
    }
    // Throws when a piece that has already been halved kMaxCurveDepth times is still not flat.
    check_cap(p.depth + 1, kMaxCurveDepth, "Subdivision depth of one curve");
    Point m01 = _lerp(p.a, p.b, 0.5), m12 = _lerp(p.b, p.c, 0.5), m23 = _lerp(p.c, p.d, 0.5);
    Point m012 = _lerp(m01, m12, 0.5), m123 = _lerp(m12, m23, 0.5);
    Point mid = _lerp(m012, m123, 0.5);
    // The second half waits beneath the first, which keeps the output in curve order.
    work.push_back({mid, m123, m23, p.d, p.depth + 1});
    work.push_back({p.a, m01, m012, mid, p.depth + 1});
  }
  return out;
}

std::vector<Point> _quad_to_cubic(const Point& p0, const Point& p1, const Point& p2) {
  constexpr double k = 0.6666666666666666;
  // Each cubic control lies two thirds of the way from an end to the quadratic control: (0,0),
  // (3,3), (6,0) gives (2,2) and (4,2).
  Point c1{p0.x + (p1.x - p0.x) * k, p0.y + (p1.y - p0.y) * k};
  Point c2{p2.x + (p1.x - p2.x) * k, p2.y + (p1.y - p2.y) * k};
  return {p0, c1, c2, p2};
}

std::vector<Point> _arc_pts(double x1, double y1, double rx, double ry, double phi_deg, double fa,
                            double fs, double x2, double y2, double tol) {
  // Coinciding ends give a single point, which add_tail skips, so such an arc adds nothing to the
  // contour.
  if (std::fabs(x1 - x2) < 1e-9 && std::fabs(y1 - y2) < 1e-9) return {{x2, y2}};
  if (rx == 0.0 || ry == 0.0) return {{x1, y1}, {x2, y2}};
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  double phi = phi_deg * (std::numbers::pi / 180.0);
  double ca = std::cos(phi), sa = std::sin(phi);
  // Half the chord, turned into the ellipse's own axes, where the centre can be solved without the
  // rotation.
  double dx2 = (x1 - x2) / 2, dy2 = (y1 - y2) / 2;
  double x1p = ca * dx2 + sa * dy2;
  double y1p = -sa * dx2 + ca * dy2;
  double lam = sq(x1p / rx) + sq(y1p / ry);
  // Above 1 the ellipse is too small to reach both ends, so both radii grow by the same factor
  // until it just does. Radius 5 with ends 20 apart gives lam = 4 and radius 10.
  if (lam > 1) {
    double s = std::sqrt(lam);
    rx *= s;
    ry *= s;
  }
  double num = sq(rx * ry) - sq(rx * y1p) - sq(ry * x1p);
  // After scaling, this difference is zero up to rounding and may fall just below it; the square
  // root needs it clamped. The negated test catches NaN too.
  if (!(num > 0.0)) num = 0.0;
  double den = sq(rx * y1p) + sq(ry * x1p);
  double sqf = den > 0 ? std::sqrt(num / den) : 0.0;
  // Two ellipses pass through both ends; the sign picks the centre that matches the flags.
  sqf *= fa == fs ? -1 : 1;
  double cxp = sqf * rx * y1p / ry;
  double cyp = -sqf * ry * x1p / rx;
  double cx = ca * cxp - sa * cyp + (x1 + x2) / 2;
  double cy = sa * cxp + ca * cyp + (y1 + y2) / 2;
  double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
  double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
  double th1 = angle(1.0, 0.0, ux, uy);
  double dth = angle(ux, uy, vx, vy);
  // angle returns the short way round, so a full turn is added or removed when its sign disagrees
  // with the sweep flag: pi/2 with fs = 0 becomes -3pi/2.
  if (fs == 0 && dth > 0)
    dth -= 2 * std::numbers::pi;
  else if (fs != 0 && dth < 0)
    dth += 2 * std::numbers::pi;
  double rmax = ry > rx ? ry : rx;
  // Arc length at the larger radius divided by the tolerance: a half turn of radius 10 at 0.5
  // gives 62 steps and 63 points.
  double raw = std::trunc(std::fabs(dth) * rmax / tol);
  if (raw < 4) raw = 4;  // also for a negative tolerance
  auto at = [&](double t) -> Point {
    double xp = rx * std::cos(t), yp = ry * std::sin(t);
    return {ca * xp - sa * yp + cx, sa * xp + ca * yp + cy};
  };
  double rmin = ry > rx ? rx : ry;
  // Radii 10000 and 1 over a half turn at 0.5 give 62831 steps and go adaptive. With a smaller
  // radius of 1000 the ratio is 10, so the uniform steps stay.
  if (raw > kAdaptiveArcSteps && std::isfinite(rmax) && !(rmax <= 16 * rmin)) {
    // Steps by the largest radius alone explode for very flat ellipses (radii scaled up
    // from a near-zero one): flatten the final arc by its chord tolerance instead.
    return adaptive_arc(at, th1, dth, tol);
  }
  // Must come before the cast: it also rejects an infinite or NaN step count, which has no integer
  // value.
  check_cap(raw, kMaxArcSteps, "Segments of one arc");
  auto steps = static_cast<int64_t>(raw);
  std::vector<Point> out;
  out.reserve(static_cast<size_t>(steps) + 1);
  for (int64_t k = 0; k <= steps; ++k) out.push_back(at(th1 + dth * static_cast<double>(k) / static_cast<double>(steps)));
  return out;
}

}  // namespace gcode_generator
