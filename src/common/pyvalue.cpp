/*
 * Converts JSON values and UTF-8 text to numbers and text by Python's rules, and rounds, divides,
 * strips, splits and folds in the same manner. Text that is examined by character goes through
 * decode, which always moves on by at least one byte, so malformed input cannot stall a loop.
 * Strings become numbers through the try_parse functions, which return nullopt on failure; the
 * parse functions turn that into a ValueError, and to_float and to_int add a TypeError for values
 * of the wrong kind. In the other direction str and repr share one recursive writer, which hands
 * floats to repr_float. What is kept between calls (a locale, an empty object) is not changed once
 * made.
 */
#include "common/pyvalue.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <limits>
#include <locale.h>

#include "common/errors.h"

namespace pyvalue {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its byte length (1 for a stray byte).
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110 is two bytes, 1110 three, 11110 four. A
  // continuation byte or any other pattern gives 0 and is handled as a stray byte.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. For E2 82 AC:
  // 0x2, then 0x82, then 0x20AC.
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      cp = 0xFFFD;
      // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh on
      // the next call.
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return n;
}

// Length of the white-space run at the end of s.
size_t trailing_space(std::string_view s) {
  // The scan runs forward over the whole text, since a code point's length is known only from its
  // lead byte. A text of nothing but white space leaves this at 0, so the result is the full size.
  size_t last_end = 0;  // byte after the last code point that is not white space
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    i += n;
    if (!is_space_codepoint(cp)) last_end = i;
  }
  return s.size() - last_end;
}

size_t leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    if (!is_space_codepoint(cp)) break;
    i += n;
  }
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, starting at s[i]; appends the digits.
bool scan_digits(std::string_view s, size_t& i, std::string& out) {
  // False means that no digit stands here, and i is then unmoved. After true, i is at the first
  // character not used, and the callers must check what follows: "1__0" stops at the first
  // underscore, and they refuse the rest.
  if (i >= s.size() || !is_digit(s[i])) return false;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1]) && i > 0 && is_digit(s[i - 1])) {
      ++i;
    } else {
      break;
    }
  }
  return true;
}

// Folds only a, and only ASCII letters, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

locale_t c_locale() {
  // Made once, on first use, and kept for the life of the process. With it strtod_l reads "." as
  // the decimal point whatever locale the program has set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::number_float: return "float";
    default: return "int";
  }
}

// Number parsing strips Unicode white space but not the ASCII separators U+001C..U+001F,
// which str.strip() removes: as for Python's float(), such a text is not a number.
std::optional<std::string> strip_number_text(std::string_view text) {
  size_t lead = leading_space(text);
  // An all-space text is already counted by lead; counting it again at the end would make the
  // length below wrap around.
  size_t trail = lead == text.size() ? 0 : trailing_space(text);
  auto has_sep = [](std::string_view part) {
    return std::any_of(part.begin(), part.end(), [](char c) { return c >= 0x1C && c <= 0x1F; });
  };
  // Looking at bytes is enough: those of multi-byte sequences have the high bit set and cannot
  // fall in this range.
  if (has_sep(text.substr(0, lead)) || has_sep(text.substr(text.size() - trail))) return std::nullopt;
  return std::string(text.substr(lead, text.size() - lead - trail));
}

// ---- exact decimal forms by integer arithmetic (printf only where they cannot tell)

const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// x * 10^digits rounded to a whole number, half to even on the exact binary value (as
// printf rounds decimals); false when that cannot be told in doubles.
bool scaled_round(double x, int digits, double& n) {
  // 10^22 is the largest power of ten that a double holds exactly, and the error term below needs
  // an exact factor.
  if (digits < 0 || digits > 22 || !std::isfinite(x)) return false;
  if (x != 0 && std::fabs(x) < 1e-250) return false;  // the product's error must not underflow
  double p = kPow10[digits];
  double y = x * p;
  if (!(std::fabs(y) < 4503599627370496.0)) return false;  // 2^52: halves and whole numbers exact
  double err = std::fma(x, p, -y);  // x * p == y + err exactly
  // In the default rounding mode nearbyint takes ties to the even neighbour, but y is itself
  // rounded and may show a tie where the exact product has none. For 2.675 and two digits y is
  // 267.5 and r is 268; the stored value lies just under 2.675, so err is negative and r goes back
  // to 267.
  double r = std::nearbyint(y);
  // y lies half a unit from r only when it is the tie itself; then the error decides.
  if (y - r == 0.5 && err > 0) r += 1;
  if (y - r == -0.5 && err < 0) r -= 1;
  n = r;
  return true;
}

