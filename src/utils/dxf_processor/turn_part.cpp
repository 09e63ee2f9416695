// Quarter turns and mirrors of stored part files, in place or into another file: DXF
// drawings entity by entity, SVG files by wrapping the root's content in one transformed group.
#include <cmath>

#include "common/errors.h"
#include "common/pyvalue.h"
#include "common/regex.h"
#include "platform/dxf/transform.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/part_text.h"

namespace dxf_processor {

namespace {

// Transforms every model space entity that can be; the drawing is saved only when at least
// one was, so a drawing of nothing but refused kinds is reported unchanged.
bool transform_dxf(const std::string& out_path, dxf::Document& doc, const Matrix44& m) {
  size_t done = 0;
  for (dxf::Entity* e : doc.modelspace()) {
    try {
      dxf::transform_entity(*e, m);
      ++done;
    } catch (const dxf::DXFTypeError&) {
      // kept where it was
    }
  }
  if (done == 0) return false;
  replace_part_file(out_path, doc.to_text());
  return true;
}

struct SvgRoot {
  std::string text;
  double min_x, min_y, w, h;
  size_t tag_end;      // the ">" that ends the root start tag
  size_t content_end;  // the last "</svg>"
  long vb_start, vb_end;  // the whole viewBox attribute inside the root tag
};

// The root start tag and its viewBox; nullopt when the file cannot be turned (no root
// viewBox, fewer than four numbers, a root that closes itself, no "</svg>" after it).
std::optional<SvgRoot> read_svg_root(const std::string& path) {
  static const re::Regex root_re(R"(<svg\b[^>]*>)", re::IGNORECASE);
  static const re::Regex vb_re(R"((?<![\w.:-])viewBox=["']([^"']+)["'])", re::IGNORECASE);
  SvgRoot r;
  r.text = read_part_text(path, true);
  auto root = root_re.search(r.text);
  if (!root) return std::nullopt;
  const std::string tag = root->group();
  auto vb = vb_re.search(tag);
  if (!vb) return std::nullopt;
  std::string value = vb->group(1);
  for (char& c : value)
    if (c == ',') c = ' ';
  std::vector<double> nums;
  for (const auto& piece : pyvalue::split_whitespace(value)) nums.push_back(pyvalue::parse_float(piece));
  if (nums.size() < 4) return std::nullopt;
  if (nums.size() > 4) throw ValueError("too many values to unpack (expected 4)");
  r.min_x = nums[0], r.min_y = nums[1], r.w = nums[2], r.h = nums[3];
  r.tag_end = static_cast<size_t>(root->end()) - 1;
  if (tag.size() >= 2 && tag[tag.size() - 2] == '/') return std::nullopt;
  size_t last = r.text.rfind("</svg>");
  if (last == std::string::npos || last <= r.tag_end) return std::nullopt;
  r.content_end = last;
  r.vb_start = root->start() + vb->start();
  r.vb_end = root->start() + vb->end();
  return r;
}

bool write_wrapped(const std::string& out_path, const SvgRoot& r, std::string head, const std::string& group_open) {
  std::string out = std::move(head);
  out += group_open;
  out.append(r.text, r.tag_end + 1, r.content_end - r.tag_end - 1);
  out += "</g></svg>";
  replace_part_file(out_path, out);
  return true;
}

std::string n(double v) { return pyvalue::repr_float(v); }

}  // namespace

bool DXFProcessor::rotate_svg_90_cw(const std::string& file_path, const std::string& out_path) {
  const std::string& out = out_path.empty() ? file_path : out_path;
  if (lower_extension(file_path) == ".dxf") {
    dxf::Document doc = dxf::Document::readfile(file_path);
    return transform_dxf(out, doc, Matrix44::z_rotate(-M_PI / 2));
  }
  auto r = read_svg_root(file_path);
  if (!r) return false;
  std::string head = r->text.substr(0, r->tag_end + 1);
  // the origin stays, width and height change places; written as viewBox in double quotes
  // whatever case and quotes it had
  head.replace(static_cast<size_t>(r->vb_start), static_cast<size_t>(r->vb_end - r->vb_start),
               "viewBox=\"" + n(r->min_x) + " " + n(r->min_y) + " " + n(r->h) + " " + n(r->w) + "\"");
  return write_wrapped(out, *r, std::move(head),
                       "<g transform=\"translate(" + n(r->h) + " " + n(0.0) + ") rotate(90 " + n(r->min_x) + " " +
                           n(r->min_y) + ")\">");
}

bool DXFProcessor::mirror_svg_horizontal(const std::string& file_path, const std::string& out_path) {
  const std::string& out = out_path.empty() ? file_path : out_path;
  if (lower_extension(file_path) == ".dxf") {
    dxf::Document doc = dxf::Document::readfile(file_path);
    dxf::Box2 box;
    for (const dxf::Entity* e : doc.modelspace()) box.extend(dxf::entity_bbox(*e));
    if (!box.has_data) return false;
    double cx = (box.min_x + box.max_x) * 0.5;
    Matrix44 m = Matrix44::translate(-cx, 0, 0) * Matrix44::scale(-1.0, 1.0, 1.0) * Matrix44::translate(cx, 0, 0);
    return transform_dxf(out, doc, m);
  }
  auto r = read_svg_root(file_path);
  if (!r) return false;
  double cx = r->min_x + r->w * 0.5;
  return write_wrapped(out, *r, r->text.substr(0, r->tag_end + 1),
                       "<g transform=\"translate(" + n(2.0 * cx) + " 0) scale(-1 1)\">");
}

}  // namespace dxf_processor
