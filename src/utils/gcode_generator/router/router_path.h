#pragma once
// Local pieces of the router writer (its own, apart from the laser's look-alikes).
// Arc-length arithmetic on the router's closed cut paths, holding-tab intervals and the
// entry geometry at a contour's start point.
#include <string>
#include <utility>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"

namespace gcode_generator::router {

using TabInterval = std::pair<double, double>;  // arc lengths (a, b) along the path

// The contour closed: the first point appended unless the last lies within 1e-6 of it.
std::vector<Point> _closed_polyline(const std::vector<Point>& c);
// Cumulative lengths (first 0.0) and the total length.
std::pair<std::vector<double>, double> _poly_lengths(const std::vector<Point>& pts);
// Where the last lookup along one path ended: a walk at growing lengths passes one cursor
// to each call and resumes there (a smaller length starts over); the points are the same.
struct LenCursor {
  double s = -1.0;
  size_t i = 0;
};
// The point at arc length s, s read modulo the path length.
Point _point_at_len(const std::vector<Point>& pts, const std::vector<double>& cum, double total,
                    double s, LenCursor* cursor = nullptr);
// Drops values within tol of the last one kept (input sorted ascending).
std::vector<double> _dedupe_sorted(const std::vector<double>& values, double tol = 1e-6);

std::vector<TabInterval> _merge_intervals(std::vector<TabInterval> intervals);
std::vector<TabInterval> _tab_intervals(double total_len, const std::vector<double>& t_values,
                                        double width_mm);
double _z_for_mid(double mid_s, double pass_z_val, double tab_z_val,
                  const std::vector<TabInterval>& intervals);

// Unit direction of travel at start_s (chord to a point a little further on) and the unit
// normal pointing away from the region the path encloses.
std::pair<double, double> _entry_tangent_unit(const std::vector<Point>& pts,
                                              const std::vector<double>& cum, double total,
                                              double start_s);
std::pair<double, double> _entry_outward_normal_unit(const std::vector<Point>& pts,
                                                     const std::vector<double>& cum,
                                                     double total, double start_s);
// Signed area of the closed path (its closing point left out): positive counter-clockwise.
double _path_signed_area(const std::vector<Point>& pts);
// The tangent (tx, ty) turned to point away from the region of a path of that signed area.
std::pair<double, double> _normal_away(double tx, double ty, double area);
// Unit direction of the path's own segment at s (the one that starts there at a vertex).
std::pair<double, double> _segment_tangent_unit(const std::vector<Point>& pts,
                                                const std::vector<double>& cum, double total,
                                                double s);

// A contour's tab positions (fractions of total_len, ascending, deduplicated). Tabs of
// tabs_width leave a cut between them: crowded auto tabs are fewer; an auto spacing not above
// the width and manual tabs that touch or cover the contour throw ValueError.
std::vector<double> _router_tab_positions(const Json& tabs_by_contour, size_t idx,
                                          const std::string& tabs_mode, double tabs_auto_spacing,
                                          double tabs_width, double total_len);

}  // namespace gcode_generator::router
