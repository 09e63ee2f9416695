// POST /api/split-part on a project the test writes, and the bounding-box grouping.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <random>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "platform/dxf/dxf_fixtures.h"
#include "views/NestApiView/part_edit_fixture.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_split/routes_part_split.h"
#include "utils/dxf_processor/svg_part_fixtures.h"

namespace fs = std::filesystem;
using namespace dxf_fixture;
using namespace part_edit_fixture;
using views::NestApiView::part_split::group_by_bbox;

namespace {

dxf::Path box_path(double x0, double y0, double x1, double y1) {
  dxf::Path p({x0, y0, 0});
  p.line_to({x1, y0, 0});
  p.line_to({x1, y1, 0});
  p.line_to({x0, y1, 0});
  p.close();
  return p;
}

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

const std::vector<std::string> kStored = {"id",         "name",          "filename", "width",    "height", "fit_width",
                                          "fit_height", "subpart_count", "quantity", "is_sheet", "status"};

// The (x, y) pairs of one path data text.
std::vector<std::pair<double, double>> points_of(const std::string& d) {
  std::vector<double> nums;
  static const std::regex num(R"(-?\d+\.\d{4})");
  for (std::sregex_iterator it(d.begin(), d.end(), num), end; it != end; ++it) nums.push_back(std::stod(it->str()));
  std::vector<std::pair<double, double>> out;
  for (size_t i = 0; i + 1 < nums.size(); i += 2) out.push_back({nums[i], nums[i + 1]});
  return out;
}

struct PathLine {
  std::string d, cls;
};
// Engraved paths come as "engrave-layer" with data-layer ENGRAVE.
std::vector<PathLine> paths_in(const std::string& text) {
  static const std::regex line(R"re(  <path d="([^"]*)" class="(op-outer|op-hole|engrave-layer" data-layer="ENGRAVE)")re"
                               R"re( fill="none" stroke="black" stroke-width="0.2"/>)re");
  std::vector<PathLine> out;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    std::string cls = (*it)[2];
    out.push_back({(*it)[1], cls.substr(0, cls.find('"'))});
  }
  return out;
}

struct Box {
  double x0, y0, x1, y1;
};
Box box_of(const std::vector<std::pair<double, double>>& pts) {
  Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (auto [x, y] : pts) b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
  return b;
}

// The plate whose box holds (cx, cy), else the nearest; of two as near, the first.
size_t nearest_plate(const std::vector<Box>& plate, double cx, double cy) {
  size_t owner = 0;
  double best = INFINITY;
  for (size_t i = 0; i < plate.size(); ++i) {
    const double dx = std::max({plate[i].x0 - cx, 0.0, cx - plate[i].x1});
    const double dy = std::max({plate[i].y0 - cy, 0.0, cy - plate[i].y1});
    if (dx * dx + dy * dy < best) best = dx * dx + dy * dy, owner = i;
  }
  return owner;
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class SplitRoute : public PartProject {
 protected:
  std::pair<int, Json> split(const Json& id) { return post("split-part", Json{{"id", id}}.dump()); }
  static Json source(const std::string& id, const std::string& file, Json subparts = 2) {
    Json r = part(id, file);
    r["subpart_count"] = subparts;
    return r;
  }
};

}  // namespace

TEST(SplitGrouping, LargestOpensAndTakesWhatLiesInItsBox) {
  // 0 small outline beside, 1 plate, 2 island in 3 (the hole), 4 a second hole, 5 an equal twin of 0
  std::vector<dxf::Path> paths = {box_path(200, 0, 210, 10), box_path(0, 0, 100, 50), box_path(20, 20, 25, 25),
                                  box_path(10, 10, 40, 40),  box_path(60, 10, 70, 20), box_path(300, 0, 310, 10)};
  // of the two equal areas the later one opens first
  EXPECT_EQ(group_by_bbox(paths), (std::vector<std::vector<size_t>>{{1, 3, 2, 4}, {5}, {0}}));

  // only boxes count: the centre of 1 lies in the box of the L-shaped 0, not in the L itself
  dxf::Path l({0, 0, 0});
  for (auto [x, y] : {std::pair{40.0, 0.0}, {40.0, 10.0}, {10.0, 10.0}, {10.0, 40.0}, {0.0, 40.0}}) l.line_to({x, y, 0});
  l.close();
  EXPECT_EQ(group_by_bbox({l, box_path(25, 25, 35, 35)}), (std::vector<std::vector<size_t>>{{0, 1}}));

  // deep nesting is walked without recursion, outermost first
  std::vector<dxf::Path> rings;
  for (int i = 0; i < 5000; ++i) rings.push_back(box_path(i, i, 20000 - i, 20000 - i));
  auto deep = group_by_bbox(rings);
  ASSERT_EQ(deep.size(), 1u);
  ASSERT_EQ(deep[0].size(), 5000u);
  EXPECT_EQ(deep[0][4999], 4999u);

  dxf::Path bad({0, 0, 0});
  bad.line_to({std::numeric_limits<double>::infinity(), 1, 0});
  bad.close();
  EXPECT_ANY_THROW(group_by_bbox({bad}));
}

namespace {

// The grouping as first written: each split scans the whole remaining list.
std::vector<std::vector<size_t>> plain_grouping(const std::vector<dxf::Path>& closed) {
  struct B {
    size_t index;
    dxf::Box2 box;
    double area;
  };
  std::vector<B> items;
  for (size_t i = 0; i < closed.size(); ++i) {
    dxf::Box2 b = closed[i].bbox();
    items.push_back({i, b, (b.max_x - b.min_x) * (b.max_y - b.min_y)});
  }
  std::stable_sort(items.begin(), items.end(), [](const B& a, const B& b) { return a.area < b.area; });
  auto separate = [](const dxf::Box2& box, std::vector<B>& from, std::vector<B>& inside) {
    std::vector<B> rest;
    for (auto& c : from) {
      double cx = (c.box.min_x + c.box.max_x) * 0.5, cy = (c.box.min_y + c.box.max_y) * 0.5;
      (box.min_x <= cx && cx <= box.max_x && box.min_y <= cy && cy <= box.max_y ? inside : rest).push_back(c);
    }
    from = std::move(rest);
  };
  std::vector<std::vector<size_t>> groups;
  std::vector<B> outside = std::move(items);
  while (!outside.empty()) {
    B outer = outside.back();
    outside.pop_back();
    std::vector<B> taken;
    separate(outer.box, outside, taken);
    std::vector<size_t> group{outer.index};
    std::vector<std::vector<B>> stack{std::move(taken)};
    while (!stack.empty()) {
      std::vector<B> list = std::move(stack.back());
      stack.pop_back();
      if (list.empty()) continue;
      B opener = list.back();
      list.pop_back();
      group.push_back(opener.index);
      std::vector<B> nested;
      separate(opener.box, list, nested);
      stack.push_back(std::move(list));
      stack.push_back(std::move(nested));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace

// The indexed grouping gives the groups of the plain one, on drawings small enough for the
// scans and large enough for the index; piles of equal squares stay linear.
TEST(SplitGrouping, SameGroupsAsThePlainScan) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + (round * 7) % 400;
    const int span = 10 + round % 300;
    std::uniform_int_distribution<int> coord(0, span), size(1, 1 + span / 3);
    std::vector<dxf::Path> paths;
    for (int i = 0; i < n; ++i) {
      if (i > 0 && rng() % 5 == 0) {
        paths.push_back(paths[rng() % paths.size()]);  // an equal twin
        continue;
      }
      double x = coord(rng), y = coord(rng), w = size(rng), h = rng() % 2 ? w : size(rng);
      paths.push_back(box_path(x, y, x + w, y + h));
    }
    ASSERT_EQ(group_by_bbox(paths), plain_grouping(paths)) << "round " << round;
  }
  std::vector<dxf::Path> pile(20000, box_path(0, 0, 10, 10));
  auto one = group_by_bbox(pile);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].front(), 19999u);  // of equal areas the later path opens
  std::vector<dxf::Path> grid;
  for (int i = 0; i < 20000; ++i) grid.push_back(box_path(i % 150 * 12, i / 150 * 12, i % 150 * 12 + 10, i / 150 * 12 + 10));
  EXPECT_EQ(group_by_bbox(grid).size(), 20000u);
}

TEST_F(SplitRoute, DxfPlateWithHoleAndIslandBesideASecondOutline) {
  // inches: a 4 x 2 plate, a hole high in it with an island inside, and a 1 x 1 square beside it
  write(parts_ / "plate.dxf", drawing({rect(0, 0, 4, 2), rect(0.5, 1, 2, 0.75), rect(1, 1.25, 0.5, 0.25),
                                       rect(5, 0, 1, 1)},
                                      1));
  Json src = source("src", "plate.dxf");
  src["name"] = "Plate";
  src["quantity"] = 5;
  src["grain_locked"] = true;
  src["target_width"] = 80;
  part_persistence::save_parts(std::nullopt, Json::array({part("a", "a.svg"), src, part("b", "b.svg")}));
  part_persistence::save_raster_map(std::nullopt, Json{{"src", Json::array({{{"x", 1}}})}, {"a", Json::array()}});
  part_persistence::save_vector_map(std::nullopt, Json{{"src", Json::array()}});

  auto [status, r] = split("src");
  ASSERT_EQ(status, 200) << r.dump();
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "parts", "removed_part_id"}));
  EXPECT_EQ(r["removed_part_id"], "src");
  ASSERT_EQ(r["parts"].size(), 2u);

  Json list = part_persistence::load_parts();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], "a");
  EXPECT_EQ(list[3]["id"], "b");
  const struct {
    double w, h;
    size_t paths;
  } want[] = {{101.6, 50.8, 3}, {25.4, 25.4, 1}};
  std::set<std::string> ids;
  for (size_t i = 0; i < 2; ++i) {
    const Json& e = r["parts"][i];
    const Json& s = list[i + 1];
    EXPECT_EQ(keys_of(s), kStored);  // nothing else of the source is carried over
    std::vector<std::string> reply_keys = kStored;
    reply_keys.insert(reply_keys.end(), {"svg_preview", "issues"});
    EXPECT_EQ(keys_of(e), reply_keys);
    for (const auto& k : kStored) EXPECT_EQ(e[k], s[k]) << k;
    ids.insert(s["id"].get<std::string>());
    EXPECT_EQ(s["name"], "Plate - part " + std::to_string(i + 1));
    EXPECT_TRUE(std::regex_match(s["filename"].get<std::string>(), std::regex("plate_part_" + std::to_string(i + 1) + "_[0-9a-f]{6}\\.svg")))
        << s["filename"];
    EXPECT_NEAR(s["width"].get<double>(), want[i].w, 1e-9);
    EXPECT_NEAR(s["height"].get<double>(), want[i].h, 1e-9);
    EXPECT_NEAR(s["fit_width"].get<double>(), want[i].w, 1e-3);
    EXPECT_EQ(s["subpart_count"], 1);
    EXPECT_EQ(s["quantity"], 5);
    EXPECT_EQ(s["is_sheet"], false);
    EXPECT_EQ(s["status"], "success");
    EXPECT_EQ(e["issues"], Json::array());
    EXPECT_NE(e["svg_preview"].get<std::string>().find("<svg"), std::string::npos);

    const std::string text = read(parts_ / s["filename"].get<std::string>());
    char head[256];
    std::snprintf(head, sizeof head,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                  "width=\"%.4fmm\" height=\"%.4fmm\" viewBox=\"0 0 %.4f %.4f\">\n",
                  want[i].w, want[i].h, want[i].w, want[i].h);
    EXPECT_EQ(text.substr(0, std::strlen(head)), head);
    EXPECT_EQ(text.substr(text.size() - 7), "\n</svg>");
    auto lines = paths_in(text);
    ASSERT_EQ(lines.size(), want[i].paths);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), long(lines.size()) + 2);
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.count("src"), 0u);

  // the plate file: outer, hole, island; the drawing's top lands at y 0
  auto lines = paths_in(read(parts_ / list[1]["filename"].get<std::string>()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].cls, "op-outer");
  EXPECT_EQ(lines[1].cls, "op-hole");
  EXPECT_EQ(lines[2].cls, "op-hole");
  auto y_range = [](const std::string& d) {
    auto pts = points_of(d);
    double lo = 1e300, hi = -1e300;
    for (auto [x, y] : pts) lo = std::min(lo, y), hi = std::max(hi, y);
    return std::pair{lo, hi};
  };
  EXPECT_EQ(y_range(lines[1].d), (std::pair{6.35, 25.4}));   // hole: drawing y 1..1.75 in
  EXPECT_EQ(y_range(lines[2].d), (std::pair{12.7, 19.05}));  // island: drawing y 1.25..1.5 in
  EXPECT_EQ(lines[0].d.substr(lines[0].d.size() - 2), " Z");

  // the source's engraves are gone from every map, each map file written; the source file stays
  EXPECT_EQ(part_persistence::load_raster_map(), (Json{{"a", Json::array()}}));
  EXPECT_EQ(part_persistence::load_vector_map(), Json::object());
  EXPECT_TRUE(fs::exists(part_persistence::get_text_map_path()));
  EXPECT_EQ(part_persistence::load_text_map(), Json::object());
  EXPECT_TRUE(fs::exists(parts_ / "plate.dxf"));
}

