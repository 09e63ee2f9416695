#pragma once
// What the G-code endpoint reads of a nested sheet SVG: its viewBox, whether its drawing is
// in local coordinates, the visible outline and geometry polygons and their bounds, the
// origin and axis policy of each program, the sheet metadata header lines and the combined
// laser-bed sheet. Pure functions (apart from log lines and reading part files); they run
// in the request's worker thread or in a background job's worker thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"
#include "platform/xml/xml.h"

namespace views::NestApiView {

// (x, y, w, h).
using ViewBoxQuad = std::array<double, 4>;
using Polygon = std::vector<Point>;

// ---- viewBox and local coordinates ----

// The root element's viewBox, else (0, 0, width, height), read as the G-code job reads a sheet
// (gcode_generator::_read_sheet_size); 1000 stands in for an absent or unreadable size.
ViewBoxQuad _parse_viewbox(std::string_view svg_text);
std::vector<double> _extract_coord_numbers(const xml::Element& root);
bool _looks_like_local_coords(const xml::Element& root, double vb_x, double vb_y, double vb_w, double vb_h);

// ---- visibility, walkers, bounds ----

// Judged by the element's own attributes and style only; nullptr is not visible.
bool _geom_elem_is_visible(const xml::Element* elem);
std::vector<Polygon> _extract_sheet_outline_shapes(std::string_view svg_text);
std::vector<Polygon> _extract_all_svg_geometry_shapes(std::string_view svg_text);
std::optional<ViewBoxQuad> _shape_bounds(const std::vector<Polygon>& shapes);
// Loosely formed input: a list of polygons of [x, y, ...] points (numbers or numeric text).
std::optional<ViewBoxQuad> _shape_bounds(const Json& shapes);

// ---- origin and axis policy ----

Json _apply_origin_policy(const Json& base_settings, bool laser_bed, const Json& meta_list = Json());
// {x, y} or null.
Json _resolve_laser_bed_origin_anchor(const Json& meta_list);
// {x_unit: [x, y], y_unit: [x, y]} or null.
Json _resolve_laser_bed_axis_basis(const Json& meta_list);
Point _resolve_metadata_origin_anchor(std::string_view svg_text, const Json& effective_settings);

// ---- sheet metadata header ----

// Rounded to `places` (half-even on the exact value), shortest round-trip form.
std::string _header_number(double value, int places);
bool _same_vb(const Json& a, const Json& b, double tol = 0.1);
// (source SVG text, label); ("", "none") when nothing is found.
std::pair<std::string, std::string> _resolve_source_svg_from_meta(const Json& meta_entry);
std::vector<std::string> _metadata_header_lines(std::string_view svg_text, const Json& effective_settings,
                                                const Json& sheet_meta_entry);
std::string _inject_sheet_metadata(std::string_view gcode_text, std::string_view svg_text,
                                   const Json& effective_settings, const Json& sheet_meta_entry);

// ---- combined laser-bed sheet ----

// One SVG of all readable sheets placed in the bed frame; nullopt when none could be read.
std::optional<std::string> _combine_svg_sheets(const Json& svg_list, const Json& meta_list = Json());


}  // namespace views::NestApiView
