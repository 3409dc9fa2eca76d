#pragma once
// The whole heap, watched: while a Scan lives, every block released in the process (by free,
// realloc or operator delete; by the program or by the libraries under it, libcurl and OpenSSL
// among them) is searched for marker bytes right before the allocator takes it back. Only the
// AddressSanitizer build lets a test see every block go; elsewhere `available()` is false.
//
// The fake servers run in the same process and hold the very secrets a test looks for (they were
// sent them, or answer with them): blocks freed on their threads are left alone.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace heap_scan {

// Whether this build can watch the heap (the AddressSanitizer build).
bool available() noexcept;

// Blocks freed on the calling thread from now on are never searched. The fake servers' threads
// call it first thing.
void ignore_this_thread() noexcept;

// Searches what is released on every thread but the ignored ones while it lives (or until
// `stop`). One at a time; markers are at most 4, of 1 to 64 bytes each.
class Scan {
public:
  explicit Scan(std::initializer_list<std::string_view> markers);
  ~Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  void stop() noexcept;
  // Blocks that held a marker so far.
  int found() const noexcept;
  // The first such block, for a failure message ("" when none).
  std::string first() const;
};

} // namespace heap_scan
