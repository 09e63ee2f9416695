#include "utils/gcode_generator/sheet/sheet_bounds.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>

#include "utils/gcode_generator/core/core_module.h"

namespace gcode_generator {
namespace {

double cross(const Point& a, const Point& b) { return a.x * b.y - a.y * b.x; }

double segment_distance(const Point& p, const Point& a, const Point& b) {
  const double dx = b.x - a.x, dy = b.y - a.y, l = dx * dx + dy * dy;
  const double t = l > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l, 0.0, 1.0) : 0.0;
  return std::hypot(a.x + t * dx - p.x, a.y + t * dy - p.y);
}

Point lerp(const Point& a, const Point& b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// A number at the start of `s` ("+" allowed); the characters it took, 0 for none.
std::size_t read_number(std::string_view s, double& out) {
  std::size_t skip = !s.empty() && s[0] == '+' ? 1 : 0;
  const char* begin = s.data() + skip;
  const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), out);
  if (ec != std::errc() || !std::isfinite(out)) return 0;
  return static_cast<std::size_t>(end - s.data());
}

constexpr std::size_t kMaxBands = 4096;
constexpr double kFarthest = 1e9;  // mm: positions further out are not followed
constexpr double kFinest = 0.01;  // mm
constexpr int kMaxHalvings = 20;
constexpr double kArcStep = std::numbers::pi / 36;  // chords of an arc, 5 degrees each at most
// A chord stays inside its arc, so a wide arc's bulge past an edge hides between its chords
// unless they keep this close to it; at most kMaxChords of them.
constexpr double kArcError = 0.05;  // mm
constexpr double kMaxChords = 1024;

}  // namespace

BurnCheck::BurnCheck(const std::vector<Contour>& sheet, const MachineProjector& to_machine, BurnCheckOptions options)
    : to_machine_(to_machine), opt_(options) {
  result_.cutting = opt_.tool == BurnCheckOptions::Tool::router;
  bool first = true;
  std::vector<const Contour*> rings;
  for (const Contour& ring : sheet) {
    if (ring.size() < 3) continue;
    const auto id = static_cast<std::uint32_t>(rings.size());
    rings.push_back(&ring);
    for (std::size_t k = 0; k < ring.size(); ++k) {
      const Point a = to_machine_(ring[k]), b = to_machine_(ring[(k + 1) % ring.size()]);
      if (a.x == b.x && a.y == b.y) continue;
      edges_.push_back({a, b, id});
      if (first) machine_box_ = {a.x, a.y, a.x, a.y};
      first = false;
      machine_box_ = {std::min(machine_box_[0], a.x), std::min(machine_box_[1], a.y), std::max(machine_box_[2], a.x),
                      std::max(machine_box_[3], a.y)};
    }
  }
  if (opt_.rotary_axis == 0 || opt_.rotary_axis == 1) {
    const int linear = 1 - opt_.rotary_axis;
    linear_range_ = {machine_box_[linear], machine_box_[linear + 2]};
  }
  // Fewer bands when the edges run across many of them (a zigzag outline): the index holds
  // at most a few entries per edge.
  std::size_t n = std::clamp<std::size_t>(edges_.size() / 2, 1, kMaxBands);
  band_y0_ = machine_box_[1];
  const double height = machine_box_[3] - machine_box_[1];
  for (;; n /= 2) {
    band_h_ = std::max(height / static_cast<double>(n), 1e-9);
    bands_.assign(n, {});
    std::size_t entries = 0;
    for (const Edge& ed : edges_)
      entries += static_cast<std::size_t>(band_of(std::max(ed.a.y, ed.b.y)) - band_of(std::min(ed.a.y, ed.b.y)) + 1);
    if (n == 1 || entries <= 8 * edges_.size() + 65536) break;
  }
  seen_.assign(edges_.size(), 0);
  for (std::uint32_t e = 0; e < edges_.size(); ++e) {
    const Edge& ed = edges_[e];
    const int lo = band_of(std::min(ed.a.y, ed.b.y)), hi = band_of(std::max(ed.a.y, ed.b.y));
    for (int b = lo; b <= hi; ++b) bands_[static_cast<std::size_t>(b)].push_back(e);
  }
  // A ring is a hole when an odd number of the others hold all its vertices; one that only
  // overlaps another is a sheet of its own.
  parity_.assign(rings.size(), 0);
  weight_.assign(rings.size(), 1);
  std::vector<std::uint32_t> holders, both;
  for (std::uint32_t r = 0; r < rings.size(); ++r) {
    rings_holding(to_machine_((*rings[r])[0]), r);
    holders.assign(hit_.begin(), hit_.end());
    std::sort(holders.begin(), holders.end());
    for (std::size_t k = 1; k < rings[r]->size() && !holders.empty(); ++k) {
      rings_holding(to_machine_((*rings[r])[k]), r);
      std::sort(hit_.begin(), hit_.end());
      both.clear();
      std::set_intersection(holders.begin(), holders.end(), hit_.begin(), hit_.end(), std::back_inserter(both));
      holders.swap(both);
    }
    if (holders.size() % 2) weight_[r] = -1;
  }
}

