#include "utils/remnants/memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace remnants::detail {

namespace {
// Blocks from this size up are mapped on their own (glibc's largest threshold). Below it the
// passes' buffers (thresholded copies, contour images) are reused from the allocator's pools
// instead of being mapped, faulted in and unmapped afresh for every window of every pass,
// which was 40 % of a search; the trim at the end of each pass hands the pools back. A fixed
// threshold also keeps the allocator from moving it on its own.
constexpr int kMapThresholdBytes = 32 * 1024 * 1024;
}  // namespace

HeavyPass::HeavyPass() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes); });
#endif
}

HeavyPass::~HeavyPass() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace remnants::detail