TEST_F(SplitRoute, SvgSourceFilesByteForByte) {
  // an L with a square inside its box (not inside the L), a polyline closed by repeating its
  // first point and an open polyline (ignored)
  write(parts_ / "sheet.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 500 500\">\n"
        "<path d=\"M 100 100 L 140 100 L 140 110 L 110 110 L 110 140 L 100 140 Z\"/>\n"
        "<path d='M125,125 h10 v10 h-10 z'/>\n"
        "<polyline points=\"300,300 320,300 320,305 300,300\"/>\n"
        "<polyline points=\"0,0 400,0 400,400\"/>\n</svg>");
  Json src = source("s", "  sheet.svg ", 2.7);  // 2.7 counts as 2; the name is trimmed
  src["name"] = "";
  src["quantity"] = 0;
  part_persistence::save_parts(std::nullopt, Json::array({src}));
  auto [status, r] = split("s");
  ASSERT_EQ(status, 200) << r.dump();
  ASSERT_EQ(r["parts"].size(), 2u);
  const Json& l = r["parts"][0];
  EXPECT_EQ(l["name"], "sheet - part 1");  // the base name stands in for an empty name
  EXPECT_EQ(l["quantity"], 1);
  EXPECT_EQ(read(parts_ / l["filename"].get<std::string>()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40.0000mm\" height=\"40.0000mm\" viewBox=\"0 0 40.0000 40.0000\">\n"
            "  <path d=\"M 0.0000 0.0000 L 40.0000 0.0000 L 40.0000 10.0000 L 10.0000 10.0000 L 10.0000 40.0000 L 0.0000 40.0000 "
            "L 0.0000 0.0000 Z\" class=\"op-outer\" fill=\"none\" stroke=\"black\" stroke-width=\"0.2\"/>\n"
            "  <path d=\"M 25.0000 25.0000 L 35.0000 25.0000 L 35.0000 35.0000 L 25.0000 35.0000 L 25.0000 25.0000 Z\" "
            "class=\"op-hole\" fill=\"none\" stroke=\"black\" stroke-width=\"0.2\"/>\n"
            "</svg>");
  const Json& t = r["parts"][1];
  EXPECT_EQ(t["name"], "sheet - part 2");
  EXPECT_EQ(t["width"], 20.0);
  EXPECT_EQ(t["height"], 5.0);
  EXPECT_EQ(read(parts_ / t["filename"].get<std::string>()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20.0000mm\" height=\"5.0000mm\" viewBox=\"0 0 20.0000 5.0000\">\n"
            "  <path d=\"M 0.0000 0.0000 L 20.0000 0.0000 L 20.0000 5.0000 L 0.0000 0.0000 Z\" class=\"op-outer\" fill=\"none\" "
            "stroke=\"black\" stroke-width=\"0.2\"/>\n"
            "</svg>");
}

TEST_F(SplitRoute, EveryShapeTheNestPlacesIsWritten) {
  // A plate with a round hole, a disc in a scaled group, a polygon with its own transform and
  // a path: four parts, each outline with the transforms the nest applies.
  write(parts_ / "mixed.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 300 60\">"
        "<rect width=\"60\" height=\"40\"/><circle cx=\"30\" cy=\"20\" r=\"10\"/>"
        "<g transform=\"translate(100,0) scale(1.5)\"><circle cx=\"10\" cy=\"10\" r=\"10\"/></g>"
        "<polygon transform=\"translate(150,0)\" points=\"0,0 40,0 40,20 0,20\"/>"
        "<path d=\"M200 0 h25 v27.5 h-25 Z\"/></svg>");
  part_persistence::save_parts(std::nullopt, Json::array({source("m", "mixed.svg", 4)}));
  auto [status, r] = split("m");
  ASSERT_EQ(status, 200) << r.dump();
  ASSERT_EQ(r["parts"].size(), 4u);
  const struct {
    double w, h;
    size_t paths;
  } want[] = {{60, 40, 2}, {30, 30, 1}, {40, 20, 1}, {25, 27.5, 1}};
  for (size_t i = 0; i < 4; ++i) {
    const Json& p = r["parts"][i];
    EXPECT_NEAR(p["width"].get<double>(), want[i].w, 1e-6) << i;
    EXPECT_NEAR(p["height"].get<double>(), want[i].h, 1e-6) << i;
    EXPECT_NEAR(p["fit_width"].get<double>(), want[i].w, 1e-3) << i;
    EXPECT_NEAR(p["fit_height"].get<double>(), want[i].h, 1e-3) << i;
    const auto lines = paths_in(read(parts_ / p["filename"].get<std::string>()));
    ASSERT_EQ(lines.size(), want[i].paths) << i;
    EXPECT_EQ(lines[0].cls, "op-outer");
  }
  // the hole stays with its plate, inside it
  const auto plate = paths_in(read(parts_ / r["parts"][0]["filename"].get<std::string>()));
  EXPECT_EQ(plate[1].cls, "op-hole");
  for (auto [x, y] : points_of(plate[1].d)) {
    EXPECT_GE(x, 20 - 0.01);  // control points lie a little outside the circle
    EXPECT_LE(x, 40 + 0.01);
    EXPECT_GE(y, 10 - 0.01);
    EXPECT_LE(y, 30 + 0.01);
  }
  EXPECT_EQ(part_persistence::load_parts().size(), 4u);
}

TEST_F(SplitRoute, EngravedShapesStayEngravedAndHiddenOnesAreLeftOut) {
  write(parts_ / "plate.svg", svg_part_fixture::kEngravedPlate);
  write(parts_ / "clipped.svg", svg_part_fixture::kClippedSquare);
  // counted 2 before engraved and hidden shapes were told apart
  part_persistence::save_parts(std::nullopt, Json::array({source("p", "plate.svg"), source("c", "clipped.svg")}));
  auto [status, r] = split("p");
  ASSERT_EQ(status, 200) << r.dump();
  ASSERT_EQ(r["parts"].size(), 1u);
  const Json& plate = r["parts"][0];
  EXPECT_EQ(plate["width"], 100.0);
  EXPECT_EQ(plate["height"], 50.0);
  EXPECT_NEAR(plate["fit_width"].get<double>(), 100, 1e-9);
  EXPECT_NEAR(plate["fit_height"].get<double>(), 50, 1e-9);
  const std::string text = read(parts_ / plate["filename"].get<std::string>());
  const auto lines = paths_in(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0].cls, "op-outer");
  EXPECT_EQ(lines[0].d, "M 0.0000 0.0000 L 100.0000 0.0000 L 100.0000 50.0000 L 0.0000 50.0000 L 0.0000 0.0000 Z");
  EXPECT_EQ(lines[1].cls, "engrave-layer");  // the disc, where it was
  EXPECT_EQ(lines[1].d.rfind("M 60.0000 25.0000 C ", 0), 0u);
  // the square beside the plate goes with it, outside its box, and the reply says so
  EXPECT_EQ(r["engraves_outside"], Json::array({"engrave mark on layer ENGRAVE at (110.0, 10.0) to (140.0, 40.0) mm lies "
                                                "in no outline: kept with part 1"}));
  EXPECT_NE(text.find("\n  <path d=\"M 110.0000 10.0000 L 140.0000 10.0000 L 140.0000 40.0000 L 110.0000 40.0000 "
                      "L 110.0000 10.0000 Z\" class=\"engrave-layer\" data-layer=\"ENGRAVE\" fill=\"none\" "
                      "stroke=\"black\" stroke-width=\"0.2\"/>\n</svg>"),
            std::string::npos)
      << text;

  auto [cstatus, c] = split("c");
  ASSERT_EQ(cstatus, 200) << c.dump();
  ASSERT_EQ(c["parts"].size(), 1u);
  EXPECT_EQ(c["parts"][0]["width"], 40.0);
  EXPECT_EQ(c["parts"][0]["height"], 40.0);
  EXPECT_EQ(paths_in(read(parts_ / c["parts"][0]["filename"].get<std::string>())).size(), 1u);
}

TEST_F(SplitRoute, RandomPlatesWithEngravedMarksAndHiddenShapes) {
  // Plates in cells of a 3-column grid 200 wide, some with a hole; engraved marks of unique
  // widths inside plates or between them; hidden shapes in every form, some of them large.
  std::mt19937 rng(20261228);
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto num = [](double v) { return fmt::format("{:.6f}", v); };
  for (int round = 0; round < 25; ++round) {
    const int plates = 1 + pick(6);
    std::vector<Box> plate;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:i=\"urn:i\" viewBox=\"-60 -60 720 520\">";
    auto rect = [&](double x, double y, double w, double h, const std::string& extra = {}) {
      return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) + "\"" +
             extra + "/>";
    };
    std::string hidden;
    auto micro = [](double v) { return std::round(v * 1e6) / 1e6; };  // as written
    for (int i = 0; i < plates; ++i) {
      const double x = micro(i % 3 * 200 + u(0, 40)), y = micro(i / 3 * 200 + u(0, 40)), w = micro(u(40, 150)),
                   h = micro(u(40, 150));
      plate.push_back({x, y, x + w, y + h});
      const std::string hole = pick(2) ? rect(x + w / 4, y + h / 4, w / 4, h / 4) : "";
      if (pick(2)) {
        svg += rect(x, y, w, h) + hole;
      } else {  // drawn in a moved group
        svg += "<g transform=\"translate(" + num(x) + "," + num(y) + ")\">" + rect(0, 0, w, h) + "</g>" + hole;
      }
    }
    auto inside_any = [&](double cx, double cy) {
      for (const Box& b : plate)
        if (b.x0 <= cx && cx <= b.x1 && b.y0 <= cy && cy <= b.y1) return true;
      return false;
    };
    struct Mark {
      Box box;
      size_t owner;
    };
    std::vector<Mark> marks;
    const int n_marks = pick(9);
    for (int k = 0; k < n_marks; ++k) {
      const double w = 2 + 0.125 * k, h = 1.5;
      double cx, cy;
      if (pick(2)) {
        const Box& b = plate[size_t(pick(plates))];
        cx = u(b.x0 + 2, b.x1 - 2), cy = u(b.y0 + 1, b.y1 - 1);
      } else {
        do cx = u(-50, 650), cy = u(-50, 450);
        while (inside_any(cx, cy));
      }
      cx = std::round(cx * 8) / 8, cy = std::round(cy * 8) / 8;
      const Box mb{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
      marks.push_back({mb, nearest_plate(plate, cx, cy)});
      const std::string r = rect(mb.x0, mb.y0, w, h);
      switch (pick(7)) {
        case 0: svg += rect(mb.x0, mb.y0, w, h, " data-layer=\"ENGRAVE\""); break;
        case 1: svg += rect(mb.x0, mb.y0, w, h, " class=\"cut engrave\""); break;
        case 2: svg += "<g class=\"Engrave-Layer\"><g>" + r + "</g></g>"; break;
        case 3: svg += "<g label=\"engrave\">" + r + "</g>"; break;
        case 4: svg += "<g id=\"engrave-mark-" + std::to_string(k) + "\">" + r + "</g>"; break;
        case 5: svg += rect(mb.x0, mb.y0, w, h, " i:label=\"Engraved logo\""); break;
        default: svg += rect(mb.x0, mb.y0, w, h, " layer=\"Engrave\""); break;
      }
    }
    for (int k = pick(4); k > 0; --k) {
      const std::string r = rect(u(-60, 0), u(-60, 0), u(100, 700), u(100, 500), pick(2) ? " class=\"engrave\"" : "");
      const char* wrap[][2] = {{"<defs>", "</defs>"},         {"<clipPath id=\"c\">", "</clipPath>"},
                               {"<mask>", "</mask>"},         {"<symbol>", "</symbol>"},
                               {"<g style=\"display:none\">", "</g>"}, {"<g display=\"none\"><g>", "</g></g>"}};
      const auto& w = wrap[pick(6)];
      hidden += w[0] + r + w[1];
    }
    svg += hidden + "</svg>";
    const std::string name = "r" + std::to_string(round) + ".svg";
    write(parts_ / name, svg);

    // count and fit see the plates alone
    const auto size = dxf_processor::DXFProcessor::get_largest_subpart_size_from_svg((parts_ / name).string());
    EXPECT_EQ(size.subpart_count, plates) << svg;
    double max_w = 0, max_h = 0;
    for (const Box& b : plate) max_w = std::max(max_w, b.x1 - b.x0), max_h = std::max(max_h, b.y1 - b.y0);
    EXPECT_NEAR(size.largest_width, max_w, 1e-6) << svg;
    EXPECT_NEAR(size.largest_height, max_h, 1e-6) << svg;

    // every mark lands once, engraved, in the file of its plate, where it lay beside it
    part_persistence::save_parts(std::nullopt, Json::array({source("r", name, plates + 1)}));
    auto [status, r] = split("r");
    ASSERT_EQ(status, 200) << r.dump() << svg;
    ASSERT_EQ(r["parts"].size(), size_t(plates)) << svg;
    std::vector<std::vector<Box>> engraved(plate.size());
    for (const Json& part : r["parts"]) {
      size_t i = 0;
      while (i < plate.size() && !(std::fabs(part["width"].get<double>() - (plate[i].x1 - plate[i].x0)) < 1e-6 &&
                                   std::fabs(part["height"].get<double>() - (plate[i].y1 - plate[i].y0)) < 1e-6))
        ++i;
      ASSERT_LT(i, plate.size()) << part.dump() << svg;
      const fs::path file = parts_ / part["filename"].get<std::string>();
      const auto lines = paths_in(read(file));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].cls, "op-outer");
      size_t n_engraved = 0;
      for (const auto& l : lines) {
        if (l.cls != "engrave-layer") continue;
        ++n_engraved;
        const Box b = box_of(points_of(l.d));
        engraved[i].push_back({b.x0 + plate[i].x0, b.y0 + plate[i].y0, b.x1 + plate[i].x0, b.y1 + plate[i].y0});
      }
      // read back, the file engraves what it marks so, and cuts and counts the plate alone
      size_t read_engraved = 0;
      for (const auto& shape : dxf_processor::DXFProcessor::_read_svg_shapes(file.string()))
        read_engraved += shape.engrave;
      EXPECT_EQ(read_engraved, n_engraved);
      EXPECT_NEAR(part["fit_width"].get<double>(), part["width"].get<double>(), 1e-4);  // the file's four decimals
      EXPECT_NEAR(part["fit_height"].get<double>(), part["height"].get<double>(), 1e-4);
    }
    size_t total = 0;
    for (const auto& e : engraved) total += e.size();
    EXPECT_EQ(total, marks.size()) << svg;
    for (const Mark& m : marks) {
      const auto& in = engraved[m.owner];
      const bool found = std::any_of(in.begin(), in.end(), [&](const Box& b) {
        return std::fabs(b.x0 - m.box.x0) < 2e-4 && std::fabs(b.x1 - m.box.x1) < 2e-4 &&
               std::fabs(b.y0 - m.box.y0) < 2e-4 && std::fabs(b.y1 - m.box.y1) < 2e-4;
      });
      EXPECT_TRUE(found) << "mark at " << m.box.x0 << "," << m.box.y0 << " not with plate " << m.owner << "\n" << svg;
    }
  }
}

