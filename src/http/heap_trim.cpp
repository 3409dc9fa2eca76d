#include "http/idle_release.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

// Giving a lane's freed heap back to the system; apart from the lane so that a build without
// sanitizers, whose allocators leave mallopt to glibc, can test it alone.

namespace http::detail {
namespace {

// Taken around the lowering of glibc's trim threshold, which is the whole process's.
std::mutex g_trim_mutex;

} // namespace

void trim_heap() {
  {
    // glibc keeps up to the trim threshold free at the top of a thread's heap (see
    // global_init), and gives that back only when the same thread frees a large block and the
    // top is over the threshold; malloc_trim leaves the tops of threads' heaps alone. So the
    // threshold goes down for one large block freed here, on the lane's own worker thread.
    std::lock_guard lk(g_trim_mutex);
    mallopt(M_TRIM_THRESHOLD, 0);
    void* volatile block = std::malloc(kLargeFree);
    std::free(block);
    mallopt(M_TRIM_THRESHOLD, kHeapTopKept);
  }
  malloc_trim(0);
}

} // namespace http::detail
