// Origin and axis policy, the source SVG lookup and the sheet metadata header lines.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/logging/logging.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "utils/gcode_generator/contour/contour_analysis.h"
#include "utils/gcode_generator/svg/svg_reader.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/sheet_geometry/sheet_geometry.h"
#include "platform/files/regular_file.h"

namespace views::NestApiView {

namespace fs = std::filesystem;
namespace gg = gcode_generator;
using pyvalue::truthy;

namespace {

std::shared_ptr<spdlog::logger> log() { return applog::get("views.NestApiView"); }

// A finite double, or nothing: non-finite values count as values that cannot be converted.
std::optional<double> finite_of(const Json& v) {
  auto d = pyvalue::try_to_float(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// The result points into `obj` and is null for a missing key or when `obj` is no record, so it
// holds only while `obj` lives and stays unchanged.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The value, or 0.0 when missing or false.
Json or_zero(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  // Only missing or falsy values become 0.0. A truthy value that is no number passes through, and
  // the caller's finite_of refuses it.
  return v && truthy(*v) ? *v : Json(0.0);
}

// Null, false and empty values all give an empty string, so callers need only test empty(). Other
// types become text, which lets a numeric id be compared with one stored as text.
std::string text_of(const Json* v) { return v && truthy(*v) ? pyvalue::str(*v) : std::string(); }

// Both of the first two elements must be finite, and later ones are ignored: [3, 4, 9] gives (3,
// 4).
std::optional<std::pair<double, double>> pair_of(const Json* list) {
  if (!list || !list->is_array() || list->size() < 2) return std::nullopt;
  auto a = finite_of((*list)[0]);
  auto b = finite_of((*list)[1]);
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

// Takes a copy because it sorts. The list must not be empty, which the caller checks first. An
// even count averages the middle two: 1, 2, 10, 40 gives 6.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

// ---- origin and axis policy ----

Json _apply_origin_policy(const Json& base_settings, bool laser_bed, const Json& meta_list) {
  // The policy works on a copy, and settings that are no record start as an empty one.
  Json out = base_settings.is_object() ? base_settings : Json::object();
  const Json* raw = member(out, "origin_mode");
  std::string requested = raw && truthy(*raw) ? pyvalue::lower(pyvalue::strip(pyvalue::str(*raw))) : "auto";
  // "auto" becomes "viewbox" here. Any other word is kept in lower case, and
  // _resolve_metadata_origin_anchor reads an unknown one as "auto".
  if (requested == "auto") requested = "viewbox";
  // A laser bed overrides the requested mode. Its measured anchor and axes replace those in the
  // settings only when some sheet entry gives them; otherwise the settings' own values stay.
  if (laser_bed) {
    requested = "viewbox";
    Json anchor = _resolve_laser_bed_origin_anchor(meta_list);
    if (!anchor.is_null()) out["origin_anchor"] = anchor;
    Json basis = _resolve_laser_bed_axis_basis(meta_list);
    if (!basis.is_null()) out["axis_basis"] = basis;
  }
  out["origin_mode"] = requested;
  // An anchor with a non-finite coordinate cannot be converted: the program gets no anchor
  // rather than NaN or infinite machine coordinates.
  if (const Json* anchor = member(out, "origin_anchor")) {
    // These pointers lead into `out`, or are null for a missing coordinate.
    std::vector<const Json*> coords;
    if (anchor->is_object()) {
      coords = {member(*anchor, "x"), member(*anchor, "y")};
    } else if (anchor->is_array() && anchor->size() >= 2) {
      coords = {&(*anchor)[0], &(*anchor)[1]};
    }
    for (const Json* c : coords) {
      auto d = c ? pyvalue::try_to_float(*c) : std::nullopt;
      if (d && !std::isfinite(*d)) {
        // Erasing the anchor frees the values that `coords` points to, so the loop has to stop
        // right here.
        out.erase("origin_anchor");
        break;
      }
    }
  }
  return out;
}

// Each sheet entry adds at most one origin, and the medians of x and y are taken separately, so
// one stray bed does not pull the anchor away. Origins (0, 0), (10, 2) and (4, 8) give (4, 2), a
// point that no entry holds. Null means no entry had a usable origin.
Json _resolve_laser_bed_origin_anchor(const Json& meta_list) {
  if (!meta_list.is_array()) return nullptr;
  std::vector<double> xs, ys;
  for (const auto& entry : meta_list) {
    const Json* bed = member(entry, "bed_reference");
    if (!bed || !bed->is_object()) continue;
    if (auto mm = pair_of(member(*bed, "origin_mm"))) {
      xs.push_back(mm->first);
      ys.push_back(mm->second);
      // An origin in millimetres wins. Without this jump the same bed would be counted again from
      // its pixels.
      continue;
    }
    auto px = pair_of(member(*bed, "origin_px"));
    const Json* mpp_raw = member(*bed, "mm_per_px");
    auto mpp = mpp_raw ? finite_of(*mpp_raw) : std::nullopt;
    // The limit also refuses a zero or negative scale. A pixel origin of (200, 100) at 0.25 mm per
    // pixel counts as (50, 25).
    if (px && mpp && *mpp > 1e-9) {
      xs.push_back(px->first * *mpp);
      ys.push_back(px->second * *mpp);
    }
  }
  if (xs.empty()) return nullptr;
  return Json{{"x", median(xs)}, {"y", median(ys)}};
}

// The first entry with two usable axes wins and nothing is averaged. Both axes come from the same
// entry, so directions of different beds are never mixed.
Json _resolve_laser_bed_axis_basis(const Json& meta_list) {
  if (!meta_list.is_array()) return nullptr;
  for (const auto& entry : meta_list) {
    const Json* bed = member(entry, "bed_reference");
    if (!bed || !bed->is_object()) continue;
    auto xu = pair_of(member(*bed, "x_axis_unit"));
    auto yu = pair_of(member(*bed, "y_axis_unit"));
    if (!xu || !yu) continue;
    // A vector of almost no length has no direction. The check does not rescale: accepted vectors
    // are passed on with the length they came with.
    if (std::sqrt(xu->first * xu->first + xu->second * xu->second) <= 1e-9) continue;
    if (std::sqrt(yu->first * yu->first + yu->second * yu->second) <= 1e-9) continue;
    return Json{{"x_unit", Json::array({xu->first, xu->second})}, {"y_unit", Json::array({yu->first, yu->second})}};
  }
  return nullptr;
}

// An explicit anchor wins in every mode. Without one, "viewbox" takes a corner of the viewBox,
// while "auto" and "part" both compute the anchor from the drawing's geometry.
Point _resolve_metadata_origin_anchor(std::string_view svg_text, const Json& effective_settings) {
  ViewBoxQuad vb = _parse_viewbox(svg_text);
  const Json* raw_mode = member(effective_settings, "origin_mode");
  std::string mode = raw_mode && truthy(*raw_mode) ? pyvalue::lower(pyvalue::strip(pyvalue::str(*raw_mode))) : "auto";
  if (mode != "auto" && mode != "viewbox" && mode != "part") mode = "auto";
  std::optional<Point> explicit_anchor;
  if (const Json* raw = member(effective_settings, "origin_anchor")) {
    if (raw->is_object()) {
      // In the record form a missing coordinate counts as 0, so {"x": 5} means (5, 0). The list
      // form needs both numbers.
      auto x = finite_of(or_zero(*raw, "x"));
      auto y = finite_of(or_zero(*raw, "y"));
      if (x && y) explicit_anchor = Point{*x, *y};
    } else if (auto p = pair_of(raw)) {
      explicit_anchor = Point{p->first, p->second};
    }
  }
  // SVG y grows downwards, so y plus height is the lower left corner: a viewBox of 10 20 300 200
  // gives (10, 220).
  if (mode == "viewbox" && !explicit_anchor) return {vb[0], vb[1] + vb[3]};
  if (explicit_anchor) return *explicit_anchor;
  // Sheet outlines are preferred, then cut contours, then engraving. `geometry` refers to one of
  // these two locals without a copy, so both must live until the anchor is computed.
  auto tagged = gg::_parse_svg_paths_tagged(svg_text, 0.5);
  auto outlines = gg::_parse_sheet_outline_paths(svg_text, 0.5);
  const std::vector<Contour>& geometry = !outlines.empty()               ? outlines
                                         : !tagged.cut_contours.empty() ? tagged.cut_contours
                                                                        : tagged.engrave_contours;
  return gg::_compute_origin_anchor(geometry, vb);
}

// ---- header lines ----

std::string _header_number(double value, int places) { return pyvalue::repr_float(pyvalue::round_to(value, places)); }

// All four values must be present and convertible in both records, and a difference of exactly
// `tol` still counts as equal.
bool _same_vb(const Json& a, const Json& b, double tol) {
  if (!a.is_object() || !b.is_object()) return false;
  for (const char* k : {"x", "y", "w", "h"}) {
    const Json* av = member(a, k);
    const Json* bv = member(b, k);
    if (!av || !bv) return false;
    auto ad = pyvalue::try_to_float(*av);
    auto bd = pyvalue::try_to_float(*bv);
    if (!ad || !bd) return false;
    // Written as a negated "<=" so that a NaN difference, for which every comparison is false,
    // counts as not the same.
    if (!(std::fabs(*ad - *bd) <= tol)) return false;
  }
  return true;
}

namespace {

bool ends_with_svg(const std::string& name) {
  // The length test must come first: for a shorter name size() - 4 would wrap around to a huge
  // position and substr would throw.
  return name.size() >= 4 && pyvalue::lower(name.substr(name.size() - 4)) == ".svg";
}

std::string last_component(const std::string& name) {
  // Keeps what follows the last '/', so "a/b/x.svg" becomes "x.svg" and the lookup stays directly
  // in the parts folder. A trailing slash leaves an empty name, which ends_with_svg refuses.
  auto pos = name.rfind('/');
  return pos == std::string::npos ? name : name.substr(pos + 1);
}

// The file's text when it is a readable regular file holding more than white space.
std::optional<std::string> read_sheet_file(const fs::path& path) {
  // Any exception while checking or reading the file counts as "no text", which lets the caller go
  // on to its next source.
  try {
    if (!fs::is_regular_file(path)) return std::nullopt;
    regular_file::Stream in(path);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = pyvalue::decode_utf8_replace(ss.str());
    if (pyvalue::strip(text).empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Returns the SVG text and a label saying where it came from, or an empty text and "none". The
// order is the text inside the entry, the named file, the part with the given id, then a scan of
// the automatic sheets. A later step runs only when the earlier ones gave no readable text.
std::pair<std::string, std::string> _resolve_source_svg_from_meta(const Json& meta_entry) {
  if (!meta_entry.is_object()) return {"", "none"};
  std::string raw_svg = pyvalue::strip(text_of(member(meta_entry, "source_svg")));
  if (!raw_svg.empty()) {
    size_t chars = 0;
    // Counts characters, not bytes, for the log: UTF-8 continuation bytes have the form 10xxxxxx
    // and are skipped, so a two-byte letter counts once.
    for (unsigned char c : raw_svg) chars += (c & 0xC0) != 0x80;
    log()->info("[/api/gcode] sheet-shape source resolved from meta.source_svg ({} chars)", chars);
    return {raw_svg, "meta.source_svg"};
  }
  fs::path upload_dir = project_store::parts_dir();
  std::string filename = pyvalue::strip(text_of(member(meta_entry, "source_filename")));
  if (!filename.empty()) {
    std::string safe = last_component(filename);
    if (ends_with_svg(safe))
      if (auto text = read_sheet_file(upload_dir / safe)) return {*text, "parts/" + safe};
  }
  Json parts;
  try {
    parts = part_persistence::load_parts();
  } catch (const std::exception&) {
    // A part list that cannot be loaded is treated as empty, so the lookup ends in "none" instead
    // of failing the caller.
    parts = Json::array();
  }
  std::string part_id = pyvalue::strip(text_of(member(meta_entry, "source_part_id")));
  if (!part_id.empty() && parts.is_array()) {
    for (const auto& part : parts) {
      // The search goes on past a matching part whose file is unusable, so another record with the
      // same id still gets its turn.
      if (!part.is_object() || pyvalue::strip(text_of(member(part, "id"))) != part_id) continue;
      std::string safe = last_component(pyvalue::strip(text_of(member(part, "filename"))));
      if (!ends_with_svg(safe)) continue;
      if (auto text = read_sheet_file(upload_dir / safe)) return {*text, "parts/" + safe + " (via part id)"};
    }
  }
  if (parts.is_array()) {
    struct Candidate {
      // Points into `parts`, which must stay unchanged until the scan is over.
      const Json* part;
      std::string name;
      int score = 0;
    };
    std::vector<Candidate> candidates;
    for (const auto& part : parts) {
      if (!part.is_object()) continue;
      std::string safe = last_component(pyvalue::strip(text_of(member(part, "filename"))));
      const Json* is_sheet = member(part, "is_sheet");
      // rfind with position 0 tests for the prefix only. A candidate must be an SVG, be marked as
      // a sheet and carry the automatic name.
      if (!ends_with_svg(safe) || !is_sheet || !truthy(*is_sheet) || safe.rfind("sheet_auto_", 0) != 0) continue;
      std::error_code ec;
      if (!fs::is_regular_file(upload_dir / safe, ec)) continue;
      candidates.push_back({&part, safe});
    }
    if (!candidates.empty()) {
      std::string target_name = pyvalue::lower(pyvalue::strip(text_of(member(meta_entry, "name"))));
      const Json* target_vb = member(meta_entry, "source_viewbox");
      // A matching name adds 4 and a matching viewBox 3, so a name alone (4) beats a viewBox alone
      // (3), and both together (7) beat either. Candidates with score 0 stay in the list as a last
      // resort.
      for (auto& c : candidates) {
        if (!target_name.empty() && pyvalue::lower(pyvalue::strip(text_of(member(*c.part, "name")))) == target_name)
          c.score += 4;
        const Json* part_vb = member(*c.part, "source_viewbox");
        if (target_vb && target_vb->is_object() && !target_vb->empty() && part_vb && _same_vb(*target_vb, *part_vb))
          c.score += 3;
      }
      // The stable sort keeps equal scores in part list order, so the choice does not vary between
      // runs.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
      for (const auto& c : candidates)
        if (auto text = read_sheet_file(upload_dir / c.name)) return {*text, "parts/" + c.name + " (sheet_auto scan)"};
    }
  }
  log()->warn("[/api/gcode] failed to resolve source SVG for custom sheet metadata");
  return {"", "none"};
}

namespace {

// A custom sheet's entry names where its outline comes from; the entry of a plain sheet
// (only its name and modes, as a saved nesting result gives it) names none, and looking one
// up for it would take some other sheet's file.
bool names_a_source(const Json& entry) {
  // The values must be truthy: an empty text, list or record under one of these keys names no
  // source.
  for (const char* k : {"source_outline_shapes", "source_svg", "source_filename", "source_part_id", "source_viewbox"})
    if (const Json* v = member(entry, k); v && truthy(*v)) return true;
  return false;
}

}  // namespace

// Collects the sheet's polygons from the best source available, derives the boundary from them,
// and writes boundary, anchor, axes and shapes in that order. The first two lines are always
// present; the axis and shape lines appear only when there is data for them.
std::vector<std::string> _metadata_header_lines(std::string_view svg_text, const Json& effective_settings,
                                                const Json& sheet_meta_entry) {
  auto logger = log();
  std::vector<Polygon> shapes;
  std::string shape_source = "none";
  const bool has_meta = sheet_meta_entry.is_object();
  const Json* combined = has_meta ? member(sheet_meta_entry, "combined") : nullptr;
  const bool is_combined = combined && truthy(*combined);
  // Only a custom sheet, or the combined bed, has an outline to miss.
  const bool plain_sheet = has_meta && !is_combined && !names_a_source(sheet_meta_entry);

  if (has_meta) {
    const Json* outline = member(sheet_meta_entry, "source_outline_shapes");
    if (outline && outline->is_array()) {
      std::vector<Polygon> found;
      for (const auto& shape : *outline) {
        const Json* pts = member(shape, "points");
        if (!pts || !pts->is_array()) continue;
        Polygon poly;
        for (const auto& p : *pts) {
          if (!p.is_object()) continue;
          const Json* x = member(p, "x");
          const Json* y = member(p, "y");
          auto xd = x ? finite_of(*x) : std::nullopt;
          auto yd = y ? finite_of(*y) : std::nullopt;
          // A bad point is dropped on its own and the rest of the polygon is kept: four points
          // with one NaN still give a triangle. Below three points the whole polygon is dropped.
          if (xd && yd) poly.push_back({*xd, *yd});
        }
        if (poly.size() >= 3) found.push_back(std::move(poly));
      }
      // `shapes` is left empty when nothing usable was found, since that is what opens the way to
      // the fallbacks below.
      if (!found.empty()) {
        shapes = std::move(found);
        shape_source = "meta.source_outline_shapes";
        logger->info("[/api/gcode] sheet-shape parsed from source_outline_shapes: polygons={}", shapes.size());
      }
    }
    // The combined laser-bed entry has no source of its own: a part file found by the
    // lookup would describe some other sheet.
    if (shapes.empty() && !is_combined && !plain_sheet) {
      auto [text, label] = _resolve_source_svg_from_meta(sheet_meta_entry);
      if (text.empty()) {
        logger->warn("[/api/gcode] source SVG text unavailable for custom sheet");
      } else {
        // Three readers are tried from the narrowest to the widest: tagged sheet outlines, then
        // outline paths, then all geometry in the drawing. Each runs only if the one before found
        // nothing.
        shapes = _extract_sheet_outline_shapes(text);
        if (!shapes.empty()) {
          logger->info("[/api/gcode] sheet-shape parsed via _extract_sheet_outline_shapes from {}: polygons={}", label,
                       shapes.size());
        } else {
          try {
            for (auto& c : gg::_parse_sheet_outline_paths(text, 0.5)) shapes.push_back(std::move(c));
          } catch (const std::exception&) {
            // A failed parse must leave the list empty, so that the widest reader still runs.
            shapes.clear();
          }
          if (!shapes.empty()) {
            logger->info("[/api/gcode] sheet-shape parsed via _parse_sheet_outline_paths from {}: polygons={}", label,
                         shapes.size());
          } else {
            shapes = _extract_all_svg_geometry_shapes(text);
            if (!shapes.empty())
              logger->info("[/api/gcode] sheet-shape parsed via _extract_all_svg_geometry_shapes from {}: polygons={}",
                           label, shapes.size());
          }
        }
        if (!shapes.empty()) shape_source = label;
      }
    }
    const Json* src_vb = member(sheet_meta_entry, "source_viewbox");
    // This fallback also serves the combined bed, which skipped the file lookup. A viewBox of 0,
    // 0, 300, 200 becomes the corners (0, 0), (300, 0), (300, 200), (0, 200).
    if (shapes.empty() && src_vb && src_vb->is_object()) {
      auto x = finite_of(or_zero(*src_vb, "x"));
      auto y = finite_of(or_zero(*src_vb, "y"));
      auto w = finite_of(or_zero(*src_vb, "w"));
      auto h = finite_of(or_zero(*src_vb, "h"));
      if (x && y && w && h && *w > 0 && *h > 0) {
        shapes.push_back({{*x, *y}, {*x + *w, *y}, {*x + *w, *y + *h}, {*x, *y + *h}});
        shape_source = "meta.source_viewbox";
        logger->warn("[/api/gcode] sheet-shape fallback to source_viewbox rectangle");
      }
    }
  } else {
    shapes = _extract_sheet_outline_shapes(svg_text);
    if (!shapes.empty()) shape_source = "generated.svg.sheet_outline_tags";
  }

  std::optional<ViewBoxQuad> bounds = _shape_bounds(shapes);
  // The configured sheet size stands in only when there is no sheet entry. With an entry but no
  // shapes, the boundary comes from the viewBox of the SVG instead.
  if (!bounds && !has_meta) {
    auto sw = finite_of(or_zero(effective_settings, "sheet_width"));
    auto sh = finite_of(or_zero(effective_settings, "sheet_height"));
    if (sw && sh && *sw > 0 && *sh > 0) bounds = ViewBoxQuad{0.0, 0.0, *sw, *sh};
  }
  if (!bounds) {
    // After this step `bounds` is set in every case, which the dereference below relies on.
    bounds = _parse_viewbox(svg_text);
    if (shape_source == "none" && !plain_sheet)
      logger->warn("[/api/gcode] no sheet-shape polygons resolved; using viewBox boundary fallback");
  }

  Point anchor = _resolve_metadata_origin_anchor(svg_text, effective_settings);
  const ViewBoxQuad& b = *bounds;
  std::vector<std::string> lines;
  lines.push_back("; TAVOLIN_SHEET_BOUNDARY X=" + _header_number(b[0], 4) + " Y=" + _header_number(b[1], 4) +
                  " W=" + _header_number(b[2], 4) + " H=" + _header_number(b[3], 4));
  lines.push_back("; TAVOLIN_ORIGIN_ANCHOR X=" + _header_number(anchor.x, 4) + " Y=" + _header_number(anchor.y, 4));

  if (const Json* basis = member(effective_settings, "axis_basis"); basis && basis->is_object()) {
    // The short key is preferred, and the long one is read when the short one is missing or empty.
    // The result may be null, which pair_of accepts.
    auto unit = [&](const char* k1, const char* k2) -> const Json* {
      const Json* v = member(*basis, k1);
      return v && truthy(*v) ? v : member(*basis, k2);
    };
    auto xu = pair_of(unit("x_unit", "x_axis_unit"));
    auto yu = pair_of(unit("y_unit", "y_axis_unit"));
    // The line needs both axes. Directions are written with six decimals, against four for
    // positions.
    if (xu && yu)
      lines.push_back("; TAVOLIN_AXIS_BASIS XUX=" + _header_number(xu->first, 6) + " XUY=" +
                      _header_number(xu->second, 6) + " YUX=" + _header_number(yu->first, 6) +
                      " YUY=" + _header_number(yu->second, 6));
  }

  for (const auto& poly : shapes) {
    if (poly.size() < 3) continue;
    std::string pts;
    size_t kept = 0;
    for (const auto& p : poly) {
      // The separator goes before each point but the first, giving x1,y1|x2,y2|x3,y3.
      if (kept++) pts += '|';
      pts += _header_number(p.x, 4) + "," + _header_number(p.y, 4);
    }
    if (kept >= 3) lines.push_back("; TAVOLIN_SHEET_SHAPE POINTS=" + pts);
  }

  logger->info("[/api/gcode] sheet metadata emitted source={} boundary=({:.3f}, {:.3f}, {:.3f}, {:.3f}) shape_polygons={}",
               shape_source, b[0], b[1], b[2], b[3], shapes.size());
  return lines;
}

std::string _inject_sheet_metadata(std::string_view gcode_text, std::string_view svg_text,
                                   const Json& effective_settings, const Json& sheet_meta_entry) {
  // Compiled once and kept. The final line break is optional, so a header line at the very end of
  // the text matches too. The leading \s* also spans line breaks, so blank lines straight before a
  // header line are removed with it.
  static const re::Regex header_re(
      R"(^\s*;\s*TAVOLIN_(?:SHEET_BOUNDARY|SHEET_SHAPE|ORIGIN_ANCHOR|AXIS_BASIS)\b[^\r\n]*\r?\n?)",
      re::MULTILINE | re::IGNORECASE);
  // Old header lines are removed wherever they stand before new ones go in front, so running this
  // again on its own output does not pile up headers.
  std::string clean = header_re.sub(gcode_text, "");
  std::vector<std::string> header = _metadata_header_lines(svg_text, effective_settings, sheet_meta_entry);
  if (header.empty()) return clean;
  std::string out;
  // Every header line is followed by one line break, hence the + 1 for each; the text is then
  // built in a single allocation.
  size_t size = clean.size() + 1;
  for (const auto& l : header) size += l.size() + 1;
  out.reserve(size);
  for (size_t i = 0; i < header.size(); ++i) {
    if (i) out += '\n';
    out += header[i];
  }
  // Ends the last header line, so the first line of the program does not become part of that
  // comment.
  out += '\n';
  out += clean;
  return out;
}

}  // namespace views::NestApiView
