// Splitting a part file: reading its outlines, the bounding-box grouping and the new SVG
// part files (no HTTP types; the route is in routes_part_split.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>

#include "common/box_index.h"
#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/dxf/document.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_split/routes_part_split.h"

namespace views::NestApiView {

namespace fs = std::filesystem;

namespace part_split {

using dxf_processor::DXFProcessor;

namespace {

struct Boxed {
  std::size_t index;
  dxf::Box2 box;
  double area;
};

// Whole flattening budget of one split: the drawing's outlines, their bounds and the
// measuring and previews of the new files.
constexpr std::size_t kSplitFlattenPoints = 10'000'000;

// Engrave marks outside every outline named one by one in the reply; the rest are counted.
constexpr std::size_t kMaxNamedMarks = 20;

using dxf_processor::Extents;

std::string layer_of(const dxf::Path& p) { return p.layer && !p.layer->empty() ? *p.layer : std::string("0"); }

// "engrave mark on layer ENGRAVE at (x0, y0) to (x1, y1) mm", in the drawing's coordinates.
std::string mark_text(const dxf::Path& p, const Extents& b) {
  auto f = [](double v) { return pyvalue::format_fixed(v, 1); };
  return "engrave mark on layer " + layer_of(p) + " at (" + f(b.min_x) + ", " + f(b.min_y) + ") to (" + f(b.max_x) +
         ", " + f(b.max_y) + ") mm";
}

// Creates `dir/name` exclusively; -1 with errno EEXIST when the name is taken.
int create_new(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644); }

void write_all(int fd, const std::string& text, const fs::path& p) {
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + p.filename().string());
    at += n;
    left -= static_cast<size_t>(n);
  }
}

// A name "<base>_part_<n>_<hex6>.svg" that nothing in `dir` and no name of `taken` has.
std::string free_name(const fs::path& dir, const std::string& base, int number, const std::set<std::string>& taken) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string hex;
    for (char c : part_import::uuid4())
      if (c != '-') hex += c;
    const std::string name = base + "_part_" + std::to_string(number) + "_" + hex.substr(0, 6) + ".svg";
    struct stat st {};
    if (taken.count(name) || ::lstat((dir / name).c_str(), &st) == 0) continue;
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot create " + name);
    return name;
  }
  throw std::runtime_error("no free file name for " + base);
}

// Writes the new file `dir/name`, never over an existing one: false when the name was taken
// meanwhile.
bool write_new_file(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path p = dir / name;
  int fd = create_new(p);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "cannot create " + name);
  }
  try {
    write_all(fd, text, p);
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove(p, ec);
    throw;
  }
  if (::close(fd) != 0) {
    int err = errno;
    std::error_code ec;
    fs::remove(p, ec);
    throw std::system_error(err, std::generic_category(), "cannot write " + name);
  }
  return true;
}

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// What the journal holds at most: 5,000 names of a few hundred bytes each.
constexpr std::uint64_t kJournalCap = 16u << 20;

void save_journal(const fs::path& parts_dir, const Json& source_id, const std::vector<std::string>& names) {
  Json files = Json::array();
  for (const auto& n : names) files.push_back(n);
  project_store::save_json(split_journal_path(parts_dir), Json{{"source_id", source_id}, {"files", files}}, kJournalCap);
}

void remove_journal(const fs::path& parts_dir) {
  std::error_code ec;
  fs::remove(split_journal_path(parts_dir), ec);
}

}  // namespace

