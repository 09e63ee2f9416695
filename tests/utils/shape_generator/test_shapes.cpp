// Golden texts of every shape kind, the number form and the error messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "utils/shape_generator/shape_generator.h"

using namespace shape_generator;

namespace {

// Begins with a space so that it can follow the last attribute directly; the ring puts it before
// its path data instead of after.
const std::string kStyle = " fill='rgba(59,130,246,0.12)' stroke='#60a5fa' stroke-width='1'";

std::string polygon(const std::string& pts) { return "<polygon points='" + pts + "'" + kStyle + "/>"; }
std::string path(const std::string& d) { return "<path d='" + d + "'" + kStyle + "/>"; }

// Returns the message of a ValueError, or a fixed text when the call succeeds. Other exception
// types pass through and fail the test, so a matching message also proves the type.
std::string error_of(const std::optional<std::string>& type, const Json& params) {
  try {
    generate_shape_svg(type, params);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

// Skips n - 1 spaces and returns the text up to the next one. For the last pair find gives npos
// and substr takes the rest. n must not exceed the number of pairs: a failed find plus one wraps
// to 0 and the search begins again at the front.
std::string nth_pair(const std::string& pts, size_t n) {  // 1-based
  size_t start = 0;
  for (size_t i = 1; i < n; ++i) start = pts.find(' ', start) + 1;
  return pts.substr(start, pts.find(' ', start) - start);
}

// Moves on by one character after each hit, so overlapping matches count too.
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// Rounding works on the exact binary value. The double nearest 0.00005 lies slightly above it and
// rounds up to 0.0001, that of 0.00015 slightly below and rounds down to 0.0001, while 0.03125 is
// an exact tie and goes to the even digit, 0.0312. Trimming touches only zeros after the point, so
// 100 keeps its own, and the sign survives in -0.
TEST(Fmt, FixedFourDecimalsTrimmed) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {12, "12"},          {100.0, "100"},       {12.5, "12.5"},
      {3.14159265, "3.1416"}, {0.1, "0.1"},    {1.0 / 3, "0.3333"},  {10.99996, "11"},
      {0.00005, "0.0001"}, {0.00015, "0.0001"}, {0.03125, "0.0312"}, {0.00004, "0"},
      {-0.00004, "-0"},   {-0.0, "-0"},         {-1.5, "-1.5"},
      {1e20, "100000000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(_fmt(v), text) << v;
}

TEST(Validators, MessagesAndPassThrough) {
  EXPECT_EQ(_require_positive(2.5, "a"), 2.5);
  // Infinity and NaN are refused with the same message as zero and negative values.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    // The inner catch compares the message and rethrows, so that one call checks both the text and
    // the exception type.
    EXPECT_THROW(
        {
          try {
            _require_positive(bad, "a");
          } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Parameter 'a' must be > 0");
            throw;
          }
        },
        ValueError);
  }
  // The bound itself is allowed and the value is handed back unchanged.
  EXPECT_EQ(_require_int_ge(3, "n", 3), 3);
  try {
    _require_int_ge(2, "n", 3);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'n' must be >= 3");
  }
}

TEST(WrapDocument, RootAttributes) {
  // Width and height carry the unit and the viewBox repeats the same numbers without it, so one
  // drawing unit is one millimetre.
  EXPECT_EQ(wrap_svg_document("<x/>", 20, 10.5),
            "<svg xmlns='http://www.w3.org/2000/svg' width='20mm' height='10.5mm' "
            "viewBox='0 0 20 10.5'><x/></svg>");
  EXPECT_EQ(wrap_svg_document("", 12.34567, 1),
            "<svg xmlns='http://www.w3.org/2000/svg' width='12.3457mm' height='1mm' "
            "viewBox='0 0 12.3457 1'></svg>");
}

// One expected result. An empty body means that the text is not compared, only the sizes and the
// label.
struct Golden {
  const char* type;
  Json params;
  std::string body;
  double width, height;
  const char* label;
};

// Runs every shape through the public entry point and compares text, sizes and label. Texts are
// rounded to four decimals but sizes are full doubles compared exactly, so changing the order of
// the arithmetic can break a row, as the width 29.999999999999996 shows.
TEST(Shapes, GoldenBodiesSizesAndLabels) {
  // Some rows show a rule. A corner radius of 15 on a 40 x 20 rectangle is cut to half the shorter
  // side, 10. For a polygon d is the distance across the flats: a hexagon with d = 40 is 40 /
  // cos(30 degrees) = 46.188 high; with D also given, D wins and the height is 40. A cross without
  // t uses s / 3. The box of a sector includes the top of its arc: at 120 degrees it is 20 high,
  // although the arc ends at 2.6795.
  const Golden cases[] = {
      {"rectangle", {{"a", 20}, {"b", 10}},
       "<rect x='0' y='0' width='20' height='10'" + kStyle + "/>", 20, 10, "Rectangle"},
      {"rounded_rectangle", {{"a", 40}, {"b", 20}, {"r", 15}},
       "<rect x='0' y='0' width='40' height='20' rx='10' ry='10'" + kStyle + "/>", 40, 20,
       "Rounded Rectangle"},
      {"rounded_rectangle", {{"a", 40}, {"b", 20}, {"r", 3}},
       "<rect x='0' y='0' width='40' height='20' rx='3' ry='3'" + kStyle + "/>", 40, 20,
       "Rounded Rectangle"},
      {"slot", {{"l", 50}, {"w", 12}},
       "<rect x='0' y='0' width='50' height='12' rx='6' ry='6'" + kStyle + "/>", 50, 12, "Slot"},
      {"slot", {{"l", 12}, {"w", 12}},
       "<rect x='0' y='0' width='12' height='12' rx='6' ry='6'" + kStyle + "/>", 12, 12, "Slot"},
      {"circle", {{"D", 25}}, "<circle cx='12.5' cy='12.5' r='12.5'" + kStyle + "/>", 25, 25,
       "Circle"},
      {"triangle", {{"a", 30}, {"b", 20}}, polygon("0,20 30,20 15,0"), 30, 20, "Triangle"},
      {"triangle", {{"a", 25}, {"b", 10}}, polygon("0,10 25,10 12.5,0"), 25, 10, "Triangle"},
      {"ellipse", {{"a", 30}, {"b", 20}},
       "<ellipse cx='15' cy='10' rx='15' ry='10'" + kStyle + "/>", 30, 20, "Ellipse"},
      {"ring", {{"di", 10}, {"do", 20}},
       "<path fill-rule='evenodd'" + kStyle +
           " d='M 10,0 A 10,10 0 1 1 10,20 A 10,10 0 1 1 10,0 M 10,5 A 5,5 0 1 0 10,15 A 5,5 0 "
           "1 0 10,5 Z'/>",
       20, 20, "Ring"},
      {"ring", {{"di", 7}, {"do", 25}},
       "<path fill-rule='evenodd'" + kStyle +
           " d='M 12.5,0 A 12.5,12.5 0 1 1 12.5,25 A 12.5,12.5 0 1 1 12.5,0 M 12.5,9 A 3.5,3.5 0 "
           "1 0 12.5,16 A 3.5,3.5 0 1 0 12.5,9 Z'/>",
       25, 25, "Ring"},
      {"sector", {{"D", 40}, {"angle", 120}}, path("M 10,20 L 30,20 A 20,20 0 0 0 0,2.6795 Z"),
       29.999999999999996, 20, "Sector"},
      {"sector", {{"D", 40}, {"angle", 180}}, path("M 20,20 L 40,20 A 20,20 0 0 0 0,20 Z"), 40,
       20, "Sector"},
      {"sector", {{"D", 40}, {"angle", 270}}, path("M 20,20 L 40,20 A 20,20 0 1 0 20,40 Z"), 40,
       40, "Sector"},
      {"sector", {{"D", 40}, {"angle", 300}},
       path("M 20,20 L 40,20 A 20,20 0 1 0 30,37.3205 Z"), 40, 40, "Sector"},
      {"sector", {{"D", 40}, {"angle", 359.9}},
       path("M 20,20 L 40,20 A 20,20 0 1 0 40,20.0349 Z"), 40, 40, "Sector"},
      {"arc_ring_segment", {{"di", 20}, {"do", 40}, {"angle", 120}},
       path("M 30,20 A 20,20 0 0 0 0,2.6795 L 5,11.3397 A 10,10 0 0 1 20,20 Z"),
       29.999999999999996, 20,
       "Arc Ring Segment"},
      {"arc_ring_segment", {{"di", 20}, {"do", 40}, {"angle", 180}},
       path("M 40,20 A 20,20 0 0 0 0,20 L 10,20 A 10,10 0 0 1 30,20 Z"), 40, 20,
       "Arc Ring Segment"},
      {"arc_ring_segment", {{"di", 20}, {"do", 40}, {"angle", 270}},
       path("M 40,20 A 20,20 0 1 0 20,40 L 20,30 A 10,10 0 1 1 30,20 Z"), 40, 40,
       "Arc Ring Segment"},
      {"arc_ring_segment", {{"di", 20}, {"do", 40}, {"angle", 300}},
       path("M 40,20 A 20,20 0 1 0 30,37.3205 L 25,28.6603 A 10,10 0 1 1 30,20 Z"), 40, 40,
       "Arc Ring Segment"},
      {"regular_polygon", {{"n", 6}, {"d", 40}},
       polygon("20,0 40,11.547 40,34.641 20,46.188 0,34.641 0,11.547"), 40, 46.18802153517006,
       "Polygon_6"},
      {"regular_polygon", {{"n", 6}, {"D", 40}, {"d", 40}},
       polygon("17.3205,0 34.641,10 34.641,30 17.3205,40 0,30 0,10"), 34.64101615137754, 40,
       "Polygon_6"},
      {"regular_polygon", {{"n", 4}, {"D", 20}}, polygon("10,0 20,10 10,20 0,10"), 20, 20,
       "Polygon_4"},
      {"regular_polygon", {{"n", 3}, {"d", 20}}, polygon("17.3205,0 34.641,30 0,30"),
       34.64101615137754, 30, "Polygon_3"},
      {"regular_polygon", {{"n", 5}, {"D", 50}}, "", 47.55282581475768, 45.22542485937369,
       "Polygon_5"},
      {"star", {{"n", 5}, {"D", 50}, {"d", 20}},
       polygon("23.7764,0 29.6543,16.9098 47.5528,17.2746 33.287,28.0902 38.471,45.2254 "
               "23.7764,35 9.0818,45.2254 14.2658,28.0902 0,17.2746 17.8986,16.9098"),
       47.55282581475768, 45.22542485937369, "Star_5"},
      {"cross", {{"s", 30}},
       polygon("10,0 20,0 20,10 30,10 30,20 20,20 20,30 10,30 10,20 0,20 0,10 10,10"), 30, 30,
       "Cross"},
      {"cross", {{"s", 10}},
       polygon("3.3333,0 6.6667,0 6.6667,3.3333 10,3.3333 10,6.6667 6.6667,6.6667 6.6667,10 "
               "3.3333,10 3.3333,6.6667 0,6.6667 0,3.3333 3.3333,3.3333"),
       10, 10, "Cross"},
      {"trapezoid", {{"top", 20}, {"bottom", 40}, {"h", 10}}, polygon("10,0 30,0 40,10 0,10"),
       40, 10, "Trapezoid"},
      {"trapezoid", {{"top", 50}, {"bottom", 30}, {"h", 25}}, polygon("0,0 50,0 40,25 10,25"),
       50, 25, "Trapezoid"},
      {"l_shape", {{"a", 40}, {"b", 30}, {"t", 10}},
       polygon("0,0 40,0 40,10 10,10 10,30 0,30"), 40, 30, "L Shape"},
      {"u_shape", {{"a", 40}, {"b", 30}, {"t", 10}},
       polygon("0,0 40,0 40,30 30,30 30,10 10,10 10,30 0,30"), 40, 30, "U Shape"},
  };
  for (const Golden& g : cases) {
    // Adds the type and parameters to each failure message inside the loop, since several rows
    // share a type.
    SCOPED_TRACE(std::string(g.type) + " " + g.params.dump());
    const ShapeResult r = generate_shape_svg(g.type, g.params);
    if (!g.body.empty()) {
      EXPECT_EQ(r.body, g.body);
    }
    EXPECT_EQ(r.width, g.width);
    EXPECT_EQ(r.height, g.height);
    EXPECT_EQ(r.label, g.label);
  }
}

TEST(Shapes, SizesAreParameterValuesNotRoundedText) {
  // The text rounds to 10, but the reported width must stay the parameter itself.
  auto r = generate_shape_svg("rectangle", Json{{"a", 10.00004}, {"b", 1}});
  EXPECT_EQ(r.width, 10.00004);
  EXPECT_NE(r.body.find("width='10'"), std::string::npos);
  // A positive size below the rounding limit is accepted, even though it is printed as 0.
  r = generate_shape_svg("rectangle", Json{{"a", 0.00001}, {"b", 1}});
  EXPECT_NE(r.body.find("width='0'"), std::string::npos);
  // Exact sizes of the polygon, as computed from its extremes.
  r = generate_shape_svg("sector", Json{{"D", 40}, {"angle", 90}});
  // This size comes out of sines and cosines, so it is compared with a tolerance of a few units in
  // the last place.
  EXPECT_DOUBLE_EQ(r.width, 20);
  EXPECT_DOUBLE_EQ(r.height, 20);
  EXPECT_EQ(r.body, path("M 0,20 L 20,20 A 20,20 0 0 0 0,0 Z"));
  r = generate_shape_svg("sector", Json{{"D", 40}, {"angle", 180.5}});
  // Half a degree past the straight angle the arc ends below the centre, by 20 * sin(0.5 degrees)
  // = 0.1745, which adds to the radius of 20.
  EXPECT_EQ(_fmt(r.height), "20.1745");
  // The centre is not part of this shape, so the box begins at the inner arc's end: 20 - 10 *
  // cos(45 degrees) = 12.9289 wide and 20 * sin(45 degrees) = 14.1421 high.
  r = generate_shape_svg("arc_ring_segment", Json{{"di", 20}, {"do", 40}, {"angle", 45}});
  EXPECT_EQ(r.body,
            path("M 12.9289,14.1421 A 20,20 0 0 0 7.0711,0 L 0,7.0711 A 10,10 0 0 1 2.9289,14.1421 Z"));
  EXPECT_EQ(_fmt(r.width), "12.9289");
  EXPECT_EQ(_fmt(r.height), "14.1421");
}

// Outer blanks and letter case are ignored, but a blank inside the name is not turned into an
// underscore.
TEST(ShapeType, NormalisedAndMatchedExactly) {
  EXPECT_EQ(generate_shape_svg(" Rectangle ", Json{{"a", 1}, {"b", 1}}).label, "Rectangle");
  EXPECT_EQ(generate_shape_svg("RECTANGLE", Json{{"a", 1}, {"b", 1}}).label, "Rectangle");
  EXPECT_EQ(error_of("rounded rectangle", Json::object()),
            "Unsupported shape_type 'rounded rectangle'");
  EXPECT_EQ(error_of("box", Json::object()), "Unsupported shape_type 'box'");
  // An absent, an empty and a blank type all give the same message.
  EXPECT_EQ(error_of(std::nullopt, Json::object()), "Missing shape_type");
  EXPECT_EQ(error_of("", Json::object()), "Missing shape_type");
  EXPECT_EQ(error_of("   ", Json::object()), "Missing shape_type");
  // The type is matched after trimming, while parameter names are case-sensitive: d does not stand
  // in for D, which then counts as missing.
  EXPECT_EQ(error_of("Circle ", Json{{"d", 5}}), "Parameter 'D' must be > 0");
}

TEST(Params, ConversionsOfNumbersAndTexts) {
  // Passes one value through the rectangle's a and returns the width, which is the converted
  // number itself.
  auto width = [](const Json& a) {
    return generate_shape_svg("rectangle", Json{{"a", a}, {"b", 1}}).width;
  };
  EXPECT_EQ(width("12.5"), 12.5);
  EXPECT_EQ(width(" 12 "), 12);
  EXPECT_EQ(width("1e1"), 10);
  // An underscore between digits is accepted and ignored.
  EXPECT_EQ(width("1_0"), 10);
  EXPECT_EQ(width(".5"), 0.5);
  // Booleans convert to 1 and 0, so true is a valid size and false fails the check for positive
  // values.
  EXPECT_EQ(width(true), 1);
  EXPECT_EQ(error_of("rectangle", Json{{"a", false}, {"b", 1}}), "Parameter 'a' must be > 0");
  // These texts convert to numbers without an error and are only then refused, because a size must
  // be finite and positive.
  for (const char* t : {"inf", "-inf", "NaN", "Infinity"})
    EXPECT_EQ(error_of("rectangle", Json{{"a", t}, {"b", 1}}), "Parameter 'a' must be > 0") << t;
  // Conversion failures name the value, and are not the positivity message.
  EXPECT_THAT(error_of("rectangle", Json{{"a", "abc"}, {"b", 1}}), testing::HasSubstr("'abc'"));
  EXPECT_THAT(error_of("rectangle", Json{{"a", ""}, {"b", 1}}), testing::HasSubstr("''"));
  // A required value that is present but null, or a list, is told apart from an absent one: the
  // absent key reads as not positive, these do not.
  EXPECT_THAT(error_of("rectangle", Json{{"a", nullptr}}), testing::Not(testing::HasSubstr("must be > 0")));
  EXPECT_THAT(error_of("rectangle", Json{{"a", Json::array()}}), testing::Not(testing::HasSubstr("must be > 0")));
  EXPECT_EQ(error_of("rectangle", Json::object()), "Parameter 'a' must be > 0");
  // Integer parameters truncate numbers but refuse decimal texts.
  EXPECT_EQ(generate_shape_svg("regular_polygon", Json{{"n", 6.9}, {"d", 40}}).label, "Polygon_6");
  EXPECT_THAT(error_of("regular_polygon", Json{{"n", "6.0"}, {"d", 40}}), testing::HasSubstr("'6.0'"));
  // The first parameter read names the failure.
  EXPECT_EQ(error_of("rectangle", Json{{"a", -1}, {"b", -1}}), "Parameter 'a' must be > 0");
}

// Many rows break two rules at once, and the message shows which one is checked first, so
// reordering the checks changes results. A sector with D = 0 and angle 400 reports D. A ring
// segment with equal diameters reports them before its angle. A U shape with t = 20, a = 40 and b
// = 15 breaks both limits and reports the one on a.
TEST(Shapes, RelationErrorsInCheckOrder) {
  // Limits differ in whether equality passes: a slot may be as long as it is wide, as the golden
  // 12 x 12 shows, while equal ring diameters, t equal to b, or an angle of exactly 360 are
  // refused. For a polygon, null and empty text both count as not given.
  const std::tuple<const char*, Json, const char*> cases[] = {
      {"rounded_rectangle", {{"a", 4}, {"b", 2}, {"r", 0}}, "Parameter 'r' must be > 0"},
      {"rounded_rectangle", {{"a", 4}, {"b", 2}}, "Parameter 'r' must be > 0"},
      {"slot", {{"l", 11.9999}, {"w", 12}}, "Parameter 'l' must be >= 'w'"},
      {"ring", {{"di", 10}, {"do", 10}}, "Parameter 'do' must be larger than 'di'"},
      {"ring", Json::object(), "Parameter 'di' must be > 0"},
      {"sector", {{"D", 40}, {"angle", 360}}, "Parameter 'angle' must be smaller than 360"},
      {"sector", {{"D", 0}, {"angle", 400}}, "Parameter 'D' must be > 0"},
      {"sector", {{"D", 10}}, "Parameter 'angle' must be > 0"},
      {"arc_ring_segment", {{"di", 20}, {"do", 20}, {"angle", 400}},
       "Parameter 'do' must be larger than 'di'"},
      {"arc_ring_segment", {{"di", 10}, {"do", 20}, {"angle", 360}},
       "Parameter 'angle' must be smaller than 360"},
      {"regular_polygon", {{"d", 10}}, "Parameter 'n' must be >= 3"},
      {"regular_polygon", {{"n", 2}, {"d", 10}}, "Parameter 'n' must be >= 3"},
      {"regular_polygon", {{"n", 6}, {"D", 0}, {"d", 40}}, "Parameter 'D' must be > 0"},
      {"regular_polygon", {{"n", 6}, {"D", nullptr}, {"d", ""}},
       "Provide 'd' or 'D' for regular_polygon"},
      {"regular_polygon", {{"n", 6}}, "Provide 'd' or 'D' for regular_polygon"},
      {"regular_polygon", {{"n", 6}, {"d", -1}}, "Parameter 'd' must be > 0"},
      {"star", {{"n", 4}, {"d", 1}, {"D", 2}}, "Parameter 'n' must be >= 5"},
      {"star", {{"n", 5}, {"D", 2}}, "Parameter 'd' must be > 0"},
      {"star", {{"n", 5}, {"d", 2}, {"D", 2}}, "Parameter 'D' must be larger than 'd'"},
      {"cross", {{"s", 30}, {"t", 0}}, "Parameter 't' must be > 0"},
      {"cross", {{"s", 30}, {"t", 30}}, "Parameter 't' must be smaller than 's'"},
      {"cross", {{"t", "abc"}}, "Parameter 's' must be > 0"},
      {"trapezoid", {{"top", 1}, {"bottom", 1}}, "Parameter 'h' must be > 0"},
      {"l_shape", {{"a", 40}, {"b", 30}, {"t", 30}},
       "Parameter 't' must be smaller than both 'a' and 'b'"},
      {"u_shape", {{"a", 40}, {"b", 15}, {"t", 20}},
       "Parameter 't' must be smaller than half of 'a'"},
      {"u_shape", {{"a", 40}, {"b", 15}, {"t", 15}}, "Parameter 't' must be smaller than 'b'"},
      {"heart", {{"a", 60}}, "Parameter 'b' must be > 0"},
  };
  for (const auto& [type, params, message] : cases)
    EXPECT_EQ(error_of(type, params), message) << type << " " << params.dump();
}

// For an optional value null and the empty text mean not given, but a single blank is a text like
// any other and fails to convert.
TEST(Shapes, OptionalValuesReadAsMissing) {
  // Cross: null or empty t is s / 3; polygon: invalid d beside a valid D is never looked at.
  const auto plain = generate_shape_svg("cross", Json{{"s", 30}}).body;
  EXPECT_EQ(generate_shape_svg("cross", Json{{"s", 30}, {"t", nullptr}}).body, plain);
  EXPECT_EQ(generate_shape_svg("cross", Json{{"s", 30}, {"t", ""}}).body, plain);
  EXPECT_THAT(error_of("cross", Json{{"s", 30}, {"t", " "}}), testing::HasSubstr("' '"));
  // The height of 40 proves that D was used: a hexagon built from d = 40 would be 46.188 high.
  EXPECT_EQ(generate_shape_svg("regular_polygon", Json{{"n", 6}, {"D", 40}, {"d", "abc"}}).height, 40);
  // With D empty the size comes from d, the width across the flats.
  EXPECT_EQ(generate_shape_svg("regular_polygon", Json{{"n", 6}, {"D", ""}, {"d", 40}}).width, 40);
  EXPECT_THAT(error_of("regular_polygon", Json{{"n", 6}, {"D", " "}, {"d", 40}}), testing::HasSubstr("' '"));
  // The star needs both diameters, so a null here is not treated as missing.
  EXPECT_THAT(error_of("star", Json{{"n", 5}, {"d", nullptr}, {"D", 4}}), testing::Not(testing::HasSubstr("must be > 0")));
  // Just below the shorter side of 30, which itself is refused.
  EXPECT_EQ(generate_shape_svg("l_shape", Json{{"a", 40}, {"b", 30}, {"t", 29.9}}).label, "L Shape");
}

// The limit of 1000 is inclusive. The star's count of 1e12 does not fit in 32 bits and must still
// reach the limit check as a large number instead of wrapping into the allowed range.
TEST(Shapes, CornerCountsHaveAnUpperLimit) {
  EXPECT_EQ(error_of("regular_polygon", Json{{"n", 1001}, {"D", 10}}), "Parameter 'n' must be <= 1000");
  EXPECT_EQ(error_of("star", Json{{"n", 1e12}, {"d", 1}, {"D", 2}}), "Parameter 'n' must be <= 1000");
  EXPECT_EQ(generate_shape_svg("regular_polygon", Json{{"n", 1000}, {"D", 10}}).label, "Polygon_1000");
}

TEST(Shapes, OverflowingSizesAreRefused) {
  // For a triangle the width is d * sqrt(3), about 2.9e308 here and beyond the largest double,
  // although d itself is finite.
  EXPECT_EQ(error_of("regular_polygon", Json{{"n", 3}, {"d", 1.7e308}}), "Shape is too large");
  // A rectangle's width is the parameter without any arithmetic, so the same size passes.
  EXPECT_EQ(generate_shape_svg("rectangle", Json{{"a", 1.7e308}, {"b", 1}}).width, 1.7e308);
}

TEST(Heart, SamplesAndExtremes) {
  const ShapeResult r = generate_shape_svg("heart", Json{{"a", 60}, {"b", 50}});
  EXPECT_EQ(r.label, "Heart");
  EXPECT_EQ(r.width, 60);
  EXPECT_EQ(r.height, 50);
  // The opening text of the polygon up to and including the quote is 17 characters long; the
  // points run from there to the next quote.
  const std::string pts = r.body.substr(17, r.body.find('\'', 17) - 17);
  EXPECT_EQ(r.body, polygon(pts));
  // Pairs are separated by single spaces, so there is one more pair than there are spaces.
  EXPECT_EQ(count_of(pts, " ") + 1, 220u);
  EXPECT_EQ(pts.rfind("30,11.9668 30.0007,11.9376 30.0057,11.8504", 0), 0u);
  // The last sample repeats the first, which closes the curve. Pairs n and 221 - n therefore
  // mirror each other about x = 30: numbers 110 and 111, and numbers 56 and 165, whose x values
  // add up to 60.
  EXPECT_EQ(nth_pair(pts, 220), "30,11.9668");
  EXPECT_EQ(nth_pair(pts, 110), "30.0001,50");
  EXPECT_EQ(nth_pair(pts, 111), "29.9999,50");
  EXPECT_EQ(nth_pair(pts, 56), "60,13.9316");
  EXPECT_EQ(nth_pair(pts, 165), "0,13.9316");
  // No coordinate is negative, and none is printed as -0 either.
  EXPECT_EQ(pts.find('-'), std::string::npos);
  // Eleven characters take in the separating blank, so that a longer number would not match.
  EXPECT_EQ(_heart_points(100, 100).substr(0, 11), "50,23.9335 ");
}

TEST(PolygonHelpers, DefaultStartAngleAndNormalising) {
  // Without a start angle the first corner is at the top, and y grows downwards: centre (10, 10)
  // and radius 10 give (10, 0).
  const auto v = _polygon_vertices(4, 10, 10, 10);
  EXPECT_EQ(v[0].x, 10.0);
  EXPECT_EQ(v[0].y, 0.0);
  EXPECT_EQ(_polygon_points(4, 10, 10, 10), "10,0 20,10 10,20 0,10");
  // A star has an outer and an inner corner for each point, so 5 points make 10 vertices.
  EXPECT_EQ(_star_vertices(5, 2, 1, 0, 0).size(), 10u);
  // The smallest x and y, -1 and -2, are subtracted from all points, so (3, 4) moves to (4, 6);
  // that is also the size here.
  auto [pts, w, h] = _normalize_points({{-1, -2}, {3, 4}});
  EXPECT_EQ(pts, "0,0 4,6");
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 6);
  // Without points there is no smallest or largest value to work from.
  EXPECT_THROW(_normalize_points({}), ValueError);
  // The helpers take radii, not diameters, so 20 gives the same path as the golden sector with D =
  // 40. The ring helper takes the outer radius first.
  EXPECT_EQ(_sector_path(20, 180), "M 20,20 L 40,20 A 20,20 0 0 0 0,20 Z");
  EXPECT_EQ(_ring_segment_path(20, 10, 180),
            "M 40,20 A 20,20 0 0 0 0,20 L 10,20 A 10,10 0 0 1 30,20 Z");
}
