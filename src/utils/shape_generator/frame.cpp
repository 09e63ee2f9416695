// Dispatch by shape type, parameter reading, number text and the document wrapper.
#include <cmath>
#include <utility>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/shape_generator/shape_internal.h"

namespace shape_generator {

namespace detail {

// The pointer refers into params, so it must not outlive or survive a change to that object. A key
// holding JSON null still yields a pointer; nullptr means the key is missing or params is not an
// object.
const Json* lookup(const ShapeParams& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The generator reports every failure as a ValueError, conversions included.
double to_number(const Json& value) {
  try {
    return pyvalue::to_float(value);
  } catch (const TypeError& e) {
    // Only TypeError is translated, keeping its text; any other exception from the conversion
    // passes through unchanged.
    throw ValueError(e.what());
  }
}

int64_t to_integer(const Json& value) {
  try {
    return pyvalue::to_int(value);
  } catch (const TypeError& e) {
    throw ValueError(e.what());
  }
}

// The fallback applies only to a missing key. A key that is present but null still goes through
// to_number instead of taking the fallback.
double number_param(const ShapeParams& params, std::string_view key, double absent) {
  const Json* v = lookup(params, key);
  return v ? to_number(*v) : absent;
}

// Conversion comes first and the range check second, so the value a shape receives is finite and
// above zero, and the error names the key.
double positive_param(const ShapeParams& params, std::string_view key) {
  return _require_positive(number_param(params, key), key);
}

// A missing key reads as 0. regular_polygon and star depend on this: their minimum checks of 3 and
// 5 then reject it, so an absent n needs no separate test.
int64_t int_param(const ShapeParams& params, std::string_view key) {
  const Json* v = lookup(params, key);
  return v ? to_integer(*v) : 0;
}

// Null and empty text count as not given, which lets a blank optional field fall back to another
// key or a default. A numeric 0 does count as given and reaches the caller's range check.
const Json* supplied(const ShapeParams& params, std::string_view key) {
  const Json* v = lookup(params, key);
  if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()))
    return nullptr;
  return v;
}

// Returns the value so that it can wrap _require_int_ge in one expression; the limit itself is
// accepted.
int64_t require_int_le(int64_t value, std::string_view name, int64_t maximum) {
  if (value > maximum)
    throw ValueError("Parameter '" + std::string(name) + "' must be <= " +
                     std::to_string(maximum));
  return value;
}

std::string point_text(double x, double y) { return _fmt(x) + "," + _fmt(y); }

std::string points_text(const std::vector<Point>& points) {
  std::string out;
  // The separator goes before each point except the first, so there is no trailing space, and an
  // empty list gives empty text.
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) out += ' ';
    out += point_text(points[i].x, points[i].y);
  }
  return out;
}

std::string polygon_body(std::string_view points) {
  return "<polygon points='" + std::string(points) + "'" + kStyle + "/>";
}

std::string path_body(std::string_view d) {
  return "<path d='" + std::string(d) + "'" + kStyle + "/>";
}

// Under the even-odd rule a point enclosed by two outlines stays unfilled, which is what turns the
// inner circle of the ring into a hole.
std::string holes_body(std::string_view d) {
  return std::string("<path fill-rule='evenodd'") + kStyle + " d='" + std::string(d) + "'/>";
}

}  // namespace detail

// Four decimals are written first and trailing zeros then removed: 12.5 goes through "12.5000" to
// "12.5". Anything that rounds to zero at four decimals loses its size, so 0.00001 becomes "0".
std::string _fmt(double value) {
  std::string s = pyvalue::format_fixed(value, 4);
  if (s.find('.') == std::string::npos) return s;  // inf, nan
  while (!s.empty() && s.back() == '0') s.pop_back();
  // A whole number has lost all its decimals by now, so 3.0000 is down to "3." and the bare point
  // must go as well.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

double _require_positive(double value, std::string_view name) {
  // The isfinite test is needed besides the comparison: NaN <= 0 is false, so NaN would otherwise
  // pass, and so would infinity.
  if (!std::isfinite(value) || value <= 0)
    throw ValueError("Parameter '" + std::string(name) + "' must be > 0");
  return value;
}

int64_t _require_int_ge(int64_t value, std::string_view name, int64_t minimum) {
  if (value < minimum)
    throw ValueError("Parameter '" + std::string(name) + "' must be >= " +
                     std::to_string(minimum));
  return value;
}

ShapeResult generate_shape_svg(const std::optional<std::string>& shape_type,
                               const ShapeParams& params) {
  using Branch = ShapeResult (*)(const ShapeParams&);
  // Names must be in lower case here, because the requested type is lowered before the comparison.
  // The function pointers give all shapes one signature: parameters in, body, size and title out.
  static const std::pair<const char*, Branch> kShapes[] = {
      {"rectangle", detail::rectangle},
      {"rounded_rectangle", detail::rounded_rectangle},
      {"slot", detail::slot},
      {"circle", detail::circle},
      {"triangle", detail::triangle},
      {"ellipse", detail::ellipse},
      {"ring", detail::ring},
      {"spur_gear", detail::spur_gear},
      {"sector", detail::sector},
      {"arc_ring_segment", detail::arc_ring_segment},
      {"regular_polygon", detail::regular_polygon},
      {"star", detail::star},
      {"cross", detail::cross},
      {"trapezoid", detail::trapezoid},
      {"l_shape", detail::l_shape},
      {"u_shape", detail::u_shape},
      {"heart", detail::heart},
  };
  std::string type;
  // Stripping happens before the empty test, so a type of blanks only is reported as missing, not
  // as unsupported. " Ring " selects "ring".
  if (shape_type && !shape_type->empty()) type = pyvalue::lower(pyvalue::strip(*shape_type));
  if (type.empty()) throw ValueError("Missing shape_type");
  for (const auto& [name, branch] : kShapes) {
    if (type != name) continue;
    // The branch validates its own parameters and throws before any result exists. The size test
    // after it catches overflow: a regular_polygon with n=3 and d=1.7e308 passes the input checks,
    // yet its extent exceeds the range of a double.
    ShapeResult r = branch(params);
    // Finite parameters can still overflow the drawing (a huge gear or polygon).
    if (!std::isfinite(r.width) || !std::isfinite(r.height))
      throw ValueError("Shape is too large");
    return r;
  }
  throw ValueError("Unsupported shape_type '" + type + "'");
}

// The size in mm and the viewBox use the same numbers, so one user unit equals one millimetre. The
// viewBox starts at 0,0, so a body has to be laid out from that origin, which is why the centred
// shapes are shifted first.
std::string wrap_svg_document(std::string_view shape_body, double width_mm, double height_mm) {
  const std::string w = _fmt(width_mm);
  const std::string h = _fmt(height_mm);
  return "<svg xmlns='http://www.w3.org/2000/svg' width='" + w + "mm' height='" + h +
         "mm' viewBox='0 0 " + w + " " + h + "'>" + std::string(shape_body) + "</svg>";
}

}  // namespace shape_generator
