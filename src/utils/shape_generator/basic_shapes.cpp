// Rectangle, rounded rectangle, slot, circle, triangle, ellipse and ring.
#include <algorithm>

#include "common/errors.h"
#include "utils/shape_generator/shape_internal.h"

namespace shape_generator::detail {

namespace {

// The leading space lets calls be chained straight after a tag name or another attribute, and _fmt
// trims the number, so attr("rx", 2.5) gives " rx='2.5'".
std::string attr(std::string_view name, double value) {
  return " " + std::string(name) + "='" + _fmt(value) + "'";
}

// Without a radius no rx or ry is written and the corners stay sharp. Rectangle, rounded rectangle
// and slot share this one body.
std::string rect_body(double w, double h, std::optional<double> radius) {
  std::string out = "<rect x='0' y='0'" + attr("width", w) + attr("height", h);
  if (radius) out += attr("rx", *radius) + attr("ry", *radius);
  return out + kStyle + "/>";
}

}  // namespace

ShapeResult rectangle(const ShapeParams& p) {
  const double a = positive_param(p, "a");
  const double b = positive_param(p, "b");
  return {rect_body(a, b, std::nullopt), a, b, "Rectangle"};
}

ShapeResult rounded_rectangle(const ShapeParams& p) {
  const double a = positive_param(p, "a");
  const double b = positive_param(p, "b");
  const double r = positive_param(p, "r");
  // The radius is capped at half the shorter side, because opposite corner arcs would otherwise
  // overlap: a=40, b=10, r=8 gives c=5. An oversized r is therefore reduced, not rejected.
  const double c = std::min({r, a / 2, b / 2});
  return {rect_body(a, b, c), a, b, "Rounded Rectangle"};
}

ShapeResult slot(const ShapeParams& p) {
  const double l = positive_param(p, "l");
  const double w = positive_param(p, "w");
  // Equal values pass; with w = l the radius is half of both sides, so the slot becomes a circle.
  // A larger w would make w / 2 exceed half the length.
  if (w > l) throw ValueError("Parameter 'l' must be >= 'w'");
  return {rect_body(l, w, w / 2), l, w, "Slot"};
}

ShapeResult circle(const ShapeParams& p) {
  const double d = positive_param(p, "D");
  const double c = d / 2;
  return {"<circle" + attr("cx", c) + attr("cy", c) + attr("r", c) + kStyle + "/>", d, d,
          "Circle"};
}

ShapeResult triangle(const ShapeParams& p) {
  const double a = positive_param(p, "a");
  const double b = positive_param(p, "b");
  // SVG y grows downwards, so y = b is the bottom edge and the apex sits at the top centre: a=30,
  // b=20 gives "0,20 30,20 15,0".
  const std::string pts = "0," + _fmt(b) + " " + _fmt(a) + "," + _fmt(b) + " " + _fmt(a / 2) + ",0";
  return {polygon_body(pts), a, b, "Triangle"};
}

ShapeResult ellipse(const ShapeParams& p) {
  const double a = positive_param(p, "a");
  const double b = positive_param(p, "b");
  const double h = a / 2;
  const double v = b / 2;
  return {"<ellipse" + attr("cx", h) + attr("cy", v) + attr("rx", h) + attr("ry", v) + kStyle +
              "/>",
          a, b, "Ellipse"};
}

ShapeResult ring(const ShapeParams& p) {
  const double di = positive_param(p, "di");
  const double d_o = positive_param(p, "do");
  // Equal diameters are rejected too, since the ring would have no material left.
  if (di >= d_o) throw ValueError("Parameter 'do' must be larger than 'di'");
  const double ro = d_o / 2;
  const double ri = di / 2;
  const std::string R = _fmt(ro);
  const std::string r = _fmt(ri);
  // Each circle is two half arcs, because SVG draws nothing for an arc whose end equals its start.
  // With do=20 and di=10 the outer circle runs from 10,0 to 10,20 and back, the inner one from
  // 10,5 to 10,15 and back. The inner arcs use the opposite sweep flag.
  const std::string d = "M " + R + ",0 A " + R + "," + R + " 0 1 1 " + R + "," + _fmt(d_o) +
                        " A " + R + "," + R + " 0 1 1 " + R + ",0 M " + R + "," +
                        _fmt(ro - ri) + " A " + r + "," + r + " 0 1 0 " + R + "," +
                        _fmt(ro + ri) + " A " + r + "," + r + " 0 1 0 " + R + "," +
                        _fmt(ro - ri) + " Z";
  return {holes_body(d), d_o, d_o, "Ring"};
}

}  // namespace shape_generator::detail