// "%.*f" through printf, any length.
std::string printf_fixed(double x, int decimals) {
  char buf[128];
  int len = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  // snprintf returns the length the whole text needs, even when it was cut. Large values pass the
  // buffer (1e300 has 301 digits before the point) and are printed again into a string of the
  // right size; the extra byte there is for the terminator.
  if (len < static_cast<int>(sizeof buf)) return std::string(buf, static_cast<size_t>(std::max(len, 0)));
  std::string big(static_cast<size_t>(len) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, x);
  big.resize(static_cast<size_t>(len));
  return big;
}

// Numbers with a few decimals (what rounding gives): the fewest decimals that read back as x
// are the shortest text that does, which is what repr prints. Above 1e9 or past six
// decimals two texts could read back alike; those take the general path.
bool append_short_float(std::string& out, double x) {
  double a = std::fabs(x);
  // Below 1e-4 repr changes to exponent form, which this function does not write. The upper bound
  // keeps n under 1e15, so n and p are both exact doubles.
  if (!(a >= 1e-4 && a < 1e9)) return false;
  double p = 1;
  for (int k = 0; k <= 6; ++k, p *= 10) {
    double n = std::nearbyint(a * p);
    // The division is correctly rounded, so equality means that the decimal n / 10^k reads back as
    // x. Trying k from 0 upward finds the fewest decimals first: 12.5 fails as 12 / 1 and succeeds
    // as 125 / 10.
    if (n / p != a) continue;
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(n));
    // decpt is how many of the digits stand before the point; zero or less means zeros must follow
    // it. For 0.05, n is 5 and k is 2, so decpt is -1 and the text is "0." + "0" + "5".
    int len = static_cast<int>(r.ptr - buf), decpt = len - k;
    if (x < 0) out += '-';
    if (k == 0) {
      out.append(buf, static_cast<size_t>(len));
      out += ".0";
    } else if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out.append(buf, static_cast<size_t>(len));
    } else {
      out.append(buf, static_cast<size_t>(decpt));
      out += '.';
      out.append(buf + decpt, static_cast<size_t>(k));
    }
    return true;
  }
  return false;
}

}  // namespace

