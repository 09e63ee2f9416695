// Sheet document loading, the four element walks and the sheet frame.
#include <charconv>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "utils/gcode_generator/core/core_module.h"
#include "utils/gcode_generator/svg/svg_internal.h"
#include "utils/gcode_generator/svg/svg_reader.h"

namespace gcode_generator {

using svg_detail::local_lower;

namespace {

// Matches one xmlns or xmlns:prefix attribute in either quote style, together with the white space
// before it, so removing it leaves a well-formed start tag. The pattern is compiled once, on first
// use.
const re::Regex& ns_decl_re() {
  static const re::Regex rx(R"(\s+xmlns(?::\w+)?=["'][^"']*["'])");
  return rx;
}

// Parses the text; on a parser error retries once without namespace declarations (which
// recovers, e.g., a root that declares xmlns twice). Null when both fail; `reason` then holds
// the first failure.
std::unique_ptr<SvgNode> try_load(std::string_view svg, std::string& reason) {
  try {
    return xml::parse(svg, "UTF-8");
  } catch (const xml::ParseError& e) {
    // Set even when the retry then succeeds, so callers must test the returned pointer and not
    // this text.
    reason = e.what();
  }
  try {
    return xml::parse(ns_decl_re().sub(svg, ""), "UTF-8");
  } catch (const xml::ParseError&) {
    return nullptr;
  }
}

std::string transform_of(const SvgNode& e) { return e.get("transform"); }

// Every sheet read is bounded in total points, whatever its shapes.
class PointBudget {
 public:
  // Counts add up over a whole walk, so thousands of small shapes reach the cap just as one huge
  // path does. The contour at hand is included before the test.
  void spend(size_t n) {
    used_ += static_cast<int64_t>(n);
    svg_detail::check_cap(static_cast<double>(used_), kMaxSheetPoints, "Points of one sheet");
  }

