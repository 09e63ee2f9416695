// Bitmap tracing over potrace.
#include "platform/trace/trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <potracelib.h>

#include "platform/image/budget.h"
#include "platform/image/rgba.h"
#include "platform/files/regular_file.h"

namespace trace {

namespace {

// Pixels per word of potrace's bitmap, which follows the platform's word size.
constexpr int kWordBits = static_cast<int>(8 * sizeof(potrace_word));

// Throws ValueError on the first setting that does not fit. trace_file runs it before opening the
// image, and trace_bitmap runs it again for direct callers.
void check_settings(const Settings& s) {
  if (s.colormode != "binary")
    throw ValueError("Unsupported colormode '" + s.colormode + "': only 'binary' images are traced");
  if (s.mode != "spline" && s.mode != "polygon")
    throw ValueError("Unsupported trace mode '" + s.mode + "': use 'spline' or 'polygon'");
  if (s.hierarchical != "stacked" && s.hierarchical != "cutout")
    throw ValueError("Unsupported hierarchical setting '" + s.hierarchical + "': use 'stacked' or 'cutout'");
  if (s.filter_speckle < 0 || s.filter_speckle > 1000) throw ValueError("filter_speckle must be 0 to 1000");
  if (s.path_precision < 0 || s.path_precision > 16) throw ValueError("path_precision must be 0 to 16");
}

// Packs one byte per pixel into potrace's one bit per pixel. bm.map points into words, so a copy
// of the struct would still refer to the first one's storage.
struct PotraceBitmap {
  potrace_bitmap_t bm{};
  std::vector<potrace_word> words;
  explicit PotraceBitmap(const Bitmap& src) {
    bm.w = src.width;
    bm.h = src.height;
    // Words per row, rounded up: with 64-bit words a width of 65 takes 2.
    bm.dy = (src.width + kWordBits - 1) / kWordBits;
    words.assign(size_t(bm.dy) * size_t(bm.h), 0);
    for (int y = 0; y < src.height; ++y) {
      potrace_word* line = &words[size_t(y) * size_t(bm.dy)];
      const uint8_t* row = &src.ink[size_t(y) * size_t(src.width)];
      for (int x = 0; x < src.width; ++x)
        if (row[x]) line[x / kWordBits] |= potrace_word(1) << (kWordBits - 1 - x % kWordBits);
    }
    bm.map = words.data();
  }
};

struct ParamDeleter {
  void operator()(potrace_param_t* p) const { potrace_param_free(p); }
};
struct StateDeleter {
  void operator()(potrace_state_t* s) const { potrace_state_free(s); }
};

class Writer {
 public:
  explicit Writer(int precision) : precision_(precision) {}

  void number(double v) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*f", precision_, v);
    std::string_view t(buf, static_cast<size_t>(n));
    // Zeros are trimmed only behind a decimal point: 2.500 becomes 2.5 and 4.000 becomes 4, while
    // 100 written with precision 0 keeps its zeros.
    if (t.find('.') != std::string_view::npos) {
      while (t.back() == '0') t.remove_suffix(1);
      if (t.back() == '.') t.remove_suffix(1);
    }
    // A tiny negative value rounds to -0.00 and is trimmed to -0.
    if (t == "-0") t = "0";
    out_.append(t);
  }
  void point(const potrace_dpoint_t& p) {
    number(p.x);
    out_ += ' ';
    number(p.y);
  }
  // One closed curve as a subpath. Corner points that lie on the straight line to the next
  // corner (potrace's edge midpoints) are left out: they add nothing to the outline.
  size_t curve(const potrace_curve_t& c) {
    const int n = c.n;
    if (n <= 0) return 0;
    if (!out_.empty()) out_ += ' ';
    out_ += 'M';
    // The curve is closed, so the end of its last segment is also its start.
    point(c.c[n - 1][2]);
    for (int i = 0; i < n; ++i) {
      if (c.tag[i] == POTRACE_CURVETO) {
        out_ += " C";
        point(c.c[i][0]);
        out_ += ' ';
        point(c.c[i][1]);
        out_ += ' ';
        point(c.c[i][2]);
      } else {
        out_ += " L";
        // For a corner, entry 1 is the vertex and entry 2 the segment's end. That end is written
        // when a curve follows, because the curve must start exactly there. Four corners in a row
        // give M, four L and Z.
        point(c.c[i][1]);
        // the last segment ends at the start, which " Z" returns to
        if (i < n - 1 && c.tag[i + 1] == POTRACE_CURVETO) {
          out_ += " L";
          point(c.c[i][2]);
        }
      }
    }
    out_ += " Z";
    // Counts potrace's segments, not the commands written; trace_bitmap adds these up against
    // kMaxSegments.
    return static_cast<size_t>(n);
  }
  std::string& text() { return out_; }

