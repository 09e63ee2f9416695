// POST /api/split-part keeps curves: every outline of a split file follows the curve it was
// drawn with, whatever the transforms, and a hole drawn as an arc is cut on its circle.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <sstream>
#include <utility>
#include <unordered_map>

#include <fmt/format.h>

#include "utils/dxf_processor/dxf_processor.h"
#include "views/NestApiView/gcode/gcode_jobs.h"
#include "views/NestApiView/part_edit_fixture.h"

namespace fs = std::filesystem;
using namespace part_edit_fixture;

namespace {

struct P {
  double x, y;
};
using Line = std::vector<P>;

double seg_dist2(P p, P a, P b) {
  const double dx = b.x - a.x, dy = b.y - a.y, l = dx * dx + dy * dy;
  const double t = l > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l, 0.0, 1.0) : 0.0;
  const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return ex * ex + ey * ey;
}

// Distances to a line, exact up to 0.5 (farther points are reported at 0.5): the line cut
// into pieces of at most one unit, each kept in the unit cell of its middle.
class Near {
 public:
  explicit Near(const Line& line) {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      const P a = line[i], b = line[i + 1];
      const int n = std::max(1, int(std::ceil(std::hypot(b.x - a.x, b.y - a.y))));
      for (int k = 0; k < n; ++k) {
        const P p{a.x + (b.x - a.x) * k / n, a.y + (b.y - a.y) * k / n};
        const P q{a.x + (b.x - a.x) * (k + 1) / n, a.y + (b.y - a.y) * (k + 1) / n};
        cells_[key((p.x + q.x) / 2, (p.y + q.y) / 2)].push_back({p, q});
      }
    }
  }
  double operator()(P p) const {
    double d2 = 0.25;
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        auto it = cells_.find(key(p.x + dx, p.y + dy));
        if (it == cells_.end()) continue;
        for (const auto& [a, b] : it->second) d2 = std::min(d2, seg_dist2(p, a, b));
      }
    return std::sqrt(d2);
  }
  // The largest distance from a point of `pts` to the line.
  double reach(const Line& pts) const {
    double worst = 0;
    for (P p : pts) worst = std::max(worst, (*this)(p));
    return worst;
  }

 private:
  static long long key(double x, double y) {
    return (static_cast<long long>(std::floor(x)) << 32) ^ (static_cast<long long>(std::floor(y)) & 0xffffffffLL);
  }
  std::unordered_map<long long, std::vector<std::pair<P, P>>> cells_;
};

// Points along path data as a split file writes it (absolute M, L, Q, C, Z), every 0.1 or
// closer (a curve's pieces by its control polygon's length); one line per subpath.
std::vector<Line> sample_d(const std::string& d) {
  static const std::regex tok(R"([MLQCZ]|-?\d+(?:\.\d+)?)");
  std::vector<std::string> t;
  for (std::sregex_iterator it(d.begin(), d.end(), tok), end; it != end; ++it) t.push_back(it->str());
  std::vector<Line> out;
  size_t i = 0;
  auto num = [&] { return std::stod(t.at(i++)); };
  auto pt = [&] {
    double x = num();
    return P{x, num()};
  };
  auto line_to = [&](P e) {
    const P a = out.back().back();
    const int n = std::max(1, int(std::ceil(std::hypot(e.x - a.x, e.y - a.y) / 0.1)));
    for (int k = 1; k <= n; ++k) out.back().push_back({a.x + (e.x - a.x) * k / n, a.y + (e.y - a.y) * k / n});
  };
  while (i < t.size()) {
    const std::string c = t[i++];
    if (c == "M") {
      out.push_back({pt()});
    } else if (c == "L") {
      line_to(pt());
    } else if (c == "Q" || c == "C") {
      const P a = out.back().back(), c1 = pt(), c2 = c == "C" ? pt() : c1, e = pt();
      const double hull = std::hypot(c1.x - a.x, c1.y - a.y) + std::hypot(c2.x - c1.x, c2.y - c1.y) +
                          std::hypot(e.x - c2.x, e.y - c2.y);
      const int per = std::max(16, int(std::ceil(hull / 0.1)));
      for (int k = 1; k <= per; ++k) {
        const double s = double(k) / per, u = 1 - s;
        if (c == "Q")
          out.back().push_back({u * u * a.x + 2 * u * s * c1.x + s * s * e.x, u * u * a.y + 2 * u * s * c1.y + s * s * e.y});
        else
          out.back().push_back({u * u * u * a.x + 3 * u * u * s * c1.x + 3 * u * s * s * c2.x + s * s * s * e.x,
                                u * u * u * a.y + 3 * u * u * s * c1.y + 3 * u * s * s * c2.y + s * s * s * e.y});
      }
    } else if (c == "Z") {
      line_to(out.back().front());
    } else {
      ADD_FAILURE() << "unexpected " << c << " in " << d;
      return out;
    }
  }
  return out;
}

