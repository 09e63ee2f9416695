#pragma once
// Helpers shared by the reader's own files; not part of its interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace gcode_generator::svg_detail {

// The text with every Unicode decimal digit replaced by its ASCII digit (other text kept).
std::string ascii_digits(std::string_view s);

// float() of an attribute text: trimmed, signs, "inf"/"nan", underscores, Unicode digits.
std::optional<double> attr_float(std::string_view text);

// Value of a number token already matched by one of the reader's number patterns; a value
// beyond the double range becomes infinity, one below it zero.
double token_value(std::string_view tok);

// Every match of [-+]?\d*\.?\d+(?:[eE][-+]?\d+)? in `s`, as doubles.
std::vector<double> find_numbers(std::string_view s);

// An attribute's text, or the empty text when the element has none of that name.
inline const std::string& attr(const SvgNode& elem, std::string_view name) {
  static const std::string empty;
  const std::string* v = elem.find(name);
  return v ? *v : empty;
}

// Text after the last "}" of a qualified name, ASCII lower-cased.
std::string local_lower(std::string_view name);

inline bool finite_point(const Point& p) { return p.x - p.x == 0.0 && p.y - p.y == 0.0; }

// Throws ValueError naming the cap when `count` exceeds `cap`.
void check_cap(double count, int64_t cap, const char* what);

}  // namespace gcode_generator::svg_detail