namespace {

struct Centre {
  double x, y;
};

bool centre_in(const dxf::Box2& b, const Centre& c) {
  return b.min_x <= c.x && c.x <= b.max_x && b.min_y <= c.y && c.y <= b.max_y;
}

// The box centres of all paths in a k-d tree that forgets paths once they are grouped:
// finds the centres inside a box in time for what it finds, not for all paths.
class CentreTree {
 public:
  explicit CentreTree(const std::vector<Centre>& c) : c_(c), leaf_of_(c.size()) {
    perm_.resize(c.size());
    std::iota(perm_.begin(), perm_.end(), 0u);
    if (c.empty()) return;
    nodes_.push_back({});
    struct Todo {
      uint32_t node, lo, hi, parent;
    };
    std::vector<Todo> todo{{0, 0, static_cast<uint32_t>(c.size()), kNone}};
    while (!todo.empty()) {
      Todo t = todo.back();
      todo.pop_back();
      Node& n = nodes_[t.node];
      n.lo = t.lo, n.hi = t.hi, n.parent = t.parent, n.alive = t.hi - t.lo;
      n.box = {INFINITY, INFINITY, -INFINITY, -INFINITY};
      for (uint32_t i = t.lo; i < t.hi; ++i) {
        const Centre& p = c_[perm_[i]];
        n.box = {std::min(n.box.x0, p.x), std::min(n.box.y0, p.y), std::max(n.box.x1, p.x), std::max(n.box.y1, p.y)};
      }
      if (t.hi - t.lo <= kLeaf) {
        for (uint32_t i = t.lo; i < t.hi; ++i) leaf_of_[perm_[i]] = t.node;
        continue;
      }
      const bool by_x = n.box.x1 - n.box.x0 >= n.box.y1 - n.box.y0;
      const uint32_t mid = t.lo + (t.hi - t.lo) / 2;
      std::nth_element(perm_.begin() + t.lo, perm_.begin() + mid, perm_.begin() + t.hi, [&](uint32_t a, uint32_t b) {
        return by_x ? c_[a].x < c_[b].x : c_[a].y < c_[b].y;
      });
      const uint32_t left = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back({});
      nodes_.push_back({});
      nodes_[t.node].left = left;
      todo.push_back({left, t.lo, mid, t.node});
      todo.push_back({left + 1, mid, t.hi, t.node});
    }
  }

  // A grouped path is never looked at again.
  void forget(uint32_t r) {
    for (uint32_t n = leaf_of_[r]; n != kNone; n = nodes_[n].parent) --nodes_[n].alive;
    gone_.resize(c_.size());
    gone_[r] = 1;
  }

