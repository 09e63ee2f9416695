// Outline grouping: the indexed search gives the groups of the plain search over every
// placed outline (kept here as the reference), and piles of equal or separate outlines
// stay cheap.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "platform/dxf/geom.h"

using namespace dxf;

namespace {

Path rect(double x0, double y0, double x1, double y1) {
  Path p({x0, y0, 0});
  p.line_to({x1, y0, 0});
  p.line_to({x1, y1, 0});
  p.line_to({x0, y1, 0});
  p.close();
  return p;
}

// The plain search, as the grouping was first written: every placed outline, latest first.
std::vector<std::vector<Path>> reference(const std::vector<Path>& paths) {
  struct Poly {
    std::vector<Point> pts;
    Box2 box;
    double area;
  };
  // Even-odd ray cast towards larger x. An edge counts only when exactly one of its ends lies
  // above p.y, which skips level edges and so keeps b.y - a.y from being zero in the division.
  auto in_poly = [](const std::vector<Point>& poly, const Point& p) {
    bool inside = false;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
      const Point &a = poly[i], &b = poly[j];
      if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
    }
    return inside;
  };
  // The box test admits equal boxes; the points then decide. A square at 5..8 in the notch of a 10
  // by 10 L passes the box test, but no corner is inside the L, so it is not held.
  auto contains = [&](const Poly& o, const Poly& i) {
    if (!(i.box.min_x >= o.box.min_x && i.box.max_x <= o.box.max_x && i.box.min_y >= o.box.min_y &&
          i.box.max_y <= o.box.max_y) ||
        o.pts.size() < 3)
      return false;
    // At most 31 points are sampled: 31 points give step 1, 40 give step 2 and 20 samples. The
    // floor of 1 keeps the loop moving for outlines under 16 points.
    size_t step = std::max<size_t>(1, i.pts.size() / 16), in = 0, total = 0;
    for (size_t k = 0; k < i.pts.size(); k += step, ++total)
      if (in_poly(o.pts, i.pts[k])) ++in;
    // A strict majority is needed. Against an equal square only the (x0, y0) corner counts as
    // inside, 1 of 4, so equal squares do not hold each other.
    return total > 0 && in * 2 > total;
  };
  size_t n = paths.size();
  std::vector<Poly> polys(n);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& v : paths[i].flattening(0.01)) polys[i].pts.push_back({v.x, v.y});
    polys[i].box = paths[i].bbox();
    polys[i].area = (polys[i].box.max_x - polys[i].box.min_x) * (polys[i].box.max_y - polys[i].box.min_y);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Larger boxes go first, so a larger holder is placed before what it holds, and the backward
  // search below meets the smallest holder first. Ties keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return polys[a].area > polys[b].area; });
  std::vector<long> parent(n, -1);
  std::vector<int> depth(n, 0);
  std::vector<size_t> placed;
  for (size_t idx : order) {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it)
      if (contains(polys[*it], polys[idx])) {
        parent[idx] = static_cast<long>(*it);
        depth[idx] = depth[*it] + 1;
        break;
      }
    placed.push_back(idx);
  }
  std::vector<std::vector<Path>> groups;
  // Even depth opens a group, odd depth joins its parent's. This takes two passes because a hole
  // may come before its outline in the input; the parent's depth is even, so its group_of is set
  // by then.
  std::vector<long> group_of(n, -1);
  for (size_t i = 0; i < n; ++i)
    if (depth[i] % 2 == 0) {
      group_of[i] = static_cast<long>(groups.size());
      groups.push_back({paths[i]});
    }
  for (size_t i = 0; i < n; ++i)
    if (depth[i] % 2 == 1) groups[group_of[parent[i]]].push_back(paths[i]);
  return groups;
}

// Reduces each outline to start x, start y and right edge, in group order, so a changed order of
// groups or members also shows as a difference.
std::vector<std::vector<double>> starts(const std::vector<std::vector<Path>>& groups) {
  std::vector<std::vector<double>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& p : g) {
      out.back().push_back(p.start().x);
      out.back().push_back(p.start().y);
      out.back().push_back(p.bbox().max_x);
    }
  }
  return out;
}

}  // namespace

TEST(DxfGroupPaths, SameGroupsAsThePlainSearch) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 40), size(1, 30), shape(0, 3);
  for (int round = 0; round < 300; ++round) {
    std::vector<Path> paths;
    int n = 1 + round % 40;
    for (int i = 0; i < n; ++i) {
      double x = coord(rng), y = coord(rng), w = size(rng), h = size(rng);
      switch (shape(rng)) {
        case 0: paths.push_back(rect(x, y, x + w, y + h)); break;
        case 1: paths.push_back(rect(x, y, x + w, y + w)); break;  // squares: many equal boxes
        case 2: {  // an L: its box holds points its outline does not
          Path l({x, y, 0});
          for (auto [px, py] : {std::pair{x + w, y}, {x + w, y + 2}, {x + 2, y + 2}, {x + 2, y + h}, {x, y + h}})
            l.line_to({px, py, 0});
          l.close();
          paths.push_back(l);
          break;
        }
        // The first outline has nothing to copy, and rng() % 0 would be undefined, hence the fixed
        // square.
        default: paths.push_back(paths.empty() ? rect(0, 0, 5, 5) : paths[rng() % paths.size()]);  // a copy
      }
    }
    ASSERT_EQ(starts(group_paths(paths)), starts(reference(paths))) << "round " << round;
  }
}

TEST(DxfGroupPaths, PilesOfEqualAndSeparateOutlines) {
  std::vector<Path> pile(20000, rect(0, 0, 10, 10));
  EXPECT_EQ(group_paths(pile).size(), 20000u);  // equal squares hold none of each other
  std::vector<Path> grid;
  // Squares 10 wide at a pitch of 12, 150 to a row, never touch. They reach x = 1798 and y = 133 *
  // 12 + 10 = 1606, within the sheet.
  for (int i = 0; i < 20000; ++i) grid.push_back(rect(i % 150 * 12, i / 150 * 12, i % 150 * 12 + 10, i / 150 * 12 + 10));
  grid.push_back(rect(-1, -1, 1900, 1700));  // a sheet around them all
  auto groups = group_paths(grid);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].size(), 20001u);
  std::vector<Path> nested;
  for (int i = 0; i < 3000; ++i) nested.push_back(rect(i, i, 10000 - i, 10000 - i));
  EXPECT_EQ(group_paths(nested).size(), 1500u);  // outline, hole, island, hole, ...
  // A deep nest is answered: each square's holder is found first among all that hold it.
  std::vector<Path> deep;
  for (int i = 0; i < 40000; ++i) deep.push_back(rect(i, i, 100000 - i, 100000 - i));
  const auto rings = group_paths(deep);
  ASSERT_EQ(rings.size(), 20000u);
  for (size_t g : {0, 9999, 19999}) {
    ASSERT_EQ(rings[g].size(), 2u) << g;
    // Squares pair up by depth: group 9999 holds square 19998 as outline and 19999 as its hole,
    // and start x equals the square's index.
    EXPECT_EQ(rings[g][0].start().x, 2.0 * g);
    EXPECT_EQ(rings[g][1].start().x, 2.0 * g + 1);
  }
}
