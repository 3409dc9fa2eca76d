// The heap a lane hands back when it falls idle, and the trim threshold it leaves behind.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "http/idle_release.h"

namespace {

constexpr std::size_t kBlock = 512 * 1024; // below the mmap threshold: taken from the heap
constexpr std::size_t kGrowth = 8 * kBlock;
// At least this much kept at the top after a burst; glibc's own margin (M_TOP_PAD, 128 KiB)
// stays when it gives the top back.
constexpr std::size_t kKept = kGrowth / 2;

// Takes kGrowth from this thread's heap (the main arena: the test's own thread), most of it at
// the top, then frees it all, the top last; returns the free memory glibc keeps at the top.
std::size_t top_kept_after_a_burst() {
  std::vector<void*> blocks;
  for (std::size_t n = 0; n < kGrowth / kBlock; ++n)
    blocks.push_back(std::malloc(kBlock));
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    std::free(*it);
  return mallinfo2().keepcost;
}

// The client's own settings at its start: buffers below 1 MiB come from the heap, and up to
// kHeapTopKept stays free at its top while the program works. The lane's trim hands that back
// once, and leaves the threshold as it was: after it, a burst's freed heap is kept again rather
// than given back block by block (each next buffer would fault its pages in again).
TEST(HeapTrim, GivesTheHeapTopBackOnceAndKeepsItAgainAfterwards) {
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, http::detail::kHeapTopKept);
  ASSERT_GE(top_kept_after_a_burst(), kKept) << "the heap top was not kept to begin with";

  http::detail::trim_heap();
  EXPECT_LT(mallinfo2().keepcost, kKept / 4) << "the trim left the heap top in place";

  EXPECT_GE(top_kept_after_a_burst(), kKept) << "the trim threshold stayed lowered";
}

} // namespace