 private:
  int precision_;
  std::string out_;
};

std::string thousands(size_t n) {
  std::string d = std::to_string(n), out;
  for (size_t i = 0; i < d.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 3000000 becomes 3,000,000.
    // Testing i keeps 123 from starting with one.
    if (i && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

}  // namespace

// Compares each pixel with its left and upper neighbours, taking paper outside the picture, then
// adds the right and bottom borders. A single ink pixel gives 4, two side by side give 6. An ink
// vector of the wrong size gives 0, so trace_bitmap checks the size before it counts.
size_t outline_edges(const Bitmap& bm) {
  const size_t w = size_t(std::max(0, bm.width)), h = size_t(std::max(0, bm.height));
  if (bm.ink.size() != w * h) return 0;
  size_t edges = 0;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = &bm.ink[y * w];
    const uint8_t* above = y ? row - w : nullptr;
    bool left = false;
    for (size_t x = 0; x < w; ++x) {
      const bool ink = row[x] != 0;
      edges += ink != left;
      edges += ink != (above && above[x] != 0);
      left = ink;
    }
    edges += left;  // right border
  }
  if (h) {
    const uint8_t* last = &bm.ink[(h - 1) * w];
    for (size_t x = 0; x < w; ++x) edges += last[x] != 0;  // bottom border
  }
  return edges;
}

size_t check_outline_edges(const Bitmap& bm) {
  const size_t edges = outline_edges(bm);
  if (edges > kMaxOutlineEdges)
    throw ValueError("Bitmap too detailed to trace: its outlines run " + thousands(edges) +
                     " pixel edges (limit " + thousands(kMaxOutlineEdges) +
                     "). Use a simpler black-and-white drawing.");
  return edges;
}

std::string trace_bitmap(const Bitmap& bm, const Settings& s) {
  check_settings(s);
  if (bm.width <= 0 || bm.height <= 0 || bm.ink.size() != size_t(bm.width) * size_t(bm.height))
    throw ValueError("bitmap without pixels");
  // Refused before potrace builds anything: its paths take memory by the outline edge.
  check_outline_edges(bm);
  std::unique_ptr<potrace_param_t, ParamDeleter> param(potrace_param_default());
  if (!param) throw std::runtime_error("potrace: out of memory");
  // potrace drops patches of up to turdsize pixels, so 4 gives 15 and a patch of 16 pixels, 4 by
  // 4, stays. A setting of 0 would give -1 and is raised to 0.
  param->turdsize = std::max(0, s.filter_speckle * s.filter_speckle - 1);
  if (s.mode == "spline") {
    param->alphamax = 1.0;
    param->opticurve = 1;
  } else {
    // With alphamax 0 potrace makes every vertex a corner, so there are no curves to join.
    param->alphamax = 0.0;
    param->opticurve = 0;
  }
  PotraceBitmap pbm(bm);
  std::unique_ptr<potrace_state_t, StateDeleter> st(potrace_trace(param.get(), &pbm.bm));
  // potrace can return a state that is marked incomplete, so the pointer alone does not show
  // success.
  if (!st || st->status != POTRACE_STATUS_OK) throw std::runtime_error("potrace: tracing failed");

  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg version=\"1.1\" "
                    "xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(bm.width) + "\" height=\"" + std::to_string(bm.height) + "\">\n";
  size_t segments = 0;
  // Outlines with their holes; islands inside a hole are outlines of their own. The tree is
  // walked with a stack, never by recursion.
  std::vector<potrace_path_t*> pending{st->plist};
  while (!pending.empty()) {
    potrace_path_t* p = pending.back();
    pending.pop_back();
    for (; p; p = p->sibling) {
      Writer w(s.path_precision);
      segments += w.curve(p->curve);
      // An outline and its holes share one Writer so that even-odd filling cuts the holes out. For
      // a ring with a dot inside, ring and hole make one path, and the dot is pushed to become a
      // path of its own.
      for (potrace_path_t* hole = p->childlist; hole; hole = hole->sibling) {
        segments += w.curve(hole->curve);
        if (hole->childlist) pending.push_back(hole->childlist);
      }
      if (segments > kMaxSegments)
        throw ValueError("Traced drawing too complex: more than " + std::to_string(kMaxSegments) + " segments");
      if (w.text().empty()) continue;
      doc += "<path d=\"";
      doc += w.text();
      doc += "\" fill=\"#000000\" fill-rule=\"evenodd\"/>\n";
      // Tested after each path, so the text can pass the cap by one path before it is refused.
      if (doc.size() > kMaxDocumentBytes)
        throw ValueError("Traced drawing too large: its outline would exceed " +
                         std::to_string(kMaxDocumentBytes >> 20) + " MB. Use a simpler drawing.");
    }
  }
  doc += "</svg>\n";
  return doc;
}

Bitmap threshold_rgba(int width, int height, const std::vector<uint8_t>& rgba) {
  Bitmap bm(width, height);
  const size_t n = size_t(width) * size_t(height);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &rgba[i * 4];
    unsigned a = p[3], sum = 0;
    // Blends with white, rounding to nearest. Black at alpha 128 gives 127 a channel, sum 381,
    // ink; at alpha 127 it gives 128, sum 384, paper.
    for (int c = 0; c < 3; ++c) sum += a == 255 ? p[c] : (p[c] * a + 255u * (255u - a) + 127u) / 255u;
    bm.ink[i] = sum < 384 ? 1 : 0;
  }
  return bm;
}

void trace_file(const std::string& image_path, const std::string& svg_path, const Settings& s) {
  check_settings(s);
  regular_file::Stream in(image_path);
  if (!in) throw std::runtime_error("cannot open image '" + image_path + "'");
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  // Taken before decoding, so the budget is asked before the pixels exist.
  image::Lease lease = image::reserve_for(bytes, 8, "bitmap");
  image::Rgba img = image::decode_rgba(bytes);
  Bitmap ink = threshold_rgba(img.width, img.height, img.px);
  // Frees the decoded pixels before tracing starts; from here on only ink is needed.
  img = {};
  const size_t edges = check_outline_edges(ink);
  // Restates the lease for the tracing stage: a byte per ink pixel, 130 per outline edge and two
  // documents of the largest size. A 1000 by 1000 image with 10,000 edges comes to 27,465,824.
  image::Budget::process().resize(lease, int64_t(ink.width) * ink.height + int64_t(edges) * 130 +
                                             2 * int64_t(kMaxDocumentBytes), "bitmap");
  std::string doc = trace_bitmap(ink, s);
  // Opened, and so truncated, after tracing has succeeded: a refused drawing leaves an existing
  // file as it was.
  std::ofstream out(svg_path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write '" + svg_path + "'");
  out << doc;
  if (!out) throw std::runtime_error("cannot write '" + svg_path + "'");
}

}  // namespace trace
