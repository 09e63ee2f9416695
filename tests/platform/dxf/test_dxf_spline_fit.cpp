// The curve of a SPLINE stored by its fit points alone: the interpolating cubic CAD programs
// draw, checked against python3-ezdxf on seeded random splines and on cases known exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>

#include "common/json.h"
#include "platform/dxf/document.h"
#include "platform/dxf/dxf_fixtures.h"

using namespace dxf;
using namespace dxf_fixture;

namespace {

struct FitSpline {
  std::vector<Vec3> fit;
  std::optional<Vec3> start = {}, end = {};  // stored end tangents
};

void add_vec(Pairs& e, int code, const Vec3& p) {
  e.insert(e.end(), {{code, v(p.x)}, {code + 10, v(p.y)}, {code + 20, v(p.z)}});
}

Pairs spline_entity(const FitSpline& s, int flags = 8) {
  Pairs e{{0, "SPLINE"}, {8, "0"}, {70, std::to_string(flags)}, {71, "3"}, {74, std::to_string(s.fit.size())}};
  if (s.start) add_vec(e, 12, *s.start);
  if (s.end) add_vec(e, 13, *s.end);
  for (const auto& p : s.fit) add_vec(e, 11, p);
  return e;
}

Path fit_path(const FitSpline& s, int flags = 8) {
  Document d = Document::read_text(drawing({spline_entity(s, flags)}));
  return make_path(*d.modelspace()[0]);
}

Json vec_json(const Vec3& p) { return Json::array({p.x, p.y, p.z}); }

// ezdxf builds each spline from its fit points and tangents, saves the drawing at argv[2] and
// prints points of its curve at even parameter steps.
const char* const kReference = R"PY(
import sys, json
try:
    import ezdxf
except ImportError:
    print('NO_EZDXF')
    sys.exit(0)
cases = json.load(open(sys.argv[1]))
doc = ezdxf.new('R2010')
msp = doc.modelspace()
out = []
for c in cases:
    s = msp.add_spline(c['fit'])
    if 'start' in c:
        s.dxf.start_tangent = c['start']
        s.dxf.end_tangent = c['end']
    curve = s.construction_tool()
    out.append([list(p) for p in curve.points([i / 2000 for i in range(2001)])])
doc.saveas(sys.argv[2])
print(json.dumps(out))
)PY";

