// Layer roles, DXF validation and extents, merged outlines, sub-part sizes, path data text.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/geos/linemerge.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/layer_case.h"
#include "utils/dxf_processor/merged_outlines.h"

namespace dxf_processor {

Json ValidationIssue::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  j["severity"] = severity;
  j["message"] = message;
  return j;
}

Json ValidationResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  // Made an array before the loop, so a result without issues is written with an empty list and
  // the key is never left out.
  j["issues"] = Json::array();
  for (const auto& i : issues) j["issues"].push_back(i.to_json());
  return j;
}

namespace {

// Shared by validate_dxf, merged_outlines and outline_points_bound: a type added here is then
// validated, merged and counted against the point budget together. The match is exact and
// case-sensitive.
const char* const kOutlineTypes[] = {"LINE", "CIRCLE", "ARC", "LWPOLYLINE", "POLYLINE", "SPLINE", "ELLIPSE"};

bool is_outline_type(const std::string& t) {
  for (const char* k : kOutlineTypes)
    if (t == k) return true;
  return false;
}

// An entity without a layer counts as on "0", which the default cut list names, so it is cut
// unless the settings say otherwise.
std::string entity_layer(const dxf::Entity& e) { return e.layer().value_or("0"); }

// A missing section or key falls back to `def`, while a section of the wrong type throws
// TypeError. A key that is present but empty is not missing: it reaches _is_layer_type as it
// stands and gives no layer the role.
bool role(std::string_view layer_name, const Json& settings, const char* key, const char* def) {
  if (!settings.is_object()) throw TypeError("settings are not an object");
  const Json* general = nullptr;
  auto it = settings.find("general_settings");
  // Declared at function level because `general` may point at it until the lookup below is done.
  Json empty = Json::object();
  general = it == settings.end() ? &empty : &*it;
  if (!general->is_object()) throw TypeError("general_settings is not an object");
  auto kt = general->find(key);
  return DXFProcessor::_is_layer_type(layer_name, kt == general->end() ? Json(def) : *kt);
}

ValidationResult internal_error(const std::string& what) {
  return {false, {{"error", "error", "Internal error during DXF validation: " + what}}};
}

}  // namespace

// ------------------------------------------------------------------ layer roles

