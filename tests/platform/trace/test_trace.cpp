// The potrace tracer: outlines, holes, islands, speckles, modes and settings.
#include <gtest/gtest.h>

#include <cmath>

#include "common/regex.h"
#include "platform/trace/trace.h"
#include "support/fifo_call.h"
#include "support/wait.h"

using trace::Bitmap;
using trace::Settings;

namespace {

// A fresh bitmap holds no ink, so each test starts from blank paper and draws only what it needs.
Bitmap canvas(int w, int h) { return Bitmap(w, h); }

// x1 and y1 are exclusive, so they name the far edges: 10, 8, 30, 40 inks 20 x 32 pixels whose
// outline has its corners at 10, 8 and 30, 40. Nothing is clipped here, so the rectangle must lie
// inside the bitmap.
void fill_rect(Bitmap& b, int x0, int y0, int x1, int y1, uint8_t v = 1) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) b.at(x, y) = v;
}

// A pixel belongs to the disc when its centre, at + 0.5, is within r. Scanning the whole bitmap
// clips the disc to it, and v = 0 cuts a hole.
void fill_disc(Bitmap& b, double cx, double cy, double r, uint8_t v = 1) {
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x)
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r) b.at(x, y) = v;
}

Settings mode(const char* m) {
  Settings s;
  s.mode = m;
  return s;
}

// The pattern fixes the attribute order, fill and fill rule, so a path written any other way is
// not returned and shows up as a wrong path count in the tests.
std::vector<std::string> path_data(const std::string& doc) {
  static const re::Regex d_re(R"re(<path d="([^"]*)" fill="#000000" fill-rule="evenodd"/>)re");
  std::vector<std::string> out;
  for (const auto& m : d_re.finditer(doc)) out.push_back(m.group(1));
  return out;
}

size_t count(const std::string& s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

}  // namespace

TEST(Trace, SquareInPolygonModeIsItsFourCorners) {
  Bitmap b = canvas(64, 48);
  fill_rect(b, 10, 8, 30, 40);
  std::string doc = trace::trace_bitmap(b, mode("polygon"));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg version=\"1.1\" "
                      "xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\">\n", 0), 0u) << doc;
  EXPECT_EQ(doc.find("viewBox"), std::string::npos);
  auto paths = path_data(doc);
  ASSERT_EQ(paths.size(), 1u) << doc;
  EXPECT_EQ(count(paths[0], 'C'), 0u);
  // y grows downwards, as in the image: every corner of the square is a vertex
  for (const char* corner : {"10 8", "30 8", "30 40", "10 40"})
    EXPECT_NE(paths[0].find(corner), std::string::npos) << corner << " in " << paths[0];
  EXPECT_EQ(count(paths[0], 'M'), 1u);
}

TEST(Trace, RingKeepsItsHoleAndAnIslandIsAnOutlineOfItsOwn) {
  Bitmap b = canvas(100, 100);
  // The order matters: the paper disc would erase the island if it were drawn last.
  fill_disc(b, 50, 50, 45);
  fill_disc(b, 50, 50, 30, 0);
  fill_disc(b, 50, 50, 10);
  for (const char* m : {"spline", "polygon"}) {
    auto paths = path_data(trace::trace_bitmap(b, mode(m)));
    ASSERT_EQ(paths.size(), 2u) << m;
    // The order of the two paths is left open; the ring is the one with two subpaths, and the
    // other must then be the island.
    size_t ring = count(paths[0], 'M') == 2 ? 0 : 1;
    EXPECT_EQ(count(paths[ring], 'M'), 2u) << m;      // outline and hole, even-odd
    EXPECT_EQ(count(paths[1 - ring], 'M'), 1u) << m;  // the island
    // Compares two truth values: curves must be present in spline mode and absent in polygon mode.
    EXPECT_EQ(std::string(m) == "spline", count(paths[0], 'C') > 0) << m;
  }
}

TEST(Trace, SpecklesBelowTheSizeAreDropped) {
  Bitmap b = canvas(60, 20);
  fill_rect(b, 2, 2, 5, 5);    // 3 x 3
  fill_rect(b, 20, 2, 24, 6);  // 4 x 4
  fill_rect(b, 40, 2, 50, 12);
  // With the default setting the 9-pixel square goes, while the 16-pixel one and the large one
  // stay.
  EXPECT_EQ(path_data(trace::trace_bitmap(b, mode("polygon"))).size(), 2u);
  Settings none = mode("polygon");
  none.filter_speckle = 0;
  EXPECT_EQ(path_data(trace::trace_bitmap(none.filter_speckle == 0 ? b : b, none)).size(), 3u);
  // A bitmap without ink is not an error; it gives a document with no paths.
  EXPECT_TRUE(path_data(trace::trace_bitmap(canvas(8, 8), mode("spline"))).empty());
}

TEST(Trace, PathPrecisionBoundsTheDecimals) {
  Bitmap b = canvas(40, 40);
  fill_disc(b, 20, 20, 13.3);
  Settings s;
  s.path_precision = 2;
  auto paths = path_data(trace::trace_bitmap(b, s));
  ASSERT_EQ(paths.size(), 1u);
  static const re::Regex long_decimals(R"(\.[0-9]{3})");
  EXPECT_FALSE(long_decimals.search(paths[0])) << paths[0];
  s.path_precision = 8;
  // The same disc at higher precision does show three decimals, which proves that the check above
  // can fail.
  EXPECT_TRUE(long_decimals.search(path_data(trace::trace_bitmap(b, s))[0]));
}

