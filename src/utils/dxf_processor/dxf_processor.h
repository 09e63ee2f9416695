#pragma once
// Part geometry services: SVG geometry parsing (transform lists, path data, arcs, shapes),
// the DXF part reader (layer roles, validation, extents, merged outlines, sub-parts,
// previews) and the SVG to DXF export. All operations are static; nothing is kept between
// calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/geometry.h"
#include "common/json.h"
#include "platform/dxf/document.h"
#include "platform/dxf/geom.h"
#include "platform/trace/trace.h"
#include "platform/xml/xml.h"

namespace dxf_processor {

using PartPath = dxf::Path;
using Matrix44 = dxf::Matrix44;
using Pt = std::pair<double, double>;

// Segments an SVG part file's shapes may hold where it is measured or split (a circle is 64).
constexpr std::size_t kMaxPartSegments = dxf::kMaxFlattenPoints;

// How path arcs and rounded rectangle corners are read: as chords (an arc 24 a turn; what
// the nesting input and the sub-part sizes read), or as cubics, which follow the curve within
// 7e-8 of its radius through any later transform.
enum class ArcForm { Chords, Cubics };

// One cubic of an arc from the end of the one before: control points and end.
struct ArcCubic {
  Pt c1, c2, end;
};

// One collected SVG element: tag (local name), attributes (the layer under
// "__tavolin_layer") and its accumulated transform, if any.
struct DrawableShape {
  std::string tag;
  std::map<std::string, std::string> attrs;
  std::optional<AffineMat> matrix;
};

// One outline of an SVG part file as the nest reads it, with its layer. An engraved
// outline (its layer is ENGRAVE in any letter case) is never cut, counted or grouped.
struct SvgShape {
  PartPath path;
  std::string layer;
  bool engrave = false;
};

// (min_x, min_y, max_x, max_y)
struct Extents {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  friend bool operator==(const Extents&, const Extents&) = default;
};

struct SubpartSize {
  double largest_width = 0;
  double largest_height = 0;
  int subpart_count = 1;
  friend bool operator==(const SubpartSize&, const SubpartSize&) = default;
};

struct ValidationIssue {
  std::string type;
  std::string severity;
  std::string message;
  Json to_json() const;
};

struct ValidationResult {
  bool success = true;
  std::vector<ValidationIssue> issues;
  Json to_json() const;
};

// A DXF part file read once for its import: its extents, its sub-part sizes, its preview
// and its validation.
struct DxfPartMeasure {
  Extents extents;
  SubpartSize subparts;
  std::string preview;
  ValidationResult validation;
};

// Flattened points one upload may have its drawings' outlines made of, in all: a point of
// a curve costs the upload's peak some 90 bytes (outlines, line merging, preview, reply),
// a line of two points under 1 KB: with the entity cap, an upload stays under about 1 GB.
constexpr std::size_t kMaxUploadPoints = 4'000'000;
// What is left of an upload's points, drawn from by each of its drawings in turn.
struct PointBudget {
  std::size_t left = kMaxUploadPoints;
};

// How measure_dxf_part may be held back. `check` runs once the drawing and its extents are
// read, before any outline is made (an upload refuses a drawing too large to measure
// there); `preview` once the outlines are made, before the preview is built, with the most
// bytes the preview takes (written into a JSON reply too), so a reply's budget is taken
// before it is built. Their failures reach the caller.
struct MeasureLimits {
  cancel::Token stop;
  PointBudget* points = nullptr;
  std::function<void(const dxf::Document&, const Extents&)> check;
  std::function<void(std::size_t bytes)> preview;
};

class DXFProcessor {
 public:
  // --- layer roles; `settings` is the whole content of settings.json ({} when missing) ---
  static bool _is_layer_type(std::string_view layer_name, const Json& comma_separated_list);
  static bool _is_boundary_layer(std::string_view layer_name, const Json& settings);
  static bool _is_engrave_layer(std::string_view layer_name, const Json& settings);
  static bool _is_other_layer(std::string_view layer_name, const Json& settings);