TEST(SplitGrouping, NearestBoxIsTheFirstOfTheNearest) {
  // against a plain scan, on overlapping boxes, points inside several and points outside all
  std::mt19937 rng(7);
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (int round = 0; round < 20; ++round) {
    std::vector<dxf::Box2> boxes;
    const int n = 1 + int(u(0, 300));
    for (int i = 0; i < n; ++i) {
      // whole coordinates, so distances tie and the first box must win
      const double x = std::round(u(0, 100)), y = std::round(u(0, 100));
      boxes.push_back({x, y, x + std::round(u(0, 30)), y + std::round(u(0, 30)), true});
    }
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < 500; ++i) points.emplace_back(std::round(u(-40, 170)), std::round(u(-40, 170)));
    const auto got = views::NestApiView::part_split::nearest_box(boxes, points);
    ASSERT_EQ(got.size(), points.size());
    for (size_t k = 0; k < points.size(); ++k) {
      auto [x, y] = points[k];
      size_t want = 0;
      double best = INFINITY;
      for (size_t i = 0; i < boxes.size(); ++i) {
        const double dx = std::max({boxes[i].min_x - x, 0.0, x - boxes[i].max_x});
        const double dy = std::max({boxes[i].min_y - y, 0.0, y - boxes[i].max_y});
        if (dx * dx + dy * dy < best) best = dx * dx + dy * dy, want = i;
      }
      ASSERT_EQ(got[k], want) << round << " point " << x << "," << y;
    }
  }
}