// Each case spoils one thing and leaves the rest at its default, so the throw can be put down to
// it. The blank 4 x 4 canvas shows that settings are refused even when there is nothing to draw.
TEST(Trace, SettingsItCannotTraceAreRefused) {
  Bitmap b = canvas(4, 4);
  Settings colour;
  colour.colormode = "color";
  EXPECT_THROW(trace::trace_bitmap(b, colour), ValueError);
  EXPECT_THROW(trace::trace_bitmap(b, mode("pixel")), ValueError);
  Settings layered;
  layered.hierarchical = "flat";
  EXPECT_THROW(trace::trace_bitmap(b, layered), ValueError);
  EXPECT_THROW(trace::trace_bitmap(Bitmap(), Settings()), ValueError);
}

TEST(Trace, ThresholdCompositesTransparencyOntoWhite) {
  // black but transparent, black half covered, dark red, mid grey just above the threshold
  std::vector<uint8_t> rgba = {0, 0, 0, 0, 0, 0, 0, 128, 200, 0, 0, 255, 128, 128, 128, 255};
  // Over white, the half-covered black becomes 255 - 128 = 127 and counts as ink, while opaque
  // grey 128 stays paper. The red pixel is ink although its red channel alone is 200, so the
  // decision cannot rest on that channel.
  Bitmap b = trace::threshold_rgba(4, 1, rgba);
  EXPECT_EQ(b.ink, (std::vector<uint8_t>{0, 1, 1, 0}));
}

namespace {
// Cells whose column and row numbers add up to an odd number are ink, so the top left cell is
// paper.
Bitmap checkerboard(int n, int cell) {
  Bitmap b(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) b.at(x, y) = ((x / cell) + (y / cell)) % 2;
  return b;
}
}  // namespace

// Opening a FIFO for reading normally blocks until a writer appears, so the tracer has to turn the
// path down without waiting on it.
TEST(Trace, ImageThatIsANamedPipeIsRefusedAtOnce) {
  testkit::TempDir dir;
  testkit::make_fifo(dir / "pipe.png");
  EXPECT_TRUE(testkit::call_past_fifo(dir / "pipe.png", [&] {
    try {
      trace::trace_file((dir / "pipe.png").string(), (dir / "out.svg").string(), Settings());
    } catch (const std::runtime_error&) {
      // Only a runtime_error counts as the refusal; a normal return yields false and fails the
      // test.
      return true;
    }
    return false;
  }));
  EXPECT_FALSE(std::filesystem::exists(dir / "out.svg"));
}

TEST(TraceLimits, OutlineEdgesCountInkPaperBordersAndThePictureEdge) {
  EXPECT_EQ(trace::outline_edges(canvas(5, 4)), 0u);
  Bitmap one = canvas(3, 3);
  one.at(1, 1) = 1;
  EXPECT_EQ(trace::outline_edges(one), 4u);
  Bitmap corner = canvas(2, 2);
  corner.at(1, 1) = 1;  // two sides on the picture's edge count as well
  EXPECT_EQ(trace::outline_edges(corner), 4u);
  Bitmap full = canvas(4, 3);
  fill_rect(full, 0, 0, 4, 3);
  // The perimeter of a full 4 x 3 picture: 2 * (4 + 3) = 14.
  EXPECT_EQ(trace::outline_edges(full), 14u);
  Bitmap ring = canvas(5, 5);
  fill_rect(ring, 1, 1, 4, 4);
  ring.at(2, 2) = 0;
  // 12 edges around the 3 x 3 block plus 4 around its hole.
  EXPECT_EQ(trace::outline_edges(ring), 16u);
  // Half of the 100 cells are ink and none share a side, so 50 * 4 = 200.
  EXPECT_EQ(trace::outline_edges(checkerboard(10, 1)), 2u * 10 * 10);
}

TEST(TraceLimits, TooDetailedBitmapIsRefusedBeforeTracing) {
  // A one-pixel checkerboard of 3000 x 3000 has 18 million outline edges: refused at once
  // with the count, for both modes, instead of potrace building millions of paths.
  const Bitmap board = checkerboard(3000, 1);
  for (const char* m : {"spline", "polygon"}) {
    try {
      trace::trace_bitmap(board, mode(m));
      FAIL() << m;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "Bitmap too detailed to trace: its outlines run 18,000,000 pixel edges (limit 3,000,000). "
                   "Use a simpler black-and-white drawing.");
    }
  }
  EXPECT_THROW(trace::check_outline_edges(board), ValueError);
  // Below the limit the check returns the count instead of throwing: 5,000 ink pixels with 4 edges
  // each.
  EXPECT_EQ(trace::check_outline_edges(checkerboard(100, 1)), 20000u);
}

TEST(TraceLimits, TracedDocumentAboveItsSizeCapIsRefused) {
  // Within the edge cap, but 62,500 little squares traced as curves make a document far
  // above the cap.
  const Bitmap board = checkerboard(2000, 4);
  // Guards the premise, since a board over the edge cap would be refused before its document size
  // mattered. Half of the 500 x 500 cells are ink with 16 edges each, which gives 2,000,000
  // against a limit of 3,000,000.
  ASSERT_LE(trace::outline_edges(board), trace::kMaxOutlineEdges);
  try {
    trace::trace_bitmap(board, mode("spline"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Traced drawing too large: its outline would exceed 12 MB. Use a simpler drawing.");
  }
}
