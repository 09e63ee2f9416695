#pragma once
// JSON text in the layout of Python's json module: ASCII escapes (non-ASCII as \uXXXX), floats in their
// repr form; NaN and the infinities, which JSON cannot hold, are written as null. With an
// indent: items on their own lines, "," and ": " separators, no final newline. Without:
// one line with ", " and ": ".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace json_text {

struct Options {
  int indent = -1;          // < 0: one line
  bool ensure_ascii = true;
  bool sort_keys = false;
  // separators; defaults follow the indent rule above
  const char* item_sep = nullptr;
  const char* key_sep = nullptr;
};

std::string dumps(const Json& v, const Options& opt = {});
inline std::string dumps_indent(const Json& v, int indent = 2) {
  Options o;
  o.indent = indent;
  return dumps(v, o);
}
// Compact form without spaces: "," and ":".
std::string dumps_compact(const Json& v);

// The code point of the UTF-8 sequence at s[i] and its length in bytes (`n`), as the writers
// read it for \uXXXX escapes: a lead byte that is no lead, or a sequence cut short, is one
// byte of U+FFFD.
std::uint32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t& n);

// Parses JSON text; reads NaN, Infinity and -Infinity too, since files written before they
// became null may hold them.
// Throws std::invalid_argument with a message on bad input, for arrays and objects nested
// more than 512 deep, and for more than kMaxLoadValues items in all.
inline constexpr std::size_t kMaxLoadValues = 10'000'000;
Json loads(std::string_view text);

}  // namespace json_text
