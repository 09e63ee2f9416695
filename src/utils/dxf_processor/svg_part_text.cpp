// SVG part files read and edited as text: validation, extents, the preview restyling and
// the viewBox edits. No XML parsing: markup the edits do not touch comes back unchanged.
#include <cmath>
#include <stdexcept>

#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/xml/xml.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/preview_cache.h"
#include "utils/dxf_processor/part_text.h"
#include "utils/svg_sanitizer/svg_sanitizer.h"

namespace dxf_processor {

namespace {

// Reads part files as text, then locates the root start tag and its attributes with regular
// expressions and changes them by character offset. The validation and extents methods only read,
// and turn failures into a result or a default box. The preview path sanitizes the markup, then
// adds a scope class, a style block and a padded viewBox to a string in memory, so the part file
// itself is not written. The viewBox edits do write: the tighten method merges the bounds of the
// paths and hands the box to the setter, which replaces the file when its text changes.
constexpr const char* kSvgNs = "http://www.w3.org/2000/svg";
// An attribute name matched whole: "stroke-width" or "data-viewBox" is never "width" or
// "viewBox".
#define TV_NAME(name) R"((?<![\w.:-]))" name

// The word boundary keeps longer names such as "<svgfoo" out, and [^>] also matches line breaks,
// so a start tag spread over several lines is matched whole.
const re::Regex& root_tag_re() {
  static const re::Regex r(R"(<svg\b[^>]*>)", re::IGNORECASE);
  return r;
}

// Four or more numbers of a viewBox value (commas count as blanks), or nullopt when a piece
// is not a number. Fewer than four give a shorter list.
std::optional<std::vector<double>> viewbox_numbers(std::string_view value) {
  // "0,0 100,50" becomes {0, 0, 100, 50}, while "0 0 100mm 50" gives nullopt. A blank value gives
  // an empty list rather than nullopt, so callers check the size before they index.
  std::string v(value);
  for (char& c : v)
    if (c == ',') c = ' ';
  std::vector<double> out;
  for (const auto& piece : pyvalue::split_whitespace(v)) {
    auto d = pyvalue::try_parse_float(piece);
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

std::string fixed4(double v) { return pyvalue::format_fixed(v, 4); }

std::string join4(double a, double b, double c, double d) {
  return fixed4(a) + " " + fixed4(b) + " " + fixed4(c) + " " + fixed4(d);
}

// Replaces the half-open range [start, end): splice("abcdef", 1, 3, "X") gives "aXdef". Both
// offsets must lie within s with start <= end; regex match positions on the same text satisfy
// this.
std::string splice(std::string_view s, long start, long end, std::string_view repl) {
  std::string out(s.substr(0, static_cast<size_t>(start)));
  out.append(repl);
  out.append(s.substr(static_cast<size_t>(end)));
  return out;
}

// Position at which an attribute is added to the first "<svg" start tag: before its ">",
// or before "/>" when the tag closes itself. npos without such a tag.
size_t root_insert_pos(std::string_view text) {
  auto m = root_tag_re().search(text);
  if (!m) return std::string::npos;
  size_t gt = static_cast<size_t>(m->end()) - 1;
  return gt > 0 && text[gt - 1] == '/' ? gt - 1 : gt;
}

// Also recognised with blanks around "=": such a viewBox or class is the document's own,
// and adding a second one would make the file invalid.
const re::Regex& viewbox_any_re() {
  // Group 1 is the value without its quotes. Callers replace just that range, so the name, spacing
  // and quote style stay as the document has them.
  static const re::Regex r(TV_NAME("viewBox") R"(\s*=\s*["']([^"']+)["'])", re::IGNORECASE);
  return r;
}

// The literal ends without "</style>" because preview_style() appends the engraving rule and the
// end tag. Its id is what add_style() looks for to replace an earlier block, so the id must stay
// the same in both places.
const char* const kPreviewStyle =
    R"(<style id="tavolin-preview-strokes">.tavolin-preview-scope path,.tavolin-preview-scope line,.tavolin-preview-scope polyline,.tavolin-preview-scope polygon,.tavolin-preview-scope rect,.tavolin-preview-scope circle,.tavolin-preview-scope ellipse{vector-effect:non-scaling-stroke !important;stroke-width:1.2px !important;stroke-linecap:round;stroke-linejoin:round;stroke:#60a5fa !important;fill:#60a5fa !important;fill-opacity:0.08 !important;fill-rule:evenodd !important;}.tavolin-preview-scope .op-outer, .tavolin-preview-scope .op-preview-outer {fill:#60a5fa !important;fill-opacity:0.08 !important;})";

std::string preview_style() {
  // Built on the first call and kept. Seven markers times seven shapes give 49 selectors, the
  // first being ".tavolin-preview-scope .engrave-layer path"; each matches a shape nested inside a
  // marked element.
  static const std::string text = [] {
    std::string s = kPreviewStyle;
    const char* shapes[] = {"path", "line", "polyline", "polygon", "rect", "circle", "ellipse"};
    const char* markers[] = {".engrave-layer",
                             R"([data-layer="ENGRAVE"])",
                             R"([data-layer="engrave"])",
                             R"([inkscape\:label="ENGRAVE"])",
                             R"([inkscape\:label="engrave"])",
                             R"([label="ENGRAVE"])",
                             R"([label="engrave"])"};
    bool first = true;
    for (const char* m : markers)
      for (const char* sh : shapes) {
        if (!first) s += ", ";
        first = false;
        s += std::string(".tavolin-preview-scope ") + m + " " + sh;
      }
    // Both this rule and the base rules use !important, so specificity decides. Scope class,
    // marker and element name together outrank the base shape selectors and the .op-outer ones, so
    // shapes inside an engraving layer get this stroke and no fill.
    s += " {stroke:#a78bfa !important;fill:none !important;}</style>";
    return s;
  }();
  return text;
}

// Every rule of the preview style starts with this class, so without it on the root the style
// block would have no effect. Only the root start tag is searched, which leaves the classes of
// child elements alone.
void add_scope_class(std::string& svg) {
  static const re::Regex class_re(TV_NAME("class") R"(\s*=\s*(["'])([^"']*)["'])", re::IGNORECASE);
  auto root = root_tag_re().search(svg);
  if (!root) return;
  const std::string root_open = root->group();
  const long base = root->start();
  auto cm = class_re.search(root_open);
  if (cm) {
    std::string value = cm->group(2);
    // Compared as whole class names, so a longer name that merely contains this one does not
    // count. Markup that already has the class is left as it is.
    for (const auto& piece : pyvalue::split_whitespace(value))
      if (piece == "tavolin-preview-scope") return;
    // The outer strip handles an empty class attribute, where the joined text would otherwise
    // begin with a blank. A value of "a b" becomes "a b tavolin-preview-scope".
    std::string classes = pyvalue::strip(pyvalue::strip(value) + " tavolin-preview-scope");
    // The class match counts from the start of the root tag, so base shifts its offsets to
    // positions in the whole document.
    svg = splice(svg, base + cm->start(2), base + cm->end(2), classes);
  } else {
    size_t at = root_insert_pos(svg);
    svg.insert(at, " class=\"tavolin-preview-scope\"");
  }
}

// Tries three places in turn: over an earlier preview style, just after the first defs tag, or in
// a new defs element at the start of the root's content. Replacing the earlier block keeps a
// document that is restyled again from collecting copies.
void add_style(std::string& svg) {
  // DOTALL lets the style content span lines, and the lazy .*? stops at the first "</style>", so
  // later style blocks survive.
  static const re::Regex old_style(
      R"(<style\b[^>]*\bid=["']tavolin-preview-strokes["'][^>]*>.*?</style>)",
      re::IGNORECASE | re::DOTALL);
  static const re::Regex defs_re(R"(<defs[^>]*>)", re::IGNORECASE);
  const std::string style = preview_style();
  if (svg.find("id=\"tavolin-preview-strokes\"") != std::string::npos) {
    if (auto m = old_style.search(svg)) svg = splice(svg, m->start(), m->end(), style);
    return;
  }
  if (svg.find("<defs") != std::string::npos) {
    if (auto m = defs_re.search(svg)) svg.insert(static_cast<size_t>(m->end()), style);
    return;
  }
  auto root = root_tag_re().search(svg);
  if (!root) return;
  size_t end = static_cast<size_t>(root->end());
  // end is one past the ">", so end - 2 is the character before it; a "/" there means the root has
  // no content to insert into.
  if (end >= 2 && svg[end - 2] == '/') {
    // a root that closes itself gets its content and an end tag
    svg = svg.substr(0, end - 2) + "><defs>" + style + "</defs></svg>" + svg.substr(end);
  } else {
    svg.insert(end, "<defs>" + style + "</defs>");
  }
}

