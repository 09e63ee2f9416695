#pragma once
// Python's value rules, which the stored files and texts follow: truth values, number
// parsing, the text form of values, float formatting and rounding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pyvalue {

// Truth value: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& v);
// `v or {}`: `v` when it is true, else one shared empty object; read in place, never copied.
const Json& or_empty_object(const Json& v);

// float(text): trimmed (Unicode white space), "inf"/"infinity"/"nan" in any case with a sign,
// underscores between digits. Throws ValueError("could not convert string to float: '...'").
double parse_float(std::string_view text);
std::optional<double> try_parse_float(std::string_view text);

// int(text) in base 10: trimmed, optional sign, digits with single underscores between them.
// Throws ValueError("invalid literal for int() with base 10: '...'").
int64_t parse_int(std::string_view text);
std::optional<int64_t> try_parse_int(std::string_view text);

// float(v) / int(v) of a JSON value as Python converts them: numbers, booleans and
// numeric texts; int() of a float truncates toward zero. Throws ValueError / TypeError.
double to_float(const Json& v);
int64_t to_int(const Json& v);
std::optional<double> try_to_float(const Json& v);
std::optional<int64_t> try_to_int(const Json& v);

// repr(float): shortest round-trip digits, ".0" for integral values, exponent form when the
// decimal exponent is below -4 or at least 16 ("1e-05", "1e+16"); "inf", "-inf", "nan".
std::string repr_float(double x);
// repr_float appended to `out`.
void append_repr_float(std::string& out, double x);

// str(v): "True"/"False"/"None", ints in decimal, floats by repr_float, texts unchanged,
// lists and objects in Python's repr form ("[1, 'a']", "{'k': 1.0}").
std::string str(const Json& v);
// repr(v): like str, but texts are quoted as Python quotes them.
std::string repr(const Json& v);
std::string repr_string(std::string_view s);

// "%.Nf" exactly as C prints it (correctly rounded binary value): 2.675 -> "2.67".
// Both by integer arithmetic where a double holds x * 10^decimals exactly enough, printf
// only past that.
std::string format_fixed(double x, int decimals);
void append_fixed(std::string& out, double x, int decimals);

// round(x): half to even, as an integer. round(x, n): half-even on the decimal value of x.
int64_t round_half_even(double x);
double round_to(double x, int ndigits);

// a % b with the sign of b.
double floor_mod(double a, double b);
int64_t floor_mod(int64_t a, int64_t b);
// a // b.
int64_t floor_div(int64_t a, int64_t b);

// str.strip() / lstrip() / rstrip() with Unicode white space (U+00A0, U+0085, U+3000, ...).
std::string strip(std::string_view s);
// strip() as a view into `s`, for a text measured before it is copied.
std::string_view strip_view(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// strip(chars): removes any of the given ASCII characters from both ends.
std::string strip_chars(std::string_view s, std::string_view chars);
// str.split() without arguments: runs of Unicode white space, no empty items.
std::vector<std::string> split_whitespace(std::string_view s);
// str.splitlines(): \n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029; no line ends kept.
std::vector<std::string> splitlines(std::string_view s);
// str.lower(): ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals; other
// characters unchanged. upper() maps ASCII letters only.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

bool is_space_codepoint(uint32_t cp);
// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);
// bytes.decode("utf-8", "replace"): each invalid sequence (its maximal subpart) becomes U+FFFD.
std::string decode_utf8_replace(std::string_view s);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace pyvalue