std::string run_python(const std::string& args) {
  std::string out;
  FILE* p = popen(("/usr/bin/python3 " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

double distance_to_segment(const Vec3& p, const Vec3& a, const Vec3& b) {
  Vec3 ab = b - a;
  double l2 = ab.dot(ab);
  double t = l2 > 0 ? std::clamp((p - a).dot(ab) / l2, 0.0, 1.0) : 0.0;
  return (p - (a + ab * t)).length();
}

// The largest distance from a point of `from` to the polyline `to`.
double one_sided_distance(const std::vector<Vec3>& from, const std::vector<Vec3>& to) {
  double worst = 0;
  for (const auto& p : from) {
    double best = INFINITY;
    for (std::size_t i = 0; i + 1 < to.size(); ++i) best = std::min(best, distance_to_segment(p, to[i], to[i + 1]));
    worst = std::max(worst, best);
  }
  return worst;
}

}  // namespace

// Seeded random open splines of 4 to 10 fit points a few tens of units across, with and
// without end tangents (of any length): the curve lies on ezdxf's and covers all of it.
TEST(DxfFitSpline, FollowsEzdxfOnRandomSplines) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> coord(0, 40), unit(-1, 1), length(0.2, 5);
  std::vector<FitSpline> splines;
  Json cases = Json::array();
  for (int i = 0; i < 24; ++i) {
    FitSpline s;
    int n = 4 + i % 7;
    for (int k = 0; k < n; ++k) s.fit.push_back({coord(rng), coord(rng), i % 4 == 3 ? coord(rng) / 8 : 0});
    Json c = {{"fit", Json::array()}};
    for (const auto& p : s.fit) c["fit"].push_back(vec_json(p));
    if (i % 2) {
      s.start = Vec3{unit(rng), unit(rng), 0} * length(rng);
      s.end = Vec3{unit(rng), unit(rng), 0} * length(rng);
      c["start"] = vec_json(*s.start);
      c["end"] = vec_json(*s.end);
    }
    splines.push_back(s);
    cases.push_back(c);
  }
  TempDxf input(cases.dump(), ".json"), script(kReference, ".py"), written("");
  std::string out = run_python("'" + script.str() + "' '" + input.str() + "' '" + written.str() + "'");
  if (out.rfind("NO_EZDXF", 0) == 0) GTEST_SKIP() << "/usr/bin/python3 cannot import ezdxf";
  Json want = Json::parse(out, nullptr, false);
  ASSERT_TRUE(want.is_array()) << out;
  ASSERT_EQ(want.size(), splines.size());
  // the same splines as read from ezdxf's own drawing
  Document doc = Document::readfile(written.str());
  auto ents = doc.modelspace();
  ASSERT_EQ(ents.size(), splines.size());
  double worst = 0;
  for (std::size_t i = 0; i < splines.size(); ++i) {
    SCOPED_TRACE("spline " + std::to_string(i) + (splines[i].start ? " with tangents" : ""));
    std::vector<Vec3> ref;
    for (const auto& p : want[i]) ref.push_back({p[0].get<double>(), p[1].get<double>(), p[2].get<double>()});
    for (const Path& ours : {fit_path(splines[i]), make_path(*ents[i])}) {
      std::vector<Vec3> pts = ours.flattening(0.001);
      double d = std::max(one_sided_distance(pts, ref), one_sided_distance(ref, pts));
      EXPECT_LT(d, 0.01);
      worst = std::max(worst, d);
    }
  }
  RecordProperty("largest_distance", std::to_string(worst));
}

// Fit points sampled from one cubic at parameters in proportion to their chords, with the
// cubic's end tangents stored at other lengths: the cubic itself, piece by piece. And points
// along a line: the segment at its chord lengths.
TEST(DxfFitSpline, ReproducesCubicAndLine) {
  // x = t^3 + b t, y = c t^2 at t = -1, -1/2, 1/2, 1: chords 0.75, 1.5 and 0.75 times
  // 21.375, which is also the speed at both ends
  const double b = -21.625, c = std::sqrt(27.5);
  auto at = [&](double t) { return Vec3{t * t * t + b * t, c * t * t, 0}; };
  auto tangent = [&](double t) { return Vec3{3 * t * t + b, 2 * c * t, 0}; };
  const std::vector<double> ts{-1, -0.5, 0.5, 1};
  FitSpline cubic;
  for (double t : ts) cubic.fit.push_back(at(t));
  cubic.start = tangent(-1) * 0.1;
  cubic.end = tangent(1) * 7;
  Path p = fit_path(cubic);
  ASSERT_EQ(p.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Segment& s = p.segments()[k];
    double t0 = ts[k], t1 = ts[k + 1], third = (t1 - t0) / 3;
    ASSERT_EQ(s.kind, SegKind::Curve4);
    EXPECT_TRUE(s.ctrl1.isclose(at(t0) + tangent(t0) * third, 1e-12, 1e-10));
    EXPECT_TRUE(s.ctrl2.isclose(at(t1) - tangent(t1) * third, 1e-12, 1e-10));
    EXPECT_TRUE(s.end.isclose(at(t1), 1e-12, 1e-10));
  }

  // 3 q1 - q2 points forward at both ends: no tangent stored, the line at unit speed
  FitSpline line;
  for (double x : {0, 2, 3, 7, 9}) line.fit.push_back({x * 0.6, x * 0.8, 0});
  Path lp = fit_path(line);
  ASSERT_EQ(lp.size(), 4u);
  Vec3 from = lp.start();
  for (const Segment& s : lp.segments()) {
    Vec3 third = (s.end - from) * (1.0 / 3);
    EXPECT_TRUE(s.ctrl1.isclose(from + third, 1e-12, 1e-12));
    EXPECT_TRUE(s.ctrl2.isclose(s.end - third, 1e-12, 1e-12));
    from = s.end;
  }
}

// 200,000 fine steps along a sine, more than a dense solve could hold: one piece a step, each
// on the sine.
TEST(DxfFitSpline, ManyPointsStayOnTheCurve) {
  FitSpline s;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    double x = 1000.0 * i / (n - 1);
    s.fit.push_back({x, 10 * std::sin(x / 10), 0});
  }
  Path p = fit_path(s);
  ASSERT_EQ(p.size(), static_cast<std::size_t>(n - 1));
  Vec3 from = p.start();
  double worst = 0;
  for (const Segment& seg : p.segments()) {
    Vec3 mid = (from + (seg.ctrl1 + seg.ctrl2) * 3 + seg.end) * 0.125;
    worst = std::max(worst, std::fabs(mid.y - 10 * std::sin(mid.x / 10)));
    from = seg.end;
  }
  EXPECT_LT(worst, 1e-7);
}

