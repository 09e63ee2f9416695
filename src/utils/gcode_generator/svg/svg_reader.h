#pragma once
// Sheet SVG reader: nested sheet SVG text to contours in sheet millimetres, sorted by role
// (cut, engrave lines, wide and fill engrave groups, sheet outlines).
//
// Contours stay in the document's user units: only `transform` attributes are applied, never
// the root's viewBox, width or height. Curves are flattened to `tol` in each element's own
// units. Failures are ValueError with the user-facing message.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/geometry.h"
#include "common/json.h"
#include "common/regex.h"
#include "platform/xml/xml.h"
#include "utils/gcode_generator/svg/svg_types.h"

namespace gcode_generator {

using SvgNode = xml::Element;

// Bounds on the work one sheet can cause. Each is far above what a real sheet needs; passing
// one is a ValueError naming it.
inline constexpr int64_t kMaxArcSteps = 200'000;        // segments of one path arc
inline constexpr int kMaxCurveDepth = 40;               // halvings of one cubic piece
inline constexpr int64_t kMaxCurvePoints = 200'000;     // points of one flattened cubic
inline constexpr int64_t kMaxShapeSegments = 200'000;   // segments of one ellipse or corner
inline constexpr int64_t kMaxPathPoints = 5'000'000;    // points of one `d` attribute
inline constexpr int64_t kMaxSheetPoints = 10'000'000;  // points read from one document

// ---- path data -------------------------------------------------------------------------

// The token pattern of path data, compiled once.
const re::Regex& _CMD_RE();

// One contour per subpath, in the path's own coordinates. Throws ValueError
// "Expected number in path" when a command runs out of numbers.
std::vector<Contour> _parse_path_d(std::string_view d, double tol = 0.5);

// ---- curve flattening ------------------------------------------------------------------

Point _lerp(const Point& a, const Point& b, double t);
// p0, then the end point of every flat piece; the last point is p3.
std::vector<Point> _cubic_pts(const Point& p0, const Point& p1, const Point& p2, const Point& p3,
                              double tol = 0.5);
// Start, the two cubic control points, end.
std::vector<Point> _quad_to_cubic(const Point& p0, const Point& p1, const Point& p2);
// SVG endpoint arc sampled from start to end. `fa` and `fs` are the flags, already truncated.
std::vector<Point> _arc_pts(double x1, double y1, double rx, double ry, double phi_deg, double fa,
                            double fs, double x2, double y2, double tol = 0.5);

// ---- affine transforms -----------------------------------------------------------------

// Matrix of a `transform` text; the identity for an empty text.
AffineMat _parse_transform_mat(std::string_view t);
// a × b: applies b first, then a.
AffineMat _matmul(const AffineMat& a, const AffineMat& b);
// Maps every point. Throws ValueError when a mapped coordinate is not finite.
Contour _apply_mat(const AffineMat& mat, const Contour& pts);

// ---- basic shapes ----------------------------------------------------------------------

// `pts` followed by its first point when it has at least 3 points and its ends lie more than
// `tol` apart; otherwise `pts` unchanged.
Contour _close_contour_if_needed(const Contour& pts, double tol = 1e-9);
std::optional<Contour> _rect_to_contour(const SvgNode& elem, double tol = 0.5);
std::optional<Contour> _line_to_contour(const SvgNode& elem);
std::optional<Contour> _circle_to_contour(const SvgNode& elem, double tol = 0.5);
std::optional<Contour> _ellipse_to_contour(const SvgNode& elem, double tol = 0.5);
std::optional<Contour> _ellipse_like_to_contour(double cx, double cy, double rx, double ry,
                                                double tol = 0.5);

// ---- element roles and vector-mode settings --------------------------------------------

// The element's own engrave markers (class, data-layer, id, label). The one test of what is
// engraved: the part readers of dxf_processor use it as well.
bool _is_engrave_elem(const SvgNode& elem);
bool _is_sheet_outline_elem(const SvgNode& elem);
// Raw settings: a JSON object with any of "mode", "width_mm", "spacing_mm", "dpi", or null
// for no map. Throws ValueError for a value that cannot be converted.
VectorModeConfig _normalize_vector_mode_cfg(const Json& mode_cfg);
VectorModeConfig _normalize_vector_mode_cfg(const VectorModeConfig& mode_cfg);
// The settings the element states itself; no value when it names no valid mode.
std::optional<VectorModeConfig> _read_vector_mode_cfg(const SvgNode& elem);

// ---- document loading and the walks ----------------------------------------------------

// Parses the sheet text, retrying once without namespace declarations. Throws ValueError
// "Invalid SVG: <parser's reason>" when both attempts fail.
std::unique_ptr<SvgNode> _load_sheet_document(std::string_view svg);

// Contours of path, polygon, polyline, circle and ellipse elements that are not sheet
// outlines, each with at least 3 points.
std::vector<Contour> _parse_svg_paths(std::string_view svg, double tol = 0.5);
void _traverse(const SvgNode& elem, const AffineMat& parent_mat, std::vector<Contour>& contours,
               double tol);

// A sheet's size as its root element states it, in the sheet's units (mm). Only the root's
// own attributes count, read by the SVG grammar: `viewBox` as exactly four finite numbers
// (white space and/or one comma between) with a positive width and height; `width` and
// `height` as positive lengths, unitless and px taken as user units, mm, cm, in, pt, pc and
// Q converted to mm. Any other value (a relative unit, "1.2.3mm", "inf") counts as absent.
struct SheetSize {
  std::optional<std::array<double, 4>> viewbox;  // (x, y, w, h)
  std::optional<double> width, height;
};
SheetSize _read_sheet_size(const SvgNode& root);
// Of the parsed text (retried without namespace declarations); nothing when it does not parse.
SheetSize _read_sheet_size(std::string_view svg);
std::optional<double> _svg_length_mm(std::string_view value);
std::optional<std::array<double, 4>> _svg_viewbox_value(std::string_view value);

// The sheet frame (x, y, w, h): the root's viewBox, else (0, 0, width, height), 200 standing
// in for a width or height that is absent.
struct ViewBox {
  double x = 0.0, y = 0.0, w = 200.0, h = 200.0;
  friend bool operator==(const ViewBox&, const ViewBox&) = default;
};
ViewBox _parse_viewbox(std::string_view svg);

struct TaggedContours {
  std::vector<Contour> cut_contours;      // at least 3 points each
  std::vector<Contour> engrave_contours;  // at least 2 points each
};
TaggedContours _parse_svg_paths_tagged(std::string_view svg, double tol = 0.5);
void _traverse_tagged(const SvgNode& elem, const AffineMat& parent_mat,
                      std::vector<Contour>& cut_contours, std::vector<Contour>& engrave_contours,
                      bool parent_engrave, double tol);

// Insertion-ordered buckets of engrave contours: groups in the order their key first
// received a contour.
struct WideBuckets {
  std::vector<VectorModeGroup> groups;
  std::map<std::pair<double, double>, size_t> index;  // (width_mm, spacing_mm) -> group
};
struct FillBuckets {
  std::vector<VectorModeGroup> groups;
  std::map<int64_t, size_t> index;  // dpi -> group
};

struct TaggedModeContours {
  std::vector<Contour> cut_contours;
  std::vector<Contour> engrave_line_contours;
  std::vector<VectorModeGroup> wide_groups;
  std::vector<VectorModeGroup> fill_groups;
};
TaggedModeContours _parse_svg_paths_tagged_with_modes(std::string_view svg, double tol = 0.5);
void _traverse_tagged_modes(const SvgNode& elem, const AffineMat& parent_mat,
                            std::vector<Contour>& cut_contours,
                            std::vector<Contour>& engrave_line_contours, WideBuckets& wide_buckets,
                            FillBuckets& fill_buckets, bool parent_engrave,
                            const std::optional<VectorModeConfig>& parent_mode_cfg, double tol);

// Contours of the sheet-outline elements only; an empty list when the text does not parse.
std::vector<Contour> _parse_sheet_outline_paths(std::string_view svg, double tol = 0.5);
void _traverse_sheet_outlines(const SvgNode& elem, const AffineMat& parent_mat,
                              std::vector<Contour>& outlines, double tol);

}  // namespace gcode_generator
