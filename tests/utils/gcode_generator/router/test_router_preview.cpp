/*
 * Checks the contours drawn for the preview: where each one starts, which way it runs and in what
 * order they come. Entry values are looked up by the contour's index in the input, written as
 * text, and not by its place in the cutting order. Contours without a usable path give no output,
 * so positions in the result can differ from those in the input.
 */
#include <gtest/gtest.h>

#include "utils/gcode_generator/router/router_gcode.h"

using gcode_generator::_build_router_preview_contours;

namespace {
const Contour kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}};

std::vector<Contour> one(const Contour& c, Json t, const char* dir = "climb") {
  return _build_router_preview_contours({c}, Json{{"0", t}}, Json::array(), dir);
}
}  // namespace

TEST(RouterPreview, RestartsAtTheEntryPoint) {
  struct Case { Contour src; Json t; const char* dir; Contour want; };
  const Contour closed{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
  // An entry of 0.125 on the square is 5 along, so the path starts at (5, 0) and ends at the old
  // start (0, 0). Conventional reverses the points as given before the entry is measured: the open
  // square then starts at (0, 10), the closed one still at (0, 0). The unknown direction "up-cut"
  // runs like climb.
  const std::vector<Case> cases = {
      {kSquare, 0.0, "climb", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}},
      {kSquare, 0.125, "climb", {{5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}},
      {kSquare, 0.5, "climb", {{10, 10}, {0, 10}, {0, 0}, {10, 0}}},
      {kSquare, 1.0, "climb", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
      {kSquare, 0.0, " Conventional ", {{0, 10}, {10, 10}, {10, 0}, {0, 0}, {0, 10}}},
      {closed, 0.125, "climb", {{5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}},
      {closed, 0.0, "conventional", {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}},
      {{{0, 0}, {5, 0}}, 0.5, "climb", {{5, 0}, {0, 0}}},
      {{{0, 0}, {5, 0}}, 0.25, "up-cut", {{2.5, 0}, {5, 0}, {0, 0}}},
      {{{1, 1}, {1, 1}}, 0.0, "climb", {{1, 1}, {1, 1}}},
      {{{0, 0}, {2e-7, 0}}, 0.0, "climb", {{0, 0}, {2e-7, 0}, {0, 0}}},
      {{{0, 0}, {10, 0}, {10, 10}, {5e-7, 0}}, 0.0, "climb", {{0, 0}, {10, 0}, {10, 10}, {0, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(one(c.src, c.t, c.dir), std::vector<Contour>{c.want}) << c.t << c.dir;
  EXPECT_TRUE(one({{0, 0}, {6e-10, 0}}, 0.0).empty());
  EXPECT_TRUE(one({{1, 1}}, 0.0).empty());
  // the closing segment of 2e-6 stays
  EXPECT_EQ(one({{0, 0}, {10, 0}, {10, 10}, {2e-6, 0}}, 0.0)[0].size(), 5u);
}

TEST(RouterPreview, OrderAndEntryValuesFollowTheWriter) {
  std::vector<Contour> four;
  for (int i = 0; i < 4; ++i) four.push_back({{i * 20.0, 0}, {i * 20.0 + 10, 0}, {i * 20.0 + 10, 10}});
  // "2" reads as 2 and 1.9 as 1; the repeated 2, 7, "x" and -1 are skipped, and the unlisted 3
  // follows at the end.
  auto out = _build_router_preview_contours(four, Json(), Json::parse(R"(["2", 0, 2, 7, "x", -1, 1.9])"), Json());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0][0].x, 40);
  EXPECT_EQ(out[1][0].x, 0);
  EXPECT_EQ(out[2][0].x, 20);
  EXPECT_EQ(out[3][0].x, 60);
  // An order that is text instead of a list is ignored.
  out = _build_router_preview_contours(four, Json(), Json("2,0"), Json());
  EXPECT_EQ(out[0][0].x, 0);
  // entry values: text key, unusable values, clamping, NaN
  auto start_of = [](Json map) {
    // Three empty contours give the square index 3 and produce no output themselves, so [0] is the
    // square.
    return _build_router_preview_contours({{}, {}, {}, kSquare}, map, Json(), Json())[0][0];
  };
  EXPECT_EQ(start_of(Json::parse(R"({"3": 0.125})")), (Point{5, 0}));
  EXPECT_EQ(start_of(Json::parse(R"({"3": null})")), (Point{0, 0}));
  EXPECT_EQ(start_of(Json::parse(R"({"3": "0.375"})")), (Point{10, 5}));
  EXPECT_EQ(start_of(Json::parse(R"({"3": 1.7})")), (Point{0, 0}));
  EXPECT_EQ(start_of(Json::parse(R"({"3": "nan"})")), (Point{0, 0}));
  EXPECT_EQ(start_of(Json::parse(R"({"03": 0.125})")), (Point{0, 0}));
}