TEST_F(SplitRoute, SkippedGroupsKeepTheirNumbersAndUnitsFollowTheHeader) {
  // area order: the 30 x 30 square, then two of area 0: the flat outline (later, so first)
  // and a box too small for its area to be told from 0
  write(parts_ / "three.svg",
        "<svg><polygon points=\"0,0 1e-200,0 1e-200,1e-200 0,1e-200\"/>"
        "<polygon points=\"100,0 130,0 130,30 100,30\"/><polygon points=\"200,0 210,0 205,0\"/></svg>");
  write(parts_ / "cm.DXF", drawing({rect(0, 0, 2, 1), rect(5, 0, 1, 1)}, 5));
  write(parts_ / "odd.dxf", drawing({rect(0, 0, 2, 1), rect(5, 0, 1, 1)}, 14));
  part_persistence::save_parts(std::nullopt,
                               Json::array({source("t", "three.svg"), source("cm", "cm.DXF"), source("odd", "odd.dxf")}));
  auto [status, r] = split("t");
  ASSERT_EQ(status, 200) << r.dump();
  ASSERT_EQ(r["parts"].size(), 2u);
  EXPECT_EQ(r["parts"][0]["name"], "three.svg - part 1");
  EXPECT_EQ(r["parts"][1]["name"], "three.svg - part 3");
  EXPECT_EQ(r["parts"][1]["filename"].get<std::string>().rfind("three_part_3_", 0), 0u);

  auto cm = split("cm");
  ASSERT_EQ(cm.first, 200) << cm.second.dump();
  EXPECT_NEAR(cm.second["parts"][0]["width"].get<double>(), 20.0, 1e-9);  // centimetres
  EXPECT_NEAR(cm.second["parts"][1]["width"].get<double>(), 10.0, 1e-9);
  auto odd = split("odd");
  ASSERT_EQ(odd.first, 200) << odd.second.dump();
  EXPECT_NEAR(odd.second["parts"][0]["width"].get<double>(), 2.0, 1e-9);  // an unknown code: drawing units
}