  // f(r) for every path not forgotten whose centre lies in b (edges included).
  template <class F>
  void inside(const dxf::Box2& b, F&& f) const {
    if (nodes_.empty()) return;
    std::vector<uint32_t> todo{0};
    while (!todo.empty()) {
      const Node& n = nodes_[todo.back()];
      todo.pop_back();
      if (n.alive == 0 || n.box.x1 < b.min_x || n.box.x0 > b.max_x || n.box.y1 < b.min_y || n.box.y0 > b.max_y)
        continue;
      if (n.left == kNone) {
        for (uint32_t i = n.lo; i < n.hi; ++i) {
          uint32_t r = perm_[i];
          if ((gone_.empty() || !gone_[r]) && centre_in(b, c_[r])) f(r);
        }
        continue;
      }
      todo.push_back(n.left);
      todo.push_back(n.left + 1);
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kLeaf = 8;
  struct Node {
    BoxIndex::Box box;
    uint32_t lo = 0, hi = 0, left = kNone, parent = kNone, alive = 0;
  };
  const std::vector<Centre>& c_;
  std::vector<uint32_t> perm_;
  std::vector<uint32_t> leaf_of_;
  std::vector<Node> nodes_;
  std::vector<char> gone_;
};

}  // namespace

// The paths are ranked by area, ascending; a list holds ranks in that order. Lists are
// lazy: a path that moved to a nested list (or was grouped) stays in the old list's vector
// and is skipped there, so a split costs what it moves. Two shortcuts keep piles of equal
// or concentric outlines linear: a list whose centres all lie in the opener's box moves
// whole, and a short list is simply scanned.
std::vector<std::vector<std::size_t>> group_by_bbox(const std::vector<dxf::Path>& closed) {
  std::vector<Boxed> items;
  items.reserve(closed.size());
  for (std::size_t i = 0; i < closed.size(); ++i) {
    dxf::Box2 b = closed[i].bbox();
    double area = (b.max_x - b.min_x) * (b.max_y - b.min_y);
    if (!b.has_data || !std::isfinite(area) || !std::isfinite(b.min_x + b.max_x + b.min_y + b.max_y))
      throw ValueError("a path without a finite bounding box");
    items.push_back({i, b, area});
  }
  // Ascending, stable: the last entry is the largest, of equal areas the later path.
  std::stable_sort(items.begin(), items.end(), [](const Boxed& a, const Boxed& b) { return a.area < b.area; });
  const uint32_t n = static_cast<uint32_t>(items.size());
  std::vector<Centre> centre(n);
  for (uint32_t r = 0; r < n; ++r)
    centre[r] = {(items[r].box.min_x + items[r].box.max_x) * 0.5, (items[r].box.min_y + items[r].box.max_y) * 0.5};
  CentreTree tree(centre);

  constexpr uint32_t kGrouped = UINT32_MAX;
  std::vector<uint32_t> label(n, 0);  // the list a path is in
  struct List {
    uint32_t label;
    std::vector<uint32_t> ranks;
    BoxIndex::Box centres;  // holds the centres of its paths (maybe more)
  };
  uint32_t next_label = 1;
  auto box_of = [&](const std::vector<uint32_t>& ranks) {
    BoxIndex::Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (uint32_t r : ranks)
      b = {std::min(b.x0, centre[r].x), std::min(b.y0, centre[r].y), std::max(b.x1, centre[r].x),
           std::max(b.y1, centre[r].y)};
    return b;
  };
  auto take_largest = [&](List& l) -> std::optional<uint32_t> {
    while (!l.ranks.empty() && label[l.ranks.back()] != l.label) l.ranks.pop_back();
    if (l.ranks.empty()) return std::nullopt;
    uint32_t r = l.ranks.back();
    l.ranks.pop_back();
    label[r] = kGrouped;
    tree.forget(r);
    return r;
  };
  // Moves the paths of `l` whose centre lies in `box` into a new list, order kept.
  auto separate = [&](const dxf::Box2& box, List& l) {
    List nested{next_label++, {}, {}};
    const BoxIndex::Box& c = l.centres;
    if (box.min_x <= c.x0 && c.x1 <= box.max_x && box.min_y <= c.y0 && c.y1 <= box.max_y) {
      // Everything moves: the nested list takes over the vector and the label, the list
      // goes on empty under the new label.
      std::swap(nested.ranks, l.ranks);
      std::swap(nested.label, l.label);
      nested.centres = l.centres;
      return nested;
    }
    if (l.ranks.size() <= 64) {
      std::vector<uint32_t> rest;
      for (uint32_t r : l.ranks) {
        if (label[r] != l.label) continue;
        (centre_in(box, centre[r]) ? nested.ranks : rest).push_back(r);
      }
      for (uint32_t r : nested.ranks) label[r] = nested.label;
      l.ranks = std::move(rest);
      l.centres = box_of(l.ranks);
      nested.centres = box_of(nested.ranks);
      return nested;
    }
    tree.inside(box, [&](uint32_t r) {
      if (label[r] == l.label) nested.ranks.push_back(r);
    });
    std::sort(nested.ranks.begin(), nested.ranks.end());
    for (uint32_t r : nested.ranks) label[r] = nested.label;
    nested.centres = box_of(nested.ranks);
    return nested;
  };

  std::vector<std::vector<std::size_t>> groups;
  List outside{0, {}, {}};
  outside.ranks.resize(n);
  std::iota(outside.ranks.begin(), outside.ranks.end(), 0u);
  outside.centres = box_of(outside.ranks);
  while (auto outer = take_largest(outside)) {
    std::vector<std::size_t> group{items[*outer].index};
    // Each list on the stack is arranged as the top level is: its largest path opens, what
    // lies in its box follows it, then the rest of the list.
    std::vector<List> stack;
    stack.push_back(separate(items[*outer].box, outside));
    while (!stack.empty()) {
      List list = std::move(stack.back());
      stack.pop_back();
      auto opener = take_largest(list);
      if (!opener) continue;
      group.push_back(items[*opener].index);
      List nested = separate(items[*opener].box, list);
      stack.push_back(std::move(list));
      stack.push_back(std::move(nested));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

namespace {

double box_distance2(const dxf::Box2& b, double x, double y) {
  const double dx = std::max({b.min_x - x, 0.0, x - b.max_x});
  const double dy = std::max({b.min_y - y, 0.0, y - b.max_y});
  return dx * dx + dy * dy;
}

}  // namespace

std::vector<std::size_t> nearest_box(const std::vector<dxf::Box2>& boxes,
                                     const std::vector<std::pair<double, double>>& points) {
  struct Node {
    dxf::Box2 box;  // holds every box of the node
    uint32_t lo, hi, left = UINT32_MAX;
    std::size_t first = 0;  // the lowest box index in the node
  };
  constexpr uint32_t kLeaf = 8;
  if (boxes.empty()) return std::vector<std::size_t>(points.size(), SIZE_MAX);
  std::vector<uint32_t> perm(boxes.size());
  std::iota(perm.begin(), perm.end(), 0u);
  std::vector<Node> nodes{{{}, 0, static_cast<uint32_t>(boxes.size()), UINT32_MAX, 0}};
  for (std::vector<uint32_t> todo{0}; !todo.empty();) {
    const uint32_t at = todo.back();
    todo.pop_back();
    Node n = nodes[at];
    n.box = boxes[perm[n.lo]];
    n.first = perm[n.lo];
    for (uint32_t i = n.lo; i < n.hi; ++i) {
      const dxf::Box2& b = boxes[perm[i]];
      n.box = {std::min(n.box.min_x, b.min_x), std::min(n.box.min_y, b.min_y), std::max(n.box.max_x, b.max_x),
               std::max(n.box.max_y, b.max_y), true};
      n.first = std::min<std::size_t>(n.first, perm[i]);
    }
    if (n.hi - n.lo > kLeaf) {
      // split at the median centre along the wider side
      const bool by_x = n.box.max_x - n.box.min_x >= n.box.max_y - n.box.min_y;
      auto centre = [&](uint32_t i) {
        const dxf::Box2& b = boxes[i];
        return by_x ? b.min_x + b.max_x : b.min_y + b.max_y;
      };
      const uint32_t mid = n.lo + (n.hi - n.lo) / 2;
      std::nth_element(perm.begin() + n.lo, perm.begin() + mid, perm.begin() + n.hi,
                       [&](uint32_t a, uint32_t b) { return centre(a) < centre(b); });
      n.left = static_cast<uint32_t>(nodes.size());
      nodes.push_back({{}, n.lo, mid, UINT32_MAX, 0});
      nodes.push_back({{}, mid, n.hi, UINT32_MAX, 0});
      todo.push_back(n.left);
      todo.push_back(n.left + 1);
    }
    nodes[at] = n;
  }
  std::vector<std::size_t> out;
  out.reserve(points.size());
  std::vector<uint32_t> todo;
  for (const auto& [x, y] : points) {
    double best = INFINITY;
    std::size_t best_index = SIZE_MAX;
    // a node that cannot hold a nearer box, or an equally near one earlier in the list, is left
    auto worse = [&](double d, std::size_t first) { return d > best || (d == best && first >= best_index); };
    todo.assign(1, 0);
    while (!todo.empty()) {
      const Node& n = nodes[todo.back()];
      todo.pop_back();
      if (worse(box_distance2(n.box, x, y), n.first)) continue;
      if (n.left == UINT32_MAX) {
        for (uint32_t i = n.lo; i < n.hi; ++i) {
          const double d = box_distance2(boxes[perm[i]], x, y);
          if (!worse(d, perm[i])) best = d, best_index = perm[i];
        }
        continue;
      }
      // the nearer child is searched first; of two as near, the one with the earlier box
      const uint32_t a = n.left, b = n.left + 1;
      const bool a_first = std::pair(box_distance2(nodes[a].box, x, y), nodes[a].first) <=
                           std::pair(box_distance2(nodes[b].box, x, y), nodes[b].first);
      todo.push_back(a_first ? b : a);
      todo.push_back(a_first ? a : b);
    }
    out.push_back(best_index);
  }
  return out;
}

std::string split_svg_text(double width, double height, const std::vector<std::string>& path_data,
                           const std::vector<std::string>& engrave_data) {
  auto f = [](double v) { return pyvalue::format_fixed(v, 4); };
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + f(width) + "mm\" height=\"" + f(height) +
         "mm\" viewBox=\"0 0 " + f(width) + " " + f(height) + "\">\n";
  for (std::size_t i = 0; i < path_data.size(); ++i)
    out += "  <path d=\"" + path_data[i] + "\" class=\"" + (i == 0 ? "op-outer" : "op-hole") +
           "\" fill=\"none\" stroke=\"black\" stroke-width=\"0.2\"/>\n";
  // marked as the nesting input marks engraved paths, so every reader of the file engraves them
  for (const std::string& d : engrave_data)
    out += "  <path d=\"" + d +
           "\" class=\"engrave-layer\" data-layer=\"ENGRAVE\" fill=\"none\" stroke=\"black\" stroke-width=\"0.2\"/>\n";
  out += "</svg>";
  return out;
}

SplitOutcome split_source(const fs::path& source, const std::string& filename, const fs::path& parts_dir,
                          const Json& settings, std::uint64_t project_files, const Json& source_id) {
  dxf::FlattenBudget budget(kSplitFlattenPoints);
  SplitOutcome out;
  auto refuse = [&out](int status, std::string message) {
    out.status = status;
    out.error = std::move(message);
    return out;
  };
  const std::string last = fs::path(filename).filename().string();
  const bool is_dxf = part_import::extension_of(last) == ".dxf";
  const std::string base = part_import::stem_of(last);
  double unit_scale = 1.0;

  std::vector<dxf::Path> paths, engraved;
  try {
    if (is_dxf) {
      dxf::Document doc = dxf::Document::readfile(source.string());
      // What the nest cuts (closed outlines on cut layers, or on the drawing's only layer)
      // and what it engraves: every other line of the drawing.
      std::vector<dxf::Path> all = DXFProcessor::_extract_merged_paths(doc, settings, true);
      std::set<std::string> layers;
      for (const auto& p : all) layers.insert(pyvalue::upper(layer_of(p)));
      for (auto& p : all)
        (p.is_closed() && (layers.size() == 1 || DXFProcessor::_is_boundary_layer(layer_of(p), settings)) ? paths
                                                                                                            : engraved)
            .push_back(std::move(p));
      long long code = 0;
      if (auto v = doc.header_var("$INSUNITS"); v && !v->empty()) code = pyvalue::parse_int((*v)[0].value);
      unit_scale = part_import::insunits_to_mm(code);
    } else {
      // Every shape the nesting input reads, so each outline it would place is written; arcs
      // as cubics, which the file keeps as curves at whatever size its transforms give them.
      for (auto& shape : DXFProcessor::_read_svg_shapes(source.string(), dxf_processor::kMaxPartSegments,
                                                        dxf_processor::ArcForm::Cubics)) {
        if (shape.engrave) shape.path.layer = shape.layer;
        (shape.engrave ? engraved : paths).push_back(std::move(shape.path));
      }
    }
  } catch (const std::exception& e) {
    return refuse(400, std::string("Failed to parse source: ") + e.what());
  }

  std::vector<dxf::Path> closed;
  for (auto& p : paths)
    if (p.is_closed()) closed.push_back(std::move(p));
  paths.clear();
  if (closed.empty()) return refuse(400, "No closed subparts found in source file");
  // Parts whose size is not a finite number (or beyond any reader's limit) are never written.
  for (const auto* list : {&closed, &engraved})
    for (const auto& p : *list) {
      const dxf::Box2 b = p.bbox();
      for (double v : {b.min_x, b.min_y, b.max_x, b.max_y, b.max_x - b.min_x, b.max_y - b.min_y})
        if (!(std::fabs(v * unit_scale) <= 1e8)) return refuse(400, part_import::kNotFinite);
    }

  std::vector<std::vector<std::size_t>> groups;
  try {
    groups = group_by_bbox(closed);
  } catch (const std::exception&) {
    groups.clear();
    for (std::size_t i = 0; i < closed.size(); ++i) groups.push_back({i});
  }
  if (groups.empty()) return refuse(400, "No subparts could be grouped");

  const bool scaled = std::fabs(unit_scale - 1.0) > 1e-12;
  auto to_mm = [&](const dxf::Path& p) {
    return scaled ? p.transform(dxf::Matrix44::scale(unit_scale, unit_scale, 1)) : p;
  };
  // The groups that give a file, with their outlines in millimetres and their box.
  struct Written {
    int number;
    dxf::Box2 box;
    dxf::Matrix44 to_corner;
    std::vector<std::string> data, engrave_data;
  };
  std::vector<Written> written;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<dxf::Path> kept;
    dxf::Box2 box;
    for (std::size_t index : groups[g]) {
      dxf::Path p = to_mm(closed[index]);
      auto b = DXFProcessor::_path_bounds(p, 0.1);
      if (!b) continue;
      box.extend(b->min_x, b->min_y);
      box.extend(b->max_x, b->max_y);
      kept.push_back(std::move(p));
    }
    if (!box.has_data) continue;
    if (box.max_x - box.min_x <= 0 || box.max_y - box.min_y <= 0) continue;
    // DXF y grows upwards, SVG y downwards: a DXF group is flipped into its box.
    const dxf::Matrix44 to_corner =
        is_dxf ? dxf::Matrix44::scale(1, -1, 1) * dxf::Matrix44::translate(-box.min_x, box.max_y, 0)
               : dxf::Matrix44::translate(-box.min_x, -box.min_y, 0);
    std::vector<std::string> data;
    for (const auto& p : kept) {
      std::string d = DXFProcessor::_path_to_svg_d(p.transform(to_corner));
      if (!d.empty()) data.push_back(std::move(d));
    }
    if (data.empty()) continue;
    written.push_back({static_cast<int>(g) + 1, box, to_corner, std::move(data), {}});
  }

  // Each engraved shape goes with the first group whose box holds its centre, as a hole
  // goes with its outline, else with the nearest group; one that lies in no group's box is
  // engraved beside that part wherever it is placed, so the reply names it.
  if (!written.empty() && !engraved.empty()) {
    std::vector<dxf::Box2> boxes;
    for (const auto& w : written) boxes.push_back(w.box);
    std::vector<dxf::Path> kept;
    std::vector<Extents> bounds;
    std::vector<std::pair<double, double>> centres;
    for (const auto& e : engraved) {
      dxf::Path p = to_mm(e);
      auto b = DXFProcessor::_path_bounds(p, 0.1);
      if (!b) continue;
      centres.emplace_back((b->min_x + b->max_x) * 0.5, (b->min_y + b->max_y) * 0.5);
      bounds.push_back(*b);
      kept.push_back(std::move(p));
    }
    const std::vector<std::size_t> owner = nearest_box(boxes, centres);
    std::size_t outside = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      Written& w = written[owner[i]];
      if (!centre_in(w.box, {centres[i].first, centres[i].second}) && ++outside <= kMaxNamedMarks)
        out.outside.push_back(mark_text(kept[i], bounds[i]) + " lies in no outline: kept with part " +
                              std::to_string(w.number));
      std::string d = DXFProcessor::_path_to_svg_d(kept[i].transform(w.to_corner));
      if (!d.empty()) w.engrave_data.push_back(std::move(d));
    }
    if (outside > kMaxNamedMarks)
      out.outside.push_back("and " + std::to_string(outside - kMaxNamedMarks) + " more engrave marks in no outline");
  }

  // Refused whole before a file is written: every part is a file, a record and a preview.
  const std::string count = std::to_string(written.size());
  if (written.size() > kMaxSplitParts)
    return refuse(413, "The drawing splits into " + count + " parts, more than the " + std::to_string(kMaxSplitParts) +
                           " one split makes.");
  if (project_files > project_store::kMaxProjectFiles || written.size() > project_store::kMaxProjectFiles - project_files)
    return refuse(413, "The drawing splits into " + count + " parts, more than the project has room for: it holds " +
                           std::to_string(project_files) + " files, and a project file holds at most " +
                           std::to_string(project_store::kMaxProjectFiles) + ".");

  // A split that fails leaves the parts folder as it was. The journal names every file
  // before it is made, so what a kill leaves is known at start-up.
  auto remove_written = [&] {
    std::error_code ec;
    for (const SplitFile& f : out.files) fs::remove(parts_dir / f.filename, ec);
    out.files.clear();
    remove_journal(parts_dir);
  };
  std::vector<std::string> names;
  std::set<std::string> picked;
  try {
    for (const Written& w : written) {
      names.push_back(free_name(parts_dir, base, w.number, picked));
      picked.insert(names.back());
    }
    save_journal(parts_dir, source_id, names);
  } catch (const std::exception& e) {
    remove_journal(parts_dir);
    return refuse(500, std::string("Failed to write split SVG: ") + e.what());
  }
  split_step("journal-written");
  try {
    for (std::size_t i = 0; i < written.size(); ++i) {
      const Written& w = written[i];
      SplitFile file;
      file.number = w.number;
      file.width = w.box.max_x - w.box.min_x;
      file.height = w.box.max_y - w.box.min_y;
      try {
        const std::string text = split_svg_text(file.width, file.height, w.data, w.engrave_data);
        // A name taken since it was picked (not by this process: the part-files lock is
        // held) gets another, journaled before it is made.
        while (!write_new_file(parts_dir, names[i], text)) {
          names[i] = free_name(parts_dir, base, w.number, picked);
          picked.insert(names[i]);
          save_journal(parts_dir, source_id, names);
        }
        file.filename = names[i];
      } catch (const std::exception& e) {
        remove_written();
        return refuse(500, std::string("Failed to write split SVG: ") + e.what());
      }
      out.files.push_back(std::move(file));
      split_step("file-written");
      SplitFile& made = out.files.back();
      const std::string path = (parts_dir / made.filename).string();
      auto fit = DXFProcessor::get_largest_subpart_size_from_svg(path);
      made.fit_width = fit.largest_width == 0 ? made.width : fit.largest_width;
      made.fit_height = fit.largest_height == 0 ? made.height : fit.largest_height;
      made.svg_preview = DXFProcessor::generate_preview_svg_from_svg(path);
    }
  } catch (...) {
    remove_written();
    throw;
  }
  return out;
}

fs::path split_journal_path(const fs::path& parts_dir) { return parts_dir.parent_path() / "part_split.json"; }

void set_split_step_hook_for_tests(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

void split_step(std::string_view name) {
  if (step_hook()) step_hook()(name);
}

void finish_split(const fs::path& parts_dir) {
  split_step("maps-saved");
  remove_journal(parts_dir);
}

namespace {

bool has_part(const Json& parts, const Json& id) {
  if (!parts.is_array()) return false;
  for (const Json& r : parts)
    if (r.is_object() && r.contains("id") && r["id"] == id) return true;
  return false;
}

}  // namespace

std::string recover_interrupted_split() {
  // Nothing is created here: start-up may find no storage folder at all.
  const fs::path parts_dir = project_store::get_storage_path() / "active" / "parts";
  const fs::path path = split_journal_path(parts_dir);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return "";
  if (st.type() != fs::file_type::regular) return "left: the split journal is not a file";
  const Json journal = project_store::load_json(path, Json(nullptr), kJournalCap);
  const Json source_id = journal.is_object() ? journal.value("source_id", Json(nullptr)) : Json(nullptr);
  std::vector<std::string> listed;
  if (journal.is_object() && journal.contains("files") && journal["files"].is_array())
    for (const Json& n : journal["files"])
      if (n.is_string() && part_import::usable_file_name(n.get<std::string>())) listed.push_back(n.get<std::string>());
  Json parts;
  std::vector<Json> maps;
  try {
    parts = part_persistence::load_parts();
    maps = {part_persistence::load_raster_map(), part_persistence::load_vector_map(),
            part_persistence::load_text_map()};
  } catch (const std::exception& e) {
    // Which files are named cannot be told: none is removed.
    return std::string("left: ") + e.what();
  }
  const std::set<std::string> named = part_import::names_in_use(parts, maps);
  bool saved = false;
  for (const auto& n : listed) saved = saved || named.count(n) > 0;
  for (const auto& n : listed)
    if (!named.count(n)) part_import::remove_regular(parts_dir, n);
  // The list was saved: the source's designs leave with it, as the route would have done.
  if (saved && source_id.is_string() && !has_part(parts, source_id)) {
    const std::string id = source_id.get<std::string>();
    void (*const save[3])(const part_persistence::Dir&, const Json&) = {
        part_persistence::save_raster_map, part_persistence::save_vector_map, part_persistence::save_text_map};
    for (int i = 0; i < 3; ++i)
      if (maps[i].is_object() && maps[i].contains(id)) {
        maps[i].erase(id);
        save[i](std::nullopt, maps[i]);
      }
  }
  remove_journal(parts_dir);
  return saved ? "finished" : "undone";
}

}  // namespace part_split

}  // namespace views::NestApiView