bool is_space_codepoint(uint32_t cp) {
  // U+001C to U+001F count as white space here, as in str.strip(); number parsing has to refuse
  // them separately.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  if (cp < 0x80) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    // NaN compares unequal to 0, so it is truthy, as in Python.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

const Json& or_empty_object(const Json& v) {
  // Returns a reference, either to v itself or to this shared object, so v must outlive its use.
  // Only falsy values are replaced: a non-empty string or a non-zero number comes back as it is,
  // and callers that need an object must still check the type.
  static const Json empty = Json::object();
  return truthy(v) ? v : empty;
}

std::optional<double> try_parse_float(std::string_view text) {
  auto stripped = strip_number_text(text);
  if (!stripped) return std::nullopt;
  std::string t = std::move(*stripped);
  std::string_view s = t;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  std::string_view word = s.substr(i);
  // The words are tested before any digits are scanned, on the text after the sign. The sign
  // matters for infinity; "-nan" gives the same NaN as "nan".
  if (iequals(word, "inf") || iequals(word, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Collects the number without underscores or a plus sign, the form strtod_l can read: "+1_000.5"
  // becomes "1000.5".
  std::string clean = neg ? "-" : "";
  bool int_part = scan_digits(s, i, clean);
  bool frac_part = false;
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    frac_part = scan_digits(s, i, clean);
  }
  // One side of the point may be empty, so "5." and ".5" are numbers, but "." is not.
  if (!int_part && !frac_part) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (!scan_digits(s, i, clean)) return std::nullopt;
  }
  // Anything left over makes the whole text invalid; "12abc" is not read as 12.
  if (i != s.size()) return std::nullopt;
  // An exponent beyond the double range is no failure: "1e999" gives infinity.
  return strtod_l(clean.c_str(), nullptr, c_locale());
}

double parse_float(std::string_view text) {
  if (auto v = try_parse_float(text)) return *v;
  throw ValueError("could not convert string to float: " + repr_string(text));
}

std::optional<int64_t> try_parse_int(std::string_view text) {
  auto stripped = strip_number_text(text);
  if (!stripped) return std::nullopt;
  std::string t = std::move(*stripped);
  std::string_view s = t;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  std::string digits;
  if (!scan_digits(s, i, digits) || i != s.size()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  (void)p;
  // The magnitude is parsed unsigned because the negative range reaches one further:
  // 9223372036854775808 is accepted only with a minus sign. More digits than 64 bits hold show up
  // as an error in ec.
  if (ec != std::errc() || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0))
    return std::nullopt;
  // Negates while still unsigned, since 2^63 has no positive int64_t to negate.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int64_t parse_int(std::string_view text) {
  if (auto v = try_parse_int(text)) return *v;
  throw ValueError("invalid literal for int() with base 10: " + repr_string(text));
}

double to_float(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return parse_float(v.get_ref<const std::string&>());
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                      type_name(v) + "'");
  }
}

int64_t to_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw ValueError("integer too large: " + std::to_string(u));
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      double t = std::trunc(d);
      // Python's integers are unbounded; past 64 bits we refuse instead of wrapping
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        throw ValueError("integer too large: " + repr_float(d));
      return static_cast<int64_t>(t);
    }
    // A string must hold a whole number: the float 3.7 becomes 3, but the text "3.7" is refused,
    // as with Python's int().
    case Json::value_t::string: return parse_int(v.get_ref<const std::string&>());
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real "
                                  "number, not '") + type_name(v) + "'");
  }
}

