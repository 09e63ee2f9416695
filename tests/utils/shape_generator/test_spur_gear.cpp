// Spur gear outline: point counts, first and last points, hole, limits and error order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "utils/shape_generator/shape_generator.h"

using namespace shape_generator;

namespace {

// The hole variant puts this before the d attribute and the plain variant puts it after, so both
// expectations share the one string.
const std::string kStyle = " fill='rgba(59,130,246,0.12)' stroke='#60a5fa' stroke-width='1'";

// Turns a refusal into its message so that checks compare plain text. Only ValueError is caught,
// so another exception type escapes and fails the test; a call that succeeds yields a marker
// unlike any expected message.
std::string error_of(const Json& params) {
  try {
    generate_shape_svg("spur_gear", params);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

// Formats with _fmt, so points are compared as rounded text and not as raw doubles.
std::string pt(const Point& p) { return _fmt(p.x) + "," + _fmt(p.y); }

}  // namespace

// Module 2 with 20 teeth gives a pitch radius of 2 * 20 / 2 = 20, a tip radius of 20 + 2 = 22 and
// a root radius of 20 - 2.5 = 17.5. The drawing is twice the tip radius wide, hence 44, with the
// gear's centre at 22,22.
TEST(SpurGear, WorkedExampleWithHole) {
  const ShapeResult r =
      generate_shape_svg("spur_gear", Json{{"module", 2}, {"teeth", 20}, {"backlash", 0},
                                           {"hole_diameter", 8}});
  EXPECT_EQ(r.width, 44);
  EXPECT_EQ(r.height, 44);
  EXPECT_EQ(r.label, "Spur Gear Z20");
  const std::string head = "<path fill-rule='evenodd'" + kStyle + " d='";
  // rfind with position 0 matches only at the very start, so this is a prefix test. It has to be
  // an ASSERT because substr below relies on the head being there.
  ASSERT_EQ(r.body.rfind(head, 0), 0u);
  const std::string d = r.body.substr(head.size());
  EXPECT_EQ(d.rfind("M 39.4237,20.3671 L 40.7119,20.2464 L 40.9421,20.2489 L ", 0), 0u);
  // The hole of diameter 8 is a second closed subpath made of two half circles of radius 4, from
  // 22,18 to 22,26 and back. The even-odd fill rule is what leaves it empty.
  EXPECT_THAT(d, testing::EndsWith(
                     " L 39.3629,19.8136 L 39.4237,20.3671 Z M 22,18 A 4,4 0 1 0 22,26 A 4,4 0 "
                     "1 0 22,18 Z'/>"));

  // 781 is 20 teeth of 39 points each plus the repeated first point that closes the outline.
  const GearOutline g = _spur_gear_points(2, 20, 20.0, 0);
  EXPECT_EQ(g.points.size(), 781u);
  EXPECT_EQ(g.ra, 22);
  EXPECT_EQ(g.rf, 17.5);
  EXPECT_EQ(g.rp, 20);
  EXPECT_EQ(g.points.front(), g.points.back());
  // Tooth 0: foot, 15 left samples, then the five tip-arc points.
  const char* tip[] = {"43.996,21.5831", "43.9996,21.861", "43.9996,22.139", "43.996,22.4169",
                       "43.989,22.6948"};
  // Index 0 is the foot and 1 to 15 are the left flank, so the tip arc starts at 16. Tooth 0
  // points along +x: the y values lie evenly around the centre's 22, for example 21.861 and
  // 22.139.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pt(g.points[16 + i]), tip[i]);
}

TEST(SpurGear, WithoutHoleIsAPlainPath) {
  const ShapeResult r =
      generate_shape_svg("spur_gear", Json{{"module", 2}, {"teeth", 20}, {"hole_diameter", 0}});
  EXPECT_EQ(r.body.rfind("<path d='M 39.4237,20.3671 L ", 0), 0u);
  EXPECT_THAT(r.body, testing::EndsWith(" L 39.4237,20.3671 Z'" + kStyle + "/>"));
}

TEST(SpurGear, PointCountsWithAndWithoutFeet) {
  const std::pair<int, size_t> cases[] = {{41, 1600}, {42, 1555}, {50, 1851}, {20, 781}};
  for (auto [z, n] : cases) EXPECT_EQ(_spur_gear_points(1, z, 20, 0).points.size(), n) << z;
  // The foot segment is radial: the first point lies on the root circle.
  const GearOutline g = _spur_gear_points(1, 41, 20, 0);
  // The outline is shifted so that the gear's centre is at (ra, ra), which has to be subtracted
  // before measuring the radius.
  EXPECT_NEAR(std::hypot(g.points[0].x - g.ra, g.points[0].y - g.ra), g.rf, 1e-12);
}

TEST(SpurGear, GeometryHelpers) {
  EXPECT_EQ(_involute_angle_at_radius(10, 10), 0.0);
  // 18.7938... is 20 * cos(20 degrees), the base radius, so the result is tan(20 degrees) minus 20
  // degrees in radians: 0.3639702 - 0.3490659 = 0.0149044.
  EXPECT_NEAR(_involute_angle_at_radius(20, 18.793852415718167), 0.0149044, 1e-7);
  const Point p = _involute_point(1, 0);
  EXPECT_EQ(p.x, 1);
  EXPECT_EQ(p.y, 0);
  // The end is moved on by whole turns until it lies beyond the start.
  const auto arc = _arc_points(0, 0, 1, 1.0, 1.0, 0);
  // Equal angles mean a full turn, not an empty arc, and a step count of 0 still yields both end
  // points.
  ASSERT_EQ(arc.size(), 2u);
  EXPECT_NEAR(arc[1].x, std::cos(1.0 + 2 * std::numbers::pi), 1e-15);
  EXPECT_EQ(_arc_points(0, 0, 1, 0, 1, 4).size(), 5u);
}

TEST(SpurGear, ReadingAndChecksInOrder) {
  EXPECT_EQ(error_of(Json::object()), "Parameter 'module' must be > 0");
  EXPECT_EQ(error_of({{"module", 2}}), "Parameter 'teeth' must be >= 6");
  // Both values are bad here, which shows that the module is checked before the teeth.
  EXPECT_EQ(error_of({{"module", 0}, {"teeth", 3}}), "Parameter 'module' must be > 0");
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 5}}), "Parameter 'teeth' must be >= 6");
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"pressure_angle", 0}}),
            "Parameter 'pressure_angle' must be in range (0, 45)");
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"pressure_angle", 45}}),
            "Parameter 'pressure_angle' must be in range (0, 45)");
  // Text is converted to a number first. NaN compares false with everything, so the range check
  // has to be written in a way that refuses it.
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"pressure_angle", "nan"}}),
            "Parameter 'pressure_angle' must be in range (0, 45)");
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"backlash", -0.1}}),
            "Parameter 'backlash' must be >= 0");
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"backlash", "inf"}}),
            "Parameter 'backlash' must be >= 0");
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"hole_diameter", -1}}),
            "Parameter 'hole_diameter' must be >= 0");
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"hole_diameter", "inf"}}),
            "Parameter 'hole_diameter' must be >= 0");
  // The pitch is pi * 2, and a tooth takes half of it, so a backlash of pi would leave no
  // thickness at all.
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"backlash", std::numbers::pi}}),
            "Backlash is too large for selected module");
  // The root diameter is 2 * 17.5 = 35. Equality is already refused, while 34.9 further down is
  // accepted.
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"hole_diameter", 35}}),
            "Parameter 'hole_diameter' must be smaller than root diameter");
  // A conversion failure of the pressure angle comes before everything else.
  EXPECT_THAT(error_of({{"pressure_angle", nullptr}}), testing::Not(testing::HasSubstr("module")));
  EXPECT_THAT(error_of({{"module", ""}, {"teeth", 20}}), testing::HasSubstr("''"));
  EXPECT_THAT(error_of({{"module", 2}, {"teeth", 20}, {"backlash", "x"}}), testing::HasSubstr("'x'"));

  // A fractional tooth count is cut off, not rounded: 20.9 becomes Z20.
  const Json ok = {{"module", 2}, {"teeth", 20.9}, {"backlash", nullptr},
                   {"hole_diameter", ""}, {"pressure_angle", 20}};
  EXPECT_EQ(generate_shape_svg("spur_gear", ok).label, "Spur Gear Z20");
  // Values such as false, null and an empty array count as no backlash: the outline starts at the
  // same point as with an explicit 0.
  for (const Json& v : {Json(false), Json(""), Json(nullptr), Json::array()}) {
    const ShapeResult r = generate_shape_svg("spur_gear", Json{{"module", 2}, {"teeth", 20}, {"backlash", v}});
    EXPECT_EQ(r.body.rfind("<path d='M 39.4237,20.3671 L ", 0), 0u);
  }
  EXPECT_EQ(generate_shape_svg("spur_gear", Json{{"module", 2}, {"teeth", 20}, {"hole_diameter", 34.9}}).width, 44);
  EXPECT_EQ(generate_shape_svg("spur_gear", Json{{"module", 1}, {"teeth", 40}, {"pressure_angle", 20}}).label,
            "Spur Gear Z40");
}