void BurnCheck::rings_holding(const Point& p, std::uint32_t skip) const {
  hit_.clear();
  if (p.x < machine_box_[0] || p.x > machine_box_[2] || p.y < machine_box_[1] || p.y > machine_box_[3]) return;
  for (std::uint32_t e : bands_[static_cast<std::size_t>(band_of(p.y))]) {
    const Edge& ed = edges_[e];
    if (ed.ring == skip || (ed.a.y > p.y) == (ed.b.y > p.y)) continue;
    if (p.x < ed.a.x + (p.y - ed.a.y) * (ed.b.x - ed.a.x) / (ed.b.y - ed.a.y)) {
      // bit 1: crossed an odd number of times; bit 2: listed
      if (!(parity_[ed.ring] & 2)) hit_.push_back(ed.ring);
      parity_[ed.ring] ^= 1;
      parity_[ed.ring] |= 2;
    }
  }
  // hit_ keeps the rings crossed an odd number of times
  std::size_t kept = 0;
  for (std::uint32_t r : hit_) {
    if (parity_[r] & 1) hit_[kept++] = r;
    parity_[r] = 0;
  }
  hit_.resize(kept);
}

int BurnCheck::band_of(double y) const {
  const double k = std::floor((y - band_y0_) / band_h_);
  const double last = static_cast<double>(bands_.size() - 1);
  return static_cast<int>(std::clamp(std::isfinite(k) ? k : 0.0, 0.0, last));
}

bool BurnCheck::inside(const Point& p) const {
  rings_holding(p);
  int depth = 0;
  for (std::uint32_t r : hit_) depth += weight_[r];
  return depth > 0;
}

double BurnCheck::edge_distance(const Point& p, double r) const {
  constexpr double kFar = std::numeric_limits<double>::infinity();
  if (p.x < machine_box_[0] - r || p.x > machine_box_[2] + r || p.y < machine_box_[1] - r ||
      p.y > machine_box_[3] + r)
    return kFar;
  // an edge filed in none of these bands lies further than r from p
  double best = kFar;
  const int lo = band_of(p.y - r), hi = band_of(p.y + r);
  for (int b = lo; b <= hi; ++b)
    for (std::uint32_t e : bands_[static_cast<std::size_t>(b)])
      best = std::min(best, segment_distance(p, edges_[e].a, edges_[e].b));
  return best;
}

// Whether some point from a to b, off the sheet all the way, lies further than the slack
// from the outline. That distance changes no faster than the point moves, so a stretch whose
// midpoint lies within the slack by half its length or more is clear; any other is halved
// until each half is clear or one is past.
bool BurnCheck::reaches_past_slack(const Point& a, const Point& b) {
  const double s = opt_.slack;
  stretches_.assign(1, {a, b, 0});
  while (!stretches_.empty()) {
    const Stretch st = stretches_.back();
    stretches_.pop_back();
    const Point mid = lerp(st.a, st.b, 0.5);
    const double d = edge_distance(mid, s), length = std::hypot(st.b.x - st.a.x, st.b.y - st.a.y);
    if (d > s) return true;
    // A stretch of 10 micrometres (far below a kerf), or of a millionth of the move, within
    // the slack at its midpoint counts as within: the work stays bounded where a move runs
    // along the outline at the slack's distance.
    if (d + length / 2 <= s || length < kFinest || st.depth == kMaxHalvings) continue;
    stretches_.push_back({mid, st.b, st.depth + 1});
    stretches_.push_back({st.a, mid, st.depth + 1});
  }
  return false;
}