TEST_F(SplitRoute, RefusalsWriteNothing) {
  write(parts_ / "two.svg", "<svg><polygon points=\"0,0 10,0 10,10\"/><polygon points=\"20,0 30,0 30,10\"/></svg>");
  write(parts_ / "open.svg", "<svg><line x1=\"0\" y1=\"0\" x2=\"9\" y2=\"9\"/><polyline points=\"0,0 5,5 5,0\"/></svg>");
  write(parts_ / "notxml.svg", "<svg><polygon points=\"0,0 10,0 10,10\"/><polygon points=\"20,0 30,0 30,10\"/>");
  write(parts_ / "flat.svg", "<svg><polygon points=\"0,0 10,0 5,0\"/></svg>");
  write(parts_ / "huge.svg", "<svg><polygon points=\"-1e308,0 1e308,0 0,10\"/><polygon points=\"0,0 1,0 1,1\"/></svg>");
  write(parts_ / "broken.dxf", "0\nSECTION\nnot a group code\n");
  write(dir_ / "outside.svg", read(parts_ / "two.svg"));
  fs::create_symlink(dir_ / "outside.svg", parts_ / "link.svg");
  Json list = Json::array({source("one", "two.svg", 1), source("zero", "two.svg", 0), source("none", "two.svg", nullptr),
                           source("neg", "two.svg", -3), source("blank", "  "), source("gone", "missing.svg"),
                           source("out", "../outside.svg"), source("link", "link.svg"), source("open", "open.svg"),
                           source("flat", "flat.svg"), source("broken", "broken.dxf"), source("huge", "huge.svg"),
                           source("notxml", "notxml.svg")});
  list[2].erase("subpart_count");
  part_persistence::save_parts(std::nullopt, list);
  const std::string before = read(part_persistence::get_parts_json_path());
  const auto files_before = files_in(parts_);

  for (const std::string& body : {std::string(), std::string("{}"), std::string("{\"id\": \"\"}"), std::string("null")})
    EXPECT_EQ(post("split-part", body), std::make_pair(400, Json{{"error", "No source part ID provided"}})) << body;
  // a value that is not an object is the client's mistake, refused before it is copied
  for (const char* body : {"[1]", "\"text\"", "7", "true", "[{}, {}]"})
    EXPECT_EQ(post("split-part", body), std::make_pair(400, Json{{"error", "the request body must be a JSON object"}})) << body;
  EXPECT_EQ(split("nope"), std::make_pair(404, Json{{"error", "Source part not found"}}));
  const struct {
    const char* id;
    int status;
    std::string error;
  } cases[] = {{"one", 400, "Part has no subparts to split"},
               {"zero", 400, "Part has no subparts to split"},
               {"none", 400, "Part has no subparts to split"},
               {"neg", 400, "Part has no subparts to split"},
               {"blank", 400, "Missing source filename"},
               {"gone", 404, "Source file not found in session storage"},
               {"out", 404, "Source file not found in session storage"},  // outside the parts folder
               {"link", 404, "Source file not found in session storage"},
               {"open", 400, "No closed subparts found in source file"},
               {"flat", 400, "Splitting failed: no valid subparts were produced"},
               {"huge", 400, part_import::kNotFinite}};
  for (const auto& c : cases) EXPECT_EQ(split(c.id), std::make_pair(c.status, Json{{"error", c.error}})) << c.id;
  for (const char* id : {"broken", "notxml"}) {
    auto broken = split(id);
    EXPECT_EQ(broken.first, 400) << id;
    EXPECT_EQ(broken.second["error"].get<std::string>().rfind("Failed to parse source: ", 0), 0u) << broken.second;
  }

  EXPECT_EQ(read(part_persistence::get_parts_json_path()), before);
  EXPECT_EQ(files_in(parts_), files_before);
  EXPECT_FALSE(fs::exists(part_persistence::get_raster_map_path()));
}