// Bad text and a value of the wrong type both end as nullopt, so the caller cannot tell which it
// was.
std::optional<double> try_to_float(const Json& v) {
  try {
    return to_float(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int64_t> try_to_int(const Json& v) {
  try {
    return to_int(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void append_repr_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // The short form covers common values cheaply. Zero, NaN and the infinities must be dealt with
  // before it, and whatever it declines has written nothing to out.
  if (append_short_float(out, x)) return;
  char buf[48];
  // Without a precision to_chars gives the fewest digits that read back as x, the same digits repr
  // shows. What follows only takes them apart and places the point by Python's rules.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  // buf: [-]d[.ddd]e±XX
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* end = res.ptr;
  const char* e = std::find(p, end, 'e');
  char digits[32];
  size_t nd = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[nd++] = *q;
  int exp10 = 0;
  const char* q = e + 1;
  bool exp_neg = *q == '-';
  // from_chars accepts no plus sign, so both signs are skipped here and the minus is put back
  // afterwards.
  if (*q == '-' || *q == '+') ++q;
  std::from_chars(q, end, exp10);
  if (exp_neg) exp10 = -exp10;
  // repr's limits for plain notation: 1e15 is written out in full with ".0", while 1e16 becomes
  // "1e+16". The exponent has at least two digits, as in "1.5e-07".
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out += '0';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, er.ptr);
    return;
  }
  // With digits "1234567" and exponent -4, decpt is -3 and the text is "0.0001234567". With
  // "12345678905" and exponent 9, decpt is 10 and the text is "1234567890.5".
  int decpt = exp10 + 1;  // digits before the decimal point
  if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(decpt) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(decpt) - nd, '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<size_t>(decpt));
    out += '.';
    out.append(digits + decpt, nd - static_cast<size_t>(decpt));
  }
}

void append_fixed(std::string& out, double x, int decimals) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  double n;
  // On success n is below 2^52 in size, so the cast is exact and the digits fit the buffer.
  if (!scaled_round(x, decimals, n)) {
    out += printf_fixed(x, decimals);
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(std::fabs(n)));
  const size_t len = static_cast<size_t>(r.ptr - buf), digits = static_cast<size_t>(decimals);
  // The sign comes from x, not from the rounded number, so -0.001 with two decimals is "-0.00", as
  // printf writes it.
  if (std::signbit(x)) out += '-';
  const size_t whole = len > digits ? len - digits : 0;
  if (whole == 0)
    out += '0';
  else
    out.append(buf, whole);
  if (digits > 0) {
    out += '.';
    // Fills the places between the point and the first digit: 0.05 with two decimals has n = 5,
    // one digit for two places, so one zero goes in front.
    if (len < digits) out.append(digits - len, '0');
    out.append(buf + whole, len - whole);
  }
}

std::string repr_float(double x) {
  std::string out;
  append_repr_float(out, x);
  return out;
}

std::string repr_string(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Python's choice of quote: double quotes only when the text has a single quote and no double
  // one. With both present, single quotes are used and those inside are escaped.
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    if (cp == static_cast<uint32_t>(q) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", cp);
      out += b;
    } else {
      // Everything else is copied byte for byte, so a stray byte, though decoded as U+FFFD, stays
      // as it was.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += q;
  return out;
}

namespace {
std::string to_text(const Json& v, bool quote_strings) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return repr_float(v.get<double>());
    case Json::value_t::string:
      return quote_strings ? repr_string(v.get_ref<const std::string&>())
                           : v.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        // Items inside a container are always quoted, even for str: the text a alone is written a,
        // but in a list it is ['a'].
        out += to_text(item, true);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(k) + ": " + to_text(item, true);
      }
      return out + "}";
    }
    default: return "";
  }
}
}  // namespace

std::string str(const Json& v) { return to_text(v, false); }
std::string repr(const Json& v) { return to_text(v, true); }

std::string format_fixed(double x, int decimals) {
  std::string out;
  append_fixed(out, x, decimals);
  return out;
}

int64_t round_half_even(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  double r = std::nearbyint(x);
  // The same bounds as in to_int: 2^63 is the first double too large, and -2^63 still fits.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
    throw ValueError("integer too large: " + repr_float(x));
  return static_cast<int64_t>(r);
}

double round_to(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits >= 0) {
    if (ndigits > 308) return x;
    // The decimal nearest to x is n / 10^d; the correctly rounded division gives the double
    // nearest to that decimal, as reading the printed decimal back would.
    double n;
    if (scaled_round(x, ndigits, n)) return n / kPow10[ndigits];
    // The general path prints the exact rounding and reads it back, which gives the double nearest
    // to that decimal.
    std::string s = printf_fixed(x, ndigits);
    return strtod_l(s.c_str(), nullptr, c_locale());
  }
  double pow1 = std::pow(10.0, -ndigits);
  double y = x / pow1;
  double z = std::round(y);
  // std::round takes ties away from zero, so an exact half is redone to the even neighbour. For
  // 250 and -2 digits, y is 2.5 and z is 3; the retry gives 2 * round(1.25) = 2, so the result is
  // 200.
  if (std::fabs(y - z) == 0.5) z = 2.0 * std::round(y / 2.0);
  double r = z * pow1;
  // A result of zero keeps the sign of x.
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

double floor_mod(double a, double b) {
  double mod = std::fmod(a, b);
  if (mod != 0.0) {
    // fmod takes the sign of a, while Python's % takes that of b: for -7 and 3, fmod gives -1, and
    // adding b gives 2. A zero result takes b's sign as well.
    if ((b < 0) != (mod < 0)) mod += b;
  } else {
    mod = std::copysign(0.0, b);
  }
  return mod;
}