void BurnCheck::note(const Point& m) {
  // back to the sheet: the projection's axes are orthonormal
  const Point o = to_machine_.origin(), xu = to_machine_.x_unit(), yu = to_machine_.y_unit();
  const Point p{o.x + m.x * xu.x + m.y * yu.x, o.y + m.x * xu.y + m.y * yu.y};
  if (!any_) result_.box = {p.x, p.y, p.x, p.y};
  any_ = true;
  BBox& b = result_.box;
  b = {std::min(b[0], p.x), std::min(b[1], p.y), std::max(b[2], p.x), std::max(b[3], p.y)};
}

// Whether the burn from a to b leaves the sheet; the parts outside go into the box.
bool BurnCheck::segment(const Point& a, const Point& b) {
  // The segment is cut where it crosses the outline; each piece lies wholly in or out.
  ts_.clear();
  if (++stamp_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    stamp_ = 1;
  }
  const Point r{b.x - a.x, b.y - a.y};
  const int lo = band_of(std::min(a.y, b.y)), hi = band_of(std::max(a.y, b.y));
  for (int band = lo; band <= hi; ++band)
    for (std::uint32_t e : bands_[static_cast<std::size_t>(band)]) {
      if (seen_[e] == stamp_) continue;
      seen_[e] = stamp_;
      const Point& c = edges_[e].a;
      const Point sv{edges_[e].b.x - c.x, edges_[e].b.y - c.y};
      const double den = cross(r, sv);
      if (std::fabs(den) < 1e-12) continue;
      const Point ca{c.x - a.x, c.y - a.y};
      const double t = cross(ca, sv) / den, u = cross(ca, r) / den;
      if (t > 0.0 && t < 1.0 && u >= 0.0 && u <= 1.0) ts_.push_back(t);
    }
  std::sort(ts_.begin(), ts_.end());
  ts_.push_back(1.0);
  bool left = false;
  double t0 = 0.0;
  for (double t1 : ts_) {
    if (t1 - t0 <= 1e-12 && t1 < 1.0) continue;
    const Point p0 = lerp(a, b, t0), p1 = lerp(a, b, t1);
    if (!inside(lerp(a, b, (t0 + t1) / 2)) && reaches_past_slack(p0, p1)) {
      left = true;
      note(p0);
      note(p1);
    }
    t0 = t1;
  }
  return left;
}

// Rotary: only the linear axis has an edge, the extent of the sheet along it.
bool BurnCheck::linear_only(const Point& a, const Point& b) {
  const int k = 1 - opt_.rotary_axis;
  const double va = k == 0 ? a.x : a.y, vb = k == 0 ? b.x : b.y;
  const double lo = linear_range_[0], hi = linear_range_[1], s = opt_.slack;
  // the coordinate runs linearly along the move: its far ends are the move's ends
  if (std::min(va, vb) >= lo - s && std::max(va, vb) <= hi + s) return false;
  // the pieces past each edge go into the box
  for (const double edge : {lo, hi}) {
    const bool below = edge == lo;
    const bool a_out = below ? va < lo : va > hi, b_out = below ? vb < lo : vb > hi;
    if (!a_out && !b_out) continue;
    const double t = a_out && b_out ? 0.0 : (edge - va) / (vb - va);
    note(a_out ? a : lerp(a, b, t));
    note(b_out ? b : lerp(a, b, t));
  }
  return true;
}