// Widens the view by one unit on each side, which leaves room for strokes drawn on the edge of the
// box: "0 0 100 50" becomes "-1.0000 -1.0000 102.0000 52.0000". Width and height grow by 2 because
// the origin also moves back by 1.
void pad_viewbox(std::string& svg) {
  // Accepts a plain number, or one with mm or px. A width such as "100%" or "4in" does not match,
  // and then no viewBox is made up from it.
  static const re::Regex width_re(TV_NAME("width") R"(=["']\s*([0-9]+(?:\.[0-9]+)?)\s*(?:mm|px)?\s*["'])",
                                  re::IGNORECASE);
  static const re::Regex height_re(TV_NAME("height") R"(=["']\s*([0-9]+(?:\.[0-9]+)?)\s*(?:mm|px)?\s*["'])",
                                   re::IGNORECASE);
  if (auto m = viewbox_any_re().search(svg)) {
    auto nums = viewbox_numbers(m->group(1));
    // An existing viewBox that cannot be read stays as it is; the width and height are not tried,
    // since adding a viewBox beside it would duplicate the attribute.
    if (!nums || nums->size() < 4) return;
    const auto& n = *nums;
    svg = splice(svg, m->start(1), m->end(1), join4(n[0] - 1.0, n[1] - 1.0, n[2] + 2.0, n[3] + 2.0));
    return;
  }
  auto wm = width_re.search(svg);
  auto hm = height_re.search(svg);
  if (!wm || !hm) return;
  double w = pyvalue::parse_float(wm->group(1)), h = pyvalue::parse_float(hm->group(1));
  size_t at = root_insert_pos(svg);
  if (at == std::string::npos) return;
  svg.insert(at, " viewBox=\"" + join4(-1.0, -1.0, w + 2.0, h + 2.0) + "\"");
}

}  // namespace

