// The plain heap, watched: every sized block given back is shown to the test before it is freed.
// A test can follow one block (was every byte zero when it went?) or search what one thread frees
// for marker bytes that must not outlive their owner.
//
// This header replaces the global operator new and delete, so include it from exactly one
// source file of a test program.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string_view>
#include <thread>

namespace freed_blocks {

// One followed block: -1 not freed yet, 1 all zero when freed, 0 not all zero.
inline std::atomic<const void*> g_watched{nullptr};
inline std::atomic<int> g_watched_result{-1};

// Marker search, done only while g_scanning is set and only on g_thread.
inline std::atomic<bool> g_scanning{false};
inline std::atomic<std::thread::id> g_thread{};
inline std::atomic<int> g_found{0};
// Set through set_markers; empty entries are ignored.
inline std::array<std::string_view, 4> g_markers{};
// Held while the markers are read or changed: a thread may still be scanning a block when the
// test has turned scanning off and moves on to its next markers. A spin lock: it is taken inside
// operator delete, where nothing may allocate.
inline std::atomic_flag g_markers_lock = ATOMIC_FLAG_INIT;
struct MarkersHeld {
  MarkersHeld() {
    while (g_markers_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~MarkersHeld() { g_markers_lock.clear(std::memory_order_release); }
  MarkersHeld(const MarkersHeld&) = delete;
  MarkersHeld& operator=(const MarkersHeld&) = delete;
};

inline void set_markers(std::initializer_list<std::string_view> markers) {
  MarkersHeld held;
  g_markers = {};
  std::copy_n(markers.begin(), std::min(markers.size(), g_markers.size()), g_markers.begin());
}

inline void watch(const void* block) {
  g_watched_result = -1;
  g_watched = block;
}

inline void on_free(void* p, std::size_t n) {
  if (p == nullptr)
    return;
  if (p == g_watched.load()) {
    const auto* b = static_cast<const unsigned char*>(p);
    g_watched_result = std::all_of(b, b + n, [](unsigned char c) { return c == 0; }) ? 1 : 0;
    g_watched = nullptr;
  }
  if (!g_scanning.load(std::memory_order_relaxed) || std::this_thread::get_id() != g_thread.load())
    return;
  MarkersHeld held;
  const char* b = static_cast<const char*>(p);
  for (std::string_view m : g_markers)
    if (!m.empty() && std::search(b, b + n, m.begin(), m.end()) != b + n)
      ++g_found;
}

// Scans what is freed on the constructing thread while it lives.
class Scan {
public:
  explicit Scan(std::initializer_list<std::string_view> markers = {}) {
    if (markers.size() != 0)
      set_markers(markers);
    g_found = 0;
    g_thread = std::this_thread::get_id();
    g_scanning = true;
  }
  ~Scan() { g_scanning = false; }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  int found() const { return g_found.load(); }
};

} // namespace freed_blocks

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  freed_blocks::on_free(p, n);
  std::free(p);
}