void BurnCheck::move(int motion, const Point& to, double z, double i, double j) {
  const Point from{x_, y_};
  const double z0 = z_;
  x_ = to.x;
  y_ = to.y;
  z_ = z;
  if (motion < 1 || motion > 3 || !spindle_on_) return;
  if (opt_.tool == BurnCheckOptions::Tool::router) {
    if (!(std::min(z0, z) < opt_.router_z_top - 1e-9)) return;
  } else if (!(power_ > 0.0)) {
    return;
  }
  ++result_.burning;
  if (edges_.empty()) return;
  auto piece = [&](const Point& a, const Point& b) {
    return opt_.rotary_axis == 0 || opt_.rotary_axis == 1 ? linear_only(a, b) : segment(a, b);
  };
  bool left = false;
  if (motion == 1 || (i == 0.0 && j == 0.0)) {
    left = piece(from, to);
  } else {
    // an arc about from + (I, J), clockwise for G2, as chords
    const Point c{from.x + i, from.y + j};
    const double radius = std::hypot(i, j);
    const double a0 = std::atan2(from.y - c.y, from.x - c.x), a1 = std::atan2(to.y - c.y, to.x - c.x);
    double sweep = a1 - a0;
    if (motion == 2 && sweep >= 0) sweep -= 2 * std::numbers::pi;
    if (motion == 3 && sweep <= 0) sweep += 2 * std::numbers::pi;
    const double step = radius > kArcError ? std::min(kArcStep, 2 * std::acos(1 - kArcError / radius)) : kArcStep;
    const double chords = std::ceil(std::fabs(sweep) / step);
    const int n = chords >= 1 ? static_cast<int>(std::min(chords, kMaxChords)) : 1;
    Point prev = from;
    for (int k = 1; k <= n; ++k) {
      const double ang = a0 + sweep * k / n;
      const Point p = k == n ? to : Point{c.x + radius * std::cos(ang), c.y + radius * std::sin(ang)};
      left = piece(prev, p) || left;
      prev = p;
    }
  }
  if (left) ++result_.moves;
}

void BurnCheck::line(std::string_view text) {
  std::optional<int> motion;
  double v[5] = {0, 0, 0, 0, 0};  // X Y Z I J
  bool given[5] = {false, false, false, false, false};
  std::size_t k = 0;
  while (k < text.size()) {
    const char ch = text[k];
    if (ch == ';') break;
    if (ch == '(') {
      const std::size_t close = text.find(')', k);
      if (close == std::string_view::npos) break;
      k = close + 1;
      continue;
    }
    const char letter = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    ++k;
    if (letter < 'A' || letter > 'Z') continue;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    double num = 0.0;
    const std::size_t used = read_number(text.substr(k), num);
    if (!used) continue;
    k += used;
    switch (letter) {
      case 'G':
        if (num == 0 || num == 1 || num == 2 || num == 3) motion = static_cast<int>(num);
        if (num == 90) relative_ = false;
        if (num == 91) relative_ = true;
        break;
      case 'M':
        // GRBL switches the spindle before the move of the same line
        if (num == 3 || num == 4) spindle_on_ = true;
        if (num == 5) spindle_on_ = false;
        break;
      case 'S': power_ = num; break;
      case 'X': v[0] = num, given[0] = true; break;
      case 'Y': v[1] = num, given[1] = true; break;
      case 'Z': v[2] = num, given[2] = true; break;
      case 'I': v[3] = num, given[3] = true; break;
      case 'J': v[4] = num, given[4] = true; break;
      default: break;
    }
  }
  if (motion) motion_ = *motion;
  if (!given[0] && !given[1] && !given[2]) return;
  for (int a = 0; a < 2; ++a)
    if (given[a] && a == opt_.rotary_axis) v[a] *= opt_.rotary_mm_per_unit;
  const double cur[3] = {x_, y_, z_};
  double target[3];
  for (int a = 0; a < 3; ++a) target[a] = given[a] ? (relative_ ? cur[a] + v[a] : v[a]) : cur[a];
  // no machine reaches there (and the arithmetic below would overflow)
  for (double t : target)
    if (!(std::fabs(t) <= kFarthest)) return;
  if (!(std::fabs(v[3]) <= kFarthest && std::fabs(v[4]) <= kFarthest)) v[3] = v[4] = 0.0;
  move(motion_, Point{target[0], target[1]}, target[2], v[3], v[4]);
}

void BurnCheck::program(std::string_view text) {
  std::size_t start = 0, lines = 0;
  while (start < text.size()) {
    if (++lines % 64 == 0) _raise_if_stopped();
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = end + 1;
  }
}

}  // namespace gcode_generator
