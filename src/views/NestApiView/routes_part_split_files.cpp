// Splitting a part file: reading its outlines, the bounding-box grouping and the new SVG
// part files (no HTTP types; the route is in routes_part_split.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "platform/dxf/document.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "views/NestApiView/part_import.h"
#include "views/NestApiView/routes_part_split.h"

namespace views::NestApiView {

namespace fs = std::filesystem;

namespace part_split {

using dxf_processor::DXFProcessor;

namespace {

// Index is the path's position in the caller's list, which lets the boxes be sorted and moved
// about while the groups still name the original paths.
struct Boxed {
  std::size_t index;
  dxf::Box2 box;
  double area;
};

// Splits `from` (kept in its order) into the paths whose box centre lies in `box` and the rest.
void separate(const dxf::Box2& box, std::vector<Boxed>& from, std::vector<Boxed>& inside) {
  std::vector<Boxed> rest;
  for (auto& c : from) {
    double cx = (c.box.min_x + c.box.max_x) * 0.5, cy = (c.box.min_y + c.box.max_y) * 0.5;
    // Only the centre has to lie inside, edges included: against a box from 0 to 10, a path from 8
    // to 11 has its centre at 9.5 and counts as inside although it sticks out.
    bool in = box.min_x <= cx && cx <= box.max_x && box.min_y <= cy && cy <= box.max_y;
    (in ? inside : rest).push_back(c);
  }
  from = std::move(rest);
}

// Whole flattening budget of one split: the drawing's outlines, their bounds and the
// measuring and previews of the new files.
constexpr std::size_t kSplitFlattenPoints = 10'000'000;

// Creates `dir/name` exclusively; -1 with errno EEXIST when the name is taken.
int create_new(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644); }

// One write may take only part of the text, so the loop goes on from where it stopped. An
// interrupted call is repeated; a call that writes nothing is an error, reported as EIO if errno
// is unset.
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

// Writes a new file "<base>_part_<n>_<hex6>.svg"; a taken name draws new digits, so no
// other part's file is ever replaced. Returns the name.
std::string write_new_file(const fs::path& dir, const std::string& base, int number, const std::string& text) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string hex;
    for (char c : part_import::uuid4())
      if (c != '-') hex += c;
    const std::string name = base + "_part_" + std::to_string(number) + "_" + hex.substr(0, 6) + ".svg";
    const fs::path p = dir / name;
    int fd = create_new(p);
    if (fd < 0) {
      // Only a taken name is worth another try; other errors, such as a missing folder, would come
      // back each time.
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), "cannot create " + name);
    }
    try {
      write_all(fd, text, p);
    } catch (...) {
      ::close(fd);
      // The error_code form of remove does not throw, so the first failure is the one reported,
      // and no half-written part stays behind if the removal succeeds.
      std::error_code ec;
      fs::remove(p, ec);
      throw;
    }
    // Closing can report a write error that came late, so the file counts as written only after
    // this succeeds.
    if (::close(fd) != 0) {
      // Saved at once because remove may change errno.
      int err = errno;
      std::error_code ec;
      fs::remove(p, ec);
      throw std::system_error(err, std::generic_category(), "cannot write " + name);
    }
    return name;
  }
  throw std::runtime_error("no free file name for " + base);
}

}  // namespace

