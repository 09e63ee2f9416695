#pragma once
// A static index of axis-aligned boxes (a packed sort-tile-recursive R-tree) for the
// containment searches of outline grouping: which boxes contain a given box, in any order or
// the highest ranked first. Built once in n log n; a query visits only the nodes whose box
// contains the query box. Iterative.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

class BoxIndex {
 public:
  struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool contains(const Box& o) const { return x0 <= o.x0 && y0 <= o.y0 && x1 >= o.x1 && y1 >= o.y1; }
  };

  // Boxes with a NaN coordinate are kept but never reported.
  explicit BoxIndex(const std::vector<Box>& boxes) {
    std::vector<Entry> level(boxes.size());
    for (uint32_t i = 0; i < boxes.size(); ++i) level[i] = {boxes[i], i, 0};
    levels_.push_back(pack(level));
    while (levels_.back().size() > 1) {
      std::vector<Entry> up;
      const auto& below = levels_.back();
      for (uint32_t i = 0; i < below.size(); i += kFan) {
        uint32_t end = std::min<uint32_t>(static_cast<uint32_t>(below.size()), i + kFan);
        Box b = below[i].box;
        for (uint32_t k = i + 1; k < end; ++k) {
          b.x0 = std::min(b.x0, below[k].box.x0);
          b.y0 = std::min(b.y0, below[k].box.y0);
          b.x1 = std::max(b.x1, below[k].box.x1);
          b.y1 = std::max(b.y1, below[k].box.y1);
        }
        up.push_back({b, i, end - i});
      }
      levels_.push_back(pack(up, &levels_.back()));
    }
  }

  // Calls f(index) for every box that contains `q` (edges included); f returns false to
  // stop the search. Order unspecified.
  template <class F>
  void containing(const Box& q, F&& f) const {
    if (levels_.empty() || levels_[0].empty()) return;
    struct Item {
      size_t level;
      uint32_t pos;
    };
    std::vector<Item> todo;
    const size_t top = levels_.size() - 1;
    for (uint32_t i = 0; i < levels_[top].size(); ++i) todo.push_back({top, i});
    while (!todo.empty()) {
      Item it = todo.back();
      todo.pop_back();
      const Entry& e = levels_[it.level][it.pos];
      if (!e.box.contains(q)) continue;
      if (it.level == 0) {
        if (!f(e.first)) return;
        continue;
      }
      for (uint32_t k = 0; k < e.count; ++k) todo.push_back({it.level - 1, e.first + k});
    }
  }

  // Gives box `index` the rank `rank` for latest_containing; a box's rank only grows, and a
  // box never ranked is never reported there.
  void raise(uint32_t index, int64_t rank) {
    if (ranks_.empty()) {
      ranks_.resize(levels_.size());
      for (size_t l = 0; l < levels_.size(); ++l) ranks_[l].assign(levels_[l].size(), -1);
      leaf_of_.resize(levels_[0].size());
      for (uint32_t pos = 0; pos < levels_[0].size(); ++pos) leaf_of_[levels_[0][pos].first] = pos;
      up_.resize(levels_.size());
      for (size_t l = 1; l < levels_.size(); ++l) {
        up_[l - 1].resize(levels_[l - 1].size());
        for (uint32_t pos = 0; pos < levels_[l].size(); ++pos)
          for (uint32_t k = 0; k < levels_[l][pos].count; ++k) up_[l - 1][levels_[l][pos].first + k] = pos;
      }
    }
    uint32_t pos = leaf_of_[index];
    for (size_t l = 0; l < levels_.size() && ranks_[l][pos] < rank; ++l) {
      ranks_[l][pos] = rank;
      if (l + 1 < levels_.size()) pos = up_[l][pos];
    }
  }

  // Calls f(index) for every ranked box that contains `q` (edges included), highest rank
  // first, until f returns false: a node is opened only while its best rank is the highest
  // left, so a search that stops at the first answers costs about the tree's depth.
  // `visited` grows by the nodes looked at.
  template <class F>
  void latest_containing(const Box& q, F&& f, uint64_t& visited) const {
    if (ranks_.empty()) return;
    struct Item {
      int64_t rank;
      size_t level;
      uint32_t pos;
      bool operator<(const Item& o) const { return rank < o.rank; }
    };
    std::vector<Item> heap;
    auto push = [&](size_t level, uint32_t pos) {
      ++visited;
      if (ranks_[level][pos] < 0 || !levels_[level][pos].box.contains(q)) return;
      heap.push_back({ranks_[level][pos], level, pos});
      std::push_heap(heap.begin(), heap.end());
    };
    const size_t top = levels_.size() - 1;
    for (uint32_t i = 0; i < levels_[top].size(); ++i) push(top, i);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      const Item it = heap.back();
      heap.pop_back();
      const Entry& e = levels_[it.level][it.pos];
      if (it.level == 0) {
        if (!f(e.first)) return;
        continue;
      }
      for (uint32_t k = 0; k < e.count; ++k) push(it.level - 1, e.first + k);
    }
  }

 private:
  static constexpr uint32_t kFan = 16;
  struct Entry {
    Box box;
    uint32_t first;  // leaf: the box's index; node: first child in the level below
    uint32_t count;
  };

  // Sort-tile-recursive order: slices by centre x, each slice by centre y. A node level is
  // reordered together with the level below so children stay contiguous.
  static std::vector<Entry> pack(std::vector<Entry> v, std::vector<Entry>* below = nullptr) {
    if (v.size() <= kFan) return v;
    auto cx = [](const Entry& e) { return e.box.x0 / 2 + e.box.x1 / 2; };
    auto cy = [](const Entry& e) { return e.box.y0 / 2 + e.box.y1 / 2; };
    auto less = [](double a, double b) { return a < b || (!std::isnan(b) && std::isnan(a)); };
    std::vector<uint32_t> order(v.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return less(cx(v[a]), cx(v[b])); });
    size_t leaves = (v.size() + kFan - 1) / kFan;
    size_t slices = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(leaves))));
    size_t per = slices * kFan;
    for (size_t s = 0; s < order.size(); s += per) {
      auto b = order.begin() + static_cast<long>(s);
      auto e = order.begin() + static_cast<long>(std::min(order.size(), s + per));
      std::sort(b, e, [&](uint32_t x, uint32_t y) { return less(cy(v[x]), cy(v[y])); });
    }
    std::vector<Entry> out;
    out.reserve(v.size());
    if (below) {
      // Rebuild the level below in the new order of its parents.
      std::vector<Entry> moved;
      moved.reserve(below->size());
      for (uint32_t i : order) {
        Entry e = v[i];
        uint32_t first = static_cast<uint32_t>(moved.size());
        for (uint32_t k = 0; k < e.count; ++k) moved.push_back((*below)[e.first + k]);
        e.first = first;
        out.push_back(e);
      }
      *below = std::move(moved);
    } else {
      for (uint32_t i : order) out.push_back(v[i]);
    }
    return out;
  }

  std::vector<std::vector<Entry>> levels_;
  // For latest_containing, made on the first raise: the best rank below each entry, each
  // box's leaf and each entry's parent in the level above.
  std::vector<std::vector<int64_t>> ranks_;
  std::vector<uint32_t> leaf_of_;
  std::vector<std::vector<uint32_t>> up_;
};
