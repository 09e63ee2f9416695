/*
 * Pins the number, text and JSON helpers to exact results: float and integer printing, rounding,
 * parsing, truth value, white space, UTF-8 and JSON text. The tests call the helpers straight on
 * literal values and share no state, so they can run in any order. Bad text is checked along two
 * roads: the try_ parsers give an empty optional, while the plain parsers throw ValueError with an
 * exact message. Bytes outside ASCII are written as hex escapes, so the expected bytes do not
 * depend on the encoding of the source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/pyvalue.h"

using namespace pyvalue;

// The cases stand on both sides of the switch to exponent form: 0.0001 and 1e15 stay positional,
// 0.00001 and 1e16 do not. 5e-324 and 1.7976931348623157e308 are the smallest and largest positive
// doubles.
TEST(PyValue, ReprFloatMatchesPython) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},          {0.0001, "0.0001"},
      {0.00001, "1e-05"},    {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},   {1e15, "1000000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {-0.0, "-0.0"},        {2.675, "2.675"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},     {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-12.5, "-12.5"},      {100.0, "100.0"},
  };
  for (auto [x, want] : cases) EXPECT_EQ(repr_float(x), want) << x;
  EXPECT_EQ(repr_float(std::nan("")), "nan");
  EXPECT_EQ(repr_float(-INFINITY), "-inf");
}

TEST(PyValue, FixedFormsAsCPrintsThem) {
  // The stored double decides, not the decimal literal: 2.675 and 1.0005 are both held slightly
  // below the half and go down. 0.25 is held exactly, so it is a true tie and goes to the even
  // digit, 0.2.
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(format_fixed(1.0005, 3), "1.000");
  EXPECT_EQ(format_fixed(0.25, 1), "0.2");
  EXPECT_EQ(format_fixed(-0.0, 2), "-0.00");
  // A NaN loses its sign, unlike the negative zero above.
  EXPECT_EQ(format_fixed(-std::nan(""), 2), "nan");
}

TEST(PyValue, RoundingAndModulo) {
  EXPECT_EQ(round_half_even(2.5), 2);
  EXPECT_EQ(round_half_even(3.5), 4);
  EXPECT_EQ(round_half_even(-2.5), -2);
  EXPECT_DOUBLE_EQ(round_to(2.675, 2), 2.67);
  EXPECT_DOUBLE_EQ(round_to(0.125, 2), 0.12);
  // A negative digit count rounds to the left of the point, here to whole hundreds.
  EXPECT_DOUBLE_EQ(round_to(1234.5, -2), 1200.0);
  // The remainder takes the sign of the divisor: -1 = -1 * 360 + 359, where the % of C++ would
  // give -1.
  EXPECT_EQ(floor_mod(int64_t{-1}, int64_t{360}), 359);
  EXPECT_DOUBLE_EQ(floor_mod(-1.5, 360.0), 358.5);
  EXPECT_DOUBLE_EQ(floor_mod(1.5, -2.0), -0.5);
  // -3.5 goes down to -4; plain integer division would cut it to -3.
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_THROW(round_half_even(INFINITY), ValueError);
}

TEST(PyValue, IntText) {
  EXPECT_EQ(parse_int(" +12 "), 12);
  EXPECT_EQ(parse_int("1_000"), 1000);
  EXPECT_EQ(parse_int("-0012"), -12);
  // An underscore must stand between two digits, a sign needs digits after it, and a base prefix
  // is not accepted.
  for (const char* bad : {"1.5", "", " ", "1__0", "_1", "1_", "12a", "+", "0x10"})
    EXPECT_FALSE(try_parse_int(bad).has_value()) << bad;
  try {
    parse_int("1.5");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '1.5'");
  }
}

TEST(PyValue, FloatText) {
  EXPECT_TRUE(std::isinf(parse_float(" inf ")));
  EXPECT_TRUE(std::isinf(parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(parse_float("NaN")));
  EXPECT_DOUBLE_EQ(parse_float("1_0.5"), 10.5);
  // The leading bytes are a no-break space, trimmed like the newline at the end. The literal is
  // split because "2" would otherwise be read as a further digit of the hex escape.
  EXPECT_DOUBLE_EQ(parse_float("\xc2\xa0" "2.5e1\n"), 25.0);
  EXPECT_DOUBLE_EQ(parse_float(".5"), 0.5);
  EXPECT_DOUBLE_EQ(parse_float("5."), 5.0);
  // Too large a number becomes infinity; it is not an error.
  EXPECT_TRUE(std::isinf(parse_float("1e400")));
  // The last two cases hold the control bytes 0x1F and 0x1C, which are not trimmed as white space
  // here.
  for (const char* bad : {"1.2.3", "", ".", "e5", "1e", "1,5", "infx", "1_.5", "\x1f" "1", "2\x1c"})
    EXPECT_FALSE(try_parse_float(bad).has_value()) << bad;
  try {
    parse_float("abc");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'abc'");
  }
}

TEST(PyValue, ValueConversions) {
  // The fraction is cut towards zero for both signs; flooring would turn -7.9 into -8.
  EXPECT_EQ(to_int(Json(7.9)), 7);
  EXPECT_EQ(to_int(Json(-7.9)), -7);
  EXPECT_EQ(to_int(Json(true)), 1);
  EXPECT_DOUBLE_EQ(to_float(Json("3")), 3.0);
  EXPECT_THROW(to_float(Json(nullptr)), TypeError);
  // A string must be integer text, so "2.0" is refused although a JSON number with a fraction
  // converts.
  EXPECT_THROW(to_int(Json("2.0")), ValueError);
  EXPECT_THROW(to_int(Json(1e300)), ValueError);
  // 2^63 is one more than int64_t can hold and must be refused, not wrapped to a negative number.
  EXPECT_THROW(to_int(Json(uint64_t{1} << 63)), ValueError);
  EXPECT_THROW(round_half_even(-1e19), ValueError);
}

TEST(PyValue, TruthAndText) {
  EXPECT_FALSE(truthy(Json(nullptr)));
  EXPECT_FALSE(truthy(Json(0.0)));
  EXPECT_FALSE(truthy(Json("")));
  EXPECT_FALSE(truthy(Json::array()));
  EXPECT_FALSE(truthy(Json::object()));
  // Only the empty string is false; "0" has a character in it and counts as true.
  EXPECT_TRUE(truthy(Json("0")));
  EXPECT_TRUE(truthy(Json(-1)));
  EXPECT_EQ(str(Json(true)), "True");
  EXPECT_EQ(str(Json(nullptr)), "None");
  EXPECT_EQ(str(Json(1.0)), "1.0");
  EXPECT_EQ(str(Json(7)), "7");
  Json list = Json::array({1, 2.0, "a", true, nullptr, Json::object({{"k", "it's"}})});
  // Strings are quoted inside a container but not at the top level, and one with an apostrophe
  // changes to double quotes.
  EXPECT_EQ(str(list), "[1, 2.0, 'a', True, None, {'k': \"it's\"}]");
}

TEST(PyValue, UnicodeWhiteSpace) {
  EXPECT_EQ(strip("\xc2\xa0" "a b" "\xc2\x85"), "a b");
  EXPECT_EQ(strip("\xe3\x80\x80 x\t"), "x");
  EXPECT_EQ(strip(" \t "), "");
  EXPECT_EQ(strip("\xc3\xa9"), "\xc3\xa9");  // é is not white space
  // "\r\n" is a single break, a vertical tab and U+2028 break too, and the final newline adds no
  // empty line.
  EXPECT_EQ(splitlines("a\r\nb\vc\xe2\x80\xa8" "d\n"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(splitlines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_whitespace(" a\xe3\x80\x80" "b "), (std::vector<std::string>{"a", "b"}));
}

TEST(JsonText, LayoutOfPythonsJson) {
  Json v = Json::parse(R"({"a":[1,2.0,{}],"b":"\u00e9\u007f\ud83d\ude00","c":[]})");
  EXPECT_EQ(json_text::dumps_indent(v),
            "{\n  \"a\": [\n    1,\n    2.0,\n    {}\n  ],\n"
            "  \"b\": \"\\u00e9\\u007f\\ud83d\\ude00\",\n  \"c\": []\n}");
  // NaN and the infinities are no JSON: null, so the browser and our own reader parse it.
  Json w = Json::object({{"a", Json::array({1, 2.0})}, {"n", std::nan("")}, {"i", -INFINITY}});
  EXPECT_EQ(json_text::dumps(w), "{\"a\": [1, 2.0], \"n\": null, \"i\": null}");
  EXPECT_EQ(json_text::dumps_compact(w), "{\"a\":[1,2.0],\"n\":null,\"i\":null}");
  EXPECT_EQ(json_text::dumps_indent(Json::array({INFINITY})), "[\n  null\n]");
  EXPECT_TRUE(json_text::loads(json_text::dumps(w))["n"].is_null());
  // The strict parser has to accept the dump as well, since loads alone would prove less: it also
  // takes the bare NaN and -Infinity below.
  EXPECT_NO_THROW((void)Json::parse(json_text::dumps(w)));
  Json back = json_text::loads("{\"x\": NaN, \"y\": -Infinity, \"s\": \"NaN\"}");
  EXPECT_TRUE(std::isnan(back["x"].get<double>()));
  EXPECT_EQ(back["y"].get<double>(), -INFINITY);
  // The word inside quotes must stay a string while the bare token next to it becomes a number.
  EXPECT_EQ(back["s"], "NaN");
  EXPECT_THROW(json_text::loads("{bad"), std::invalid_argument);
}

TEST(PyValue, LowerAndUtf8) {
  EXPECT_EQ(lower("AbC"), "abc");
  EXPECT_EQ(lower("\xc3\x84pfel \xd0\x96"), "\xc3\xa4pfel \xd0\xb6");  // Äpfel Ж
  // × lies among the Latin capitals, where the usual step of 0x20 would turn it into ÷.
  EXPECT_EQ(lower("\xc5\x81\xc3\x97"), "\xc5\x82\xc3\x97");            // Ł stays paired, × unchanged
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

// One replacement character stands for each longest valid beginning of a sequence. F0 9F 98 could
// still become a character and gives one; ED may not be followed by A0, so its three bytes give
// three.
TEST(PyValue, DecodeUtf8ReplacesMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff\xfe" "b", "a" + R + R + "b"},
      {"\xf0\x9f\x98", R},
      {"\xed\xa0\x80", R + R + R},
      {"\xe2\x82", R},
      {"ok\xc3\xa9", "ok\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_utf8_replace(in), want);
}