// Inputs where the interpolation has no answer or a weak one: the path still passes through
// every distinct fit point with finite numbers, or the drawing size check refuses it.
TEST(DxfFitSpline, DegenerateInputs) {
  const double nan = std::nan(""), inf = INFINITY;
  const std::vector<Vec3> five{{0, 0, 0}, {10, 5, 0}, {20, 0, 0}, {30, 8, 0}, {40, 0, 0}};
  struct Case {
    const char* name;
    FitSpline spline;
    int flags;
    int segments;  // -1: refused
    std::vector<Vec3> through;
  };
  const Case cases[] = {
      {"repeated points", {{{0, 0, 0}, {10, 5, 0}, {10, 5, 0}, {20, 0, 0}, {20, 0, 0}, {30, 3, 0}}}, 8, 3,
       {{0, 0, 0}, {10, 5, 0}, {20, 0, 0}, {30, 3, 0}}},
      {"all points equal", {{{3, 4, 0}, {3, 4, 0}, {3, 4, 0}}}, 8, 0, {{3, 4, 0}}},
      {"one point", {{{3, 4, 0}}}, 8, 0, {{3, 4, 0}}},
      {"two points", {{{0, 0, 0}, {10, 0, 0}}}, 8, 1, {{0, 0, 0}, {10, 0, 0}}},
      {"two points, one tangent", {{{0, 0, 0}, {10, 0, 0}}, Vec3{0, 1, 0}, {}}, 8, 1, {{0, 0, 0}, {10, 0, 0}}},
      {"three points", {{{0, 0, 0}, {10, 5, 0}, {20, 0, 0}}}, 8, 2, {{0, 0, 0}, {10, 5, 0}, {20, 0, 0}}},
      {"closed, first point repeated last", {{{0, 0, 0}, {10, 5, 0}, {20, 0, 0}, {10, -5, 0}, {0, 0, 0}}}, 9, 4,
       {{0, 0, 0}, {10, 5, 0}, {20, 0, 0}, {10, -5, 0}, {0, 0, 0}}},
      {"there and back", {{{0, 0, 0}, {10, 0, 0}, {0, 0, 0}}}, 8, 2, {{0, 0, 0}, {10, 0, 0}, {0, 0, 0}}},
      {"first three in line, 3 q1 - q2 zero", {{{0, 0, 0}, {1, 0, 0}, {4, 0, 0}, {5, 3, 0}}}, 8, 3,
       {{0, 0, 0}, {1, 0, 0}, {4, 0, 0}, {5, 3, 0}}},
      {"tangents zero and not a number", {five, Vec3{0, 0, 0}, Vec3{nan, 1, 0}}, 8, 4, five},
      {"tangents infinite and past the double range squared", {five, Vec3{inf, 0, 0}, Vec3{1e308, 1e308, 0}}, 8, 4, five},
      {"tangent below the double range squared", {five, Vec3{1e-320, 0, 0}, {}}, 8, 4, five},
      {"steps whose squares underflow", {{{0, 0, 0}, {1e-170, 0, 0}, {1, 1, 0}, {2, 0, 0}}}, 8, 2,
       {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}}},
      {"steps near the smallest double", {{{1e-160, 0, 0}, {2e-160, 1e-160, 0}, {3e-160, 0, 0}, {4e-160, 1e-160, 0}}},
       8, 3, {}},
      {"points of very unequal steps", {{{0, 0, 0}, {1e-9, 1e-9, 0}, {1e8, 0, 0}, {1e8, 1e-9, 0}}}, 8, 3, {}},
      {"point not a number", {{{0, 0, 0}, {nan, 5, 0}, {20, 0, 0}, {30, 8, 0}}}, 8, -1, {}},
      {"point beyond the size limit", {{{0, 0, 0}, {10, 5, 0}, {2e8, 0, 0}, {30, 8, 0}}}, 8, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = Document::read_text(drawing({spline_entity(c.spline, c.flags)}));
    const Entity& e = *d.modelspace()[0];
    if (c.segments < 0) {
      EXPECT_THROW(make_path(e), DXFError);
      EXPECT_THROW(entity_bbox(e), DXFError);
      continue;
    }
    Path p = make_path(e);
    ASSERT_EQ(p.size(), static_cast<std::size_t>(c.segments));
    auto finite = [](const Vec3& q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z); };
    for (const Segment& s : p.segments()) EXPECT_TRUE(finite(s.end) && finite(s.ctrl1) && finite(s.ctrl2));
    if (!c.through.empty()) {
      EXPECT_EQ(p.start(), c.through[0]);
      for (std::size_t k = 1; k < c.through.size(); ++k) EXPECT_EQ(p.segments()[k - 1].end, c.through[k]);
    }
    for (const Vec3& q : p.flattening(0.01)) EXPECT_TRUE(finite(q));
    EXPECT_NO_THROW(entity_bbox(e));
  }
  // a tangent of no direction is no tangent
  FitSpline none{five, {}, {}}, zero{five, Vec3{0, 0, 0}, Vec3{0, 0, 0}};
  Path pn = fit_path(none), pz = fit_path(zero);
  ASSERT_EQ(pn.size(), pz.size());
  for (std::size_t k = 0; k < pn.size(); ++k) EXPECT_EQ(pn.segments()[k].ctrl1, pz.segments()[k].ctrl1);
  // two points with both tangents: the cubic along them, a third of the chord long
  Path two = fit_path({{{0, 0, 0}, {10, 0, 0}}, Vec3{0, 2, 0}, Vec3{0, -5, 0}});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_TRUE(two.segments()[0].ctrl1.isclose({0, 10.0 / 3, 0}));
  EXPECT_TRUE(two.segments()[0].ctrl2.isclose({10, 10.0 / 3, 0}));
  // only a start tangent: the curve leaves along it
  Path one = fit_path({five, Vec3{0, -3, 0}, {}});
  Vec3 lead = one.segments()[0].ctrl1 - one.start();
  EXPECT_NEAR(lead.x, 0, 1e-12);
  EXPECT_LT(lead.y, 0);
}