// ------------------------------------------------------------------ validation and extents

ValidationResult DXFProcessor::validate_svg(const std::string& file_path) {
  try {
    std::string text = read_part_text(file_path, false);
    static const char* tags[] = {"path", "rect", "circle", "ellipse", "line", "polyline", "polygon"};
    bool found = false;
    for (const char* t : tags) {
      // The word boundary matters for "line": without it "<linearGradient" would count as
      // geometry.
      re::Regex r(std::string("<") + t + R"(\b)", re::IGNORECASE);
      if (r.search(text)) {
        found = true;
        break;
      }
    }
    ValidationResult r;
    if (!found) r.issues.push_back({"no_geometry", "error", "The SVG file contains no valid geometry for nesting."});
    r.success = r.issues.empty();
    return r;
  } catch (const std::exception& ex) {
    return {false, {{"error", "error", std::string("Internal error during SVG validation: ") + ex.what()}}};
  }
}

// Drops the unit without converting it: "25mm" and "25px" both give 25. Empty or non-numeric text
// gives 0, which get_svg_extents() treats as a missing size.
double DXFProcessor::_dim(std::string_view attr_val) {
  if (attr_val.empty()) return 0.0;
  static const re::Regex unit_re(R"([a-zA-Z%]+$)");
  std::string s = pyvalue::strip(attr_val);
  s = unit_re.sub(s, "", 1);
  return pyvalue::try_parse_float(s).value_or(0.0);
}