// A split that fails on the way, at its first file, at a later one or at the list's save,
// leaves the part list and the parts folder as they were.
TEST_F(SplitRoute, AWriteFailureLeavesTheListAsItWas) {
  // a plain square opens the first group; the second, smaller outline has 600 corners
  std::string round = "<polygon points=\"";
  for (int i = 0; i < 600; ++i)
    round += fmt::format("{:.4f},{:.4f} ", 205 + 4 * std::cos(i * 0.0104719755), 5 + 4 * std::sin(i * 0.0104719755));
  round += "\"/>";
  write(parts_ / "two.svg", "<svg><polygon points=\"0,0 10,0 10,10\"/><polygon points=\"20,0 30,0 30,10\"/></svg>");
  write(parts_ / "square_round.svg", "<svg><polygon points=\"0,0 100,0 100,100 0,100\"/>" + round + "</svg>");
  Json bulky = part("other", "two.svg");
  bulky["notes"] = std::string(8192, 'n');  // the list is larger than any file may grow
  const struct {
    const char* what;
    const char* id;
    Json list;
    rlim_t file_limit;
    bool file_error;  // told as a part file's write
  } cases[] = {{"the first file", "p", Json::array({source("p", "two.svg")}), 0, true},
               {"the second file", "p", Json::array({source("p", "square_round.svg")}), 4096, true},
               {"the list", "p", Json::array({source("p", "two.svg"), bulky}), 4096, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    part_persistence::save_parts(std::nullopt, c.list);
    const std::string before = read(part_persistence::get_parts_json_path());
    const auto files_before = files_in(parts_);
    // no file may grow past the limit while the request runs
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = c.file_limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto [status, r] = split(c.id);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, 500);
    if (c.file_error) {
      EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to write split SVG: ", 0), 0u) << r;
    }
    EXPECT_EQ(read(part_persistence::get_parts_json_path()), before);
    EXPECT_EQ(files_in(parts_), files_before);  // the files written before the failure are removed
  }
}

