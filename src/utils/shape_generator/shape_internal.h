#pragma once
// Parameter reading and the shape branches shared by the files of this module.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/shape_generator/shape_generator.h"

namespace shape_generator::detail {

inline constexpr const char* kStyle =
    " fill='rgba(59,130,246,0.12)' stroke='#60a5fa' stroke-width='1'";

// Null when the key is absent (or the params are not an object).
const Json* lookup(const ShapeParams& params, std::string_view key);
// Number conversion; every failure is a ValueError naming the value.
double to_number(const Json& value);
int64_t to_integer(const Json& value);

// Number parameter: absent reads `absent` (0 unless the shape gives a default).
double number_param(const ShapeParams& params, std::string_view key, double absent = 0.0);
double positive_param(const ShapeParams& params, std::string_view key);
int64_t int_param(const ShapeParams& params, std::string_view key);
// The value of a key that counts as missing when absent, null or the empty text.
const Json* supplied(const ShapeParams& params, std::string_view key);
// Refuses a count above its limit.
int64_t require_int_le(int64_t value, std::string_view name, int64_t maximum);

std::string point_text(double x, double y);
std::string points_text(const std::vector<Point>& points);
std::string polygon_body(std::string_view points);
std::string path_body(std::string_view d);
std::string holes_body(std::string_view d);

ShapeResult rectangle(const ShapeParams& p);
ShapeResult rounded_rectangle(const ShapeParams& p);
ShapeResult slot(const ShapeParams& p);
ShapeResult circle(const ShapeParams& p);
ShapeResult triangle(const ShapeParams& p);
ShapeResult ellipse(const ShapeParams& p);
ShapeResult ring(const ShapeParams& p);
ShapeResult spur_gear(const ShapeParams& p);
ShapeResult sector(const ShapeParams& p);
ShapeResult arc_ring_segment(const ShapeParams& p);
ShapeResult regular_polygon(const ShapeParams& p);
ShapeResult star(const ShapeParams& p);
ShapeResult cross(const ShapeParams& p);
ShapeResult trapezoid(const ShapeParams& p);
ShapeResult l_shape(const ShapeParams& p);
ShapeResult u_shape(const ShapeParams& p);
ShapeResult heart(const ShapeParams& p);

}  // namespace shape_generator::detail