 private:
  int64_t used_ = 0;
};

Contour read_points(const std::string& text) {
  auto nums = svg_detail::find_numbers(text);
  Contour pts;
  pts.reserve(nums.size() / 2);
  // Numbers are taken in pairs and an odd one at the end is dropped: "0 0 10 0 5" gives the two
  // points (0, 0) and (10, 0).
  for (size_t i = 0; i + 1 < nums.size(); i += 2) pts.push_back({nums[i], nums[i + 1]});
  return pts;
}

// The element's own contours, mapped by `mat`, each handed to `sink`. `rect` and `line` are
// read only when `rect_line` is set.
template <class Sink>
void read_geometry(const SvgNode& e, const std::string& tag, const AffineMat& mat, bool rect_line,
                   size_t min_pts, double tol, PointBudget& budget, Sink&& sink) {
  // Contours that are too short are dropped before they are charged to the budget. The count is
  // charged before mapping, so a contour over the cap never reaches `sink`.
  auto emit = [&](const Contour& c) {
    if (c.size() < min_pts) return;
    budget.spend(c.size());
    sink(_apply_mat(mat, c));
  };
  auto emit_opt = [&](const std::optional<Contour>& c) {
    if (c) emit(*c);
  };
  if (tag == "path") {
    const std::string& d = svg_detail::attr(e, "d");
    if (d.empty()) return;
    // One path can hold several contours, and each is measured against min_pts on its own, so a
    // stray short piece does not discard the rest.
    for (const auto& c : _parse_path_d(d, tol)) emit(c);
  } else if (tag == "polygon" || tag == "polyline") {
    const std::string& text = svg_detail::attr(e, "points");
    if (text.empty()) return;
    Contour pts = read_points(text);
    // Only a polygon is closed; a polyline keeps its open ends. Closing comes before emit, so a
    // point it adds counts towards min_pts and the budget.
    if (tag == "polygon") pts = _close_contour_if_needed(pts);
    emit(pts);
  } else if (tag == "circle") {
    emit_opt(_circle_to_contour(e, tol));
  } else if (tag == "ellipse") {
    emit_opt(_ellipse_to_contour(e, tol));
  } else if (rect_line && tag == "rect") {
    // The walks below set rect_line only for engrave elements, so an unmarked rect or line adds no
    // cut contour.
    emit_opt(_rect_to_contour(e, tol));
  } else if (rect_line && tag == "line") {
    emit_opt(_line_to_contour(e));
  }
}

// These are the tags read_geometry handles whatever rect_line says; a shape added there without
// that condition belongs here too.
bool is_plain_shape(const std::string& tag) {
  return tag == "path" || tag == "polygon" || tag == "polyline" || tag == "circle" ||
         tag == "ellipse";
}

// Depth-first, pre-order walk with an explicit stack, so deep nesting cannot exhaust the
// call stack. `visit(elem, state)` handles one element and returns the state its children get.
template <class State, class Visit>
void walk(const SvgNode& root, State start, Visit&& visit) {
  // The stack holds plain pointers into the tree, so the tree must outlive the walk and `visit`
  // must not change the children.
  std::vector<std::pair<const SvgNode*, State>> stack;
  stack.emplace_back(&root, std::move(start));
  cancel::Checker stop(_current_stop(), 64);
  while (!stack.empty()) {
    stop.tick();
    // The entry is moved out before the pop destroys it, and the pushes below may reallocate the
    // stack.
    auto [elem, state] = std::move(stack.back());
    stack.pop_back();
    State child_state = visit(*elem, state);
    // Children go on in reverse so that they come off in document order: A, B, C are pushed as C,
    // B, A, and A is finished with its whole subtree before B starts. The order of the contours in
    // the results depends on this. Each child gets its own copy of the state.
    for (auto it = elem->children.rbegin(); it != elem->children.rend(); ++it)
      stack.emplace_back(it->get(), child_state);
  }
}

const AffineMat kIdentity{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};

}  // namespace

// The contour readers that feed a job use this and stop on unreadable text. The outline and size
// readers call try_load themselves and return empty results for the same text.
std::unique_ptr<SvgNode> _load_sheet_document(std::string_view svg) {
  std::string reason;
  auto root = try_load(svg, reason);
  if (!root) throw ValueError("Invalid SVG: " + reason);
  return root;
}

// ---- plain walk ------------------------------------------------------------------------

void _traverse(const SvgNode& elem, const AffineMat& parent_mat, std::vector<Contour>& contours,
               double tol) {
  // One budget per call, so the cap covers the whole tree below `elem` and not each shape.
  PointBudget budget;
  walk(elem, parent_mat, [&](const SvgNode& e, const AffineMat& pm) {
    std::string tag = local_lower(e.tag);
    // The parent matrix stands on the left, so the element's own transform acts first: x = 3 in a
    // shape scaled by 2, inside a group moved by 10, ends at 16. Swapping the operands would give
    // 26.
    AffineMat mat = _matmul(pm, _parse_transform_mat(transform_of(e)));
    if (is_plain_shape(tag) && !_is_sheet_outline_elem(e))
      read_geometry(e, tag, mat, false, 3, tol, budget,
                    [&](Contour c) { contours.push_back(std::move(c)); });
    // Returned for skipped elements too, so shapes nested in a group or an outline element keep
    // their place.
    return mat;
  });
}

std::vector<Contour> _parse_svg_paths(std::string_view svg, double tol) {
  auto root = _load_sheet_document(svg);
  std::vector<Contour> contours;
  _traverse(*root, kIdentity, contours, tol);
  return contours;
}

// ---- cut and engrave walk --------------------------------------------------------------

namespace {
// What an element hands to its children: the accumulated matrix, and whether it or an ancestor was
// marked for engraving.
struct TaggedState {
  AffineMat mat;
  bool engrave = false;
};
}  // namespace

void _traverse_tagged(const SvgNode& elem, const AffineMat& parent_mat,
                      std::vector<Contour>& cut_contours, std::vector<Contour>& engrave_contours,
                      bool parent_engrave, double tol) {
  PointBudget budget;
  walk(elem, TaggedState{parent_mat, parent_engrave}, [&](const SvgNode& e, const TaggedState& st) {
    std::string tag = local_lower(e.tag);
    AffineMat mat = _matmul(st.mat, _parse_transform_mat(transform_of(e)));
    // A sheet outline gives nothing and hands down the flag it received.
    if (_is_sheet_outline_elem(e)) return TaggedState{mat, st.engrave};
    // The flag can only be switched on along the way down, so nothing inside an engrave group can
    // return to cutting.
    bool is_engrave = st.engrave || _is_engrave_elem(e);
    auto& target = is_engrave ? engrave_contours : cut_contours;
    // An engraved stroke may have two points, a cut contour needs three. A two-point polyline is
    // therefore dropped when unmarked but kept inside an engrave group.
    read_geometry(e, tag, mat, is_engrave, is_engrave ? 2 : 3, tol, budget,
                  [&](Contour c) { target.push_back(std::move(c)); });
    return TaggedState{mat, is_engrave};
  });
}

TaggedContours _parse_svg_paths_tagged(std::string_view svg, double tol) {
  auto root = _load_sheet_document(svg);
  TaggedContours out;
  _traverse_tagged(*root, kIdentity, out.cut_contours, out.engrave_contours, false, tol);
  return out;
}

// ---- vector-mode walk ------------------------------------------------------------------

namespace {
// `cfg` also travels down through elements that are not engraved, so a mode set on an outer group
// still holds for an engrave mark further in. It stays empty until some element sets one.
struct ModeState {
  AffineMat mat;
  bool engrave = false;
  std::optional<VectorModeConfig> cfg;
};

// Built by the same normaliser as other settings, so the default has the form
// append_engrave_contour expects, and built only once.
const VectorModeConfig& line_mode_cfg() {
  static const VectorModeConfig cfg = _normalize_vector_mode_cfg(Json{{"mode", "line"}});
  return cfg;
}
}  // namespace

void _traverse_tagged_modes(const SvgNode& elem, const AffineMat& parent_mat,
                            std::vector<Contour>& cut_contours,
                            std::vector<Contour>& engrave_line_contours, WideBuckets& wide_buckets,
                            FillBuckets& fill_buckets, bool parent_engrave,
                            const std::optional<VectorModeConfig>& parent_mode_cfg, double tol) {
  PointBudget budget;
  ModeState start{parent_mat, parent_engrave, parent_mode_cfg};
  walk(elem, std::move(start), [&](const SvgNode& e, const ModeState& st) {
    std::string tag = local_lower(e.tag);
    AffineMat mat = _matmul(st.mat, _parse_transform_mat(transform_of(e)));
    if (_is_sheet_outline_elem(e)) return ModeState{mat, st.engrave, st.cfg};
    bool is_engrave = st.engrave || _is_engrave_elem(e);
    // The element's own settings replace the inherited ones as a whole; single values are not
    // merged.
    std::optional<VectorModeConfig> mode_cfg = _read_vector_mode_cfg(e);
    if (!mode_cfg) mode_cfg = st.cfg;
    // After this line an engrave element has settings in every case, which is what lets
    // append_engrave_contour dereference mode_cfg without a test.
    if (is_engrave && !mode_cfg) mode_cfg = line_mode_cfg();

    // Files an engrave contour by the settings in force for this element. The settings are
    // already normalised, so they serve as they are.
    auto append_engrave_contour = [&](Contour c) {
      const VectorModeConfig& cfg = *mode_cfg;
      if (cfg.mode == "wide") {
        // Rounding to six decimals lets widths that differ only by floating-point noise share a
        // group: 0.1 + 0.2 and 0.3 both give the key 0.3. The group stores the rounded values.
        std::pair<double, double> key{pyvalue::round_to(cfg.width_mm, 6),
                                      pyvalue::round_to(cfg.spacing_mm, 6)};
        // The index holds positions and not pointers, because `groups` may reallocate as it grows.
        // A known key keeps its position, so groups stand in the order in which their settings
        // first appear in the drawing.
        auto [it, fresh] = wide_buckets.index.try_emplace(key, wide_buckets.groups.size());
        if (fresh) {
          VectorModeGroup g;
          g.width_mm = key.first;
          g.spacing_mm = key.second;
          wide_buckets.groups.push_back(std::move(g));
        }
        wide_buckets.groups[it->second].contours.push_back(std::move(c));
      } else if (cfg.mode == "fill") {
        // Fill contours are grouped by resolution alone, compared as it stands without rounding.
        // Width and spacing play no part in this mode.
        auto [it, fresh] = fill_buckets.index.try_emplace(cfg.dpi, fill_buckets.groups.size());
        if (fresh) {
          VectorModeGroup g;
          g.dpi = cfg.dpi;
          fill_buckets.groups.push_back(std::move(g));
        }
        fill_buckets.groups[it->second].contours.push_back(std::move(c));
      } else {
        // Every mode other than wide and fill ends up as plain lines.
        engrave_line_contours.push_back(std::move(c));
      }
    };
    read_geometry(e, tag, mat, is_engrave, is_engrave ? 2 : 3, tol, budget, [&](Contour c) {
      if (is_engrave)
        append_engrave_contour(std::move(c));
      else
        cut_contours.push_back(std::move(c));
    });
    // The settings may be moved only now that read_geometry has returned, since
    // append_engrave_contour reads mode_cfg by reference.
    return ModeState{mat, is_engrave, std::move(mode_cfg)};
  });
}

TaggedModeContours _parse_svg_paths_tagged_with_modes(std::string_view svg, double tol) {
  auto root = _load_sheet_document(svg);
  TaggedModeContours out;
  WideBuckets wide;
  FillBuckets fill;
  _traverse_tagged_modes(*root, kIdentity, out.cut_contours, out.engrave_line_contours, wide, fill,
                         false, std::nullopt, tol);
  // Only the groups leave; the index maps serve the filing and end with this call.
  out.wide_groups = std::move(wide.groups);
  out.fill_groups = std::move(fill.groups);
  return out;
}

// ---- sheet outline walk ----------------------------------------------------------------

void _traverse_sheet_outlines(const SvgNode& elem, const AffineMat& parent_mat,
                              std::vector<Contour>& outlines, double tol) {
  PointBudget budget;
  walk(elem, parent_mat, [&](const SvgNode& e, const AffineMat& pm) {
    std::string tag = local_lower(e.tag);
    AffineMat mat = _matmul(pm, _parse_transform_mat(transform_of(e)));
    // The counterpart of the test in _traverse: the plain shapes that walk leaves out as sheet
    // outline are the ones collected here. A shape nested in an outline element is tested by
    // itself.
    if (_is_sheet_outline_elem(e))
      read_geometry(e, tag, mat, false, 3, tol, budget,
                    [&](Contour c) { outlines.push_back(std::move(c)); });
    return mat;
  });
}

std::vector<Contour> _parse_sheet_outline_paths(std::string_view svg, double tol) {
  std::string reason;
  auto root = try_load(svg, reason);
  std::vector<Contour> outlines;
  if (!root) return outlines;
  _traverse_sheet_outlines(*root, kIdentity, outlines, tol);
  return outlines;
}

// ---- sheet frame -----------------------------------------------------------------------

namespace {
bool svg_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && svg_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && svg_space(s.back())) s.remove_suffix(1);
  return s;
}

