#pragma once
#include <chrono>
#include <cstdint>

namespace core {

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 for any time before that.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_now();

// A fixed time-out of the program as it applies in this run: the value itself, unless a test has
// set a time divisor. Tests shorten every fixed time-out in the same proportion, so they can
// still tell one from another by its effect (10 s from 30 s at 1/20 as 0.5 s from 1.5 s).
std::chrono::milliseconds scaled(std::chrono::milliseconds fixed);

namespace testing {
// Test-only: the divisor `scaled` applies from now on, for the whole process (1: real time).
void set_time_divisor(unsigned divisor);
} // namespace testing

} // namespace core