  // --- DXF parts ---
  static ValidationResult validate_dxf(const std::string& file_path, const Json& settings);
  static ValidationResult validate_dxf(const dxf::Document& doc, const Json& settings);
  static Extents get_extents(const dxf::Document& doc);
  static std::optional<Extents> _path_bounds(const PartPath& p, double flatten_distance = 0.1);
  static SubpartSize _largest_size_from_paths(const std::vector<PartPath>& paths,
                                              const Extents& fallback_extents);
  static SubpartSize get_largest_subpart_size_from_dxf(const dxf::Document& doc,
                                                       const Json& settings);
  // The closed cut outlines of `_read_svg_shapes` (what the nest places), grouped with their
  // holes; engraved shapes are not counted. Falls back to the absolute size of
  // get_svg_extents with a count of 1, also for a file that cannot be read as the nest reads
  // it or that has nothing to cut; more than kMaxPartSegments segments is dxf::TooManyPoints.
  static SubpartSize get_largest_subpart_size_from_svg(const std::string& file_path);
  static std::string _path_to_svg_d(const PartPath* p);
  static std::string _path_to_svg_d(const PartPath& p) { return _path_to_svg_d(&p); }
  static std::vector<PartPath> _extract_merged_paths(const dxf::Document& doc,
                                                     const Json& settings,
                                                     bool include_all = false);
  // Kept by file content (utils/dxf_processor/preview_cache.h), drawn afresh when the file
  // or the cut layer setting changed.
  static std::string generate_preview_svg(const std::string& dxf_file_path,
                                          const Json& settings);
  // The preview as a page shows it: the same drawing, but a point nearer to the last one
  // drawn than 1/kDisplayPreviewPixels of the preview's size is left out (an outline's ends
  // never), so a smooth outline of a million points costs a page some hundred kilobytes,
  // not tens of megabytes. Kept apart from the whole preview; never geometry to cut or nest
  // from.
  static constexpr double kDisplayPreviewPixels = 4000;
  static std::string generate_display_preview_svg(const std::string& dxf_file_path, const Json& settings);
  // One read and one outline merge for get_extents, get_largest_subpart_size_from_dxf,
  // generate_preview_svg and validate_dxf of the same file; the preview is kept for the
  // pages. Before any outline is made, the points its outlines may be flattened into
  // (dxf::flattening_bound of every outline entity at 0.01 units) are taken from
  // `limits.points`: a drawing that needs more is dxf::TooManyPoints, with nothing built. A
  // stop asked for through `limits.stop` ends it with cancel::Stopped, also inside the
  // outline work and the preview. Throws what Document::readfile, get_extents and
  // get_largest_subpart_size_from_dxf throw.
  static DxfPartMeasure measure_dxf_part(const std::string& file_path, const Json& settings,
                                         const MeasureLimits& limits = {});
  // The points the outlines of `doc` may be flattened into, at most (0.01 units, every
  // outline entity; one whose path cannot be made counts none). cancel::Stopped on a stop.
  static std::size_t outline_points_bound(const dxf::Document& doc, const cancel::Token& stop = {});
  // What the cut role of every layer depends on in `settings`, as text.
  static std::string _cut_role_key(const Json& settings);
  // DXF file text of an SVG document; empty when the text is not XML.
  static std::string svg_to_dxf_bytes(std::string_view svg_data,
                                      std::string_view output_unit = "mm");

  // --- SVG part files, scanned and edited as text ---
  // Never fails: a read failure is the issue of type "error".
  static ValidationResult validate_svg(const std::string& file_path);
  // From the root start tag: viewBox, else width and height (units dropped, not converted),
  // else (0, 0, 100, 100); never fails.
  static Extents get_svg_extents(const std::string& file_path);
  static double _dim(std::string_view attr_val);
  // The file's markup made safe for a page, then scoped, styled and with a padded viewBox;
  // the "Preview error: " document on any failure.
  static std::string generate_preview_svg_from_svg(const std::string& file_path);
  // Writes the viewBox (x - p, y - p, w + 2p, h + 2p), p = max(0, padding); true when the
  // file was rewritten (through a temporary file renamed over it).
  static bool set_svg_viewbox(const std::string& file_path, double x, double y, double w, double h,
                              double padding = 0.5);
  // Fits the viewBox to the bounds of the file's path-like elements through set_svg_viewbox.
  static bool tighten_svg_viewbox_to_geometry(const std::string& file_path, double padding = 0.5);

  // --- part files turned in place ---
  // A quarter turn clockwise as displayed: a ".dxf" file (any case) entity by entity about
  // the origin, any other file as SVG text (root viewBox x y w h becomes x y h w, the content
  // wrapped in one rotating group). Mirror: left to right about the drawing's vertical
  // centre line. True when the file was rewritten (through a temporary file renamed over
  // it); false when it was left unchanged (no root viewBox with four numbers, no "</svg>",
  // a DXF drawing without extents or with nothing that can be transformed). Throws for an
  // unreadable file, a viewBox piece that is not a number or more than four numbers.
  // With `out_path`, the result goes there (the same way) and `file_path` stays as it was.
  static bool rotate_svg_90_cw(const std::string& file_path, const std::string& out_path = {});
  static bool mirror_svg_horizontal(const std::string& file_path, const std::string& out_path = {});

