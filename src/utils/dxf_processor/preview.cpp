// The preview SVG of a DXF part: cut outlines filled per layer, everything else stroked.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/pyvalue.h"
#include "platform/xml/xml.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/merged_outlines.h"
#include "utils/dxf_processor/preview_cache.h"

namespace dxf_processor {

namespace {

constexpr const char* kSvgNs = "http://www.w3.org/2000/svg";

std::string style_text() {
  std::string s16(16, ' '), s20(20, ' ');
  return "\n" + s16 + "path { \n" + s20 + "vector-effect: non-scaling-stroke; \n" + s20 +
         "stroke-width: 1.5px; \n" + s16 + "}\n" + s16 + ".op-preview-outer { \n" + s20 +
         "fill: #60a5fa; \n" + s20 + "fill-opacity: 0.08; \n" + s20 + "fill-rule: evenodd; \n" + s20 +
         "stroke: #3b82f6;\n" + s16 + "}\n" + s16 + ".engrave-layer { fill: none; stroke: #a78bfa; }\n" +
         std::string(12, ' ');
}

// Attributes in ascending order of their names, an empty element closed by " />".
std::string element(const std::string& tag, std::vector<std::pair<std::string, std::string>> attrs) {
  std::sort(attrs.begin(), attrs.end());
  std::string out = "<" + tag;
  for (const auto& [k, v] : attrs) out += " " + k + "=\"" + xml::escape_attr(v) + "\"";
  return out + " />";
}

std::string empty_document() {
  return std::string("<svg width=\"100\" height=\"100\" xmlns=\"") + kSvgNs + "\"><text y=\"20\">Empty DXF</text></svg>";
}

std::string error_document(const std::exception& ex) {
  return std::string("<svg xmlns=\"") + kSvgNs + "\"><text y=\"20\">Preview error: " + xml::escape_text(ex.what()) +
         "</text></svg>";
}

// The drawing, or the error document for its failure; `keep` is cleared when the failure
// may pass (memory), so that result is not kept.
template <class F>
std::string guarded(F&& draw, bool& keep) {
  try {
    return draw();
  } catch (const cancel::Stopped&) {
    throw;
  } catch (const std::bad_alloc& ex) {
    keep = false;
    return error_document(ex);
  } catch (const std::exception& ex) {
    return error_document(ex);
  }
}

// 4000000 as "4,000,000".
std::string with_commas(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// What Document::readfile makes of these bytes.
dxf::Document document_of(const std::string& path, const std::string& bytes, const cancel::Token& stop = {}) {
  if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) throw dxf::DXFError("file '" + path + "' is empty");
  return dxf::Document::read_text(bytes, stop);
}

// The preview of outlines: each item's layer name (`layer_of`), closed test (`closed_of`)
// and path data moved by the preview transform (`d_of`, given it as both matrices).
template <class Item, class LayerOf, class ClosedOf, class DOf>
std::string preview_doc(const Extents& ext, const std::vector<Item>& items, LayerOf layer_of, ClosedOf closed_of,
                        DOf d_of, const Json& settings, const cancel::Token& stop) {
  double width = ext.max_x - ext.min_x, height = ext.max_y - ext.min_y;
  const AffineMat m{1, 0, 0, -1, -ext.min_x + 5, ext.min_y + (height + 5)};
  const dxf::Matrix44 mm = dxf::Matrix44::from_affine(m);

  // the outlines by reference, each transformed only as it is written
  std::vector<std::pair<std::string, std::vector<const Item*>>> cut_groups;
  std::unordered_map<std::string, std::size_t> cut_group_of;
  std::vector<const Item*> engrave;
  for (const Item& p : items) {
    const std::string& layer = layer_of(p);
    if (closed_of(p) && DXFProcessor::_is_boundary_layer(layer, settings)) {
      auto [it, added] = cut_group_of.try_emplace(layer, cut_groups.size());
      if (added) cut_groups.push_back({layer, {}});
      cut_groups[it->second].second.push_back(&p);
    } else {
      engrave.push_back(&p);
    }
  }

  std::string out = std::string("<svg baseProfile=\"full\" height=\"100%\" version=\"1.1\" viewBox=\"0,0,") +
                    pyvalue::repr_float(width + 10) + "," + pyvalue::repr_float(height + 10) +
                    "\" width=\"100%\" xmlns=\"" + kSvgNs +
                    "\" xmlns:ev=\"http://www.w3.org/2001/xml-events\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                    "<defs><style type=\"text/css\"><![CDATA[" + style_text() + "]]></style></defs>";
  cancel::Checker check(stop, 1024);
  for (const auto& [layer, paths] : cut_groups) {
    std::string d;
    for (const Item* p : paths) {
      check.tick();
      std::string one = d_of(*p, m, mm);
      if (one.empty()) continue;
      if (!d.empty()) d += " ";
      d += one;
    }
    if (d.empty()) continue;
    out += element("path", {{"class", "op-preview-outer"}, {"d", d}, {"data-layer", layer},
                            {"fill-rule", "evenodd"}, {"stroke", "#3b82f6"}, {"stroke-width", "1.0"}});
  }
  for (const Item* p : engrave) {
    check.tick();
    std::string d = d_of(*p, m, mm);
    if (d.empty()) continue;
    out += element("path", {{"class", "engrave-layer"}, {"d", d}, {"data-layer", layer_of(*p)},
                            {"fill", "none"}, {"stroke", "#a78bfa"}, {"stroke-width", "0.5"}});
  }
  out += "</svg>";
  return out;
}

bool empty_extents(const Extents& ext) { return ext.max_x - ext.min_x <= 0 || ext.max_y - ext.min_y <= 0; }

// The preview of a read drawing; `merged` are its outlines (include_all) when the caller
// has them already.
std::string preview_of(const dxf::Document* doc, const Extents& ext, const std::vector<PartPath>* merged,
                       const Json& settings, const cancel::Token& stop = {}) {
  if (empty_extents(ext)) return empty_document();
  std::vector<PartPath> own;
  if (!merged) {
    own = DXFProcessor::_extract_merged_paths(*doc, settings, true);
    merged = &own;
  }
  static const std::string kZero = "0";
  return preview_doc(
      ext, *merged, [](const PartPath& p) -> const std::string& { return p.layer ? *p.layer : kZero; },
      [](const PartPath& p) { return p.is_closed(); },
      [](const PartPath& p, const AffineMat& m, const dxf::Matrix44&) { return DXFProcessor::_path_to_svg_d(p.transform(m)); },
      settings, stop);
}

// The path data _path_to_svg_d writes for outline_path(o) moved by `mm`, from the points.
// With `resolution` > 0 a point nearer than that to the last one written is passed over
// (never an outline's first or last): a page shows nothing finer than its pixels.
std::string outline_d(const Outline& o, const AffineMat& m, const dxf::Matrix44& mm, double resolution = 0) {
  if (o.pts.size() < 2 || (o.ring && !outline_closed(o))) return DXFProcessor::_path_to_svg_d(outline_path(o, "").transform(m));
  std::string out;
  out.reserve(24 * o.pts.size());
  auto xy = [&out](const dxf::Vec3& v) {
    out += ' ';
    pyvalue::append_fixed(out, v.x, 4);
    out += ' ';
    pyvalue::append_fixed(out, v.y, 4);
  };
  const dxf::Vec3 first = mm.transform({o.pts[0].x, o.pts[0].y, 0});
  dxf::Vec3 last = first;
  out += 'M';
  xy(first);
  const double near2 = resolution * resolution;
  for (std::size_t i = 1; i < o.pts.size(); ++i) {
    const dxf::Vec3 next = mm.transform({o.pts[i].x, o.pts[i].y, 0});
    const double dx = next.x - last.x, dy = next.y - last.y;
    if (i + 1 < o.pts.size() && dx * dx + dy * dy < near2) continue;
    last = next;
    out += " L";
    xy(last);
  }
  if (first.isclose(last)) out += " Z";
  return out;
}

std::string preview_of_outlines(const MergedOutlines& mo, const Extents& ext, const Json& settings,
                                const cancel::Token& stop, double resolution = 0) {
  if (empty_extents(ext)) return empty_document();
  return preview_doc(
      ext, mo.lines, [&mo](const Outline& o) -> const std::string& { return mo.layers[o.layer]; }, outline_closed,
      [resolution](const Outline& o, const AffineMat& m, const dxf::Matrix44& mm) { return outline_d(o, m, mm, resolution); },
      settings, stop);
}

// The bytes the preview of `items` takes at most, and its place in a JSON reply: each
// point written with the integer digits of the largest coordinate the preview transform
// gives (`points_of(item, f)` calls f with every point an item writes), each outline with
// the markup of an element of its own and its layer name escaped twice over.
template <class Item, class PointsOf, class LayerOf>
std::size_t preview_bound(const Extents& ext, const std::vector<Item>& items, PointsOf points_of, LayerOf layer_of) {
  if (empty_extents(ext)) return 1024;
  double largest = 0;
  std::size_t points = 0, markup = 2048;
  for (const Item& item : items) {
    points_of(item, [&](double x, double y) {
      largest = std::max({largest, std::fabs(x - ext.min_x + 5), std::fabs(ext.max_y - y + 5)});
      ++points;
    });
    markup += 256 + 36 * layer_of(item).size();
  }
  // " L", then " -" and the digits, the dot and four decimals of each coordinate
  const double digits = largest < 10 ? 2 : std::floor(std::log10(largest)) + 2;
  const double bound = static_cast<double>(markup) + static_cast<double>(points) * (2 + 2 * (digits + 7));
  return std::isfinite(bound) && bound < 1e18 ? static_cast<std::size_t>(bound) : SIZE_MAX;
}

std::size_t preview_bound_of_outlines(const MergedOutlines& mo, const Extents& ext) {
  return preview_bound(
      ext, mo.lines,
      [](const Outline& o, auto&& f) {
        for (const Point& p : o.pts) f(p.x, p.y);
      },
      [&mo](const Outline& o) -> const std::string& { return mo.layers[o.layer]; });
}

std::size_t preview_bound_of_paths(const std::vector<PartPath>& paths, const Extents& ext) {
  static const std::string kZero = "0";
  return preview_bound(
      ext, paths,
      [](const PartPath& p, auto&& f) {
        f(p.start().x, p.start().y);
        for (const auto& s : p.segments()) {
          f(s.end.x, s.end.y);
          if (s.kind != dxf::SegKind::Line) f(s.ctrl1.x, s.ctrl1.y);
          if (s.kind == dxf::SegKind::Curve4) f(s.ctrl2.x, s.ctrl2.y);
        }
      },
      [](const PartPath& p) -> const std::string& { return p.layer ? *p.layer : kZero; });
}

}  // namespace

std::string DXFProcessor::generate_preview_svg(const std::string& dxf_file_path, const Json& settings) {
  std::optional<std::string> bytes = preview_cache::read_file(dxf_file_path);
  if (!bytes) {
    bool keep = false;
    return guarded(
        [&] {
          dxf::Document doc = dxf::Document::readfile(dxf_file_path);
          return preview_of(&doc, get_extents(doc), nullptr, settings);
        },
        keep);
  }
  auto key = preview_cache::key_for("dxf", dxf_file_path, *bytes, _cut_role_key(settings));
  return preview_cache::preview(key, [&](bool& keep) {
    return guarded(
        [&] {
          dxf::Document doc = document_of(dxf_file_path, *bytes);
          bytes.reset();  // the drawing holds what it needs of them
          return preview_of(&doc, get_extents(doc), nullptr, settings);
        },
        keep);
  });
}

std::string DXFProcessor::generate_display_preview_svg(const std::string& dxf_file_path, const Json& settings) {
  std::optional<std::string> bytes = preview_cache::read_file(dxf_file_path);
  auto draw = [&] {
    const dxf::Document doc = bytes ? document_of(dxf_file_path, *bytes) : dxf::Document::readfile(dxf_file_path);
    bytes.reset();  // the drawing holds what it needs of them
    const Extents ext = get_extents(doc);
    if (empty_extents(ext)) return empty_document();
    std::optional<MergedOutlines> compact;
    try {
      compact = merged_outlines(doc, settings, true);
    } catch (const std::exception&) {
      return preview_of(&doc, ext, nullptr, settings);  // as the whole preview falls back
    }
    const double across = std::max(ext.max_x - ext.min_x, ext.max_y - ext.min_y) + 10;
    return preview_of_outlines(*compact, ext, settings, {}, across / kDisplayPreviewPixels);
  };
  if (!bytes) {
    bool keep = false;
    return guarded(draw, keep);
  }
  auto key = preview_cache::key_for("dxf-display", dxf_file_path, *bytes, _cut_role_key(settings));
  return preview_cache::preview(key, [&](bool& keep) { return guarded(draw, keep); });
}

DxfPartMeasure DXFProcessor::measure_dxf_part(const std::string& file_path, const Json& settings,
                                              const MeasureLimits& limits) {
  std::optional<std::string> bytes = preview_cache::read_file(file_path);
  std::optional<preview_cache::Key> key;
  if (bytes) key = preview_cache::key_for("dxf", file_path, *bytes, _cut_role_key(settings));
  DxfPartMeasure out;
  std::optional<MergedOutlines> compact;
  std::vector<PartPath> fallback;
  std::optional<dxf::FlattenBudget> work;
  {
    const dxf::Document doc =
        bytes ? document_of(file_path, *bytes, limits.stop) : dxf::Document::readfile(file_path, limits.stop);
    bytes.reset();  // the drawing holds what it needs of them
    limits.stop.throw_if_stopped();
    out.extents = get_extents(doc);
    if (limits.check) limits.check(doc, out.extents);
    // Every point the outlines may be made of is counted, and taken from the budget, before
    // the first is built.
    const std::size_t points = outline_points_bound(doc, limits.stop);
    if (limits.points) {
      if (points > limits.points->left)
        throw dxf::TooManyPoints("Drawing too complex: its outlines need up to " + with_commas(points) +
                                 " points at 0.01 drawing units, more than the " +
                                 with_commas(limits.points->left) + " this upload has left (" +
                                 with_commas(kMaxUploadPoints) + " in all)");
      limits.points->left -= points;
    }
    // The outlines, their grouping and their bounds flatten each point a few times at most;
    // a budget of that holds even a count that was wrong, and carries the stop into every step.
    work.emplace(points > SIZE_MAX / 8 ? SIZE_MAX : 8 * points + 1024, limits.stop);
    out.validation = validate_dxf(doc, settings);
    // _extract_merged_paths(doc, settings, true), its outlines kept as points
    try {
      compact = merged_outlines(doc, settings, true);
    } catch (const cancel::Stopped&) {
      throw;
    } catch (const std::exception&) {
      fallback = fallback_paths(doc, true);
    }
  }  // the drawing goes: the outlines hold what the sizes and the preview need
  // The drawing's many small blocks go back to the system now: the preview and the reply
  // are built after it, partly on other threads, which would not reuse them.
  ::malloc_trim(0);
  out.subparts = compact ? largest_size_from_outlines(*compact, out.extents)
                         : _largest_size_from_paths(fallback, out.extents);
  if (limits.preview)
    limits.preview(compact ? preview_bound_of_outlines(*compact, out.extents)
                           : preview_bound_of_paths(fallback, out.extents));
  bool keep = key.has_value();
  out.preview = guarded(
      [&] {
        return compact ? preview_of_outlines(*compact, out.extents, settings, limits.stop)
                       : preview_of(nullptr, out.extents, &fallback, settings, limits.stop);
      },
      keep);
  if (keep) preview_cache::store(*key, {out.preview, out.subparts});
  return out;
}

}  // namespace dxf_processor