// A drawing that would split into more parts than one split makes, or than the project has
// room for, is refused before a file is written.
TEST_F(SplitRoute, ASplitPastItsCapsIsRefusedBeforeAFileIsWritten) {
  namespace ps = views::NestApiView::part_split;
  std::string many = "<svg>";
  for (std::size_t i = 0; i <= ps::kMaxSplitParts; ++i)
    many += fmt::format("<polygon points=\"{0},{1} {2},{1} {2},{3}\"/>", i % 100 * 20, i / 100 * 20, i % 100 * 20 + 10,
                        i / 100 * 20 + 10);
  write(parts_ / "many.svg", many + "</svg>");
  part_persistence::save_parts(std::nullopt, Json::array({source("p", "many.svg")}));
  const std::string before = read(part_persistence::get_parts_json_path());
  auto [status, reply] = split("p");
  EXPECT_EQ(status, 413);  // the reply of a split made is megabytes: only its status is shown
  if (status == 413) {
    EXPECT_EQ(reply, (Json{{"error", fmt::format("The drawing splits into {} parts, more than the {} one split makes.",
                                                 ps::kMaxSplitParts + 1, ps::kMaxSplitParts)}}));
  }
  EXPECT_EQ(read(part_persistence::get_parts_json_path()), before);
  EXPECT_EQ(files_in(parts_), (std::set<std::string>{"many.svg"}));

  // three parts where the project has room for two, then for three
  write(parts_ / "three.svg", "<svg><polygon points=\"0,0 10,0 10,10\"/><polygon points=\"20,0 30,0 30,10\"/>"
                              "<polygon points=\"40,0 50,0 50,10\"/></svg>");
  const std::uint64_t cap = project_store::kMaxProjectFiles;
  ps::SplitOutcome full = ps::split_source(parts_ / "three.svg", "three.svg", parts_, Json::object(), cap - 2);
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(full.error, fmt::format("The drawing splits into 3 parts, more than the project has room for: it holds {} "
                                    "files, and a project file holds at most {}.",
                                    cap - 2, cap));
  EXPECT_EQ(files_in(parts_), (std::set<std::string>{"many.svg", "three.svg"}));
  EXPECT_EQ(ps::split_source(parts_ / "three.svg", "three.svg", parts_, Json::object(), cap + 5).status, 413);
  ps::SplitOutcome room = ps::split_source(parts_ / "three.svg", "three.svg", parts_, Json::object(), cap - 3);
  EXPECT_EQ(room.status, 200);
  EXPECT_EQ(room.files.size(), 3u);
  EXPECT_EQ(files_in(parts_).size(), 5u);
}

// A DXF split keeps its engrave marks (ENGRAVE lines and outlines, and open lines, which
// the nest engraves) with the plate whose box holds them, where they lay on it, in inches
// or millimetres; a mark in no plate goes with the nearest and the reply names it.
TEST_F(SplitRoute, RandomDxfPlatesKeepTheirEngraveMarks) {
  std::mt19937 rng(20261229);
  auto u = [&](double a, double b) { return std::round(std::uniform_real_distribution<double>(a, b)(rng) * 8) / 8; };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 25; ++round) {
    const double unit = pick(2) ? 25.4 : 1.0;
    const int plates = 2 + pick(5);
    std::vector<Box> plate;  // drawing units, y up
    std::vector<Pairs> ents;
    for (int i = 0; i < plates; ++i) {
      const double x = i % 3 * 200 + u(0, 40), y = i / 3 * 200 + u(0, 40), w = u(40, 150), h = u(40, 150);
      plate.push_back({x, y, x + w, y + h});
      ents.push_back(rect(x, y, w, h));
      if (pick(2)) ents.push_back(rect(x + w / 4, y + h / 4, w / 4, h / 4));
    }
    struct Mark {
      Box box;
      size_t owner;
      bool outside;
    };
    std::vector<Mark> marks;
    for (int k = 0, n = 1 + pick(8); k < n; ++k) {
      const double w = 2 + 0.25 * k, h = 1.5;
      const bool outside = pick(4) == 0;
      double cx, cy;
      if (!outside) {
        const Box& b = plate[size_t(pick(plates))];
        cx = u(b.x0 + 3, b.x1 - 3), cy = u(b.y0 + 2, b.y1 - 2);
      } else {  // below the grid, left of its first column
        cx = u(-100, -20), cy = u(-100, -20);
      }
      const Box mb{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
      marks.push_back({mb, nearest_plate(plate, cx, cy), outside});
      switch (pick(3)) {
        case 0: ents.push_back(rect(mb.x0, mb.y0, w, h, "ENGRAVE")); break;
        case 1: ents.push_back(line(mb.x0, mb.y0, mb.x1, mb.y1, "Engrave")); break;
        default: ents.push_back(line(mb.x0, mb.y1, mb.x1, mb.y0)); break;  // open, on the cut layer
      }
    }
    const std::string name = "r" + std::to_string(round) + ".dxf";
    write(parts_ / name, drawing(ents, unit == 25.4 ? 1 : 4));
    part_persistence::save_parts(std::nullopt, Json::array({source("r", name, plates)}));
    auto [status, r] = split("r");
    ASSERT_EQ(status, 200) << r.dump();
    ASSERT_EQ(r["parts"].size(), size_t(plates));

    // each file's engraved paths, back in drawing units with y up
    std::vector<std::vector<Box>> engraved(plate.size());
    for (const Json& part : r["parts"]) {
      size_t i = 0;
      while (i < plate.size() && !(std::fabs(part["width"].get<double>() - (plate[i].x1 - plate[i].x0) * unit) < 1e-6 &&
                                   std::fabs(part["height"].get<double>() - (plate[i].y1 - plate[i].y0) * unit) < 1e-6))
        ++i;
      ASSERT_LT(i, plate.size()) << part.dump();
      const fs::path file = parts_ / part["filename"].get<std::string>();
      size_t read_engraved = 0;
      for (const auto& shape : dxf_processor::DXFProcessor::_read_svg_shapes(file.string()))
        if (shape.engrave) {
          ++read_engraved;
          EXPECT_EQ(shape.layer, "ENGRAVE");
        }
      for (const auto& l : paths_in(read(file))) {
        if (l.cls != "engrave-layer") continue;
        const Box b = box_of(points_of(l.d));
        engraved[i].push_back({plate[i].x0 + b.x0 / unit, plate[i].y1 - b.y1 / unit, plate[i].x0 + b.x1 / unit,
                               plate[i].y1 - b.y0 / unit});
      }
      EXPECT_EQ(read_engraved, engraved[i].size());
    }
    size_t total = 0, named = 0;
    for (const auto& e : engraved) total += e.size();
    EXPECT_EQ(total, marks.size());
    for (const Mark& m : marks) {
      named += m.outside;
      const auto& in = engraved[m.owner];
      EXPECT_TRUE(std::any_of(in.begin(), in.end(), [&](const Box& b) {
        return std::fabs(b.x0 - m.box.x0) < 1e-3 && std::fabs(b.x1 - m.box.x1) < 1e-3 &&
               std::fabs(b.y0 - m.box.y0) < 1e-3 && std::fabs(b.y1 - m.box.y1) < 1e-3;
      })) << "mark at " << m.box.x0 << "," << m.box.y0 << " not with plate " << m.owner;
    }
    if (named == 0) {
      EXPECT_FALSE(r.contains("engraves_outside")) << r["engraves_outside"];
    } else {
      ASSERT_EQ(r["engraves_outside"].size(), named);
      EXPECT_NE(r["engraves_outside"][0].get<std::string>().find(" lies in no outline: kept with part "), std::string::npos);
    }
  }
}

