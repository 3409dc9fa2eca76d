// Every fixed time-out of the program shortened in proportion while a TimeDivisor lives, so that
// a test can tell them apart by their effect without waiting for them in full.
#pragma once

#include "core/clock.h"

namespace time_divisor {

class TimeDivisor {
public:
  explicit TimeDivisor(unsigned divisor) { core::testing::set_time_divisor(divisor); }
  ~TimeDivisor() { core::testing::set_time_divisor(1); }
  TimeDivisor(const TimeDivisor&) = delete;
  TimeDivisor& operator=(const TimeDivisor&) = delete;
};

} // namespace time_divisor
