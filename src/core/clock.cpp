#include "core/clock.h"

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

} // namespace core