namespace {

namespace ps = views::NestApiView::part_split;

struct Killed : std::runtime_error {
  Killed() : std::runtime_error("killed") {}
};

class SplitKills : public SplitRoute {
 protected:
  void TearDown() override {
    ps::set_split_step_hook_for_tests({});
    SplitRoute::TearDown();
  }
  fs::path active() const { return dir_ / "active"; }
  fs::path journal() const { return active() / "part_split.json"; }
};

const char* const kThree = "<svg><polygon points=\"0,0 10,0 10,10\"/><polygon points=\"20,0 30,0 30,10\"/>"
                           "<polygon points=\"40,0 50,0 50,10\"/></svg>";

}  // namespace

// What the open project holds when a step of a split is reached is what a kill there
// leaves; it is put back and settled as start-up settles it, from the part list as the kill
// left it, none, an empty one and the one from before the split. Then every file of the
// parts folder was there before or is named by a record or a map, every record's file is
// there, the source's designs went only with its record, and the journal is gone; a part
// list that cannot be read leaves every file and the journal for a later start.
TEST_F(SplitKills, AKillAtAnyStepLeavesNoFileThatNoRecordNames) {
  const struct {
    const char* step;
    int nth;
  } steps[] = {{"journal-written", 1}, {"file-written", 1}, {"file-written", 3}, {"list-saved", 1}, {"maps-saved", 1}};
  const char* const lists[] = {"as killed", "none", "empty", "older", "damaged"};
  const Json designs = Json{{"p", Json::array({{{"x", 1}}})}, {"a", Json::array({{{"x", 2}}})}};
  for (const auto& st : steps)
    for (const char* list : lists) {
      const std::string what = std::string(st.step) + " #" + std::to_string(st.nth) + ", part list " + list;
      SCOPED_TRACE(what);
      fs::remove_all(active());
      parts_ = project_store::parts_dir();
      write(parts_ / "three.svg", kThree);
      write(parts_ / "a.svg", kThree);
      write(parts_ / "stray.txt", "the operator's");  // no record names it: not the split's to remove
      const Json older = Json::array({part("a", "a.svg"), source("p", "three.svg")});
      part_persistence::save_parts(std::nullopt, older);
      part_persistence::save_raster_map(std::nullopt, designs);
      const std::set<std::string> before = files_in(parts_);

      int seen = 0;
      ps::set_split_step_hook_for_tests([&](std::string_view s) {
        if (s != st.step || ++seen != st.nth) return;
        fs::copy(active(), dir_ / "killed", fs::copy_options::recursive);
        throw Killed();
      });
      EXPECT_EQ(split("p").first, 500);
      ps::set_split_step_hook_for_tests({});
      fs::remove_all(active());
      fs::rename(dir_ / "killed", active());
      ASSERT_TRUE(fs::exists(journal()));
      const fs::path list_file = part_persistence::get_parts_json_path();
      if (std::string(list) == "none") fs::remove(list_file);
      if (std::string(list) == "empty") write(list_file, "[]");
      if (std::string(list) == "older") part_persistence::save_parts(std::nullopt, older);
      if (std::string(list) == "damaged") write(list_file, "[{broken");
      const std::set<std::string> killed = files_in(parts_);

      const std::string outcome = ps::recover_interrupted_split();  // the start-up
      if (std::string(list) == "damaged") {
        EXPECT_EQ(outcome.rfind("left: ", 0), 0u) << outcome;
        EXPECT_EQ(files_in(parts_), killed);
        EXPECT_TRUE(fs::exists(journal()));
        continue;
      }
      EXPECT_NE(outcome, "");
      EXPECT_FALSE(fs::exists(journal()));
      EXPECT_EQ(ps::recover_interrupted_split(), "");
      const Json parts = part_persistence::load_parts();
      std::set<std::string> named;
      for (const Json& r : parts) named.insert(r["filename"].get<std::string>());
      for (const auto& f : files_in(parts_)) EXPECT_TRUE(before.count(f) || named.count(f)) << f;
      for (const auto& f : named) EXPECT_TRUE(fs::exists(parts_ / f)) << f;
      const bool split_saved = parts.size() == 4;
      EXPECT_EQ(split_saved, std::string(list) == "as killed" && std::string(st.step) != "journal-written" &&
                                 std::string(st.step) != "file-written");
      // the source's designs go with its record (the route had taken them out at its last
      // step), and only then
      Json expected = designs;
      if (split_saved || std::string(st.step) == "maps-saved") expected.erase("p");
      EXPECT_EQ(part_persistence::load_raster_map(), expected);
    }
}

// Start-up removes only what the journal lists: regular files directly in the parts folder
// that no record and no map key names; names climbing out, absolute ones and links (never
// followed) stay, with what they point at.
TEST_F(SplitKills, AJournalRemovesOnlyUnnamedRegularFilesOfThePartsFolder) {
  write(dir_ / "outside.svg", kThree);
  write(parts_ / "orphan.svg", kThree);
  write(parts_ / "named.svg", kThree);
  write(parts_ / "mapped.svg", kThree);
  fs::create_symlink(dir_ / "outside.svg", parts_ / "link.svg");
  fs::create_directories(parts_ / "folder.svg");
  part_persistence::save_parts(std::nullopt, Json::array({part("n", "named.svg")}));
  part_persistence::save_text_map(std::nullopt, Json{{"mapped.svg", Json::array()}});
  write(journal(), Json{{"source_id", "gone"},
                        {"files", {"orphan.svg", "named.svg", "mapped.svg", "link.svg", "folder.svg", "../../outside.svg",
                                   (dir_ / "outside.svg").string(), 7}}}
                       .dump());
  EXPECT_EQ(ps::recover_interrupted_split(), "finished");
  EXPECT_EQ(files_in(parts_), (std::set<std::string>{"named.svg", "mapped.svg", "link.svg", "folder.svg"}));
  EXPECT_TRUE(fs::exists(dir_ / "outside.svg"));
  EXPECT_FALSE(fs::exists(journal()));
}
