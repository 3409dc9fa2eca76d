/*
 * Turns wall-clock times into whole Unix seconds and shortens fixed time-outs by a divisor shared
 * across the process.
 */
#include "core/clock.h"

#include <atomic>

namespace core {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < system_clock::duration::zero())
    return 0;
  // Non-negative, so truncation drops the fraction of a second.
  return static_cast<std::uint64_t>(duration_cast<seconds>(since).count());
}

std::uint64_t unix_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

namespace {
std::atomic<unsigned> g_time_divisor{1};
}

std::chrono::milliseconds scaled(std::chrono::milliseconds fixed) {
  // Integer division: 30000 ms at 20 gives 1500 ms, and a time-out shorter than the divisor
  // becomes 0.
  return fixed / g_time_divisor.load(std::memory_order_relaxed);
}

namespace testing {
void set_time_divisor(unsigned divisor) {
  // Zero is stored as 1, so `scaled` never divides by zero.
  g_time_divisor.store(divisor == 0 ? 1 : divisor, std::memory_order_relaxed);
}
} // namespace testing

} // namespace core
