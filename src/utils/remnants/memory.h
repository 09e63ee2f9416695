#pragma once
// How the vision passes hand their working memory back; not part of the public interface.

namespace remnants::detail {

// Held over a heavy pass. From the first one on, large buffers (a photo's copies, the
// detector's thresholded images) are taken straight from the system and returned when freed,
// instead of staying in the allocator's per-thread pools; when the pass ends, what the pools
// still hold free is returned too. So a request leaves the server about where it found it.
class HeavyPass {
 public:
  HeavyPass();
  ~HeavyPass();
  HeavyPass(const HeavyPass&) = delete;
  HeavyPass& operator=(const HeavyPass&) = delete;
};

}  // namespace remnants::detail
