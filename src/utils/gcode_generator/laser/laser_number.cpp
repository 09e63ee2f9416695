/*
 * Turns numbers into program text by appending to the caller's string through std::to_chars, which
 * ignores the locale, so the decimal mark is a point on every machine. Nothing is kept between
 * calls.
 */
#include "utils/gcode_generator/laser/laser_number.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "common/errors.h"
#include "common/pyvalue.h"

namespace gcode_generator {

void append_fmt_v(std::string& out, double v) {
  // Fixed form of the largest double is about 310 digits.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  // Zeros go first and then a point left bare: 12.5 is written as "12.500" and becomes "12.5",
  // while 7 goes from "7.000" through "7." to "7".
  if (s.find('.') != std::string_view::npos) {
    while (!s.empty() && s.back() == '0') s.remove_suffix(1);
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  }
  if (s.starts_with("0.")) {
    out.append(s.substr(1));
  } else if (s.starts_with("-0.")) {
    // The sign is written by itself so that the zero after it can be dropped: "-0.25" becomes
    // "-.25".
    out += '-';
    out.append(s.substr(2));
  } else {
    out.append(s);
  }
}

std::string _fmt_v(double v) {
  std::string s;
  append_fmt_v(s, v);
  return s;
}

void append_fixed3(std::string& out, double v) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  out.append(buf, res.ptr);
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

int64_t trunc_to_int(double x) {
  // Both checks come before the cast, which has no defined result for NaN or infinity.
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  return static_cast<int64_t>(std::trunc(x));
}

void append_value(std::string& out, const Json& v) {
  if (v.is_number_integer()) {
    append_int(out, v.get<int64_t>());
  } else {
    out += pyvalue::str(v);
  }
}

}  // namespace gcode_generator
