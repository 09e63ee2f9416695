#include "utils/remnants/memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace remnants::detail {

namespace {
// Blocks from this size up are mapped on their own. A fixed threshold also stops the
// allocator from raising it after the first large free, which is what kept image-sized
// blocks in the worker threads' pools.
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