bool DXFProcessor::_is_layer_type(std::string_view layer_name, const Json& list) {
  // The test is containment after layer_upper on both sides, not equality: the item CUT matches a
  // layer named cut_inner, and the item 0 matches PART10. An empty layer name is tested as "0".
  std::string name = layer_upper(layer_name.empty() ? std::string_view("0") : layer_name);
  // Comes before the type check, so a null or empty setting means no layer has the role, and only
  // a truthy value that is not text throws.
  if (!pyvalue::truthy(list)) return false;
  if (!list.is_string()) throw TypeError("layer list is not text");
  const std::string& text = list.get_ref<const std::string&>();
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string item = layer_upper(pyvalue::strip(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    // Empty items must be skipped, since an empty string is found in every name: "CUT, ,POCKET"
    // would otherwise give the role to all layers.
    if (!item.empty() && name.find(item) != std::string::npos) return true;
    if (comma == std::string::npos) return false;
    // After a trailing comma `pos` equals the text's length, which substr accepts; the piece is
    // empty and the next round ends the loop.
    pos = comma + 1;
  }
}

// Mirrors role(): the cut role reads only general_settings.layer_mapping_cut, and fails
// with its own message for each of the two malformed shapes.
std::string DXFProcessor::_cut_role_key(const Json& settings) {
  if (!settings.is_object()) return "!settings";
  auto it = settings.find("general_settings");
  // The key holds the word "default" and not the list itself, so editing the default list in
  // _is_boundary_layer leaves this key unchanged.
  if (it == settings.end()) return "default";
  if (!it->is_object()) return "!general";
  auto kt = it->find("layer_mapping_cut");
  if (kt == it->end()) return "default";
  if (!pyvalue::truthy(*kt)) return "none";  // _is_layer_type: no layer has the role
  if (!kt->is_string()) return "!text";
  // The "=" keeps a setting whose text is "none" or "default" apart from the fixed keys above. The
  // text is taken raw, so "CUT,0" and "CUT, 0" give different keys although they give the same
  // roles.
  return "=" + kt->get<std::string>();
}

// The three roles are tested independently, so one layer can hold several: with the defaults,
// CUT_ENGRAVE is both cut and engraved.
bool DXFProcessor::_is_boundary_layer(std::string_view n, const Json& s) {
  return role(n, s, "layer_mapping_cut", "CONTOUR, OUTLINE, CUT, 0");
}
bool DXFProcessor::_is_engrave_layer(std::string_view n, const Json& s) {
  return role(n, s, "layer_mapping_engrave", "ENGRAVE");
}
bool DXFProcessor::_is_other_layer(std::string_view n, const Json& s) {
  return role(n, s, "layer_mapping_other", "POCKET, DRILL");
}

// ------------------------------------------------------------------ validation and extents

ValidationResult DXFProcessor::validate_dxf(const std::string& file_path, const Json& settings) {
  try {
    return validate_dxf(dxf::Document::readfile(file_path), settings);
  } catch (const std::exception& ex) {
    return internal_error(ex.what());
  }
}

ValidationResult DXFProcessor::validate_dxf(const dxf::Document& doc, const Json& settings) {
  try {
    bool found = false;
    for (const dxf::Entity* e : doc.modelspace()) {
      if (e->dxftype() == "HATCH") continue;
      // The layer is tested before the type, so malformed settings throw at the first entity that
      // is not a HATCH, and the catch below turns that into an "error" issue. One match is enough
      // to end the search.
      if (_is_boundary_layer(entity_layer(*e), settings) && is_outline_type(e->dxftype())) {
        found = true;
        break;
      }
    }
    ValidationResult r;
    if (!found)
      r.issues.push_back({"no_geometry", "error",
                          "The file contains no valid geometry for nesting (checking standard drawing layers)."});
    r.success = std::none_of(r.issues.begin(), r.issues.end(),
                             [](const ValidationIssue& i) { return i.severity == "error"; });
    return r;
  } catch (const std::exception& ex) {
    return internal_error(ex.what());
  }
}

// Takes in every modelspace entity whatever its type or layer, so text and hatches widen the
// extents too.
Extents DXFProcessor::get_extents(const dxf::Document& doc) {
  dxf::Box2 box;
  for (const dxf::Entity* e : doc.modelspace()) box.extend(dxf::entity_bbox(*e));
  // A drawing without bounds gives four zeros, which callers see as a size of 0 by 0.
  if (!box.has_data) return {0, 0, 0, 0};
  return {box.min_x, box.min_y, box.max_x, box.max_y};
}

// ------------------------------------------------------------------ merged outlines

namespace {

// Segments meet in a merge only through shared end points, so the merge of a layer is
// that of each set of segments connected through their ends, and sets are merged in
// batches of about this many segments: GEOS holds the graph of one batch at a time.
constexpr std::size_t kMergeBatch = 4096;

// The segments in batches of whole connected sets, each set in the order of its first
// segment, its segments in drawing order.
std::vector<std::vector<std::size_t>> merge_batches(const std::vector<std::vector<Point>>& segs) {
  // Finds the connected sets with a union-find over segment indices: all end points are sorted,
  // equal neighbours join their segments, then a counting sort lays the sets out one after
  // another. Each segment must hold at least one point, as its front and back are read. With ends
  // (0,0)-(1,0), (1,0)-(2,0) and (5,5)-(6,5), the two ends at (1,0) meet and the sets are {0, 1}
  // and {2}.
  const std::size_t n = segs.size();
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  // Climbs to the root and points each visited index at its grandparent on the way, which keeps
  // later climbs short.
  auto find = [&parent](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  {
    struct End {
      double x, y;
      std::size_t seg;
    };
    std::vector<End> ends;
    ends.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      ends.push_back({segs[i].front().x, segs[i].front().y, i});
      ends.push_back({segs[i].back().x, segs[i].back().y, i});
    }
    // equal as GEOS compares coordinates (-0.0 meets 0.0)
    std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // Sorting has put equal points side by side, so comparing neighbours finds every meeting
    // without testing all pairs. A closed segment meets itself here; both roots are then the same
    // and nothing is linked.
    for (std::size_t k = 1; k < ends.size(); ++k)
      if (ends[k].x == ends[k - 1].x && ends[k].y == ends[k - 1].y) {
        const std::size_t a = find(ends[k].seg), b = find(ends[k - 1].seg);
        // The higher root goes under the lower one, so a root is the lowest segment index of its
        // set.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
  }
  // sets numbered by their first segment; segments ordered by set
  std::vector<std::size_t> set_of(n), first(n, SIZE_MAX), starts;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = find(i);
    // SIZE_MAX marks a root whose set has no number yet. Until the running sum below, `starts`
    // holds the size of each set, not its offset.
    if (first[r] == SIZE_MAX) {
      first[r] = starts.size();
      starts.push_back(0);
    }
    set_of[i] = first[r];
    ++starts[set_of[i]];
  }
  // Swapping with an empty vector gives the memory back, which clear() would not do. `find` reads
  // `parent`, so it must not be called from here on.
  std::vector<std::size_t>().swap(parent);
  std::vector<std::size_t>().swap(first);
  std::size_t at = 0;
  // Turns sizes into offsets in place: sizes 2, 1, 3 become 0, 2, 3, each entry receiving the sum
  // of those before it.
  for (auto& c : starts) at += std::exchange(c, at);
  std::vector<std::size_t> order(n), next = starts;
  // `next` is the write position of each set. Going through the segments in ascending order keeps
  // drawing order inside a set.
  for (std::size_t i = 0; i < n; ++i) order[next[set_of[i]]++] = i;
  std::vector<std::vector<std::size_t>> batches;
  for (std::size_t c = 0; c < starts.size(); ++c) {
    const std::size_t end = c + 1 < starts.size() ? starts[c + 1] : n;
    // The size is checked only between sets, so a set is never split and a batch may exceed the
    // limit. Sets of 4000, 500 and 10 segments give batches of 4500 and 10.
    if (batches.empty() || batches.back().size() >= kMergeBatch) batches.emplace_back();
    batches.back().insert(batches.back().end(), order.begin() + static_cast<long>(starts[c]),
                          order.begin() + static_cast<long>(end));
  }
  return batches;
}

}  // namespace

// Works in three steps: outline entities are grouped by layer, each entity is flattened to rounded
// points, and each layer is merged on its own, so lines on different layers never join. An entity
// whose path cannot be made throws out of the whole call; _extract_merged_paths answers that with
// unmerged paths.
MergedOutlines merged_outlines(const dxf::Document& doc, const Json& settings, bool include_all) {
  std::vector<const dxf::Entity*> ents = doc.modelspace();
  std::set<std::string> names;
  for (const auto* e : ents)
    if (is_outline_type(e->dxftype())) names.insert(layer_upper(entity_layer(*e)));
  // When all outlines share one layer, that layer counts as cut whatever its name. Names are
  // compared here after layer_upper, but the groups below use the exact spelling: "Cut" and "CUT"
  // are one layer for this test and still two groups.
  bool one_layer = names.size() == 1;

  std::vector<std::pair<std::string, std::vector<const dxf::Entity*>>> groups;
  std::unordered_map<std::string, std::size_t> group_of;  // found at once, however many layers
  for (const auto* e : ents) {
    if (!is_outline_type(e->dxftype())) continue;
    std::string layer = entity_layer(*e);
    // The role is looked up even when `include_all` makes it irrelevant, so malformed settings
    // throw here unless there is just one layer.
    bool is_cut = one_layer || DXFProcessor::_is_boundary_layer(layer, settings);
    if (!include_all && !is_cut) continue;
    // The map holds positions, not pointers, because `groups` moves its elements as it grows.
    // Groups stay in the order in which their layers first appear.
    auto [it, added] = group_of.try_emplace(layer, groups.size());
    if (added) groups.push_back({layer, {}});
    groups[it->second].second.push_back(e);
  }
  std::unordered_map<std::string, std::size_t>().swap(group_of);

  MergedOutlines result;
  for (const auto& [layer, members] : groups) {
    const auto layer_index = static_cast<std::uint32_t>(result.layers.size());
    // Added before the layer is known to yield a line, so `layers` can name a layer that no line
    // refers to.
    result.layers.push_back(layer);
    std::vector<std::vector<Point>> segments;
    segments.reserve(members.size());
    for (const auto* e : members) {
      PartPath p = dxf::make_path(*e);
      if (p.size() == 0) continue;
      // outline_points_bound uses the same distance; the two must change together or its count no
      // longer bounds the points made here.
      auto verts = p.flattening(0.01);
      // merge_batches reads the first and last point of every segment, and a single point has
      // nothing to join.
      if (verts.size() < 2) continue;
      std::vector<Point> seg;
      seg.reserve(verts.size());
      // Ends are later matched by exact equality, so rounding is what lets nearly touching ends
      // meet: 10.00001 and 9.99998 both become 10. The z value is dropped.
      for (const auto& v : verts) seg.push_back({pyvalue::round_to(v.x, 4), pyvalue::round_to(v.y, 4)});
      segments.push_back(std::move(seg));
    }
    if (segments.empty()) continue;
    for (const auto& batch : merge_batches(segments)) {
      dxf::FlattenBudget::check_stop();
      std::vector<std::vector<Point>> lines;
      lines.reserve(batch.size());
      // Moving is possible because each index occurs in exactly one batch, so no segment is read
      // again after it was emptied.
      for (std::size_t i : batch) lines.push_back(std::move(segments[i]));  // each point held once
      std::vector<tvgeos::MergedLine> merged = tvgeos::line_merge(lines);
      std::vector<std::vector<Point>>().swap(lines);
      for (auto& m : merged) {
        if (m.geom_type != "LineString" && m.geom_type != "LinearRing") continue;
        m.coords.shrink_to_fit();
        result.lines.push_back({std::move(m.coords), layer_index, m.is_ring});
      }
    }
  }
  return result;
}

// An outline without points gives an empty path that still carries its layer.
PartPath outline_path(const Outline& o, const std::string& layer) {
  PartPath path;
  if (!o.pts.empty()) {
    path.move_to({o.pts[0].x, o.pts[0].y, 0});
    for (size_t i = 1; i < o.pts.size(); ++i) path.line_to({o.pts[i].x, o.pts[i].y, 0});
    if (o.ring) path.close();
  }
  path.layer = layer;
  return path;
}

// Decided by the end points and not by the `ring` flag, so a line string whose ends coincide
// counts as closed too. A single point does not.
bool outline_closed(const Outline& o) {
  // a ring ends where it starts, so its path's close() adds nothing
  return o.pts.size() >= 2 && dxf::Vec3{o.pts.front().x, o.pts.front().y, 0}.isclose({o.pts.back().x, o.pts.back().y, 0});
}

// Stands in when merging fails, and therefore reads no settings. Its choice differs from the
// merge: entities of every type are tried, curves stay curves, nothing is joined, and without
// `include_all` only the layer ENGRAVE is left out. An entity that fails is skipped alone.
std::vector<PartPath> fallback_paths(const dxf::Document& doc, bool include_all) {
  std::vector<PartPath> out;
  for (const dxf::Entity* e : doc.modelspace()) {
    std::string layer = entity_layer(*e);
    if (!include_all && layer_upper(layer) == "ENGRAVE") continue;
    try {
      PartPath p = dxf::make_path(*e);
      if (p.size() == 0) continue;
      p.layer = layer;
      out.push_back(std::move(p));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<PartPath> DXFProcessor::_extract_merged_paths(const dxf::Document& doc, const Json& settings,
                                                          bool include_all) {
  std::optional<MergedOutlines> merged;
  try {
    // The stop handler has to come before the general one, or a requested stop could be taken for
    // a failed merge and start the fallback work.
    merged = merged_outlines(doc, settings, include_all);
  } catch (const cancel::Stopped&) {
    throw;
  } catch (const std::exception&) {
    return fallback_paths(doc, include_all);
  }
  std::vector<PartPath> out;
  out.reserve(merged->lines.size());
  for (const auto& o : merged->lines) out.push_back(outline_path(o, merged->layers[o.layer]));
  return out;
}

// ------------------------------------------------------------------ sub-parts

std::optional<Extents> DXFProcessor::_path_bounds(const PartPath& p, double flatten_distance) {
  try {
    auto pts = p.flattening(flatten_distance);
    if (pts.empty()) return std::nullopt;
    // Seeded from the first point, since zeros would pull the origin in: x values from 5 to 8
    // would measure 8 wide instead of 3.
    Extents e{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
    for (const auto& v : pts) {
      e.min_x = std::min(e.min_x, v.x);
      e.min_y = std::min(e.min_y, v.y);
      e.max_x = std::max(e.max_x, v.x);
      e.max_y = std::max(e.max_y, v.y);
    }
    return e;
  } catch (const cancel::Stopped&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The largest width and height among the groups of `closed` (each group the union of its
// members' bounds) and the count of groups; `fallback` when none has a size. A grouping that
// fails for any reason but a stop leaves each outline a group of its own.
template <class Item, class GroupFn, class BoundsFn>
SubpartSize largest_group_size(const std::vector<const Item*>& closed, GroupFn group, BoundsFn bounds_of,
                               const SubpartSize& fallback) {
  std::vector<std::vector<std::size_t>> groups;
  if (!closed.empty()) {
    try {
      groups = group(closed);
    } catch (const cancel::Stopped&) {
      throw;
    } catch (const std::exception&) {
      groups.clear();
      // With each outline on its own, a hole is no longer joined to its part and adds to the
      // count.
      for (std::size_t i = 0; i < closed.size(); ++i) groups.push_back({i});
    }
  }
  if (groups.empty()) return fallback;
  double w = 0.0, h = 0.0;
  for (const auto& g : groups) {
    std::optional<Extents> u;
    for (std::size_t i : g) {
      const std::optional<Extents> b = bounds_of(*closed[i]);
      if (!b) continue;
      if (!u) {
        u = b;
      } else {
        u->min_x = std::min(u->min_x, b->min_x);
        u->min_y = std::min(u->min_y, b->min_y);
        u->max_x = std::max(u->max_x, b->max_x);
        u->max_y = std::max(u->max_y, b->max_y);
      }
    }
    // A group without bounds gives no size but still counts in the number of groups returned.
    if (!u) continue;
    // Width and height are maximised separately and may come from different groups: 100 by 20 and
    // 30 by 80 give 100 by 80, a box that holds either one.
    w = std::max(w, std::fabs(u->max_x - u->min_x));
    h = std::max(h, std::fabs(u->max_y - u->min_y));
  }
  // If either side is zero the whole fallback is returned, including its count of 1, and the
  // number of groups found is dropped.
  if (w <= 0 || h <= 0) return fallback;
  return {w, h, static_cast<int>(groups.size())};
}

SubpartSize size_of(const Extents& e) { return {std::fabs(e.max_x - e.min_x), std::fabs(e.max_y - e.min_y), 1}; }

}  // namespace

SubpartSize DXFProcessor::_largest_size_from_paths(const std::vector<PartPath>& paths, const Extents& fb) {
  if (paths.empty()) return size_of(fb);
  // These pointers refer into `paths`, which must stay unchanged until the grouping is done. Open
  // paths are left out, so they affect neither size nor count.
  std::vector<const PartPath*> closed;  // the paths themselves, never copies
  for (const auto& p : paths)
    if (p.is_closed()) closed.push_back(&p);
  return largest_group_size(
      closed, [](const auto& c) { return dxf::group_path_indices(c); },
      [](const PartPath& p) { return _path_bounds(p); }, size_of(fb));
}

// Gives the size straight from merged points, with no path built for each outline, by the same
// grouping and fallback rules as _largest_size_from_paths.
SubpartSize largest_size_from_outlines(const MergedOutlines& m, const Extents& fb) {
  if (m.lines.empty()) return size_of(fb);
  std::vector<const std::vector<Point>*> closed;
  for (const auto& o : m.lines)
    if (outline_closed(o)) closed.push_back(&o.pts);
  // the bounds of a path of lines are those of its points, whatever the flattening distance
  return largest_group_size(
      closed, [](const auto& c) { return dxf::group_polyline_indices(c); },
      [](const std::vector<Point>& pts) -> std::optional<Extents> {
        dxf::Box2 u;
        for (const Point& p : pts) u.extend(p.x, p.y);
        if (!u.has_data) return std::nullopt;
        return Extents{u.min_x, u.min_y, u.max_x, u.max_y};
      },
      size_of(fb));
}

// Counts outline entities on all layers, whatever their role, so the bound also covers a merge
// made with `include_all`.
std::size_t DXFProcessor::outline_points_bound(const dxf::Document& doc, const cancel::Token& stop) {
  std::size_t total = 0;
  cancel::Checker check(stop, 1024);
  for (const dxf::Entity* e : doc.modelspace()) {
    check.tick();
    if (!is_outline_type(e->dxftype())) continue;
    std::size_t n = 0;
    try {
      n = dxf::flattening_bound(*e, 0.01);
    } catch (const std::exception&) {
      // never flattened: the outline work leaves it out, or falls back to paths unflattened
    }
    // Stops at SIZE_MAX instead of wrapping round; a wrapped total would look small and pass a
    // limit it exceeds.
    total = n > SIZE_MAX - total ? SIZE_MAX : total + n;
  }
  return total;
}

SubpartSize DXFProcessor::get_largest_subpart_size_from_dxf(const dxf::Document& doc, const Json& settings) {
  Extents ext = get_extents(doc);
  // `include_all` is true, so engraved and other layers are measured too. Well-formed settings
  // then do not change the result; malformed ones can only switch it to the unmerged paths.
  return _largest_size_from_paths(_extract_merged_paths(doc, settings, true), ext);
}

// ------------------------------------------------------------------ path data text

std::string DXFProcessor::_path_to_svg_d(const PartPath* p) {
  // Null and empty paths both give empty text, not a lone "M".
  if (!p || p->size() == 0) return {};
  std::string out;
  out.reserve(24 * (p->segments().size() + 1));
  auto xy = [&out](const auto& v) {
    out += ' ';
    pyvalue::append_fixed(out, v.x, 4);
    out += ' ';
    pyvalue::append_fixed(out, v.y, 4);
  };
  // One M is written, so the text is a single subpath: M start, then one command per segment, then
  // Z if closed. Coordinates are written as they stand; y is not flipped here, although DXF has y
  // pointing up and SVG down.
  out += 'M';
  xy(p->start());
  for (const auto& s : p->segments()) {
    switch (s.kind) {
      case dxf::SegKind::Line:
        out += " L";
        xy(s.end);
        break;
      case dxf::SegKind::Curve3:
        out += " Q";
        xy(s.ctrl1);
        xy(s.end);
        break;
      case dxf::SegKind::Curve4:
        out += " C";
        xy(s.ctrl1);
        xy(s.ctrl2);
        xy(s.end);
        break;
    }
  }
  if (p->is_closed()) out += " Z";
  return out;
}

}  // namespace dxf_processor