// x' = a x + c y + e, y' = b x + d y + f
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  P operator()(P p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  Affine operator*(const Affine& o) const {
    return {a * o.a + c * o.b, b * o.a + d * o.b, a * o.c + c * o.d, b * o.c + d * o.d, a * o.e + c * o.f + e,
            b * o.e + d * o.f + f};
  }
};

std::string num(double v) { return fmt::format("{}", v); }
std::string xy(P p) { return num(p.x) + " " + num(p.y); }

struct Curve {
  std::string element;  // in the path's own frame, without its transform
  Line truth;           // the outline densely, in the same frame, closed
};

P bezier(const std::vector<P>& c, double t) {
  const double u = 1 - t;
  if (c.size() == 3) return {u * u * c[0].x + 2 * u * t * c[1].x + t * t * c[2].x, u * u * c[0].y + 2 * u * t * c[1].y + t * t * c[2].y};
  return {u * u * u * c[0].x + 3 * u * u * t * c[1].x + 3 * u * t * t * c[2].x + t * t * t * c[3].x,
          u * u * u * c[0].y + 3 * u * u * t * c[1].y + 3 * u * t * t * c[2].y + t * t * t * c[3].y};
}
void add_bezier(Line& l, const std::vector<P>& c, int n = 20000) {
  for (int k = 1; k <= n; ++k) l.push_back(bezier(c, double(k) / n));
}

// An arc given by its centre form, written in the endpoint form (absolute or relative).
Curve arc_curve(P centre, double rx, double ry, double phi_deg, double t0, double sweep, bool relative) {
  const double c = std::cos(phi_deg * M_PI / 180), s = std::sin(phi_deg * M_PI / 180);
  auto at = [&](double t) {
    return P{centre.x + rx * std::cos(t) * c - ry * std::sin(t) * s, centre.y + rx * std::cos(t) * s + ry * std::sin(t) * c};
  };
  const P p0 = at(t0), p1 = at(t0 + sweep);
  const std::string flags = std::string(std::fabs(sweep) > M_PI ? "1" : "0") + " " + (sweep > 0 ? "1" : "0");
  const std::string end = relative ? xy({p1.x - p0.x, p1.y - p0.y}) : xy(p1);
  Curve out{"<path d=\"M " + xy(p0) + (relative ? " a " : " A ") + num(rx) + " " + num(ry) + " " + num(phi_deg) + " " +
                flags + " " + end + " Z\"",
            {}};
  for (int k = 0; k <= 20000; ++k) out.truth.push_back(at(t0 + sweep * k / 20000));
  out.truth.push_back(p0);
  return out;
}

// Two cubics (the second reflected, S) or two quadratics (the second reflected, T).
Curve smooth_curve(std::mt19937& rng, bool cubic, bool relative) {
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto rp = [&] { return P{u(0, 300), u(0, 300)}; };
  const P p0 = rp();
  std::vector<P> first{p0, rp(), rp()}, second;
  if (cubic) first.push_back(rp());
  const P end1 = first.back(), ctrl = first[first.size() - 2];
  const P reflected{2 * end1.x - ctrl.x, 2 * end1.y - ctrl.y};
  second = cubic ? std::vector<P>{end1, reflected, rp(), rp()} : std::vector<P>{end1, reflected, rp()};
  auto w = [&](P p, P base) { return relative ? xy({p.x - base.x, p.y - base.y}) : xy(p); };
  std::string d = "M " + xy(p0);
  if (cubic) {
    d += std::string(relative ? " c " : " C ") + w(first[1], p0) + " " + w(first[2], p0) + " " + w(first[3], p0);
    d += std::string(relative ? " s " : " S ") + w(second[2], end1) + " " + w(second[3], end1);
  } else {
    d += std::string(relative ? " q " : " Q ") + w(first[1], p0) + " " + w(first[2], p0);
    d += std::string(relative ? " t " : " T ") + w(second[2], end1);
  }
  Curve out{"<path d=\"" + d + " z\"", {p0}};
  add_bezier(out.truth, first);
  add_bezier(out.truth, second);
  out.truth.push_back(p0);
  return out;
}

