// Bitmaps as parts: tracing into an SVG part file and the pixel bounds of the drawn content.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common/regex.h"
#include "common/pyvalue.h"
#include "platform/image/budget.h"
#include "platform/image/rgba.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "utils/dxf_processor/part_text.h"
#include "utils/project_store/project_store.h"

namespace dxf_processor {

namespace {

constexpr uint8_t kWhite = 0, kBlack = 1, kSentinel = 2;
constexpr double kContourRatioThreshold = 2.0;

// Every pixel of the seed's value connected to it through side neighbours takes `to`.
void flood_fill(trace::Bitmap& bm, int sx, int sy, uint8_t to) {
  const uint8_t from = bm.at(sx, sy);
  if (from == to) return;
  const int w = bm.width, h = bm.height;
  // 32-bit indices: decoded pictures stay far below 2^32 pixels, and the stack can hold most
  // of an open white area.
  if (size_t(w) * size_t(h) > UINT32_MAX) throw ValueError("bitmap too large to fill");
  std::vector<uint32_t> stack{uint32_t(size_t(sy) * size_t(w) + size_t(sx))};
  bm.ink[stack.back()] = to;
  while (!stack.empty()) {
    size_t i = stack.back();
    stack.pop_back();
    int x = static_cast<int>(i % size_t(w)), y = static_cast<int>(i / size_t(w));
    auto visit = [&](size_t j) {
      if (bm.ink[j] != from) return;
      bm.ink[j] = to;
      stack.push_back(uint32_t(j));
    };
    if (x > 0) visit(i - 1);
    if (x + 1 < w) visit(i + 1);
    if (y > 0) visit(i - size_t(w));
    if (y + 1 < h) visit(i + size_t(w));
  }
}

const char* const kOuterDq =
    R"(class="op-outer op-preview-outer" fill="#60a5fa" style="fill:#60a5fa !important; fill-opacity: 0.08 !important;")";
const char* const kOuterSq =
    R"(class='op-outer op-preview-outer' fill='#60a5fa' style='fill:#60a5fa !important; fill-opacity: 0.08 !important;')";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  std::string out;
  size_t last = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) {
    out.append(s, last, p - last);
    out.append(with);
    last = p + what.size();
  }
  if (last == 0) return;
  out.append(s, last);
  s = std::move(out);
}

std::string restyle(std::string doc) {
  replace_all(doc, R"(fill="#000000")", kOuterDq);
  replace_all(doc, R"(fill='#000000')", kOuterSq);
  replace_all(doc, R"(fill="black")", kOuterDq);
  replace_all(doc, R"(fill='black')", kOuterSq);
  replace_all(doc, R"(style="fill:#000000")", kOuterDq);
  replace_all(doc, R"(style="fill:black")", kOuterDq);
  // The root scales to its container, with a viewBox in image pixels.
  static const re::Regex root_re(R"(<svg\b[^>]*>)", re::IGNORECASE);
  static const re::Regex w_re(R"((?<![\w.:-])width=["']([^"']+)["'])", re::IGNORECASE);
  static const re::Regex h_re(R"((?<![\w.:-])height=["']([^"']+)["'])", re::IGNORECASE);
  auto root = root_re.search(doc);
  if (!root || doc.find("viewBox") != std::string::npos) return doc;
  const std::string tag = root->group();
  auto wm = w_re.search(tag);
  auto hm = h_re.search(tag);
  if (!wm || !hm) return doc;
  std::string new_tag = tag;
  const std::string width = pyvalue::strip(wm->group(1)), height = pyvalue::strip(hm->group(1));
  std::string w_attr = "width=\"100%\"";
  std::string h_attr = "height=\"100%\" viewBox=\"0 0 " + width + " " + height + "\"";
  // the later attribute first, so the earlier one's offsets stay valid
  bool w_first = wm->start() < hm->start();
  const auto& later = w_first ? *hm : *wm;
  const auto& earlier = w_first ? *wm : *hm;
  new_tag.replace(size_t(later.start()), size_t(later.end() - later.start()), w_first ? h_attr : w_attr);
  new_tag.replace(size_t(earlier.start()), size_t(earlier.end() - earlier.start()), w_first ? w_attr : h_attr);
  doc.replace(size_t(root->start()), tag.size(), new_tag);
  return doc;
}

// Picture memory of a bitmap part: the decoder's picture and the RGBA copy while decoding;
// then the ink and the filled ink with potrace's paths, which take about 130 bytes an
// outline edge, and up to three traced documents.
constexpr int64_t kDecodeBytesPerPixel = 8;
constexpr int64_t kTraceBytesPerEdge = 130;
constexpr int64_t kTraceDocumentsBytes = 3 * int64_t(trace::kMaxDocumentBytes);

