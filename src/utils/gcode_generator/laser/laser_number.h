#pragma once
// Number forms of the laser and rotary programs, written with std::to_chars into a small
// buffer so every program line goes through the same few routines.
#include <cstdint>
#include <string>

#include "common/json.h"

namespace gcode_generator {

// Compact coordinate: three decimals correctly rounded (ties to even), trailing zeros and
// point removed, "0." shortened to "." and "-0." to "-." (100 -> "100", 0.5 -> ".5").
std::string _fmt_v(double v);
void append_fmt_v(std::string& out, double v);

// Exactly three decimals ("157.080").
void append_fixed3(std::string& out, double v);

// An integer in decimal.
void append_int(std::string& out, int64_t v);

// int(x) of a double: toward zero; NaN and infinities raise ValueError.
int64_t trunc_to_int(double x);

// A header value in its own text form: "800" for an integer, "1000.0" for a float.
void append_value(std::string& out, const Json& v);

}  // namespace gcode_generator