// The flanks lean towards each other and may cross before the tip circle. For 20 teeth the half
// tooth angle at the tip is about 0.0024 rad at 35 degrees, which is accepted, but about -0.011 at
// 40 degrees.
TEST(SpurGear, PointedTeethAreRefused) {
  const char* msg =
      "Gear teeth would come to a point: use a smaller pressure_angle or backlash, or more teeth";
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 6}, {"pressure_angle", 35}}), msg);
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"pressure_angle", 40}}), msg);
  // 3 is still below the backlash limit of pi, so the backlash check lets it through and the later
  // test for a pointed tip refuses it.
  EXPECT_EQ(error_of({{"module", 2}, {"teeth", 20}, {"backlash", 3}}), msg);
  // Just below the point the tip arc is short and the outline keeps its count.
  EXPECT_EQ(_spur_gear_points(2, 6, 30, 0).points.size(), 6u * 39 + 1);
  EXPECT_EQ(generate_shape_svg("spur_gear", Json{{"module", 2}, {"teeth", 20}, {"pressure_angle", 35}}).width, 44);
}

TEST(SpurGear, ToothCountHasAnUpperLimit) {
  EXPECT_EQ(error_of({{"module", 1}, {"teeth", 1001}}), "Parameter 'teeth' must be <= 1000");
  // 1e15 does not fit a 32-bit int, so the limit has to hold for the value before any narrowing.
  EXPECT_EQ(error_of({{"module", 1}, {"teeth", 1e15}}), "Parameter 'teeth' must be <= 1000");
  EXPECT_EQ(_spur_gear_points(1, 1000, 20, 0).points.size(), 37000u + 1);
}

TEST(SpurGear, OverflowingSizesAreRefused) {
  // 1e306 * 1000 / 2 is 5e308, beyond the largest double of about 1.8e308; the next case stays
  // finite with a tip radius of 4e300.
  EXPECT_EQ(error_of({{"module", 1e306}, {"teeth", 1000}}), "Shape is too large");
  EXPECT_EQ(generate_shape_svg("spur_gear", Json{{"module", 1e300}, {"teeth", 6}}).label, "Spur Gear Z6");
  // Angles that no whole turn can move still end the arc.
  EXPECT_EQ(_arc_points(0, 0, 1, 1e17, 0, 2).size(), 3u);
  // Adding turns one by one would never get there: near 1e17 neighbouring doubles are 16 apart, so
  // adding 2 * pi changes nothing, and infinity cannot be passed or left. The arc must still
  // return its steps + 1 points.
  EXPECT_EQ(_arc_points(0, 0, 1, std::numeric_limits<double>::infinity(), 0, 2).size(), 3u);
  EXPECT_EQ(_arc_points(0, 0, 1, 0, -std::numeric_limits<double>::infinity(), 2).size(), 3u);
}
