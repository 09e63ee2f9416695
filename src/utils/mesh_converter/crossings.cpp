// count_crossings: the meeting pairs of a set of segments, counted up to a cap in a
// quadtree, so the work follows the segments and the pairs that lie close together.
#include <algorithm>
#include <cmath>

#include "utils/mesh_converter/mesh_converter.h"

namespace mesh_converter {

namespace {

struct Box {
  double x0, y0, x1, y1;
};

// A cell of at most this many segments, or this deep, tests its pairs.
constexpr size_t kLeafSegments = 32;
constexpr int kMaxDepth = 20;

double orient(const P2& a, const P2& b, const P2& c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

class Counter {
 public:
  Counter(const std::vector<Segment>& segs, uint64_t cap, const Work& work)
      : segs_(segs), cap_(cap), work_cap_(kWorkPerSegment * (segs.size() + cap) + kWorkBase), check_(work, 1024) {}

  uint64_t run() {
    if (segs_.empty()) return 0;
    root_ = {INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const auto& s : segs_)
      for (const P2& p : {s.a, s.b}) {
        root_.x0 = std::min(root_.x0, p[0]), root_.y0 = std::min(root_.y0, p[1]);
        root_.x1 = std::max(root_.x1, p[0]), root_.y1 = std::max(root_.y1, p[1]);
      }
    std::vector<uint32_t> all(segs_.size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    cell(root_, all, 0);
    return found_;
  }

 private:
  // Entries and pair tests allowed: far more than meshes whose faces cross rarely need.
  static constexpr uint64_t kWorkPerSegment = 64;
  static constexpr uint64_t kWorkBase = 10'000'000;

  bool done() const { return found_ > cap_; }

  void spend(uint64_t n) {
    work_ += n;
    check_.tick();
    if (work_ > work_cap_) throw WorkLimit("the projected faces lie too close together to be merged");
  }

  // Closed box against the segment: the boxes overlap and the corners are not all on one
  // side of its line.
  static bool touches(const Segment& s, const Box& b) {
    if (std::max(s.a[0], s.b[0]) < b.x0 || std::min(s.a[0], s.b[0]) > b.x1 || std::max(s.a[1], s.b[1]) < b.y0 ||
        std::min(s.a[1], s.b[1]) > b.y1)
      return false;
    int pos = 0, neg = 0;
    for (const P2& c : {P2{b.x0, b.y0}, P2{b.x1, b.y0}, P2{b.x1, b.y1}, P2{b.x0, b.y1}}) {
      double o = orient(s.a, s.b, c);
      pos += o > 0, neg += o < 0;
    }
    return pos < 4 && neg < 4;
  }

  // Whether p and q meet other than at a shared end; `at` is one point of the meeting,
  // computed from the pair alone, so each pair is counted in one cell only.
  static bool meet(const Segment& p, const Segment& q, P2& at) {
    if (p.a == q.a || p.a == q.b || p.b == q.a || p.b == q.b) return false;
    const double o1 = orient(p.a, p.b, q.a), o2 = orient(p.a, p.b, q.b);
    if ((o1 > 0 && o2 > 0) || (o1 < 0 && o2 < 0)) return false;
    const double o3 = orient(q.a, q.b, p.a), o4 = orient(q.a, q.b, p.b);
    if ((o3 > 0 && o4 > 0) || (o3 < 0 && o4 < 0)) return false;
    const double dx = p.b[0] - p.a[0], dy = p.b[1] - p.a[1];
    const double ex = q.b[0] - q.a[0], ey = q.b[1] - q.a[1];
    const double den = dx * ey - dy * ex;
    if (den == 0) {  // in line: where the overlap begins
      at = std::max(std::min(p.a, p.b), std::min(q.a, q.b));
      return true;
    }
    const double t = ((q.a[0] - p.a[0]) * ey - (q.a[1] - p.a[1]) * ex) / den;
    at = {p.a[0] + t * dx, p.a[1] + t * dy};
    return true;
  }

  // Half open, closed on the far sides of the root.
  bool owns(const Box& b, const P2& p) const {
    return p[0] >= b.x0 && p[1] >= b.y0 && (p[0] < b.x1 || (b.x1 == root_.x1 && p[0] == b.x1)) &&
           (p[1] < b.y1 || (b.y1 == root_.y1 && p[1] == b.y1));
  }

  void leaf(const Box& b, std::vector<uint32_t>& ids) {
    auto lo_x = [&](uint32_t i) { return std::min(segs_[i].a[0], segs_[i].b[0]); };
    std::sort(ids.begin(), ids.end(), [&](uint32_t p, uint32_t q) { return lo_x(p) < lo_x(q); });
    for (size_t i = 0; i < ids.size() && !done(); ++i) {
      const Segment& s = segs_[ids[i]];
      const double hi_x = std::max(s.a[0], s.b[0]);
      const double lo_y = std::min(s.a[1], s.b[1]), hi_y = std::max(s.a[1], s.b[1]);
      size_t j = i + 1;
      for (; j < ids.size() && lo_x(ids[j]) <= hi_x; ++j) {
        const Segment& t = segs_[ids[j]];
        if (std::max(t.a[1], t.b[1]) < lo_y || std::min(t.a[1], t.b[1]) > hi_y) continue;
        P2 at;
        const bool first = ids[i] < ids[j];
        if (meet(first ? s : t, first ? t : s, at) && owns(b, at) && ++found_ > cap_) break;
      }
      spend(1 + j - i);
    }
  }

  void cell(const Box& b, std::vector<uint32_t>& ids, int depth) {
    // A flat cell would hand every segment to two halves at every level.
    if (ids.size() <= kLeafSegments || depth >= kMaxDepth || !(b.x1 > b.x0) || !(b.y1 > b.y0)) return leaf(b, ids);
    const double mx = b.x0 / 2 + b.x1 / 2, my = b.y0 / 2 + b.y1 / 2;
    const Box kids[4] = {{b.x0, b.y0, mx, my}, {mx, b.y0, b.x1, my}, {b.x0, my, mx, b.y1}, {mx, my, b.x1, b.y1}};
    std::vector<uint32_t> in[4];
    for (uint32_t i : ids) {
      for (int k = 0; k < 4; ++k)
        if (touches(segs_[i], kids[k])) in[k].push_back(i);
      spend(4);
    }
    std::vector<uint32_t>().swap(ids);
    for (int k = 0; k < 4 && !done(); ++k) cell(kids[k], in[k], depth + 1);
  }

  const std::vector<Segment>& segs_;
  const uint64_t cap_;
  const uint64_t work_cap_;
  WorkChecker check_;
  Box root_{};
  uint64_t found_ = 0;
  uint64_t work_ = 0;
};

}  // namespace

uint64_t count_crossings(const std::vector<Segment>& segs, uint64_t cap, const Work& work) {
  return Counter(segs, cap, work).run();
}

}  // namespace mesh_converter