image::Rgba decode_bytes(const std::string& bytes, image::Lease& lease) {
  lease = image::reserve_for(bytes, kDecodeBytesPerPixel, "bitmap");
  return image::decode_rgba(bytes);
}

}  // namespace

bool DXFProcessor::_fill_enclosed_holes(trace::Bitmap& bm) {
  const int w = bm.width, h = bm.height;
  if (w <= 0 || h <= 0) return false;
  for (auto& v : bm.ink) v = v ? kBlack : kWhite;
  const std::pair<int, int> corners[] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
  for (auto [x, y] : corners)
    if (bm.at(x, y) == kWhite) flood_fill(bm, x, y, kSentinel);
  size_t enclosed = 0, black = 0;
  for (uint8_t v : bm.ink) {
    enclosed += v == kWhite;
    black += v == kBlack;
  }
  bool apply = enclosed > 0 && (black == 0 ? 0.0 : double(enclosed) / double(black)) >= kContourRatioThreshold;
  for (auto& v : bm.ink) {
    if (v == kSentinel) v = kWhite;
    else if (v == kWhite && apply) v = kBlack;
  }
  return apply;
}

size_t DXFProcessor::_count_pts(std::string_view s) {
  // Matches of [-+]?(?:\d*\.\d+|\d+), scanned by hand: a traced document holds millions.
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  size_t count = 0, i = 0;
  while (i < s.size()) {
    size_t j = (s[i] == '+' || s[i] == '-') ? i + 1 : i;
    size_t k = j;
    while (digit(k)) ++k;
    size_t end = 0;
    if (k < s.size() && s[k] == '.' && digit(k + 1)) {
      end = k + 1;
      while (digit(end)) ++end;
    } else if (k > j) {
      end = k;
    }
    if (end) {
      ++count;
      i = end;
    } else {
      ++i;
    }
  }
  return count;
}

std::string DXFProcessor::convert_bitmap_to_svg(const std::string& image_path, const std::string& output_svg_path,
                                                const std::string& colormode, const cancel::Token& stop) {
  // Everything happens in memory: no intermediate file can collide with another call's or be
  // left behind.
  stop.throw_if_stopped();
  image::Lease lease;
  image::Rgba img = decode_bytes(read_part_bytes(image_path), lease);
  stop.throw_if_stopped();
  trace::Bitmap ink = trace::threshold_rgba(img.width, img.height, img.px);
  img = {};
  trace::Bitmap filled = ink;
  bool applied = false;
  try {
    applied = _fill_enclosed_holes(filled);
  } catch (const std::exception&) {
    applied = false;
  }
  const trace::Bitmap& source = applied ? filled : ink;
  // Too detailed a drawing is refused here, before potrace builds a single path.
  const size_t edges = trace::check_outline_edges(source);
  const int64_t pixels = int64_t(ink.width) * ink.height;
  image::Budget::process().resize(lease, 2 * pixels + int64_t(edges) * kTraceBytesPerEdge + kTraceDocumentsBytes,
                                  "bitmap");
  stop.throw_if_stopped();

  trace::Settings settings;
  settings.colormode = colormode;
  settings.mode = "spline";
  std::string doc = trace::trace_bitmap(source, settings);
  stop.throw_if_stopped();
  settings.mode = "polygon";
  try {
    std::string polygon = trace::trace_bitmap(source, settings);
    if (static_cast<double>(_count_pts(polygon)) < static_cast<double>(_count_pts(doc)) * 0.7)
      doc = std::move(polygon);
  } catch (const std::exception&) {
    // the spline document stays the result
  }
  stop.throw_if_stopped();
  project_store::AtomicWriteOptions opt;
  opt.create_parent = false;
  opt.mode = 0644;
  project_store::write_file_atomic(output_svg_path, restyle(std::move(doc)), opt);
  return output_svg_path;
}

Extents DXFProcessor::get_bitmap_content_bbox_px(const std::string& image_path, const cancel::Token& stop) {
  image::Lease lease;
  const image::Rgba img = decode_bytes(read_part_bytes(image_path), lease);
  stop.throw_if_stopped();
  const int w = img.width, h = img.height;
  int left = w, top = h, right = -1, bottom = -1;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = img.at(0, y);
    for (int x = 0; x < w; ++x, p += 4) {
      bool content;
      if (img.transparency) {
        content = p[3] > 10;
      } else {
        // ITU-R BT.601 luma in the imaging libraries' fixed-point form
        unsigned grey = (p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16;
        content = grey < 245;
      }
      if (!content) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {0, 0, double(w), double(h)};
  return {double(left), double(top), double(right + 1), double(bottom + 1)};
}

}  // namespace dxf_processor