// One number of the SVG grammar at the front of `s`, which it consumes:
// sign? (digits ("." digits?)? | "." digits) (("e" | "E") sign? digits)?
std::optional<double> take_number(std::string_view& s) {
  // "12.5mm" yields 12.5 and leaves "mm" in `s` for the caller. Without any digit `s` stays
  // untouched, but a number that is out of range has been consumed by the time none is returned.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < s.size() && digit(s[i])) ++i;
  bool digits = i > int_start;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < s.size() && digit(s[i])) ++i;
    // Digits on one side of the point are enough: "5." and ".5" are numbers, a lone "." or "-" is
    // not.
    digits = digits || i > frac_start;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp_start = j;
    while (j < s.size() && digit(s[j])) ++j;
    if (j > exp_start) i = j;  // else the "e" starts a unit ("2em")
  }
  // from_chars takes a leading minus but not a plus, so the plus is cut off. Reading s[0] is valid
  // because at least one digit was found.
  const std::string_view token = s.substr(s[0] == '+' ? 1 : 0, i - (s[0] == '+' ? 1 : 0));
  s.remove_prefix(i);
  double v = 0.0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;  // out of range too
  return v;
}
}  // namespace

std::optional<double> _svg_length_mm(std::string_view value) {
  std::string_view s = trimmed(value);
  const auto v = take_number(s);
  if (!v || !(*v > 0.0)) return std::nullopt;
  // All that follows the number is the unit, inner spaces included: "10 mm" leaves " mm", which
  // matches no unit and gives none.
  const std::string unit = pyvalue::lower(s);
  double scale = 0.0;
  // A bare number or px counts as one millimetre, so sheet units pass unchanged, while "2in" gives
  // 50.8 and "1.5cm" gives 15.
  if (unit.empty() || unit == "px" || unit == "mm") scale = 1.0;
  else if (unit == "cm") scale = 10.0;
  else if (unit == "in") scale = 25.4;
  else if (unit == "pt") scale = 25.4 / 72.0;
  else if (unit == "pc") scale = 25.4 / 6.0;
  else if (unit == "q") scale = 0.25;
  else return std::nullopt;  // %, em, ex and the rest need a context the sheet does not have
  const double mm = *v * scale;
  // Scaling can break a valid number, so it is tested again: "1e308in" overflows to infinity.
  if (!std::isfinite(mm) || !(mm > 0.0)) return std::nullopt;
  return mm;
}

