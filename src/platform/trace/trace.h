#pragma once
// Raster-to-vector tracing over potrace: a black-and-white bitmap becomes an SVG document of
// filled paths, holes as even-odd subpaths.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"

namespace trace {

// Settings by name, as the callers pass them. Only the binary colour mode is traced; the
// colour settings are accepted for it and have no effect.
struct Settings {
  std::string colormode = "binary";
  std::string hierarchical = "stacked";
  std::string mode = "spline";  // "spline": smooth curves; "polygon": corners only
  int filter_speckle = 4;       // patches smaller than this size (pixels a side) are dropped
  int color_precision = 6;
  int layer_difference = 16;
  int corner_threshold = 60;
  double length_threshold = 4.0;
  int max_iterations = 10;
  int splice_threshold = 45;
  int path_precision = 8;  // at most this many decimals in path coordinates
};

// One byte per pixel, row-major, y down; non-zero is ink.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> ink;
  Bitmap() = default;
  Bitmap(int w, int h) : width(w), height(h), ink(size_t(w) * size_t(h), 0) {}
  uint8_t& at(int x, int y) { return ink[size_t(y) * size_t(width) + size_t(x)]; }
  uint8_t at(int x, int y) const { return ink[size_t(y) * size_t(width) + size_t(x)]; }
};

// Drawings with more curve segments than this are refused instead of exhausting memory.
constexpr size_t kMaxSegments = 4'000'000;
// Pixel edges between ink and paper, the picture's border counting as paper: the length of
// every outline the tracer follows. Its memory grows with it (about 100 bytes an edge), and
// no outline has more segments than edges, so a bitmap above this is refused before tracing.
constexpr size_t kMaxOutlineEdges = 3'000'000;
// A traced document above this size is refused: no outline worth cutting needs more.
constexpr size_t kMaxDocumentBytes = size_t(12) << 20;

size_t outline_edges(const Bitmap& bm);
// outline_edges(bm), or ValueError (with the count and the cap) when above kMaxOutlineEdges.
size_t check_outline_edges(const Bitmap& bm);

// The traced SVG document: root `width` and `height` in pixels, no viewBox, y down, one
// `fill="#000000"` path per outline with its holes. Throws ValueError for settings it
// cannot trace and when the drawing is too complex (outline edges, segments or document
// size above their caps); std::runtime_error when potrace fails.
std::string trace_bitmap(const Bitmap& bm, const Settings& s);

// Ink of a decoded image: transparency composited onto white, then a pixel is ink when the
// mean of its three channels is below 128.
Bitmap threshold_rgba(int width, int height, const std::vector<uint8_t>& rgba);

// File to file: the image at `image_path` (through platform/image, with its pixel cap),
// thresholded, traced and written to `svg_path`.
void trace_file(const std::string& image_path, const std::string& svg_path, const Settings& s);

}  // namespace trace
