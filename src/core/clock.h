#pragma once
#include <chrono>
#include <cstdint>

namespace core {

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 for any time before that.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_now();

} // namespace core