int64_t floor_mod(int64_t a, int64_t b) {
  // b must not be 0. Together with floor_div this keeps a == floor_div(a, b) * b + floor_mod(a,
  // b).
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division cuts toward zero; when it is inexact and the signs differ, the floor is one
  // lower: -7 / 3 gives -2, and the result is -3.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string strip(std::string_view s) { return std::string(strip_view(s)); }

// The result points into s, so it is valid only as long as the caller's text is.
std::string_view strip_view(std::string_view s) {
  size_t lead = leading_space(s);
  if (lead == s.size()) return {};
  std::string_view rest = s.substr(lead);
  return rest.substr(0, rest.size() - trailing_space(rest));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(leading_space(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, s.size() - trailing_space(s))); }

std::string strip_chars(std::string_view s, std::string_view chars) {
  // chars is a set of bytes, not of code points; a multi-byte character in it would match byte by
  // byte.
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    if (is_space_codepoint(cp)) {
      if (in_word) out.push_back(std::move(cur));
      // After the move cur's content is unspecified, so it must be cleared before the next word is
      // gathered.
      cur.clear();
      in_word = false;
    } else {
      cur.append(s.substr(i, n));
      in_word = true;
    }
    i += n;
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    bool brk = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D ||
               cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (brk) {
      out.emplace_back(s.substr(start, i - start));
      // "\r\n" is one break; without this the "\n" would add an empty line.
      if (cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') n = 2;
      start = i + n;
    }
    i += n;
  }
  // A break at the very end adds no empty line: "a\n" gives one line, while "a\n\nb" gives three,
  // the middle one empty.
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

namespace {
uint32_t lower_cp(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0xC0) return cp;
  // 0xD7 is the multiplication sign, which has no case; adding 32 would turn it into the division
  // sign.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  if (cp >= 0x100 && cp <= 0x17F) {
    if (cp == 0x130) return 'i';  // dotted capital I (Python gives i + combining dot)
    // In this block upper and lower case are neighbours, the capital mostly on the even number; in
    // these two ranges it is on the odd one, such as 0x141 with 0x142. The exceptions must be
    // tested before the parity rule: 0x178 would otherwise become 0x179, and 0x138 would become
    // 0x139.
    bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
    if (cp == 0x178) return 0xFF;
    if (odd_upper) return (cp % 2 == 1) ? cp + 1 : cp;
    if (cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}
}  // namespace

// The reverse of decode: the high bits go into the lead byte and six go into each following byte,
// so 0xE9 becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp, min;
    if ((c >> 5) == 6) n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c >> 4) == 14) n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c >> 3) == 30) n = 4, cp = c & 0x07, min = 0x10000;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min is the smallest code point that needs n bytes, so a longer spelling of a smaller one is
    // refused: C0 80 decodes to 0, under 0x80. Surrogates and values past U+10FFFF are refused
    // too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_replace(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  static const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // The narrowed second-byte ranges keep out overlong forms (E0, F0), surrogates (ED) and values
    // past U+10FFFF (F4), so a sequence that passes needs no further check. Bytes that cannot lead
    // leave need at 0.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[j]);
      if (got == 0 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
      ++j;
      ++got;
    }
    if (got == need) out.append(s.substr(i, j - i));
    else out += kReplacement;
    // A cut-off sequence costs one replacement for the bytes that matched, and the byte that broke
    // it is read again: E2 82 41 gives U+FFFD and then "A".
    i = j;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    // A stray byte decodes to U+FFFD with length 1, a real U+FFFD has length 3. The stray byte is
    // kept as it is rather than replaced.
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) out += s[i];
    else if (cp < 0x80) out += static_cast<char>(lower_cp(cp));
    else append_utf8(out, lower_cp(cp));
    i += n;
  }
  return out;
}

// Unlike lower, this changes ASCII letters only; other bytes and the length stay the same.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace pyvalue
