// The potrace tracer: outlines, holes, islands, speckles, modes and settings.
#include <gtest/gtest.h>

#include <cmath>

#include "common/regex.h"
#include "platform/trace/trace.h"

using trace::Bitmap;
using trace::Settings;

namespace {

Bitmap canvas(int w, int h) { return Bitmap(w, h); }

void fill_rect(Bitmap& b, int x0, int y0, int x1, int y1, uint8_t v = 1) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) b.at(x, y) = v;
}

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
  fill_disc(b, 50, 50, 45);
  fill_disc(b, 50, 50, 30, 0);
  fill_disc(b, 50, 50, 10);
  for (const char* m : {"spline", "polygon"}) {
    auto paths = path_data(trace::trace_bitmap(b, mode(m)));
    ASSERT_EQ(paths.size(), 2u) << m;
    size_t ring = count(paths[0], 'M') == 2 ? 0 : 1;
    EXPECT_EQ(count(paths[ring], 'M'), 2u) << m;      // outline and hole, even-odd
    EXPECT_EQ(count(paths[1 - ring], 'M'), 1u) << m;  // the island
    EXPECT_EQ(std::string(m) == "spline", count(paths[0], 'C') > 0) << m;
  }
}

TEST(Trace, SpecklesBelowTheSizeAreDropped) {
  Bitmap b = canvas(60, 20);
  fill_rect(b, 2, 2, 5, 5);    // 3 x 3
  fill_rect(b, 20, 2, 24, 6);  // 4 x 4
  fill_rect(b, 40, 2, 50, 12);
  EXPECT_EQ(path_data(trace::trace_bitmap(b, mode("polygon"))).size(), 2u);
  Settings none = mode("polygon");
  none.filter_speckle = 0;
  EXPECT_EQ(path_data(trace::trace_bitmap(none.filter_speckle == 0 ? b : b, none)).size(), 3u);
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
  EXPECT_TRUE(long_decimals.search(path_data(trace::trace_bitmap(b, s))[0]));
}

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
  Bitmap b = trace::threshold_rgba(4, 1, rgba);
  EXPECT_EQ(b.ink, (std::vector<uint8_t>{0, 1, 1, 0}));
}
