// The memory the JSON reader takes, seen by the operator new of this program: what a budget
// is asked for covers what the value holds, a read that meets an allocation failure at any
// point ends in std::bad_alloc (never in a failure while the half-built value is torn
// down), and release() takes no memory at all.
#include <malloc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "common/json_text.h"

namespace {

// Every allocation from the `fail_at`-th on fails while it is set (memory has run out);
// live and peak bytes are the heap blocks held, as malloc lays them out.
std::atomic<long> allocations{0};
std::atomic<long> fail_at{0};
std::atomic<std::size_t> live{0}, peak{0};

}  // namespace

void* operator new(std::size_t n) {
  const long k = ++allocations;
  if (fail_at > 0 && k >= fail_at) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = live += malloc_usable_size(p) + 8;
  std::size_t seen = peak;
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p) live -= malloc_usable_size(p) + 8;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::string empty_objects(int n) {
  std::string t = "[";
  for (int i = 0; i < n; ++i) t += i ? ",{}" : "{}";
  return t + "]";
}

std::string keyed_object(int n) {
  std::string t = "{";
  for (int i = 0; i < n; ++i) t += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  return t + "}";
}

std::string texts(int n) {
  std::string t = "[";
  for (int i = 0; i < n; ++i) t += (i ? ",\"" : "\"") + std::string(17 + i % 200, 'a') + "\"";
  return t + "]";
}

std::string nested(int n) {
  std::string t = "[";
  for (int i = 0; i < n; ++i) t += i ? ",[[{\"a\":[1,{}]}],[]]" : "[[{\"a\":[1,{}]}],[]]";
  return t + "]";
}

// What a budget is asked for is what the value takes at its peak while it is built, give or
// take the reader's buffer (counted as the text's length; the capacity it has grown to is
// up to twice what it holds) and the share asked for ahead.
TEST(JsonMemory, TheBudgetCoversWhatTheValueTakes) {
  for (const std::string& text : {empty_objects(300'000), keyed_object(100'000), texts(50'000), nested(50'000)}) {
    SCOPED_TRACE(text.substr(0, 30));
    json_text::ByteCap budget(SIZE_MAX);
    const std::size_t before = live;
    peak = before;
    Json v = json_text::loads(text, &budget);
    const std::size_t took = peak - before;
    EXPECT_GE(budget.taken() + text.size(), took);
    // It is asked for a quarter more at a time.
    EXPECT_LE(budget.taken(), (took + text.size()) * 5 / 4 + (64u << 10));
  }
}

// Memory runs out at some allocation of the read and stays out: the read throws bad_alloc,
// and nothing it built is left behind.
TEST(JsonMemory, AReadThatRunsOutOfMemoryThrowsBadAlloc) {
  for (const std::string& text : {empty_objects(20'000), keyed_object(2'000), nested(2'000)}) {
    SCOPED_TRACE(text.substr(0, 30));
    const long start = allocations;
    (void)json_text::loads(text);
    const long total = allocations - start;
    for (long at = 1; at < total; at += std::max(1L, total / 40)) {
      const std::size_t before = live;
      bool ran_out = false;
      fail_at = allocations + at;
      try {
        (void)json_text::loads(text);
      } catch (const std::bad_alloc&) {
        ran_out = true;
      }
      fail_at = 0;
      EXPECT_TRUE(ran_out) << "allocation " << at << " of " << total;
      EXPECT_EQ(live, before) << "allocation " << at << " of " << total;
    }
  }
}

// A wide or deep value is torn down without an allocation, which the library's own
// destructor makes for a container of items.
TEST(JsonMemory, ReleaseTakesNoMemory) {
  for (const std::string& text : {empty_objects(100'000), keyed_object(10'000), nested(10'000),
                                  std::string(json_text::kMaxDepth, '[') + std::string(json_text::kMaxDepth, ']')}) {
    Json v = json_text::loads(text);
    const std::size_t before = live;
    const long start = allocations;
    json_text::release(v);
    EXPECT_EQ(allocations - start, 0);
    EXPECT_LT(live, before);
    EXPECT_TRUE(v.empty());
  }
}

}  // namespace