// Each group lists an outer path first, then everything whose centre lies in its box, at any
// depth. Take path 0 spanning 0 to 100 both ways, path 1 at 20 to 40, path 2 at 200 to 250 and
// path 3 at 25 to 30. Sorted by area they are 3, 1, 2, 0; path 0 takes 3 and 1, path 2 stays
// outside, and the result is {0, 1, 3} and {2}.
std::vector<std::vector<std::size_t>> group_by_bbox(const std::vector<dxf::Path>& closed) {
  std::vector<Boxed> items;
  items.reserve(closed.size());
  for (std::size_t i = 0; i < closed.size(); ++i) {
    dxf::Box2 b = closed[i].bbox();
    double area = (b.max_x - b.min_x) * (b.max_y - b.min_y);
    // A NaN area would break the ordering the sort relies on, so such a path fails the grouping as
    // a whole, and split_source then falls back to single paths.
    if (!b.has_data || !std::isfinite(area) || !std::isfinite(b.min_x + b.max_x + b.min_y + b.max_y))
      throw ValueError("a path without a finite bounding box");
    items.push_back({i, b, area});
  }
  // Ascending, stable: the last entry is the largest, of equal areas the later path.
  std::stable_sort(items.begin(), items.end(), [](const Boxed& a, const Boxed& b) { return a.area < b.area; });

  std::vector<std::vector<std::size_t>> groups;
  std::vector<Boxed> outside = std::move(items);
  while (!outside.empty()) {
    Boxed outer = outside.back();
    outside.pop_back();
    std::vector<Boxed> taken;
    separate(outer.box, outside, taken);
    std::vector<std::size_t> group{outer.index};
    // Each list on the stack is arranged as the top level is: its largest path opens, what
    // lies in its box follows it, then the rest of the list.
    std::vector<std::vector<Boxed>> stack;
    stack.push_back(std::move(taken));
    while (!stack.empty()) {
      std::vector<Boxed> list = std::move(stack.back());
      stack.pop_back();
      if (list.empty()) continue;
      Boxed opener = list.back();
      list.pop_back();
      group.push_back(opener.index);
      std::vector<Boxed> nested;
      separate(opener.box, list, nested);
      // The rest goes on first so that the nested paths are popped before it. Each round takes one
      // path out for good, so the loop ends.
      stack.push_back(std::move(list));
      stack.push_back(std::move(nested));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// The first entry is marked as the outline and the others as holes, so path_data must come outer
// path first. Size and viewBox use the same numbers, which makes one drawing unit one millimetre.
std::string split_svg_text(double width, double height, const std::vector<std::string>& path_data) {
  auto f = [](double v) { return pyvalue::format_fixed(v, 4); };
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + f(width) + "mm\" height=\"" + f(height) +
         "mm\" viewBox=\"0 0 " + f(width) + " " + f(height) + "\">\n";
  for (std::size_t i = 0; i < path_data.size(); ++i)
    out += "  <path d=\"" + path_data[i] + "\" class=\"" + (i == 0 ? "op-outer" : "op-hole") +
           "\" fill=\"none\" stroke=\"black\" stroke-width=\"0.2\"/>\n";
  out += "</svg>";
  return out;
}

// Errors in reading, or in creating and writing files, come back as a status and message in the
// outcome.
SplitOutcome split_source(const fs::path& source, const std::string& filename, const fs::path& parts_dir,
                          const Json& settings) {
  dxf::FlattenBudget budget(kSplitFlattenPoints);
  SplitOutcome out;
  auto refuse = [&out](int status, std::string message) {
    out.status = status;
    out.error = std::move(message);
    return out;
  };
  // Only the last component is used, so a name with folders in it still writes straight into
  // parts_dir.
  const std::string last = fs::path(filename).filename().string();
  const bool is_dxf = part_import::extension_of(last) == ".dxf";
  const std::string base = part_import::stem_of(last);
  double unit_scale = 1.0;

  std::vector<dxf::Path> paths;
  try {
    if (is_dxf) {
      dxf::Document doc = dxf::Document::readfile(source.string());
      paths = DXFProcessor::_extract_merged_paths(doc, settings);
      // A drawing without $INSUNITS is treated as code 0. For SVG sources unit_scale stays 1.
      long long code = 0;
      if (auto v = doc.header_var("$INSUNITS"); v && !v->empty()) code = pyvalue::parse_int((*v)[0].value);
      unit_scale = part_import::insunits_to_mm(code);
    } else {
      paths = DXFProcessor::_extract_paths_from_svg_file(source.string());
    }
  } catch (const std::exception& e) {
    return refuse(400, std::string("Failed to parse source: ") + e.what());
  }

  std::vector<dxf::Path> closed;
  for (auto& p : paths)
    if (p.is_closed()) closed.push_back(std::move(p));
  paths.clear();
  if (closed.empty()) return refuse(400, "No closed subparts found in source file");

  std::vector<std::vector<std::size_t>> groups;
  try {
    groups = group_by_bbox(closed);
  } catch (const std::exception&) {
    groups.clear();
    // Without usable boxes each closed path becomes a part of its own, holes included.
    for (std::size_t i = 0; i < closed.size(); ++i) groups.push_back({i});
  }
  if (groups.empty()) return refuse(400, "No subparts could be grouped");

  const bool scaled = std::fabs(unit_scale - 1.0) > 1e-12;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Numbers follow the group's position, so a skipped group leaves a gap: with the second of
    // three skipped, the files are numbered 1 and 3.
    const int number = static_cast<int>(g) + 1;
    std::vector<dxf::Path> kept;
    std::optional<dxf_processor::Extents> box;
    for (std::size_t index : groups[g]) {
      // Scaling comes before measuring, so box, width and height are already in millimetres: at a
      // scale of 25.4, a DXF path 2 wide measures 50.8.
      dxf::Path p = scaled ? closed[index].transform(dxf::Matrix44::scale(unit_scale, unit_scale, 1)) : closed[index];
      auto b = DXFProcessor::_path_bounds(p, 0.1);
      if (!b) continue;
      if (!box) {
        box = b;
      } else {
        box->min_x = std::min(box->min_x, b->min_x);
        box->min_y = std::min(box->min_y, b->min_y);
        box->max_x = std::max(box->max_x, b->max_x);
        box->max_y = std::max(box->max_y, b->max_y);
      }
      kept.push_back(std::move(p));
    }
    if (!box) continue;
    const double width = std::max(0.0, box->max_x - box->min_x), height = std::max(0.0, box->max_y - box->min_y);
    // A group with no extent in one direction would give an SVG with an empty viewBox, so no file
    // is made for it.
    if (width == 0 || height == 0) continue;
    // DXF y grows upwards, SVG y downwards: a DXF group is flipped into its box.
    const dxf::Matrix44 to_corner =
        is_dxf ? dxf::Matrix44::scale(1, -1, 1) * dxf::Matrix44::translate(-box->min_x, box->max_y, 0)
               : dxf::Matrix44::translate(-box->min_x, -box->min_y, 0);
    std::vector<std::string> data;
    for (const auto& p : kept) {
      // For a DXF box from y 10 to 30, the top at 30 becomes -30 + 30 = 0 and the bottom at 10
      // becomes 20, so the drawing starts at the origin and stands upright.
      std::string d = DXFProcessor::_path_to_svg_d(p.transform(to_corner));
      if (!d.empty()) data.push_back(std::move(d));
    }
    if (data.empty()) continue;

    SplitFile file;
    file.number = number;
    file.width = width;
    file.height = height;
    try {
      file.filename = write_new_file(parts_dir, base, number, split_svg_text(width, height, data));
    } catch (const std::exception& e) {
      // Files of earlier groups stay on disk and remain listed in the returned outcome.
      return refuse(500, std::string("Failed to write split SVG: ") + e.what());
    }
    const std::string written = (parts_dir / file.filename).string();
    auto fit = DXFProcessor::get_largest_subpart_size_from_svg(written);
    // The fit size is measured from the file just written; a zero measurement falls back to the
    // group's box.
    file.fit_width = fit.largest_width == 0 ? width : fit.largest_width;
    file.fit_height = fit.largest_height == 0 ? height : fit.largest_height;
    file.svg_preview = DXFProcessor::generate_preview_svg_from_svg(written);
    out.files.push_back(std::move(file));
  }
  // The list of files can be empty without an error, when each group was skipped.
  return out;
}

}  // namespace part_split

}  // namespace views::NestApiView