Extents DXFProcessor::get_svg_extents(const std::string& file_path) {
  // Returned whenever no usable size is found or the file cannot be read, so callers get a box of
  // nonzero size instead of an error.
  const Extents fallback{0, 0, 100, 100};
  static const re::Regex vb_re(TV_NAME("viewBox") R"(=["']([^"']+)["'])", re::IGNORECASE);
  static const re::Regex w_re(TV_NAME("width") R"(=["']([^"']+)["'])", re::IGNORECASE);
  static const re::Regex h_re(TV_NAME("height") R"(=["']([^"']+)["'])", re::IGNORECASE);
  try {
    std::string text = read_part_text(file_path, false);
    // The root start tag alone: a nested svg never frames the part.
    auto root = root_tag_re().search(text);
    if (!root) return fallback;
    const std::string tag = root->group();
    if (auto m = vb_re.search(tag)) {
      auto nums = viewbox_numbers(m->group(1));
      // A piece that is not a number ends in the fallback at once, whereas a viewBox with fewer
      // than four numbers falls through to width and height.
      if (!nums) return fallback;
      if (nums->size() >= 4) {
        const auto& n = *nums;
        // Extents holds corners, not a size: "10 20 100 50" becomes {10, 20, 110, 70}.
        return {n[0], n[1], n[0] + n[2], n[1] + n[3]};
      }
    }
    auto wm = w_re.search(tag);
    auto hm = h_re.search(tag);
    double w = wm ? _dim(wm->group(1)) : 0.0;
    double h = hm ? _dim(hm->group(1)) : 0.0;
    if (w > 0 && h > 0) return {0, 0, w, h};
    return fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

SubpartSize DXFProcessor::get_largest_subpart_size_from_svg(const std::string& file_path) {
  // Read as the nesting input reads it, so the count and the size are those of what it cuts.
  std::vector<PartPath> paths;
  try {
    for (auto& shape : _read_svg_shapes(file_path, kMaxPartSegments))
      if (!shape.engrave) paths.push_back(std::move(shape.path));
  } catch (const dxf::TooManyPoints&) {
    // Listed ahead of the general handler so that this error reaches the caller and is not turned
    // into an empty list of paths.
    throw;
  } catch (const std::runtime_error&) {
    paths.clear();  // unreadable, not XML, or a transform that does not parse: nothing is placed
  }
  return _largest_size_from_paths(paths, get_svg_extents(file_path));
}

// ------------------------------------------------------------------ preview restyling

namespace {

// Sanitizing comes first, so the class and style added afterwards do not pass through the
// sanitizer. An exception from it goes to the caller, which shows it as an error image; only a
// failure in the padding step is absorbed here.
std::string restyled_preview(const std::string& text) {
  // The file's markup is shown in a page: made safe first, then restyled.
  std::string svg = svg_sanitizer::sanitize_svg_markup(text);
  add_scope_class(svg);
  add_style(svg);
  try {
    pad_viewbox(svg);
  } catch (const std::exception&) {
    // the viewBox stays as it was
  }
  return svg;
}

// The message is escaped because exception text may hold "<" or "&", which would break the markup.
std::string preview_error(const std::exception& ex) {
  return std::string("<svg xmlns=\"") + kSvgNs + "\"><text y=\"20\">Preview error: " + xml::escape_text(ex.what()) +
         "</text></svg>";
}

}  // namespace

std::string DXFProcessor::generate_preview_svg_from_svg(const std::string& file_path) {
  std::optional<std::string> bytes = preview_cache::read_file(file_path);
  // Without bytes there is nothing to build a cache key from. The second read either succeeds or
  // throws, and the exception supplies the message shown; neither result goes through the cache.
  if (!bytes) {
    try {
      return restyled_preview(read_part_text(file_path, true));
    } catch (const std::exception& ex) {
      return preview_error(ex);
    }
  }
  // The key is made from the path and the bytes just read, and the same bytes are rendered, so the
  // preview and its key describe one state of the file.
  return preview_cache::preview(preview_cache::key_for("svg", file_path, *bytes), [&](bool& keep) {
    try {
      return restyled_preview(to_lf(pyvalue::decode_utf8_replace(*bytes)));
    } catch (const std::bad_alloc& ex) {
      // Running out of memory says nothing about the file, so this error image is marked not to be
      // kept and a later request can try again. Other errors leave keep untouched.
      keep = false;
      return preview_error(ex);
    } catch (const std::exception& ex) {
      return preview_error(ex);
    }
  });
}

// ------------------------------------------------------------------ viewBox edits

bool DXFProcessor::set_svg_viewbox(const std::string& file_path, double x, double y, double w, double h,
                                   double padding) {
  // NaN padding is refused here because std::max(0.0, NaN) yields 0.0 and would hide it. Infinite
  // padding is sorted out below: negative infinity becomes 0, positive infinity is refused.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || std::isnan(padding))
    return false;
  if (w <= 0.0 || h <= 0.0) return false;
  double p = std::max(0.0, padding);
  if (!std::isfinite(p)) return false;
  // Padding is added on both sides: x=10, y=20, w=100, h=50 with padding 2 gives "8.0000 18.0000
  // 104.0000 54.0000". Negative padding counts as 0, so the box is never shrunk.
  const std::string vb = join4(x - p, y - p, w + 2.0 * p, h + 2.0 * p);
  std::string svg;
  try {
    svg = read_part_text(file_path, true);
  } catch (const std::exception&) {
    return false;
  }
  std::string updated;
  if (auto m = viewbox_any_re().search(svg)) {
    updated = splice(svg, m->start(1), m->end(1), vb);
  } else {
    size_t at = root_insert_pos(svg);
    if (at == std::string::npos) return false;
    updated = svg;
    updated.insert(at, " viewBox=\"" + vb + "\"");
  }
  // False means that nothing was written, which covers a viewBox already holding this exact text
  // as well as bad input and failed reads or writes.
  if (updated == svg) return false;
  try {
    replace_part_file(file_path, updated);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool DXFProcessor::tighten_svg_viewbox_to_geometry(const std::string& file_path, double padding) {
  try {
    // The text is discarded; the call only makes a file that cannot be read return false before
    // any geometry is extracted.
    read_part_text(file_path, true);
  } catch (const std::exception&) {
    return false;
  }
  std::optional<Extents> box;
  for (const auto& p : _extract_paths_from_svg_file(file_path)) {
    // A path without bounds is skipped, so it cannot pull the box towards the origin. The first
    // real box seeds the union for the same reason.
    auto b = _path_bounds(p);
    if (!b) continue;
    if (!box) {
      box = b;
      continue;
    }
    box->min_x = std::min(box->min_x, b->min_x);
    box->min_y = std::min(box->min_y, b->min_y);
    box->max_x = std::max(box->max_x, b->max_x);
    box->max_y = std::max(box->max_y, b->max_y);
  }
  if (!box) return false;
  // Turns corners into origin and size: (0,0)-(10,5) merged with (8,-2)-(20,4) is passed as 0, -2,
  // 20, 7. Geometry with no width or no height, such as one horizontal line, is refused by
  // set_svg_viewbox() and gives false.
  return set_svg_viewbox(file_path, box->min_x, box->min_y, box->max_x - box->min_x, box->max_y - box->min_y,
                         padding);
}

}  // namespace dxf_processor