std::optional<std::array<double, 4>> _svg_viewbox_value(std::string_view value) {
  std::string_view s = trimmed(value);
  std::array<double, 4> out{};
  for (std::size_t k = 0; k < 4; ++k) {
    if (k > 0) {
      // The length before skipping is kept so that the test below can tell whether any separator
      // was there.
      const std::size_t before = s.size();
      while (!s.empty() && svg_space(s.front())) s.remove_prefix(1);
      // One comma at most is skipped, so "0,,5" fails when the second comma is read as a number.
      if (!s.empty() && s.front() == ',') {
        s.remove_prefix(1);
        while (!s.empty() && svg_space(s.front())) s.remove_prefix(1);
      }
      // Numbers need a separator unless the next one's sign or point sets it apart ("0-5").
      if (s.empty()) return std::nullopt;
      if (s.size() == before && !(s.front() == '-' || s.front() == '+' || s.front() == '.')) return std::nullopt;
    }
    const auto v = take_number(s);
    if (!v) return std::nullopt;
    out[k] = *v;
  }
  // Text left after the fourth number, such as a unit or a fifth number, refuses the whole value,
  // and so does a width or height of 0.
  if (!s.empty() || !(out[2] > 0.0) || !(out[3] > 0.0)) return std::nullopt;
  return out;
}

SheetSize _read_sheet_size(const SvgNode& root) {
  SheetSize out;
  // Each attribute is read by itself, so a malformed viewBox still leaves a usable width and
  // height.
  if (const std::string* vb = root.find("viewBox")) out.viewbox = _svg_viewbox_value(*vb);
  if (const std::string* w = root.find("width")) out.width = _svg_length_mm(*w);
  if (const std::string* h = root.find("height")) out.height = _svg_length_mm(*h);
  return out;
}

SheetSize _read_sheet_size(std::string_view svg) {
  std::string reason;
  auto root = try_load(svg, reason);
  return root ? _read_sheet_size(*root) : SheetSize{};
}

ViewBox _parse_viewbox(std::string_view svg) {
  const SheetSize size = _read_sheet_size(svg);
  // A valid viewBox wins over width and height. Without one the frame starts at 0, 0 and each
  // missing side becomes 200, so a width of 300 alone gives 300 by 200. Unreadable text gives 200
  // by 200.
  if (size.viewbox) return {(*size.viewbox)[0], (*size.viewbox)[1], (*size.viewbox)[2], (*size.viewbox)[3]};
  return {0.0, 0.0, size.width.value_or(200.0), size.height.value_or(200.0)};
}

}  // namespace gcode_generator