  // --- the nesting input ---
  // Writes the nesting input document at `output_svg_path` (its folder created): one group
  // per readable part entry ({"path", "qty", "scale", "grain_locked", "part_id", "raster"}
  // or [path, qty, scale, grain_locked, part_id]) laid out in rows `sheet_width` wide, in
  // millimetres. Parts that cannot be placed are left out; an entry that cannot be read
  // ends the call before anything is written. `sheet_height` and `sheet_border` have no
  // effect. `settings` is the content of settings.json (layer roles of DXF paths).
  static void generate_combined_svg(const Json& parts_data, const std::string& output_svg_path,
                                    double sheet_width, double sheet_height, double sheet_border,
                                    const Json& settings);
  // The drawable element names the walk collects.
  static const std::array<std::string_view, 7> DRAWABLE;
  // "{uri}name" -> "name".
  static std::string _local(std::string_view tag);
  // The layer an element names (data-layer, layer, label, then any ...label attribute,
  // trimmed), else its parent's ("0" when that is empty). `attrs` under local names.
  static std::string _get_layer_name(const std::vector<std::pair<std::string, std::string>>& attrs,
                                     std::string_view parent_layer);
  // Every drawn drawable element below and including `root`, depth first in document order,
  // with its attributes, accumulated transform and layer. Never drawn, so left out with all
  // they hold: the content of defs, clipPath, mask, symbol, marker and pattern, and elements
  // whose display is none (attribute or style declaration). An element that the G-code
  // reader's engrave test marks (`gcode_generator::_is_engrave_elem`: its class, id or label
  // holds "engrave", or its data-layer is ENGRAVE) is on the layer ENGRAVE unless its own
  // layer name already reads so; its children inherit it as any layer. Iterative.
  static void _collect(const xml::Element& root, std::vector<DrawableShape>& out);
  // The outlines the nesting input reads from an SVG part file: `_collect` over its element
  // tree, then `_convert_shapes_to_paths`, in the file's user units with every element's
  // accumulated transform, each with its layer and whether it is engraved. The one reader of
  // what an SVG part cuts and engraves: the nesting input, the sub-part count and fit size
  // and the split use it (the split with `arcs` Cubics, as it writes the curves out). Throws
  // what read_part_bytes throws, xml::ParseError for a file that is not XML, and
  // dxf::TooManyPoints when the paths hold more than `max_segments` segments in all.
  static std::vector<SvgShape> _read_svg_shapes(const std::string& file_path,
                                                std::size_t max_segments = SIZE_MAX,
                                                ArcForm arcs = ArcForm::Chords);

  // --- bitmaps ---
  // Traces the image into an SVG part file at `output_svg_path` (written whole through a
  // temporary file beside it) and returns that path. Outline drawings get their enclosed
  // holes filled first; the polygon trace replaces the spline trace when it holds fewer
  // than 0.7 times its numbers. Throws when the image cannot be read or traced; a stop asked
  // for through `stop` ends it between its steps with cancel::Stopped, before anything is written.
  static std::string convert_bitmap_to_svg(const std::string& image_path, const std::string& output_svg_path,
                                           const std::string& colormode = "binary", const cancel::Token& stop = {});
  // Fills the white areas that no white corner reaches when they outweigh the ink at least
  // twice; true when it did. `bm` is the thresholded image (non-zero = black).
  static bool _fill_enclosed_holes(trace::Bitmap& bm);
  // Numbers in a document text, as [-+]?(?:\d*\.\d+|\d+) counts them.
  static size_t _count_pts(std::string_view text);
  // (left, top, right, bottom) in pixels, right and bottom exclusive, of the drawn content:
  // alpha above 10 for images with transparency, else grey below 245; the whole image when
  // nothing is drawn. Throws when the image cannot be read; cancel::Stopped on a stop.
  static Extents get_bitmap_content_bbox_px(const std::string& image_path, const cancel::Token& stop = {});

  // --- SVG geometry ---
  // A shape that cannot be converted is dropped; shapes whose paths hold more than
  // `max_segments` segments in all are dxf::TooManyPoints, and running out of memory is
  // std::bad_alloc: neither leaves the rest read as if it were all.
  static std::vector<std::pair<PartPath, std::string>> _convert_shapes_to_paths(
      const std::vector<DrawableShape>& drawable_shapes, ArcForm arcs = ArcForm::Chords,
      std::size_t max_segments = SIZE_MAX);
  static std::optional<Matrix44> _parse_svg_transform(const std::optional<std::string>& s);
  // Segments are counted as they are read: past `max_segments` in all its paths,
  // dxf::TooManyPoints, before the rest of the data is read.
  static std::vector<PartPath> _parse_svg_path_d(std::string_view d, ArcForm arcs = ArcForm::Chords,
                                                 std::size_t max_segments = SIZE_MAX);
  static std::vector<PartPath> _extract_paths_from_svg_file(const std::string& file_path);

  // Local steps, public for their own tests.
  static std::vector<Pt> _arc_pts(double x0, double y0, double rx, double ry, double phi_deg,
                                  int fa, int fs, double x1, double y1, int n = 24);
  // The same arc as cubics of at most 22.5 degrees each, the last ending exactly at
  // (x1, y1); empty for an arc drawn as a line.
  static std::vector<ArcCubic> _arc_cubics(double x0, double y0, double rx, double ry, double phi_deg, int fa,
                                           int fs, double x1, double y1);
  static double ang(double ux, double uy, double vx, double vy);
  static std::vector<Pt> _pts(std::string_view s);
  static void _append_point(std::vector<Pt>& points, double px, double py);
};


}  // namespace dxf_processor
