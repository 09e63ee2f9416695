#pragma once
// Parametric shapes drawn as one SVG element in millimetres (origin top left, y down),
// and the document wrapper around such an element. Pure functions: no state, any thread.
// Every failure is a ValueError whose message is the text shown to the operator.
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"

namespace shape_generator {

// Parameter name to value, as decoded from the request (numbers, numeric texts, ...).
using ShapeParams = Json;

struct ShapeResult {
  std::string body;  // exactly one self-closing SVG element
  double width = 0.0;
  double height = 0.0;
  std::string label;
};

// Upper limits on counts that set the amount of work (corners, teeth).
constexpr int64_t kMaxPolygonCorners = 1000;
constexpr int64_t kMaxGearTeeth = 1000;

ShapeResult generate_shape_svg(const std::optional<std::string>& shape_type,
                               const ShapeParams& params);
std::string wrap_svg_document(std::string_view shape_body, double width_mm, double height_mm);

// ---- the module's own helpers, in definition order (used by the shapes and by tests) ----

std::string _fmt(double value);
double _require_positive(double value, std::string_view name);
int64_t _require_int_ge(int64_t value, std::string_view name, int64_t minimum);

constexpr double kStartAngleUp = -std::numbers::pi / 2;

std::string _polygon_points(int64_t n, double r, double cx, double cy,
                            double start_angle = kStartAngleUp);
std::vector<Point> _polygon_vertices(int64_t n, double r, double cx, double cy,
                                     double start_angle = kStartAngleUp);
std::string _star_points(int64_t n, double r_outer, double r_inner, double cx, double cy);
std::vector<Point> _star_vertices(int64_t n, double r_outer, double r_inner, double cx,
                                  double cy);
// (points text, width, height); an empty list is a ValueError.
std::tuple<std::string, double, double> _normalize_points(const std::vector<Point>& points);
std::string _heart_points(double width, double height, int64_t samples = 220);
// (points text, width)
std::pair<std::string, double> _trapezoid_points(double top_w, double bottom_w, double h);

// Sector centred at (r, r).
std::string _sector_path(double r, double angle_deg);
struct ArcBox {
  double min_x, min_y, max_x, max_y;
};
ArcBox _swept_arc_bbox(double radius, double angle_deg);
// (path data, width, height) with the box's top-left corner at (0, 0).
std::tuple<std::string, double, double> _sector_path_bbox(double r, double angle_deg);
// Ring segment centred at (ro, ro).
std::string _ring_segment_path(double ro, double ri, double angle_deg);
std::tuple<std::string, double, double> _ring_segment_path_bbox(double ro, double ri,
                                                                double angle_deg);

Point _involute_point(double rb, double t);
double _involute_angle_at_radius(double r, double rb);
std::vector<Point> _arc_points(double cx, double cy, double radius, double a0, double a1,
                               int64_t steps);
struct GearOutline {
  std::vector<Point> points;
  double ra = 0.0;  // tip radius
  double rf = 0.0;  // root radius
  double rp = 0.0;  // pitch radius
};
GearOutline _spur_gear_points(double module, int64_t teeth, double pressure_angle_deg,
                              double backlash);

}  // namespace shape_generator
