/*
 * Turns number text from SVG attributes into doubles, accepting Unicode decimal digits as well as
 * ASCII ones. Number lists in plain ASCII go through a hand-written scanner, while other text goes
 * through the equivalent regex and has its digits rewritten before conversion. The scanner and the
 * pattern express one grammar, so a change to either has to be made in both. The remaining helpers
 * reduce a qualified name to its local part and enforce the reader's size caps.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "utils/gcode_generator/svg/svg_internal.h"

namespace gcode_generator::svg_detail {

namespace {

// First code point (digit zero) of every run of ten Unicode decimal digits beyond ASCII.
constexpr std::array<uint32_t, 65> kDigitZeros = {
    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,
    0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
    0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
    0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
    0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC,
    0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

int unicode_digit(uint32_t cp) {
  // upper_bound finds the first run starting after cp, so the entry before it is the only run that
  // can hold cp. This needs the table to stay sorted. For 0x665 that entry is 0x660 and the digit
  // is 5; 0x66A is 10 past it and gives -1.
  auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), cp);
  if (it == kDigitZeros.begin()) return -1;
  uint32_t zero = *(it - 1);
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for a stray byte).
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    cp = b;
    return 1;
  }
  // The mask strips the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  cp = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // A broken sequence yields its first byte alone. That value is below the first table entry,
      // so ascii_digits copies the byte through unchanged.
      cp = b;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool dig(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Length of an [eE][-+]?\d+ exponent at s[i], or 0.
size_t exponent_len(std::string_view s, size_t i) {
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return 0;
  size_t j = i + 1;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  // An "e" without digits is no exponent, so "1em" still reads as 1 and the scan resumes at the
  // "e".
  if (!dig(s, j)) return 0;
  while (dig(s, j)) ++j;
  return j - i;
}

// Match of [-+]?\d*\.?\d+(?:[eE][-+]?\d+)? anchored at i over ASCII text; length or 0.
size_t points_number_at(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  size_t d0 = j;
  while (dig(s, j)) ++j;
  // The dot is taken only when a digit follows: "1." matches just "1", and "1.5.5" splits into 1.5
  // and .5.
  if (j < s.size() && s[j] == '.' && dig(s, j + 1)) {
    j += 1;
    while (dig(s, j)) ++j;
  } else if (j == d0) {
    return 0;
  }
  return j + exponent_len(s, j) - i;
}

const re::Regex& points_number_re() {
  static const re::Regex rx(R"([-+]?\d*\.?\d+(?:[eE][-+]?\d+)?)");
  return rx;
}

}  // namespace

std::string ascii_digits(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = decode_utf8(s, i, cp);
    int d = cp >= 0x80 ? unicode_digit(cp) : -1;
    if (d >= 0)
      out += static_cast<char>('0' + d);
    else
      out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::optional<double> attr_float(std::string_view text) {
  return pyvalue::try_parse_float(ascii_digits(text));
}

double token_value(std::string_view tok) {
  std::string ascii;
  if (!is_ascii(tok)) {
    ascii = ascii_digits(tok);
    // tok now views the local string, which is declared outside this block so that the view stays
    // valid to the end of the function.
    tok = ascii;
  }
  std::string_view body = tok;
  // std::from_chars does not accept a leading plus sign, though the number patterns do.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double v = 0.0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc() && p == body.data() + body.size()) return v;
  // Out of range: the number reads as infinity or zero, as Python's float() reads it.
  return pyvalue::parse_float(tok);
}

std::vector<double> find_numbers(std::string_view s) {
  std::vector<double> out;
  if (!is_ascii(s)) {
    for (const auto& m : points_number_re().finditer(s)) out.push_back(token_value(m.group(0)));
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    size_t len = points_number_at(s, i);
    if (len == 0) {
      // Characters that start no number are stepped over one at a time, so any separator will do.
      ++i;
      continue;
    }
    out.push_back(token_value(s.substr(i, len)));
    i += len;
  }
  return out;
}

std::string local_lower(std::string_view name) {
  size_t p = name.rfind('}');
  // "{ns}Path" becomes "path"; a name without a brace is kept whole.
  if (p != std::string_view::npos) name = name.substr(p + 1);
  return pyvalue::lower(name);
}

void check_cap(double count, int64_t cap, const char* what) {
  // The negated comparison also rejects NaN, which a plain "greater than" would let through. A
  // count equal to the cap passes.
  if (!(count <= static_cast<double>(cap)))
    throw ValueError(std::string(what) + " exceeds the limit of " + std::to_string(cap));
}

}  // namespace gcode_generator::svg_detail