Curve rounded_rect(std::mt19937& rng) {
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  const double x = u(0, 100), y = u(0, 100), w = u(20, 200), h = u(20, 200), rx = u(1, w / 2), ry = u(1, h / 2);
  Curve out{"<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) + "\" rx=\"" +
                num(rx) + "\" ry=\"" + num(ry) + "\"",
            {}};
  const struct {
    double cx, cy, a0;
  } corners[] = {{x + w - rx, y + ry, -M_PI / 2}, {x + w - rx, y + h - ry, 0}, {x + rx, y + h - ry, M_PI / 2},
                 {x + rx, y + ry, M_PI}};
  for (const auto& k : corners)
    for (int i = 0; i <= 5000; ++i) {
      const double t = k.a0 + M_PI / 2 * i / 5000;
      out.truth.push_back({k.cx + rx * std::cos(t), k.cy + ry * std::sin(t)});
    }
  out.truth.push_back(out.truth.front());
  return out;
}

class SplitCurves : public PartProject {
 protected:
  // Splits `svg` (written as parts/<name>) and returns the one new file's text.
  std::string split_one(const std::string& name, const std::string& svg) {
    write(parts_ / name, svg);
    Json r = part(name, name);
    r["subpart_count"] = 2;
    part_persistence::save_parts(std::nullopt, Json::array({r}));
    auto [status, reply] = post("split-part", Json{{"id", name}}.dump());
    EXPECT_EQ(status, 200) << reply.dump();
    if (status != 200 || reply["parts"].size() != 1) return {};
    return read(parts_ / reply["parts"][0]["filename"].get<std::string>());
  }
  // The path data of each path line of a split file, in order.
  static std::vector<std::string> data_of(const std::string& text) {
    static const std::regex line(R"re(  <path d="([^"]*)")re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
};

}  // namespace

TEST_F(SplitCurves, EveryCurveStaysWithinTolerance) {
  // Arcs (near-full ones among them), cubics and quadratics with their reflections, rounded
  // corners: under a random group transform and the path's own (rotation, non-uniform scale,
  // skew), absolute and relative, in a root whose viewBox scales it.
  std::mt19937 rng(20261228);
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (int round = 0; round < 48; ++round) {
    Curve curve;
    const bool relative = round / 6 % 2;
    switch (round % 6) {
      case 0:
      case 1:
      case 2: {  // the third as near full as a hole drawn as one arc: its end a hair from its start
        const P centre{u(0, 300), u(0, 300)};
        const double rx = u(1, 200), ry = round % 6 == 2 ? rx * u(0.3, 1) : u(1, 200), phi = u(-360, 360);
        const double t0 = u(0, 2 * M_PI), sign = u(0, 1) < 0.5 ? -1 : 1;
        const double sweep = sign * (round % 6 == 2 ? 2 * M_PI - u(1e-5, 1e-3) / rx : u(0.05, 2 * M_PI * 0.999));
        curve = arc_curve(centre, rx, ry, phi, t0, sweep, relative);
        break;
      }
      case 3: curve = smooth_curve(rng, true, relative); break;
      case 4: curve = smooth_curve(rng, false, relative); break;
      default: curve = rounded_rect(rng); break;
    }
    const double rot = u(0, 360), sx = u(0.2, 3.2), sy = u(0.2, 3.2), skew = u(-30, 30);
    const double rad = rot * M_PI / 180, k = std::tan(skew * M_PI / 180);
    const Affine own = Affine{std::cos(rad), std::sin(rad), -std::sin(rad), std::cos(rad), 0, 0} *
                       Affine{sx, 0, 0, sy, 0, 0} * Affine{1, 0, k, 1, 0, 0};
    const Affine group{u(-2, 2), u(-2, 2), u(-2, 2), u(-2, 2), u(-500, 500), u(-500, 500)};
    const double det = group.a * group.d - group.b * group.c;
    if (std::fabs(det) < 0.05) continue;  // a nearly flat group: nothing left to cut
    const Affine m = group * own;
    Line truth;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (P p : curve.truth) {
      truth.push_back(m(p));
      x0 = std::min(x0, truth.back().x), y0 = std::min(y0, truth.back().y);
      x1 = std::max(x1, truth.back().x), y1 = std::max(y1, truth.back().y);
    }
    // a plate around the curve, so the curve is its one hole and the file's corner is known
    const double px = std::floor(x0) - 20, py = std::floor(y0) - 20, pw = std::ceil(x1) + 20 - px,
                 ph = std::ceil(y1) + 20 - py;
    const double view = u(0.25, 4);
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(pw * view) + "mm\" height=\"" + num(ph * view) +
        "mm\" viewBox=\"" + num(px) + " " + num(py) + " " + num(pw) + " " + num(ph) + "\">" + "<rect x=\"" + num(px) +
        "\" y=\"" + num(py) + "\" width=\"" + num(pw) + "\" height=\"" + num(ph) + "\"/>" + "<g transform=\"matrix(" +
        num(group.a) + " " + num(group.b) + " " + num(group.c) + " " + num(group.d) + " " + num(group.e) + " " +
        num(group.f) + ")\">" + curve.element + " transform=\"rotate(" + num(rot) + ") scale(" + num(sx) + "," +
        num(sy) + ") skewX(" + num(skew) + ")\"/></g></svg>";
    const std::string text = split_one("c" + std::to_string(round) + ".svg", svg);
    const auto data = data_of(text);
    ASSERT_EQ(data.size(), 2u) << svg << "\n" << text;
    const auto lines = sample_d(data[1]);
    ASSERT_EQ(lines.size(), 1u) << data[1];
    Line got = lines[0];
    for (P& p : got) p = {p.x + px, p.y + py};
    const double strays = Near(truth).reach(got), misses = Near(got).reach(truth);
    EXPECT_LE(strays, 0.05) << "round " << round << ": the outline strays from its curve\n" << svg << "\n" << data[1];
    EXPECT_LE(misses, 0.05) << "round " << round << ": the outline misses part of its curve\n" << svg << "\n" << data[1];
  }
}

TEST_F(SplitCurves, AnArcHoleIsCutOnItsCircle) {
  // a plate with a hole drawn as one arc: its centre (50.00005, 30), radius 10
  const std::string text =
      split_one("plate.svg",
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100mm\" height=\"60mm\" viewBox=\"0 0 100 60\">"
                "<path d=\"M 0 0 H 100 V 60 H 0 Z\"/><path d=\"M 50 20 A 10 10 0 1 0 50.0001 20 Z\"/></svg>");
  const auto data = data_of(text);
  ASSERT_EQ(data.size(), 2u) << text;
  const P centre{50.00005, 30};
  auto off = [&](P p) { return std::fabs(std::hypot(p.x - centre.x, p.y - centre.y) - 10); };
  double worst = 0;
  const auto hole = sample_d(data[1]);
  ASSERT_EQ(hole.size(), 1u);
  for (P p : hole[0]) worst = std::max(worst, off(p));
  EXPECT_LE(worst, 0.01) << data[1];

  // placed on a sheet as the nest page saves it (each curve flattened within 0.01), then cut
  auto flat = [](const std::string& d) {
    std::string out;
    for (const auto& p : dxf_processor::DXFProcessor::_parse_svg_path_d(d)) {
      const char* cmd = "M";
      for (const auto& v : p.flattening(0.01)) out += fmt::format("{} {} {} ", std::exchange(cmd, "L"), v.x, v.y);
      out += "Z ";
    }
    return out;
  };
  const std::string sheet =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300mm\" height=\"200mm\" viewBox=\"0 0 300 200\">"
      "<g class=\"part-group\" transform=\"translate(40,70)\"><path d=\"" + flat(data[0]) +
      "\" class=\"op-outer\" fill=\"none\"/><path d=\"" + flat(data[1]) + "\" class=\"op-hole\" fill=\"none\"/></g></svg>";
  views::NestApiView::GcodeReply reply = views::NestApiView::generate_gcode(
      Json{{"sheets", Json::array({sheet})}, {"sheet_meta", Json::array({Json{{"name", "S"}}})}}, false);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const std::string gcode = reply.body["sheets"][0]["gcode"];
  // the moves' positions in the sheet's frame (the machine's y runs up from its lower edge)
  static const std::regex move(R"(^G0?[0123]\b)"), word(R"(([XY])(-?\d+(?:\.\d+)?))");
  std::vector<P> on;
  double x = NAN, y = NAN;
  std::istringstream lines(gcode);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, move)) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it)
      ((*it)[1] == "X" ? x : y) = std::stod((*it)[2]);
    const P p{x - 40, 200 - y - 70};
    if (std::isfinite(p.x + p.y) && off(p) < 2) on.push_back(p);
  }
  ASSERT_GT(on.size(), 20u) << gcode;
  worst = 0;
  for (size_t i = 0; i < on.size(); ++i) {
    worst = std::max(worst, off(on[i]));
    if (i + 1 < on.size() && std::hypot(on[i + 1].x - on[i].x, on[i + 1].y - on[i].y) < 10)
      worst = std::max(worst, off({(on[i].x + on[i + 1].x) / 2, (on[i].y + on[i + 1].y) / 2}));
  }
  EXPECT_LE(worst, 0.05) << gcode;
}
