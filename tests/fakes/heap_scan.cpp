#include "heap_scan.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define CORV_HEAP_SCAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORV_HEAP_SCAN 1
#endif
#endif

#ifdef CORV_HEAP_SCAN
// g++ 12 ships no <sanitizer/allocator_interface.h>; its run-time library has these all the same.
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
void __sanitizer_print_stack_trace();
}
#endif

namespace heap_scan {
namespace {

constexpr std::size_t kMaxMarkers = 4;
constexpr std::size_t kMaxMarkerBytes = 64;

// Written only while no scan runs; the hook reads them after seeing `g_armed` set.
char g_markers[kMaxMarkers][kMaxMarkerBytes];
std::size_t g_marker_sizes[kMaxMarkers];
std::size_t g_marker_count = 0;

std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};
std::atomic<std::size_t> g_first_bytes{0};
std::atomic<int> g_first_marker{-1};

// Plain, so that reading it in the hook costs nothing and never allocates.
thread_local bool t_ignored = false;

#ifdef CORV_HEAP_SCAN

// The block is still the caller's (the hook runs before the allocator poisons it); reading it
// unchecked keeps the search cheap.
__attribute__((no_sanitize("address"))) bool holds(const char* block, std::size_t bytes,
                                                   const char* marker, std::size_t length) {
  if (bytes < length)
    return false;
  for (std::size_t i = 0; i + length <= bytes; ++i) {
    if (block[i] != marker[0])
      continue;
    std::size_t j = 1;
    while (j < length && block[i + j] == marker[j])
      ++j;
    if (j == length)
      return true;
  }
  return false;
}

void say(const char* text) {
  const std::size_t n = std::strlen(text);
  const ssize_t written = ::write(STDERR_FILENO, text, n);
  (void)written; // nothing to do about a lost diagnostic
}

// Runs inside every free of the process: it allocates nothing and takes no lock.
void on_free(const volatile void* p) {
  if (p == nullptr || !g_armed.load(std::memory_order_acquire) || t_ignored)
    return;
  const auto* block = const_cast<const char*>(static_cast<const volatile char*>(p));
  const std::size_t bytes = __sanitizer_get_allocated_size(p);
  for (std::size_t m = 0; m < g_marker_count; ++m) {
    if (!holds(block, bytes, g_markers[m], g_marker_sizes[m]))
      continue;
    if (g_found.fetch_add(1) == 0) {
      g_first_bytes = bytes;
      g_first_marker = static_cast<int>(m);
      say("heap_scan: a block released here still holds a marker:\n");
      __sanitizer_print_stack_trace();
    }
    return;
  }
}

void on_malloc(const volatile void*, std::size_t) {}

// Before main, while the process has one thread (the hooks may not be installed later).
const bool g_installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;

#else
constexpr bool g_installed = false;
#endif

} // namespace

bool available() noexcept {
  return g_installed;
}

void ignore_this_thread() noexcept {
  t_ignored = true;
}

Scan::Scan(std::initializer_list<std::string_view> markers) {
  if (g_armed.load() || markers.size() > kMaxMarkers)
    std::abort(); // a test fault: one scan at a time, with what fits
  g_marker_count = 0;
  for (std::string_view m : markers) {
    if (m.empty() || m.size() > kMaxMarkerBytes)
      std::abort();
    std::memcpy(g_markers[g_marker_count], m.data(), m.size());
    g_marker_sizes[g_marker_count++] = m.size();
  }
  g_found = 0;
  g_first_bytes = 0;
  g_first_marker = -1;
  g_armed.store(true, std::memory_order_release);
}

Scan::~Scan() {
  stop();
}

void Scan::stop() noexcept {
  g_armed.store(false, std::memory_order_release);
}

int Scan::found() const noexcept {
  return g_found.load();
}

std::string Scan::first() const {
  const int m = g_first_marker.load();
  if (m < 0)
    return "";
  return "a " + std::to_string(g_first_bytes.load()) + "-byte block held \"" +
         std::string(g_markers[m], g_marker_sizes[m]) + "\"";
}

} // namespace heap_scan
