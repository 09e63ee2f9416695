// The integer-arithmetic number forms against the printf and parse path they replace, on
// values chosen where the two could part: exact and near halves, negatives, values that
// round to zero, the edges of the fast path (2^52, 1e-250, 22 digits) and random bits.
#include <gtest/gtest.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/pyvalue.h"

namespace {

// Made once on the first call and kept until the process ends. With it strtod_l reads "." as the
// decimal point whatever locale the process has set.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

std::string printf_fixed(double x, int d) {
  // NaN is answered before printf sees it, because printf may write a sign in front.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The largest double has 309 digits before the point, so 400 leaves room for sign, point and
  // terminator, and d adds the decimals.
  std::vector<char> buf(400 + static_cast<size_t>(d));
  std::snprintf(buf.data(), buf.size(), "%.*f", d, x);
  return buf.data();
}

double printf_round_to(double x, int d) {
  // Zero goes back untouched so that -0.0 keeps its sign, which the bitwise comparison would
  // notice.
  if (!std::isfinite(x) || x == 0.0) return x;
  if (d > 308) return x;
  return strtod_l(printf_fixed(x, d).c_str(), nullptr, c_locale());
}

// repr(float) from the shortest scientific digits, built the long way.
std::string old_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. It
  // adds no terminator, so the string is cut at res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::atoi(sci.c_str() + e + 1);
  std::string out = neg ? "-" : "";
  // 1e15 has exponent 15 and stays positional, 1e16 gets the exponent form. The exponent is padded
  // to two digits, as in 1e-05.
  if (exp10 < -4 || exp10 >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return out + eb;
  }
  // decpt counts the digits before the point. 0.0001 has exponent -4, so decpt is -3 and three
  // zeros go between "0." and the 1. For 1e15 decpt is 16 with one digit, so fifteen zeros and
  // ".0" follow.
  int decpt = exp10 + 1;
  if (decpt <= 0) return out + "0." + std::string(-decpt, '0') + digits;
  if (static_cast<size_t>(decpt) >= digits.size()) return out + digits + std::string(decpt - digits.size(), '0') + ".0";
  return out + digits.substr(0, decpt) + "." + digits.substr(decpt);
}

// Compares the bytes because == takes 0.0 and -0.0 as equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<double> hard_values() {
  std::vector<double> v = {0.0,     -0.0,    0.5,     1.5,     2.5,          -2.5,     0.125,   0.375,
                           2.675,   1.0005,  0.03125, 0.00005, 2.00005,      -0.00001, 1e-5,    123456.78905,
                           1e15,    1e16,    1e20,    1e22,    1e23,         1e300,    1e-250,  9.99e-251,
                           5e-324,  2.2250738585072014e-308, 4503599627370495.5, 4503599627370496.0,
                           9007199254740993.0, 1.7976931348623157e308, 0.1,      0.2,     0.3};
  // Decimal halves at every scale, their neighbours and their negatives.
  for (int d = 0; d <= 12; ++d)
    for (long long k : {0LL, 1LL, 2LL, 7LL, 12345LL, 99999LL, 4503599LL, 123456789LL}) {
      // For k = 2 and d = 1 this is 0.25, an exact tie at one decimal. The neighbour below must
      // print 0.2 and the one above 0.3, so a helper that loses the last bit is caught.
      double h = (static_cast<double>(k) + 0.5) / std::pow(10.0, d);
      for (double y : {h, std::nextafter(h, 0.0), std::nextafter(h, 1e300)}) {
        v.push_back(y);
        v.push_back(-y);
      }
    }
  // The fixed seed gives the same values on each run with the same library, so a mismatch can be
  // repeated.
  std::mt19937_64 rng(46);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> ex(-30, 30);
  for (int i = 0; i < 100000; ++i) v.push_back(std::ldexp(mant(rng), ex(rng) * 3));
  // Raw bits reach exponents that the scaled values above do not. Patterns that are infinite or
  // NaN are dropped, so the whole list is finite.
  for (int i = 0; i < 50000; ++i) {
    uint64_t bits = rng();
    double y;
    std::memcpy(&y, &bits, sizeof y);
    if (std::isfinite(y)) v.push_back(y);
  }
  // Coordinates as drawings hold them: a few decimals, written and read back.
  for (int i = 0; i < 100000; ++i) v.push_back(static_cast<double>(static_cast<long long>(rng() % 20000001) - 10000000) / 1000.0);
  return v;
}

}  // namespace

TEST(PyValueNumbers, FixedFormMatchesPrintf) {
  const std::vector<double> values = hard_values();
  size_t bad = 0;
  for (int d : {0, 1, 2, 3, 4, 6, 8, 12, 15, 17, 22, 23, 30}) {
    for (double x : values) {
      std::string want = printf_fixed(x, d), got = pyvalue::format_fixed(x, d);
      // The count rises only on a mismatch, and just the first ten are printed; the total is
      // checked after the loops.
      if (got != want && ++bad <= 10) ADD_FAILURE() << pyvalue::repr_float(x) << " %." << d << "f: " << got << " vs " << want;
      // The "x" in front shows that append_fixed adds to the string and does not overwrite it.
      std::string appended = "x";
      pyvalue::append_fixed(appended, x, d);
      if (appended != "x" + want && ++bad <= 10) ADD_FAILURE() << "append " << pyvalue::repr_float(x);
    }
  }
  EXPECT_EQ(bad, 0u);
  // 309 digits, the point and 100 decimals make 410 characters.
  EXPECT_EQ(pyvalue::format_fixed(1e308, 100), printf_fixed(1e308, 100));  // longer than any fixed buffer
  EXPECT_EQ(pyvalue::format_fixed(NAN, 4), "nan");
  EXPECT_EQ(pyvalue::format_fixed(-INFINITY, 4), "-inf");
}

TEST(PyValueNumbers, RoundToMatchesPrintAndParse) {
  const std::vector<double> values = hard_values();
  size_t bad = 0;
  // 308 is the last count the reference really prints and parses; at 309 it hands the value back
  // unchanged.
  for (int d : {0, 1, 2, 3, 4, 5, 6, 9, 12, 16, 22, 23, 40, 308, 309}) {
    for (double x : values) {
      double want = printf_round_to(x, d), got = pyvalue::round_to(x, d);
      if (!same_bits(got, want) && ++bad <= 10)
        ADD_FAILURE() << pyvalue::repr_float(x) << " to " << d << ": " << pyvalue::repr_float(got) << " vs "
                      << pyvalue::repr_float(want);
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(std::isnan(pyvalue::round_to(NAN, 4)));
}

TEST(PyValueNumbers, ReprMatchesShortestDigitsForm) {
  std::vector<double> values = hard_values();
  // The loop walks over a copy, since push_back can move the storage of the vector and leave its
  // iterators dangling.
  for (double x : std::vector<double>(values)) values.push_back(pyvalue::round_to(x, 4));  // what pages print
  size_t bad = 0;
  for (double x : values) {
    std::string want = old_repr(x), got = pyvalue::repr_float(x);
    if (got != want && ++bad <= 10) ADD_FAILURE() << got << " vs " << want;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(pyvalue::repr_float(INFINITY), "inf");
  EXPECT_EQ(pyvalue::repr_float(-NAN), "nan");
}
