/*
 * Checks two ways of telling whether a line is a simple ring, closed and not meeting itself,
 * against known answers and against each other. A table of small hand-made lines fixes the answer
 * for both ring_is_simple and ring_is_simple_pairwise. The random test then takes the pairwise
 * answer as the expected one and requires ring_is_simple to match it on four kinds of generated
 * lines, two of them built from star(). Each test shares one Context across its calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/geos/geos.h"
#include "platform/geos/linemerge.h"

using tvgeos::Context;
using tvgeos::ring_is_simple;
using tvgeos::ring_is_simple_pairwise;
using Line = std::vector<Point>;

TEST(RingIsSimple, Shapes) {
  struct Case {
    const char* name;
    Line line;
    bool ring;
  };
  // Neighbouring edges may share a vertex and run on straight, and the same point may repeat in a
  // row. Other contact fails: in "last edge overlaps the first" the closing edge (5, 0) to (0, 0)
  // lies on the first edge.
  const std::vector<Case> cases = {
      {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, true},
      {"square with repeated points", {{0, 0}, {0, 0}, {10, 0}, {10, 10}, {10, 10}, {0, 10}, {0, 0}}, true},
      {"straight run through a vertex", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, true},
      {"open", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 1}}, false},
      {"figure eight", {{0, 0}, {10, 10}, {10, 0}, {0, 10}, {0, 0}}, false},
      {"vertex on an edge", {{0, 0}, {10, 0}, {10, 10}, {5, 0}, {0, 10}, {0, 0}}, false},
      {"vertex met twice", {{0, 0}, {10, 0}, {5, 5}, {10, 10}, {0, 10}, {5, 5}, {0, 0}}, false},
      {"loop through the start", {{0, 0}, {4, 0}, {4, 4}, {0, 0}, {-4, 0}, {-4, -4}, {0, 0}}, false},
      {"turns back along itself", {{0, 0}, {10, 0}, {10, 10}, {10, 5}, {0, 10}, {0, 0}}, false},
      {"last edge overlaps the first", {{0, 0}, {10, 0}, {10, 10}, {3, 10}, {5, 0}, {0, 0}}, false},
      {"vertical edges", {{0, 0}, {0, 10}, {5, 10}, {5, 2}, {6, 2}, {6, 10}, {8, 10}, {8, 0}, {0, 0}}, true},
      {"vertical edges meeting", {{0, 0}, {0, 10}, {5, 10}, {5, 2}, {5, 12}, {8, 12}, {8, 0}, {0, 0}}, false},
      {"collinear edges apart", {{0, 0}, {4, 0}, {4, 1}, {6, 1}, {6, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}, true},
      {"collinear edges touching", {{0, 0}, {4, 0}, {4, 1}, {6, 1}, {4, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}}, false},
      {"triangle", {{0, 0}, {1, 0}, {0, 1}, {0, 0}}, true},
      {"there and back", {{0, 0}, {1, 0}, {0, 0}}, false},
  };
  Context ctx;
  for (const auto& c : cases) {
    EXPECT_EQ(ring_is_simple(ctx, c.line), c.ring) << c.name;
    EXPECT_EQ(ring_is_simple_pairwise(ctx, c.line), c.ring) << c.name;
  }
}

namespace {

// A random star-shaped polygon (simple) of n vertices on a grid of the given step.
Line star(std::mt19937& rng, int n, double step) {
  std::uniform_real_distribution<double> ang(0, 2 * M_PI), rad(0.2, 1.0);
  std::vector<double> a(n);
  for (auto& x : a) x = ang(rng);
  // Sorted angles take the vertices once around the centre; unsorted, the edges would mostly
  // cross.
  std::sort(a.begin(), a.end());
  Line l;
  for (double t : a) {
    const double r = rad(rng) * 1000;
    l.push_back({std::round(r * std::cos(t) / step) * step, std::round(r * std::sin(t) / step) * step});
  }
  l.push_back(l.front());
  return l;
}

}  // namespace

// The sweep gives GEOS's answer on crossing, touching, overlapping and simple lines alike.
TEST(RingIsSimple, AgreesWithGeosOnRandomLines) {
  Context ctx;
  std::mt19937 rng(20261229);
  int simple = 0, not_simple = 0;
  for (int iter = 0; iter < 8000; ++iter) {
    Line l;
    const int kind = iter % 4;
    if (kind == 0) {  // a walk on a small grid: repeats, touches, overlaps, vertical runs
      const int grid = 3 + static_cast<int>(rng() % 12), n = 4 + static_cast<int>(rng() % 20);
      for (int i = 0; i < n; ++i) l.push_back({double(rng() % grid), double(rng() % grid)});
      l.push_back(l.front());
    } else if (kind == 1) {  // a simple polygon, one vertex moved onto another vertex or an edge
      l = star(rng, 5 + static_cast<int>(rng() % 200), 0.5);
      // The closing point is left out of the choice, and k wraps: with 5 vertices, j = 4 gives k =
      // 0.
      const std::size_t i = rng() % (l.size() - 1), j = rng() % (l.size() - 1), k = (j + 1) % (l.size() - 1);
      switch (rng() % 3) {
        case 0: l[i] = l[j]; break;
        case 1: l[i] = {(l[j].x + l[k].x) / 2, (l[j].y + l[k].y) / 2}; break;
        default: break;
      }
      // When i is 0 the first vertex may have moved, so the last must follow or the line would be
      // open.
      l.back() = l.front();
    } else if (kind == 2) {  // simple polygons on a fine 4-decimal grid, some vertices repeated
      l = star(rng, 5 + static_cast<int>(rng() % 400), 1e-4);
      // A copy set next to its twin leaves the shape as it was; elsewhere the vertex is met twice,
      // and at position 0 it can open the ring.
      if (rng() % 2) l.insert(l.begin() + static_cast<long>(rng() % l.size()), l[rng() % l.size()]);
    } else {  // random points: mostly crossing; sometimes left open
      const int n = 4 + static_cast<int>(rng() % 60);
      std::uniform_real_distribution<double> c(-100, 100);
      for (int i = 0; i < n; ++i) l.push_back({std::round(c(rng) * 10) / 10, std::round(c(rng) * 10) / 10});
      l.push_back(rng() % 8 ? l.front() : Point{l.front().x + 1, l.front().y});
    }
    const bool want = ring_is_simple_pairwise(ctx, l);
    // The case number modulo 4 gives the kind, so case 4098 is a fine-grid star.
    ASSERT_EQ(ring_is_simple(ctx, l), want) << "case " << iter;
    (want ? simple : not_simple)++;
  }
  // Both answers must be frequent, or a checker that gave one constant answer could pass.
  EXPECT_GT(simple, 1000);
  EXPECT_GT(not_simple, 1000);
}
